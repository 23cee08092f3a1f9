/*
 * Carries SIGTERM and SIGINT from the signal handler to the event loop through a pipe.
 */
#include "terminal/stopsignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>

namespace {

// One pipe per process: the handler may only touch what a signal may.
int stopPipe[2] = {-1, -1};

void onSignal(int) {
    char c = 1;
    [[maybe_unused]] ssize_t n = write(stopPipe[1], &c, 1);
}

}  // namespace

CStopSignals::CStopSignals(std::function<void()> onStop) : onStop_(std::move(onStop)) {
    // Neither end blocks: a full pipe can't stall the handler, and the draining loop below stops
    // once the pipe is empty. A pipe made earlier is used again.
    if (stopPipe[0] < 0 && pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    notifier_ = std::make_unique<QSocketNotifier>(stopPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
        char c;
        while (read(stopPipe[0], &c, 1) > 0) {
        }
        onStop_();
    });
}

CStopSignals::~CStopSignals() = default;

// srvterm: the remote console terminal.
//   srvterm [--listen-port N] [--batch] [--screenshot FILE] [/A[UTOCONNECT]:<servername>[:port]]
//   srvterm --help | --version
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <cstdio>

#include "terminal/mainframe.h"
#include "terminal/termapp.h"
#include "terminal/uiseam.h"

namespace {

int stopPipe[2] = {-1, -1};

void onStop(int) {
    char c = 1;
    [[maybe_unused]] ssize_t n = write(stopPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
    // Usage and version need no display: answered before Qt starts.
    QStringList given;
    for (int i = 1; i < argc; ++i) given << QString::fromLocal8Bit(argv[i]);
    const CTerminalOptions early = TakeOptions(given);
    if (early.help || early.version) {
        std::fputs((early.help ? UsageText() : VersionText() + u'\n').toLocal8Bit().constData(), stdout);
        return 0;
    }

    QApplication qt(argc, argv);
    QApplication::setApplicationName(QStringLiteral("srvterm"));
    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
    CTerminalOptions options = TakeOptions(arguments);
    CBatchSeam batch;
    if (options.batch) SetUiSeam(&batch);

    CTerminalApp app(std::move(options));
    if (!app.InitInstance()) return app.exitCode();

    // SIGTERM and SIGINT close the main window as a person would, so that
    // its placement is kept and the connections end in order.
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction action {};
        action.sa_handler = onStop;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }
    QSocketNotifier stop(stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &app, [&app] {
        char c;
        while (read(stopPipe[0], &c, 1) > 0) {
        }
        if (app.mainFrame()) app.mainFrame()->close();
        QApplication::quit();
    });
    const int code = QApplication::exec();
    app.ExitInstance();
    SetUiSeam(nullptr);
    return code;
}

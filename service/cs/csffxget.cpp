#include "service/cs/csffxget.h"

#include <chrono>
#include <thread>

#include "base/pi/pie.h"
#include "base/pi/pit.h"

namespace {

// How long a side watches for the other before it sleeps: about the time
// of a run's read or send, far below what a sleep and a wake-up cost
// together.
constexpr auto kWatch = std::chrono::microseconds(400);

}  // namespace

csFFXGetPipe::csFFXGetPipe() {
    for (csFFXRun& r : runs_) r.data.resize(csFFXXmtBufferSize);
    pitThreadBegin(threadMain, 0, this, u"CS FFX Get Thread");
}

csFFXGetPipe::~csFFXGetPipe() {
    stop();
    quit_.store(true);
    wake();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ended_.load(); });
}

void csFFXGetPipe::threadMain(void* pipe) { static_cast<csFFXGetPipe*>(pipe)->run(); }

template <class Ready>
void csFFXGetPipe::await(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kWatch;
    while (!ready()) {
        if (std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
            continue;
        }
        // The count of sleepers is raised before the last look: a side that
        // changes the counts after that look sees the sleeper and wakes it.
        std::unique_lock lock(mutex_);
        sleepers_.fetch_add(1);
        changed_.wait(lock, ready);
        sleepers_.fetch_sub(1);
        return;
    }
}

void csFFXGetPipe::wake() {
    if (sleepers_.load() == 0) return;
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

void csFFXGetPipe::start(Fill fill) {
    // The pipe's thread reads fill_ only after it has seen the object
    // active, and only while it is.
    fill_ = std::move(fill);
    released_.store(filled_.load());
    active_.store(true);
    wake();
}

const csFFXRun& csFFXGetPipe::next() {
    await([this] { return filled_.load() != released_.load(); });
    return runs_[released_.load() % kRuns];
}

void csFFXGetPipe::release() {
    released_.fetch_add(1);
    wake();
}

void csFFXGetPipe::stop() {
    // The pipe's thread marks itself filling before its last look at the
    // object: either it sees the object stopped, or this sees it filling
    // and waits for the fill to end.
    active_.store(false);
    await([this] { return !filling_.load(); });
    released_.store(filled_.load());
}

void csFFXGetPipe::run() {
    for (;;) {
        await([this] {
            return quit_.load() || (active_.load() && filled_.load() - released_.load() < kRuns);
        });
        if (quit_.load()) break;
        filling_.store(true);
        if (active_.load()) {
            csFFXRun& r = runs_[filled_.load() % kRuns];
            fill_(r);
            if (r.last) active_.store(false);
            filled_.fetch_add(1);
        }
        filling_.store(false);
        wake();
    }
    // Told under the lock: the pipe may be gone as soon as it is free.
    std::lock_guard lock(mutex_);
    ended_.store(true);
    changed_.notify_all();
}

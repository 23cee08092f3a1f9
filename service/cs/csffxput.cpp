#include "service/cs/csffxput.h"

#include <chrono>
#include <thread>

#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/cs/cs_internal.h"

namespace {

// How long a side watches for the other before it sleeps: about the time
// of several blocks, far below what a sleep and a wake-up cost together.
constexpr auto kWatch = std::chrono::microseconds(400);

}  // namespace

csFFXPutPipe::csFFXPutPipe() {
    for (Block& b : blocks_) b.data.resize(kBufferSize);
    pitThreadBegin(threadMain, 0, this, u"CS FFX Put Thread");
}

csFFXPutPipe::~csFFXPutPipe() {
    drain();
    stop_.store(true);
    wake();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ended_.load(); });
}

void csFFXPutPipe::threadMain(void* pipe) { static_cast<csFFXPutPipe*>(pipe)->run(); }

template <class Ready>
void csFFXPutPipe::await(Ready ready) {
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

void csFFXPutPipe::wake() {
    if (sleepers_.load() == 0) return;
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

void csFFXPutPipe::roomWait() {
    await([this] { return !full(); });
}

uint8_t* csFFXPutPipe::buffer() {
    roomWait();
    return blocks_[queued_.load() % kBuffers].data.data();
}

void csFFXPutPipe::queue(uint32_t length, std::shared_ptr<const Put> put) {
    Block& b = blocks_[queued_.load() % kBuffers];
    b.length = length;
    b.put = std::move(put);
    queued_.fetch_add(1);
    wake();
}

void csFFXPutPipe::drain() {
    await([this] { return !busy(); });
}

void csFFXPutPipe::run() {
    for (;;) {
        await([this] { return stop_.load() || busy(); });
        if (!busy()) break;
        Block& b = blocks_[done_.load() % kBuffers];
        TRY {
            (*b.put)(b.data.data(), b.length);
        } CATCH {
            csLog(1, u"csFFXPutPipe: a put failed 0x%x", CATCH_CODE);
        } END
        // What the put holds (the object's mark as serviced) goes first.
        b.put.reset();
        done_.fetch_add(1);
        wake();
    }
    // Told under the lock: the pipe may be gone as soon as it is free.
    std::lock_guard lock(mutex_);
    ended_.store(true);
    changed_.notify_all();
}

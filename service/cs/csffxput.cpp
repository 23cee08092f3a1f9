#include "service/cs/csffxput.h"

#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/cs/cs_internal.h"

csFFXPutPipe::csFFXPutPipe() {
    for (Block& b : blocks_) b.data.resize(kBufferSize);
    pitThreadBegin(threadMain, 0, this, u"CS FFX Put Thread");
}

csFFXPutPipe::~csFFXPutPipe() {
    drain();
    stop_.store(true);
    watch_.wake();
    watch_.endWait();
}

void csFFXPutPipe::threadMain(void* pipe) { static_cast<csFFXPutPipe*>(pipe)->run(); }

void csFFXPutPipe::roomWait() {
    watch_.await([this] { return queued_.load() - done_.load() <= kBuffers - kRefill; });
}

uint8_t* csFFXPutPipe::buffer() {
    if (full()) roomWait();
    return blocks_[queued_.load() % kBuffers].data.data();
}

void csFFXPutPipe::queue(uint32_t length, std::shared_ptr<const Put> put) {
    Block& b = blocks_[queued_.load() % kBuffers];
    b.length = length;
    b.put = std::move(put);
    queued_.fetch_add(1);
    watch_.wake();
}

void csFFXPutPipe::drain() {
    watch_.await([this] { return !busy(); });
}

void csFFXPutPipe::run() {
    for (;;) {
        watch_.await([this] { return stop_.load() || busy(); });
        if (!busy()) break;
        Block& b = blocks_[done_.load() % kBuffers];
        TRY {
            (*b.put)(b.data.data(), b.length);
        } CATCH {
            csLog(1, u"csFFXPutPipe: a put failed 0x%x", CATCH_CODE);
        } END
        // What the put holds (the object's mark as serviced) goes first.
        b.put.reset();
        // A sleeper waits for room (half of the buffers free) or for the
        // last put; woken on the way there it would only sleep again.
        const uint64_t done = done_.fetch_add(1) + 1;
        const uint64_t left = queued_.load() - done;
        if (left == 0 || left == kBuffers - kRefill) watch_.wake();
    }
    watch_.endTell();
}

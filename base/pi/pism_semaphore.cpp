// Counting semaphores (at most 1000000), unnamed, on the monotonic clock.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pism.h"

// Signature marks a live record: open sets it and close clears it before the memory goes back. The
// mutex guards count, which stays between 0 and kMaximumCount.
struct __pismSemaphoreStruct {
    uint32_t Signature;
    std::mutex mutex;
    std::condition_variable cv;  // waits on steady_clock, i.e. CLOCK_MONOTONIC
    uint32_t count;
};

namespace {

constexpr uint32_t kSemaphoreSignature = KR_TAG("SEMA");
constexpr uint32_t kMaximumCount = 1000000;

bool valid(__pismSemaphore semaphore) { return semaphore && semaphore->Signature == kSemaphoreSignature; }

[[noreturn]] void fail(uint32_t code, int err) {
    gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(err));
    THROW(code);
}

// Takes one within `ms` milliseconds (a negative time-out has no limit).
bool take(__pismSemaphore semaphore, pismTimeOut ms) {
    std::unique_lock lock(semaphore->mutex);
    // Rechecked after each wake-up, so a spurious one takes nothing. With ms 0 a count of 1 is
    // still taken, while a count of 0 gives false.
    auto available = [&] { return semaphore->count > 0; };
    if (ms < 0)
        semaphore->cv.wait(lock, available);
    else if (!semaphore->cv.wait_for(lock, std::chrono::milliseconds(ms), available))
        return false;
    --semaphore->count;
    return true;
}

}  // namespace

__pismSemaphore pismSemaphoreOpen(uint32_t initialCount) {
    if (initialCount > kMaximumCount) fail(0x9000080D, EINVAL);
    void* block = pimMalloc(sizeof(__pismSemaphoreStruct));
    // pimMalloc gives raw memory, so placement new has to construct the mutex and the condition
    // variable; close runs the destructor by hand before pimFree.
    auto* semaphore = new (block) __pismSemaphoreStruct;
    semaphore->Signature = kSemaphoreSignature;
    semaphore->count = initialCount;
    return semaphore;
}

void pismSemaphoreClose(__pismSemaphore semaphore) {
    if (!valid(semaphore)) fail(0x90000813, EINVAL);
    semaphore->Signature = 0;
    semaphore->~__pismSemaphoreStruct();
    pimFree(semaphore);
}

void pismSemaphoreSignal(__pismSemaphore semaphore) {
    if (!valid(semaphore)) fail(0x90000814, EINVAL);
    {
        std::lock_guard lock(semaphore->mutex);
        // At 1000000 the signal is refused before the increment, so the count stays as it was;
        // 999999 still goes up to the limit.
        if (semaphore->count >= kMaximumCount) fail(0x90000814, EOVERFLOW);
        ++semaphore->count;
    }
    // Notified after the unlock, so the woken waiter need not block on the mutex; one unit can
    // satisfy just one waiter.
    semaphore->cv.notify_one();
}

uint32_t pismSemaphoreWait(__pismSemaphore semaphore, pismTimeOut ms) {
    if (!valid(semaphore)) fail(0x9000080F, EINVAL);
    if (!take(semaphore, ms)) THROW(0x9000080F);
    return 0;  // the first (only) object ended the wait
}

BOOLEAN pismSemaphoreWaitTimeout(__pismSemaphore semaphore, pismTimeOut ms) {
    if (!valid(semaphore)) fail(0x9000080F, EINVAL);
    return take(semaphore, ms) ? TRUE : FALSE;
}

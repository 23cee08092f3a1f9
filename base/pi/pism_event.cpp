// Events: manual- and auto-reset, set, clear and pulse, and waits for one
// or all of several events on the monotonic clock.
//
// Each event keeps its state in a small core record (a mutex, a condition
// variable on CLOCK_MONOTONIC, the state and the pulse bookkeeping): inside
// the event's own allocation, or in shared memory for a named event so that
// other processes set and wait on the same event. A wait for a single
// event sleeps on that core. A wait for several events sleeps on one
// process-wide condition that every set and pulse of this process
// announces; events that other processes may set are looked at again every
// few milliseconds as well, since their sets are not announced here.
//
// A pulse releases the threads waiting at that moment (all of them for a
// manual-reset event, one for an auto-reset event) and leaves the event
// not signalled; a wait for all events is satisfied by their signalled
// states only, as a pulse never leaves an event signalled.
#include <fcntl.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pism.h"
#include "base/pi/pism_named.h"

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

constexpr uint32_t kEventSignature = KR_TAG("EVNT");
// The most events one wait takes, as on the platform the design assumed.
constexpr uint32_t kMaxWaitObjects = 64;
// How often a wait for several events looks again at events that another
// process may set.
constexpr auto kSharedPollInterval = std::chrono::milliseconds(10);

struct EventCore {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint32_t signalled;
    uint32_t manualReset;
    uint32_t waiters;      // threads inside a wait for one event (this one among others)
    uint32_t pulseTokens;  // auto-reset: waiters that a pulse still lets through
    uint64_t pulseGen;     // raised by every pulse that found waiters
};

}  // namespace

struct __pismEventStruct {
    uint32_t Signature;
    EventCore* core;
    __pismNamedObject named;
    int fd;      // eventfd readable while set; -1 until asked for (guarded by core->mutex)
    bool fdSet;  // the eventfd holds a count
    EventCore own;
};

namespace {

// The announcement of sets and pulses to waits for several events.
struct MultiWait {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t generation = 0;
    std::atomic<uint32_t> waiters{0};
};

MultiWait& multi() {
    static auto* global = new MultiWait;  // outlives every static destructor
    return *global;
}

void announce() {
    MultiWait& w = multi();
    if (w.waiters.load() == 0) return;
    {
        std::lock_guard lock(w.mutex);
        ++w.generation;
    }
    w.cv.notify_all();
}

int initCore(EventCore* core, bool shared, bool initial, bool manual) {
    int err = shared ? _pismSharedMutexInit(&core->mutex, false) : pthread_mutex_init(&core->mutex, nullptr);
    if (err != 0) return err;
    pthread_condattr_t attr;
    if ((err = pthread_condattr_init(&attr)) == 0) {
        err = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (err == 0 && shared) err = pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        if (err == 0) err = pthread_cond_init(&core->cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    if (err != 0) {
        pthread_mutex_destroy(&core->mutex);
        return err;
    }
    core->signalled = initial ? 1 : 0;
    core->manualReset = manual ? 1 : 0;
    core->waiters = 0;
    core->pulseTokens = 0;
    core->pulseGen = 0;
    return 0;
}

bool valid(__pismEvent event) { return event && event->Signature == kEventSignature; }

[[noreturn]] void fail(uint32_t code, int err) {
    gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(err));
    THROW(code);
}

class CoreLock {
public:
    explicit CoreLock(__pismEvent event) : core_(event->core) { err_ = _pismRobustLock(&core_->mutex); }
    ~CoreLock() {
        if (err_ == 0) pthread_mutex_unlock(&core_->mutex);
    }
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;
    int error() const { return err_; }

private:
    EventCore* core_;
    int err_;
};

// Keeps the eventfd readable exactly while the event is set (under the
// core's mutex).
void fdSync(__pismEvent event) {
    if (event->fd < 0) return;
    const bool set = event->core->signalled != 0;
    uint64_t value = 1;
    if (set && !event->fdSet) {
        if (write(event->fd, &value, sizeof value) == sizeof value) event->fdSet = true;
    } else if (!set && event->fdSet) {
        if (read(event->fd, &value, sizeof value) == sizeof value || errno == EAGAIN) event->fdSet = false;
    }
}

// Lets a waiter through when the event is set or a pulse released it
// since `snapshot` (under the core's mutex).
bool tryTake(__pismEvent event, uint64_t snapshot) {
    EventCore* core = event->core;
    if (core->signalled) {
        if (!core->manualReset) {
            core->signalled = 0;
            fdSync(event);
        }
        return true;
    }
    if (core->pulseGen != snapshot) {
        if (core->manualReset) return true;
        if (core->pulseTokens > 0) {
            --core->pulseTokens;
            return true;
        }
    }
    return false;
}

void leave(EventCore* core) {
    if (--core->waiters == 0) core->pulseTokens = 0;
}

timespec toTimespec(Clock::time_point at) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    timespec out{};
    out.tv_sec = static_cast<time_t>(ns / 1000000000);
    out.tv_nsec = static_cast<decltype(out.tv_nsec)>(ns % 1000000000);
    return out;
}

// The deadline of a wait; none for a negative time-out (no limit).
std::optional<Clock::time_point> deadlineOf(pismTimeOut ms) {
    if (ms < 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(ms);
}

bool expired(const std::optional<Clock::time_point>& deadline) { return deadline && Clock::now() >= *deadline; }

// Returns 0 (taken), ETIMEDOUT or an errno value.
int waitSingle(__pismEvent event, const std::optional<Clock::time_point>& deadline) {
    EventCore* core = event->core;
    CoreLock lock(event);
    if (lock.error() != 0) return lock.error();
    const uint64_t snapshot = core->pulseGen;
    ++core->waiters;
    int result = ETIMEDOUT;
    for (;;) {
        if (tryTake(event, snapshot)) {
            result = 0;
            break;
        }
        if (expired(deadline)) break;
        int err;
        if (deadline) {
            timespec at = toTimespec(*deadline);
            err = pthread_cond_timedwait(&core->cond, &core->mutex, &at);
        } else {
            err = pthread_cond_wait(&core->cond, &core->mutex);
        }
        if (err == EOWNERDEAD) err = pthread_mutex_consistent(&core->mutex);
        if (err != 0 && err != ETIMEDOUT) {
            result = err;
            break;
        }
    }
    leave(core);
    return result;
}

// Locks the cores of all events without a fixed order between processes:
// the first blocking, the others only when free, else everything again.
int lockAll(const __pismEvent* events, uint32_t count) {
    for (;;) {
        if (int err = _pismRobustLock(&events[0]->core->mutex); err != 0) return err;
        uint32_t locked = 1;
        int err = 0;
        for (; locked < count; ++locked)
            if ((err = _pismRobustTryLock(&events[locked]->core->mutex)) != 0) break;
        if (locked == count) return 0;
        while (locked > 0) pthread_mutex_unlock(&events[--locked]->core->mutex);
        if (err != EBUSY) return err;
        sched_yield();
    }
}

void unlockAll(const __pismEvent* events, uint32_t count) {
    for (uint32_t i = count; i > 0; --i) pthread_mutex_unlock(&events[i - 1]->core->mutex);
}

// One pass of a wait for all: takes them when all are set.
int tryTakeAll(const __pismEvent* events, uint32_t count, bool* taken) {
    if (int err = lockAll(events, count); err != 0) return err;
    *taken = std::all_of(events, events + count, [](__pismEvent e) { return e->core->signalled != 0; });
    if (*taken)
        for (uint32_t i = 0; i < count; ++i)
            if (!events[i]->core->manualReset) {
                events[i]->core->signalled = 0;
                fdSync(events[i]);
            }
    unlockAll(events, count);
    return 0;
}

// Returns 0 with the index of the event that ended the wait, ETIMEDOUT or
// an errno value.
int waitMultiple(pismEventWaitType type, const __pismEvent* events, uint32_t count,
                 const std::optional<Clock::time_point>& deadline, uint32_t* index) {
    MultiWait& w = multi();
    const bool shared = std::any_of(events, events + count, [](__pismEvent e) { return e->named != nullptr; });
    std::vector<uint64_t> snapshots(count);
    uint32_t registered = 0;
    int result = 0;
    if (type == pismEventWaitForOne) {
        for (; registered < count; ++registered) {
            CoreLock lock(events[registered]);
            if ((result = lock.error()) != 0) break;
            snapshots[registered] = events[registered]->core->pulseGen;
            ++events[registered]->core->waiters;
        }
    }
    w.waiters.fetch_add(1);
    while (result == 0) {
        uint64_t generation;
        {
            std::lock_guard lock(w.mutex);
            generation = w.generation;
        }
        bool taken = false;
        if (type == pismEventWaitForAll) {
            if ((result = tryTakeAll(events, count, &taken)) != 0) break;
            *index = 0;
        } else {
            for (uint32_t i = 0; i < count && !taken; ++i) {
                CoreLock lock(events[i]);
                if ((result = lock.error()) != 0) break;
                if (tryTake(events[i], snapshots[i])) {
                    taken = true;
                    *index = i;
                }
            }
            if (result != 0) break;
        }
        if (taken) break;
        if (expired(deadline)) {
            result = ETIMEDOUT;
            break;
        }
        auto announced = [&] { return w.generation != generation; };
        std::unique_lock lock(w.mutex);
        if (!deadline && !shared) {
            w.cv.wait(lock, announced);
        } else {
            auto until = shared ? Clock::now() + kSharedPollInterval : *deadline;
            if (deadline) until = std::min(until, *deadline);
            w.cv.wait_until(lock, until, announced);
        }
    }
    w.waiters.fetch_sub(1);
    for (uint32_t i = 0; i < registered; ++i) {
        CoreLock lock(events[i]);
        if (lock.error() == 0) leave(events[i]->core);
    }
    return result;
}

// Checks a wait's arguments; EINVAL for anything a wait cannot take.
int checkWait(pismEventWaitType type, uint32_t count, const __pismEvent* events) {
    if (count == 0 || count > kMaxWaitObjects || !events) return EINVAL;
    if (type != pismEventWaitForOne && type != pismEventWaitForAll) return EINVAL;
    for (uint32_t i = 0; i < count; ++i) {
        if (!valid(events[i])) return EINVAL;
        // The same event twice (or two handles of one named event) cannot
        // be taken twice at once.
        if (type == pismEventWaitForAll)
            for (uint32_t j = 0; j < i; ++j)
                if (events[j]->core == events[i]->core || _pismNamedSame(events[j]->named, events[i]->named))
                    return EINVAL;
    }
    return 0;
}

int waitAny(pismEventWaitType type, uint32_t count, const __pismEvent* events,
            const std::optional<Clock::time_point>& deadline, uint32_t* index) {
    if (int err = checkWait(type, count, events); err != 0) return err;
    *index = 0;
    if (count == 1) return waitSingle(events[0], deadline);
    return waitMultiple(type, events, count, deadline, index);
}

}  // namespace

__pismEvent __pismEventOpen(const char*, int, const char16_t* name, BOOLEAN initialState, BOOLEAN manualReset) {
    auto* event = static_cast<__pismEventStruct*>(pimMalloc(sizeof(__pismEventStruct)));
    event->Signature = kEventSignature;
    event->named = nullptr;
    event->fd = -1;
    event->fdSet = false;
    int err;
    if (name && *name) {
        bool created = false;
        err = _pismNamedOpen(
            name, pismNamedKind::Event, sizeof(EventCore),
            [&](void* payload) {
                return initCore(static_cast<EventCore*>(payload), true, initialState != 0, manualReset != 0);
            },
            &event->named, &created);
        event->core = static_cast<EventCore*>(_pismNamedPayload(event->named));
    } else {
        err = initCore(&event->own, false, initialState != 0, manualReset != 0);
        event->core = &event->own;
    }
    if (err != 0) {
        event->Signature = 0;
        pimFree(event);
        fail(0x9000081D, err);
    }
    return event;
}

void pismEventClose(__pismEvent event) {
    if (!valid(event)) fail(0x9000081C, EINVAL);
    event->Signature = 0;
    if (event->fd >= 0) close(event->fd);
    if (event->named) {
        _pismNamedClose(event->named);
    } else {
        pthread_cond_destroy(&event->own.cond);
        pthread_mutex_destroy(&event->own.mutex);
    }
    pimFree(event);
}

void pismEventSet(__pismEvent event) {
    if (!valid(event)) fail(0x9000081B, EINVAL);
    {
        CoreLock lock(event);
        if (lock.error() != 0) fail(0x9000081B, lock.error());
        EventCore* core = event->core;
        core->signalled = 1;
        fdSync(event);
        // Every thread waiting at this moment is released, even when the
        // event is cleared again before it runs.
        if (core->manualReset && core->waiters > 0) ++core->pulseGen;
        if (core->manualReset)
            pthread_cond_broadcast(&core->cond);
        else
            pthread_cond_signal(&core->cond);
    }
    announce();
}

void pismEventPulse(__pismEvent event) {
    if (!valid(event)) fail(0x9000081B, EINVAL);
    {
        CoreLock lock(event);
        if (lock.error() != 0) fail(0x9000081B, lock.error());
        EventCore* core = event->core;
        if (core->waiters > 0) {
            ++core->pulseGen;
            if (!core->manualReset) core->pulseTokens = std::min(core->pulseTokens + 1, core->waiters);
            pthread_cond_broadcast(&core->cond);
        }
        core->signalled = 0;
        fdSync(event);
    }
    announce();
}

void pismEventClear(__pismEvent event) {
    if (!valid(event)) fail(0x9000081A, EINVAL);
    CoreLock lock(event);
    if (lock.error() != 0) fail(0x9000081A, lock.error());
    event->core->signalled = 0;
    fdSync(event);
}

uint32_t pismEventWaitArray(pismEventWaitType type, uint32_t count, const __pismEvent* events) {
    uint32_t index = 0;
    if (int err = waitAny(type, count, events, std::nullopt, &index); err != 0) fail(0x9000083C, err);
    return index;
}

__pismEvent pismEventWaitTimeoutArray(pismEventWaitType type, pismTimeOut ms, uint32_t count,
                                      const __pismEvent* events) {
    uint32_t index = 0;
    int err = waitAny(type, count, events, deadlineOf(ms), &index);
    if (err == ETIMEDOUT) return nullptr;
    if (err != 0) fail(0x9000083C, err);
    return events[index];
}

int pismEventNTHandleGet(__pismEvent event) {
    if (!valid(event)) fail(0x9000081D, EINVAL);
    CoreLock lock(event);
    if (lock.error() != 0) fail(0x9000081D, lock.error());
    if (event->fd < 0) {
        event->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (event->fd < 0) fail(0x9000081D, errno);
        event->fdSet = false;
    }
    fdSync(event);
    return event->fd;
}

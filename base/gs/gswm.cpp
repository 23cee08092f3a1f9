// The work manager: start and stop, queueing, waiting and cancelling, the
// worker threads and the monitor thread.
#include "base/gs/gswm.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/gs/gsea.h"
#include "base/gs/gswm_internal.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pim.h"
#include "base/pi/pit.h"

namespace {

constexpr uint32_t kStackSize = 32768;
constexpr uint32_t kMonitorIntervalMs = 500;
constexpr uint32_t kWaitLookMs = 5000;
constexpr uint32_t kOverdueToGrow = 6;
constexpr int64_t kLateToGrowSeconds = 20;

std::mutex currentMutex;
std::shared_ptr<_gswmManager>& currentRef() {
    static std::shared_ptr<_gswmManager> current;
    return current;
}

pidtTime systemClock() { return pidtTimeGet(nullptr); }
std::atomic<_gswmClock> clockSource{systemClock};
std::atomic<uint32_t> stopTimeoutMs{60000};
std::atomic<uint32_t> managersAlive{0};

// The table's status and function are read without the mutex by waits
// and cancels; every access to them goes through these.
gswmWorkFunction funcOf(__gswmHandleStruct& s) { return std::atomic_ref(s.WorkFunc).load(); }
__gswmStatus statusOf(__gswmHandleStruct& s) { return std::atomic_ref(s.WorkStatus).load(); }
void funcSet(__gswmHandleStruct& s, gswmWorkFunction f) { std::atomic_ref(s.WorkFunc).store(f); }
void statusSet(__gswmHandleStruct& s, __gswmStatus v) { std::atomic_ref(s.WorkStatus).store(v); }

// A slot becomes free: all four fields 0. Under the mutex.
void release(_gswmManager& m, __gswmHandleStruct& s) {
    funcSet(s, nullptr);
    s.WorkParameter = nullptr;
    s.StartTime = 0;
    statusSet(s, gswmPending);
    pismEventPulse(m.ReleaseEvent);
}

uint32_t setting(const char16_t* key, int32_t fallback, int32_t minimum) {
    int32_t value = piiProfileIntGet(u"Work Manager", key, fallback);
    if (value < minimum) {
        if (piciVolumeLevelGet() != 0)
            piciPrintf(nullptr, u"Work Manager: %s=%d is below %d, %d is used\n", key, value, minimum, fallback);
        value = fallback;
    }
    return static_cast<uint32_t>(value);
}

void workerThread(void* argument);
void monitorThread(void* argument);

// Starts a thread that holds its own reference to the manager.
void threadStart(const std::shared_ptr<_gswmManager>& m, __pitThreadFunc function, const char16_t* name) {
    auto* hold = new std::shared_ptr<_gswmManager>(m);
    TRY {
        pitThreadBegin(function, kStackSize, hold, name);
    } CATCH {
        delete hold;
        THROW_LAST;
    } END
}

// Tells a stop that waits for the threads that one has ended. A surplus
// worker has already taken itself off the count.
void threadEnded(_gswmManager& m, bool worker, bool countedOff) {
    if (worker) {
        pismMutexGuard lock(m.Mutex);
        if (!countedOff) --m.Threads;
        pismEventSet(m.EndedEvent);
    } else {
        m.MonitorAlive = false;
        pismEventSet(m.EndedEvent);
    }
}

// Runs a thread's body and accounts for its end on every way out; an
// error goes on to the thread's outermost frame with its information.
template <class Body>
void threadBody(_gswmManager& m, bool worker, const bool& countedOff, Body body) {
    TRY {
        body();
    } CATCH {
        threadEnded(m, worker, countedOff);
        THROW_LAST;
        return;
    } END
    threadEnded(m, worker, countedOff);
}

// Pool check: wakes the workers when work is overdue and adds one worker
// when much work is overdue or some has waited too long.
void poolCheck(const std::shared_ptr<_gswmManager>& mp) {
    _gswmManager& m = *mp;
    const int64_t now = _gswmNow();
    bool start = false;
    {
        pismMutexGuard lock(m.Mutex);
        uint32_t overdue = 0;
        bool grow = false;
        for (uint32_t i = 0; i < m.MaximumWorkItems && !grow; ++i) {
            __gswmHandleStruct& s = m.Table[i];
            if (!funcOf(s) || statusOf(s) != gswmPending) continue;
            if (s.StartTime < now) {
                if (overdue++ == 0) pismEventSet(m.WorkEvent);
                if (overdue >= kOverdueToGrow) grow = true;
            }
            if (s.StartTime < now - kLateToGrowSeconds) grow = true;
        }
        if (grow && m.Running && m.Threads < m.MaximumThreads) {
            ++m.Threads;
            start = true;
        }
    }
    ++m.PoolChecks;
    if (!start) return;
    TRY {
        threadStart(mp, workerThread, u"GSWM WORK");
    } CATCH {
        {
            pismMutexGuard lock(m.Mutex);
            --m.Threads;
        }
        // The work is queued either way; the next check tries again.
        gseaInfoDump(CATCH_CODE, nullptr, nullptr);
    } END
}

enum class Fetch { Taken, NoneDue, TooSmall };

// Takes the due item with the earliest start time and copies its
// parameter into the worker's buffer: the item's data followed by zeros,
// so that no item sees what an earlier one (or its work function) left
// behind, and an item without a parameter sees an empty one.
Fetch fetch(_gswmManager& m, uint8_t* buffer, uint32_t bufferSize, __gswmHandle& item) {
    const int64_t now = _gswmNow();
    pismMutexGuard lock(m.Mutex);
    if (!m.Running) return Fetch::NoneDue;
    __gswmHandle best = nullptr;
    for (uint32_t i = 0; i < m.MaximumWorkItems; ++i) {
        __gswmHandleStruct& s = m.Table[i];
        if (!funcOf(s) || statusOf(s) != gswmPending || s.StartTime > now) continue;
        if (!best || s.StartTime < best->StartTime) best = &s;
    }
    if (!best) {
        // Cleared while the table is known to hold nothing due: work
        // queued from now on sets the event again, so no wake-up is lost.
        pismEventClear(m.WorkEvent);
        return Fetch::NoneDue;
    }
    uint32_t size = 0;
    if (best->WorkParameter) size = (static_cast<__gswmParameterHeader*>(best->WorkParameter) - 1)->DataSize;
    if (size > bufferSize) return Fetch::TooSmall;
    if (size) std::memcpy(buffer, best->WorkParameter, size);
    std::memset(buffer + size, 0, bufferSize - size);
    if (best->WorkParameter) _gswmParameterRemove(m, best->WorkParameter);
    best->WorkParameter = nullptr;
    statusSet(*best, gswmRunning);
    item = best;
    return Fetch::Taken;
}

void run(_gswmManager& m, __gswmHandle item, void* parameter) {
    TRY {
        funcOf(*item)(parameter);
    } CATCH {
        gseaInfoDump(CATCH_CODE, nullptr, nullptr);
    } END
    pismMutexGuard lock(m.Mutex);
    statusSet(*item, gswmComplete);
    release(m, *item);
}

struct BlockFree {
    void operator()(uint8_t* p) const { pimFree(p); }
};

void workerLoop(_gswmManager& m, bool& countedOff) {
    const uint32_t step = m.ThreadParameterBufferSize;
    uint64_t k = 1;
    uint32_t bufferSize = step;
    std::unique_ptr<uint8_t, BlockFree> buffer(static_cast<uint8_t*>(pimCalloc(1, bufferSize)));
    bool idle = false, grow = false, surplus = false;

    while (m.Running) {
        if (idle) {
            pismEventWait(pismEventWaitForOne, 1, m.WorkEvent);
            idle = false;
            if (!m.Running) break;
        }
        if (grow) {
            // The old contents are not needed: the next fetch copies afresh.
            const uint64_t size = ++k * step;
            if (size > UINT32_MAX) {
                gseaAttachNumber(KRgseaMemoryRequest, UINT32_MAX);
                THROW(0x90000809);
            }
            buffer.reset();
            buffer.reset(static_cast<uint8_t*>(pimCalloc(1, static_cast<size_t>(size))));
            bufferSize = static_cast<uint32_t>(size);
            grow = false;
        }
        __gswmHandle item = nullptr;
        switch (fetch(m, buffer.get(), bufferSize, item)) {
        case Fetch::Taken:
            surplus = false;
            run(m, item, buffer.get());
            break;
        case Fetch::TooSmall:
            grow = true;
            break;
        case Fetch::NoneDue: {
            idle = true;
            pismMutexGuard lock(m.Mutex);
            if (m.Threads > m.MinimumThreads) {
                // A second empty fetch in a row ends a surplus worker. It
                // leaves the count at once, under the same lock as the
                // test, so that workers leaving together cannot take the
                // pool below its minimum.
                if (surplus) {
                    --m.Threads;
                    countedOff = true;
                    return;
                }
                surplus = true;
            }
            break;
        }
        }
    }
}

void workerThread(void* argument) {
    std::unique_ptr<std::shared_ptr<_gswmManager>> hold(static_cast<std::shared_ptr<_gswmManager>*>(argument));
    bool countedOff = false;
    threadBody(**hold, true, countedOff, [&] { workerLoop(**hold, countedOff); });
}

void monitorThread(void* argument) {
    std::unique_ptr<std::shared_ptr<_gswmManager>> hold(static_cast<std::shared_ptr<_gswmManager>*>(argument));
    _gswmManager& m = **hold;
    const bool countedOff = false;
    threadBody(m, false, countedOff, [&] {
        while (m.Running) {
            // The stop event cuts the pause short so that a stop need not wait.
            pismEventWaitTimeout(pismEventWaitForOne, kMonitorIntervalMs, 1, m.StopEvent);
            if (!m.Running) break;
            poolCheck(*hold);
        }
    });
}

// Waits until `done` holds, up to `deadline`; false when time ran out.
template <class Done>
bool waitThreads(_gswmManager& m, std::chrono::steady_clock::time_point deadline, Done done) {
    for (;;) {
        pismEventClear(m.EndedEvent);
        if (done()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pismEventWaitTimeout(pismEventWaitForOne, static_cast<pismTimeOut>(std::min<int64_t>(left.count(), 500)), 1,
                             m.EndedEvent);
    }
}

// Clean-up of a manager; its failures are reported and eaten, since it
// runs in a destructor.
void managerFree(_gswmManager& m) {
    TRY {
        if (m.ConsoleItems) gslListDestroy(m.ConsoleItems);
        pimFree(m.Buffer);
        pimFree(m.Table);
        for (__pismEvent e : {m.WorkEvent, m.StopEvent, m.ReleaseEvent, m.EndedEvent})
            if (e) pismEventClose(e);
        if (m.Mutex) pismMutexClose(m.Mutex);
    } CATCH {
        piciPrintf(nullptr, u"Work Manager: eating error %x while freeing the manager\n", CATCH_CODE);
    } END
}

}  // namespace

_gswmManager::_gswmManager() { ++managersAlive; }

_gswmManager::~_gswmManager() {
    managerFree(*this);
    --managersAlive;
}

__gswmHandle _gswmManager::slotOf(const void* p) const {
    const auto address = reinterpret_cast<uintptr_t>(p);
    const auto first = reinterpret_cast<uintptr_t>(Table);
    if (!Table || address < first) return nullptr;
    const uintptr_t offset = address - first;
    if (offset % sizeof(__gswmHandleStruct) != 0 || offset / sizeof(__gswmHandleStruct) >= MaximumWorkItems)
        return nullptr;
    return Table + offset / sizeof(__gswmHandleStruct);
}

std::shared_ptr<_gswmManager> _gswmCurrent() {
    std::lock_guard lock(currentMutex);
    return currentRef();
}

void _gswmClockSet(_gswmClock clock) { clockSource = clock ? clock : systemClock; }
pidtTime _gswmNow() { return clockSource.load()(); }
void _gswmStopTimeoutSet(uint32_t ms) { stopTimeoutMs = ms; }
uint64_t _gswmPoolCheckCount() {
    auto m = _gswmCurrent();
    return m ? m->PoolChecks.load() : 0;
}
uint32_t _gswmThreadCount() {
    auto m = _gswmCurrent();
    if (!m) return 0;
    pismMutexGuard lock(m->Mutex);
    return m->Threads;
}
uint32_t _gswmManagersAlive() { return managersAlive; }

void _gswmStopWait(uint32_t ms) {
    auto m = _gswmCurrent();
    if (m)
        pismEventWaitTimeout(pismEventWaitForOne, static_cast<pismTimeOut>(ms), 1, m->StopEvent);
    else
        pitDelay(ms);
}

void gswmInit() {
    if (_gswmCurrent()) return;
    _gswmCommandRegister();

    auto mp = std::make_shared<_gswmManager>();
    _gswmManager& m = *mp;
    m.GlobalParameterBufferSize = setting(u"GlobalParameterBufferSize", 10240, 1);
    m.ThreadParameterBufferSize = setting(u"ThreadParameterBufferSize", 1024, 1);
    m.MinimumThreads = setting(u"MinimumThreads", 1, 0);
    m.MaximumThreads = setting(u"MaximumThreads", 5, 0);
    m.MaximumWorkItems = setting(u"MaximumWorkItems", 500, 0);

    m.Mutex = pismMutexOpen(nullptr, FALSE);
    // Held while the first threads start: they wait for it before fetching.
    pismMutexGuard owned(m.Mutex);
    m.Table = static_cast<__gswmHandleStruct*>(pimCalloc(std::max<uint32_t>(m.MaximumWorkItems, 1),
                                                         sizeof(__gswmHandleStruct)));
    m.Buffer = static_cast<uint8_t*>(pimMalloc(m.GlobalParameterBufferSize));
    m.BufferSize = m.BufferIncrement = m.GlobalParameterBufferSize;
    m.ConsoleItems = gslListCreate(nullptr, FALSE);
    m.WorkEvent = pismEventOpen(nullptr, FALSE, TRUE);
    m.StopEvent = pismEventOpen(nullptr, FALSE, TRUE);
    m.ReleaseEvent = pismEventOpen(nullptr, FALSE, TRUE);
    m.EndedEvent = pismEventOpen(nullptr, FALSE, TRUE);
    m.Running = true;

    TRY {
        m.MonitorAlive = true;
        TRY {
            threadStart(mp, monitorThread, u"Work Monitor");
        } CATCH {
            m.MonitorAlive = false;
            THROW_LAST;
        } END
        for (uint32_t i = 0; i < m.MinimumThreads; ++i) {
            threadStart(mp, workerThread, u"GSWM WORK");
            ++m.Threads;
        }
    } CATCH {
        // Threads that did start see the flag, wake and end on their own.
        m.Running = false;
        pismEventSet(m.StopEvent);
        pismEventSet(m.WorkEvent);
        THROW_LAST;
    } END
    std::lock_guard lock(currentMutex);
    currentRef() = mp;
}

void gswmDeinit() {
    auto mp = _gswmCurrent();
    if (!mp) return;
    _gswmManager& m = *mp;
    {
        // Under the mutex, so that no queueing is half done.
        pismMutexGuard lock(m.Mutex);
        m.Running = false;
    }
    pismEventSet(m.StopEvent);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stopTimeoutMs.load());
    bool ended = waitThreads(m, deadline, [&] { return !m.MonitorAlive; });
    pismEventSet(m.WorkEvent);
    ended = ended && waitThreads(m, deadline, [&] {
        pismMutexGuard lock(m.Mutex);
        return m.Threads == 0;
    });
    if (!ended)
        piciPrintf(nullptr, u"Work Manager: threads are still running work; the manager is left to them\n");
    std::lock_guard lock(currentMutex);
    if (currentRef() == mp) currentRef().reset();
}

__gswmHandle gswmWorkToDo(gswmWorkFunction function, const void* data, uint32_t size, uint32_t delaySeconds) {
    auto mp = _gswmCurrent();
    if (!mp || !mp->Running) THROW(gswmErrorNotRunning);
    _gswmManager& m = *mp;
    if (!function) {
        // A null function would look like a free slot and never run.
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        return nullptr;
    }
    __gswmHandle slot = nullptr;
    {
        pismMutexGuard lock(m.Mutex);
        if (!m.Running) THROW(gswmErrorNotRunning);
        for (uint32_t i = 0; i < m.MaximumWorkItems && !slot; ++i)
            if (!funcOf(m.Table[i])) slot = &m.Table[i];
        if (!slot) THROW(gswmErrorTableFull);
        // The function goes in last: until then the slot still counts as
        // free, so a failed parameter store leaves nothing behind.
        if (data) _gswmParameterStore(m, slot, data, size);
        const int64_t start = static_cast<int64_t>(_gswmNow()) + delaySeconds;
        slot->StartTime = static_cast<pidtTime>(std::min<int64_t>(start, INT32_MAX));
        statusSet(*slot, gswmPending);
        funcSet(*slot, function);
    }
    pismEventSet(m.WorkEvent);
    poolCheck(mp);
    return slot;
}

void gswmWait(__gswmHandle handle, gswmWorkFunction function) {
    auto mp = _gswmCurrent();
    if (!mp) return;
    _gswmManager& m = *mp;
    __gswmHandle slot = m.slotOf(handle);
    if (!slot) return;
    // Releases pulse the event and a stop sets the other; the look after
    // the time-out covers a pulse that came between a look and the wait.
    while (m.Running && funcOf(*slot) == function && statusOf(*slot) != gswmComplete)
        pismEventWaitTimeout(pismEventWaitForOne, kWaitLookMs, 2, m.ReleaseEvent, m.StopEvent);
}

void gswmCancel(__gswmHandle handle, gswmWorkFunction function) {
    auto mp = _gswmCurrent();
    if (!mp) return;
    _gswmManager& m = *mp;
    __gswmHandle slot = m.slotOf(handle);
    if (!slot || funcOf(*slot) != function) return;
    pismMutexGuard lock(m.Mutex);
    // Looked at again under the mutex: the slot may have been released and
    // reused since.
    if (funcOf(*slot) != function) return;
    if (statusOf(*slot) == gswmRunning) {
        gseaAttachNumber(KRgseaWorkHandle, reinterpret_cast<uintptr_t>(handle));
        THROW(gswmErrorRunning);
    }
    if (slot->WorkParameter) _gswmParameterRemove(m, slot->WorkParameter);
    release(m, *slot);
}

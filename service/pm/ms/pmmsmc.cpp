// Media compaction's life: its state made and freed with the manager, the
// job type's start and cancel, the wake-ups by the disk cache and by
// disaster recovery, the cache-share check, and the media set's byte
// counts that tape protection keeps up to date.
#include <algorithm>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "base/prf/prf.h"
#include "service/dc/dc.h"
#include "service/ec/sm/ecsm.h"
#include "service/pm/ms/pmms_internal.h"

namespace {

// Start raises CompactionStarted and CompactionRunning under CompactionControl and launches the
// thread. Cancel and deinit raise ShutDown, set the four events so that no wait holds the thread
// back, and poll until CompactionRunning drops. Init has to come first, as it opens the events and
// resets these flags. The wake-ups only set an event, and the cache-share check sets or clears
// CacheBelowLimit according to the quota.
constexpr uint32_t kCounterRunning = 604;
constexpr uint32_t kStartLine = 654;
constexpr uint32_t kFixupDelaySeconds = 10;

// Nulls each handle after closing it, so that a second call, or one after an init that opened only
// some of the events, finds nothing to close twice.
void eventsClose() {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    for (__pismEvent* e : {&mc.CacheVerifyComplete, &mc.RecoveryComplete, &mc.CacheBelowLimit, &mc.CompactionWait}) {
        if (*e) pismEventClose(*e);
        *e = nullptr;
    }
}

void eventsSetAll() {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    for (__pismEvent e : {mc.CompactionWait, mc.CacheVerifyComplete, mc.RecoveryComplete, mc.CacheBelowLimit})
        if (e) pismEventSet(e);
}

// A negative step works by unsigned wrap-around: -1 becomes 0xFFFFFFFF, and 1 + 0xFFFFFFFF is 0.
// Without a counter the call does nothing.
void counterAdd(int32_t by) {
    if (uint32_t* c = prfGetCtr32(kCounterRunning, 0)) *c += uint32_t(by);
}

// Waits, polling every 100 ms, until the thread has ended.
void threadWait() {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    for (;;) {
        {
            std::lock_guard lock(mc.CompactionControl);
            if (!mc.CompactionRunning) return;
        }
        // The pause lies outside the lock's scope, so that CompactionControl is free for whoever
        // clears CompactionRunning.
        pitDelay(100);
    }
}

// Any reason other than the two tested is reported as density.
uint32_t reasonStatus(uint32_t reason) {
    if (reason == __pmmsMediaCompactReasonOffsiteRatio) return pmmsStatusCompactOffsiteRatio;
    if (reason == __pmmsMediaCompactReasonPrevious) return pmmsStatusCompactPrevious;
    return pmmsStatusCompactDensity;
}

}  // namespace

// A failed event open undoes the ones already made and is thrown on to the caller, while a failure
// to queue the fix-up is only logged.
void pmmsMediaCompactInit() {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    TRY {
        __pmmsMediaCompactJobName();
        for (__pismEvent* e : {&mc.CacheVerifyComplete, &mc.RecoveryComplete, &mc.CacheBelowLimit, &mc.CompactionWait})
            *e = pismEventOpen(nullptr, FALSE, TRUE);
    } CATCH {
        eventsClose();
        THROW_LAST;
    } END
    mc.ErrorArray.clear();
    mc.ErrorArray.reserve(10);
    mc.SystemArray.clear();
    mc.SystemArray.reserve(10);
    mc.ErrorCount = 0;
    mc.FilesToProcess = 0;
    mc.TapeReadComplete = false;
    {
        std::lock_guard lock(mc.CompactionControl);
        mc.ShutDown = false;
        mc.CompactionRunning = false;
        mc.CompactionStarted = false;
    }
    __pmmsMediaCompactProcessReset();
    TRY {
        mc.FixupWork = gswmWorkToDo(__pmmsMediaCompactFixup, nullptr, 0, kFixupDelaySeconds);
    } CATCH {
        // Without the work manager (a program that does not run it) there
        // is no fix-up in this run; the next start tries again.
        __pmmsLog(1, u"MediaCompactInit could not queue the fixup: %x\n", CATCH_CODE);
    } END
}

void pmmsMediaCompactDeinit() {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    bool running;
    {
        // ShutDown is raised and CompactionRunning read under one lock, the same one under which
        // start tests and raises its flags.
        std::lock_guard lock(mc.CompactionControl);
        mc.ShutDown = true;
        running = mc.CompactionRunning;
    }
    if (running) {
        // Every wait of the thread ends, so that it reaches its end.
        eventsSetAll();
        threadWait();
    }
    // The exchange takes the handle out, so the work is cancelled once. Waiting for it here keeps
    // the fix-up from running into the reset and the closing of events below.
    if (__gswmHandle work = mc.FixupWork.exchange(nullptr)) {
        TRY {
            gswmCancel(work, __pmmsMediaCompactFixup);
            gswmWait(work, __pmmsMediaCompactFixup);
        } CATCH {
        } END
    }
    __pmmsMediaCompactProcessReset();
    eventsClose();
    mc.ErrorArray.clear();
    mc.SystemArray.clear();
    std::lock_guard lock(mc.CompactionControl);
    mc.CompactionRunning = false;
    mc.CompactionStarted = false;
}

// Refuses with pmmsErrorCompactRunning while either flag is up. CompactionStarted covers the time
// until the thread launch has returned, CompactionRunning the life of the thread. Job and
// callbacks are copied into the global state before the launch, so the thread need not rely on the
// caller's structures.
void pmmsMediaCompactStart(const KRecJobDescriptorStruct* job, const ecjfJobCallbackTableStruct* callbacks) {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    bool setRunning = false;
    TRY {
        {
            std::lock_guard lock(mc.CompactionControl);
            if (mc.CompactionRunning || mc.CompactionStarted) THROW(pmmsErrorCompactRunning);
            mc.CompactionStarted = true;
            mc.CompactionJob = *job;
            mc.CallbackTable = *callbacks;
            gseaAttachNumber(KRgseaLineNumber, kStartLine);
            gseaAttachText(KRgseaModuleName, u"pm\\ms\\pmmsmc");
            ecsmStatusSet(&mc.CompactionJob, reasonStatus(mc.Reason), FALSE);
            mc.CompactionRunning = true;
            setRunning = true;
            counterAdd(1);
        }
        pitThreadBegin(__pmmsMediaCompactThread, 16 * 1024, nullptr, u"Media COmpaction Thread");
        __pmmsLog(1, u"MediaCompactStart Completed\n");
        std::lock_guard lock(mc.CompactionControl);
        mc.CompactionStarted = false;
    } CATCH {
        __pmmsLog(0, u"MediaCompactStart caught an error: %d\n", CATCH_CODE);
        std::lock_guard lock(mc.CompactionControl);
        if (setRunning) {
            // Done only by the call that raised CompactionRunning itself: a second start that was
            // refused must not clear the flags or lower the counter of the compaction under way.
            mc.CompactionRunning = false;
            mc.CompactionStarted = false;
            counterAdd(-1);
        }
        THROW_LAST;
    } END
}

void pmmsMediaCompactCancel() {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    {
        std::lock_guard lock(mc.CompactionControl);
        // Raised before the events are set, so that a thread woken by them can already see that it
        // is to stop.
        mc.ShutDown = true;
    }
    TRY {
        mssRequestRemove(__pmmsMediaCompactRequestId, mssRequestStopTypeTapeStream);
    } CATCH {
        // Media services already stopped: nothing of ours is queued there.
    } END
    eventsSetAll();
    threadWait();
    __pmmsLog(0, u"MediaCompactCancel Completed \n");
}

void pmmsMediaCompactWake() {
    if (__pismEvent e = __pmmsGlobal.MC.CacheVerifyComplete) pismEventSet(e);
}

void pmmsMediaCompactRecoveryComplete() {
    if (__pismEvent e = __pmmsGlobal.MC.RecoveryComplete) pismEventSet(e);
}

void pmmsMediaCompactCacheNotify() {
    TRY {
        __pmmsMediaCompactCacheCheck();
    } CATCH {
        __pmmsLog(1, u"MediaCompactCacheNotify caught error %x\n", CATCH_CODE);
    } END
}

// FALSE means there is room in the compaction share; TRUE means it is full, or that shutdown or an
// unopened event made the check pointless. On shutdown the event is left alone, as clearing it
// could hold up a thread that is ending. Errors other than dcErrorQuota go to the caller.
BOOLEAN __pmmsMediaCompactCacheCheck() {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    if (mc.ShutDown || !mc.CacheBelowLimit) return TRUE;
    bool full = false;
    TRY {
        dcCacheTypeCheck(dcCompactionSlot);
    } CATCH {
        if (CATCH_CODE != dcErrorQuota) THROW_LAST;
        full = true;
    } END
    if (full) {
        pismEventClear(mc.CacheBelowLimit);
        return TRUE;
    }
    pismEventSet(mc.CacheBelowLimit);
    return FALSE;
}

// Adds the new size first, then takes the replaced size off InUseBytes. If the add has brought
// InUseBytes to 150 and previousSize is 30, 120 remains. A previousSize of 0 means nothing was
// replaced.
void pmmsMediaSetBytesUpdate(uint64_t previousSize, uint64_t size) {
    mssMediaSetBytesAdd(size, size);
    if (previousSize == 0) return;
    const msMediaSetHandle set = mssMediaSetScan(nullptr);
    // The min keeps the unsigned subtraction from wrapping: 150 in use less a previous size of 200
    // gives 0.
    const uint64_t remaining = set->InUseBytes - std::min(previousSize, set->InUseBytes);
    // A count of 0 means "unchanged" to the setter.
    if (remaining)
        mssMediaSetBytesSet(0, remaining);
    else
        set->InUseBytes = 0;
}

// A source task's synchronization figures: the events that add to them,
// the percentage and the estimated time to completion published as
// running statuses, the last-run record, and the statistics monitor.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/pi/pit.h"
#include "service/ps/ps.h"
#include "service/sm/sm_internal.h"

namespace {

constexpr uint32_t kSkipPrescan = 0x4;  // of the replication parameters' Flags
constexpr uint64_t kEpochDifference = 116444736000000000ull;  // 1601 to 1970 in 100 ns

// Widening before the shift matters: shifting a 32-bit value by 32 is undefined.
uint64_t ticks(const pidtFILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

template <class T, class V>
void add(T& field, V value) {
    // Stage threads add to the same figures without a lock, so each addition is one atomic step.
    // The amount is cast to the field's own type first.
    smAt(field).fetch_add(static_cast<T>(value));
}
void addStage(_smStageStats& s, uint32_t n, uint64_t b) {
    add(s.ObjectsProcessed, n);
    add(s.BytesProcessed, b);
}
template <class T>
T get(T& field) {
    return smAt(field).load();
}
template <class T, class V>
void put(T& field, V value) {
    smAt(field).store(static_cast<T>(value));
}
// Stores the halves as two separate atomic writes, not as one 64-bit value.
void putTime(pidtFILETIME& field, const pidtFILETIME& value) {
    put(field.dwLowDateTime, value.dwLowDateTime);
    put(field.dwHighDateTime, value.dwHighDateTime);
}

// The last-run record (KRpsLastRunData): four u32, then four u64.
struct LastRun {
    // In order: a constant 1, the objects walked, the elapsed seconds and an unused 0.
    uint32_t U32[4];
    // The first holds the bytes walked; the other three are written as 0.
    uint64_t U64[4];
};
// Four times 4 plus four times 8 bytes is 48, so there is no padding. The record is copied byte
// for byte to and from the task's SyncData, so its layout must not change.
static_assert(sizeof(LastRun) == 48);

// Averages the share of objects done and the share of bytes done, then scales the elapsed time by
// it. With 50 of 200 objects and 300 of 400 bytes the shares are 25 and 75, so 50 percent; after
// 60 seconds the whole is put at 120, which leaves 60.
void progressPublish(__tmpmPolicySpec spec, _smPolicySpecMemory* m) {
    _smStatsStruct& s = m->Statistics;
    // Until the container walk is done its own count is still growing, so the first estimates,
    // from the prescan or the last run, serve as totals. Afterwards the walk's count replaces
    // them.
    const bool walked = get(s.ContainerWalkState) == _smActivityStateDone;
    const uint64_t totalObjects = walked ? get(s.SecondEstimatedObjectsToProcess) : get(s.FirstEstimatedObjectsToProcess);
    const uint64_t totalBytes = walked ? get(s.SecondEstimatedBytesToProcess) : get(s.FirstEstimatedBytesToProcess);
    const uint64_t bytes = get(s.ChangedBytesProcessed) + get(s.UnchangedBytesProcessed);
    const uint32_t objects = get(s.ChangedObjectsProcessed) + get(s.UnchangedObjectsProcessed);
    const int32_t oldPercent = get(s.SyncPercentComplete);
    const uint32_t oldEstimate = get(s.SyncEstimatedTimeToCompletion);
    // A total of 0 gives 0 percent instead of a division by zero. The product is taken in 64 bits
    // so that a large object count times 100 does not overflow.
    const int32_t fromObjects = totalObjects ? static_cast<int32_t>(uint64_t(objects) * 100 / totalObjects) : 0;
    const int32_t fromBytes = totalBytes ? static_cast<int32_t>(bytes * 100 / totalBytes) : 0;
    put(s.SyncPercentCompleteFromObjects, fromObjects);
    put(s.SyncPercentCompleteFromBytes, fromBytes);
    // The totals may be estimates that the work overtakes, so the published figure stops at 99.
    const int32_t percent = std::min<int32_t>((fromBytes + fromObjects) / 2, 99);
    put(s.SyncPercentComplete, percent);
    // Before any bytes are processed the old estimate stays, for example the seconds loaded from
    // the last run.
    if (bytes) {
        const uint64_t elapsed = get(s.SyncElapsedTime);
        const uint64_t estimate = percent ? elapsed * 100 / uint64_t(percent) : 0;
        put(s.SyncEstimatedTimeToCompletion, estimate > elapsed ? estimate - elapsed : 0);
    }
    // Both statuses are recorded only when their whole number changes, which spares the job a
    // status for each event.
    if (percent != oldPercent) smStatusRecord(spec, smStatusPercent, KRgseaPercentComplete, uint32_t(percent));
    const uint32_t estimate = get(s.SyncEstimatedTimeToCompletion);
    if (estimate != oldEstimate) smStatusRecord(spec, smStatusTimeToCompletion, KRgseaTimeInSeconds, estimate);
}

// Lives on the starter's stack, as does the flag that Started points to.
struct MonitorStart {
    BOOLEAN* Started;
    __tmpmPolicySpec Task;
    uint32_t Period;
};

void _smStatsMonitorThread(void* argument) {
    // Copied before Started is set, because the starter may return as soon as it sees the flag,
    // and its stack frame goes with it.
    const MonitorStart start = *static_cast<MonitorStart*>(argument);
    _smStatsStruct& s = smMemoryOf(start.Task)->Statistics;
    // A task has one monitor: if a screen is already there, this thread only answers its starter
    // and ends.
    if (get(s.StatScreen)) {
        smAt(*start.Started).store(TRUE);
        return;
    }
    // Clears a request left by an earlier cancel, which would otherwise end the loop at once.
    put(s.StatShutdown, FALSE);
    put(s.StatRefreshPeriod, start.Period);
    __piciScreenHandle screen = piciScreenCreate(u"Synch Mgmt Stats Monitor");
    piciScreenAttributeSet(screen, 32, 32);
    // The screen is stored before Started is set, so once the starter goes on, smSyncCancel can
    // see that there is a monitor to wait for.
    smAt(s.StatScreen).store(screen);
    smAt(*start.Started).store(TRUE);
    piciPrintf(screen, u"_smStatsMonitorThread: started ...\n");
    // A period of 0 would make the loop print without a pause, so it counts as one second.
    const uint32_t period = start.Period ? start.Period : 1;
    while (!get(s.StatShutdown) && !smCancelling(start.Task)) {
        // Sleeps in steps of 100 ms, so a shutdown or cancel is noticed after about one step and
        // not after the whole period. A period of 2 makes 20 steps.
        for (uint32_t ms = 0; ms < period * 1000 && !get(s.StatShutdown) && !smCancelling(start.Task); ms += 100)
            pitDelay(100);
        if (get(s.StatShutdown) || smCancelling(start.Task)) break;
        piciPrintf(screen, get(s.PreScanState) == _smActivityStateRunning ? u"Pre-scan is prescanning.  "
                                                                          : u"Pre-scan has prescanned.  ");
        piciPrintf(screen, get(s.ContainerWalkState) == _smActivityStateRunning ? u"Container walk is walking.\n"
                                                                                : u"Container walk has walked.\n");
        if (smAt(smMemoryOf(start.Task)->PreScanRunning).load()) piciPrintf(screen, u"Prescan is running!\n");
        piciPrintf(screen, u"FirstEstimatedObjectsToProcess, FirstEstBytesToProcess:   %d, %I64d\n",
                   get(s.FirstEstimatedObjectsToProcess), get(s.FirstEstimatedBytesToProcess));
        piciPrintf(screen, u"SecondEstimatedObjectsToProcess, SecondEstBytesToProcess: %d, %I64d\n",
                   get(s.SecondEstimatedObjectsToProcess), get(s.SecondEstimatedBytesToProcess));
        piciPrintf(screen, u"UnchangedObjectsProcessed, UnchangedBytesProcessed:       %d, %I64d\n",
                   get(s.UnchangedObjectsProcessed), get(s.UnchangedBytesProcessed));
        piciPrintf(screen, u"ChangedObjectsProcessed, ChangedBytesProcessed:           %d, %I64d\n",
                   get(s.ChangedObjectsProcessed), get(s.ChangedBytesProcessed));
        piciPrintf(screen, u"PercentCompleteFromObjects, PercentCompleteFromBytes:     %d, %d\n",
                   get(s.SyncPercentCompleteFromObjects), get(s.SyncPercentCompleteFromBytes));
        piciPrintf(screen, u"PercentComplete, BytesTransferred:                        %d, %d\n",
                   get(s.SyncPercentComplete), static_cast<uint32_t>(get(s.BytesTransferred)));
        const uint32_t elapsed = get(s.SyncElapsedTime), estimate = get(s.SyncEstimatedTimeToCompletion);
        piciPrintf(screen, u"SyncElapsedTime, SyncEstTotal, SyncEstComplete:           %d, %d, %d\n", elapsed,
                   elapsed + estimate, estimate);
        piciPrintf(screen, u"\n");
    }
    // smSyncCancel waits for this null before it goes on with the task, so nothing after it may
    // touch the statistics. The screen is destroyed through the local handle.
    smAt(s.StatScreen).store(nullptr);
    piciScreenDestroy(screen);
}

}  // namespace

pidtFILETIME smNow() {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Nanoseconds become units of 100 ns and move to the 1601 epoch: one second past 1970 is
    // 10,000,000 plus kEpochDifference.
    const uint64_t t = uint64_t(since.count()) / 100 + kEpochDifference;
    return {static_cast<uint32_t>(t), static_cast<uint32_t>(t >> 32)};
}

// Every event first brings the elapsed time up to date, then adds to its own figures, and last
// publishes or removes the running statuses according to the waterfall's state. A new event
// therefore needs only its case in the switch.
void _smStatUpdate(__tmpmPolicySpecStruct* spec, _smDataStat stat, uint32_t n, uint64_t b) {
    _smPolicySpecMemory* m = smMemoryOf(spec);
    _smStatsStruct& s = m->Statistics;
    const pidtFILETIME now = smNow();
    if (stat == smStatPolicyMemInitialize) {
        // Reset before the elapsed time is measured from the new start.
        const __piciScreenHandle monitor = get(s.StatScreen);
        // The reset would also clear the screen handle, which a live monitor thread and
        // smSyncCancel still rely on, so it is put back. SyncElapsedRecorded returns to 0, which
        // lets second 0 be recorded again.
        s = _smStatsStruct{};
        smAt(s.StatScreen).store(monitor);
        putTime(s.SyncBeginTime, now);
        // Holds back percentage and estimate until a prescan, a walk or the last run has supplied
        // totals.
        put(m->TotalInfoGotten, FALSE);
        put(s.WaterfallState, _smActivityStateRunning);
    }
    const pidtFILETIME begin{get(s.SyncBeginTime.dwLowDateTime), get(s.SyncBeginTime.dwHighDateTime)};
    // A clock set back behind the start gives 0, where the unsigned difference would be huge. The
    // divisor is the number of 100 ns units in a second.
    const uint64_t elapsed = ticks(now) > ticks(begin) ? (ticks(now) - ticks(begin)) / 10000000 : 0;
    put(s.SyncElapsedTime, elapsed);
    // The running status only when its whole seconds move on: the sender
    // reports every block it sends, and recording the same value again
    // (formatting, job lookup, sessions told) took half its time.
    const uint32_t mark = static_cast<uint32_t>(elapsed) + 1;
    uint32_t recorded = get(s.SyncElapsedRecorded);
    // The mark is the seconds plus one, so 0 means nothing recorded yet. Of several threads
    // reaching a new second one wins: at 5 seconds the mark is 6, the winner leaves with recorded
    // still 5 and reports, while the others reload 6 and do not.
    while (recorded < mark && !smAt(s.SyncElapsedRecorded).compare_exchange_weak(recorded, mark)) {
    }
    if (recorded < mark) smStatusRecord(spec, smStatusElapsed, KRgseaTimeInSeconds, static_cast<uint32_t>(elapsed));
    switch (stat) {
    // Counts bytes as they are sent; the objects they belong to are counted by other events.
    case smStatCallbackFOT:
        add(s.BytesTransferred, b);
        add(s.ChangedBytesProcessed, b);
        break;
    // An unchanged container settles all its objects at once, so the object analysis figures are
    // credited here too.
    case smStatContainerUnchanged:
        add(s.UnchangedObjectsProcessed, n);
        add(s.UnchangedBytesProcessed, b);
        addStage(s.ContainetToObject, n, b);
        addStage(s.ObjectAnalysis, n, b);
        break;
    // Builds the second estimate, which progressPublish turns to once the walk is done.
    case smStatContainerProcessThread:
        add(s.SecondEstimatedObjectsToProcess, n);
        add(s.SecondEstimatedBytesToProcess, b);
        addStage(s.ContainerWalk, n, b);
        break;
    // The bytes go to the stage's figures only. The changed total receives bytes through
    // smStatCallbackFOT as they are sent, and adding them here would count them twice.
    case smStatObjectAnalysisThreadFOT:
        add(s.ChangedObjectsProcessed, n);
        addStage(s.ObjectAnalysis, n, b);
        break;
    // Moves neither the changed nor the unchanged totals; the region analysis events add to the
    // changed ones.
    case smStatObjectAnalysisThreadOTR: addStage(s.ObjectAnalysis, n, b); break;
    case smStatObjectAnalysisThreadObjMatch:
        add(s.UnchangedObjectsProcessed, n);
        add(s.UnchangedBytesProcessed, b);
        addStage(s.ObjectAnalysis, n, b);
        break;
    // A deletion sends no file data but still counts its bytes as processed, so the percentage
    // moves on; BytesTransferred does not.
    case smStatObjectAnalysisThreadObjDel:
        add(s.ChangedObjectsProcessed, n);
        add(s.ChangedBytesProcessed, b);
        addStage(s.ObjectAnalysis, n, b);
        break;
    case smStatPreScanWalk:
        add(s.FirstEstimatedObjectsToProcess, n);
        add(s.FirstEstimatedBytesToProcess, b);
        break;
    // Region analysis reports in two parts: objects here, bytes with the next event.
    case smStatRegionAnalysisThreadProcess1:
        add(s.ChangedObjectsProcessed, n);
        add(s.RegionAnalysis.ObjectsProcessed, n);
        break;
    case smStatRegionAnalysisThreadProcess2:
        add(s.BytesTransferred, b);
        add(s.ChangedBytesProcessed, b);
        add(s.RegionAnalysis.BytesProcessed, b);
        break;
    case smStatRegionAnalysisThreadFOT:
        add(s.ChangedObjectsProcessed, n);
        addStage(s.RegionAnalysis, n, b);
        break;
    case smStatContainerWalkBegin: put(s.ContainerWalkState, _smActivityStateRunning); break;
    // The second estimate is now complete and becomes the total for the percentage.
    case smStatContainerWalkDone:
        put(m->TotalInfoGotten, TRUE);
        put(s.ContainerWalkState, _smActivityStateDone);
        break;
    case smStatPreScanBegin:
        put(s.PreScanState, _smActivityStateRunning);
        putTime(s.PreScanBeginTime, now);
        break;
    case smStatPreScanDone:
        put(m->TotalInfoGotten, TRUE);
        put(s.PreScanState, _smActivityStateDone);
        putTime(s.PreScanEndTime, now);
        break;
    // Setting the state to done makes the end of this function remove the running statuses instead
    // of publishing progress.
    case smStatSyncDone: {
        putTime(s.SyncEndTime, now);
        put(s.WaterfallState, _smActivityStateDone);
        // Leaves this run's walked objects, bytes and duration for smStatGetLastRunInfo, which
        // reads the same slots.
        const LastRun last{{1, get(s.SecondEstimatedObjectsToProcess), get(s.SyncElapsedTime), 0},
                           {get(s.SecondEstimatedBytesToProcess), 0, 0, 0}};
        std::memcpy(spec->TaskParams.U.Replication.SyncData, &last, sizeof last);
        break;
    }
    // Uses the last run as the first estimate. If it covered 1000 objects in 120 seconds, the
    // percentage is measured against 1000 and the time to completion starts at 120.
    case smStatGetLastRunInfo: {
        LastRun last;
        std::memcpy(&last, spec->TaskParams.U.Replication.SyncData, sizeof last);
        put(s.FirstEstimatedObjectsToProcess, last.U32[1]);
        put(s.FirstEstimatedBytesToProcess, last.U64[0]);
        put(s.SyncEstimatedTimeToCompletion, last.U32[2]);
        put(m->TotalInfoGotten, TRUE);
        break;
    }
    case smStatSyncBegin: {
        // -1 while a prescan is to run, else 0 from the start.
        const KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&spec->TaskParams.Parameters);
        // A task without common parameters is treated as one that runs a prescan. As a status
        // value -1 is passed on as 0xFFFFFFFF.
        const int32_t percent = common && (common->Flags & kSkipPrescan) ? 0 : -1;
        put(s.SyncPercentComplete, percent);
        smStatusRecord(spec, smStatusPercent, KRgseaPercentComplete, uint32_t(percent));
        break;
    }
    default: break;  // the events that only move the elapsed time
    }
    // Stops in the debugger once the count reaches 2 to the power 44 bytes (16 TiB), taken as a
    // sign of a broken counter.
    if ((get(s.BytesTransferred) >> 32) > 0xFFF) pitBreakpoint(pitBreakpointNoStackTrace);
    const uint32_t state = get(s.WaterfallState);
    if (state == _smActivityStateRunning && get(m->TotalInfoGotten)) progressPublish(spec, m);
    if (state == _smActivityStateRunning && get(s.PreScanState) == _smActivityStateRunning &&
        _smGlobals.PrescanSendStatsToUI)
        smStatusRecord(spec, smStatusObjectsScanned, KRgseaObjectsScanned, get(s.FirstEstimatedObjectsToProcess));
    // This runs for each event after completion as well, because a late event may have recorded
    // the elapsed time again above.
    if (state == _smActivityStateDone) {
        smStatusRemove(spec, smStatusTimeToCompletion);
        smStatusRemove(spec, smStatusElapsed);
        smStatusRemove(spec, smStatusEnd);
    }
}

// Without a QCacheMutex the task has no synchronization memory in use, so its bytes are not
// counted; nor are a target's.
void smSyncBytesSentAdd(__tmpmPolicySpecStruct* spec, uint32_t bytes) {
    if (smIsSource(spec) && smMemoryOf(spec)->QCacheMutex) _smStatUpdate(spec, smStatCallbackFOT, 0, bytes);
}

// An error here is printed and goes no further, so the caller is not stopped by a failed
// statistic.
void smRegProtectSyncDone(__tmpmPolicySpecStruct* spec) {
    TRY {
        _smStatUpdate(spec, smStatSyncDone, 0, 0);
    } CATCH {
        gseaErrorStringPrint(u"smRegProtectSyncDone", CATCH_CODE, nullptr, _smGlobals.PiciScreen);
    } END
}

void _smStatsMonitorStart(__tmpmPolicySpec spec, uint32_t period) {
    BOOLEAN started = FALSE;
    MonitorStart start{&started, spec, period};
    // The thread reads start and started from this stack frame, so the function must wait for the
    // flag before it returns.
    pitThreadBegin(_smStatsMonitorThread, 0, &start, u"_smStatsMonitorThread");
    while (!smAt(started).load()) pitDelay(_smGlobals.TestThreadDelay ? _smGlobals.TestThreadDelay : 10);
}

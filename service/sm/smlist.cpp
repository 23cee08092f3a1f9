// The stage work lists: entries, canned entries, how a stage thread takes
// its next entry (partners first, then jobs, passing over tasks that may
// not get a QCache now), the per-thread bookkeeping, the dump to a stage
// monitor screen, and the loop every stage thread runs.
#include <cstring>
#include <string>
#include <utility>

#include "base/gs/gsl.h"
#include "base/pi/pit.h"
#include "service/cs/cssession.h"
#include "service/ru/rumm.h"
#include "service/ru/ruqm.h"
#include "service/sm/sm_internal.h"
#include "service/sm/smstages.h"

namespace {

// Carries work entries from the stage lists to the threads that process them. A thread in
// _smStageThread takes an entry with _smListEntryGet, hands it to the function registered here,
// then frees it, marks itself idle and drops its task reference. choose spreads threads over
// partners by comparing queued entries with the rows in ThreadJobs. UnlinkMutex guards the taking;
// the container walk stage keeps it until its QCache is filed, so QCaches are filed in the order
// the entries were taken. Cancelled or outdated work leaves through smErrorCleanup, which the loop
// treats as routine.
_smStageWorkFunc stageWork[_smMaxStagePlusOne] = {};

// The thread routine names and report codes of the stages.
struct StageThread {
    const char16_t* Name;
    // Given to _smError when a pass fails with a code other than smErrorCleanup.
    uint32_t ReportCode;
};
// Indexed by stage number, with row 0 as a filler.
const StageThread kThreads[_smMaxStagePlusOne] = {
    {},
    {u"__smContainerProcessThread", smErrorContainerProcess},
    {u"smContainerAnalysisThread", smErrorContainerAnalysis},
    {u"__smObjectAnalysisThread", smErrorObjectAnalysis},
    {u"__smObjectToRegionThread", smErrorObjectToRegion},
    {u"__smRegionAnalysisThread", smErrorRegionAnalysis},
};

// A thread is idle when both fields are 0, the state _smMarkThreadDone restores. One nonzero field
// is enough to count as busy.
bool busy(_smThreadJob& j) { return smAt(j.Machine).load() || smAt(j.JobID).load(); }

// The data behind the fixed part of a stage 1 or 2 entry.
void containerPointerSet(uint32_t stage, _smListEntry* e) {
    // A shutdown entry has no data behind it. In other entries the container may travel directly
    // after the fixed part, where smListEntryMake copies it, and the pointer is set to that place
    // unless it already points elsewhere.
    if (e->EntryType == _smListShutdown) return;
    auto* data = reinterpret_cast<uint8_t*>(e + 1);
    if (stage == _smContainerWalkStage && !e->U.ContainerWalk.Container)
        e->U.ContainerWalk.Container = reinterpret_cast<sfFindResults*>(data);
    else if (stage == _smContainerToObjectStage && !e->U.ContainerToObject.Container)
        e->U.ContainerToObject.Container = reinterpret_cast<KRsfStorePath>(data);
}

std::u16string shortForm(uint32_t stage, const _smListEntry* e) {
    // Only the top byte of the address and the low byte of the job are shown: address 0x0A000005,
    // job 0x123 and sequence 7 give "0a23:07 ". Later stages print blanks in place of the
    // sequence, so both forms are 8 characters wide and the columns line up.
    const uint32_t top = e->PartnerIPAddress >> 24, job = e->TaskID.U.Replication.JobID & 0xFF;
    if (stage <= _smContainerToObjectStage)
        return kr::format(u"%2.2x%2.2x:%2.2x ", top, job, e->EntrySequenceCount & 0xFF);
    return kr::format(u"%2.2x%2.2x    ", top, job);
}

// The entry the scheduling rule chooses, or null when every candidate's
// task is QCache-starved.
_smListEntry* choose(uint32_t s, _smStage& st) {
    // First entry found of each lesser rank, kept while the walk looks for a partner that no
    // thread is serving. If starved entries are all that stands ahead of a shutdown entry, the
    // shutdown entry itself is returned, so starvation does not hold up the end of a stage.
    _smListEntry* sameMachine = nullptr;
    _smListEntry* sameJob = nullptr;
    for (auto* e = static_cast<_smListEntry*>(gslListGetAbsolute(st.List, 0, FALSE)); e;
         e = static_cast<_smListEntry*>(gslListGetRelative(st.List, e, gslListRecordNext))) {
        // Work ahead of a shutdown entry is taken first.
        if (e->EntryType == _smListShutdown) return sameMachine ? sameMachine : sameJob ? sameJob : e;
        const uint32_t job = e->TaskID.U.Replication.JobID;
        // Only the first two stages need a QCache for their work. A starved entry stays in the
        // list and is looked at again on a later call.
        if (s <= _smContainerToObjectStage && !ruqmQCacheAvailable(e->TaskMemory)) {
            smTrace(st.PiciScreen, 2, u"__smListNextCandidateCheck: stage %d - sv %x job %x has no QCaches\n", s,
                    e->TaskID.U.Replication.ServerID, job);
            continue;
        }
        bool machine = false, machineAndJob = false;
        for (uint32_t t = 0; t < st.ThreadsToStart; ++t) {
            _smThreadJob& j = st.ThreadJobs[t];
            // The busy test comes first because an idle row holds address 0 and would otherwise
            // match an entry whose partner address is 0.
            if (!busy(j) || smAt(j.Machine).load() != e->PartnerIPAddress) continue;
            machine = true;
            machineAndJob |= smAt(j.JobID).load() == job;
        }
        const char16_t* kind = !machine ? u"different job different machine"
                               : !machineAndJob ? u"different job same machine"
                                                : u"same job same machine";
        smTrace(st.PiciScreen, 2, u"_smListEntryGet: stage %d - sv %x job %x (%s)\n", s, e->TaskID.U.Replication.ServerID,
                job, kind);
        // An unserved partner wins at once. With one thread busy on partner A job 1 and the list
        // A/1, A/2, B/1, the walk notes A/1 as same job and A/2 as same machine, then returns B/1;
        // without B/1 the result would be A/2.
        if (!machine) return e;
        if (!machineAndJob && !sameMachine) sameMachine = e;
        if (machineAndJob && !sameJob) sameJob = e;
    }
    return sameMachine ? sameMachine : sameJob;
}

}  // namespace

// Builds the entry but does not queue it, and takes no reference on the task; that happens when a
// thread takes the entry.
_smListEntry* smListEntryMake(uint32_t stage, uint32_t entryType, __tmpmPolicySpec spec, uint32_t partnerAddress,
                              const void* data, uint16_t dataSize) {
    (void)stage;
    // Entry and data share one record whose size is passed as 16 bits, so the fixed part plus
    // dataSize must not exceed 65535.
    auto* e = static_cast<_smListEntry*>(gslListRecordAllocate(static_cast<uint16_t>(sizeof(_smListEntry) + dataSize)));
    std::memset(e, 0, sizeof(_smListEntry) + dataSize);
    e->EntryType = entryType;
    e->TaskID = spec->TaskParams.TaskID;
    e->PartnerIPAddress = partnerAddress;
    e->TaskMemory = spec;
    // Remembers which instance of the task the entry was made for, so that _smListEntryGet can
    // drop it if the task has been replaced since.
    e->PolicyInstance = smMemoryOf(spec)->PolicyInstance;
    if (data) std::memcpy(e + 1, data, dataSize);
    return e;
}

void _smListCannedMessageAdd(__gslListHandle list, uint32_t entryType) {
    _smListEntry canned{};
    canned.EntryType = entryType;
    // A shutdown entry goes to the end so that work already queued is found ahead of it; other
    // kinds go in at position 0.
    gslListAdd(list, entryType == _smListShutdown ? gslPositionEnd : 0, &canned, sizeof canned);
}

// The callers here hold the stage's UnlinkMutex, which keeps entries from being unlinked during
// the walk. An error while printing is reported and dropped, so a monitor screen cannot stop a
// thread from getting its entry.
void _smWorkListDump(__gslListHandle list, _smListEntry* entry, uint32_t stage, BOOLEAN wholeList, uint32_t threads,
                     const _smThreadJob* jobs) {
    _smStage& st = _smGlobals.Stages[stage];
    if (!st.QDumpScreenMutex) return;
    // The screen handle is read under the mutex, which also keeps lines from several threads from
    // mixing.
    pismMutexGuard guard(st.QDumpScreenMutex);
    __piciScreenHandle screen = st.QDumpScreen;
    if (!screen) return;
    TRY {
        if (!wholeList) {
            piciPrintf(screen, u"%3.3d--->>%s\n", list->CountOfRecords, shortForm(stage, entry).c_str());
        } else {
            std::u16string line = u"Threads (MMJJ): ";
            // One group for each thread, made like the short form of an entry: partner 0x0A000005
            // with job 0x123 prints "0a23 ", and an idle thread prints "0000 ".
            for (uint32_t t = 0; t < threads; ++t)
                line += kr::format(u"%2.2x%2.2x ", smAt(const_cast<uint32_t&>(jobs[t].Machine)).load() >> 24,
                                   smAt(const_cast<uint32_t&>(jobs[t].JobID)).load() & 0xFF);
            piciPrintf(screen, u"%s\n", line.c_str());
            line.clear();
            uint32_t n = 0;
            for (auto* e = static_cast<_smListEntry*>(gslListGetAbsolute(list, 0, FALSE)); e;
                 e = static_cast<_smListEntry*>(gslListGetRelative(list, e, gslListRecordNext))) {
                line += shortForm(stage, e);
                // Eight entries of 8 characters fill a line of 64; what is left over is printed
                // after the loop.
                if (++n % 8 == 0) {
                    piciPrintf(screen, u"%s\n", line.c_str());
                    line.clear();
                }
            }
            if (!line.empty()) piciPrintf(screen, u"%s\n", line.c_str());
        }
    } CATCH {
        gseaErrorStringPrint(u"_smWorkListDump", CATCH_CODE, nullptr, screen);
    } END
}

_smListEntry* _smListEntryGet(uint32_t s, uint32_t i, __tmpmPolicySpec* task, _smPolicySpecMemory** memory,
                              KRruqmQCacheHandle* qcache) {
    *task = nullptr;
    *memory = nullptr;
    // The outputs are null before anything can throw, because _smStageThread looks at them in its
    // CATCH to decide what to give back.
    if (qcache) *qcache = nullptr;
    _smStage& st = _smGlobals.Stages[s];
    _smListEntry* chosen = nullptr;
    for (;;) {
        // Cleared before the list is examined: a QCache freed after this point sets the event
        // again and the wait below returns at once. Clearing it after choose would lose that
        // signal.
        if (s <= _smContainerToObjectStage) pismEventClear(_smGlobals.RescheduleEvent);
        // Held while waiting for the list to fill, so one thread of the stage waits on the list
        // and the others queue up here.
        pismMutexWait(st.UnlinkMutex);
        // The result is ignored; the call is made to wait until the list has an entry, and choose
        // then does its own walk.
        gslListGetAbsolute(st.List, 0, TRUE);
        _smWorkListDump(st.List, nullptr, s, TRUE, st.ThreadsToStart, st.ThreadJobs);
        if ((chosen = choose(s, st))) break;
        smTrace(st.PiciScreen, 2, u"_smListEntryGet: stage %d - QCache deprived - waiting...\n", s);
        // Only the first two stages pass over entries for want of a QCache, so finding no
        // candidate is not expected in a later one.
        if (s > _smContainerToObjectStage) pitBreakpoint(pitBreakpointNoStackTrace);
        // Released before the sleep so that other threads can examine the list meanwhile. The
        // sleep ends on the event or after RescheduleSleepTime, 5 seconds by default, and the
        // whole choice is then made again.
        pismMutexSignal(st.UnlinkMutex);
        pismEventWaitTimeout(pismEventWaitForOne, static_cast<pismTimeOut>(_smGlobals.RescheduleSleepTime), 1,
                             _smGlobals.RescheduleEvent);
    }
    // Tell the CATCH what to put right: held means the mutex is still locked here, removed means
    // the entry is off the list and has no other owner.
    bool held = true, removed = false;
    TRY {
        _smWorkListDump(st.List, chosen, s, FALSE, st.ThreadsToStart, st.ThreadJobs);
        containerPointerSet(s, chosen);
        if (chosen->EntryType != _smListShutdown) {
            // A shutdown entry is left in place so that the other threads of the stage find it
            // too.
            gslListRemove(st.List, chosen);
            removed = true;
        }
        if (s != _smContainerWalkStage) {
            // The walk stage skips this and returns with the mutex locked, for the shutdown entry
            // as well. Its caller has to release it.
            held = false;
            pismMutexSignal(st.UnlinkMutex);
        }
        if (chosen->EntryType == _smListShutdown) {
            if (s == _smContainerWalkStage) pismEventSet(_smGlobals.ContainerListNotFullEvent);
            // Returned with task and memory still null, so the caller must check for shutdown
            // before it uses them.
            return chosen;
        }
        {
            pismMutexGuard guard(_smGlobals.PolicyReferenceCountMutex);
            __tmpmPolicySpec spec = tmPolicySpecGet(&chosen->TaskID);
            smAt(smMemoryOf(spec)->PolicyReferenceCount).fetch_add(1);
            *task = spec;
            *memory = smMemoryOf(spec);
        }
        _smPolicySpecMemory* m = *memory;
        if (chosen->PolicyInstance != m->PolicyInstance) {
            // The reference was already counted and task already set, so the caller drops it after
            // the throw. The entry is freed in the CATCH below.
            smTrace(0, u"_smListEntryGet: (benign) policy instance mismatch\n");
            THROW(smErrorCleanup);
        }
        if (s <= _smContainerToObjectStage && qcache) {
            // Each of the two stages has its own pair of counters. Done rises only for an entry
            // whose task instance matched, and before the event below tells a waiter that an entry
            // was taken.
            uint32_t& done = s == _smContainerWalkStage ? m->ContainerProcessDoneSeq : m->ContainerToObjectDoneSeq;
            const uint32_t& todo = s == _smContainerWalkStage ? m->ContainerProcessToDoSeq : m->ContainerToObjectToDoSeq;
            smAt(done).fetch_add(1);
            *qcache = ruqmQCacheCreate(_smQCacheFreeFunc, *task);
            smTrace(st.PiciScreen, 3,
                    s == _smContainerWalkStage ? u"_smListEntryGet(ContainerWalk):     task=%x, todo=%d done=%d\n"
                                               : u"_smListEntryGet(ContainerToObject): task=%x, todo=%d done=%d\n",
                    smAddr(*task), smAt(const_cast<uint32_t&>(todo)).load(), smAt(done).load());
            if (s == _smContainerWalkStage) pismEventSet(_smGlobals.ContainerListNotFullEvent);
        }
        smAt(st.ThreadJobs[i].Machine).store(chosen->PartnerIPAddress);
        smAt(st.ThreadJobs[i].JobID).store(chosen->TaskID.U.Replication.JobID);
        smTrace(st.PiciScreen, 2, u"_smListEntryGet: stage %d working on sv %x job %x\n", s, chosen->PartnerIPAddress,
                chosen->TaskID.U.Replication.JobID);
    } CATCH {
        if (removed) smListEntryRelease(s, chosen);
        if (held) pismMutexSignal(st.UnlinkMutex);
        THROW_LAST;
    } END
    return chosen;
}

// For entries already unlinked. A shutdown entry must not come here, since it is still in its
// list.
void smListEntryRelease(uint32_t stage, _smListEntry* e) {
    if (e->EntryType == _smListEntryWork) {
        // A received QCache or ORDA still in the entry: its task was
        // cancelled or replaced before a stage thread got to it.
        if (stage == _smObjectAnalysisStage && e->U.ObjectAnalysis.DestinationContainer)
            ruqmQCacheRPCFree(std::exchange(e->U.ObjectAnalysis.DestinationContainer, nullptr));
        if (stage == _smRegionAnalysisStage && e->U.RegionAnalysis.RegionArray)
            sfORDARPCFree(std::exchange(e->U.RegionAnalysis.RegionArray, nullptr));
    }
    gslListRemovedRecordFree(e);
}

void _smMarkThreadDone(uint32_t s, uint32_t i) {
    _smThreadJob& j = _smGlobals.Stages[s].ThreadJobs[i];
    smTrace(_smGlobals.Stages[s].PiciScreen, 2, u"_smMarkThreadDone: stage %d done on sv %x job %x\n", s,
            smAt(j.Machine).load(), smAt(j.JobID).load());
    // Both fields have to go to 0, or busy would still count this thread against its partner.
    // Doing it for a pass that failed before it recorded a job changes nothing.
    smAt(j.Machine).store(0);
    smAt(j.JobID).store(0);
}

void _smStageWorkSet(uint32_t stage, _smStageWorkFunc work) {
    // A stage number outside 1 to the last stage is ignored. The table has no lock, so it should
    // be filled before the stage threads run.
    if (stage > 0 && stage < _smMaxStagePlusOne) stageWork[stage] = work;
}

_smStageWorkFunc _smStageWorkGet(uint32_t stage) {
    return stage > 0 && stage < _smMaxStagePlusOne ? stageWork[stage] : nullptr;
}

// Called by stage work once the QCache is ready to be filed; a second call in the same pass does
// nothing, since both parts clear what they handled.
void smContainerQCacheFile(_smStagePass& pass) {
    if (pass.QCache) {
        _smPolicySpecMemory* m = pass.Memory;
        // The QCache and the mark for the last one change under the same lock, so a reader holding
        // it sees them together. Clearing pass.QCache hands over ownership; otherwise the end of
        // the pass would destroy a QCache that is in the list.
        pismMutexGuard guard(m->QCacheMutex);
        gslListAdd(m->QCacheList, gslPositionEnd, &pass.QCache, sizeof pass.QCache);
        if (pass.Entry->EntryType == _smListEntryLast) m->LastQCacheAllocated = TRUE;
        pass.QCache = nullptr;
    }
    if (pass.UnlinkHeld) {
        // The mutex is released after the filing, so the next walk thread cannot take an entry and
        // file its QCache ahead of this one. The flag drops first so that the end of the pass does
        // not signal again.
        pass.UnlinkHeld = false;
        pismMutexSignal(_smGlobals.Stages[pass.Stage].UnlinkMutex);
    }
}

// Until a stage's work is filled in, a pass takes its entry, marks the
// thread done and frees the entry; a stage-1 QCache made for it is let go.
void _smStageThread(uint32_t s, uint32_t i) {
    _smStage& st = _smGlobals.Stages[s];
    smTrace(st.PiciScreen, 1, u"%s: entered ...\n", kThreads[s].Name);
    bool shutdown = false;
    // Two ways out: the shutdown entry met in the list, or ShuttingDown seen between passes.
    while (!shutdown && !smAt(_smGlobals.ShuttingDown).load()) {
        _smStagePass pass{s, i, nullptr, nullptr, nullptr, nullptr, false};
        // Gives back whatever the work function left in the pass: the mutex, the QCache and the
        // entry. Work that keeps one of them has to clear its field.
        auto finish = [&] {
            if (pass.UnlinkHeld) pismMutexSignal(st.UnlinkMutex);
            if (pass.QCache) ruqmQCacheDestroy(pass.QCache);
            if (pass.Entry && pass.Entry->EntryType != _smListShutdown)
                smListEntryRelease(s, std::exchange(pass.Entry, nullptr));
        };
        // UnlinkHeld is set after _smListEntryGet returns, because that function releases the
        // mutex itself when it throws. On the good path the task reference goes after the entry
        // and the job row, as the spec may not be used once it is dropped.
        TRY {
            pass.Entry = _smListEntryGet(s, i, &pass.Task, &pass.Memory, s <= _smContainerToObjectStage ? &pass.QCache : nullptr);
            pass.UnlinkHeld = s == _smContainerWalkStage;
            if (pass.Entry->EntryType == _smListShutdown) {
                // Leaves through the cleanup path so that the walk stage's mutex is released
                // there. The flag then ends the loop and skips marking the thread done, as no job
                // was recorded.
                shutdown = true;
                THROW(smErrorCleanup);
            }
            if (smCancelling(pass.Task)) THROW(smErrorCleanup);
            if (stageWork[s]) stageWork[s](pass);
            finish();
            _smMarkThreadDone(s, i);
            smTaskDereference(std::exchange(pass.Task, nullptr));
            // The stages that answer the partner by message: with nothing
            // more in hand, what they queued goes now, not at the end of
            // the message manager's pass time, while the partner waits.
            if (s >= _smContainerToObjectStage && s <= _smObjectToRegionStage &&
                smAt(st.List->CountOfRecords).load() == 0)
                rummOutboundWake();
        } CATCH {
            const uint32_t code = CATCH_CODE;
            TRY {
                finish();
            } CATCH {
                gseaErrorStringPrint(kThreads[s].Name, CATCH_CODE, nullptr, st.PiciScreen);
            } END
            if (code == smErrorCleanup)
                smTrace(st.PiciScreen, 1, u"%s: cleanup entry encountered, continuing ...\n", kThreads[s].Name);
            else
                _smError(kr::format(u"%s: caught an error", kThreads[s].Name).c_str(), code, kThreads[s].ReportCode,
                         pass.Task ? &pass.Task->TaskParams.TaskID : nullptr, nullptr, st.PiciScreen);
            if (!shutdown) _smMarkThreadDone(s, i);
            if (pass.Task) smTaskDereference(pass.Task);
        } END
    }
    // Must stay the last use of the stage: once the count reaches 0, stageDestroy frees the list,
    // the mutex and the job table.
    smAt(st.ThreadsRunning).fetch_sub(1);
}

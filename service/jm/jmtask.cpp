// The journal manager's part of a task: its memory in the outbound or the
// inbound form, the cancel and stop of a task, and the report of pauses in
// force to a destination that has become ready.
#include "base/pi/pie.h"
#include "service/cs/csprocs.h"
#include "base/pi/pit.h"
#include "service/jm/jm_internal.h"

using namespace jmi;

namespace {

// Polls without a time limit, so the caller must not hold a mutex that the thread clearing the
// flag needs.
void waitWhile(BOOLEAN& flag, uint32_t ms) {
    while (at(flag).load()) pitDelay(ms);
}

void outboundInitialize(_jmPolicySpecMemory* memory) {
    _jmGlobalsStruct& g = _jmGlobals;
    _jmOutboundMemory& m = memory->Out;
    // Overwrites whatever handles the memory held, so this must not run on a memory that is still
    // set up.
    m = _jmOutboundMemory{};
    m.SyncJournalList = gslListCreate(u"Sync Journal List", TRUE);
    m.DynamicJournalList = gslListCreate(u"Dynamic Journal List", TRUE);
    m.NextSyncJournalNumberMutex = pismMutexOpen(nullptr, FALSE);
    m.NextDynamicJournalNumberMutex = pismMutexOpen(nullptr, FALSE);
    m.BytesSentMutex = pismMutexOpen(nullptr, FALSE);
    // Two separate number ranges: the first dynamic journal of a task is 1, the first sync journal
    // 80000000 (hex).
    m.NextSyncJournalNumber = jmSyncJournalFirst;
    m.NextDynamicJournalNumber = 1;
    m.TimeSlotLength = timeSlotLengthGet();
    m.TimeSlotStart = pidtTimeGet(nullptr);
    m.LastReportedRate = ~uint64_t{0};
    // The memory enters the shared list last, when its lists and mutexes exist, because other
    // threads can reach it from then on. The element holds the pointer, not the memory, and
    // outboundDeinitialize looks for that pointer.
    pismMutexGuard guard(g.OutboundPolicyListMutex);
    gslListAdd(g.OutboundPolicyList, gslPositionEnd, &memory, sizeof memory);
}

void outboundDeinitialize(_jmPolicySpecMemory* memory) {
    _jmGlobalsStruct& g = _jmGlobals;
    _jmOutboundMemory& m = memory->Out;
    {
        // Taken out of the shared list before anything is destroyed. A thread that walks the list
        // under this mutex is either finished with the memory by now or no longer finds it.
        pismMutexGuard guard(g.OutboundPolicyListMutex);
        void* r = gslListGetAbsolute(g.OutboundPolicyList, 0, 0);
        while (r && *static_cast<_jmPolicySpecMemory**>(r) != memory)
            r = gslListGetRelative(g.OutboundPolicyList, r, gslListRecordNext);
        // A memory that is not in the list is merely traced, and the teardown goes on.
        if (r)
            gslListDelete(g.OutboundPolicyList, r);
        else
            trace(1, u"_jmPolicyMemDeinitialize: Policy memory not in the list of outbound policy's\n");
    }
    gslListDestroy(m.SyncJournalList);
    gslListDestroy(m.DynamicJournalList);
    pismMutexClose(m.NextSyncJournalNumberMutex);
    pismMutexClose(m.NextDynamicJournalNumberMutex);
    pismMutexClose(m.BytesSentMutex);
    m = _jmOutboundMemory{};
}

void inboundInitialize(__tmpmPolicySpec spec, _jmPolicySpecMemory* memory) {
    _jmGlobalsStruct& g = _jmGlobals;
    _jmInboundMemory& m = memory->In;
    m = _jmInboundMemory{};
    m.SyncJournalList = gslListCreate(u"Inbound Sync Journal List", TRUE);
    m.SyncJournalListMutex = pismMutexOpen(nullptr, FALSE);
    m.DynamicJournalList = gslListCreate(u"Inbound Dynamic Journal List", TRUE);
    m.DynamicJournalListMutex = pismMutexOpen(nullptr, FALSE);
    m.SafePauseMutex = pismMutexOpen(nullptr, FALSE);
    m.GroupedRestoreMutex = pismMutexOpen(nullptr, FALSE);
    g.DebugJournalEntryNumber = 0;
    summaryMemoryCreate(m);
    m.SafeFileReleasable = TRUE;
    // The pause list names platform pairs, not tasks, so a task created while its pair is paused
    // must look itself up. The list's mutex stays held through the pause call, so that a change
    // made under it cannot come between finding the pair and pausing the task.
    const uint32_t pair = spec->TaskParams.PlatformPairID;
    TRY {
        pismMutexGuard guard(g.HXStorePauseListMutex);
        bool found = false;
        for (void* r = gslListGetAbsolute(g.HXStorePauseList, 0, 0); r && !found;
             r = gslListGetRelative(g.HXStorePauseList, r, gslListRecordNext))
            found = static_cast<__jmPausedHXGroupedDestJob*>(r)->PlatformPairID == pair;
        if (found) {
            trace(1, u"_jmPolicyMemInitialize: task %x ppair %x in paused list, checking pause for restore status...\n",
                  addr(spec), pair);
            __jmGroupedPlayToHxStorePause(spec, pair, TRUE);
        } else {
            trace(2, u"_jmPolicyMemInitialize: task %x ppair %x not found, not paused for restore\n", addr(spec), pair);
        }
    } CATCH {
        eat(u"_jmPolicyMemInitialize", CATCH_CODE);
        pitBreakpoint(pitBreakpointNoStackTrace);
        THROW_LAST;
    } END
    if (!psRepCommonParamsGet(&spec->TaskParams.Parameters)) return;
    // Reached only by tasks with common replication parameters; the others skip the pause check
    // below.
    if (spec->StoreTag != 1 && spec->StoreTag != 2) pitBreakpoint(pitBreakpointNoStackTrace);
    if (jmPauseActive(spec->StoreTag)) {
        // Added to the count rather than stored, so that a pause already counted is kept. Play
        // counts as unpaused at 0, as jmCancel tests it.
        at(m.PauseCount).fetch_add(1);
        trace(1, u"_jmPolicyMemInitialize: task %x starting paused (cache space/script job)\n", addr(spec));
    } else {
        trace(2, u"_jmPolicyMemInitialize: task %x not starting paused (cache space/scrpt job)\n", addr(spec));
    }
}

// The order is what makes this work: first no thread can take the task any more, then those at
// work on it finish, then its journals go, and last the lists and mutexes that they used.
void inboundDeinitialize(__tmpmPolicySpec spec, _jmPolicySpecMemory* memory) {
    _jmGlobalsStruct& g = _jmGlobals;
    _jmInboundMemory& m = memory->In;
    {
        // Retiring is set in the same hold of the mutex that empties the list, so whoever checks
        // it under the mutex cannot queue the task in between.
        pismMutexGuard guard(g.InboundPolicyListMutex);
        m.Retiring = TRUE;
        void* r = gslListGetAbsolute(g.InboundPolicyList, 0, 0);
        while (r) {
            // Fetched before the deletion, since a deleted element cannot be followed. The walk
            // goes on to the end and so removes duplicates too.
            void* next = gslListGetRelative(g.InboundPolicyList, r, gslListRecordNext);
            if (*static_cast<__tmpmPolicySpec*>(r) == spec) {
                trace(1, u"_jmPolicyMemDeinitialize: deleting policy %x from list...\n", addr(spec));
                gslListDelete(g.InboundPolicyList, r);
            }
            r = next;
        }
    }
    // Read under the play list's mutex because a process thread takes the task from the list and
    // sets BeingServiced in one hold of it. Without the mutex the task could be seen as neither
    // queued nor serviced just before its play begins. The mutex is released between polls, as the
    // process thread needs it to clear the flag.
    auto serviced = [&] {
        pismMutexGuard guard(g.InboundPolicyListMutex);
        return m.BeingServiced != FALSE;
    };
    if (serviced()) {
        trace(1, u"_jmPolicyMemDeinitialize: policy %x still being processed, waiting...\n", addr(spec));
        while (serviced()) pitDelay(g.JournalTestThreadDelay);
        trace(1, u"_jmPolicyMemDeinitialize: policy %x no longer being processed\n", addr(spec));
    }
    if (at(m.InboundNotifyBeingServiced).load()) {
        trace(1, u"_jmPolicyMemDeinitialize policy %x: waiting for InboundNotifyBeingServiced == 0\n", addr(spec));
        waitWhile(m.InboundNotifyBeingServiced, 100);
    }
    __jmFilesInListDelete(m.SyncJournalList, &m, spec);
    __jmFilesInListDelete(m.DynamicJournalList, &m, spec);
    // Its played journals too are gone before the task is.
    retireWait();
    // The wait above covers the retirer's whole queue, including journals of other tasks, so it
    // can last longer than this task's own journals need.
    gslListDestroy(m.SyncJournalList);
    gslListDestroy(m.DynamicJournalList);
    pismMutexClose(m.SyncJournalListMutex);
    pismMutexClose(m.DynamicJournalListMutex);
    summaryMemoryDestroy(m);
    pismMutexClose(m.SafePauseMutex);
    pismMutexClose(m.GroupedRestoreMutex);
    // The store's memory goes after this one, once its receivers are done:
    // an object that ends meanwhile asks for play, and the task stays
    // retiring so that none queues it again for a process thread.
    pismMutexGuard guard(g.InboundPolicyListMutex);
    // The reset clears Retiring as well; setting it again in the same hold of the mutex keeps
    // others who take the mutex from seeing it FALSE.
    m = _jmInboundMemory{};
    m.Retiring = TRUE;
}

// Cancels every outbound journal of the task once: the first, from the
// newest, that is neither cancelled nor ended.
void __jmFilesForTaskCancel(KRtmTaskID task, __tmpmPolicySpec spec) {
    _jmGlobalsStruct& g = _jmGlobals;
    // The search starts afresh in each round because the list's mutex is released for the notices
    // and the list may change meanwhile. It ends because each round marks one journal Canceled.
    // With journals 1, 2 and 3, of which 2 has already ended, two rounds take 3 and 1 and the
    // third finds nothing.
    for (;;) {
        __jmJournalID id{};
        bool found = false;
        {
            pismMutexGuard guard(g.JournalListMutex);
            for (void* r = gslListGetAbsolute(g.JournalList, gslPositionEnd, 0); r && !found;
                 r = gslListGetRelative(g.JournalList, r, gslListRecordPrevious)) {
                __jmJournalHandle h = *static_cast<__jmJournalHandle*>(r);
                if (h->JournalType == __jmFreeJournal || h->Canceled || h->bFFXEndSent ||
                    !jmTaskIDMatches(task, &h->DestJournalID))
                    continue;
                // Copied under the mutex, so that the notices below do not touch the handle after
                // it is released.
                id = h->DestJournalID;
                // Marked before the notice is sent, so that neither a later round nor another
                // thread cancelling the task picks the journal again.
                h->Canceled = TRUE;
                found = true;
            }
        }
        if (!found) return;
        trace(2, u"__jmFilesForTaskCancel(%d): task %x - canceling journal %x\n",
              at(memoryOf(spec)->Out.OutstandingJournals).load(), addr(spec), id.JournalNumber);
        // The error decides how the loop continues: 0x90200E0A means the journal was already
        // cancelled and the next one follows, while another error ends the loop without being
        // thrown to the caller.
        uint32_t code = 0;
        TRY {
            if (selfReplication(spec)) {
                // With both halves in this process there is no transfer to cancel. The target half
                // is told under the flipped ID, its own view of the journal, and then the source
                // half gets the notice that ends the sending.
                const __jmJournalID flip = flipped(id);
                jmJournalCancelNotify(&flip);
                jmJournalSentNotify(&id, nullptr);
            } else if (transfer().csFileCancel) {
                transfer().csFileCancel(partnerOf(spec), &id);
            }
        } CATCH {
            code = CATCH_CODE;
        } END
        if (code == 0x90200E0A) {
            trace(2, u"__jmFilesForTaskCancel: journal already cancelled, that's ok...\n");
        } else if (code) {
            trace(1, u"__jmFilesForTaskCancel: caught error %x\n", code);
            return;
        }
    }
}

}  // namespace

// sourceMachine selects the outbound or the inbound form. The deinitialization goes by its own
// argument and not by the stored SourceMachine, so both calls must be given the same value.
void _jmPolicyMemInitialize(_jmPolicySpecMemory* memory, BOOLEAN sourceMachine) {
    memory->DebugMonitorActive = memory->DebugMonitorShuttingDown = FALSE;
    memory->SourceMachine = sourceMachine;
    if (sourceMachine)
        outboundInitialize(memory);
    else
        inboundInitialize(specOf(memory), memory);
    // Set last, so that _jmPolicyMemDeinitialize tears down only a memory whose setup ran to its
    // end.
    memory->Initialized = TRUE;
}

void _jmPolicyMemDeinitialize(_jmPolicySpecMemory* memory, BOOLEAN sourceMachine) {
    // Makes a repeated call harmless, as the flag is cleared at the end of the first.
    if (!memory->Initialized) return;
    __tmpmPolicySpec spec = specOf(memory);
    if (at(memory->DebugMonitorActive).load()) {
        trace(1, u"_jmPolicyMemDeinitialize: task %x waiting for debug monitor thread to quit...\n", addr(spec));
        // The debug monitor thread is asked to quit and waited for first, before the memory is
        // torn down under it.
        at(memory->DebugMonitorShuttingDown).store(TRUE);
        waitWhile(memory->DebugMonitorActive, _jmGlobals.JournalTestThreadDelay);
    }
    if (sourceMachine)
        outboundDeinitialize(memory);
    else
        inboundDeinitialize(spec, memory);
    memory->Initialized = FALSE;
    trace(1, u"_jmPolicyMemDeinitialize: task %x done\n", addr(spec));
}

void jmCancel(__tmpmPolicySpecStruct* spec) {
    _jmPolicySpecMemory* memory = memoryOf(spec);
    const BOOLEAN source = memory->SourceMachine;
    trace(1, u"jmCancel (%s): cancelling task %x...\n", source ? u"source" : u"target", addr(spec));
    TRY {
        if (source) {
            _jmOutboundMemory& m = memory->Out;
            // Waits until the task's outbound side is not being processed before its journals are
            // marked. After the cancel the call still polls until OutstandingJournals is 0,
            // without a time limit.
            waitWhile(m.BeingProcessed, 100);
            __jmFilesForTaskCancel(&spec->TaskParams.TaskID, spec);
            // The exchange reads and clears the flag in one step, so two threads cannot both
            // resume the transfer for the same pause.
            if (at(m.XmitPaused).exchange(FALSE)) fileTaskResume(spec, &spec->TaskParams.TaskID);
            while (at(m.OutstandingJournals).load() != 0) pitDelay(100);
        } else {
            _jmInboundMemory& m = memory->In;
            // Both flags must read FALSE in the same check before the cancel goes on. The task is
            // not taken off the play list here; inboundDeinitialize does that.
            if (at(m.BeingServiced).load() || at(m.InboundNotifyBeingServiced).load()) {
                trace(1, u"jmCancel task %x: waiting for idle, InboundJournals=%d InboundNotify=%d\n", addr(spec),
                      m.BeingServiced, m.InboundNotifyBeingServiced);
                while (at(m.BeingServiced).load() || at(m.InboundNotifyBeingServiced).load()) pitDelay(100);
            }
            // The flag is cleared after the release, so a second cancel does not give the
            // reservations back again.
            if (m.ObjectsReserved) {
                trace(1, u"jmCancel task %x: releasing object reservations\n", addr(spec));
                if (spec->StoreTable && spec->StoreTable->ObjectsRelease) spec->StoreTable->ObjectsRelease(spec);
                m.ObjectsReserved = FALSE;
            }
            // The play of a grouped task is reported as failed only if its sync phase is
            // incomplete and nothing pauses it; with a PauseCount of 1 no report is made.
            if (groupedOf(spec) && !syncPhaseComplete(spec) && at(m.PauseCount).load() == 0) {
                trace(1, u"jmCancel: task %x was grouped, sync incomplete, not paused => play failed\n", addr(spec));
                KRtmTaskIDStruct task = spec->TaskParams.TaskID;
                tmXActionPlayFailed(&task);
            }
        }
        trace(1, u"jmCancel: task %x cancelled\n", addr(spec));
    } CATCH {
        eat(u"jmCancel", CATCH_CODE);
        THROW_LAST;
    } END
}

void jmStop(__tmpmPolicySpecStruct* spec) {
    _jmPolicySpecMemory* memory = memoryOf(spec);
    // A target has nothing to do here; its journals go in inboundDeinitialize.
    if (!memory->SourceMachine) return;
    _jmOutboundMemory& m = memory->Out;
    // The guard ends with this block, so the wait below runs without the mutex and does not keep
    // out threads that need it. An error is rethrown and skips the wait.
    TRY {
        pismMutexGuard guard(_jmGlobals.OutboundPolicyListMutex);
        __jmOutboundListProcess(spec, m.DynamicJournalList);
        __jmOutboundListProcess(spec, m.SyncJournalList);
    } CATCH {
        eat(u"jmStop: ", CATCH_CODE);
        THROW_LAST;
    } END
    while (at(m.OutstandingJournals).load() != 0) pitDelay(100);
}

// Must be given a target's task, as the inbound memory is used unchecked. The Reported flags are
// read but not set here. With a script job pause and a full disk, both unreported, the target
// reports its source paused twice and itself paused once.
void jmDestLogReady(__tmpmPolicySpecStruct* spec) {
    _jmInboundMemory& m = memoryOf(spec)->In;
    KRtmTaskID task = &spec->TaskParams.TaskID;
    auto stateToSource = [&](const char16_t* text) {
        // A source with a journal protocol below 2 is not told of the state.
        if (journalProtocolGet(spec) < 2) return;
        trace(1, text, addr(spec));
        halfCall(spec, _jmJobStateUpdate_s, _jmJobStateUpdate_c, jmJobStateSourcePaused, task);
    };
    if (jmPauseActive(spec->StoreTag) && !m.ScriptJobPauseReported) {
        gseaAttachNumber(KRgseaKRError, jmReasonScriptJob);
        tmError(task, jmStatusSourcePaused, gseaThreadEASInfoGet());
        // Attached again because a TRY that ends within the first tmError clears the thread's
        // error information, and the second report would lose its reason.
        gseaAttachNumber(KRgseaKRError, jmReasonScriptJob);
        tmError(task, jmStatusPaused, gseaThreadEASInfoGet());
        stateToSource(u"jmDestLogReady2: Task %x source state now paused\n");
    }
    // The disk pause is reported as a pause of the source alone: there is no jmStatusPaused and no
    // state update to the source, unlike for the script job.
    if (at(_jmGlobals.AboveHighWaterMark).load() && !m.DiskSpacePauseReported) {
        __jmDiskSpaceErrorInfoAttach();
        tmError(task, jmStatusSourcePaused, gseaThreadEASInfoGet());
    }
    if (m.GroupedRestorePaused && !m.GroupedRestorePauseReported) {
        gseaAttachNumber(KRgseaKRError, jmReasonGroupedRestore);
        tmError(task, jmStatusPaused, gseaThreadEASInfoGet());
        stateToSource(u"jmDestLogReady3: Task %x source state now paused\n");
    }
}

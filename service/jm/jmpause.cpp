// Pauses of the target: the Holdfast play switch, the script-job pause of
// the NT store's tasks, the journal disk's pause of every source, the
// policy manager's transaction-safe pauses of one task and a restore's
// pause of a platform pair's grouped Holdfast store tasks.
//
// Play is held through a task's PauseCount, which the process threads'
// stop check reads, or through HXStorePlayEnabled; the source through the
// transmit pause procedures. Calls to a source never stop an operation.
// Lock order: HXStorePauseListMutex, GroupedRestoreMutex, SafePauseMutex.
// Every wait releases what it holds while it sleeps.
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/cs/csprocs.h"
#include "service/jm/jm_internal.h"
#include "service/store/sc/ssscft.h"

using namespace jmi;

namespace {

// Execution goes on after the breakpoint, so each caller must still leave its state consistent or
// throw by itself.
void assertion() { pitBreakpoint(pitBreakpointNoStackTrace); }

_jmInboundMemory& inboundOf(__tmpmPolicySpec spec) { return memoryOf(spec)->In; }

bool grouped(__tmpmPolicySpec spec) { return groupedOf(spec); }

// The job state "paused" or "resumed" to a source that speaks version 2 of
// the journal protocol.
void stateToSource(__tmpmPolicySpec spec, const char16_t* text, uint32_t state) {
    // An older source is told nothing here and the call counts as done, so callers need not check
    // the protocol first.
    if (journalProtocolGet(spec) < 2) return;
    trace(1, text, addr(spec));
    KRtmTaskIDStruct task = spec->TaskParams.TaskID;
    halfCall(spec, _jmJobStateUpdate_s, _jmJobStateUpdate_c, state, &task);
}

// The newer call also tells the source whether the target still shows a pause. A source that was
// not paused itself reports running only when that flag is FALSE; the older call has no way to
// carry it.
void sourceResume(__tmpmPolicySpec spec, _jmInboundMemory& m) {
    KRtmTaskIDStruct task = spec->TaskParams.TaskID;
    if (journalProtocolGet(spec) >= 2)
        halfCall(spec, _jmJournalXmitResume1_s, _jmJournalXmitResume1_c, &task, __jmTaskVisiblyPaused(&m));
    else
        halfCall(spec, _jmJournalXmitResume_s, _jmJournalXmitResume_c, &task);
}

// Takes back one hold without letting the count settle below zero: 1 becomes 0, while 0 goes to -1
// and is put back to 0. Another thread may see the -1 for a moment, so readers must not rely on an
// exact zero.
void pauseCountDrop(_jmInboundMemory& m) {
    if (at(m.PauseCount).fetch_sub(1) <= 0) at(m.PauseCount).fetch_add(1);
}

// The platform pair's element of HXStorePauseList (its mutex held).
__jmPausedHXGroupedDestJob* pairFind(uint32_t pair) {
    // The element found may be used just as long as the caller keeps the mutex, since the last
    // resume of the pair deletes it under that same mutex.
    for (void* r = gslListGetAbsolute(_jmGlobals.HXStorePauseList, 0, 0); r;
         r = gslListGetRelative(_jmGlobals.HXStorePauseList, r, gslListRecordNext))
        if (static_cast<__jmPausedHXGroupedDestJob*>(r)->PlatformPairID == pair) return static_cast<__jmPausedHXGroupedDestJob*>(r);
    return nullptr;
}

// Pause and resume of a restore both choose their tasks by this test, so a condition changed here
// changes both sides together. All of the conditions must hold.
bool restoreQualifies(__tmpmPolicySpec spec, uint32_t pair) {
    return !memoryOf(spec)->SourceMachine && spec->StoreTag == 2 && grouped(spec) &&
           spec->TaskParams.PlatformPairID == pair && psRepCommonParamsGet(&spec->TaskParams.Parameters);
}

// Undoes one grouped restore pause. GroupedRestorePaused, guarded by GroupedRestoreMutex, records
// whether this task took a hold, so a task that was never paused does not lose a hold that belongs
// to someone else.
void __jmGroupedPlayToHxStoreResume(__tmpmPolicySpec spec) {
    _jmInboundMemory& m = inboundOf(spec);
    TRY {
        pismMutexGuard guard(m.GroupedRestoreMutex);
        if (m.GroupedRestorePaused) {
            trace(1, u"__jmGroupedPlayToHxStoreResume: resuming task %x...\n", addr(spec));
            // Cleared before the resume because that call reports jmStatusResumed only when
            // __jmTaskVisiblyPaused finds no reason left, and this flag is one of the reasons.
            m.GroupedRestorePaused = FALSE;
            KRtmTaskIDStruct task = spec->TaskParams.TaskID;
            __jmTransactionallySafeResume(&task, TRUE);
        } else {
            trace(1, u"__jmGroupedPlayToHxStoreResume: task %x not paused\n", addr(spec));
        }
    } CATCH {
        eat(u"__jmGroupedPlayToHxStoreResume: ", CATCH_CODE);
        assertion();
        THROW_LAST;
    } END
}

// Holds play of each task with StoreTag 1, then stops its source if the sync phase is still
// running, waits for the FOT queue and reports the pause. Each task has its own TRY, so a failure
// on one does not keep the others from being paused.
void __jmHoldfastOrScriptJobPause() {
    _jmGlobalsStruct& g = _jmGlobals;
    // The old value tells a first request from a repeated one. It is set before the walk, so
    // __jmTaskVisiblyPaused already answers TRUE for each task while the walk is under way.
    const int32_t previous = at(g.ScriptJobPauseRequested).exchange(1);
    // Kept as a copy because the calls made for each task can change the thread's error info; it
    // is put back before every tmError, so each task is reported with the original reason.
    const __gseaInfo reason = *gseaThreadEASInfoGet();
    trace(1, u"__jmHoldfastOrScriptJobPause: %s paused, %s pause requested\n", previous ? u"currently" : u"not currently",
          u"script job");
    destinationsWalk([&](__tmpmPolicySpec spec) {
        if (spec->StoreTag != 1) return;
        _jmInboundMemory& m = inboundOf(spec);
        KRtmTaskIDStruct task = spec->TaskParams.TaskID;
        TRY {
            if (!previous) {
                trace(1, u"__jmHoldfastOrScriptJobPause: Pausing task %x at safe point...\n", addr(spec));
                __jmTransactionallySafeDynamicPause(spec);
                // A task past its sync phase is held by its PauseCount alone; its source is not
                // asked to stop and the FOT queue is not waited for.
                if (!syncPhaseComplete(spec)) {
                    trace(1, u"__jmHoldfastOrScriptJobPause: Pausing src of task %x for %s...\n", addr(spec), u"script job");
                    sourceCall(u"__jmHoldfastOrScriptJobPause: unexpected error (continuing)", [&] {
                        halfCall(spec, _jmJournalXmitPauseReason_s, _jmJournalXmitPauseReason_c, &task, jmStatusSourcePaused,
                                 &reason);
                    });
                    if (!ssscftFOTQIsIdle(spec)) {
                        trace(1, u"__jmHoldfastOrScriptJobPause: Waiting for task %x FOT queue to be idle...\n", addr(spec));
                        bool idle = false, canceling = false;
                        // A queue that never empties would block the walk, so a task being
                        // cancelled also ends the wait. Both values are read after the sleep, and
                        // at least one sleep is always made.
                        while (!idle && !canceling) {
                            pitDelay(g.JournalTestThreadDelay);
                            idle = ssscftFOTQIsIdle(spec);
                            canceling = spec->CurrentStatus == tmpmPolicyStatusCanceling;
                        }
                        trace(1, u"__jmHoldfastOrScriptJobPause: Task %x %s, FOT queue %s\n", addr(spec),
                              canceling ? u"canceling" : u"running", idle ? u"idle" : u"running");
                    }
                }
            } else {
                // A repeated request must not raise PauseCount again, because one resume takes
                // back one hold. The task is still reported as paused below, with the new reason.
                trace(1, u"__jmHoldfastOrScriptJobPause: Already paused for script job, so skipping pause of task %x\n",
                      addr(spec));
            }
            m.ScriptJobPauseReported = TRUE;
            *gseaThreadEASInfoGet() = reason;
            tmError(&task, jmStatusPaused, gseaThreadEASInfoGet());
            stateToSource(spec, u"__jmHoldfastOrScriptJobPause: Task %x source state now paused\n", jmJobStateSourcePaused);
            trace(1, u"__jmHoldfastOrScriptJobPause: Task %x now paused\n", addr(spec));
        } CATCH {
            eat(u"__jmHoldfastOrScriptJobPause", CATCH_CODE);
        } END
    });
}

void __jmHoldfastOrScriptJobResume() {
    _jmGlobalsStruct& g = _jmGlobals;
    // Cleared before the walk, since both the flag sent by sourceResume and the report at the end
    // depend on __jmTaskVisiblyPaused, which reads it.
    const int32_t previous = at(g.ScriptJobPauseRequested).exchange(0);
    trace(1, u"__jmHoldfastOrScriptJobResume: %s paused, %s resume requested\n", previous ? u"currently" : u"not currently",
          u"script job");
    TRY {
        destinationsWalk([&](__tmpmPolicySpec spec) {
            if (spec->StoreTag != 1) return;
            _jmInboundMemory& m = inboundOf(spec);
            KRtmTaskIDStruct task = spec->TaskParams.TaskID;
            // A task in error is left as it is: its PauseCount, its source and its reported state
            // are not touched.
            if (at(m.PlayError).load()) {
                trace(1, u"__jmHoldfastOrScriptJobResume: task %x in error state - not resuming\n", addr(spec));
                return;
            }
            trace(1, u"__jmHoldfastOrScriptJobResume: Resuming %s tran-safe paused task %x...\n", u"NT", addr(spec));
            // Asked not to report, because the source is still to be released; the resumed status
            // is sent below once that has been tried.
            __jmTransactionallySafeResume(&task, FALSE);
            // Play may go on while the journal disk is too full, but the source must stay quiet.
            // Its release is then left to jmDiskSpaceResume, which calls sourceResume as well.
            if (at(g.AboveHighWaterMark).load()) {
                trace(1, u"__jmHoldfastOrScriptJobResume: Disk full, skipping resuming %s task %x\n", u"NT", addr(spec));
                return;
            }
            trace(1, u"__jmHoldfastOrScriptJobResume: Resuming %s task %x from paused at source\n", u"NT", addr(spec));
            sourceCall(u"__jmHoldfastOrScriptJobResume: unexpected error (continuing)", [&] { sourceResume(spec, m); });
            // A grouped restore may still hold the task, or the disk may have passed its mark
            // since the check above; reporting it as resumed would then be wrong.
            if (!__jmTaskVisiblyPaused(&m))
                tmError(&task, jmStatusResumed, gseaThreadEASInfoGet());
            else
                trace(1, u"__jmHoldfastOrScriptJobResume: task %x still visibly paused\n", addr(spec));
        });
    } CATCH {
        eat(u"__jmHoldfastOrScriptJobResume", CATCH_CODE);
        THROW_LAST;
    } END
}

}  // namespace

namespace jmi {

// Answers whether the job should still show the task as paused, for any of three reasons.
// PauseCount is not among them, so a hold taken through jmTransactionallySafeDynamicPause alone
// does not make the task visibly paused.
BOOLEAN __jmTaskVisiblyPaused(_jmInboundMemory* m) {
    return at(_jmGlobals.ScriptJobPauseRequested).load() || m->GroupedRestorePaused ||
                   at(_jmGlobals.AboveHighWaterMark).load()
               ? TRUE
               : FALSE;
}

// Takes one hold on play and returns once nothing is in progress. TRUE means that the hold is kept
// and the caller owes a resume; FALSE means that the task is in error and the hold was already
// given back.
BOOLEAN __jmTransactionallySafeDynamicPause(__tmpmPolicySpec spec) {
    _jmInboundMemory& m = inboundOf(spec);
    trace(2, u"__jmTransactionallySafeDynamicPause: pausing task=%x .....\n", addr(spec));
    // The two flags tell the CATCH block what there is to undo. They change right beside the step
    // they describe, so a throw at any point neither loses a hold nor signals a mutex that is not
    // owned.
    bool counted = false;
    bool held = false;
    TRY {
        pismMutexWait(m.SafePauseMutex);
        held = true;
        at(m.PauseCount).fetch_add(1);
        counted = true;
        const bool writeOrder = modeOf(spec) == Mode::WriteOrder;
        auto busy = [&] { return at(m.BeingServiced).load() || (!writeOrder && m.ObjectsReserved); };
        if (busy()) {
            // In write order mode reserved objects do not count as busy, so the wait is for
            // BeingServiced alone; in the other modes both must be clear.
            if (writeOrder)
                trace(2, u"__jmTransactionallySafeDynamicPause: task %x currently being serviced, waiting ...\n", addr(spec));
            else
                trace(2, u"__jmTransactionallySafeDynamicPause: task %x:%s%s, waiting ...\n", addr(spec),
                      m.ObjectsReserved ? u" <objects reserved>" : u"", at(m.BeingServiced).load() ? u" <being serviced>" : u"");
        }
        while (busy()) {
            // The hold in PauseCount stays while the mutex is let go, so the pause request remains
            // in force during the sleep. The condition is tested again only after the mutex is
            // back.
            held = false;
            pismMutexSignal(m.SafePauseMutex);
            pitDelay(_jmGlobals.JournalTestThreadDelay);
            pismMutexWait(m.SafePauseMutex);
            held = true;
        }
        if (at(m.PlayError).load()) {
            // Tested after the wait because the error may have come up while the last work was
            // finishing.
            trace(1, u"__jmTransactionallySafeDynamicPause1: task=%x not paused (error encountered)\n", addr(spec));
            pauseCountDrop(m);
            held = false;
            pismMutexSignal(m.SafePauseMutex);
            return FALSE;
        }
        held = false;
        pismMutexSignal(m.SafePauseMutex);
        trace(1, u"__jmTransactionallySafeDynamicPause: task=%x now paused\n", addr(spec));
    } CATCH {
        eat(u"__jmTransactionallySafeDynamicPause", CATCH_CODE);
        if (counted) pauseCountDrop(m);
        if (held) pismMutexSignal(m.SafePauseMutex);
        THROW_LAST;
    } END
    return TRUE;
}

// Gives back one hold and starts play again when it was the last. With report set, it also tells
// the job and the source, provided that no visible reason for a pause remains.
void __jmTransactionallySafeResume(KRtmTaskID task, BOOLEAN report) {
    __tmpmPolicySpec spec = nullptr;
    TRY {
        spec = tmPolicySpecGet(task);
    } CATCH {
        if (CATCH_CODE == tmErrorCanceling || CATCH_CODE == tmErrorNoTask) {
            // A task that is being cancelled or is gone has no play to resume, so this counts as
            // done and the caller sees no error. Other errors are thrown on.
            eat(u"__jmTransactionallySafeResume: benign error", CATCH_CODE);
            spec = nullptr;
        } else {
            eat(u"__jmTransactionallySafeResume: error", CATCH_CODE);
            THROW_LAST;
        }
    } END
    if (!spec) return;
    _jmInboundMemory& m = inboundOf(spec);
    if (at(m.PlayError).load()) {
        trace(1, u"jmTransactionallySafeResume: task %x in error state - not resuming\n", addr(spec));
        return;
    }
    trace(1, u"__jmTransactionallySafeResume: resuming task=%x (pause count=%d) ...\n", addr(spec), at(m.PauseCount).load());
    // The value before the subtraction decides: from 2 the task stays held by another pause, from
    // 1 play is started, and from 0 the count is put back and the assertion marks a resume without
    // a pause.
    const int32_t before = at(m.PauseCount).fetch_sub(1);
    if (before <= 0) {
        at(m.PauseCount).fetch_add(1);
        assertion();
    } else if (before == 1) {
        jmInboundPlayMe(spec);
    }
    if (report && !__jmTaskVisiblyPaused(&m)) {
        KRtmTaskIDStruct id = spec->TaskParams.TaskID;
        tmError(&id, jmStatusResumed, gseaThreadEASInfoGet());
        // The source ignores a running state as long as its own XmitPaused is set, so this message
        // does not release paused transfers; sourceResume does that.
        stateToSource(spec, u"__jmTransactionallySafeResume: Task %x source state now resumed\n", jmJobStateRunning);
    }
}

// Takes at most one hold per task however many restores pause the pair, because
// GroupedRestorePaused is checked under the mutex. Errors end here, so the walk in
// jmPlayToHxStorePause goes on to the next task.
void __jmGroupedPlayToHxStorePause(__tmpmPolicySpec spec, uint32_t pair, BOOLEAN fromInitialize) {
    if (!restoreQualifies(spec, pair)) {
        trace(2, u"__jmGroupedPlayToHxStorePause: Task %x does not need to be paused\n", addr(spec));
        return;
    }
    _jmInboundMemory& m = inboundOf(spec);
    TRY {
        pismMutexGuard guard(m.GroupedRestoreMutex);
        if (m.GroupedRestorePaused) {
            trace(1, u"__jmGroupedPlayToHxStorePause: Task %x already paused\n", addr(spec));
        } else {
            trace(1, u"__jmGroupedPlayToHxStorePause: Pausing task %x...\n", addr(spec));
            m.GroupedRestorePaused = TRUE;
            __jmTransactionallySafeDynamicPause(spec);
            // With fromInitialize set the task is held without any report, and
            // GroupedRestorePauseReported is left alone for that reason.
            if (!fromInitialize) {
                KRtmTaskIDStruct task = spec->TaskParams.TaskID;
                // Must come before tmError, which is given the thread's error info, so that the
                // paused status carries the grouped restore as its reason.
                gseaAttachNumber(KRgseaKRError, jmReasonGroupedRestore);
                tmError(&task, jmStatusPaused, gseaThreadEASInfoGet());
                m.GroupedRestorePauseReported = TRUE;
                stateToSource(spec, u"__jmGroupedPlayToHxStorePause: Task %x source state now paused\n", jmJobStateSourcePaused);
            }
        }
    } CATCH {
        eat(u"__jmGroupedPlayToHxStorePause: ", CATCH_CODE);
    } END
}

}  // namespace jmi

// Stops the sources and leaves PauseCount alone, so journals already received can still be played
// while no new data is asked for.
void jmDiskSpacePause() {
    const __gseaInfo reason = *gseaThreadEASInfoGet();
    TRY {
        destinationsWalk([&](__tmpmPolicySpec spec) {
            KRtmTaskIDStruct task = spec->TaskParams.TaskID;
            sourceCall(u"jmDiskSpacePause: unexpected error (continuing)", [&] {
                trace(1, u"jmDiskSpacePause: Pausing task %x due to low disk space ...\n", addr(spec));
                // Set ahead of the call to the source, so it stays set even when that call fails.
                inboundOf(spec).DiskSpacePauseReported = TRUE;
                halfCall(spec, _jmJournalXmitPauseReason_s, _jmJournalXmitPauseReason_c, &task, jmStatusSourcePaused,
                         &reason);
                *gseaThreadEASInfoGet() = reason;
                // The reason is put back just before this because the call to the source may have
                // changed the thread's error info.
                tmError(&task, jmStatusDiskPaused, gseaThreadEASInfoGet());
            });
        });
    } CATCH {
        eat(u"jmDiskSpacePause", CATCH_CODE);
        THROW_LAST;
    } END
}

// Releases the sources after a disk pause. While AboveHighWaterMark is still set, sourceResume
// tells them that the target remains paused, so the mark has to be cleared before this is called.
void jmDiskSpaceResume() {
    TRY {
        destinationsWalk([](__tmpmPolicySpec spec) {
            _jmInboundMemory& m = inboundOf(spec);
            KRtmTaskIDStruct task = spec->TaskParams.TaskID;
            // Done before the checks below, so play is prompted even for tasks whose source stays
            // paused.
            jmInboundPlayMe(spec);
            // The script job's pause still needs this source to be quiet;
            // __jmHoldfastOrScriptJobResume releases it later.
            if (spec->StoreTag == __jmPauseTypeNTStore && at(_jmGlobals.ScriptJobPauseRequested).load()) {
                trace(1, u"jmDiskSpaceResume: leaving task %x suspended as paused for %s\n", addr(spec), u"script job");
                return;
            }
            if (at(m.PlayError).load()) {
                trace(1, u"jmDiskSpaceResume: task %x in error state - not resuming\n", addr(spec));
                return;
            }
            trace(1, u"jmDiskSpaceResume: Resuming task %x from disk space pause...\n", addr(spec));
            sourceCall(u"jmDiskSpaceResume: unexpected error (continuing)", [&] { sourceResume(spec, m); });
            tmError(&task, jmStatusDiskResumed, gseaThreadEASInfoGet());
        });
    } CATCH {
        eat(u"jmDiskSpaceResume", CATCH_CODE);
        THROW_LAST;
    } END
}

// The mutex is held for the whole walk, waits included, so a resume cannot start halfway through a
// pause. Errors are swallowed, and the caller is not told of a failure.
void jmScriptJobPause(__gseaInfo* errorInfo) {
    _jmGlobalsStruct& g = _jmGlobals;
    pismMutexGuard guard(g.ScriptJobPauseMutex);
    // The body takes its reason from the thread's error info. With a null errorInfo, whatever the
    // thread already holds there is reported.
    if (errorInfo) *gseaThreadEASInfoGet() = *errorInfo;
    TRY {
        __jmHoldfastOrScriptJobPause();
    } CATCH {
        eat(u"jmScriptJobPause", CATCH_CODE);
    } END
}

void jmScriptJobResume() {
    pismMutexGuard guard(_jmGlobals.ScriptJobPauseMutex);
    TRY {
        __jmHoldfastOrScriptJobResume();
    } CATCH {
        eat(u"jmScriptJobResume", CATCH_CODE);
    } END
}

// Sets the switch and returns at once; it does not wait for work in progress, and no PauseCount or
// source is touched.
void jmHoldfastPause2() {
    at(_jmGlobals.HXStorePlayEnabled).store(FALSE);
    trace(1, u"jmHoldfastPause2: Pausing\n");
}

void jmHoldfastResume2() {
    // Stored before the walk, so a task prompted by jmInboundPlayMe already finds play enabled.
    at(_jmGlobals.HXStorePlayEnabled).store(TRUE);
    trace(1, u"jmHoldfastResume2: Resuming\n");
    TRY {
        destinationsWalk([](__tmpmPolicySpec spec) {
            if (spec->StoreTag == 2) jmInboundPlayMe(spec);
        });
    } CATCH {
        eat(u"jmHoldfastResume2", CATCH_CODE);
        THROW_LAST;
    } END
}

// Asks for a pause without waiting for it. At a safe point the callback runs at once; otherwise it
// is stored for later. TRUE means that the same callback was already pending, so FALSE does not
// tell whether the task is paused: the callback does.
BOOLEAN jmTransactionallySafeGroupedPause(KRtmTaskID taskID, jmSafePauseCallback callback) {
    trace(1, u"jmTransactionallySafeGroupedPause: job ID %x\n", taskID->U.Replication.JobID);
    __tmpmPolicySpec spec = tmPolicySpecGet(taskID);
    if (!grouped(spec)) assertion();
    _jmInboundMemory& m = inboundOf(spec);
    {
        pismMutexGuard guard(m.SafePauseMutex);
        if (m.SafePauseCallback) {
            // One request can be pending per task. Asking again with the same callback is
            // harmless, but a different one would overwrite the first caller's, so it is refused
            // with an error.
            if (m.SafePauseCallback == callback) {
                trace(2, u"jmTransactionallySafeGroupedPause: task=%x already has callback pending\n", addr(spec));
                return TRUE;
            }
            trace(1, u"jmTransactionallySafeGroupedPause: error - task=%x has different callback pending\n", addr(spec));
            THROW(jmErrorCallbackPending);
        }
        if (!m.ObjectsReserved && !at(m.BeingServiced).load() && syncPhaseComplete(spec)) {
            if (!at(m.PlayError).load()) {
                // The hold is taken before the callback runs, so the callback finds the task
                // already paused. An exception from it is swallowed and the hold stays, to be
                // given back by a resume.
                at(m.PauseCount).fetch_add(1);
                trace(2, u"jmTransactionallySafeGroupedPause: task=%x is paused\n", addr(spec));
                KRtmTaskIDStruct task = *taskID;
                TRY {
                    callback(&task, TRUE);
                } CATCH {
                    eat(u"jmTransactionallySafeGroupedPause", CATCH_CODE);
                } END
            } else {
                // Neither a hold nor a callback results from this path, so the caller has no
                // resume to make.
                trace(1, u"jmTransactionallySafeGroupedPause: task=%x not paused, error encountered\n", addr(spec));
            }
            return FALSE;
        }
        trace(2, u"jmTransactionallySafeGroupedPause: task=%x not yet safe (%d,%d,%d)\n", addr(spec), m.ObjectsReserved,
              at(m.BeingServiced).load(), syncPhaseComplete(spec) ? 0 : 1);
        m.SafePauseCallback = callback;
        // The identity is stored by value, so the pending request does not depend on the caller's
        // storage after the return.
        m.SafePauseTaskID = *taskID;
    }
    // Called outside the block above, once SafePauseMutex has been released, to get the task
    // moving towards its safe point.
    jmInboundPlayMe(spec);
    return FALSE;
}

BOOLEAN jmTransactionallySafeDynamicPause(KRtmTaskID taskID) {
    __tmpmPolicySpec spec = tmPolicySpecGet(taskID);
    trace(1, u"jmTransactionallySafeDynamicPause: job ID %x\n", taskID->U.Replication.JobID);
    _jmInboundMemory& m = inboundOf(spec);
    const bool journals = at(m.SyncJournalList->CountOfRecords).load() || at(m.DynamicJournalList->CountOfRecords).load();
    // A grouped task with journals still listed is expected to be past its sync phase. The
    // assertion only marks the case; the pause is made all the same.
    if (journals && !syncPhaseComplete(spec) && grouped(spec)) assertion();
    return __jmTransactionallySafeDynamicPause(spec);
}

void jmTransactionallySafeResume(KRtmTaskID taskID) {
    trace(1, u"jmTransactionallySafeResume: job ID %x\n", taskID->U.Replication.JobID);
    // Passes FALSE because the matching pause was not reported to the job either.
    __jmTransactionallySafeResume(taskID, FALSE);
}

// Counts the pauses per platform pair, then pauses the tasks of that pair. Two pauses of one pair
// bring the count to 2, and the tasks are held until the second resume takes it to 0. The list
// mutex is released before the walk, which may wait for tasks to finish their work.
void jmPlayToHxStorePause(uint32_t pair) {
    _jmGlobalsStruct& g = _jmGlobals;
    TRY {
        pismMutexGuard guard(g.HXStorePauseListMutex);
        if (__jmPausedHXGroupedDestJob* p = pairFind(pair)) {
            trace(1, u"jmPlayToHxStorePause: platform-pair %x found with pause count = %d\n", pair, p->PausesOutstanding);
            ++p->PausesOutstanding;
        } else {
            trace(1, u"jmPlayToHxStorePause: platform-pair %x not found, adding it\n", pair);
            const __jmPausedHXGroupedDestJob element{pair, 1};
            gslListAdd(g.HXStorePauseList, gslPositionEnd, &element, sizeof element);
        }
    } CATCH {
        eat(u"jmPlayToHxStorePause1", CATCH_CODE);
        assertion();
        THROW_LAST;
    } END
    TRY {
        __tmpmFindHandle find = tmpmPolicyFindOpen(KRtmTaskTypeRS);
        TRY {
            for (__tmpmPolicySpec s = tmpmPolicyFindFirst(find); s; s = tmpmPolicyFindNext(find))
                if (!tmpmIsRestoreKind(s->TaskParams.Parameters.jobtype)) __jmGroupedPlayToHxStorePause(s, pair, FALSE);
        } CATCH {
            tmpmPolicyFindClose(find);
            THROW_LAST;
        } END
        tmpmPolicyFindClose(find);
    } CATCH {
        eat(u"jmPlayToHxStorePause2", CATCH_CODE);
        assertion();
        THROW_LAST;
    } END
}

void jmPlayToHxStoreResume(uint32_t pair) {
    _jmGlobalsStruct& g = _jmGlobals;
    bool free = false;
    TRY {
        pismMutexGuard guard(g.HXStorePauseListMutex);
        __jmPausedHXGroupedDestJob* p = pairFind(pair);
        if (!p) {
            // A resume without a recorded pause changes nothing: free stays false and no task is
            // walked.
            assertion();
        } else {
            --p->PausesOutstanding;
            trace(1, u"jmPlayToHxStoreResume: platform-pair %x found, %d pauses now outstanding\n", pair, p->PausesOutstanding);
            if (!p->PausesOutstanding) {
                // p must not be used after this, which is why the trace with its count comes
                // first. The tasks are resumed later, with the list mutex released.
                gslListDelete(g.HXStorePauseList, p);
                free = true;
            }
        }
    } CATCH {
        eat(u"jmPlayToHxStoreResume1", CATCH_CODE);
        assertion();
        THROW_LAST;
    } END
    if (!free) return;
    TRY {
        destinationsWalk([&](__tmpmPolicySpec spec) {
            // A task of the pair that this restore never paused is passed over inside the call,
            // where GroupedRestorePaused is checked.
            if (restoreQualifies(spec, pair)) __jmGroupedPlayToHxStoreResume(spec);
        });
    } CATCH {
        eat(u"jmPlayToHxStoreResume2", CATCH_CODE);
        assertion();
        THROW_LAST;
    } END
}

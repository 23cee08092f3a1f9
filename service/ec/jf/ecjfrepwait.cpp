// The replication job's life after its start: the task callbacks, the
// destination's two notices to its source (procedures 2097 and 2098), and
// the source's wait thread, which stores the last-run data at the target,
// stops the task, completes the job or waits out a scan's interval and
// restarts it.
#include <algorithm>

#include "base/gs/gswm.h"
#include "base/pi/pit.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include <cstring>
#include "service/cs/cscall.h"
#include "service/cs/csprocs.h"
#include "service/cs/cssession.h"
#include "service/cs/csthrottle.h"
#include "service/ec/jf/ecjfrep.h"
#include "service/ec/jf/ecjfrest.h"
#include "service/ec/sm/ecsm.h"

using ecjc::print;
using ecjfrep::say;
using ecjc::printError;
using ecjc::shortText;
using ecjc::verbose;

namespace {

// Codes that the wait thread records as statuses, shows as the job's main type, or removes from
// the running ones.
constexpr uint32_t kStatusRunning = 0x982E2401;
constexpr uint32_t kStatusSynced = 0x9024210C;
constexpr uint32_t kMainDynamic = 0x98281D0F;
constexpr uint32_t kStatusCountdown = 0x9824211A;
constexpr uint32_t kStatusIntervalOver = 0x9024213A;

// The role in the result decides the path in the callbacks below: jobRole 1 is the source half and
// 0 the destination half.
KRecJobDescriptorStruct jobOf(KRtmTaskID task) {
    KRecJobDescriptorStruct id{};
    tmTaskIDToJobDescriptor(task, &id);
    return id;
}

// The name is attached to the thread's error information first, since the status call takes no
// name of its own.
void statusWithName(ecjcActiveJobDescriptor r, uint32_t code, BOOLEAN alert) {
    ecjc::attachJobName(r);
    ecsmStatusSetNoLookup(r, code, alert);
}

// ---- The source's wait thread ----------------------------------------------------------

enum class Fired { None, Exit, Sync, Complete };

// Compares handles, not states. Anything that is none of the three events gives None, on which the
// wait thread ends itself.
Fired firedOf(ecjfrepPrivateJobState* s, __pismEvent e) {
    if (e == s->hExitEvent) return Fired::Exit;
    if (e == s->hDestSyncCompleteEvent) return Fired::Sync;
    if (e == s->hDestCompleteEvent) return Fired::Complete;
    return Fired::None;
}

// Waits out the rest of a scan's interval, a second at a time, then
// restarts the job. Returns the event that fired meanwhile (its handling
// belongs to the caller, unlocked), or none.
__pismEvent delayProcessing(ecjcActiveJobDescriptor r, bool& locked) {
    // The caller enters with the record locked, and locked must stay true exactly while it is
    // held, since the caller and the error path unlock by it. An event is returned with the record
    // unlocked; an exit seen after a relock returns null with it still locked; a restart returns
    // null with it unlocked.
    const bool reg = ecjfrep::registry(r);
    print(say(reg, u"rep: DelayProcessing - %s\n"), shortText(r));
    ecjfrepPrivateJobState* s = ecjfrep::state(r);
    // No minute count equals -1, so the first round with time left always reports. The flag waited
    // records whether at least one second was really spent waiting.
    int64_t shown = -1;
    bool first = true, waited = false;
    TRY {
        for (;;) {
            // Read again in each round, because a change of the interval does not restart the job:
            // a shorter or longer value takes effect within about a second.
            const uint32_t interval = r->jobHistDescriptor.jobParams.U.scanIntRep.interval;
            // In 64 bits: a long interval must not wrap into a short wait.
            const int64_t remaining = std::max<int64_t>(
                0, int64_t{s->timePassStart} + int64_t{interval} * 60 - int64_t{pidtTimeGet(nullptr)});
            // Rounded up to whole minutes. With a pass start of 1000, an interval of 2 and the
            // time 1010, 110 seconds remain and (110 + 59) / 60 gives 2; at 60 seconds left it
            // gives 1, and only at 0 does it give 0.
            const int64_t minutes = (remaining + 59) / 60;
            // A pass that ended after its interval restarts without a countdown.
            if (minutes != shown && (remaining > 0 || waited)) {
                // Remembering the value gives one status a minute although the loop turns every
                // second. The first countdown also becomes the main type and removes the dynamic
                // one; later ones only update the number. A failure to report does not disturb the
                // wait.
                shown = minutes;
                ecjc::eat(u"", [&] {
                    gseaAttachNumber(KRgseaTimeInMinutes, static_cast<uint64_t>(minutes));
                    ecsmStatusSetNoLookup(r, kStatusCountdown, FALSE);
                    if (first) {
                        ecsmMainTypeSet(r, kStatusCountdown);
                        ecsmRunningDelete(&r->jobHistDescriptor.jobDesc, kMainDynamic);
                    }
                });
                first = false;
            }
            if (remaining > 0) {
                // The record is released for the wait, or a cancel that needs its lock would be
                // held up for the whole interval.
                if (locked) {
                    locked = false;
                    ecjcActiveJobDescUnlock(r, say(reg, ".__ecjfrepDelayProcessing prep for wait"));
                }
                // A fired event is handed back neither cleared nor handled, and without relocking:
                // the caller's loop clears it, takes the lock and acts on it as on one it waited
                // for itself.
                if (__pismEvent e = pismEventWaitTimeout(pismEventWaitForOne, 1000, 3, s->hExitEvent,
                                                         s->hDestSyncCompleteEvent, s->hDestCompleteEvent))
                    return e;
                ecjcActiveJobDescLock(r, say(reg, ".__ecjfrepDelayProcessing relock after event wait"), FALSE);
                locked = true;
                // The wait may time out just as another thread asks for the exit, so the flag is
                // checked under the lock before another second or a restart.
                if (s->bExit) break;
                waited = true;
                continue;
            }
            if (reg)
                print(u"__ecjfregpDelayProcessing: delay complete, restarting job - %s \n", shortText(r));
            else
                print(u"rep: DelayProcessing complete, restarting job - %s\n", shortText(r));
            // A restart that fails is logged and goes no further: the wait thread then ends as
            // after a successful one. The identity is copied while the record is still locked,
            // because the restart is called without the lock.
            TRY {
                if (!waited) {
                    // Recorded only when the pass itself used up the interval, in place of the
                    // countdown that would otherwise have ended at 0 minutes.
                    gseaAttachNumber(KRgseaUINT32, interval);
                    ecsmStatusSetNoLookup(r, kStatusIntervalOver, FALSE);
                }
                ecjcJobRestartSet(r, TRUE, FALSE);
                if (!reg) print(u"DEBUG: Delay 3 secs before restart\n");
                const KRecJobDescriptorStruct id = r->jobHistDescriptor.jobDesc;
                // The restart locks the record itself.
                if (locked) {
                    locked = false;
                    ecjcActiveJobDescUnlock(r, say(reg, ".__ecjfrepDelayProcessing prep for restart"));
                }
                // The registry replication restarts at once.
                if (!reg) pitDelay(3000);
                ecjcJobRestart(&id);
            } CATCH {
                printError(say(reg, u"__ecjfrepDelayProcessing can't restart job"), CATCH_CODE);
            } END
            break;
        }
    } CATCH {
        printError(say(reg, u"__ecjfrepDelayProcessing CATCH"), CATCH_CODE);
        print(say(reg, u"Leaving __ecjfrepDelayProcessing via THROW - %s\n"), shortText(r));
        THROW_LAST;
    } END
    print(say(reg, u"rep Delay done - %s \n"), shortText(r));
    // Null stands for both a restart and an exit; either way the caller's thread is finished.
    return nullptr;
}

// Last act of a wait thread that threw. The caller has already freed the argument block, so only
// the lock, the status and the thread's reference are left. Each attempt at reporting runs in its
// own guard, so that a failure there cannot keep the reference from being released.
void waitThreadError(ecjcActiveJobDescriptor r, bool locked, uint32_t code) {
    ecjfrepPrivateJobState* s = ecjfrep::state(r);
    const bool reg = ecjfrep::registry(r);
    auto failed = [&](const std::u16string& text) {
        ecjc::ErrorInfoKeep keep;
        ecjc::attachJobName(r);
        // The failing code joins the job name in the error information before the status is set.
        // Multiple values are allowed because an error number may already be attached.
        gseaAttachNumber(KRgseaKRError, code, gseaAllowMultiple);
        r->bAlerted = TRUE;
        ecsmStatusSetNoLookup(r, ecjcStatusCompleteFailed, TRUE);
        // A job within one server has no partner session, so there is no connection to give up.
        if (r->hcsPartner) {
            printError(text.c_str(), code);
            csHandleInvalidateEx(r->hcsPartner, FALSE, say(reg, u"__ecjfrepSourceJobWaitThread(error)"));
        }
    };
    if (locked) {
        ecjc::eat(u"", [&] { failed(say(reg, u"__ecjfrepSourceJobWaitThread:\t ERROR processing: closing connection...")); });
        ecjcActiveJobDescUnlock(r, say(reg, "ecjfrepSourceJobWaitThread catch processing, with AJD locked"));
    }
    // The thread's own reference is still held.
    ecjc::eat(u"", [&] {
        ecjcActiveJobDescLock(r, say(reg, "ecjfrepSourceJobWaitThread-2"), TRUE);
        ecjc::eat(u"", [&] {
            failed(kr::format(say(reg, u"__ecjfrepSourceJobWaitThread: Error processing: invalidating csHandle %x"),
                              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r->hcsPartner))));
        });
        ecjcActiveJobDescUnlock(r, say(reg, "ecjfrepSourceJobWaitThread err with AJD referenced, needed extra lock"));
    });
    // waitWait takes a null pWaitArg as the sign that this thread has gone; left set, a queued
    // successor would go on waiting for it.
    if (s) s->pWaitArg = nullptr;
    ecjcActiveJobDescDereference(r, say(reg, "ecjfrepSourceJobWaitThread err with AJD referenced"));
}

// Each round waits for one event, clears it, locks the record and acts. In a plain scan the sync
// event stores the last-run data and stops the task, then the complete event ends the pass through
// passOver. A dynamic replication only changes its main type on the sync event and keeps waiting,
// normally until it is told to exit. The thread owns the argument block and one reference to the
// record, both handed over by syncComplete.
void sourceJobWaitThread(void* raw) {
    auto* arg = static_cast<ecjfrepWaitArg*>(raw);
    ecjcActiveJobDescriptor r = arg->record;
    ecjfrepPrivateJobState* s = ecjfrep::state(r);
    const bool reg = ecjfrep::registry(r);
    // Text and identity are copied up front: the closing message is printed after the thread's
    // reference has been released, when the record may no longer exist.
    const std::u16string me = shortText(r);
    print(say(reg, u"rep: WaitThread started - %s\n"), me);
    bool locked = false, done = false;
    // A registry replication's two notices may come in either order: the
    // pass ends once both have.
    bool syncSeen = false, completeSeen = false;
    const KRecJobDescriptorStruct id = r->jobHistDescriptor.jobDesc;
    // The flag falls before the call, so a throw from the unlock does not make the error path
    // unlock again.
    auto unlock = [&](const char* text) {
        locked = false;
        ecjcActiveJobDescUnlock(r, say(reg, text));
    };
    TRY {
        __pismEvent fired = nullptr;
        // The end of a pass once the destination has completed: the job
        // completes, or waits out its interval and restarts. Returns the
        // event that fired during the wait (handled next, unlocked).
        auto passOver = [&]() -> __pismEvent {
            // Whether the bandwidth can be reset must not decide whether the job completes, so an
            // error here is ignored.
            if (r->hcsPartner)
                ecjc::eat(say(reg, u"rep WaitThread: Error thrown from csHandleBandwidthClear ignored"),
                          [&] { csHandleBandwidthReset(r->hcsPartner); });
            // An expired job takes the completing path below even if its type repeats, which is
            // how a scan with an interval comes to an end.
            if (ecjfrep::repeats(r) && !s->bExpired) {
                __pismEvent during = nullptr;
                TRY {
                    during = delayProcessing(r, locked);
                } CATCH {
                    printError(say(reg, u"\tecjfrepSourceJobWaitThread THROW processing.  Throwing error from "
                                        u"__ecjfrepDelayProcessing"),
                               CATCH_CODE);
                    THROW_LAST;
                } END
                if (during) {
                    // Every round of the main loop starts unlocked because it takes the lock
                    // itself; this check keeps that rule whatever state the delay leaves.
                    if (locked) unlock("__ecjfrepSourceJobWaitThread after DelayProcessing");
                    return during;
                }
                done = true;
                return nullptr;
            }
            TRY {
                ecjcJobComplete(&id);
            } CATCH {
                printError(say(reg, u"\tecjfrepSourceJobWaitThread THROW processing.  Throwing error from ecjcJobComplete"),
                           CATCH_CODE);
                THROW_LAST;
            } END
            statusWithName(r, ecjcStatusJobComplete, TRUE);
            done = true;
            return nullptr;
        };
        while (!done) {
            // An event that fired during the interval is taken up directly, since waiting again
            // could pick a different one.
            if (!fired)
                fired = pismEventWaitTimeout(pismEventWaitForOne, -1, 3, s->hExitEvent, s->hDestSyncCompleteEvent,
                                             s->hDestCompleteEvent);
            // Cleared before it is handled, so a signal that arrives during the handling is kept
            // for the next round. This is also where an event returned by delayProcessing is
            // cleared.
            if (fired) pismEventClear(fired);
            const Fired which = firedOf(s, fired);
            fired = nullptr;
            TRY {
                ecjcActiveJobDescLock(r, say(reg, "source job wait thread lock"), TRUE);
            } CATCH {
                print(say(reg, u"__ecjfrepSourceJobWaitThread ERROR attempting to lock AJD.\n"));
                THROW_LAST;
            } END
            locked = true;
            // The exit flag outranks the event: if a sync or complete event woke the thread after
            // the exit was asked for, it is not acted on. The lock is released after the loop.
            if (s->bExit) break;
            // A run whose failure the error policy has taken (an object it
            // could not send, say) is neither synchronized nor complete:
            // the restart or cancel under way ends it.
            if (s->bInError) {
                print(say(reg, u"rep WaitThread: the run failed; not synchronized - %s\n"), me);
                break;
            }
            if (which == Fired::Sync) {
                syncSeen = true;
                // The target's last-run data is stored before the status is recorded and bSyncDone
                // set, so if that call throws the job is not reported as synchronized. A second
                // sync event is expected only of an expired job; otherwise it breaks with a stack
                // trace.
                if (!s->bSyncDone) {
                    print(say(reg, u"__ecjfrepSourceJobWaitThread: dest synch complete event set - %s\n"), me);
                    if (!reg && r->hcsPartner)
                        KRpsPolicySetLastRunData_c(r->hcsPartner, r->PolicyID, &s->LastRunData);
                    statusWithName(r, kStatusSynced, FALSE);
                    s->bSyncDone = TRUE;
                } else if (!s->bExpired) {
                    pitBreakpoint(pitBreakpointStackTrace);
                }
                // A dynamic replication keeps its task running after synchronizing, so nothing is
                // stopped. For the other types, and for a dynamic one that has expired, the sync
                // event means that the task's work is over.
                if (ecjfrep::jobType(r) == KRecjcDynamicReplicationType && !s->bExpired) {
                    ecsmMainTypeSet(r, kMainDynamic);
                } else {
                    if (s->bTaskActive) {
                        // In test mode a test execution thread takes the task's place, so there is
                        // nothing for tmStop to stop and the complete event is raised here
                        // instead.
                        if (ecjfTestModeGet()) {
                            if (verbose(1)) print(say(reg, u"rep: SetEvent DestComplete - %s\n"), me);
                            pismEventSet(s->hDestCompleteEvent);
                        } else {
                            // The source's task-complete callback locks this same record, so
                            // holding the lock across the stop could keep that callback waiting.
                            // The flag is true again only after the relock.
                            unlock("__ecjfrepSourceJobWaitThread prep for tmStop");
                            if (verbose(1)) print(say(reg, u"rep: WaitThread stopping task - %s\n"), me);
                            KRtmTaskIDStruct task = ecjfrep::taskOf(r);
                            TRY {
                                tmStop(&task);
                            } CATCH {
                                print(say(reg, u"__ecjfrepSourceJobWaitThread: tmStop THREW - %s \n"), me);
                                THROW_LAST;
                            } END
                            ecjcActiveJobDescLock(r, say(reg, "__ecjfrepSourceJobWaitThread relock after tmStop"),
                                                  FALSE);
                            locked = true;
                        }
                        s->bTaskActive = FALSE;
                    } else {
                        // With no task left to stop, the thread does not wait for a complete event
                        // but ends in this round, after completing the job if it has expired.
                        if (s->bExpired) {
                            print(say(reg, u"rep WaitThread: expired, no task - %s\n"), me);
                            TRY {
                                ecjcJobComplete(&id);
                            } CATCH {
                                print(say(reg, u"--> rep WaitThread: JobComplete threw"));
                                THROW_LAST;
                            } END
                        }
                        statusWithName(r, ecjcStatusJobComplete, TRUE);
                        done = true;
                    }
                }
                if (!reg) ecsmRunningDelete(&id, kStatusRunning);
                // The lock is kept in one case: a registry replication whose complete event came
                // first. That event set completeSeen, unlocked and went back to waiting; this sync
                // event now makes the pair whole, and passOver below must run with the record
                // locked. In the opposite order the complete branch keeps the lock itself.
                if (!(reg && completeSeen && !done))
                    unlock("__ecjfrepSourceJobWaitThread prep for waiting after Dest Synch Complete event");
            } else if (which == Fired::Complete) {
                print(say(reg, u"rep WaitThread: dest complete event set - %s\n"), me);
                if (reg) {
                    completeSeen = true;
                    if (!syncSeen) {
                        unlock("__ecjfrepSourceJobWaitThread prep for waiting after Dest Complete event");
                        continue;
                    }
                } else {
                    // A replication may complete only after it has synchronized. Otherwise the
                    // thread leaves without completing the job, so an unfinished copy is not
                    // recorded as complete.
                    if (!s->bSyncDone) {
                        print(u"__ecjfrepSourceJobWaitThread trying to complete, but not done synching!! Bail out - %s\n",
                              me);
                        pitBreakpoint(pitBreakpointStackTrace);
                        break;
                    }
                    // Either an event from the interval comes back, to be handled in the next
                    // round without a wait, or the result is null and done is set, which ends the
                    // loop.
                    fired = passOver();
                    continue;
                }
            } else if (which == Fired::Exit) {
                print(say(reg, u"rep WaitThread: exit event set - %s\n"), me);
                done = true;
            } else {
                print(say(reg, u"rep WaitThread: ??BUG?? unknown event set - %s \n"), me);
                pitBreakpoint(pitBreakpointStackTrace);
                done = true;
            }
            if (reg && syncSeen && completeSeen && !done) {
                // Both marks are reset before the pass is closed, so an event that fires during
                // the interval is counted towards a new pair and not paired with an old notice.
                syncSeen = completeSeen = false;
                fired = passOver();
            }
        }
        delete arg;
        s->pWaitArg = nullptr;
        if (locked) ecjcActiveJobDescUnlock(r, say(reg, "__ecjfrepSourceJobWaitThread success"));
        ecjcActiveJobDescDereference(r, say(reg, "__ecjfrepSourceJobWaitThread success"));
    } CATCH {
        delete arg;
        waitThreadError(r, locked, CATCH_CODE);
    } END
    print(say(reg, u"rep WaitThread: exiting - %s\n"), me);
    // The wait thread count falls last, after the block, the lock and the reference are settled,
    // so a count of zero means that no wait thread still uses a record.
    ecjcWaitThreadRemove();
}

}  // namespace

namespace ecjfrep {

// The caller has put a block holding one reference into pWaitArg; the new thread takes over both.
// The count is raised before the thread begins, because the thread lowers it when it ends. If the
// thread cannot be started, the count, the block and the reference are all undone here and the
// error goes on, so callers must not free them again.
void spawnWaitThread(ecjcActiveJobDescriptor r) {
    ecjfrepPrivateJobState* s = state(r);
    const bool reg = registry(r);
    ecjcWaitThreadAdd();
    TRY {
        pitThreadBegin(sourceJobWaitThread, 0, s->pWaitArg, name(say(reg, u"rep Wait Thread - "), r).c_str());
    } CATCH {
        ecjcWaitThreadRemove();
        delete std::exchange(s->pWaitArg, nullptr);
        ecjc::ErrorInfoKeep keep;
        ecjcActiveJobDescDereference(r, say(reg, "ecjfrepSpawnWaitThread"));
        THROW_LAST;
    } END
    if (r->bDisconnected || r->bDescDeleted) {
        // The job was disconnected or deleted before the thread could be told. The flag is set
        // before the event, so the thread finds it when it wakes and leaves without handling
        // anything.
        s->bExit = TRUE;
        pismEventSet(s->hExitEvent);
    }
}

// The deferred start of a new wait thread: it waits, a second at a time
// on the work manager, until the old one has gone.
void waitWait(void* raw) {
    // The work item carries the pointer, not the block: raw points at a stored pointer, hence the
    // double indirection. The block stays the same through all requeues.
    ecjfrepWaitArg* arg = *static_cast<ecjfrepWaitArg**>(raw);
    ecjcActiveJobDescriptor r = arg->record;
    ecjfrepPrivateJobState* s = state(r);
    const bool reg = registry(r);
    print(say(reg, u"rep WaitWait - %s\n"), shortText(r));
    // The next round is counted before this one is uncounted at the end, so the wait thread count
    // does not touch zero between two rounds while a start is still pending. If queueing fails,
    // this round drops the block and its reference, and the pending mark with them.
    if (s->pWaitArg) {
        ecjcWaitThreadAdd();
        TRY {
            gswmWorkToDo(waitWait, &arg, sizeof arg, 1);
        } CATCH {
            printError(say(reg, u"__ecjfrepWaitWait error from gswmWorkToDo"), CATCH_CODE);
            ecjcWaitThreadRemove();
            delete arg;
            s->bWaitPending = FALSE;
            ecjcActiveJobDescDereference(r, say(reg, "__ecjfrepWaitWait (ref from ecjfrepSyncComplete)"));
        } END
    } else {
        // The exit flag and event were raised to end the old thread. They must be down before the
        // new one begins, or it would leave at once. Clearing the pending mark lets a later sync
        // completion queue a start again.
        s->bWaitPending = FALSE;
        s->bExit = FALSE;
        pismEventClear(s->hExitEvent);
        s->pWaitArg = arg;
        // If the start fails, spawnWaitThread has already freed the block and released the
        // reference, so nothing is left to undo here.
        ecjc::eat(say(reg, u"__ecjfrepWaitWait error from __ecjfrepSpawnWaitThread"), [&] { spawnWaitThread(r); });
    }
    ecjcWaitThreadRemove();
}

}  // namespace ecjfrep

// ---- Task callbacks -----------------------------------------------------------------------

namespace {

void taskComplete(KRtmTaskID task, bool reg) {
    const KRecJobDescriptorStruct id = jobOf(task);
    // The source half only notes that its task is no longer active and passes an error on to the
    // caller. Ending the pass is left to the wait thread, which hears of it from the destination's
    // notice.
    if (id.jobRole == 1) {
        print(say(reg, u"rep: task complete - %s\n"), shortText(id));
        ecjcActiveJobDescriptor r = nullptr;
        TRY {
            r = ecjc::findActive(id, TRUE, say(reg, "ecjfrepTaskComplete (src)"));
            if (!r) {
                pitBreakpoint(pitBreakpointStackTrace);
                THROW(ecjcErrorNoActiveJob);
            }
            ecjfrepPrivateJobState* s = ecjfrep::state(r);
            if (!s) pitBreakpoint(pitBreakpointStackTrace);
            if (s) s->bTaskActive = FALSE;
            ecjcActiveJobDescUnlock(std::exchange(r, nullptr), say(reg, "ecjfrepTaskComplete success"));
        } CATCH {
            printError(kr::format(say(reg, u"rep: task complete failed - %s"), shortText(id)).c_str(), CATCH_CODE);
            if (r) ecjcActiveJobDescUnlock(r, say(reg, "ecjfrepTaskComplete err"));
            THROW_LAST;
        } END
        return;
    }
    print(say(reg, u"rep: task complete, RPC to source - %s\n"), shortText(id));
    // The destination half is looked up by reference and not locked, so the call to the source
    // runs without holding the record. An error of that call is logged and not passed on, unlike
    // on the source half.
    ecjcActiveJobDescriptor r = nullptr;
    TRY {
        r = ecjc::findActive(id, FALSE, say(reg, "ecjfrepTaskComplete (dest)"));
        if (!r) THROW(ecjcErrorNoActiveJob);
        if (ecjfrepPrivateJobState* s = ecjfrep::state(r)) s->bTaskActive = FALSE;
        if (reg)
            __ecjfregpJobCompleteNotify_c(r->hcsPartner, &id);
        else
            __ecjfrepJobCompleteNotify_c(r->hcsPartner, &id);
    } CATCH {
        printError(kr::format(r ? say(reg, u"rep: task complete RPC THREW - %s")
                                : say(reg, u"rep: task complete __ecjcFindActiveJobDesc - %s"),
                              shortText(id))
                       .c_str(),
                   CATCH_CODE);
    } END
    if (r) ecjcActiveJobDescDereference(r, say(reg, "ecjfrepTaskComplete Done"));
}

// On the destination half this marks the synchronization done and tells the source. On the source
// half it keeps the last-run data and sees to it that a wait thread runs for the pass. There the
// reference from the lookup ends up with a new thread, with a queued start, or is released when a
// start is already queued.
void syncComplete(KRtmTaskID task, const uint8_t* syncData, bool reg) {
    const KRecJobDescriptorStruct id = jobOf(task);
    ecjcActiveJobDescriptor r = nullptr;
    if (id.jobRole == 0) {
        print(say(reg, u"rep: sync complete, RPC to source - %s\n"), shortText(id));
        TRY {
            r = ecjc::findActive(id, FALSE, say(reg, "ecjfrepSyncComplete (dest)"));
            if (!r) {
                print(say(reg, u"rep: sync complete failed to find AJD - %s\n"), shortText(id));
                pitBreakpoint(pitBreakpointStackTrace);
                THROW(ecjcErrorNoActiveJob);
            }
            ecjfrepPrivateJobState* s = ecjfrep::state(r);
            // A failed run's restart or cancel is under way: its source
            // must not take it for synchronized.
            if (s && s->bInError) {
                print(say(reg, u"rep: sync complete of a failed run, not reported - %s\n"), shortText(id));
                ecjcActiveJobDescDereference(std::exchange(r, nullptr),
                                             say(reg, "ecjfrepSyncComplete (dest) failed run"));
                return;
            }
            if (s) {
                // A second completion of the same run is unexpected and breaks with a stack trace,
                // but the source is still told.
                if (s->bSyncDone) pitBreakpoint(pitBreakpointStackTrace);
                s->bSyncDone = TRUE;
            }
            if (reg)
                __ecjfregpJobSyncCompleteNotify_c(r->hcsPartner, &id);
            else
                __ecjfrepJobSyncCompleteNotify_c(r->hcsPartner, &id);
            ecjcActiveJobDescDereference(std::exchange(r, nullptr), say(reg, "ecjfrepSyncComplete Done"));
        } CATCH {
            printError(say(reg, u"rep: sync complete THREW"), CATCH_CODE);
            if (r) ecjcActiveJobDescDereference(r, say(reg, "ecjfrepSyncComplete Error"));
            THROW_LAST;
        } END
        return;
    }
    print(say(reg, u"rep: src sync complete - %s\n"), shortText(id));
    TRY {
        r = ecjc::findActive(id, FALSE, say(reg, "ecjfrepSyncComplete (src)"));
        if (!r) {
            print(say(reg, u"rep: src sync complete - %s\n"), shortText(id));
            pitBreakpoint(pitBreakpointStackTrace);
            THROW(ecjcErrorNoActiveJob);
        }
        ecjfrepPrivateJobState* s = ecjfrep::state(r);
        if (!s) {
            // Without private state there is no place for the wait thread's events or argument, so
            // the half is treated as gone.
            ecjcActiveJobDescDereference(r, say(reg, "ecjfrepSyncComplete (src)"));
            THROW(ecjcErrorNoActiveJob);
        }
        // A registry replication keeps no last-run data.
        if (syncData && !reg) std::memcpy(&s->LastRunData, syncData, sizeof s->LastRunData);
        auto* arg = new ecjfrepWaitArg{r};  // the reference passes to the block
        if (!s->pWaitArg) {
            // No wait thread is left from an earlier pass, so one starts at once and takes over
            // the block.
            s->pWaitArg = arg;
            ecjfrep::spawnWaitThread(r);
        } else if (s->bWaitPending) {
            // One queued start is enough for any number of completions. If three arrive while an
            // old thread is still ending, the first of them queues waitWait and the other two only
            // give back their block and reference.
            delete arg;
            ecjcActiveJobDescDereference(r, say(reg, "ecjfrepSyncComplete already waiting for prev wait thread"));
        } else {
            // An old wait thread still uses the events and pWaitArg, so two must not run side by
            // side. It is told to exit, flag before event, and the new one is started by waitWait
            // once pWaitArg is null.
            s->bWaitPending = TRUE;
            s->bExit = TRUE;
            pismEventSet(s->hExitEvent);
            // Counted before queueing because waitWait lowers the count at the end of its round;
            // the error path takes it back.
            ecjcWaitThreadAdd();
            TRY {
                gswmWorkToDo(ecjfrep::waitWait, &arg, sizeof arg, 1);
            } CATCH {
                s->bWaitPending = FALSE;
                ecjcWaitThreadRemove();
                delete arg;
                ecjc::ErrorInfoKeep keep;
                ecjcActiveJobDescDereference(r, say(reg, "ecjfrepSyncComplete err queueing"));
                THROW_LAST;
            } END
        }
    } CATCH {
        printError(say(reg, u"ecjfrepSyncComplete failed"), CATCH_CODE);
        THROW_LAST;
    } END
}

}  // namespace

void ecjfrepTaskComplete(KRtmTaskID task) { taskComplete(task, false); }
void ecjfregpTaskComplete(KRtmTaskID task) { taskComplete(task, true); }
void ecjfrepSyncComplete(KRtmTaskID task, const uint8_t* syncData) { syncComplete(task, syncData, false); }
void ecjfregpSyncComplete(KRtmTaskID task, const uint8_t* syncData) { syncComplete(task, syncData, true); }

// The test execution thread and real tasks reach these functions through the same kind of table,
// so injected and real reports are handled alike.
const ecjfCallbackTable ecjfrepCallbacks = {ecjfrepTaskComplete, ecjfrepSyncComplete, ecjfrepError};

// ---- The destination's notices on the source -----------------------------------------------

namespace {

// What differs between the two notices. Texts are kept in the replication's wording and pass
// through say when used, so one entry serves the registry replication too; body runs on a thread
// of its own.
struct Notice {
    const char16_t* received;
    const char* refText;
    const char16_t* threadPrefix;
    const char* failRef;
    const char16_t* failLeave;
    void (*body)(ecjcActiveJobDescriptor);
};

// Body of a notice's thread. It owns the reference taken by notice and releases it on every path.
// The member pointer selects the event to set; a missing state or an event not yet opened counts
// as no active job. Errors are logged and stop here, since the thread has no caller to receive
// them.
void signalThread(ecjcActiveJobDescriptor r, __pismEvent ecjfrepPrivateJobState::*event, const char* lockText,
                  const char16_t* setFailed, const char* doneText) {
    const bool reg = ecjfrep::registry(r);
    lockText = say(reg, lockText);
    doneText = say(reg, doneText);
    bool locked = false;
    TRY {
        ecjcActiveJobDescLock(r, lockText, FALSE);
        locked = true;
        ecjfrepPrivateJobState* s = ecjfrep::state(r);
        TRY {
            if (!s || !(s->*event)) THROW(ecjcErrorNoActiveJob);
            pismEventSet(s->*event);
        } CATCH {
            print(say(reg, setFailed), shortText(r));
            THROW_LAST;
        } END
    } CATCH {
        printError(kr::format(u"%s err - %s", kr::u16(doneText), shortText(r)).c_str(), CATCH_CODE);
    } END
    if (locked) ecjcActiveJobDescUnlock(r, doneText);
    ecjcActiveJobDescDereference(r, doneText);
}

void completeThread(ecjcActiveJobDescriptor r) {
    signalThread(r, &ecjfrepPrivateJobState::hDestCompleteEvent, "__ecjfrepJobCompleteThread",
                 u"rep: JobComplete error setting dest complete - %s\n", "ecjfrepJobCompleteThread");
}

void syncCompleteThread(ecjcActiveJobDescriptor r) {
    signalThread(r, &ecjfrepPrivateJobState::hDestSyncCompleteEvent, "__ecjfrepSyncCompleteThread",
                 u"rep: SyncComplete error setting event - %s\n", "ecjfrepSyncCompleteThread");
}

// The destination sends its own identity, so partnerOf first turns it into that of the source half
// on this server. The lookup takes a reference without locking; the lock is left to the started
// thread, so a busy record does not hold up the destination's call.
void notice(const KRecJobDescriptorStruct* destID, const Notice& n, bool reg) {
    const KRecJobDescriptorStruct id = ecjc::partnerOf(*destID);
    print(say(reg, n.received), shortText(id));
    const char* refText = say(reg, n.refText);
    ecjcActiveJobDescriptor r = ecjc::findActive(id, FALSE, refText);
    if (!r) {
        // A job that has ended meanwhile: nothing is left to tell.
        if (verbose(1)) print(u"%s could not find AJD - %s\n", kr::u16(refText), shortText(id));
        return;
    }
    TRY {
        ecjc::threadStart(n.threadPrefix + shortText(r), r, n.body, say(reg, n.failRef));
    } CATCH {
        print(say(reg, n.failLeave), shortText(id));
        THROW_LAST;
    } END
}

// The wording matters beyond the log: say matches some texts as a whole. For a registry
// replication the text ecjfrepJobCompleteNotify err becomes ecjfregpJobSyncCompleteNotify err, so
// rewording one here can change what the registry replication prints.
const Notice kCompleteNotice = {u"rep: JobComplete received from dest - %s\n", "__ecjfrepJobCompleteNotify_s",
                                u"JobComplete ", "ecjfrepJobCompleteNotify err",
                                u"Leaving __ecjfrepJobCompleteNotify_s via THROW - %s\n", completeThread};
const Notice kSyncNotice = {u"rep: SyncComplete received from dest - %s\n", "__ecjfrepJobSyncCompleteNotify_s",
                            u"SyncComplete ", "ecjfrepJobSyncCompleteNotify err",
                            u"Leaving ecjfrepJobSyncCompleteNotify via THROW - %s \n", syncCompleteThread};

}  // namespace

// Runs on the source's server when the destination calls. The check comes before any lookup of a
// job; the session handle is not used, because the identity alone finds the half.
void __ecjfrepJobCompleteNotify_s(KRcsHandle, const KRecJobDescriptorStruct* id) {
    ecjc::initCheck();
    notice(id, kCompleteNotice, false);
}

void __ecjfrepJobSyncCompleteNotify_s(KRcsHandle, const KRecJobDescriptorStruct* id) {
    ecjc::initCheck();
    notice(id, kSyncNotice, false);
}

void __ecjfregpJobCompleteNotify_s(KRcsHandle, const KRecJobDescriptorStruct* id) {
    ecjc::initCheck();
    notice(id, kCompleteNotice, true);
}

void __ecjfregpJobSyncCompleteNotify_s(KRcsHandle, const KRecJobDescriptorStruct* id) {
    ecjc::initCheck();
    notice(id, kSyncNotice, true);
}

// The module entries of every job type's notices, set or cleared.
#define ECJF_ENTRIES(X)                                                                                   \
    X(__ecjfrepJobSyncCompleteNotify_s) X(__ecjfrepJobCompleteNotify_s) X(__ecjfrestJobCompleteNotify_s) \
        X(__ecjfrestJobCompleteNotify2_s) X(__ecjfregrJobCompleteNotify_s) X(__ecjfregrJobCompleteNotify2_s) \
            X(__ecjfregpJobSyncCompleteNotify_s) X(__ecjfregpJobCompleteNotify_s)

// Setting and clearing expand the same list, so a procedure added to it is covered by both.
void ecjfInitialize() {
#define ECJF_ENTRY_SET(e) csModuleEntries.e = e;
    ECJF_ENTRIES(ECJF_ENTRY_SET)
#undef ECJF_ENTRY_SET
}

// Null entries leave no pointer to these procedures in the module table after shutdown.
void ecjfDeinitialize() {
#define ECJF_ENTRY_CLEAR(e) csModuleEntries.e = nullptr;
    ECJF_ENTRIES(ECJF_ENTRY_CLEAR)
#undef ECJF_ENTRY_CLEAR
}

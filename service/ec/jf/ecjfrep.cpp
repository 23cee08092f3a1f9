// The replication job type's row of job functions (types 1 to 3): start,
// cancel, complete, expiry, parameter change, pause and resume, commit and
// log ready. The row copies nothing itself: its start hands the half's
// task to the task manager, whose callbacks (ecjfrepwait.cpp) carry the
// job on; errors go through the job error policy (ecjferr.cpp).
#include "service/ec/jf/ecjfrep.h"

#include "base/pi/pim.h"
#include "service/cs/cscall.h"
#include "service/cs/csprocs.h"
#include "service/cs/csthrottle.h"
#include "service/ec/jf/ecjfrows.h"
#include "service/ec/sm/ecsm.h"

using ecjc::print;
using ecjfrep::say;
using ecjc::printError;
using ecjc::shortText;
using ecjc::verbose;

namespace {

constexpr uint32_t kStatusRunning = 0x982E2401;
constexpr uint32_t kStatusRegistryRunning = 0x98281D0F;
// Recorded by a restarted source half in place of the job-started status.
constexpr uint32_t kStatusRestarted = 0x90242135;
constexpr uint32_t kErrorNotExternal = 0x90242155;
// The one error that ecjfrepJobComplete swallows, so that the job still reaches its completed
// state.
constexpr uint32_t kTaskManagerGone = 0x90261B03;

// Starts a source half's real task; test mode does not come here. The kind chooses the attached
// number, the status and the callback table, and the rest is common to both.
void sourceTaskStart(ecjcActiveJobDescriptor r, ecjfrepPrivateJobState* s) {
    if (ecjfrep::registry(r)) {
        gseaAttachNumber(KRgseaBytes64, 0);
        ecsmStatusSetNoLookup(r, kStatusRegistryRunning, FALSE);
        ecsmMainTypeSet(r, kStatusRegistryRunning);
    } else {
        gseaAttachNumber(KRgseaPercentComplete, 0);
        ecsmStatusSetNoLookup(r, kStatusRunning, FALSE);
        ecsmMainTypeSet(r, kStatusRunning);
    }
    // The pass begins here: the flag and the start time are set before the task starts, because
    // its callbacks carry the job on from then on.
    s->bSyncDone = FALSE;
    s->timePassStart = pidtTimeGet(nullptr);
    KRtmTaskIDStruct task = ecjfrep::taskOf(r);
    // If this throws, the lines below are skipped: the task is not marked active and the partner's
    // bandwidth is not set.
    tmSourceStart(&task, r, &ecjfrepCallbacksOf(r));
    s->bTaskActive = TRUE;
    const KRpsRepCommonParamsStruct& p = ecjfrep::common(r);
    csHandleBandwidthSet(r->hcsPartner, p.netPercent, p.netCapacity);
}

// The private state of a first start, or the one kept for a restart made
// ready for a new pass.
ecjfrepPrivateJobState* stateReady(ecjcActiveJobDescriptor r) {
    // Gives three outcomes: a restart gets its kept state reset for the new pass, a repeated first
    // start gets the state as it is, and otherwise a new one is made. The reset leaves bExpired
    // alone, so an expiry noted before the restart still counts after it.
    ecjfrepPrivateJobState* s = ecjfrep::state(r);
    if (r->bRestart && s) {
        s->bInError = FALSE;
        if (r->bSource) {
            // An event still set from the last pass would end the new pass's wait at once; bExit
            // is lowered for the same reason, since a cancel raises it.
            ecjfrep::eventsClear(s);
            s->bExit = FALSE;
        }
        s->bSyncDone = FALSE;
        return s;
    }
    if (s) return s;  // a start after a failed one keeps what it made
    s = new ecjfrepPrivateJobState;
    // The state is attached with its cleanup before the events are opened. If an opening throws,
    // the record already holds the state, and cleanup copes with the events that are still null.
    r->pPrivateJobState = s;
    r->pPrivateJobCleanup = ecjfrep::cleanup;
    // A destination half keeps null events, which is why the code that clears, closes or sets them
    // tests for null first.
    if (r->bSource) {
        s->hExitEvent = pismEventOpen(nullptr, FALSE, TRUE);
        s->hDestSyncCompleteEvent = pismEventOpen(nullptr, FALSE, TRUE);
        s->hDestCompleteEvent = pismEventOpen(nullptr, FALSE, TRUE);
    }
    if (verbose(1)) print(say(ecjfrep::registry(r), u"rep: Created private job state - %s\n"), shortText(r));
    return s;
}

}  // namespace

namespace ecjfrep {

void eventsClear(ecjfrepPrivateJobState* s) {
    for (__pismEvent e : {s->hExitEvent, s->hDestSyncCompleteEvent, s->hDestCompleteEvent})
        if (e) pismEventClear(e);
}

// Works on a state that is only partly built and does nothing without one. The test block belongs
// to the state and goes with it, its event first. Clearing the record's pointer makes a second
// call harmless and lets state() report that nothing is there.
void cleanup(ecjcActiveJobDescriptor r) {
    ecjfrepPrivateJobState* s = state(r);
    if (!s) return;
    for (__pismEvent e : {s->hExitEvent, s->hDestSyncCompleteEvent, s->hDestCompleteEvent})
        if (e) pismEventClose(e);
    if (s->pTestExec) {
        if (s->pTestExec->hEvent) pismEventClose(s->pTestExec->hEvent);
        delete s->pTestExec;
    }
    delete s;
    r->pPrivateJobState = nullptr;
}

}  // namespace ecjfrep

// Null means either that the half has no private state yet or that it has no test block.
ecjfTestExecInfo* ecjfrepTestExecGet(ecjcActiveJobDescriptor r) {
    ecjfrepPrivateJobState* s = ecjfrep::state(r);
    return s ? s->pTestExec : nullptr;
}

BOOLEAN ecjfrepSyncDoneGet(ecjcActiveJobDescriptor r) {
    ecjfrepPrivateJobState* s = ecjfrep::state(r);
    return s && s->bSyncDone ? TRUE : FALSE;
}

BOOLEAN ecjfrepJobCheckParams(KRpsJobParamsStruct*, KRoqRuleset) {
    if (verbose(2)) {
        print(u"Entering ecjfrepJobCheckParams\n");
        print(u"Leaving ecjfrepJobCheckParams....Noop\n");
    }
    return TRUE;
}

// Runs for first starts and restarts of both halves. A source starts its task, records a status
// and sets the job's state; a destination only prepares its task and leaves the state alone. An
// error is printed and thrown on to the caller.
void ecjfrepJobStart(ecjcActiveJobDescriptor r) {
    const bool reg = ecjfrep::registry(r);
    print(say(reg, u"rep: job start - %s\n"), shortText(r));
    // A registry replication starts its half in any state.
    if (!reg && r->jobState != KRecjcJobStateStarting && r->jobState != KRecjcJobStateRestarting) return;
    TRY {
        ecjfrepPrivateJobState* s = stateReady(r);
        const BOOLEAN testMode = ecjfTestModeGet();
        if (r->bSource) {
            // Has to come before the task starts, because the task manager reads this data from
            // the private state when it builds the source's parameters. For a registry replication
            // it stays zeroed.
            if (!reg) KRpsPolicyGetLastRunData_c(r->hcsPartner, r->PolicyID, &s->LastRunData);
            if (!testMode) {
                sourceTaskStart(r, s);
            } else {
                s->timePassStart = pidtTimeGet(nullptr);
                s->bSyncDone = FALSE;
                // The test thread outlives a restart, so only a first start creates one.
                if (!r->bRestart)
                    ecjfrep::testExecStart(r, say(reg, "ecjfrepJobStart - prevent testexec thread from going away"),
                                           say(reg, "ecjfrepJobStart err starting testexec thread"));
                s->bTaskActive = TRUE;
            }
            ecjc::attachJobName(r);
            if (r->bRestart)
                ecsmStatusSetNoLookup(r, kStatusRestarted, FALSE);
            else
                ecsmStatusSetNoLookup(r, ecjcStatusJobStarted, TRUE);
            // Set last, after the status is recorded. A source whose destination is paused goes
            // straight to paused instead of running.
            ecjcJobStateSet(r, r->bIsDestPaused ? KRecjcJobStatePaused : KRecjcJobStateRunning);
        } else {
            if (!testMode) {
                // The destination asks the journal whether a pause is in force for this store and
                // source, and keeps the answer in the record.
                r->bIsDestPaused = tmJournalPauseActive(ecjfrep::common(r).DestStore, r->jobHistDescriptor.sourceName);
                KRtmTaskIDStruct task = ecjfrep::taskOf(r);
                // Done at restarts too, unlike the test thread's start below.
                tmDestinationPrepare(&task, r, &ecjfrepCallbacksOf(r));
            } else if (!r->bRestart) {
                ecjfrep::testExecStart(r, say(reg, "ecjfrepJobStart - Dest prevent testexec thread from going away"),
                                       say(reg, "ecjfrepJobStart err starting Dest testexec thread"));
            }
            s->bTaskActive = TRUE;
        }
    } CATCH {
        printError(say(reg, u"ecjfrepJobStart failed"), CATCH_CODE);
        THROW_LAST;
    } END
}

// Only notes the expiry and may wake the waiting source; the job ends later, along its usual path.
// The result is FALSE in every case, so the caller is not told to expire the job.
BOOLEAN ecjfrepJobCheckExpire(ecjcActiveJobDescriptor r) {
    ecjfrepPrivateJobState* s = ecjfrep::state(r);
    if (!s) return FALSE;
    // Raised before the event is set, so that whoever the event wakes already finds it.
    s->bExpired = TRUE;
    const bool reg = ecjfrep::registry(r);
    // A job that goes on after its synchronization may be waiting and needs the wake-up. A scan
    // with interval 60 counts as repeating; with 0xFFFFFFFF it does not, and like a plain scan it
    // only gets the flag.
    const bool keepsGoing = reg || ecjfrep::jobType(r) == KRecjcDynamicReplicationType || ecjfrep::repeats(r);
    if (keepsGoing && s->bSyncDone && s->hDestSyncCompleteEvent) {
        if (verbose(1)) print(say(reg, u"rep: Set DestSyncComplete with bExpired=TRUE - %s\n"), shortText(r));
        pismEventSet(s->hDestSyncCompleteEvent);
    } else if (verbose(1)) {
        print(say(reg, u"rep: Expired, setting bExpired flag to be handled when sync done - %s\n"), shortText(r));
    }
    return FALSE;
}

void ecjfrepJobExpire(ecjcActiveJobDescriptor r) {
    const bool reg = ecjfrep::registry(r);
    print(say(reg, u"rep Expire. This routine should never be called!!!- %s \n"), shortText(r));
    if (reg) pitBreakpoint(pitBreakpointStackTrace);
}

// Stops whatever the half has running, then records the end. The stopping steps each swallow their
// own error, so one that fails does not keep the job from reaching the canceled state and leaving
// job control.
void ecjfrepJobCancel(ecjcActiveJobDescriptor r) {
    const bool reg = ecjfrep::registry(r);
    print(say(reg, u"rep: job cancel - %s\n"), shortText(r));
    TRY {
        ecjcJobStateSet(r, KRecjcJobStateCanceling);
        ecjfrepPrivateJobState* s = ecjfrep::state(r);
        bool testBlock = false;
        if (s && r->bSource && s->pWaitArg) {
            if (verbose(1)) print(say(reg, u"rep: SetEvent Exit (because of cancel) - %s\n"), shortText(r));
            // The flag goes up before the event, so the woken wait thread can see that it must
            // exit.
            s->bExit = TRUE;
            ecjc::eat(say(reg, u"ecjfrepJobCancel Call to set wait thread exit event threw...Continue anyway"),
                      [&] { pismEventSet(s->hExitEvent); });
        }
        if (s && s->pTestExec) {
            // A half with a test block has no task at the task manager, so waking its thread
            // replaces the task cancel and the bandwidth reset below.
            testBlock = true;
            ecjc::eat(say(reg, u"\tecjfrepJobCancel Call to set test exec thread exit event threw...Continue anyway"),
                      [&] { pismEventSet(s->pTestExec->hEvent); });
            s->bTaskActive = FALSE;
        }
        if (!testBlock) {
            // ecjfrepJobComplete and an earlier cancel lower this flag, which avoids canceling a
            // task that is already finished.
            if (s && s->bTaskActive) {
                KRtmTaskIDStruct task = ecjfrep::taskOf(r);
                ecjc::eat(say(reg, u"ecjfrepJobCancel Call to tmcancel threw...Continue anyway"), [&] { tmCancel(&task); });
                s->bTaskActive = FALSE;
            }
            if (r->bSource && r->hcsPartner)
                ecjc::eat(say(reg, u"\tecjfrepJobCancel Call to csHandleBandwidthClear threw...Continue anyway"),
                          [&] { csHandleBandwidthReset(r->hcsPartner); });
        }
        if (r->bSource && !r->bRestart)
            ecjc::eat(say(reg, u"\tecjfrepJobCancel Call to ecsmStatusSetNoLookup threw...Continue anyway"), [&] {
                // Only a source that is not restarting gets here: the destination stays silent,
                // and a job stopped in order to start again is not reported as canceled.
                ecjc::attachJobName(r);
                ecsmStatusSetNoLookup(r, ecjcStatusJobCanceled, TRUE);
            });
        ecjcJobStateSet(r, KRecjcJobStateCanceled);
    } CATCH {
        printError(say(reg, u"ecjfrepJobCancel failed"), CATCH_CODE);
        THROW_LAST;
    } END
    print(say(reg, u"ecjfrepJobCancel: Job has been canceled - %s \n"), shortText(r));
    // Comes last, after the print that still reads the record; r is not used after this call.
    ecjcJobIsGone(r);
}

// Unlike ecjfrepJobCancel, this sets no state, records no status and does not report the job gone;
// it only stops the thread or the task.
void ecjfrepJobCancelAtDeinit(ecjcActiveJobDescriptor r) {
    const bool reg = ecjfrep::registry(r);
    print(say(reg, u"rep: job cancel at deinit - %s\n"), shortText(r));
    // A source half is not expected here. The stack trace marks the case, and the cancel then goes
    // on as for a destination.
    if (r->bSource) pitBreakpoint(pitBreakpointStackTrace);
    ecjfrepPrivateJobState* s = ecjfrep::state(r);
    if (s && s->pTestExec) {
        // No task: the test thread ends once it finds the record gone.
        pismEventSet(s->pTestExec->hEvent);
        return;
    }
    KRtmTaskIDStruct task = ecjfrep::taskOf(r);
    ecjc::eat(say(reg, u"ecjfrepJobCancelAtDeinit Call to tmcancel threw"), [&] { tmCancel(&task); });
}

// Returns TRUE when the change needs a restart. A new bandwidth alone does not: it is set on the
// partner's handle at once. When a replication does restart, sourceTaskStart sets the bandwidth
// instead. A destination, or a call without previous parameters, compares nothing and returns
// FALSE.
BOOLEAN ecjfrepJobParameterChange(ecjcActiveJobDescriptor r, KRpsJobParamsStruct* previous) {
    const bool reg = ecjfrep::registry(r);
    print(say(reg, u"Entering ecjfrepJobParameterChange - %s\n"), shortText(r));
    BOOLEAN restart = FALSE;
    if (r->bSource && previous) {
        const KRpsRepCommonParamsStruct& now = ecjfrep::common(r);
        const KRpsRepCommonParamsStruct& was = previous->U.scanIntRep.common;
        // The flag with value 4 may change without a restart. Flags going from 1 to 5 differ by 4,
        // which the mask removes; from 1 to 3 they differ by 2, which forces one.
        restart = now.hoursBetweenCommit != was.hoursBetweenCommit || now.DestStore != was.DestStore ||
                          now.setting != was.setting || ((now.Flags ^ was.Flags) & ~4u) != 0
                      ? TRUE
                      : FALSE;
        // A registry replication takes the new bandwidth even into a restart.
        if ((!restart || reg) && (now.netPercent != was.netPercent || now.netCapacity != was.netCapacity) &&
            r->hcsPartner)
            csHandleBandwidthSet(r->hcsPartner, now.netPercent, now.netCapacity);
    }
    print(say(reg, u"Leaving ecjfrepJobParameterChange - %s \n"), shortText(r));
    return restart;
}

namespace {

// Passes through the in-between state to the final one with no work between them. If the first
// change throws, the second is not tried, the leaving text is not printed, and the error goes on
// to the caller.
void stateStep(ecjcActiveJobDescriptor r, const char16_t* enter, const char16_t* leave, const char16_t* failed,
               KRecjcJobState first, KRecjcJobState then) {
    print(enter);
    TRY {
        ecjcJobStateSet(r, first);
        ecjcJobStateSet(r, then);
    } CATCH {
        print(failed);
        THROW_LAST;
    } END
    print(leave);
}

}  // namespace

// Changes the job's state only; the task is not touched here.
void ecjfrepJobPause(ecjcActiveJobDescriptor r) {
    stateStep(r, u"Entering ecjfrepJobPause\n", u"Leaving ecjfrepJobPause\n", u"ecjfrepJobPause: caught error\n",
              KRecjcJobStatePausing, KRecjcJobStatePaused);
}

void ecjfrepJobResume(ecjcActiveJobDescriptor r) {
    stateStep(r, u"Entering ecjfrepJobResume\n", u"Leaving ecjfrepJobResume\n", u"ecjfrepJobResume: caught error\n",
              KRecjcJobStateResuming, KRecjcJobStateRunning);
}

// Allowed only for a job whose setting is external. For others the job name is attached first, so
// that it accompanies the error, which the CATCH below prints and throws on.
void ecjfrepJobCommit(ecjcActiveJobDescriptor r) {
    print(u"rep: Commit - %s\n", shortText(r));
    TRY {
        if (ecjfrep::common(r).setting != KRpsXActionSettingExternal) {
            ecjc::attachJobName(r);
            THROW(kErrorNotExternal);
        }
        KRtmTaskIDStruct task = ecjfrep::taskOf(r);
        tmCommit(&task);
    } CATCH {
        printError(u"ecjfrepJobCommit", CATCH_CODE);
        THROW_LAST;
    } END
}

void ecjfrepJobComplete(ecjcActiveJobDescriptor r) {
    const bool reg = ecjfrep::registry(r);
    TRY {
        ecjcJobStateSet(r, KRecjcJobStateCompleting);
        ecjfrepPrivateJobState* s = ecjfrep::state(r);
        if (s) {
            // Lowered first, so that a cancel arriving later does not try to cancel the finished
            // task.
            s->bTaskActive = FALSE;
            if (ecjfTestModeGet() && s->pTestExec)
                ecjc::eat(say(reg, u"\tecjfrepJobComplete Call to set test exec thread exit event threw...Continue anyway"), [&] {
                    // A cancel sets the same event without this flag, so the flag is what tells
                    // the test thread that the job completed. It must be up before the event wakes
                    // the thread.
                    s->pTestExec->bComplete = TRUE;
                    pismEventSet(s->pTestExec->hEvent);
                });
        }
    } CATCH {
        if (CATCH_CODE != kTaskManagerGone) {
            printError(say(reg, u"ecjfrepJobComplete"), CATCH_CODE);
            THROW_LAST;
        }
    } END
    ecjcJobStateSet(r, KRecjcJobStateCompleted);
    print(say(reg, u"rep: Job has completed - %s\n"), shortText(r));
    ecjcJobIsGone(r);
}

// Passes the notice to the destination's task, whose ID is built from the record's job descriptor
// and instance. There is no TRY here, so an error goes straight to the caller.
void ecjfrepJobLogReady(ecjcActiveJobDescriptor r) {
    if (verbose(1)) print(say(ecjfrep::registry(r), u"rep: JobLogReady - %s\n"), shortText(r));
    KRtmTaskIDStruct task = ecjfrep::taskOf(r);
    tmDestLogReady(&task);
}

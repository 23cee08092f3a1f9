// The media compaction job type (type 9): a direct job that wraps the
// media-set manager's compaction. The start hands the job's identity and
// two callbacks to the manager, whose thread reports the end and its
// errors; only job control's shut-down or the job's own callbacks may
// cancel it. In test mode a test thread stands in for the manager.
#include <utility>

#include "base/pi/pit.h"
#include "platform/text/krfmt.h"
#include "service/ec/jc/ecjc_internal.h"
#include "service/ec/jf/ecjfhalf.h"
#include "service/ec/jf/ecjfrows.h"
#include "service/ec/sm/ecsm.h"
#include "service/pm/ms/pmms.h"

using ecjc::print;
using ecjc::printError;
using ecjc::shortText;
using ecjc::verbose;

namespace {

constexpr uint32_t kStatusProgress = 0x98342C0E;
// With the 100 ms delay per round, the error callback waits about 12 seconds (120 * 100 ms) for a
// start to finish.
constexpr int kStartWaitSteps = 120;  // of 100 ms

// Made afresh by each start, so bCancelRequested begins as FALSE for every run. cancelOwn sets it
// and ecjfmcJobCancel reads it; nothing sets it back during a run.
struct __ecjfmcJobInfo {
    ecjfTestExecInfo* pTestExec = nullptr;
    BOOLEAN bCancelRequested = FALSE;
};

// Returns null for a record of another job type, whose private state has a different layout, and
// the callers treat that like a record without state.
__ecjfmcJobInfo* state(ecjcActiveJobDescriptor r) {
    return r->jobHistDescriptor.jobParams.jobtype == KRecjcMediaCompactType
               ? static_cast<__ecjfmcJobInfo*>(r->pPrivateJobState)
               : nullptr;
}

// Runs from the record's cleanup pointer and at the top of ecjfmcJobStart, so it must cope with a
// record that has no state. An error from closing the event is swallowed, otherwise the block and
// the state would not be freed.
void ecjfmcJobCleanup(ecjcActiveJobDescriptor r) {
    __ecjfmcJobInfo* s = static_cast<__ecjfmcJobInfo*>(r->pPrivateJobState);
    if (!s) return;
    if (s->pTestExec) {
        ecjc::eat(u"", [&] {
            if (s->pTestExec->hEvent) pismEventClose(s->pTestExec->hEvent);
        });
        delete s->pTestExec;
    }
    delete s;
    r->pPrivateJobState = nullptr;
}

// Exactly these two codes let the compaction go on; there is no test by facility as in the import
// job, so any other code cancels the job.
bool continuable(uint32_t code) { return code == 0x9024212A || code == 0x9024212E; }

// The job's own cancel (the record locked by the caller).
void cancelOwn(ecjcActiveJobDescriptor r) {
    // The flag must be set before the call: without it ecjfmcJobCancel throws
    // ecjcErrorNoUserCancel, unless a shut-down is pending.
    if (__ecjfmcJobInfo* s = state(r)) s->bCancelRequested = TRUE;
    ecjfmcJobCancel(r);
}

// The flag is true because the completion callback leaves the state alone and the thread has to
// set Completing itself. The fallback is cancelOwn, since a plain ecjfmcJobCancel would be refused
// here.
void completeThread(ecjcActiveJobDescriptor r) { ecjfCompleteThreadRun(r, u"__ecjfmcJobCompleteThread", true, cancelOwn); }

// Given to the manager by address, so it has to outlive the call that starts the compaction.
const ecjfJobCallbackTable compactionCallbacks = {ecjfmcJobCompleteCallback, ecjfmcJobErrorCallback};

}  // namespace

ecjfTestExecInfo* ecjfmcTestExecGet(ecjcActiveJobDescriptor r) {
    __ecjfmcJobInfo* s = state(r);
    return s ? s->pTestExec : nullptr;
}

BOOLEAN ecjfmcJobCheckParams(KRpsJobParamsStruct*, KRoqRuleset) {
    if (verbose(3)) {
        print(u"Entering ecjfmcJobCheckParams\n");
        print(u"Leaving ecjfmcJobCheckParams....Noop\n");
    }
    return TRUE;
}

// The statuses are posted before the manager or the test thread starts, so they precede whatever
// the callbacks report. Running is set last; an error that arrives while the state is still
// Starting waits in the error callback. The test thread is started with endOnCancel true, so the
// event set by ecjfmcJobCancel ends it.
void ecjfmcJobStart(ecjcActiveJobDescriptor r) {
    print(u"Entering ecjfmcJobStart - %s \n", shortText(r));
    // A start in any other state does nothing and reports no error, which leaves the private state
    // of a running job untouched.
    if (r->jobState != KRecjcJobStateStarting && r->jobState != KRecjcJobStateRestarting) return;
    TRY {
        if (r->pPrivateJobCleanup) r->pPrivateJobCleanup(r);
        auto* s = new __ecjfmcJobInfo;
        r->pPrivateJobState = s;
        r->pPrivateJobCleanup = ecjfmcJobCleanup;
        ecjc::attachJobName(r);
        ecsmStatusSetNoLookup(r, ecjcStatusJobStarted, TRUE);
        gseaAttachNumber(KRgseaPercentComplete, 0);
        ecsmStatusSetNoLookup(r, kStatusProgress, FALSE);
        ecsmMainTypeSet(r, kStatusProgress);
        if (ecjfTestModeGet())
            ecjfTestExecPlayStart(r, s->pTestExec, u"Media Compaction Test job exec",
                                  {u"__ecjfmcTestJobExecThread", ecjfmcJobCompleteCallback, ecjfmcJobErrorCallback,
                                   true},
                                  "ecjfmcJobStart - prevent testexec thread from going away",
                                  "ecjfmcJobStart err starting testexec thread");
        else
            pmmsMediaCompactStart(&r->jobHistDescriptor.jobDesc, &compactionCallbacks);
        ecjcJobStateSet(r, KRecjcJobStateRunning);
    } CATCH {
        printError(u"ecjfmcJobStart failed", CATCH_CODE);
        THROW_LAST;
    } END
    print(u"Leaving ecjfmcJobStart - %s \n", shortText(r));
}

BOOLEAN ecjfmcJobCheckExpire(ecjcActiveJobDescriptor) { return FALSE; }

// Not expected, because the expiry check above always answers FALSE; a call stops at a breakpoint
// and changes no state.
void ecjfmcJobExpire(ecjcActiveJobDescriptor r) {
    print(u"Entering ecjfmcJobExpire Should not be called!!! - %s \n", shortText(r));
    pitBreakpoint(pitBreakpointStackTrace);
    print(u"Leaving ecjfmcJobExpire - %s \n", shortText(r));
}

// A change of parameters is not expected for this direct job. After the breakpoint the answer is
// FALSE, so no restart is asked for.
BOOLEAN ecjfmcJobParameterChange(ecjcActiveJobDescriptor r, KRpsJobParamsStruct*) {
    print(u"Entering ecjfmcJobParameterChange: Should not have been called!! - %s \n", shortText(r));
    pitBreakpoint(pitBreakpointStackTrace);
    print(u"Leaving ecjfmcJobParameterChange - %s \n", shortText(r));
    return FALSE;
}

// The refusal comes before any change of state, so a user's cancel leaves the job running as it
// was. Once allowed, Canceling is set first, which makes the error callback ignore what the
// manager reports while stopping. Failures to signal the test thread or to stop the manager are
// traced and the cancel continues; any other error is rethrown.
void ecjfmcJobCancel(ecjcActiveJobDescriptor r) {
    print(u"Entering ecjfmcJobCancel - %s \n", shortText(r));
    TRY {
        __ecjfmcJobInfo* s = state(r);
        if (!ecjfShutdownPendingGet() && !(s && s->bCancelRequested)) {
            // Attached before the throw so that the error names the job that refused the cancel.
            ecjc::attachJobName(r);
            THROW(ecjcErrorNoUserCancel);
        }
        ecjcJobStateSet(r, KRecjcJobStateCanceling);
        if (s && s->pTestExec)
            ecjc::eat(u"\tecjfmcJobCancel Call to set testexec thread exit event threw...Continue anyway",
                      [&] { pismEventSet(s->pTestExec->hEvent); });
        TRY {
            pmmsMediaCompactCancel();
        } CATCH {
            printError(kr::format(u"ecjfmcJobCancel pmmsMediaCopmpactCancel THREW continuing...- %s \n", shortText(r))
                           .c_str(),
                       CATCH_CODE);
        } END
        ecjc::attachJobName(r);
        ecsmStatusSetNoLookup(r, ecjcStatusJobCanceled, TRUE);
        ecjcJobStateSet(r, KRecjcJobStateCanceled);
        print(u"ecjfmcJobCancel: Job has been canceled - %s \n", shortText(r));
        ecjcJobIsGone(r);
    } CATCH {
        printError(u"ecjfmcJobCancel failed", CATCH_CODE);
        THROW_LAST;
    } END
    print(u"Leaving ecjfmcJobCancel - %s \n", shortText(r));
}

void ecjfmcJobComplete(ecjcActiveJobDescriptor r) {
    print(u"Entering ecjfmcJobComplete - %s \n", shortText(r));
    TRY {
        if (__ecjfmcJobInfo* s = state(r); s && s->pTestExec && ecjfTestModeGet())
            ecjc::eat(u"\tecjfmcJobComplete Call to set testexec thread exit event threw...Continue anyway", [&] {
                // Must come before the event is set, so that the woken test thread finds the flag
                // in place.
                s->pTestExec->bComplete = TRUE;
                pismEventSet(s->pTestExec->hEvent);
            });
        ecjcJobStateSet(r, KRecjcJobStateCompleted);
        print(u"ecjfmcJobComplete: Job has completed - %s \n", shortText(r));
        ecjcJobIsGone(r);
    } CATCH {
        printError(u"ecjfmcJobComplete", CATCH_CODE);
        THROW_LAST;
    } END
    print(u"Leaving ecjfmcJobComplete - %s \n", shortText(r));
}

// Takes a reference without the lock and passes it to the completion thread, so the manager's
// thread does not wait for the end of the job. The thread's name is built in a statement of its
// own because it needs r, which std::exchange empties while the arguments are evaluated. Errors
// are rethrown to the caller.
void ecjfmcJobCompleteCallback(const KRecJobDescriptorStruct* id) {
    print(u"ecjfmcJobCompleteCallback: media compaction job completed from PMMS - %s\n", shortText(*id));
    ecjcActiveJobDescriptor r = nullptr;
    TRY {
        r = __ecjcFindActiveJobDesc(id, FALSE, FALSE, "ecjfmcJobCompleteCallback");
        if (!r) THROW(ecjcErrorNoActiveJob);
        // The thread takes over the reference.
        const std::u16string name = shortText(r) + u" Complete";
        ecjc::threadStart(name, std::exchange(r, nullptr), completeThread,
                          "ecjfmcJobCompleteCallback err starting source wait thread");
    } CATCH {
        printError(u"ecjfmcJobCompleteCallback failed", CATCH_CODE);
        THROW_LAST;
    } END
}

// Works with the record locked, unlike the completion callback. Errors of an ending job are
// ignored, continuable ones become a status, and others are recorded and cancel the job right here
// on the reporting thread. A failure inside the callback is handled in the CATCH and not passed on
// to the manager.
void ecjfmcJobErrorCallback(const KRecJobDescriptorStruct* id, uint32_t code, __gseaInfo* info) {
    if (__ecjcGlobal.screen) gseaErrorStringPrint(u"ecjfmcJobErrorCallback", code, info, __ecjcGlobal.screen);
    ecjcActiveJobDescriptor r = nullptr;
    TRY {
        r = __ecjcFindActiveJobDesc(id, TRUE, FALSE, "ecjfmcJobErrorCallback");
        if (!r) THROW(ecjcErrorNoActiveJob);
        print(u"ecjfmcJobErrorCallback: Error reported for job - %s\n", shortText(*id));
        bool report = true;
        if (r->jobState == KRecjcJobStateStarting) {
            print(u"ecjfmcJobErrorCallback: Job not yet started.  Waiting to report error - %s \n", shortText(*id));
            for (int step = 0; step < kStartWaitSteps && r->jobState == KRecjcJobStateStarting; ++step) {
                // The lock is released for each pause so that the starting side can get it and
                // finish. The record may go away meanwhile, hence the new lookup in each round.
                // With r emptied first, an error during the pause or the lookup does not lead to a
                // second unlock.
                ecjcActiveJobDescUnlock(std::exchange(r, nullptr), "ecjfmcJobErrorCallback not yet started wait loop");
                pitDelay(100);
                r = __ecjcFindActiveJobDesc(id, TRUE, FALSE, "ecjfmcJobErrorCallback-2");
                if (!r) THROW(ecjcErrorNoActiveJob);
            }
            if (r->jobState == KRecjcJobStateStarting) {
                print(u"ecjfmcJobErrorCallback: Job still starting.  Wait period has expired.  Killing the job... - %s \n",
                      shortText(*id));
                // Called with the lock held, as cancelOwn requires; the reported error itself is
                // not recorded in this case.
                cancelOwn(r);
                ecjcActiveJobDescUnlock(std::exchange(r, nullptr), "ecjfmcJobErrorCallback return from wait period expired");
                // The record has been unlocked and r is null, so both branches below must be
                // skipped.
                report = false;
            } else {
                print(u"ecjfmcJobErrorCallback: Job done starting.  Reporting error... - %s \n", shortText(*id));
            }
        }
        if (report && ecjfJobEnding(r->jobState)) {
            print(u"ecjfmcJobErrorCallback: Job in the process of terminating. Ignoring error. - %s \n", shortText(*id));
            ecjcActiveJobDescUnlock(std::exchange(r, nullptr), "ecjfmcJobErrorCallback return ignoring error");
        } else if (report) {
            if (continuable(code)) {
                print(u"ecjfmcJobErrorCallback: Got a continuable error. Processing...   - %s \n", shortText(*id));
                // Makes the reported error's details the current ones of this thread before the
                // status is set.
                if (info) *gseaThreadEASInfoGet() = *info;
                ecsmStatusSetNoLookup(r, code, FALSE);
            } else {
                print(u"ecjfmcJobErrorCallback: Got a fatal error canceling the job  - %s \n", shortText(*id));
                if (info) *gseaThreadEASInfoGet() = *info;
                // The status below is the general fatal one, so the reported code travels with it
                // as an attached number.
                gseaAttachNumber(KRgseaKRError, code, gseaAllowMultiple);
                ecjc::attachJobName(r);
                ecsmStatusSetNoLookup(r, ecjcStatusJobFatal, TRUE);
                cancelOwn(r);
            }
            ecjcActiveJobDescUnlock(std::exchange(r, nullptr), "ecjfmcJobErrorCallback success");
        }
        print(u"Leaving ecjfmcJobErrorCallback - %s \n", shortText(*id));
    } CATCH {
        const uint32_t failure = CATCH_CODE;
        printError(u"ecjfmcJobErrorCallback failed", failure);
        if (r) {
            // Swallows a second failure, so that the unlock after it is reached in any case.
            ecjc::eat(u"", [&] {
                ecjc::attachJobName(r);
                gseaAttachNumber(KRgseaKRError, failure, gseaAllowMultiple);
                ecsmStatusSetNoLookup(nullptr, ecjcStatusCompleteFailed, TRUE);
                // Judged by the failure that occurred in here, not by the code first reported: a
                // continuable one leaves the job running.
                if (!continuable(failure)) cancelOwn(r);
            });
            ecjcActiveJobDescUnlock(r, "ecjfmcJobErrorCallback err AJD locked");
        }
    } END
}

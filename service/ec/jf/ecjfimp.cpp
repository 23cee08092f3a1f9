// The import job type (type 8): a tape import run as a job. The start
// hands the work to the import of disaster recovery, which reports back
// through two callbacks on its own threads: the end of the import, and
// each error. The job turns them into states, statuses and its end.
#include "base/pi/pit.h"
#include "platform/text/krfmt.h"
#include "service/ec/jc/ecjc_internal.h"
#include "service/ec/jf/ecjfrows.h"
#include "service/ec/sm/ecsm.h"
#include "service/pm/dr/pmdr.h"
#include "service/ec/jf/ecjfhalf.h"

using ecjc::print;
using ecjc::printError;
using ecjc::shortText;
using ecjc::verbose;

namespace {

constexpr uint32_t kStatusRunning = 0x98342C11;
// Times the 100 ms delay in the error callback's loop, this bounds the wait for a starting job at
// about 12 seconds (120 * 100 ms).
constexpr int kStartWaitSteps = 120;  // of 100 ms

// One per run of the job: ecjfimpJobStart creates it and hangs it on the record, cleanup frees it.
// pTestExec stays null unless the run began in test mode.
struct ImpState {
    ecjfTestExecInfo* pTestExec = nullptr;
};

ImpState* state(ecjcActiveJobDescriptor r) { return static_cast<ImpState*>(r->pPrivateJobState); }

// Registered on the record as its cleanup, and also called by ecjfimpJobStart to clear the state
// of an earlier run. It therefore accepts a record without state, and nulls the pointer at the end
// so that a second call finds nothing to free.
void cleanup(ecjcActiveJobDescriptor r) {
    ImpState* s = state(r);
    if (!s) return;
    if (s->pTestExec) {
        // The event handle lives in the block, so it must be closed before the block is deleted.
        if (s->pTestExec->hEvent) pismEventClose(s->pTestExec->hEvent);
        delete s->pTestExec;
    }
    delete s;
    r->pPrivateJobState = nullptr;
}

// Decides whether the import goes on after an error. The mask keeps bits 16 to 22: 0x98342C11
// gives 0x340000 and is continuable, 0x9000080C gives 0 and is fatal. 0x9024212A gives 0x240000,
// which matches neither facility, so it and 0x9024212E are let through by their full codes.
bool continuable(uint32_t code) {
    const uint32_t facility = code & 0x7F0000;
    return facility == 0x090000 || facility == 0x340000 || code == 0x9024212A || code == 0x9024212E;
}

// Thread body that owns one reference on the record, taken over from the error callback. The
// cancel runs under the record's lock, which is released on both the normal and the failing path;
// a failure to get the lock skips the unlock. Errors end here in a trace, as a thread has no
// caller to pass them to, and the reference is dropped last in either case.
void cancelThread(ecjcActiveJobDescriptor r) {
    print(u"Entering __ecjfimpJobCancelThread for - %s\n", shortText(r));
    TRY {
        ecjcActiveJobDescLock(r, "__ecjfimpJobCancelThread", FALSE);
        TRY {
            ecjfimpJobCancel(r);
        } CATCH {
            ecjc::ErrorInfoKeep keep;
            ecjcActiveJobDescUnlock(r, "__ecjfimpJobCancelThread");
            THROW_LAST;
        } END
        ecjcActiveJobDescUnlock(r, "__ecjfimpJobCancelThread");
    } CATCH {
        printError(kr::format(u"__ecjfimpJobCancelThread THROW - %s", shortText(r)).c_str(), CATCH_CODE);
    } END
    ecjcActiveJobDescDereference(r, "__ecjfimpJobCancelThread");
}

// The flag is false because ecjfimpJobCompleteCallback has already set Completing before it starts
// this thread. If the completion fails, the job is ended through ecjfimpJobCancel instead.
void completeThread(ecjcActiveJobDescriptor r) { ecjfCompleteThreadRun(r, u"__ecjfimpJobCompleteThread", false, ecjfimpJobCancel); }

// The test thread drives the same two callbacks as the real import. Completion is wrapped because
// ecjfimpJobCompleteCallback rethrows its errors, which must not escape into the test thread; the
// error callback catches its own and is passed bare.
void testExecStart(ecjcActiveJobDescriptor r, ImpState* s) {
    ecjfTestExecPlayStart(r, s->pTestExec, u"Import test exec - " + shortText(r),
                          {u"__ecjfimpTestJobExecThread",
                           [](const KRecJobDescriptorStruct* id) {
                               ecjc::eat(u"", [&] { ecjfimpJobCompleteCallback(id); });
                           },
                           ecjfimpJobErrorCallback},
                          "ecjfimpJobStart - prevent testexec thread from going away",
                          "ecjfimpJobStart err starting testexec thread");
}

// At namespace scope so that the address given to pmdrImportStart stays valid after
// ecjfimpJobStart has returned, when the import's threads call back.
const ecjfJobCallbackTable importCallbacks = {ecjfimpJobCompleteCallback, ecjfimpJobErrorCallback};

// The import's running status and main type (main type only where the
// log is: on the source half).
void runningStatus(ecjcActiveJobDescriptor r) {
    // The percentage has to be attached before the status is set, so that it is there for that
    // status to carry.
    gseaAttachNumber(KRgseaPercentComplete, 0);
    ecsmStatusSetNoLookup(r, kStatusRunning, FALSE);
    if (r->bSource) ecsmMainTypeSet(r, kStatusRunning);
}

void startedStatus(ecjcActiveJobDescriptor r) {
    ecjc::attachJobName(r);
    ecsmStatusSetNoLookup(r, ecjcStatusJobStarted, TRUE);
}

}  // namespace

// The job type is tested before the cast, because pPrivateJobState is untyped and holds another
// structure for another job type. Null also means that no state exists or that the run is not a
// test.
ecjfTestExecInfo* ecjfimpTestExecGet(ecjcActiveJobDescriptor r) {
    ImpState* s = r->jobHistDescriptor.jobParams.jobtype == KRecjcImportType ? state(r) : nullptr;
    return s ? s->pTestExec : nullptr;
}

// Accepts whatever parameters it is given; the body only traces.
BOOLEAN ecjfimpJobCheckParams(KRpsJobParamsStruct*, KRoqRuleset) {
    if (verbose(2)) {
        print(u"Entering ecjfimpJobCheckParams.\n");
        print(u"Leaving ecjfimpJobCheckParams.\n");
    }
    return TRUE;
}

// The new state is hung on the record before the import or test thread is started, since callbacks
// may come in from then on. Running is set only after that start has succeeded; until then the
// error callback drops continuable errors and makes fatal ones wait. When a step throws, the state
// stays on the record with its cleanup registered, and the error passes to the caller.
void ecjfimpJobStart(ecjcActiveJobDescriptor r) {
    print(u"Entering ecjfimpJobStart - %s \n", shortText(r));
    TRY {
        if (r->pPrivateJobCleanup) r->pPrivateJobCleanup(r);
        auto* s = new ImpState;
        r->pPrivateJobState = s;
        r->pPrivateJobCleanup = cleanup;
        // A destination half's statuses go to its source over the session
        // that the starting side may hold for a call waiting on this very
        // start (a policy's job services ask the source to start the job
        // and wait): sent now they would wait for that call and the call
        // for them. They go once the start is confirmed (JobLogReady).
        if (r->bSource) runningStatus(r);
        if (!ecjfTestModeGet())
            pmdrImportStart(&r->jobHistDescriptor.jobDesc, &r->jobHistDescriptor.jobParams, &importCallbacks);
        else
            testExecStart(r, s);
        ecjcJobStateSet(r, KRecjcJobStateRunning);
        if (r->bSource) startedStatus(r);
    } CATCH {
        printError(u"ecjfimpJobStart failed", CATCH_CODE);
        THROW_LAST;
    } END
    print(u"Leaving ecjfimpJobStart - %s \n", shortText(r));
}

// Posts, for a destination half, the two statuses that ecjfimpJobStart held back, in the same
// order. The source half returns at once because it has posted them already and would otherwise
// log them twice.
void ecjfimpJobLogReady(ecjcActiveJobDescriptor r) {
    if (r->bSource) return;
    runningStatus(r);
    startedStatus(r);
}

BOOLEAN ecjfimpJobCheckExpire(ecjcActiveJobDescriptor) { return FALSE; }

// Not expected to run, as the check above never reports an import as due; a call stops at a
// breakpoint.
void ecjfimpJobExpire(ecjcActiveJobDescriptor) { pitBreakpoint(pitBreakpointStackTrace); }

// The caller holds the record's lock, as cancelThread does. Canceling is set first so that errors
// the import reports while it is being stopped are ignored by the error callback. A failure to
// signal the test thread or to stop the import is only traced, and the job still reaches Canceled.
// A failing status or state change is passed on, and then ecjcJobIsGone is not reached.
void ecjfimpJobCancel(ecjcActiveJobDescriptor r) {
    print(u"Entering ecjfimpJobCancel - %s \n", shortText(r));
    TRY {
        ecjcJobStateSet(r, KRecjcJobStateCanceling);
        if (ImpState* s = state(r); s && s->pTestExec)
            ecjc::eat(u"\tecjfimpJobCancel Call to set testexec thread exit event threw...Continue anyway",
                      [&] { pismEventSet(s->pTestExec->hEvent); });
        TRY {
            pmdrImportCancel(&r->jobHistDescriptor.jobDesc);
        } CATCH {
            printError(kr::format(u"ecjfimpJobCancel pmdrImportCancel THREW continuing...- %s \n", shortText(r)).c_str(),
                       CATCH_CODE);
        } END
        ecjc::attachJobName(r);
        ecsmStatusSetNoLookup(r, ecjcStatusJobCanceled, TRUE);
        ecjcJobStateSet(r, KRecjcJobStateCanceled);
    } CATCH {
        printError(u"ecjfimpJobCancel failed", CATCH_CODE);
        THROW_LAST;
    } END
    ecjcJobIsGone(r);
    print(u"Leaving ecjfimpJobCancel - %s \n", shortText(r));
}

BOOLEAN ecjfimpJobParameterChange(ecjcActiveJobDescriptor r, KRpsJobParamsStruct* previous) {
    print(u"Entering ecjfimpJobParameterChange - %s \n", shortText(r));
    const KRpsImportParams& now = r->jobHistDescriptor.jobParams.U.import;
    // A restart is asked for only when the import type or the tape differs; with the same Type, a
    // TapeID going from 5 to 7 gives TRUE. Without previous parameters there is nothing to compare
    // and the answer is FALSE.
    const BOOLEAN restart =
        previous && (now.Type != previous->U.import.Type || now.TapeID != previous->U.import.TapeID) ? TRUE : FALSE;
    print(u"Leaving ecjfimpJobParameterChange - %s \n", shortText(r));
    return restart;
}

void ecjfimpJobComplete(ecjcActiveJobDescriptor r) {
    print(u"Entering ecjfimpJobComplete - %s \n", shortText(r));
    TRY {
        if (ImpState* s = state(r); s && s->pTestExec && ecjfTestModeGet())
            ecjc::eat(u"\tecjfimpJobComplete Call to set testexec thread exit event threw...Continue anyway", [&] {
                // Set before the event, so that the thread it wakes already sees the job as
                // complete.
                s->pTestExec->bComplete = TRUE;
                pismEventSet(s->pTestExec->hEvent);
            });
        ecjcJobStateSet(r, KRecjcJobStateCompleted);
        ecjcJobIsGone(r);
    } CATCH {
        printError(u"ecjfimpJobComplete", CATCH_CODE);
        THROW_LAST;
    } END
    print(u"Leaving ecjfimpJobComplete - %s \n", shortText(r));
}

// Called on the import's thread, so the completion itself is handed to a thread of its own. The
// record is found locked and set to Completing before that thread starts, which makes later error
// reports be ignored. The thread gets an extra reference, separate from the lock held here. The
// pointer is emptied before the unlock so that the CATCH cannot unlock a second time.
void ecjfimpJobCompleteCallback(const KRecJobDescriptorStruct* id) {
    print(u"ecjfimpJobCompleteCallback: import job completed from PMMS - %s\n", shortText(*id));
    ecjcActiveJobDescriptor r = nullptr;
    TRY {
        r = __ecjcFindActiveJobDesc(id, TRUE, FALSE, "ecjfimpJobCompleteCallback");
        ecjcJobStateSet(r, KRecjcJobStateCompleting);
        ecjcActiveJobDescReference(r, "ecjfimpJobCompleteCallback prepare to create wait thread on src");
        ecjc::threadStart(shortText(r) + u" Complete", r, completeThread,
                          "ecjfimpJobCompleteCallback err starting source wait thread");
        ecjcActiveJobDescUnlock(std::exchange(r, nullptr), "ecjfimpJobCompleteCallback success");
    } CATCH {
        printError(u"ecjfimpJobCompleteCallback failed", CATCH_CODE);
        if (r) ecjcActiveJobDescUnlock(r, "ecjfimpJobCompleteCallback err");
        THROW_LAST;
    } END
}

// Holds only a reference on the record, not its lock, so the starting side can still change the
// state while this thread polls it. A continuable error becomes a status and the job goes on; a
// fatal one is recorded and starts the cancel thread. The lock is left to that thread.
void ecjfimpJobErrorCallback(const KRecJobDescriptorStruct* id, uint32_t code, __gseaInfo* info) {
    if (__ecjcGlobal.screen) gseaErrorStringPrint(u"ecjfimpJobErrorCallback", code, info, __ecjcGlobal.screen);
    print(u"ecjfimpJobErrorCallback: Called for job  - %s\n", shortText(*id));
    ecjcActiveJobDescriptor r = nullptr;
    TRY {
        r = __ecjcFindActiveJobDesc(id, FALSE, FALSE, "ecjfimpJobErrorCallback");
        const bool goesOn = continuable(code);
        bool record = true;
        if (r->jobState == KRecjcJobStateStarting) {
            // Dropped rather than held back: the job would go on after such an error anyway, so
            // the import's thread is not kept waiting for it.
            if (goesOn) {
                ecjcActiveJobDescDereference(std::exchange(r, nullptr), "ecjfimpJobErrorCallback ignoring error");
                print(u"Leaving ecjfimpJobErrorCallback, job not started, ignoring error - %s \n", shortText(*id));
                return;
            }
            print(u"ecjfimpJobErrorCallback: Waiting for job to start - %s \n", shortText(*id));
            // Ends as soon as the state leaves Starting, so the full wait is spent only on a start
            // that hangs.
            for (int step = 0; step < kStartWaitSteps && r->jobState == KRecjcJobStateStarting; ++step) pitDelay(100);
            if (r->jobState == KRecjcJobStateStarting) {
                print(u"ecjfimpJobErrorCallback: Job start wait period has expired.  Killing the job - %s \n",
                      shortText(*id));
                // Skips the fatal status below; the job is canceled because its start never
                // finished, whatever the reported code was.
                record = false;
            } else {
                print(u"ecjfimpJobErrorCallback: Job has started. - %s \n", shortText(*id));
            }
        } else if (ecjfJobEnding(r->jobState)) {
            ecjcActiveJobDescDereference(std::exchange(r, nullptr), "ecjfimpJobErrorCallback return ignoring error");
            return;
        }
        if (record && goesOn) {
            print(u"ecjfimpJobErrorCallback: Got a continuable error. - %s \n", shortText(*id));
            // Puts the reported error's own details on this thread, where the status set next can
            // pick them up.
            if (info) *gseaThreadEASInfoGet() = *info;
            ecsmStatusSetNoLookup(r, code, FALSE);
            ecjcActiveJobDescDereference(std::exchange(r, nullptr), "ecjfimpJobErrorCallback success");
        } else {
            if (record) {
                print(u"ecjfimpJobErrorCallback: Got a fatal error canceling the job  - %s\n", shortText(*id));
                if (info) *gseaThreadEASInfoGet() = *info;
                gseaAttachNumber(KRgseaKRError, code, gseaAllowMultiple);
                ecjc::attachJobName(r);
                ecsmStatusSetNoLookup(r, ecjcStatusJobFatal, TRUE);
            }
            // The cancel thread takes over the callback's reference.
            ecjc::threadStart(u"__ecjfimpJobCancelThread", std::exchange(r, nullptr), cancelThread,
                              "ecjfimpJobErrorCallback caught error");
        }
        print(u"Leaving ecjfimpJobErrorCallback - %s \n", shortText(*id));
    } CATCH {
        // Never fails toward the import.
        printError(u"ecjfimpJobErrorCallback failed", CATCH_CODE);
        if (r) {
            // Read before the block below, whose own error handling could replace the current
            // code.
            const uint32_t failure = CATCH_CODE;
            // Errors are swallowed so that the reference is still given back afterwards. None of
            // this runs when starting the cancel thread failed, because the reference had already
            // been handed over and r is null.
            ecjc::eat(u"", [&] {
                ecjc::attachJobName(r);
                gseaAttachNumber(KRgseaKRError, failure, gseaAllowMultiple);
                ecsmStatusSetNoLookup(r, ecjcStatusCompleteFailed, TRUE);
            });
            ecjcActiveJobDescDereference(r, "ecjfimpJobErrorCallback caught error");
        }
    } END
}

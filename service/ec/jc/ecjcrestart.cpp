// Restart in place and parameter change. A restart always runs on the
// source half under its record's lock: both halves' work is cancelled
// (their records kept), started again with the next job instance, and
// confirmed. Restarts after errors are limited by
// MaximumJobRestartAttempts. A parameter change goes to the destination
// half first; a job type that needs a restart for it gets one.
#include <vector>

#include "base/pi/pim.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/cs/csprocs.h"
#include "service/cs/csprocs_items.h"
#include "service/cs/cssession.h"
#include "service/ec/jc/ecjc_entry.h"
#include "service/ec/sm/ecsm.h"

using namespace ecjc;

namespace {

// Clears both flags together because bErrorRestart is what makes restartLocked apply the attempt
// limit and srcRestart raise the counter; it has no use once bRestart is off.
void restartFlagsClear(ecjcActiveJobDescriptor r) { r->bRestart = r->bErrorRestart = FALSE; }

// Declared ahead of its body because restartEnd starts this thread function, and a restart run by
// it can ask for another in turn.
void srcRestartThread(ecjcActiveJobDescriptor r);

// The end of a source's restart. A restart asked for while this one
// confirmed its destination half comes from the destination's new
// instance, and one asked for by an error of the source's new instance
// (ecjcJobRestartAgainAfter) from the run this restart began: either is
// carried out now, on a thread of its own, instead of being lost as a
// repeat of the request that started this restart.
void restartEnd(ecjcActiveJobDescriptor r) {
    bool again = false;
    {
        // Clearing the flags and taking bRestartPending happen in one hold of the mutex. A request
        // in KRecjcJobRestart_s therefore either sees bRestartConfirming on and leaves its mark
        // for this code, or sees bRestart off and gets a thread of its own. With two separate
        // holds, a request could set the mark after it had been read, and be lost.
        JobControlLock jc;
        restartFlagsClear(r);
        r->bRestartConfirming = FALSE;
        r->restartedInstance = 0;
        again = std::exchange(r->bRestartPending, FALSE) == TRUE;
        // The flags go back on in the same hold, while bRestartConfirming is already off. A
        // further request that arrives before the new thread runs is then treated as a repeat,
        // since the coming restart covers it. bErrorRestart makes this round count against the
        // attempt limit.
        if (again) r->bRestart = r->bErrorRestart = TRUE;
    }
    if (!again) return;
    print(u"__ecjcJobSrcRestart restarts again, as its new instance asked during this restart - %s\n", shortText(r));
    // The reference belongs to the new thread, which gives it back at the end of srcRestartThread.
    // An error here is printed and not rethrown: the restart that just ended did succeed, and a
    // throw would send srcRestart into its failure path. The flags are cleared so that a later
    // request is not taken for a repeat.
    TRY {
        ecjcActiveJobDescReference(r, "__ecjcJobSrcRestart again");
        threadStart(u"SrcRestart " + shortText(r), r, srcRestartThread, "__ecjcJobSrcRestart again failed");
    } CATCH {
        restartFlagsClear(r);
        printError(u"__ecjcJobSrcRestart error starting the restart asked for again", CATCH_CODE);
    } END
}

// Starts the local half through the function table of its job type. A row without a start function
// hits the breakpoint and is then skipped, so the caller sees no error from it.
void rowStart(ecjcActiveJobDescriptor r) {
    _ecjfJobFunctionTable row = rowOf(r);
    if (!row->ecjfJobStart) pitBreakpoint(pitBreakpointStackTrace);
    if (row->ecjfJobStart) row->ecjfJobStart(r);
}

// Thread body of a source restart. Whoever starts it has already set bRestart and taken a
// reference on the record. The flag is tested again under the record lock, because a restart that
// held the lock while this thread waited may have ended and cleared it; then there is nothing left
// to do. Errors are printed and end here, as a thread has no caller to throw to.
void srcRestartThread(ecjcActiveJobDescriptor r) {
    // The ID is copied up front because the cancel after a failure uses it once the record lock
    // has been given up.
    const KRecJobDescriptorStruct id = r->jobHistDescriptor.jobDesc;
    bool locked = false, failed = false;
    TRY {
        ecjcActiveJobDescLock(r, "__ecjcSrcRestartThread", FALSE);
        locked = true;
        if (!r->bRestart)
            print(u"__ecjcSrcRestartThread - restart flag off, doing nothing - %s\n", shortText(id));
        else
            restartLocked(r);
    } CATCH {
        printError(u"__ecjcSrcRestartThread error", CATCH_CODE);
        failed = true;
    } END
    if (locked) ecjcActiveJobDescUnlock(r, "__ecjcSrcRestartThread");
    // The cancel runs after the unlock, and also when taking the lock was itself what failed. It
    // has its own TRY so that an error from it cannot skip the dereference below.
    if (failed) {
        TRY {
            ecjcJobCancel(&id, FALSE);
        } CATCH {
            printError(u"__ecjcSrcRestartThread error from ecjcJobCancel", CATCH_CODE);
        } END
    }
    ecjcActiveJobDescDereference(r, "__ecjcSrcRestartThread");
}

// The change of one half: the new parameters go into the record, and the
// job type says whether it needs a restart.
void halfChange(ecjcActiveJobDescriptor r, const KRpsJobParamsStruct* params) {
    print(u"Entering __ecjcJobParameterChange - %s \n", shortText(r));
    TRY {
        _ecjfJobFunctionTable row = rowOf(r);
        KRpsJobParamsStruct previous = r->jobHistDescriptor.jobParams;
        r->jobHistDescriptor.jobParams = *params;
        if (!row->ecjfJobParameterChange) pitBreakpoint(pitBreakpointStackTrace);
        if (row->ecjfJobParameterChange && row->ecjfJobParameterChange(r, &previous)) {
            print(u"Parameter change requires job restart - %s \n", shortText(r));
            {
                ErrorInfoKeep keep;
                attachJobName(r);
                ecsmStatusSetNoLookup(r, ecjcStatusChangeRestarts, FALSE);
            }
            // The flag has to be set before the call, since ecjcJobRestart refuses a record whose
            // bRestart is off. On a source half the restart runs within this call. On a
            // destination half it becomes a request to the source, where KRecjcJobRestart_s marks
            // it as an error restart, so it uses up one of the limited attempts.
            ecjcJobRestartSet(r, TRUE, FALSE);
            const KRecJobDescriptorStruct id = r->jobHistDescriptor.jobDesc;
            ecjcJobRestart(&id);
        }
    } CATCH {
        printError(u"\t__ecjcJobParameterChange ERROR...", CATCH_CODE);
        THROW_LAST;
    } END
    print(u"Leaving __ecjcJobParameterChange - %s \n", shortText(r));
}

// Applies a change from the source half; both callers hold the record lock. A disconnected job is
// cancelled instead, and the call returns normally without applying anything. The destination is
// asked first, so if it fails, the source record still has its old parameters.
void sourceChange(ecjcActiveJobDescriptor r, const KRpsJobParamsStruct* params) {
    if (r->bDisconnected) {
        __ecjcJobCancel(r);
        return;
    }
    // This check stands before the TRY, so a refusal during a restart reaches the caller without
    // the cleanup below: no failure status, no closed connection, no cancel.
    if (r->bRestart) {
        attachJobName(r);
        THROW(ecjcErrorChangeWhileRestarting);
    }
    TRY {
        if (hasDestination(r)) {
            TRY {
                __ecjcDestJobParameterChange_c(r->hcsPartner, &r->jobHistDescriptor.jobDesc, params);
            } CATCH {
                print(u"\tecjcJobParameterChange ERROR returned from __ecjcDestJobParameterChange RPC...\n");
                THROW_LAST;
            } END
        }
        halfChange(r, params);
    } CATCH {
        if (CATCH_CODE != ecjcErrorChangeWhileRestarting) {
            // Cleanup depends on what is left of the job. With a partner handle the connection is
            // closed; without one, a purely local job is cancelled directly; a job with a
            // destination but no handle has already lost its connection, so that is only printed.
            // The failure status is skipped if bAlerted is set.
            if (!r->bAlerted) failureStatus(r, ecjcStatusChangeFailed, CATCH_CODE, true);
            if (r->hcsPartner) {
                print(u"\tecjcJobParameterChange ERROR processing: closing connection...\n");
                csHandleInvalidateEx(r->hcsPartner, FALSE, u"ecjcJobParameterChange ERROR");
            } else if (!hasDestination(r)) {
                eat(u"__ecjcJobCancel failed", [&] { __ecjcJobCancel(r); });
            } else {
                print(u"\tecjcJobParameterChange ERROR processing.  Non local job connection already closed...\n");
            }
        }
        THROW_LAST;
    } END
}

// Changes that arrive together are applied once, with the latest
// parameters, five seconds after the first.
void pchangeThread(ecjcActiveJobDescriptor r) {
    if (!r->bSource) pitBreakpoint(pitBreakpointStackTrace);
    // The wait comes before the lock, so that KRecjcJobParameterChange_s can lock the record and
    // overwrite pNewParams meanwhile. For example, changes at 0, 2 and 4 seconds lead to one
    // application at about 5 seconds, with the parameters from second 4.
    pitDelay(5000);
    print(u"__ecjcJobPChangeThread - %s\n", shortText(r));
    bool locked = false;
    TRY {
        ecjcActiveJobDescLock(r, "__ecjcJobPChangeThread", FALSE);
        locked = true;
    } CATCH {
        printError(u"__ecjcJobPChangeThread error", CATCH_CODE);
    } END
    if (locked) {
        // The queued block is copied, freed and its pointer set to null before the change is
        // applied, all under the record lock. A change that gets the lock later finds null and
        // starts a new thread, rather than writing into a block that has already been used.
        TRY {
            KRpsJobParamsStruct params = *r->pNewParams;
            pimFree(std::exchange(r->pNewParams, nullptr));
            sourceChange(r, &params);
        } CATCH {
            printError(u"__ecjcJobPChangeThread error", CATCH_CODE);
        } END
        ecjcActiveJobDescUnlock(r, "__ecjcJobPChangeThread");
    }
    ecjcActiveJobDescDereference(r, "__ecjcJobPChangeThread");
}

}  // namespace

// ---- Restart --------------------------------------------------------------------------------

void ecjcJobRestart(const KRecJobDescriptorStruct* id) {
    // The caller must have set bRestart beforehand; a record without it, or one already
    // disconnected, is answered with ecjcStatusRestartFailed. On a source half the whole restart
    // has run when this returns. On a destination half a return means that the source has taken
    // the request, as the work there runs on srcRestartThread.
    print(u"Entering ecjcJobRestart - %s \n", shortText(*id));
    initCheck();
    ecjcActiveJobDescriptor r =
        findOrThrow(*id, TRUE, "ecjcJobRestart",
                    u"\tERROR....unable to restart job ID %s, active job descriptor not found\n",
                    ecjcStatusRestartFailed);
    // These two record what this call still holds. They are passed to handToSource along with the
    // record, and both the error path and the normal end go by them when releasing the lock and
    // the reference.
    bool locked = true, referenced = false;
    TRY {
        if (!r->bRestart || r->bDisconnected) {
            print(u"\tERROR....unable to restart job ID - %s, AJD not set to restart or already disconnected.\n",
                  shortText(*id));
            attachJobName(r);
            failureStatus(r, ecjcStatusRestartFailed, ecjcStatusRestartFailed, r->bSource);
            THROW(ecjcStatusRestartFailed);
        }
        if (!r->bSource) {
            handToSource(r, locked, referenced, "ecjcJobRestart prep for KRecjcJobRestart",
                         u"\tecjcJobRestart ERROR returned from KRecjcJobRestart RPC...",
                         "ecjcJobRestart returned from KRecjcJobRestart", [&] { KRecjcJobRestart_c(r->hcsPartner, id); });
        } else {
            restartLocked(r);
        }
    } CATCH {
        if (!r->bAlerted) failureStatus(r, ecjcStatusRestartFailed, CATCH_CODE, r->bSource);
        if (r->hcsPartner) {
            // The throw for a record not set to restart also arrives here, so that refusal closes
            // an open partner connection too.
            print(u"\tecjcJobRestart ERROR processing: closing connection...\n");
            csHandleInvalidateEx(r->hcsPartner, FALSE, u"ecjcJobRestart ERROR");
        }
        if (referenced) ecjcActiveJobDescDereference(r, "ecjcJobRestart err");
        if (locked) ecjcActiveJobDescUnlock(r, "ecjcJobRestart err");
        printError(u"\tecjcJobRestart ERROR...", CATCH_CODE);
        print(u"Leaving ecjcJobRestart via THROW - %s \n", shortText(*id));
        THROW_LAST;
    } END
    if (locked) ecjcActiveJobDescUnlock(r, "ecjcJobRestart success");
    print(u"Leaving ecjcJobRestart - %s \n", shortText(*id));
}

// Runs on the source for a destination that wants a restart. The last function passed to
// threadRequest decides under the mutex: false means no new thread, true means srcRestartThread is
// to run. The RPC does not wait for the restart, so errors of the restart itself do not come back
// through it.
void KRecjcJobRestart_s(KRcsHandle, const KRecJobDescriptorStruct* id) {
    entry(ecjcDelayJobRestart, [&] {
        const KRecJobDescriptorStruct source = sourceOf(*id);
        print(u"Entering KRecjcJobRestart_s - %s\n", shortText(source));
        threadRequest(source, "KRecjcJobRestart_s",
                      u"\tERROR....unable to restart job ID %s, active job descriptor not found\n", u"SrcRestart ",
                      srcRestartThread, "KRecjcJobRestart_s redundant restart", u"KRecjcJobRestart_s error",
                      [](ecjcActiveJobDescriptor r) {
                          sourceOnly(r);
                          // The running restart's end reads these under
                          // the same mutex (restartEnd).
                          JobControlLock jc;
                          // From the moment bRestartConfirming is on, the destination's new
                          // instance may already be running, so a request can concern that
                          // instance and must be remembered. Several such requests set the same
                          // flag and lead to one further restart.
                          if (r->bRestart && r->bRestartConfirming) {
                              r->bRestartPending = TRUE;
                              print(u"KRecjcJobRestart_s: job %s asked again once its destination was confirmed; "
                                    u"it restarts again after this restart\n",
                                    shortText(r));
                              return false;
                          }
                          // Here the destination has not been confirmed yet, or the restart has
                          // not begun. The restart under way will still replace the instance that
                          // asked, so the request is dropped.
                          if (r->bRestart) {
                              print(u"KRecjcJobRestart_s noticed that job %s was already restarting; nothing to do\n",
                                    shortText(r));
                              return false;
                          }
                          // A restart the destination asks for counts as one
                          // after an error.
                          r->bRestart = r->bErrorRestart = TRUE;
                          return true;
                      });
    });
}

// Lets an error of the source's new instance be turned into another restart while the current one
// is still running. TRUE means that the request was recorded and restartEnd will act on it; FALSE
// means that nothing was recorded. If the current restart fails, srcRestart clears the mark and no
// further restart follows from it.
BOOLEAN ecjcJobRestartAgainAfter(ecjcActiveJobDescriptor r, uint32_t instance) {
    {
        JobControlLock jc;
        // restartedInstance is 0 while no restart has started an instance, so an instance of 0 is
        // turned away rather than matching it. Example: a restart raises jobInstance from 3 to 4
        // and sets restartedInstance to 4. A failure of instance 4 is recorded, while a late one
        // from instance 3 gives FALSE, because that run has already been replaced.
        if (!r->bSource || !r->bRestart || instance == 0 || r->restartedInstance != instance) return FALSE;
        r->bRestartPending = TRUE;
    }
    print(u"ecjcJobRestartAgainAfter: instance %d of job %s failed during its restart; "
          u"it restarts again after this restart\n",
          instance, shortText(r));
    return TRUE;
}

// The caller holds the record lock and has set bRestart. The old work is cancelled before the
// start, and the start is given the same job ID, so the job keeps its identity over the restart.
// On an error bRestart is cleared, as otherwise later requests would be dropped as repeats.
void ecjc::restartLocked(ecjcActiveJobDescriptor r) {
    const KRecJobDescriptorStruct id = r->jobHistDescriptor.jobDesc;
    print(u"Entering __ecjcJobRestart - %s\n", shortText(id));
    if (!r->bSource) pitBreakpoint(pitBreakpointStackTrace);
    TRY {
        if (r->bErrorRestart && r->numErrorRestarts >= __ecjcGlobal.maxRestartAttempts) {
            // Reached only for error restarts. With a maximum of 3, counts 0, 1 and 2 pass and a
            // count of 3 throws, before anything has been cancelled here. Ordinary restarts are
            // neither limited nor counted.
            attachJobName(r);
            gseaAttachNumber(KRgseaUINT32, __ecjcGlobal.maxRestartAttempts);
            THROW(ecjcErrorRestartLimit);
        }
        ecjcJobCancel(&id, FALSE);
        KRecJobDescriptorStruct restarted = id;
        __ecjcJobStart(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, TRUE, &restarted);
        print(u"Leaving __ecjcJobRestart - %s \n", shortText(id));
    } CATCH {
        r->bRestart = FALSE;
        printError(u"\t__ecjcJobRestart ERROR...", CATCH_CODE);
        THROW_LAST;
    } END
}

// Restarts both halves in a fixed order: new instance number, destination start, local start, then
// the confirmation to the destination. restartedInstance is set before either half starts, so that
// even an early failure of the new instance can be matched to this restart. If a step fails, the
// flags and a pending request are cleared and the error is thrown on.
void ecjc::srcRestart(const KRecJobDescriptorStruct& id) {
    print(u"Entering __ecjcJobSrcRestart - %s\n", shortText(id));
    ecjcActiveJobDescriptor r = findOrThrow(id, TRUE, "__ecjcJobSrcRestart", u"");
    if (!r->bSource) pitBreakpoint(pitBreakpointStackTrace);
    __ecjcJobDescriptor& h = r->jobHistDescriptor;
    // Read once, so that the start, the confirmation and the cleanup agree on whether there is a
    // destination half, even if the connection goes away in between.
    const bool dest = hasDestination(r);
    TRY {
        if (dest) r->bDestCancelDone = FALSE;
        char16_t type[32];
        print(u"Job type = %s - %s - '%s'\n", ecjcJobTypeNameGet(h.jobParams.jobtype, type), shortText(id), h.jobName);
        print(r->bErrorRestart ? u"__ecjcJobSrcRestart Restarting because of error - %s\n"
                               : u"__ecjcJobSrcRestart Restarting, no error - %s\n",
              shortText(id));
        ecjcJobStateSet(r, KRecjcJobStateRestarting);
        {
            JobControlLock jc;
            r->restartedInstance = ++r->jobInstance;
        }
        print(u"\t__ecjcJobSrcRestart Instance id = %d - %s\n", r->jobInstance, shortText(id));
        r->TimeSourceStart = pidtTimeGet(nullptr);
        if (dest) {
            // The start call needs room for this text, but a restart does not use it afterwards.
            // Of the two outputs, only the paused state goes into the record.
            std::vector<char16_t> journalRoot(csOutTextMax + 1);
            uint8_t paused = FALSE;
            TRY {
                __ecjcDestJobStart_c(r->hcsPartner, &id, h.sourceName, h.jobName, 0, nullptr, nullptr, nullptr, TRUE,
                                     r->jobInstance, static_cast<uint32_t>(r->TimeSourceStart), journalRoot.data(),
                                     &paused);
            } CATCH {
                print(u"\t__ecjcJobSrcRestart ERROR returned from __ecjcDestJobStart RPC...\n");
                THROW_LAST;
            } END
            r->bIsDestPaused = paused;
        }
        TRY {
            rowStart(r);
        } CATCH {
            print(u"\t__ecjcJobSrcRestart ERROR returned from local job function...\n");
            if (dest) {
                // The destination has already been started and is waiting for an answer, so it is
                // told FALSE when the local half could not start. An error of this call is only
                // printed; the restart is failing anyway.
                TRY {
                    __ecjcDestJobStartConfirm_c(r->hcsPartner, &id, FALSE);
                } CATCH {
                    print(u"\t__ecjcJobSrcRestart ERROR returned from __ecjcDestJobStartConfirm(FALSE) RPC...\n");
                } END
            }
            THROW_LAST;
        } END
        if (dest) {
            {
                // Set before the call and not after it: the destination's new instance may fail
                // and ask for a restart before the confirmation returns. With the flag still off,
                // KRecjcJobRestart_s would drop that request as a repeat.
                JobControlLock jc;
                r->bRestartConfirming = TRUE;
            }
            TRY {
                __ecjcDestJobStartConfirm_c(r->hcsPartner, &id, TRUE);
            } CATCH {
                print(u"\t__ecjcJobSrcRestart ERROR returned from __ecjcDestJobStartConfirm(TRUE) RPC...\n");
                THROW_LAST;
            } END
        }
        if (r->bErrorRestart) {
            // Counted only after both halves have started and any destination is confirmed, so a
            // failed attempt does not raise the number. This has to come before restartEnd, which
            // clears bErrorRestart.
            ++r->numErrorRestarts;
            print(u"__ecjcJobSrcRestart Job restarted due to error successfully.  Successful attempt # %d - %s\n",
                  r->numErrorRestarts, shortText(id));
        }
        restartEnd(r);
    } CATCH {
        const uint32_t code = CATCH_CODE;
        {
            JobControlLock jc;
            restartFlagsClear(r);
            r->bRestartConfirming = r->bRestartPending = FALSE;
            r->restartedInstance = 0;
        }
        failureStatus(r, ecjcStatusRestartFailed, code, true);
        if (r->hcsPartner) {
            // Closing the connection takes the place of a direct cancel when a partner handle
            // exists. A purely local job has no connection to close, so it is cancelled here, and
            // an error from that cancel is swallowed.
            print(u"__ecjcJobSrcRestart ERROR processing: closing connection\n");
            csHandleInvalidateEx(r->hcsPartner, FALSE, u"__ecjcJobSrcRestart ERROR");
        } else if (dest) {
            print(u"ecjcJobSrcRestart ERROR processing.  Non local job connection already closed\n");
        } else {
            eat(u"ecjcJobSrcRestart ERROR processing - ERROR returned from __ecjcJobCancel, eaten",
                [&] { __ecjcJobCancel(r); });
        }
        ecjcActiveJobDescUnlock(r, "__ecjcJobSrcRestart err");
        printError(u"\t__ecjcJobSrcRestart ERROR", code);
        print(u"Leaving __ecjcJobSrcRestart via THROW - %s\n", shortText(id));
        THROW_LAST;
    } END
    ecjcActiveJobDescUnlock(r, "__ecjcJobSrcRestart success");
    print(u"Leaving __ecjcJobSrcRestart - %s\n", shortText(id));
}

// The destination's part of a restart. The instance number and start time come from the source, so
// that both halves carry the same values. If the start fails, the record is set to aborted and
// then reported gone; each step swallows its own error, so a failure of the first does not prevent
// the second. The error is then thrown on to the caller.
void ecjc::destRestart(const KRecJobDescriptorStruct& destID, uint32_t instance, pidtTime sourceStart) {
    print(u"Entering __ecjcJobDestRestart - %s \n", shortText(destID));
    ecjcActiveJobDescriptor r =
        findOrThrow(destID, TRUE, "__ecjcJobDestRestart",
                    u"\tERROR....unable to restart job ID %s, active job descriptor not found\n");
    if (r->bSource) pitBreakpoint(pitBreakpointStackTrace);
    TRY {
        r->TimeSourceStart = sourceStart;
        print(u"Job type = %ld - %s - '%s'\n", r->jobHistDescriptor.jobParams.jobtype, shortText(destID),
              r->jobHistDescriptor.jobName);
        r->jobInstance = instance;
        print(u"__ecjcJobDestRestart Instance id = %d - %s \n", instance, shortText(destID));
        r->bRestart = TRUE;
        ecjcJobStateSet(r, KRecjcJobStateRestarting);
        rowStart(r);
    } CATCH {
        const uint32_t code = CATCH_CODE;
        {
            ErrorInfoKeep keep;
            restartFlagsClear(r);
            eat(u"\t__ecjcJobDestRestart Throw processing.  Eating error from ecjcJobStateSet",
                [&] { ecjcJobStateSet(r, KRecjcJobStateAborted); });
            eat(u"\t__ecjcJobDestRestart Throw processing.  Eating error from ecjcJobIsGone",
                [&] { ecjcJobIsGone(r); });
        }
        ecjcActiveJobDescUnlock(r, "__ecjcJobDestRestart err");
        printError(u"\t__ecjcJobDestRestart ERROR...", code);
        THROW_LAST;
    } END
    ecjcActiveJobDescUnlock(r, "__ecjcJobDestRestart success");
    // The test delay comes after the unlock, so it lengthens the call without keeping others from
    // the record.
    ecjcTestRPCDelay(ecjcDelayDestJobStart, TRUE);
    print(u"Leaving __ecjcJobDestRestart - %s \n", shortText(destID));
}

// ---- Parameter change ---------------------------------------------------------------------------

void ecjcJobParameterChange(const KRecJobDescriptorStruct* id, const KRpsJobParamsStruct* params) {
    // Applies the change at once on the caller's thread, without the five second wait of the
    // queued path. The record lock is held throughout, and errors from either half reach the
    // caller.
    print(u"Entering ecjcJobParameterChange - %s\n", shortText(*id));
    initCheck();
    ecjcActiveJobDescriptor r =
        findOrThrow(*id, TRUE, "ecjcJobParameterChange",
                    u"Unable to change parameters for job ID %s, active job descriptor not found\n");
    TRY {
        sourceChange(r, params);
    } CATCH {
        ecjcActiveJobDescUnlock(r, "ecjcJobParameterChange err");
        printError(u"\tecjcJobParameterChange ERROR...", CATCH_CODE);
        THROW_LAST;
    } END
    ecjcActiveJobDescUnlock(r, "ecjcJobParameterChange");
    print(u"Leaving ecjcJobParameterChange - %s \n", shortText(*id));
}

// Queues a change for the source half. A normal return means that the parameters are stored, not
// that they are applied: that happens later in pchangeThread, whose errors do not come back here.
// Missing parameters are refused before the record is looked up, so there is no lock to release.
void KRecjcJobParameterChange_s(KRcsHandle, const KRecJobDescriptorStruct* id, const KRpsJobParamsStruct* params) {
    initCheck();
    const KRecJobDescriptorStruct source = sourceOf(*id);
    print(u"Entering KRecjcJobParameterChange - %s\n", shortText(source));
    ecjcTestRPCDelay(ecjcDelayJobParameterChange, FALSE);
    if (!params) THROW(ecjcErrorStartRefused);
    ecjcActiveJobDescriptor r = findOrThrow(source, TRUE, "KRecjcJobParameterChange_s",
                                            u"Unable to modify parameters for job ID %s, AJD not found\n");
    if (!r->bSource) pitBreakpoint(pitBreakpointStackTrace);
    TRY {
        if (!r->pNewParams) {
            // A non-null pNewParams means that a thread is due to pick the block up. pchangeThread
            // becomes its owner and frees it. The test and the store are both made under the
            // record lock, so two changes cannot each start a thread for the same block.
            r->pNewParams = static_cast<KRpsJobParams>(pimMalloc(sizeof(KRpsJobParamsStruct)));
            *r->pNewParams = *params;
            // Keeps the record for pchangeThread, which gives the reference back as its last step.
            ecjcActiveJobDescReference(r, "KRecjcJobParameterChange_s");
            // If the thread cannot be started, the block is freed and the pointer reset. Were it
            // left set, the next change would be written into a block that no thread will read.
            TRY {
                threadStart(u"JobPChange " + shortText(r), r, pchangeThread, "KRecjcJobParameterChange_s err");
            } CATCH {
                pimFree(std::exchange(r->pNewParams, nullptr));
                THROW_LAST;
            } END
            ecjcActiveJobDescUnlock(r, "KRecjcJobParameterChange_s");
        } else {
            *r->pNewParams = *params;  // the latest change wins
            ecjcActiveJobDescUnlock(r, "KRecjcJobParameterChange_s already in queue");
        }
    } CATCH {
        ecjcActiveJobDescUnlock(r, "KRecjcJobParameterChange_s err");
        printError(u"\tKRecjcJobParameterChange ERROR...", CATCH_CODE);
        THROW_LAST;
    } END
    ecjcTestRPCDelay(ecjcDelayJobParameterChange, TRUE);
    print(u"Leaving KRecjcJobParameterChange - %s\n", shortText(source));
}

// The destination's part of a change, called from sourceChange while the source's record lock is
// held. The incoming ID names the source half, so it is mapped to this half's own record first. An
// error is thrown back through the RPC, and the source then does not apply the change to its own
// half.
void __ecjcDestJobParameterChange_s(KRcsHandle, const KRecJobDescriptorStruct* sourceID,
                                    const KRpsJobParamsStruct* params) {
    entry(ecjcDelayDestJobParameterChange, [&] {
        const KRecJobDescriptorStruct destID = partnerOf(*sourceID);
        print(u"Entering __ecjcDestJobParameterChange - %s \n", shortText(destID));
        if (!params) THROW(ecjcErrorStartRefused);
        ecjcActiveJobDescriptor r =
            findOrThrow(destID, TRUE, "__ecjcDestJobParameterChange_s",
                        u"\tERROR....unable to change parameters for job ID %s, active job descriptor not found\n");
        if (r->bSource) pitBreakpoint(pitBreakpointStackTrace);
        TRY {
            halfChange(r, params);
        } CATCH {
            ecjcActiveJobDescUnlock(r, "__ecjcDestJobParameterChange_s err");
            printError(u"\t__ecjcDestJobParameterChange ERROR...", CATCH_CODE);
            THROW_LAST;
        } END
        ecjcActiveJobDescUnlock(r, "__ecjcDestJobParameterChange_s success");
        print(u"Leaving __ecjcDestJobParameterChange - %s \n", shortText(destID));
    });
}

// Cancel and partner loss. A cancel always runs through the source half:
// it tells the destination first, waits for its answer and then cancels
// its own half. A half whose partner session ends cancels itself.
#include "base/pi/pim.h"
#include "base/pi/pit.h"
#include "platform/text/krfmt.h"
#include "service/cs/cssession.h"
#include "service/cs/csprocs.h"
#include "service/ec/jc/ecjc_entry.h"
#include "service/ec/sm/ecsm.h"
#include "service/js/jspm.h"

using namespace ecjc;

namespace {

// Runs the job type's own cancel function on this half alone; nothing is sent to the partner. A
// failure is traced and thrown on, because the callers need its code: destCancelThread to answer
// the source, ecjcJobCancel to set a status.
void rowCall(ecjcActiveJobDescriptor r, bool atDeinit) {
    print(u"Entering __ecjcJobCancel - %s\n", shortText(r));
    TRY {
        _ecjfJobFunctionTable row = rowOf(r);
        auto slot = atDeinit ? row->ecjfJobCancelAtDeinit : row->ecjfJobCancel;
        if (!slot) pitBreakpoint(pitBreakpointStackTrace);
        if (slot) slot(r);
    } CATCH {
        printError(u"\t__ecjcJobCancel ERROR...", CATCH_CODE);
        THROW_LAST;
    } END
    print(u"Leaving __ecjcJobCancel - %s\n", shortText(r));
}

void userCancelThread(ecjcActiveJobDescriptor r) {
    // The identity is copied because ecjcJobCancel finds and locks the record by itself and reads
    // the identity again after unlocking it.
    const KRecJobDescriptorStruct id = r->jobHistDescriptor.jobDesc;
    eat(u"UserJobCancel failed", [&] { ecjcJobCancel(&id, TRUE); });
    ecjcActiveJobDescDereference(r, "__ecjcJobUserCancelThread");
}

// Does the cancel that a destination asked for. There is no caller left to take an error, so a
// failure is shown by invalidating the session; a half that loses its session cancels itself.
void srcCancelThread(ecjcActiveJobDescriptor r) {
    const KRecJobDescriptorStruct id = r->jobHistDescriptor.jobDesc;
    print(u"SrcCancel %s\n", shortText(id));
    TRY {
        ecjcJobCancel(&id, FALSE);
    } CATCH {
        if (KRcsHandle session = r->hcsPartner) {
            print(u"SrcCancel %s threw, invalidating csHandle %x\n", shortText(id),
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(session)));
            csHandleInvalidateEx(session, FALSE, u"__ecjcSrcCancelThread");
        } else {
            print(u"SrcCancel %s threw, no csHandle to invalidate\n", shortText(id));
        }
    } END
    ecjcActiveJobDescDereference(r, "__ecjcSrcCancelThread success");
}

// The destination's cancel, answered to the source in every case: a half
// that cannot be locked answers with the lock's failure, so the source's
// cancel (which waits for the answer with its record locked) always ends.
void destCancelThread(ecjcActiveJobDescriptor r) {
    const KRecJobDescriptorStruct id = r->jobHistDescriptor.jobDesc;
    print(u"DestCancel %s\n", shortText(id));
    // The thread's error details are cleared first, so that a successful answer, with code 0, does
    // not carry details left from earlier work.
    gseaInfoClearDammit(nullptr);
    uint32_t code = 0;
    __gseaInfo info = *gseaThreadEASInfoGet();
    bool locked = false;
    TRY {
        ecjcActiveJobDescLock(r, "__ecjcDestCancelThread", FALSE);
        locked = true;
    } CATCH {
        code = CATCH_CODE;
        info = *gseaThreadEASInfoGet();
    } END
    KRcsHandle session = r->hcsPartner;
    // The thread takes its own reference on the session, so the handle outlasts the cancel and can
    // still carry the answer. Without a session the half is cancelled all the same and no answer
    // is sent.
    if (session && !csHandleReference(session, u"__ecjcDestCancelThread")) session = nullptr;
    if (locked) {
        TRY {
            __ecjcJobCancel(r);
        } CATCH {
            code = CATCH_CODE;
            info = *gseaThreadEASInfoGet();
        } END
    }
    if (session) {
        // If the answer cannot be delivered, the session is invalidated. The source's wait ends on
        // bDisconnected as well as on an answer.
        TRY {
            __ecjcDestCancelResult_c(session, &id, code, &info);
        } CATCH {
            print(u"__ecjcDestCancelResult RPC failed; invalidating csHandle\n");
            csHandleInvalidateEx(session, FALSE, u"__ecjcDestCancelThread");
        } END
        csHandleDereference(session, u"__ecjcDestCancelThread");
    }
    // Two counts are given back: the lock's, then the reference the thread was started with. With
    // no other holders the count goes from 2 to 1 here, and the dereference below takes it to 0
    // and frees the deleted record.
    if (locked) ecjcActiveJobDescUnlock(r, "__ecjcDestCancelThread");
    ecjcActiveJobDescDereference(r, "__ecjcDestCancelThread complete");
}

void csInvalidThread(ecjcActiveJobDescriptor r) {
    print(u"Partner disconnect notify - %s\n", shortText(r));
    bool locked = false;
    TRY {
        ecjcActiveJobDescLock(r, "__ecjcCSInvalidThread", FALSE);
        locked = true;
    } CATCH {
    } END
    if (!locked) {
        // The record was already destroyed logically, or its lock failed, so there is nothing left
        // to cancel and only the thread's reference is returned.
        ecjcActiveJobDescDereference(r, "__ecjcCSInvalidThread");
        return;
    }
    // A lost partner rules out a restart, so both restart flags are cleared before the cancel. The
    // final state is chosen beforehand too: a job in Canceling ends as Canceled, one in another
    // state as Disconnected. A job type that fills in only an empty FinalJobState, like rowEnd in
    // the test row, keeps that choice.
    TRY {
        r->bRestart = r->bErrorRestart = FALSE;
        // The destination half keeps no job log and cannot reach its
        // source's: its loss is the server's own status, whose alert is
        // raised here as the source's is there.
        gseaAttachText(KRgseaServerName,
                       r->bSource ? r->jobHistDescriptor.destName : r->jobHistDescriptor.sourceName);
        attachJobName(r);
        ecsmStatusSetNoLookup(r->bSource ? r : nullptr, ecjcStatusPartnerLost, TRUE);
        r->FinalJobState =
            r->jobState == KRecjcJobStateCanceling ? KRecjcJobStateCanceled : KRecjcJobStateDisconnected;
        __ecjcJobCancel(r);
    } CATCH {
    } END
    ecjcActiveJobDescDereference(r, "__ecjcCSInvalidThread");
    // The lock's count goes last. Because bDisconnected is set, this unlock frees the record if no
    // other holder or waiter remains, so r must not be used after it.
    ecjcActiveJobDescUnlock(r, "__ecjcCSInvalidThread");
}

}  // namespace

void __ecjcJobCancel(ecjcActiveJobDescriptor r) { rowCall(r, false); }
void __ecjcJobCancelAtDeinit(ecjcActiveJobDescriptor r) { rowCall(r, true); }

void ecjcJobUserCancel(const KRecJobDescriptorStruct* id) {
    print(u"ecjcJobUserCancel - %s\n", shortText(*id));
    initCheck();
    // The cancel itself runs later in userCancelThread, so its outcome is not reported to this
    // caller. The check at the end refuses janitor and media compact jobs by throwing, with the
    // job's name attached to the error.
    threadRequest(*id, "ecjcJobUserCancel", u"", u"UserJobCancel ", userCancelThread, "ecjcJobUserCancel err",
                  nullptr, [](ecjcActiveJobDescriptor r) {
                      const uint32_t type = r->jobHistDescriptor.jobParams.jobtype;
                      if (type == KRecjcJanitorType || type == KRecjcMediaCompactType) {
                          attachJobName(r);
                          THROW(ecjcErrorNoUserCancel);
                      }
                      return true;
                  });
}

// Called on a destination half, this only passes the request to the source, which comes back
// through __ecjcDestJobCancel. On a source half it cancels the destination, waits for the answer
// and then cancels its own half. The identity is read after the final unlock, so it must not point
// into a record that this unlock could free.
void ecjcJobCancel(const KRecJobDescriptorStruct* id, BOOLEAN bUserCancel) {
    print(u"Entering ecjcJobCancel - %s\n", shortText(*id));
    initCheck();
    ecjcActiveJobDescriptor r =
        findOrThrow(*id, TRUE, "ecjcJobCancel", u"ERROR....unable to cancel job ID %s, active job descriptor not found\n");
    // These flags tell the handler what it still has to give back. handToSource is passed both, as
    // it deals with the lock and the reference around its RPC.
    bool locked = true, referenced = false;
    TRY {
        if (!r->bDisconnected && !r->bSource) {
            handToSource(r, locked, referenced, "ecjcJobCancel prep for KRecjcJobCancel",
                         u"\tecjcJobCancel ERROR returned from KRecjcJobCancel RPC...", "ecjcJobCancel success",
                         [&] { KRecjcJobCancel_c(r->hcsPartner, id); });
            print(u"Leaving ecjcJobCancel - %s \n", shortText(*id));
            return;
        }
        if (!r->bDisconnected && hasDestination(r)) {
            // A restart leaves the state alone. For a real cancel the Canceling state matters if
            // the session drops midway: csInvalidThread then ends the job as Canceled instead of
            // Disconnected.
            if (!r->bRestart) ecjcJobStateSet(r, KRecjcJobStateCanceling);
            if (r->bDestCancelDone) {
                // The destination's answer is already here, so no second request is sent and the
                // source goes straight to its own half.
                print(u"ecjcJobCancel: dest has already canceled - %s\n", shortText(*id));
            } else {
                // The RPC only starts the cancel on the destination; the result arrives separately
                // in __ecjcDestCancelResult_s, which sets bDestCancelDone. The wait below keeps
                // the record locked throughout, so whatever ends it must work without that lock.
                TRY {
                    __ecjcDestJobCancel_c(r->hcsPartner, id, r->bRestart, bUserCancel);
                } CATCH {
                    print(u"\tecjcJobCancel ERROR returned from __ecjcDestJobCancel RPC...\n");
                    THROW_LAST;
                } END
                // A stop does not wait for a partner that does not answer.
                while (!r->bDestCancelDone && !r->bDisconnected && !stopWaitsOver()) pitDelay(1);
                if (!r->bDestCancelDone && !r->bDisconnected)
                    print(u"ecjcJobCancel: no answer from dest before the stop - %s\n", shortText(*id));
                // A failure on the destination is thrown here as if it had happened locally, with
                // the destination's error details copied into this thread first. The source's own
                // cancel is then skipped and the handler takes over.
                if (r->bDestCancelDone && r->DestCancelErrorCode) {
                    if (r->pDestCancelEAS) *gseaThreadEASInfoGet() = *r->pDestCancelEAS;
                    // Freed and set to null in one step, so finalRelease does not free the same
                    // details again.
                    pimFree(std::exchange(r->pDestCancelEAS, nullptr));
                    THROW(r->DestCancelErrorCode);
                }
            }
        }
        __ecjcJobCancel(r);
    } CATCH {
        const uint32_t code = CATCH_CODE;
        printError(u"ecjcJobCancel ERROR", code);
        const bool restarting = r->bRestart;
        if (restarting) r->bRestart = r->bErrorRestart = FALSE;
        failureStatus(r, restarting ? ecjcStatusRestartFailed : ecjcStatusCancelFailed, code, r->bSource);
        if (r->hcsPartner) {
            // With a session, closing it is the way out, and partner loss ends the halves. A job
            // without a destination has no such path, so its own cancel is tried directly. When
            // the session of a job with a destination is already gone, nothing more is done here.
            print(u"\tecjcJobCancel ERROR processing: closing connection...\n");
            csHandleInvalidateEx(r->hcsPartner, FALSE, u"ecjcJobCancel ERROR");
        } else if (!hasDestination(r)) {
            eat(u"__ecjcJobCancel failed", [&] { __ecjcJobCancel(r); });
        } else {
            print(u"\tecjcJobCancel ERROR processing.  Non local job connection already closed...\n");
        }
        if (referenced) ecjcActiveJobDescDereference(r, "ecjcJobCancel err");
        if (locked) ecjcActiveJobDescUnlock(r, "ecjcJobCancel err");
        print(u"Leaving ecjcJobCancel via THROW - %s \n", shortText(*id));
        THROW_LAST;
    } END
    ecjcActiveJobDescUnlock(r, "ecjcJobCancel success");
    print(u"Leaving ecjcJobCancel - %s \n", shortText(*id));
}

void KRecjcJobCancel_s(KRcsHandle, const KRecJobDescriptorStruct* id) {
    const KRecJobDescriptorStruct source = sourceOf(*id);
    print(u"Entering KRecjcJobCancel - %s \n", shortText(source));
    entry(ecjcDelayJobCancel, [&] {
        // The work goes to a thread because the source's cancel calls the destination back and
        // waits for it, while the destination is still inside this RPC.
        threadRequest(source, "KRecjcJobCancel_s",
                      u"\tERROR....unable to cancel job ID %s, active job descriptor not found\n", u"SrcCancel ",
                      srcCancelThread, "KRecjcJobCancel_s err", u"KRecjcJobCancel_s ERROR", sourceOnly);
    });
}

void __ecjcDestJobCancel_s(KRcsHandle, const KRecJobDescriptorStruct* sourceID, uint8_t bRestart, uint8_t bUserCancel) {
    entry(ecjcDelayDestJobCancel, [&] {
        const KRecJobDescriptorStruct destID = partnerOf(*sourceID);
        print(bUserCancel ? u"Entering __ecjcDestJobCancel, bUserCancel TRUE - %s\n" : u"Entering __ecjcDestJobCancel - %s\n",
              shortText(destID));
        threadRequest(destID, "__ecjcDestJobCancel_s",
                      u"\tERROR....unable to cancel job ID %s, active job descriptor not found\n", u"DestCancel ",
                      destCancelThread, "__ecjcDestJobCancel err", nullptr, [&](ecjcActiveJobDescriptor r) {
                          if (r->bSource) pitBreakpoint(pitBreakpointStackTrace);
                          // Only a user's cancel is reported to jspm; a cancel for a restart or on
                          // a partner's request arrives with bUserCancel 0.
                          if (bUserCancel) jspmNotifyDestJobCanceled(r->PolicyID);
                          if (bRestart) {
                              print(r->bErrorRestart ? u"\t__ecjcJobDestRestart Restarting due to error - %s\n"
                                                     : u"\t__ecjcJobDestRestart Restarting not due to error - %s\n",
                                    shortText(r));
                              // The restart mark is set on the record because destCancelThread
                              // receives nothing but the record, and the job type's cancel can
                              // then tell a restart from an end.
                              r->bRestart = TRUE;
                          } else {
                              // A plain cancel overrides a restart that was marked earlier, so the
                              // half really ends.
                              r->bRestart = r->bErrorRestart = FALSE;
                          }
                          return true;
                      });
    });
}

void __ecjcDestCancelResult_s(KRcsHandle, const KRecJobDescriptorStruct* destID, uint32_t code, const __gseaInfo* info) {
    initCheck();
    const KRecJobDescriptorStruct source = partnerOf(*destID);
    print(u"__ecjcDestCancelResult_s error %d - %s\n", code, shortText(source));
    // The record is only referenced, not locked: ecjcJobCancel holds its lock while it waits for
    // this answer, and a locking find would block both.
    ecjcActiveJobDescriptor r = ecjc::findActive(source, FALSE, "__ecjcDestCancelResult_s");
    if (!r) return;  // the job has gone meanwhile
    r->DestCancelErrorCode = code;
    if (code && info) {
        // The details belong to the RPC, so the waiting thread needs a copy. If the copy fails the
        // code alone still reports the error, since the reader accepts a null pDestCancelEAS. The
        // exchange frees a copy left by an earlier answer.
        TRY {
            auto* copy = static_cast<__gseaInfo*>(pimMalloc(sizeof(__gseaInfo)));
            *copy = *info;
            pimFree(std::exchange(r->pDestCancelEAS, copy));
        } CATCH {
        } END
    }
    // Set last, because the waiting source reads the code and the details as soon as it sees this
    // flag.
    r->bDestCancelDone = TRUE;
    ecjcActiveJobDescDereference(r, "__ecjcDestCancelResult_s");
}

void __ecjcCSInvalid(void* memory) {
    auto* r = static_cast<ecjcActiveJobDescriptor>(memory);
    // Set before the thread starts and without the record's lock: ecjcJobCancel may hold that lock
    // while waiting for the destination, and this flag ends its wait, so that csInvalidThread can
    // get the lock.
    r->bDisconnected = TRUE;
    // The attachment's reference on the record passes to the thread.
    TRY {
        threadStart(shortText(r) + u" Disc", r, csInvalidThread, "__ecjcCSInvalidThread");
    } CATCH {
        printError(u"__ecjcCSInvalid thread failed", CATCH_CODE);
    } END
}

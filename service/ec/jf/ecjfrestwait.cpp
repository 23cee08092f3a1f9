// A restore after its start (restore and registry restore alike): the
// task callbacks, the destination's completion notice with its counts
// (2085 or 2137; 2100 or 2138 for a registry restore) and the source's
// wait thread, which completes the job once that notice has come.
#include "base/pi/pit.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/cs/cscall.h"
#include "service/cs/csprocs.h"
#include "service/cs/csproto.h"
#include "service/cs/cssession.h"
#include "service/ec/jf/ecjfrest.h"
#include "service/ec/sm/ecsm.h"

using ecjc::print;
using ecjc::printError;
using ecjc::shortText;

namespace {

// Carries a restore from the end of its tasks to the end of the job. On the destination,
// taskComplete sends the counts through notifySource; on the source, it moves the job to
// Completing and starts the wait thread. The notice arrives at the source in notice, which records
// the outcome and sets bDestComplete and hDestCompleteEvent in the shared State. That wakes
// sourceJobWaitThread, which completes the job under the record's lock. The notice and the source
// task's end may come in either order, since the flag stays in the State until the thread looks.
constexpr uint32_t kStatusDoneOld = 0x9024215D;
constexpr uint32_t kStatusErrorsOld = 0x90242157;
constexpr uint32_t kStatusErrorsNew = 0x90242173;
constexpr uint32_t kStatusDoneNew = 0x90242174;

struct WaitArg {
    ecjcActiveJobDescriptor record;  // its reference is the thread's
    // The State of the start that made the thread. Holding it keeps the event valid while the
    // thread waits on it, even if a restart replaces the record's State.
    std::shared_ptr<ecjfrest::State> state;
    const ecjfrest::Kind* kind;
};

// Ends a wait thread that failed: records the failed completion, invalidates the partner
// connection and gives back the thread's reference. The argument locked says whether the thread
// still holds the record's lock; if not, the lock is taken here, so that the status and the handle
// are handled under it either way.
void waitThreadFailed(const WaitArg& a, bool locked, uint32_t code) {
    ecjcActiveJobDescriptor r = a.record;
    const std::u16string W = u"__" + kr::u16(a.kind->fn) + u"SourceJobWaitThread";
    auto failed = [&](const char16_t* text, const char16_t* caller) {
        ecjc::ErrorInfoKeep keep;
        ecjc::attachJobName(r);
        gseaAttachNumber(KRgseaKRError, code, gseaAllowMultiple);
        ecsmStatusSetNoLookup(r, ecjcStatusCompleteFailed, TRUE);
        // Without a partner handle there is nothing to invalidate, but the status above has been
        // recorded all the same.
        if (r->hcsPartner) {
            printError((W + text).c_str(), code);
            csHandleInvalidateEx(r->hcsPartner, FALSE, (W + caller).c_str());
        }
    };
    if (locked) {
        ecjc::eat(u"", [&] { failed(u":\t ERROR processing: closing connection...", u"(error)"); });
        ecjcActiveJobDescUnlock(r, ecjfrest::fn(*a.kind, "SourceJobWaitThread catch processing, with AJD locked").c_str());
    } else {
        ecjc::eat(u"", [&] {
            ecjcActiveJobDescLock(r, ecjfrest::fn(*a.kind, "SourceJobWaitThread-2").c_str(), TRUE);
            ecjc::eat(u"", [&] { failed(u":\t ERROR processing: invalidating connection", u"(error2)"); });
            ecjcActiveJobDescUnlock(r, ecjfrest::fn(*a.kind, "SourceJobWaitThread err with AJD referenced, needed extra lock").c_str());
        });
    }
    // Dropped last on both paths, after the unlock, because this reference keeps the record in
    // existence for the thread.
    ecjcActiveJobDescDereference(r, ecjfrest::fn(*a.kind, "SourceJobWaitThread err with AJD referenced").c_str());
}

// Handles exactly one wake-up: the destination's notice, or the cancel.
void sourceJobWaitThread(void* raw) {
    // The argument is copied and freed at once, so none of the exits below has to free it; the
    // copy also holds the State that s refers to.
    const WaitArg a = *static_cast<WaitArg*>(raw);
    delete static_cast<WaitArg*>(raw);
    ecjcActiveJobDescriptor r = a.record;
    ecjfrest::State& s = *a.state;
    const std::u16string W = u"__" + kr::u16(a.kind->fn) + u"SourceJobWaitThread";
    const std::u16string me = shortText(r);
    // A copy of the job's identity, so that completing the job does not depend on a field inside
    // the record it changes.
    const KRecJobDescriptorStruct id = r->jobHistDescriptor.jobDesc;
    print(u"%s: starting for job - %s\n", W, me);
    bool locked = false;
    TRY {
        pismEventWait(pismEventWaitForOne, 1, s.hDestCompleteEvent);
        TRY {
            ecjcActiveJobDescLock(r, "source job wait thread lock", TRUE);
        } CATCH {
            printError((W + u" ERROR attempting to lock AJD.").c_str(), CATCH_CODE);
            THROW_LAST;
        } END
        locked = true;
        if (s.bExit) {
            // Tested before bDestComplete: when a cancel and the notice have both come, the job is
            // left to the cancel and not completed here.
            print(u"%s: exit event set - %s\n", W, me);
        } else if (s.bDestComplete) {
            print(u"%s: destination complete event set - %s \n", W, me);
            TRY {
                ecjcJobComplete(&id);
            } CATCH {
                printError((u"ecjf" + std::u16string(a.kind->word) +
                            u"SourceJobWaitThread THROW processing.  Eating error from ecjcJobComplete")
                               .c_str(),
                           CATCH_CODE);
                THROW_LAST;
            } END
            ecjc::attachJobName(r);
            // Reached only when ecjcJobComplete has returned. Its throw is passed on to the outer
            // CATCH, still with locked set, and the job gets the failed status instead of this
            // one.
            ecsmStatusSetNoLookup(r, ecjcStatusJobComplete, TRUE);
        } else {
            // Neither flag is set. There is no loop, so the thread ends here too and does not wait
            // again.
            print(u"%s: got some unknown event - %s\n", W, me);
        }
        pismEventClear(s.hDestCompleteEvent);
        locked = false;
        ecjcActiveJobDescUnlock(r, ecjfrest::fn(*a.kind, "SourceJobWaitThread end of while loop").c_str());
        print(u"%s: out of while loop - %s\n", W, me);
        s.bWaitStarted = FALSE;
        ecjcActiveJobDescDereference(r, ecjfrest::fn(*a.kind, "SourceJobWaitThread success", "__").c_str());
    } CATCH {
        s.bWaitStarted = FALSE;
        waitThreadFailed(a, locked, CATCH_CODE);
    } END
    print(u"%s: exiting - %s\n", W, me);
    // Counted, so that job control's shut-down waits for the thread
    // before it closes the list and mutex the thread touches.
    ecjcWaitThreadRemove();
}

// The destination's counts to its source: the newer notice when the
// partner speaks version 3 of the job protocol.
void notifySource(const ecjfrest::Kind& k, ecjcActiveJobDescriptor r, const KRecJobDescriptorStruct& id) {
    // A half without a State sends zeros, so the source still hears that the task has ended.
    ecjfrest::State* s = ecjfrest::state(r);
    const uint32_t dirs = s ? s->RestoreDirSuccess.load() : 0;
    const uint32_t second = s ? s->RestoreFileSuccess.load() : 0;
    const uint32_t errors = s ? s->RestoreObjectsInError.load() : 0;
    print(u"%s: RPC to src 'task complete' - %s, RestoreDirSuccess=%d, %s=%d, RestoreObjectsInError=%d\n", k.word,
          shortText(id), dirs, k.secondCounter, second, errors);
    // The old notice has room for one count of restored objects: 3 directories and 5 files go as
    // 8, while the newer one sends 3 and 5 apart. Objects in error travel alike in both.
    if (csHandleProtocolVersionGet(r->hcsPartner, KRcsPROT_JOB) >= 3)
        k.notifyNew(r->hcsPartner, &id, dirs, second, errors);
    else
        k.notifyOld(r->hcsPartner, &id, dirs + second, errors);
}

}  // namespace

namespace ecjfrest {

// Runs on each half when its own task ends; jobRole 1 is the source, and other roles take the
// destination's path. The source's lookup returns the record locked and is ended by an unlock. The
// destination's only takes a reference, so the call to the source is made without holding this
// record's lock through it.
void taskComplete(const Kind& k, KRtmTaskID task) {
    KRecJobDescriptorStruct id{};
    tmTaskIDToJobDescriptor(task, &id);
    if (id.jobRole == 1) {
        print(u"%s: Task Complete - %s\n", k.word, shortText(id));
        // The reference, bWaitStarted and the wait thread count are all taken before the thread
        // begins, since it may run to its end and give them back before pitThreadBegin returns. If
        // it cannot begin, the inner CATCH undoes each of them and frees the argument. At the end
        // r is set to null as it is passed to the unlock, so a throw from there cannot lead to a
        // second unlock.
        ecjcActiveJobDescriptor r = nullptr;
        TRY {
            r = ecjc::findActive(id, TRUE, fn(k, "TaskComplete (src)").c_str());
            if (!r) THROW(ecjcErrorNoActiveJob);
            std::shared_ptr<State> s = shared(r);
            if (!s) THROW(ecjcErrorNoActiveJob);
            ecjcJobStateSet(r, KRecjcJobStateCompleting);
            s->bTaskActive = FALSE;
            ecjcActiveJobDescReference(r, fn(k, "TaskComplete prepare to create wait thread on src").c_str());
            s->bWaitStarted = TRUE;
            ecjcWaitThreadAdd();
            auto* arg = new WaitArg{r, s, &k};
            TRY {
                pitThreadBegin(sourceJobWaitThread, 0, arg, (k.waitThread + shortText(r)).c_str());
            } CATCH {
                delete arg;
                ecjcWaitThreadRemove();
                s->bWaitStarted = FALSE;
                ecjc::ErrorInfoKeep keep;
                ecjcActiveJobDescDereference(r, fn(k, "TaskComplete err starting source wait thread").c_str());
                THROW_LAST;
            } END
            ecjcActiveJobDescUnlock(std::exchange(r, nullptr), fn(k, "TaskComplete success").c_str());
        } CATCH {
            printError(kr::format(u"%s TaskComplete failed - %s", k.word, shortText(id)).c_str(), CATCH_CODE);
            if (r) ecjcActiveJobDescUnlock(r, fn(k, "TaskComplete err").c_str());
            THROW_LAST;
        } END
        return;
    }
    // A missing State is no error on this half, unlike on the source. bTaskActive is cleared
    // before the notice goes out, so it is already FALSE if the notice fails; the reference is
    // given back either way and the failure is thrown on to the caller.
    ecjcActiveJobDescriptor r = nullptr;
    TRY {
        r = ecjc::findActive(id, FALSE, fn(k, "TaskComplete (dest)").c_str());
        if (!r) THROW(ecjcErrorNoActiveJob);
        if (State* s = state(r)) s->bTaskActive = FALSE;
        notifySource(k, r, id);
    } CATCH {
        printError(kr::format(u"%s: task complete THREW", k.word).c_str(), CATCH_CODE);
        if (r) {
            ecjc::ErrorInfoKeep keep;
            ecjcActiveJobDescDereference(r, fn(k, "TaskComplete Error").c_str());
        }
        THROW_LAST;
    } END
    ecjcActiveJobDescDereference(r, fn(k, "TaskComplete OK").c_str());
}

// Only logs and hits the breakpoint; the record is not looked up and no state changes.
void syncComplete(const Kind& k, KRtmTaskID task) {
    KRecJobDescriptorStruct id{};
    tmTaskIDToJobDescriptor(task, &id);
    print(u"%s: SyncComplete (should not have been called!) - %s\n", k.word, shortText(id));
    pitBreakpoint(pitBreakpointStackTrace);
}

void notice(const Kind& k, const KRecJobDescriptorStruct* destID, uint32_t dirs, uint32_t second, uint32_t errors,
            bool twoCounters) {
    ecjc::initCheck();
    // The destination sends its own descriptor; the record to find here is that of the other half,
    // the source.
    const KRecJobDescriptorStruct id = ecjc::partnerOf(*destID);
    if (twoCounters)
        print(u"%s: notified by dest, job complete - %s, RestoreDirSuccess=%d, %s=%d, RestoreObjectsInError=%d\n", k.word,
              shortText(id), dirs, k.secondCounter, second, errors);
    else
        print(u"%s: notified by dest, job complete - %s, RestoreObjectsSuccess=%d, RestoreObjectsInError=%d\n", k.word,
              shortText(id), dirs, errors);
    const ecjfrest::Text caller = ecjfrest::fn(k, k.noticeLookupFails ? "JobCompleteNotify_s" : "JobCompleteNotify", "__");
    ecjcActiveJobDescriptor r = ecjc::findActive(id, TRUE, caller.c_str());
    if (!r) {
        if (k.noticeLookupFails) THROW(ecjcErrorNoActiveJob);
        return;
    }
    // The total adds the source's own objects in error to those the destination reports: 2 there
    // and 1 here make 3 and select the status with errors, even though the log line above shows 2.
    // Only when both are zero is the restore recorded as done.
    TRY {
        State* s = state(r);
        const uint32_t total = errors + (s ? s->RestoreObjectsInError.load() : 0);
        if (twoCounters) {
            // Both counts go under the same key, so the second needs gseaAllowMultiple to stand
            // beside the first, and their order alone tells directories from files or hives.
            gseaAttachNumber(KRgseaRestoreCounter, dirs, gseaAllowMultiple);
            gseaAttachNumber(KRgseaRestoreCounter, second, gseaAllowMultiple);
        } else {
            gseaAttachNumber(KRgseaRestoreCounter, dirs);
        }
        if (total == 0) {
            ecsmStatusSetNoLookup(r, twoCounters ? kStatusDoneNew : kStatusDoneOld, FALSE);
        } else {
            gseaAttachNumber(KRgseaRestoreError, total);
            ecjc::attachJobName(r);
            ecsmStatusSetNoLookup(r, twoCounters ? kStatusErrorsNew : kStatusErrorsOld, TRUE);
        }
        if (s) {
            // The wait thread wakes on this event but then needs the record's lock, held until the
            // unlock below, so the outcome is recorded before the job completes. A throw while
            // recording skips both lines and goes back to the sender.
            s->bDestComplete = TRUE;
            pismEventSet(s->hDestCompleteEvent);
        }
    } CATCH {
        ecjcActiveJobDescUnlock(r, ecjfrest::fn(k, "JobCompleteNotify err").c_str());
        THROW_LAST;
    } END
    ecjcActiveJobDescUnlock(r, ecjfrest::fn(k, "JobCompleteNotify success").c_str());
}

}  // namespace ecjfrest

// The callback table holds plain function pointers with no room for a Kind, so these wrappers each
// bind one.
void ecjfrestTaskComplete(KRtmTaskID task) { ecjfrest::taskComplete(ecjfrest::restore, task); }
void ecjfrestSyncComplete(KRtmTaskID task, const uint8_t*) { ecjfrest::syncComplete(ecjfrest::restore, task); }
void ecjfregrTaskComplete(KRtmTaskID task) { ecjfrest::taskComplete(ecjfrest::registry, task); }
void ecjfregrSyncComplete(KRtmTaskID task, const uint8_t*) { ecjfrest::syncComplete(ecjfrest::registry, task); }
// The order is complete, sync, error. Test mode calls through this table too, by way of the Kind.
const ecjfCallbackTable ecjfrestCallbacks = {ecjfrestTaskComplete, ecjfrestSyncComplete, ecjfrestError};
const ecjfCallbackTable ecjfregrCallbacks = {ecjfregrTaskComplete, ecjfregrSyncComplete, ecjfregrError};

// The count received is already the sum of directories and files, so it is passed in the place of
// dirs with a second count of 0, and false makes notice attach and log just the one number.
void __ecjfrestJobCompleteNotify_s(KRcsHandle, const KRecJobDescriptorStruct* id, uint32_t restored, uint32_t errors) {
    ecjfrest::notice(ecjfrest::restore, id, restored, 0, errors, false);
}
void __ecjfrestJobCompleteNotify2_s(KRcsHandle, const KRecJobDescriptorStruct* id, uint32_t dirs, uint32_t files,
                                    uint32_t errors) {
    ecjfrest::notice(ecjfrest::restore, id, dirs, files, errors, true);
}
// As for a restore, the single count is a sum, here of directories and hives.
void __ecjfregrJobCompleteNotify_s(KRcsHandle, const KRecJobDescriptorStruct* id, uint32_t restored, uint32_t errors) {
    ecjfrest::notice(ecjfrest::registry, id, restored, 0, errors, false);
}
void __ecjfregrJobCompleteNotify2_s(KRcsHandle, const KRecJobDescriptorStruct* id, uint32_t dirs, uint32_t hives,
                                    uint32_t errors) {
    ecjfrest::notice(ecjfrest::registry, id, dirs, hives, errors, true);
}

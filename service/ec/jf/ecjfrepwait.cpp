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
using ecjc::printError;
using ecjc::shortText;
using ecjc::verbose;

namespace {

constexpr uint32_t kStatusRunning = 0x982E2401;
constexpr uint32_t kStatusSynced = 0x9024210C;
constexpr uint32_t kMainDynamic = 0x98281D0F;
constexpr uint32_t kStatusCountdown = 0x9824211A;
constexpr uint32_t kStatusIntervalOver = 0x9024213A;

KRecJobDescriptorStruct jobOf(KRtmTaskID task) {
    KRecJobDescriptorStruct id{};
    tmTaskIDToJobDescriptor(task, &id);
    return id;
}

void statusWithName(ecjcActiveJobDescriptor r, uint32_t code, BOOLEAN alert) {
    ecjc::attachJobName(r);
    ecsmStatusSetNoLookup(r, code, alert);
}

// ---- The source's wait thread ----------------------------------------------------------

enum class Fired { None, Exit, Sync, Complete };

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
    print(u"rep: DelayProcessing - %s\n", shortText(r));
    ecjfrepPrivateJobState* s = ecjfrep::state(r);
    int64_t shown = -1;
    bool first = true, waited = false;
    TRY {
        for (;;) {
            const uint32_t interval = r->jobHistDescriptor.jobParams.U.scanIntRep.interval;
            // In 64 bits: a long interval must not wrap into a short wait.
            const int64_t remaining = std::max<int64_t>(
                0, int64_t{s->timePassStart} + int64_t{interval} * 60 - int64_t{pidtTimeGet(nullptr)});
            const int64_t minutes = (remaining + 59) / 60;
            // A pass that ended after its interval restarts without a countdown.
            if (minutes != shown && (remaining > 0 || waited)) {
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
                if (locked) {
                    locked = false;
                    ecjcActiveJobDescUnlock(r, ".__ecjfrepDelayProcessing prep for wait");
                }
                if (__pismEvent e = pismEventWaitTimeout(pismEventWaitForOne, 1000, 3, s->hExitEvent,
                                                         s->hDestSyncCompleteEvent, s->hDestCompleteEvent))
                    return e;
                ecjcActiveJobDescLock(r, ".__ecjfrepDelayProcessing relock after event wait", FALSE);
                locked = true;
                if (s->bExit) break;
                waited = true;
                continue;
            }
            print(u"rep: DelayProcessing complete, restarting job - %s\n", shortText(r));
            TRY {
                if (!waited) {
                    gseaAttachNumber(KRgseaUINT32, interval);
                    ecsmStatusSetNoLookup(r, kStatusIntervalOver, FALSE);
                }
                ecjcJobRestartSet(r, TRUE, FALSE);
                print(u"DEBUG: Delay 3 secs before restart\n");
                const KRecJobDescriptorStruct id = r->jobHistDescriptor.jobDesc;
                // The restart locks the record itself.
                if (locked) {
                    locked = false;
                    ecjcActiveJobDescUnlock(r, ".__ecjfrepDelayProcessing prep for restart");
                }
                pitDelay(3000);
                ecjcJobRestart(&id);
            } CATCH {
                printError(u"__ecjfrepDelayProcessing can't restart job", CATCH_CODE);
            } END
            break;
        }
    } CATCH {
        printError(u"__ecjfrepDelayProcessing CATCH", CATCH_CODE);
        print(u"Leaving __ecjfrepDelayProcessing via THROW - %s\n", shortText(r));
        THROW_LAST;
    } END
    print(u"rep Delay done - %s \n", shortText(r));
    return nullptr;
}

void waitThreadError(ecjcActiveJobDescriptor r, bool locked, uint32_t code) {
    ecjfrepPrivateJobState* s = ecjfrep::state(r);
    auto failed = [&](const std::u16string& text) {
        ecjc::ErrorInfoKeep keep;
        ecjc::attachJobName(r);
        gseaAttachNumber(KRgseaKRError, code, gseaAllowMultiple);
        r->bAlerted = TRUE;
        ecsmStatusSetNoLookup(r, ecjcStatusCompleteFailed, TRUE);
        if (r->hcsPartner) {
            printError(text.c_str(), code);
            csHandleInvalidateEx(r->hcsPartner, FALSE, u"__ecjfrepSourceJobWaitThread(error)");
        }
    };
    if (locked) {
        ecjc::eat(u"", [&] { failed(u"__ecjfrepSourceJobWaitThread:\t ERROR processing: closing connection..."); });
        ecjcActiveJobDescUnlock(r, "ecjfrepSourceJobWaitThread catch processing, with AJD locked");
    }
    // The thread's own reference is still held.
    ecjc::eat(u"", [&] {
        ecjcActiveJobDescLock(r, "ecjfrepSourceJobWaitThread-2", TRUE);
        ecjc::eat(u"", [&] {
            failed(kr::format(u"__ecjfrepSourceJobWaitThread: Error processing: invalidating csHandle %x",
                              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r->hcsPartner))));
        });
        ecjcActiveJobDescUnlock(r, "ecjfrepSourceJobWaitThread err with AJD referenced, needed extra lock");
    });
    if (s) s->pWaitArg = nullptr;
    ecjcActiveJobDescDereference(r, "ecjfrepSourceJobWaitThread err with AJD referenced");
}

void sourceJobWaitThread(void* raw) {
    auto* arg = static_cast<ecjfrepWaitArg*>(raw);
    ecjcActiveJobDescriptor r = arg->record;
    ecjfrepPrivateJobState* s = ecjfrep::state(r);
    const std::u16string me = shortText(r);
    print(u"rep: WaitThread started - %s\n", me);
    bool locked = false, done = false;
    const KRecJobDescriptorStruct id = r->jobHistDescriptor.jobDesc;
    TRY {
        __pismEvent fired = nullptr;
        while (!done) {
            if (!fired)
                fired = pismEventWaitTimeout(pismEventWaitForOne, -1, 3, s->hExitEvent, s->hDestSyncCompleteEvent,
                                             s->hDestCompleteEvent);
            if (fired) pismEventClear(fired);
            const Fired which = firedOf(s, fired);
            fired = nullptr;
            TRY {
                ecjcActiveJobDescLock(r, "source job wait thread lock", TRUE);
            } CATCH {
                print(u"__ecjfrepSourceJobWaitThread ERROR attempting to lock AJD.\n");
                THROW_LAST;
            } END
            locked = true;
            if (s->bExit) break;
            if (which == Fired::Sync) {
                if (!s->bSyncDone) {
                    print(u"__ecjfrepSourceJobWaitThread: dest synch complete event set - %s\n", me);
                    if (r->hcsPartner) KRpsPolicySetLastRunData_c(r->hcsPartner, r->PolicyID, &s->LastRunData);
                    statusWithName(r, kStatusSynced, FALSE);
                    s->bSyncDone = TRUE;
                } else if (!s->bExpired) {
                    pitBreakpoint(pitBreakpointStackTrace);
                }
                if (ecjfrep::jobType(r) == KRecjcDynamicReplicationType && !s->bExpired) {
                    ecsmMainTypeSet(r, kMainDynamic);
                } else {
                    if (s->bTaskActive) {
                        if (ecjfTestModeGet()) {
                            if (verbose(1)) print(u"rep: SetEvent DestComplete - %s\n", me);
                            pismEventSet(s->hDestCompleteEvent);
                        } else {
                            locked = false;
                            ecjcActiveJobDescUnlock(r, "__ecjfrepSourceJobWaitThread prep for tmStop");
                            if (verbose(1)) print(u"rep: WaitThread stopping task - %s\n", me);
                            KRtmTaskIDStruct task = ecjfrep::taskOf(r);
                            TRY {
                                tmStop(&task);
                            } CATCH {
                                print(u"__ecjfrepSourceJobWaitThread: tmStop THREW - %s \n", me);
                                THROW_LAST;
                            } END
                            ecjcActiveJobDescLock(r, "__ecjfrepSourceJobWaitThread relock after tmStop", FALSE);
                            locked = true;
                        }
                        s->bTaskActive = FALSE;
                    } else {
                        if (s->bExpired) {
                            print(u"rep WaitThread: expired, no task - %s\n", me);
                            TRY {
                                ecjcJobComplete(&id);
                            } CATCH {
                                print(u"--> rep WaitThread: JobComplete threw");
                                THROW_LAST;
                            } END
                        }
                        statusWithName(r, ecjcStatusJobComplete, TRUE);
                        done = true;
                    }
                }
                ecsmRunningDelete(&id, kStatusRunning);
                locked = false;
                ecjcActiveJobDescUnlock(r, "__ecjfrepSourceJobWaitThread prep for waiting after Dest Synch Complete event");
            } else if (which == Fired::Complete) {
                print(u"rep WaitThread: dest complete event set - %s\n", me);
                if (!s->bSyncDone) {
                    print(u"__ecjfrepSourceJobWaitThread trying to complete, but not done synching!! Bail out - %s\n", me);
                    pitBreakpoint(pitBreakpointStackTrace);
                    break;
                }
                if (r->hcsPartner)
                    ecjc::eat(u"rep WaitThread: Error thrown from csHandleBandwidthClear ignored",
                              [&] { csHandleBandwidthReset(r->hcsPartner); });
                if (ecjfrep::repeats(r) && !s->bExpired) {
                    TRY {
                        fired = delayProcessing(r, locked);
                    } CATCH {
                        printError(u"\tecjfrepSourceJobWaitThread THROW processing.  Throwing error from "
                                   u"__ecjfrepDelayProcessing",
                                   CATCH_CODE);
                        THROW_LAST;
                    } END
                    if (fired) {
                        if (locked) {
                            locked = false;
                            ecjcActiveJobDescUnlock(r, "__ecjfrepSourceJobWaitThread after DelayProcessing");
                        }
                        continue;
                    }
                    done = true;
                } else {
                    TRY {
                        ecjcJobComplete(&id);
                    } CATCH {
                        printError(u"\tecjfrepSourceJobWaitThread THROW processing.  Throwing error from ecjcJobComplete",
                                   CATCH_CODE);
                        THROW_LAST;
                    } END
                    statusWithName(r, ecjcStatusJobComplete, TRUE);
                    done = true;
                }
            } else if (which == Fired::Exit) {
                print(u"rep WaitThread: exit event set - %s\n", me);
                done = true;
            } else {
                print(u"rep WaitThread: ??BUG?? unknown event set - %s \n", me);
                pitBreakpoint(pitBreakpointStackTrace);
                done = true;
            }
            if (done) break;
        }
        delete arg;
        s->pWaitArg = nullptr;
        if (locked) ecjcActiveJobDescUnlock(r, "__ecjfrepSourceJobWaitThread success");
        ecjcActiveJobDescDereference(r, "__ecjfrepSourceJobWaitThread success");
    } CATCH {
        delete arg;
        waitThreadError(r, locked, CATCH_CODE);
    } END
    print(u"rep WaitThread: exiting - %s\n", me);
    ecjcWaitThreadRemove();
}

}  // namespace

namespace ecjfrep {

void spawnWaitThread(ecjcActiveJobDescriptor r) {
    ecjfrepPrivateJobState* s = state(r);
    ecjcWaitThreadAdd();
    TRY {
        pitThreadBegin(sourceJobWaitThread, 0, s->pWaitArg, name(u"rep Wait Thread - ", r).c_str());
    } CATCH {
        ecjcWaitThreadRemove();
        delete std::exchange(s->pWaitArg, nullptr);
        ecjc::ErrorInfoKeep keep;
        ecjcActiveJobDescDereference(r, "ecjfrepSpawnWaitThread");
        THROW_LAST;
    } END
    if (r->bDisconnected || r->bDescDeleted) {
        s->bExit = TRUE;
        pismEventSet(s->hExitEvent);
    }
}

// The deferred start of a new wait thread: it waits, a second at a time
// on the work manager, until the old one has gone.
void waitWait(void* raw) {
    ecjfrepWaitArg* arg = *static_cast<ecjfrepWaitArg**>(raw);
    ecjcActiveJobDescriptor r = arg->record;
    ecjfrepPrivateJobState* s = state(r);
    print(u"rep WaitWait - %s\n", shortText(r));
    if (s->pWaitArg) {
        ecjcWaitThreadAdd();
        TRY {
            gswmWorkToDo(waitWait, &arg, sizeof arg, 1);
        } CATCH {
            printError(u"__ecjfrepWaitWait error from gswmWorkToDo", CATCH_CODE);
            ecjcWaitThreadRemove();
            delete arg;
            s->bWaitPending = FALSE;
            ecjcActiveJobDescDereference(r, "__ecjfrepWaitWait (ref from ecjfrepSyncComplete)");
        } END
    } else {
        s->bWaitPending = FALSE;
        s->bExit = FALSE;
        pismEventClear(s->hExitEvent);
        s->pWaitArg = arg;
        ecjc::eat(u"__ecjfrepWaitWait error from __ecjfrepSpawnWaitThread", [&] { spawnWaitThread(r); });
    }
    ecjcWaitThreadRemove();
}

}  // namespace ecjfrep

// ---- Task callbacks -----------------------------------------------------------------------

void ecjfrepTaskComplete(KRtmTaskID task) {
    const KRecJobDescriptorStruct id = jobOf(task);
    if (id.jobRole == 1) {
        print(u"rep: task complete - %s\n", shortText(id));
        ecjcActiveJobDescriptor r = nullptr;
        TRY {
            r = ecjc::findActive(id, TRUE, "ecjfrepTaskComplete (src)");
            if (!r) {
                pitBreakpoint(pitBreakpointStackTrace);
                THROW(ecjcErrorNoActiveJob);
            }
            ecjfrepPrivateJobState* s = ecjfrep::state(r);
            if (!s) pitBreakpoint(pitBreakpointStackTrace);
            if (s) s->bTaskActive = FALSE;
            ecjcActiveJobDescUnlock(std::exchange(r, nullptr), "ecjfrepTaskComplete success");
        } CATCH {
            printError(kr::format(u"rep: task complete failed - %s", shortText(id)).c_str(), CATCH_CODE);
            if (r) ecjcActiveJobDescUnlock(r, "ecjfrepTaskComplete err");
            THROW_LAST;
        } END
        return;
    }
    print(u"rep: task complete, RPC to source - %s\n", shortText(id));
    ecjcActiveJobDescriptor r = nullptr;
    TRY {
        r = ecjc::findActive(id, FALSE, "ecjfrepTaskComplete (dest)");
        if (!r) THROW(ecjcErrorNoActiveJob);
        if (ecjfrepPrivateJobState* s = ecjfrep::state(r)) s->bTaskActive = FALSE;
        __ecjfrepJobCompleteNotify_c(r->hcsPartner, &id);
    } CATCH {
        printError(kr::format(r ? u"rep: task complete RPC THREW - %s" : u"rep: task complete __ecjcFindActiveJobDesc - %s",
                              shortText(id))
                       .c_str(),
                   CATCH_CODE);
    } END
    if (r) ecjcActiveJobDescDereference(r, "ecjfrepTaskComplete Done");
}

void ecjfrepSyncComplete(KRtmTaskID task, const uint8_t* syncData) {
    const KRecJobDescriptorStruct id = jobOf(task);
    ecjcActiveJobDescriptor r = nullptr;
    if (id.jobRole == 0) {
        print(u"rep: sync complete, RPC to source - %s\n", shortText(id));
        TRY {
            r = ecjc::findActive(id, FALSE, "ecjfrepSyncComplete (dest)");
            if (!r) {
                print(u"rep: sync complete failed to find AJD - %s\n", shortText(id));
                pitBreakpoint(pitBreakpointStackTrace);
                THROW(ecjcErrorNoActiveJob);
            }
            ecjfrepPrivateJobState* s = ecjfrep::state(r);
            if (s) {
                if (s->bSyncDone) pitBreakpoint(pitBreakpointStackTrace);
                s->bSyncDone = TRUE;
            }
            __ecjfrepJobSyncCompleteNotify_c(r->hcsPartner, &id);
            ecjcActiveJobDescDereference(std::exchange(r, nullptr), "ecjfrepSyncComplete Done");
        } CATCH {
            printError(u"rep: sync complete THREW", CATCH_CODE);
            if (r) ecjcActiveJobDescDereference(r, "ecjfrepSyncComplete Error");
            THROW_LAST;
        } END
        return;
    }
    print(u"rep: src sync complete - %s\n", shortText(id));
    TRY {
        r = ecjc::findActive(id, FALSE, "ecjfrepSyncComplete (src)");
        if (!r) {
            print(u"rep: src sync complete - %s\n", shortText(id));
            pitBreakpoint(pitBreakpointStackTrace);
            THROW(ecjcErrorNoActiveJob);
        }
        ecjfrepPrivateJobState* s = ecjfrep::state(r);
        if (!s) {
            ecjcActiveJobDescDereference(r, "ecjfrepSyncComplete (src)");
            THROW(ecjcErrorNoActiveJob);
        }
        if (syncData) std::memcpy(&s->LastRunData, syncData, sizeof s->LastRunData);
        auto* arg = new ecjfrepWaitArg{r};  // the reference passes to the block
        if (!s->pWaitArg) {
            s->pWaitArg = arg;
            ecjfrep::spawnWaitThread(r);
        } else if (s->bWaitPending) {
            delete arg;
            ecjcActiveJobDescDereference(r, "ecjfrepSyncComplete already waiting for prev wait thread");
        } else {
            s->bWaitPending = TRUE;
            s->bExit = TRUE;
            pismEventSet(s->hExitEvent);
            ecjcWaitThreadAdd();
            TRY {
                gswmWorkToDo(ecjfrep::waitWait, &arg, sizeof arg, 1);
            } CATCH {
                s->bWaitPending = FALSE;
                ecjcWaitThreadRemove();
                delete arg;
                ecjc::ErrorInfoKeep keep;
                ecjcActiveJobDescDereference(r, "ecjfrepSyncComplete err queueing");
                THROW_LAST;
            } END
        }
    } CATCH {
        printError(u"ecjfrepSyncComplete failed", CATCH_CODE);
        THROW_LAST;
    } END
}

const ecjfCallbackTable ecjfrepCallbacks = {ecjfrepTaskComplete, ecjfrepSyncComplete, ecjfrepError};

// ---- The destination's notices on the source -----------------------------------------------

namespace {

struct Notice {
    const char16_t* received;
    const char* refText;
    const char16_t* threadPrefix;
    const char* failRef;
    const char16_t* failLeave;
    void (*body)(ecjcActiveJobDescriptor);
};

void signalThread(ecjcActiveJobDescriptor r, __pismEvent ecjfrepPrivateJobState::*event, const char* lockText,
                  const char16_t* setFailed, const char* doneText) {
    bool locked = false;
    TRY {
        ecjcActiveJobDescLock(r, lockText, FALSE);
        locked = true;
        ecjfrepPrivateJobState* s = ecjfrep::state(r);
        TRY {
            if (!s || !(s->*event)) THROW(ecjcErrorNoActiveJob);
            pismEventSet(s->*event);
        } CATCH {
            print(setFailed, shortText(r));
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

void notice(const KRecJobDescriptorStruct* destID, const Notice& n) {
    const KRecJobDescriptorStruct id = ecjc::partnerOf(*destID);
    print(n.received, shortText(id));
    ecjcActiveJobDescriptor r = ecjc::findActive(id, FALSE, n.refText);
    if (!r) {
        // A job that has ended meanwhile: nothing is left to tell.
        if (verbose(1)) print(u"%s could not find AJD - %s\n", kr::u16(n.refText), shortText(id));
        return;
    }
    TRY {
        ecjc::threadStart(n.threadPrefix + shortText(r), r, n.body, n.failRef);
    } CATCH {
        print(n.failLeave, shortText(id));
        THROW_LAST;
    } END
}

}  // namespace

void __ecjfrepJobCompleteNotify_s(KRcsHandle, const KRecJobDescriptorStruct* id) {
    ecjc::initCheck();
    notice(id, {u"rep: JobComplete received from dest - %s\n", "__ecjfrepJobCompleteNotify_s", u"JobComplete ",
                "ecjfrepJobCompleteNotify err", u"Leaving __ecjfrepJobCompleteNotify_s via THROW - %s\n",
                completeThread});
}

void __ecjfrepJobSyncCompleteNotify_s(KRcsHandle, const KRecJobDescriptorStruct* id) {
    ecjc::initCheck();
    notice(id, {u"rep: SyncComplete received from dest - %s\n", "__ecjfrepJobSyncCompleteNotify_s", u"SyncComplete ",
                "ecjfrepJobSyncCompleteNotify err", u"Leaving ecjfrepJobSyncCompleteNotify via THROW - %s \n",
                syncCompleteThread});
}

// The module entries of every job type's notices, set or cleared.
#define ECJF_ENTRIES(X)                                                                                   \
    X(__ecjfrepJobSyncCompleteNotify_s) X(__ecjfrepJobCompleteNotify_s) X(__ecjfrestJobCompleteNotify_s) \
        X(__ecjfrestJobCompleteNotify2_s) X(__ecjfregrJobCompleteNotify_s) X(__ecjfregrJobCompleteNotify2_s)

void ecjfInitialize() {
#define ECJF_ENTRY_SET(e) csModuleEntries.e = e;
    ECJF_ENTRIES(ECJF_ENTRY_SET)
#undef ECJF_ENTRY_SET
}

void ecjfDeinitialize() {
#define ECJF_ENTRY_CLEAR(e) csModuleEntries.e = nullptr;
    ECJF_ENTRIES(ECJF_ENTRY_CLEAR)
#undef ECJF_ENTRY_CLEAR
}

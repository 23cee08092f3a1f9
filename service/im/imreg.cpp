// Registration with target servers: the list, its stored form and the
// registration threads.
//
// A record whose bTrying is set belongs to its registration thread: other
// callers only mark it. Registration threads talk to the target without
// the list mutex and take it only for their final bookkeeping.
#include "service/im/imreg.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/gs/gsea.h"
#include "base/gs/gsl.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pism.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/cs/csopen.h"
#include "service/cs/csprocs.h"
#include "service/ec/sm/ecsm.h"
#include "service/im/imglobal.h"
#include "service/ws/wsconfig.h"

namespace {

// The registration thread's liveness flag is read by the module's shutdown
// without the list mutex.
std::atomic_ref<BOOLEAN> registerAllActive() { return std::atomic_ref<BOOLEAN>(imGlobal.bRegisterAllActive); }

__gslListHandle list() { return static_cast<__gslListHandle>(imGlobal.ListTS); }

__imRegServer* first() { return __imRegFirst(); }
__imRegServer* next(__imRegServer* record) { return __imRegNext(record); }

// The match ignores case, and the caller must hold the list mutex for as long as it uses the
// returned record.
__imRegServer* find(const char16_t* name) {
    // A server removed while its registration try runs stays on the list
    // until the try ends; it is no longer the name's entry.
    for (__imRegServer* r = first(); r; r = next(r))
        if (!r->bDelete && kr::u16iequal(r->TSName, name)) return r;
    return nullptr;
}

// The record starts zeroed. With timeLastTry at 0 its pause has long run out, so the next pass of
// the registration thread tries a new target at once.
void append(std::u16string_view name) {
    __imRegServer record{};
    kr::u16copy(record.TSName, imTSNameChars, name);
    gslListAdd(list(), gslPositionEnd, &record, sizeof record);
}

// Closing a session of ours does not fail in these uses; should it, the
// record must still leave its session behind.
void closeSession(KRcsHandle session, BOOLEAN noSessionEnd) {
    TRY {
        csHandleClose(session, noSessionEnd);
    } CATCH {
    } END
}

void detachAndClose(__imRegServer* record, BOOLEAN noSessionEnd) {
    if (!record->csHandle) return;
    // The record comes off the session before the close, so the session no longer refers to a
    // record that the caller may delete right afterwards.
    csHandleMemoryUnset(record->csHandle, imRegMemoryId);
    closeSession(record->csHandle, noSessionEnd);
    record->csHandle = nullptr;
}

// Second half of what __imRegCSInvalidNotify begins: the notification only marks the record, and
// the session is closed here later, under the list mutex. With csHandle null and the mark cleared,
// the record can be tried again once its pause is over.
void closeInvalid(__imRegServer* record) {
    if (!record->bCSHandleInvalid) return;
    if (record->csHandle) closeSession(record->csHandle, FALSE);
    record->csHandle = nullptr;
    record->bCSHandleInvalid = FALSE;
}

pidtTime retryInterval(const __imRegServer* record) {
    return record->bWaitForVersionUpgrade || record->bWaitForNotDRMode ? imRegWaitRetrySeconds : imRegRetrySeconds;
}

void nameCheck(const char16_t* name) {
    // The length count stops at 128, so a text without a terminator in its first 128 characters
    // counts as too long: 127 characters pass, 128 do not. Null and empty names are refused with
    // the same code.
    if (!name || name[0] == 0 || kr::u16nlen(name, imTSNameChars) >= imTSNameChars) {
        gseaAttachText(KRgseaServerName, name ? std::u16string_view(name, kr::u16nlen(name, imTSNameChars))
                                              : std::u16string_view());
        THROW(imErrorTSNameTooLong);
    }
}

void statusWithUser(uint32_t code, const char16_t* name, const char16_t* user) {
    gseaAttachText(KRgseaServerName, name);
    gseaAttachText(KRgseaUserName, user ? user : u"");
    ecsmStatusSet(nullptr, code, FALSE);
}

void printError(const char16_t* prefix, uint32_t code) {
    gseaErrorStringPrint(prefix, code, nullptr, nullptr);
}

}  // namespace

__imRegServer* __imRegFirst() { return static_cast<__imRegServer*>(gslListGetAbsolute(list(), 0, FALSE)); }

__imRegServer* __imRegNext(__imRegServer* record) {
    return static_cast<__imRegServer*>(gslListGetRelative(list(), record, gslListRecordNext));
}

void imregInitialize() {
    // 64000 bytes are 32000 characters; the two extra ones are never offered to the read, as size
    // stays at 64000.
    std::vector<char16_t> stored(imTSListReadBytes / sizeof(char16_t) + 2, 0);
    const char16_t empty[2] = {0, 0};
    uint32_t size = imTSListReadBytes;
    wsConfigValueGet(imTSListValueName, stored.data(), &size, empty, sizeof empty);
    imGlobal.ListTS = gslListCreate(u"ListTS", FALSE);
    // A stored value cut at the read limit still ends: the buffer's tail
    // stays zero.
    for (const char16_t* p = stored.data(); *p; p += kr::u16nlen(p, stored.size()) + 1) {
        // Each step moves past a name and its terminator, 14 characters for a name of 13. A stored
        // name of 128 characters or more is passed over without an error.
        const std::u16string_view name(p, kr::u16nlen(p, stored.size()));
        if (name.size() < imTSNameChars) append(name);
    }
    imGlobal.MutexListTS = pismMutexOpen(nullptr, FALSE);
    imGlobal.EventRegStop = pismEventOpen(nullptr, FALSE, TRUE);
    imGlobal.EventRegChange = pismEventOpen(nullptr, FALSE, TRUE);
    // Set before the thread begins, not by the thread itself: a shutdown that follows at once
    // would otherwise find FALSE and take the list away while the thread is starting.
    registerAllActive().store(TRUE);
    pitThreadBegin(__imRegisterAllThread, 0, nullptr, u"__imRegisterAllThread");
}

void __imRegisterAllThread(void*) {
    for (;;) {
        {
            // One pass holds the mutex throughout: it closes broken sessions and starts a thread
            // for each target that is due. The guard's block ends before the wait, so the other
            // callers can get at the list meanwhile.
            pismMutexGuard guard(imGlobal.MutexListTS);
            const pidtTime now = pidtTimeGet(nullptr);
            for (__imRegServer* r = first(); r; r = next(r)) {
                closeInvalid(r);
                // The pause must be exceeded, not just reached: with timeLastTry 1000 and a pause
                // of 30, the record is skipped at 1030 and due at 1031.
                if (r->csHandle || r->bTrying || r->bDelete || now <= r->timeLastTry + retryInterval(r)) continue;
                // Set under the mutex before the thread exists, so that no later pass starts a
                // second one and imTSDelete marks the record instead of freeing it. If the thread
                // can't begin, the flag must go back, or the shutdown would wait for this record
                // forever.
                r->bTrying = TRUE;
                TRY {
                    pitThreadBegin(__imRegisterOneThread, 0, r, u"__imRegisterOneThread");
                } CATCH {
                    r->bTrying = FALSE;
                } END
            }
        }
        // The timeout of five seconds is what notices a pause that has run out, as no event is set
        // for that.
        __pismEvent fired =
            pismEventWaitTimeout(pismEventWaitForOne, 5000, 2, imGlobal.EventRegStop, imGlobal.EventRegChange);
        if (fired == imGlobal.EventRegStop) break;
        // Cleared before the next pass reads the list. A change made after this line sets the
        // event again, so it is not lost.
        if (fired == imGlobal.EventRegChange) pismEventClear(imGlobal.EventRegChange);
    }
    registerAllActive().store(FALSE);
}

void __imRegisterOneThread(void* argument) {
    // The pointer stays valid without the mutex because bTrying is set: until this thread clears
    // the flag or deletes the record itself, the others leave it on the list.
    auto* record = static_cast<__imRegServer*>(argument);
    KRcsHandle session = nullptr;
    bool attached = false;
    uint32_t code = 0;
    TRY {
        session = csHandleOpen(record->TSName);
        piciPrintf(nullptr, u"Registration to '%s', csHandle=%x\n", record->TSName,
                   reinterpret_cast<uintptr_t>(session));
        bool deleting;
        {
            pismMutexGuard guard(imGlobal.MutexListTS);
            deleting = record->bDelete;
        }
        if (!deleting) {
            // Reached only if the target was not deleted while the session was being opened.
            // Otherwise code stays 0 and the last block closes the session and removes the record.
            KRrcPlatformRegister_c(session, imPSNameGet());
            if (!csHandleMemorySet(session, imRegMemoryId, __imRegCSInvalidNotify, record))
                THROW(imRegMemoryNotSet);
            // Noted separately from the session, because a failure before this point leaves a
            // session to close but no record to take off it.
            attached = true;
            pismMutexGuard guard(imGlobal.MutexListTS);
            // A success ends the longer pause of 120 seconds. The attempt count returns to 0 only
            // for a record that was waiting; after other failures it keeps its value.
            if (record->bWaitForVersionUpgrade || record->bWaitForNotDRMode) {
                record->bWaitForVersionUpgrade = FALSE;
                record->bWaitForNotDRMode = FALSE;
                record->nUnsuccessfulAttempts = 0;
            }
        }
    } CATCH {
        code = CATCH_CODE;
        pismMutexGuard guard(imGlobal.MutexListTS);
        ++record->nUnsuccessfulAttempts;
    } END

    bool remove = false;
    // Anything thrown while reporting is dropped here, so that the last block still runs and the
    // record does not stay marked as trying.
    TRY {
        pismMutexGuard guard(imGlobal.MutexListTS);
        switch (code) {
        case imRegTargetNoVersion:
            printError(u"Registration error, will try again later", code);
            // The flag doubles as a memory that the status was set: later tries with the same
            // answer print the error but add no further status until a registration succeeds.
            if (!record->bWaitForVersionUpgrade) {
                record->bWaitForVersionUpgrade = TRUE;
                gseaAttachText(KRgseaServerName, imPSNameGet() ? imPSNameGet() : u"", gseaAllowMultiple);
                gseaAttachText(KRgseaServerName, record->TSName, gseaAllowMultiple);
                ecsmStatusSet(nullptr, imStatusNoCommonVersion, TRUE);
            }
            break;
        case imRegTargetDRMode:
            if (!record->bWaitForNotDRMode) {
                record->bWaitForNotDRMode = TRUE;
                printError(u"Registration error, will try again later", code);
            }
            break;
        case imRegTargetNotConfigured:
            // Only noted here. The removal waits until the record has been given back below.
            remove = true;
            gseaAttachText(KRgseaServerName, record->TSName, gseaAllowMultiple);
            gseaAttachText(KRgseaServerName, imPSNameGet() ? imPSNameGet() : u"", gseaAllowMultiple);
            ecsmStatusSet(nullptr, imStatusTSNotConfigured, FALSE);
            break;
        case imRegTargetNameUnknown:
            // Said once, not at every retry; the target stays listed, as a
            // name may come to resolve later.
            if (record->nUnsuccessfulAttempts == 1) {
                gseaAttachText(KRgseaServerName, record->TSName);
                ecsmStatusSet(nullptr, imRegTargetNameUnknown, FALSE);
            }
            break;
        default:
            break;
        }
    } CATCH {
    } END

    std::u16string removeName;
    {
        // Final bookkeeping in one hold of the mutex: a failed or deleted target gives up its
        // session, a deleted one leaves the list, and a successful one receives the session.
        pismMutexGuard guard(imGlobal.MutexListTS);
        if (code != 0 || record->bDelete) {
            if (attached) csHandleMemoryUnset(session, imRegMemoryId);
            if (session) closeSession(session, FALSE);
            session = nullptr;
        }
        if (record->bDelete) {
            gslListDelete(list(), record);
            return;
        }
        // From here the record is an ordinary list entry again. Once the mutex is released another
        // caller may delete it, so this thread must not touch it after the block.
        record->bTrying = FALSE;
        record->timeLastTry = pidtTimeGet(nullptr);
        // A copy, because imTSDelete frees the record and still uses the name afterwards for its
        // status.
        if (remove) removeName = record->TSName;
        if (code == 0) {
            record->csHandle = session;
            pismEventSet(imGlobal.EventRegChange);
        }
    }
    if (!removeName.empty()) {
        // bTrying must be FALSE by now, or imTSDelete would only mark the record and no thread
        // would be left to remove it. Someone may have deleted the name in between; the resulting
        // throw is ignored.
        TRY {
            imTSDelete(imRegSystemUser, removeName.c_str());
        } CATCH {
        } END
    }
}

void __imRegCSInvalidNotify(void* memory) {
    auto* record = static_cast<__imRegServer*>(memory);
    pismMutexGuard guard(imGlobal.MutexListTS);
    piciPrintf(nullptr, u"__imRegCSInvalidNotify, pRS=0x%x, csHandle=%x\n",
               reinterpret_cast<uintptr_t>(record), reinterpret_cast<uintptr_t>(record->csHandle));
    // The pause counts from the break, not from the last registration. The event makes the
    // registration thread close the session soon, but the new try comes more than 30 seconds
    // later.
    record->timeLastTry = pidtTimeGet(nullptr);
    record->bCSHandleInvalid = TRUE;
    pismEventSet(imGlobal.EventRegChange);
}

uint32_t imTSListGet(char16_t names[imTSListGetMax][imTSNameChars]) {
    pismMutexGuard guard(imGlobal.MutexListTS);
    uint32_t count = 0;
    for (__imRegServer* r = first(); r && count < imTSListGetMax; r = next(r))
        if (!r->bDelete) kr::u16copy(names[count++], imTSNameChars, r->TSName);
    return count;
}

BOOLEAN imTSListMultiSzGet(uint32_t size, uint32_t* count, uint32_t* bytes, char16_t* buffer) {
    *count = 0;
    *bytes = 0;
    if (size < sizeof(char16_t) || !buffer) return FALSE;
    pismMutexGuard guard(imGlobal.MutexListTS);
    // The closing zero of the whole list is counted from the start, so an empty list gives count 0
    // and bytes 2.
    uint32_t used = sizeof(char16_t), n = 0;
    char16_t* out = buffer;
    for (__imRegServer* r = first(); r; r = next(r)) {
        if (r->bDelete) continue;
        const uint32_t length = kr::u16nlen(r->TSName, imTSNameChars);
        const uint32_t need = (length + 1) * sizeof(char16_t);
        // The name must leave room over: names needing 28 and 30 bytes make 60 with the closing
        // zero, yet size 60 is refused and 62 accepted. On a refusal the buffer may already hold
        // earlier names, while count and bytes stay 0.
        if (need >= size - used) return FALSE;
        std::copy(r->TSName, r->TSName + length, out);
        out[length] = 0;
        out += length + 1;
        used += need;
        ++n;
    }
    *out = 0;
    *count = n;
    *bytes = used;
    return TRUE;
}

void imTSListRewrite() {
    std::u16string multi;
    for (__imRegServer* r = first(); r; r = next(r)) {
        if (r->bDelete) continue;
        // Each name is followed by a zero and one more zero closes the list, so names a and b are
        // stored as a, 0, b, 0, 0.
        multi.append(r->TSName, kr::u16nlen(r->TSName, imTSNameChars));
        multi.push_back(0);
    }
    multi.push_back(0);
    wsConfigValueSet(imTSListValueName, TypeMultiString, multi.c_str());
}

void imTSAdd(const char16_t* user, const char16_t* name) {
    nameCheck(name);
    {
        pismMutexGuard guard(imGlobal.MutexListTS);
        // Marked records don't count, so a name can be added again while the last try of its
        // deleted record is still running.
        if (find(name)) {
            gseaAttachText(KRgseaServerName, name);
            THROW(imErrorTSListed);
        }
        append(name);
        // The mutex has been held since the append, so the last record on the list is still the
        // new one if the storing fails and it must be taken back.
        TRY {
            imTSListRewrite();
        } CATCH {
            // Not stored, not listed: the list stays what "TSList" says.
            gslListDelete(list(), static_cast<__imRegServer*>(gslListGetAbsolute(list(), gslPositionEnd, FALSE)));
            THROW_LAST;
        } END
        pismEventSet(imGlobal.EventRegChange);
    }
    statusWithUser(imStatusTSAdded, name, user);
}

void imTSDelete(const char16_t* user, const char16_t* name) {
    nameCheck(name);
    {
        pismMutexGuard guard(imGlobal.MutexListTS);
        __imRegServer* record = find(name);
        if (!record) {
            gseaAttachText(KRgseaServerName, name);
            THROW(imErrorTSNotListed);
        }
        // A broken session is closed first; csHandle is then null and detachAndClose below has
        // nothing left to do.
        if (record->bCSHandleInvalid) {
            closeInvalid(record);
            if (record->bTrying) pitBreakpoint(pitBreakpointStackTrace);
        }
        if (record->bTrying) {
            record->bDelete = TRUE;
        } else {
            detachAndClose(record, FALSE);
            gslListDelete(list(), record);
        }
        // A record that was only marked is left out as well, so the name is gone from the stored
        // list even while its thread still runs.
        imTSListRewrite();
    }
    statusWithUser(imStatusTSDeleted, name, user);
}

void imregDeinitialize() {
    if (!imGlobal.ListTS) return;
    // The registration thread has to end first, as it alone starts further tries. After that the
    // set of running tries can only shrink.
    pismEventSet(imGlobal.EventRegStop);
    while (registerAllActive().load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        pismMutexGuard guard(imGlobal.MutexListTS);
        for (__imRegServer* r = first(); r; r = next(r)) {
            // A running try is left to its own thread, which sees the mark, closes its session and
            // takes the record off the list.
            if (r->bTrying) r->bDelete = TRUE;
            else detachAndClose(r, TRUE);
        }
    }
    for (;;) {
        bool trying = false;
        {
            // Taken anew for each look, because the threads being waited for need this mutex to
            // finish.
            pismMutexGuard guard(imGlobal.MutexListTS);
            for (__imRegServer* r = first(); r && !trying; r = next(r)) trying = r->bTrying;
        }
        if (!trying) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        pismMutexGuard guard(imGlobal.MutexListTS);
        gslListDestroy(list());
        // The null handle makes a second call return at once and tells the console displays that
        // there is no list.
        imGlobal.ListTS = nullptr;
    }
    pismEventClose(imGlobal.EventRegStop);
    pismEventClose(imGlobal.EventRegChange);
    pismMutexClose(imGlobal.MutexListTS);
    imGlobal.EventRegStop = nullptr;
    imGlobal.EventRegChange = nullptr;
    imGlobal.MutexListTS = nullptr;
}

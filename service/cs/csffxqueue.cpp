// The transmit queue of a partner: descriptors, journal records, the
// completion of requests, holding by pauses, the cancel checks and the
// drain of a partner whose connection is lost.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "platform/text/krtext.h"
#include "service/cs/csffx_internal.h"

namespace {

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Returns a malloc'd copy that the caller owns, or null for a null name. A name of exactly
// csFFXMaxName characters still passes; one more is refused before anything is allocated.
char16_t* nameDup(const char16_t* name) {
    if (name == nullptr) return nullptr;
    const size_t n = kr::u16len(name);
    if (n > csFFXMaxName) {
        // The partner would refuse it by ending the connection: the request
        // is refused here, naming the object.
        csFFXAttachFile(name);
        THROW(csErrorNameTooLong);
    }
    auto* out = static_cast<char16_t*>(std::malloc((n + 1) * sizeof(char16_t)));
    if (out == nullptr) {
        // The size attached is in bytes with the terminator: a name of 10 characters asks for 22.
        gseaAttachNumber(KRgseaMemoryRequest, (n + 1) * sizeof(char16_t));
        THROW(0x90000809);
    }
    std::memcpy(out, name, (n + 1) * sizeof(char16_t));
    return out;
}

// The steady clock keeps changes of the system time out of the intervals. The cast to 32 bits
// wraps after about 49.7 days, so ticks are to be compared by their unsigned difference, not by
// which is larger.
uint32_t systemTick() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
void systemSleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

csFFXClock clockInUse{systemTick, systemSleep};

// The requests whose callers hear of their end.
bool reportsToCaller(uint32_t type) {
    switch (type) {
    case __csPacketTypeFileFull:
    case __csPacketTypeDirCreate:
    case __csPacketTypeRestore:
    case __csPacketTypeRestoreComplete:
    case __csPacketTypeRIPBegin:
    case __csPacketTypeRIPEnd: return true;
    default: return false;
    }
}

// A range check, so it depends on the partial-file types being numbered without a foreign type
// between begin and end.
bool journalType(uint32_t type) { return type >= __csPacketTypePartialFileBegin && type <= __csPacketTypePartialFileEnd; }

// The last sweep of cancelled requests, in seconds, for the whole service.
std::atomic<pidtTime> lastCancelSweep{0};

}  // namespace

// The clock is copied, so the caller's struct need not outlive the call. Null brings the system
// clock back.
void csFFXClockSet(const csFFXClock* clock) { clockInUse = clock ? *clock : csFFXClock{systemTick, systemSleep}; }
uint32_t csFFXTick() { return clockInUse.tick(); }
void csFFXSleep(uint32_t ms) { clockInUse.sleep(ms); }

void csFFXAttachFile(const char16_t* name) { gseaAttachText(KRgseaFileName, name ? name : u""); }

// The match function wants an object ID on one side, so b is wrapped in one; the file number 0 is
// only filler.
bool csFFXTaskEqual(const KRtmTaskIDStruct& a, const KRtmTaskIDStruct& b) {
    __csObjectID object{b, 0};
    return csObjectIDTaskMatch(&a, &object) != FALSE;
}

__jmJournalID csFFXJournalID(const __csObjectID& fileID) { return {fileID.Task, fileID.FileID}; }

// ---- Descriptors ----------------------------------------------------------------------------

__csFileDescriptor* __csFileDescCreate(__csServerComm* sc, uint32_t type, KRcsHandle session,
                                       const char16_t* sourceName, const char16_t* destinationName,
                                       const __csObjectID* fileID, uint32_t userValue) {
    // The descriptor joins the queue only after both names are copied. When a copy throws,
    // whatever was already copied is freed with it and the queue is untouched.
    auto* d = new __csFileDescriptor();
    __csFilePreamble& p = d->preamble;
    p.type = type;
    if (fileID) p.fileID = *fileID;
    p.sessionID = session->sessionID;
    p.userUint = userValue;
    TRY {
        p.srcName = nameDup(sourceName);
        p.destName = nameDup(destinationName);
    } CATCH {
        csFFXPreambleFree(&p);
        delete d;
        THROW_LAST;
    } END
    __csFastFile* f = sc->ffx;
    // A cancel overtakes everything queued, while other requests keep their order: with A and B
    // waiting, a cancel C gives C, A, B. Of two cancels the later one therefore stands first.
    if (type == __csPacketTypeCancel)
        f->fileList.push_front(d);
    else
        f->fileList.push_back(d);
    return d;
}

// Frees the descriptor with its names but doesn't take it off fileList. The caller unlinks it
// first, or the queue keeps a dangling pointer.
void __csFileDescDestroy(__csFileDescriptor* d) {
    if (d == nullptr) return;
    csLog(3, u"__csFileDescDestroy: destroying file descriptor - %x", addr(d));
    csFFXPreambleFree(&d->preamble);
    delete d;
}

// A request is queued once, and the one in hand is near the front: the
// search stops at it (list::remove walked the whole queue every time).
void csFFXDescriptorUnlink(__csFastFile* f, __csFileDescriptor* d) {
    const auto it = std::find(f->fileList.begin(), f->fileList.end(), d);
    // A descriptor that is no longer queued, for instance because a drain took it, is simply not
    // found and nothing changes.
    if (it != f->fileList.end()) f->fileList.erase(it);
}

// Gives the first match from the front, whatever its type, or null. The descriptor stays queued
// and owned by the queue.
__csFileDescriptor* __csFFXFileDescFind(const __csObjectID& fileID, __csFastFile* f) {
    for (__csFileDescriptor* d : f->fileList)
        if (csObjectIDEqual(&d->preamble.fileID, &fileID)) return d;
    return nullptr;
}

// ---- Journal records ------------------------------------------------------------------------

__csPartialFile* __csFFXPartialCreate(const __csFilePreamble& p, std::list<__csPartialFile*>& list) {
    // The list holds the record until __csFFXPartialDestroy takes it off and deletes it. Missing
    // names are stored as empty strings.
    auto* r = new __csPartialFile();
    r->fileID = csFFXJournalID(p.fileID);
    kr::u16copy(r->srcFile, 260, p.srcName ? p.srcName : u"");
    kr::u16copy(r->destFile, 260, p.destName ? p.destName : u"");
    list.push_back(r);
    return r;
}

__csPartialFile* __csFFXPartialFind(const __jmJournalID& journal, std::list<__csPartialFile*>& list) {
    // Journal IDs are compared as object IDs, with the journal number in the place of the file
    // number, so that one comparison serves both kinds.
    const __csObjectID wanted{journal.Task, journal.JournalNumber};
    for (__csPartialFile* r : list) {
        const __csObjectID have{r->fileID.Task, r->fileID.JournalNumber};
        if (csObjectIDEqual(&have, &wanted)) return r;
    }
    return nullptr;
}

// Call with SCMutex held; it may be released and taken again inside, so iterators into the lists
// don't survive the call. The record is marked and unlinked before any wait, so nobody finds it
// meanwhile and a second destroy of it returns at once.
void __csFFXPartialDestroy(__csServerComm* sc, __csPartialFile* r, std::list<__csPartialFile*>& list) {
    csLog(3, u"__csFFXPartialDestroy: partial file descriptor to destroy %x", addr(r));
    if (r == nullptr || r->markedForDelete) return;
    r->markedForDelete = TRUE;
    list.remove(r);
    // Whoever is still working with the record may need the partner's lock to finish, so the lock
    // is given up for each 50 ms pause. Closing the file or deleting the record earlier would pull
    // it from under that work.
    while (r->actionPending) {
        pismMutexSignal(sc->SCMutex);
        pitDelay(50);
        pismMutexWait(sc->SCMutex);
    }
    if (r->hFile >= 0) {
        ::close(r->hFile);
        r->hFile = -1;
        // Only source records count as open journals. Adding 0xFFFFFFFF takes one off a 32-bit
        // count by wrap-around, 5 becoming 4; the view size below is subtracted the same way.
        if (&list == &sc->ffx->srcPartialList) csCounterAdd(__csGlobal.JournalOpenCount, static_cast<uint32_t>(-1));
    }
    if (r->fileViewSize) csCounterAdd(__csGlobal.JournalMemSize, 0u - r->fileViewSize);
    delete r;
}

// ---- Completion -----------------------------------------------------------------------------

void __csFFXSyncComplete(__csServerComm* sc, __csFileDescriptor* d, uint32_t code,
                         const __gseaEAInfoStruct* information) {
    // Takes ownership of d, which must already be off the queue: it is destroyed on success and on
    // failure alike. The result reaches a waiting caller through the slot and its event, or else
    // the callback; requests of other types just end.
    __csFastFile* f = sc->ffx;
    __gseaEAInfoStruct given{};
    if (code != 0 && information) given = *information;
    TRY {
        if (reportsToCaller(d->preamble.type) && d->reqCompleteEvent) {
            // The slot holds one result until its caller has taken it.
            for (;;) {
                pismMutexWait(f->syncSlotMutex);
                // 0xFFFFFFFF marks the slot as empty. The loop is left with syncSlotMutex still
                // held, so no other completion can fill the slot before this one has.
                if (f->syncErrorCode == 0xFFFFFFFF) break;
                pismMutexSignal(f->syncSlotMutex);
                pitDelay(1);
            }
            if (code != 0) f->easInfo = given;
            // The result is in place before the event is set, so the woken caller finds it. The
            // attached information is written only with a failure, and the reader ignores it when
            // the code is 0.
            f->syncErrorCode = code;
            pismEventSet(d->reqCompleteEvent);
            pismMutexSignal(f->syncSlotMutex);
        } else if (reportsToCaller(d->preamble.type) && d->xmtCallBack) {
            // The information lives on this stack frame, so the callback must copy whatever it
            // wants to keep.
            d->xmtCallBack(d->xmtCallBackContext, code, &given);
        }
    } CATCH {
        csLog(1, u"__csFFXSyncComplete failed 0x%x", CATCH_CODE);
        __csFileDescDestroy(d);
        THROW_LAST;
    } END
    __csFileDescDestroy(d);
}

// The waiting caller's half of the exchange: it empties the slot, which lets the next completion
// in, and throws a failure again on the caller's own thread.
void __csFFXSyncResultGet(__csServerComm* sc) {
    __csFastFile* f = sc->ffx;
    uint32_t code;
    __gseaEAInfoStruct information;
    {
        pismMutexGuard slot(f->syncSlotMutex);
        code = f->syncErrorCode.exchange(0xFFFFFFFF);
        // Copied under the slot's mutex, because once that is released the next completion may
        // overwrite easInfo.
        information = f->easInfo;
    }
    if (code == 0xFFFFFFFF) {
        pitBreakpoint(pitBreakpointStackTrace);
        return;
    }
    if (code == 0) return;
    // Attached information belongs to a thread, so the sender's copy is put into this thread's
    // before the throw.
    __gseaInfo* mine = gseaThreadEASInfoGet();
    gseaBufferSet(mine, information.AttachedInfoSize, information.AttachedBuffer);
    THROW(code);
}

// ---- Holding and cancel checks ------------------------------------------------------------

BOOLEAN __csFFXTaskIsPaused(__csFastFile* f, const __csFilePreamble& p) {
    // A cancel is never held, so a paused task can still be cancelled.
    if (p.type == __csPacketTypeCancel) return FALSE;
    for (const __csPauseEntry& e : f->pauseTaskList) {
        if (!csFFXTaskEqual(e.task, p.fileID.Task)) continue;
        // Journals and objects are held separately: with journalHolds 1 and objectHolds 0 the
        // task's partial-file requests wait while its other requests go on.
        if (journalType(p.type)) return e.journalHolds > 0 ? TRUE : FALSE;
        return e.objectHolds > 0 ? TRUE : FALSE;
    }
    return FALSE;
}

// The answer comes from the task manager's hook alone; the sweep on the way doesn't change it.
// Call with SCMutex held, and expect fileList to have changed afterwards, since the sweep may
// remove entries and release the lock.
BOOLEAN __csFFXTaskCanceled(__csServerComm* sc, const __csObjectID& fileID) {
    KRtmTaskIDStruct task = fileID.Task;
    if (csHooks.tmIsCanceled && csHooks.tmIsCanceled(&task)) return TRUE;
    const pidtTime now = pidtTimeGet(nullptr);
    pidtTime last = lastCancelSweep.load();
    // At most one sweep starts in 10 seconds: after one at 100, a call at 109 returns here and one
    // at 110 goes on. When several threads arrive together, the exchange lets just one through.
    if (now - last < 10 || !lastCancelSweep.compare_exchange_strong(last, now)) return FALSE;
    __csFastFile* f = sc->ffx;
    std::vector<__csFileDescriptor*> swept;
    for (auto it = f->fileList.begin(); it != f->fileList.end();) {
        // A request in process is still in use by the thread that has it in hand, so it stays
        // queued.
        if ((*it)->cancelPending && !(*it)->inProcess) {
            swept.push_back(*it);
            it = f->fileList.erase(it);
        } else {
            ++it;
        }
    }
    if (!swept.empty()) {
        // A completion can wait for the result slot or run a callback, so it happens without the
        // partner's lock. The swept requests are already unlinked and belong to this call. They
        // complete with code 0, so their callers see no error.
        pismMutexSignal(sc->SCMutex);
        for (__csFileDescriptor* d : swept) __csFFXSyncComplete(sc, d, 0, nullptr);
        pismMutexWait(sc->SCMutex);
    }
    return FALSE;
}

// ---- The drain ----------------------------------------------------------------------------

void __csFFXReqEventDrain(__csServerComm* sc, uint32_t code) {
    __csFastFile* f = sc->ffx;
    if (f == nullptr) return;
    std::vector<__csFileDescriptor*> drained;
    {
        pismMutexGuard guard(sc->SCMutex);
        csLog(2, u"__csFFXFileDescDrain: entering");
        for (auto it = f->fileList.begin(); it != f->fileList.end();) {
            // Left to the thread that is working on it, which still holds the pointer.
            if ((*it)->inProcess) {
                ++it;
                continue;
            }
            drained.push_back(*it);
            it = f->fileList.erase(it);
        }
        for (auto* list : {&f->srcPartialList, &f->destPartialList}) {
            const char16_t* side = list == &f->srcPartialList ? u"source" : u"destination";
            // The front is read afresh each time, because the destroy may release the lock and let
            // the list change.
            while (!list->empty()) {
                __csPartialFile* r = list->front();
                csLog(2, u"__csFFXReqEventDrain: destroying %s partial file entry - %x", side, addr(r));
                __csFFXPartialDestroy(sc, r, *list);
                csLog(2, u"__csFFXReqEventDrain: destroyed %s partial file entry  - %x", side, addr(r));
            }
        }
    }
    // Outside the partner's lock: the journal manager and the waiting
    // senders may call the channel again. The journal manager is gone once
    // the service shuts down.
    const bool tellJournals = !csShutdownGet() && csHooks.jmJournalSentNotify;
    // Taken before the loop, since the hooks and completions called there can replace this
    // thread's information, and every sender is to get the original cause.
    const __gseaEAInfoStruct information = *gseaThreadEASInfoGet();
    for (__csFileDescriptor* d : drained) {
        const uint32_t type = d->preamble.type;
        // The begin and the sends of a journal bring no notice, so a journal drained with begin,
        // send and end is reported once. One without its end is not reported until a cancel for it
        // comes through.
        if (type == __csPacketTypePartialFileEnd || type == __csPacketTypeCancel) {
            const __jmJournalID journal = csFFXJournalID(d->preamble.fileID);
            csLog(2, u"__csFFXFileDescDrain: calling jmJournalSentNotify. ID = 0x%x (%d)", journal.JournalNumber, type);
            TRY {
                if (tellJournals) csHooks.jmJournalSentNotify(&journal, d->postamble.empty() ? nullptr : d->postamble.data());
            } CATCH {
                csLog(1, u"__csFFXFileDescDrain: eating error 0x%x of jmJournalSentNotify", CATCH_CODE);
            } END
        }
        // The senders that wait learn why their requests were never sent.
        TRY {
            __csFFXSyncComplete(sc, d, code, &information);
        } CATCH {
        } END
    }
    csLog(2, u"__csFFXFileDescDrain: exiting");
}

// ---- The task's store ---------------------------------------------------------------------

void* csFFXPolicySpecGet(KRtmTaskIDStruct task, bool regardless) {
    auto get = regardless ? csHooks.tmPolicySpecGetRegardless : csHooks.tmPolicySpecGet;
    // Without a hook the task counts as gone and this throws, whereas csFFXStoreTable answers a
    // missing hook or spec with null.
    if (get == nullptr) THROW(csErrorTaskGone);
    return get(&task);
}

sfStoreTableStruct* csFFXStoreTable(void* spec) {
    return spec && csHooks.policyStoreTable ? csHooks.policyStoreTable(spec) : nullptr;
}

void csFFXTaskError(KRtmTaskIDStruct task, uint32_t code) {
    // Passes on what is attached to the current thread, so call it on the thread that caught the
    // failure, before other calls replace that information.
    if (csHooks.tmError) csHooks.tmError(&task, code, gseaThreadEASInfoGet());
}

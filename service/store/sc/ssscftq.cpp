// Fast Object Transfer: the per-task queue of entries, its look-ups and
// the record scan.
#include <unistd.h>

#include <atomic>
#include <iterator>

#include "base/krle.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pit.h"
#include "base/prf/prf.h"
#include "platform/fs/krfs.h"
#include "service/store/sc/sssc.h"
#include "service/store/sc/ssscftqueue.h"
#include "service/tm/tmpm.h"

namespace {

using Queue = ssscftQueue;
// FOTQList holds the queue as an untyped pointer. It is valid from _ssscftTaskMemInitialize until
// _ssscftTaskMemDeinitialize, and as the queue does no locking the caller must hold FOTQMutex
// while it uses the reference.
Queue& queueOf(_ssscftTaskMemory* m) { return *static_cast<Queue*>(m->FOTQList); }
_ssscftTaskMemory* memOf(__tmpmPolicySpecStruct* spec) { return &ssscPolicyMemGet(spec)->FOT; }

// Two separate atomics: a reader during ssscftSettingsRead may see the new high mark beside the
// old low one.
std::atomic<uint32_t> highWater{250}, lowWater{50};
// Indexed by a policy's StoreTag, 0 to 2. A null slot means that store registered nothing, and
// ssscftReceivedFileDrop then unlinks the file itself.
std::atomic<const ssscftReceivedFileOps*> receivedFileOps[3] = {};

// A negative delta works through unsigned wrap-around: 5 plus 0xFFFFFFFF leaves 4. With no counter
// to be had, nothing is counted.
void counterAdd(int32_t delta) {
    if (uint32_t* c = prfGetCtr32(1101, 0)) std::atomic_ref<uint32_t>(*c).fetch_add(static_cast<uint32_t>(delta));
}

// Releases all that an entry owns, then its branches by recursion. It does not touch the queue, so
// the entry must be off it, or the queue cleared before the mutex is let go.
void entryFree(ssscftEntry e) {
    if (!e) return;
    // Zero is a valid descriptor, so only a negative value means that no file is open.
    if (e->ObjectHandle >= 0) ::close(e->ObjectHandle);
    if (e->hExisting >= 0) ::close(e->hExisting);
    if (!e->StagedPath.empty()) ::unlink(kr::fs::toOs(e->StagedPath).c_str());
    for (ssscftEntry b : e->BranchList) entryFree(b);
    delete e;
    counterAdd(-1);
}

}  // namespace

void ssscftSettingsRead() {
    highWater = static_cast<uint32_t>(piiProfileIntGet(u"Fast Object Transfer", u"HighWater", 250));
    lowWater = static_cast<uint32_t>(piiProfileIntGet(u"Fast Object Transfer", u"LowWater", 50));
}
uint32_t ssscftHighWaterGet() { return highWater; }
uint32_t ssscftLowWaterGet() { return lowWater; }

void _ssscftTaskMemInitialize(_ssscftTaskMemory* m) {
    m->FOTQMutex = pismMutexOpen(nullptr, FALSE);
    m->FOTBytesTransferredMutex = pismMutexOpen(nullptr, FALSE);
    m->FOTQList = new Queue;
    m->FOTRIPParentFileID = 0;
    m->FOTBytesTransferred = 0;
    m->FOTIsPaused = FALSE;
    m->FOTGroupAwaited = FALSE;
    m->FOTPolicyIsBeingServiced = FALSE;
    m->Initialized = TRUE;
}

// Waits until ssscftPolicyServicedSet clears the flag, before it takes the queue mutex, so that
// the servicing thread can still use the queue to finish. A flag left set keeps this call waiting
// for good.
void _ssscftTaskMemDeinitialize(_ssscftTaskMemory* m) {
    // Makes a second call harmless: the queue and both mutexes are gone after the first.
    if (!m->Initialized) return;
    while (std::atomic_ref<BOOLEAN>(m->FOTPolicyIsBeingServiced).load()) pitDelay(100);
    {
        pismMutexGuard guard(m->FOTQMutex);
        for (ssscftEntry e : queueOf(m).entries()) {
            // Only staged copies are ever written here: the replica keeps
            // its last good copy.
            if (!m->FOTIsSource && e->State != __ssscftStateInvalid && !e->DestPath.empty() && !e->IsRestore)
                ssscftReceivedFileDrop(e);
            // Comes after the drop, which still reads the entry's Policy and DestPath.
            entryFree(e);
        }
        // The list and its indexes hold dangling pointers by now; clearing drops them without
        // reading an entry.
        queueOf(m).clear();
    }
    delete &queueOf(m);
    m->FOTQList = nullptr;
    // The guard's block has ended, so the mutex is free when it is closed.
    pismMutexClose(m->FOTQMutex);
    pismMutexClose(m->FOTBytesTransferredMutex);
    m->Initialized = FALSE;
}

// The entry is indexed under the identity it is constructed with. A later identity has to go
// through ssscftEntryFileIDSet, or look-ups by identity will miss the entry.
ssscftEntry __ssscftEntryCreate(_ssscftTaskMemory* m) {
    auto* e = new _ssscftFOTEntryStruct;
    pismMutexGuard guard(m->FOTQMutex);
    queueOf(m).push(e);
    counterAdd(1);
    return e;
}

BOOLEAN __ssscftEntryRemove(_ssscftTaskMemory* m, ssscftEntry e) {
    pismMutexGuard guard(m->FOTQMutex);
    // Must precede any read of the entry: when it is not queued, another thread may have freed it.
    if (!queueOf(m).erase(e)) return FALSE;
    // A receiver's grouped transfer ends with its parent entry; a sender's
    // objects all carry the parent's identity, and the transfer stays open
    // until the sender closes it.
    if (!m->FOTIsSource && m->FOTRIPParentFileID && e->ObjectFileID == m->FOTRIPParentFileID)
        m->FOTRIPParentFileID = 0;
    entryFree(e);
    return TRUE;
}

// Counts queued entries whatever their state, so ended ones still count until they are taken off.
uint32_t ssscftQueueLength(_ssscftTaskMemory* m) {
    pismMutexGuard guard(m->FOTQMutex);
    return static_cast<uint32_t>(queueOf(m).size());
}

ssscftEntry ssscftFirstEntryGet(__tmpmPolicySpecStruct* spec) {
    auto* m = memOf(spec);
    pismMutexGuard guard(m->FOTQMutex);
    return queueOf(m).front();
}

// A snapshot of pointers, not of entries: the queue may change once the mutex is released, and a
// pointer is good only until its entry is freed.
std::vector<ssscftEntry> ssscftEntriesGet(__tmpmPolicySpecStruct* spec) {
    auto* m = memOf(spec);
    pismMutexGuard guard(m->FOTQMutex);
    return {queueOf(m).entries().begin(), queueOf(m).entries().end()};
}

namespace {

// An object the play can place: whole, and its receiver done with it
// (what the receiver still holds is not read: it may be changing).
bool completed(ssscftEntry e) { return !e->ReceiverHolds && e->State == __ssscftStateXfrComplete; }
// An object that failed, of which nothing more will come.
bool abandoned(ssscftEntry e) { return e->Abandoned && e->State == __ssscftStateInvalid; }

// The first queued entry that `match` takes, or null.
template <typename Match>
ssscftEntry entryFind(__tmpmPolicySpecStruct* spec, Match match) {
    auto* m = memOf(spec);
    pismMutexGuard guard(m->FOTQMutex);
    // `match` runs under the mutex, so no entry is queued or removed during the walk.
    for (ssscftEntry e : queueOf(m).entries())
        if (match(e)) return e;
    return nullptr;
}

// The first queued entry of a file identity that `match` takes, or null.
template <typename Match>
ssscftEntry entryOfFile(__tmpmPolicySpecStruct* spec, uint32_t fileID, Match match) {
    auto* m = memOf(spec);
    pismMutexGuard guard(m->FOTQMutex);
    // Uses the index instead of walking the list. If two entries share identity 7, the older is
    // offered to `match` first and the younger only if that one is refused.
    return queueOf(m).firstOf(fileID, match);
}

}  // namespace

_ssscftFOTEntryStruct* ssscftCompletedEntryFind(__tmpmPolicySpecStruct* spec, uint32_t fileID) {
    return entryOfFile(spec, fileID, completed);
}

// Finds and unlinks under one lock, so two threads cannot take the same entry. The caller then
// owns it and releases it with __ssscftEntryFree; __ssscftEntryRemove would return FALSE and free
// nothing.
ssscftEntry ssscftAbandonedEntryTake(__tmpmPolicySpecStruct* spec, uint32_t fileID, const char16_t* path) {
    auto* m = memOf(spec);
    pismMutexGuard guard(m->FOTQMutex);
    auto& q = queueOf(m);
    ssscftEntry e = nullptr;
    // Objects of a group share an identity, so the path tells them apart; fileID is ignored when a
    // path is given.
    if (path) {
        for (ssscftEntry c : q.entries())
            if (abandoned(c) && c->Grouped && c->SrcPath == path) {
                e = c;
                break;
            }
    } else {
        e = q.firstOf(fileID, abandoned);
    }
    if (e) q.erase(e);
    return e;
}

void __ssscftEntryFree(ssscftEntry e) { entryFree(e); }

// The table is kept by pointer and must outlive its use. A tag of 3 or more is ignored.
void ssscftReceivedFileOpsSet(uint32_t storeTag, const ssscftReceivedFileOps* ops) {
    if (storeTag < std::size(receivedFileOps)) receivedFileOps[storeTag] = ops;
}

const ssscftReceivedFileOps* ssscftReceivedFileOpsGet(__tmpmPolicySpecStruct* spec) {
    return spec && spec->StoreTag < std::size(receivedFileOps) ? receivedFileOps[spec->StoreTag].load() : nullptr;
}

void ssscftReceivedFileDrop(ssscftEntry e) {
    if (e->DestPath.empty()) return;
    if (const ssscftReceivedFileOps* ops = ssscftReceivedFileOpsGet(e->Policy)) {
        // A failure is logged and goes no further. The path is cleared either way, so a second
        // drop finds it empty and returns.
        TRY { ops->FileGiveBack(e->DestPath); }
        CATCH { piciPrintf(ssscGlobals.DynamicScreen, u"ssscftReceivedFileDrop: %s not given back (0x%x)\n", e->DestPath, CATCH_CODE); }
        END
        e->DestPath.clear();
        return;
    }
    ::unlink(kr::fs::toOs(e->DestPath).c_str());
}

_ssscftFOTEntryStruct* ssscftCompletedEntryByPath(__tmpmPolicySpecStruct* spec, const char16_t* path) {
    const std::u16string_view p(path ? path : u"");
    // completed() is asked before SrcPath is compared, so the path of an entry the receiver still
    // holds is not read.
    return entryFind(spec, [&](ssscftEntry e) { return e->Grouped && completed(e) && e->SrcPath == p; });
}

// Takes either outcome, so the caller must look at State to tell a whole object from a failed one.
ssscftEntry ssscftEndedEntryByPath(__tmpmPolicySpecStruct* spec, const char16_t* path) {
    const std::u16string_view p(path ? path : u"");
    return entryFind(spec, [&](ssscftEntry e) { return e->Grouped && (completed(e) || abandoned(e)) && e->SrcPath == p; });
}

ssscftEntry ssscftEntryByFileID(__tmpmPolicySpecStruct* spec, uint32_t fileID) {
    return entryOfFile(spec, fileID, [](ssscftEntry) { return true; });
}

void ssscftEntryFileIDSet(_ssscftTaskMemory* m, ssscftEntry e, uint32_t fileID) {
    pismMutexGuard guard(m->FOTQMutex);
    queueOf(m).fileIdSet(e, fileID);
}

uint32_t ssscftEntryObjectTypeGet(_ssscftFOTEntryStruct* e) { return e ? e->ObjectType : 0; }

// Idle means that no entry is still under way: parents with a branch list, failed, complete and
// RIPBegin entries are passed over. An empty queue is idle too. Walking from the back meets the
// latest entries first and does not change the answer.
BOOLEAN ssscftFOTQIsIdle(__tmpmPolicySpecStruct* spec) {
    auto* m = memOf(spec);
    pismMutexGuard guard(m->FOTQMutex);
    for (auto it = queueOf(m).entries().rbegin(); it != queueOf(m).entries().rend(); ++it) {
        const ssscftEntry e = *it;
        if (e->HasBranchList || e->State == __ssscftStateInvalid || e->State == __ssscftStateXfrComplete ||
            e->State == __ssscftStateRIPBegin)
            continue;
        return FALSE;
    }
    return TRUE;
}

void ssscftPolicyServicedSet(__tmpmPolicySpecStruct* spec, BOOLEAN serviced) {
    std::atomic_ref<BOOLEAN>(memOf(spec)->FOTPolicyIsBeingServiced) = serviced;
}
BOOLEAN ssscftPolicyServicedGet(__tmpmPolicySpecStruct* spec) {
    return std::atomic_ref<BOOLEAN>(memOf(spec)->FOTPolicyIsBeingServiced).load();
}
uint64_t ssscftBytesTransferredGet(__tmpmPolicySpecStruct* spec) {
    auto* m = memOf(spec);
    pismMutexGuard guard(m->FOTBytesTransferredMutex);
    return m->FOTBytesTransferred;
}
void ssscftBytesTransferredAdd(__tmpmPolicySpecStruct* spec, uint64_t bytes) {
    auto* m = memOf(spec);
    pismMutexGuard guard(m->FOTBytesTransferredMutex);
    // The addition is a read and a write, so without the mutex two threads adding at once could
    // lose one amount.
    m->FOTBytesTransferred += bytes;
}

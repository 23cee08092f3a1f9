// Share access and byte-range locks kept by the journal writer instead of
// the file system, so that the service can always read and replay a
// protected file: every open shares everything in the file system, and the
// emulation below refuses what the caller's own share access and locks
// forbid. The service's own processes are exempt.
#include <algorithm>
#include <new>

#include "driver/krjnl_internal.h"

using namespace kr::nt;

namespace {

// Execute access counts as reading, since running a file reads its data.
constexpr uint32_t kReadAccess = FILE_READ_DATA | FILE_EXECUTE;
constexpr uint32_t kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA;

// The end is exclusive and stops at UINT64_MAX instead of wrapping. Offset 0xFFFFFFFFFFFFFFF0 with
// length 0x20 would otherwise end at 0x10 and seem to overlap nothing near it.
uint64_t rangeEnd(uint64_t offset, uint64_t length) {
    return length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
}

// Zero-length ranges overlap nothing.
bool overlap(uint64_t offset, uint64_t length, const KR_JNL_BYTE_RANGE& b) {
    // Ranges that only touch do not overlap: 0 to 10 and 10 to 20 fail the second comparison, 10 <
    // 10.
    return length && b.Length && offset < rangeEnd(b.Offset, b.Length) && b.Offset < rangeEnd(offset, length);
}

// The key is not part of the owner; callers for which it matters compare it themselves.
bool sameOwner(const KR_JNL_BYTE_RANGE& a, uint64_t fileObject, uint32_t processId) {
    return a.FileObject == fileObject && a.ProcessId == processId;
}

// The caller passes the length because its place differs: lock requests have it in LockLength,
// reads and writes in Parameters[0].
KR_JNL_BYTE_RANGE rangeOf(const KR_JNL_IRP* irp, uint64_t length) {
    KR_JNL_BYTE_RANGE r;
    r.Offset = uint64_t{irp->Parameters[3]} << 32 | irp->Parameters[2];
    r.Length = length;
    r.FileObject = irp->FileObject;
    r.ProcessId = irp->RequestorProcessId;
    r.Key = irp->Parameters[1];
    r.Exclusive = irp->Flags & SL_EXCLUSIVE_LOCK;
    return r;
}

// An exclusive lock may overlap no other lock; a shared one no exclusive
// lock of another owner.
bool conflicts(const KR_JNL_FILE_LOCK& lock, const KR_JNL_BYTE_RANGE& wanted) {
    return std::any_of(lock.Granted.begin(), lock.Granted.end(), [&](const KR_JNL_BYTE_RANGE& g) {
        if (!overlap(wanted.Offset, wanted.Length, g)) return false;
        return wanted.Exclusive || (g.Exclusive && !sameOwner(g, wanted.FileObject, wanted.ProcessId));
    });
}

// Runs one lock-control request against the stream's locks (its lock
// held); the requests that complete now go to `done` with their status.
void lockProcess(KR_JNL_FILE_LOCK& lock, KR_JNL_IRP* irp, std::vector<KR_JNL_IRP*>& done) {
    const KR_JNL_BYTE_RANGE wanted = rangeOf(irp, irp->LockLength);
    auto finish = [&](NTSTATUS status) {
        // The status travels in the request, as `done` holds only pointers.
        irp->Status = status;
        done.push_back(irp);
    };
    auto eraseIf = [&](auto pred) {
        const size_t before = lock.Granted.size();
        std::erase_if(lock.Granted, pred);
        return lock.Granted.size() != before;
    };
    bool released = false;
    switch (irp->MinorFunction) {
    case IRP_MN_LOCK:
        if (!conflicts(lock, wanted)) {
            lock.Granted.push_back(wanted);
            finish(STATUS_SUCCESS);
        } else if (irp->Flags & SL_FAIL_IMMEDIATELY) {
            finish(STATUS_LOCK_NOT_GRANTED);
        } else {
            // The list keeps the pointer, so the request must stay alive until it is granted or
            // cancelled.
            lock.Waiting.push_back(irp);
        }
        return;
    case IRP_MN_UNLOCK_SINGLE: {
        // Offset, length, key and owner must all match; part of a range cannot be unlocked. Of
        // several equal locks one is removed per request.
        auto it = std::find_if(lock.Granted.begin(), lock.Granted.end(), [&](const KR_JNL_BYTE_RANGE& g) {
            return g.Offset == wanted.Offset && g.Length == wanted.Length && g.Key == wanted.Key &&
                   sameOwner(g, wanted.FileObject, wanted.ProcessId);
        });
        if (it == lock.Granted.end()) {
            finish(STATUS_RANGE_NOT_LOCKED);
            return;
        }
        lock.Granted.erase(it);
        released = true;
        finish(STATUS_SUCCESS);
        break;
    }
    case IRP_MN_UNLOCK_ALL:
        released = eraseIf([&](const KR_JNL_BYTE_RANGE& g) { return sameOwner(g, wanted.FileObject, wanted.ProcessId); });
        finish(STATUS_SUCCESS);
        break;
    case IRP_MN_UNLOCK_ALL_BY_KEY:
        released = eraseIf([&](const KR_JNL_BYTE_RANGE& g) {
            return g.Key == wanted.Key && sameOwner(g, wanted.FileObject, wanted.ProcessId);
        });
        finish(STATUS_SUCCESS);
        break;
    default:
        finish(STATUS_INVALID_PARAMETER);
        return;
    }
    // Only a removed lock can make room for a waiting request.
    if (!released) return;
    // Requests that waited for a range now free get it, oldest first.
    for (auto it = lock.Waiting.begin(); it != lock.Waiting.end();) {
        const KR_JNL_BYTE_RANGE w = rangeOf(*it, (*it)->LockLength);
        if (conflicts(lock, w)) {
            ++it;
            continue;
        }
        lock.Granted.push_back(w);
        (*it)->Status = STATUS_SUCCESS;
        done.push_back(*it);
        it = lock.Waiting.erase(it);
    }
}

void completeAll(const std::vector<KR_JNL_IRP*>& done) {
    for (KR_JNL_IRP* irp : done) KrJnlIrpComplete(irp, irp->Status);
}

}  // namespace

void KrJnlIrpComplete(KR_JNL_IRP* irp, NTSTATUS status) {
    irp->Status = status;
    if (irp->Completion) irp->Completion(*irp);
}

// The first three bits say what the open wants to do, the last three what it lets others do.
// KrJnlShareCheck adds them to its counters, so each must be 0 or 1.
void KrJnlShareBits(uint32_t access, uint16_t share, uint8_t bits[6]) {
    bits[0] = (access & kReadAccess) != 0;
    bits[1] = (access & kWriteAccess) != 0;
    bits[2] = (access & DELETE) != 0;
    bits[3] = (share & FILE_SHARE_READ) != 0;
    bits[4] = (share & FILE_SHARE_WRITE) != 0;
    bits[5] = (share & FILE_SHARE_DELETE) != 0;
}

// Tests the open against those already counted and, with `update`, counts it too. A refused open
// changes nothing.
NTSTATUS KrJnlShareCheck(KR_JNL_SHARE_ACCESS& state, const uint8_t bits[6], bool update) {
    const bool read = bits[0], write = bits[1], del = bits[2];
    if (!read && !write && !del) return STATUS_SUCCESS;  // opens that touch no data share with everyone
    // A Shared counter below OpenCount means that at least one open does not share that access:
    // with two opens and SharedRead at 1, a new reader is refused. The other half asks whether the
    // new open tolerates those already there.
    if ((read && state.SharedRead < state.OpenCount) || (write && state.SharedWrite < state.OpenCount) ||
        (del && state.SharedDelete < state.OpenCount) || (state.Readers && !bits[3]) ||
        (state.Writers && !bits[4]) || (state.Deleters && !bits[5]))
        return STATUS_SHARING_VIOLATION;
    if (!update) return STATUS_SUCCESS;
    ++state.OpenCount;
    state.Readers += read;
    state.Writers += write;
    state.Deleters += del;
    state.SharedRead += bits[3];
    state.SharedWrite += bits[4];
    state.SharedDelete += bits[5];
    return STATUS_SUCCESS;
}

// Must get the same bits that were counted by KrJnlShareCheck with `update` set; others would
// leave the counters wrong for later opens.
void KrJnlShareRemove(KR_JNL_SHARE_ACCESS& state, const uint8_t saved[6]) {
    // Such opens were never counted, so there is nothing to take back.
    if (!saved[0] && !saved[1] && !saved[2]) return;
    --state.OpenCount;
    state.Readers -= saved[0];
    state.Writers -= saved[1];
    state.Deleters -= saved[2];
    state.SharedRead -= saved[3];
    state.SharedWrite -= saved[4];
    state.SharedDelete -= saved[5];
}

// Cancels what a file object still waits for and drops its locks. The caller holds the stream's
// lock and completes the returned requests after letting go of it.
std::vector<KR_JNL_IRP*> KrJnlFileLockRelease(KR_JNL_STREAM_RECORD* stream, uint64_t fileObject, uint32_t processId) {
    std::vector<KR_JNL_IRP*> done;
    if (!stream->FileLock) return done;
    KR_JNL_FILE_LOCK& lock = *stream->FileLock;
    // The waiters go first; otherwise the unlock below could grant a lock to the file object being
    // released.
    for (auto it = lock.Waiting.begin(); it != lock.Waiting.end();) {
        if ((*it)->FileObject != fileObject) {
            ++it;
            continue;
        }
        (*it)->Status = STATUS_CANCELLED;
        done.push_back(*it);
        it = lock.Waiting.erase(it);
    }
    KR_JNL_IRP all;
    all.MinorFunction = IRP_MN_UNLOCK_ALL;
    all.FileObject = fileObject;
    all.RequestorProcessId = processId;
    lockProcess(lock, &all, done);
    // lockProcess also reports the local request as done. It must not leave this function, since
    // the pointer would outlive it.
    std::erase(done, &all);
    return done;
}

// STATUS_SUCCESS means the emulation leaves the request alone. STATUS_PENDING means it has taken
// it over, even if the request is already complete by then.
NTSTATUS KrJnlPreLockControl(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp) {
    KR_JNL_FILE_RECORD* r = KrJnlIrpRecord(d, irp);
    if (!r || !r->Stream) return STATUS_SUCCESS;
    KR_JNL_STREAM_RECORD* s = r->Stream;
    std::vector<KR_JNL_IRP*> done;
    if (irp->MinorFunction == IRP_MN_LOCK) {
        // The file system grants the lock and gives it back at once, so
        // that it never holds a lock that would stop the service's reads.
        const NTSTATUS granted = irp->Lower ? irp->Lower(*irp) : STATUS_SUCCESS;
        if (!NT_SUCCESS(granted)) {
            KrJnlIrpComplete(irp, granted);
            return STATUS_PENDING;
        }
        if (irp->Lower) {
            // A copy without a completion callback, so that giving the lock back cannot complete
            // the caller's own request.
            KR_JNL_IRP unlock = *irp;
            unlock.MinorFunction = IRP_MN_UNLOCK_SINGLE;
            unlock.Completion = nullptr;
            irp->Lower(unlock);
        }
        // The work item that keeps it here: without one the request fails
        // rather than staying pending for ever.
        if (_KrJnlAllocationFails()) {
            KrJnlIrpComplete(irp, STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_PENDING;
        }
        auto files = KrJnlFileRecordsLock(d);
        // No lock was held during the calls to Lower, so the record may be gone by now. Its stream
        // is not touched before this check.
        if (KrJnlFileRecordLookup(d, irp->FileObject) != r) {
            files.unlock();
            KrJnlIrpComplete(irp, STATUS_FILE_LOCK_CONFLICT);
            return STATUS_PENDING;
        }
        // The stream's lock is taken before the record lock is released, which leaves no gap
        // between the check and the use of the stream. Keep this order, records first.
        std::unique_lock streamLock(s->Lock);
        files.unlock();
        if (!s->FileLock) {
            try {
                s->FileLock = std::make_unique<KR_JNL_FILE_LOCK>();
            } catch (const std::bad_alloc&) {
                streamLock.unlock();
                KrJnlIrpComplete(irp, STATUS_INSUFFICIENT_RESOURCES);
                return STATUS_PENDING;
            }
        }
        lockProcess(*s->FileLock, irp, done);
    } else {
        auto files = KrJnlFileRecordsLock(d);
        std::unique_lock streamLock(s->Lock);
        files.unlock();
        // FileLock is created by the first lock request, so without it there is nothing to unlock.
        // This status is returned directly, without completing the request.
        if (!s->FileLock) return STATUS_RANGE_NOT_LOCKED;
        lockProcess(*s->FileLock, irp, done);
    }
    // Both locks are released by now, so a callback may come back into this code.
    completeAll(done);
    return STATUS_PENDING;
}

NTSTATUS KrJnlPreReadWrite(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp) {
    KR_JNL_FILE_RECORD* r = KrJnlIrpRecord(d, irp);
    if (!r || !r->Stream || (irp->IrpFlags & IRP_PAGING_IO)) return STATUS_SUCCESS;
    KR_JNL_STREAM_RECORD* s = r->Stream;
    std::shared_lock streamLock(s->Lock);
    if (!s->FileLock) return STATUS_SUCCESS;
    // The control process may read past locks, except through an open marked
    // KR_JNL_FILE_MARKED_OPEN, which is checked like any other.
    if (KrJnlIsControlProcess(d, irp->RequestorProcessId) && !(r->Flags & KR_JNL_FILE_MARKED_OPEN))
        return STATUS_SUCCESS;
    const KR_JNL_BYTE_RANGE access = rangeOf(irp, irp->Parameters[0]);
    const bool write = irp->MajorFunction == IRP_MJ_WRITE;
    const bool refused =
        std::any_of(s->FileLock->Granted.begin(), s->FileLock->Granted.end(), [&](const KR_JNL_BYTE_RANGE& g) {
            if (!overlap(access.Offset, access.Length, g)) return false;
            // The key has to match as well: an owner who reads with another key is refused by its
            // own exclusive lock.
            const bool owned = sameOwner(g, access.FileObject, access.ProcessId) && g.Key == access.Key;
            return g.Exclusive ? !owned : write;  // a shared lock stops every writer
        });
    return refused ? STATUS_FILE_LOCK_CONFLICT : STATUS_SUCCESS;
}

NTSTATUS KrJnlPreFsControl(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp) {
    if (irp->Parameters[2] != FSCTL_REQUEST_OPLOCK_LEVEL_2) return STATUS_SUCCESS;
    KR_JNL_FILE_RECORD* r = KrJnlIrpRecord(d, irp);
    if (!r || !r->Stream) return STATUS_SUCCESS;
    std::shared_lock streamLock(r->Stream->Lock);
    // Asks whether lock state exists, not whether a lock is held now, so the oplock is still
    // refused after the last unlock. Reads served from an oplock holder's cache would not pass the
    // check in KrJnlPreReadWrite.
    return r->Stream->FileLock ? STATUS_OPLOCK_NOT_GRANTED : STATUS_SUCCESS;
}

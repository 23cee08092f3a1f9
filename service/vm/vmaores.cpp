// Reservations: many readers or one modifier per object, granted at once,
// within a wait, or later through a callback on the releasing thread; the
// holders asked to give their reservation up through their release-request
// callbacks.
//
// The reader/writer lock behind them is the base library's, whose holds
// may be released by another thread than the one that took them: a grant
// made on a releasing thread passes the hold to the grantee.
#include <algorithm>
#include <thread>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/dc/dc.h"
#include "service/vm/vm.h"
#include "service/vm/vmao_internal.h"

using namespace vm;

namespace vm {

bool ReserveLock::take(bool write, uint32_t waitMs) {
    std::unique_lock lock(mutex_);
    auto free = [&] { return write ? !writer_ && readers_ == 0 : !writer_; };
    if (!free()) {
        if (waitMs == 0) return false;
        if (waitMs >= 0x7FFFFFFF) {
            changed_.wait(lock, free);
        } else if (!changed_.wait_for(lock, std::chrono::milliseconds(waitMs), free)) {
            return false;
        }
    }
    if (write)
        writer_ = true;
    else
        ++readers_;
    return true;
}

void ReserveLock::give(bool write) {
    {
        std::lock_guard lock(mutex_);
        if (write)
            writer_ = false;
        else if (readers_ > 0)
            --readers_;
    }
    changed_.notify_all();
}

}  // namespace vm

namespace {

bool isWrite(uint32_t type) { return type == vmReserveTypeModify || type == vmReserveTypeModifyNew; }

bool inProgress(_vmObjectHandle h) { return std::atomic_ref<uint8_t>(h->GrantedCBInProgress).load() != 0; }
void inProgressSet(_vmObjectHandle h, uint8_t v) { std::atomic_ref<uint8_t>(h->GrantedCBInProgress).store(v); }

bool lockTake(vm::ReserveLock* lock, uint32_t type, uint32_t waitMs) { return lock->take(isWrite(type), waitMs); }
void lockGive(vm::ReserveLock* lock, uint32_t type) { lock->give(isWrite(type)); }

// The object has no usable cache copy and its data lies only on tape: a
// catalog instance with contents, not changed in memory.
bool onlyOnTape(_vmaoObject* o) {
    const __vmaoObjectInstance& ci = o->CurrentInstance;
    return o->LastInstanceMark != cmStampLatest && o->StorageLocation.Type != vmStorageLocationEmpty && !ci.IsEmpty &&
           !ci.IsDeleted && ci.ModifiedFlags == 0 && !props::empty(ci) && !slotBelongs(o);
}

// Modify requests lock the contents: a purge or a slot removal is refused
// while one is served. Data only on tape is asked back from tape first,
// unless the catalog marks the instance unavailable: then the object is
// marked to be synchronized again instead.
void contentsLock(_vmaoObject* o, std::unique_lock<std::mutex>& lock) {
    if (onlyOnTape(o)) {
        counterAdd(perf().MigrateInRequired, 1);
        if (o->TreatAsNewFile) {
            __vmaoObjectInstance& ci = o->CurrentInstance;
            const uint32_t info = props::get32(ci, props::StoreInfo);
            const bool must = (info & props::MustSync) != 0;
            if (piciVolumeLevelGet() > 0)
                piciPrintf(vmScreenGet(), u"vm Object 0x%X/0x%X is unavailable for hsm, must sync=%s\n",
                           o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber, must ? u"YES" : u"NO");
            if (!must) {
                props::put32(ci, props::StoreInfo, info | props::MustSync);
                ci.ModifiedFlags |= vmModifiedProperties;
            }
        } else {
            hsmRestoreRequest(o, lock);
        }
    } else if (o->StorageLocation.Type == vmStorageLocationDiskCache) {
        dcCacheSlotType type = dcUnknownSlot;
        TRY {
            type = dcCacheSlotTypeGet(o->StorageLocation.Value1);
        } CATCH {
        } END
        if (type == dcRestoreSlot)
            piciPrintf(vmScreenGet(), u"ERROR:Restore disk cache slot in AOL for 0x%X/0x%X\n", o->CatalogID.CatalogNumber,
                       o->CatalogID.RecordNumber);
        if (type == dcCompactionSlot) {
            if (piciVolumeLevelGet() > 1)
                piciPrintf(vmScreenGet(), u"Flipping compaction slot to protection slot for 0x%X/0x%X\n",
                           o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber);
            dcCacheSlotTypeSet(o->StorageLocation.Value1, dcProtectionSlot);
        }
    }
    ++o->ContentsLock;
}

__vmaoReserveItem* firstGranted(_vmaoObject* o) {
    for (auto& e : o->ReserveQueue)
        if (e.Granted) return &e;
    return nullptr;
}

std::list<__vmaoReserveItem>::iterator itemOf(_vmaoObject* o, __vmaoReserveItem* item) {
    for (auto it = o->ReserveQueue.begin(); it != o->ReserveQueue.end(); ++it)
        if (&*it == item) return it;
    return o->ReserveQueue.end();
}

void queueCounted(_vmaoObject* o) {
    if (o->ReserveQueue.size() == 2) {
        ++counters().ReserveQueueAllocated;
        ++counters().ReserveQueueAllocatedTotal;
    }
}
void queueUncounted(_vmaoObject* o) {
    if (o->ReserveQueue.size() == 1) --counters().ReserveQueueAllocated;
}

}  // namespace

BOOLEAN vmaoReserve(_vmObjectHandle handle, vmReserveType type, BOOLEAN, uint32_t waitMs, vmObjectGrantedCB granted,
                    void* grantedContext, vmObjectReleaseRequestCB releaseRequest, void* releaseContext) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    std::unique_lock lock(o->Mutex);
    if (handle->ReserveEntry) {
        // A handle holds at most one reservation.
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        return handle->ReserveEntry->Granted;
    }
    bool contents = false, held = false, ok = false;
    TRY {
        if (isWrite(type)) currentInstanceValidate(o);
        if (type == vmReserveTypeModify) {
            counterAdd(perf().ModifyRequests, 1);
            contentsLock(o, lock);
            contents = true;
        }
        // Ask the holders to release, each once.
        while (!o->ReleaseObjectHandle && o->GrantedReserveEntry) {
            __vmaoReserveItem* entry = o->GrantedReserveEntry;
            if (isWrite(type) || isWrite(entry->Type)) {
                entry = nullptr;
                for (auto& e : o->ReserveQueue)
                    if (e.Granted && e.ReleaseRequestCB) {
                        entry = &e;
                        break;
                    }
            }
            if (!entry || !entry->Granted || !entry->ReleaseRequestCB) break;
            vmObjectReleaseRequestCB cb = entry->ReleaseRequestCB;
            void* context = entry->ReleaseRequestCBContext;
            entry->ReleaseRequestCB = nullptr;
            _vmObjectHandle holder = entry->ObjectHandle;
            o->ReleaseObjectHandle = holder;
            while (inProgress(holder)) {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                lock.lock();
            }
            lock.unlock();
            cb(context, holder);
            ++counters().ReleaseRequestCB;
            lock.lock();
            o->ReleaseObjectHandle = nullptr;
        }
        // A Modify request waits for a pending restore from tape, in
        // one-second steps within its time.
        uint32_t left = waitMs;
        while (type == vmReserveTypeModify && restorePending(o) && left != 0) {
            const uint32_t step = std::min<uint32_t>(left, 1000);
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(step));
            left -= step;
            lock.lock();
        }
        // Acquire: not for a Modify request while the restore is pending
        // (its completion grants the queued ones).
        bool mayAcquire = handle != o->ReleaseObjectHandle && !(type == vmReserveTypeModify && restorePending(o));
        if (mayAcquire) {
            if (!o->ReserveLock) o->ReserveLock = std::make_unique<vm::ReserveLock>();
            vm::ReserveLock* reserveLock = o->ReserveLock.get();
            if (waitMs != 0) lock.unlock();
            held = lockTake(reserveLock, type, left);
            if (waitMs != 0) lock.lock();
            // A holder that let go between the timed wait and this lock
            // would grant nobody: try once more before queueing.
            if (!held && granted && left != 0) held = lockTake(reserveLock, type, 0);
        }
        if (held || granted) {
            if (!held)
                while (inProgress(handle)) {
                    lock.unlock();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    lock.lock();
                }
            auto it = held ? o->ReserveQueue.emplace(o->ReserveQueue.begin()) : o->ReserveQueue.emplace(o->ReserveQueue.end());
            queueCounted(o);
            it->ObjectHandle = handle;
            it->ReleaseRequestCB = releaseRequest;
            it->ReleaseRequestCBContext = releaseContext;
            it->Type = uint8_t(type);
            handle->ReserveEntry = &*it;
            if (held) {
                it->Granted = 1;
                if (!o->GrantedReserveEntry) o->GrantedReserveEntry = &*it;
            } else {
                it->GrantedCB = granted;
                it->GrantedCBContext = grantedContext;
            }
        }
        ok = true;
    } CATCH {
        piciPrintf(vmScreenGet(), u"vmaoReserve THROW 0x%x\n", CATCH_CODE);
        if (held && !handle->ReserveEntry) lockGive(o->ReserveLock.get(), type);
        if (contents) --o->ContentsLock;
        THROW_LAST;
    } END
    if (contents) --o->ContentsLock;
    (void)ok;
    lock.unlock();
    if (held) ++counters().ReservationGranted;
    return held ? TRUE : FALSE;
}

BOOLEAN vmaoRelease(_vmObjectHandle handle) {
    _vmaoObject* o = vmaoHandleValidate(handle, TRUE);
    std::unique_lock lock(o->Mutex);
    __vmaoReserveItem* entry = handle->ReserveEntry;
    if (!entry) {
        piciPrintf(vmScreenGet(), u"__vmaoObjectRelease THROWING vmErrorObjectNotReserved: Object 0x%X/0x%X.\n",
                   o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber);
        THROW(vmErrorObjectNotReserved);
    }
    const bool wasGranted = entry->Granted != 0;
    bool held = wasGranted;
    uint32_t heldType = entry->Type;
    if (o->GrantedReserveEntry == entry) o->GrantedReserveEntry = nullptr;
    handle->ReserveEntry = nullptr;
    if (wasGranted && isWrite(heldType) && o->Path) contentsValidate(o);
    auto it = itemOf(o, entry);
    if (it != o->ReserveQueue.end()) {
        queueUncounted(o);
        o->ReserveQueue.erase(it);
    }
    if (__vmaoReserveItem* other = firstGranted(o)) {
        if (!o->GrantedReserveEntry) o->GrantedReserveEntry = other;
    } else {
        // Grant the waiting entries in order: a chain of reads, or one
        // write. Modify entries wait while a restore from tape is pending;
        // the entries behind them (the restore's own) are granted.
        for (;;) {
            __vmaoReserveItem* candidate = nullptr;
            __vmaoReserveItem* heldBack = nullptr;
            for (auto& e : o->ReserveQueue) {
                if (e.Granted) continue;
                if (e.Type == vmReserveTypeModify && restorePending(o)) {
                    if (!heldBack) heldBack = &e;
                    continue;
                }
                candidate = &e;
                break;
            }
            if (!candidate) {
                if (heldBack && piciVolumeLevelGet() >= ao().HsmPiciLevel)
                    piciPrintf(vmScreenGet(),
                               u"vm(%08X[%s]:%08X) Modify Reservation cannot be granted during Tape Migration on "
                               u"0x%X/0x%X\n",
                               uint32_t(reinterpret_cast<uintptr_t>(heldBack->ObjectHandle)), u"", pitThreadIdGet(),
                               o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber);
                break;
            }
            if (held && isWrite(heldType) != isWrite(candidate->Type)) {
                lockGive(o->ReserveLock.get(), heldType);
                held = false;
            }
            if (!held && !lockTake(o->ReserveLock.get(), candidate->Type, 0)) break;
            held = false;  // the hold is the candidate's now
            candidate->Granted = 1;
            if (!o->GrantedReserveEntry) o->GrantedReserveEntry = candidate;
            // Granted entries come first in the queue.
            auto at = itemOf(o, candidate);
            o->ReserveQueue.splice(o->ReserveQueue.begin(), o->ReserveQueue, at);
            vmObjectGrantedCB cb = candidate->GrantedCB;
            void* context = candidate->GrantedCBContext;
            candidate->GrantedCB = nullptr;
            _vmObjectHandle grantee = candidate->ObjectHandle;
            inProgressSet(grantee, 1);
            bool another = false;
            if (!isWrite(candidate->Type))
                for (auto& e : o->ReserveQueue)
                    if (!e.Granted) {
                        another = !isWrite(e.Type);
                        break;
                    }
            lock.unlock();
            if (!cb) pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
            if (cb) cb(context, grantee);
            inProgressSet(grantee, 0);
            // A grantee that let go inside its callback and cannot close its
            // own handle there (the close waits for the callback) asks this
            // thread to close it. The releaser's handle keeps the object.
            if (std::atomic_ref<uint8_t>(grantee->CloseAfterGrant).load()) vmaoObjectCloseQuiet(grantee);
            ++counters().ReservationGranted;
            ++counters().ReservationGrantedCB;
            if (!another) {
                lock.lock();
                break;
            }
            lock.lock();
            heldType = vmReserveTypeRead;
        }
    }
    if (held) lockGive(o->ReserveLock.get(), heldType);
    return wasGranted ? TRUE : FALSE;
}

__vmaoReserveItem* vmaoReserveQueueFirst(_vmaoObject* object) {
    return object->ReserveQueue.empty() ? nullptr : &object->ReserveQueue.front();
}

__vmaoReserveItem* vmaoReserveQueueNext(_vmaoObject* object, __vmaoReserveItem* item) {
    auto it = itemOf(object, item);
    if (it == object->ReserveQueue.end() || ++it == object->ReserveQueue.end()) return nullptr;
    return &*it;
}

// The disk-cache location of an object: its cache file for the store,
// new data in a slot, the slot pulled forward to the latest instance or
// dropped, placeholder slots, purges and removals, the slot's status.
#include <cstring>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/vm/vm.h"
#include "service/vm/vmao_internal.h"

using namespace vm;

namespace {

// The low 32 bits of the pointer, used as a label in messages and not convertible back to a
// handle.
uint32_t handleNumber(_vmObjectHandle h) { return uint32_t(reinterpret_cast<uintptr_t>(h)); }

bool hasCache(const _vmaoObject* o) { return o->StorageLocation.Type == vmStorageLocationDiskCache; }

void cacheLocationCheck(_vmaoObject* o) {
    if (!hasCache(o)) THROW(vmErrorNoCacheLocation);
}

// A purge or removal while a Modify request is served: refused.
bool contentsLocked(_vmObjectHandle handle, _vmaoObject* o) {
    // A lock is not reported as an error: after the warning the callers return quietly and leave
    // the slot and its location as they are.
    if (o->ContentsLock == 0) return false;
    piciPrintf(vmScreenGet(), u"vm(%08X[%s]:%08X) WARNING: Cache purge ignored because contents locked for 0x%X/0x%X\n",
               handleNumber(handle), u"", pitThreadIdGet(), o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber);
    return true;
}

}  // namespace

namespace vm {

// True when the disk cache confirms that the slot is this object's. A placeholder does not count,
// and a check that throws is taken as a no.
bool slotBelongs(_vmaoObject* o) {
    if (!hasCache(o) || (o->StorageLocation.Flags & vmLocationPlaceholder)) return false;
    BOOLEAN belongs = FALSE;
    TRY {
        belongs = dcCacheSlotValidate(o->StorageLocation.Value1, o->CatalogID);
    } CATCH {
        belongs = FALSE;
    } END
    return belongs != FALSE;
}

// Purges the queued slots with the object's mutex released. The list is swapped out and the id
// copied first, so nothing of o is read while unlocked, and slots queued meanwhile wait for the
// next run. The lock is held again on return, but o may have changed. One failing purge does not
// stop the rest.
void slotFreesRun(_vmaoObject* o, std::unique_lock<std::mutex>& lock) {
    if (o->SlotFrees.empty()) return;
    std::vector<uint32_t> frees;
    frees.swap(o->SlotFrees);
    const __cmCatalogID id = o->CatalogID;
    lock.unlock();
    for (uint32_t slot : frees) {
        TRY {
            dcCacheSlotPurge(slot, id);
        } CATCH {
        } END
    }
    lock.lock();
}

// Decides what becomes of the current slot when the object moves on. With dropping, the location
// leaves the catalog and the slot is queued for a purge. Otherwise the slot is kept for the latest
// instance, and if it was not there yet its location is removed and added again under
// cmStampLatest. The caller holds the mutex.
void cachePullForward(_vmaoObject* o, bool dropping, bool replacing) {
    if (o->CacheSlotAtLatest && !dropping && !replacing && o->StorageLocation.Flags == 0) return;
    if (!hasCache(o)) return;
    const __cmCatalogID id = o->CatalogID;
    const vmStorageLocation location = o->StorageLocation;
    // A placeholder about to get real data is taken out of the catalog even when it is already at
    // latest, because its entry there carries the placeholder flag.
    const bool placeholderReplaced = (location.Flags & vmLocationPlaceholder) && replacing;
    const bool keep = !dropping && o->CacheSlotAtLatest && !placeholderReplaced;
    bool removed = false;
    if (!keep) {
        bool failed = false;
        TRY {
            removed = vmcuStorageLocationRemove(id, cmStampLatest, &location) != FALSE;
        } CATCH {
            failed = true;
        } END
        if (failed) {
            piciPrintf(vmScreenGet(), u"Warning: could not remove disk cache %d from 0x%X/0x%X.\n", location.Value1,
                       id.CatalogNumber, id.RecordNumber);
            // After a failed removal the location is forgotten and the slot is not queued for a
            // purge. A caller then finds no cache; vmaoObjectDiskCachePathGet goes on to allocate
            // a new slot.
            o->StorageLocation.Type = vmStorageLocationNone;
            o->HaveCacheID = false;
            return;
        }
    }
    // Cleared before the location is added again, so the catalog receives it without the
    // placeholder flag.
    if (replacing) o->StorageLocation.Flags = 0;
    if (!dropping) {
        if (removed) vmcuStorageLocationAdd(id, cmStampLatest, &o->StorageLocation);
        o->CacheSlotAtLatest = true;
        // A deleted instance's contents are purged while the location stays, so the same slot can
        // take the new data.
        if (o->CurrentInstance.IsDeleted) {
            TRY {
                dcCacheSlotContentsPurge(location.Value1);
            } CATCH {
            } END
            o->HaveCacheID = false;
        }
        if (replacing || slotBelongs(o)) o->CurrentInstance.IsEmpty = 0;
    } else {
        o->HaveCacheID = false;
        // Queued and not purged here, because the mutex is held; the caller has to run
        // slotFreesRun afterwards.
        if (removed) o->SlotFrees.push_back(location.Value1);
        o->StorageLocation.Type = vmStorageLocationNone;
    }
}

// Gives the object a placeholder slot, reusing a placeholder that is not at latest and allocating
// one otherwise. False means that no slot could be had, and o is then unchanged. On success the
// caller still has to add the location to the catalog, as vmaoObjectCacheSlotToLatest does.
bool placeholderSlot(_vmaoObject* o, uint16_t flags) {
    const __cmCatalogID id = o->CatalogID;
    __dcCacheSlot slot = 0;
    if (hasCache(o) && (o->StorageLocation.Flags & vmLocationPlaceholder) && !o->CacheSlotAtLatest) {
        slot = o->StorageLocation.Value1;
        bool removed = false;
        TRY {
            removed = vmcuStorageLocationRemove(id, cmStampLatest, &o->StorageLocation) != FALSE;
        } CATCH {
        } END
        if (!removed)
            piciPrintf(vmScreenGet(), u"WARNING: Could NOT remove placeholder slot %d from 0x%X/0x%X\n", slot,
                       id.CatalogNumber, id.RecordNumber);
    } else {
        slot = dcCacheSlotAllocate(dcProtectionSlot, id.CatalogNumber, id.RecordNumber, dcStatusUnknown);
        if (!slot) return false;
        o->IsProtectSlot = true;
        o->HaveCacheID = false;
    }
    o->StorageLocation = {vmStorageLocationDiskCache, uint16_t(flags | vmLocationPlaceholder), slot, 0, 0};
    o->DiskCacheStatus = dcStatusUnknown;
    return true;
}

}  // namespace vm

// --- The store's cache file ---------------------------------------------------------------------

namespace {

// Makes the given slot the object's cache location: the old slot is dropped, the new one is
// assigned the catalog id, and then the catalog is told. The lock must be held on entry; it may be
// let go briefly at the end, while dropped slots are purged.
void locationAdd(_vmObjectHandle handle, _vmaoObject* o, const vmStorageLocation* location, bool newData,
                 std::unique_lock<std::mutex>& lock) {
    if (location->Type != vmStorageLocationDiskCache) {
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        THROW(vmErrorNoCacheLocation);
    }
    (void)handle;
    __vmaoObjectInstance& ci = o->CurrentInstance;
    if (newData) {
        o->TapeRequestError = 0;
        o->RestoreWanted = false;
        modificationStart(o);
        undelete(o);
        newDataStamp(o);
    }
    // New data goes under cmStampLatest; a file for the existing instance goes under that
    // instance's own mark.
    const cmInstanceStamp at = newData ? cmStampLatest : o->LastInstanceMark;
    o->CacheSlotAtLatest = false;
    cachePullForward(o, true, false);
    uint32_t fileID = 0;
    dcCatalogIDAssign(location->Value1, o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber, FALSE, &fileID);
    o->CacheInstanceID = fileID;
    o->HaveCacheID = true;
    o->StorageLocation = {vmStorageLocationDiskCache, 0, location->Value1, 0, 0};
    o->IsProtectSlot = false;
    vmcuStorageLocationAdd(o->CatalogID, at, &o->StorageLocation);
    if (newData) {
        o->CacheSlotAtLatest = true;
        ci.ModifiedFlags |= vmModifiedData;
    }
    // dcStatusInvalid means that the status is not known here; vmaoObjectCacheStatusGet then asks
    // the disk cache and keeps the answer.
    o->DiskCacheStatus = dcStatusInvalid;
    ci.IsEmpty = 0;
    if (newData) o->PriorOnlineSize = props::get64(ci, props::DefaultStreamSize);
    slotFreesRun(o, lock);
}

}  // namespace

void vmaoObjectStorageLocationAdd(_vmObjectHandle handle, const vmStorageLocation* location, BOOLEAN newData) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    {
        std::unique_lock lock(o->Mutex);
        reservedCheck(handle, true);
        currentInstanceValidate(o);
        TRY {
            locationAdd(handle, o, location, newData != FALSE, lock);
        } CATCH {
            slotFreesRun(o, lock);
            THROW_LAST;
        } END
    }
    // Called after the mutex is released: a thread cannot lock a std::mutex twice, so a callback
    // using the same object would otherwise hang.
    if (newData) notifyStep(o, vmObjectNotifyTypeDynamic);
}

// Under a Read this returns the path of the slot already there, or throws vmErrorNoCacheLocation.
// Under Modify it starts new data and makes sure of a slot first. The caller frees the path with
// sfspStorePathFree.
KRsfStorePath vmaoObjectDiskCachePathGet(_vmObjectHandle handle, BOOLEAN* exists) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    bool write = false;
    KRsfStorePath path = nullptr;
    {
        std::unique_lock lock(o->Mutex);
        reservedCheck(handle, false);
        currentInstanceValidate(o);
        if (o->TapeRequestError) {
            piciPrintf(vmScreenGet(),
                       u"__vmaoObjectDiskCachePathGet THROWING vmErrorHSMRestoreError: Object 0x%X/0x%X MS error = "
                       u"0x%08X.\n",
                       o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber, o->TapeRequestError);
            if (o->Path) gseaAttachText(KRgseaPathName, o->Path->Name);
            THROW(vmErrorHSMRestoreError);
        }
        // ReserveEntry can be followed here because reservedCheck has passed.
        write = handle->ReserveEntry->Type >= vmReserveTypeModify;
        if (write) {
            modificationStart(o);
            // Runs before undelete, since it looks at IsDeleted to decide whether the old contents
            // are purged.
            cachePullForward(o, false, true);
            undelete(o);
            newDataStamp(o);
            if (!hasCache(o)) {
                const __cmCatalogID id = o->CatalogID;
                const bool grouped = o->IsGrouped;
                slotFreesRun(o, lock);
                // The allocation runs without the mutex; id and grouped were copied beforehand so
                // that o is not read meanwhile.
                lock.unlock();
                const __dcCacheSlot slot = dcCacheSlotAllocate(dcProtectionSlot, id.CatalogNumber, id.RecordNumber,
                                                               grouped ? dcStatusUnknown : dcStatusNotSafe);
                lock.lock();
                const vmStorageLocation location{vmStorageLocationDiskCache, 0, slot, 0, 0};
                TRY {
                    locationAdd(handle, o, &location, true, lock);
                } CATCH {
                    slotFreesRun(o, lock);
                    THROW_LAST;
                } END
                o->IsProtectSlot = true;
                // Set after locationAdd, which resets both the status and IsProtectSlot.
                o->DiskCacheStatus = grouped ? dcStatusUnknown : dcStatusNotSafe;
            }
        } else if (!hasCache(o)) {
            THROW(vmErrorNoCacheLocation);
        }
        // Whether the file is there costs a file-system look-up: only for
        // a caller that asks (the play's every new file does not).
        BOOLEAN missing = FALSE;
        // The instance id is passed only while HaveCacheID says that it matches the slot.
        path = dcCacheSlotStorePathGet(o->StorageLocation.Value1, exists ? &missing : nullptr,
                                       o->HaveCacheID ? &o->CacheInstanceID : nullptr);
        if (exists) *exists = missing ? FALSE : TRUE;
        if (write) {
            o->PriorOnlineSize = props::get64(o->CurrentInstance, props::DefaultStreamSize);
            o->CurrentInstance.ModifiedFlags |= vmModifiedData;
        }
        slotFreesRun(o, lock);
    }
    if (write) notifyStep(o, vmObjectNotifyTypeDynamic);
    return path;
}

void vmaoObjectCachePurge(_vmObjectHandle handle) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    std::lock_guard lock(o->Mutex);
    reservedCheck(handle, true);
    currentInstanceValidate(o);
    // Without a cache location there is nothing to purge and the call returns quietly, whereas
    // slotRemove throws.
    if (contentsLocked(handle, o) || !hasCache(o)) return;
    o->HaveCacheID = false;
    dcCacheSlotContentsPurge(o->StorageLocation.Value1);
}

namespace {

// With always false, a slot that still validates for the object is left alone. A placeholder does
// not pass that test, so it is removed in both cases.
void slotRemove(_vmObjectHandle handle, bool always) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    std::unique_lock lock(o->Mutex);
    reservedCheck(handle, true);
    currentInstanceValidate(o);
    if (contentsLocked(handle, o)) return;
    cacheLocationCheck(o);
    if (!always && slotBelongs(o)) return;
    const vmStorageLocation location = o->StorageLocation;
    // If the catalog did not remove the location, the object keeps it and the slot is not purged.
    if (!vmcuStorageLocationRemove(o->CatalogID, cmStampLatest, &location)) return;
    o->StorageLocation.Type = vmStorageLocationNone;
    o->DiskCacheStatus = dcStatusInvalid;
    o->HaveCacheID = false;
    o->CacheSlotAtLatest = false;
    o->SlotFrees.push_back(location.Value1);
    slotFreesRun(o, lock);
}

}  // namespace

void vmaoObjectCacheSlotRemove(_vmObjectHandle handle) { slotRemove(handle, true); }
void vmaoObjectCacheSlotRemoveIfInvalid(_vmObjectHandle handle) { slotRemove(handle, false); }

void vmaoObjectCacheStatusSet(_vmObjectHandle handle, dcCacheSlotStatus status) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    std::lock_guard lock(o->Mutex);
    reservedCheck(handle, false);
    currentInstanceValidate(o);
    cacheLocationCheck(o);
    // An unchanged status saves the call to the disk cache.
    if (o->DiskCacheStatus == status) return;
    dcCacheSlotStatusSet(o->StorageLocation.Value1, status, props::get64(o->CurrentInstance, props::DefaultStreamSize));
    o->DiskCacheStatus = status;
}

dcCacheSlotStatus vmaoObjectCacheStatusGet(_vmObjectHandle handle) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    std::lock_guard lock(o->Mutex);
    reservedCheck(handle, false);
    currentInstanceValidate(o);
    cacheLocationCheck(o);
    if (o->DiskCacheStatus == dcStatusInvalid) o->DiskCacheStatus = dcCacheSlotStatusGet(o->StorageLocation.Value1, FALSE);
    return dcCacheSlotStatus(o->DiskCacheStatus);
}

void vmaoObjectCacheSlotToLatest(_vmObjectHandle handle) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    std::lock_guard lock(o->Mutex);
    reservedCheck(handle, false);
    currentInstanceValidate(o);
    if (!placeholderSlot(o, 0)) return;
    o->CacheSlotAtLatest = true;
    vmcuStorageLocationAdd(o->CatalogID, cmStampLatest, &o->StorageLocation);
    // A reused slot may still be marked dcStatusSafe in the disk cache although placeholderSlot
    // has set the object's copy to dcStatusUnknown; this brings the two together.
    if (dcCacheSlotStatusGet(o->StorageLocation.Value1, FALSE) == dcStatusSafe) {
        dcCacheSlotStatusSet(o->StorageLocation.Value1, dcStatusUnknown);
        o->DiskCacheStatus = dcStatusUnknown;
    }
}

// Needs a valid handle but no reservation. It throws vmErrorNoCacheLocation when the object has no
// slot, so the slot must have been made first.
__dcCacheSlot vmaoObjectCacheSlotPathGet(_vmObjectHandle handle, BOOLEAN* placeholder) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    std::lock_guard lock(o->Mutex);
    currentInstanceValidate(o);
    cacheLocationCheck(o);
    if (placeholder) *placeholder = (o->StorageLocation.Flags & vmLocationPlaceholder) ? TRUE : FALSE;
    return o->StorageLocation.Value1;
}

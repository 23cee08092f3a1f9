// HSM restores: the Holdfast object layer asks for an object's data to be
// brought back from tape into a disk-cache slot. Each restore object list
// keeps its restores in progress by catalog id, so that a second request
// joins the first, and keeps a result nobody waited for until it is claimed.
#include <ctime>
#include <deque>
#include <unordered_map>
#include <utility>

#include "base/pi/pie.h"
#include "platform/text/krtext.h"
#include "service/dc/dc.h"
#include "service/rm/rm_internal.h"

struct __rmroHSMListEntryStruct {
    __rmroHSMRestoreListStruct* List = nullptr;  // the pool's owner, for the record's life
    _rmroROLObjectStruct* Object = nullptr;
    _rmroROLStruct* ROLHandle = nullptr;  // null once the entry is back in the pool
    __cmCatalogID CatalogID{};
    uint32_t Status = 0;
    uint32_t CacheSlot = 0;  // a successful result nobody has claimed yet
    rmroObjectCallback Callback = nullptr;
    void* Context = nullptr;
    bool Finished = false;  // the restore ended: Status (and CacheSlot) hold its result
};

struct __rmroHSMRestoreListStruct {
    std::mutex HSMRestoreListMutex;
    // The pool: records stay in place while the list lives.
    std::deque<__rmroHSMListEntryStruct> HSMRestoreListBuffer;
    std::vector<__rmroHSMListEntryStruct*> Free;
    std::unordered_map<uint64_t, __rmroHSMListEntryStruct*> HSMRestoreListIndex;
};

namespace {

constexpr uint32_t kPoolStep = 500;

uint64_t key(const __cmCatalogID& id) { return uint64_t(id.CatalogNumber) << 32 | id.RecordNumber; }

__rmroHSMListEntryStruct* entryFind(__rmroHSMRestoreListStruct* list, const __cmCatalogID& id) {
    auto it = list->HSMRestoreListIndex.find(key(id));
    return it == list->HSMRestoreListIndex.end() ? nullptr : it->second;
}

// A zeroed record of the pool under the id; the present entry when the id
// has one already.
__rmroHSMListEntryStruct* entryAdd(__rmroHSMRestoreListStruct* list, _rmroROLStruct* rol, const __cmCatalogID& id) {
    if (__rmroHSMListEntryStruct* present = entryFind(list, id)) return present;
    if (list->Free.empty()) {
        const size_t at = list->HSMRestoreListBuffer.size();
        list->HSMRestoreListBuffer.resize(at + kPoolStep);
        for (size_t i = list->HSMRestoreListBuffer.size(); i > at; --i)
            list->Free.push_back(&list->HSMRestoreListBuffer[i - 1]);
    }
    __rmroHSMListEntryStruct* e = list->Free.back();
    list->Free.pop_back();
    *e = __rmroHSMListEntryStruct{};
    e->List = list;
    e->ROLHandle = rol;
    e->CatalogID = id;
    list->HSMRestoreListIndex[key(id)] = e;
    return e;
}

void entryRemove(__rmroHSMRestoreListStruct* list, __rmroHSMListEntryStruct* e) {
    list->HSMRestoreListIndex.erase(key(e->CatalogID));
    *e = __rmroHSMListEntryStruct{};
    e->List = list;
    list->Free.push_back(e);
}

vmStorageLocation slotLocation(uint32_t slot) {
    vmStorageLocation l{};
    l.Type = vmStorageLocationDiskCache;
    l.Value1 = slot;
    return l;
}

// Gives a restored slot nobody will claim back to the disk cache.
void slotGiveBack(uint32_t slot) {
    if (!slot) return;
    TRY {
        const vmStorageLocation l = slotLocation(slot);
        vmviDiskCacheLocationRemove(&l);
    } CATCH {
        rmErrorPrint(u"rmroHSMRestore slot give back", CATCH_CODE);
    } END
}

__tmpmPolicySpec specOf(KRtmTaskID task) {
    return rmReportHooks.PolicySpecGet ? rmReportHooks.PolicySpecGet(task) : nullptr;
}

__rmroHSMRestoreListStruct* listOf(_rmroROLStruct* rol) {
    std::lock_guard g(rol->ROLMutex);
    if (!rol->HSMRestoreList) rol->HSMRestoreList = rmroHSMRestoreListCreate();
    return rol->HSMRestoreList;
}

// Every entry given up: an unclaimed result gives its slot back, a restore
// in progress has its tape requests cancelled and no longer reports to the
// list (its object completes on its own and gives its slot back).
// ROLMutex and the list's mutex are held.
void drain(_rmroROLStruct* rol, __rmroHSMRestoreListStruct* list) {
    std::vector<__rmroHSMListEntryStruct*> entries;
    for (auto& [k, e] : list->HSMRestoreListIndex) entries.push_back(e);
    for (__rmroHSMListEntryStruct* e : entries) {
        if (e->Finished) {
            slotGiveBack(e->CacheSlot);
        } else if (e->Object) {
            e->Object->ContextData = nullptr;
            TRY {
                _rmroROLCancel(rol, e->Object);
            } CATCH {
                rmErrorPrint(u"rmroHSMRestoreListDrain", CATCH_CODE);
            } END
        }
        entryRemove(list, e);
    }
}

}  // namespace

__rmroHSMRestoreListStruct* rmroHSMRestoreListCreate() {
    auto* list = new __rmroHSMRestoreListStruct;
    list->Free.reserve(kPoolStep);
    return list;
}

// The pool's records stay in place until the list goes with its restore
// object list, so that a late completion still finds its (drained) entry.
void rmroHSMRestoreListDestroy(_rmroROLStruct* rol) {
    std::lock_guard g(rol->ROLMutex);
    __rmroHSMRestoreListStruct* list = rol->HSMRestoreList;
    if (!list) return;
    {
        std::lock_guard l(list->HSMRestoreListMutex);
        drain(rol, list);
    }
    rol->HSMRestoreList = nullptr;
    delete list;
}

void rmroHSMRestoreListFlush(_rmroROLStruct* rol) {
    if (!rol) return;
    std::lock_guard g(rol->ROLMutex);
    if (!rol->HSMRestoreList) return;
    std::lock_guard l(rol->HSMRestoreList->HSMRestoreListMutex);
    drain(rol, rol->HSMRestoreList);
}

void* rmroHSMRestore(KRtmTaskID task, uint32_t catalogNumber, uint32_t recordNumber, uint32_t instanceTime,
                     void* context, rmroObjectCallback callback) {
    if (task->TaskType != KRtmTaskTypeDS) rmAssert();
    __tmpmPolicySpec spec = specOf(task);
    if (!spec) THROW(rmErrorNotAdded);
    _rmroTaskMemory* memory = rmroTaskMemoryOf(spec);
    _rmroROLStruct* rol = memory->ROLHandle;
    rol->PolicySpec = spec;
    rol->TaskID = *task;
    if (rmroCancelling(rol) || rol->bShutdown) return nullptr;
    const __cmCatalogID id{catalogNumber, recordNumber};
    __rmroHSMRestoreListStruct* list = listOf(rol);
    {
        std::unique_lock l(list->HSMRestoreListMutex);
        if (__rmroHSMListEntryStruct* e = entryFind(list, id)) {
            if (!callback) return nullptr;
            if (e->Finished) {
                // A kept result, failed ones included (slot 0), answers at once.
                const uint32_t slot = e->CacheSlot, status = e->Status;
                entryRemove(list, e);
                l.unlock();
                callback(context, slot, status);
                return nullptr;
            }
            e->Callback = callback;
            e->Context = context;
            return e->Object;
        }
    }
    __vmviScanHandle scan = nullptr;
    vmStorageLocation best{};
    cmInstanceStamp instance = instanceTime;
    bool deleted = false;
    TRY {
        scan = vmviScanOpenByID(id, instanceTime, vmviAsIs);
        vmviScanObjectData* data = vmviScanObjectDataGet(scan);
        deleted = data && data->IsDeleted;
        if (data) instance = data->Instance;
        if (!deleted) {
            best = rmroLocationBestFind(scan, false, nullptr);
            if (best.Type == vmStorageLocationNone) THROW(rmErrorTapeUnavailable);
        }
    } CATCH {
        // Closed here once: a rethrow with no frame above returns and the
        // close below must not free the scan again.
        vmviScanClose(std::exchange(scan, nullptr));
        best = {};
        THROW_LAST;
    } END
    vmviScanClose(scan);
    if (deleted) {
        rmPrint(1, u"rmroHSMRestore: skipping deleted object (%d/%d)\n", catalogNumber, recordNumber);
        return nullptr;
    }
    switch (best.Type) {
        case vmStorageLocationOnlineTape:
        case vmStorageLocationOffSiteTape: {
            _rmroROLObjectStruct* o = nullptr;
            bool kept = false;
            uint32_t keptSlot = 0, keptStatus = 0;
            {
                std::lock_guard g(rol->ROLMutex);
                std::lock_guard l(list->HSMRestoreListMutex);
                // Another request may have started it meanwhile: joined,
                // or its kept result answers at once.
                if (__rmroHSMListEntryStruct* e = entryFind(list, id)) {
                    if (!callback) return nullptr;
                    if (!e->Finished) {
                        e->Callback = callback;
                        e->Context = context;
                        return e->Object;
                    }
                    keptSlot = e->CacheSlot;
                    keptStatus = e->Status;
                    entryRemove(list, e);
                    kept = true;
                } else {
                    __rmroHSMListEntryStruct* added = entryAdd(list, rol, id);
                    TRY {
                        o = _rmroROLAdd(rol, catalogNumber, recordNumber, best, instance, false, added,
                                        rmroHSMRestoreComplete);
                    } CATCH {
                        entryRemove(list, added);
                        THROW_LAST;
                    } END
                    added->Object = o;
                    added->Callback = callback;
                    added->Context = context;
                }
            }
            if (kept) {
                callback(context, keptSlot, keptStatus);
                return nullptr;
            }
            // New, then Tape Restore. A tape that cannot be had completes
            // the object before this returns: its record is then no longer
            // the restore's, and a cancel through it finds nothing.
            rmroStateNext(rol, o, 0);
            return o;
        }
        case vmStorageLocationDiskCache: {
            const uint32_t now = uint32_t(::time(nullptr));
            dcCacheSlotModTimeSet(best.Value1, now);
            const time_t t = now;
            char text[32] = {};
            ::ctime_r(&t, text);
            rmPrint(1, u"rmroHSMRestore: updated CS %x (%d/%d) mod time to %s", best.Value1, catalogNumber,
                    recordNumber, kr::u16(text));
            return nullptr;
        }
        default:
            return nullptr;
    }
}

void rmroHSMRestoreCancel(KRtmTaskID task, void* object) {
    __tmpmPolicySpec spec = specOf(task);
    if (!spec || !object) return;
    _rmroROLCancel(rmroTaskMemoryOf(spec)->ROLHandle, static_cast<_rmroROLObjectStruct*>(object));
}

void rmroHSMPolicyCancel(KRtmTaskID task) {
    if (__tmpmPolicySpec spec = specOf(task)) rmroRestoreCancel(spec);
}

void rmroHSMRestoreComplete(void* context, uint32_t slot, uint32_t status) {
    auto* e = static_cast<__rmroHSMListEntryStruct*>(context);
    if (!e) {
        // The list gave the restore up while it read: nobody claims the slot.
        if (status == 0) slotGiveBack(slot);
        return;
    }
    __rmroHSMRestoreListStruct* list = e->List;
    rmroObjectCallback callback = nullptr;
    void* callbackContext = nullptr;
    {
        std::lock_guard l(list->HSMRestoreListMutex);
        if (!e->ROLHandle) {
            // Drained meanwhile: nobody claims the slot.
            if (status == 0) slotGiveBack(slot);
            return;
        }
        if (!e->Callback) {
            e->Finished = true;
            e->Object = nullptr;
            e->CacheSlot = status == 0 ? slot : 0;
            e->Status = status;
            return;
        }
        callback = e->Callback;
        callbackContext = e->Context;
        entryRemove(list, e);
    }
    TRY {
        callback(callbackContext, status == 0 ? slot : 0, status);
    } CATCH {
    } END
}

void rmroCacheSlotInUseCheck(uint32_t slot, __cmCatalogID id) { vmcuCacheSlotInUseCheck(slot, id); }

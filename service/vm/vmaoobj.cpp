// Holdfast objects: the object list with its indexes by id and by path,
// finding and creating objects, handles, removal with zombies, queries,
// the object-notify callback and policy cancel.
#include <algorithm>
#include <cstring>
#include <thread>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/dc/dc.h"
#include "service/pm/mom/pmmom.h"
#include "service/vm/vm.h"
#include "service/vm/vmao_internal.h"
#include "service/vm/vmop.h"

using namespace vm;

namespace vm {

// Built on first use, with thread-safe initialisation by the language. Locks on the state behind
// it nest in one order: ObjectListMutex, then an object's Mutex, then HandlesMutex or NotifyMutex.
// Taking the list mutex while already holding an object's mutex could deadlock against the lookups
// below.
AoGlobals& ao() {
    static AoGlobals g;
    return g;
}

TestCounters& counters() {
    static TestCounters c;
    return c;
}

// The cast comes before the shift, so the catalog number lands whole in the upper 32 bits: catalog
// 1, record 5 gives 0x0000000100000005.
uint64_t idKey(__cmCatalogID id) { return uint64_t(id.CatalogNumber) << 32 | id.RecordNumber; }

// Only server and volume are folded to upper case; the rest keeps its case and so must match
// exactly. "\\srv\vol\Dir\" becomes "\\SRV\VOL\Dir", with one trailing backslash dropped.
std::u16string pathKey(std::u16string_view path) {
    std::u16string key(path);
    if (!key.empty() && key.back() == u'\\') key.pop_back();
    // Server and volume: the two components after the leading "\\".
    std::size_t at = key.size() >= 2 && key[0] == u'\\' && key[1] == u'\\' ? 2 : 0;
    for (int part = 0; part < 2 && at < key.size(); ++part) {
        // When no separator follows, find returns npos and min cuts it to the key's length; end +
        // 1 then lies past the key and ends the loop.
        const std::size_t end = std::min(key.find(u'\\', at), key.size());
        for (std::size_t i = at; i < end; ++i) key[i] = kr::u16upper(key[i]);
        at = end + 1;
    }
    return key;
}

// A delta of -1 becomes 0xFFFFFFFF, and unsigned wraparound makes the addition a subtraction: 5
// turns into 4.
void counterAdd(uint32_t* counter, int32_t delta) { std::atomic_ref<uint32_t>(*counter).fetch_add(uint32_t(delta)); }

}  // namespace vm

namespace {

void maxRaise(std::atomic<uint32_t>& max, uint32_t value) {
    uint32_t seen = max.load();
    // A failed exchange reloads seen, so the loop stops as soon as another thread has stored a
    // value at least as high.
    while (value > seen && !max.compare_exchange_weak(seen, value)) {
    }
}

bool inProgress(_vmObjectHandle h) { return std::atomic_ref<uint8_t>(h->GrantedCBInProgress).load() != 0; }

// A handle on the object (its mutex held).
_vmObjectHandle handleTake(_vmaoObject* o) {
    _vmObjectHandle h = nullptr;
    // A pool slot is free while its Object is null. The heap is used only when every slot is
    // taken.
    for (auto& pooled : o->HandlePool)
        if (!pooled.Object) {
            h = &pooled;
            break;
        }
    if (!h) h = new _vmObjectHandleStruct{};
    h->Object = o;
    h->ReserveEntry = nullptr;
    // A reused pool slot still carries the flags of its last user, so both are cleared before the
    // handle is given out.
    std::atomic_ref<uint8_t>(h->GrantedCBInProgress).store(0);
    std::atomic_ref<uint8_t>(h->CloseAfterGrant).store(0);
    {
        std::lock_guard lock(ao().HandlesMutex);
        ao().Handles.insert(h);
    }
    // Only the step from no handle to one counts the object as open. Pruning subtracts this count
    // from the total: ten records with three open leave seven it may drop.
    if (++o->OpenHandleCount == 1) maxRaise(counters().ObjectListOpenCountMax, ++ao().ObjectListOpenCount);
    ++counters().HandleOpened;
    maxRaise(counters().OpenHandleCountMax, o->OpenHandleCount);
    return h;
}

// Tells by address whether the handle lies in the object's own array. Such a handle goes away with
// the object and must not be deleted by itself.
bool pooled(const _vmaoObject* o, const _vmObjectHandleStruct* h) {
    return h >= o->HandlePool && h < o->HandlePool + std::size(o->HandlePool);
}

// The object's mutex must be unlocked by now, since it is destroyed with the record. Path is
// already null for a record that went through objectRemove.
void objectDestroy(_vmaoObject* o) {
    if (o->Path) sfspStorePathFree(o->Path);
    delete o;
}

// Frees the handle (the object's mutex held through `lock`). The last
// handle of a zombie frees the object and throws 0x90322a0b.
void handleFree(_vmaoObject* o, _vmObjectHandle h, std::unique_lock<std::mutex>& lock) {
    {
        // The address leaves the live set before its memory is given back, so vmaoHandleLive
        // cannot report a deleted handle as live.
        std::lock_guard guard(ao().HandlesMutex);
        ao().Handles.erase(h);
    }
    // For a pool slot this null is what marks it free for handleTake.
    h->Object = nullptr;
    h->ReserveEntry = nullptr;
    if (!pooled(o, h)) delete h;
    if (--o->OpenHandleCount != 0) return;
    --ao().ObjectListOpenCount;
    o->TapeRequestError = 0;
    // A record that still has its path is still listed and stays as a cached entry without
    // handles; only a zombie goes on to be destroyed.
    if (o->Path) return;
    piciPrintf(vmScreenGet(), u"vm Removing Zombie object 0x%X/0x%X on dereference\n", o->CatalogID.CatalogNumber,
               o->CatalogID.RecordNumber);
    // A mutex must not be destroyed while locked, and release makes the caller's unique_lock
    // forget a mutex that is about to vanish with the object.
    lock.unlock();
    lock.release();
    objectDestroy(o);
    // Tells the caller that the object is gone and must not be touched again; vmaoObjectClose
    // takes this code as a normal end.
    THROW(vmErrorInvalidObject);
}

// __vmaoObjectRemove: the list mutex and the object's held. True when the
// record is to be freed (no handle open); else it stays as a zombie.
bool objectRemove(_vmaoObject* o) {
    AoGlobals& g = ao();
    if (o->OpenHandleCount)
        piciPrintf(vmScreenGet(), u"__vmaoObjectRemove object 0x%X/0x%X with %d open handles\n",
                   o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber, o->OpenHandleCount);
    --g.ObjectListTotalCount;
    counterAdd(perf().ObjectListCount, -1);
    ++counters().ObjectListRemove;
    if (o->CurrentInstance.ModifiedFlags) ++counters().ObjectListRemoveModified;
    // Both indexes are cleared with the keys stored in the record, so CatalogID and Key have to
    // stay as they were when it was indexed.
    g.ByID.erase(idKey(o->CatalogID));
    g.ByPath.erase(o->Key);
    if (o->Listed) g.ObjectList.erase(o->ListPosition);
    o->Listed = false;
    sfspStorePathFree(o->Path);
    // A null path is the zombie mark: vmaoHandleValidate refuses such an object unless told
    // otherwise, and handleFree destroys it with its last handle.
    o->Path = nullptr;
    o->Older.clear();
    if (o->OpenHandleCount) {
        piciPrintf(vmScreenGet(), u"vm Leaving Zombie object 0x%X/0x%X due to open reference\n",
                   o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber);
        return false;
    }
    return true;
}

// A new record, listed and indexed (the list mutex held).
_vmaoObject* objectCreate(const KRsfStorePathStruct* path, const std::u16string& key, __cmCatalogID id) {
    AoGlobals& g = ao();
    auto* o = new _vmaoObject;
    o->CatalogID = id;
    o->Key = key;
    o->Path = sfspStorePathDup(path);
    if (!o->Path->Name[0]) pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
    g.ByID[idKey(id)] = o;
    g.ByPath[key] = o;
    // New records enter at the most recently used end. The kept iterator lets touched and
    // objectRemove reach the node without a search.
    o->ListPosition = g.ObjectList.insert(g.ObjectList.end(), o);
    o->Listed = true;
    ++g.ObjectListTotalCount;
    counterAdd(perf().ObjectListCount, 1);
    ++counters().ObjectListInsert;
    // Counts down new records and rearms itself: after a reset to 100, the hundredth insertion
    // asks for a prune. A count of zero switches this off. The prune thread needs the list mutex
    // held here, so it cannot read the list until the caller lets go.
    if (g.ObjectListPurgeAddCount > 0 && --g.ObjectListPurgeAddCount == 0) {
        g.ObjectListPurgeAddCount = g.ObjectListPurgeAddLimit;
        vmaoObjectListPruneStart(g.ObjectListNotOpenLimit);
    }
    return o;
}

// Moves a hit to the end of the list (most recently used).
void touched(_vmaoObject* o) {
    AoGlobals& g = ao();
    // splice relinks the node and keeps ListPosition valid. Once a record is unlisted the iterator
    // is dead, hence the check.
    if (o->Listed) g.ObjectList.splice(g.ObjectList.end(), g.ObjectList, o->ListPosition);
}

uint32_t getTypeFor(uint32_t type) {
    switch (type) {
        case vmObjectTypeOrdinary: return cmIDGetTypeCreateObject;
        case vmObjectTypeContainer: return cmIDGetTypeCreateContainer;
        case vmObjectTypeNonDeletedOrdinary: return cmIDGetTypeNonDeletedObject;
        case vmObjectTypeNonDeletedContainer: return cmIDGetTypeNonDeletedContainer;
        default: return cmIDGetTypeUnknownObject;
    }
}

vmaoTaskServices taskServices;
std::mutex taskServicesMutex;

// Returns a copy, so the callbacks run without taskServicesMutex held.
vmaoTaskServices services() {
    std::lock_guard lock(taskServicesMutex);
    return taskServices;
}

// The policy of a task: a destination task itself, else its associated
// task; whether its job groups objects.
void policySet(_vmaoObject* o, KRtmTaskID task) {
    if (!task) return;
    KRtmTaskID policy = task->TaskType == KRtmTaskTypeDS ? task : vmaoAssociatedTaskGet(task);
    // Without a policy task the record keeps the PolicyID it had from an earlier open.
    if (!policy) return;
    o->PolicyID = *policy;
    o->HasPolicy = true;
    const vmaoTaskServices s = services();
    if (s.Grouped) {
        // A failing callback leaves IsGrouped as it was and does not stop the open. It runs with
        // the object's mutex held, so it must not come back to the same object.
        TRY {
            o->IsGrouped = s.Grouped(task) != FALSE;
        } CATCH {
        } END
    }
}

}  // namespace

// Unlike policySet, this lets an exception from the callback reach the caller; with no callback
// set the answer is false.
bool vm::taskGrouped(KRtmTaskID task) {
    const vmaoTaskServices s = services();
    return s.Grouped && s.Grouped(task) != FALSE;
}

namespace {

// With a comparer installed its answer decides, and a throw counts as different. Without one, all
// bytes of the two task ids must be equal.
bool sameTask(KRtmTaskID a, KRtmTaskID b) {
    const vmaoTaskServices s = services();
    if (s.Compare) {
        bool same = false;
        TRY {
            same = s.Compare(a, b) != FALSE;
        } CATCH {
        } END
        return same;
    }
    return std::memcmp(a, b, sizeof *a) == 0;
}

}  // namespace

// Reads through the handle, so the pointer must still refer to a handle's memory; a freed pool
// slot is caught by its null Object. No lock is taken or left held.
_vmaoObject* vmaoHandleValidate(_vmObjectHandle handle, BOOLEAN allowZombie) {
    if (!handle || !handle->Object) THROW(vmErrorNoHandle);
    _vmaoObject* o = handle->Object;
    if (!o->Path && !allowZombie) {
        piciPrintf(vmScreenGet(), u"Handle Validate 0x%X/0x%X throwing vmErrorInvalidObject\n",
                   o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber);
        THROW(vmErrorInvalidObject);
    }
    return o;
}

// Looks up the bare address without reading through it, so it can be asked about a pointer that
// may no longer be a handle.
BOOLEAN vmaoHandleLive(const void* address) {
    std::lock_guard lock(ao().HandlesMutex);
    return ao().Handles.count(address) ? TRUE : FALSE;
}

_vmObjectHandle vmaoObjectOpenByPath(const KRsfStorePathStruct* path, KRtmTaskID task, vmObjectType type,
                                     BOOLEAN lookupOnly, uint8_t* exists) {
    AoGlobals& g = ao();
    const std::u16string key = pathKey(path->Name);
    std::unique_lock<std::mutex> lock;
    _vmaoObject* o = nullptr;
    {
        std::lock_guard list(g.ObjectListMutex);
        auto found = g.ByPath.find(key);
        if (found != g.ByPath.end()) {
            o = found->second;
            // The object's mutex is taken while the list mutex is still held, so no one can remove
            // the record in between. It stays held until the handle exists.
            lock = std::unique_lock(o->Mutex);
            touched(o);
        }
    }
    // A record opened as another type is left to the catalog to settle. The end of this function
    // stores vmObjectTypeOrdinary for both ordinary types, so a request for
    // vmObjectTypeNonDeletedOrdinary on such a record takes the catalog way too.
    if (o && o->OpenType != type && type != vmObjectTypeUnknown) {
        lock.unlock();
        o = nullptr;
    }
    bool catalogHad = o != nullptr;
    // A record the catalog has just made for this call, that no one has
    // recorded anything of yet.
    bool fresh = false;
    if (!o) {
        CatalogHandle h;
        __cmCatalogID volume;
        KRsfStorePath rel = vmopPathToCatalogPath(h.get(), path, lookupOnly, &volume);
        __cmCatalogID id;
        uint32_t conflict = 0;
        // One resolution tells whether the name was there before.
        cmIDGetOutcome outcome = cmIDGetCreated;
        TRY {
            id = cmCatalogIDGet(h.get(), volume, rel->Name, cmIDGetType(getTypeFor(type)), &outcome);
        } CATCH {
            conflict = CATCH_CODE;
            if (conflict != cmErrorTypeConflict && conflict != cmErrorParentMissing) {
                // Only a type conflict and a missing parent are left for conflictResolve; other
                // errors go to the caller, and the relative path has to be freed first.
                sfspStorePathFree(rel);
                THROW_LAST;
            }
        } END
        sfspStorePathFree(rel);
        // A type conflict means the name was there under another type, while a missing parent
        // means it could not have been.
        catalogHad = conflict ? conflict == cmErrorTypeConflict : outcome != cmIDGetCreated;
        fresh = !conflict && outcome == cmIDGetCreated;
        if (conflict) {
            TRY {
                id = conflictResolve(path, type, conflict);
            } CATCH {
                piciPrintf(vmScreenGet(), u"_vmaoObjectGetByPath caught %x while trying to resolve conflic for %s\n",
                           CATCH_CODE, path->Name);
                THROW_LAST;
            } END
        }
        // The catalog was asked without the list mutex, so another thread may have listed the
        // object meanwhile. Both indexes are searched again, the path before the id, and a record
        // is created only when neither has one.
        std::lock_guard list(g.ObjectListMutex);
        auto byPath = g.ByPath.find(key);
        auto byID = g.ByID.find(idKey(id));
        const bool listed = byPath != g.ByPath.end() || byID != g.ByID.end();
        o = byPath != g.ByPath.end() ? byPath->second : byID != g.ByID.end() ? byID->second : objectCreate(path, key, id);
        // A record that was already listed may have had something recorded in it, even if the
        // catalog entry is new.
        fresh = fresh && !listed;
        lock = std::unique_lock(o->Mutex);
        touched(o);
    }
    TRY {
        if (exists) {
            currentInstanceValidate(o, fresh);
            // A catalog entry alone is not enough: there must be a stored instance or a change
            // still pending. A name left by an earlier open that never stored anything is thus
            // reported as new.
            const bool had = catalogHad && (o->LastInstanceMark != cmStampLatest || o->CurrentInstance.ModifiedFlags);
            *exists = had && !o->CurrentInstance.IsDeleted ? 1 : 0;
            if (!*exists && piciVolumeLevelGet() > 1)
                piciPrintf(vmScreenGet(), u"vm Reporting 0x%X/0x%X is a new object.\n", o->CatalogID.CatalogNumber,
                           o->CatalogID.RecordNumber);
        }
    } CATCH {
        THROW_LAST;
    } END
    if (type == vmObjectTypeOrdinary || type == vmObjectTypeNonDeletedOrdinary) o->OpenType = vmObjectTypeOrdinary;
    if (type == vmObjectTypeContainer || type == vmObjectTypeNonDeletedContainer) o->OpenType = vmObjectTypeContainer;
    policySet(o, task);
    return handleTake(o);
}

_vmObjectHandle vmaoObjectOpenByID(__cmCatalogID id) {
    AoGlobals& g = ao();
    std::unique_lock<std::mutex> lock;
    _vmaoObject* o = nullptr;
    {
        std::lock_guard list(g.ObjectListMutex);
        auto found = g.ByID.find(idKey(id));
        if (found != g.ByID.end()) {
            o = found->second;
        } else {
            // The path is resolved with the list mutex held, so no other thread can add the same
            // object between the failed search and objectCreate. A record already listed under
            // that path is used instead of a second one.
            KRsfStorePath path = vmopCatalogIDToStorePath(id);
            const std::u16string key = pathKey(path->Name);
            auto byPath = g.ByPath.find(key);
            o = byPath != g.ByPath.end() ? byPath->second : objectCreate(path, key, id);
            sfspStorePathFree(path);
        }
        lock = std::unique_lock(o->Mutex);
        touched(o);
    }
    return handleTake(o);
}

// For cleanup, where a further error would get in the way. Null is accepted here, while
// vmaoObjectClose throws for it.
void vmaoObjectCloseQuiet(_vmObjectHandle handle) {
    if (!handle) return;
    TRY {
        vmaoObjectClose(handle);
    } CATCH {
    } END
}

void vmaoObjectClose(_vmObjectHandle handle) {
    _vmaoObject* o = vmaoHandleValidate(handle, TRUE);
    // The reservation is given back first, because handleFree merely clears the pointer to it.
    if (handle->ReserveEntry) vmaoRelease(handle);
    std::unique_lock lock(o->Mutex);
    // The handle must outlive a grant callback or a release still using it. The mutex is dropped
    // for each wait of one millisecond so that the other thread can finish.
    while (inProgress(handle) || o->ReleaseObjectHandle == handle) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.lock();
    }
    // vmErrorInvalidObject means that the last handle of a zombie has just freed it, which is a
    // successful close. After it neither the object nor the handle may be used.
    TRY {
        handleFree(o, handle, lock);
    } CATCH {
        if (CATCH_CODE != vmErrorInvalidObject) THROW_LAST;
    } END
}

vmObjectQueryResult vmaoObjectQueryByID(__cmCatalogID id, cmInstanceStamp* instance) {
    AoGlobals& g = ao();
    std::unique_lock<std::mutex> lock;
    _vmaoObject* o = nullptr;
    {
        std::lock_guard list(g.ObjectListMutex);
        auto found = g.ByID.find(idKey(id));
        // Only the list is consulted: an object the catalog knows but that is not listed is
        // reported as not present.
        if (found == g.ByID.end()) return vmObjectQueryTypeNotPresent;
        o = found->second;
        lock = std::unique_lock(o->Mutex);
    }
    vmObjectQueryResult result = vmObjectQueryTypeArchived;
    TRY {
        const bool modifyGranted = o->GrantedReserveEntry && o->GrantedReserveEntry->Type >= vmReserveTypeModify;
        if (o->CurrentInstance.ModifiedFlags || modifyGranted) {
            // A granted reservation of modify type or higher counts as modified even before
            // anything has changed. The caller's instance is not written in this case.
            result = vmObjectQueryTypeModified;
        } else {
            currentInstanceValidate(o);
            if (instance) *instance = o->CurrentInstance.InstanceStamp;
            if (o->StorageLocation.Type == vmStorageLocationDiskCache && o->DiskCacheStatus != dcStatusSafe)
                result = vmObjectQueryTypePendingArchival;
        }
    } CATCH {
        piciPrintf(vmScreenGet(), u"vmaoObjectQueryByID CATCH %d on 0x%X/0x%X\n", CATCH_CODE, id.CatalogNumber,
                   id.RecordNumber);
        THROW_LAST;
    } END
    return result;
}

void vmaoObjectCatalogIDGet(_vmObjectHandle handle, __cmCatalogID* id) { *id = vmaoHandleValidate(handle, FALSE)->CatalogID; }

KRsfStorePath vmaoObjectPathGet(_vmObjectHandle handle) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    std::lock_guard lock(o->Mutex);
    // The caller gets a copy of its own to free, since removal of the object frees the original.
    return sfspStorePathDup(o->Path);
}

uint32_t vmaoObjectOpenCountGet(_vmObjectHandle handle) {
    _vmaoObject* o = vmaoHandleValidate(handle, TRUE);
    std::lock_guard lock(o->Mutex);
    return o->OpenHandleCount;
}

void vmaoObjectCurrentInstanceEnsure(_vmObjectHandle handle) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    std::lock_guard lock(o->Mutex);
    currentInstanceValidate(o);
}

// --- Notification ------------------------------------------------------------------------

namespace vm {

// Call it without the object's mutex but with a handle open: the mutex is dropped several times on
// the way, and only the handle keeps the object from being freed meanwhile.
void notifyStep(_vmaoObject* o, vmObjectNotifyType type) {
    AoGlobals& g = ao();
    std::unique_lock lock(o->Mutex);
    if (!(type == vmObjectNotifyTypeDynamic && o->LastNotifyDynamic)) {
        if (o->StorageLocation.Type == vmStorageLocationDiskCache && !o->IsProtectSlot) {
            const uint32_t slot = o->StorageLocation.Value1;
            // Set before the mutex is dropped, so a second thread does not request the same slot
            // change. It stays set even if the request fails.
            o->IsProtectSlot = true;
            lock.unlock();
            TRY {
                dcCacheSlotTypeSet(slot, dcProtectionSlot);
            } CATCH {
            } END
            lock.lock();
        }
        vmaoObjectNotifyCB cb = nullptr;
        void* context = nullptr;
        {
            std::lock_guard n(g.NotifyMutex);
            cb = g.ObjectNotifyCB;
            context = g.ObjectNotifyContext;
        }
        if (cb) {
            // The callback gets copies and runs without the object's mutex, so it may call back
            // into this object.
            const __cmCatalogID id = o->CatalogID;
            KRtmTaskIDStruct policy = o->PolicyID;
            const bool hasPolicy = o->HasPolicy;
            lock.unlock();
            cb(context, id.CatalogNumber, id.RecordNumber, hasPolicy ? &policy : nullptr, type);
            lock.lock();
        }
        // Repeated dynamic notices are held back until another kind goes out. Of dynamic, dynamic,
        // sync, dynamic, the callback sees the first, third and fourth; the pmmom action below
        // runs for all four.
        o->LastNotifyDynamic = type == vmObjectNotifyTypeDynamic;
    }
    // Read anew, because the object may have changed while the mutex was dropped for the callback.
    const __cmCatalogID id = o->CatalogID;
    KRtmTaskIDStruct policy = o->PolicyID;
    const bool hasPolicy = o->HasPolicy;
    const uint32_t stamp = o->CurrentInstance.InstanceStamp;
    lock.unlock();
    pmmomObjectXActionSafe(id.CatalogNumber, id.RecordNumber, hasPolicy ? &policy : nullptr, stamp);
}

}  // namespace vm

void vmaoObjectNotifyRegister(vmaoObjectNotifyCB callback, void* context) {
    AoGlobals& g = ao();
    {
        std::lock_guard n(g.NotifyMutex);
        // One listener at a time: the present one has to unregister before another can be set.
        if (g.ObjectNotifyCB) THROW(vmErrorNotifyRegistered);
        g.ObjectNotifyCB = callback;
        g.ObjectNotifyContext = context;
    }
    // The new listener learns every pending change.
    std::vector<_vmObjectHandle> pending;
    {
        std::lock_guard list(g.ObjectListMutex);
        for (_vmaoObject* o : g.ObjectList) {
            std::unique_lock lock(o->Mutex);
            // The handle keeps the object alive once the locks are gone. The notices are sent
            // after the loop because notifyStep takes the object's mutex itself.
            if (!o->LastNotifyDynamic && o->CurrentInstance.ModifiedFlags) pending.push_back(handleTake(o));
        }
    }
    TRY {
        for (_vmObjectHandle h : pending) notifyStep(h->Object, vmObjectNotifyTypeDynamic);
    } CATCH {
        for (_vmObjectHandle h : pending) vmaoObjectClose(h);
        THROW_LAST;
    } END
    for (_vmObjectHandle h : pending) vmaoObjectClose(h);
}

void vmaoObjectNotifyUnregister(vmaoObjectNotifyCB callback, void* context) {
    AoGlobals& g = ao();
    std::lock_guard n(g.NotifyMutex);
    // Both callback and context must match, so a caller cannot remove a listener registered by
    // someone else.
    if (g.ObjectNotifyCB != callback || g.ObjectNotifyContext != context) return;
    g.ObjectNotifyCB = nullptr;
    g.ObjectNotifyContext = nullptr;
}

void vmaoObjectNotifyRepeat(__cmCatalogID id) {
    AoGlobals& g = ao();
    _vmaoObject* o = nullptr;
    std::unique_lock<std::mutex> lock;
    {
        std::lock_guard list(g.ObjectListMutex);
        auto found = g.ByID.find(idKey(id));
        if (found == g.ByID.end()) return;
        o = found->second;
        lock = std::unique_lock(o->Mutex);
    }
    // Even when nothing is sent now, the next dynamic notice gets through to the callback again.
    // Only an object with a granted reservation is notified at once.
    o->LastNotifyDynamic = false;
    if (!o->GrantedReserveEntry) return;
    _vmObjectHandle h = handleTake(o);
    lock.unlock();
    TRY {
        notifyStep(o, vmObjectNotifyTypeDynamic);
    } CATCH {
        vmaoObjectClose(h);
        THROW_LAST;
    } END
    vmaoObjectClose(h);
}

void vmaoObjectModifiedSet(_vmObjectHandle handle) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    {
        std::lock_guard lock(o->Mutex);
        __vmaoReserveItem* e = handle->ReserveEntry;
        // The handle itself must hold the granted reservation; one held through another handle on
        // the same object does not count.
        if (!e || !e->Granted || e->Type < vmReserveTypeModify) {
            pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
            THROW(vmErrorObjectNotReserved);
        }
        currentInstanceValidate(o);
        uint8_t* storeInfo = o->CurrentInstance.Properties + 12;
        // The properties are marked modified only if bit 0 was set: a byte of 0x05 becomes 0x04
        // and sets the flag, while 0x04 changes nothing.
        if (storeInfo[0] & 1) {
            storeInfo[0] &= uint8_t(~1u);
            o->CurrentInstance.ModifiedFlags |= vmModifiedProperties;
        }
        contentsValidate(o);
    }
    // Outside the block above, since notifyStep locks the same mutex, which is not recursive.
    notifyStep(o, vmObjectNotifyTypeSync);
}

// --- Removal ----------------------------------------------------------------------------------

namespace {

template <class Match>
void objectsRemove(Match match) {
    AoGlobals& g = ao();
    std::vector<_vmaoObject*> freed;
    {
        std::lock_guard list(g.ObjectListMutex);
        for (auto it = g.ObjectList.begin(); it != g.ObjectList.end();) {
            // The iterator moves on first, because objectRemove erases the node it would otherwise
            // stand on.
            _vmaoObject* o = *it++;
            std::unique_lock lock(o->Mutex);
            if (!match(o)) continue;
            // False means a zombie, which is left for its last handle to free. Records without
            // handles are destroyed after the loop, when neither index nor list leads to them.
            if (objectRemove(o)) {
                lock.unlock();
                freed.push_back(o);
            }
        }
    }
    for (_vmaoObject* o : freed) objectDestroy(o);
}

}  // namespace

void vmaoTaskServicesSet(const vmaoTaskServices& s) {
    std::lock_guard lock(taskServicesMutex);
    taskServices = s;
}

KRtmTaskID vmaoAssociatedTaskGet(KRtmTaskID task) {
    const vmaoTaskServices s = services();
    if (!task || !s.AssociatedGet) return nullptr;
    KRtmTaskID associated = nullptr;
    TRY {
        associated = s.AssociatedGet(task);
    } CATCH {
        associated = nullptr;
    } END
    return associated;
}

void vmaoPolicyCancel(KRtmTaskID task) {
    if (!task) return;
    // The comparison may run the installed Compare callback with the list and object mutexes held,
    // so that callback must not open or query objects.
    objectsRemove([&](_vmaoObject* o) { return o->HasPolicy && sameTask(&o->PolicyID, task); });
}

void vmaoCatalogObjectsRemove(uint32_t catalogNumber) {
    objectsRemove([&](_vmaoObject* o) { return o->CatalogID.CatalogNumber == catalogNumber; });
    // Pruning may have moved records of this catalog to the grouped store, where the walk over the
    // list does not find them.
    groupedCatalogRemove(catalogNumber);
}

BOOLEAN vmaoPathAccessCheck(const KRsfStorePathStruct* path) {
    {
        std::lock_guard list(ao().ObjectListMutex);
        // A listed object is answered without asking the catalog. Otherwise any failure gives
        // FALSE, not just a missing name.
        if (ao().ByPath.count(pathKey(path->Name))) return TRUE;
    }
    BOOLEAN found = TRUE;
    TRY {
        CatalogHandle h;
        __cmCatalogID volume;
        KRsfStorePath rel = vmopPathToCatalogPath(h.get(), path, TRUE, &volume);
        TRY {
            cmCatalogIDGet(h.get(), volume, rel->Name, cmIDGetTypeExistingObject);
        } CATCH {
            sfspStorePathFree(rel);
            THROW_LAST;
        } END
        sfspStorePathFree(rel);
    } CATCH {
        found = FALSE;
    } END
    return found;
}

namespace vm {

// Never creates a record or asks the catalog; null means the path is not listed. A handle returned
// is the caller's to close.
_vmObjectHandle listedOpenByPath(const KRsfStorePathStruct* path) {
    AoGlobals& g = ao();
    std::lock_guard list(g.ObjectListMutex);
    auto found = g.ByPath.find(pathKey(path->Name));
    if (found == g.ByPath.end()) return nullptr;
    _vmaoObject* o = found->second;
    std::lock_guard lock(o->Mutex);
    touched(o);
    return handleTake(o);
}

bool objectRemoveIf(uint64_t id, const std::function<bool(_vmaoObject*)>& removable) {
    AoGlobals& g = ao();
    _vmaoObject* freed = nullptr;
    {
        std::lock_guard list(g.ObjectListMutex);
        auto found = g.ByID.find(id);
        if (found == g.ByID.end()) return false;
        _vmaoObject* o = found->second;
        std::unique_lock lock(o->Mutex);
        // The predicate runs with both mutexes held and only for a record without handles, so
        // objectRemove cannot leave a zombie here. False covers a missing, a held and a refused
        // record alike.
        if (o->OpenHandleCount || !removable(o)) return false;
        if (objectRemove(o)) {
            lock.unlock();
            freed = o;
        }
    }
    if (freed) objectDestroy(freed);
    return true;
}

// The caller must hold the object's mutex, as for handleTake.
_vmObjectHandle handleOpen(_vmaoObject* o) { return handleTake(o); }

void aoStop() {
    AoGlobals& g = ao();
    hsmRestoresStop();
    // A running prune still removes records and saves them to the grouped store, so it has to end
    // before the list is emptied and the store reset. Objects with open handles remain as zombies
    // until those are closed.
    pruneWait();
    objectsRemove([](_vmaoObject*) { return true; });
    groupedReset();
    g.Started = false;
}

}  // namespace vm

// The restore object list of a restore task: its life with the task
// memory, its objects (a pool of records that stay in place), and the two
// transfer lists the transfer thread takes from.
#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_set>

#include "base/pi/pie.h"
#include "service/rm/rm_internal.h"

namespace {

// The lists alive, so that an address from outside can be checked.
std::mutex liveMutex;
// Holds addresses that are only compared, so a pointer to a list already deleted can be looked up
// without being followed.
std::unordered_set<const void*> live;

// The catalog number fills the upper half: catalog 2, record 0x10 gives 0x0000000200000010, so
// different pairs never share a key.
uint64_t key(uint32_t catalogNumber, uint32_t recordNumber) { return uint64_t(catalogNumber) << 32 | recordNumber; }

void objectLine(const char16_t* format, _rmroROLStruct* rol, _rmroROLObjectStruct* o) {
    rmPrint(1, format, rmAddress(rol), rmAddress(o), o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber);
}

// Both lists link through the object's single NextToTransfer field, so an object may be on one
// list at a time. The tail is null exactly when the list is empty. Callers hold ROLMutex.
void listAppend(_rmroROLObjectStruct*& head, _rmroROLObjectStruct*& tail, _rmroROLObjectStruct* o) {
    o->NextToTransfer = nullptr;
    if (tail)
        tail->NextToTransfer = o;
    else
        head = o;
    tail = o;
}

// The list must not be empty, as the head is followed unchecked. Taking the last object clears the
// tail too, or the next append would link behind an object that has left.
_rmroROLObjectStruct* listTake(_rmroROLObjectStruct*& head, _rmroROLObjectStruct*& tail) {
    _rmroROLObjectStruct* o = head;
    head = o->NextToTransfer;
    if (!head) tail = nullptr;
    o->NextToTransfer = nullptr;
    return o;
}

}  // namespace

void rmroTaskMemoryInit(_rmroTaskMemory* memory) {
    *memory = _rmroTaskMemory{};
    memory->ROLHandle = _rmroROLCreate(memory);
}

void rmroTaskMemoryFree(_rmroTaskMemory* memory) {
    // Polled every 100 ms; a cancel still counted here may be using the list destroyed below.
    while (std::atomic_ref<uint32_t>(memory->InUseCount).load() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (memory->ROLHandle) _rmroROLDestroy(memory->ROLHandle);
    memory->ROLHandle = nullptr;
}

_rmroROLStruct* _rmroROLCreate(_rmroTaskMemory* memory) {
    auto* rol = new _rmroROLStruct;
    rol->TaskMem = memory;
    const uint32_t initial = rmGlobals().ROLListObjectsInitial;
    // Only room for pointers is set aside, no records are made: an initial value of 250000
    // reserves 100000 entries, and the vector still grows past that.
    rol->FreeRecords.reserve(std::min<uint32_t>(initial, 100000));
    rol->NeededTapeList.reserve(10);
    pidtTimeGet(&rol->Stats.StartTime);
    rol->NetUtilLastUpdate = rol->Stats.StartTime;
    // Assumed true until rmrtRestoreComplete finds that the completed count differs from the
    // total.
    rol->bAllObjects = true;
    {
        std::lock_guard g(liveMutex);
        live.insert(rol);
    }
    rmroXferRateStart(rol);
    return rol;
}

// The address leaves the live set under liveMutex before the delete, so a dump in progress, which
// holds that mutex, finishes first and a later one finds nothing.
void _rmroROLDestroy(_rmroROLStruct* rol) {
    rmroXferRateStop(rol);
    rmroHSMRestoreListDestroy(rol);
    {
        std::lock_guard g(liveMutex);
        live.erase(rol);
    }
    delete rol;
}

// The answer holds only at the moment of the call, since the mutex is released on return. Code
// that goes on to use the list must keep the mutex, as rmroROLHandleDumpIfLive does.
BOOLEAN rmroROLHandleLive(const void* rol) {
    std::lock_guard g(liveMutex);
    return live.count(rol) ? TRUE : FALSE;
}

_rmroROLObjectStruct* _rmroROLAdd(_rmroROLStruct* rol, uint32_t catalogNumber, uint32_t recordNumber,
                                  const vmStorageLocation& location, uint32_t instanceTime, bool cacheList,
                                  void* context, rmroObjectCallback callback) {
    std::lock_guard g(rol->ROLMutex);
    const uint64_t k = key(catalogNumber, recordNumber);
    // Checked before a record is taken from the pool, so a duplicate leaves the list unchanged.
    if (rol->ByCatalogID.count(k)) THROW(rmErrorDuplicate);
    _rmroROLObjectStruct* o;
    // Removed records are reused, last freed first, and the pool grows only when none is free. The
    // whole record is then reset, so nothing of its former object remains.
    if (!rol->FreeRecords.empty()) {
        o = rol->FreeRecords.back();
        rol->FreeRecords.pop_back();
    } else {
        o = &rol->ROL.emplace_back();
    }
    *o = _rmroROLObjectStruct{};
    o->CatalogID = {catalogNumber, recordNumber};
    o->Location = location;
    o->InstanceTime = instanceTime;
    o->bCacheTransferList = cacheList;
    o->ContextData = context;
    o->Callback = callback;
    o->InUse = true;
    rol->ByCatalogID[k] = o;
    objectLine(u"Into ROL: %x/%x (hROL/hOBJ) Obj(%x/%x)\n", rol, o);
    _rmroStatsUpdate(rol, rmStatInROL);
    // Reset under the same mutex under which _rmroROLRemove sets it, so an add and a removal
    // cannot leave the event at odds with the count.
    rol->ROLEmpty.reset();
    return o;
}

// Afterwards the record is back in the pool and may become another object, so the caller must drop
// its pointer. ROLStatsMutex is taken inside ROLMutex here; taking them in the opposite order
// elsewhere could deadlock.
void _rmroROLRemove(_rmroROLStruct* rol, _rmroROLObjectStruct* object) {
    if (object->State != __rmroRestoreStateComplete) {
        rmAssert();
        THROW(rmErrorNotComplete);
    }
    std::lock_guard g(rol->ROLMutex);
    bool failed = false;
    TRY {
        objectLine(u"Outof ROL: %x/%x (hROL/hOBJ) Obj(%x/%x)\n", rol, object);
        rol->ByCatalogID.erase(key(object->CatalogID.CatalogNumber, object->CatalogID.RecordNumber));
        object->TapeLocationList = {};
        if (object->bCacheSending) --rol->CacheSending;  // its transfer can end no other way now
        object->bCacheSending = false;
        object->InUse = false;
        rol->FreeRecords.push_back(object);
        _rmroStatsUpdate(rol, rmStatOutOfROL);
        if (rmroObjectsInROL(rol) == 0) rol->ROLEmpty.set();
    } CATCH {
        rmAssert();
        failed = true;
    } END
    // Thrown once out of the CATCH block (a throw inside one is an
    // assertion of the error layer).
    if (failed) THROW(rmErrorNotComplete);
}

// A null object means every object in the list. This only removes media requests; states and
// transfer lists stay as they are. A failing removal is thrown on and ends the pass.
void _rmroROLCancel(_rmroROLStruct* rol, _rmroROLObjectStruct* object) {
    std::lock_guard g(rol->ROLMutex);
    std::vector<_rmroROLObjectStruct*> chosen;
    // Chosen first and acted on afterwards, so no iterator into the map is open while the hook
    // runs. The entry with catalog and record number both 0 is left out.
    for (auto& [k, o] : rol->ByCatalogID)
        if ((!object || o == object) && k != 0) chosen.push_back(o);
    for (_rmroROLObjectStruct* o : chosen) {
        objectLine(u"Cancel Entry: %x:%x (hRol/hObj) Obj(%x/%x)\n", rol, o);
        // Only an HSM object's requests carry the object as their name.
        if (o->RequestId && rmMediaHooks.RequestRemove) {
            TRY {
                rmMediaHooks.RequestRemove(o->RequestId, 1 /* restore queues */);
            } CATCH {
                rmAssert();
                THROW_LAST;
            } END
        }
    }
}

void _rmroTransferListAdd(_rmroROLStruct* rol, _rmroROLObjectStruct* object) {
    std::lock_guard g(rol->ROLMutex);
    if (object->bCacheTransferList)
        listAppend(rol->CacheTransferHead, rol->CacheTransferTail, object);
    else
        listAppend(rol->TapeTransferHead, rol->TapeTransferTail, object);
    rmPrint(1, u"TransferList - %s - Add: %x/%x (hROL/hOBJ) Obj(%x/%x)\n",
            object->bCacheTransferList ? u"CACHE" : u"TAPE", rmAddress(rol), rmAddress(object),
            object->CatalogID.CatalogNumber, object->CatalogID.RecordNumber);
    // The transfer thread resets this event before it looks at the lists, so an object added
    // between its look and its wait still wakes it.
    rol->TransferWake.set();
}

// Cache objects go first. With nothing to hand out it throws instead of returning null, and the
// transfer thread takes that code as its cue to wait.
_rmroROLObjectStruct* _rmroTransferListGet(_rmroROLStruct* rol) {
    std::lock_guard g(rol->ROLMutex);
    _rmroROLObjectStruct* o = nullptr;
    const char16_t* which = u"CACHE";
    if (rol->CacheTransferHead) {
        o = listTake(rol->CacheTransferHead, rol->CacheTransferTail);
        // Counted as sending under the same lock that takes it off the list, so the cache phase
        // never looks finished in between.
        o->bCacheSending = true;
        ++rol->CacheSending;
    } else {
        // Tape objects wait until the cache scan has ended.
        if (!rol->TapeTransferHead || rol->bCacheScanRunning) THROW(rmErrorNothingToTransfer);
        o = listTake(rol->TapeTransferHead, rol->TapeTransferTail);
        which = u"TAPE";
    }
    rmPrint(1, u"TransferList - %s - Get: %x/%x (hROL/hOBJ) Obj(%x/%x)\n", which, rmAddress(rol), rmAddress(o),
            o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber);
    return o;
}

bool rmroCacheTransferListEmpty(_rmroROLStruct* rol) {
    std::lock_guard g(rol->ROLMutex);
    // With the last object taken but still being sent, the head is null and CacheSending is 1, so
    // the answer is still false.
    return rol->CacheTransferHead == nullptr && rol->CacheSending == 0;
}

void _rmroCacheTransferEnd(_rmroROLStruct* rol, _rmroROLObjectStruct* object) {
    std::lock_guard g(rol->ROLMutex);
    // Several paths end the same transfer, such as the release in rmrtRestoreTransfer and then
    // transferEnded. The flag lets only the first lower the count; a second would take it from 0
    // to -1.
    if (!object->bCacheSending) return;
    object->bCacheSending = false;
    --rol->CacheSending;
}

int32_t rmroObjectsInROL(_rmroROLStruct* rol) {
    std::lock_guard g(rol->ROLStatsMutex);
    return rol->Stats.ObjectsInROL;
}

BOOLEAN rmroROLHandleDumpIfLive(__piciScreenHandle screen, const void* rol) {
    // Held through the whole dump so that the list cannot be deleted meanwhile. The mutex is not
    // recursive, so the dump must not call rmroROLHandleLive.
    std::lock_guard g(liveMutex);
    if (!live.count(rol)) return FALSE;
    rmroROLHandleDump(screen, static_cast<_rmroROLStruct*>(const_cast<void*>(rol)));
    return TRUE;
}

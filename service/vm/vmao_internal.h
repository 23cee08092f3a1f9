// The Holdfast object manager's records and state, shared by its files.
// Nothing outside service/vm includes this.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <condition_variable>

#include "base/pi/pism.h"
#include "service/vm/vmao.h"

// Modified flags of an instance.
inline constexpr uint8_t vmModifiedData = 0x01, vmModifiedProperties = 0x02, vmModifiedSecurity = 0x04;

// An instance in memory. Its security data and rename-destination record
// are its own copies: pushing an instance copies both, so that each has
// exactly one owner.
struct __vmaoObjectInstance {
    uint32_t InstanceStamp = cmStampLatest;
    uint8_t Properties[56] = {};  // _vmObjectProperties: Version, 4 bytes, the 48-byte package
    std::vector<uint8_t> Security;  // _vmObjectSecurityData (version + descriptor), empty = none
    std::vector<uint8_t> RenameDest;  // vmObjectRenameDestData as stored, empty = none
    uint32_t InstanceQuality = 0;
    uint8_t IsContainer = 0, IsDeleted = 0, IsEmpty = 0, ModifiedFlags = 0;
};

// The properties package inside _vmObjectProperties (offsets of the 56 bytes).
namespace vm::props {
inline constexpr uint32_t Attributes = 8, StoreInfo = 12, CreationTime = 16, LastAccessedTime = 24,
                          LastWrittenTime = 32, ChangedTime = 40, DefaultStreamSize = 48;
inline constexpr uint32_t MustSync = 0x1, NotEmpty = 0x4;
uint32_t get32(const __vmaoObjectInstance& i, uint32_t at);
uint64_t get64(const __vmaoObjectInstance& i, uint32_t at);
void put32(__vmaoObjectInstance& i, uint32_t at, uint32_t v);
// Bit 2 of StoreInfo clear and DefaultStreamSize 0.
bool empty(const __vmaoObjectInstance& i);
}  // namespace vm::props

namespace vm {

// The reader/writer lock behind an object's reservations: readers share,
// a writer excludes, whatever thread asks (a thread that holds a write
// through one handle is refused a read through another), and a hold may be
// given back by another thread than the one that took it, so that a grant
// made on a releasing thread passes to the grantee.
class ReserveLock {
public:
    // false when `waitMs` passes first (0: try once).
    bool take(bool write, uint32_t waitMs);
    void give(bool write);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t readers_ = 0;
    bool writer_ = false;
};

}  // namespace vm

struct __vmaoReserveItem {
    _vmObjectHandle ObjectHandle = nullptr;
    vmObjectGrantedCB GrantedCB = nullptr;
    void* GrantedCBContext = nullptr;
    vmObjectReleaseRequestCB ReleaseRequestCB = nullptr;
    void* ReleaseRequestCBContext = nullptr;
    uint8_t Type = 0;
    uint8_t Granted = 0;
};

struct _vmaoObject {
    __cmCatalogID CatalogID;
    KRsfStorePath Path = nullptr;  // null once removed (a zombie)
    std::u16string Key;            // the path index's key
    KRtmTaskIDStruct PolicyID{};
    bool HasPolicy = false;
    uint32_t OpenHandleCount = 0;
    uint32_t ContentsLock = 0;
    std::unique_ptr<vm::ReserveLock> ReserveLock;
    std::list<__vmaoReserveItem> ReserveQueue;  // granted first, then waiting in order of arrival
    __vmaoReserveItem* GrantedReserveEntry = nullptr;
    _vmObjectHandle ReleaseObjectHandle = nullptr;
    _vmObjectHandle TapeRequestObjectHandle = nullptr;  // the pending restore's own handle
    void* HSMRequest = nullptr;                          // the restore manager's request, for its cancel
    bool HSMAnswered = false;                            // the restore's completion has begun
    uint32_t TapeRequestError = 0;
    vmStorageLocation StorageLocation;
    uint32_t DiskCacheStatus = 6;
    uint64_t PriorOnlineSize = 0;
    uint32_t OpenType = vmObjectTypeNone;
    __vmaoObjectInstance CurrentInstance;
    std::vector<std::unique_ptr<__vmaoObjectInstance>> Older;  // pushed instances, newest first
    uint32_t LastInstanceMark = cmStampLatest;
    _vmObjectHandleStruct HandlePool[4];
    uint8_t CmObjectType = 0;
    uint32_t CacheInstanceID = 0;  // the slot's FileID when HaveCacheID
    std::vector<uint32_t> SlotFrees;  // slots to free in the disk cache once the mutex is left
    bool CurrentInstanceValid = false, LastNotifyDynamic = false, ToBeStored = false, IsGrouped = false,
         IsProtectSlot = false, RestoreWanted = false, CacheSlotAtLatest = false, InstanceSupplied = false,
         HaveCacheID = false, TreatAsNewFile = false;
    std::mutex Mutex;
    std::list<_vmaoObject*>::iterator ListPosition;
    bool Listed = false;
};

namespace vm {

struct TestCounters {
    std::atomic<uint32_t> ObjectListOpenCountMax{0}, ObjectListInsert{0}, ObjectListRemove{0},
        ObjectListRemoveModified{0}, ObjectListRemoveGrouped{0}, InstanceStored{0}, InstancePushed{0},
        HandleOpened{0}, OpenHandleCountMax{0}, ReservationGranted{0}, ReservationGrantedCB{0}, ReleaseRequestCB{0},
        ReserveQueueAllocated{0}, ReserveQueueAllocatedTotal{0}, GroupedStoreCountMax{0}, GroupedStoreCreateCount{0},
        CatalogHandles{0};
};

struct AoGlobals {
    std::mutex NotifyMutex;
    vmaoObjectNotifyCB ObjectNotifyCB = nullptr;
    void* ObjectNotifyContext = nullptr;
    std::mutex ObjectListMutex;
    std::list<_vmaoObject*> ObjectList;  // least recently used first
    std::unordered_map<uint64_t, _vmaoObject*> ByID;
    std::unordered_map<std::u16string, _vmaoObject*> ByPath;
    std::atomic<uint32_t> ObjectListTotalCount{0}, ObjectListOpenCount{0};
    uint32_t ObjectListPurgeAddCount = 1000, ObjectListPurgeAddLimit = 1000, ObjectListNotOpenLimit = 5000;
    std::atomic<uint32_t> HsmPiciLevel{2};
    std::atomic<bool> ValidateObjectContents{false}, FixupEmptyBeforeDeleted{true};
    std::mutex HandlesMutex;
    std::unordered_set<const void*> Handles;  // every handle handed out and not freed
    bool Started = false;
};
AoGlobals& ao();
// VMDataMutex: start-up, the start of a catalog compaction, the grouped store.
std::recursive_mutex& dataMutex();
TestCounters& counters();

// The manager's ten counters of object 700.
struct Counters700 {
    uint32_t* ObjectValidCount;
    uint32_t* ObjectFromCatalogCount;
    uint32_t* ObjectFromGroupStoreCount;
    uint32_t* ObjectListCount;
    uint32_t* GroupStoreCount;
    uint32_t* ValidateRate;
    uint32_t* GroupStoreLoadRate;
    uint32_t* GroupStoreSaveRate;
    uint32_t* ModifyRequests;
    uint32_t* MigrateInRequired;
};
Counters700& perf();
void counterAdd(uint32_t* counter, int32_t delta);

uint64_t idKey(__cmCatalogID id);
// The path index's key of a system-rooted path: server and volume upper
// case, the rest as written, no trailing backslash.
std::u16string pathKey(std::u16string_view path);

// Loads the current instance from the catalog when it is not valid (the
// object's mutex held).
// `fresh`: the catalog has just made the object's record, which holds no
// instance yet (nothing to read).
void currentInstanceValidate(_vmaoObject* object, bool fresh = false);
// The notify step (the object's mutex not held).
void notifyStep(_vmaoObject* object, vmObjectNotifyType type);

// --- Instances (the object's mutex held) ---
// Throws 0x90322a04 unless the handle holds a granted reservation (of the
// Modify kinds when `modify`).
void reservedCheck(_vmObjectHandle handle, bool modify);
// Before every change of the current instance: pushes a to-be-stored
// instance, sets the kind, marks the disk-cache slot not safe.
void modificationStart(_vmaoObject* object);
// The unique form of a stamp: newer than LastInstanceMark.
uint32_t uniqueStamp(_vmaoObject* object, uint32_t stamp);
// Gives the current instance a unique stamp and quality 0 (new data).
void newDataStamp(_vmaoObject* object);
// Clears the current instance's deletion; when the catalog's latest
// instance is the deleted one, the object goes on the catalog's undelete
// list so that scans still list it until its new instance is stored.
void undelete(_vmaoObject* object);
// A disk-cache location without the placeholder flag whose slot the disk
// cache confirms as the object's.
bool slotBelongs(_vmaoObject* object);
// Pulls the cache location forward to the latest instance (or drops it).
void cachePullForward(_vmaoObject* object, bool dropping, bool replacing);
// Makes StorageLocation a placeholder slot {2, flags | 0x2, slot}: the
// present one kept, or a new protection slot. False when none could be had.
bool placeholderSlot(_vmaoObject* object, uint16_t flags);
// Frees the slots queued in SlotFrees; takes and gives back the mutex.
void slotFreesRun(_vmaoObject* object, std::unique_lock<std::mutex>& lock);
// The contents validation: the __vmConsistencyCode found, 0 for none.
uint32_t contentsValidate(_vmaoObject* object);
void catalogPropertiesReload(_vmaoObject* object);

// --- Catalog items ---
vmStorageLocation locationRead(const cmObjectDataItem& item);
void locationWrite(const vmStorageLocation& l, uint8_t* b);
// The item array of a catalog instance: each item points into `storage`.
struct Items {
    std::vector<cmObjectDataItem> list;
    std::vector<std::vector<uint8_t>> storage;
    void add(uint32_t type, const void* data, std::size_t size) {
        const auto* b = static_cast<const uint8_t*>(data);
        storage.emplace_back(b, b + size);
        list.push_back({type, uint32_t(size), nullptr});
    }
    void add(const vmStorageLocation& l) {
        uint8_t b[16];
        locationWrite(l, b);
        add(cmObjectDataTypeVmStorageLocation, b, sizeof b);
    }
    const cmObjectDataItem* get() {
        if (list.empty()) return nullptr;
        for (std::size_t i = 0; i < list.size(); ++i) list[i].DataPtr = storage[i].data();
        list.push_back({});
        return list.data();
    }
};
void qualityItem(Items& items, uint32_t quality);
// A non-fatal breakpoint when the "Holdfast Manager" setting `key` is set.
void breakSetting(const char16_t* key);

// --- Renames, deletes and type conflicts (vmcu.cpp; no object mutex held) ---
// Marks the object deleted at the stamp, a container's children first.
void objectDelete(_vmaoObject* object, uint32_t stamp);
// Resolves the catalog's 0x9030280c or 0x9030280d for a get by path of
// `type` (code): the id of the object now standing at the path.
__cmCatalogID conflictResolve(const KRsfStorePathStruct* path, vmObjectType type, uint32_t code);

// The object manager's start and stop (row "vm").
void aoStart();
void aoStop();

// --- Restores from tape (vmaohsm.cpp) ---
// A restore from tape is pending: Modify requests wait for it.
inline bool restorePending(const _vmaoObject* o) { return o->TapeRequestObjectHandle && o->RestoreWanted; }
// The contents lock's step for an object whose data lies only on tape
// (the object entered through `lock`; left only around the restore
// manager's call).
void hsmRestoreRequest(_vmaoObject* object, std::unique_lock<std::mutex>& lock);
// The stop: every pending restore withdrawn, its policy's restores
// cancelled once, the request handles closed (no object mutex held).
void hsmRestoresStop();
// A new handle on the object (its mutex held).
_vmObjectHandle handleOpen(_vmaoObject* object);

// A handle on the listed object of a system-rooted path; null when the
// list has none (nothing is looked up in the catalog).
_vmObjectHandle listedOpenByPath(const KRsfStorePathStruct* path);
// A deleted instance with modifications is written as an instance of its
// own followed by the delete (the object's mutex held).
bool deleteNeedsOwnInstance(_vmaoObject* object);

// Removes the listed object of a catalog id (idKey) when it has no handle
// and `removable` agrees (the list mutex and the object's held): true when
// removed.
bool objectRemoveIf(uint64_t id, const std::function<bool(_vmaoObject*)>& removable);
// Waits for a running prune to end (the stop).
void pruneWait();
// A task's job groups its objects (the task manager's answer; may throw).
bool taskGrouped(KRtmTaskID task);

// --- The grouped store (vmaogrouped.cpp; the object's mutex held where one is named) ---
// Saves the object's current instance and state: false when it was not
// saved (already there, an older instance waiting, a dataset failure).
bool groupedSave(_vmaoObject* object);
// Restores the object's current instance from its record and drops the
// record: false when it has none; 0x90322a02 for a record not its own.
bool groupedLoad(_vmaoObject* object);
// The record of an object that is not listed, read and kept: its current
// instance, location and the catalog's mark of it; false when it has none.
bool groupedPeek(__cmCatalogID id, __vmaoObjectInstance& instance, vmStorageLocation& location, uint32_t& lastMark);
// Drops the object's record, if any (its instance was pushed or stored).
void groupedDrop(__cmCatalogID id);
// Drops every record of a catalog number.
void groupedCatalogRemove(uint32_t catalogNumber);
// Drops every record and deletes the dataset (start and stop).
void groupedReset();

// A pooled catalog handle, given back when it goes.
class CatalogHandle {
public:
    CatalogHandle();
    ~CatalogHandle();
    CatalogHandle(const CatalogHandle&) = delete;
    CatalogHandle& operator=(const CatalogHandle&) = delete;
    __cmHandle get() const { return h_; }

private:
    __cmHandle h_;
};

}  // namespace vm

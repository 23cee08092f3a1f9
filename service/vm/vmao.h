// Holdfast objects: one in-memory record per Holdfast object that is open
// or was used recently, found by catalog id or by store path, with object
// handles, reservations (many readers or one modifier, granted at once,
// within a wait, or later through a callback), the current instance as
// the catalog holds it, and the object-notify callback.
//
// Path keys: the server and the volume compare without case, the rest of
// a path exactly as written ("\\srv\c:\a" and "\\SRV\C:\a" are one object,
// "\\SRV\C:\a" and "\\SRV\C:\A" two).
//
// Locks: the object list mutex, then an object's own mutex (taken before
// the list mutex is released), then catalog work. No callback (granted,
// release-request, notify) runs with an object's mutex held.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/krtypes.h"
#include "service/cm/cm.h"
#include "service/dc/dc.h"
#include "service/store/sf/sfrec.h"
#include "service/store/sf/sfsp.h"
#include "service/tm/tmid.h"

enum vmObjectType : uint32_t {
    vmObjectTypeNone = 0,
    vmObjectTypeUnknown = 1,
    vmObjectTypeOrdinary = 2,
    vmObjectTypeContainer = 3,
    vmObjectTypeNonDeletedOrdinary = 4,
    vmObjectTypeNonDeletedContainer = 5,
    vmObjectTypeDeleted = 6,
};

enum vmReserveType : uint32_t {
    vmReserveTypeNone = 0,
    vmReserveTypeRead = 1,
    vmReserveTypeModify = 2,
    vmReserveTypeModifyNew = 3,
};

// The console's type dictionary finds enumerations by their typedefs.
typedef vmObjectType vmObjectType;
typedef vmReserveType vmReserveType;

enum vmObjectNotifyType : uint32_t {
    vmObjectNotifyTypeNone = 0,
    vmObjectNotifyTypeDynamic = 1,
    vmObjectNotifyTypeSync = 2,
    vmObjectNotifyTypeDeleted = 3,
    vmObjectNotifyTypeRenamed = 4,
    vmObjectNotifyTypeRenamedNoCache = 5,
};

enum vmObjectQueryResult : uint32_t {
    vmObjectQueryTypeNotPresent = 0,
    vmObjectQueryTypeModified = 1,
    vmObjectQueryTypePendingArchival = 2,
    vmObjectQueryTypeArchived = 3,
};

inline constexpr uint32_t vmErrorNotifyRegistered = 0x90322A01;
inline constexpr uint32_t vmErrorVersion = 0x90322A02;
inline constexpr uint32_t vmErrorObjectNotReserved = 0x90322A04;
inline constexpr uint32_t vmErrorNoSuchInstance = 0x90322A05;
inline constexpr uint32_t vmErrorNoCacheLocation = 0x90322A07;
inline constexpr uint32_t vmErrorHSMRestoreError = 0x90322A09;
inline constexpr uint32_t vmErrorNoHandle = 0x90322A0A;
inline constexpr uint32_t vmErrorInvalidObject = 0x90322A0B;
inline constexpr uint32_t vmErrorRenameReserved = 0x90322A0D;  // the destination is reserved for modify
inline constexpr uint32_t vmErrorRenameDeleted = 0x90322A0E;   // the object to rename is deleted

// The 16-byte record of where an instance's data lies (catalog item 1).
struct vmStorageLocation {
    uint16_t Type = 0;  // vmStorageLocationType
    uint16_t Flags = 0;
    uint32_t Value1 = 0;  // disk cache: slot; tape: first position value
    uint32_t Value2 = 0;
    uint32_t Value3 = 0;  // tape: tape id
};
typedef vmStorageLocation vmStorageLocation;  // for the console's type dictionary
enum vmStorageLocationType : uint16_t {
    vmStorageLocationNone = 0,
    vmStorageLocationEmpty = 1,
    vmStorageLocationDiskCache = 2,
    vmStorageLocationOnlineTape = 3,
    vmStorageLocationOffSiteTape = 4,
};
inline constexpr uint16_t vmLocationSuspect = 0x1, vmLocationPlaceholder = 0x2, vmLocationRenamePlaceholder = 0x4;

enum vmInstanceQuality : uint32_t {
    vmQualityGood = 0,
    vmQualityDataSuspect = 1,
    vmQualityBad = 2,
    vmQualityIncomplete = 3,
    vmQualityUnavailable = 4,
};

struct _vmaoObject;
struct __vmaoReserveItem;

// GrantedCBInProgress is read and written through std::atomic_ref.
struct _vmObjectHandleStruct {
    _vmaoObject* Object;
    __vmaoReserveItem* ReserveEntry;
    uint8_t GrantedCBInProgress;
    uint8_t CloseAfterGrant;  // the releasing thread closes the handle once its granted callback returned
    uint8_t Reserved[2];
};
typedef _vmObjectHandleStruct* _vmObjectHandle;

typedef void (*vmObjectGrantedCB)(void* context, _vmObjectHandle handle);
typedef void (*vmObjectReleaseRequestCB)(void* context, _vmObjectHandle handle);
typedef void (*vmaoObjectNotifyCB)(void* context, uint32_t catalogNumber, uint32_t recordNumber, KRtmTaskID policy,
                                   vmObjectNotifyType type);

// What the objects ask of the task manager, which hands these over at its
// start (the task manager links the stores, which open objects): a task's
// associated task, whether the job of a task groups its objects, and the
// comparison of task ids. Without them a destination task is its own
// policy and no job groups.
struct vmaoTaskServices {
    KRtmTaskID (*AssociatedGet)(KRtmTaskID task) = nullptr;
    BOOLEAN (*Grouped)(KRtmTaskID task) = nullptr;
    BOOLEAN (*Compare)(KRtmTaskID a, KRtmTaskID b) = nullptr;
};
void vmaoTaskServicesSet(const vmaoTaskServices& services);
KRtmTaskID vmaoAssociatedTaskGet(KRtmTaskID task);

// --- Objects and handles -------------------------------------------------------------
// The object of a system-rooted path: found, or resolved through the volume
// map and the catalog (created as the type says; with lookupOnly an
// unknown volume is 0x90322a03). `exists` (optional): 1 when the catalog
// had the object and its current instance is not deleted.
_vmObjectHandle vmaoObjectOpenByPath(const KRsfStorePathStruct* path, KRtmTaskID task, vmObjectType type,
                                     BOOLEAN lookupOnly, uint8_t* exists);
_vmObjectHandle vmaoObjectOpenByID(__cmCatalogID id);
// Releases the handle's reservation and frees the handle.
void vmaoObjectClose(_vmObjectHandle handle);
// The same for a handle that may be none, an error of the close left out:
// for paths that end with their own report.
void vmaoObjectCloseQuiet(_vmObjectHandle handle);
// The handle's object; 0x90322a0a without one, 0x90322a0b for a removed
// object (a zombie) unless allowed.
_vmaoObject* vmaoHandleValidate(_vmObjectHandle handle, BOOLEAN allowZombie);
// Whether `address` is a handle this module handed out and has not freed
// (the console's check before it uses a typed address).
BOOLEAN vmaoHandleLive(const void* address);
vmObjectQueryResult vmaoObjectQueryByID(__cmCatalogID id, cmInstanceStamp* instance);
void vmaoObjectCatalogIDGet(_vmObjectHandle handle, __cmCatalogID* id);
// A copy of the object's store path (allocated).
KRsfStorePath vmaoObjectPathGet(_vmObjectHandle handle);
uint32_t vmaoObjectOpenCountGet(_vmObjectHandle handle);
void vmaoObjectCurrentInstanceEnsure(_vmObjectHandle handle);
void vmaoObjectNotifyRegister(vmaoObjectNotifyCB callback, void* context);
void vmaoObjectNotifyUnregister(vmaoObjectNotifyCB callback, void* context);
void vmaoObjectNotifyRepeat(__cmCatalogID id);
void vmaoObjectModifiedSet(_vmObjectHandle handle);
// Removes every listed object whose policy is the task.
void vmaoPolicyCancel(KRtmTaskID task);
BOOLEAN vmaoPathAccessCheck(const KRsfStorePathStruct* path);
// Removes every listed object of a catalog (the volume map's removal of a
// volume).
void vmaoCatalogObjectsRemove(uint32_t catalogNumber);
// Starts the thread "vmaoPrune" unless a prune runs or the records without
// handles are at or below `notOpenLimit`: it drops the least recently used
// records nobody holds, those whose cache copy is safe first, until three
// quarters of the limit. A record whose instance the catalog does not have
// yet (changed, to be stored) goes to the grouped store and comes back from
// it when the object is used again; one with an older instance waiting
// stays listed.
void vmaoObjectListPruneStart(uint32_t notOpenLimit);
// TRUE while a prune runs.
BOOLEAN vmaoObjectListPruneRunning();

// A record of the grouped store: an object a prune took out of the list
// while its newest state was not in the catalog yet.
struct _vmaoGroupedOverflowData {
    __cmCatalogID CatalogID;
    KRtmTaskIDStruct PolicyStruct;
    vmStorageLocation StorageLocation;
    uint64_t PriorOnlineSize;
    uint32_t InstanceStamp;
    KRsfPropertiesPackage Properties;
    uint32_t InstanceQuality;
    uint8_t IsContainer, IsDeleted, IsEmpty, ModifiedFlags;
    uint32_t LastInstanceMark;
    uint32_t SecurityDataSize;
    uint32_t RenameDestDataSize;
    uint8_t CmObjectType, PolicyValid, ToBeStored, CacheSlotAtLatest;
};
typedef _vmaoGroupedOverflowData _vmaoGroupedOverflowData;
// The object's grouped-store record, none when it has none; 0x90322a02 when
// the record read is not the object's.
std::optional<_vmaoGroupedOverflowData> vmaoGroupedDataGet(__cmCatalogID id);
// The records in the grouped store now.
uint32_t vmaoGroupedStoreCountGet();

// --- Renames and deletes (Modify; a stamp of 0xFFFFFFFF is refused with 0x90322a05) ---
// Renames the object to the system-rooted path (not when it names the
// object itself, compared without case): a container's children first,
// then the current instance moves to the destination and the source is
// deleted at the stamp. 0x90322a0e for a deleted object. `renamed`
// (optional) receives a handle on the destination.
void vmaoObjectRename(_vmObjectHandle handle, const KRsfStorePathStruct* newPath, uint32_t stamp,
                      _vmObjectHandle* renamed);
// Marks the object deleted at the stamp (the unique form), a container's
// children first; nothing for an object already deleted.
void vmaoObjectDelete(_vmObjectHandle handle, uint32_t stamp);

// --- Reservations ----------------------------------------------------------------------
// Granted now (TRUE), or not: without a granted callback a request not
// granted within `waitMs` leaves nothing behind; with one it is queued and
// the callback runs on the thread that releases the blocking reservation.
BOOLEAN vmaoReserve(_vmObjectHandle handle, vmReserveType type, BOOLEAN cacheSlot, uint32_t waitMs,
                    vmObjectGrantedCB granted, void* grantedContext, vmObjectReleaseRequestCB releaseRequest,
                    void* releaseContext);
// Releases the handle's reservation (granted or queued) and grants the
// waiting ones; returns whether it had been granted. 0x90322a04 without one.
BOOLEAN vmaoRelease(_vmObjectHandle handle);
__vmaoReserveItem* vmaoReserveQueueFirst(_vmaoObject* object);
__vmaoReserveItem* vmaoReserveQueueNext(_vmaoObject* object, __vmaoReserveItem* item);

// --- Instances --------------------------------------------------------------------------
// "Reserved": the handle holds a granted reservation, "Modify": a granted
// Modify or ModifyNew one; else 0x90322a04. Each loads the current instance.
//
// The in-memory properties package and security descriptor (reserved):
// returns the current stamp. `security` (optional) gets the descriptor,
// empty when there is none.
cmInstanceStamp vmaoObjectPropertiesGet(_vmObjectHandle handle, KRsfPropertiesPackage* properties,
                                        std::vector<uint8_t>* security);
// PriorOnlineSize and the current DefaultStreamSize (reserved).
void vmaoObjectSizesGet(_vmObjectHandle handle, uint64_t* prior, uint64_t* current);
// New properties and/or security (Modify): what differs starts a new
// instance with a unique stamp and one Dynamic notification. 0x90322a09
// after a failed restore from tape.
void vmaoObjectDataSet(_vmObjectHandle handle, const KRsfPropertiesPackage* properties, const void* security,
                       uint32_t securityLength);
// Sets the must-sync bit; with commit the properties go to the catalog's
// latest instance at once.
void vmaoObjectSync(_vmObjectHandle handle, BOOLEAN commit);
// The path of the object's cache file (reserved). A write reservation
// starts new data: a protection slot is made when the object has none.
// With a read reservation and no slot: 0x90322a07.
KRsfStorePath vmaoObjectDiskCachePathGet(_vmObjectHandle handle, BOOLEAN* exists);
// Records a disk-cache location (Modify); newData: the slot holds new
// contents of a new instance.
void vmaoObjectStorageLocationAdd(_vmObjectHandle handle, const vmStorageLocation* location, BOOLEAN newData);
// Purges the cache file, the location stays (Modify); refused while a
// Modify request is served.
void vmaoObjectCachePurge(_vmObjectHandle handle);
// Removes the disk-cache location (Modify; 0x90322a07 without one), the
// IfInvalid form only when the slot is no longer the object's.
void vmaoObjectCacheSlotRemove(_vmObjectHandle handle);
void vmaoObjectCacheSlotRemoveIfInvalid(_vmObjectHandle handle);
void vmaoObjectCacheStatusSet(_vmObjectHandle handle, dcCacheSlotStatus status);
dcCacheSlotStatus vmaoObjectCacheStatusGet(_vmObjectHandle handle);
// Makes a placeholder slot at the latest instance.
void vmaoObjectCacheSlotToLatest(_vmObjectHandle handle);
// The slot of the object's disk-cache location (0x90322a07 without one).
__dcCacheSlot vmaoObjectCacheSlotPathGet(_vmObjectHandle handle, BOOLEAN* placeholder);
// The protection manager's steps (reserved): the instance to be stored,
// stored (by handle, or by catalog id for a listed object), not stored,
// its quality; a suspect location.
void vmaoObjectToBeStoredSet(_vmObjectHandle handle, cmInstanceStamp stamp, vmInstanceQuality quality,
                             BOOLEAN keepFlag);
void vmaoObjectInstanceStoredByHandle(_vmObjectHandle handle, cmInstanceStamp stamp,
                                      const vmStorageLocation* location, dcCacheSlotStatus newStatus,
                                      BOOLEAN commit);
void vmaoInstanceStored(__cmCatalogID id, cmInstanceStamp stamp, const vmStorageLocation* location,
                        dcCacheSlotStatus newStatus);
void vmaoObjectInstanceNotStored(_vmObjectHandle handle, cmInstanceStamp stamp);
void vmaoObjectInstanceQualitySet(_vmObjectHandle handle, cmInstanceStamp stamp, vmInstanceQuality quality);
void vmaoStorageLocationSuspect(_vmObjectHandle handle, cmInstanceStamp stamp, const vmStorageLocation* location);
// The object reached a transaction-safe point at `stamp` (Modify).
void vmaoObjectTransactionSafe(_vmObjectHandle handle, uint32_t stamp);
// Records a cache file whose size differs from the properties (reserved):
// TRUE when nothing differed.
BOOLEAN vmaoObjectCacheChangeCheck(_vmObjectHandle handle);
// --- Restores from tape ---------------------------------------------------------------
// A Modify reservation of an object whose data lies only on tape asks the
// restore manager to bring it back into a disk-cache slot; Modify requests
// wait (or stay queued) until the restore completes, and a failed restore
// answers 0x90322a09 to the holders until new data arrives.
//
// Asks for the latest instance's data ahead of use (a prefetch that
// attaches nothing), by the handle's object and policy, else by the
// system-rooted path (nothing is created) and the task (a destination task,
// or the destination task associated with it). Errors are swallowed.
void vmaoObjectHSMRestore(const KRsfStorePathStruct* path, KRtmTaskID task, _vmObjectHandle handle);
// Withdraws the object's pending restore: its late completion frees the slot.
void vmaoObjectHSMRestoreCancel(_vmObjectHandle handle);
// The restore manager as restores from tape reach it. It builds on this
// layer, so the service program fills these before its rows start; unset,
// no restore is asked (a holder then finds no data in the cache).
typedef void (*vmaoHSMRestoreCB)(void* context, uint32_t slot, uint32_t status);
struct vmaoHSMHooksStruct {
    // The restore in progress (a handle for the cancel) or null; the
    // callback may run before this returns.
    void* (*Restore)(KRtmTaskID task, uint32_t catalogNumber, uint32_t recordNumber, uint32_t instanceTime,
                     void* context, vmaoHSMRestoreCB callback) = nullptr;
    void (*Cancel)(KRtmTaskID task, void* restore) = nullptr;
    // Cancels every restore of the task's policy (the manager's stop).
    void (*PolicyCancel)(KRtmTaskID task) = nullptr;
};
void vmaoHSMHooksSet(const vmaoHSMHooksStruct& hooks);

// --- Recovery data ----------------------------------------------------------------------
// What travels on tape beside an object's data, so that an import or a
// disaster recovery can file the object again: records {Type u32, Size
// u32, Size bytes of payload}, each type below at most as the list says.
enum _vmRecoveryDataType : uint32_t {
    _vmRecoveryDataTypeNone = 0,
    _vmRecoveryDataTypeInstanceInfo = 1,    // Version 1, InstanceStamp, IsContainer, IsDeleted, 2 bytes 0
    _vmRecoveryDataTypeProperties = 2,      // the 56-byte properties record, version 1
    _vmRecoveryDataTypeSecurityData = 3,    // Version 1, then the descriptor (the rest of the record)
    _vmRecoveryDataTypeRecordData = 4,      // the catalog record image
    _vmRecoveryDataTypeStorageLocation = 5, // a 16-byte location, only ever Empty
};
typedef _vmRecoveryDataType _vmRecoveryDataType;
inline constexpr uint32_t vmErrorRecoveryData = 0x90322A06;  // malformed recovery data
// One piece of the list (a record's header and its payload are two),
// closed by {0, null}.
struct vmCatalogRecoveryDataItem {
    uint32_t Size;
    const void* Data;
};
// The recovery data of the object's current instance. The list owns its
// bytes (the catalog record is copied), so the object may change or go
// while the list is held; give it back with vmaoRecoveryDataFree.
vmCatalogRecoveryDataItem* vmaoRecoveryDataGet(_vmObjectHandle handle);
void vmaoRecoveryDataFree(_vmObjectHandle handle, vmCatalogRecoveryDataItem* list);
// Files recovery data read back from tape under the system-rooted path:
// every group (an instance record and what follows it up to the next) at
// `stamp`, stamp + 1, ... (0xFFFFFFFF: the catalog record alone), the
// first with the tape location (or null) and all with the quality when it
// is not 0. The whole buffer is checked before anything is written:
// 0x90322a06 for a record that runs past the buffer, a type it cannot
// hold, a payload too short or of another version.
void vmaoRecoveryDataMerge(const KRsfStorePathStruct* path, const void* buffer, uint32_t length, uint32_t stamp,
                           const vmStorageLocation* location, uint32_t quality);
// Where the latest instance's best tape copy is: 0 in a library, 1 in a
// drive, 2 not mountable (no tape location, or none on line).
uint32_t vmaoObjectTapeStateGet(_vmObjectHandle handle);

// --- Catalog helpers ------------------------------------------------------------------------
// A copy of the first disk-cache location at the instance `*stamp` (mode 1;
// 0xFFFFFFFF the latest) or at it and the older ones (mode 0), `*stamp`
// set to where it was found; null when none or on error.
vmStorageLocation* vmcuDiskCacheLocationGet(__cmCatalogID id, uint32_t mode, cmInstanceStamp* stamp);
void vmcuDiskCacheLocationFree(vmStorageLocation* location);
// The disk cache's question before it frees a slot: owned by an instance
// of the object (kept), else freed.
void vmcuCacheSlotInUseCheck(__dcCacheSlot slot, __cmCatalogID id);
// Location items of an instance (stamp 0xFFFFFFFF: the latest; for the
// removal: any instance). A disk-cache item matches by slot, others by
// type and the 12 bytes after the flags.
BOOLEAN vmcuStorageLocationFind(__cmCatalogID id, cmInstanceStamp stamp, const vmStorageLocation* location);
BOOLEAN vmcuStorageLocationRemove(__cmCatalogID id, cmInstanceStamp stamp, const vmStorageLocation* location);
void vmcuStorageLocationAdd(__cmCatalogID id, cmInstanceStamp stamp, const vmStorageLocation* location);

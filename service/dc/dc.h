// The disk cache: the data of Holdfast object instances in plain files
// below one folder, the cache path. Each file is a slot: a numbered record
// of the dataset "CacheSlt" says who owns it (a catalog id), what it is for
// (protection, restore, compaction), how safe its data is and how large
// it is. Slot 8017 with FileID 123456 and 4000 files per folder is the
// file "17.123456" in the folder "2" below the cache path.
//
// The cache path is the registry value CachePath under the service's key,
// $KR_ROOT/cache when it is absent. Its folders are made with mode 0700 and
// the slot files with 0600 (they are copies of the protected servers'
// files); slot files are opened beneath the cache path without following
// symbolic links.
//
// Statistics and quotas are in memory and rebuilt at every start.
#pragma once

#include <cstdint>
#include <string>

#include "base/gs/gsdm.h"
#include "base/krtypes.h"
#include "base/pi/pici.h"
#include "service/cm/cm.h"
#include "service/store/sf/sfsp.h"

typedef uint32_t __dcCacheSlot;

enum dcCacheSlotType : uint32_t {
    dcUnknownSlot = 0,
    dcProtectionSlot = 1,
    dcRestoreSlot = 2,
    dcCompactionSlot = 3,
    dcProtectionBeingCompactedSlot = 4,
};

enum dcCacheSlotStatus : uint32_t {
    dcStatusUnknown = 0,
    dcStatusNotSafe = 1,
    dcStatusPendingOffsite = 2,
    dcStatusGroupedPendingOffsite = 3,
    dcStatusSafe = 4,
    dcStatusDeleted = 5,
    dcStatusInvalid = 6,
};

enum __dcCacheState : uint32_t { __dcCacheStateGood = 0, __dcCacheStateBorderline = 1, __dcCacheStateBad = 2 };

inline constexpr uint32_t dcErrorCacheNotEmpty = 0x90312901;  // "CacheSlt" missing, cache path not empty
inline constexpr uint32_t dcErrorQuota = 0x90312902;          // the slot type is at its quota
inline constexpr uint32_t dcErrorNotCachePath = 0x90312906;   // no slot file path below the cache path
inline constexpr uint32_t dcErrorOwner = 0x9031290A;          // the slot belongs to another catalog id

inline constexpr char16_t dcSlotDataset[] = u"CacheSlt";
inline constexpr uint64_t dcSizeKeep = ~uint64_t{0};

// Display names by value.
const char16_t* dcSlotTypeName(uint32_t type);
const char16_t* dcSlotStatusName(uint32_t status);

void dcInitialize();
void dcDeinitialize();
void dcCommandRegister();

__dcCacheSlot dcCacheSlotAllocate(dcCacheSlotType type, uint32_t catalogNumber, uint32_t recordNumber,
                                  dcCacheSlotStatus status);
// Deletes the slot record and its files when the slot belongs to `owner`.
void dcCacheSlotPurge(__dcCacheSlot slot, __cmCatalogID owner);
// Renews the slot: no size, a new FileID, its files deleted.
void dcCacheSlotContentsPurge(__dcCacheSlot slot);
// TRUE when `owner` is the null id or the slot's owner, and the file exists.
BOOLEAN dcCacheSlotValidate(__dcCacheSlot slot, __cmCatalogID owner);
void dcCacheSlotStatusSet(__dcCacheSlot slot, dcCacheSlotStatus status, uint64_t size = dcSizeKeep);
// With safeIfCurrent, a slot allocated in this service run reads Safe.
dcCacheSlotStatus dcCacheSlotStatusGet(__dcCacheSlot slot, BOOLEAN safeIfCurrent);
void dcCacheSlotTypeSet(__dcCacheSlot slot, dcCacheSlotType type, uint64_t size = dcSizeKeep);
dcCacheSlotType dcCacheSlotTypeGet(__dcCacheSlot slot);
// FALSE when the slot record does not exist; `owner` may be null.
BOOLEAN dcCacheSlotOwnerGet(__dcCacheSlot slot, __cmCatalogID* owner);
void dcCacheSlotModTimeSet(__dcCacheSlot slot, uint32_t time);
// Sets the owner (0x9031290a for a slot of another owner unless
// reassigning); returns the slot's FileID.
void dcCatalogIDAssign(__dcCacheSlot slot, uint32_t catalogNumber, uint32_t recordNumber, BOOLEAN reassign,
                       uint32_t* fileID);
// The slot file's store path (NTVolumeRooted, allocated), with the record's
// FileID unless one is given; `missing` tells that the file is not there.
KRsfStorePath dcCacheSlotStorePathGet(__dcCacheSlot slot, BOOLEAN* missing, const uint32_t* fileID);
// The slot of "<cache path>\<d>\<f>.<id>" (decimal, f below
// FilesPerCacheDir); anything else is 0x90312906 with PathName.
__dcCacheSlot dcCacheSlotFromPath(const KRsfStorePathStruct* path);
std::u16string dcCachePathGet();
// Returns when a slot of the type may be allocated; 0x90312902 when not.
void dcCacheTypeCheck(dcCacheSlotType type);
void dcStatsDump(__piciScreenHandle screen, const char16_t* title);
// The slot file opened beneath the cache path (mode 0600 when created,
// no symbolic link followed); -1 with errno set when it cannot be.
int dcCacheSlotFileOpen(__dcCacheSlot slot, int flags);
// TRUE until this run's verification pass has ended (for any reason).
BOOLEAN dcCacheVerifyPending();
// The verification pass, once per service run on the janitor's thread:
// each slot of an earlier run goes to the component that owns its type.
void dcCacheVerify(const void* janitorJob);
// One slot verified outside the pass (until the pass has completed).
void dcCacheSlotVerify(__dcCacheSlot slot);
void dcCacheVerifyCancel();
uint64_t dcCacheSizeGet();
__dcCacheState dcCacheStateGet();

// What the cache upkeep calls in modules that build on the disk cache; the
// service program fills them before its rows start, an unset one is
// skipped (an unset evaluation or shutdown question answers FALSE).
struct dcHooksStruct {
    void (*pmtpCacheSlotVerify)(__dcCacheSlot slot, __cmCatalogID id, uint32_t type, uint32_t status) = nullptr;
    void (*rmCacheSlotVerify)(__dcCacheSlot slot, __cmCatalogID id) = nullptr;
    void (*pmmsMediaCompactSlotVerify)(__dcCacheSlot slot, __cmCatalogID id, uint32_t type, uint32_t status) = nullptr;
    void (*pmmsMediaCompactWake)() = nullptr;
    void (*pmmsMediaCompactCacheNotify)() = nullptr;
    void (*jmHoldfastPause2)() = nullptr;
    void (*jmHoldfastResume2)() = nullptr;
    void (*jmScanAheadReset)() = nullptr;
    void (*mstmCacheHighWaterSet)(BOOLEAN above) = nullptr;
    // A job's status (job null: the system status), with the fields attached.
    void (*ecsmStatusSet)(const void* job, uint32_t code, BOOLEAN isAlert) = nullptr;
    void (*imShutdownRequest)(uint32_t code) = nullptr;
    BOOLEAN (*imEvalGet)() = nullptr;
    BOOLEAN (*imInitializedGet)() = nullptr;
    BOOLEAN (*imShuttingDownGet)() = nullptr;
};
extern dcHooksStruct dcHooks;

// The disk monitor's notices: free space at or below the threshold
// (gsdmTransitionBELOW, or the initial AtOrBELOW) is disk use above the
// point.
void dcHighWaterNotify(gsdmTransition transition, uint64_t threshold, uintptr_t user, uint64_t freeBytes,
                       uint64_t totalBytes);
void dcLowWaterNotify(gsdmTransition transition, uint64_t threshold, uintptr_t user, uint64_t freeBytes,
                      uint64_t totalBytes);
void dcTriggerNotify(gsdmTransition transition, uint64_t threshold, uintptr_t user, uint64_t freeBytes,
                     uint64_t totalBytes);

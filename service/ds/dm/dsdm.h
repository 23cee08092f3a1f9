// The record database: datasets of records with keys and typed packages.
//
// Every service module keeps its records here. A module opens a dataset and
// gets a handle; through it it locates one record at a time (read-locked),
// turns the current records of up to ten handles into write-locked records
// at once (a transaction), changes their packages and releases them. The
// flush thread writes changed records and commits the write-ahead journal
// only when no record is write-locked and every change is on disk, so a
// crash undoes every transaction that had not ended at the last commit,
// across all datasets.
//
// Lists that the design passes as "values, then null" are taken as
// variadic templates that end with a null, or as arrays.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "base/krtypes.h"

// --- Error codes (facility 6) ----------------------------------------------
inline constexpr uint32_t dsdmErrorExists = 0x90060A01;          // dataset file already exists
inline constexpr uint32_t dsdmErrorTooMany = 0x90060A02;         // > 10 datasets; null package
inline constexpr uint32_t dsdmErrorNoBuffer = 0x90060A03;        // no record buffer could be freed
inline constexpr uint32_t dsdmErrorKeyType = 0x90060A04;         // key type not string or number
inline constexpr uint32_t dsdmErrorKeySize = 0x90060A05;         // string key longer than its size
inline constexpr uint32_t dsdmErrorStamp = 0x90060A06;           // record changed since read
inline constexpr uint32_t dsdmErrorNoRecord = 0x90060A07;        // no such record
inline constexpr uint32_t dsdmErrorSecondary = 0x90060A08;       // number names a further cluster
inline constexpr uint32_t dsdmErrorCorrupt = 0x90060A09;         // corrupt; always with failure mode
inline constexpr uint32_t dsdmErrorFreeCluster = 0x90060A0A;     // free cluster; buffer reused
inline constexpr uint32_t dsdmErrorUsedOnFreeChain = 0x90060A0B; // given to failure mode only
inline constexpr uint32_t dsdmErrorInUse = 0x90060A0C;           // dataset in use
inline constexpr uint32_t dsdmErrorFailureMode = 0x90060A0D;     // record database in failure mode
inline constexpr uint32_t dsdmErrorDuplicateKey = 0x90060A0E;    // duplicate key value
inline constexpr uint32_t dsdmErrorRestoreOpen = 0x90060A0F;     // restore while datasets open
inline constexpr uint32_t dsdmErrorHandle = 0x90060A11;          // handle state / argument

// --- Packages -------------------------------------------------------------------
enum dsdmPackageType : uint32_t {
    dsdmPackageLast = 0,
    dsdmPackageHistoricalJob = 1,
    dsdmPackageLogStatus = 2,
    dsdmPackageAlertStatus = 3,
    dsdmPackagePPMain = 4,
    dsdmPackagePolicy = 5,
    dsdmPackageSchedule = 6,
    dsdmPackageRulesInfo = 7,
    dsdmPackageRulesBuffer = 8,
    dsdmPackagePPShares = 9,
    dsdmPackagePPMappings = 10,
    dsdmPackageRulesBufferM = 11,
    dsdmPackageGeneric = 20,
    dsdmPackageRotationInfo = 25,
    dmPackageCompactionInfo = 26,
    dmPackageCacheSlot = 27,
    dmPackageCacheIntegrity = 28,
    dmPackageCacheBucketParameters = 29,
    dmPackageCacheBucket = 30,
    dmPackageMediaSet = 31,
    dmPackageMediaSetMembers = 32,
    dmPackageMedia = 33,
    dmPackageJukeBox = 34,
    dmPackageDevice = 35,
    dmPackageRotationBin = 36,
    dmPackageRotationBinElt = 37,
    dmPackageTapeLocationObject = 38,
    dmPackageTapeErrorLocation = 39,
    dsdmPackageContainerInfo = 40,
    dsdmPackageNameIndex = 41,
    dsdmPackageExtendedPathIndex = 42,
    dsdmPackageObjectInfo = 44,
    dsdmPackagePersistentObjectData = 45,
    dsdmPackageInstanceObjectData = 46,
    dsdmPackageObjectInstanceMark = 47,
    dsdmPackageOverwriteOptions = 48,
    dsdmPackageSyncComplete = 49,
    dsdmPackageSuspectObject = 50,
    dsdmPackageVolumeMapping = 51,
    dsdmPackageActiveObjectOverflow = 52,
    dsdmPackageConfigParameter = 53,
    dsdmPackageMax = 54,
};

// 4 bytes in front of every package's data: bits 0-7 type, 8-31 size.
struct __dsdmPackageHeader {
    uint32_t Bits = 0;
    uint32_t PackageType() const { return Bits & 0xFF; }
    uint32_t PackageSize() const { return Bits >> 8; }
    static __dsdmPackageHeader make(uint32_t type, uint32_t size) { return {(type & 0xFF) | size << 8}; }
};
static_assert(sizeof(__dsdmPackageHeader) == 4);
inline constexpr uint32_t dsdmPackageSizeLimit = 0xFFFFFF;

enum dsdmKeyTypes : uint32_t { dsdmKeyCHARPZ = 0, dsdmKeyUINT32 = 1, dsdmForce32Bits_1 = 32767 };
enum dsdmDiskProblemType : uint32_t { dsdmProblemNone = 0, dsdmProblemDiskFull = 1 };
inline constexpr uint32_t dsdmMaxKeys = 5;
inline constexpr uint32_t dsdmMaxTransactionHandles = 10;

// One key of a new dataset: its type and, for a string key, the largest
// value in bytes including the terminating zero character.
struct dsdmKeySpec {
    uint32_t KeyType = dsdmKeyCHARPZ;
    uint16_t KeySize = 0;
};

struct _dsdmDatasetSharedObject;
struct _dsbmBufferInfo;

enum __dsdmLockStatus : uint32_t { Unlocked = 0, ReadLocked = 1, WriteLocked = 2 };

struct __dsdmDatasetObject {
    _dsdmDatasetSharedObject* SharedDatasetArea = nullptr;
    _dsbmBufferInfo* RecordBuffer = nullptr;
    __dsdmLockStatus CurrentLockStatus = Unlocked;
};
typedef __dsdmDatasetObject* __dsdmDatasetHandle;

struct _dsdmDetachInfo {
    uint32_t RecordStamp = 0;
    uint32_t RecordNumber = 0;
};

// Console declarations name these types without "enum" or "struct",
// which the console's type dictionary accepts only for typedef names.
typedef dsdmKeyTypes dsdmKeyTypes;
typedef dsdmPackageType dsdmPackageType;
typedef _dsdmDetachInfo _dsdmDetachInfo;

// --- Handles and datasets ------------------------------------------------------
void dsdmDatasetCreate(const char16_t* name, BOOLEAN isProtected, uint32_t version, uint32_t clusterSize,
                       uint32_t keyCount, const dsdmKeySpec* keys);
inline void dsdmDatasetCreate(const char16_t* name, BOOLEAN isProtected, uint32_t version,
                              uint32_t clusterSize, std::initializer_list<dsdmKeySpec> keys) {
    dsdmDatasetCreate(name, isProtected, version, clusterSize, uint32_t(keys.size()), keys.begin());
}
uint32_t dsdmRecordSizeCompute(uint32_t dataBytes, uint32_t keyBytes);
__dsdmDatasetHandle dsdmDatasetOpen(const char16_t* name, BOOLEAN isProtected, uint32_t version);
__dsdmDatasetHandle dsdmDatasetDup(__dsdmDatasetHandle handle);
void dsdmDatasetClose(__dsdmDatasetHandle handle);
void dsdmDatasetDelete(const char16_t* name, BOOLEAN isProtected);
void dsdmDatasetRename(const char16_t* oldName, const char16_t* newName, BOOLEAN isProtected);
void dsdmDirectoriesGet(const char16_t** protectedPath, const char16_t** unprotectedPath);
uint32_t dsdmUniqueNumberGet(__dsdmDatasetHandle handle);
// The last number handed out (0 for a new dataset), read under the
// dataset's read lock; changes nothing.
uint32_t dsdmUniqueNumberCurrentGet(__dsdmDatasetHandle handle);
uint32_t dsdmDatasetReadLock(__dsdmDatasetHandle handle);
void dsdmUniqueNumberSet(__dsdmDatasetHandle handle, uint32_t value);
uint32_t dsdmRecordCountGet(__dsdmDatasetHandle handle);
// A count that moves on before any record of the dataset is changed,
// created or deleted, read without a lock: while it stands still, what a
// caller read from the dataset's records still holds. It may also move on
// without a change.
uint32_t dsdmDatasetChangeCountGet(__dsdmDatasetHandle handle);
int32_t dsdmCounterInstanceAdd(const char16_t* name);
void dsdmCounterInstanceRemove(int32_t instance);
void dsdmDatasetCounterInstanceSet(__dsdmDatasetHandle handle, int32_t instance);

// --- Records ------------------------------------------------------------------------
void dsdmRecordLocateByKey(__dsdmDatasetHandle handle, uint16_t keyNumber, const void* keyValue);
void dsdmRecordLocateByRecordNumber(__dsdmDatasetHandle handle, uint32_t recordNumber);
BOOLEAN dsdmRecordLocateFirst(__dsdmDatasetHandle handle);
BOOLEAN dsdmRecordLocateNext(__dsdmDatasetHandle handle);
BOOLEAN dsdmRecordLocateNextByRecordNumber(__dsdmDatasetHandle handle, uint32_t recordNumber);
BOOLEAN dsdmRecordKeyExists(__dsdmDatasetHandle handle, uint16_t keyNumber, const void* keyValue);
void* dsdmRecordKeyValueGet(__dsdmDatasetHandle handle, uint16_t keyNumber);
uint32_t dsdmRecordNumberGet(__dsdmDatasetHandle handle);
// The current record's stay in memory, by a number that never repeats in
// the process: it changes when the record is read again. While it stands
// still the record's bytes are those read then, changed only by writers
// holding it write-locked, so what a caller checked of it still holds as
// far as those writers keep it.
uint64_t dsdmRecordLoadSerialGet(__dsdmDatasetHandle handle);
// `keys` holds one value address per key of the dataset, then a null.
void dsdmRecordNewArray(__dsdmDatasetHandle handle, uint32_t count, const void* const* keys);
template <class... K>
void dsdmRecordNew(__dsdmDatasetHandle handle, K... keys) {
    const void* const list[] = {static_cast<const void*>(keys)..., nullptr};
    dsdmRecordNewArray(handle, uint32_t(sizeof...(K)), list);
}
void dsdmRecordDelete(__dsdmDatasetHandle handle);
// `handles`: the handles to release (nulls are skipped).
void dsdmRecordReleaseArray(uint32_t count, const __dsdmDatasetHandle* handles);
template <class... H>
void dsdmRecordRelease(__dsdmDatasetHandle handle, H... more) {
    const __dsdmDatasetHandle list[] = {handle, static_cast<__dsdmDatasetHandle>(more)...};
    dsdmRecordReleaseArray(uint32_t(1 + sizeof...(H)), list);
}
void dsdmTransactionBeginArray(BOOLEAN ignoreStamps, uint32_t count, const __dsdmDatasetHandle* handles);
template <class... H>
void dsdmTransactionBegin(BOOLEAN ignoreStamps, H... handles) {
    const __dsdmDatasetHandle list[] = {static_cast<__dsdmDatasetHandle>(handles)...};
    dsdmTransactionBeginArray(ignoreStamps, uint32_t(sizeof...(H)), list);
}
void dsdmRecordDetach(__dsdmDatasetHandle handle, _dsdmDetachInfo* info, BOOLEAN keep);
void dsdmRecordAttach(__dsdmDatasetHandle handle, const _dsdmDetachInfo* info);

// --- Packages -------------------------------------------------------------------------
uint32_t dsdmPackageCountGet(__dsdmDatasetHandle handle);
void* dsdmPackageDataPtrGet(__dsdmDatasetHandle handle);
void* dsdmPackageDataPtrGetNext(void* data);
uint32_t dsdmPackageDataSizeGet(void* data);
dsdmPackageType dsdmPackageTypeGet(void* data);
uint32_t dsdmPackageSizeMaxGet();
void* dsdmPackageAdd(__dsdmDatasetHandle handle, void* before, dsdmPackageType type, uint32_t size);
void* dsdmPackagesInsert(__dsdmDatasetHandle handle, void* before, const void* bytes, uint32_t length);
void* dsdmPackageDelete(__dsdmDatasetHandle handle, void* data);
void* dsdmPackageResize(__dsdmDatasetHandle handle, void* data, uint32_t newSize);

// --- Transactions, sessions, windows and module state ---------------------------------
void dsdmTransactionSessionBegin();
void dsdmTransactionSessionEnd();
// Asks the flush thread for its commit at once and returns once every
// change the caller ended before the call is committed (TRUE), across all
// datasets. FALSE at once when the caller itself keeps the commit off (a
// record it holds write-locked, a transaction session of its own) and
// when the record database is not running. Throws
// 0x90060A0D in failure mode, and the lock time-out 0x90000819 when no
// commit came within GlobalTimeout.
BOOLEAN dsdmCommitNow();
const char16_t* dsdmProtectStart();
void dsdmProtectComplete();
BOOLEAN dsdmProtectPendingGet();
const char16_t* dsdmRestoreStart();
void dsdmRestoreComplete();
void dsdmFailureSet(uint32_t errorCode);
void dsdmFailureIgnoreSet(BOOLEAN ignore);
void dsdmInitialize();
void dsdmDeinitialize();

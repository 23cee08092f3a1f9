// Inside the record database: the file layout of a dataset, the shared
// object of an open dataset, its record buffers, and the module's global
// record. Only the record database's own layers include this.
//
// Lock order, outermost first: DataProtection, a dataset's DatasetLock, a
// record buffer's BufferLock, ClusterProtection; CommitLock; then
// DebugDatasetMutex; the file layer's own mutexes last.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "base/gs/gsda.h"
#include "base/pi/pici.h"
#include "base/pi/pism.h"
#include "service/ds/dm/dsdm.h"
#include "service/ds/fj/dsfj.h"
#include "service/ds/ii/dsii.h"

// --- The .DSS file (little-endian) ----------------------------------------------
inline constexpr uint32_t dsrmCheckfield = 0x1A2B3C4D;
inline constexpr uint32_t dsrmHeaderBytes = 80;
inline constexpr uint32_t dsrmClusterHeaderBytes = 32;

struct _dsrmKeyInfo {
    uint32_t KeyType = 0;   // dsdmKeyTypes
    uint16_t KeySize = 0;   // string keys: largest value in bytes with its zero
    uint16_t Reserved = 0;
};

struct _dsrmDatasetHeader {
    uint32_t Checkfield1 = dsrmCheckfield;
    uint32_t VersionNumber = 0;
    uint32_t UniqueNumber = 0;
    uint32_t FirstEmptyCluster = 0;
    uint32_t TotalClusterCount = 0;
    uint32_t TotalRecordCount = 0;
    uint32_t EmptyClusterCount = 0;
    uint32_t ClusterAllocationSize = 0;
    uint32_t KeyCount = 0;
    _dsrmKeyInfo KeySpecs[dsdmMaxKeys] = {};
    uint32_t Checkfield2 = dsrmCheckfield;
};
static_assert(sizeof(_dsrmDatasetHeader) == dsrmHeaderBytes);

enum _dsrmClusterType : uint32_t { PrimaryCluster = 0, SecondaryCluster = 1, EmptyCluster = 2 };

struct _dsrmPrimaryCluster {
    uint32_t NextClusterInRecord;
    uint32_t RecordStamp;
    uint32_t KeyByteCount;
    uint32_t ClusterCount;
    uint32_t PackageByteCount;
};
struct __dsrmSecondaryCluster {
    uint32_t NextClusterInRecord;
    uint32_t PrevClusterInRecord;
    uint8_t Zero[12];
};
struct __dsrmEmptyCluster {
    uint32_t NextEmptyCluster;
    uint8_t Zero[16];
};

struct _dsrmClusterHeader {
    uint32_t Checkfield = dsrmCheckfield;
    uint32_t ClusterType = PrimaryCluster;
    uint8_t PadValues[3] = {};
    uint8_t Pad = 0;
    union {
        _dsrmPrimaryCluster Primary;
        __dsrmSecondaryCluster Secondary;
        __dsrmEmptyCluster Empty;
        uint8_t Bytes[20];
    } ClusterSpecificData = {};
};
static_assert(sizeof(_dsrmClusterHeader) == dsrmClusterHeaderBytes);

typedef __dsfjHandle __dsrmDatasetFileHandle;

// --- Record buffers -----------------------------------------------------------------
// One slot of an open dataset. A slot without ClusterTable, or with
// BufferDataSize 0, is free. Entry 0 of ClusterTable is the record number.
struct _dsbmBufferInfo {
    __pismLock BufferLock = nullptr;
    uint32_t LastAccessTime = 0;  // hundredths of a second (pidtClockGet)
    uint32_t BufferDataSize = 0;
    uint32_t BufferAllocatedSize = 0;
    std::atomic<uint32_t> BufferNumber{0};
    // The slot's current content (a record read into it or created in it)
    // by a number that never repeats in the process: BufferNumber starts
    // again with every open of the dataset.
    uint64_t LoadSerial = 0;
    std::atomic<int32_t> OutstandingHandleCount{0};
    std::atomic<uint32_t> OutstandingWriteLock{0};
    uint32_t ForceInRAM = 0;
    std::atomic<BOOLEAN> WriteBackRequired{FALSE};
    uint16_t NotUsed = 0;
    _dsrmClusterHeader RecordHeader;
    __gsdaArrayHandle ClusterTable = nullptr;  // uint32_t cluster numbers, chain order
    uint8_t* KeyTable = nullptr;               // the record area: keys, then packages
    uint8_t* DataArea = nullptr;               // KeyTable + KeyByteCount
    // For the searches of the buffers, kept in the slot so that a search
    // need not reach into every record's cluster table and key area: the
    // record's number and a digest of each key value. Set whenever a slot
    // takes a record (its first cluster and keys never change after).
    uint32_t SearchNumber = 0;
    uint32_t SearchKey[dsdmMaxKeys] = {};
    // Every key area was sound when the digests were taken, from a key
    // area of this many bytes: a slot that says otherwise now is compared
    // in full, which reports it.
    bool SearchSound = false;
    uint32_t SearchKeyBytes = 0;
    // The slot's links in the dataset's slot index (_dsbmSlotIndex): the
    // next slot + 1 in its record number's chain and in each key's digest
    // chain, 0 at a chain's end. Changed only under the dataset's lock
    // held for writing.
    bool Indexed = false;
    uint32_t NumberNext = 0;
    uint32_t KeyNext[dsdmMaxKeys] = {};
};

// The record buffers' hash index: chains of used slots by record number
// and by each key's digest, so that a search of the buffers does not walk
// every slot. Heads hold a slot + 1 (0: empty). Searched under the
// dataset's lock held for reading, changed only under it held for writing.
struct _dsbmSlotIndex {
    uint32_t Mask = 0;
    std::vector<uint32_t> NumberHeads;
    std::vector<uint32_t> KeyHeads[dsdmMaxKeys];
    // Indexed slots whose key area was not sound when their digests were
    // taken: while there is one, a search by key walks every slot (the
    // full compare reports the fault).
    uint32_t Unsound = 0;
};

struct _dsbmDeletedClusters {
    uint32_t ClusterNumber;
    BOOLEAN Dirty;  // not yet written to disk as an empty cluster
    uint8_t Pad[3];
};
static_assert(sizeof(_dsbmDeletedClusters) == 8);

enum _dsbmDatasetLRUStatusEnum : uint32_t { DatasetClean = 0, DatasetDirty = 1, DatasetUnused = 2 };

// --- An open dataset ------------------------------------------------------------------
struct _dsdmDatasetSharedObject {
    __pismLock DatasetLock = nullptr;
    __pismMutex ClusterProtection = nullptr;
    __dsrmDatasetFileHandle DatasetFileHandle = nullptr;
    __dsiiHandle IndexHandle[dsdmMaxKeys] = {};
    _dsbmBufferInfo* LRUBuffers = nullptr;  // BufferSlots slots (new[]/delete[])
    _dsbmSlotIndex SlotIndex;
    __gsdaArrayHandle DeletedClusters = nullptr;  // _dsbmDeletedClusters
    uint32_t NextDeletedCluster = 0;
    std::atomic<int32_t> OpenDatasetCount{0};
    std::atomic<uint32_t> ModifiedCount{0};
    int32_t CounterInstance = -1;
    uint32_t* ReadRecordBytes = nullptr;
    uint32_t* WriteRecordBytes = nullptr;
    uint32_t* ReadActualBytes = nullptr;
    uint32_t* WriteActualBytes = nullptr;
    uint16_t BufferSlots = 0;
    _dsrmDatasetHeader DatasetHeader;
    std::atomic<BOOLEAN> DirtyBuffers{FALSE};
    std::atomic<BOOLEAN> DirtyHeader{FALSE};
    std::atomic<BOOLEAN> DeleteRequest{FALSE};
    char16_t DatasetFilename[260] = {};
};

// --- The module's global record ---------------------------------------------------------
enum _dsdmLRUControlEnum : uint32_t { LRUStartup = 0, LRUNormal = 1, LRUShutdownRequest = 2, LRUDown = 3 };

struct _dsdmGlobalStruct {
    std::list<_dsdmDatasetSharedObject*> OpenDatasets;  // under DataProtection
    __pismLock DataProtection = nullptr;
    __pismSemaphore LRUThread = nullptr;
    uint32_t MinimumAgeBeforePurge = 0;       // hundredths
    uint32_t GarbageCollectionFrequency = 0;  // ms
    std::vector<std::u16string>* DebugDatasetList = nullptr;
    __pismMutex DebugDatasetMutex = nullptr;  // also guards TransactionSessions
    uint32_t GlobalTimeout = 0;   // ms
    uint32_t DatasetTimeout = 0;  // ms
    uint32_t BufferTimeout = 0;   // ms
    uint32_t LRUTimeout = 0;      // ms
    uint32_t MinimumBackoutFileSize = 0;
    uint32_t MaximumBackoutFileSize = 0;
    uint32_t ForcedCommitForSize = 0;
    uint32_t CommitTimeout = 0;
    uint32_t TransactionTimeout = 0;  // hundredths
    uint32_t ForceCommitWriteBytes = 0;
    std::atomic<uint32_t> CommitBytesWritten{0};
    uint16_t MaximumBuffersPerDataset = 0;
    uint16_t MaximumDirtyBuffersPerDataset = 0;
    uint16_t MaximumTimeBetweenTransactions = 0;  // hundredths
    char16_t ProtectedDirectory[260] = {};
    char16_t UnprotectedDirectory[260] = {};
    std::atomic<BOOLEAN> CommitRequired{FALSE};
    std::atomic<BOOLEAN> FailureEncountered{FALSE};
    std::atomic<BOOLEAN> ProtectPending{FALSE};
    std::atomic<BOOLEAN> ProtectReady{FALSE};
    std::atomic<BOOLEAN> RejectTTSCommit{FALSE};
    std::atomic<BOOLEAN> TActionInProgress{FALSE};
    std::atomic<BOOLEAN> WaitingForPending{FALSE};
    std::atomic<BOOLEAN> ForcedShutdown{FALSE};
    std::atomic<BOOLEAN> FailureIgnored{FALSE};
    std::atomic<uint32_t> LRUControl{LRUDown};
    __piciScreenHandle DebugScreen = nullptr;
    uint32_t TransactionSessions = 0;  // under DebugDatasetMutex
    __pismLock CommitLock = nullptr;
    int32_t DefaultCounterID = -1;
    uint32_t* FlushCount = nullptr;
    uint32_t* FlushRequiredCount = nullptr;
};
extern _dsdmGlobalStruct _dsdmGlobal;

// In failure mode (FailureEncountered): the caller throws dsdmErrorFailureMode.
void _dsdmFailureCheck();

// --- Cluster manager (.DSS files) -------------------------------------------------------
void _dsrmInitialize();
void _dsrmDeinitialize();
void _dsrmDatasetCreate(const char16_t* path, uint32_t version, uint32_t clusterSize, uint32_t keyCount,
                        const _dsrmKeyInfo keys[dsdmMaxKeys]);
void _dsrmDatasetOpen(const char16_t* path, uint32_t version, _dsdmDatasetSharedObject* shared);
void _dsrmDatasetClose(_dsdmDatasetSharedObject* shared);
void _dsrmDatasetDelete(const char16_t* path);
void _dsrmDatasetRename(const char16_t* oldPath, const char16_t* newPath);
void _dsrmHeaderRead(_dsdmDatasetSharedObject* shared);
void _dsrmHeaderWrite(_dsdmDatasetSharedObject* shared);
void __dsrmClusterRead(_dsdmDatasetSharedObject* shared, uint32_t cluster, _dsrmClusterHeader* header,
                       void* payload, uint32_t payloadBytes);
void __dsrmClusterWrite(_dsdmDatasetSharedObject* shared, uint32_t cluster, const _dsrmClusterHeader* header,
                        const void* payload, uint32_t payloadBytes);
// With `notRecord`, a number beyond the file, a further cluster or a free
// one is no error: its code (0x90060A07, 0x90060A08 or 0x90060A0A) is
// stored there, nothing is attached and the slot is left for the caller
// to forget.
void _dsrmRecordRead(_dsdmDatasetSharedObject* shared, uint32_t recordNumber, _dsbmBufferInfo* buffer,
                     uint32_t* notRecord = nullptr);
void __dsrmRecordWrite(_dsdmDatasetSharedObject* shared, _dsbmBufferInfo* buffer);
uint32_t _dsrmEmptyClusterRead(_dsdmDatasetSharedObject* shared, uint32_t cluster);
void _dsrmEmptyClusterWrite(_dsdmDatasetSharedObject* shared, uint32_t cluster, uint32_t nextEmpty);
uint32_t _dsrmClusterNew(_dsdmDatasetSharedObject* shared);
void _dsrmTransactionBegin();
void _dsrmTransactionEnd();

// --- Buffer manager -----------------------------------------------------------------------
_dsbmBufferInfo* _dsbmRecordLocateByRecordNumber(_dsdmDatasetSharedObject* shared, uint32_t recordNumber);
_dsbmBufferInfo* _dsbmRecordLocateByKey(_dsdmDatasetSharedObject* shared, uint16_t keyNumber,
                                        const void* keyValue);
_dsbmBufferInfo* _dsbmRecordLocateNext(_dsdmDatasetSharedObject* shared, uint32_t recordNumber);
_dsbmBufferInfo* _dsbmRecordNew(_dsdmDatasetSharedObject* shared, const void* const* keyValues);
void _dsbmRecordDelete(_dsdmDatasetSharedObject* shared, _dsbmBufferInfo* buffer);
void _dsbmTransactionBegin(BOOLEAN ignoreStamps, uint32_t count, _dsbmBufferInfo* const* buffers,
                           BOOLEAN waitForCommit);
void _dsbmRecordRelease(_dsbmBufferInfo* buffer);
// Waits in 1-ms steps while a commit is required, at most TransactionTimeout;
// `routine` names the caller in the message of a wait that gives up.
void _dsbmCommitWait(const char16_t* routine);
void _dsbmRecordModified(_dsdmDatasetSharedObject* shared, _dsbmBufferInfo* buffer);
void _dsbmBufferResize(_dsdmDatasetSharedObject* shared, _dsbmBufferInfo* buffer, uint32_t packageBytes);
uint32_t _dsbmClusterAllocate(_dsdmDatasetSharedObject* shared);
void _dsbmClusterFree(_dsdmDatasetSharedObject* shared, uint32_t cluster);
void _dsbmFreeListWrite(_dsdmDatasetSharedObject* shared);
_dsbmDatasetLRUStatusEnum _dsbmDatasetFlush(_dsdmDatasetSharedObject* shared, BOOLEAN commitRequired,
                                            BOOLEAN show);
BOOLEAN _dsbmThreadHoldsWriteLock(_dsdmDatasetSharedObject* shared);
_dsbmBufferInfo* _dsbmBufferGet(_dsdmDatasetSharedObject* shared);
uint64_t _dsbmLoadSerialNext();
// The flush thread ("dsdm LRU").
void _dsdmLRUThread(void* argument);

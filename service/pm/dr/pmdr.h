// Dataset recovery of the protection manager: the module's rows, the
// restore of the server's datasets from tape in disaster-recovery mode as
// the administration procedures drive it (pmdr.cpp, pmdrthread.cpp), and
// the header that names each object written to tape (pmdrhdr.cpp).
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/cm/cm.h"
#include "service/cs/csrecords.h"
#include "service/ms/q/msq.h"

struct _vmObjectHandleStruct;
typedef _vmObjectHandleStruct* _vmObjectHandle;

// KRpmdrDatasetRecoveryState.
enum : uint32_t {
    pmdrNotInDRMode = 1,
    pmdrNotRunningRestore = 2,
    pmdrScanningFast = 3,
    pmdrScanningSlow = 4,
    pmdrScanningExhaustive = 5,
    pmdrDeleting = 6,
    pmdrRestoring = 7,
};
typedef uint32_t KRpmdrDatasetRecoveryState;

inline constexpr uint32_t pmdrErrorRestoreRunning = 0x90342C08;
inline constexpr uint32_t pmdrErrorDatasetNotFound = 0x90342C09;

// The row "pmdr": the globals, the state (2 in disaster-recovery mode, else
// 1) and the command pmdr\GlobalGet; a failure is printed, not passed on.
void pmdrInit();
// Stops a running restore (waiting for its thread) and clears the globals.
void pmdrDeinit();
// In the row "pm2": the recovery import again when recovery-tape members
// are left in the media set (unless a restore ran in this start), else
// media compaction's RecoveryComplete.
void pmdrInit2();

// The recovery state; `dataset` (optional) gets the copy being restored
// (tape 0xFFFF, time 0 unless a chosen copy is being restored).
KRpmdrDatasetRecoveryState pmdrStateGet(KRpmdrDatasetObjectStruct* dataset);
// Cancels a running dataset scan and waits for its end.
void pmdrScanCancel();
// TRUE once the scan of a Slow or Exhaustive restore has gone through the
// tapes: the copies it found may be listed and one chosen.
BOOLEAN pmdrScanComplete();

// KRpmdrDatasetRecoveryType.
enum : uint32_t {
    pmdrDatasetRecoveryTypeFast = 1,
    pmdrDatasetRecoveryTypeSlow = 2,
    pmdrDatasetRecoveryTypeExhaustive = 3,
};
// Called once when a recovery ends: whether the datasets were restored.
typedef void (*pmdrDatasetRecoveryCompleteFunc)(BOOLEAN success, uint32_t context);
// Starts the thread "Datasets Restore"; 0x90342C08 while one runs.
void pmdrDatasetsRestoreStart(uint32_t type, pmdrDatasetRecoveryCompleteFunc complete, uint32_t context);
// The copies of the server's datasets the scan found; Next gives null at
// the end.
struct __pmdrDatasetObjectScan;
typedef __pmdrDatasetObjectScan* pmdrDatasetScanHandle;
pmdrDatasetScanHandle pmdrDatasetScanOpen();
KRpmdrDatasetObjectStruct* pmdrDatasetScanNext(pmdrDatasetScanHandle scan);
void pmdrDatasetScanClose(pmdrDatasetScanHandle scan);
// Restores that copy (0x90342C09 when the scan did not find it).
void pmdrDatasetRestoreSpecific(const KRpmdrDatasetObjectStruct* dataset);

// ---- The object header on tape ---------------------------------------------------------------
//
// In front of every object's data on tape: the fixed part below (all
// numbers little-endian, 28 bytes), the object's store path (UTF-16 with
// its terminator, FileNameLength bytes) and its catalog data (DataLength
// bytes). The tape engine hands the bytes over in windows of any size, so
// each routine handles what the window holds, keeps its progress in the
// window's Context and answers TRUE once the header is done. A non-zero
// error code from the engine drops the progress and answers TRUE at once.

// A fixed part that cannot be a header (lengths out of range, an odd or
// empty name); the object is skipped.
inline constexpr uint32_t pmdrErrorHeaderCorrupt = 0x90342C15;
inline constexpr uint32_t pmdrCatalogHeaderSize = 28;
// Bounds of a readable header: the fixed part with at most 64 KiB of
// header, a name of at most 32767 characters, catalog data of at most
// the largest package.
inline constexpr uint32_t pmdrHeaderLengthMax = 65536;
inline constexpr uint32_t pmdrFileNameLengthMax = 65534;
inline constexpr uint32_t pmdrDataLengthMax = 0xFFFFFF;

struct __pmdrCatalogHeader {
    uint32_t HeaderLength;
    __cmCatalogID CatalogId;
    uint32_t InstanceTime;
    uint32_t ObjectStatus;  // vmInstanceQuality: Good 0, DataSuspect 1
    uint32_t FileNameLength;
    uint32_t DataLength;
};

struct __pmdrObjectHeaderProcessInfo {
    uint32_t LengthBytesToProcess;
    uint32_t LengthBytesProcessed;
    uint32_t HeaderLength;
    uint32_t HeaderBytesToProcess;
    uint32_t HeaderBytesProcessed;
    uint32_t NameBytesToProcess;
    uint32_t NameBytesProcessed;
    uint32_t CatalogDataToProcess;
    uint32_t CatalogDataProcessed;
    uint8_t* CatalogDataBuffer;  // the writer's gathered catalog data
    __pmdrCatalogHeader OnTapeHeader;
    uint8_t OnTapeBytes[pmdrCatalogHeaderSize];  // the fixed part as on tape
};

// The header as a reader keeps it. The caller provides Name and
// NameCharsAvail (bytes) and clears the rest before each object.
struct _pmdrObjectHeader {
    __cmCatalogID CatalogID;
    uint32_t InstanceTime;
    uint32_t NameLength;      // bytes, as on tape
    uint32_t NameCharsAvail;  // bytes still free in Name
    char16_t* Name;
    uint32_t CatalogDataLength;
    // The name did not fit Name: what is kept is terminated but names no
    // object, so it is never used to find, create or merge one.
    BOOLEAN NameCut;
    __pmdrObjectHeaderProcessInfo ProcessInfo;
};

struct __pmdrBufferDescriptor {
    uint8_t* Buffer;  // allocated with pimCalloc
    uint32_t Size;
};

// One piece of an object's catalog data; a list ends with a null Data.
struct pmdrRecoveryPiece {
    uint32_t Length;
    const void* Data;
};

// Writes the header of an open object: its catalog id, path and recovery
// data from the version manager.
BOOLEAN pmdrObjectHeaderWrite(_vmObjectHandle object, uint32_t instance, msObjectData* data, uint32_t error,
                              BOOLEAN suspect);
// The same for a tape writer's window, which stays put and counts in
// BytesUsed what is taken: the header goes behind what the window holds.
BOOLEAN pmdrObjectHeaderWriteBehind(_vmObjectHandle object, uint32_t instance, msObjectData* data, BOOLEAN suspect);
// The writer with the object's catalog id, path and catalog data given
// (the path on every call, the pieces on the first).
BOOLEAN __pmdrObjectHeaderWrite(const __cmCatalogID& catalogId, const KRsfStorePathStruct* path,
                                const pmdrRecoveryPiece* pieces, uint32_t instance, msObjectData* data, uint32_t error,
                                BOOLEAN suspect);
// Reads the fixed part and the name; pmdrErrorHeaderCorrupt for a fixed
// part out of range.
BOOLEAN pmdrObjectHeaderRead(_pmdrObjectHeader* header, uint32_t error, msObjectData* data);
// Reads the catalog data into `destination` (at most *destinationFree
// bytes, lowered by what it copies), or skips it without a destination.
BOOLEAN pmdrCatalogDataRead(_pmdrObjectHeader* header, uint32_t error, uint8_t* destination,
                            uint32_t* destinationFree, msObjectData* data);
// Consumes a whole header without keeping it.
BOOLEAN pmdrObjectHeaderProcess(uint32_t error, msObjectData* data);
// Grows the buffer to the header's CatalogDataLength rounded up to 32 KiB,
// keeping its contents.
void pmdrCatalogBufferGrow(__pmdrBufferDescriptor* buffer, const _pmdrObjectHeader* header);
// Copies min(count, space) bytes; TRUE when that filled the space.
BOOLEAN __pmdrBytesCopy(const void* source, uint32_t count, uint32_t* copied, void* destination, uint32_t space);

// The version manager's recovery data of an open object (a list of pieces
// ended by a null Data) and its release (pmdrhdrvmdata.cpp).
pmdrRecoveryPiece* pmdrRecoveryDataGet(_vmObjectHandle object);
void pmdrRecoveryDataFree(_vmObjectHandle object, pmdrRecoveryPiece* pieces);

// ---- The server's datasets as one tape stream ----------------------------------------------

// The ProcessFunc forms through which media services write the server's
// datasets to tape after every write session and read them back for a
// recovery (`data` is the msObjectData of service/ms/q/msq.h).
struct msAFOStruct;
void __pmdrDatasetsProtectProcess(msAFOStruct* request, void* data, uint32_t* status, uint32_t* action,
                                  void* runningStatus);
void __pmdrDatasetsRestoreProcess(msAFOStruct* request, void* data, uint32_t* status, uint32_t* action,
                                  void* runningStatus);

// The tape import of a job (import job type): queues the tapes its
// parameters name; the import reports its end and its errors through the
// job's callbacks. The cancel waits until the import has stopped.
struct ecjfJobCallbackTableStruct;
void pmdrImportStart(const KRecJobDescriptorStruct* job, const KRpsJobParamsStruct* params,
                     const ecjfJobCallbackTableStruct* callbacks);
void pmdrImportCancel(const KRecJobDescriptorStruct* job);

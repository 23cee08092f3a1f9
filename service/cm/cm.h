// The catalog: every object of the Holdfast store (files, directories,
// the roots of whole protected volumes) with every instance (version) of
// it and the typed data items that describe each instance.
//
// It lives in the record database as pairs of datasets, one pair per
// catalog number: "CatOb%04x", one record per object, and "CatPI%04x",
// one path-index record per container (keyed by the container's path
// inside its catalog, exactly as written) that lists its children's leaf
// names. Catalog 0 is the root catalog; further catalogs hang below a
// container of their parent catalog.
//
// Threads: a catalog handle, an object context and a scan belong to one
// thread at a time. Changes write-lock records through the record
// database; a change that touches several records begins a catalog
// transaction first (a transaction session of the record database, so
// that nothing of it commits alone). A thread that holds a write-locked
// record of its own must already be inside a catalog transaction before
// it calls an operation that creates or removes objects.
#pragma once

#include <cstdint>
#include <string>

#include "base/krtypes.h"
#include "base/pi/pici.h"
#include "service/store/sf/oq/oq.h"
#include "service/store/sf/sfsp.h"

// --- Errors (facility 0x030) ---------------------------------------------------------
inline constexpr uint32_t cmErrorNoInstance = 0x90302801;     // no instance / path does not exist
inline constexpr uint32_t cmErrorPathRecord = 0x90302802;     // path-index record not as the formats require
inline constexpr uint32_t cmErrorNoRoom = 0x90302803;         // name directory full
inline constexpr uint32_t cmErrorNotFound = 0x90302804;       // object or catalog does not exist
inline constexpr uint32_t cmErrorCorrupt = 0x90302805;        // object record corrupt; failure-mode code
inline constexpr uint32_t cmErrorNoData = 0x90302806;         // no persistent item of the type
inline constexpr uint32_t cmErrorCanceled = 0x90302807;       // scan cancelled
inline constexpr uint32_t cmErrorNoItem = 0x90302808;         // no current instance-data item
inline constexpr uint32_t cmErrorNotModify = 0x9030280A;      // object not opened for modify
inline constexpr uint32_t cmErrorVersion = 0x9030280B;        // path-index record of another version
inline constexpr uint32_t cmErrorTypeConflict = 0x9030280C;   // entry's type conflicts with the get type
inline constexpr uint32_t cmErrorParentMissing = 0x9030280D;  // a parent container is missing
inline constexpr uint32_t cmErrorEntryMissing = 0x9030280E;   // entry not in its parent's directory
inline constexpr uint32_t cmErrorIndex = 0x9030280F;          // name directory index out of range
inline constexpr uint32_t cmErrorNotEmpty = 0x90302810;       // container not empty
inline constexpr uint32_t cmErrorImage = 0x90302811;          // saved record malformed
inline constexpr uint32_t cmErrorStamp = 0x90302812;          // invalid stamp or order of stamps
inline constexpr uint32_t cmErrorNotDeleted = 0x90302813;     // object to remove is not deleted
inline constexpr uint32_t cmErrorFailure = 0x90302814;        // failure-mode code; inconsistent datasets
inline constexpr uint32_t cmErrorTimeBudget = 0x90302815;     // scan call's time budget used up
inline constexpr uint32_t cmErrorItemSize = 0x90302816;       // an item's data does not fit its package
// A key longer than the path-index key (1023 characters), with PathName.
inline constexpr uint32_t cmErrorKeyTooLong = 0x90010C09;

// --- Identity, stamps, items --------------------------------------------------------
struct __cmCatalogID {
    uint32_t CatalogNumber = 0;
    uint32_t RecordNumber = 0;
};
typedef __cmCatalogID __cmCatalogID;
typedef uint32_t cmInstanceStamp;
inline constexpr cmInstanceStamp cmStampLatest = 0xFFFFFFFF;

inline bool operator==(const __cmCatalogID& a, const __cmCatalogID& b) {
    return a.CatalogNumber == b.CatalogNumber && a.RecordNumber == b.RecordNumber;
}
BOOLEAN cmCatalogIDEqual(const __cmCatalogID& a, const __cmCatalogID& b);
// The root of catalog 0 is {0, 2}; the null id stands for it as a base.
inline constexpr uint32_t cmRootRecord = 2;

enum cmObjectDataType : uint32_t {
    cmObjectDataTypeNone = 0,
    cmObjectDataTypeVmStorageLocation = 1,
    cmObjectDataTypeVmProperties = 2,
    cmObjectDataTypeVmSecurityData = 3,
    cmObjectDataTypeVmRenameDestination = 4,
    cmObjectDataTypeVmObjectType = 5,
    cmObjectDataTypeVmQualityInfo = 6,
    cmObjectDataTypeVmDebugInfo = 7,
    cmObjectDataTypeLast = 8,
};

// A data item in memory. Size is wider than the stored u16 so that a
// caller's too large item is refused (cmErrorItemSize), never cut; arrays
// of items end with an item of Type 0.
struct cmObjectDataItem {
    uint32_t Type = 0;
    uint32_t Size = 0;
    void* DataPtr = nullptr;
};
// The largest Size an item may have: its package (6 + Size) fits 16 bits.
inline constexpr uint32_t cmObjectDataSizeMax = 65529;

enum __cmInstanceType : uint32_t {
    __cmInstanceTypeNone = 0,
    __cmInstanceTypeDeleted = 1,
    __cmInstanceTypeOrdinary = 2,
    __cmInstanceTypeContainer = 4,
};

enum cmIDGetType : uint32_t {
    cmIDGetTypeExistingObject = 0,
    cmIDGetTypeCreateObject = 1,
    cmIDGetTypeCreateContainer = 2,
    cmIDGetTypeCreateDataset = 3,
    cmIDGetTypeUnknownObject = 4,
    cmIDGetTypeUnknownContainer = 5,
    cmIDGetTypeNonDeletedObject = 6,
    cmIDGetTypeNonDeletedContainer = 7,
};

// Scan options the catalog honours (sfFindOptions bits).
enum : uint32_t {
    cmScanContainersOnly = 0x1,
    cmScanNonContainersOnly = 0x2,
    cmScanSubcontainers = 0x100,
    cmScanIncludeDeleted = 0x200,
    cmScanAllObjects = 0x400,
    cmScanHiddenVolumes = 0x1000,
    cmScanUseContainerTime = 0x8000,
    cmScanIgnoreParentContainers = 0x10000,
};

struct __cmContext;
typedef __cmContext* __cmHandle;
struct __cmObjectContext;
typedef __cmObjectContext* __cmObjectHandle;
struct __cmCatalogScanContext;
typedef __cmCatalogScanContext* __cmCatalogScanHandle;

// --- Module ----------------------------------------------------------------------
void cmInitialize();
void cmDeinitialize();
// The "Catalog Management" screen (null before start-up).
__piciScreenHandle cmScreenGet();
// The highest catalog number that may exist (the counter of catalog 0's
// path-index dataset).
uint32_t cmCatalogNumberHighGet();
// Whether the datasets of catalog N exist.
BOOLEAN cmCatalogExists(uint32_t catalogNumber);
// The dataset names of catalog N ("CatOb%04x", "CatPI%04x").
std::u16string cmObjectDatasetName(uint32_t catalogNumber);
std::u16string cmPathDatasetName(uint32_t catalogNumber);

// --- Handles and catalogs -------------------------------------------------------
__cmHandle cmCatalogHandleOpen();
void cmCatalogHandleClose(__cmHandle handle);
// Deletes catalog N of the root id {N, 2} with every catalog below it.
void cmCatalogDelete(__cmHandle handle, __cmCatalogID id);
// Whether the id is the null id or {N, 2} of an existing catalog N.
BOOLEAN __cmDSCatalogIsRoot(__cmCatalogID id);
// A copy of catalog N's root path (its full path from catalog 0's root).
std::u16string __cmDSRootPathGet(uint32_t catalogNumber);

// --- Transactions and the undelete list ---------------------------------------------
// Nested per thread: the outermost begins and ends the record database's
// transaction session. Returns the token (0x1234).
uint32_t cmCatalogTransactionBegin();
void cmCatalogTransactionEnd(uint32_t token);
void cmObjectUndeleteSet(__cmCatalogID id, BOOLEAN set);
BOOLEAN cmObjectUndeleteCheck(__cmCatalogID id);

// --- Resolution ----------------------------------------------------------------------
// What a resolution did with the path's last name.
enum cmIDGetOutcome : uint32_t {
    cmIDGetFound = 0,    // the name was there (live, or deleted and left so)
    cmIDGetRevived = 1,  // a deleted name made live again
    cmIDGetCreated = 2,  // a new name and record: nothing recorded of it yet
};
// The id of `path` (relative, backslash-separated) below `base`, creating
// what the get type says. Type 0 on a path that is not there fails with
// cmErrorNoInstance. `outcome` (optional) is set when an id is returned,
// and to cmIDGetFound when the name is there as the other kind
// (cmErrorTypeConflict).
__cmCatalogID cmCatalogIDGet(__cmHandle handle, __cmCatalogID base, const char16_t* path, cmIDGetType type,
                             cmIDGetOutcome* outcome = nullptr);
// The object's path inside its catalog (type NTRelative), allocated.
KRsfStorePath __cmObjectPathGet(uint32_t catalogNumber, uint32_t recordNumber);
// The object's path relative to `base`, allocated: from catalog 0's root a
// system-rooted "\\server\volume\..." in catalog names.
KRsfStorePath cmObjectStorePathGet(__cmObjectHandle object, __cmCatalogID base);
// Sets `path` to the leaf of the object's path (type NTLeafName).
void cmObjectLeafNameGet(__cmObjectHandle object, KRsfStorePath path);

// --- Objects and instances ----------------------------------------------------------
__cmObjectHandle cmObjectOpen(__cmHandle handle, uint32_t catalogNumber, uint32_t recordNumber, BOOLEAN modify);
void cmObjectClose(__cmObjectHandle object);
__cmCatalogID cmObjectIDGet(__cmObjectHandle object);
void cmObjectInstanceSelect(__cmObjectHandle object, cmInstanceStamp* stamp, BOOLEAN objectLevel,
                            BOOLEAN* isContainer, BOOLEAN* isDeleted);
BOOLEAN cmObjectInstanceNextGet(__cmObjectHandle object, cmInstanceStamp* stamp, BOOLEAN* isContainer,
                                BOOLEAN* isDeleted);
BOOLEAN cmObjectInstancePreviousGet(__cmObjectHandle object, cmInstanceStamp* stamp, BOOLEAN* isContainer,
                                    BOOLEAN* isDeleted);
// The diagnostic commands' name for the step to the next older instance.
inline BOOLEAN cmObjectInstanceLatestGet(__cmObjectHandle object, cmInstanceStamp* stamp, BOOLEAN* isContainer,
                                         BOOLEAN* isDeleted) {
    return cmObjectInstancePreviousGet(object, stamp, isContainer, isDeleted);
}

void cmObjectInstanceAdd(__cmHandle handle, uint32_t catalogNumber, uint32_t recordNumber, cmInstanceStamp stamp,
                         BOOLEAN isContainer, const cmObjectDataItem* persistent, const cmObjectDataItem* instance,
                         BOOLEAN keepOpenData);
void cmObjectDelete(__cmHandle handle, uint32_t catalogNumber, uint32_t recordNumber, cmInstanceStamp stamp,
                    const cmObjectDataItem* persistent, const cmObjectDataItem* instance, BOOLEAN keepOpenData);
void cmObjectInstanceRemove(__cmHandle handle, uint32_t catalogNumber, uint32_t recordNumber, cmInstanceStamp stamp);
void cmObjectInstanceStampSet(__cmHandle handle, uint32_t catalogNumber, uint32_t recordNumber,
                              cmInstanceStamp stamp, cmInstanceStamp newStamp);
void cmObjectRemove(__cmHandle handle, uint32_t catalogNumber, uint32_t recordNumber, BOOLEAN force);
__cmCatalogID cmObjectRecoveryMerge(__cmHandle handle, __cmCatalogID base, const char16_t* path, cmIDGetType type,
                                    cmInstanceStamp stamp, BOOLEAN isContainer, BOOLEAN isDeleted,
                                    const cmObjectDataItem* persistent, const cmObjectDataItem* instance,
                                    const void* savedRecord, uint32_t savedRecordSize);

// Data items of the selected instance. Item data points into the record
// and stays valid until the object changes or closes.
BOOLEAN cmObjectDataNext(__cmObjectHandle object, cmObjectDataItem* item, cmInstanceStamp* stamp);
void cmObjectDataRewind(__cmObjectHandle object);
void cmObjectDataGet(__cmObjectHandle object, uint32_t type, cmObjectDataItem* item, cmInstanceStamp* stamp);
void cmObjectDataInvalidate(__cmObjectHandle object);
void cmObjectDataDelete(__cmObjectHandle object);
void cmObjectRecordImageGet(__cmObjectHandle object, const void** start, uint32_t* size);

// --- Scans --------------------------------------------------------------------------
__cmCatalogScanHandle cmCatalogScanOpen(__cmHandle handle, uint32_t catalogNumber, uint32_t recordNumber,
                                        oqQualHandle qualification, cmInstanceStamp viewTime, uint32_t options);
// `budget` (milliseconds, or null) is lowered by the time each call takes.
BOOLEAN cmCatalogScanNext(__cmCatalogScanHandle scan, __cmCatalogID* id, BOOLEAN* moved, uint32_t* budget);
void cmCatalogScanCancel(__cmCatalogScanHandle scan);
void cmCatalogScanClose(__cmCatalogScanHandle scan);

// --- Diagnostics ---------------------------------------------------------------------
// Lines of up to eight bytes: hex digits, then the printable bytes.
void cmTestHexDump(__piciScreenHandle screen, const void* data, int32_t length);
void cmCommandRegister();
void cmTestDeinit();

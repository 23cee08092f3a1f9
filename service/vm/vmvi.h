// Versions and instances of Holdfast objects as of a view time: what a
// directory held then, which instance of a file was current, and where its
// data lies. Each object is taken from memory (the listed object, with
// changes not yet in the catalog) when that is current at the view time,
// else from the catalog. The grouped store comes between them with the
// store type that keeps it.
//
// A step copies what it returns: the handle owns the data until the next
// step, the detach or the close, and holds no object lock between calls.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/cm/cm.h"
#include "service/dc/dc.h"
#include "service/store/sf/oq/oq.h"
#include "service/store/sf/sfrec.h"
#include "service/store/sf/sfsp.h"
#include "service/vm/vmao.h"

// Scan options beyond the catalog's (sfFindOptions bits).
inline constexpr uint32_t vmviAbsolutePathing = 0x4, vmviSecurity = 0x40, vmviIncludeDeleted = 0x200,
                          vmviProperties = 0x800, vmviRenameData = 0x2000, vmviAsIs = 0x4000;

inline constexpr uint32_t vmErrorNothingToShow = 0x90322A0C;

enum vmviScanStatus : uint32_t {
    vmviScanStatusSuccess = 0,
    vmviScanStatusContinue = 1,
    vmviScanStatusNoMoreObjects = 2,
    vmviScanStatusNextObject = 3,
};

struct vmviScanObjectData {
    __cmCatalogID CatalogID;
    cmInstanceStamp Instance;          // 0xFFFFFFFF: from memory, newer than the catalog
    KRsfPropertiesPackage* Properties;  // null unless asked and present
    void* Security;                     // the security descriptor, or null
    uint32_t SecurityLength;
    KRsfStorePath Path;
    void* RenamedDest;  // vmObjectRenameDestData as stored, or null
    uint32_t RenamedDestLength;
    uint32_t Quality;  // vmInstanceQuality
    uint8_t IsContainer;
    uint8_t IsDeleted;
    uint8_t Reserved[2];
};

typedef vmviScanObjectData vmviScanObjectData;  // for the console's type dictionary

struct __vmviScanHandleStruct;
typedef __vmviScanHandleStruct* __vmviScanHandle;

// A scan of the objects below `start` (system-rooted) as of `viewTime`
// (0xFFFFFFFF: the latest). An object memory shows deleted at the view
// time is refused (0x90302801) unless 0x200 is set.
__vmviScanHandle vmviScanOpen(const KRsfStorePathStruct* start, uint32_t options, oqQualHandle qualification,
                              cmInstanceStamp viewTime);
// One object's instances, from `stamp` back.
__vmviScanHandle vmviScanOpenByID(__cmCatalogID id, cmInstanceStamp stamp, uint32_t options);
void vmviScanClose(__vmviScanHandle handle);
// Keeps the data readable and lets go of the catalog object.
void vmviScanDetach(__vmviScanHandle handle);
vmviScanStatus vmviScanNext(__vmviScanHandle handle, vmviScanObjectData** data, cmInstanceStamp* stamp,
                            uint32_t* budget = nullptr);
vmviScanObjectData* vmviScanNextObject(__vmviScanHandle handle);
vmviScanObjectData* vmviScanObjectDataGet(__vmviScanHandle handle);
// Moves to the next older instance of the current object.
BOOLEAN vmviInstancePrior(__vmviScanHandle handle, cmInstanceStamp* stamp);
// The storage locations of the current instance, one per call; FALSE at the end.
BOOLEAN vmviScanNextStorageLocation(__vmviScanHandle handle, vmStorageLocation* location);
// Whether `address` is a scan handle handed out and not closed.
BOOLEAN vmviScanHandleLive(const void* address);

KRsfStorePath vmviObjectPathGet(__cmCatalogID id);
// The id of a system-rooted path, creating nothing.
__cmCatalogID vmviPathToCatalogID(const KRsfStorePathStruct* path);

vmStorageLocation vmviDiskCacheLocationMake(dcCacheSlotType type, __cmCatalogID id, BOOLEAN grouped);
void vmviDiskCacheLocationRemove(const vmStorageLocation* location);
KRsfStorePath vmviDiskCacheLocationPathGet(const vmStorageLocation* location, BOOLEAN* exists);
vmStorageLocation vmviLocationGetFromPath(const KRsfStorePathStruct* path);

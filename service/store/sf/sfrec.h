// Records of the store front that every store type and its callers share:
// store tags, the properties package and find results.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/krtypes.h"
#include "base/pi/pidt.h"
#include "service/store/sf/sfsp.h"

enum KRsfStoreTag : uint32_t {
    sfNTFileStore = 1,  // a file-system replica
    sfHXFileStore = 2,  // the Holdfast store of a storage server
};

// An object's properties (48 bytes where it travels).
struct KRsfPropertiesPackage {
    uint32_t Attributes;
    uint32_t StoreInfo;
    pidtFILETIME CreationTime;
    pidtFILETIME LastAccessedTime;
    pidtFILETIME LastWrittenTime;
    pidtFILETIME ChangedTime;
    int64_t DefaultStreamSize;
};

// Find options.
enum : uint32_t {
    sfGetContainersOnly = 0x1,
    sfGetNonContainersOnly = 0x2,
    sfGetAbsolutePathing = 0x4,
    sfGetContainerStatus = 0x10,
    sfGetSecurityInfo = 0x40,
    sfGetSubcontainers = 0x100,
    sfGetIncludeDeleted = 0x200,
    sfGetAllObjects = 0x400,
    sfGetFileProperties = 0x800,
    sfGetHiddenVolumes = 0x1000,
    sfGetUseContainerTime = 0x8000,
    sfGetIgnoreParentContainers = 0x10000,
};
typedef uint32_t sfFindOptions;

// Find result flags.
enum : uint32_t {
    sfFindOpenForWrite = 0x1,
    sfFindHasContents = 0x2,
    sfFindShortName = 0x4,
    sfFindSecurityInfo = 0x8,
    sfFindChecksumValid = 0x10,
    sfFindContainer = 0x20,
    sfFindDeleted = 0x40,
    sfFindStoreInfo = 0x80,
    sfFindRootEntry = 0x100,
};

// One find result: 56 bytes plus 2 per character counted in LongName's
// NameLength (the name follows its head inline), plus the short name and
// the security descriptor when Flags say so. Sizes come from
// sfFindResultsSize, never from sizeof.
struct sfFindResults {
    uint32_t Flags;
    uint32_t Attributes;
    pidtFILETIME LastAccessTime;
    pidtFILETIME LastWriteTime;
    pidtFILETIME ChangeTime;  // zero when unknown
    uint64_t Size;            // of the default data stream
    uint16_t ShortNameOfs;    // from the start of the record
    uint16_t SecInfoOfs;      // from the start of the record
    uint32_t SecInfoChecksum;
    KRsfStorePathStruct LongName;
};
inline constexpr std::size_t sfFindResultsHead = offsetof(sfFindResults, LongName) + sfspHeadSize;
static_assert(sfFindResultsHead == 56);
constexpr std::size_t sfFindResultsSize(uint16_t nameLength) { return sfFindResultsHead + 2u * nameLength; }
// A stream length that is not known.
inline constexpr uint64_t sfLengthUnknown = UINT64_MAX;

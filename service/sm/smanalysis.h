// What both servers must compute alike, and the decisions of the object
// analysis: the QCache checksum, the name order of QCache entries, the
// merge action for a pair of entries and the choice of region analysis.
// Plain functions over find results, so that the stages and their tests
// share one definition.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "base/pi/pici.h"
#include "service/store/sf/sfrec.h"

// The checksum of a QCache without entries.
inline constexpr uint32_t smQCacheChecksumEmpty = 0xFFFFFFFF;

// Carries the CRC-32 register (reflected table, no final complement) over
// one entry: for a non-container LastWriteTime, ChangeTime (when
// useChangeTime) and Size; then Flags & 0x81, Attributes & 0x817,
// SecInfoChecksum and the long name's NameLength characters, all
// little-endian.
uint32_t __smQCacheEntryChecksumAdd(uint32_t crc, const sfFindResults* entry, BOOLEAN useChangeTime);

// The QCache sort order: the entries' long names compared exactly
// (sfspStorePathCompare), so names that differ only in case are two
// objects.
int __smQCacheEntryNameCompare(const void* a, const void* b);

// Marks a source entry offered to the target's region analysis.
inline constexpr uint32_t smoaMarkedForRegions = 0x80000000;

enum smoaAction : uint32_t {
    smoaAdvanceBoth = 1,         // unchanged
    smoaTransfer = 2,            // changed: sent whole
    smoaTransferCollision = 3,   // a folder against a file
    smoaTransferFolder = 4,      // a folder's own properties changed
    smoaTransferMissing = 5,     // only the source has it
    smoaDelete = 6,              // only the target has it
    smoaRegionAnalysis = 7,      // changed: compared region by region
};

struct smoaRegionSettings {
    BOOLEAN Always;       // "AlwaysDoRegionAnalysis"
    BOOLEAN Never;        // "NeverDoRegionAnalysis"
    uint64_t MinSize;     // "MinRASizeInKb" x 1024
    uint64_t MaxPerCent;  // "MaxRAPerCentChange"
};

// Whether a changed file is better compared region by region than sent.
BOOLEAN __smoaRegionAnalysisWorthwhile(const sfFindResults* source, const sfFindResults* target,
                                       const smoaRegionSettings& settings);

// The merge action for the current source and target entries (either
// may be null, not both). Differences are written to `screen` when given.
smoaAction __smoaActionDecide(const sfFindResults* source, const sfFindResults* target, BOOLEAN useChangeTime,
                              const smoaRegionSettings& settings, __piciScreenHandle screen);

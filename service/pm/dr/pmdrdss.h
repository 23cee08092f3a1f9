// The dataset stream inside the dataset-recovery module: the record the
// stream is made of, the flag the reader sets and the writer and reader
// with their directory handed in (the ProcessFunc forms of pmdr.h take it
// from the record database's protect window and from the registry).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/krtypes.h"

struct msObjectData;
struct msTapeActionRunningStatus;

// One file's find record on tape: attributes, three times, size high and
// low, two reserved words, the name (260 UTF-16 units) and the short name
// (14 units); all numbers little-endian. 592 zero bytes end the stream.
inline constexpr uint32_t pmdrFindRecordSize = 592;
inline constexpr uint32_t pmdrFindNameOffset = 44;
inline constexpr uint32_t pmdrFindNameUnits = 260;

// The module's state that the stream shares with the recovery.
struct __pmdrGlobalsStruct {
    // Set by the reader when the end record of a copy was read and the
    // copy moved into place.
    std::atomic<BOOLEAN> DatasetsRestored{FALSE};
};
extern __pmdrGlobalsStruct __pmdrGlobals;

// Where the writer's directory comes from: Start gives the folder (and
// holds new transactions back) and Complete lets them go again.
struct __pmdrDSWindow {
    const char16_t* (*Start)();
    void (*Complete)();
};

void __pmdrDSProtect(const __pmdrDSWindow& window, msObjectData* data, uint32_t* status, uint32_t* action,
                     msTapeActionRunningStatus* running);
// `directory` null: the protected dataset directory of the registry.
void __pmdrDSRestore(const char16_t* directory, msObjectData* data, uint32_t* status, uint32_t* action,
                     msTapeActionRunningStatus* running);

// The protected dataset directory as the registry names it (the record
// database's own default when the value is missing).
std::u16string __pmdrDatasetDirectoryGet();

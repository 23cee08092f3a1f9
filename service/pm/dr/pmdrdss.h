// The dataset stream inside the dataset-recovery module: the record the
// stream is made of, the flag the reader sets and the writer and reader
// with their directory handed in (the ProcessFunc forms of pmdr.h take it
// from the record database's protect window and from the registry).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/krtypes.h"
#include "service/ms/s/mssrec.h"
#include "service/pm/dr/pmdr.h"

struct msObjectData;
struct __pmdrImportJob;
struct msTapeActionRunningStatus;

// One file's find record on tape: attributes, three times, size high and
// low, two reserved words, the name (260 UTF-16 units) and the short name
// (14 units); all numbers little-endian. 592 zero bytes end the stream.
inline constexpr uint32_t pmdrFindRecordSize = 592;
inline constexpr uint32_t pmdrFindNameOffset = 44;
inline constexpr uint32_t pmdrFindNameUnits = 260;

// The module's state: the recovery's (pmdr.cpp, pmdrthread.cpp) and the
// flag the stream's reader sets. Administration threads set the flags and
// read RecoveryState without a lock; the thread alone writes the state.
struct __pmdrGlobalsStruct {
    std::atomic<int32_t> BestDataset{0};  // Fast: newest copy accepted so far
    // Guards DSLocationArray and Location.
    std::mutex DSRestoreMutex;
    // Slow/Exhaustive: every copy found, newest first.
    std::vector<msTapeLocationObject> DSLocationArray;
    // The copy chosen (a copy, not a pointer into the array: a scan still
    // running may grow it).
    msTapeLocationObject Location{};
    std::atomic<uint32_t> RecoveryType{0};
    pmdrDatasetRecoveryCompleteFunc CompleteFunc = nullptr;
    uint32_t FuncArgs = 0;
    std::atomic<uint32_t> RecoveryState{pmdrNotInDRMode};
    // Tapes of an unfinished recovery import found at start-up.
    std::vector<uint16_t> RecoveryList;
    std::atomic<BOOLEAN> RestoreRunning{FALSE};
    std::atomic<BOOLEAN> ThreadRunning{FALSE};
    std::atomic<BOOLEAN> ShutDown{FALSE};
    std::atomic<BOOLEAN> Cancelled{FALSE};
    std::atomic<BOOLEAN> LocationSelected{FALSE};
    std::atomic<BOOLEAN> ScanComplete{FALSE};
    // Set by the reader when the end record of a copy was read and the
    // copy moved into place.
    std::atomic<BOOLEAN> DatasetsRestored{FALSE};
    std::atomic<BOOLEAN> RecoveryWasRun{FALSE};
    // The running tape imports (pmdrimp.cpp); ListMutex is taken before
    // any import's own mutex. Imports outlive a restore: the clear of the
    // recovery's state leaves them alone.
    std::mutex ListMutex;
    std::vector<__pmdrImportJob*> ImportList;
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

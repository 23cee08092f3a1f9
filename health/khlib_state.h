// The state the tape-library layer and the test share (khlibTestState):
// the bound interface, the connection, the lists, the test's progress.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>

#include "health/khlib.h"

struct khlibInterface {
    NWSMSDConnectToSDIFn ConnectToSDI = nullptr;
    NWSMSDReleaseSDIFn ReleaseSDI = nullptr;
    NWSMSDListObjectsFn ListObjects = nullptr;
    NWSMSDReserveObjectFn ReserveObject = nullptr;
    NWSMSDReleaseObjectFn ReleaseObject = nullptr;
    NWSMSDMediaMountFn MediaMount = nullptr;
    NWSMSDMediaDismountFn MediaDismount = nullptr;
    NWSMSDSessionOpenForWritingFn SessionOpenForWriting = nullptr;
    NWSMSDSessionCloseFn SessionClose = nullptr;
    NWSMSDSessionWriteDataFn SessionWriteData = nullptr;
    NWSMSDMediaLabelFn MediaLabel = nullptr;
    NWSMSDMediaHeaderReturnFn MediaHeaderReturn = nullptr;
    NWSMSDMediaPositionFn MediaPosition = nullptr;
    NWSMSDMoveObjectFn MoveObject = nullptr;
    NWSMSDGetObjectInfoFn GetObjectInfo = nullptr;
    NWSMSDWriteRawDataFn WriteRawData = nullptr;
    NWSMSDReadRawDataFn ReadRawData = nullptr;
    NWSMSDMediaDeleteFn MediaDelete = nullptr;
    NWSMListSDIsFn ListSDIs = nullptr;
};

struct khlibTestState {
    // The layer.
    bool initialised = false;
    int initResult = 0;
    void* library = nullptr;  // the dlopen handle
    khlibInterface api;
    bool connected = false;
    uint32_t connection = 0;
    bool scanned = false;
    std::vector<std::unique_ptr<khlibLibraryNode>> libraries;
    std::u16string libraryNames;
    std::u16string hostName;  // the local system's full name
    uint32_t randMod = 8;
    char16_t tapeInfo[395] = {};  // 790 bytes

    // The test (guarded by `lock` where the design says so).
    std::mutex lock;
    bool running = false, started = false, cancel = false, answered = false, probe = false;
    int answer = 0;
    std::atomic<int> phase{khlibPhasePassed};
    std::atomic<int> progress{-1};
    khlibTestParams params{};
    khlibLibraryNode* currentLibrary = nullptr;
    khlibDriveNode* currentDrive = nullptr;
    khlibTapeNode* currentTape = nullptr;
    bool loaded = false;
    std::atomic<uint32_t> blockPosition{0};
    uint32_t sessionFirst[5] = {};
    uint64_t phaseCount = 0, phaseTarget = 0, blocksRead = 0;
    uint64_t writeSeconds = 0, readSeconds = 0;
    FILE* log = nullptr;
};

// The read plan of a run: blocks per session D, and the random reads of h
// blocks at f and g blocks into sessions 2 and 4.
struct khlibReadPlan {
    uint64_t sessionBytes = 0, perSession = 0, f = 0, g = 0, h = 0;
};
khlibReadPlan khlibReadPlanGet(uint32_t megabytes, uint32_t blockSize);

khlibTestState& khlibState();
// Sleeps through the hook of khlibSleepHookSet.
void khlibSleep(uint32_t seconds);
// Rebuilds the tape-information text from the current library, drive and tape.
void khlibTapeInfoUpdate();
// Adds "Error: There is a problem trying to determine ..." and counts it.
void khlibDetermineError();

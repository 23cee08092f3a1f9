// The tape-library layer of the health check and the tape-library test.
//
// The layer binds the storage-device interface (platform/sms/krsms.h) of
// libsdbridge.so at run time, connects to it with the product root key,
// and finds the libraries (changers), their drives and tapes, reserving
// each. The test runs on its own thread ("khlib test"): it loads a tape,
// labels it, writes four numbered sessions, reads them back, reads
// samples, unloads, and optionally tests write protection and erasing.
// Its caller polls khlibTestStatusGet, answers prompts with
// khlibUserChoiceSet and reads the log file written at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sms/krsms.h"

struct khlibLibraryNode;

struct khlibDriveNode {
    char16_t displayName[81] = {};  // "[port.bus.id] name", at most 80 characters
    NWSMSD_DEVICE_INFO info{};
    uint32_t handle = 0;
    khlibDriveNode* next = nullptr;
    khlibLibraryNode* library = nullptr;
};

struct khlibTapeNode {
    std::u16string slotText;  // the slot number in decimal
    uint32_t slot = 0;        // element number - the changer's device count + 1
    NWSMSD_MEDIA_INFO info{};
    std::u16string labelName;   // from the media header, empty when none
    std::u16string systemName;  // the system that created the label
    uint32_t handle = 0;
    bool reserved = false;
    khlibTapeNode* next = nullptr;
    khlibLibraryNode* library = nullptr;
};

struct khlibLibraryNode {
    char16_t displayName[81] = {};
    NWSMSD_CHANGER_INFO info{};
    uint32_t handle = 0;
    khlibLibraryNode* next = nullptr;
    std::vector<std::unique_ptr<khlibDriveNode>> drives;
    std::u16string driveNames;  // ";"-joined
    std::vector<std::unique_ptr<khlibTapeNode>> tapes;
    std::u16string tapeNames;   // ";"-joined slot numbers
};

// The 24-byte parameter block of khlibTestRun.
struct khlibTestParams {
    uint32_t advanced;   // 0: comprehensive
    uint32_t library;    // 0-based indexes, used in advanced mode
    uint32_t drive;
    uint32_t slot;
    uint32_t megabytes;  // 0: the default (25 MB per session)
    uint32_t flags;      // khlibFlag...
};
static_assert(sizeof(khlibTestParams) == 24);

enum : uint32_t {
    khlibFlagToEnd = 0x1,         // write to the end of the medium after the sessions
    khlibFlagEraseShort = 0x2,
    khlibFlagEraseLong = 0x4,
    khlibFlagWriteProtect = 0x8,  // prompts 10 and 11 around a write that must fail
};

// Phases (the status value).
enum : int {
    khlibPhasePassed = 0,
    khlibPhaseFailed = 1,
    khlibPhaseCancelled = 2,
    khlibPhaseToEnd = 3,
    khlibPhaseErasing = 4,
    khlibPhaseAskOverwrite = 9,
    khlibPhaseAskProtect = 10,
    khlibPhaseAskUnprotect = 11,
    khlibPhaseLoading = 12,
    khlibPhaseLabel = 14,
    khlibPhaseWrite1 = 15,  // to 18
    khlibPhaseRead1 = 19,   // to 22
    khlibPhaseRandom = 23,
    khlibPhaseUnloading = 24,
};

// Result codes.
enum : int {
    khlibNotUsable = 10001,
    khlibProtectNotEffective = 10002,
    khlibCancelled = 10003,
    khlibNotFound = 10005,
    khlibAlreadyRunning = 10006,
    khlibThreadNotStarted = 10007,
    khlibLoadFailed = 10010,
    khlibLabelFailed = 10011,
    khlibSeekEndFailed = 10020,
    khlibPositionFailed = 10021,
    khlibPositionZero = 10022,
    khlibSeekFailed = 10030,
    khlibMismatch = 10031,
    khlibReadFailed = 10032,
    khlibUnloadFailed = 10040,
    khlibEraseFailed = 10050,
    khlibWriteFailed = 10090,
    khlibMarkFailed = 10091,
    khlibToEndFailed = 10092,
};

extern "C" {
int khlibInit(uint32_t flags, int level, uint8_t* found);
void khlibDeinit(void);
int khlibTestVerify(uint32_t flags, int level);
const char16_t* khlibLibraryListGet(void);
khlibLibraryNode* khlibLibraryScan(khlibLibraryNode* library);
khlibDriveNode* khlibDeviceScan(khlibLibraryNode* library, khlibDriveNode* drive);
khlibTapeNode* khlibTapeScan(khlibLibraryNode* library, khlibTapeNode* tape);
int khlibLibraryFind(uint32_t index, khlibLibraryNode** library);
int khlibDriveFind(uint32_t index, khlibLibraryNode* library, khlibDriveNode** drive);
int khlibTapeFind(uint32_t index, khlibLibraryNode* library, khlibTapeNode** tape);
const char16_t* khlibTapeInfoGet(void);
int khlibTestStatusGet(int* phase, int* progress, uint32_t* kilobytes);
int khlibTestRun(const khlibTestParams* params, const char16_t* logFile);
void khlibUserChoiceSet(int answer);
// Every wait of the layer (the tape rescans) goes through this hook; null
// restores the real sleep.
typedef void (*khlibSleepHook)(uint32_t seconds);
void khlibSleepHookSet(khlibSleepHook hook);
}

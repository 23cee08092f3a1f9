// Disk monitor: modules register a callback with a free-space threshold
// for the volume of a path; one scan thread, "Disk Monitor Scan", measures
// every registered volume at a fixed cycle and calls each callback once
// with its initial position and then whenever free space crosses its
// threshold. It also answers direct questions about a volume's size.
//
// A volume is named by its root in canonical form ("C:\"); the file
// layer's volume table gives the Linux folder whose file system is
// measured (statvfs: fragment size, total blocks, blocks available to
// unprivileged users). Paths may be given in canonical or Linux form.
//
// "At or below" means free bytes <= threshold, "above" free bytes >
// threshold; a transition is reported when free space moves from one side
// to the other between two successful scans.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "base/gs/gsl.h"
#include "base/pi/pism.h"

enum gsdmTransitionEnum : uint32_t {
    gsdmInitialAtOrBELOW = 0,
    gsdmInitialABOVE = 1,
    gsdmTransitionABOVE = 2,
    gsdmTransitionBELOW = 3,
};
typedef gsdmTransitionEnum gsdmTransition;

// Called on the scan thread without any monitor lock held; it must not
// block for long. Arguments: transition, threshold, the registrant's
// value, the volume's free bytes and total bytes.
typedef void (*gsdmCallback)(gsdmTransition transition, uint64_t threshold, uintptr_t userDefined,
                             uint64_t freeBytes, uint64_t totalBytes);

// One registration. It lives on the monitor's list of new registrations
// until the scan thread attaches it to its volume, whose list keeps the
// registrations in ascending threshold order (the list records' headers
// are the links).
struct __gsdmRegistrationStruct {
    uint64_t Threshold;
    uintptr_t UserDefined;
    BOOLEAN InitialCall;  // the initial call has been made
    BOOLEAN Enabled;      // FALSE once unregistered; freed at the next change pass
    gsdmCallback Callback;
    char16_t Volume[4];   // the volume's root: "X:\"
};
typedef __gsdmRegistrationStruct* gsdmHandle;

// One monitored volume.
constexpr uint64_t gsdmSizeUnknown = ~uint64_t{0};
struct __gsdmVolumeStruct {
    char16_t Name[4];      // the root: "X:\"
    uint64_t ScanCurrent;  // free bytes at the last scan; gsdmSizeUnknown = unknown
    uint64_t ScanPrevious;
    uint32_t BytesPerCluster;
    uint64_t TotalClusters;  // 64-bit: large file systems count more than 2^32 blocks
    BOOLEAN InitialNeeded;   // some registration still waits for its initial call
    __gslListHandle Registrations;
};

// The monitor's state. NewAccess guards the flags, New and the lists'
// shape; only the scan thread changes the volume list.
struct __gsdmGlobalStruct {
    BOOLEAN ScanRun;    // the scan thread should run
    BOOLEAN ScanAlive;  // the scan thread runs
    uint32_t ScanCycle; // seconds between scans
    __gslListHandle VolumeList;
    BOOLEAN RegistrationChanges;
    __pismMutex NewAccess;
    __gslListHandle New;  // registrations not yet attached, most recent first
};

// Error codes.
enum : uint32_t {
    gsdmErrorVolumeQuery = 0x9029160C,  // NTError, PathName
    gsdmErrorPathName = 0x9029160D,     // PathName
};

// Starts the scan thread and registers "gsdm/ScanStateDump". Reads
// "Disk Monitor" ScanCycle (1 to 600 seconds, default 5).
void gsdmInitialize();
// Asks the scan thread to end; does not wait.
void gsdmScanShutdown();
// Ends the scan thread (bounded wait) and releases the monitor.
void gsdmDeinitialize();

// Null when the monitor is not running. Throws gsdmErrorPathName when the
// path names no volume.
gsdmHandle gsdmCallbackRegister(const char16_t* path, uint64_t threshold, uintptr_t userDefined,
                                gsdmCallback callback);
// The callback is not called after the next scan pass starts; the
// registration is freed by the scan thread, so the handle must not be
// used again. No effect when the monitor is not running.
void gsdmCallbackUnregister(gsdmHandle handle);

uint64_t gsdmVolumeSizeTotalGet(const char16_t* path);
uint64_t gsdmVolumeSizeAvailableGet(const char16_t* path);

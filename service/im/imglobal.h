// The host record and the accessors that every module of the service asks
// for the host's facts: names, state, run mode and a few settings.
//
// The process state (stop event, console mode, run mode, service name and
// root key) is kept by the process entry (im.h); the record mirrors it from
// the row "im" on, and the accessors read the process entry's values so
// that they answer before the row has run.
#pragma once

#include <cstdint>
#include <string>

#include "base/krtypes.h"
#include "base/pi/pism.h"
#include "service/im/im.h"

typedef uint32_t imRunMode;
inline constexpr imRunMode imRunModeDisasterRecovery = 0x1;

struct __imGlobal {
    // Eye-catcher words, so that the record can be found in a memory dump.
    uint32_t FindThisPattern[4] = {0x11224433, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
    char16_t szProductName[32];
    char16_t szVersion[64];
    char16_t szRegRootKeyName[128];
    __pismMutex MutexGlobals;
    uintptr_t StatusHandle;        // 1 with a systemd notify socket, 0 in console mode
    __pismEvent ShutdownPending;   // the stop event is the process entry's (imStopEventSet)
    BOOLEAN bShuttingDown;
    BOOLEAN PanicShutdown;
    BOOLEAN Standalone;
    BOOLEAN bRegisterAllActive;
    BOOLEAN bInitialized;
    void* threadData;
    void* ListTS;
    __pismMutex MutexListTS;
    __pismEvent EventRegStop;
    __pismEvent EventRegChange;
    char16_t* lpPSName;            // 128 characters, owned by the row "im"
    imRunMode RunMode;
    const __imInitEntry* DeinitTable;
    uint32_t DeinitSize;
    __pismEvent EventLongInitComplete;
    __pitThreadId tidStartPending;
    BOOLEAN bStartPendingComplete;
    __pismEvent EventLongDeinitComplete;
    __pitThreadId tidStopPending;
    BOOLEAN bStopPendingComplete;
    uint32_t ShutdownAttachedKRError;
};

// The single host record; its eye-catcher words are in place from load.
extern __imGlobal imGlobal;

// Value names of the registry values under the service root key.
inline constexpr char16_t imValueRunMode[] = u"RunMode";
inline constexpr char16_t imValueUnprotectedDatasetDirectory[] = u"UnprotectedDatasetDirectory";
inline constexpr char16_t imValueProtectedDatasetDirectory[] = u"ProtectedDatasetDirectory";
inline constexpr char16_t imValueJournalRoot[] = u"JournalRoot";
inline constexpr char16_t imValueSupportEmailAddress[] = u"Support Email Address";
inline constexpr char16_t imValueUseAutoloaders[] = u"UseAutoloaders";

inline constexpr uint32_t imCacheVolumeFreeMBDefault = 100;
inline constexpr char16_t imSupportEmailAddressDefault[] = u"help@korrind.com";
inline constexpr uint32_t imSupportEmailAddressBytes = 512;
inline constexpr uint32_t imProductNameResource = 22005;

// Accessors; none fails or takes a lock.
const char16_t* imPSNameGet();
const char16_t* imRegRootKeyNameGet();
const char16_t* imProtectedDatasetDirectoryGet();    // a value name, not a folder
const char16_t* imUnprotectedDatasetDirectoryGet();  // a value name, not a folder
const char16_t* imJournalRootGet();                  // a value name, not a folder
const char16_t* imProductNameGet();
BOOLEAN imInitializedGet();
BOOLEAN imShuttingDownGet();
BOOLEAN imPanicShutdownGet();
imRunMode imRunModeGet();
uint32_t imShutdownErrorGet();
uint32_t imCacheVolumeFreeMBGet();
// TRUE: the service runs in the evaluation set-up, whose only storage
// device is the simulated one (the only one this build has).
BOOLEAN imEvalGet();
// TRUE while this server has the storage-server role: media services run
// here, i.e. "UseAutoloaders" of the root key is not 0 (default 1; one
// byte, or a DWORD by its low byte). The
// disaster-recovery start mode (bit 0 of RunMode) is a separate question:
// a server without the role may start in it too. Read at every call; a
// missing or unreadable value counts as the default.
BOOLEAN imStorageServerGet();

// Stores "CacheVolumeFreeMB" in the configuration dataset; throws its
// errors.
void imCacheVolumeFreeMBSet(uint32_t megabytes);
// Fills `buffer` (512 bytes) with the registry value, or the default.
void imSupportEmailAddressGet(char16_t* buffer);
// The text of a string resource (imStringChars characters with the
// terminator), empty when unknown (imstrings.cpp).
inline constexpr uint32_t imStringChars = 256;
char16_t* imStringLoad(uint32_t number, char16_t* buffer);
// The folder of the unprotected datasets (canonical form): the registry
// value, else the absolute folder "data" beneath the installation root.
std::u16string imUnprotectedDatasetFolderGet();

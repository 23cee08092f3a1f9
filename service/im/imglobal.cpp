// The host record, the row "im", the accessors, the shutdown request and
// the panic restart.
#include "service/im/imglobal.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/pi/pie.h"
#include "base/pi/piauth.h"
#include "base/pi/pim.h"
#include "base/pi/pisc.h"
#include "base/pi/pisr.h"
#include "platform/fs/krfs.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/im/imrun.h"
#include "service/im/imver.h"
#include "service/ws/wsconfig.h"
#include "service/ws/wsreg.h"

// Starts out empty, is filled by imInitialize and has its resources released by imDeinitialize.
// The record owns the host name and the mutex.
__imGlobal imGlobal{};

namespace {

constexpr uint32_t kPSNameChars = 128;

constexpr char16_t kCacheVolumeFreeMB[] = u"CacheVolumeFreeMB";

}  // namespace

// Points into the record's own allocation: null before imInitialize and after imDeinitialize, so
// callers must not keep it past shutdown.
const char16_t* imPSNameGet() { return imGlobal.lpPSName; }
// Comes from the process entry rather than from the record's copy, so registry reads work before
// imInitialize has run.
const char16_t* imRegRootKeyNameGet() { return imRootKeyNameGet(); }
const char16_t* imProtectedDatasetDirectoryGet() { return imValueProtectedDatasetDirectory; }
const char16_t* imUnprotectedDatasetDirectoryGet() { return imValueUnprotectedDatasetDirectory; }
const char16_t* imJournalRootGet() { return imValueJournalRoot; }
const char16_t* imProductNameGet() { return imServiceNameGet(); }
BOOLEAN imInitializedGet() { return imInitializedFlagGet(); }
BOOLEAN imShuttingDownGet() { return imShuttingDownFlagGet(); }
BOOLEAN imPanicShutdownGet() { return imGlobal.PanicShutdown; }
imRunMode imRunModeGet() { return imRunModeValueGet(); }
uint32_t imShutdownErrorGet() { return imGlobal.ShutdownAttachedKRError; }

uint32_t imCacheVolumeFreeMBGet() {
    const uint32_t def = imCacheVolumeFreeMBDefault;
    uint32_t megabytes = def;
    // Goes in as the room available and comes back as the bytes read, which the last line relies
    // on.
    uint32_t size = sizeof megabytes;
    wsConfigValueGet(kCacheVolumeFreeMB, &megabytes, &size, &def, sizeof def);
    // Fewer bytes than a number (a string under the name): not one.
    return size == sizeof megabytes ? megabytes : def;
}

// Constant: no setting or state is consulted.
BOOLEAN imEvalGet() { return TRUE; }

BOOLEAN imStorageServerGet() {
    // One byte as "krreg ... binary 01" writes it; a DWORD by its low byte,
    // as media services read it, so that both modules see one role.
    uint8_t value[4] = {1, 0, 0, 0};
    // The role defaults to storage server: a missing, unreadable or empty value gives TRUE. Only a
    // first byte of 0 gives FALSE, so a DWORD of 2 means TRUE and one of 0x100 means FALSE.
    const uint8_t def = 1;
    uint32_t size = sizeof value;
    TRY {
        wsRegValueGetDefault(imRegRootKeyNameGet(), imValueUseAutoloaders, value, &size, &def, sizeof def);
    } CATCH {
        value[0] = def;
        size = 1;
    } END
    return size >= 1 && value[0] == 0 ? FALSE : TRUE;
}

void imCacheVolumeFreeMBSet(uint32_t megabytes) { wsConfigValueSet(kCacheVolumeFreeMB, TypeDWord, &megabytes); }

// The caller must supply imSupportEmailAddressBytes bytes; all of them are cleared first, so no
// old text remains behind a short address.
void imSupportEmailAddressGet(char16_t* buffer) {
    constexpr uint32_t chars = imSupportEmailAddressBytes / sizeof(char16_t);
    uint32_t size = imSupportEmailAddressBytes;
    std::memset(buffer, 0, imSupportEmailAddressBytes);
    wsRegValueGetDefault(imRegRootKeyNameGet(), imValueSupportEmailAddress, buffer, &size,
                         imSupportEmailAddressDefault, sizeof imSupportEmailAddressDefault);
    // A value of another type need not carry a terminator.
    buffer[chars - 1] = 0;
}

std::u16string imUnprotectedDatasetFolderGet() {
    char16_t folder[260] = {};
    // One character is held back: 518 of the 520 bytes may be filled, so the zeroed last one ends
    // the text even if the value has no terminator.
    uint32_t size = sizeof folder - sizeof(char16_t);
    bool found = true;
    TRY {
        wsRegValueGet(imRegRootKeyNameGet(), imValueUnprotectedDatasetDirectory, folder, &size);
    } CATCH {
        found = false;
    } END
    if (found && folder[0]) return kr::fs::canonical(folder);
    // Never "." : the working folder of a service is no place for data.
    return kr::fs::fromOs(kr::rootSub("data"));
}

void imInitialize() {
    // Runs first because it may throw; at this point nothing has been allocated or opened.
    imOSVersionCheck();
    kr::u16copy(imGlobal.szProductName, std::size(imGlobal.szProductName), imServiceNameGet());
    kr::u16copy(imGlobal.szRegRootKeyName, std::size(imGlobal.szRegRootKeyName), imRootKeyNameGet());
    TRY {
        wsModuleVersionGet(nullptr, imGlobal.szVersion);
    } CATCH {
        imGlobal.szVersion[0] = 0;
    } END
    imGlobal.Standalone = imStandaloneGet();
    imGlobal.RunMode = imRunModeValueGet();

    // Sized in characters, so the allocation is 256 bytes. Ownership passes to the record below,
    // and imDeinitialize frees it with the matching pimFree.
    auto* name = static_cast<char16_t*>(pimMalloc(kPSNameChars * sizeof(char16_t)));
    std::memset(name, 0, kPSNameChars * sizeof(char16_t));
    piscHostNameGet(name, kPSNameChars);
    if (!name[0]) pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
    imGlobal.lpPSName = name;

    piAuthLogonFailureOK(imGlobal.Standalone);
    imGlobal.MutexGlobals = pismMutexOpen(nullptr, FALSE);
}

void imDeinitialize() {
    // The null checks and the clearing let this run after an incomplete start, or twice, without
    // releasing anything a second time.
    if (imGlobal.MutexGlobals) pismMutexClose(imGlobal.MutexGlobals);
    imGlobal.MutexGlobals = nullptr;
    if (imGlobal.lpPSName) pimFree(imGlobal.lpPSName);
    imGlobal.lpPSName = nullptr;
}

void imShutdownRequest(uint32_t code) {
    // Stored before the event is set, since a thread woken by the event may read the code at once.
    imGlobal.ShutdownAttachedKRError = code;
    imStopEventSet();
}

void imPanicRestart() {
    // Set before the restart is requested, so code running during the shutdown can already see
    // that it is a panic.
    imGlobal.PanicShutdown = TRUE;
    TRY {
        pisrServiceRestart();
        imStopEventSet();
    } CATCH {
    } END
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Reached whether or not the restart request worked; if it threw, the stop event was not set
    // by this routine. _exit skips static destructors and atexit handlers, and waiting threads get
    // only the 10 ms pause.
    _exit(1);
}

// The host console commands im\GlobalGet, im\Shutdown, im\Version,
// im\SetCacheMBFree and im\SupportEmailAddress.
#include <initializer_list>

#include "base/cp/cp.h"
#include "base/cp/tsxr.h"
#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "service/im/imglobal.h"
#include "service/im/imreg.h"
#include "service/im/imver.h"

namespace {

// The record's type is known to the console once imglobal.h is in
// the type dictionary; until then the address goes out untyped.
CP_COMMAND(globalGet, tsxrLookup(u"__imGlobal") ? u"im\\GlobalGet:__imGlobal*" : u"im\\GlobalGet:VOIDP",
           u"GlobalGet: Return ptr to IM Globals (__imGlobal*)\n",
           u"This command will return the pointer to the imGlobal structure. \n") {
    // Hands out the address of the live record, not a snapshot: what is read through it changes
    // with the service.
    return reinterpret_cast<uintptr_t>(&imGlobal);
}

CP_COMMAND(shutdown, u"im\\Shutdown:VOID", u"Shutdown: Shutdown the service\n",
           u"This command will shutdown the service\n") {
    // Only sets the event and returns at once; the shutdown itself is up to whoever waits for it.
    // Unlike imShutdownRequest, it attaches no error code.
    imStopEventSet();
    return 0;
}

CP_COMMAND(version, u"im\\Version:VOID", u"Version: Display version\n",
           u"This command will display version information\n") {
    char16_t file[wsModuleFileNameChars] = {};
    char16_t product[wsModuleVersionChars] = {};
    // Both lookups must succeed before anything is printed. If either throws, the command shows
    // the fallback line instead of a half-filled version line.
    bool known = true;
    TRY {
        wsModuleFileNameGet(nullptr, file);
        wsModuleVersionGet(nullptr, product);
    } CATCH {
        known = false;
    } END
    if (known) piciPrintf(screen, u"%s Version %s, running from '%s'\n", imProductNameGet(), product, file);
    else _piciWrite(screen, u"??? Not available\n");
    return 0;
}

CP_COMMAND(setCacheMBFree, u"im\\SetCacheMBFree:VOID <MB:UINT32>",
           u"SetCacheMBFree: Set # MB to keep free on cache volume\n",
           u"This command will set the number of megabytes to\n", u"keep free on the cache volume.\n") {
    uint32_t megabytes = 0;
    cpArgGetUINT32(shell, u"MB", &megabytes);
    // A failure to read or store the setting is shown on the console and goes no further; the
    // command still returns 0.
    TRY {
        if (megabytes == 1) piciPrintf(screen, u"Value = %dMB\n", imCacheVolumeFreeMBGet());
        else imCacheVolumeFreeMBSet(megabytes);
    } CATCH {
        gseaErrorStringPrint(u"Error", CATCH_CODE, nullptr, screen);
    } END
    return 0;
}

CP_COMMAND(supportEmailAddress, u"im\\SupportEmailAddress:VOID",
           u"SupportEmailAddress: Display the email address of support\n",
           u"This command will display the configured email address of support\n",
           u"This is normally configured by the registry value 'Support Email Address'\n",
           u"and if not specified is defaulted.\n") {
    // The constant counts bytes, hence the division. The buffer must have this full size, because
    // imSupportEmailAddressGet clears all of it before reading.
    char16_t address[imSupportEmailAddressBytes / sizeof(char16_t)] = {};
    TRY {
        imSupportEmailAddressGet(address);
        piciPrintf(screen, u"Support email address = '%s'\n", address);
    } CATCH {
        gseaErrorStringPrint(u"Error", CATCH_CODE, nullptr, screen);
    } END
    return 0;
}

}  // namespace

// The command objects above are local to this file, so the console can reach them only through
// this registration. A new command needs its own line here; the registry commands are added by the
// last call.
void imCommandsRegister() {
    cpCommandRegister(globalGet);
    cpCommandRegister(shutdown);
    cpCommandRegister(version);
    cpCommandRegister(setCacheMBFree);
    cpCommandRegister(supportEmailAddress);
    imregCommandsRegister();
}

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

uintptr_t text(const char16_t* declaration) { return reinterpret_cast<uintptr_t>(declaration); }

void print(__piciScreenHandle screen, std::initializer_list<const char16_t*> lines) {
    for (const char16_t* line : lines) _piciWrite(screen, line);
}

// Every command answers all but Execute alike: its declaration and help.
uintptr_t describe(__piciScreenHandle screen, cpOperationEnum operation, const char16_t* syntax,
                   const char16_t* helpShort, std::initializer_list<const char16_t*> helpLong) {
    switch (operation) {
    case Syntax:
        return text(syntax);
    case HelpShort:
        print(screen, {helpShort});
        return 0;
    case HelpLong:
        print(screen, helpLong);
        return 0;
    default:
        return 0;
    }
}

uintptr_t globalGet(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle) {
    // The record's type is known to the console once imglobal.h is in
    // the type dictionary; until then the address goes out untyped.
    if (operation != Execute)
        return describe(screen, operation,
                        tsxrLookup(u"__imGlobal") ? u"im\\GlobalGet:__imGlobal*" : u"im\\GlobalGet:VOIDP",
                        u"GlobalGet: Return ptr to IM Globals (__imGlobal*)\n",
                        {u"This command will return the pointer to the imGlobal structure. \n"});
    return reinterpret_cast<uintptr_t>(&imGlobal);
}

uintptr_t shutdown(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle) {
    if (operation != Execute)
        return describe(screen, operation, u"im\\Shutdown:VOID",
                        u"Shutdown: Shutdown the service\n",
                        {u"This command will shutdown the service\n"});
    imStopEventSet();
    return 0;
}

uintptr_t version(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle) {
    if (operation != Execute)
        return describe(screen, operation, u"im\\Version:VOID",
                        u"Version: Display version\n",
                        {u"This command will display version information\n"});
    char16_t file[wsModuleFileNameChars] = {};
    char16_t product[wsModuleVersionChars] = {};
    bool known = true;
    TRY {
        wsModuleFileNameGet(nullptr, file);
        wsModuleVersionGet(nullptr, product);
    } CATCH {
        known = false;
    } END
    if (known) piciPrintf(screen, u"%s Version %s, running from '%s'\n", imProductNameGet(), product, file);
    else print(screen, {u"??? Not available\n"});
    return 0;
}

uintptr_t setCacheMBFree(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle shell) {
    if (operation != Execute)
        return describe(screen, operation, u"im\\SetCacheMBFree:VOID <MB:UINT32>",
                        u"SetCacheMBFree: Set # MB to keep free on cache volume\n",
                        {u"This command will set the number of megabytes to\n", u"keep free on the cache volume.\n"});
    uint32_t megabytes = 0;
    cpArgGetUINT32(shell, u"MB", &megabytes);
    TRY {
        if (megabytes == 1) piciPrintf(screen, u"Value = %dMB\n", imCacheVolumeFreeMBGet());
        else imCacheVolumeFreeMBSet(megabytes);
    } CATCH {
        gseaErrorStringPrint(u"Error", CATCH_CODE, nullptr, screen);
    } END
    return 0;
}

uintptr_t supportEmailAddress(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle) {
    if (operation != Execute)
        return describe(screen, operation, u"im\\SupportEmailAddress:VOID",
                        u"SupportEmailAddress: Display the email address of support\n",
                        {u"This command will display the configured email address of support\n",
                         u"This is normally configured by the registry value 'Support Email Address'\n",
                         u"and if not specified is defaulted.\n"});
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

void imCommandsRegister() {
    cpCommandRegister(globalGet);
    cpCommandRegister(shutdown);
    cpCommandRegister(version);
    cpCommandRegister(setCacheMBFree);
    cpCommandRegister(supportEmailAddress);
    imregCommandsRegister();
}

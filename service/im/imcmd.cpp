// The host console commands im\GlobalGet, im\Shutdown, im\Version,
// im\SetCacheMBFree and im\SupportEmailAddress.
#include <initializer_list>

#include "base/cp/cp.h"
#include "base/cp/tsxr.h"
#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "service/im/imglobal.h"
#include "service/im/imver.h"

namespace {

uintptr_t text(const char16_t* declaration) { return reinterpret_cast<uintptr_t>(declaration); }

void print(__piciScreenHandle screen, std::initializer_list<const char16_t*> lines) {
    for (const char16_t* line : lines) _piciWrite(screen, line);
}

uintptr_t globalGet(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle) {
    switch (operation) {
    case Syntax:
        // The record's type is known to the console once imglobal.h is in
        // the type dictionary; until then the address goes out untyped.
        return text(tsxrLookup(u"__imGlobal") ? u"im\\GlobalGet:__imGlobal*" : u"im\\GlobalGet:VOIDP");
    case HelpShort:
        print(screen, {u"GlobalGet: Return ptr to IM Globals (__imGlobal*)\n"});
        return 0;
    case HelpLong:
        print(screen, {u"This command will return the pointer to the imGlobal structure. \n"});
        return 0;
    case Execute:
        return reinterpret_cast<uintptr_t>(&imGlobal);
    default:
        return 0;
    }
}

uintptr_t shutdown(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle) {
    switch (operation) {
    case Syntax:
        return text(u"im\\Shutdown:VOID");
    case HelpShort:
        print(screen, {u"Shutdown: Shutdown the service\n"});
        return 0;
    case HelpLong:
        print(screen, {u"This command will shutdown the service\n"});
        return 0;
    case Execute:
        imStopEventSet();
        return 0;
    default:
        return 0;
    }
}

uintptr_t version(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle) {
    switch (operation) {
    case Syntax:
        return text(u"im\\Version:VOID");
    case HelpShort:
        print(screen, {u"Version: Display version\n"});
        return 0;
    case HelpLong:
        print(screen, {u"This command will display version information\n"});
        return 0;
    case Execute: {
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
    default:
        return 0;
    }
}

uintptr_t setCacheMBFree(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle shell) {
    switch (operation) {
    case Syntax:
        return text(u"im\\SetCacheMBFree:VOID <MB:UINT32>");
    case HelpShort:
        print(screen, {u"SetCacheMBFree: Set # MB to keep free on cache volume\n"});
        return 0;
    case HelpLong:
        print(screen, {u"This command will set the number of megabytes to\n", u"keep free on the cache volume.\n"});
        return 0;
    case Execute: {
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
    default:
        return 0;
    }
}

uintptr_t supportEmailAddress(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle) {
    switch (operation) {
    case Syntax:
        return text(u"im\\SupportEmailAddress:VOID");
    case HelpShort:
        print(screen, {u"SupportEmailAddress: Display the email address of support\n"});
        return 0;
    case HelpLong:
        print(screen, {u"This command will display the configured email address of support\n",
                       u"This is normally configured by the registry value 'Support Email Address'\n",
                       u"and if not specified is defaulted.\n"});
        return 0;
    case Execute: {
        char16_t address[imSupportEmailAddressBytes / sizeof(char16_t)] = {};
        TRY {
            imSupportEmailAddressGet(address);
            piciPrintf(screen, u"Support email address = '%s'\n", address);
        } CATCH {
            gseaErrorStringPrint(u"Error", CATCH_CODE, nullptr, screen);
        } END
        return 0;
    }
    default:
        return 0;
    }
}

}  // namespace

void imCommandsRegister() {
    cpCommandRegister(globalGet);
    cpCommandRegister(shutdown);
    cpCommandRegister(version);
    cpCommandRegister(setCacheMBFree);
    cpCommandRegister(supportEmailAddress);
}

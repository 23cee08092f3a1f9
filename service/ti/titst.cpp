// The module's console commands (group "ti"): the module state, the
// administration sessions and their open scans.
#include "base/cp/cp.h"
#include "service/ti/ti_internal.h"

namespace {

CP_COMMAND(cmdGlobalGet, u"ti\\GlobalGet:__tiGlobalInfo *", u"GlobalGet: Return ptr to ti Globals\n",
           u"This command will return the pointer to the __tiGlobals structure. \n") {
    return reinterpret_cast<uintptr_t>(&__tiGlobal);
}

CP_COMMAND(cmdClientDisplay, u"ti\\ClientDisplay:VOID", u"ClientDisplay: Displays info about UI clients\n",
           u"This test command will display information about UI clients.\n") {
    std::lock_guard lock(__tiGlobal.MutexClientNotify);
    if (__tiGlobal.ListClientNotify.empty()) piciPrintf(screen, u"<No clients>\n");
    for (const __tiClientState* r : __tiGlobal.ListClientNotify)
        piciPrintf(screen, u"CliSta %x, csHandle %x%s%s\n", tiAddr(r), tiAddr(r->csHandle),
                   r->bInvalidCSHandle ? u" (invalid)" : u"", r->ListOpenLibs.empty() ? u"" : u" (open tape libraries)");
    return 0;
}

CP_COMMAND(cmdClientScanDisplay, u"ti\\ClientScanDisplay:VOID", u"ClientScanDisplay: Displays all open scan handles\n",
           u"This test command will display the open scan handles for each client.\n") {
    uint32_t total = 0;
    {
        std::lock_guard lock(__tiGlobal.MutexClientNotify);
        for (__tiClientState* r : __tiGlobal.ListClientNotify) total += tiClientScanHandlesDisplay(screen, r);
    }
    if (total)
        piciPrintf(screen, u"Total: %ld sfFindHandles are open\n", total);
    else
        piciPrintf(screen, u"No Scan handles are open\n");
    return 0;
}

}  // namespace

void tiCommandRegister() {
    cpCommandRegister(cmdGlobalGet);
    cpCommandRegister(cmdClientDisplay);
    cpCommandRegister(cmdClientScanDisplay);
}

// The module's console commands (group "ti"): the module state, the
// administration sessions and their open scans.
#include <cstring>

#include "base/cp/cp.h"
#include "base/cp/tsxr.h"
#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "service/ti/ti_internal.h"

namespace {

// The record's type is known to the console once ti_internal.h is in the
// type dictionary; without it the address goes out untyped.
uintptr_t cmdGlobalGet(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle) {
    // Any operation other than Execute only asks for the description. The type is looked up each
    // time, so the answer changes once the dictionary knows __tiGlobalInfo.
    if (operation != Execute)
        return cpCommandDescribe(screen, operation,
                                 tsxrLookup(u"__tiGlobalInfo") ? u"ti\\GlobalGet:__tiGlobalInfo *" : u"ti\\GlobalGet:VOIDP",
                                 u"GlobalGet: Return ptr to ti Globals\n",
                                 {u"This command will return the pointer to the __tiGlobals structure. \n"});
    // The address itself is the command's result, and it points at the live state, not a copy.
    return reinterpret_cast<uintptr_t>(&__tiGlobal);
}

CP_COMMAND(cmdJobNotify, u"ti\\JobNotify:void <JobID:KRecJobDescriptor *> <State:KRecjcJobState>",
           u"JobNotify: Notify TI that a job has changed state\n",
           u"This command will notify TI that a job has changed state\n") {
    void* job = nullptr;
    uint32_t state = 0;
    // The size of the descriptor goes along with the request for the address, as that many bytes
    // are copied from it below. If either argument cannot be read, the command ends without
    // notifying.
    if (!cpArgGetAddress(shell, u"JobID", sizeof(KRecJobDescriptorStruct), nullptr, u"a job identity", &job)) return 0;
    if (!cpArgGetUINT32(shell, u"State", &state)) return 0;
    // The descriptor is copied into a local first, and an error thrown on the way is printed on
    // the screen instead of leaving the command.
    TRY {
        KRecJobDescriptorStruct id{};
        std::memcpy(&id, job, sizeof id);
        tiJobStateNotify(&id, state);
    } CATCH {
        gseaErrorStringPrint(u"Error thrown: ", CATCH_CODE, nullptr, screen);
    } END
    return 0;
}

CP_COMMAND(cmdClientDisplay, u"ti\\ClientDisplay:VOID", u"ClientDisplay: Displays info about UI clients\n",
           u"This test command will display information about UI clients.\n") {
    // Held until the last line is printed, so no record leaves the list while its fields are read.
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
        // The lock covers only the walk over the clients; the total is a local and is printed
        // after it is released.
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

// A command defined above can be used at the console only once it is registered here, so a new one
// needs its own line.
void tiCommandRegister() {
    cpCommandRegister(cmdGlobalGet);
    cpCommandRegister(cmdJobNotify);
    cpCommandRegister(cmdClientDisplay);
    cpCommandRegister(cmdClientScanDisplay);
}

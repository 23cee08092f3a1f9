// The "pmmom\\" console commands: the module's globals and the size of
// each Holdfast store task's modified-object list.
#include "base/cp/cp.h"
#include "base/cp/tsxr.h"
#include "base/gs/gsfr.h"
#include "base/pi/pie.h"
#include "service/pm/mom/pmmom_internal.h"

namespace {

// Gives the console two commands that inspect the modified-object manager and change none of its
// lists. One returns the address of the module's globals; the other walks the live Holdfast
// specifications and prints one line per selected task with the length of its list, not the
// entries themselves. Both become available through the registration function at the end.
CP_COMMAND(cmdGlobalsGet,
           tsxrLookup(u"__pmmomGlobalStruct") ? u"pmmom\\GlobalsGet:struct __pmmomGlobalStruct *"
                                              : u"pmmom\\GlobalsGet:VOIDP",
           u"GlobalsGet: Returns a pointer to the pm mom globals.\n",
           u"This function will return a pointer to the pmmom globals.\n") {
    return reinterpret_cast<uintptr_t>(&__pmmomGlobal);
}

// The task identity's address is only compared with those of the live
// specifications, never read.
CP_COMMAND(cmdDumpMOL, u"pmmom\\DumpMOL [<TaskID:KRtmTaskID>]",
           u"pmmom\\DumpMOL: Display all the MOL entries in the given Task\n",
           u"DumpMOL: this function will display all entries in the MOL.  If a\n",
           u"TaskID is provided then only the MOL for thast Task will be listed\n") {
    // Stays null when no TaskID argument was given, which selects the listing of all tasks but
    // restores.
    void* wanted = nullptr;
    if (__cpasArgLastIndex(shell, u"TaskID", u"" __FILE__, __LINE__) >= 0) cpArgGetVOIDP(shell, u"TaskID", &wanted);
    bool listed = false;
    __tmpmFindHandle find = tmpmPolicyFindOpen(KRtmTaskTypeDS);
    TRY {
        for (__tmpmPolicySpec s = tmpmPolicyFindFirst(find); s; s = tmpmPolicyFindNext(find)) {
            // A given TaskID is matched by address before the job type is looked at, so a restore
            // task can still be picked explicitly.
            if (wanted ? static_cast<void*>(&s->TaskParams.TaskID) != wanted
                       : s->TaskParams.Parameters.jobtype == KRecjcRestoreType)
                continue;
            __pmmomTaskMemory* m = __pmmomMemoryOf(s);
            uint32_t count = 0;
            // A task that is not initialized or keeps no list still gets its line, with a count of
            // 0.
            if (m->Initialized && __pmmomKeepsList(s)) {
                // Held for the whole walk, since each step starts from the element before it, and
                // released before printing.
                std::lock_guard taskLock(m->Locks->TaskMutex);
                for (__pmmomMOLElement* e = __pmmomMOLScanFirst(m); e; e = __pmmomMOLScanNext(e, m)) ++count;
            }
            piciPrintf(screen, u"Found %u entries in the MOL for TaskID = %x - %s \n", count,
                       uintptr_t(&s->TaskParams.TaskID), tmpmPolicyNameGet(s));
            listed = true;
        }
    } CATCH {
        tmpmPolicyFindClose(find);
        THROW_LAST;
    } END
    tmpmPolicyFindClose(find);
    // Also the answer when the given TaskID matches none of the tasks walked.
    if (!listed) piciPrintf(screen, u"No policies found\n");
    return 0;
}

}  // namespace

void pmmomCommandRegister() {
    cpCommandRegister(cmdGlobalsGet);
    cpCommandRegister(cmdDumpMOL);
}

// The policy job manager's console commands. Each runs its call in a
// frame of its own and prints a failure as "Error Thrown".
#include "base/cp/cp.h"
#include "base/cp/tsxr.h"
#include "service/js/jspm_internal.h"
#include "service/ps/ps.h"

namespace {

// Runs `f` in a frame of its own; a failure is printed, never passed on.
template <class F>
uintptr_t guarded(__piciScreenHandle screen, F&& f) {
    TRY {
        f();
    } CATCH {
        gseaErrorStringPrint(u"Error Thrown", CATCH_CODE, nullptr, screen);
    } END
    return 0;
}

// The policy identity; an unreadable argument ends the command without
// output of its own.
bool idArg(__cpHandle shell, uint32_t* idPolicy) { return cpArgGetUINT32(shell, u"idPolicy", idPolicy); }

// The record's type is known to the console once its header is in the
// type dictionary; until then the address goes out untyped.
CP_COMMAND(cmdGlobalGet, tsxrLookup(u"__jspmGlobal") ? u"jspm\\GlobalGet:__jspmGlobal*" : u"jspm\\GlobalGet:VOIDP", u"GlobalGet: Return ptr to jspm Globals\n",
           u"This command will return the pointer to the __jspmGlobal structure. \n") {
    return reinterpret_cast<uintptr_t>(&__jspmGlobal);
}

CP_COMMAND(cmdPolicySched, u"jspm\\PolicySched:VOID <idPolicy:UINT32>", u"PolicySched: Schedule a policy\n",
           u"This command will schedule a policy\n") {
    uint32_t idPolicy = 0;
    if (!idArg(shell, &idPolicy)) return 0;
    if (idPolicy == 0) {
        piciPrintf(screen, u"--> idPolicy must be non-zero\n");
        return 0;
    }
    return guarded(screen, [&] {
        KRpsPolicyStruct policy;
        psPolicyLookup(idPolicy, &policy);
        jspmPolicySched(&policy, 0);
    });
}

CP_COMMAND(cmdPolicyUnsched, u"jspm\\PolicyUnsched:VOID <idPolicy:UINT32>", u"PolicyUnsched: Unschedule a policy\n",
           u"This command will unschedule a policy\n") {
    uint32_t idPolicy = 0;
    if (!idArg(shell, &idPolicy)) return 0;
    return guarded(screen, [&] {
        // Unscheduling a policy job services do not hold does nothing; one
        // that does not exist at all is a mistyped number, and says so.
        bool held = false;
        {
            jspm::Lock lock(__jspmGlobal.MutexListPolicies);
            held = __jspmPolicyInfoFind(idPolicy) != nullptr;
        }
        if (!held) {
            KRpsPolicyStruct policy;
            psPolicyLookup(idPolicy, &policy);
        }
        jspmPolicyUnsched(idPolicy);
    });
}

CP_COMMAND(cmdPolicyRunNow, u"jspm\\PolicyRunNow:VOID <idPolicy:UINT32>", u"PolicyRunNow: Run a policy now\n",
           u"This command will run the policy now\n", u"The policy must be scheduled already unless\n",
           u"it is a standin policy.\n") {
    uint32_t idPolicy = 0;
    if (!idArg(shell, &idPolicy)) return 0;
    return guarded(screen, [&] { jspmPolicyRunNow(idPolicy); });
}

CP_COMMAND(cmdPolicyListDisplay, u"jspm\\PolicyListDisplay:VOID",
           u"PolicyListDisplay: Display current list of scheduled policies\n",
           u"This command will display on the PICI screen\n",
           u"the list of scheduled policies in Job Services, Policy Manager\n") {
    return guarded(screen, [&] { jspmPolicyListDisplay(screen); });
}

CP_COMMAND(cmdDirectJobListDisplay, u"jspm\\DirectJobListDisplay:VOID",
           u"DirectJobListDisplay: Display current list of direct jobs\n",
           u"This command will display on the PICI screen\n",
           u"the list of direct jobs (not started from policy) in Job Services, Policy Manager\n") {
    return guarded(screen, [&] { jspmDirectJobListDisplay(screen); });
}

CP_COMMAND(cmdRestartAllProtects, u"jspm\\RestartAllProtects:VOID <Server:CHARPZ>",
           u"RestartAllProtects: Restart all jobs from a server\n",
           u"This command will restart all protection jobs from a server\n") {
    char16_t server[128] = {};
    if (!cpArgGetCHARPZ(shell, u"Server", server, 128)) return 0;
    return guarded(screen, [&] { jspmRestartAllProtects(server); });
}

CP_COMMAND(cmdClearedJobsDisplay, u"jspm\\ClearedJobsDisplay:VOID", u"ClearedJobsDisplay: Display list of cleared jobs\n",
           u"This command will display the list of cleared jobs\n", u"A job gets on the list when ???\n",
           u"and is removed when its csHandle disconnects\n") {
    return guarded(screen, [&] { jspmClearedJobsDisplay(screen); });
}

}  // namespace

void jspmCommandRegister() {
    for (cpCallback command : {cmdGlobalGet, cmdPolicySched, cmdPolicyUnsched, cmdPolicyRunNow, cmdPolicyListDisplay,
                               cmdDirectJobListDisplay, cmdRestartAllProtects, cmdClearedJobsDisplay})
        __cpcdCommandRegister(nullptr, command, CommandCallback, nullptr, u"js\\jspmtst", __LINE__);
}

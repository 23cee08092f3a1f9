// A test build of the service (krsvc_jscheck) whose scheduler commands are
// replaced by two that drive the policy job manager's restart check step by
// step (the product runs it every MSBetweenRestartChecks milliseconds):
//   jstest\RestartCheck        runs one restart check now
//                              -> "check done" | the error
//   jstest\SessionEnd POLICY   ends the session on which the policy's job
//                              was started at its source, as a lost
//                              connection does -> "ended" | "no session"
// jssm\GlobalGet is not in this build.
#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "service/cs/cssession.h"
#include "service/js/jspm_internal.h"
#include "service/js/jssm.h"

namespace {

CP_COMMAND(cmdRestartCheck, u"jstest\\RestartCheck:VOID", u"RestartCheck: Runs one restart check now\n",
           u"The policy job manager asks the sources how their jobs ended\n", u"and restarts those that should run.\n") {
    TRY {
        _jspmNotifyRestartCheck();
        piciPrintf(screen, u"check done\n");
    } CATCH {
        gseaErrorStringPrint(u"Error thrown: ", CATCH_CODE, nullptr, screen);
    } END
    return 0;
}

CP_COMMAND(cmdSessionEnd, u"jstest\\SessionEnd:VOID <idPolicy:UINT32>",
           u"SessionEnd: Ends the session of a policy's remote job\n",
           u"The session on which the job was started at its source ends\n", u"as if its connection were lost.\n") {
    uint32_t idPolicy = 0;
    if (!cpArgGetUINT32(shell, u"idPolicy", &idPolicy)) return 0;
    KRcsHandle session = nullptr;
    {
        jspm::Lock lock(__jspmGlobal.MutexListPolicies);
        const __jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(idPolicy);
        if (e && e->pRI && e->pRI->csHandle && csHandleReference(e->pRI->csHandle, u"jstest SessionEnd"))
            session = e->pRI->csHandle;
    }
    if (!session) {
        piciPrintf(screen, u"no session\n");
        return 0;
    }
    // The manager's own session-end clean-up takes its mutex: not held here.
    csHandleInvalidateEx(session, FALSE, u"jstest SessionEnd");
    csHandleDereference(session, u"jstest SessionEnd");
    piciPrintf(screen, u"ended\n");
    return 0;
}

}  // namespace

void jssmCommandRegister() {
    cpCommandRegister(cmdRestartCheck);
    cpCommandRegister(cmdSessionEnd);
}

// Job services, policy job manager, seam: each entry records its call
// ("name" and the identities it was given) and may be made to fail.
#include <cstdio>
#include <string>

#include "service/im/imseam.h"
#include "service/js/jspm.h"

namespace {

void record(const char* name, uint32_t id) { imSeamCall(std::string(name) + " " + std::to_string(id)); }

}  // namespace

void jspmPolicySched(const KRpsPolicyStruct* policy, pidtTime lastJobTime) {
    imSeamCall("jspmPolicySched " + std::to_string(policy->idPolicy) + " " + std::to_string(lastJobTime));
}
void jspmPolicyUnsched(uint32_t idPolicy) { record("jspmPolicyUnsched", idPolicy); }
void jspmPolicyDeleteNotify(uint32_t idPolicy) { record("jspmPolicyDeleteNotify", idPolicy); }
void jspmPolicyCleanupAll() { imSeamCall("jspmPolicyCleanupAll"); }
void jspmNotifyPolicyModify(const KRpsPolicyStruct* policy) { record("jspmNotifyPolicyModify", policy->idPolicy); }
void jspmNotifyPolicyEnable(const KRpsPolicyStruct* policy) { record("jspmNotifyPolicyEnable", policy->idPolicy); }
void jspmNotifyPolicyJobTypeChange(const KRpsPolicyStruct* policy) {
    record("jspmNotifyPolicyJobTypeChange", policy->idPolicy);
}
void jspmNotifyPolicyJobParameterChange(const KRpsPolicyStruct* policy) {
    record("jspmNotifyPolicyJobParameterChange", policy->idPolicy);
}
void jspmPolicyGroupRestart(uint32_t count, const uint32_t* idPolicies) {
    std::string call = "jspmPolicyGroupRestart " + std::to_string(count);
    for (uint32_t i = 0; i < count; ++i) call += " " + std::to_string(idPolicies[i]);
    imSeamCall(call);
}
void jspmNotifyPPVolumeMappingsChange(uint32_t idPP) { record("jspmNotifyPPVolumeMappingsChange", idPP); }
void jspmPolicyRunNow(uint32_t idPolicy) { record("jspmPolicyRunNow", idPolicy); }
void jspmNotifyJobComplete(const KRecJobDescriptorStruct* job, BOOLEAN bCanceled) {
    char text[48];
    std::snprintf(text, sizeof text, "%x-%s %d", job->jobID, job->jobRole ? "Src" : "Dest", bCanceled ? 1 : 0);
    imSeamCall(std::string("jspmNotifyJobComplete ") + text);
}

void jspmNotifyDestJobCompleted(uint32_t idPolicy) {
    imSeamCall("jspmNotifyDestJobCompleted " + std::to_string(idPolicy));
}

void jspmNotifyDestJobCanceled(uint32_t idPolicy) {
    imSeamCall("jspmNotifyDestJobCanceled " + std::to_string(idPolicy));
}

void jspmNotifyScheduleTransition(uint32_t idSched, BOOLEAN on) {
    imSeamCall("jspmNotifyScheduleTransition " + std::to_string(idSched) + " " + (on ? "1" : "0"));
}

void _jspmNotifyRestartCheck() { imSeamCall("_jspmNotifyRestartCheck"); }

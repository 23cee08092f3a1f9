// Job services, policy job manager, seam for the tests of the modules that
// call it (policy services, job control, the task manager): each entry
// records its call ("name" and the identities it was given) and may be
// made to fail. The definitions are weak: where the manager itself is
// linked (the service, its own tests) its definitions take their place.
#include <cstdio>
#include <string>

#include "platform/text/krtext.h"
#include "service/im/imseam.h"
#include "service/js/jspm.h"

namespace {

// Joins the name and the decimal identity with one space into a single string, so identity 7 under
// "jspmPolicyUnsched" is handed on as "jspmPolicyUnsched 7". Changing the separator or the number
// base changes the text of every entry that goes through here.
void record(const char* name, uint32_t id) { imSeamCall(std::string(name) + " " + std::to_string(id)); }

}  // namespace

// The policy is read without a null check, so callers must pass a real record. Only its identity
// and the time reach the call text: policy 7 with no earlier job event gives "jspmPolicySched 7
// 0".
__attribute__((weak)) void jspmPolicySched(const KRpsPolicyStruct* policy, pidtTime lastJobTime) {
    imSeamCall("jspmPolicySched " + std::to_string(policy->idPolicy) + " " + std::to_string(lastJobTime));
}
__attribute__((weak)) void jspmPolicyUnsched(uint32_t idPolicy) { record("jspmPolicyUnsched", idPolicy); }
__attribute__((weak)) void jspmPolicyDeleteNotify(uint32_t idPolicy) { record("jspmPolicyDeleteNotify", idPolicy); }
__attribute__((weak)) void jspmPolicyCleanupAll() { imSeamCall("jspmPolicyCleanupAll"); }
__attribute__((weak)) void jspmNotifyPolicyModify(const KRpsPolicyStruct* policy) { record("jspmNotifyPolicyModify", policy->idPolicy); }
// Only the identity is recorded, so the call text is the same whether the record's Flags enable or
// disable the policy.
__attribute__((weak)) void jspmNotifyPolicyEnable(const KRpsPolicyStruct* policy) { record("jspmNotifyPolicyEnable", policy->idPolicy); }
__attribute__((weak)) void jspmNotifyPolicyJobTypeChange(const KRpsPolicyStruct* policy) {
    record("jspmNotifyPolicyJobTypeChange", policy->idPolicy);
}
__attribute__((weak)) void jspmNotifyPolicyJobParameterChange(const KRpsPolicyStruct* policy) {
    record("jspmNotifyPolicyJobParameterChange", policy->idPolicy);
}
// The count comes first, then the identities in the caller's order: {3, 5} gives
// "jspmPolicyGroupRestart 2 3 5". With a count of 0 the array is never read.
__attribute__((weak)) void jspmPolicyGroupRestart(uint32_t count, const uint32_t* idPolicies) {
    std::string call = "jspmPolicyGroupRestart " + std::to_string(count);
    for (uint32_t i = 0; i < count; ++i) call += " " + std::to_string(idPolicies[i]);
    imSeamCall(call);
}
__attribute__((weak)) void jspmNotifyPPVolumeMappingsChange(uint32_t idPP) { record("jspmNotifyPPVolumeMappingsChange", idPP); }
__attribute__((weak)) void jspmPolicyRunNow(uint32_t idPolicy) { record("jspmPolicyRunNow", idPolicy); }
// The rule set may be null: it only decides whether " rules" is appended, and its contents are not
// recorded. `params` is dereferenced and must not be null. An empty destination still keeps its
// separator, which leaves two spaces after the entry's name.
__attribute__((weak)) void jspmDirectJobStart(const char16_t* dest, const char16_t* connectString,
                                              const char16_t* jobName, const KRpsJobParamsStruct* params,
                                              const KRoqRulesetStruct* rules) {
    imSeamCall("jspmDirectJobStart " + kr::toOs(dest) + " " + kr::toOs(connectString) + " " + kr::toOs(jobName) +
               " " + std::to_string(params->jobtype) + (rules ? " rules" : ""));
}
__attribute__((weak)) void jspmRestartAllProtects(const char16_t* sourceName) {
    imSeamCall("jspmRestartAllProtects " + kr::toOs(sourceName));
}
__attribute__((weak)) void jspmNotifyJobComplete(const KRecJobDescriptorStruct* job, BOOLEAN bCanceled) {
    char text[48];
    // The job identity is written in hexadecimal, unlike the decimal identities elsewhere: job 42
    // with a nonzero role, ended cancelled, gives "2a-Src 1". At most 8 digits plus the suffixes
    // fit well within the 48 characters.
    std::snprintf(text, sizeof text, "%x-%s %d", job->jobID, job->jobRole ? "Src" : "Dest", bCanceled ? 1 : 0);
    imSeamCall(std::string("jspmNotifyJobComplete ") + text);
}

__attribute__((weak)) void jspmNotifyDestJobCompleted(uint32_t idPolicy) {
    imSeamCall("jspmNotifyDestJobCompleted " + std::to_string(idPolicy));
}

__attribute__((weak)) void jspmNotifyDestJobCanceled(uint32_t idPolicy) {
    imSeamCall("jspmNotifyDestJobCanceled " + std::to_string(idPolicy));
}

__attribute__((weak)) void jspmNotifyScheduleTransition(uint32_t idSched, BOOLEAN on) {
    // Any nonzero `on` is recorded as 1, so the text does not depend on which true value the
    // caller used.
    imSeamCall("jspmNotifyScheduleTransition " + std::to_string(idSched) + " " + (on ? "1" : "0"));
}

__attribute__((weak)) void _jspmNotifyRestartCheck() { imSeamCall("_jspmNotifyRestartCheck"); }

// In use when the test set the value "jspmVolumeInUse" to 1.
__attribute__((weak)) BOOLEAN jspmVolumeInUse(const char16_t* sourceName, const char16_t* volumeName) {
    // The query is recorded whatever the answer. An empty volume name leaves a trailing space in
    // the text.
    imSeamCall("jspmVolumeInUse " + kr::toOs(sourceName) + " " + kr::toOs(volumeName));
    return imSeamValueGet("jspmVolumeInUse", 0) ? TRUE : FALSE;
}

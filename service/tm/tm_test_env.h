// Test support of the tasks: active job records of job halves, made by job
// control (jobCreate) or by hand (jobMake, for tests without job control),
// and their task identities.
#pragma once

#include <memory>

#include "base/pi/pim.h"
#include "platform/text/krtext.h"
#include "service/ec/jc/ecjc_test_env.h"
#include "service/tm/tm.h"

namespace tmtest {

struct JobFree {
    void operator()(ecjcActiveJobDescriptor j) const {
        oqRulesetFree(j->Ruleset, FALSE);
        pimFree(j->pPrivateJobState);
        delete j;
    }
};
using Job = std::unique_ptr<ecjcActiveJobDescriptorStruct, JobFree>;

// Half `jobID` from SOURCE to `destName` (a job from SOURCE to SOURCE
// replicates itself), with one rule C:\DATA\*.
// Policy 0 is no policy: a destination half then belongs to no pair, and
// no policy is looked up; any other policy must exist.
inline void jobFill(ecjcActiveJobDescriptor j, uint32_t type, BOOLEAN source, uint32_t policy, uint32_t destStore,
                    uint32_t flags, const char16_t* destName) {
    __ecjcJobDescriptor& h = j->jobHistDescriptor;
    h.jobParams.jobtype = type;
    if (KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&h.jobParams)) {
        common->DestStore = destStore;
        common->Flags = flags;
    }
    kr::u16copy(h.jobName, 260, u"Job name");
    kr::u16copy(h.sourceName, 128, u"SOURCE");
    kr::u16copy(h.destName, 128, destName);
    j->bSource = source;
    j->jobInstance = 1;
    j->PolicyID = policy;
    j->pPrivateJobState = pimCalloc(1, 48);
    static_cast<uint8_t*>(j->pPrivateJobState)[0] = 42;
    KRoqRule rule = oqRuleCreate(u"C:\\DATA\\*", oqRuleSubdirectories);
    auto* array = static_cast<KRoqRuleArray>(pimCalloc(1, sizeof(KRoqRuleArrayStruct)));
    array->nRules = 1;
    array->RuleArray[0] = rule;
    j->Ruleset = static_cast<KRoqRuleset>(pimCalloc(1, sizeof(KRoqRulesetStruct)));
    j->Ruleset->nRuleArrays = 1;
    j->Ruleset->ppRuleArrays = static_cast<KRoqRuleArray*>(pimCalloc(1, sizeof(KRoqRuleArray)));
    j->Ruleset->ppRuleArrays[0] = array;
}

// A record made by hand, outside job control's list (descRefCount 1).
inline Job jobMake(uint32_t type, BOOLEAN source, uint32_t jobID, uint32_t policy = 7, uint32_t destStore = sfNTFileStore,
                   uint32_t flags = 0, const char16_t* destName = u"TARGET") {
    Job j(new ecjcActiveJobDescriptorStruct{});
    j->jobHistDescriptor.jobDesc = {0x0A0B0C0D, 0x5F000000, jobID, source ? 0u : 1u};
    j->descRefCount = 1;
    jobFill(j.get(), type, source, policy, destStore, flags, destName);
    return j;
}

// A record made by job control (which must run), locked by the test.
inline ecjctest::Record jobCreate(uint32_t type, BOOLEAN source, uint32_t jobID, uint32_t policy = 7,
                                  uint32_t destStore = sfNTFileStore, uint32_t flags = 0,
                                  const char16_t* destName = u"TARGET") {
    const KRecJobDescriptorStruct id{0x0A0B0C0D, 0x5F000000, jobID, source ? 1u : 0u};
    ecjctest::Record j(__ecjcActiveJobCreate(&id, nullptr, nullptr, policy));
    jobFill(j.get(), type, source, policy, destStore, flags, destName);
    return j;
}

inline KRtmTaskIDStruct idOf(const ecjcActiveJobDescriptorStruct* j) {
    KRtmTaskIDStruct id;
    tmTaskIDFromJobDescriptor(&j->jobHistDescriptor.jobDesc, j->jobInstance, &id);
    return id;
}
template <class P>
auto idOf(const P& j) -> decltype(j.get(), KRtmTaskIDStruct{}) {
    return idOf(j.get());
}

}  // namespace tmtest

// Test support: policy services on the record database of a test root,
// and policies made with the identities a test names.
#pragma once

#include <string>

#include "service/ds/dm/dsdm.h"
#include "service/ds/dm/dsdm_test_env.h"
#include "service/im/imseam.h"
#include "service/ps/ps.h"
#include "service/ps/ps_internal.h"

namespace pstest {

// The record database's folders in the root's registry, the record
// database and policy services started (the base library runs).
inline void start(const std::string& root) {
    dsdmtest::foldersSet(root);
    dsdmInitialize();
    psInitialize();
}

inline void stop() {
    psDeinitialize();
    dsdmDeinitialize();
}

// A policy of pair `idPP` with identity `id` (greater than every identity
// handed out so far): the numbers in between are taken first.
inline void policyMake(uint32_t id, uint32_t jobtype, uint32_t destStore, uint32_t idPP = psNoPP) {
    // The dataset's counter holds the last number handed out.
    while (dsdmDatasetReadLock(__psGlobal.hdsPol) + 1 < id) psPolicyUniqueNumberGet();
    KRpsPolicyStruct p{};
    p.idPP = idPP;
    const std::u16string name = u"Policy " + std::u16string(1, char16_t(u'0' + id % 10));
    for (size_t i = 0; i < name.size(); ++i) p.PolicyName[i] = name[i];
    p.JobParams.jobtype = jobtype;
    if (KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&p.JobParams)) common->DestStore = destStore;
    psPolicyCreate(u"test", &p, nullptr);
}

}  // namespace pstest

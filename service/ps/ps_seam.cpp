// Policy services, seam: no policy database yet.
#include <cstring>
#include <map>
#include <mutex>

#include "service/im/imseam.h"
#include "service/ps/ps.h"

namespace {
std::mutex registeredMutex;
std::map<uint32_t, KRpsPolicyStruct>& registered() {
    static std::map<uint32_t, KRpsPolicyStruct> all;
    return all;
}
}  // namespace

// An identity nobody registered gives an all-zero policy rather than an error, so a caller sees a
// miss only in the contents.
void psPolicyLookup(uint32_t policyID, KRpsPolicy policy) {
    imSeamCall("psPolicyLookup " + std::to_string(policyID));
    std::lock_guard lock(registeredMutex);
    auto it = registered().find(policyID);
    if (it != registered().end())
        *policy = it->second;
    else
        std::memset(policy, 0, sizeof *policy);
}

// A null policy empties the whole map; registering an idPolicy again replaces its earlier entry.
void psPolicyRegister(const KRpsPolicyStruct* policy) {
    std::lock_guard lock(registeredMutex);
    if (policy)
        registered()[policy->idPolicy] = *policy;
    else
        registered().clear();
}

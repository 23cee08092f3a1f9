// Test support of status management: what a job's (or the server's)
// running statuses in the status log are.
#pragma once

#include <cstdint>
#include <vector>

#include "base/krle.h"
#include "service/ec/sm/ecsm.h"

namespace ecsmtest {

// The codes of the running statuses of the job (null: the server),
// oldest first per status ID.
inline std::vector<uint32_t> runningCodes(const KRecJobDescriptorStruct* job) {
    std::vector<uint8_t> buffer(16384);
    uint32_t bytes = 0;
    ecsmRunningGet(job, FALSE, static_cast<uint32_t>(buffer.size()), &bytes, buffer.data());
    std::vector<uint32_t> codes;
    for (uint32_t at = 0, size = 0; at + 20 <= bytes && (size = kr::le::get32(&buffer[at])) >= 20; at += size)
        codes.push_back(kr::le::get32(&buffer[at + 8]));
    return codes;
}

}  // namespace ecsmtest

// Status management, seam: the running statuses of jobs.
#include <algorithm>
#include <cstring>

#include "service/ec/sm/ecsm.h"
#include "service/im/imseam.h"

// Stands in for the running list: notes which variant was asked for, then answers with a
// configured number of zero bytes, at most `size`.
void ecsmRunningGet(const void*, BOOLEAN mainOnly, uint32_t size, uint32_t* bytes, void* buffer) {
    imSeamCall(mainOnly ? "ecsmRunningGet main" : "ecsmRunningGet all");
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(imSeamValueGet("ecsmRunningGet", 0), size));
    std::memset(buffer, 0, n);
    *bytes = n;
}

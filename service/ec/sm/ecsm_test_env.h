// Test support of status management: what a job's (or the server's)
// running and stored statuses in the status log are.
#pragma once

#include <cstdint>
#include <vector>

#include "base/krle.h"
#include "base/pi/pie.h"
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

// The codes of the stored statuses of the job (null: the server), newest
// first; throws as the enumeration does (no log of the job: 0x9024210A).
inline std::vector<uint32_t> storedCodes(const KRecJobDescriptorStruct* job) {
    std::vector<uint32_t> codes;
    __ecsmFindHandle f = ecsmStatusFindOpen(job);
    std::vector<uint8_t> buffer(4096);
    uint32_t size = 0;
    TRY {
        for (BOOLEAN more = ecsmStatusFindFirst(f, 4096, &size, buffer.data()); more;
             more = ecsmStatusFindNext(f, 4096, &size, buffer.data()))
            codes.push_back(kr::le::get32(&buffer[8]));
    } CATCH {
        ecsmStatusFindClose(f);
        THROW_LAST;
    } END
    ecsmStatusFindClose(f);
    return codes;
}

}  // namespace ecsmtest

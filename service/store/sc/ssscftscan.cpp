// Fast Object Transfer: the record scan, on its own so that the
// file-transfer channel's receiver can use it without the queue.
#include "base/krle.h"
#include "service/store/sc/ssscft.h"

BOOLEAN ssscftFOTObjectScan(const void* buffer, uint32_t length) {
    const auto* b = static_cast<const uint8_t*>(buffer);
    uint64_t at = 0;
    while (at + ssscftRecordHead <= length) {
        const uint32_t type = kr::le::get32(b + at);
        const uint64_t size = ssscftRecordHead + uint64_t{kr::le::get32(b + at + 8)} + kr::le::get32(b + at + 4);
        if (type == 9) return TRUE;
        if (type == 8) at += ssscftRecordHead;
        else if (type >= 1 && type <= 4) at += size;
        else return FALSE;
    }
    return FALSE;
}

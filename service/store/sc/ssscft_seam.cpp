// Fast Object Transfer, seam.
#include "base/krle.h"
#include "platform/text/krtext.h"
#include "service/im/imseam.h"
#include "service/store/sc/ssscft.h"

// Only the flag changes and the call is logged; the queue and the mutexes are left untouched.
void _ssscftTaskMemInitialize(_ssscftTaskMemory* memory) {
    imSeamCall("_ssscftTaskMemInitialize");
    memory->Initialized = TRUE;
}
void _ssscftTaskMemDeinitialize(_ssscftTaskMemory* memory) {
    imSeamCall("_ssscftTaskMemDeinitialize");
    memory->Initialized = FALSE;
}
// Finds no completed entry; the log keeps the identity asked for.
_ssscftFOTEntryStruct* ssscftCompletedEntryFind(__tmpmPolicySpecStruct*, uint32_t fileID) {
    imSeamCall("ssscftCompletedEntryFind " + std::to_string(fileID));
    return nullptr;
}
// A null path is logged as an empty one.
_ssscftFOTEntryStruct* ssscftCompletedEntryByPath(__tmpmPolicySpecStruct*, const char16_t* path) {
    imSeamCall("ssscftCompletedEntryByPath " + kr::toOs(path ? path : u""));
    return nullptr;
}
uint32_t ssscftEntryObjectTypeGet(_ssscftFOTEntryStruct*) { return 0; }
// Idle unless a test sets the value to zero.
BOOLEAN ssscftFOTQIsIdle(__tmpmPolicySpecStruct*) {
    imSeamCall("ssscftFOTQIsIdle");
    return imSeamValueGet("ssscftFOTQIsIdle", TRUE) ? TRUE : FALSE;
}

void ssscftPolicyServicedSet(__tmpmPolicySpecStruct*, BOOLEAN serviced) {
    imSeamCall(serviced ? "ssscftPolicyServicedSet 1" : "ssscftPolicyServicedSet 0");
}
void ssscftXfrCompletePlay(_ssscftFOTEntryStruct*) { imSeamCall("ssscftXfrCompletePlay"); }

BOOLEAN ssscftFOTObjectScan(const void* buffer, uint32_t length) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    // 64 bits wide, so adding two 32-bit lengths cannot wrap; a record cut short just moves past
    // the end and stops the loop.
    uint64_t at = 0;
    while (at + 12 <= length) {
        const uint32_t type = kr::le::get32(p + at);
        if (type == 9) return TRUE;
        // Only the head is skipped; its length fields are not read.
        if (type == 8) {
            at += 12;
        } else if (type >= 1 && type <= 4) {
            // Head, name, data: a type 3 record with a 4-byte name and 100 data bytes advances
            // 116.
            at += 12 + uint64_t{kr::le::get32(p + at + 8)} + kr::le::get32(p + at + 4);
        } else {
            return FALSE;
        }
    }
    return FALSE;
}

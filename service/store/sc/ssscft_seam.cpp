// Fast Object Transfer, seam.
#include "platform/text/krtext.h"
#include "service/im/imseam.h"
#include "service/store/sc/ssscft.h"

void _ssscftTaskMemInitialize(_ssscftTaskMemory* memory) {
    imSeamCall("_ssscftTaskMemInitialize");
    memory->Initialized = TRUE;
}
void _ssscftTaskMemDeinitialize(_ssscftTaskMemory* memory) {
    imSeamCall("_ssscftTaskMemDeinitialize");
    memory->Initialized = FALSE;
}
_ssscftFOTEntryStruct* ssscftCompletedEntryFind(__tmpmPolicySpecStruct*, uint32_t fileID) {
    imSeamCall("ssscftCompletedEntryFind " + std::to_string(fileID));
    return nullptr;
}
_ssscftFOTEntryStruct* ssscftCompletedEntryByPath(__tmpmPolicySpecStruct*, const char16_t* path) {
    imSeamCall("ssscftCompletedEntryByPath " + kr::toOs(path ? path : u""));
    return nullptr;
}
uint32_t ssscftEntryObjectTypeGet(_ssscftFOTEntryStruct*) { return 0; }
BOOLEAN ssscftFOTQIsIdle(__tmpmPolicySpecStruct*) {
    imSeamCall("ssscftFOTQIsIdle");
    return imSeamValueGet("ssscftFOTQIsIdle", TRUE) ? TRUE : FALSE;
}

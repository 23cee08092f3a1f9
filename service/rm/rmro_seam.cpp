// Restore manager, seam.
#include "service/im/imseam.h"
#include "service/rm/rmro.h"

void rmroTaskMemoryInit(_rmroTaskMemory* memory) {
    imSeamCall("rmroTaskMemoryInit");
    memory->Initialized = TRUE;
}
void rmroTaskMemoryFree(_rmroTaskMemory* memory) {
    imSeamCall("rmroTaskMemoryFree");
    memory->Initialized = FALSE;
}
void rmroRestoreProcessingStart(__tmpmPolicySpecStruct*) { imSeamCall("rmroRestoreProcessingStart"); }
void rmroRestoreCancel(__tmpmPolicySpecStruct*) { imSeamCall("rmroRestoreCancel"); }
void rmroTransferBytesAdd(__csObjectIDStruct*, uint32_t bytes) {
    imSeamCall("rmroTransferBytesAdd " + std::to_string(bytes));
}
void rmroTaskEventNotify(KRtmTaskID, uint32_t event) { imSeamCall("rmroTaskEventNotify " + std::to_string(event)); }

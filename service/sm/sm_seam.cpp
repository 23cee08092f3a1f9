// Synchronization pipeline, seam.
#include "service/im/imseam.h"
#include "service/sm/sm.h"

void smPolicyMemInitialize(_smPolicySpecMemory* memory, BOOLEAN sourceMachine) {
    imSeamCall("smPolicyMemInitialize");
    memory->Initialized = TRUE;
    memory->SourceMachine = sourceMachine;
}
void smPolicyMemDeinitialize(_smPolicySpecMemory* memory, BOOLEAN) {
    imSeamCall(memory->Initialized ? "smPolicyMemDeinitialize" : "smPolicyMemDeinitialize empty");
    memory->Initialized = FALSE;
}
void smSyncStart(__tmpmPolicySpecStruct*) { imSeamCall("smSyncStart"); }
void smSyncStop(__tmpmPolicySpecStruct*) { imSeamCall("smSyncStop"); }
void smSyncCancel(__tmpmPolicySpecStruct*) { imSeamCall("smSyncCancel"); }
void smSyncBytesSentAdd(__tmpmPolicySpecStruct*, uint32_t) { imSeamCall("smSyncBytesSentAdd"); }

// Synchronization pipeline, seam: the task manager's own tests record the
// order of its calls here instead of running the pipeline.
#include "service/im/imseam.h"
#include "service/sm/sm.h"

void smPolicyMemInitialize(_smPolicySpecMemory* memory, BOOLEAN) {
    imSeamCall("smPolicyMemInitialize");
    memory->PolicyInstance = 1;
}
void smPolicyMemDeinitialize(_smPolicySpecMemory* memory, BOOLEAN) {
    imSeamCall(memory->PolicyInstance ? "smPolicyMemDeinitialize" : "smPolicyMemDeinitialize empty");
    memory->PolicyInstance = 0;
}
void smSyncStart(__tmpmPolicySpecStruct*) { imSeamCall("smSyncStart"); }
void smSyncStop(__tmpmPolicySpecStruct*) { imSeamCall("smSyncStop"); }
void smSyncCancel(__tmpmPolicySpecStruct*) { imSeamCall("smSyncCancel"); }
void smSyncBytesSentAdd(__tmpmPolicySpecStruct*, uint32_t) { imSeamCall("smSyncBytesSentAdd"); }

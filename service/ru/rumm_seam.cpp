// Message manager, seam.
#include "service/im/imseam.h"
#include "service/ru/rumm.h"

void rummPolicyMemInitialize(__rummPolicyInfo* memory, BOOLEAN sourceMachine) {
    imSeamCall("rummPolicyMemInitialize");
    memory->Initialized = TRUE;
    memory->SourceMachine = sourceMachine;
}
void rummPolicyMemDeinitialize(__rummPolicyInfo* memory) {
    imSeamCall("rummPolicyMemDeinitialize");
    memory->Initialized = FALSE;
}

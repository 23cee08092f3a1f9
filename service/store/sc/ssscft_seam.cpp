// Fast Object Transfer, seam.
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

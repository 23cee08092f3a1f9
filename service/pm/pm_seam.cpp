// Protection manager, seam.
#include "service/im/imseam.h"
#include "service/pm/pm.h"

void pmTaskMemoryInitialize(__pmmomTaskMemory* memory) {
    imSeamCall("pmTaskMemoryInitialize");
    memory->Initialized = TRUE;
}
void pmTaskMemoryDeinitialize(__pmmomTaskMemory* memory) {
    imSeamCall("pmTaskMemoryDeinitialize");
    memory->Initialized = FALSE;
}

// Protection manager, seam: the task memory, for programs that do not link
// the protection manager (krpm). A program that does finds it there first.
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

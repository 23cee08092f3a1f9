// The protection manager's task memory: the modified-object manager's part
// of a Holdfast store task's policy specification.
#include "service/pm/pm.h"

void pmTaskMemoryInitialize(__pmmomTaskMemory* memory) { pmmomTaskMemoryInitialize(memory); }
void pmTaskMemoryDeinitialize(__pmmomTaskMemory* memory) { pmmomTaskMemoryDeinitialize(memory); }

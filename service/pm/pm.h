// The protection manager as the task manager sees it: the modified-object
// memory of a Holdfast store task (pm.cpp; pmtm_seam.cpp for programs
// without the protection manager).
#pragma once

#include "service/pm/mom/pmmom.h"

void pmTaskMemoryInitialize(__pmmomTaskMemory* memory);
void pmTaskMemoryDeinitialize(__pmmomTaskMemory* memory);

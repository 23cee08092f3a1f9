// The protection manager as the task manager sees it: the modified-object
// memory of a Holdfast store task. Not built yet: seams (pm_seam.cpp).
#pragma once

#include "service/pm/mom/pmmom.h"

void pmTaskMemoryInitialize(__pmmomTaskMemory* memory);
void pmTaskMemoryDeinitialize(__pmmomTaskMemory* memory);

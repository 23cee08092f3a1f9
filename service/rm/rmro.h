// The restore manager as the task manager sees it: its part of a Holdfast
// store task's policy specification and the restore processing. Not built
// yet: seams (rmro_seam.cpp).
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/tm/tmid.h"

struct __tmpmPolicySpecStruct;
struct __csObjectIDStruct;

struct _rmroTaskMemory {
    BOOLEAN Initialized;
};

void rmroTaskMemoryInit(_rmroTaskMemory* memory);
// Waits until the memory is no longer in use.
void rmroTaskMemoryFree(_rmroTaskMemory* memory);
void rmroRestoreProcessingStart(__tmpmPolicySpecStruct* spec);
void rmroRestoreCancel(__tmpmPolicySpecStruct* spec);
// Adds bytes a restore transfer wrote to the restore's statistics.
void rmroTransferBytesAdd(__csObjectIDStruct* file, uint32_t bytes);
void rmroTaskEventNotify(KRtmTaskID holdfastTask, uint32_t event /* tmReplicationTaskEvent */);

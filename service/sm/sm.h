// The synchronization pipeline as the task manager sees it: its part of a
// task's policy specification and the start, stop and cancel of a task's
// synchronization. Not built yet: seams (sm_seam.cpp).
#pragma once

#include <cstdint>

#include "base/krtypes.h"

struct __tmpmPolicySpecStruct;

// The pipeline's part of a task's policy specification; all zero for a
// restore kind, whose pipeline memory is never initialised.
struct _smPolicySpecMemory {
    BOOLEAN Initialized;
    BOOLEAN SourceMachine;
};

void smPolicyMemInitialize(_smPolicySpecMemory* memory, BOOLEAN sourceMachine);
void smPolicyMemDeinitialize(_smPolicySpecMemory* memory, BOOLEAN sourceMachine);
void smSyncStart(__tmpmPolicySpecStruct* spec);
void smSyncStop(__tmpmPolicySpecStruct* spec);
void smSyncCancel(__tmpmPolicySpecStruct* spec);
// Adds bytes sent by Fast Object Transfer to the task's synchronization
// statistics.
void smSyncBytesSentAdd(__tmpmPolicySpecStruct* spec, uint32_t bytes);

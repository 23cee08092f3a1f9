// The message manager as the task manager sees it: its part of a task's
// policy specification. Not built yet: seams (rumm_seam.cpp).
#pragma once

#include "base/krtypes.h"

struct __rummPolicyInfo {
    BOOLEAN Initialized;
    BOOLEAN SourceMachine;
};

void rummPolicyMemInitialize(__rummPolicyInfo* memory, BOOLEAN sourceMachine);
void rummPolicyMemDeinitialize(__rummPolicyInfo* memory);

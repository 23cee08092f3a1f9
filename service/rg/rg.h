// Registry protection as the task manager sees it: its part of a task's
// policy specification and the protection of registry replication tasks.
// Not built yet: seams (rg_seam.cpp); a start fails with a clear error.
#pragma once

#include <cstdint>

#include "base/krtypes.h"

struct __tmpmPolicySpecStruct;

struct __rgTaskMemory {
    BOOLEAN ThreadComplete;
    BOOLEAN DestSyncComplete;
};

// Registry protection is not available yet.
inline constexpr uint32_t rgErrorNotAvailable = 0x90352DF0;

void rgPolicyMemInitialize(__rgTaskMemory* memory, BOOLEAN isSource);
void rgPolicyMemFree(__rgTaskMemory* memory);
void rgProtectStart(__tmpmPolicySpecStruct* spec);
void rgProtectStop(__tmpmPolicySpecStruct* spec);
void rgProtectCancel(__tmpmPolicySpecStruct* spec);
// Loads the registry keys that a registry restore wrote.
void rgLoadKeys(__tmpmPolicySpecStruct* spec);

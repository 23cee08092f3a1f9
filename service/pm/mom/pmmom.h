// The modified-object manager as the task manager sees it: its part of a
// Holdfast store task's policy specification and the task events it is
// told. Not built yet: seams (pmmom_seam.cpp).
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/tm/tmid.h"

struct __tmpmPolicySpecStruct;

struct __pmmomTaskMemory {
    BOOLEAN Initialized;
    BOOLEAN Grouped;
};

void pmmomTaskCreateNotify(__tmpmPolicySpecStruct* spec);
void pmmomTaskEventNotify(KRtmTaskID holdfastTask, uint32_t event /* tmReplicationTaskEvent */);
void pmmomTaskMemoryCancel(__tmpmPolicySpecStruct* spec);
// TRUE when the task's modified-object list holds no objects.
BOOLEAN pmmomTaskMOLEmpty(KRtmTaskID holdfastTask);
// The task's modified objects are transaction-safe up to `time` (seconds
// since 1970).
void pmmomTaskXActionSafe(const void* taskParameters, uint32_t time);
// A Holdfast object reached a transaction-safe point at `stamp`; `task`
// is its policy's task (or null).
void pmmomObjectXActionSafe(uint32_t catalogNumber, uint32_t recordNumber, KRtmTaskID task, uint32_t stamp);

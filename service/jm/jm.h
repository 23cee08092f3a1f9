// The journal manager as the task manager sees it: its part of a task's
// policy specification and the calls that start, stop, cancel and pause
// a task's journals. The journal manager is not built yet: these routines
// are seams (jm_seam.cpp); the journal file format is built (jmfile.h).
#pragma once

#include <cstdint>

#include "base/gs/gsea.h"
#include "base/krtypes.h"
#include "service/tm/tmid.h"

struct __tmpmPolicySpecStruct;

// The journal manager's part of a task's policy specification.
struct _jmPolicySpecMemory {
    BOOLEAN Initialized;
    BOOLEAN SourceMachine;
};

void _jmPolicyMemInitialize(_jmPolicySpecMemory* memory, BOOLEAN sourceMachine);
void _jmPolicyMemDeinitialize(_jmPolicySpecMemory* memory, BOOLEAN sourceMachine);
void jmStop(__tmpmPolicySpecStruct* spec);
void jmCancel(__tmpmPolicySpecStruct* spec);
// TRUE when the task was already paused.
BOOLEAN jmJournalLocalPause(KRtmTaskID task);
void jmDestLogReady(__tmpmPolicySpecStruct* spec);
// Whether journal play for a new job into that store type is held.
BOOLEAN jmJournalPauseActive(uint32_t storeTag, const char16_t* sourceName);
void jmScriptJobPause(__gseaInfo* errorInfo);
void jmScriptJobResume();

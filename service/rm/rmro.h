// The restore manager as the task manager sees it: its part of a Holdfast
// store task's policy specification, the restore processing of a restore
// task, its cancel, the task events and the byte count of the file-transfer
// sender.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/tm/tmid.h"

struct __tmpmPolicySpecStruct;
struct __csObjectIDStruct;
struct _rmroROLStruct;

// Lives inside the policy specification, which is zero-filled memory: the
// fields stay plain and the flags are read and written atomically by the
// restore manager.
struct _rmroTaskMemory {
    _rmroROLStruct* ROLHandle;
    uint32_t InUseCount;            // cancels in progress
    BOOLEAN ScanCancelInProgress;   // the restore is being cancelled
    BOOLEAN vmScanCancelled;        // the cancel has finished
};

void rmroTaskMemoryInit(_rmroTaskMemory* memory);
// Waits until no cancel uses the memory.
void rmroTaskMemoryFree(_rmroTaskMemory* memory);
void rmroRestoreProcessingStart(__tmpmPolicySpecStruct* spec);
void rmroRestoreCancel(__tmpmPolicySpecStruct* spec);
// Bytes the file-transfer sender sent for a restore; the file's task is the
// sender's, the list is that of its associated task.
void rmroTransferBytesAdd(__csObjectIDStruct* file, uint32_t bytes);
void rmroTaskEventNotify(KRtmTaskID holdfastTask, uint32_t event /* KRtmReplicationTaskEvent */);

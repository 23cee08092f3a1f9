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

// HSM restores: an object instance read back from tape into a new
// disk-cache slot for the Holdfast object layer. The callback gets
// (context, slot, status); the slot holds the data when the status is 0.
typedef void (*rmroHSMCallback)(void* context, uint32_t slot, uint32_t status);
// The restore in progress (a handle for the cancel), or null: none needed
// (data in the cache: the slot's time renewed; object deleted), a kept
// result handed to the callback at once, or the task's restores stopping.
// No location at all: 0x90332b1b.
void* rmroHSMRestore(KRtmTaskID task, uint32_t catalogNumber, uint32_t recordNumber, uint32_t instanceTime,
                     void* context, rmroHSMCallback callback);
// Cancels the restore's tape requests; it then completes with their removal.
void rmroHSMRestoreCancel(KRtmTaskID task, void* restore);
// Cancels every restore of the task's policy (the object layer's stop).
void rmroHSMPolicyCancel(KRtmTaskID task);

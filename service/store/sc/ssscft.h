// Fast Object Transfer as the store-common memory holds it: its part of a
// task's store memory, what the journal play asks of it and what the
// file-transfer channel calls. Not built yet: seams (ssscft_seam.cpp),
// which answer "not yet" to every look-up of a completed transfer and
// "idle" for the queue; the record scan is the designed one, which the
// receiver of a whole object needs to stay in step with its sender.
#pragma once

#include <cstdint>

#include "base/krtypes.h"

struct __tmpmPolicySpecStruct;
struct _ssscftFOTEntryStruct;  // one object in transfer

struct _ssscftTaskMemory {
    BOOLEAN Initialized;
};

void _ssscftTaskMemInitialize(_ssscftTaskMemory* memory);
void _ssscftTaskMemDeinitialize(_ssscftTaskMemory* memory);

// The completed transfer of a file identity, or of a source path; null
// while it has not arrived.
_ssscftFOTEntryStruct* ssscftCompletedEntryFind(__tmpmPolicySpecStruct* spec, uint32_t fileID);
_ssscftFOTEntryStruct* ssscftCompletedEntryByPath(__tmpmPolicySpecStruct* spec, const char16_t* path);
// The object kind (sfTransferType: 0 a file) of a transfer entry.
uint32_t ssscftEntryObjectTypeGet(_ssscftFOTEntryStruct* entry);
// TRUE when no transfer of the task is in progress.
BOOLEAN ssscftFOTQIsIdle(__tmpmPolicySpecStruct* spec);

// The task is being serviced by the file-transfer receiver.
void ssscftPolicyServicedSet(__tmpmPolicySpecStruct* spec, BOOLEAN serviced);
// Queues the task of a completely transferred object for play.
void ssscftXfrCompletePlay(_ssscftFOTEntryStruct* entry);
// TRUE when the records from the start of the buffer reach an end of
// object (type 9) within it; FALSE when they run to its end, or at a
// record of a type that has no place in the stream.
BOOLEAN ssscftFOTObjectScan(const void* buffer, uint32_t length);

// The NT store as other modules use it: its data source and dynamic play as
// the store front and the common play use them, and the restore-in-progress
// entries of its Fast Object Transfer operations. Not built yet: seams
// (ntds_seam.cpp), but for the reservation state bits of its objects.
#pragma once

#include "base/krtypes.h"
#include "service/jm/jmfile.h"
#include "service/store/sc/sssc.h"

struct __tmpmPolicySpecStruct;
struct scStoreTypeOpsStruct;

// Asks the journal writer for a transaction marker in the task's journal.
void _ntdsTransactionMarkerSet(__tmpmPolicySpecStruct* spec);
// The source's preprocessing of a dynamic or reprotect entry before it is
// sent: TRUE to send it. Until the data source lands every entry is sent.
BOOLEAN _ntdsDynamicEntryPreprocess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry);
// The NT store's handlers of the common play (scplay.h). Until the NT
// store lands they play every entry with nothing to do; its reservations
// are the state bits below.
const scStoreTypeOpsStruct* ntdsPlayHandlersGet();
// The reservation of an object for play: 0x10000, and 0x80000 for an
// object the play brings in whole; the release takes both off.
BOOLEAN ntdsObjectReserve(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry, BOOLEAN newObject,
                          BOOLEAN hold);
void ntdsObjectRelease(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry);
// Deletes a replica file or a stream of it; `label` names the caller.
void _ntdsFileDelete(const char16_t* path, const char16_t* label);

struct __csObjectIDStruct;

// A restore-in-progress begins for an object path (its entry is opened),
// and a transfer is complete (the task is queued for play).
void ssntftRIPBegin(__csObjectIDStruct* file, const char16_t* objectPath);
void ssntftXfrCompleteNotify(__csObjectIDStruct* file);
// Whether the journal writer knows the file (canonical path) to be open
// for writing; FALSE when it cannot tell.
BOOLEAN _ntdsIsFileWriteOpened(const char16_t* path);

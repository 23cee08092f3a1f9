// The replay of dynamic journal entries onto replica files: one handler per
// journaled operation, each working on the task's open file table, which
// maps the source's file identities to open replica handles.
//
// A handler answers TRUE when the entry is done (played or skipped by
// rule) and FALSE when it cannot be played yet (a renamed object's transfer
// has not arrived); failures are thrown. `worked` receives the open file
// table entry the operation touched (null: none). Every field is read
// through the journal codec's checked readers: a field outside the entry
// fails like an unknown entry (0x90281D08).
//
// Replica paths come from the task's path mapping and every open is made
// beneath the destination root of the pair that mapped it.
#pragma once

#include "base/krtypes.h"
#include "service/jm/jmfile.h"
#include <string>

#include "service/store/sc/sssc.h"
#include "service/store/sc/ssscft.h"

struct __tmpmPolicySpecStruct;

enum : uint32_t {
    ntdsErrorOpen = 0x90271916,
    ntdsErrorWrite = 0x90271919,
    ntdsErrorDiskFull = 0x9027191A,
    ntdsErrorOrphanWrite = 0x9027191B,
    ntdsErrorSetSecurity = 0x9027191C,
    ntdsErrorOrphanSecurity = 0x9027191D,
    ntdsErrorRename = 0x9027191E,
    ntdsErrorSetInfo = 0x9027191F,
    ntdsErrorOrphanSetInfo = 0x90271920,
    ntdsErrorFlush = 0x90271921,
    ntdsErrorOrphanFlush = 0x90271922,
    ntdsErrorFsCtrl = 0x90271932,
    ntdsErrorOrphanFsCtrl = 0x90271933,
    ntdsErrorMismatch = 0x90271955,
    ntdsErrorEphemeralRename = 0x90271965,
    ntdsErrorEntry = 0x90281D08,
};

// OFTState marks of the replay.
inline constexpr uint32_t ntdsOFTCreated = 0x1, ntdsOFTWriteAccess = 0x2, ntdsOFTDeleteOnClose = 0x4,
                          ntdsOFTClosedPrematurely = 0x400;

// Moves a received object into place at the replica of `source` (its
// metadata set). The table's handles on the path are closed first; when the
// object is the same one they were open on (`sameObject`: the synchronization
// or a reprotect sent the file anew), they are opened again on the placed
// file, else (another object took the path) they stay closed.
void ntdsStagedObjectPlace(__tmpmPolicySpecStruct* spec, ssscftEntry t, const std::u16string& source,
                           BOOLEAN sameObject);

// The synchronization brought the replica file at `replicaPath` into step
// (its regions and metadata): the play's stand-in for it, if it was one,
// is the file now.
void ntdsStandInSynchronized(__tmpmPolicySpecStruct* spec, const std::u16string& replicaPath);

// The synchronization placed the replica file at `replicaPath` from a read
// of the source that began at `readFrom` (its open entry's time): a rename
// the play reaches later and that the source made before that read is in
// the placed file already.
void ntdsSyncPlacedRecord(__tmpmPolicySpecStruct* spec, const std::u16string& replicaPath, uint64_t readFrom);

typedef BOOLEAN (*ntdsHandler)(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                               __ssscOpenFileTableEntry* worked);

BOOLEAN ntdsOFTEntryProcess(__tmpmPolicySpecStruct*, const jmEntryView*, __ssscOpenFileTableEntry*);
BOOLEAN __ntdsCreateFileIRPProcess(__tmpmPolicySpecStruct*, const jmEntryView*, __ssscOpenFileTableEntry*);
BOOLEAN __ntdsCloseFileIRPProcess(__tmpmPolicySpecStruct*, const jmEntryView*, __ssscOpenFileTableEntry*);
BOOLEAN __ntdsWriteIRPProcess(__tmpmPolicySpecStruct*, const jmEntryView*, __ssscOpenFileTableEntry*);
// Two or more adjacent writes of one file, as the play gathers them: one
// gathered write (a run with a paged write: write by write).
BOOLEAN __ntdsWriteRunProcess(__tmpmPolicySpecStruct*, const jmEntryView* entries, uint32_t count,
                              __ssscOpenFileTableEntry*);
BOOLEAN __ntdsSetFileInfoIRPProcess(__tmpmPolicySpecStruct*, const jmEntryView*, __ssscOpenFileTableEntry*);
BOOLEAN __ntdsFlushBuffersIRPProcess(__tmpmPolicySpecStruct*, const jmEntryView*, __ssscOpenFileTableEntry*);
BOOLEAN __ntdsFsCtrlIRPProcess(__tmpmPolicySpecStruct*, const jmEntryView*, __ssscOpenFileTableEntry*);
BOOLEAN __ntdsCleanupIRPProcess(__tmpmPolicySpecStruct*, const jmEntryView*, __ssscOpenFileTableEntry*);
BOOLEAN __ntdsSetSecurityIRPProcess(__tmpmPolicySpecStruct*, const jmEntryView*, __ssscOpenFileTableEntry*);
BOOLEAN __ntdsCloseFileTimesProcess(__tmpmPolicySpecStruct*, const jmEntryView*, __ssscOpenFileTableEntry*);
BOOLEAN _ntdsReProtectRequestProcess(__tmpmPolicySpecStruct*, const jmEntryView*, __ssscOpenFileTableEntry*);
BOOLEAN _ntdsDelObjectRequestProcess(__tmpmPolicySpecStruct*, const jmEntryView*, __ssscOpenFileTableEntry*);

// The NT store's handlers of the common play (scplay.h), registered at the
// NT store's start; the reservations are the common ones (ntdsres.cpp).
struct scStoreTypeOpsStruct;
const scStoreTypeOpsStruct* ntdsReplayHandlersGet();

// The handler of an entry (types 3, 4, 8, 10); null for an entry that is
// played without action (lock control, the rename bookkeeping pair).
ntdsHandler ntdsHandlerGet(const jmEntryView& entry);
// Plays one entry through its handler; entries without one are done.
BOOLEAN ntdsEntryPlay(__tmpmPolicySpecStruct* spec, const jmEntryView& entry, __ssscOpenFileTableEntry* worked);

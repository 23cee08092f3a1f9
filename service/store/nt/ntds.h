// The NT store's data source: the service's side of the journal writer
// device (the kr-jnl daemon's socket $KR_ROOT/run/KorrindSystemsJournal,
// one connection per device handle), the journal sets of the replication
// tasks whose source this server is, the event thread "NTDS Event Notify",
// the preprocessing of dynamic entries before they are sent and the Fast
// Object Transfers it starts, and the "ntds\" console commands.
#pragma once

#include <cstdint>
#include <string>

#include "base/krtypes.h"
#include "base/pi/pici.h"
#include "service/jm/jmfile.h"
#include "service/store/nt/ntrec.h"
#include "service/store/sc/sssc.h"

struct __tmpmPolicySpecStruct;
struct __jmJournalHandleStruct;
struct scStoreTypeOpsStruct;

// Error codes of the data source.
enum : uint32_t {
    ntdsErrorNoServiceManager = 0x90271923,
    ntdsErrorNoDevice = 0x90271926,
    ntdsErrorMultiplePolicy = 0x90271928,
    ntdsErrorOtherPolicy = 0x90271929,
    ntdsErrorJournalWrite = 0x9027192A,
    ntdsErrorSourceGone = 0x9027192E,
    ntdsErrorSecurity = 0x9027193F,
    ntdsErrorVolumeMount = 0x9027194E,
    ntdsErrorNotActive = 0x90271953,
    ntdsErrorRequest = 0x90271954,
    ntdsEventWriterGone = 0x90271970,
    ntdsEventWriterBack = 0x90271971,
};

struct __ntdsGlobalsStruct {
    __piciScreenHandle DynamicScreen;  // "NT File Store Dynamic Support"
    void* FSDFilterHandle;             // the device connection in use, or null (read it with ntdsDeviceGet)
    uint32_t InitialAllocations;
    BOOLEAN NotifyThreadRunning;       // atomic
    BOOLEAN ShutDownNotifyThread;      // atomic
    uint8_t* pFullFileControlSD;       // a security blob: the service's uid and gid, owner full access
    uint32_t FullFileControlSDLength;
    BOOLEAN bFilterActive;
    BOOLEAN bPrimaryControl;
    BOOLEAN bStartFilter;
    uint32_t OrphanIORestart;
};
extern __ntdsGlobalsStruct __ntdsGlobals;

// The NT store's part of a task's store memory.
_ntPolicySpecificMem* ntPolicyMemGet(__tmpmPolicySpecStruct* spec);

void ntdsInitialize();
void ntdsDeinitialize();

// Store slots 2 to 4.
void ntdsReplicationStart(__tmpmPolicySpecStruct* spec);
void ntdsReplicationStop(__tmpmPolicySpecStruct* spec);
void ntdsReplicationCancel(__tmpmPolicySpecStruct* spec);
void _ntdsJournalChangeCallback(__tmpmPolicySpecStruct* spec, __jmJournalHandleStruct* journal);

void _ntdsTransactionMarkerSet(__tmpmPolicySpecStruct* spec);
void _ntdsSyncCompleteSet(__tmpmPolicySpecStruct* spec);
// Code 0x8D072038 (reprotect) or 0x8D072044 (delete object); nothing
// without the device.
void _ntdsJournalObjectRequest(const char16_t* path, uint32_t journalIndex, uint32_t code);
// The device's answer behind _ntdsIsFileWriteOpened.
BOOLEAN ntdsIsFileWriteOpenedBody(const char16_t* path);
// The device's answers behind _ntdsFilesWriteOpened.
void ntdsFilesWriteOpenedBody(const std::u16string* paths, size_t count, uint8_t* opened);

// --- What the common store code calls (ntds_seam.cpp) -------------------------------
// Until the NT store has started (and in programs without it) these answer
// as if nothing were to be done: every entry is sent, a delete is only
// recorded, the play's handlers play every entry with nothing to do but
// for the reservation state bits of its objects (ntdsres.cpp). The NT
// store's start registers its own.
//
// The source's preprocessing of a dynamic, reprotect or delete-request entry
// before it is sent (store slot 20 through the common preprocessing): TRUE
// to send it.
BOOLEAN _ntdsDynamicEntryPreprocess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry);
// Deletes a replica file or a stream of it; `label` names the caller.
void _ntdsFileDelete(const char16_t* path, const char16_t* label);
// The handlers of the common play (scplay.h) before the NT store starts.
const scStoreTypeOpsStruct* ntdsPlayHandlersGet();
// The reservation of an object for play: 0x10000, and 0x80000 for an
// object the play brings in whole; the release takes both off.
BOOLEAN ntdsObjectReserve(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry, BOOLEAN newObject,
                          BOOLEAN hold);
void ntdsObjectRelease(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry);
// What the file-transfer channel calls of the NT store: a restore in
// progress begins for an object path (its entry is opened), a transfer is
// complete (its entry is marked and the task queued for play), and a
// completed entry queues its task for play.
struct __csObjectIDStruct;
void ssntftRIPBegin(__csObjectIDStruct* file, const char16_t* objectPath);
void ssntftXfrCompleteNotify(__csObjectIDStruct* file);
// Whether the journal writer knows the file (canonical path) to be open
// for writing; FALSE when it cannot tell (without the NT store: the seam's
// value, by default FALSE).
BOOLEAN _ntdsIsFileWriteOpened(const char16_t* path);
// The same question for `count` files at once: `opened[i]` is 1 when the
// journal writer knows paths[i] to be open for writing (without the NT
// store: _ntdsIsFileWriteOpened of each).
void _ntdsFilesWriteOpened(const std::u16string* paths, size_t count, uint8_t* opened);
struct ntdsEntryPointsStruct {
    BOOLEAN (*DynamicEntryPreprocess)(__tmpmPolicySpecStruct* spec, const jmEntryView* entry);
    void (*FileDelete)(const char16_t* path, const char16_t* label);
    void (*RIPBegin)(__csObjectIDStruct* file, const char16_t* objectPath);
    void (*XfrCompleteNotify)(__csObjectIDStruct* file);
    void (*XfrCompletePlay)(_ssscftFOTEntryStruct* entry);
    BOOLEAN (*IsFileWriteOpened)(const char16_t* path);
    // What another store type's play asks of the transfer code (ntfot.h).
    void (*TransferRelease)(_ssscftFOTEntryStruct* entry);
    BOOLEAN (*AbandonedRelease)(__tmpmPolicySpecStruct* spec, uint32_t fileID, const char16_t* path,
                                const char16_t* where);
    void (*ObjectAwaited)(__tmpmPolicySpecStruct* spec, bool waiting);
    // Packaging for tape (ssscftPackagingOpen, ssscftObjectDataGet, ssscftObjectDataPut).
    BOOLEAN (*PackagingOpen)(_ssscftFOTEntryStruct* entry);
    void (*PackagingDataGet)(_ssscftFOTEntryStruct* entry, void* buffer, uint32_t size, uint32_t* packaged,
                             uint32_t* status);
    void (*PackagingDataPut)(_ssscftFOTEntryStruct* entry, const void* buffer, uint32_t length, uint32_t* status);
    void (*FilesWriteOpened)(const std::u16string* paths, size_t count, uint8_t* opened);
};
// Null: back to the answers above.
void ntdsEntryPointsSet(const ntdsEntryPointsStruct* entryPoints);
// The transfer code as the Holdfast store's play reaches it (ssscftObjectClose,
// ntfotAbandonedRelease, ntfotObjectAwaited). Before the NT store starts: the
// entry is taken off its queue and freed; an abandoned one likewise, its
// received files dropped; nothing awaits.
void ntdsTransferRelease(_ssscftFOTEntryStruct* entry);
BOOLEAN ntdsAbandonedRelease(__tmpmPolicySpecStruct* spec, uint32_t fileID, const char16_t* path,
                             const char16_t* where);
void ntdsObjectAwaited(__tmpmPolicySpecStruct* spec, bool waiting);
// The transfer code's packaging for tape as the Holdfast store reaches it;
// before the NT store starts there is none: 0x902F250D.
BOOLEAN ntdsPackagingOpen(_ssscftFOTEntryStruct* entry);
void ntdsPackagingDataGet(_ssscftFOTEntryStruct* entry, void* buffer, uint32_t size, uint32_t* packaged,
                          uint32_t* status);
void ntdsPackagingDataPut(_ssscftFOTEntryStruct* entry, const void* buffer, uint32_t length, uint32_t* status);

// The NT store's own preprocessing, behind _ntdsDynamicEntryPreprocess.
BOOLEAN ntdsDynamicEntryPreprocessBody(__tmpmPolicySpecStruct* spec, const jmEntryView* entry);
void __ntdsFOTWorkerThread(void* parameter);

// One device request: the Windows error of its answer (0: success).
// `returned` (may be null) gets the output bytes. A journal file travels as
// a descriptor, and this call closes `journalFile` in every case.
uint32_t ntdsDeviceRequest(void* device, uint32_t code, const void* input, uint32_t inputLength, void* output,
                           uint32_t outputLength, uint32_t* returned, int journalFile = -1);
// The connection in use: null while the journal writer is gone (the event
// thread connects again when it is back).
void* ntdsDeviceGet();
// The socket path of the device.
std::string ntdsDevicePathGet();

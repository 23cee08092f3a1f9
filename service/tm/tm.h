// The task manager: one task descriptor per running replication task and
// per Holdfast store task, in one task list keyed by the task identity,
// and the operations that start, stop, cancel and complete tasks and carry
// their reports to the jobs.
//
// tmListMutex guards the list and every field of every descriptor; it is
// released before the task manager calls a job's callback, starts, stops
// or cancels a component or destroys a specification, and the descriptor
// is searched for again afterwards. It is recursive: the error of a
// Holdfast store task is forwarded to its replication task with it held.
// Traces go to the screen "Task Management Service".
#pragma once

#include <cstdint>

#include "base/gs/gsea.h"
#include "base/krtypes.h"
#include "base/pi/pici.h"
#include "base/pi/pism.h"
#include "service/ec/jc/ecjc.h"
#include "service/ec/jf/ecjf.h"
#include "service/tm/tmid.h"
#include "service/tm/tmpm.h"

enum : uint32_t {
    tmErrorTaskExists = 0x90261B02,
    tmErrorNoTask = 0x90261B03,       // also once the task manager shuts down
    tmErrorCanceling = 0x90261B04,
    tmErrorNotReplication = 0x90261B05,
    tmErrorNoAssociatedTask = 0x90261B06,
};

// A report made by another thread while one to the same task runs: the
// thread running it delivers it next.
struct tmQueuedReport {
    uint32_t code;
    BOOLEAN partners;
    __gseaInfo info;
};
inline constexpr uint32_t tmQueuedReportsMost = 4;

struct __tmDescriptorStruct {
    KRtmTaskIDStruct taskID;  // first: a descriptor's address is its identity's
    __tmpmPolicySpec policySpec;
    KRecJobDescriptorStruct jobID;
    uint32_t jobType;
    KRtmTaskID associatedTask;           // the partner task's identity, or null
    __tmDescriptorStruct* associatedDescrip;  // the same descriptor
    ecjfCallbackTable jfCallbacks;
    char16_t partnerName[128];
    BOOLEAN bSource;
    BOOLEAN bIsCanceled;
    BOOLEAN bIsStopped;
    BOOLEAN bProcessingError;
    BOOLEAN bIsCompleted;
    BOOLEAN bWillBeCanceled;
    BOOLEAN bXactionPlayFailed;
    BOOLEAN bSyncCompleted;
    __pitThreadId errorThread;  // the thread that set bProcessingError
    uint32_t queuedCount;
    tmQueuedReport queued[tmQueuedReportsMost];
};
typedef __tmDescriptorStruct* __tmDescriptor;

struct __tmGlobalStruct {
    __gslListHandle tmList;  // appended at the tail, searched from the head
    __pismMutex tmListMutex;
    __piciScreenHandle tmScreen;
    uint32_t PauseCount;  // script jobs running
    BOOLEAN Shutdown;
};
extern __tmGlobalStruct __tmGlobal;

// The communications calls the task manager makes; tmInitialize points it
// at the file-transfer channel unless a table was set before (none:
// nothing is called).
struct tmCommHooksStruct {
    // Cancels the queued file transfers of a task on its partner session.
    void (*FileTaskCancel)(KRcsHandle partner, __tmDescriptor task);
};
void tmCommHooksSet(const tmCommHooksStruct* hooks);

// --- Identities -----------------------------------------------------------
BOOLEAN tmTaskIDCompare(KRtmTaskID a, KRtmTaskID b);
void tmTaskIDFromJobDescriptor(const KRecJobDescriptorStruct* job, uint32_t instance, KRtmTaskID out);
void tmTaskIDToJobDescriptor(KRtmTaskID task, KRecJobDescriptorStruct* out);

// --- Lookups -----------------------------------------------------------------
__tmpmPolicySpec tmPolicySpecGet(KRtmTaskID task);
__tmpmPolicySpec tmPolicySpecGetRegardless(KRtmTaskID task);
BOOLEAN tmIsCanceled(KRtmTaskID task);
KRtmTaskID tmAssociatedTaskGet(KRtmTaskID task);
void tmXActionPlayFailed(KRtmTaskID task);
void tmWillBeCanceled(KRtmTaskID task);

// --- Operations ---------------------------------------------------------------
void tmSourceStart(KRtmTaskID task, ecjcActiveJobDescriptor activeJob, const ecjfCallbackTable* callbacks);
void tmDestinationPrepare(KRtmTaskID task, ecjcActiveJobDescriptor activeJob, const ecjfCallbackTable* callbacks);
void tmStop(KRtmTaskID task);
void tmCancel(KRtmTaskID task);
void tmTaskComplete(KRtmTaskID task);
void tmDestJobComplete(KRtmTaskID task);
void tmSyncComplete(KRtmTaskID task);
void tmError(KRtmTaskID task, uint32_t code, __gseaInfo* errorInfo);
void tmErrorAll(const char16_t* partnerName, uint32_t code, __gseaInfo* errorInfo);
// TRUE while a job's error callback reports an error of the job's other
// half: tmError tells the other half of every error of a replication task
// but the statuses of a running job, the job's own codes, an object left
// out of the replica and a lost connection (on its partner session, procedure 2140, or here when both
// halves are here); the half told passes it on no further.
BOOLEAN tmErrorReportedByPartner();
void tmStatusSet(KRtmTaskID task, uint32_t code, BOOLEAN flag);
void tmRunningDelete(KRtmTaskID task, uint32_t code);
void tmCommit(KRtmTaskID task);
void tmDestLogReady(KRtmTaskID task);
BOOLEAN tmJournalPauseActive(uint32_t storeTag, const char16_t* sourceName);
void tmScriptJobPause(uint32_t* count, uint32_t* previous, uint32_t reason, __gseaInfo* errorInfo);
void tmScriptJobResume(uint32_t* count, uint32_t* previous);

// Row "tm" (after "tmpm").
void tmInitialize();
void tmDeinitialize();

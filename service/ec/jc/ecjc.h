// Job control: the identity, the kinds and states of jobs, the active job
// record of every running job half and its locking, the job history
// "JobHist", and the life of a job between its two halves (start, confirm,
// completion, cancel, partner loss, expire, restart, parameter change).
//
// Every job runs as a source half on the server that owns the data and a
// destination half on its target; the halves talk over the session that
// the target's job services opened to the source. Each half keeps an
// active job record while it runs, found by identity and either locked
// (exclusive work) or referenced (kept alive). Lock order: a record's mutex
// may be held while the job-control mutex is taken, never the reverse.
// Traces go to the screen "Execution Control - Job Control".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/gs/gsea.h"
#include "base/krtypes.h"
#include "base/pi/pidt.h"
#include "base/pi/pism.h"
#include "service/cs/csrecords.h"
#include "service/ps/ps.h"
#include "service/store/sf/oq/oq.h"

struct KRcsHandleStruct;
typedef KRcsHandleStruct* KRcsHandle;
struct __dsdmDatasetObject;
typedef __dsdmDatasetObject* __dsdmDatasetHandle;

// Job kinds (KRecjcJobType). Types 1 to 11 have a row of job functions
// (service/ec/jf/ecjf.h).
enum KRecjcJobTypeEnum : uint32_t {
    KRecjcAllTypes = 0,
    KRecjcScanReplicationType = 1,
    KRecjcDynamicReplicationType = 2,
    KRecjcScanWithIntervalType = 3,
    KRecjcScriptType = 4,
    KRecjcJanitorType = 5,
    KRecjcTestType = 6,
    KRecjcRestoreType = 7,
    KRecjcImportType = 8,
    KRecjcMediaCompactType = 9,
    KRecjcRegistryReplication = 10,
    KRecjcRegistryRestore = 11,
    KRecjcActiveDirReplication = 12,
    KRecjcActiveDirRestore = 13,
    KRecjcLastJobType = 13,
    KRecjcxxxJobType = 32767,
};
typedef uint32_t KRecjcJobType;

// Job states (KRecjcJobState).
enum KRecjcJobStateEnum : uint32_t {
    KRecjcJobStateInvalid = 0,
    KRecjcJobStateStarting = 1,
    KRecjcJobStateRunning = 2,
    KRecjcJobStateCanceling = 3,
    KRecjcJobStateCanceled = 4,
    KRecjcJobStateExpiring = 5,
    KRecjcJobStateExpired = 6,
    KRecjcJobStateAborting = 7,
    KRecjcJobStateAborted = 8,
    KRecjcJobStateResuming = 9,
    KRecjcJobStatePausing = 10,
    KRecjcJobStatePaused = 11,
    KRecjcJobStateCompleted = 12,
    KRecjcJobStateCompletedErrors = 13,
    KRecjcJobStateDisconnected = 14,
    KRecjcJobStateCrashed = 15,
    KRecjcJobStateRestarting = 16,
    KRecjcJobStateCompleting = 17,
    KRecjcJobStateForce32Bits = 32767,
};
typedef uint32_t KRecjcJobState;

// The names of the job kinds, by KRecjcJobType, as the logs show them
// (ecjcJobTypeNameGet; 0, the "all types" filter, has none), and of the
// job states, by KRecjcJobState: their enumerators' without the prefix.
inline constexpr const char16_t* ecjcJobTypeNames[] = {
    nullptr,         u"ScanReplication",     u"Dynamic",         u"ScanInterval",         u"Script",
    u"Janitor",      u"Test",                u"Restore",         u"Import",               u"MediaCompact",
    u"RegistryReplication", u"RegistryRestore", u"ActiveDirReplication", u"ActiveDirRestore"};
inline constexpr const char16_t* ecjcJobStateNames[] = {
    u"Invalid",   u"Starting",        u"Running",      u"Canceling", u"Canceled",   u"Expiring",
    u"Expired",   u"Aborting",        u"Aborted",      u"Resuming",  u"Pausing",    u"Paused",
    u"Completed", u"CompletedErrors", u"Disconnected", u"Crashed",   u"Restarting", u"Completing"};
static_assert(sizeof ecjcJobTypeNames / sizeof *ecjcJobTypeNames == KRecjcLastJobType + 1);
static_assert(sizeof ecjcJobStateNames / sizeof *ecjcJobStateNames == KRecjcJobStateCompleting + 1);

// Errors and statuses of job control.
enum : uint32_t {
    ecjcErrorMappingTable = 0x90242102,     // a store path mapping table refused
    ecjcErrorNoActiveJob = 0x90242103,      // no active record, or a deleted one
    ecjcErrorNoJobType = 0x90242104,        // a job type without a row of job functions
    ecjcErrorNotSourceServer = 0x90242105,  // the source name is not this server
    ecjcStatusJobStarted = 0x90242106,
    ecjcStatusJobComplete = 0x90242107,
    ecjcStatusJobFatal = 0x9024210D,
    ecjcErrorEnumNotAttached = 0x90242114,
    ecjcErrorEnumAttached = 0x90242115,
    ecjcErrorDuplicateRecord = 0x90242116,
    ecjcErrorNoListPlace = 0x90242117,
    ecjcStatusJobCrashed = 0x90242118,
    ecjcErrorHistoryCorrupt = 0x90242119,
    ecjcErrorNotInitialized = 0x9024211B,
    ecjcErrorStartRefused = 0x9024211C,     // invalid parameters, or a two-server job without a session
    ecjcStatusJobCanceled = 0x9024211E,
    ecjcStatusHistoryDeleted = 0x90242123,
    ecjcStatusPartnerLost = 0x9024212F,
    ecjcErrorRestartLimit = 0x90242132,
    ecjcErrorDuplicateJob = 0x9024213B,
    ecjcStatusStartFailed = 0x90242148,
    ecjcStatusCancelFailed = 0x90242149,
    ecjcStatusRestartFailed = 0x9024214B,
    ecjcStatusCompleteFailed = 0x9024214C,
    ecjcStatusChangeFailed = 0x9024214D,
    ecjcErrorChangeWhileRestarting = 0x9024214E,
    ecjcErrorNoUserCancel = 0x90242153,
    ecjcErrorNoCommit = 0x90242154,
    ecjcStatusChangeRestarts = 0x90242156,
    ecjcStatusCommitted = 0x90242162,
    ecjcErrorExcludePaths = 0x90242175,
    ecjcErrorExcludeNoDrive = 0x90242176,
};

// The history record of one job half (__ecjcJobDescriptor), embedded in
// its active record and stored as the only package of its "JobHist"
// record: 1876 bytes, written and read field by field (ecjcHistoryPut,
// ecjcHistoryGet).
struct __ecjcJobDescriptorStruct {
    KRecJobDescriptorStruct jobDesc;
    char16_t jobName[260];
    char16_t sourceName[128];
    char16_t destName[128];  // empty for a job without a destination half
    pidtTime timeStarted;
    pidtTime timeUpdated;
    KRecjcJobState jobState;  // the creation value; the live state is the active record's
    KRpsJobParamsStruct jobParams;
};
typedef __ecjcJobDescriptorStruct __ecjcJobDescriptor;
inline constexpr uint32_t ecjcHistorySize = 1876;
void ecjcHistoryPut(uint8_t* out /* ecjcHistorySize bytes */, const __ecjcJobDescriptorStruct& history);
void ecjcHistoryGet(const uint8_t* in, __ecjcJobDescriptorStruct* history);

struct ecjcActiveJobDescriptorStruct;
typedef ecjcActiveJobDescriptorStruct* ecjcActiveJobDescriptor;
typedef void (*__ecjcPrivateJobCleanupFunc)(ecjcActiveJobDescriptor record);

// The active job record of one running job half, owned by the active job
// list. The job-control mutex guards bDescDeleted and the two counts.
struct ecjcActiveJobDescriptorStruct {
    __pismMutex mutexActiveJobInfo = nullptr;
    BOOLEAN bDescDeleted = FALSE;
    // Locks plus references held; the task manager adds its own reference
    // while the record is locked by its caller.
    std::atomic<int32_t> descRefCount{0};
    // Threads between finding the record and obtaining its lock.
    std::atomic<int32_t> ExtraRefs{0};
    uint32_t jobRecID = 0;
    uint32_t jobInstance = 0;
    __ecjcJobDescriptor jobHistDescriptor{};
    KRcsHandle hcsPartner = nullptr;
    BOOLEAN bSource = FALSE;
    std::atomic<uint8_t> bDisconnected{FALSE};  // read by waits that poll it
    BOOLEAN bRecordCreated = FALSE;
    BOOLEAN bRestart = FALSE;
    BOOLEAN bErrorRestart = FALSE;
    BOOLEAN bAlerted = FALSE;
    // Under the job-control mutex: a source's restart has sent its
    // destination the confirmation, and a restart asked for since waits
    // for the end of this one.
    BOOLEAN bRestartPending = FALSE;
    BOOLEAN bRestartConfirming = FALSE;
    // Under the job-control mutex: the instance a source's running restart
    // has started (0 when none), so that an error of that instance is told
    // from one of the instance it replaces.
    uint32_t restartedInstance = 0;
    BOOLEAN bSuppressDisplay = FALSE;
    std::atomic<uint8_t> bDestCancelDone{FALSE};
    uint32_t DestCancelErrorCode = 0;
    __gseaInfo* pDestCancelEAS = nullptr;
    uint32_t numErrorRestarts = 0;
    uint32_t PolicyID = 0;
    char16_t destJournalRoot[260] = {};
    KRpsStorepathMappingTable pMappingTable = nullptr;
    KRoqRuleset Ruleset = nullptr;
    KRecjcJobState jobState = KRecjcJobStateInvalid;
    KRecjcJobState FinalJobState = KRecjcJobStateInvalid;
    // Of dynamic and scan-with-interval sources: the policy's last-run
    // data in the first 48 bytes (pimMalloc).
    void* pPrivateJobState = nullptr;
    BOOLEAN bIsDestPaused = FALSE;
    __ecjcPrivateJobCleanupFunc pPrivateJobCleanup = nullptr;
    KRpsJobParams pNewParams = nullptr;
    pidtTime TimeSourceStart = 0;
};

// ---- Identities, kinds and states -------------------------------------------------
// "%08x-%08x-%08x" (bLong) or "%x-Src" / "%x-Dest" into `out` (at least 27
// characters); returns `out`.
const char16_t* ecjcJobDescriptorFormat(char16_t* out, const KRecJobDescriptorStruct* id, BOOLEAN bLong);
std::u16string ecjcJobDescriptorText(const KRecJobDescriptorStruct& id, BOOLEAN bLong = FALSE);
// -1, 0 or 1: server, time stamp and job number ascending, then the source
// half before the destination half.
int ecjcJobDescriptorCompare(const KRecJobDescriptorStruct* a, const KRecJobDescriptorStruct* b);
// The name in logs, or "?Unknown type %d"; `out` holds 32 characters.
const char16_t* ecjcJobTypeNameGet(KRecjcJobType type, char16_t* out);
BOOLEAN ecjcJobStateIsFinal(KRecjcJobState state);
BOOLEAN ecjcServerNameIsLocal(const char16_t* name);
BOOLEAN ecjcJobIsLocal(ecjcActiveJobDescriptor record);

// ---- History ---------------------------------------------------------------------------
void ecjcJobStateSet(ecjcActiveJobDescriptor record, KRecjcJobState state);
void ecjcJobRestartSet(ecjcActiveJobDescriptor record, BOOLEAN bRestart, BOOLEAN bErrorRestart);
void __ecjcJobRecordCreate(__dsdmDatasetHandle handle, uint32_t key, const __ecjcJobDescriptorStruct* history);
void __ecjcJobRecordUpdate(ecjcActiveJobDescriptor record);
BOOLEAN ecjcJobHistoryLookup(const KRecJobDescriptorStruct* id, KRecjcJobInfoStruct* info);

struct __ecjcJobEnumStruct;
typedef __ecjcJobEnumStruct* __ecjcJobEnumHandle;
__ecjcJobEnumHandle ecjcJobEnumOpen(BOOLEAN bHistory);
BOOLEAN ecjcJobEnumFirst(__ecjcJobEnumHandle handle, KRecjcJobInfoStruct* info);
BOOLEAN ecjcJobEnumNext(__ecjcJobEnumHandle handle, KRecjcJobInfoStruct* info);
void ecjcJobEnumDetach(__ecjcJobEnumHandle handle);
BOOLEAN ecjcJobEnumNextAttach(__ecjcJobEnumHandle handle, KRecjcJobInfoStruct* info);
void ecjcJobEnumClose(__ecjcJobEnumHandle handle);

// Deletes the history records not updated since local midnight `days`
// days ago; records 0x90242123 for the janitor's job.
void ecjcJanitor(const KRecJobDescriptorStruct* janitorJob, uint32_t days);

// ---- Active job records ----------------------------------------------------------------
void __ecjcMutexWait();
void __ecjcMutexSignal();
// A new record, inserted into the list and locked by the caller.
ecjcActiveJobDescriptor __ecjcActiveJobCreate(const KRecJobDescriptorStruct* id, const char16_t* jobName,
                                              const KRpsJobParamsStruct* params, uint32_t policyID);
ecjcActiveJobDescriptor __ecjcFindActiveJobDesc(const KRecJobDescriptorStruct* id, BOOLEAN bLock,
                                                BOOLEAN bAllowDeleted, const char* caller);
void ecjcActiveJobDescLock(ecjcActiveJobDescriptor record, const char* caller, BOOLEAN bAllowDeleted);
void ecjcActiveJobDescReference(ecjcActiveJobDescriptor record, const char* caller);
void ecjcActiveJobDescUnlock(ecjcActiveJobDescriptor record, const char* caller);
void ecjcActiveJobDescDereference(ecjcActiveJobDescriptor record, const char* caller);
void ecjcAJDReferenceToLock(ecjcActiveJobDescriptor record);
// The half's bSource; `partner` (when given) receives its session with a
// reference of its own, or null.
BOOLEAN ecjcActiveJobLookup(const KRecJobDescriptorStruct* id, KRcsHandle* partner);
void __ecjcActiveJobDescriptorDestruct(ecjcActiveJobDescriptor record);

// ---- Start-up, shut-down and settings --------------------------------------------------
void ecjcInitialize();
void ecjcDeinitialize();
// The first step of the service's stop, taken before any row's stop while
// the sessions to the partners still carry calls: new starts are refused
// from then on, and every job whose other half runs on another server is
// cancelled across its session, both halves. Bounded in time; what is left
// ends through ecjcDeinitialize.
void ecjcJobsCancelAtStop();
BOOLEAN ecjcExcludePathsGet(uint32_t* count, KRoqRule** rules);
void __ecjcWorkerThreadAdd();
void __ecjcWorkerThreadRemove();
// The job types' source-side wait threads.
void ecjcWaitThreadAdd();
void ecjcWaitThreadRemove();
void ecjcCommandRegister();

// ---- Start, confirm, completion --------------------------------------------------------
void ecjcJobStart(KRcsHandle session, const char16_t* sourceName, const char16_t* destName,
                  const char16_t* targetName, const char16_t* jobName, KRoqRuleset ruleset,
                  KRpsStorepathMappingTable mappingTable, const KRpsJobParamsStruct* params, uint32_t policyID,
                  KRecJobDescriptorStruct* id);
void __ecjcJobStart(KRcsHandle session, const char16_t* destName, const char16_t* targetName,
                    const char16_t* jobName, KRoqRuleset ruleset, KRpsStorepathMappingTable mappingTable,
                    const KRpsJobParamsStruct* params, uint32_t policyID, BOOLEAN bRestart,
                    KRecJobDescriptorStruct* id);
void ecjcJobComplete(const KRecJobDescriptorStruct* id);
void ecjcJobCommit(const KRecJobDescriptorStruct* id);
// Ends a job half; the caller holds the record locked.
void ecjcJobIsGone(ecjcActiveJobDescriptor record);

// ---- Cancel and partner loss -----------------------------------------------------------
void ecjcJobUserCancel(const KRecJobDescriptorStruct* id);
void ecjcJobCancel(const KRecJobDescriptorStruct* id, BOOLEAN bUserCancel);
void __ecjcJobCancel(ecjcActiveJobDescriptor record);
void __ecjcJobCancelAtDeinit(ecjcActiveJobDescriptor record);
void __ecjcCSInvalid(void* record);

// ---- Expire, restart, parameter change -------------------------------------------------
void ecjcJobExpire(const KRecJobDescriptorStruct* id);
void ecjcJobRestart(const KRecJobDescriptorStruct* id);
// A source's 'Restart' error of task instance `instance` met while the job
// restarts: when that restart has already started this instance, the job
// restarts again (and counts it against its limit) once this restart is
// over, and the answer is TRUE; FALSE when the error belongs to the
// instance being replaced or no restart of the source is under way.
BOOLEAN ecjcJobRestartAgainAfter(ecjcActiveJobDescriptor record, uint32_t instance);
void ecjcJobParameterChange(const KRecJobDescriptorStruct* id, const KRpsJobParamsStruct* params);

// ---- Module entries of the server-to-server procedures ---------------------------------
void KRecjcJobStart_s(KRcsHandle session, const char16_t* destName, const char16_t* targetName,
                      const char16_t* jobName, const KRoqRulesetBufferStruct* ruleset,
                      const KRpsStorepathMappingTableStruct* mappingTable, const KRpsJobParamsStruct* params,
                      uint32_t policyID, KRecJobDescriptorStruct* id);
void __ecjcDestJobStart_s(KRcsHandle session, const KRecJobDescriptorStruct* sourceID, const char16_t* sourceName,
                          const char16_t* jobName, uint32_t policyID, const KRoqRulesetBufferStruct* ruleset,
                          const KRpsStorepathMappingTableStruct* mappingTable, const KRpsJobParamsStruct* params,
                          uint8_t bRestart, uint32_t jobInstance, uint32_t sourceStartTime, char16_t* journalRoot,
                          uint8_t* bIsDestPaused);
void __ecjcDestJobStartConfirm_s(KRcsHandle session, const KRecJobDescriptorStruct* sourceID, uint8_t bConfirm);
void __ecjcDestJobComplete_s(KRcsHandle session, const KRecJobDescriptorStruct* sourceID);
void KRecjcJobCancel_s(KRcsHandle session, const KRecJobDescriptorStruct* id);
void __ecjcDestJobCancel_s(KRcsHandle session, const KRecJobDescriptorStruct* sourceID, uint8_t bRestart,
                           uint8_t bUserCancel);
void __ecjcDestCancelResult_s(KRcsHandle session, const KRecJobDescriptorStruct* destID, uint32_t code,
                              const __gseaInfo* info);
void KRecjcJobExpire_s(KRcsHandle session, const KRecJobDescriptorStruct* id);
void __ecjcDestJobExpire_s(KRcsHandle session, const KRecJobDescriptorStruct* sourceID);
void KRecjcJobRestart_s(KRcsHandle session, const KRecJobDescriptorStruct* id);
void KRecjcJobParameterChange_s(KRcsHandle session, const KRecJobDescriptorStruct* id,
                                const KRpsJobParamsStruct* params);
void __ecjcDestJobParameterChange_s(KRcsHandle session, const KRecJobDescriptorStruct* sourceID,
                                    const KRpsJobParamsStruct* params);

// The test hook of the module entries: sleeps the delay armed for the
// procedure's index (0 to 11) and moment, taking it in one exchange.
void ecjcTestRPCDelay(uint32_t index, BOOLEAN bAfter);
enum : uint32_t {
    ecjcDelayJobStart = 0,
    ecjcDelayDestJobStart = 1,
    ecjcDelayDestJobStartConfirm = 2,
    ecjcDelayJobRestart = 3,
    ecjcDelayDestJobComplete = 4,
    ecjcDelayJobCancel = 5,
    ecjcDelayDestJobCancel = 6,
    ecjcDelayJobExpire = 7,
    ecjcDelayDestJobExpire = 8,
    ecjcDelayJobParameterChange = 10,
    ecjcDelayDestJobParameterChange = 11,
    ecjcDelayCount = 12,
};
// The console commands' access to the slots: arm one, take one (0 when
// it was not armed), or look at one.
void ecjcTestRPCDelaySet(uint32_t index, BOOLEAN bAfter, uint32_t seconds);
uint32_t ecjcTestRPCDelayTake(uint32_t index, BOOLEAN bAfter);
uint32_t ecjcTestRPCDelayPeek(uint32_t index, BOOLEAN bAfter);

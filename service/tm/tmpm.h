// Policy specifications: the per-task memory through which every
// component reaches a task's parameters, store, rules and its own per-task
// state. A specification is created when a task starts, found by the task
// identity (tmPolicySpecGet, tm.h), enumerated with find handles, and
// destroyed when the task ends, but only once no find handle holds it.
//
// Component memories are created in a fixed order and released in the
// reverse order (also when a creation fails half way, so that nothing is
// left initialised).
#pragma once

#include <cstdint>

#include "base/gs/gsea.h"
#include "base/gs/gsl.h"
#include "base/krtypes.h"
#include "base/pi/pidt.h"
#include "base/pi/pism.h"
#include "service/ec/jc/ecjc.h"
#include "service/jm/jm.h"
#include "service/pm/mom/pmmom.h"
#include "service/ps/ps.h"
#include "service/rg/rg.h"
#include "service/rm/rmro.h"
#include "service/ru/rumm.h"
#include "service/sm/sm.h"
#include "service/store/hx/hxrec.h"
#include "service/store/nt/ntrec.h"
#include "service/store/sc/sssc.h"
#include "service/store/sf/oq/oq.h"
#include "service/store/sf/sf.h"
#include "service/tm/tmid.h"

enum tmpmPolicyStatus : uint32_t {
    tmpmPolicyStatusCreated = 0,
    tmpmPolicyStatusStarting = 1,
    tmpmPolicyStatusScanning = 2,
    tmpmPolicyStatusDynamic = 3,
    tmpmPolicyStatusRestoring = 4,
    tmpmPolicyStatusStopping = 5,
    tmpmPolicyStatusCanceling = 6,
};

// The task callbacks of a specification (tmCallbackTable order).
typedef void (*tmTaskCompleteFunc)(KRtmTaskID task);
typedef void (*tmSyncCompleteFunc)(KRtmTaskID task);
typedef void (*tmErrorFunc)(KRtmTaskID task, uint32_t code, __gseaInfo* errorInfo);
typedef void (*tmpmDestroyFunc)(void* argument);

// The parameters of a replication task (pointers into its active job
// record, which the specification holds a reference on).
struct tmpmReplicationParmsStruct {
    const char16_t* JobName;
    KRcsHandle* PartnerHandle;
    KRecJobDescriptorStruct JobDescriptor;
    const char16_t* DestJournalRoot;
    const char16_t* SourceName;
    KRpsStorepathMappingTable MappingTable;
    uint8_t SyncData[48];
    tmpmDestroyFunc DestroyFunc;
    void* DestroyArg;
    BOOLEAN SelfReplication;
};

struct tmpmHoldfastParmsStruct {
    char16_t JobNameText[260];
};

union tmpmTaskParmsUnion {
    tmpmReplicationParmsStruct Replication;
    tmpmHoldfastParmsStruct Holdfast;
};

struct tmpmCreatePolicyParmsStruct {
    KRtmTaskIDStruct TaskID;
    KRpsJobParamsStruct Parameters;
    KRoqRuleset Rules;
    uint32_t PlatformPairID;
    pidtTime SourceStartTime;
    tmpmTaskParmsUnion U;
};
typedef tmpmCreatePolicyParmsStruct* tmpmCreatePolicyParms;

// The store's part: the common part first, then the store type's own part
// (added by the store types when they land).
struct tmpmStoreMemoryStruct {
    _ssscPolicySpecificMem Common;
    _ntPolicySpecificMem NT;
    _sshxPolicySpecificMem HX;
};

struct tmpmReplicationMemoryStruct {
    void* MappingObject;
    BOOLEAN SourceMachine;
    _jmPolicySpecMemory JournalMemory;
    tmpmStoreMemoryStruct StoreMemory;
    _smPolicySpecMemory SyncMemory;
    __rummPolicyInfo MessageMemory;
    __rgTaskMemory RegistryMemory;
};

struct tmpmHoldfastMemoryStruct {
    __pmmomTaskMemory ModifiedObjectMemory;
    _rmroTaskMemory RestoreMemory;
};

union tmpmComponentMemoryUnion {
    tmpmReplicationMemoryStruct Replication;
    tmpmHoldfastMemoryStruct Holdfast;
};

struct __tmpmPolicySpecStruct {
    uint32_t CurrentStatus;  // tmpmPolicyStatus
    tmpmCreatePolicyParmsStruct TaskParams;
    void* ListElement;       // its record in the policy list (or the destroy list)
    uint32_t StoreTag;       // KRsfStoreTag
    sfStoreTable StoreTable;
    oqQualHandle QualHandle;
    oqQualHandle StrictQualHandle;
    uint32_t FindCount;      // find handles and holds (tmpmPolicyHold) on it
    BOOLEAN Destroying;      // its destruction has begun: no new hold is given
    tmErrorFunc TaskErrorFunc;
    tmSyncCompleteFunc TaskSyncCompleteFunc;
    tmTaskCompleteFunc TaskCompleteFunc;
    tmpmComponentMemoryUnion ComponentMemory;
};
typedef __tmpmPolicySpecStruct* __tmpmPolicySpec;

struct __tmpmFindHandleStruct {
    __tmpmPolicySpec LastScanPolicy;  // held
    uint32_t TaskType;                // KRtmTaskType enumerated
};
typedef __tmpmFindHandleStruct* __tmpmFindHandle;

// Restore kinds: 7 restore, 11 registry restore, 13 directory restore.
BOOLEAN tmpmIsRestoreKind(uint32_t jobType);

__tmpmPolicySpec tmpmPolicyCreate(tmpmCreatePolicyParms parms, uint32_t storeTag, tmErrorFunc errorFunc,
                                  tmSyncCompleteFunc syncCompletionFunc, tmTaskCompleteFunc completionFunc,
                                  BOOLEAN sourceMachine);
// Waits until no find handle holds the specification, releases its
// component memories and frees it. The outputs (may be null) receive a
// replication task's DestroyFunc and DestroyArg, which the caller runs
// after it has finished with the task.
void tmpmPolicyDestroy(__tmpmPolicySpec spec, tmpmDestroyFunc* destroyFunc, void** destroyArg);
__tmpmFindHandle tmpmPolicyFindOpen(uint32_t taskType);
__tmpmPolicySpec tmpmPolicyFindFirst(__tmpmFindHandle find);
__tmpmPolicySpec tmpmPolicyFindNext(__tmpmFindHandle find);
void tmpmPolicyFindClose(__tmpmFindHandle find);
// The specification of `task`, held so that its destruction (a cancel, stop
// or completion of that task) waits until tmpmPolicyRelease lets it go; null
// when there is none or its destruction has begun. For a thread of one task
// that works inside another's memory (the halves of a local job).
__tmpmPolicySpec tmpmPolicyHold(KRtmTaskID task);
void tmpmPolicyRelease(__tmpmPolicySpec spec);
const char16_t* tmpmPolicyNameGet(__tmpmPolicySpec spec);

// Fills the parameters from the active job record (a replication task
// takes a reference on it); TRUE for a self-replication task.
BOOLEAN __tmPolicyParmsInit(tmpmCreatePolicyParms parms, KRtmTaskID task, ecjcActiveJobDescriptor activeJob);
// Drops the reference the parameters took.
void __tmPolicyWasDestroyed(void* activeJob);

// Row "tmpm": the two lists and their mutex, and the "tm\" commands.
void tmpmInitialize();
void tmpmDeinitialize();

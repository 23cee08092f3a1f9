// Policy specifications: creation and destruction in the designed orders,
// find handles, and the parameters taken from the active job record.
#include <cstring>
#include <functional>
#include <vector>

#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/pm/pm.h"
#include "service/tm/tm_internal.h"

namespace {

// Keeps the process-wide list of policy specifications, builds the memory of each task in stages
// and tears it down when the task ends. __tmPolicyParmsInit fills the parameters from an active
// job record, tmpmPolicyCreate copies them into a new specification and lists it once it is
// complete, and find handles and holds then pin it through FindCount. tmpmPolicyDestroy refuses
// new holds, waits for that count to reach zero, moves the record to the destroy list and then
// releases the components. tmpmInitialize must run before the other list functions, since it makes
// both lists and their mutex.
__gslListHandle policyList = nullptr;
// Holds a specification from the moment its count has reached zero until its components are
// released. Scans and holds walk policyList, so they cannot reach it here.
__gslListHandle destroyPolicyList = nullptr;
// Guards both lists and the FindCount and Destroying fields of the specifications. It is not held
// while components are created or released.
__pismMutex policyListMutex = nullptr;

// A list record contains the bytes of a pointer to the specification, not the specification
// itself, so the pointer is copied out of it.
__tmpmPolicySpec specOf(void* record) {
    __tmpmPolicySpec spec;
    std::memcpy(&spec, record, sizeof spec);
    return spec;
}

// The next record of the list (from `record`, or the first) that holds a
// specification of `taskType`; the caller holds the mutex.
void* nextOfType(void* record, uint32_t taskType) {
    // A given record is itself skipped: the walk begins at its successor. That record must still
    // be in policyList, which FindCount ensures for the one a find handle is on.
    for (void* r = record ? gslListGetRelative(policyList, record, gslListRecordNext) : gslListGetAbsolute(policyList, 0, 0);
         r; r = gslListGetRelative(policyList, r, gslListRecordNext))
        if (specOf(r)->TaskParams.TaskID.TaskType == taskType) return r;
    return nullptr;
}

// Releases what a find handle holds (the caller holds the mutex).
void release(__tmpmFindHandle find) {
    // Dropping the count may let a waiting tmpmPolicyDestroy go on as soon as the mutex is free,
    // so the pointer is cleared in the same step.
    if (find->LastScanPolicy) --find->LastScanPolicy->FindCount;
    find->LastScanPolicy = nullptr;
}

// Runs release steps in reverse order, eating their failures.
void unwind(std::vector<std::function<void()>>& undo) {
    // Each step has its own TRY, so a release that fails does not keep the earlier components from
    // being released.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
        TRY {
            (*it)();
        } CATCH {
            gseaErrorStringPrint(u"tmpmPolicyCreate: eating the error of a release", CATCH_CODE, gseaThreadEASInfoGet(),
                                 __tmGlobal.tmScreen);
        } END
    }
}

}  // namespace

// Accepts three job types, while several tests in this file compare with KRecjcRestoreType alone.
// A registry restore (11) is therefore a restore kind here but does not pass those narrower tests.
BOOLEAN tmpmIsRestoreKind(uint32_t jobType) {
    return jobType == KRecjcRestoreType || jobType == KRecjcRegistryRestore || jobType == KRecjcActiveDirRestore ? TRUE : FALSE;
}

// Copies *parms, so the caller's structure may go afterwards, though the pointers inside it are
// still shared. On failure it frees the specification and rethrows without calling DestroyFunc, so
// a reference taken by __tmPolicyParmsInit is still the caller's to drop.
__tmpmPolicySpec tmpmPolicyCreate(tmpmCreatePolicyParms parms, uint32_t storeTag, tmErrorFunc errorFunc,
                                  tmSyncCompleteFunc syncCompletionFunc, tmTaskCompleteFunc completionFunc,
                                  BOOLEAN sourceMachine) {
    // Zeroed memory matters: FindCount starts at 0, Destroying at FALSE, and handles that a task
    // kind does not create stay null, which tmpmPolicyDestroy tests.
    auto* spec = static_cast<__tmpmPolicySpec>(pimCalloc(1, sizeof(__tmpmPolicySpecStruct)));
    // A release is pushed only after its component was created, so the step that failed is not
    // undone. If rgPolicyMemInitialize throws for a restore, the releases run for the message
    // memory, the store memory, the strict and plain rule handles, and the mapping object.
    std::vector<std::function<void()>> undo;
    TRY {
        spec->TaskParams = *parms;
        spec->StoreTable = sfStoreTableGet(storeTag);
        spec->StoreTag = storeTag;
        spec->TaskErrorFunc = errorFunc;
        spec->TaskSyncCompleteFunc = syncCompletionFunc;
        spec->TaskCompleteFunc = completionFunc;
        spec->CurrentStatus = tmpmPolicyStatusCreated;
        const uint32_t jobType = spec->TaskParams.Parameters.jobtype;
        const bool restore = tmpmIsRestoreKind(jobType);
        // Each release captures only the specification, whose lifetime
        // covers the unwinding.
        auto repl = [spec] { return &spec->ComponentMemory.Replication; };
        auto hold = [spec] { return &spec->ComponentMemory.Holdfast; };
        const BOOLEAN source = sourceMachine;
        if (spec->TaskParams.TaskID.TaskType == KRtmTaskTypeRS) {
            // Kept because tmpmPolicyDestroy has no such argument and must pass the components the
            // same side they were initialised with.
            repl()->SourceMachine = source;
            // The mapping object is optional: it needs both a table in the job and a store type
            // that can build one. Otherwise the field stays null from the zeroed allocation.
            if (spec->TaskParams.U.Replication.MappingTable && spec->StoreTable->MappingObjectCreate) {
                repl()->MappingObject = spec->StoreTable->MappingObjectCreate(spec->TaskParams.U.Replication.MappingTable);
                if (repl()->MappingObject && spec->StoreTable->MappingObjectDestroy)
                    undo.push_back([=] { spec->StoreTable->MappingObjectDestroy(repl()->MappingObject); });
            }
            spec->QualHandle = oqQualHandleCreate(spec->TaskParams.Rules, FALSE);
            undo.push_back([=] { oqQualHandleFree(spec->QualHandle); });
            spec->StrictQualHandle = oqQualHandleCreate(spec->TaskParams.Rules, TRUE);
            undo.push_back([=] { oqQualHandleFree(spec->StrictQualHandle); });
            if (spec->StoreTable->PolicyMemInit) {
                spec->StoreTable->PolicyMemInit(spec, source);
                undo.push_back([=] {
                    if (spec->StoreTable->PolicyMemDeinit) spec->StoreTable->PolicyMemDeinit(spec, source);
                });
            }
            // Restore kinds get neither journal nor sync memory, so code reached by such a task
            // must not count on either.
            if (!restore) {
                _jmPolicyMemInitialize(&repl()->JournalMemory, source);
                undo.push_back([=] { _jmPolicyMemDeinitialize(&repl()->JournalMemory, source); });
            }
            rummPolicyMemInitialize(&repl()->MessageMemory, source);
            undo.push_back([=] { rummPolicyMemDeinitialize(&repl()->MessageMemory); });
            if (!restore) {
                smPolicyMemInitialize(&repl()->SyncMemory, source);
                undo.push_back([=] { smPolicyMemDeinitialize(&repl()->SyncMemory, source); });
            }
            rgPolicyMemInitialize(spec, source);
            undo.push_back([=] { rgPolicyMemFree(spec); });
        } else {
            // This branch uses the Holdfast member of the union, which overlays Replication, so
            // the task type must not change later. With job type 7 the task gets a rule handle and
            // no modified-object memory; with 11 it is the other way round.
            if (jobType == KRecjcRestoreType) {
                spec->QualHandle = oqQualHandleCreate(spec->TaskParams.Rules, FALSE);
                undo.push_back([=] { oqQualHandleFree(spec->QualHandle); });
            }
            rmroTaskMemoryInit(&hold()->RestoreMemory);
            undo.push_back([=] { rmroTaskMemoryFree(&hold()->RestoreMemory); });
            if (jobType != KRecjcRestoreType) {
                pmTaskMemoryInitialize(&hold()->ModifiedObjectMemory);
                undo.push_back([=] { pmTaskMemoryDeinitialize(&hold()->ModifiedObjectMemory); });
            }
        }
        pismMutexGuard guard(policyListMutex);
        spec->ListElement = gslListAdd(policyList, gslPositionEnd, &spec, sizeof spec);
    } CATCH {
        // What was initialised is released again, in reverse: nothing may
        // keep a pointer into the freed specification.
        unwind(undo);
        pimFree(spec);
        THROW_LAST;
    } END
    return spec;
}

// The calling thread must not itself have a hold or a find handle on the specification, or the
// count never reaches zero and the wait does not end.
void tmpmPolicyDestroy(__tmpmPolicySpec spec, tmpmDestroyFunc* destroyFunc, void** destroyArg) {
    if (destroyFunc) *destroyFunc = nullptr;
    if (destroyArg) *destroyArg = nullptr;
    {
        pismMutexGuard guard(policyListMutex);
        // From here tmpmPolicyHold passes over this task. Scans do not test the flag, so a find
        // handle can still land on it until the record is moved.
        spec->Destroying = TRUE;
    }
    for (;;) {
        {
            pismMutexGuard guard(policyListMutex);
            // The test and the move share one mutex hold; otherwise a scan could raise the count
            // between them and be left with freed memory.
            if (spec->FindCount == 0) {
                gslListMove(policyList, spec->ListElement, destroyPolicyList, gslPositionEnd);
                break;
            }
        }
        // The delay is outside the guard because holders need the mutex to lower the count.
        pitDelay(1);
    }
    const uint32_t jobType = spec->TaskParams.Parameters.jobtype;
    if (spec->TaskParams.TaskID.TaskType == KRtmTaskTypeRS) {
        // The job record's release is handed out first: it must run even
        // when a component's release fails below.
        const tmpmReplicationParmsStruct& r = spec->TaskParams.U.Replication;
        if (r.DestroyFunc) {
            if (destroyFunc) *destroyFunc = r.DestroyFunc;
            if (destroyArg) *destroyArg = r.DestroyArg;
        }
        tmpmReplicationMemoryStruct& m = spec->ComponentMemory.Replication;
        const BOOLEAN source = m.SourceMachine;
        rgPolicyMemFree(spec);
        smPolicyMemDeinitialize(&m.SyncMemory, source);
        rummPolicyMemDeinitialize(&m.MessageMemory);
        // Uses the same test as the creation, since journal memory exists only for jobs that are
        // not restores.
        if (!tmpmIsRestoreKind(jobType)) _jmPolicyMemDeinitialize(&m.JournalMemory, source);
        if (spec->StoreTable->PolicyMemDeinit) spec->StoreTable->PolicyMemDeinit(spec, source);
        if (m.MappingObject && spec->StoreTable->MappingObjectDestroy) spec->StoreTable->MappingObjectDestroy(m.MappingObject);
        if (spec->QualHandle) oqQualHandleFree(spec->QualHandle);
        if (spec->StrictQualHandle) oqQualHandleFree(spec->StrictQualHandle);
    } else {
        tmpmHoldfastMemoryStruct& m = spec->ComponentMemory.Holdfast;
        rmroTaskMemoryFree(&m.RestoreMemory);
        if (jobType != KRecjcRestoreType) pmTaskMemoryDeinitialize(&m.ModifiedObjectMemory);
        if (spec->QualHandle) oqQualHandleFree(spec->QualHandle);
    }
    {
        pismMutexGuard guard(policyListMutex);
        // ListElement still names the record after the move, now within the destroy list. The
        // record goes before the memory it points to is freed.
        gslListDelete(destroyPolicyList, spec->ListElement);
    }
    pimFree(spec);
    pimHeapCompact();
}

// The new handle is on no specification, so tmpmPolicyFindNext returns null until
// tmpmPolicyFindFirst has found one.
__tmpmFindHandle tmpmPolicyFindOpen(uint32_t taskType) {
    auto* find = static_cast<__tmpmFindHandle>(pimCalloc(1, sizeof(__tmpmFindHandleStruct)));
    find->TaskType = taskType;
    return find;
}

// Also restarts a scan, letting go of the previous result first. The result is pinned until the
// next find call on this handle or its close, so callers must not keep it longer without a hold.
__tmpmPolicySpec tmpmPolicyFindFirst(__tmpmFindHandle find) {
    pismMutexGuard guard(policyListMutex);
    release(find);
    if (void* r = nextOfType(nullptr, find->TaskType)) {
        find->LastScanPolicy = specOf(r);
        ++find->LastScanPolicy->FindCount;
    }
    return find->LastScanPolicy;
}

__tmpmPolicySpec tmpmPolicyFindNext(__tmpmFindHandle find) {
    pismMutexGuard guard(policyListMutex);
    if (!find->LastScanPolicy) return nullptr;
    // The successor is looked up before the release, which clears LastScanPolicy. At the end of
    // the list the handle is left on nothing, and further calls return null until a new first
    // find.
    void* r = nextOfType(find->LastScanPolicy->ListElement, find->TaskType);
    release(find);
    if (r) {
        find->LastScanPolicy = specOf(r);
        ++find->LastScanPolicy->FindCount;
    }
    return find->LastScanPolicy;
}

void tmpmPolicyFindClose(__tmpmFindHandle find) {
    if (!find) return;
    {
        pismMutexGuard guard(policyListMutex);
        release(find);
    }
    pimFree(find);
}

// Raises the same count as find handles do. If one hold and one find handle are on a task,
// FindCount is 2 and destruction waits for both.
__tmpmPolicySpec tmpmPolicyHold(KRtmTaskID task) {
    pismMutexGuard guard(policyListMutex);
    for (void* r = gslListGetAbsolute(policyList, 0, 0); r; r = gslListGetRelative(policyList, r, gslListRecordNext)) {
        __tmpmPolicySpec spec = specOf(r);
        if (spec->Destroying || !tmTaskIDCompare(&spec->TaskParams.TaskID, task)) continue;
        ++spec->FindCount;
        return spec;
    }
    return nullptr;
}

// Null is accepted, so the result of a failed hold can be passed on. Each hold needs exactly one
// release: one too many would wrap the unsigned count from 0 to 4294967295 and block destruction.
void tmpmPolicyRelease(__tmpmPolicySpec spec) {
    if (!spec) return;
    pismMutexGuard guard(policyListMutex);
    --spec->FindCount;
}

// A replication task's name lies in the active job record and lasts as long as the reference on
// it; the other name lies in the specification itself.
const char16_t* tmpmPolicyNameGet(__tmpmPolicySpec spec) {
    if (spec->TaskParams.TaskID.TaskType == KRtmTaskTypeRS) return spec->TaskParams.U.Replication.JobName;
    return spec->TaskParams.U.Holdfast.JobNameText;
}

BOOLEAN __tmPolicyParmsInit(tmpmCreatePolicyParms parms, KRtmTaskID task, ecjcActiveJobDescriptor activeJob) {
    std::memset(parms, 0, sizeof *parms);
    __ecjcJobDescriptor& job = activeJob->jobHistDescriptor;
    const uint32_t jobType = job.jobParams.jobtype;
    // A half of a job without a policy (PolicyID 0) belongs to no pair.
    if (!activeJob->bSource && psRepCommonParamsGet(&job.jobParams) != nullptr && activeJob->PolicyID != 0) {
        // The local policy starts zeroed, and PlatformPairID is already 0 from the memset for jobs
        // that skip this lookup.
        KRpsPolicyStruct policy{};
        psPolicyLookup(activeJob->PolicyID, &policy);
        parms->PlatformPairID = policy.idPP;
    }
    parms->TaskID = *task;
    parms->Parameters = job.jobParams;
    parms->SourceStartTime = activeJob->TimeSourceStart;
    if (task->TaskType != KRtmTaskTypeRS) {
        // Matches tmpmPolicyCreate, which builds a rule handle for this task type only for the
        // same job type.
        parms->Rules = jobType == KRecjcRestoreType ? activeJob->Ruleset : nullptr;
        kr::u16copy(parms->U.Holdfast.JobNameText, 260, job.jobName);
        return FALSE;
    }
    tmpmReplicationParmsStruct& r = parms->U.Replication;
    parms->Rules = activeJob->Ruleset;
    // The pointers stored below lead into the job record or are copied from it, so it must outlive
    // the specification. __tmPolicyWasDestroyed, stored as DestroyFunc, gives the reference back.
    ++activeJob->descRefCount;
    tmi::trace(3, u"__tmPolicyParmsInit, ref count inc for Job 0x%x\n", job.jobDesc.jobID);
    r.JobName = job.jobName;
    // The address of the handle is stored, not its value, so a session set or cleared later in the
    // job record is seen by tmpmPartnerGet.
    r.PartnerHandle = &activeJob->hcsPartner;
    r.SourceName = job.sourceName;
    r.DestJournalRoot = activeJob->destJournalRoot;
    r.DestroyFunc = __tmPolicyWasDestroyed;
    r.DestroyArg = activeJob;
    r.JobDescriptor = job.jobDesc;
    r.MappingTable = activeJob->pMappingTable;
    // In other cases SyncData keeps its zeros. The copy takes all 48 bytes, so the private state
    // must be at least that long.
    if (activeJob->bSource && (jobType == KRecjcDynamicReplicationType || jobType == KRecjcScanWithIntervalType) &&
        activeJob->pPrivateJobState)
        std::memcpy(r.SyncData, activeJob->pPrivateJobState, sizeof r.SyncData);
    r.SelfReplication = ecjcJobIsLocal(activeJob);
    return r.SelfReplication;
}

void __tmPolicyWasDestroyed(void* argument) {
    auto* activeJob = static_cast<ecjcActiveJobDescriptor>(argument);
    // The trace reads the job ID before the reference is dropped, as the record may not outlive
    // that call.
    tmi::trace(3, u"__tmPolicyWasDestroyed, ref count dec for Job 0x%x\n", activeJob->jobHistDescriptor.jobDesc.jobID);
    ecjcActiveJobDescDereference(activeJob, "__tmPolicyWasDestroyed");
}

void tmpmCommandRegister();

void tmpmInitialize() {
    policyList = gslListCreate(u"Policy List", FALSE);
    destroyPolicyList = gslListCreate(u"Destroy Policy List", FALSE);
    policyListMutex = pismMutexOpen(nullptr, FALSE);
    // Commands are registered last because they scan the lists and take the mutex.
    tmpmCommandRegister();
}

// The null tests and resets allow a call after a partial start or a second call. No other thread
// may still be using the lists, as their mutex is closed first.
void tmpmDeinitialize() {
    if (policyListMutex) pismMutexClose(policyListMutex);
    if (destroyPolicyList) gslListDestroy(destroyPolicyList);
    if (policyList) gslListDestroy(policyList);
    policyList = destroyPolicyList = nullptr;
    policyListMutex = nullptr;
}

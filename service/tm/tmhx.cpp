// The task manager: Holdfast store tasks, one per policy on a storage
// server, linked with the replication tasks of that policy's jobs.
#include <cstring>

#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pit.h"
#include "service/pm/mom/pmmom.h"
#include "service/rm/rmro.h"
#include "service/tm/tm_internal.h"

namespace tmi {

namespace {

// Parameters without a common part count as not grouped, so two such jobs compare equal.
uint32_t groupedBit(KRpsJobParamsStruct& params) {
    KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&params);
    return common ? common->Flags & psFlagGrouped : 0;
}

}  // namespace

void holdfastNotify(KRtmTaskID holdfast, uint32_t event) {
    pmmomTaskEventNotify(holdfast, event);
    rmroTaskEventNotify(holdfast, event);
}

// Finds the task by policy ID, then reuses it, replaces it or builds a new one; in each case the
// replication task is linked to the result under the list lock.
__tmDescriptor __tmHXTaskAssociate(__tmDescriptor replication, ecjcActiveJobDescriptor activeJob) {
    KRtmTaskIDStruct id{};
    id.TaskType = KRtmTaskTypeDS;
    id.U.Holdfast.PolicyID = activeJob->PolicyID;
    KRpsJobParamsStruct& jobParams = activeJob->jobHistDescriptor.jobParams;
    ListLock lock;
    __tmDescriptor existing = firstWithID(&id);
    // The lock is dropped while waiting because the canceling thread needs it to take the task off
    // the list. The lookup is repeated since the old descriptor may be freed by then.
    while (existing && existing->bIsCanceled) {
        lock.unlock();
        trace(2, u"__tmHXTaskAssociate retrying because the task was canceling for policy %lu\n", id.U.Holdfast.PolicyID);
        pitDelay(100);
        lock.lock();
        existing = firstWithID(&id);
    }
    if (existing) {
        KRpsJobParamsStruct& held = existing->policySpec->TaskParams.Parameters;
        // A restore task is kept whatever the flag. Otherwise, if the held parameters have
        // psFlagGrouped and the new job's do not, the task is destroyed and control falls through
        // to creating another.
        if (existing->jobType != KRecjcRestoreType && groupedBit(jobParams) != groupedBit(held)) {
            lock.unlock();
            __tmHXTaskDestroy(existing);
            lock.lock();
        } else {
            held = jobParams;
            existing->policySpec->TaskParams.SourceStartTime = activeJob->TimeSourceStart;
            link(replication, existing);
            return existing;
        }
    }
    lock.unlock();
    // The descriptor joins the list only once its policy exists, so a failure here just frees it,
    // with nothing to unlink.
    __tmDescriptor holdfast = __tmDescriptorCreate(&id, activeJob, nullptr);
    TRY {
        auto* parms = static_cast<tmpmCreatePolicyParms>(pimCalloc(1, sizeof(tmpmCreatePolicyParmsStruct)));
        TRY {
            __tmPolicyParmsInit(parms, &id, activeJob);
            holdfast->policySpec =
                tmpmPolicyCreate(parms, sfHXFileStore, tmError, tmSyncComplete, tmTaskComplete, activeJob->bSource);
        } CATCH {
            pimFree(parms);
            THROW_LAST;
        } END
        pimFree(parms);
    } CATCH {
        descriptorFree(holdfast);
        THROW_LAST;
    } END
    lock.lock();
    listAppend(holdfast);
    link(replication, holdfast);
    return holdfast;
}

// Takes the list lock itself, so callers must release it first. A failure to destroy the policy is
// logged and swallowed, so the descriptor is still freed.
void __tmHXTaskDestroy(__tmDescriptor holdfast) {
    __tmpmPolicySpec spec = holdfast->policySpec;
    rmroRestoreCancel(spec);
    if (holdfast->jobType != KRecjcRestoreType) pmmomTaskMemoryCancel(spec);
    {
        ListLock lock;
        listRemove(holdfast);
        unlink(holdfast);
    }
    TRY {
        tmpmPolicyDestroy(spec, nullptr, nullptr);
    } CATCH {
        eat(u"__tmHXTaskDestroy failed to destroy policy", CATCH_CODE);
    } END
    descriptorFree(holdfast);
}

void __tmHXTaskDestroyIfIdle(KRtmTaskID id) {
    KRtmTaskIDStruct copy = *id;
    __tmpmPolicySpec spec = nullptr;
    {
        ListLock lock;
        __tmDescriptor d = firstWithID(&copy);
        if (!d || d->bIsCanceled) return;
        spec = d->policySpec;
    }
    rmroRestoreCancel(spec);
    if (!pmmomTaskMOLEmpty(&copy)) return;
    __tmDescriptor d;
    {
        ListLock lock;
        // Looked up afresh because the lock was released: another thread may have removed or
        // canceled the task meanwhile.
        d = firstWithID(&copy);
        if (!d || d->bIsCanceled) return;
        // Set under the lock, so a second caller backs out above and __tmHXTaskAssociate waits
        // instead of linking to a dying task.
        d->bIsCanceled = TRUE;
    }
    __tmHXTaskDestroy(d);
}

void __tmHXRestoreStart(__tmDescriptor holdfast) {
    holdfast->policySpec->CurrentStatus = tmpmPolicyStatusStarting;
    rmroRestoreProcessingStart(holdfast->policySpec);
    holdfast->policySpec->CurrentStatus = tmpmPolicyStatusRestoring;
}

}  // namespace tmi

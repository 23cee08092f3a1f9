// The task manager's operations: start, prepare, stop, cancel, complete,
// synchronization complete, errors and the small requests of the jobs.
#include <cstring>
#include <memory>

#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pit.h"
#include "base/prf/prf.h"
#include "platform/text/krtext.h"
#include "service/ec/sm/ecsm.h"
#include "service/jm/jm.h"
#include "service/pm/mom/pmmom.h"
#include "service/rg/rg.h"
#include "service/rm/rmro.h"
#include "service/sm/sm.h"
#include "service/tm/tm_internal.h"

using namespace tmi;

namespace {

// Runs the life of a replication task from creation to its end. Start and prepare build a
// descriptor and its policy specification, then put the descriptor on a shared list guarded by one
// mutex. Stop, cancel and completion find it there by identity, take it off, destroy the
// specification, free the descriptor and only then tell the Holdfast side and the job. The flags
// bIsStopped, bIsCanceled and bIsCompleted, set under the mutex, decide which of them ends the
// task. Callbacks to the job run with this mutex released, so they work on copies, and a
// descriptor is looked up again before it is touched.
struct ParmsFree {
    void operator()(tmpmCreatePolicyParms p) const { pimFree(p); }
};
using Parms = std::unique_ptr<tmpmCreatePolicyParmsStruct, ParmsFree>;
// The block comes zeroed from pimCalloc, so it must go back through pimFree, which the deleter
// does on both the normal and the failing way out of taskCreate.
Parms parmsNew() { return Parms(static_cast<tmpmCreatePolicyParms>(pimCalloc(1, sizeof(tmpmCreatePolicyParmsStruct)))); }

// Selects the jobs that tmStop and the cancel wind down through synchronization, store and
// journal. Registry jobs are tested for separately, and a type in neither group has no such steps
// to run.
bool replicationKind(uint32_t jobType) { return jobType >= 1 && jobType <= 3; }

// Runs a component's step; a failure is printed with `text` and passed on.
template <class F>
void step(const char16_t* text, F f) {
    TRY {
        f();
    } CATCH {
        eat(text, CATCH_CODE);
        THROW_LAST;
    } END
}

// Runs a step whose failure is printed and swallowed.
template <class F>
void swallowed(const char16_t* text, F f) {
    TRY {
        f();
    } CATCH {
        eat(text, CATCH_CODE);
    } END
}

// Creates a task's descriptor and specification (the shared part of the
// source start and the destination prepare). A failure leaves nothing
// behind: the Holdfast link is undone, the job record's reference dropped
// and the descriptor freed.
// The task an operation works on, found under the mutex (held by the
// caller); a failing search is printed with `failure` and gives null.
__tmDescriptor taskFind(KRtmTaskID id, const char16_t* failure) {
    // Stays null when the search throws, because the assignment is then never reached; callers
    // therefore need only the null test.
    __tmDescriptor d = nullptr;
    swallowed(failure, [&] { d = __tmTaskDescFind(id); });
    return d;
}

// The two failure texts differ by caller, so that the printed line names the operation that was
// creating the task.
struct CreateTexts {
    const char16_t* descriptor;  // the descriptor could not be made
    const char16_t* policy;      // the specification could not be made
};

// `*holdfast` must be null on entry: the failure path reads it to decide whether a link has to be
// undone. On success it holds the associated Holdfast descriptor if `associate` was set. The new
// descriptor is not yet on the list; the caller appends it.
__tmDescriptor taskCreate(KRtmTaskID id, ecjcActiveJobDescriptor activeJob, const ecjfCallbackTable* callbacks,
                          uint32_t storeTag, bool associate, tmTaskCompleteFunc completion, const CreateTexts& texts,
                          __tmDescriptor* holdfast) {
    __tmDescriptor d = nullptr;
    // Outside the TRY below, since a failure here leaves no descriptor to free and no link to
    // undo.
    step(texts.descriptor, [&] { d = __tmDescriptorCreate(id, activeJob, callbacks); });
    Parms parms = parmsNew();
    // Becomes true only after __tmPolicyParmsInit has returned, and only for a KRtmTaskTypeRS
    // task. The failure path thus calls __tmPolicyWasDestroyed just when tmpmPolicyCreate was the
    // step that failed.
    bool referenced = false;
    TRY {
        if (associate) *holdfast = __tmHXTaskAssociate(d, activeJob);
        __tmPolicyParmsInit(parms.get(), id, activeJob);
        referenced = id->TaskType == KRtmTaskTypeRS;
        d->policySpec = tmpmPolicyCreate(parms.get(), storeTag, tmError, tmSyncComplete, completion, activeJob->bSource);
    } CATCH {
        eat(texts.policy, CATCH_CODE);
        if (*holdfast) {
            // The link involves a second descriptor that other threads can reach through the list,
            // so it is undone under the mutex, and before descriptorFree takes this side of it
            // away.
            ListLock lock;
            unlink(d);
            *holdfast = nullptr;
        }
        if (referenced) __tmPolicyWasDestroyed(activeJob);
        descriptorFree(d);
        THROW_LAST;
    } END
    return d;
}

// What must outlive the descriptor: identities and callbacks copied from it while it was listed,
// and the destroy callback that tmpmPolicyDestroy hands back later. The notifications run from
// this copy after descriptorFree.
struct Ending {
    KRtmTaskIDStruct id{};
    ecjfTaskCompleteFunc complete = nullptr;
    bool holdfast = false;
    KRtmTaskIDStruct holdfastID{};
    bool xactionFailed = false;
    tmpmDestroyFunc destroy = nullptr;
    void* destroyArg = nullptr;
};

// Takes the task off the list (the caller holds the mutex): what its end
// still needs afterwards.
Ending takeOff(__tmDescriptor d) {
    // Once the descriptor is off the list no other operation can find it, so the caller owns it
    // alone and may release the mutex before destroying it.
    Ending e;
    e.id = d->taskID;
    e.complete = d->jfCallbacks.ecjfTaskComplete;
    listRemove(d);
    // The identity is copied by value before unlink undoes the association; afterwards the pointer
    // can no longer be relied on.
    if (d->associatedTask) {
        e.holdfast = true;
        e.holdfastID = *d->associatedTask;
    }
    unlink(d);
    e.xactionFailed = d->bXactionPlayFailed;
    return e;
}

// Destroys the specification of a task off the list and frees it.
void specDestroy(__tmDescriptor d, Ending& e, const char16_t* failure) {
    // Fills e.destroy and e.destroyArg but does not call them: the callback belongs after the
    // notifications. A failing destroy is printed and the descriptor is freed all the same.
    swallowed(failure, [&] { tmpmPolicyDestroy(d->policySpec, &e.destroy, &e.destroyArg); });
    d->policySpec = nullptr;
    descriptorFree(d);
}

// Steps 5 to 9 of a completion, for a task found under the mutex.
struct CompleteTexts {
    const char16_t* destroy;
    const char16_t* notify;
    const char16_t* job;
    const char16_t* destroyCallback;
};

// Entered with the mutex held and left with it released. The order is: off the list, specification
// destroyed, Holdfast side told, job told, destroy callback. If telling the Holdfast side throws,
// the destroy callback still runs, the error is passed on and the job's completion callback is not
// called.
void completeFound(__tmDescriptor d, ListLock& lock, const CompleteTexts& texts) {
    Ending e = takeOff(d);
    lock.unlock();
    specDestroy(d, e, texts.destroy);
    if (e.holdfast) {
        TRY {
            if (e.xactionFailed) {
                // Has its own TRY so that a failure to report the failed transaction does not keep
                // the idle check and the completed event below from running.
                TRY {
                    holdfastNotify(&e.holdfastID, tmRTaskGroupXactionFailure);
                } CATCH {
                    trace(1, u"Notification Failed: task memory was for policy %d \n", e.holdfastID.U.Holdfast.PolicyID);
                } END
            }
            __tmHXTaskDestroyIfIdle(&e.holdfastID);
            holdfastNotify(&e.holdfastID, tmRTaskTaskCompleted);
        } CATCH {
            trace(1, texts.notify, CATCH_CODE);
            if (e.destroy) e.destroy(e.destroyArg);
            THROW_LAST;
        } END
    }
    // The job gets the address of the copied identity, since the one in the descriptor is already
    // freed. A throwing job function does not keep the destroy callback from running.
    if (e.complete) swallowed(texts.job, [&] { e.complete(&e.id); });
    if (e.destroy) swallowed(texts.destroyCallback, [&] { e.destroy(e.destroyArg); });
}

}  // namespace

// --- Start ----------------------------------------------------------------------------

void tmSourceStart(KRtmTaskID id, ecjcActiveJobDescriptor activeJob, const ecjfCallbackTable* callbacks) {
    // Builds the source half, lists it, then starts its components. Before the listing a failure
    // is cleaned up by taskCreate; after it, by orCancel through tmCancel.
    trace(1, u"tmSourceStart Job 0x%x\n", id->U.Replication.JobID);
    Call call;
    step(u"tmSourceStart failed while validating", [&] { __tmTaskExistsCheck(id); });
    const uint32_t jobType = activeJob->jobHistDescriptor.jobParams.jobtype;
    const bool restore = restoreKind(jobType);
    __tmDescriptor holdfast = nullptr;
    // A restore reads from the Holdfast store and is linked to a store task; other jobs read from
    // the NT store without a link. The end is reported through tmTaskComplete, whereas the
    // destination uses tmDestJobComplete.
    __tmDescriptor d = taskCreate(id, activeJob, callbacks, restore ? sfHXFileStore : sfNTFileStore, restore,
                                  tmTaskComplete,
                                  {u"tmSourceStart failed to create task descriptor", u"tmSourceStart failed to create task policy"},
                                  &holdfast);
    __tmpmPolicySpec spec = d->policySpec;
    // Set before the task is listed, so no mutex is needed and no other thread can find the task
    // without a status.
    spec->CurrentStatus = tmpmPolicyStatusStarting;
    {
        ListLock lock;
        listAppend(d);
    }
    // The task is already listed and some components may be running, so freeing it directly would
    // be wrong; tmCancel winds down whatever was started. Its own failure is ignored and the
    // caller still gets an exception.
    auto orCancel = [&](const char16_t* text, auto f) {
        TRY {
            f();
        } CATCH {
            eat(text, CATCH_CODE);
            TRY {
                tmCancel(id);
            } CATCH {
            } END
            THROW_LAST;
        } END
    };
    // For a restore the work is started on the Holdfast descriptor, and the journal pause, the
    // store start and the Scanning status below are skipped.
    if (restore) {
        orCancel(u"tmSourceStart failed starting replication", [&] { __tmHXRestoreStart(holdfast); });
        return;
    }
    // The pause is placed before anything is started, so that replication begins with the local
    // journal already paused.
    if (activeJob->bIsDestPaused) orCancel(u"tmSourceStart failed, canceling", [&] { jmJournalLocalPause(id); });
    orCancel(u"tmSourceStart failed starting replication", [&] {
        if (jobType == KRecjcRegistryReplication) {
            rgProtectStart(spec);
        } else {
            // ReplicationStart is an optional entry of the store's table. Where present it runs
            // before smSyncStart, so the store is replicating when the synchronization begins.
            if (spec->StoreTable->ReplicationStart) spec->StoreTable->ReplicationStart(spec);
            smSyncStart(spec);
        }
    });
    spec->CurrentStatus = tmpmPolicyStatusScanning;
}

// Builds and lists the destination half without starting a copy of its own. Only a non-restore job
// that writes into the Holdfast store gets an associated store task, whose start is then
// announced.
void tmDestinationPrepare(KRtmTaskID id, ecjcActiveJobDescriptor activeJob, const ecjfCallbackTable* callbacks) {
    trace(1, u"tmDestinationPrepare Job 0x%x\n", id->U.Replication.JobID);
    Call call;
    step(u"tmDestinationPrepare failed while validating", [&] { __tmTaskExistsCheck(id); });
    KRpsJobParamsStruct& params = activeJob->jobHistDescriptor.jobParams;
    const bool restore = restoreKind(params.jobtype);
    const KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&params);
    // A restore, or a job without common replication parameters, plays into the NT store;
    // otherwise the job's DestStore decides. With DestStore equal to sfHXFileStore a plain job is
    // linked to a store task, while a restore with the same setting gets sfNTFileStore and no
    // link.
    const uint32_t storeTag = restore || !common ? sfNTFileStore : common->DestStore;
    __tmDescriptor holdfast = nullptr;
    __tmDescriptor d = taskCreate(id, activeJob, callbacks, storeTag, storeTag == sfHXFileStore && !restore,
                                  tmDestJobComplete,
                                  {u"tmDestinationPrepare failed while setting up", u"tmDestinationPrepare failed while setting up"},
                                  &holdfast);
    {
        ListLock lock;
        listAppend(d);
    }
    if (holdfast) {
        // Announced only after the replication task is on the list, so that a receiver that looks
        // the task up can find it.
        pmmomTaskCreateNotify(holdfast->policySpec);
        holdfastNotify(&holdfast->taskID, tmRTaskTaskStarted);
    }
}

// --- Stop ------------------------------------------------------------------------------

void tmStop(KRtmTaskID id) {
    Call call;
    trace(1, u"tmStop Job 0x%x\n", id->U.Replication.JobID);
    ListLock lock;
    __tmDescriptor d = taskFind(id, u"tmStop failed while validating");
    // A task that is unknown, being canceled or already being stopped is left to whoever is ending
    // it, and the call returns without an error.
    if (!d || d->bIsCanceled || d->bIsStopped) return;
    // Set before the mutex is released. From then on a second tmStop and both completions return
    // early and tmCancel waits, so the descriptor stays valid while the components are stopped
    // without the mutex.
    d->bIsStopped = TRUE;
    __tmpmPolicySpec spec = d->policySpec;
    // Kept so that a failed stop can put back the status the task had, for example Dynamic.
    const uint32_t before = spec->CurrentStatus;
    spec->CurrentStatus = tmpmPolicyStatusStopping;
    const uint32_t jobType = d->jobType;
    lock.unlock();

    TRY {
        if (replicationKind(jobType)) {
            // Synchronization first, then the store, then the journal. A step that throws skips
            // the later ones and leads to the rollback below.
            step(u"tmStop call to smSyncStop failed...", [&] { smSyncStop(spec); });
            step(u"tmStop call to Store replicationstop failed...", [&] {
                if (spec->StoreTable->ReplicationStop) spec->StoreTable->ReplicationStop(spec);
            });
            step(u"tmStop call to jmStop failed...", [&] { jmStop(spec); });
        } else if (jobType == KRecjcRegistryReplication) {
            step(u"tmStop call to rgProtectStop failed...", [&] { rgProtectStop(spec); });
            step(u"tmStop call to jmStop failed...", [&] { jmStop(spec); });
        }
    } CATCH {
        eat(u"tmStop failed while stopping replication tasks", CATCH_CODE);
        ListLock again;
        if (listed(d)) {
            // With the mark gone the task can be stopped, completed or canceled again; a tmCancel
            // waiting for this stop finds it cleared on its next look and goes on. The test by
            // listed comes first so that a descriptor that has left is not written to.
            d->bIsStopped = FALSE;
            spec->CurrentStatus = before;
        }
        THROW_LAST;
    } END

    lock.lock();
    // The mutex was free during the stop, so membership is tested again before the descriptor is
    // used.
    if (!listed(d)) return;
    Ending e = takeOff(d);
    lock.unlock();
    specDestroy(d, e, u"tmStop failed to destroy policy");
    if (e.holdfast) {
        // Unlike in the cancel, a failure to tell the Holdfast side or the job is passed to the
        // caller, but only after the destroy callback has run, so what it releases is not left
        // behind.
        TRY {
            holdfastNotify(&e.holdfastID, tmRTaskTaskStopped);
        } CATCH {
            trace(1, u"tmStop: Caught 0x%x calling DL tasks\n", CATCH_CODE);
            if (e.destroy) e.destroy(e.destroyArg);
            THROW_LAST;
        } END
    }
    if (e.complete) {
        TRY {
            e.complete(&e.id);
        } CATCH {
            eat(u"tmStop call to ecjfTaskComplete callback failed...", CATCH_CODE);
            if (e.destroy) e.destroy(e.destroyArg);
            THROW_LAST;
        } END
    }
    if (e.destroy) e.destroy(e.destroyArg);
}

// --- Cancel ------------------------------------------------------------------------------

namespace {

// Winds down a task that tmCancel has marked. A failing component is printed and the next step
// still runs, because a cancel has to end with the task gone.
void __tmCancelTaskDesc(__tmDescriptor d) {
    if (restoreKind(d->jobType) && d->associatedDescrip) {
        __tmDescriptor holdfast = d->associatedDescrip;
        // The store task of a restore goes first, while this descriptor and its link to it still
        // exist.
        swallowed(u"__tmCancelTaskDesc __tmHXTaskDestroy failed", [&] { __tmHXTaskDestroy(holdfast); });
    }
    __tmpmPolicySpec spec = d->policySpec;
    if (!spec) {
        ListLock lock;
        listRemove(d);
        descriptorFree(d);
        return;
    }
    auto fileTaskCancel = [&] {
        swallowed(u"__tmCancelTaskDesc csFileTaskCancel failed", [&] {
            // The hook receives the descriptor itself, so this must run before takeOff and
            // descriptorFree. The table, its entry and the partner handle may each be absent, and
            // then nothing is sent.
            if (commHooks && commHooks->FileTaskCancel && spec->TaskParams.U.Replication.PartnerHandle)
                commHooks->FileTaskCancel(*spec->TaskParams.U.Replication.PartnerHandle, d);
        });
    };
    if (replicationKind(d->jobType)) {
        swallowed(u"__tmCancelTaskDesc smSyncCancel failed", [&] { smSyncCancel(spec); });
        swallowed(u"__tmCancelTaskDesc ReplicationCancel failed", [&] {
            if (spec->StoreTable->ReplicationCancel) spec->StoreTable->ReplicationCancel(spec);
        });
        swallowed(u"__tmCancelTaskDesc jmCancel failed", [&] { jmCancel(spec); });
        fileTaskCancel();
    } else if (d->jobType == KRecjcRegistryReplication) {
        swallowed(u"__tmCancelTaskDesc rgProtectCancel failed", [&] { rgProtectCancel(spec); });
        swallowed(u"__tmCancelTaskDesc jmCancel failed", [&] { jmCancel(spec); });
        fileTaskCancel();
    }
    Ending e;
    {
        // Taken off only after the components are canceled. Until then the task stays listed with
        // bIsCanceled set, which makes stop, completion and error reports turn away.
        ListLock lock;
        e = takeOff(d);
    }
    swallowed(u"__tmCancelTaskDesc failed to destroy policy", [&] {
        // The destroy callback is called at most once: in the handler if destroying the
        // specification fails after supplying it, otherwise after the TRY, where a throw goes to
        // the outer swallowed.
        TRY {
            tmpmPolicyDestroy(spec, &e.destroy, &e.destroyArg);
        } CATCH {
            if (e.destroy) e.destroy(e.destroyArg);
            THROW_LAST;
        } END
        if (e.destroy) e.destroy(e.destroyArg);
    });
    descriptorFree(d);
    if (!e.holdfast) return;
    // Same order as in a completion: failed transaction, idle check, final event. Here each
    // failure is only printed, so the cancelled event is attempted even if the idle check failed.
    if (e.xactionFailed) {
        TRY {
            pmmomTaskEventNotify(&e.holdfastID, tmRTaskGroupXactionFailure);
        } CATCH {
            trace(1, u"Notification Failed: task memory was for policy %d \n", e.holdfastID.U.Holdfast.PolicyID);
        } END
    }
    swallowed(u"__tmCancelTaskDesc __tmHXTaskDestroyIfIdle failed", [&] { __tmHXTaskDestroyIfIdle(&e.holdfastID); });
    swallowed(u"__tmCancelTaskDesc notification failed", [&] { holdfastNotify(&e.holdfastID, tmRTaskTaskCancelled); });
}

}  // namespace

void tmCancel(KRtmTaskID id) {
    Call call;
    trace(1, u"tmCancel Job 0x%x\n", id->U.Replication.JobID);
    bool waited = false;
    // Searches afresh on each pass, since the descriptor may have been freed while the mutex was
    // released for the delay. The loop ends when this call has canceled the task or when the task
    // is gone.
    for (;;) {
        ListLock lock;
        __tmDescriptor d = nullptr;
        uint32_t code = 0;
        TRY {
            d = __tmTaskDescFind(id);
        } CATCH {
            code = CATCH_CODE;
            if (!waited) eat(u"tmCancel validation reports", code);
        } END
        if (!d) {
            // After waiting, a missing task is the expected result of the other operation, so it
            // gets a plain trace and the search failure above is not printed.
            if (waited) trace(1, u"tmCancel Done waiting for Job 0x%x to finish completing or stopping\n", id->U.Replication.JobID);
            return;
        }
        // A stop or completion already under way owns the descriptor. Otherwise the marks are set
        // under the mutex, on a restore's store task too, so that its own completion cannot free
        // it during the cancel.
        if (!d->bIsCompleted && !d->bIsStopped) {
            d->bIsCanceled = TRUE;
            d->policySpec->CurrentStatus = tmpmPolicyStatusCanceling;
            if (restoreKind(d->jobType) && d->associatedDescrip) {
                d->associatedDescrip->bIsCanceled = TRUE;
                d->associatedDescrip->policySpec->CurrentStatus = tmpmPolicyStatusCanceling;
            }
            lock.unlock();
            __tmCancelTaskDesc(d);
            return;
        }
        lock.unlock();
        if (!waited)
            trace(1, u"tmCancel Waiting for Job 0x%x to finish completing or stopping\n", id->U.Replication.JobID);
        waited = true;
        pitDelay(100);
    }
}

// --- Completion ---------------------------------------------------------------------------

void tmTaskComplete(KRtmTaskID id) {
    Call call;
    if (id->TaskType == KRtmTaskTypeRS)
        trace(1, u"tmTaskComplete Job 0x%x\n", id->U.Replication.JobID);
    else
        trace(1, u"tmTaskComplete PolicyID %d\n", id->U.Holdfast.PolicyID);
    ListLock lock;
    __tmDescriptor d = taskFind(id, u"tmTaskComplete failed while validating");
    // A stop or cancel in progress will take the task off the list itself; completing it here as
    // well would free the descriptor twice.
    if (!d || d->bIsCanceled || d->bIsStopped) return;
    if (d->taskID.TaskType == KRtmTaskTypeDS && restoreKind(d->jobType)) {
        // The Holdfast store task of a restore ends; its replication task
        // completes in its place.
        __tmDescriptor replication = d->associatedDescrip;
        // Copied because the mutex is released while the store task is destroyed, and the
        // replication descriptor may be freed meanwhile. It is then searched by this identity
        // rather than through the old pointer.
        KRtmTaskIDStruct replicationID{};
        if (replication) replicationID = replication->taskID;
        listRemove(d);
        unlink(d);
        lock.unlock();
        // Null for both outputs: no destroy callback is asked for, so none is called for the store
        // task. The callbacks that follow belong to the replication task.
        swallowed(u"tmTaskComplete failed to destroy ds policy", [&] { tmpmPolicyDestroy(d->policySpec, nullptr, nullptr); });
        descriptorFree(d);
        if (!replication) return;
        lock.lock();
        d = firstWithID(&replicationID);
        if (!d || d->bIsCanceled || d->bIsStopped) return;
    } else if (d->taskID.TaskType == KRtmTaskTypeDS && d->associatedDescrip) {
        return;  // still in use by a replication task
    }
    completeFound(d, lock,
                  {u"tmTaskComplete failed to destroy policy", u"tmTaskComplete: Caught 0x%x calling DL tasks\n",
                   u"tmTaskComplete failed calling job function", u"tmTaskComplete failed calling destroy callback"});
}

void tmDestJobComplete(KRtmTaskID id) {
    Call call;
    trace(1, u"tmDestJobComplete Job 0x%x\n", id->U.Replication.JobID);
    ListLock lock;
    __tmDescriptor d = taskFind(id, u"tmDestJobComplete failed while validating");
    if (!d || d->bIsCanceled || d->bIsStopped) return;
    // The mark tmCancel tests for: it makes a cancel wait for the task to disappear instead of
    // ending it a second time.
    d->bIsCompleted = TRUE;
    completeFound(d, lock,
                  {u"tmDestJobComplete failed to destroy policy", u"tmDestJobComplete: Caught 0x%x calling DL tasks\n",
                   u"tmDestJobComplete failed calling job function", u"tmDestJobComplete failed calling DestroyCallback"});
}

// Moves the task to the Dynamic status, tells the Holdfast side and then the job. Only
// KRtmTaskTypeRS tasks have the synchronization data used here.
void tmSyncComplete(KRtmTaskID id) {
    Call call;
    trace(1, u"tmSyncComplete Job 0x%x\n", id->U.Replication.JobID);
    ListLock lock;
    __tmDescriptor d = taskFind(id, u"tmSyncComplete failed while validating");
    if (!d) return;
    if (d->taskID.TaskType != KRtmTaskTypeRS) {
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        return;
    }
    uint8_t syncData[48];
    // The job's callback runs without the mutex, when the specification may already be destroyed,
    // so it gets this copy of the 48 bytes.
    std::memcpy(syncData, d->policySpec->TaskParams.U.Replication.SyncData, sizeof syncData);
    d->policySpec->CurrentStatus = tmpmPolicyStatusDynamic;
    if (d->associatedTask) {
        KRtmTaskIDStruct holdfast = *d->associatedTask;
        lock.unlock();
        swallowed(u"tmSyncComplete notification failed", [&] { holdfastNotify(&holdfast, tmRTaskSyncComplete); });
        lock.lock();
        // The notification ran without the mutex; a task ended in that time gets no further update
        // and its job no synchronization callback.
        if (!listed(d)) return;
    }
    // The counter goes down at the first completion only: a second call for the same task finds
    // bSyncCompleted set and leaves it. A restore does not touch it. The job's callback, in
    // contrast, runs on each call.
    if (!d->bSyncCompleted && !restoreKind(d->jobType)) --*prfGetCtr32(601, 0);
    d->bSyncCompleted = TRUE;
    KRtmTaskIDStruct copy = d->taskID;
    ecjfSyncCompleteFunc callback = d->jfCallbacks.ecjfSyncComplete;
    lock.unlock();
    if (callback) swallowed(u"tmSyncComplete failed calling job function", [&] { callback(&copy, syncData); });
}

// --- Errors and statuses ---------------------------------------------------------------------

namespace {

// Delivers the reports queued on a descriptor whose bProcessingError this
// thread holds, oldest first, then clears it (the mutex held on entry and
// on return; a descriptor that leaves the list meanwhile is not touched
// again).
void queuedDeliver(__tmDescriptor d, ListLock& lock) {
    while (d->queuedCount) {
        // Takes the oldest report out before the mutex is released. With three queued, queued[0]
        // is copied, the count drops to 2 and the other two move to places 0 and 1, which leaves
        // room for reports that arrive during the callback.
        tmQueuedReport report = d->queued[0];
        --d->queuedCount;
        std::memmove(d->queued, d->queued + 1, d->queuedCount * sizeof d->queued[0]);
        // The reports of a canceled task are drained without being delivered, and the mark is
        // still cleared at the end.
        if (d->bIsCanceled) continue;
        KRtmTaskIDStruct task = d->taskID;
        ecjfTaskErrorFunc callback = d->jfCallbacks.ecjfTaskError;
        PartnerNote note;
        // Prepared under the mutex, while the specification can be read. A report that came from
        // the partner gives no note, or the two halves would send the same error back and forth.
        const bool tell = !report.partners && partnerNoteTake(d, report.code, report.info, &note);
        lock.unlock();
        if (callback)
            swallowed(u"tmError failed calling job function", [&] {
                if (!report.partners) return callback(&task, report.code, &report.info);
                // While this object lives, tmErrorReportedByPartner answers TRUE on this thread,
                // so the job's callback can tell a partner's error from one of its own.
                PartnersReport theirs;
                callback(&task, report.code, &report.info);
            });
        // Sent after the job's own callback, with the mutex released; partnerNoteSend queues the
        // note or drops it and does not wait for the partner.
        if (tell) partnerNoteSend(note);
        lock.lock();
        if (!listed(d)) return;
    }
    d->bProcessingError = FALSE;
}

}  // namespace

// An error raised on this side: `partners` is false, so the other half of the job may be told of
// it.
void tmError(KRtmTaskID id, uint32_t code, __gseaInfo* errorInfo) { errorReport(id, code, errorInfo, false); }

void tmi::errorReport(KRtmTaskID id, uint32_t code, __gseaInfo* errorInfo, bool partners) {
    Call call;
    if (!id) {
        trace(0, u"tmError: panic shutdown\n");
        // With no task there is nobody to call back, so the information is placed in the thread's
        // record before the code is printed.
        if (errorInfo) *gseaThreadEASInfoGet() = *errorInfo;
        eat(u"tmError called with NULL taskid, error", code);
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointStackTrace);
        return;
    }
    // From here errorInfo points at a local copy, zeroed if the caller gave none, so the lines
    // below can dereference it without a test.
    __gseaInfo copy{};
    if (errorInfo) copy = *errorInfo;
    errorInfo = &copy;
    if (id->TaskType == KRtmTaskTypeRS)
        trace(2, u"tmError Job 0x%x\n", id->U.Replication.JobID);
    else
        trace(2, u"tmError %s\n", name(id));
    ListLock lock;
    __tmDescriptor d = nullptr;
    swallowed(u"tmError failed while validating", [&] { d = firstWithID(id); });
    if (!d || d->bIsCanceled) return;
    if (d->bProcessingError) {
        // A report of another thread is delivered after the one running
        // (the play's error must not be lost to a status reported at the
        // same moment); one made from the running report's own callback is
        // refused, so that a callback that reports again cannot loop.
        if (d->errorThread == pitThreadIdGet() || d->queuedCount == tmQueuedReportsMost) {
            trace(0, u"tmError: processing an error for this task descriptor already\n");
            return;
        }
        // The running report has already left the queue, so the count covers waiting ones only,
        // and the test above keeps the index below tmQueuedReportsMost.
        d->queued[d->queuedCount++] = {code, static_cast<BOOLEAN>(partners), *errorInfo};
        trace(2, u"tmError: 0x%x queued behind the report in progress\n", code);
        return;
    }
    if (d->taskID.TaskType == KRtmTaskTypeDS) {
        // __tmHXTaskError, with the mutex held.
        if (restoreKind(d->jobType) && d->associatedTask) {
            // The error of a restore's store task is reported under the identity of its
            // replication task, which is the one with a job to call.
            tmError(d->associatedTask, code, errorInfo);
        } else {
            // A restore's store task whose replication task has ended has
            // nobody to report to: the error becomes the system's status.
            *gseaThreadEASInfoGet() = *errorInfo;
            ecsmStatusSet(nullptr, code, FALSE);
        }
        return;
    }
    // Mark and thread are set before queuedDeliver first releases the mutex; a report arriving
    // after that is queued or refused. This report takes the queue as well, so one loop delivers
    // it and those that follow.
    d->bProcessingError = TRUE;
    d->errorThread = pitThreadIdGet();
    d->queued[0] = {code, static_cast<BOOLEAN>(partners), *errorInfo};
    d->queuedCount = 1;
    queuedDeliver(d, lock);
}

// Reports one code to the jobs of all replication tasks of a partner that have no report in
// progress. bProcessingError also serves as the sign that a task has been visited: with tasks A
// and B, the first pass takes A, the second B, and the third finds none and clears both marks.
void tmErrorAll(const char16_t* partnerName, uint32_t code, __gseaInfo* errorInfo) {
    Call call(std::nothrow);
    if (!call.admitted()) return;
    __gseaInfo copy{};
    if (errorInfo) copy = *errorInfo;
    trace(2, u"tmErrorAll, partner='%s'\n", partnerName);
    auto ofPartner = [&](__tmDescriptor d) {
        return d->taskID.TaskType == KRtmTaskTypeRS && kr::u16iequal(d->partnerName, partnerName ? partnerName : u"");
    };
    TRY {
        for (;;) {
            ListLock lock;
            __tmDescriptor found = descriptorFind([&](__tmDescriptor d) { return ofPartner(d) && !d->bProcessingError; });
            if (!found) {
                // What other threads reported meanwhile to the tasks marked
                // here is delivered before their marks go; a mark of a report
                // another thread runs stays with it.
                auto mine = [&](__tmDescriptor d) {
                    return ofPartner(d) && d->bProcessingError && d->errorThread == pitThreadIdGet();
                };
                // Searched again after each delivery because queuedDeliver releases the mutex. It
                // clears the mark of the task it drains, so that task no longer matches and the
                // loop comes to an end.
                while (__tmDescriptor queued = descriptorFind([&](__tmDescriptor d) { return mine(d) && d->queuedCount; }))
                    queuedDeliver(queued, lock);
                descriptorFind([&](__tmDescriptor d) {
                    if (mine(d)) d->bProcessingError = FALSE;
                    // Returning false makes descriptorFind go through the whole list, so the
                    // search serves as a visit to each task.
                    return false;
                });
                break;
            }
            found->bProcessingError = TRUE;
            found->errorThread = pitThreadIdGet();
            KRtmTaskIDStruct task = found->taskID;
            ecjfTaskErrorFunc callback = found->jfCallbacks.ecjfTaskError;
            lock.unlock();
            trace(2, u"Calling ecjfTaskError for Job 0x%x\n", task.U.Replication.JobID);
            // The mark stays on a task without a callback, so the next pass moves on to another
            // one.
            if (!callback) continue;
            // One job's failing callback is printed and the remaining tasks are still told. Each
            // callback gets a fresh copy of the information, so changes made by one do not reach
            // the next.
            TRY {
                __gseaInfo each = copy;
                callback(&task, code, &each);
            } CATCH {
                eat(kr::format(u"tmErrorAll got error from ecjfTaskError Job 0x%x", task.U.Replication.JobID).c_str(),
                    CATCH_CODE);
            } END
        }
    } CATCH {
        eat(u"tmErrorAll failed", CATCH_CODE);
    } END
}

namespace {

// tmStatusSet and tmRunningDelete: the job that owns the task, or the
// system for a Holdfast store task of no restore.
template <class F>
void forOwner(KRtmTaskID id, F call) {
    Call admission(std::nothrow);
    if (!admission.admitted()) return;
    // A failing search could leave its own information in the thread's record; the caller's is put
    // back so that the status call below sees the original error.
    __gseaInfo saved = *gseaThreadEASInfoGet();
    KRecJobDescriptorStruct job{};
    bool system = false;
    {
        ListLock lock;
        __tmDescriptor d = nullptr;
        swallowed(u"tmError failed while validating", [&] { d = firstWithID(id); });
        if (!d) return;
        // A null job stands for the system. It is chosen for a store task outside a restore; any
        // other task passes a copy of its job's identity, which stays valid after the mutex is
        // released.
        system = d->taskID.TaskType == KRtmTaskTypeDS && !restoreKind(d->jobType);
        job = d->jobID;
    }
    *gseaThreadEASInfoGet() = saved;
    call(system ? nullptr : &job);
}

}  // namespace

void tmStatusSet(KRtmTaskID id, uint32_t code, BOOLEAN flag) {
    forOwner(id, [&](const KRecJobDescriptorStruct* job) { ecsmStatusSet(job, code, flag); });
}

void tmRunningDelete(KRtmTaskID id, uint32_t code) {
    forOwner(id, [&](const KRecJobDescriptorStruct* job) { ecsmRunningDelete(job, code); });
}

// --- Requests of the jobs ----------------------------------------------------------------------

void tmCommit(KRtmTaskID id) {
    Call call;
    ListLock lock;
    __tmDescriptor d = taskFind(id, u"tmCommit failed while validating");
    // Runs with the mutex held, so the specification cannot be destroyed meanwhile: an ending
    // operation has to take the task off the list first.
    if (d) sfTransactionMarkerSet(d->policySpec);
}

void tmDestLogReady(KRtmTaskID id) {
    // The lookup is inside the swallowed step too, so a task that cannot be found is printed and
    // does not reach the caller as an exception.
    swallowed(u"tmDestLogReady", [&] { jmDestLogReady(tmPolicySpecGet(id)); });
}

BOOLEAN tmJournalPauseActive(uint32_t storeTag, const char16_t* sourceName) {
    return jmJournalPauseActive(storeTag, sourceName);
}

namespace {

// Replication tasks on their destination side that play into the NT store
// (the caller holds the mutex).
uint32_t ntDestinations() {
    uint32_t count = 0;
    // Used as a visit, not a search: the function returns false for each task. Tasks without a
    // specification or without common parameters are passed over.
    descriptorFind([&](__tmDescriptor d) {
        if (d->taskID.TaskType == KRtmTaskTypeRS && d->policySpec &&
            !d->policySpec->ComponentMemory.Replication.SourceMachine) {
            const KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&d->policySpec->TaskParams.Parameters);
            if (common && common->DestStore == sfNTFileStore) ++count;
        }
        return false;
    });
    return count;
}

}  // namespace

// Pauses nest through PauseCount. Starting from 0, `*previous` gets 0 and the count becomes 1; a
// second pause gives 1 and 2. The journal manager is told of each one, after the mutex is
// released.
void tmScriptJobPause(uint32_t* count, uint32_t* previous, uint32_t /*reason*/, __gseaInfo* errorInfo) {
    Call call;
    __gseaInfo copy{};
    if (errorInfo) copy = *errorInfo;
    {
        ListLock lock;
        if (previous) *previous = __tmGlobal.PauseCount;
        ++__tmGlobal.PauseCount;
        if (count) *count = ntDestinations();
    }
    jmScriptJobPause(&copy);
}

// Takes back one pause; the journal manager resumes only with the last. From a count of 2 the
// first call leaves 1 and resumes nothing, and the second leaves 0 and resumes. Here `*previous`
// receives the count after the decrement.
void tmScriptJobResume(uint32_t* count, uint32_t* previous) {
    Call call;
    bool last = false;
    {
        ListLock lock;
        // A resume without a matching pause leaves the count at 0 and does not reach the journal
        // manager; the two outputs are still filled.
        if (__tmGlobal.PauseCount == 0) {
            pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        } else {
            last = __tmGlobal.PauseCount == 1;
            --__tmGlobal.PauseCount;
        }
        if (previous) *previous = __tmGlobal.PauseCount;
        if (count) *count = ntDestinations();
    }
    if (last) jmScriptJobResume();
}

// What the version manager, the store and the task manager tell the
// modified-object manager: changes of objects (and which task's list an
// object belongs to), transaction-safe points and task events.
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/jm/jm.h"
#include "service/pm/mom/pmmom_internal.h"
#include "service/tm/tm.h"
#include "service/tm/tmpmfind.h"

namespace {

// The error tmAssociatedTaskGet raises when a task has no associated one. Callers treat it as an
// ordinary outcome and pass other errors on.
constexpr uint32_t kNoAssociatedTask = 0x90261B06;

bool shuttingDown(const __pmmomTaskMemory* memory) { return __pmmomGlobal.ShuttingDown || memory->ShutDown; }

// The walk over the tasks for an object's owner costs more than a change
// itself: with no list but the one of `except` (which holds its task's
// memory) no other task can hold the object.
bool otherListsMayHold(KRtmTaskID except) {
    // With `except` given, its own list accounts for one: a count of 1 gives false and 2 gives
    // true. Without it a single list is enough to make the walk worthwhile.
    return __atomic_load_n(&__pmmomGlobal.MemoriesInitialized, __ATOMIC_SEQ_CST) > (except ? 1u : 0u);
}

void renameMarks(__pmmomMOLElement* e, vmObjectNotifyType type) {
    // Both marks are written anew at each change, so a plain change after a rename clears them.
    // The no-cache type sets both.
    e->Renamed = (type == vmObjectNotifyTypeRenamed || type == vmObjectNotifyTypeRenamedNoCache) ? TRUE : FALSE;
    e->NoCache = type == vmObjectNotifyTypeRenamedNoCache ? TRUE : FALSE;
}

// A tick count that differs from the last one the element had, so that a
// change right after aging is never taken for the aged instance.
uint32_t nextInstance(uint32_t previous, uint64_t at) {
    // Ticks are cut to 32 bits before the comparison. With a previous number of 5000 and a tick of
    // 5000 the result is 5001; at 0xFFFFFFFF the addition wraps to 0, which still differs.
    const uint32_t now = uint32_t(at);
    return now == previous ? now + 1 : now;
}

// Records a change for a grouped task, where status, time and instance number belong to the group
// and the element mainly shows membership. TaskMutex is held throughout, so lookup, add and group
// update form one step.
void groupedNotify(__pmmomTaskMemory* memory, __cmCatalogID id, vmObjectNotifyType type) {
    std::lock_guard taskLock(memory->Locks->TaskMutex);
    __pmmomGroupedMemory& gr = memory->U.Grouped;
    __pmmomMOLElement* e = __pmmomMOLElementLookup(memory, id);
    if (!e) {
        // An object not yet listed is unexpected while the group is being processed. The
        // breakpoint reports it, and the element is added all the same.
        if (gr.BeingProcessed) pitBreakpoint(pitBreakpointStackTrace);
        e = __pmmomMOLElementAdd(memory, id, __pmmomNow());
    }
    // A change during processing leaves the group's number, status and times as they are, and the
    // element's marks too. An element added just above stays on the list.
    if (gr.BeingProcessed) {
        __pmmomLog(2, u"Notify: Object 0x%x/0x%x - Called while processing - Ignored. Group 0x%x\n", id.CatalogNumber,
                   id.RecordNumber, uintptr_t(memory));
        return;
    }
    gr.LastModifiedTime = __pmmomNow();
    // InstanceUpdated lets the first of a run of changes raise the number and the rest pass: from
    // 4, three changes in a row give 5, not 7. The status transition is likewise made once.
    if (!gr.InstanceUpdated) {
        ++gr.InstanceNumber;
        gr.GroupStatus = __pmmomTransition(gr.GroupStatus, _pmmomEventObjectChanged);
        __pmmomLog(3, u"Notify: Object 0x%x/0x%x - ChangeType %lu Group 0x%x\n", id.CatalogNumber, id.RecordNumber,
                   uint32_t(type), uintptr_t(memory));
        gr.InstanceUpdated = TRUE;
    } else {
        __pmmomLog(3, u"Notify: Object 0x%x/0x%x - ChangeType %lu Group 0x%x Instance already updated\n",
                   id.CatalogNumber, id.RecordNumber, uint32_t(type), uintptr_t(memory));
    }
    renameMarks(e, type);
    // Cleared by each accepted change, including those that did not raise the group's number,
    // since this particular object has new contents.
    e->U.Grouped.ActiveCommitted = FALSE;
}

// Records a change for a non-grouped task in three stages: find or add the element, update it
// under its own lock, then queue it under QueueMutex. The stages use different locks because
// waiting for QueueMutex with the element locked could deadlock with _pmmomObjectRelease, which
// takes them the other way round.
void nonGroupedNotify(__pmmomTaskMemory* memory, KRtmTaskID task, __cmCatalogID id, vmObjectNotifyType type) {
    __pmmomMOLElement* e = nullptr;
    // A new element keeps this value, so neither deadline adjustment further down applies to it
    // and the times set at the add stand.
    _pmmomItemStatus was = _pmmomStatusObjectAge;
    uint64_t now = 0;
    bool added = false;
    {
        // Covers both the find and the add, so that two threads reporting the same new object
        // cannot both add it. For an element already listed, its own lock takes over from here.
        std::unique_lock taskLock(memory->Locks->TaskMutex);
        e = __pmmomMOLElementFind(id, memory);
        if (e) {
            taskLock.unlock();
            was = e->U.NonGrouped.Status;
            const _pmmomItemStatus now = __pmmomTransition(was, _pmmomEventObjectChanged);
            e->U.NonGrouped.Status = now;
            // Outside the age status the change shows in the status alone: times, instance number
            // and queues are left untouched.
            if (now != _pmmomStatusObjectAge) {
                __pmmomLog(2, u"Notify: Object 0x%x/0x%x - Status is not Age (%lu) Task = 0x%x\n", id.CatalogNumber,
                           id.RecordNumber, uint32_t(now), uintptr_t(task));
                __pmmomElementUnlock(e);
                return;
            }
        } else {
            now = __pmmomNow();
            e = __pmmomMOLElementAdd(memory, id, now);
            added = true;
        }
    }
    __pmmomNonGroupedElement& n = e->U.NonGrouped;
    renameMarks(e, type);
    if (type == vmObjectNotifyTypeSync) {
        // Stamps the element with the current synchronization. A later change in the same run then
        // finds equal times and leaves Suspect as it is, whereas an element stamped 700 in a task
        // whose run began at 900 becomes suspect.
        n.SyncStartTime = memory->U.NonGrouped.SyncStartTime;
        n.Suspect = FALSE;
    } else if (memory->SyncComplete) {
        n.Suspect = FALSE;
    } else if (n.SyncStartTime != memory->U.NonGrouped.SyncStartTime) {
        n.Suspect = TRUE;
    }
    // A new element's times are those it was added with.
    n.LastModifiedTime = added ? now : __pmmomNow();
    n.InstanceNumber = nextInstance(n.InstanceNumber, n.LastModifiedTime);
    // In other statuses the deadlines stay put, so steady changes cannot keep postponing a copy.
    // An object first changed at 1000 with an interval of 300 is due at 1300, and a further change
    // at 1200 while it ages leaves that alone.
    if (was == _pmmomStatusPendingOffsite) n.ActiveCommitTime = n.LastModifiedTime + memory->ActiveTapeInterval;
    if (was == _pmmomStatusObjectComplete)
        n.OffsiteCommitTime = n.LastModifiedTime + __pmmomGlobal.DefaultMaxOffsiteTapeInterval;
    // The queue lock comes before the element's: taken now only when free,
    // the element cannot leave the list before it is queued. Otherwise the
    // element is let go first and looked up again under the queue lock (it
    // may have left the list meanwhile, and then nothing is queued).
    std::unique_lock queueLock(memory->Locks->QueueMutex, std::try_to_lock);
    __pmmomElementUnlock(e);
    if (!queueLock.owns_lock()) {
        queueLock.lock();
        // The old pointer may refer to a freed record by now, so the id is used for a fresh
        // lookup. QueueMutex then keeps the element listed until it is queued, as
        // __pmmomMOLElementRemove needs that mutex too.
        e = __pmmomMOLElementLookup(memory, id);
        if (!e) return;
    }
    if (type == vmObjectNotifyTypeSync) {
        // The element leaves one queue before joining the other while QueueMutex is held across
        // both calls, so nobody else holding that mutex sees it in both or in neither.
        __pmmomPendingQueueUpdate(memory, e, __pmmomQueueDelete);
        __pmmomAccelerateQueueUpdate(memory, e, __pmmomQueueAdd);
        __pmmomLog(3, u"Notify: Object 0x%x/0x%x - ChangeType %lu Queued to Accelerated Task = 0x%x\n",
                   id.CatalogNumber, id.RecordNumber, uint32_t(type), uintptr_t(task));
    } else {
        __pmmomAccelerateQueueUpdate(memory, e, __pmmomQueueDelete);
        __pmmomPendingQueueUpdate(memory, e, __pmmomQueueAdd);
        __pmmomLog(3, u"Notify: Object 0x%x/0x%x - ChangeType %lu Queued to Pending Task = 0x%x\n",
                   id.CatalogNumber, id.RecordNumber, uint32_t(type), uintptr_t(task));
    }
}

}  // namespace

// Entry point for a changed object. It takes the object off another task's list if need be, then
// records the change on the list of `task`. Without a task, or during shutdown, the change is
// logged and dropped.
void __pmmomObjectNotify(void*, uint32_t catalogNumber, uint32_t recordNumber, KRtmTaskID task,
                         vmObjectNotifyType type) {
    const __cmCatalogID id{catalogNumber, recordNumber};
    if (!task) {
        __pmmomLog(2, u"Notify: Object 0x%x/0x%x - NULL Policy\n", catalogNumber, recordNumber);
        return;
    }
    __pmmomTaskHold hold(task);
    if (!hold || shuttingDown(hold.memory())) {
        __pmmomLog(2, u"Notify: Object 0x%x/0x%x - Shutting down no queuing \n", catalogNumber, recordNumber);
        return;
    }
    // Claiming comes before the change is recorded, so that the object is not left on two lists.
    // An error in this check is logged and the change still goes through.
    if (otherListsMayHold(task)) {
        TRY {
            KRtmTaskIDStruct owner{};
            if (__pmmomObjectOwnerFind(id, task, &owner)) {
                __pmmomObjectClaim(&owner, id);
                __pmmomLog(2, u"Notify: Object 0x%x/0x%x - Claiming for task 0x%x from task (0x%x)\n", catalogNumber,
                           recordNumber, uintptr_t(task), uintptr_t(&owner));
            }
        } CATCH {
            __pmmomLog(1, u"Notify: Checking claimed object 0x%x/0x%x - Caught error 0x%x - Continue\n", catalogNumber,
                       recordNumber, CATCH_CODE);
        } END
    }
    if (hold.memory()->Grouped)
        groupedNotify(hold.memory(), id, type);
    else
        nonGroupedNotify(hold.memory(), task, id, type);
}

// Looks for a task other than `except` that lists the object; a null `except` leaves no task out.
// `owner` is written only when one is found.
BOOLEAN __pmmomObjectOwnerFind(__cmCatalogID id, KRtmTaskID except, KRtmTaskIDStruct* owner) {
    if (__pmmomGlobal.ShuttingDown) return FALSE;
    if (!otherListsMayHold(except)) return FALSE;
    const auto holds = [&](__tmpmPolicySpec s) {
        // The excepted task is skipped by comparing IDs, not pointers, as the caller's ID may be a
        // copy.
        if (!__pmmomKeepsList(s) || (except && tmTaskIDCompare(&s->TaskParams.TaskID, except))) return false;
        __pmmomTaskMemory* m = __pmmomMemoryOf(s);
        // Initialized is tested first because the lookup needs the task's locks and index.
        return m->Initialized && __pmmomMOLElementLookup(m, id) != nullptr;
    };
    // The ID is copied out in the callback, so the caller can use it without keeping the owner's
    // specification.
    const bool found =
        tmpmPolicyWalkDo(holds, [&](__tmpmPolicySpec s) { *owner = s->TaskParams.TaskID; }, KRtmTaskTypeDS);
    return found ? TRUE : FALSE;
}

BOOLEAN pmmomObjectListed(uint32_t catalogNumber, uint32_t recordNumber) {
    KRtmTaskIDStruct owner{};
    return __pmmomObjectOwnerFind({catalogNumber, recordNumber}, nullptr, &owner);
}

// Takes the object off the task's list, waiting for as long as the task is working on it. It
// returns at once when the task keeps no list or the object is no longer there.
void __pmmomObjectClaim(KRtmTaskID task, __cmCatalogID id) {
    __pmmomTaskHold hold(task);
    if (!hold) return;
    __pmmomTaskMemory* m = hold.memory();
    // Looked up afresh each time: the owner may finish with it meanwhile.
    for (;;) {
        {
            std::unique_lock<std::recursive_mutex> queueLock;
            if (!m->Grouped) queueLock = std::unique_lock(m->Locks->QueueMutex);
            // The test and the removal happen under the same locks. __pmmomMOLElementFind raises
            // PendingLocks while holding TaskMutex, so no new waiter can appear between the two.
            std::lock_guard taskLock(m->Locks->TaskMutex);
            __pmmomMOLElement* e = __pmmomMOLElementLookup(m, id);
            if (!e) return;
            const bool busy = __atomic_load_n(&e->ObjBeingProcessed, __ATOMIC_SEQ_CST) ||
                              (!m->Grouped && __atomic_load_n(&e->U.NonGrouped.PendingLocks, __ATOMIC_SEQ_CST));
            // An element someone has locked is in use even at shutdown: it
            // is freed only once they let go of it.
            const bool held = !m->Grouped && __pmmomElementHeld(e);
            // Shutdown overrides the busy marks but not a held lock. With ObjBeingProcessed set
            // and the lock free, the element stays in normal running and goes during shutdown.
            if (!held && (!busy || __pmmomGlobal.ShuttingDown)) {
                __pmmomMOLElementRemove(m, id);
                return;
            }
        }
        // The locks were released at the end of the inner block, so the task can finish with the
        // element during the pause.
        pitDelay(100);
    }
}

// Stores the stamp of a transaction-safe point in the object's element. Grouped tasks are passed
// over, as their stamp is kept per group by pmmomTaskXActionSafe.
void pmmomObjectXActionSafe(uint32_t catalogNumber, uint32_t recordNumber, KRtmTaskID task, uint32_t stamp) {
    if (!task) {
        __pmmomLog(2, u"pmmomObjectXActionSafe: NULL Policy\n");
        return;
    }
    __pmmomTaskHold hold(task);
    if (!hold) {
        __pmmomLog(1, u"pmmomObjectXActionSafe: No associated policy for task 0x%x\n", uintptr_t(task));
        return;
    }
    __pmmomTaskMemory* m = hold.memory();
    if (m->Grouped) return;
    const __cmCatalogID id{catalogNumber, recordNumber};
    if (__pmmomMOLElement* e = __pmmomMOLElementFind(id, m)) {
        e->U.NonGrouped.InstanceStamp = stamp;
        __pmmomLog(3, u"pmmomObjectXActionSafe: Object 0x%x/0x%x - Stamp 0x%x Task = 0x%x\n", catalogNumber,
                   recordNumber, stamp, uintptr_t(task));
        __pmmomElementUnlock(e);
        return;
    }
    __pmmomLog(2, u"pmmomObjectXActionSafe: Object Not Found Object 0x%x/0x%x - Task = 0x%x\n", catalogNumber,
               recordNumber, uintptr_t(task));
    // An object missing from the list is first reported as a dynamic change, which adds it, so
    // that there is an element to take the stamp.
    __pmmomObjectNotify(nullptr, catalogNumber, recordNumber, task, vmObjectNotifyTypeDynamic);
    // Can still fail: between the notify and this find another task may have claimed the object,
    // or the notify may have dropped it because of a shutdown.
    if (__pmmomMOLElement* e = __pmmomMOLElementFind(id, m)) {
        e->U.NonGrouped.InstanceStamp = stamp;
        __pmmomElementUnlock(e);
    } else {
        __pmmomLog(1, u"pmmomObjectXActionSafe: Object was moved again, so in some moll! 0x%x/0x%x - Task = 0x%x\n",
                   catalogNumber, recordNumber, uintptr_t(task));
    }
    if (__pmmomGlobal.ObjectNotFoundAssert) pitBreakpoint(pitBreakpointStackTrace);
}

// Takes the safe point of a replication task and applies it to the group of its associated task.
// Tasks whose list is not grouped are left alone.
void pmmomTaskXActionSafe(const void* taskParameters, uint32_t stamp) {
    if (!taskParameters) {
        __pmmomLog(2, u"pmmomTaskXActionSafe: NULL Policy\n");
        return;
    }
    const auto* parms = static_cast<const tmpmCreatePolicyParmsStruct*>(taskParameters);
    KRtmTaskIDStruct replication = parms->TaskID;
    KRtmTaskIDStruct holdfast{};
    TRY { holdfast = *tmAssociatedTaskGet(&replication); }
    CATCH {
        if (CATCH_CODE != kNoAssociatedTask) THROW_LAST;
        __pmmomLog(1, u"pmmomTaskXActionSafe: No associated policy for task 0x%x\n", uintptr_t(taskParameters));
        return;
    } END
    __pmmomTaskHold hold(&holdfast);
    if (!hold || !hold.memory()->Grouped) return;
    __pmmomTaskMemory* m = hold.memory();
    std::lock_guard taskLock(m->Locks->TaskMutex);
    __pmmomGroupedMemory& gr = m->U.Grouped;
    // A new stamp counts as a change only if no notify has counted one already. With InstanceStamp
    // 0x10 and the number at 4, a stamp of 0x18 gives 5; if InstanceUpdated was set, the number
    // stays and just the stamp moves on.
    if (!gr.BeingProcessed && stamp != gr.InstanceStamp && !gr.InstanceUpdated) {
        gr.LastModifiedTime = __pmmomNow();
        ++gr.InstanceNumber;
        gr.GroupStatus = __pmmomTransition(gr.GroupStatus, _pmmomEventObjectChanged);
        __pmmomLog(2, u"pmmomTaskXActionSafe: Group 0x%x Setting New Instance Number %lu\n", uintptr_t(m),
                   gr.InstanceNumber);
        gr.InstanceUpdated = TRUE;
    }
    // Stored even while the group is being processed, so the next safe point is compared with the
    // latest stamp.
    gr.InstanceStamp = stamp;
    __pmmomLog(3, u"pmmomTaskXActionSafe: for task 0x%x Time is 0x%x\n", uintptr_t(taskParameters), stamp);
}

void pmmomTaskEventNotify(KRtmTaskID task, uint32_t event) {
    __pmmomTaskHold hold(task);
    if (!hold) {
        __pmmomLog(1, u"TaskEventNotify: Caught error 0x%x getting the policy\n", pmmomErrorObjectNotFound);
        return;
    }
    __pmmomTaskMemory* m = hold.memory();
    // Bound for both kinds of task but read only behind a Grouped check, since a non-grouped task
    // uses the other member of U.
    const __pmmomGroupedMemory& gr = m->U.Grouped;
    __pmmomLog(2, u"TaskEventNotify: For task 0x%x - %s, Event = %u Grouped = %u Paused = %u BeingProcessed = %u\n",
               uintptr_t(task), tmpmPolicyNameGet(hold.spec()), event, uint32_t(m->Grouped),
               m->Grouped ? uint32_t(gr.PolicyPaused) : 0u, m->Grouped ? uint32_t(gr.BeingProcessed) : 0u);
    // The pause again of a task that restarts while it was held back.
    const auto pauseAgain = [&] {
        // A task with no associated one has nothing to pause, so that error is swallowed; others
        // reach the caller of the event.
        TRY { jmTransactionallySafeDynamicPause(tmAssociatedTaskGet(task)); }
        CATCH {
            if (CATCH_CODE != kNoAssociatedTask) THROW_LAST;
        } END
    };
    switch (event) {
    case tmRTaskSyncComplete:
        m->SyncComplete = TRUE;
        // Marks the synchronization as complete in the suspect dataset and queues the update that
        // resolves this task's suspect objects.
        if (!m->Grouped) _pmmomSuspectSyncComplete(task);
        break;
    case tmRTaskTaskStarted:
        m->ReplicationTaskRunning = TRUE;
        if (m->Grouped) {
            // A restart would let the task run while its group is being processed or paused, so
            // the pause is repeated and noted in PolicyPaused.
            if (m->U.Grouped.BeingProcessed || m->U.Grouped.PolicyPaused) {
                pauseAgain();
                m->U.Grouped.PolicyPaused = TRUE;
            }
        } else {
            // The new start time makes stamps from earlier runs stop matching, and with
            // SyncComplete off, changed objects count as suspect again until this run has
            // synchronized them.
            m->U.NonGrouped.SyncStartTime = pidtTimeGet(nullptr);
            m->SyncComplete = FALSE;
            if (m->U.NonGrouped.TaskPaused) pauseAgain();
        }
        break;
    case tmRTaskTaskCancelled:
    case tmRTaskTaskStopped:
    case tmRTaskTaskCompleted:
        m->ReplicationTaskRunning = FALSE;
        break;
    case tmRTaskGroupXactionFailure:
        if (m->Grouped) {
            // After a failed group transaction the list is emptied and rebuilt, and the task is
            // then cancelled. A non-grouped task takes no action here.
            _pmmomTaskMOLReset(task);
            vmaoPolicyCancel(task);
        }
        break;
    default:
        break;
    }
}

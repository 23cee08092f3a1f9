// The requests of a grouped task: one pass writes every object of the
// task's list, so that tape holds one consistent image of them. The task's
// replication is paused at a transaction-safe point while its group is
// written; the grouped fields and the list are touched under TaskMutex.
#include <cstring>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "platform/text/krtext.h"
#include "service/jm/jm.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ms/ms.h"
#include "service/ms/s/mss.h"
#include "service/ms/tm/mstm.h"
#include "service/pm/ms/pmms.h"
#include "service/pm/tp/pmtp_internal.h"
#include "service/tm/tm.h"
#include "service/vm/vm.h"

namespace {

// The grouped task's memory with its TaskMutex held, the task's policy
// held against destruction; empty when the task has no grouped memory.
class GroupLock {
public:
    // Leaves memory_ null and takes no mutex when the hold fails or the task is not grouped, so
    // callers must test the lock before they use g() or spec().
    explicit GroupLock(KRtmTaskID task) : hold_(task) {
        if (!hold_ || !hold_.memory()->Grouped) return;
        memory_ = hold_.memory();
        lock();
    }
    // The body runs before the members are destroyed, so the mutex is let go while hold_ still
    // keeps the task's memory.
    ~GroupLock() { unlock(); }
    GroupLock(const GroupLock&) = delete;
    GroupLock& operator=(const GroupLock&) = delete;
    explicit operator bool() const { return memory_ != nullptr; }
    __pmmomTaskMemory* memory() const { return memory_; }
    __pmmomGroupedMemory& g() const { return memory_->U.Grouped; }
    __tmpmPolicySpec spec() const { return hold_.spec(); }
    // An empty lock also answers true, so a caller that goes on to touch the group after this test
    // must still check that the lock is not empty.
    bool shutDown() const { return !memory_ || memory_->ShutDown; }
    // Does nothing when the mutex is already held through this object. The CATCH blocks rely on
    // this: they call lock() without knowing whether the throw came from a locked or an unlocked
    // stretch.
    void lock() {
        if (memory_ && !locked_) memory_->Locks->TaskMutex.lock();
        locked_ = memory_ != nullptr;
    }
    // Can be called repeatedly, so an explicit unlock followed by the destructor lets the mutex go
    // just once.
    void unlock() {
        if (locked_) memory_->Locks->TaskMutex.unlock();
        locked_ = false;
    }

private:
    __pmmomTaskHold hold_;
    __pmmomTaskMemory* memory_ = nullptr;
    bool locked_ = false;
};

__pmmomGroupedElement& ge(__pmmomMOLElement* e) { return e->U.Grouped; }
uint32_t policy(KRtmTaskID task) { return task->U.Holdfast.PolicyID; }

// These codes mean that the object itself no longer exists. Callers then carry on without it,
// while other errors end the pass or the completion.
bool objectGone(uint32_t code) {
    return code == pmtpCatalogNoObject || code == vmErrorNoHandle || code == vmErrorInvalidObject;
}

// Errors are logged and swallowed, so that a loop over the list goes on to the next element. The
// two formats take different arguments: `missing` gets the two halves of the catalog ID, `other`
// gets the error code in front of them.
void notStored(__cmCatalogID id, uint32_t stamp, const char16_t* missing, const char16_t* other) {
    _vmObjectHandle h = nullptr;
    TRY {
        h = vmaoObjectOpenByID(id);
        vmaoObjectInstanceNotStored(h, stamp);
    } CATCH {
        if (CATCH_CODE == vmErrorNoSuchInstance)
            __pmtpLog(1, missing, id.CatalogNumber, id.RecordNumber);
        else
            __pmtpLog(1, other, CATCH_CODE, id.CatalogNumber, id.RecordNumber);
    } END
    if (h) vmaoObjectClose(h);
}

// The group request of the task (`arg` copied by media services).
msAFO groupRequest(KRtmTaskID task, __tmpmPolicySpec spec, __cmCatalogID id, uint32_t stamp, uint32_t operation,
                   __pmtpGroupArg* arg, BOOLEAN offsite) {
    // Starts from the request of a single object, then replaces its argument and callbacks with
    // those of the group. FuncArgSize must be the size of the whole group block, of which Object
    // is just one member.
    msAFO r = __pmtpRequest(policy(task), task, id, stamp, operation, &arg->Object);
    // This is an address inside the policy spec, not a copy, so the caller's GroupLock has to
    // outlive the queueing.
    r.TaskID = &spec->TaskParams.TaskID;
    r.FuncArgSize = sizeof(__pmtpGroupArg);
    r.FuncArg = arg;
    r.ValidateFunc = __pmtpValidateGroup;
    r.ProcessFunc = __pmtpProcessGroup;
    r.ErrorFunc = __pmtpErrorGroup;
    r.CompFunc = offsite ? __pmtpCompleteGroupOffsite : __pmtpCompleteGroupActive;
    return r;
}

// An active pass of the group (caller holds the lock); `arg` is the
// request's block until it is queued.
msAFO activeRequest(KRtmTaskID task, GroupLock& g, uint32_t instance, BOOLEAN high, __pmtpGroupArg* arg) {
    // The group has no catalog ID of its own, so its first element lends one to the request; an
    // empty list gives a zeroed ID.
    __pmmomMOLElement* first = __pmmomMOLScanFirst(g.memory());
    *arg = {};
    // __pmtpValidateGroup compares this number with the group's current one and refuses the
    // request if the group has moved on meanwhile.
    arg->Object.InstanceNumber = instance;
    arg->ActivePass = TRUE;
    return groupRequest(task, g.spec(), first ? first->CatalogID : __cmCatalogID{}, g.g().InstanceStamp,
                        high ? mssMigrationOperationMigrateHighActive : mssMigrationOperationMigrateActive, arg, FALSE);
}

// Gives back a reference taken by _pmmomGroupReference. A failure is logged and not thrown,
// because callers still have counters and flags to put right afterwards.
void groupRelease(KRtmTaskID task, uint32_t instance) {
    TRY { _pmmomGroupRelease(task, instance); }
    CATCH { __pmtpLog(1, u"Group release of TaskID = 0x%x caught 0x%x\n", policy(task), CATCH_CODE); }
    END
}

// A removed object is no error of the task and is not reported. A throw from tmError is swallowed
// so that the completion can finish its own clean-up.
void report(KRtmTaskID task, uint32_t status) {
    if (status == pmtpStatusRemoved) return;
    TRY { tmError(task, status, gseaThreadEASInfoGet()); }
    CATCH {} END
}

// Errors of the error layer's own facility are faults of this program.
void assertionCheck(uint32_t code) {
    // The facility is the low seven bits of the code's upper half. For example 0x80061234 shifted
    // by 16 is 0x8006, and masked with 0x7F it is 6, so the breakpoint is hit; 0x80071234 gives 7
    // and is let through.
    if (((code >> 16) & 0x7F) == 6) pitBreakpoint(pitBreakpointStackTrace);
}

// The element to write next: after the one finished last, skipping those
// already on tape in this pass (and on an active tape those committed).
__pmmomMOLElement* nextElement(__pmmomTaskMemory* m, __pmtpGroupArg* a, BOOLEAN active) {
    // Must be called with TaskMutex held. It returns null when nothing is left to write, which
    // ends the pass. Elements that are skipped count as done, so that progress includes what an
    // interrupted pass had already written.
    __pmmomMOLElement* e = nullptr;
    if (a->State == 2) {
        __pmmomMOLElement* last = __pmmomMOLElementLookup(m, a->Element);
        // The element finished last may have left the list since. Starting again from the head
        // then writes nothing twice, because elements with a tape location are skipped below.
        e = last ? __pmmomMOLScanNext(last, m) : __pmmomMOLScanFirst(m);
    } else {
        e = __pmmomMOLScanFirst(m);
    }
    for (; e; e = __pmmomMOLScanNext(e, m)) {
        // After an active pass that keeps offsites, an element has ActiveCommitted set and its
        // tape cleared to 0. A later active pass skips it, while the offsite pass takes it.
        if (ge(e).TapeLocation.Tape == 0 && !(active && ge(e).ActiveCommitted)) return e;
        ++a->ObjectsDone;
    }
    return nullptr;
}

// Records the group's instance of every element on tape, inside one
// catalog transaction; `step` lets the lock go around the version manager
// and answers whether the element stays in the list.
template <class Step>
void elementsStore(GroupLock& g, Step step) {
    // The IDs are collected first because `step` may let the lock go, and the list can then
    // change. A scan pointer kept across that gap could point to a removed element.
    std::vector<__cmCatalogID> ids;
    for (__pmmomMOLElement* e = __pmmomMOLScanFirst(g.memory()); e; e = __pmmomMOLScanNext(e, g.memory()))
        ids.push_back(e->CatalogID);
    // The transaction is ended on both ways out, so a throwing step does not leave it open.
    const uint32_t token = vmCatalogTransactionBegin();
    TRY {
        for (const __cmCatalogID& id : ids) {
            // Looked up afresh for each ID; an element that has left the list in the meantime is
            // passed over. Removal goes by ID too, since `e` may be stale once the step has run.
            __pmmomMOLElement* e = __pmmomMOLElementLookup(g.memory(), id);
            if (e && !step(e)) __pmmomMOLElementRemove(g.memory(), id);
        }
    } CATCH {
        vmCatalogTransactionEnd(token);
        THROW_LAST;
    } END
    vmCatalogTransactionEnd(token);
}

// Records one element's instance at `location` (the lock let go around it).
void elementStored(GroupLock& g, __pmmomMOLElement* e, uint32_t stamp, BOOLEAN offsite, dcCacheSlotStatus status) {
    // What is needed from the element is copied before the lock is let go, because `e` may be
    // removed while the version manager works. Callers must look the element up again afterwards.
    const __cmCatalogID id = e->CatalogID;
    const msFileStampStruct place = ge(e).TapeLocation;
    const BOOLEAN noCache = e->NoCache, renamed = e->Renamed;
    g.unlock();
    _vmObjectHandle h = nullptr;
    TRY {
        h = vmaoObjectOpenByID(id);
        vmStorageLocation l;
        __pmtpObjectArg one{};
        one.ObjectHandle = h;
        __pmtpInstanceStored(&one, id, stamp, __pmtpLocation(&l, place, offsite, noCache), status, renamed);
    } CATCH {
        if (!objectGone(CATCH_CODE)) {
            // The lock is retaken before the rethrow, so callers find it held whether this returns
            // or throws.
            if (h) vmaoObjectClose(h);
            g.lock();
            THROW_LAST;
        }
    } END
    if (h) vmaoObjectClose(h);
    // An object that is gone also ends here as if it had been stored, so one deleted object does
    // not stop the rest of the group.
    g.lock();
}

}  // namespace

// Makes the next pass write the list anew. The caller holds TaskMutex. Elements with a tape
// location first have their instance marked as not stored, then lose the location; ActiveCommitted
// stays, so elements already committed to active tape are not written there again.
void __pmtpGroupElementsReset(KRtmTaskID, __pmmomTaskMemory* m) {
    for (__pmmomMOLElement* e = __pmmomMOLScanFirst(m); e; e = __pmmomMOLScanNext(e, m)) {
        if (ge(e).TapeLocation.Tape != 0)
            notStored(e->CatalogID, ge(e).ActiveInstance,
                      u"__pmtpGroupElementsReset for object 0x%x/0x%x Instance not found\n",
                      u"__pmtpGroupElementsReset caught 0x%x for object 0x%x/0x%x Instance not found\n");
        ge(e).TapeLocation = {};
        e->ObjBeingProcessed = FALSE;
    }
}

// Ends the group's hold on its objects and lets the paused task run on. It takes TaskMutex itself,
// so callers let their own lock go first. It can throw, and callers on error paths swallow that in
// order to finish their clean-up.
void __pmtpReleaseVM(KRtmTaskID task) {
    GroupLock g(task);
    if (!g) return;
    TRY {
        for (__pmmomMOLElement* e = __pmmomMOLScanFirst(g.memory()); e; e = __pmmomMOLScanNext(e, g.memory()))
            e->ObjBeingProcessed = FALSE;
        g.g().InstanceUpdated = FALSE;
        if (g.g().PolicyPaused) {
            // Having no associated task means there is nothing to resume and counts as success.
            // Any other error leaves through the outer CATCH before PolicyPaused is cleared, so
            // the group still counts as paused.
            TRY { jmTransactionallySafeResume(tmAssociatedTaskGet(task)); }
            CATCH {
                if (CATCH_CODE != tmErrorNoAssociatedTask) THROW_LAST;
                __pmtpLog(1, u"There is no Associated Task for this Policy = 0x%x\n", policy(task));
            } END
        }
        g.g().PolicyPaused = FALSE;
    } CATCH {
        __pmtpLog(1, u"__pmtpReleaseVM caught 0x%x\n", CATCH_CODE);
        THROW_LAST;
    } END
}

// Queues an active pass for the group's current instance. The reference taken here travels with
// the request and is given back by its completion, or below if queueing fails. Errors, including a
// task that is not grouped, are logged and do not reach the caller.
void _pmtpGroupQueue(KRtmTaskID task, BOOLEAN high) {
    if (__pmtpGlobal.ShuttingDown) return;
    TRY {
        GroupLock g(task);
        if (!g) THROW(pmmomErrorNotGrouped);
        const uint32_t instance = _pmmomGroupReference(task);
        __pmtpGroupArg arg;
        msAFO r = activeRequest(task, g, instance, high, &arg);
        // Queued after the lock is let go: media services' threads take it
        // in the callbacks.
        g.unlock();
        TRY { __pmtpQueue(&r); }
        CATCH {
            const uint32_t code = CATCH_CODE;
            groupRelease(task, instance);
            // No request will complete this pass: the group is left to be
            // queued again by the next pass, or it would never reach tape.
            g.lock();
            if (g.g().QueuedToActive) --g.g().QueuedToActive;
            if (g.g().GroupStatus == _pmmomStatusPendingActive) g.g().GroupStatus = _pmmomStatusObjectAge;
            THROW(code);
        } END
        __pmtpLog(2, u"Queued Group to MS = 0x%x to active tape ! \n", policy(task));
    } CATCH {
        __pmtpLog(1, u"Queued Group to MS = 0x%x caught error 0x%x! \n", policy(task), CATCH_CODE);
    } END
}

// Decides whether the pass may start, and pauses the task for it. The request must carry the
// group's current instance number, and the task must be at a transaction-safe point, be paused
// already or have no associated task. If the pause is not answered in time this returns FALSE, and
// __pmtpTransactionallySafe queues the group again later.
BOOLEAN __pmtpValidateGroup(msAFO* r, msqElementQueueHandle) {
    __pmtpGroupArg* a = __pmtpGroup(r);
    KRtmTaskID task = __pmtpTask(r);
    if (__pmtpGlobal.ShuttingDown) return FALSE;
    GroupLock g(task);
    if (g.shutDown()) {
        __pmtpLog(2, u"ValidateGroup task 0x%x is shutting down returning false \n", policy(task));
        // shutDown() is also true for an empty lock, which has no list to reset.
        if (g) __pmtpGroupElementsReset(task, g.memory());
        return FALSE;
    }
    // Without a stamp the instances written could not be recorded later. Only active passes are
    // tested, since this stamp is what they put into ActiveInstance.
    if (a->ActivePass && g.g().InstanceStamp == pmmomNoStamp) {
        __pmtpLog(1, u"ValidateGroup called with bogus instance stamp for 0x%x \n", policy(task));
        pitBreakpoint(pitBreakpointStackTrace);
        return FALSE;
    }
    bool valid = false;
    TRY {
        valid = g.g().InstanceNumber == a->Object.InstanceNumber;
        if (g.g().InteruptedInstance != 0) {
            // A pass broken off in instance 7 may go on while the group is still at 7: the
            // elements on tape keep their locations and are skipped. If the group is now at 8,
            // those copies belong to an older image and must be written again, or tape would mix
            // two images.
            if (g.g().InteruptedInstance != g.g().InstanceNumber) {
                __pmtpLog(2, u"Interrupted instance - Reset of objects for TaskID = 0x%x\n", policy(task));
                __pmtpGroupElementsReset(task, g.memory());
            }
            g.g().InteruptedInstance = 0;
        }
        if (valid) {
            // Tells the callback that this function is still waiting, so it just leaves its answer
            // in the flags and does not queue a second request.
            g.g().ValidateCalled = TRUE;
            // Cleared so that the answer to an earlier pause is not taken for the answer to this
            // one.
            g.g().TransactionallySafe = FALSE;
            // The pause may still stand from before: from a callback that came late and queued
            // this request, or from an active pass that kept it for an urgent offsite pass.
            if (!g.g().PolicyPaused) {
                // Set when the policy has no associated task, in which case there is no one to
                // pause and the pass may go ahead.
                bool safe = false;
                TRY {
                    jmTransactionallySafeGroupedPause(tmAssociatedTaskGet(task), __pmtpTransactionallySafe);
                } CATCH {
                    if (CATCH_CODE != tmErrorNoAssociatedTask) THROW_LAST;
                    safe = true;
                } END
                valid = safe || (g.g().CallbackCalled && g.g().TransactionallySafe);
            }
            // From here on an answer to the pause finds no validate waiting, and the callback
            // queues the group itself.
            g.g().ValidateCalled = FALSE;
        }
    } CATCH {
        __pmtpLog(1, u"Validate Group TaskID = 0x%x caught error 0x%x\n", policy(task), CATCH_CODE);
        g.g().ValidateCalled = FALSE;
        valid = false;
    } END
    if (valid) {
        // Stays set until a completion, error or stop clears it. It also protects the elements'
        // tape locations from the reset that a refused request would otherwise do.
        g.g().BeingProcessed = TRUE;
        // The stamp is fixed in the request now; the offsite completion falls back on it for
        // elements without an ActiveInstance.
        r->InstanceStamp = g.g().InstanceStamp;
        g.g().ProcessedInstance = g.g().InstanceNumber;
        __pmtpLog(2, u"Validate Group Completed Succesfully for TaskID = 0x%x\n", policy(task));
        return TRUE;
    }
    // A refused request may overlap a pass that is running. Resetting then would wipe the
    // locations of elements that pass has just written, so the list is reset only when no pass is
    // at work.
    if (!g.g().BeingProcessed) {
        __pmtpGroupElementsReset(task, g.memory());
        __pmtpLog(2, u"Reset of objects for TaskID = 0x%x\n", policy(task));
    } else {
        __pmtpLog(2, u"No reset of objects for TaskID = 0x%x\n", policy(task));
    }
    __pmtpLog(2, u"Validate Group Failed for TaskID = 0x%x\n", policy(task));
    return FALSE;
}

// Receives the answer to the pause asked for in __pmtpValidateGroup and maps the associated task
// back to the policy's task. If the validate is still waiting, setting the flags is enough;
// otherwise a new high-priority active request is queued, and its validate finds PolicyPaused set
// and does not ask again.
void __pmtpTransactionallySafe(KRtmTaskID associated, BOOLEAN safe) {
    KRtmTaskID task = nullptr;
    TRY {
        task = tmAssociatedTaskGet(associated);
        GroupLock g(task);
        if (!g) THROW(pmmomErrorNotGrouped);
        g.g().TransactionallySafe = safe;
        g.g().CallbackCalled = TRUE;
        g.g().PolicyPaused = TRUE;
        if (!g.g().ValidateCalled) {
            // The answer came after the validate had returned: the group
            // is asked for again, at once.
            ++g.g().QueuedToActive;
            __pmtpGroupArg arg;
            msAFO r = activeRequest(task, g, g.g().InstanceNumber, TRUE, &arg);
            TRY { __pmtpQueue(&r); }
            CATCH {} END
        }
    } CATCH {
        __pmtpLog(1, u"TransaccionallySafe Callback for TaskID = 0x%x caught 0x%x\n", task ? policy(task) : 0,
                  CATCH_CODE);
        return;
    } END
    __pmtpLog(2, u"TransaccionallySafe Callback completed for TaskID = 0x%x\n", policy(task));
}

// Fills one window per call and says through `action` what follows: more data of this element, a
// new element, or the end of the pass. Between calls the position lives in the argument block:
// State 0 starts at the head of the list, 1 is inside Element, 2 has finished Element. TaskMutex
// is let go while object data is read, so the element is looked up again by ID afterwards.
void __pmtpProcessGroup(msAFO* r, void* window, uint32_t* status, uint32_t* action, void* running) {
    auto* data = static_cast<msObjectData*>(window);
    auto* progress = static_cast<msTapeActionRunningStatus*>(running);
    __pmtpGroupArg* a = __pmtpGroup(r);
    __pmtpObjectArg* o = &a->Object;
    KRtmTaskID task = __pmtpTask(r);
    const BOOLEAN active = data->DataType == msMediaDataTypeActive ? TRUE : FALSE;
    GroupLock g(task);
    if (progress) {
        progress->Action = 0;
        progress->Type = 0;
        progress->Grouped = TRUE;
        // An empty name marks a progress block not filled in yet, so the name and the totals are
        // set once and not in each window.
        if (progress->PolicyName[0] == 0 && g) {
            const char16_t* name = tmpmPolicyNameGet(g.spec());
            kr::u16copy(progress->PolicyName, 260, name ? name : u"");
            progress->SubObjectsProcessed = a->State == 1 ? a->ObjectsDone : 0;
            progress->TotalSubObjectsToProcess = __pmmomMOLCount(g.memory());
        }
    }
    if (*status == 0 && !g.shutDown()) {
        __cmCatalogID id{};
        TRY {
            if (a->State != 1) {
                // In State 1 this choice is skipped and Element is continued. That is also how the
                // error callback makes the pass start again at an element it picked.
                __pmmomMOLElement* next = nextElement(g.memory(), a, active);
                if (!next) {
                    *action = msObjActionComplete;
                    g.unlock();
                    __pmtpLog(2, u"Process Group of 0x%x has completed!\n", policy(task));
                    return;
                }
                // Kept as an ID and not as a pointer, because the list may change between two
                // windows while the lock is free.
                a->Element = next->CatalogID;
                o->HeaderWritten = FALSE;
                a->State = 1;
                // Each window adds its bytes rounded up to whole KB: 1 byte counts as 1, 1024 as 1
                // and 1025 as 2.
                if (progress) progress->KBProcessedForObject = 0;
            }
            id = a->Element;
            __pmmomMOLElement* e = __pmmomMOLElementLookup(g.memory(), id);
            if (!e) THROW(pmtpCatalogNoObject);
            e->ObjBeingProcessed = TRUE;
            const BOOLEAN renamed = e->Renamed;
            g.unlock();
            if (!o->ObjectHandle) {
                // Opened for the first window of an element and kept in the argument block for the
                // following ones. It is opened again when the error callback has closed it and
                // sent the pass back to this element.
                o->ObjectHandle = vmaoObjectOpenByID(id);
                vmaoReserve(o->ObjectHandle, vmReserveTypeRead, FALSE, 0x7FFFFFFF, nullptr, nullptr, nullptr, nullptr);
                o->Reserved = TRUE;
            }
            const __pmtpPut put = __pmtpObjectDataPut(r, data, active, FALSE, progress);
            if (progress) progress->KBProcessedForObject += (data->BytesUsed + 1023) / 1024;
            if (put != __pmtpPut::Complete) {
                *action = msObjActionMoreData;
                __pmtpLog(2, u"Process Group need more data for object 0x%x/0x%x - Task 0x%x\n", id.CatalogNumber,
                          id.RecordNumber, policy(task));
                // State stays 1 and the handle stays open, so the next window continues this
                // object. Only a completed object gets its TapeLocation, together with the
                // confirmation number by which __pmtpErrorGroup later checks whether it reached
                // the tape.
                return;
            }
            uint64_t previous = 0, current = 0;
            vmaoObjectSizesGet(o->ObjectHandle, &previous, &current);
            g.lock();
            e = __pmmomMOLElementLookup(g.memory(), id);
            if (!e) THROW(pmtpCatalogNoObject);
            ge(e).ConfirmationNumber = data->ConfirmationNumber;
            ge(e).PreviousFileSize = previous;
            ge(e).CurrentFileSize = current;
            if (active) ge(e).ActiveInstance = g.g().InstanceStamp;
            const uint32_t stamp = ge(e).ActiveInstance;
            g.g().ToBeStoredInstanceStamp = g.g().InstanceStamp;
            ge(e).TapeLocation = data->FileStamp;
            g.unlock();
            vmaoObjectToBeStoredSet(o->ObjectHandle, stamp, vmQualityGood, renamed);
            __pmtpHandleClose(o);
            __pmtpLog(2, u"Process Group completed object 0x%x/0x%x - Task 0x%x\n", id.CatalogNumber,
                      id.RecordNumber, policy(task));
            a->State = 2;
            ++a->ObjectsDone;
            if (progress) progress->SubObjectsProcessed = a->ObjectsDone;
            *action = msObjActionNewObject;
        } CATCH {
            const uint32_t code = CATCH_CODE;
            __pmtpHeaderDrop(r, data);
            __pmtpPackagingClose(o);
            __pmtpHandleClose(o);
            if (!objectGone(code)) {
                __pmtpLog(1, u"Process Group for 0x%x caught 0x%x\n", policy(task), code);
                // State is still 1 here, so the error callback will treat this element as the one
                // being written.
                THROW_LAST;
            }
            // The object went while the pass wrote it: the pass goes on
            // without it.
            g.lock();
            a->State = 2;
            *action = msObjActionNewObject;
            __pmmomMOLElementRemove(g.memory(), id);
            g.unlock();
            __pmtpLog(1, u"Process Group removed object 0x%x/0x%x\n", id.CatalogNumber, id.RecordNumber);
        } END
        return;
    }
    // Reached when media services pass an error in, or when the group is shutting down or no
    // longer there.
    __pmtpHeaderDrop(r, data);
    __pmtpPackagingClose(o);
    if (*status == 0) {
        // No error came in, so the task is going away: the pass is ended with an error status,
        // which keeps its completion from recording the elements as stored.
        __pmtpHandleClose(o);
        *action = msObjActionComplete;
        *status = pmmomErrorGroupInstance;
        __pmtpLog(2, u"Process Group of 0x%x shutting down the task\n", policy(task));
        return;
    }
    if (!g) return;
    // A stopped pass can be resumed. The elements on tape keep their locations, State 0 makes the
    // scan start at the head and skip them, and the recorded instance lets the next validate tell
    // whether they still belong to the current image.
    if (*status == msaeErrorObjectStopped) {
        a->State = 0;
        g.g().InteruptedInstance = a->Object.InstanceNumber;
        __pmtpLog(1, u"Process Group 0x%x Interupted - Instance Number %lu\n", policy(task), a->Object.InstanceNumber);
        // __pmtpReleaseVM takes TaskMutex through a lock of its own.
        g.unlock();
        TRY { __pmtpReleaseVM(task); }
        CATCH {} END
        g.lock();
    }
    g.g().BeingProcessed = FALSE;
}

// Sorts the list after a failed write into elements known to be on tape, which keep their
// locations, and the rest, which are written again. The first of the rest becomes the point where
// the pass resumes. An element that fills this role a second time ends the attempt: the error is
// reported, the policy cancelled and the list reset.
void __pmtpErrorGroup(msAFO* r, uint32_t, _msDevHandle drive) {
    __pmtpGroupArg* a = __pmtpGroup(r);
    __pmtpObjectArg* o = &a->Object;
    KRtmTaskID task = __pmtpTask(r);
    TRY {
        GroupLock g(task);
        if (!g) return;
        if (a->State == 1 && o->ObjectHandle) {
            // The element being written has no tape location yet, so the loop below does not mark
            // its instance as not stored. That is done here through the handle, before it is
            // closed.
            const __pmmomMOLElement* e = __pmmomMOLElementLookup(g.memory(), a->Element);
            TRY {
                if (e) vmaoObjectInstanceNotStored(o->ObjectHandle, e->U.Grouped.ActiveInstance);
            } CATCH {
                __pmtpLog(1, u"__pmtpErrorGroup for object 0x%x/0x%x Instance not found\n", a->Element.CatalogNumber,
                          a->Element.RecordNumber);
            } END
        }
        __pmtpHandleClose(o);
        o->HeaderWritten = FALSE;
        __pmtpPackagingClose(o);
        // Media services tell from the writer's drive whether the buffer
        // that finished an element is on tape. Without a drive holding a
        // tape only an element on another tape than the failed one is
        // known to be there; every other is written again.
        const uint16_t failedTape = r->FileStamp.Tape;
        const bool tapeKnown = failedTape != 0 && failedTape != msTapeIdNone;
        const auto confirmed = [&](__pmmomMOLElement* e) {
            if (ge(e).TapeLocation.Tape == 0) return false;
            if (drive && drive->MediaInfo)
                return mssObjectTapePositionCheck(&ge(e).TapeLocation, ge(e).ConfirmationNumber, drive) != FALSE;
            // With failed tape 5, an element on tape 4 is confirmed and one on tape 5 is not. With
            // an unknown failed tape nothing is confirmed.
            return tapeKnown && ge(e).TapeLocation.Tape != failedTape;
        };
        const __cmCatalogID current = a->Element;
        const bool writing = a->State == 1;
        bool first = true, again = false;
        for (__pmmomMOLElement* e = __pmmomMOLScanFirst(g.memory()); e && !again;
             e = __pmmomMOLScanNext(e, g.memory())) {
            e->ObjBeingProcessed = FALSE;
            const bool isCurrent = writing && e->CatalogID.CatalogNumber == current.CatalogNumber &&
                                   e->CatalogID.RecordNumber == current.RecordNumber;
            // Elements the pass has not reached have nothing to undo. The current one is kept in
            // although its tape is 0, since it may be the place to resume.
            if (ge(e).TapeLocation.Tape == 0 && !isCurrent) continue;
            if (confirmed(e)) {
                __pmtpLog(2, u"__pmtpErrorGroup for object 0x%x/0x%x was not reset ConNum %lu \n",
                          e->CatalogID.CatalogNumber, e->CatalogID.RecordNumber, ge(e).ConfirmationNumber);
                continue;
            }
            const __cmCatalogID id = e->CatalogID;
            // The flag was set when an earlier error made this element the resume point. Failing
            // at the same place again means a further try would not get past it.
            if (first && ge(e).ObjectReachedEOM) {
                // The file name is attached to the thread's error information, which report()
                // passes on, so this has to come first. A failure here costs just the name.
                _vmObjectHandle h = nullptr;
                TRY {
                    h = vmaoObjectOpenByID(id);
                    KRsfStorePath path = vmaoObjectPathGet(h);
                    gseaAttachText(KRgseaFileName, path->Name);
                    sfspStorePathFree(path);
                } CATCH {} END
                if (h) vmaoObjectClose(h);
                report(task, pmmomErrorEndOfMediaTwice);
                notStored(id, ge(e).ActiveInstance, u"__pmtpErrorGroup for object 0x%x/0x%x Instance not found\n",
                          u"__pmtpErrorGroup caught 0x%x for object 0x%x/0x%x\n");
                __pmtpLog(1, u"__pmtpErrorGroup for object 0x%x/0x%x reach EOM twice\n", id.CatalogNumber,
                          id.RecordNumber);
                again = true;
                break;
            }
            // With State 1 the next process call writes this element without searching. Later
            // elements reset by this loop are found by nextElement, which passes over the
            // confirmed ones between them.
            if (first) {
                ge(e).ObjectReachedEOM = TRUE;
                a->Element = id;
                a->State = 1;
                first = false;
            }
            if (ge(e).TapeLocation.Tape != 0)
                notStored(id, ge(e).ActiveInstance, u"__pmtpErrorGroup for object 0x%x/0x%x Instance not found\n",
                          u"__pmtpErrorGroup caught 0x%x for object 0x%x/0x%x\n");
            ge(e).TapeLocation = {};
            __pmtpLog(2, u"__pmtpErrorGroup for object 0x%x/0x%x was reset\n", id.CatalogNumber, id.RecordNumber);
        }
        if (again) {
            TRY { vmaoPolicyCancel(task); }
            CATCH {} END
            _pmmomTaskMOLReset(task);
            // The list has been reset, so the pass must not go on from an element that was chosen
            // before.
            a->State = 0;
        }
        g.g().InteruptedInstance = a->Object.InstanceNumber;
        __pmtpLog(2, u"Error Group 0x%x Interupted - Instance Number %lu\n", policy(task), a->Object.InstanceNumber);
        g.g().BeingProcessed = FALSE;
        g.unlock();
        __pmtpReleaseVM(task);
        __pmtpLog(2, u"__pmtpErrorGroup for task 0x%x completed\n", policy(task));
    } CATCH {
        __pmtpLog(1, u"__pmtpErrorGroup for task 0x%x caught %x\n", policy(task), CATCH_CODE);
    } END
}

// Finishes an active pass. On success each new instance is recorded and the next active commit
// time set, from hoursBetweenCommit or from a default when that is 0. Then either an offsite pass
// is queued, which inherits the group reference, or the reference is given back. On failure the
// elements are reset so that the whole group is written again.
void __pmtpCompleteGroupActive(msAFO* r, uint32_t status) {
    __pmtpGroupArg* a = __pmtpGroup(r);
    KRtmTaskID task = __pmtpTask(r);
    GroupLock g(task);
    if (!g) return;
    // The count is not taken below zero. Each way out calls this once; `counted` tells the CATCH
    // block whether it has already happened.
    const auto queuedDone = [&] {
        if (g.g().QueuedToActive) --g.g().QueuedToActive;
    };
    __pmtpHandleClose(&a->Object);
    __pmtpPackagingClose(&a->Object);
    if (status == pmtpStatusDropped || g.shutDown()) {
        // A dropped request leaves the tape locations and BeingProcessed as they are; just its
        // reference and its place in the count are given back.
        if (status != pmtpStatusDropped) {
            __pmtpGroupElementsReset(task, g.memory());
            g.g().BeingProcessed = FALSE;
        }
        groupRelease(task, a->Object.InstanceNumber);
        queuedDone();
        return;
    }
    if (status != 0) {
        // Let go because __pmtpReleaseVM locks for itself, then taken again for the reset, which
        // needs the mutex held.
        g.unlock();
        TRY { __pmtpReleaseVM(task); }
        CATCH {} END
        g.lock();
        __pmtpGroupElementsReset(task, g.memory());
        groupRelease(task, a->Object.InstanceNumber);
        report(task, status);
        queuedDone();
        g.g().BeingProcessed = FALSE;
        __pmtpLog(1, u"Group Completion(Active Tape) error status of %x for TaskID = 0x%x\n", status, policy(task));
        return;
    }
    // These record how far the clean-up got, so that the CATCH block does just what is still to be
    // done.
    bool released = false, counted = false;
    TRY {
        const BOOLEAN notKept = __pmtpOffsitesNotKept();
        const uint32_t stamp = g.g().InstanceStamp;
        elementsStore(g, [&](__pmmomMOLElement* e) {
            const __cmCatalogID id = e->CatalogID;
            // An element committed by an earlier active pass was not written in this one, so its
            // instance must not be recorded a second time.
            if (!ge(e).ActiveCommitted) {
                if (ge(e).ActiveInstance != stamp) pitBreakpoint(pitBreakpointStackTrace);
                // Read before elementStored, after which `e` may no longer be valid.
                const uint64_t previous = ge(e).PreviousFileSize, current = ge(e).CurrentFileSize;
                elementStored(g, e, stamp, FALSE, notKept ? dcStatusSafe : dcStatusGroupedPendingOffsite);
                e = __pmmomMOLElementLookup(g.memory(), id);
                // The sizes are accounted for even if the element left the list meanwhile, since
                // its instance has been dealt with by then.
                pmmsMediaSetBytesUpdate(previous, current);
                if (!e) return true;
                ge(e).ActiveCommitted = TRUE;
                __pmtpLog(2, u"Group Completion(Active Tape) Callback Object finished for 0x%x/0x%x\n",
                          id.CatalogNumber, id.RecordNumber);
            } else {
                __pmtpLog(2, u"Group Completion(Active Tape) Callback Object ActiveCommited for 0x%x/0x%x\n",
                          id.CatalogNumber, id.RecordNumber);
            }
            // With offsites wanted the element stays in the list, and its location is cleared so
            // that the offsite pass finds it still to be written. Otherwise this was its last pass
            // and the answer below removes it.
            if (!notKept) ge(e).TapeLocation = {};
            e->ObjBeingProcessed = FALSE;
            return !notKept;
        });
        const uint32_t hours = g.spec()->TaskParams.Parameters.U.dynRep.common.hoursBetweenCommit;
        g.g().ActiveCommitTime =
            __pmmomNow() + (hours ? uint64_t(hours) * 360000 : __pmmomGlobal.DefaultMaxGroupActiveTapeInterval);
        const _pmmomItemStatus now = _pmmomGroupStatusUpdate(task, _pmmomEventOnActiveTape);
        if (now == _pmmomStatusPendingOffsite && !notKept) {
            // The offsite pass is urgent when its commit time has gone by or when the group has
            // never been sent offsite.
            BOOLEAN high = FALSE;
            if (g.g().OffsiteCommitTime < __pmmomNow() || !g.g().InitSentToOffsite) {
                high = TRUE;
                // The pause is kept for an urgent offsite pass: its validate finds PolicyPaused
                // set and goes ahead without asking for a new pause.
                if (g.g().PolicyPaused) g.g().BeingProcessed = FALSE;
            }
            if (!high || !g.g().PolicyPaused) {
                g.g().BeingProcessed = FALSE;
                // Set before the call, so that a throw from __pmtpReleaseVM does not make the
                // CATCH block call it again.
                released = true;
                g.unlock();
                __pmtpReleaseVM(task);
                g.lock();
            }
            g.g().InitSentToOffsite = TRUE;
            __pmtpGroupArg next{};
            // The offsite request carries the same instance and takes over this pass's reference,
            // which is why groupRelease is not called on this branch. If the group has moved to
            // another instance by then, the validate refuses it.
            next.Object.InstanceNumber = a->Object.InstanceNumber;
            next.HighOffsite = high;
            msAFO o = groupRequest(task, g.spec(), __pmtpId(r), r->InstanceStamp,
                                   high ? mssMigrationOperationMigrateHighOffsite : mssMigrationOperationMigrateOffsite,
                                   &next, TRUE);
            // The active request is finished whatever becomes of the offsite one, so it is counted
            // off before the queueing, which may throw.
            queuedDone();
            counted = true;
            __pmtpQueue(&o);
            __pmtpLog(2, u"Group Completion(Active Tape) Callback finished for TaskID = 0x%x \n", policy(task));
        } else {
            g.g().BeingProcessed = FALSE;
            released = true;
            g.unlock();
            __pmtpReleaseVM(task);
            g.lock();
            // No offsites are wanted, so no offsite pass will come to move the group out of this
            // status; the event is raised here in its place.
            if (now == _pmmomStatusPendingOffsite) _pmmomGroupStatusUpdate(task, _pmmomEventOnOffsiteTape);
            groupRelease(task, a->Object.InstanceNumber);
            queuedDone();
            counted = true;
            __pmtpLog(2,
                      now == _pmmomStatusPendingOffsite
                          ? u"Group Completion(Active Tape) Callback finished for TaskID = 0x%x No offsites wanted\n"
                          : u"Group Completion(Active Tape) Callback finished for TaskID = 0x%x new status\n",
                      policy(task));
        }
    } CATCH {
        const uint32_t code = CATCH_CODE;
        g.lock();
        g.g().BeingProcessed = FALSE;
        if (!counted) queuedDone();
        if (!released) {
            g.unlock();
            TRY { __pmtpReleaseVM(task); }
            CATCH {} END
            g.lock();
        }
        assertionCheck(code);
        __pmtpLog(1, u"Group Completion(Active Tape) Callback for TaskID = 0x%x caught 0x%x\n", policy(task), code);
    } END
}

// Finishes an offsite pass, the last step for the group's elements. Success records the instances
// and empties the list of them. A failure resets the elements but leaves them in the list, unless
// offsites were refused altogether.
void __pmtpCompleteGroupOffsite(msAFO* r, uint32_t status) {
    __pmtpGroupArg* a = __pmtpGroup(r);
    KRtmTaskID task = __pmtpTask(r);
    GroupLock g(task);
    if (!g) return;
    __pmtpHandleClose(&a->Object);
    __pmtpPackagingClose(&a->Object);
    if (status == pmtpStatusDropped) {
        groupRelease(task, a->Object.InstanceNumber);
        return;
    }
    if (status != 0) {
        __pmtpGroupElementsReset(task, g.memory());
        // No offsite copy will follow, so each object's cache status is set to safe and it leaves
        // the list instead of waiting for another pass.
        if (status == pmtpStatusOffsitesRefused) {
            std::vector<__cmCatalogID> ids;
            for (__pmmomMOLElement* e = __pmmomMOLScanFirst(g.memory()); e; e = __pmmomMOLScanNext(e, g.memory()))
                ids.push_back(e->CatalogID);
            for (const __cmCatalogID& id : ids) {
                // The lock is let go for the cache update, which is why the loop runs over
                // collected IDs and not over the list itself.
                g.unlock();
                _pmtpCacheStatusUpdateToSafe(id, dcProtectionSlot);
                g.lock();
                __pmmomMOLElementRemove(g.memory(), id);
            }
        }
        groupRelease(task, a->Object.InstanceNumber);
        g.unlock();
        TRY { __pmtpReleaseVM(task); }
        CATCH {} END
        g.lock();
        report(task, status);
        g.g().BeingProcessed = FALSE;
        return;
    }
    bool released = false;
    TRY {
        const uint32_t stamp = r->InstanceStamp;
        elementsStore(g, [&](__pmmomMOLElement* e) {
            const __cmCatalogID id = e->CatalogID;
            // The offsite copy is recorded under the stamp the element got in its active pass, for
            // instance 100 even if the request carries 120. The request's stamp serves only when
            // ActiveInstance is 0.
            elementStored(g, e, ge(e).ActiveInstance ? ge(e).ActiveInstance : stamp, TRUE, dcStatusSafe);
            __pmtpLog(2, u"Group Completion(Offsite Tape) Callback Object finished for 0x%x/0x%x\n", id.CatalogNumber,
                      id.RecordNumber);
            if ((e = __pmmomMOLElementLookup(g.memory(), id))) e->ObjBeingProcessed = FALSE;
            // Both copies are done, so the element leaves the list.
            return false;
        });
        _pmmomGroupStatusUpdate(task, _pmmomEventOnOffsiteTape);
        released = true;
        g.unlock();
        __pmtpReleaseVM(task);
        g.lock();
        g.g().BeingProcessed = FALSE;
        groupRelease(task, a->Object.InstanceNumber);
        g.g().OffsiteCommitTime = __pmmomNow() + __pmmomGlobal.DefaultMaxOffsiteTapeInterval;
        __pmtpLog(2, u"Group Completion(Offsite Tape) Callback finished for TaskID = 0x%x \n", policy(task));
    } CATCH {
        const uint32_t code = CATCH_CODE;
        g.lock();
        g.g().BeingProcessed = FALSE;
        if (!released) {
            // Reached when recording the elements or updating the status threw. Without this the
            // associated task would stay paused.
            g.unlock();
            TRY { __pmtpReleaseVM(task); }
            CATCH {} END
            g.lock();
        }
        assertionCheck(code);
        __pmtpLog(1, u"Group Completion(Offsite Tape) Callback for TaskID = 0x%x caught 0x%x\n", policy(task), code);
    } END
}

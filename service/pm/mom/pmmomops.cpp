// The list operations of tape protection and the tape queue thread: finding
// and referencing elements, moving their statuses and a group's, and walks.
#include "base/pi/pie.h"
#include "service/pm/mom/pmmom_internal.h"

namespace {

// The task's memory; the specification stays held by the task manager's
// find handle or by the caller's own hold for as long as the caller works
// on it. 0x90342c01 when the task keeps no list.
__pmmomTaskMemory* memoryOf(KRtmTaskID task) {
    __pmmomTaskHold hold(task);
    if (!hold) THROW(pmmomErrorObjectNotFound);
    return hold.memory();
}

// Keeps two failures apart: a task without a list raises the not-found error from memoryOf, one
// with a non-grouped list raises pmmomErrorNotGrouped.
__pmmomTaskMemory* groupedMemoryOf(KRtmTaskID task) {
    __pmmomTaskMemory* m = memoryOf(task);
    if (!m->Grouped) THROW(pmmomErrorNotGrouped);
    return m;
}

}  // namespace

// Returns the element locked, to be let go with _pmmomObjectUnlock, or null when it is not listed.
// A grouped task hits the breakpoint, as its elements have no lock to hand over.
__pmmomMOLElement* _pmmomObjectFind(KRtmTaskID task, __cmCatalogID id) {
    __pmmomTaskMemory* m = memoryOf(task);
    if (m->Grouped) pitBreakpoint(pitBreakpointStackTrace);
    return __pmmomMOLElementFind(id, m);
}

void _pmmomObjectUnlock(__pmmomMOLElement* element) { __pmmomElementUnlock(element); }

// Adds a reference and returns the element still locked. The instance number is read under that
// lock, so it belongs to the state being referenced and can later be given to
// _pmmomObjectInstanceCheck.
__pmmomMOLElement* _pmmomObjectReference(KRtmTaskID task, __cmCatalogID id, uint32_t* instanceNumber) {
    __pmmomTaskMemory* m = memoryOf(task);
    if (m->Grouped) THROW(pmmomErrorObjectNotFound);
    __pmmomMOLElement* e = __pmmomMOLElementFind(id, m);
    if (!e) THROW(pmmomErrorObjectNotFound);
    ++e->U.NonGrouped.ReferenceCount;
    if (instanceNumber) *instanceNumber = e->U.NonGrouped.InstanceNumber;
    return e;
}

void _pmmomObjectRelease(KRtmTaskID task, __cmCatalogID id) {
    __pmmomTaskMemory* m = memoryOf(task);
    if (m->Grouped) THROW(pmmomErrorObjectNotFound);
    // QueueMutex and TaskMutex are taken up front because the removal below needs both. The find
    // then waits for the element while they are held, so a thread that holds an element must not
    // block on either.
    std::lock_guard queueLock(m->Locks->QueueMutex);
    std::lock_guard taskLock(m->Locks->TaskMutex);
    __pmmomMOLElement* e = __pmmomMOLElementFind(id, m);
    if (!e) THROW(pmmomErrorObjectNotFound);
    __pmmomNonGroupedElement& n = e->U.NonGrouped;
    // A count already at zero stays there. From 2, the first release leaves 1 and the element
    // stays; the second gives 0 and removes it if its status is complete or cancelled.
    if (n.ReferenceCount) --n.ReferenceCount;
    const bool done = n.ReferenceCount == 0 &&
                      (n.Status == _pmmomStatusObjectComplete || n.Status == _pmmomStatusObjectCancelled);
    // Unlocked before the removal, which destroys the mutex: destroying a locked one is undefined.
    __pmmomElementUnlock(e);
    if (done) __pmmomMOLElementRemove(m, id);
}

BOOLEAN _pmmomObjectInstanceCheck(KRtmTaskID, __pmmomMOLElement* element, uint32_t instanceNumber) {
    // Compares without locking; the caller should hold the element, or a change may alter the
    // number right after the answer.
    return element->U.NonGrouped.InstanceNumber == instanceNumber ? TRUE : FALSE;
}

_pmmomItemStatus _pmmomObjectStatusUpdate(KRtmTaskID task, __pmmomMOLElement* element, _pmmomItemEvent event) {
    if (memoryOf(task)->Grouped) THROW(pmmomErrorObjectNotFound);
    // The task serves only to refuse grouped lists. The element's lock has to be held by the
    // caller, as nonGroupedNotify changes the same field under it.
    element->U.NonGrouped.Status = __pmmomTransition(element->U.NonGrouped.Status, event);
    return element->U.NonGrouped.Status;
}

_pmmomItemStatus _pmmomGroupStatusUpdate(KRtmTaskID task, _pmmomItemEvent event) {
    __pmmomTaskMemory* m = groupedMemoryOf(task);
    std::lock_guard taskLock(m->Locks->TaskMutex);
    m->U.Grouped.GroupStatus = __pmmomTransition(m->U.Grouped.GroupStatus, event);
    return m->U.Grouped.GroupStatus;
}

uint32_t _pmmomGroupReference(KRtmTaskID task) {
    __pmmomTaskMemory* m = groupedMemoryOf(task);
    std::lock_guard taskLock(m->Locks->TaskMutex);
    ++m->U.Grouped.ReferenceCount;
    // Read under the same lock as the count, so the number returned is the one the reference was
    // taken on.
    return m->U.Grouped.InstanceNumber;
}

void _pmmomGroupRelease(KRtmTaskID task, uint32_t instanceNumber) {
    __pmmomTaskMemory* m = groupedMemoryOf(task);
    std::lock_guard taskLock(m->Locks->TaskMutex);
    // An older number is accepted, as the group may have changed since the reference. A reference
    // taken at 4 can be released when the group is at 5, but releasing 6 is an error.
    if (instanceNumber > m->U.Grouped.InstanceNumber) THROW(pmmomErrorGroupInstance);
    if (m->U.Grouped.ReferenceCount) --m->U.Grouped.ReferenceCount;
}

BOOLEAN _pmmomGroupInstanceCheck(KRtmTaskID task, uint32_t instanceNumber) {
    __pmmomTaskMemory* m = groupedMemoryOf(task);
    std::lock_guard taskLock(m->Locks->TaskMutex);
    return m->U.Grouped.InstanceNumber == instanceNumber ? TRUE : FALSE;
}

__pmmomMOLElement* _pmmomMOLFirst(KRtmTaskID task) { return __pmmomMOLScanFirst(memoryOf(task)); }

__pmmomMOLElement* _pmmomMOLNext(KRtmTaskID task, __pmmomMOLElement* element) {
    return __pmmomMOLScanNext(element, memoryOf(task));
}

__pmmomTaskMemory* _pmmomTaskLock(KRtmTaskID task) {
    __pmmomTaskMemory* m = memoryOf(task);
    if (!m->Grouped) pitBreakpoint(pitBreakpointStackTrace);
    // Remains locked on return until _pmmomTaskUnlock is called on the same thread. The mutex is
    // recursive, so other operations here can be used in between.
    m->Locks->TaskMutex.lock();
    return m;
}

void _pmmomTaskUnlock(KRtmTaskID task) { memoryOf(task)->Locks->TaskMutex.unlock(); }

// Empties the list by building a new one. Element pointers from before the call are invalid
// afterwards.
void _pmmomTaskMOLReset(KRtmTaskID task) {
    __pmmomTaskMemory* m = memoryOf(task);
    if (!m->Grouped) pitBreakpoint(pitBreakpointStackTrace);
    std::unique_lock<std::recursive_mutex> queueLock;
    if (!m->Grouped) queueLock = std::unique_lock(m->Locks->QueueMutex);
    std::lock_guard taskLock(m->Locks->TaskMutex);
    // The queues of a non-grouped list hold its elements: they go with them.
    if (!m->Grouped) {
        m->U.NonGrouped.PendingQueue->clear();
        m->U.NonGrouped.AccelerateQueue->clear();
    }
    __pmmomMOLFree(m);
    __pmmomMOLCreate(m);
    // The raised number makes _pmmomGroupInstanceCheck fail for references taken before the reset.
    if (m->Grouped) ++m->U.Grouped.InstanceNumber;
    __pmmomLog(1, u"Re-Initialized TaskID = 0x%x\n", uintptr_t(task));
}

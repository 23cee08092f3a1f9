// A task's modified-object list: the index by catalog id, the pool of
// elements, each element's lock, and the two queues of a non-grouped task.
#include <cstring>

#include "base/gs/gsfr.h"
#include "base/pi/pie.h"
#include "service/gs/gsh.h"
#include "service/pm/mom/pmmom_internal.h"

namespace {

constexpr uint32_t kPoolInitial = 5000, kPoolIncrement = 500, kPoolMaximum = 1000000;

// The index holds each element's address as its value, so the find gives a pointer to those stored
// bytes and memcpy takes the address out of them. Null means the id is not listed. Callers hold
// TaskMutex, or a removal could free the element under them.
__pmmomMOLElement* indexed(__pmmomTaskMemory* memory, uint64_t key) {
    void* data = gshKeyFind(memory->ModifiedObjectListIndex, &key);
    if (!data) return nullptr;
    __pmmomMOLElement* element = nullptr;
    std::memcpy(&element, data, sizeof element);
    return element;
}

void counterAdd(int32_t delta) {
    // A negative delta relies on unsigned wrap-around: with a 32-bit count of 10 and a delta of
    // -3, adding 4294967293 leaves 7. Without a counter the change is dropped.
    if (__pmmomGlobal.MOLObjects) *__pmmomGlobal.MOLObjects += uint32_t(delta);
}

}  // namespace

void __pmmomMOLCreate(__pmmomTaskMemory* memory) {
    memory->ModifiedObjectListIndex = gshNew(TypeUINT64, 8, sizeof(void*), 64, StoreTypeRAM, nullptr);
    // If the pool cannot be made, the index goes too and its pointer is cleared, so that a later
    // __pmmomMOLFree does not free it a second time.
    TRY {
        memory->ModifiedObjectList = gsfrCreate(sizeof(__pmmomMOLElement), kPoolInitial, kPoolIncrement, kPoolMaximum);
    } CATCH {
        gshFree(memory->ModifiedObjectListIndex);
        memory->ModifiedObjectListIndex = nullptr;
        THROW_LAST;
    } END
}

void __pmmomMOLFree(__pmmomTaskMemory* memory) {
    if (memory->ModifiedObjectList) {
        // The elements are counted while the pool still exists; after the destroy there would be
        // nothing to count.
        counterAdd(-int32_t(__pmmomMOLCount(memory)));
        if (memory->Grouped)
            gsfrDestroy(memory->ModifiedObjectList, nullptr);
        else
            gsfrDestroy(memory->ModifiedObjectList, [](void* record) {
                // Non-grouped elements each own an initialized mutex, which has to be destroyed
                // before the pool gives up its memory. Grouped elements have none, hence the null
                // callback above.
                pthread_mutex_destroy(&static_cast<__pmmomMOLElement*>(record)->U.NonGrouped.ObjectMutex);
            });
    }
    if (memory->ModifiedObjectListIndex) gshFree(memory->ModifiedObjectListIndex);
    memory->ModifiedObjectList = nullptr;
    memory->ModifiedObjectListIndex = nullptr;
}

void __pmmomElementLock(__pmmomMOLElement* element) { pthread_mutex_lock(&element->U.NonGrouped.ObjectMutex); }
void __pmmomElementUnlock(__pmmomMOLElement* element) { pthread_mutex_unlock(&element->U.NonGrouped.ObjectMutex); }

// Probes by trying the lock. The mutex is recursive, so a hold of the calling thread itself is not
// seen: the try succeeds and the answer is false.
bool __pmmomElementHeld(__pmmomMOLElement* element) {
    if (pthread_mutex_trylock(&element->U.NonGrouped.ObjectMutex) != 0) return true;
    pthread_mutex_unlock(&element->U.NonGrouped.ObjectMutex);
    return false;
}

// Puts a new element on the list. A non-grouped one is returned with its lock held, as by
// __pmmomMOLElementFind, and the caller has to unlock it; a grouped one has no lock.
__pmmomMOLElement* __pmmomMOLElementAdd(__pmmomTaskMemory* memory, __cmCatalogID id, uint64_t now) {
    std::lock_guard taskLock(memory->Locks->TaskMutex);
    const uint64_t key = __pmmomKey(id);
    auto* element = static_cast<__pmmomMOLElement*>(gsfrNewRecordGet(memory->ModifiedObjectList));
    // Every change of a new object comes here: no error frame of its own,
    // the record goes back and the error travels on.
    try {
        gshKeyAdd(memory->ModifiedObjectListIndex, &key, &element);
    } catch (...) {
        gsfrRecordFree(memory->ModifiedObjectList, element);
        throw;
    }
    element->CatalogID = id;
    if (!memory->Grouped) {
        __pmmomNonGroupedElement& n = element->U.NonGrouped;
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        // Recursive, so that a thread already holding the element can go through
        // __pmmomMOLElementFind again without blocking on itself.
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&n.ObjectMutex, &attr);
        pthread_mutexattr_destroy(&attr);
        // Cannot block, as the mutex is new. TaskMutex is still held here, so other threads that
        // look the element up find it locked and wait until the caller has filled it in.
        pthread_mutex_lock(&n.ObjectMutex);
        n.InstanceStamp = pmmomNoStamp;
        n.Status = _pmmomStatusObjectAge;
        n.LastModifiedTime = now;
        // Both deadlines count from the same moment: with now 1000 and an interval of 300,
        // ActiveCommitTime is 1300. Later changes move them only in certain statuses, see
        // nonGroupedNotify.
        n.ActiveCommitTime = now + memory->ActiveTapeInterval;
        n.OffsiteCommitTime = now + __pmmomGlobal.DefaultMaxOffsiteTapeInterval;
        n.Suspect = memory->SyncComplete ? FALSE : TRUE;
    }
    counterAdd(1);
    return element;
}

__pmmomMOLElement* __pmmomMOLElementLookup(__pmmomTaskMemory* memory, __cmCatalogID id) {
    std::lock_guard taskLock(memory->Locks->TaskMutex);
    // Returned without the element's lock, so the pointer holds good only while the caller keeps
    // the element from being removed, for example through its own hold on TaskMutex.
    return indexed(memory, __pmmomKey(id));
}

__pmmomMOLElement* __pmmomMOLElementFind(__cmCatalogID id, __pmmomTaskMemory* memory) {
    std::unique_lock taskLock(memory->Locks->TaskMutex);
    __pmmomMOLElement* element = indexed(memory, __pmmomKey(id));
    // A missing id gives null and a grouped element comes back without a lock. In the remaining
    // case the caller receives the element locked and owes an unlock.
    if (!element || memory->Grouped) return element;
    // The wait for the element's lock gives up this call's hold on the task
    // (a caller that holds it already keeps it); PendingLocks tells a claim
    // that someone is on the way to the element.
    __atomic_add_fetch(&element->U.NonGrouped.PendingLocks, 1, __ATOMIC_SEQ_CST);
    taskLock.unlock();
    __pmmomElementLock(element);
    __atomic_sub_fetch(&element->U.NonGrouped.PendingLocks, 1, __ATOMIC_SEQ_CST);
    return element;
}

void __pmmomMOLElementRemove(__pmmomTaskMemory* memory, __cmCatalogID id) {
    std::unique_lock<std::recursive_mutex> queueLock;
    // QueueMutex is taken before TaskMutex, the order used wherever both are needed; reversing it
    // here could deadlock. A grouped task has no queues, so the lock object stays empty.
    if (!memory->Grouped) queueLock = std::unique_lock(memory->Locks->QueueMutex);
    std::lock_guard taskLock(memory->Locks->TaskMutex);
    const uint64_t key = __pmmomKey(id);
    __pmmomMOLElement* element = indexed(memory, key);
    if (!element) return;
    if (!memory->Grouped) {
        // Both queues refer to elements by pointer, so the element leaves them before its record
        // goes back to the pool.
        memory->U.NonGrouped.PendingQueue->remove(element);
        memory->U.NonGrouped.AccelerateQueue->remove(element);
        pthread_mutex_destroy(&element->U.NonGrouped.ObjectMutex);
    }
    gsfrRecordFree(memory->ModifiedObjectList, element);
    gshKeyDelete(memory->ModifiedObjectListIndex, &key);
    counterAdd(-1);
}

__pmmomMOLElement* __pmmomMOLScanFirst(__pmmomTaskMemory* memory) {
    // A null record starts the scan, and __pmmomMOLScanNext passes the last element to go on from
    // it. Neither takes a lock: the caller keeps the list from changing during the walk.
    return static_cast<__pmmomMOLElement*>(gsfrRecordScan(memory->ModifiedObjectList, nullptr));
}

__pmmomMOLElement* __pmmomMOLScanNext(__pmmomMOLElement* element, __pmmomTaskMemory* memory) {
    return static_cast<__pmmomMOLElement*>(gsfrRecordScan(memory->ModifiedObjectList, element));
}

namespace {

void queueUpdate(__pmmomTaskMemory* memory, __pmmomIdQueue& queue, __pmmomMOLElement* element,
                 __pmmomQueueActionType action) {
    // nonGroupedNotify calls this with QueueMutex already held, which works because the mutex is
    // recursive.
    std::lock_guard queueLock(memory->Locks->QueueMutex);
    if (action == __pmmomQueueAdd)
        queue.add(element);
    else
        queue.remove(element);
}

}  // namespace

void __pmmomPendingQueueUpdate(__pmmomTaskMemory* memory, __pmmomMOLElement* element,
                               __pmmomQueueActionType action) {
    queueUpdate(memory, *memory->U.NonGrouped.PendingQueue, element, action);
}

void __pmmomAccelerateQueueUpdate(__pmmomTaskMemory* memory, __pmmomMOLElement* element,
                                  __pmmomQueueActionType action) {
    queueUpdate(memory, *memory->U.NonGrouped.AccelerateQueue, element, action);
}

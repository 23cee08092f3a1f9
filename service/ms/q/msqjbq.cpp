// Jukebox queues and jukebox actions: one queue per library (and one for
// the tapes in no library), its arbitrator thread, and the jukebox actions
// (inventories) that wait in it for a drive.
#include <algorithm>
#include <vector>

#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/q/msq_internal.h"

namespace {

// Keeps a work queue per jukebox, each with a thread that runs msqArbitrate at intervals until the
// queue or the whole service shuts down. Actions are added, walked, marked in service, then
// completed or failed; a zero StartServiceW marks one as still waiting. The media-services mutex
// guards the list of queues and a queue's ListMutex guards its actions; where both are needed, the
// mutex is taken first. Completion callbacks are called outside the list lock taken here.
constexpr uint32_t kArbitratorStack = 16 * 1024;
constexpr uint32_t kWaitMs = 1000;
// Six waits of 1000 ms put about 6 seconds between two arbitration passes.
constexpr uint32_t kWaitsPerPass = 6;

bool stopping(msqJukeBoxQueueHandle q) { return q->ShutDown.load() || msGlobalGet()->ShutDown.load(); }

void arbitratorThread(void* argument) {
    auto* q = static_cast<msqJukeBoxQueueHandle>(argument);
    _msMigrationHandle g = msGlobalFind();
    // msqJukeBoxQueueCreate polls this flag with the media-services mutex held, so nothing ahead
    // of the store may wait for that mutex.
    q->ThreadStarted.store(TRUE);
    uint32_t waits = 0;
    while (!stopping(q)) {
        // The second in short steps, so a stop never waits for it.
        for (uint32_t waited = 0; waited < kWaitMs && !stopping(q); waited += 50) pitDelay(50);
        // On a stop, `continue` leads back to the loop test and so to the ThreadDead store below.
        // While NoArbitrate is set the wait count stands still.
        if (stopping(q) || g->NoArbitrate) continue;
        if (++waits % kWaitsPerPass != 0) continue;
        TRY {
            msqArbitrate(q);
        } CATCH {
            ms::errorPrint(u"msqArbitratorThread: the arbitration threw %x\n", CATCH_CODE);
        } END
    }
    // This must stay the thread's last use of the queue: once it is set, msqJukeBoxQueueDestroy
    // goes on to free it.
    q->ThreadDead.store(TRUE);
}

// The oldest entry time left in an action queue, INT_MAX when it is empty.
int32_t oldestAction(msqElementQueueHandle q) {
    int32_t oldest = INT_MAX;
    for (auto& a : q->Actions) oldest = std::min(oldest, a->EntryTime);
    return oldest;
}

// Takes an action off its queue (the jukebox queue's list lock held).
std::unique_ptr<_msqJukeBoxActionInfoStruct> unlink(msqJukeBoxActionHandle action) {
    msqElementQueueHandle q = action->ElementQueue;
    auto it = std::find_if(q->Actions.begin(), q->Actions.end(), [&](auto& a) { return a.get() == action; });
    if (it == q->Actions.end()) return nullptr;
    // Ownership moves out before the erase, which would otherwise free the action. The caller
    // decides when it dies, by keeping or dropping the result.
    std::unique_ptr<_msqJukeBoxActionInfoStruct> owned = std::move(*it);
    q->Actions.erase(it);
    q->TotalElements -= 1;
    q->ActiveElements -= 1;
    // A scan of what is left: with entry times 100, 140 and 160, taking off the first gives 140.
    // Taking off the last action gives INT_MAX, the mark of an empty queue.
    q->OldestElement = oldestAction(q);
    return owned;
}

void callback(msqJukeBoxActionHandle a, uint32_t status) {
    // The action's ElementQueue is read here even for an action already unlinked, so the element
    // queue must outlive the callback. An exception from CompFunc ends here, and the caller can
    // still finish its bookkeeping.
    if (!a->CompFunc) return;
    _msJBHandle jukebox = a->ElementQueue->JukeBoxQueue->JukeBox;
    TRY {
        a->CompFunc(jukebox, a->ElementQueue->Type, a->CompFuncArgSize, a->CompFuncArg, status);
    } CATCH {
        ms::errorPrint(u"msqJukeBoxActionComplete:  Callback function threw %x\n", CATCH_CODE);
    } END
}

// The preferred action queue among those with actions that no drive works
// on, leaving out `except`.
msqElementQueueHandle preferredWithActions(msqJukeBoxQueueHandle jq, msqElementQueueHandle except) {
    msqElementQueueHandle best = nullptr;
    // ListOfActions stays null until the first action is added. The loop asks only that a queue
    // holds some action; firstWaiting then looks for one not yet in service.
    if (!jq->ListOfActions) return nullptr;
    for (auto& q : jq->ListOfActions->Queues)
        if (q.get() != except && !q->Actions.empty()) best = msqElementQueuePrefer(best, q.get());
    return best;
}

msqJukeBoxActionHandle firstWaiting(msqElementQueueHandle q) {
    if (!q) return nullptr;
    for (auto& a : q->Actions)
        if (a->StartServiceW == 0) return a.get();
    return nullptr;
}

}  // namespace

namespace msq {

void jukeBoxQueuesStart(_msMigrationHandle g) { g->ListOfJukeBoxQueues = new __msqJukeBoxQueueListStruct(); }

void jukeBoxQueuesStop(_msMigrationHandle g) {
    if (!g->ListOfJukeBoxQueues) return;
    // Callers waiting for their actions learn that they will not run.
    msqQueuesAbortAbove(msqQueueTypeNone);
    while (true) {
        msqJukeBoxQueueHandle q = nullptr;
        {
            // The mutex covers only the look at the front. msqJukeBoxQueueDestroy waits for the
            // arbitrator and for running services, and they may need the mutex to finish.
            msMutexGuard lock(g);
            if (!g->ListOfJukeBoxQueues->Queues.empty()) q = g->ListOfJukeBoxQueues->Queues.front().get();
        }
        if (!q) break;
        // Destroying the queue also removes it from the list, so each round finds a new front and
        // the loop ends.
        msqJukeBoxQueueDestroy(q);
    }
    while (msqServiceThreadsCount() != 0) pitDelay(10);
    msMutexGuard lock(g);
    delete g->ListOfJukeBoxQueues;
    // From here on msqJukeBoxQueueFind returns null and msqJukeBoxQueueCreate throws
    // msErrorNotInitialized.
    g->ListOfJukeBoxQueues = nullptr;
}

}  // namespace msq

msqJukeBoxQueueHandle msqJukeBoxQueueFind(_msJBHandle jukebox) {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    if (!g->ListOfJukeBoxQueues) return nullptr;
    for (auto& q : g->ListOfJukeBoxQueues->Queues)
        if (q->JukeBox == jukebox) return q.get();
    return nullptr;
}

msqJukeBoxQueueHandle msqJukeBoxQueueCreate(const char16_t* name, _msJBHandle jukebox) {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    // The find takes the mutex a second time on this thread, so the mutex has to allow nesting.
    // Looking and inserting under one hold keeps two callers from making two queues for the same
    // jukebox.
    if (msqJukeBoxQueueHandle existing = msqJukeBoxQueueFind(jukebox)) return existing;
    if (!g->ListOfJukeBoxQueues) THROW(msErrorNotInitialized);
    auto q = std::make_unique<__msqJukeBoxQueueInfoStruct>();
    q->JukeBox = jukebox;
    if (name) q->Name = name;
    msqJukeBoxQueueHandle h = q.get();
    g->ListOfJukeBoxQueues->Queues.push_back(std::move(q));
    // The thread gets the bare pointer, which stays good because the list owns the object through
    // a unique_ptr. Returning only after ThreadStarted is set lets a later destroy rely on that
    // flag to know there is a thread to wait for.
    pitThreadBegin(arbitratorThread, kArbitratorStack, h, u"msq arbitrator");
    while (!h->ThreadStarted.load()) pitDelay(10);
    return h;
}

void msqJukeBoxQueueDestroy(msqJukeBoxQueueHandle q) {
    _msMigrationHandle g = msGlobalGet();
    if (q->ThreadStarted.load()) {
        q->ShutDown.store(TRUE);
        while (!q->ThreadDead.load()) pitDelay(10);
    }
    // With the arbitrator gone, wait until neither an action queue nor a tape queue is being
    // serviced. The list lock is dropped between looks, so that services can take it to finish.
    while (true) {
        bool served = false;
        {
            std::lock_guard list(q->ListMutex);
            if (q->ListOfActions)
                for (auto& eq : q->ListOfActions->Queues) served |= eq->BeingServiced != FALSE;
            for (auto& tq : q->TapeQueues) served |= tq->BeingServiced != FALSE;
        }
        if (!served) break;
        pitDelay(10);
    }
    msMutexGuard lock(g);
    {
        // The lock lives inside the queue, so this scope must close before remove_if below frees
        // the queue.
        std::lock_guard list(q->ListMutex);
        if (q->ListOfActions) msqElementQueuesDestroy(q->ListOfActions);
        q->ListOfActions = nullptr;
    }
    msq::tapeQueuesDestroy(q);
    auto& queues = g->ListOfJukeBoxQueues->Queues;
    queues.remove_if([&](auto& p) { return p.get() == q; });
}

_msJBHandle msqJukeBoxQueueJukeBoxGet(msqJukeBoxQueueHandle q) { return q->JukeBox; }

void msqJukeBoxActionAdd(msqJukeBoxQueueHandle jq, uint32_t type, uint16_t slot, msqJukeBoxActionCompFunc comp,
                         uint32_t argumentSize, void* argument) {
    std::lock_guard list(jq->ListMutex);
    if (!jq->ListOfActions) jq->ListOfActions = msqElementQueueListCreate();
    msqElementQueueHandle q = msqElementQueueFind(jq->ListOfActions, type);
    const bool existed = q != nullptr;
    if (!q) {
        q = msqElementQueueCreate(jq->ListOfActions, type, _msqEltQueueTypeJukeBoxAction);
        q->JukeBoxQueue = jq;
    }
    // A request without a callback is dropped when the same slot already waits in this queue. One
    // with a callback is queued regardless, as its caller expects the call, and an action already
    // in service does not absorb a new request.
    if (!comp && existed) {
        for (auto& a : q->Actions)
            if (a->SlotNumber == slot && a->StartServiceW == 0) return;
    }
    auto a = std::make_unique<_msqJukeBoxActionInfoStruct>();
    a->ElementQueue = q;
    a->EntryTime = msq::now();
    a->CompFunc = comp;
    a->CompFuncArgSize = argumentSize;
    // Only the pointer is kept, so what it points at must last until the callback has run.
    a->CompFuncArg = argument;
    a->SlotNumber = slot;
    if (q->OldestElement == INT_MAX) q->OldestElement = a->EntryTime;
    q->Actions.push_back(std::move(a));
    q->TotalElements += 1;
    q->ActiveElements += 1;
    q->ElementsAdded = TRUE;
}

msqJukeBoxActionHandle msqJukeBoxActionNext(msqJukeBoxQueueHandle jq, msqJukeBoxActionHandle current,
                                            uint32_t* type, uint16_t* slot) {
    std::lock_guard list(jq->ListMutex);
    // `current` is found among the queued actions before anything of it is
    // read: a caller walking on from an action may hold it after a service
    // thread completed it. One that has left its queue starts the walk
    // again from the front.
    msqJukeBoxActionHandle next = nullptr;
    msqElementQueueHandle q = nullptr;
    if (current && jq->ListOfActions) {
        for (auto& eq : jq->ListOfActions->Queues) {
            auto it = std::find_if(eq->Actions.begin(), eq->Actions.end(), [&](auto& a) { return a.get() == current; });
            if (it == eq->Actions.end()) continue;
            q = eq.get();
            for (++it; it != eq->Actions.end() && !next; ++it)
                if ((*it)->StartServiceW == 0) next = it->get();
            break;
        }
    }
    // With nothing further in the current queue, go on to the front of another one, leaving out
    // `q`. With two busy queues the walk passes from one to the other and back, so a null result
    // does not mark the end of a round.
    if (!next) next = firstWaiting(preferredWithActions(jq, q));
    if (next) {
        if (type) *type = next->ElementQueue->Type;
        if (slot) *slot = next->SlotNumber;
    }
    return next;
}

msqElementQueueHandle msqJukeBoxActionQueueGet(msqJukeBoxActionHandle action) { return action->ElementQueue; }

void msqJukeBoxActionServiceSet(msqJukeBoxActionHandle action, BOOLEAN inService) {
    std::lock_guard list(action->ElementQueue->JukeBoxQueue->ListMutex);
    action->StartServiceW = inService ? msq::now() : 0;
}

void msqJukeBoxActionComplete(msqJukeBoxActionHandle action, uint32_t status) {
    // Fetched first, because the action is freed at the end of this function: unlink's result is
    // dropped while the lock is held.
    msqJukeBoxQueueHandle jq = action->ElementQueue->JukeBoxQueue;
    callback(action, status);
    std::lock_guard list(jq->ListMutex);
    unlink(action);
}

void msqJukeBoxActionsFail(msqElementQueueHandle q, uint32_t status) {
    msqJukeBoxQueueHandle jq = q->JukeBoxQueue;
    std::vector<std::unique_ptr<_msqJukeBoxActionInfoStruct>> failed;
    {
        std::lock_guard list(jq->ListMutex);
        // An action a drive works on is completed by its service.
        std::vector<msqJukeBoxActionHandle> waiting;
        for (auto& a : q->Actions)
            if (a->StartServiceW == 0) waiting.push_back(a.get());
        // A separate pass, since unlink erases from q->Actions and would upset the loop that walks
        // it.
        for (msqJukeBoxActionHandle a : waiting) failed.push_back(unlink(a));
    }
    // The callbacks run without the locks: they may queue new work.
    for (auto& a : failed) callback(a.get(), status);
}

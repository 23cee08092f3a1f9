// Tape queues: all queued work that needs one tape, on the jukebox queue of
// the library that holds it (or of no library), with its tape actions, the
// arbitration walk that moves a queue after its tape, drops idle ones and
// raises the operator's tape alerts.
#include <algorithm>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ec/sm/ecsm.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/q/msq_internal.h"
#include "service/ms/s/mss.h"
#include "service/ti/ti.h"

namespace {

constexpr uint32_t kStatusLoadTape = 0x90092743;
constexpr uint32_t kStatusCriticalTape = 0x90092744;
constexpr uint32_t kStatusCriticalUndefined = 0x90092763;
constexpr uint32_t kErrorTapeUnavailable = 0x90092757;
constexpr uint32_t kStatusActiveGivenUp = 0x90092755;

// Answers a question but also acts: when it gives a tape up it changes the media set and moves
// queued writes, so a call has lasting effects.
bool currentTapeGivenUp(_msMigrationHandle g, msqTapeQueueHandle tq, bool online);

// MigrateHigh* and MigrateRecommit* write as the active or offsite set.
uint32_t normalised(uint32_t op) {
    // Folding the kinds together lets one undefined tape collect all writes of a set: a queue
    // created for MigrateHighOffsite stores MigrateOffsite, and a later search for
    // MigrateRecommitOffsite folds to the same value and finds it.
    if (op == mssMigrationOperationMigrateHighOffsite || op == mssMigrationOperationMigrateRecommitOffsite)
        return mssMigrationOperationMigrateOffsite;
    if (op == mssMigrationOperationMigrateHighActive || op == mssMigrationOperationMigrateRecommitActive)
        return mssMigrationOperationMigrateActive;
    return op;
}

bool writeType(uint32_t type) { return msqQueueTypeIsWrite(type) != FALSE; }

int32_t oldestTapeAction(msqElementQueueHandle q) {
    // INT_MAX stands for "no action waiting"; msqTapeActionAdd tests for it to know that a new
    // action is the oldest. Entry times 300 and 200 give 200.
    int32_t oldest = INT_MAX;
    for (auto& a : q->TapeActions) oldest = std::min(oldest, a->EntryTime);
    return oldest;
}

// Takes an action off its queue (the tape queue's list lock held).
std::unique_ptr<_msqTapeActionInfoStruct> unlink(msqTapeActionHandle action) {
    // The caller gets the ownership, so dropping the result frees the action. An action that is
    // not in the list gives null and leaves the counters alone.
    msqElementQueueHandle q = action->ElementQueue;
    auto it = std::find_if(q->TapeActions.begin(), q->TapeActions.end(), [&](auto& a) { return a.get() == action; });
    if (it == q->TapeActions.end()) return nullptr;
    std::unique_ptr<_msqTapeActionInfoStruct> owned = std::move(*it);
    q->TapeActions.erase(it);
    q->TotalElements -= 1;
    q->ActiveElements -= 1;
    // Must follow the erase, or the action just taken off would still count as the oldest.
    q->OldestElement = oldestTapeAction(q);
    // The total is unsigned, so it is tested first to keep it from wrapping below zero.
    if (q->TapeQueue->TotalElements) q->TapeQueue->TotalElements -= 1;
    return owned;
}

// The jukebox queue of where the tape is: its library's, or the one of no
// library.
msqJukeBoxQueueHandle homeOf(_msMigrationHandle g, uint16_t tape) {
    // A tape in no library gives a null handle here, which matches the queue whose JukeBox is
    // null, so that case needs no branch. Null comes back when the library has no jukebox queue;
    // the arbitration then leaves the tape queue where it is.
    _msJBHandle j = mssOLMJukeBoxFind(g, tape);
    for (auto& jq : g->ListOfJukeBoxQueues->Queues)
        if (jq->JukeBox == j) return jq.get();
    return nullptr;
}

// Relinks the same object, so handles to the tape queue stay valid. The two list locks are taken
// one after the other and not together, so moves in opposite directions cannot block each other.
void moveLocked(msqJukeBoxQueueHandle to, msqTapeQueueHandle q) {
    msqJukeBoxQueueHandle from = q->JukeBoxQueue;
    if (from == to) return;
    // Between the two locked steps the queue is in neither list and this local alone owns it.
    std::unique_ptr<__msqTapeQueueStruct> owned;
    {
        std::lock_guard list(from->ListMutex);
        auto it = std::find_if(from->TapeQueues.begin(), from->TapeQueues.end(), [&](auto& p) { return p.get() == q; });
        if (it == from->TapeQueues.end()) return;
        owned = std::move(*it);
        from->TapeQueues.erase(it);
    }
    std::lock_guard list(to->ListMutex);
    q->JukeBoxQueue = to;
    // A queue under no library has no drive to run on and counts as suspended; arriving at a
    // library lifts that.
    q->Suspended = to->JukeBox ? FALSE : TRUE;
    to->TapeQueues.push_back(std::move(owned));
}

// The preferred element queue of a tape, with the tape alerts of a tape in
// no library (the tape queue's list lock held).
msqElementQueueHandle elementBest(_msMigrationHandle g, msqTapeQueueHandle tq) {
    // Tape actions and file requests are ranked apart first, then the two winners are compared.
    msqElementQueueHandle bestAction = nullptr, bestFile = nullptr;
    bool critical = false;
    auto& queues = tq->ListOfElements->Queues;
    for (auto it = queues.begin(); it != queues.end();) {
        msqElementQueueHandle q = it->get();
        // An empty queue is freed here, so handles to it end. ElementsAdded spares one that was
        // just created and has not received its first element; BeingServiced spares one a drive
        // still works on.
        if (q->TotalElements == 0 && !q->BeingServiced && q->ElementsAdded) {
            it = queues.erase(it);
            continue;
        }
        // Stepping on before the filters lets each later `continue` go straight to the next queue.
        ++it;
        const bool file = q->EltType == _msqEltQueueTypeFileQueue;
        if (!file && q->EltType != _msqEltQueueTypeTapeAction) continue;
        // At high water nothing that fills the disk cache gets a drive.
        if (g->HighWater && (file ? msqQueueTypeIsCacheRead(q->Type) : q->Type == msqQueueTypeCompaction)) continue;
        if (!msq::ready(g, q)) continue;
        // Gathered from every queue that passed the filters, not just the winner, so a critical
        // queue raises the alert even when another one is preferred.
        critical |= q->Critical != FALSE;
        (file ? bestFile : bestAction) = msqElementQueuePrefer(file ? bestFile : bestAction, q);
    }
    // Ties go to the tape actions.
    msqElementQueueHandle best = msqElementQueuePrefer(bestAction, bestFile);
    // The rest concerns tapes waiting under no library; inside a library the choice is final here.
    if (!best || tq->JukeBoxQueue->JukeBox) return best;
    const bool defined = tq->TapeId != msTapeIdNone;
    // The tape can be on line although its queue still sits under no library, as the queue is
    // moved by the arbitration walk and not when the tape arrives.
    const bool online = defined && mssOLMJukeBoxFind(g, tq->TapeId) != nullptr;
    // Comes after the test for a candidate, so a tape without ready work is not given up, and
    // before the alerts, so the operator is not asked for a tape that was just abandoned.
    if (currentTapeGivenUp(g, tq, online)) return nullptr;
    // The flag makes this one alert per wait rather than one per arbitration pass. An undefined
    // tape has no id to ask for and skips it.
    if (!tq->LoadTapeAlertInst && defined && !online) {
        gseaAttachNumber(KRgseaTapeId, tq->TapeId);
        ecsmStatusSet(nullptr, kStatusLoadTape, TRUE);
        tiTapeAlertNotify(kStatusLoadTape, tq->TapeId);
        tq->LoadTapeAlertInst = TRUE;
    }
    // While an inventory is outstanding the tape may still turn up in a library, so the critical
    // alert waits for it.
    if (critical && !tq->CritTapeAlertInst && !online && !mssInventoryNeeded()) {
        if (defined) {
            gseaAttachNumber(KRgseaTapeId, tq->TapeId);
            ecsmStatusSet(nullptr, kStatusCriticalTape, TRUE);
            tiTapeAlertNotify(kStatusCriticalTape, tq->TapeId);
        } else {
            ecsmStatusSet(nullptr, kStatusCriticalUndefined, TRUE);
            tiTapeQueueAlertNotify();
        }
        tq->CritTapeAlertInst = TRUE;
    }
    // The alerts do not alter the choice: the caller still gets the queue.
    return best;
}

// A current tape of the media set that waits in no library while a free
// tape is on line and every library's tapes are known is given up: its
// writes go to the set's next free tape. TRUE: the tape offers nothing now.
bool currentTapeGivenUp(_msMigrationHandle g, msqTapeQueueHandle tq, bool online) {
    if (online || tq->TapeId == msTapeIdNone || !g->MediaSetList) return false;
    msMediaSetHandle set = mssMediaSetScan(nullptr);
    // Just the set's current tapes can be replaced by a free one. Any other tape holds particular
    // data or requests and has to be waited for.
    const bool active = tq->TapeId == set->CurActive;
    const bool offsite = tq->TapeId == set->CurOffsite;
    if ((!active && !offsite) || mssInventoryNeeded()) return false;
    _msJBHandle j = nullptr;
    _msOLMHandle free = nullptr;
    // Called with no name and no library to avoid; the test below needs just the medium, and `j`
    // merely receives its library.
    mssFreeMediaFind(nullptr, nullptr, &j, &free);
    if (!free) return false;
    // A tape that is both current tapes is handled as the active one.
    if (active) {
        ms::errorPrint(u"The active tape was in the NULL juke box queue\n");
        mssActiveTapeUndefine(tq);
        ecsmStatusSet(nullptr, kStatusActiveGivenUp, TRUE);
    } else {
        ms::errorPrint(u"The offsite tape was in the NULL juke box queue\n");
        // The media set is stored without the tape before its writes move, so writes queued from
        // now on no longer choose it. They go to a new undefined queue beside this one, which the
        // arbitration later gives a free medium.
        set->CurOffsite = msTapeIdNone;
        mssMediaSetWrite();
        msqTapeQueueWritesMove(tq, msqTapeQueueCreate(tq->JukeBoxQueue, msTapeIdNone, set->MediaSetId,
                                                      mssMigrationOperationMigrateOffsite));
    }
    return true;
}

// Frees the tape queue with all it owns, so the handle is dead afterwards. A queue that is not in
// the list is left alone.
void destroyLocked(msqJukeBoxQueueHandle jq, msqTapeQueueHandle q) {
    std::lock_guard list(jq->ListMutex);
    jq->TapeQueues.remove_if([&](auto& p) { return p.get() == q; });
}

}  // namespace

namespace msq {

bool tapeQueueSuspended(__msqTapeQueueStruct* q) { return q && q->Suspended; }

// The caller must hold the tape queue's list lock, since the search can erase element queues.
msqElementQueueHandle tapeQueueElementBest(_msMigrationHandle g, msqTapeQueueHandle tq) { return elementBest(g, tq); }

// Gives the preferred element queue over all tape queues of the library, or null when none has
// work ready. Without a drive, queues already being served are compared too.
msqElementQueueHandle tapeQueueBest(msqJukeBoxQueueHandle jq, _msDevHandle drive) {
    _msMigrationHandle g = msGlobalGet();
    msqElementQueueHandle best = nullptr;
    // The walk moves and frees tape queues, which changes the list and takes its lock, so it runs
    // over a copy of the handles. A queue added meanwhile is seen on the next pass.
    std::vector<msqTapeQueueHandle> walk;
    {
        std::lock_guard list(jq->ListMutex);
        for (auto& q : jq->TapeQueues) walk.push_back(q.get());
    }
    for (msqTapeQueueHandle q : walk) {
        if (jq->ShutDown.load()) break;
        if (q->TotalElements == 0 && !q->BeingServiced) {
            // With UnusedMax 3 the first two idle passes count 1 and 2 and the third frees the
            // queue. msqTapeActionAdd and msqTapeQueueWritesMove set the count back to 0.
            if (++q->UnusedCount >= g->UnusedMax) destroyLocked(jq, q);
            continue;
        }
        if (q->TapeId == msTapeIdNone && q->Undefined.Unassigned) {
            _msJBHandle j = nullptr;
            // The free medium may be in another library. The queue then follows it and is skipped
            // here, as that library's arbitration must choose it. If that library has no jukebox
            // queue, it stays and is considered below.
            if (mssQMFreeMediaAssign(&q->Undefined, &j) && j != jq->JukeBox) {
                if (msqJukeBoxQueueHandle there = msqJukeBoxQueueFind(j)) {
                    moveLocked(there, q);
                    continue;
                }
            }
        }
        // Set from the library on each pass, whatever the flag was before.
        q->Suspended = jq->JukeBox ? FALSE : TRUE;
        // A queue being served stays put, because the drive working on it belongs to this library.
        if (q->TapeId != msTapeIdNone && !q->BeingServiced) {
            _msJBHandle holder = mssOLMJukeBoxFind(g, q->TapeId);
            // A library that reports the tape is believed at once; "in no library" is believed
            // only when no inventory is outstanding, since an unread slot might hold it.
            if (holder || !mssInventoryNeeded()) {
                if (holder != jq->JukeBox) {
                    if (msqJukeBoxQueueHandle there = homeOf(g, q->TapeId)) {
                        moveLocked(there, q);
                        continue;
                    }
                }
            } else {
                // The tape may be in a library whose tapes are not known yet.
                for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j)) {
                    // One slot not yet inventoried is enough to request an inventory of its
                    // library, so the slot scan stops there. The tape queue is not moved in this
                    // case and still competes below.
                    bool unknown = false;
                    for (_msOLMHandle o = msmsOLMScan(j, nullptr); o && !unknown; o = msmsOLMScan(j, o))
                        unknown = !o->Public.Inventoried;
                    if (unknown)
                        msqJukeBoxActionAdd(msqJukeBoxQueueCreate(j->Public.Name, j), msqQueueTypeIntInventory,
                                            0xFFFF, nullptr, 0, nullptr);
                }
            }
        }
        // A queue served by another drive is not offered to this one, as a tape can be in one
        // drive at a time. The drive's own current queue stays eligible, so it can carry on.
        if (!drive || !q->BeingServiced || drive->CurQueue == q) {
            std::lock_guard list(q->ListMutex);
            best = msqElementQueuePrefer(best, tapeQueueElementBest(g, q));
        }
    }
    return best;
}

// The tape queues own their element queues and actions, so all handles into them end here, and no
// completion is called.
void tapeQueuesDestroy(msqJukeBoxQueueHandle jq) {
    std::lock_guard list(jq->ListMutex);
    jq->TapeQueues.clear();
}

// Appends to `out` without clearing it. The jukebox queue's list lock comes before the tape
// queue's, as in msqCacheHighWaterApply and removalPass.
void tapeActionQueuesCollect(msqJukeBoxQueueHandle jq, std::vector<msqElementQueueHandle>& out) {
    std::lock_guard list(jq->ListMutex);
    for (auto& tq : jq->TapeQueues) {
        std::lock_guard tapeList(tq->ListMutex);
        for (auto& q : tq->ListOfElements->Queues)
            if (q->EltType == _msqEltQueueTypeTapeAction) out.push_back(q.get());
    }
}

}  // namespace msq

// Does not look for a queue the tape already has; use msqTapeQueueFind first where a second one is
// unwanted. For a tape with an id, the media set and operation are ignored.
msqTapeQueueHandle msqTapeQueueCreate(msqJukeBoxQueueHandle jq, uint16_t tape, uint32_t mediaSetId, uint32_t operation) {
    if (!jq) THROW(msErrorNotInitialized);
    auto q = std::make_unique<__msqTapeQueueStruct>();
    q->JukeBoxQueue = jq;
    q->TapeId = tape;
    if (tape == msTapeIdNone) {
        // Unassigned makes the arbitration look for a free medium. The set and operation stored
        // with it are what tells undefined queues apart, as they all share the id msTapeIdNone.
        q->Undefined.Unassigned = TRUE;
        q->Undefined.MediaSet = mediaSetId;
        q->Undefined.Operation = normalised(operation);
    }
    q->Suspended = jq->JukeBox ? FALSE : TRUE;
    // Taken before the move into the list, which leaves `q` empty.
    msqTapeQueueHandle h = q.get();
    std::lock_guard list(jq->ListMutex);
    jq->TapeQueues.push_back(std::move(q));
    return h;
}

msqTapeQueueHandle msqTapeQueueFind(uint16_t tape, uint32_t mediaSetId, uint32_t operation) {
    _msMigrationHandle g = msGlobalGet();
    const uint32_t op = normalised(operation);
    msMutexGuard lock(g);
    if (!g->ListOfJukeBoxQueues) return nullptr;
    for (auto& jq : g->ListOfJukeBoxQueues->Queues) {
        std::lock_guard list(jq->ListMutex);
        for (auto& q : jq->TapeQueues) {
            if (q->TapeId != tape) continue;
            // A real id identifies the tape by itself, so the set and operation are compared for
            // undefined tapes alone.
            if (tape != msTapeIdNone) return q.get();
            if ((mediaSetId == msqAnyMediaSet || q->Undefined.MediaSet == mediaSetId) &&
                (operation == msqAnyOperation || q->Undefined.Operation == op))
                return q.get();
        }
    }
    return nullptr;
}

BOOLEAN msqTapeQueueBeingServiced(msqTapeQueueHandle q) { return q && q->BeingServiced ? TRUE : FALSE; }

void msqTapeQueueMove(msqJukeBoxQueueHandle to, msqTapeQueueHandle q) {
    msMutexGuard lock(msGlobalGet());
    // A drive working on the queue relies on its place under the library, so the move is refused
    // by a throw.
    if (q->BeingServiced) THROW(msqErrorQueueServed);
    moveLocked(to, q);
}

void msqTapeQueueSuspend(msqTapeQueueHandle q) {
    msMutexGuard lock(msGlobalGet());
    if (q->BeingServiced) THROW(msqErrorQueueSuspendServed);
    q->Suspended = TRUE;
}

void msqTapeQueueResume(msqTapeQueueHandle q) {
    msMutexGuard lock(msGlobalGet());
    // A queue under no library stays suspended even after a resume.
    q->Suspended = q->JukeBoxQueue->JukeBox ? FALSE : TRUE;
}

// The caller must know that no drive serves the queue: unlike the move and the suspend, nothing is
// checked here.
void msqTapeQueueDestroy(msqTapeQueueHandle q) {
    msMutexGuard lock(msGlobalGet());
    q->LoadTapeAlertInst = q->CritTapeAlertInst = FALSE;
    destroyLocked(q->JukeBoxQueue, q);
}

void msqTapeQueueWritesMove(msqTapeQueueHandle from, msqTapeQueueHandle to) {
    if (!from || !to || from == to) return;
    // currentTapeGivenUp gets here with the source's list lock already held by its thread, so the
    // lock must allow that thread in again.
    std::lock_guard source(from->ListMutex);
    std::lock_guard target(to->ListMutex);
    auto& queues = from->ListOfElements->Queues;
    // Settled before the loop, because the queues moved in would themselves make it true. It
    // decides between handing over the whole records file and copying the requests one queue at a
    // time.
    bool targetWrites = false;
    for (auto& q : to->ListOfElements->Queues)
        targetWrites |= writeType(q->Type) && q->EltType == _msqEltQueueTypeFileQueue;
    if (!targetWrites) {
        // The requests' records move with their file.
        std::scoped_lock data(from->DataMutex, to->DataMutex);
        to->WriteOpsFile = std::move(from->WriteOpsFile);
    }
    for (auto it = queues.begin(); it != queues.end();) {
        if (!writeType((*it)->Type)) {
            ++it;
            continue;
        }
        // The target's own requests stay in its file: these are copied in.
        if (targetWrites && (*it)->EltType == _msqEltQueueTypeFileQueue) msq::fileQueueRecordsMove(it->get(), to);
        // Read before the move below, which leaves the list entry empty.
        const uint32_t active = (*it)->ActiveElements;
        (*it)->TapeQueue = to;
        // The element queue itself moves, so handles to it stay valid. It is not merged: the
        // target can end up with two queues of the same type.
        to->ListOfElements->Queues.push_back(std::move(*it));
        it = queues.erase(it);
        // Limited so that the unsigned total stops at zero: a total of 3 less 5 active elements
        // gives 0, not a huge number.
        from->TotalElements -= std::min(from->TotalElements, active);
        to->TotalElements += active;
        to->UnusedCount = 0;
    }
}

void msqTapeQueueRemove(uint16_t tape, uint32_t status) {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    // The search takes the media-services mutex again on this thread, so that mutex must be
    // re-entrant.
    msqTapeQueueHandle q = msqTapeQueueFind(tape, msqAnyMediaSet, msqAnyOperation);
    if (!q) return;
    // Handles are collected under the list lock and worked on after its release, because failing
    // an action runs callbacks and takes that lock itself. The media-services mutex is held
    // throughout.
    std::vector<msqElementQueueHandle> actions, files;
    {
        std::lock_guard list(q->ListMutex);
        for (auto& eq : q->ListOfElements->Queues) {
            if (eq->EltType == _msqEltQueueTypeTapeAction) actions.push_back(eq.get());
            if (eq->EltType == _msqEltQueueTypeFileQueue) files.push_back(eq.get());
        }
    }
    for (msqElementQueueHandle eq : actions) msqTapeActionsFail(eq, status);
    for (msqElementQueueHandle eq : files) msq::fileObjectsRemove(eq, status, TRUE, 0);
    // The queue can outlive this call while a drive holds it, so the flags are cleared explicitly.
    q->LoadTapeAlertInst = q->CritTapeAlertInst = FALSE;
    // A drive still working on the tape holds its queue: the arbitration
    // drops it once it is idle.
    if (!q->BeingServiced) destroyLocked(q->JukeBoxQueue, q);
}

// With the flags cleared, the next arbitration pass may raise the alerts again if the tape is
// still missing.
void msqTapeQueueAlertsClear(uint16_t tape) {
    msMutexGuard lock(msGlobalGet());
    if (msqTapeQueueHandle q = msqTapeQueueFind(tape, msqAnyMediaSet, msqAnyOperation))
        q->LoadTapeAlertInst = q->CritTapeAlertInst = FALSE;
}

BOOLEAN msqTapeQueueLoadAlertGet(msqTapeQueueHandle q) { return q->LoadTapeAlertInst; }
BOOLEAN msqTapeQueueCriticalAlertGet(msqTapeQueueHandle q) { return q->CritTapeAlertInst; }

msqTapeActionHandle msqTapeActionAdd(msqTapeQueueHandle tq, uint32_t type, msqTapeObjActionFunc objAction,
                                     msqTapeReadErrorFunc readError, msqTapeActionCompFunc completion,
                                     uint32_t requestId) {
    std::lock_guard list(tq->ListMutex);
    msqElementQueueHandle q = nullptr;
    // Actions of one type share an element queue, created on first use.
    for (auto& eq : tq->ListOfElements->Queues)
        if (eq->Type == type && eq->EltType == _msqEltQueueTypeTapeAction) q = eq.get();
    if (!q) {
        q = msqElementQueueCreate(tq->ListOfElements.get(), type, _msqEltQueueTypeTapeAction);
        // Completion and removal find the tape queue, its lock and its totals through this link.
        q->TapeQueue = tq;
    }
    auto a = std::make_unique<_msqTapeActionInfoStruct>();
    a->ElementQueue = q;
    a->EntryTime = msq::now();
    a->ObjActionFunc = objAction;
    a->ReadErrorFunc = readError;
    a->CompFunc = completion;
    a->RequestId = requestId;
    // Later actions join at the end and are no older, so just the first one after an empty queue
    // sets the time.
    if (q->OldestElement == INT_MAX) q->OldestElement = a->EntryTime;
    // The list holds pointers, so this handle survives other additions and removals and ends when
    // the action completes.
    msqTapeActionHandle h = a.get();
    q->TapeActions.push_back(std::move(a));
    q->TotalElements += 1;
    q->ActiveElements += 1;
    // From now on elementBest may drop the element queue once it is empty and idle.
    q->ElementsAdded = TRUE;
    tq->TotalElements += 1;
    tq->UnusedCount = 0;
    return h;
}

msqTapeActionHandle msqTapeActionNext(msqTapeQueueHandle tq, msqTapeActionHandle current, uint32_t* type) {
    std::lock_guard list(tq->ListMutex);
    // Passing null excludes nothing, which is how a walk starts at the front of the best queue.
    const auto preferred = [&](msqElementQueueHandle except) {
        msqElementQueueHandle best = nullptr;
        for (auto& q : tq->ListOfElements->Queues)
            if (q.get() != except && q->EltType == _msqEltQueueTypeTapeAction && !q->TapeActions.empty())
                best = msqElementQueuePrefer(best, q.get());
        return best;
    };
    // `current` is found among the queued actions before anything of it is
    // read: a caller walking on behind an action it passed over may hold it
    // after another thread completed or failed it. One that has left its
    // queue starts the walk again from the front.
    msqElementQueueHandle q = nullptr;
    msqTapeActionHandle next = nullptr;
    if (current) {
        for (auto& eq : tq->ListOfElements->Queues) {
            if (eq->EltType != _msqEltQueueTypeTapeAction) continue;
            auto it = std::find_if(eq->TapeActions.begin(), eq->TapeActions.end(),
                                   [&](auto& a) { return a.get() == current; });
            if (it == eq->TapeActions.end()) continue;
            q = eq.get();
            if (++it != eq->TapeActions.end()) next = it->get();
            break;
        }
    }
    if (!next) {
        // After the last action of a queue the walk goes to the front of the best other queue.
        // With a1, a2 in one and b1 in another it gives a1, a2, b1, and then a1 again if nothing
        // was completed, so null does not mark the end of a full round.
        if (msqElementQueueHandle other = preferred(q)) next = other->TapeActions.front().get();
    }
    // `type` is left untouched when there is no next action.
    if (next && type) *type = next->ElementQueue->Type;
    return next;
}

// Runs the callbacks while the action is still queued and without the list lock, then frees it;
// the handle is dead on return. Errors thrown by callbacks are printed and go no further, so the
// action leaves its queue regardless.
void msqTapeActionComplete(msqTapeActionHandle action, uint32_t status) {
    msqElementQueueHandle q = action->ElementQueue;
    msqTapeQueueHandle tq = q->TapeQueue;
    const uint16_t tape = tq->TapeId;
    const bool reading = q->Type == msqQueueTypeCompaction || q->Type == msqQueueTypeCatalogRecovery;
    // A whole-tape read that failed for want of its tape reports everything from its stored
    // location onward as unreadable. Other work and other errors go straight to the completion.
    if ((status == kErrorTapeUnavailable || status == msErrorIoTapeId) && reading) {
        TRY {
            msTapeLocationObject l{};
            _mssDSSITapeLocationGet(tape, &l,
                                    q->Type == msqQueueTypeCompaction ? mssTapeStreamOperationCompact
                                                                      : mssTapeStreamOperationImportTape);
            if (l.Position != msTapeLocObjPosEnd) {
                // A location at absolute block 500 reports 500 to 0xFFFFFFFF; one at the beginning
                // reports from 0.
                const uint32_t block = l.Position == msTapeLocObjPosAbsolute ? l.BlockNumber : 0;
                if (action->ReadErrorFunc) action->ReadErrorFunc(tape, block, 0xFFFFFFFF, status);
                // Marks the rest as dealt with, so another failure does not report it twice. It is
                // stored after the callback: if that throws, the old location stays.
                l.Position = msTapeLocObjPosEnd;
                _mssDSSITapeLocationSet(tape, &l);
            }
        } CATCH {
            ms::errorPrint(u"msqTapeActionComplete: the read error of tape %u threw %x\n", tape, CATCH_CODE);
        } END
    }
    if (action->CompFunc) {
        TRY {
            action->CompFunc(tape, status);
        } CATCH {
            ms::errorPrint(u"msqTapeActionComplete:  Callback function threw %x\n", CATCH_CODE);
        } END
    }
    std::lock_guard list(tq->ListMutex);
    unlink(action);
}

void msqTapeActionsFail(msqElementQueueHandle q, uint32_t status) {
    std::vector<msqTapeActionHandle> waiting;
    {
        std::lock_guard list(q->TapeQueue->ListMutex);
        // Actions that a drive has already started are left for that drive to complete.
        for (auto& a : q->TapeActions)
            if (a->StartServiceW == 0) waiting.push_back(a.get());
    }
    // Works on the copied handles, since each completion takes its action out of the list.
    for (msqTapeActionHandle a : waiting) msqTapeActionComplete(a, status);
}

// Deals with queues that exist when high water is reached; elementBest then keeps cache-filling
// work from getting a drive for as long as g->HighWater is set.
void msqCacheHighWaterApply() {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    if (!g->ListOfJukeBoxQueues) return;
    for (auto& jq : g->ListOfJukeBoxQueues->Queues) {
        std::lock_guard list(jq->ListMutex);
        for (auto& tq : jq->TapeQueues) {
            std::lock_guard tapeList(tq->ListMutex);
            for (auto& q : tq->ListOfElements->Queues) {
                const uint32_t t = q->Type;
                if (msqQueueTypeIsCacheRead(t) || t == msqQueueTypeCompaction) {
                    // Reads into the cache give their drive up at once.
                    if (q->BeingServiced && q->ServiceDevice) msqDeviceSwitch(q->ServiceDevice, 0);
                } else if ((t == msqQueueTypeHighOffsite || t == msqQueueTypeOffsite ||
                            t == msqQueueTypeRecommitOffsite) &&
                           !q->BeingServiced) {
                    // Writes to the offsite set free the cache fastest.
                    q->Critical = TRUE;
                    q->CriticalTime = msq::now();
                }
            }
        }
    }
}

namespace {

// Whether a removal of the kind looks at the element queue.
bool removalSelects(uint32_t kind, msqElementQueueHandle q) {
    // Comes before the element type tests, so it also selects queues that are neither tape actions
    // nor files.
    if (kind == mssRequestStopTypeAny) return true;
    if (q->EltType == _msqEltQueueTypeTapeAction) return kind == mssRequestStopTypeTapeStream;
    if (q->EltType != _msqEltQueueTypeFileQueue) return false;
    const uint32_t t = q->Type;
    switch (kind) {
    case mssRequestStopTypeRestore:
        return t == msqQueueTypeHSM || t == msqQueueTypeUserRestore;
    case mssRequestStopTypeBackup:
        // Relies on the numeric order of the queue types: every type from HighActive to Offsite
        // must be a backup write.
        return t >= msqQueueTypeHighActive && t <= msqQueueTypeOffsite;
    case mssRequestStopTypeRecommit:
        return t == msqQueueTypeRecommitActive || t == msqQueueTypeRecommitOffsite;
    default:
        return false;
    }
}

// One removal pass under the media-services mutex over the element queues
// the filter selects: `remove` takes what it can and tells whether work
// being processed was left; TRUE when some was.
template <class Select, class Remove>
bool removalPass(_msMigrationHandle g, Select select, Remove remove) {
    std::vector<msqElementQueueHandle> queues;
    for (auto& jq : g->ListOfJukeBoxQueues->Queues) {
        std::lock_guard list(jq->ListMutex);
        for (auto& tq : jq->TapeQueues) {
            std::lock_guard tapeList(tq->ListMutex);
            for (auto& q : tq->ListOfElements->Queues)
                if (select(q.get())) queues.push_back(q.get());
        }
    }
    // Completions run without the list locks; the queues stay, as nothing
    // frees them while this thread holds the mutex.
    bool busy = false;
    // `|=` does not short-circuit, so every selected queue gets its removal even after one has
    // reported work in progress.
    for (msqElementQueueHandle q : queues) busy |= remove(q);
    return busy;
}

// Removal passes until none leaves work being processed. The drive's
// service needs the mutex and the list locks to finish what it holds: the
// wait between passes is without them.
template <class Select, class Remove>
void removeUntilServed(std::u16string_view waitLine, uint32_t delay, Select select, Remove remove) {
    _msMigrationHandle g = msGlobalGet();
    for (;;) {
        {
            msMutexGuard lock(g);
            // Returning on a pass without busy work means that matching requests queued during the
            // wait are removed as well.
            if (!g->ListOfJukeBoxQueues || !removalPass(g, select, remove)) return;
        }
        ms::infoPrint(1, waitLine);
        pitDelay(delay);
    }
}

}  // namespace

void _msqRequestRemove(uint32_t requestId, uint32_t kind) {
    removeUntilServed(
        u"_msqRequestRemove:  Delay to allow locked files to complete\n", 100,
        [&](msqElementQueueHandle q) { return removalSelects(kind, q); },
        [&](msqElementQueueHandle q) {
            if (q->EltType == _msqEltQueueTypeFileQueue)
                return msq::fileObjectsRemove(q, msqErrorRequestRemoved, FALSE, requestId) != FALSE;
            std::vector<msqTapeActionHandle> removing;
            bool served = false;
            {
                std::lock_guard tapeList(q->TapeQueue->ListMutex);
                for (auto& a : q->TapeActions) {
                    if (a->RequestId != requestId) continue;
                    // While the queue is being served none of its matching actions is touched, not
                    // even those still waiting. They are reported as left over, and a later pass
                    // takes them once the drive has let go.
                    if (q->BeingServiced)
                        served = true;
                    else
                        removing.push_back(a.get());
                }
            }
            // Outside the list lock, as the completion runs the requester's callback.
            for (msqTapeActionHandle a : removing) msqTapeActionComplete(a, msqErrorRequestRemoved);
            return served;
        });
}

// Takes file requests of exactly this type; tape actions with the same type stay queued. It
// returns once a pass finds none in progress, so it can block for as long as a drive is busy with
// one.
void _msqTypeRemove(uint32_t type, uint32_t status) {
    removeUntilServed(
        u"_msqTypeRemove:  Delay to allow locked files to complete\n", 1000,
        [&](msqElementQueueHandle q) { return q->Type == type && q->EltType == _msqEltQueueTypeFileQueue; },
        [&](msqElementQueueHandle q) { return msq::fileObjectsRemove(q, status, TRUE, 0) != FALSE; });
}

// The arbitration pass that gives a library's drives to its queues, the
// service thread of one drive assignment, and the abort of lower-ranked
// work. One service thread per drive: it serves the queue it was given,
// and the next queue of the same tape, until the drive is taken away or
// runs dry.
#include <set>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/q/msq_internal.h"
#include "service/ms/s/mss.h"

namespace {

std::atomic<uint32_t> serviceThreads{0};
// The element queue the calling service thread serves: an abort never
// asks for its own drive.
thread_local msqElementQueueHandle ownQueue = nullptr;

using msq::changeWaiting;

bool mayGoOn(_msMigrationHandle g, _msDevHandle d) {
    std::lock_guard access(d->HandleAccess);
    return !g->ShutDown.load() && d->RunMode != _msDevRunModeShutDown && d->RunMode != _msDevRunModeStopped &&
           !changeWaiting(d) && !d->ParentJB->Public.Paused;
}

// The best ready action queue; empty ones that no drive serves go.
msqElementQueueHandle bestActionQueue(_msMigrationHandle g, msqJukeBoxQueueHandle jq) {
    std::lock_guard list(jq->ListMutex);
    if (!jq->ListOfActions) return nullptr;
    msqElementQueueHandle best = nullptr;
    auto& queues = jq->ListOfActions->Queues;
    for (auto it = queues.begin(); it != queues.end();) {
        msqElementQueueHandle q = it->get();
        if (q->TotalElements == 0 && !q->BeingServiced) {
            it = queues.erase(it);
            continue;
        }
        if (msq::ready(g, q)) best = msqElementQueuePrefer(best, q);
        ++it;
    }
    if (queues.empty()) {
        msqElementQueuesDestroy(jq->ListOfActions);
        jq->ListOfActions = nullptr;
    }
    return best;
}

}  // namespace

void __msqQueueServiceThread(void* argument) {
    auto* record = static_cast<__msqServiceStruct*>(argument);
    _msMigrationHandle g = msGlobalFind();
    _msDevHandle d = record->ServiceDevice;
    msqElementQueueHandle eq = record->QueueToService;
    _msJBHandle jb = d->ParentJB;
    msqJukeBoxQueueHandle jq = nullptr;
    bool libraryReserved = false, driveReserved = false, serving = false;
    msqTapeQueueHandle tq = nullptr;
    {
        msMutexGuard lock(g);
        tq = eq->TapeQueue;
        jq = tq ? nullptr : eq->JukeBoxQueue;
        eq->BeingServiced = TRUE;
        eq->ServiceDevice = d;
        if (tq) tq->BeingServiced = TRUE;
    }
    TRY {
        libraryReserved = _msObjectReserve(jb->ResHandle, _msResTypeQueueService, FALSE) != FALSE;
        if (libraryReserved && _msObjectReserve(d->ResHandle, _msResTypeQueueService, TRUE)) {
            std::lock_guard access(d->HandleAccess);
            bool reserved = true;
            TRY {
                _msmsDeviceReserve(d);
            } CATCH {
                reserved = false;
            } END
            if (reserved) {
                driveReserved = true;
                d->ElementQueue = eq;
                d->CurQueue = tq;
                if (d->RunMode != _msDevRunModeStopped && d->RunMode != _msDevRunModeShutDown && !changeWaiting(d))
                    d->RunMode = _msDevRunModeRunning;
            } else {
                _msObjectRelease(d->ResHandle);
            }
        }
        serving = driveReserved && mayGoOn(g, d);
        if (serving) {
            msMutexGuard lock(g);
            if (jq) jq->BeingServiced = eq;
            msqElementQueueServiceStart(eq, d);
        }
        record->ServiceThreadRunning.store(TRUE);  // the record is the arbitrator's: not used after this
        ownQueue = eq;
        while (serving && eq && mayGoOn(g, d)) {
            if (g->ArbTable[eq->Type].AIAction == __msqAIActionAbort) msqQueuesAbortAbove(eq->Type);
            if (eq->EltType == _msqEltQueueTypeJukeBoxAction) {
                _mssQMJukeBoxServiceFunc(jq, d, eq);
                break;
            }
            if (eq->EltType == _msqEltQueueTypeFileQueue && tq) {
                _mssQMFileServiceFunc(tq, d);
                break;
            }
            if (eq->EltType == _msqEltQueueTypeTapeAction && tq) {
                _mssQMTapeServiceFunc(tq, d);
                break;
            }
            std::lock_guard access(d->HandleAccess);
            if (d->RunMode != _msDevRunModeShutDown) d->RunMode = _msDevRunModeStopped;
            break;
        }
    } CATCH {
        record->ServiceThreadRunning.store(TRUE);
        gseaErrorStringPrint(u"__msqQueueServiceThread", CATCH_CODE, nullptr, g->ErrorScreen);
    } END
    ownQueue = nullptr;
    {
        msMutexGuard lock(g);
        if (jq && jq->BeingServiced == eq) jq->BeingServiced = nullptr;
        if (tq) tq->BeingServiced = FALSE;
        eq->BeingServiced = FALSE;
        eq->ServiceDevice = nullptr;
        eq->StartIdle = 0;
    }
    if (driveReserved) {
        {
            std::lock_guard access(d->HandleAccess);
            TRY {
                _msmsDeviceRelease(d);
            } CATCH {
            } END
            d->ElementQueue = nullptr;
            d->CurQueue = nullptr;
            if (d->RunMode != _msDevRunModeShutDown) d->RunMode = _msDevRunModeIdle;
        }
        _msObjectRelease(d->ResHandle);
    }
    if (libraryReserved) _msObjectRelease(jb->ResHandle);
    serviceThreads.fetch_sub(1);
}

namespace {

// Starts a service thread for `q` on `d` and waits until it no longer
// needs the record (the caller holds neither the mutex nor a dataset
// action meanwhile).
void serviceStart(_msDevHandle d, msqElementQueueHandle q, msqElementQueueHandle bump) {
    __msqServiceStruct record;
    record.ServiceDevice = d;
    record.QueueToService = q;
    record.QueueToBump = bump;
    serviceThreads.fetch_add(1);
    TRY {
        _msaeQueueThreadStart(&record);
    } CATCH {
        serviceThreads.fetch_sub(1);
        THROW_LAST;
    } END
}

// The jukebox actions' and the tape queues' element queues of a jukebox
// queue.
std::vector<msqElementQueueHandle> elementQueues(msqJukeBoxQueueHandle jq) {
    std::vector<msqElementQueueHandle> all;
    {
        std::lock_guard list(jq->ListMutex);
        if (jq->ListOfActions)
            for (auto& q : jq->ListOfActions->Queues) all.push_back(q.get());
        for (auto& tq : jq->TapeQueues) {
            std::lock_guard tapeList(tq->ListMutex);
            for (auto& q : tq->ListOfElements->Queues) all.push_back(q.get());
        }
    }
    return all;
}

// Forces whoever serves a drive to let it go: a request stronger than a
// queue service waits for the drive and is given back at once.
void forceOff(_msDevHandle d) {
    if (_msObjectReserve(d->ResHandle, _msResTypeAbortService, TRUE)) _msObjectRelease(d->ResHandle);
}

}  // namespace

uint32_t msqServiceThreadsCount() { return serviceThreads.load(); }

bool msq::changeWaiting(_msDevHandle d) {
    return d->ResHandle->ReservationChange.load() || d->ParentJB->ResHandle->ReservationChange.load();
}

bool msq::ready(_msMigrationHandle g, msqElementQueueHandle q) {
    if (q->BeingServiced || q->TotalElements == 0 || q->SuspendCount > 0) return false;
    msqElementQueueCriticalCheck(q);
    const int32_t age = q->OldestElement == INT_MAX ? 0 : msq::now() - q->OldestElement;
    return age != 0 && (g->NoDelays || age >= int32_t(g->ArbTable[q->Type].Delay));
}

void msqDeviceSwitch(_msDevHandle d, uint16_t stopItems) {
    std::lock_guard access(d->HandleAccess);
    if (d->RunMode == _msDevRunModeSwitched || d->RunMode == _msDevRunModeStopped ||
        d->RunMode == _msDevRunModeShutDown || changeWaiting(d))
        return;
    d->RunMode = _msDevRunModeSwitched;
    d->StopItems = stopItems;
}

void msqArbitrate(msqJukeBoxQueueHandle jq) {
    _msMigrationHandle g = msGlobalGet();
    msDatasetActionBegin(g, nullptr);
    msMutexWait(g);
    struct Leave {
        _msMigrationHandle g;
        bool held = true;
        ~Leave() {
            if (!held) return;
            msMutexSignal(g);
            msDatasetActionEnd(g);
        }
    } leave{g};
    _msJBHandle jb = jq->JukeBox;
    if (!jb) {
        // Housekeeping only: no drive serves the tapes in no library.
        bestActionQueue(g, jq);
        msq::tapeQueueBest(jq, nullptr);
        return;
    }
    if (!jb->DeviceList) return;
    for (auto& owned : *jb->DeviceList) {
        _msDevHandle d = owned.get();
        if (jq->ShutDown.load() || g->ShutDown.load()) break;
        // Ties go to the jukebox actions.
        msqElementQueueHandle candidate = msqElementQueuePrefer(bestActionQueue(g, jq), msq::tapeQueueBest(jq, d));
        if (!candidate || jb->Public.Paused || d->Status == _msDevStatusOffLine) continue;
        msqElementQueueHandle bump = nullptr;
        if (d->Status == _msDevStatusReserved) {
            msqElementQueueHandle cur = d->ElementQueue;
            if (!cur || candidate == cur || msqElementQueuePrefer(candidate, cur) != candidate) continue;
            if (candidate->TapeQueue && candidate->TapeQueue == cur->TapeQueue) {
                msqDeviceSwitch(d, 0);
                continue;
            }
            if (candidate->ServiceDevice) continue;
            bump = cur;
        }
        msMutexSignal(g);
        msDatasetActionEnd(g);
        leave.held = false;
        serviceStart(d, candidate, bump);
        msDatasetActionBegin(g, nullptr);
        msMutexWait(g);
        leave.held = true;
    }
}

void msqQueuesAbortAbove(uint32_t type) {
    _msMigrationHandle g = msGlobalGet();
    const auto above = [&](uint32_t t) { return type == msqQueueTypeNone || t > type; };
    // Forcing a queue off its drive waits for its service thread, which
    // takes the media-services mutex and the list locks on its way out: the
    // walk lets them go before each wait and starts again after it.
    std::set<msqElementQueueHandle> forced;
    while (true) {
        _msDevHandle drive = nullptr;
        {
            msMutexGuard lock(g);
            if (!g->ListOfJukeBoxQueues) return;
            for (auto& jq : g->ListOfJukeBoxQueues->Queues) {
                for (msqElementQueueHandle q : elementQueues(jq.get())) {
                    if (!q->BeingServiced || !q->ServiceDevice || q == ownQueue || forced.count(q)) continue;
                    forced.insert(q);
                    drive = q->ServiceDevice;
                    break;
                }
                if (drive) break;
            }
        }
        if (!drive) break;
        forceOff(drive);
    }
    std::vector<msqElementQueueHandle> failing;
    {
        msMutexGuard lock(g);
        for (auto& jq : g->ListOfJukeBoxQueues->Queues)
            for (msqElementQueueHandle q : elementQueues(jq.get()))
                if (above(q->Type) && q != ownQueue) failing.push_back(q);
        // The queues stay: only an arbitration pass or the stop frees them,
        // and neither runs while this thread holds the mutex.
        for (msqElementQueueHandle q : failing) {
            if (q->EltType == _msqEltQueueTypeJukeBoxAction)
                msqJukeBoxActionsFail(q, msqErrorRequestRemoved);
            else if (q->EltType == _msqEltQueueTypeFileQueue)
                msq::fileObjectsRemove(q, msqErrorRequestRemoved, TRUE, 0);
            else
                msqTapeActionsFail(q, msqErrorRequestRemoved);
        }
    }
}

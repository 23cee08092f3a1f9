// What the tape-actions view asks of the queues: the tapes requested for
// the queue without a library in the order they would be served, the tapes
// waiting for restores and for imports, and lookups of tape queues by type
// and by suspension, and the tasks whose user restores wait for a tape.
#include <algorithm>
#include <climits>
#include <iterator>
#include <vector>

#include "base/pi/pie.h"
#include "platform/text/krtext.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/q/msq_internal.h"
#include "service/ms/s/mss.h"
#include "service/tm/tm.h"
#include "service/tm/tmpm.h"

namespace {

msqElementQueueHandle withElements(msqTapeQueueHandle tq, uint32_t type) {
    for (auto& q : tq->ListOfElements->Queues)
        if (q->Type == type && q->TotalElements) return q.get();
    return nullptr;
}

// Each group (flag set first) in ascending order of its oldest work.
void order(std::vector<msqTapeListElement>& list) {
    std::stable_sort(list.begin(), list.end(), [](const msqTapeListElement& a, const msqTapeListElement& b) {
        if (a.TapeInAutoloader != b.TapeInAutoloader) return a.TapeInAutoloader > b.TapeInAutoloader;
        return a.OldestElement < b.OldestElement;
    });
}

// Calls `visit` for every tape queue, each under its jukebox queue's and
// its own list lock, the media-services mutex held.
template <class Visit>
void eachTapeQueue(_msMigrationHandle g, Visit visit) {
    if (!g->ListOfJukeBoxQueues) return;
    for (auto& jq : g->ListOfJukeBoxQueues->Queues) {
        std::lock_guard list(jq->ListMutex);
        for (auto& tq : jq->TapeQueues) {
            std::lock_guard tapeList(tq->ListMutex);
            visit(jq.get(), tq.get());
        }
    }
}

}  // namespace

msqTapeQueueHandle msqTapeQueueTypeFind(uint16_t tape, uint32_t type) {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    msqTapeQueueHandle found = nullptr;
    eachTapeQueue(g, [&](msqJukeBoxQueueHandle, msqTapeQueueHandle tq) {
        if (found || tq->TapeId != tape) return;
        for (auto& q : tq->ListOfElements->Queues)
            if (q->Type == type) found = tq;
    });
    return found;
}

msqTapeQueueHandle msqTapeQueueSuspendedNext(msqJukeBoxQueueHandle jq, msqTapeQueueHandle after) {
    std::lock_guard list(jq->ListMutex);
    bool past = after == nullptr;
    for (auto& tq : jq->TapeQueues) {
        if (past && tq->Suspended) return tq.get();
        if (tq.get() == after) past = true;
    }
    return nullptr;
}

std::vector<KRmsMediaStruct> _msqRequestedListCreate() {
    _msMigrationHandle g = msGlobalGet();
    std::vector<KRmsMediaStruct> out;
    TRY {
        msMutexGuard lock(g);
        msqJukeBoxQueueHandle none = msqJukeBoxQueueFind(nullptr);
        if (!none) return out;
        struct Tape {
            uint16_t id;
            msqElementQueueHandle best;
        };
        std::vector<Tape> tapes;
        {
            std::lock_guard list(none->ListMutex);
            for (auto& tq : none->TapeQueues) {
                if (tq->TapeId == msTapeIdNone) continue;
                std::lock_guard tapeList(tq->ListMutex);
                Tape t{tq->TapeId, msq::tapeQueueElementBest(g, tq.get())};
                // Before the first tape whose queue it beats: equal tapes
                // keep their order.
                auto at = std::find_if(tapes.begin(), tapes.end(),
                                       [&](const Tape& o) { return msqElementQueuePrefer(o.best, t.best) != o.best; });
                tapes.insert(at, t);
            }
        }
        for (const Tape& t : tapes) {
            KRmsMediaStruct media{};
            mssMediaGet(t.id, &media);
            out.push_back(media);
        }
    } CATCH {
        ms::errorPrint(u"_msqRequestedListCreate: caught 0x%x\n", CATCH_CODE);
        THROW_LAST;
    } END
    return out;
}

std::vector<msqTapeListElement> msqRestoreTapeListCreate() {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    std::vector<msqTapeListElement> list;
    eachTapeQueue(g, [&](msqJukeBoxQueueHandle, msqTapeQueueHandle tq) {
        msqElementQueueHandle user = withElements(tq, msqQueueTypeUserRestore);
        msqElementQueueHandle hsm = withElements(tq, msqQueueTypeHSM);
        if (!user && !hsm) return;
        msqTapeListElement e{};
        e.TapeId = tq->TapeId;
        e.TapeQueue = tq;
        e.UserRestore = user ? TRUE : FALSE;
        e.HSMRestore = hsm ? TRUE : FALSE;
        e.TapeInAutoloader = tq->TapeId != msTapeIdNone && mssOLMJukeBoxFind(g, tq->TapeId) ? TRUE : FALSE;
        e.OldestElement = std::min(user ? user->OldestElement : INT_MAX, hsm ? hsm->OldestElement : INT_MAX);
        list.push_back(e);
    });
    order(list);
    return list;
}

std::vector<msqTapeListElement> msqImportTapeListCreate() {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    std::vector<msqTapeListElement> list;
    eachTapeQueue(g, [&](msqJukeBoxQueueHandle jq, msqTapeQueueHandle tq) {
        msqElementQueueHandle import = withElements(tq, msqQueueTypeCatalogRecovery);
        if (!import) return;
        msqTapeListElement e{};
        e.TapeId = tq->TapeId;
        e.TapeQueue = tq;
        // Here the flag tells the tapes that wait outside every library.
        e.TapeInAutoloader = jq->JukeBox ? FALSE : TRUE;
        e.OldestElement = import->OldestElement;
        list.push_back(e);
    });
    order(list);
    return list;
}

std::vector<msqTaskListElement> msqUserRestoreTaskListCreate(msqTapeQueueHandle tq) {
    std::vector<msqTaskListElement> list;
    {
        _msMigrationHandle g = msGlobalGet();
        msMutexGuard lock(g);
        msqElementQueueHandle restores = nullptr;
        {
            std::lock_guard tapeList(tq->ListMutex);
            for (auto& q : tq->ListOfElements->Queues)
                if (q->Type == msqQueueTypeUserRestore && q->EltType == _msqEltQueueTypeFileQueue) restores = q.get();
        }
        if (!restores) return list;
        msq::fileRequestsVisit(restores, [&](const msAFO& request) {
            auto* task = static_cast<KRtmTaskID>(request.TaskID);
            if (!task) return;
            for (msqTaskListElement& e : list)
                if (tmTaskIDCompare(&e.TaskID, task)) return;
            msqTaskListElement e{};
            e.TaskID = *task;
            list.push_back(e);
        });
    }
    // The names are looked up with every queue lock released: the task
    // manager takes its own.
    for (msqTaskListElement& e : list) {
        __tmpmPolicySpec spec = tmpmPolicyHold(&e.TaskID);
        if (!spec) continue;
        const char16_t* name = tmpmPolicyNameGet(spec);
        if (name) kr::u16copy(e.PolicyName, std::size(e.PolicyName), name);
        tmpmPolicyRelease(spec);
    }
    return list;
}

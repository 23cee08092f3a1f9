// "Tape Queue Thread": once per pass it ages every Holdfast store task's
// changed objects and hands the quiet ones (or those past their deadline)
// to tape protection, completes drained tasks, cancels grouped tasks that
// never finished their first synchronization, pauses and resumes tasks by
// list size and keeps the initial-sync high water.
#include <algorithm>
#include <vector>

#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pit.h"
#include "service/jm/jm.h"
#include "service/ms/q/msq.h"
#include "service/pm/mom/pmmom_internal.h"
#include "service/tm/tm.h"

namespace {

constexpr uint32_t kNoAssociatedTask = 0x90261B06;

struct __pmmomTapeQueueObject {
    KRtmTaskID Task;
    __cmCatalogID CatalogID;
    BOOLEAN IsHighActive;
    uint32_t ObjectInstance;
};

using Collection = std::vector<__pmmomTapeQueueObject>;

// The queues' arbitration values follow the lists; a failure to load them
// (media services down) costs only the tuning.
void arbitrationLoad(BOOLEAN elevated) {
    TRY { msqArbitrationValuesLoad(elevated); }
    CATCH { __pmmomLog(1, u"TapeQueueThread Reported an Error: 0x%x\n", CATCH_CODE); }
    END
}

// What one pass learns over all tasks.
struct Pass {
    uint64_t time = 0;
    uint64_t total = 0;
    bool syncUnfinished = false;
    bool resumed = false;
    bool paused = false;
    std::vector<uint64_t> repeat;
};

// Queueing happens with no queue lock held: mssObjectQueue may take long.
void tapeQueueProcess(const Collection& entries) {
    for (const __pmmomTapeQueueObject& o : entries) {
        TRY { _pmtpObjectQueue(o.Task, o.CatalogID, o.IsHighActive, o.ObjectInstance); }
        CATCH {
            __pmmomLog(1,
                       u"__pmmomTapeQueueProcess: Object failed to be queued error 0x%x- continue Object is "
                       u"0x%x/0x%x - Task = 0x%x\n",
                       CATCH_CODE, o.CatalogID.CatalogNumber, o.CatalogID.RecordNumber, uintptr_t(o.Task));
        } END
    }
}

// Ages `e` (locked) into the collection and unlocks it; only an aging
// element ages (the transition refuses every other), the rest stay.
bool age(Collection& out, KRtmTaskID task, __pmmomMOLElement* e, bool high) {
    __pmmomNonGroupedElement& n = e->U.NonGrouped;
    const bool aging = n.Status == _pmmomStatusObjectAge;
    if (aging) {
        n.Status = _pmmomStatusPendingActive;
        out.push_back({task, e->CatalogID, BOOLEAN(high ? TRUE : FALSE), n.InstanceNumber});
    }
    __pmmomElementUnlock(e);
    return aging;
}

// The walks of the queues take each queued element's lock directly, with
// QueueMutex held: the element cannot leave the list meanwhile, and a
// claim (which looks at who is on the way to an element) waits for the
// mutex.
void accelerateQueueProcess(__pmmomTaskMemory* m, KRtmTaskID task) {
    Collection out;
    {
        std::lock_guard queueLock(m->Locks->QueueMutex);
        __pmmomIdQueue& accelerate = *m->U.NonGrouped.AccelerateQueue;
        out.reserve(accelerate.size());
        for (size_t i = 0; i < accelerate.Items.size() && !m->ShutDown; ++i) {
            __pmmomMOLElement* e = accelerate.Items[i];
            if (!e) continue;
            __pmmomElementLock(e);
            if (!e->ObjBeingProcessed) {
                age(out, task, e, false);
            } else {
                __pmmomElementUnlock(e);
                m->U.NonGrouped.PendingQueue->add(e);
            }
        }
        accelerate.clear();
    }
    tapeQueueProcess(out);
}

void pendingQueueProcess(Pass& pass, __pmmomTaskMemory* m, KRtmTaskID task) {
    Collection out;
    {
        std::lock_guard queueLock(m->Locks->QueueMutex);
        __pmmomIdQueue& pending = *m->U.NonGrouped.PendingQueue;
        // Room for every queued element at once: a collection grown entry
        // by entry copied itself over and over on a long first sync. The
        // repeat list, shared by all tasks, still grows geometrically.
        out.reserve(pending.size());
        if (pass.repeat.capacity() < pass.repeat.size() + pending.size())
            pass.repeat.reserve(std::max(2 * pass.repeat.capacity(), pass.repeat.size() + pending.size()));
        for (size_t i = 0; i < pending.Items.size() && !m->ShutDown; ++i) {
            __pmmomMOLElement* e = pending.Items[i];
            if (!e) continue;
            __pmmomElementLock(e);
            const __pmmomNonGroupedElement& n = e->U.NonGrouped;
            bool ages = false, high = false;
            if (!e->ObjBeingProcessed && n.InstanceStamp != pmmomNoStamp) {
                if (pass.time <= n.ActiveCommitTime) {
                    pass.repeat.push_back(__pmmomKey(e->CatalogID));
                    ages = pass.time > n.LastModifiedTime + __pmmomGlobal.DefaultCommitInterval;
                } else {
                    ages = high = true;
                }
            }
            if (!ages) {
                __pmmomElementUnlock(e);
                continue;
            }
            if (age(out, task, e, high)) pending.remove(e);
        }
    }
    tapeQueueProcess(out);
}

// The grouped task's part of a pass, under TaskMutex.
void groupedPass(Pass& pass, __pmmomTaskMemory* m, KRtmTaskID task, bool& complete, bool& cancel) {
    __pmmomGroupedMemory& gr = m->U.Grouped;
    const __pmmomGlobalStruct& g = __pmmomGlobal;
    if (!m->SyncComplete && !m->ReplicationTaskRunning && gr.LastModifiedTime + g.GroupCancelDelay < pass.time) {
        complete = cancel = true;
        return;
    }
    if (!__pmmomMOLScanFirst(m) || !m->SyncComplete || gr.InstanceStamp == pmmomNoStamp ||
        gr.GroupStatus != _pmmomStatusObjectAge)
        return;
    const bool ready = gr.QueuedToActive == 0 && gr.ProcessedInstance != gr.InstanceNumber;
    const auto queue = [&](BOOLEAN high) {
        gr.QueuedToActive = 1;
        gr.GroupStatus = __pmmomTransition(gr.GroupStatus, _pmmomEventObjectAged);
        _pmtpGroupQueue(task, high);
    };
    if (pass.time > gr.ActiveCommitTime) {
        if (ready) queue(TRUE);
        return;
    }
    if (gr.LastModifiedTime + g.DefaultCommitInterval < pass.time && ready) queue(FALSE);
    if (m->NextModificationCheckTime < pass.time) {
        for (__pmmomMOLElement* e = __pmmomMOLScanFirst(m); e; e = __pmmomMOLScanNext(e, m))
            pass.repeat.push_back(__pmmomKey(e->CatalogID));
        m->NextModificationCheckTime = __pmmomNow() + g.ModificationCheckInterval;
    }
}

void taskPass(Pass& pass, __tmpmPolicySpec spec, uint32_t lowMark, bool& complete, bool& cancel) {
    __pmmomGlobalStruct& g = __pmmomGlobal;
    __pmmomTaskMemory* m = __pmmomMemoryOf(spec);
    KRtmTaskID task = &spec->TaskParams.TaskID;
    uint32_t count = 0;
    {
        std::lock_guard taskLock(m->Locks->TaskMutex);
        count = __pmmomMOLCount(m);
        pass.total += count;
        if (!m->SyncComplete) pass.syncUnfinished = true;
    }
    if (!m->Grouped && count >= g.MaxMOLObjects && !m->U.NonGrouped.TaskPaused) {
        __pmmomLog(1, u"TapeQueueThread Pausing policy due to count: %x\n", count);
        TRY {
            if (jmTransactionallySafeDynamicPause(tmAssociatedTaskGet(task))) m->U.NonGrouped.TaskPaused = TRUE;
        } CATCH {
            if (CATCH_CODE != kNoAssociatedTask)
                __pmmomLog(1, u"TapeQueueThread Reported an Error: 0x%x\n", CATCH_CODE);
        } END
        arbitrationLoad(TRUE);
        pass.paused = true;
    } else if (!m->Grouped && count < lowMark && m->U.NonGrouped.TaskPaused) {
        __pmmomLog(1, u"TapeQueueThread restarting policy %x\n", uintptr_t(task));
        TRY { jmTransactionallySafeResume(tmAssociatedTaskGet(task)); }
        CATCH {
            if (CATCH_CODE == kNoAssociatedTask)
                __pmmomLog(1, u"There is no Associated Task for this Policy = 0x%x\n", uintptr_t(task));
            else
                __pmmomLog(1, u"TapeQueueThread Reported an Error: 0x%x\n", CATCH_CODE);
        } END
        m->U.NonGrouped.TaskPaused = FALSE;
        pass.resumed = true;
    }
    {
        std::lock_guard taskLock(m->Locks->TaskMutex);
        complete = count == 0 && !m->ReplicationTaskRunning;
        if (m->Grouped && !complete) groupedPass(pass, m, task, complete, cancel);
    }
    if (m->Grouped || complete) return;
    bool accelerate = false;
    {
        std::lock_guard queueLock(m->Locks->QueueMutex);
        accelerate = !m->U.NonGrouped.AccelerateQueue->empty();
    }
    if (accelerate) accelerateQueueProcess(m, task);
    if (m->NextModificationCheckTime < pass.time) {
        pendingQueueProcess(pass, m, task);
        m->NextModificationCheckTime = __pmmomNow() + g.ModificationCheckInterval;
    }
}

void completeTask(KRtmTaskIDStruct task, bool cancel) {
    TRY {
        if (cancel) {
            __pmmomLog(1, u"TapeQueueThread canceling group task 0x%x\n", task.U.Holdfast.PolicyID);
            vmaoPolicyCancel(&task);
        }
        __pmmomLog(1, u"TapeQueueThread TaskComplete for task 0x%x\n", task.U.Holdfast.PolicyID);
        tmTaskComplete(&task);
    } CATCH {
        __pmmomLog(1, u"TapeQueueThread caught 0x%x trying to cancel task 0x%x\n", CATCH_CODE,
                   task.U.Holdfast.PolicyID);
    } END
}

void tapeQueueThread(void*) {
    __pmmomGlobalStruct& g = __pmmomGlobal;
    for (;;) {
        if (g.ShuttingDown) {
            __pmmomLog(0, u"Tape Queue Thread Finished by request! \n");
            g.TapeQueueThreadRunning = FALSE;
            pitThreadExit();
        }
        const uint64_t start = __pmmomNow();
        while (!g.ShuttingDown && __pmmomNow() - start < g.ThreadDelayInterval)
            pitDelay(uint32_t(std::min<uint64_t>(1000, g.ThreadDelayInterval)));
        if (g.ShuttingDown) continue;
        TRY { __pmmomTapeQueuePass(__pmmomNow()); }
        CATCH { __pmmomLog(1, u"TapeQueueThread Reported an Error: 0x%x\n", CATCH_CODE); }
        END
    }
}

}  // namespace

void __pmmomTapeQueuePass(uint64_t passTime) {
    __pmmomGlobalStruct& g = __pmmomGlobal;
    Pass pass;
    pass.time = passTime;
    const uint32_t lowMark = uint32_t(uint64_t(g.MaxMOLObjects) * g.RestartPercent / 100);
    std::vector<std::pair<KRtmTaskIDStruct, bool>> toComplete;
    __tmpmFindHandle find = tmpmPolicyFindOpen(KRtmTaskTypeDS);
    TRY {
        for (__tmpmPolicySpec s = tmpmPolicyFindFirst(find); s; s = tmpmPolicyFindNext(find)) {
            if (!__pmmomKeepsList(s)) continue;
            __pmmomTaskMemory* m = __pmmomMemoryOf(s);
            if (!m->Initialized || m->ShutDown) continue;
            bool complete = false, cancel = false;
            taskPass(pass, s, lowMark, complete, cancel);
            if (complete) toComplete.emplace_back(s->TaskParams.TaskID, cancel);
        }
    } CATCH {
        tmpmPolicyFindClose(find);
        THROW_LAST;
    } END
    tmpmPolicyFindClose(find);
    // Completion destroys the task's specification: only once the find
    // handle no longer holds it.
    for (auto& [task, cancel] : toComplete) completeTask(task, cancel);
    for (uint64_t key : pass.repeat) vmaoObjectNotifyRepeat(__pmmomId(key));

    const uint64_t highWater = uint64_t(uint32_t(piiProfileIntGet(u"ModifiedObjectManager",
                                                                  u"InitialSyncHighWaterCount", 100000)));
    bool removed = false;
    if (pass.total > highWater && pass.syncUnfinished && !g.InitialSyncHighWater) {
        __pmmomLog(1, u"TapeQueueThread raising initial sync highwater due to %lu objects\n", pass.total);
        g.InitialSyncHighWater = TRUE;
        arbitrationLoad(TRUE);
    } else if (pass.total <= highWater && g.InitialSyncHighWater &&
               pass.total < highWater * g.RestartPercent / 100) {
        __pmmomLog(1, u"TapeQueueThread removing initial sync highwater %lu objects now queued\n", pass.total);
        g.InitialSyncHighWater = FALSE;
        removed = true;
    }
    if ((pass.resumed || removed) && !pass.paused && !g.InitialSyncHighWater) arbitrationLoad(FALSE);
}

// The thread counts as running from before it is made: a stop that comes
// before the thread has been scheduled must still wait for it.
void __pmmomTapeQueueThreadStart() {
    __pmmomGlobal.TapeQueueThreadRunning = TRUE;
    TRY {
        pitThreadBegin(tapeQueueThread, 0x4000, nullptr, u"Tape Queue Thread");
    } CATCH {
        __pmmomGlobal.TapeQueueThreadRunning = FALSE;
        THROW_LAST;
    } END
}

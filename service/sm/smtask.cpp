// A task's synchronization: its memory, start, stop and cancel, the
// completion test when a QCache is destroyed, and the error report that
// turns a stage's failure into a tmError call on a work-manager thread.
#include <cstring>
#include <memory>
#include <utility>

#include "base/gs/gswm.h"
#include "base/pi/pim.h"
#include "base/pi/pit.h"
#include "service/cs/cscall.h"
#include "service/ec/sm/ecsm.h"
#include "service/sm/sm_internal.h"

namespace {

// Null until _smContainerWalkBodySet is called; a walk thread started before that ends without
// walking.
void (*containerWalkBody)(__tmpmPolicySpec spec) = nullptr;

struct WalkStart {
    BOOLEAN* Started;
    __tmpmPolicySpec Task;
};

void containerWalkThread(void* argument) {
    // Copied before Started is set: smSyncStart returns after seeing the flag, and the structure
    // is on its stack.
    const WalkStart start = *static_cast<WalkStart*>(argument);
    smAt(*start.Started).store(TRUE);
    if (containerWalkBody) containerWalkBody(start.Task);
}

// Carries the error information and the task ID by value, so the report does not depend on the
// failing thread's own information or on the task's memory.
struct _smTmErrorThreadParameters {
    __gseaEAInfoStruct EaInfo;
    uint32_t ErrorCode;
    // When FALSE, tmError is given a null task.
    BOOLEAN TaskIDValid;
    KRtmTaskIDStruct TaskID;
};

// An error from tmError is only traced, so the count of outstanding reports is lowered whether or
// not the call succeeded.
void _smWorkToDoTmError(void* parameter) {
    auto* p = static_cast<_smTmErrorThreadParameters*>(parameter);
    TRY {
        tmError(p->TaskIDValid ? &p->TaskID : nullptr, p->ErrorCode, &p->EaInfo);
    } CATCH {
        smTrace(0, u"_smWorkToDoTmError: Error %x calling tmError\n", CATCH_CODE);
    } END
    smAt(_smGlobals.WorkToDoTmErrorThreads).fetch_sub(1);
}

void __smWorkToDoTmSyncComplete(void* parameter) {
    TRY {
        tmSyncComplete(static_cast<KRtmTaskIDStruct*>(parameter));
    } CATCH {
        smTrace(0, u"__smWorkToDoTmSyncComplete: Error %x calling tmSyncComplete\n", CATCH_CODE);
    } END
}

namespace {

// A completion the work manager cannot take runs on a thread of its own:
// dropping it would leave the job synchronizing for ever.
void smSyncCompleteThread(void* parameter) {
    // Takes over the copy of the task ID that smSyncCompleteQueue released to this thread, and
    // frees it on return.
    std::unique_ptr<KRtmTaskIDStruct> id(static_cast<KRtmTaskIDStruct*>(parameter));
    __smWorkToDoTmSyncComplete(id.get());
    smAt(_smGlobals.SyncCompleteThreads).fetch_sub(1);
}

// Tries the work manager first and a thread second. The thread count is raised before the thread
// starts, because the thread lowers it when done; if the start fails it is lowered here and the
// unique_ptr still owns and frees the ID.
void smSyncCompleteQueue(const KRtmTaskIDStruct& task) {
    TRY {
        gswmWorkToDo(__smWorkToDoTmSyncComplete, &task, sizeof task, 0);
    } CATCH {
        smTrace(0, u"_smQCacheFreeFunc: Error %x calling gswmWorkToDo, completing on a thread of its own\n",
                CATCH_CODE);
        smAt(_smGlobals.SyncCompleteThreads).fetch_add(1);
        auto id = std::make_unique<KRtmTaskIDStruct>(task);
        TRY {
            pitThreadBegin(smSyncCompleteThread, 0, id.get(), u"SM Sync Complete");
            (void)id.release();
        } CATCH {
            smAt(_smGlobals.SyncCompleteThreads).fetch_sub(1);
            smTrace(0, u"_smQCacheFreeFunc: Error %x starting a thread, synchronization not completed\n",
                    CATCH_CODE);
        } END
    } END
}

}  // namespace

// Expected when a task ends while its stages are still working, so _smError shows these only at a
// volume level above 1.
bool benignQuiet(uint32_t code) { return code == tmErrorNoTask || code == tmErrorCanceling; }
// _smError always prints these codes but does not pass them to tmError, so they do not become an
// error of the task.
bool benign(uint32_t code) { return code == 0x9027190D || code == 0x90271912 || code == 0x902F250D; }

// Attaches a field to a copy of error information, not the thread's own.
void attachTo(__gseaInfo* info, KRgseaFieldID id, uint64_t value) {
    // gseaAttachNumber works on the thread's information, so the copy is swapped in, extended and
    // swapped out again. Afterwards the thread's information is as it was.
    __gseaInfo* own = gseaThreadEASInfoGet();
    const __gseaInfo saved = *own;
    *own = *info;
    gseaAttachNumber(id, value);
    *info = *own;
    *own = saved;
}

}  // namespace

void _smContainerWalkBodySet(void (*body)(__tmpmPolicySpec spec)) { containerWalkBody = body; }

// Clears the memory and builds it up again; a failure on the way hands what exists to
// smPolicyMemDeinitialize and throws the same error on. The contexts, entry mutex and region
// targets are made for a source only and stay null on a target.
void smPolicyMemInitialize(_smPolicySpecMemory* m, BOOLEAN isSource) {
    __tmpmPolicySpec spec = smSpecOf(m);
    smTrace(1, u"smPolicyMemInitialize: (%s) task %x id %x\n", isSource ? u"source" : u"target", smAddr(spec),
            spec->TaskParams.TaskID.U.Replication.JobID);
    _smGlobals.LastStartedPolicy = spec;
    *m = _smPolicySpecMemory{};
    TRY {
        if (isSource)
            smInitSource();
        else
            smInitTarget();
        m->PolicyInstance = smAt(_smGlobals.LastPolicyInstance).fetch_add(1) + 1;
        m->QCacheMutex = pismMutexOpen(nullptr, FALSE);
        m->QCacheList = gslListCreate(nullptr, FALSE);
        if (smIsSource(spec)) {
            m->ContextList = gslListCreate(nullptr, TRUE);
            // Resets the statistics and sets the begin time from which later events measure the
            // elapsed seconds.
            _smStatUpdate(spec, smStatPolicyMemInitialize, 0, 0);
            m->QCacheEntryMutex = pismMutexOpen(nullptr, FALSE);
            m->RegionTargets = new smRegionTargets;
        }
    } CATCH {
        smPolicyMemDeinitialize(m, isSource);
        THROW_LAST;
    } END
}

// Waits for the threads that hold the task, then frees what they used: contexts, QCaches, the list
// and last the mutexes. The memory ends up cleared, so a second call finds no QCacheMutex and
// returns.
void smPolicyMemDeinitialize(_smPolicySpecMemory* m, BOOLEAN) {
    if (!m->QCacheMutex) return;  // never initialised
    __tmpmPolicySpec spec = smSpecOf(m);
    smTrace(1, u"smPolicyMemDeinitialize: policy %x\n", smAddr(spec));
    smTrace(1, u"smPolicyMemDeinitialize: task=%x, cwtodo=%d cwdone=%d ctotodo=%d ctodone=%d\n", smAddr(spec),
            m->ContainerProcessToDoSeq, m->ContainerProcessDoneSeq, m->ContainerToObjectToDoSeq,
            m->ContainerToObjectDoneSeq);
    // Threads counted here may still use the lists and mutexes, so nothing is freed before the
    // count is 0.
    if (smAt(m->PolicyReferenceCount).load()) {
        smTrace(1, u"smPolicyMemDeinitialize: waiting for threads to finish with task %x...\n", smAddr(spec));
        while (smAt(m->PolicyReferenceCount).load()) pitDelay(_smGlobals.TestThreadDelay);
        smTrace(1, u"smPolicyMemDeinitialize: threads finished with task %x\n", smAddr(spec));
    }
    if (m->ContextList) {
        // smSyncCancel waits until a source's contexts are gone, so one left at this point is
        // unexpected and stops in the debugger.
        if (m->ContextList->CountOfRecords) pitBreakpoint(pitBreakpointNoStackTrace);
        gslListDestroy(std::exchange(m->ContextList, nullptr));
    }
    // The task is ending: what is left of its QCaches completes nothing.
    m->LastQCacheAllocated = FALSE;
    // Takes one QCache at a time off the list until none is left. Removing the record before
    // destroying the QCache means the loop moves on even when the destruction fails.
    for (;;) {
        KRruqmQCacheHandle q = nullptr;
        {
            // Held only while the list is changed, since _smQCacheFreeFunc takes the same mutex
            // when a QCache is destroyed. It then finds no record, which it tolerates.
            pismMutexGuard guard(m->QCacheMutex);
            void* first = gslListGetAbsolute(m->QCacheList, 0, FALSE);
            if (!first) break;
            std::memcpy(&q, first, sizeof q);
            gslListDelete(m->QCacheList, first);
        }
        smTrace(2, u"smPolicyMemDeinitialize: destroying QCache <%x>\n", smAddr(q));
        TRY {
            ruqmQCacheDestroy(q);
        } CATCH {
            smTrace(0, u"_smPolicyMemDeinitialize: Error destroying SynchMem->QCacheList\n");
        } END
    }
    gslListDestroy(std::exchange(m->QCacheList, nullptr));
    pismMutexClose(std::exchange(m->QCacheMutex, nullptr));
    if (m->QCacheEntryMutex) pismMutexClose(std::exchange(m->QCacheEntryMutex, nullptr));
    // On a target this is null, and deleting null does nothing.
    delete std::exchange(m->RegionTargets, nullptr);
    *m = _smPolicySpecMemory{};
}

namespace {
// Puts the container in the upper half, so two pairs never share a key: container 1 and object 2
// give 0x0000000100000002.
uint64_t regionTargetKey(uint32_t container, uint32_t object) { return uint64_t{container} << 32 | object; }
}  // namespace

// Keeps a length until smRegionTargetTake asks for it. A second length for the same pair replaces
// the first, and a target, having no table, keeps none.
void smRegionTargetRemember(__tmpmPolicySpec spec, uint32_t container, uint32_t object, uint64_t length) {
    smRegionTargets* t = smMemoryOf(spec)->RegionTargets;
    if (!t) return;
    std::lock_guard guard(t->Mutex);
    t->Lengths[regionTargetKey(container, object)] = length;
}

// Gives each remembered length once: the entry is erased, so a second call for the pair returns
// sfLengthUnknown, as does a pair never remembered.
uint64_t smRegionTargetTake(__tmpmPolicySpec spec, uint32_t container, uint32_t object) {
    smRegionTargets* t = smMemoryOf(spec)->RegionTargets;
    if (!t) return sfLengthUnknown;
    std::lock_guard guard(t->Mutex);
    const auto found = t->Lengths.find(regionTargetKey(container, object));
    if (found == t->Lengths.end()) return sfLengthUnknown;
    const uint64_t length = found->second;
    t->Lengths.erase(found);
    return length;
}

void smSyncStart(__tmpmPolicySpecStruct* spec) {
    // Sets the starting percentage before the walk thread exists, so the walk's own events cannot
    // be overwritten by it.
    _smStatUpdate(spec, smStatSyncBegin, 0, 0);
    BOOLEAN started = FALSE;
    WalkStart start{&started, spec};
    // start and started are on this stack, so the loop below holds the function here until the
    // thread has copied them.
    pitThreadBegin(containerWalkThread, 0, &start, u"__smContainerWalkThread");
    while (!smAt(started).load()) pitDelay(_smGlobals.TestThreadDelay);
    smTrace(1, u"smSyncStart: started for policy %x\n", smAddr(spec));
    if (_smGlobals.StatsRefreshPeriod) _smStatsMonitorStart(spec, _smGlobals.StatsRefreshPeriod);
    // The exchange counts the task as active once even if this runs twice; smSyncCancel undoes it
    // the same way.
    if (!smAt(smMemoryOf(spec)->WaterfallActive).exchange(TRUE)) smAt(_smGlobals.ActiveWaterfalls).fetch_add(1);
}

void smSyncStop(__tmpmPolicySpecStruct* spec) {
    smTrace(1, u"smSyncStop:\n");
    // Stopping is the same as cancelling, including the wait for the task's threads.
    smSyncCancel(spec);
}

// Ends the monitor, then a source's contexts, then waits until no thread refers to the task. It
// can block for as long as a stage needs to let go, and errors are printed and thrown on.
void smSyncCancel(__tmpmPolicySpecStruct* spec) {
    _smPolicySpecMemory* m = smMemoryOf(spec);
    smTrace(1, u"smSyncCancel: entered for policy %x\n", smAddr(spec));
    if (!m->QCacheMutex) return;  // a restore kind: no synchronization
    TRY {
        if (smAt(m->WaterfallActive).exchange(FALSE)) smAt(_smGlobals.ActiveWaterfalls).fetch_sub(1);
        _smStatsStruct& st = m->Statistics;
        if (smAt(st.StatScreen).load()) {
            // The monitor reads the statistics in the task's memory, so the cancel waits until it
            // has cleared StatScreen.
            smAt(st.StatShutdown).store(TRUE);
            while (smAt(st.StatScreen).load()) pitDelay(_smGlobals.TestThreadDelay);
        }
        if (smIsSource(spec)) {
            if (m->ContextList->CountOfRecords) {
                smTrace(1, u"smSyncCancel: policy %x waiting on %d contexts...\n", smAddr(spec),
                        m->ContextList->CountOfRecords);
                // The transfers are cancelled again on each turn, so one that began after the
                // previous call is caught too.
                while (smAt(m->ContextList->CountOfRecords).load()) {
                    smFullFilesTaskCancel(spec);
                    pitDelay(_smGlobals.TestThreadDelay);
                }
                smTrace(1, u"smSyncCancel: policy %x contexts freed\n", smAddr(spec));
            }
            // Set before the wait on the reference count, so a thread blocked on this event can
            // run on and give up its reference.
            if (_smGlobals.ContainerListNotFullEvent) pismEventSet(_smGlobals.ContainerListNotFullEvent);
        }
        pismMutexWait(_smGlobals.PolicyReferenceCountMutex);
        bool logged = false;
        while (smAt(m->PolicyReferenceCount).load()) {
            if (!logged) smTrace(1, u"smSyncCancel: waiting for threads to finish with task %x...\n", smAddr(spec));
            logged = true;
            // The mutex is given up during the cancel and the pause, so other threads can take it,
            // and is taken again before the count is next tested.
            pismMutexSignal(_smGlobals.PolicyReferenceCountMutex);
            // A failed transfer cancel is only printed. Letting it out would end the wait while
            // threads still use the task.
            TRY {
                smFullFilesTaskCancel(spec);
            } CATCH {
                gseaErrorStringPrint(u"smSyncCancel2: csFullFilesTaskCancel failed", CATCH_CODE, nullptr,
                                     _smGlobals.PiciScreen);
            } END
            pitDelay(_smGlobals.TestThreadDelay);
            pismMutexWait(_smGlobals.PolicyReferenceCountMutex);
        }
        pismMutexSignal(_smGlobals.PolicyReferenceCountMutex);
    } CATCH {
        gseaErrorStringPrint(u"smSyncCancel: caught an error", CATCH_CODE, nullptr, _smGlobals.PiciScreen);
        THROW_LAST;
    } END
    smTrace(1, u"smSyncCancel: done for policy %x\n", smAddr(spec));
}

// Runs when a QCache is destroyed: takes it off the task's list and, if it was the last one of a
// source, completes the synchronization. With two left and LastQCacheAllocated set, the first call
// leaves one record and returns, and the second finds the list empty and completes.
void _smQCacheFreeFunc(KRruqmQCacheHandle qcache) {
    smTrace(3, u"_smQCacheFreeFunc - entered\n");
    __tmpmPolicySpec spec = ruqmQCacheTaskGet(qcache);
    if (!spec) return;
    _smPolicySpecMemory* m = smMemoryOf(spec);
    bool done = false;
    {
        pismMutexGuard guard(m->QCacheMutex);
        void* record = nullptr;
        // The records hold the bytes of a handle, so each is copied out before it is compared.
        for (void* r = gslListGetAbsolute(m->QCacheList, 0, FALSE); r; r = gslListGetRelative(m->QCacheList, r, gslListRecordNext)) {
            KRruqmQCacheHandle h;
            std::memcpy(&h, r, sizeof h);
            if (h == qcache) {
                record = r;
                break;
            }
        }
        if (record)
            gslListDelete(m->QCacheList, record);
        else
            smTrace(2, u"_smQCacheFreeFunc - QCache not in gsl - no big deal\n");
        // The last entry's QCache filed and every QCache gone: the source
        // has finished, once.
        if (smIsSource(spec) && m->LastQCacheAllocated && m->QCacheList->CountOfRecords == 0) {
            // Cleared under the mutex, so two QCaches freed at the same moment cannot both
            // complete the task.
            m->LastQCacheAllocated = FALSE;
            done = true;
        }
    }
    // The completion below runs without the mutex, which would otherwise be held through statuses,
    // store calls and queueing.
    if (!done) return;
    // A cancelled task must not be reported as synchronized; only its running statuses are
    // removed.
    if (smCancelling(spec)) {
        smTrace(1, u"_smQCacheFreeFunc - task cancelling, source is done!\n");
    } else {
        smTrace(1, u"_smQCacheFreeFunc task %x - source is done!\n", smAddr(spec));
        // The state is set to done just below, so finding it done already means a second
        // completion.
        if (smAt(m->Statistics.WaterfallState).load() == _smActivityStateDone) pitBreakpoint(pitBreakpointNoStackTrace);
        // The figures are closed first, then the store is told, and last the task manager, whose
        // call runs on another thread and not inside this QCache's destruction.
        _smStatUpdate(spec, smStatSyncDone, 0, 0);
        smStoreSynchronizationComplete(spec);
        smSyncCompleteQueue(spec->TaskParams.TaskID);
    }
    // Needed for the cancelled case, where no smStatSyncDone event has removed them.
    smStatusRemove(spec, smStatusTimeToCompletion);
    smStatusRemove(spec, smStatusElapsed);
}

// Sorts an error into three kinds: expected ones printed only when the volume is up, benign ones
// always printed, and the rest printed and queued for tmError. It does not throw when queueing
// fails; that report is then lost apart from a trace.
void _smError(const char16_t* text, uint32_t code, uint32_t reportCode, const KRtmTaskIDStruct* task,
              __gseaInfo* errorInfo, __piciScreenHandle screen) {
    if (benignQuiet(code)) {
        if (piciVolumeLevelGet() > 1) gseaErrorStringPrint(u"_smError: benign error", code, errorInfo, screen);
        return;
    }
    if (benign(code)) {
        gseaErrorStringPrint(u"_smError: benign error", code, errorInfo, screen);
        return;
    }
    gseaErrorStringPrint(text, code, errorInfo, screen);
    _smTmErrorThreadParameters p{};
    // Copied now, because the thread's own information can change before the report runs. Without
    // errorInfo the thread's is used.
    p.EaInfo = errorInfo ? *errorInfo : *gseaThreadEASInfoGet();
    // A communication failure or smErrorOwnCode is reported under its own code. Other codes become
    // the cause within the stage's reportCode: a read failing with 0x902F2505 reaches the task as
    // 0x902E241A with 0x902F2505 attached.
    if (!csErrorIsCommFailure(code) && code != smErrorOwnCode) {
        attachTo(&p.EaInfo, KRgseaKRError, code);
        p.ErrorCode = reportCode;
    } else {
        p.ErrorCode = code;
    }
    if (task) {
        p.TaskIDValid = TRUE;
        p.TaskID = *task;
    }
    // Raised before queueing, because the work routine lowers it and may run at once. If queueing
    // fails it is lowered here instead.
    smAt(_smGlobals.WorkToDoTmErrorThreads).fetch_add(1);
    TRY {
        gswmWorkToDo(_smWorkToDoTmError, &p, sizeof p, 0);
    } CATCH {
        smTrace(screen, 0, u"_smError: Error %x calling gswmWorkToDo\n", CATCH_CODE);
        smAt(_smGlobals.WorkToDoTmErrorThreads).fetch_sub(1);
    } END
}

// Records a running status with one number attached. It overwrites the calling thread's error
// information, so a caller that still needs that must copy it first. Errors are printed only, so a
// status cannot fail a stage.
void smStatusRecord(__tmpmPolicySpec spec, uint32_t code, KRgseaFieldID field, uint64_t value) {
    TRY {
        gseaInfoClear();
        gseaAttachNumber(field, value);
        ecsmStatusSet(&spec->TaskParams.U.Replication.JobDescriptor, code, FALSE);
    } CATCH {
        gseaErrorStringPrint(u"_smStatUpdate: status", CATCH_CODE, nullptr, _smGlobals.PiciScreen);
    } END
}

// Records an object that was not sent as a status of the job, without calling tmError, so the task
// does not fail over it. The information is copied first and then made the thread's own, so the
// status carries its details, such as the file name.
void smObjectLeftOut(__tmpmPolicySpec spec, uint32_t code, __gseaInfo* errorInfo) {
    __gseaInfo given = errorInfo ? *errorInfo : *gseaThreadEASInfoGet();
    gseaErrorStringPrint(u"_smObjectLeftOut", code, &given, _smGlobals.PiciScreen);
    TRY {
        *gseaThreadEASInfoGet() = given;
        ecsmStatusSet(&spec->TaskParams.U.Replication.JobDescriptor, code, TRUE);
    } CATCH {
        gseaErrorStringPrint(u"_smObjectLeftOut: status", CATCH_CODE, nullptr, _smGlobals.PiciScreen);
    } END
}

// Failures are printed and dropped, so removing a status cannot interrupt a completion or a
// cancel.
void smStatusRemove(__tmpmPolicySpec spec, uint32_t code) {
    TRY {
        ecsmRunningDelete(&spec->TaskParams.U.Replication.JobDescriptor, code);
    } CATCH {
        gseaErrorStringPrint(u"_smStatUpdate: status", CATCH_CODE, nullptr, _smGlobals.PiciScreen);
    } END
}

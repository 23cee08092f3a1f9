// Stages 4 and 5: the target describes a changed object region by region
// (its ORDA) and the source sends only the regions that differ.
#include <utility>

#include "service/cs/cs.h"
#include "service/cs/csprocs.h"
#include "service/cs/cssession.h"
#include "service/ru/rumm.h"
#include "service/sm/sm_internal.h"
#include "service/sm/smstages.h"
#include "service/store/sf/sforda.h"
#include "service/tm/tmpeer.h"

namespace {

// Carries one changed object from the target's description of its regions to the source's sending
// of the differences. The _smObjectToRegion pair queues the object for objectToRegion on the
// target, whose result goes through the _smRegionsAnalyze pair to regionAnalysis on the source. In
// both pairs the _c function picks the partner session or a direct local call, and the _s function
// puts an entry in the stage's list and sets the reschedule event. Work buffers are kept per
// thread, while an ORDA queued for the source belongs to its list entry.
enum : uint32_t {
    ordaObjectGone = 0x90271948,
    ordaNotDescribable = 0x9027195E,
    ordaCancelled = 0x90271950,
    smErrorNoRegionBuffer = 0x902E2419,
};

std::u16string nameOf(const KRsfStorePathStruct* path) {
    if (!path || path->NameLength == 0) return {};
    return std::u16string(path->Name, path->NameLength - 1);
}

// A direct local call passes a null session and is recorded with address 0.
uint32_t callerAddress(KRcsHandleStruct* session) { return session ? csHandlePartnerAddrGet(session) : 0; }

// What one stage-4 or stage-5 thread keeps for its lifetime.
struct ThreadBuffers {
    sfRegion Region = nullptr;
    KRsfORDA Local = nullptr;
    // Runs when the thread ends, since the only instance is thread_local; each buffer may never
    // have been allocated.
    ~ThreadBuffers() {
        if (Region) sfRegionBufferRelease(Region);
        if (Local) sfORDAFree(Local);
    }
    // Allocates on first use and returns the same buffer afterwards; callers never see null,
    // because a failed allocation throws.
    sfRegion region() {
        if (!Region) Region = sfRegionBufferAlloc();
        if (!Region) THROW(smErrorNoRegionBuffer);
        return Region;
    }
};
// One set per thread, so the stage threads use their buffers without a lock.
thread_local ThreadBuffers buffers;

// The task of a received identity, for queueing only: TRUE when there is
// one to queue for.
bool taskInstance(const KRtmTaskIDStruct* received, KRtmTaskIDStruct& id, __tmpmPolicySpec& spec) {
    // The identity arrives as the sender sees it and is flipped to this side's view. The reference
    // is dropped at once, so it serves to find the task and does not hold it for the queued work.
    id = tmTaskIDFlipped(*received);
    spec = smTaskReference(&id);
    smTaskDereference(spec);
    return true;
}

// Stage 4 on the target: the ORDA of the target's copy, or a message when
// the copy is gone or cannot be described.
void objectToRegion(_smStagePass& pass) {
    // Builds the description into the thread's reusable ORDA and passes it to the source. Two
    // failures are normal outcomes and become messages; any other error is thrown on with the
    // target entry still in place.
    const auto& w = pass.Entry->U.ObjectToRegion;
    __tmpmPolicySpec spec = pass.Task;
    ruqmQCacheHold q(w.DestContainerID, spec);
    auto* d = static_cast<sfFindResults*>(ruqmQCacheEntryGet(q.get(), w.DestObjectID));
    const KRsfStorePathStruct* folder = q.get()->ContainerInfo;
    const auto& screen = _smGlobals.Stages[_smObjectToRegionStage].PiciScreen;
    smTrace(screen, 1, u"__smObjectToRegionThread: <%s> <%s>\n", nameOf(folder).c_str(), nameOf(&d->LongName).c_str());
    _smErrorInject(_smObjectToRegionThreadErrorSrc);
    KRsfORDA orda = nullptr;
    // Carries the code out of the handler, so that the deletion and the message run outside it and
    // their own errors are not caught there.
    uint32_t failure = 0;
    TRY {
        if (!buffers.Local) buffers.Local = sfORDAAlloc();
        if (!spec->StoreTable || !spec->StoreTable->ORDABuild) THROW(ordaNotDescribable);
        orda = spec->StoreTable->ORDABuild(spec, const_cast<KRsfStorePath>(folder), d, buffers.Local, buffers.region());
        buffers.Local = orda;
    } CATCH {
        failure = CATCH_CODE;
        if (failure != ordaObjectGone && failure != ordaNotDescribable) THROW_LAST;
    } END
    if (failure) {
        const bool gone = failure == ordaObjectGone;
        smTrace(screen, 0,
                gone ? u"__smObjectToRegionThread: object (%s %s) deleted (that's ok)\n"
                     : u"__smObjectToRegionThread: object (%s %s) transfer requested\n",
                nameOf(folder).c_str(), nameOf(&d->LongName).c_str());
        // Comes after the trace, which still reads the entry's name through d.
        ruqmQCacheEntryDelete(q.get(), w.DestObjectID);
        rummMessageSend(spec, w.SrcContainerID, w.SrcObjectID,
                        gone ? rummMessageObjectDeleted : rummMessageTransferObject);
        return;
    }
    // The target's entry is finished once its description exists; the ORDA does not depend on it
    // and stays with the thread's buffers.
    ruqmQCacheEntryDelete(q.get(), w.DestObjectID);
    _smRegionsAnalyze_c(spec, &pass.Entry->TaskID, w.SrcContainerID, w.SrcObjectID, orda);
}

// Stage 5 on the source: the store compares its regions with the target's
// and writes what differs; the settled entry leaves the source QCache.
void regionAnalysis(_smStagePass& pass) {
    // Settles one source entry. With a region array the store first compares and sends; without
    // one the entry is just deleted. If the store throws, the entry stays in the QCache and the
    // error, or smErrorCleanup for a cancel, leaves the function.
    auto& w = pass.Entry->U.RegionAnalysis;
    __tmpmPolicySpec spec = pass.Task;
    _smPolicySpecMemory* m = pass.Memory;
    bool cancelled = false;
    TRY {
        _smErrorInject(_smRegionAnalysisThreadErrorSrc);
        ruqmQCacheHold q(w.ContainerID, spec);
        auto* s = static_cast<sfFindResults*>(ruqmQCacheEntryGet(q.get(), w.ObjectID));
        if (w.RegionArray) {
            // The object is counted before the work and its size after it: for 4096 bytes the
            // calls pass 1 and 0, then 0 and 4096. A sync that throws leaves only the first.
            _smStatUpdate(spec, smStatRegionAnalysisThreadProcess1, 1, 0);
            if (!spec->StoreTable || !spec->StoreTable->ObjectSync) THROW(ordaNotDescribable);
            // The last argument takes back the target size that the object stage remembered before
            // it queued this object.
            spec->StoreTable->ObjectSync(spec, q.get()->ContainerInfo, s, w.RegionArray, buffers.region(),
                                         smRegionTargetTake(spec, w.ContainerID, w.ObjectID));
            _smStatUpdate(spec, smStatRegionAnalysisThreadProcess2, 0, s->Size);
            // The field is cleared as the array is freed, so the handler does not free it again if
            // the deletion below throws.
            sfORDARPCFree(std::exchange(w.RegionArray, nullptr));
        }
        pismMutexGuard guard(m->QCacheEntryMutex);
        ruqmQCacheEntryDelete(q.get(), w.ObjectID);
    } CATCH {
        if (w.RegionArray) sfORDARPCFree(std::exchange(w.RegionArray, nullptr));
        if (CATCH_CODE != ordaCancelled) THROW_LAST;
        cancelled = true;
    } END
    // A cancel while the streams were read ends the pass quietly.
    if (cancelled) THROW(smErrorCleanup);
}

}  // namespace

void sfORDARPCFree(KRsfORDA orda) {
    // Null is accepted. Only the local copy of the pointer is passed on, so callers have to clear
    // their own variable, as the std::exchange calls do.
    if (orda) tsxdrFree(&tsx::erasedRef<KRsfORDAStruct>, &orda);
}

// Returns FALSE only when the list is full, which tells the source to wait and offer the object
// again.
BOOLEAN _smObjectToRegion_s(KRcsHandleStruct* session, const KRtmTaskIDStruct* task, uint32_t sc, uint32_t so,
                            uint32_t dc, uint32_t dobj) {
    _smStage& st = _smGlobals.Stages[_smObjectToRegionStage];
    // With a ListMaxSize of 10, a list of 9 still takes the entry and a list of 10 refuses it.
    if (smAt(st.List->CountOfRecords).load() >= st.ListMaxSize) {
        smTrace(st.PiciScreen, 2, u"_smObjectToRegion_s: s<%d,%d> d<%d,%d> not added - too many entries in list\n", sc,
                so, dc, dobj);
        return FALSE;
    }
    TRY {
        KRtmTaskIDStruct id{};
        __tmpmPolicySpec spec = nullptr;
        taskInstance(task, id, spec);
        _smListEntry* e = smListEntryMake(_smObjectToRegionStage, _smListEntryWork, spec, callerAddress(session),
                                          nullptr, 0);
        e->U.ObjectToRegion = {sc, so, dc, dobj};
        smTrace(st.PiciScreen, 2, u"_smObjectToRegion_s: Adding s<%d,%d> d<%d,%d> for job <%d> to list\n", sc, so, dc,
                dobj, id.U.Replication.JobID);
        gslListInsert(st.List, gslPositionEnd, e);
        _smRescheduleEventSet();
    } CATCH {
        const uint32_t code = CATCH_CODE;
        if (code == tmErrorNoTask || code == tmErrorCanceling || code == smErrorCleanup) {
            smTrace(st.PiciScreen, 2, u"_smObjectToRegion_s: task cancelling - ignoring ... (not an error)\n");
            // TRUE although nothing was queued: FALSE would keep the source's retry loop offering
            // an object to a task that is ending.
            return TRUE;
        }
        gseaErrorStringPrint(u"_smObjectToRegion_s: Unrecognised error", code, nullptr, st.PiciScreen);
        THROW_LAST;
    } END
    return TRUE;
}

// The ORDA passes to the list entry once that is inserted, and the caller's pointer is cleared; if
// an error comes earlier, the caller still has to free it.
void _smRegionsAnalyze_s(KRcsHandleStruct* session, const KRtmTaskIDStruct* task, uint32_t container, uint32_t object,
                         KRsfORDA* orda) {
    _smStage& st = _smGlobals.Stages[_smRegionAnalysisStage];
    TRY {
        KRtmTaskIDStruct id{};
        __tmpmPolicySpec spec = nullptr;
        taskInstance(task, id, spec);
        if (*orda) (*orda)->IsRPCGenerated = TRUE;
        _smListEntry* e = smListEntryMake(_smRegionAnalysisStage, _smListEntryWork, spec, callerAddress(session),
                                          nullptr, 0);
        e->U.RegionAnalysis = {container, object, *orda};
        smTrace(st.PiciScreen, 2, u"_smRegionsAnalyze_s: Queueing ORDA for container %d, object %d\n", container,
                object);
        gslListInsert(st.List, gslPositionEnd, e);
        *orda = nullptr;
        _smRescheduleEventSet();
    } CATCH {
        gseaErrorStringPrint(u"_smRegionsAnalyze_s: caught an error", CATCH_CODE, nullptr, st.PiciScreen);
        THROW_LAST;
    } END
}

BOOLEAN _smObjectToRegion_c(__tmpmPolicySpec spec, uint32_t sc, uint32_t so, uint32_t dc, uint32_t dobj) {
    if (KRcsHandle partner = tmpmPartnerGet(spec))
        return _smObjectToRegion_c(partner, &spec->TaskParams.TaskID, sc, so, dc, dobj);
    // With neither a partner session nor both halves of the task on this server, there is nowhere
    // to queue the object.
    if (!tmpmLocalHalves(spec)) THROW(csErrorInvalidSession);
    return _smObjectToRegion_s(nullptr, &spec->TaskParams.TaskID, sc, so, dc, dobj);
}

void _smRegionsAnalyze_c(__tmpmPolicySpec spec, const KRtmTaskIDStruct* task, uint32_t container, uint32_t object,
                         KRsfORDA orda) {
    if (KRcsHandle partner = tmpmPartnerGet(spec)) {
        _smRegionsAnalyze_c(partner, task, container, object, orda);
        return;
    }
    if (!tmpmLocalHalves(spec)) THROW(csErrorInvalidSession);
    // The stage-5 thread frees what it receives, while orda is the stage-4 thread's reusable
    // buffer, so the local path hands over a copy of its own. After a successful call the copy is
    // null and the final free does nothing.
    KRsfORDA copy = smDecodedCopy(orda);
    TRY {
        _smRegionsAnalyze_s(nullptr, task, container, object, &copy);
    } CATCH {
        sfORDARPCFree(copy);
        THROW_LAST;
    } END
    sfORDARPCFree(copy);
}

void smRegionStagesInstall() {
    // Each function is tied to the stage index under which the matching _s function makes its
    // entries.
    _smStageWorkSet(_smObjectToRegionStage, objectToRegion);
    _smStageWorkSet(_smRegionAnalysisStage, regionAnalysis);
}

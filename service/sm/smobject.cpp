// Stage 3 on the source: the target's QCache of a container merged with
// the source's, one decision per object, and the transfer of the objects
// left in the source QCache, one after another.
#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <utility>
#include <vector>

#include "service/cs/cs.h"
#include "service/cs/cssession.h"
#include "service/ru/rumm.h"
#include "service/sm/sm_internal.h"
#include "service/sm/smanalysis.h"
#include "service/sm/smstages.h"
#include "service/tm/tmpeer.h"

namespace {

// Decides for each object of a container whether it is unchanged, deleted, compared by regions or
// sent, and then drives the sending. _smObjectsAnalyze_s queues the target's QCache as a stage
// entry; objectAnalysis takes that entry, lets mergeDecide list the steps, runs them, and hands
// what is left to __smoaQCacheTransferStart. From there a TransferContext carries the walk from
// one call of __smoaXferQCacheCallback to the next. A walk has to step off an entry, or be closed,
// before that entry is deleted, and the deletions here hold the task's QCacheEntryMutex.
enum : uint32_t {
    transferFile = 0,
    transferDirectory = 1,
    smErrorTransfer = 0x902E241A,
    // The single-object loop in __smoaQCacheTransferStart turns this code into success, so a file
    // that vanished on the source is settled like one that was sent.
    sourceGone = 0x902F250D,
};
// Stands for "no entry" in a MergeStep's IDs and in a context's CurrentID; the callback deletes
// nothing when it finds this value.
inline constexpr uint32_t noObject = 0xFFFFFFFF;

// NameLength counts one more than the text, so a stored "AB" has length 3 and yields 2 characters;
// a null path or a length of 0 yields an empty string.
std::u16string nameOf(const KRsfStorePathStruct* path) {
    if (!path || path->NameLength == 0) return {};
    return std::u16string(path->Name, path->NameLength - 1);
}
bool isContainer(const sfFindResults* r) { return r->Flags & 0x20; }
bool markedForRegions(const sfFindResults* r) { return r->Flags & smoaMarkedForRegions; }
// A failed transfer is the task's error, and a restart of the job sends
// the object again; an object that no transfer can carry (its name is too
// long for the channel) would fail the same way at every restart, so it
// is reported once and the synchronization goes on without it.
bool leftOut(uint32_t error) { return error == csErrorNameTooLong; }

// The container's path joined with an entry's long name, in `path`.
void objectPathSet(KRsfStorePath path, const KRsfStorePathStruct* container, const sfFindResults* entry) {
    sfspStorePathJoin(path, container, nameOf(&entry->LongName).c_str());
}
KRsfStorePath objectPathAlloc(const KRsfStorePathStruct* container, uint32_t extra) {
    // Twice the container's length plus room for the entry: a container NameLength of 10 with an
    // extra of 530 asks for 550.
    return sfspStorePathAlloc(2u * (container ? container->NameLength : 0) + extra);
}

// One running transfer of the objects left in a source QCache.
struct TransferContext {
    __tmpmPolicySpec Task;
    KRruqmQCacheHandle QCache;
    // Stays open between callbacks, which is how the walk resumes where it stopped; null once
    // closed, so that contextDelete does not close it twice.
    __ruqmFindHandle Find;
    // Points into the QCache and is not owned; it must not be used after the entry with CurrentID
    // has been deleted.
    sfFindResults* Current;
    uint32_t CurrentID;
    // One buffer owned by the context and rewritten for each object, so a path returned by the
    // callback holds only until the next call.
    KRsfStorePath Path;
    BOOLEAN Missing;
};

// Ends a context on every path: takes it off the task's ContextList, closes a walk that is still
// open and frees the path. The QCache itself is left alone. The caller must not touch the context
// afterwards.
void contextDelete(TransferContext* c) {
    _smPolicySpecMemory* m = smMemoryOf(c->Task);
    for (void* r = gslListGetAbsolute(m->ContextList, 0, FALSE); r;
         r = gslListGetRelative(m->ContextList, r, gslListRecordNext)) {
        TransferContext* held;
        // The list record holds a copy of the pointer, not the context, so the pointer is copied
        // out before it is compared.
        std::memcpy(&held, r, sizeof held);
        if (held == c) {
            gslListDelete(m->ContextList, r);
            break;
        }
    }
    if (c->Find) ruqmQCacheFindClose(c->Find);
    sfspStorePathFree(c->Path);
    delete c;
}

// The next live entry not marked for stage 4, as the context's current.
void contextAdvance(TransferContext* c) {
    // Cleared first, so that a walk that runs out leaves a null Current, which callers read as
    // "nothing more to send".
    c->Current = nullptr;
    c->CurrentID = noObject;
    while (void* e = ruqmQCacheFindNext(c->Find)) {
        auto* r = static_cast<sfFindResults*>(e);
        // Marked entries belong to the region stages, which delete them when they are settled;
        // sending them here would transfer the object twice.
        if (markedForRegions(r)) {
            smTrace(2, u"%s: t=%x c=%x skip (otr) %s:%s\n", u"__smoaQCacheTransferStart", smAddr(c->Task),
                    c->QCache->ContainerID, nameOf(c->QCache->ContainerInfo).c_str(), nameOf(&r->LongName).c_str());
            continue;
        }
        c->Current = r;
        c->CurrentID = ruqmQCacheFindObjectIDGet(c->Find);
        return;
    }
}

// The decisions of one merge, carried out once both walks are closed, so
// that no deletion can destroy a QCache under an open walk.
struct MergeStep {
    smoaAction Action;
    // noObject, with a null Source, when the action is smoaDelete; DestID and Dest are empty in
    // the same way for smoaTransferMissing.
    uint32_t SourceID;
    uint32_t DestID;
    sfFindResults* Source;
    sfFindResults* Dest;
};

const char16_t* actionText(smoaAction a) {
    switch (a) {
        case smoaAdvanceBoth: return u"__smObjectAnalysisThread: Advance both <%s %s>\n";
        case smoaTransfer: return u"__smObjectAnalysisThread: FOT, advance both <%s %s>\n";
        case smoaTransferCollision: return u"__smObjectAnalysisThread: FOT w/collision, advance both <%s %s>\n";
        case smoaTransferFolder: return u"__smObjectAnalysisThread: FOT dir entry only, advance both <%s %s>\n";
        case smoaTransferMissing: return u"__smObjectAnalysisThread: FOT, advance src <%s %s>\n";
        case smoaDelete: return u"__smObjectAnalysisThread: Del, advance dest <%s %s>\n";
        case smoaRegionAnalysis: return u"__smObjectAnalysisThread: Q for OTR, advance both <%s %s>\n";
    }
    return u"__smObjectAnalysisThread: Bad action (%d)\n";
}

// Walks both QCaches side by side and records one step per decision without carrying any out. If
// source "a" against target "b" gives smoaTransferMissing, only the source side moves and "b" is
// compared again with the next source entry; smoaDelete moves only the target side, and the other
// actions move both. The loop ends when both sides have run out. The entry pointers in the steps
// stay usable only while their QCaches and entries exist.
std::vector<MergeStep> mergeDecide(__tmpmPolicySpec spec, KRruqmQCacheHandle sq, KRruqmQCacheHandle dq) {
    std::vector<MergeStep> steps;
    const smoaRegionSettings settings{_smGlobals.AlwaysDoRegionAnalysis, _smGlobals.NeverDoRegionAnalysis,
                                      _smGlobals.MinSizeForRegionAnalysis,
                                      _smGlobals.MaxPerCentChangeForRegionAnalysis};
    // Opened outside the TRY, so the handler can close it unconditionally; the second walk may
    // fail to open and is therefore checked for null.
    __ruqmFindHandle sf = ruqmQCacheFindOpen(sq);
    __ruqmFindHandle df = nullptr;
    TRY {
        df = ruqmQCacheFindOpen(dq);
        auto* s = static_cast<sfFindResults*>(ruqmQCacheFindNext(sf));
        auto* d = static_cast<sfFindResults*>(ruqmQCacheFindNext(df));
        while (s || d) {
            if (smCancelling(spec)) THROW(smErrorCleanup);
            const smoaAction a = __smoaActionDecide(s, d, _smGlobals.UseChangeTime, settings,
                                                    _smGlobals.DifferencePiciScreen);
            _smErrorInject(_smObjectAnalysisThreadErrorSrc1);
            const bool both = a != smoaTransferMissing && a != smoaDelete;
            const bool loud = a == smoaTransferCollision || a == smoaTransferFolder;
            smTrace(loud ? 1 : 2, actionText(a), s ? nameOf(&s->LongName).c_str() : u"",
                    d ? nameOf(&d->LongName).c_str() : u"");
            // The IDs are read from the find handles before either walk advances, because
            // afterwards the handles stand on the next entries.
            steps.push_back({a, s && a != smoaDelete ? ruqmQCacheFindObjectIDGet(sf) : noObject,
                             d && a != smoaTransferMissing ? ruqmQCacheFindObjectIDGet(df) : noObject,
                             a != smoaDelete ? s : nullptr, a != smoaTransferMissing ? d : nullptr});
            // The mark is set during the merge, before any transfer starts, so that contextAdvance
            // will pass over this entry.
            if (a == smoaRegionAnalysis) s->Flags |= smoaMarkedForRegions;
            if (both || a == smoaTransferMissing) s = static_cast<sfFindResults*>(ruqmQCacheFindNext(sf));
            if (both || a == smoaDelete) d = static_cast<sfFindResults*>(ruqmQCacheFindNext(df));
        }
    } CATCH {
        if (df) ruqmQCacheFindClose(df);
        ruqmQCacheFindClose(sf);
        THROW_LAST;
    } END
    ruqmQCacheFindClose(df);
    ruqmQCacheFindClose(sf);
    return steps;
}

// One decided step's effect; the unchanged source entries are returned
// for deletion after every step has been carried out.
void mergeStepRun(__tmpmPolicySpec spec, const _smListEntry* entry, KRruqmQCacheHandle dq,
                  const MergeStep& step) {
    const auto& w = entry->U.ObjectAnalysis;
    _smErrorInject(_smObjectAnalysisThreadErrorSrc2);
    switch (step.Action) {
        case smoaAdvanceBoth:
            // Only the statistics change here; objectAnalysis deletes the source entry once its
            // loop over the steps is done.
            _smStatUpdate(spec, smStatObjectAnalysisThreadObjMatch, 1, step.Source->Size);
            break;
        case smoaDelete: {
            KRsfStorePath path = objectPathAlloc(dq->ContainerInfo, 2u * step.Dest->LongName.NameLength + 4);
            TRY {
                objectPathSet(path, dq->ContainerInfo, step.Dest);
                if (spec->StoreTable && spec->StoreTable->ObjectDelete) spec->StoreTable->ObjectDelete(spec, path);
            } CATCH {
                sfspStorePathFree(path);
                THROW_LAST;
            } END
            sfspStorePathFree(path);
            // Reached only when the store's deletion did not throw, so a failed deletion is not
            // counted.
            _smStatUpdate(spec, smStatObjectAnalysisThreadObjDel, 1, step.Dest->Size);
            break;
        }
        case smoaRegionAnalysis:
            // Remembered before the object is queued, because another thread may reach stage 5,
            // which takes this size back, before the queueing call returns.
            smRegionTargetRemember(spec, w.SourceContainerID, step.SourceID, step.Dest->Size);
            // FALSE means the target's stage-4 list is full. The step is offered again after each
            // QueueDelay milliseconds until it is accepted, an error is thrown or the task is
            // cancelled.
            while (!_smObjectToRegion_c(spec, w.SourceContainerID, step.SourceID, w.DestinationContainerID,
                                        step.DestID)) {
                if (smCancelling(spec)) THROW(smErrorCleanup);
                smTrace(2, u"__smObjectAnalysisThread: _smObjectToRegion queue <%s> rejected, pausing ...\n",
                        nameOf(&step.Source->LongName).c_str());
                std::this_thread::sleep_for(std::chrono::milliseconds(_smGlobals.Stages[_smObjectAnalysisStage].QueueDelay));
            }
            _smStatUpdate(spec, smStatObjectAnalysisThreadOTR, 1, step.Source->Size);
            break;
        // The transfer actions need nothing now: their entries simply stay in the source QCache,
        // where the transfer walk will find them.
        default:
            break;
    }
}

// Works through one queued container. Without a target QCache everything is sent; otherwise the
// steps run first, unchanged entries are removed next, and the transfer starts last, so that it
// meets only entries still to be sent or marked for regions. A step that throws is reported and
// the loop goes on with the next.
void objectAnalysis(_smStagePass& pass) {
    __tmpmPolicySpec spec = pass.Task;
    auto& w = pass.Entry->U.ObjectAnalysis;
    smTrace(3, u"__smObjectAnalysisThread: Got an entry type <%d>\n", pass.Entry->EntryType);
    ruqmQCacheHold hold(w.SourceContainerID, spec);
    KRruqmQCacheHandle sq = hold.get();
    if (!w.DestinationContainer) {
        smTrace(0, u"__smObjectAnalysisThread: Container does not exist FOT'ing <%s> (Qid %x) ...\n",
                nameOf(sq->ContainerInfo).c_str(), sq->ContainerID);
        TRY {
            __smoaQCacheTransferStart(spec, sq, TRUE);
        } CATCH {
            ruqmQCacheDestroy(sq);
            THROW_LAST;
        } END
        return;
    }
    KRruqmQCacheHandle dq = w.DestinationContainer;
    smTrace(2, u"__smObjectAnalysisThread(%d): Analyzing QCache <%s> (Qid %x) ...\n", pass.Thread,
            nameOf(sq->ContainerInfo).c_str(), sq->ContainerID);
    const std::vector<MergeStep> steps = mergeDecide(spec, sq, dq);
    bool transfer = false;
    std::vector<uint32_t> unchanged;
    for (const MergeStep& step : steps) {
        TRY {
            mergeStepRun(spec, pass.Entry, dq, step);
        } CATCH {
            if (CATCH_CODE == smErrorCleanup)
                smTrace(1, u"__smObjectAnalysisThread: (executing action) cleanup entry encountered, continuing ...\n");
            else
                _smError(u"__smObjectAnalysisThread: (executing action) caught an error", CATCH_CODE,
                         smErrorObjectAnalysis, &spec->TaskParams.TaskID, nullptr, _smGlobals.PiciScreen);
        } END
        // The target's entry is settled whatever became of the action, so
        // one bad object does not hold the target's QCache.
        if (step.Dest && step.Action != smoaRegionAnalysis)
            rummMessageSend(spec, w.DestinationContainerID, step.DestID, rummMessageObjectUnchanged);
        // Collected even when the step threw, since the merge had already found the object
        // unchanged.
        if (step.Action == smoaAdvanceBoth) unchanged.push_back(step.SourceID);
        // Relies on the transfer actions lying together in smoaAction, from smoaTransfer to
        // smoaTransferMissing. With only matches and region analyses the flag stays false and no
        // transfer walk is opened.
        if (step.Action >= smoaTransfer && step.Action <= smoaTransferMissing) transfer = true;
    }
    // Freed only after the loop, since each step's Dest points into it; from here on only the
    // Source side of the steps may be read. Clearing the field keeps the stage entry from
    // referring to freed memory.
    ruqmQCacheRPCFree(std::exchange(w.DestinationContainer, nullptr));
    // No step with a Source means that the source walk returned no entry at all, for instance when
    // every step was a deletion on the target.
    if (steps.empty() || std::none_of(steps.begin(), steps.end(), [](const MergeStep& s) { return s.Source; })) {
        smTrace(0, u"__smObjectAnalysisThread: Deleting empty source QCache <%s>\n", nameOf(sq->ContainerInfo).c_str());
        ruqmQCacheDestroy(sq);
        return;
    }
    {
        // Region analysis and transfer callbacks can delete from the same QCache on other threads.
        // The block ends the lock before __smoaQCacheTransferStart, which takes the same mutex
        // itself.
        pismMutexGuard guard(pass.Memory->QCacheEntryMutex);
        for (uint32_t id : unchanged)
            if (!ruqmQCacheEntryDelete(sq, id)) break;
    }
    if (transfer) __smoaQCacheTransferStart(spec, sq, FALSE);
}

}  // namespace

// Called with the outcome of one object; returns the path of the next and sets isDir, or returns
// null when the context is gone. With entries a and b, the call after a moves the walk to b,
// deletes a and returns b's path; the call after b closes the walk, deletes b and returns null. An
// error is reported but does not stop the walk.
KRsfStorePath __smoaXferQCacheCallback(void* context, BOOLEAN cont, uint32_t error, __gseaInfo* info, BOOLEAN* isDir) {
    auto* c = static_cast<TransferContext*>(context);
    __tmpmPolicySpec spec = c->Task;
    if (smCancelling(spec) || !cont) {
        smTrace(2, u"__smoaXferQCacheCallback quitting: t=%x c=%x status=%d Continue=%d\n", smAddr(spec),
                c->QCache->ContainerID, error, cont);
        // The current entry is not deleted on this path, so whatever was not yet settled remains
        // in the QCache.
        contextDelete(c);
        return nullptr;
    }
    if (leftOut(error))
        smObjectLeftOut(spec, error, info);
    else if (error)
        _smError(u"__smoaXferQCacheCallback", error, smErrorTransfer, &spec->TaskParams.TaskID, info, nullptr);
    uint32_t finished = noObject;
    if (c->Current) {
        _smStatUpdate(spec, smStatObjectAnalysisThreadFOT, 1, c->Current->Size);
        pismMutexGuard guard(smMemoryOf(spec)->QCacheEntryMutex);
        // The ID is kept because contextAdvance overwrites it; the deletion waits until the walk
        // has left the entry.
        finished = c->CurrentID;
        contextAdvance(c);
    }
    KRsfStorePath next = nullptr;
    KRruqmQCacheHandle q = c->QCache;
    if (c->Current) {
        objectPathSet(c->Path, q->ContainerInfo, c->Current);
        *isDir = isContainer(c->Current) ? TRUE : FALSE;
        smTrace(2,
                error ? u"__smoaXferQCacheCallback: t=%x c=%x (%s) err=%d %s:%s\n"
                      : u"__smoaXferQCacheCallback: t=%x c=%x (%s) %s:%s\n",
                smAddr(spec), q->ContainerID, *isDir ? u"dir" : u"file", nameOf(q->ContainerInfo).c_str(),
                nameOf(&c->Current->LongName).c_str());
        next = c->Path;
    } else {
        smTrace(2, u"__smoaXferQCacheCallback done: t=%x c=%x err=%d\n", smAddr(spec), q->ContainerID, error);
        // The find handle must be closed before the last deletion can
        // destroy the QCache it walks.
        ruqmQCacheFindClose(std::exchange(c->Find, nullptr));
    }
    if (finished != noObject) {
        pismMutexGuard guard(smMemoryOf(spec)->QCacheEntryMutex);
        // By now the walk stands on a later entry or is closed, so removing this one, even as the
        // last, does not disturb it.
        ruqmQCacheEntryDelete(q, finished);
    }
    if (!next) contextDelete(c);
    return next;
}

// Creates the context, finds the first object to send and hands both to the store. Once an object
// is handed over, the callback decides when the context is deleted, so nothing here may use it
// after a null path comes back.
void __smoaQCacheTransferStart(__tmpmPolicySpec spec, KRruqmQCacheHandle q, BOOLEAN missing) {
    auto* c = new TransferContext{spec, q, nullptr, nullptr, noObject,
                                  objectPathAlloc(q->ContainerInfo, 530), missing};
    _smPolicySpecMemory* m = smMemoryOf(spec);
    // Registered before anything can fail, so contextDelete finds the record on every way out.
    gslListAdd(m->ContextList, gslPositionEnd, &c, sizeof c);
    TRY {
        c->Find = ruqmQCacheFindOpen(q);
        if (!ruqmQCacheFindNext(c->Find)) {
            smTrace(0, u"__smoaQCacheTransferStart: t=%x c=%x (empty dir) %s\n", smAddr(spec), q->ContainerID,
                    nameOf(q->ContainerInfo).c_str());
            ruqmQCacheFindClose(std::exchange(c->Find, nullptr));
            // Destroyed here because a QCache without entries will see no deletion that could
            // settle it.
            ruqmQCacheDestroy(q);
            contextDelete(c);
            return;
        }
        ruqmQCacheFindClose(c->Find);
        c->Find = ruqmQCacheFindOpen(q);
        {
            pismMutexGuard guard(m->QCacheEntryMutex);
            contextAdvance(c);
        }
        if (!c->Current) {
            smTrace(0, u"__smoaQCacheTransferStart: t=%x c=%x QCache now empty\n", smAddr(spec), q->ContainerID);
            // Entries exist but each is marked for regions, so only the context goes; the QCache
            // must stay for stage 5, which deletes those entries.
            contextDelete(c);
            return;
        }
    } CATCH {
        contextDelete(c);
        THROW_LAST;
    } END
    objectPathSet(c->Path, q->ContainerInfo, c->Current);
    BOOLEAN isDir = isContainer(c->Current) ? TRUE : FALSE;
    smTrace(0, u"__smoaQCacheTransferStart: t=%x c=%x (%s) %s:%s\n", smAddr(spec), q->ContainerID,
            isDir ? u"dir" : u"file", nameOf(q->ContainerInfo).c_str(), nameOf(&c->Current->LongName).c_str());
    if (spec->StoreTable && spec->StoreTable->TransferQCache) {
        spec->StoreTable->TransferQCache(spec, c->Path, isDir ? transferDirectory : transferFile,
                                         __smoaXferQCacheCallback, c);
        // The store now drives the walk through the callback, which may already have deleted the
        // context.
        return;
    }
    // A store without a queue-cache transfer: the objects go one by one
    // through its transfer of a single object; each one's outcome is handed
    // to the callback, which names the next.
    for (KRsfStorePath path = c->Path; path;) {
        uint32_t code = 0;
        // A copy of the thread's error information, so that the callback gets the details of this
        // failure after the handler has ended.
        __gseaInfo information{};
        TRY {
            if (spec->StoreTable && spec->StoreTable->TransferObject)
                spec->StoreTable->TransferObject(spec, path, isDir ? transferDirectory : transferFile, 0);
        } CATCH {
            code = CATCH_CODE == sourceGone ? 0 : CATCH_CODE;
            information = *gseaThreadEASInfoGet();
        } END
        path = __smoaXferQCacheCallback(c, TRUE, code, code ? &information : nullptr, &isDir);
    }
}

// Queues a container for objectAnalysis. A null qcache, or one pointing to null, means the
// container does not exist on the target. The QCache passes to the stage entry only when that
// entry is in the list, and the caller's pointer is then cleared; after an earlier failure the
// caller still holds it.
void _smObjectsAnalyze_s(KRcsHandleStruct* session, const KRtmTaskIDStruct* task, uint32_t sourceID, uint32_t destID,
                         KRruqmQCacheHandle* qcache) {
    _smStage& st = _smGlobals.Stages[_smObjectAnalysisStage];
    TRY {
        const KRtmTaskIDStruct id = tmTaskIDFlipped(*task);
        __tmpmPolicySpec spec = smTaskReference(&id);
        smTaskDereference(spec);
        KRruqmQCacheHandle q = qcache ? *qcache : nullptr;
        if (q) ruqmQCacheRPCAccept(q);
        _smListEntry* e = smListEntryMake(_smObjectAnalysisStage, _smListEntryWork, spec,
                                          session ? csHandlePartnerAddrGet(session) : 0, nullptr, 0);
        e->U.ObjectAnalysis = {sourceID, destID, q};
        if (q)
            smTrace(st.PiciScreen, 2, u"_smObjectsAnalyze_s: Queueing QCache <%s> QID=%x...\n",
                    nameOf(q->ContainerInfo).c_str(), sourceID);
        else
            smTrace(st.PiciScreen, 2,
                    u"_smObjectsAnalyze_s: Queueing QCache for Source ID %x, Container does not exist\n", sourceID);
        gslListInsert(st.List, gslPositionEnd, e);
        if (qcache) *qcache = nullptr;
        _smRescheduleEventSet();
    } CATCH {
        gseaErrorStringPrint(u"_smObjectsAnalyze_s: caught an error", CATCH_CODE, nullptr, st.PiciScreen);
        THROW_LAST;
    } END
}

// Ties objectAnalysis to the same stage index under which _smObjectsAnalyze_s makes its entries.
void smObjectStageInstall() { _smStageWorkSet(_smObjectAnalysisStage, objectAnalysis); }

// Stage 2 on the target: the replica of each offered container described
// the way the source described its own, and one checksum comparison that
// settles an unchanged container with a single message.
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "service/cs/cs.h"
#include "service/cs/csprocs.h"
#include "service/cs/cssession.h"
#include "service/ru/rumm.h"
#include "service/sm/sm_internal.h"
#include "service/sm/smanalysis.h"
#include "service/sm/smstages.h"
#include "service/tm/tmpeer.h"

namespace {

// Answers, on the target, the source's offer of a container. _smContainerToObject_s queues the
// offer for the stage; containerAnalysis later lists the local replica into a QCache, brings it
// into name order and compares its checksum with the source's. Equal checksums end the matter with
// one message; otherwise the QCache goes on to object analysis, and a missing replica is reported
// there without one. The _c functions either call the partner server or, when both halves of the
// task are local, call the _s function directly.
enum : uint32_t {
    findAccessDenied = 0x9027190A,
    findNoFolder = 0x90271912,
    findMappedContainerTime = 0x80008080,  // the source's path mapped; container time; security checksum
    resultBufferBytes = 8248,
};

std::u16string nameOf(const KRsfStorePathStruct* path) {
    // NameLength counts the terminator, so 6 yields five characters. Returning early on 0 keeps
    // the subtraction below from going wrong.
    if (!path || path->NameLength == 0) return {};
    return std::u16string(path->Name, path->NameLength - 1);
}

size_t pathBytes(const KRsfStorePathStruct* path) { return sfspRecordSize(path->NameLength); }

// A store find that is closed whatever happens.
class StoreFind {
public:
    StoreFind(__tmpmPolicySpec spec, KRsfStorePath path, uint32_t options, BOOLEAN* sorted) : spec_(spec) {
        // A store that cannot open finds is reported with the code for a missing folder, so
        // containerAnalysis treats the container as absent. As the constructor throws, the
        // destructor does not run and nothing is closed.
        if (!spec->StoreTable || !spec->StoreTable->FindOpen) THROW(findNoFolder);
        find_ = spec->StoreTable->FindOpen(path, spec->StrictQualHandle, options, 0xFFFFFFFF, sorted, spec);
    }
    ~StoreFind() {
        // An exception leaving a destructor would end the process, so a failed close is only
        // traced.
        try {
            spec_->StoreTable->FindClose(find_);
        } catch (...) {
            smTrace(0, u"smContainerAnalysisThread: Error releasing FindHandle\n");
        }
    }
    // A copy would close the same find a second time.
    StoreFind(const StoreFind&) = delete;
    StoreFind& operator=(const StoreFind&) = delete;
    // The next result in `buffer`, or null.
    sfFindResults* next(uint32_t* used) {
        // Each result lands in the same buffer, so the pointer returned earlier shows the new
        // entry after the next call. Callers must copy what they want to keep.
        auto* r = reinterpret_cast<sfFindResults*>(buffer_.data());
        // No time limit: a limit of 0 ends a Holdfast store's find at
        // once without a result, which the listing took for one.
        const BOOLEAN found = first_ ? spec_->StoreTable->FindFirst(find_, r, resultBufferBytes, used, nullptr)
                                     : spec_->StoreTable->FindNext(find_, r, resultBufferBytes, used, nullptr);
        first_ = false;
        return found ? r : nullptr;
    }

private:
    __tmpmPolicySpec spec_;
    sfFindHandle find_ = nullptr;
    bool first_ = true;
    // Elements of 64 bits give the records their alignment. 8248 / 8 + 1 is 1032 elements, or 8256
    // bytes, a little more than the size passed to the store.
    std::vector<uint64_t> buffer_ = std::vector<uint64_t>(resultBufferBytes / 8 + 1);
};

void qcacheFile(_smPolicySpecMemory* m, KRruqmQCacheHandle q) {
    // The list belongs to the task's memory and is shared, so it is changed under its mutex.
    pismMutexGuard guard(m->QCacheMutex);
    gslListAdd(m->QCacheList, 0, &q, sizeof q);
}

// On return, pass.QCache tells the stage loop who keeps the QCache: left set, the loop destroys
// it; set to null, it lives on for object analysis. Only a replica that has entries and a
// differing checksum takes the second way.
void containerAnalysis(_smStagePass& pass) {
    __tmpmPolicySpec spec = pass.Task;
    const auto& w = pass.Entry->U.ContainerToObject;
    __piciScreenHandle screen = _smGlobals.Stages[_smContainerToObjectStage].PiciScreen;
    KRruqmQCacheHandle q = pass.QCache;
    qcacheFile(pass.Memory, q);
    const std::u16string name = nameOf(w.Container);
    BOOLEAN sorted = FALSE;
    // The find is opened in the first TRY block but read to its end in the second, so it is
    // declared outside both. Leaving the function closes it.
    std::optional<StoreFind> find;
    sfFindResults* first = nullptr;
    uint32_t used = 0;
    // Carries the verdict out of the handler, so that the answer to the source is sent after the
    // exception has been dealt with.
    bool missing = false;
    TRY {
        find.emplace(spec, w.Container, findMappedContainerTime, &sorted);
        first = find->next(&used);
    } CATCH {
        const uint32_t code = CATCH_CODE;
        if (code == findAccessDenied) {
            smTrace(screen, 2, u"smContainerAnalysisThread: FindFirst <%s> ntErrorFindFirst error, assuming collision ...\n",
                    name.c_str());
            // A replica that may not be read is handled exactly like one that is not there.
            missing = true;
        } else if (code == findNoFolder) {
            smTrace(screen, 2, u"smContainerAnalysisThread: <%s> does not exist\n", name.c_str());
            missing = true;
        } else {
            gseaErrorStringPrint(u"smContainerAnalysisThread: problem opening container", code, nullptr, screen);
            THROW_LAST;
        }
    } END
    if (missing) {
        smTrace(screen, 0, u"smContainerAnalysisThread: <%s> container doesn't exist\n", name.c_str());
        // A container ID of 0 and a null QCache stand for "no replica here".
        _smObjectsAnalyze_c(spec, &pass.Entry->TaskID, w.SourceContainerID, 0, nullptr);
        return;  // the stage loop destroys the QCache
    }
    TRY {
        smTrace(screen, 2, u"smContainerAnalysisThread: Scanning <%s>\n", name.c_str());
        _smErrorInject(_smContainerAnalysisThreadErrorSrc);
        ruqmQCacheContainerSet(q, w.Container);
        if (smCancelling(spec)) THROW(smErrorCleanup);
        for (sfFindResults* r = first; r; r = find->next(&used)) {
            smTrace(screen, 3, u"smContainerAnalysisThread: Adding <%s> to QCache ...\n", nameOf(&r->LongName).c_str());
            // Copied at once and at its exact size, because the next call to the find overwrites
            // the buffer.
            std::memcpy(ruqmQCacheEntryAllocate(q, used), r, used);
            // Asked after each entry, so cancelling a task does not have to wait for a large
            // container to be listed.
            if (smCancelling(spec)) THROW(smErrorCleanup);
        }
        const bool empty = first == nullptr;
        if (!sorted || _smGlobals.QCacheAlwaysSort) {
            smTrace(screen, 2, u"smContainerAnalysisThread: Sorting QCache ...\n");
            // The checksum runs over the entries in sequence, so the same entries in another order
            // would give another value and a false mismatch. The merge by name relies on this
            // order too.
            ruqmQCacheSort(q, __smQCacheEntryNameCompare);
        }
        if (__smQCacheChecksumGenerate(q) == w.SourceChecksum) {
            smTrace(screen, 2, u"smContainerAnalysisThread: Checksum match <%s>\n", name.c_str());
            // pass.QCache stays set on this way out, as an unchanged container needs no QCache any
            // longer.
            rummMessageSend(spec, w.SourceContainerID, 0, rummMessageContainerUnchanged);
            return;
        }
        smTrace(screen, 0, u"smContainerAnalysisThread: Checksum mismatch <%s>, calling _smObjectsAnalyze\n",
                name.c_str());
        _smObjectsAnalyze_c(spec, &pass.Entry->TaskID, w.SourceContainerID, q->ContainerID, q);
        // A QCache with entries waits for them to be settled; an empty one
        // has nothing to wait for.
        if (!empty) pass.QCache = nullptr;
        _smErrorInject(_smContainerAnalysisThreadErrorSrc1);
    } CATCH {
        smTrace(screen, 0, u"smContainerAnalysisThread: problem with <%s>, container doesn't exist ...\n", name.c_str());
        THROW_LAST;
    } END
}

}  // namespace

// Expects the QCache to be in name order already. UseChangeTime must agree on both servers: if
// only one adds the change times, equal containers give different checksums.
uint32_t __smQCacheChecksumGenerate(KRruqmQCacheHandle q) {
    uint32_t crc = smQCacheChecksumEmpty;
    __ruqmFindHandle find = ruqmQCacheFindOpen(q);
    TRY {
        while (void* e = ruqmQCacheFindNext(find)) {
            crc = __smQCacheEntryChecksumAdd(crc, static_cast<const sfFindResults*>(e), _smGlobals.UseChangeTime);
            smTrace(3, u"__smQCacheChecksumGenerate: (%s)(%s):%8x\n", nameOf(q->ContainerInfo).c_str(),
                    nameOf(&static_cast<const sfFindResults*>(e)->LongName).c_str(), crc);
        }
    } CATCH {
        ruqmQCacheFindClose(find);
        THROW_LAST;
    } END
    ruqmQCacheFindClose(find);
    smTrace(3, u"__smQCacheChecksumGenerate: <%s> => <%8x>\n", nameOf(q->ContainerInfo).c_str(), crc);
    return crc;
}

// FALSE means only that the list was full. TRUE means queued, or that the task is going away;
// other failures are thrown.
BOOLEAN _smContainerToObject_s(KRcsHandleStruct* session, const KRtmTaskIDStruct* task, uint32_t sourceID,
                               const KRsfStorePathStruct* path, uint32_t checksum) {
    _smStage& st = _smGlobals.Stages[_smContainerToObjectStage];
    // Null whenever no task reference is held: before it is taken and again after it is released.
    // The handler relies on this to release it exactly once.
    __tmpmPolicySpec spec = nullptr;
    BOOLEAN accepted = FALSE;
    TRY {
        if (!path || path->NameLength == 0 || path->NameLength > path->MaximumLength) THROW(0x90010C05);
        const KRtmTaskIDStruct id = tmTaskIDFlipped(*task);
        spec = smTaskReference(&id);
        _smPolicySpecMemory* m = smMemoryOf(spec);
        const uint32_t todo = smAt(m->ContainerToObjectToDoSeq).load(), done = smAt(m->ContainerToObjectDoneSeq).load();
        if (todo - done < st.ListMaxSize) {
            _smListEntry* e = smListEntryMake(_smContainerToObjectStage, _smListEntryWork, spec,
                                              session ? csHandlePartnerAddrGet(session) : 0, path,
                                              static_cast<uint16_t>(pathBytes(path)));
            // fetch_add returns the old value, so with the counter at 7 the entry gets number 8.
            // Counting comes before the insertion, so no worker can finish an entry that is not
            // yet counted.
            e->EntrySequenceCount = smAt(m->ContainerToObjectToDoSeq).fetch_add(1) + 1;
            e->U.ContainerToObject.SourceContainerID = sourceID;
            e->U.ContainerToObject.SourceChecksum = checksum;
            smTrace(st.PiciScreen, 2, u"_smContainerToObject_s: Adding <%s> to list (%d)\n", nameOf(path).c_str(),
                    e->EntrySequenceCount);
            gslListInsert(st.List, gslPositionEnd, e);
            // Set after the insertion, so that whoever wakes finds the entry in the list.
            _smRescheduleEventSet();
            accepted = TRUE;
        } else {
            smTrace(st.PiciScreen, 2, u"_smContainerToObject_s: <%s> not added - list too big (%d - %d >= %d)\n",
                    nameOf(path).c_str(), todo, done, st.ListMaxSize);
        }
        smTaskDereference(std::exchange(spec, nullptr));
    } CATCH {
        if (spec) smTaskDereference(spec);
        const uint32_t code = CATCH_CODE;
        if (code == tmErrorNoTask || code == tmErrorCanceling || code == smErrorCleanup) {
            smTrace(st.PiciScreen, 2, u"_smContainerToObject_s: task cancelling - ignoring ... (not an error)\n");
            // Reported as accepted although nothing was queued, so the caller does not take it for
            // a full list.
            return TRUE;
        }
        smTrace(st.PiciScreen, 0, u"_smContainerToObject_s: Unrecognised error %x\n", code);
        THROW_LAST;
    } END
    return accepted;
}

BOOLEAN _smContainerToObject_c(__tmpmPolicySpec spec, uint32_t sourceID, const KRsfStorePathStruct* path,
                               uint32_t checksum) {
    if (KRcsHandle partner = tmpmPartnerGet(spec))
        return _smContainerToObject_c(partner, &spec->TaskParams.TaskID, sourceID, path, checksum);
    if (!tmpmLocalHalves(spec)) THROW(csErrorInvalidSession);
    // The local call hands over a decoded copy, as a call from the partner would, so the _s
    // function never works on the caller's path. The copy is freed on success and on failure.
    KRsfStorePath copy = smDecodedCopy(const_cast<KRsfStorePath>(path));
    BOOLEAN accepted = FALSE;
    TRY {
        accepted = _smContainerToObject_s(nullptr, &spec->TaskParams.TaskID, sourceID, copy, checksum);
    } CATCH {
        tsxdrFree(&tsx::erasedRef<KRsfStorePathStruct>, &copy);
        THROW_LAST;
    } END
    tsxdrFree(&tsx::erasedRef<KRsfStorePathStruct>, &copy);
    return accepted;
}

void _smObjectsAnalyze_c(__tmpmPolicySpec spec, const KRtmTaskIDStruct* task, uint32_t sourceID, uint32_t destID,
                         KRruqmQCacheHandle qcache) {
    if (KRcsHandle partner = tmpmPartnerGet(spec)) {
        _smObjectsAnalyze_c(partner, task, sourceID, destID, qcache);
        return;
    }
    if (!tmpmLocalHalves(spec)) THROW(csErrorInvalidSession);
    // The _s function gets the address of this pointer, so it can take the copy over by clearing
    // it. Whatever is still there afterwards is freed here, on both ways out.
    KRruqmQCacheHandle copy = qcache ? smDecodedCopy(qcache) : nullptr;
    TRY {
        _smObjectsAnalyze_s(nullptr, task, sourceID, destID, &copy);
    } CATCH {
        if (copy) ruqmQCacheRPCFree(copy);
        THROW_LAST;
    } END
    if (copy) ruqmQCacheRPCFree(copy);
}

void smContainerStageInstall() { _smStageWorkSet(_smContainerToObjectStage, containerAnalysis); }

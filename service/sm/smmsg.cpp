// The handlers of the message manager's four message types: a whole
// source QCache settled, one target entry settled, one source entry
// forgotten, one source object sent whole. Each runs on an inbound message
// thread with the task's identity on this server, holds the task while it
// works, and finds the QCache only among the task's own.
#include <string>
#include <utility>

#include "service/sm/sm_internal.h"

namespace {

// Runs `f` with the task held; failures are printed with `text` (and
// reported with `reportCode` when it is not 0).
template <class F>
void handle(const char16_t* text, uint32_t reportCode, const KRtmTaskIDStruct* task, F f) {
    __tmpmPolicySpec spec = nullptr;
    TRY {
        spec = smTaskReference(task);
        f(spec);
        smTaskDereference(std::exchange(spec, nullptr));
    } CATCH {
        if (spec) smTaskDereference(spec);
        if (CATCH_CODE == smErrorCleanup)
            smTrace(1, u"%s: task cancelling\n", text);
        else if (reportCode)
            _smError(text, CATCH_CODE, reportCode, task, nullptr, _smGlobals.PiciScreen);
        else
            gseaErrorStringPrint(text, CATCH_CODE, nullptr, _smGlobals.PiciScreen);
    } END
}

std::u16string nameOf(const KRsfStorePathStruct* path) {
    if (!path || path->NameLength == 0) return {};
    return std::u16string(path->Name, path->NameLength - 1);
}

// Logs the entry and deletes it from the task's QCache.
void entrySettle(__tmpmPolicySpec spec, const char16_t* name, uint32_t container, uint32_t object) {
    ruqmQCacheHold q(container, spec);
    if (piciVolumeLevelGet() > 1) {
        std::u16string entry;
        ruqmQCacheEntryVisit(q.get(), object, [&](void* e) { entry = nameOf(&static_cast<sfFindResults*>(e)->LongName); });
        smTrace(2, u"%s: <%s> <%s>\n", name, nameOf(q.get()->ContainerInfo).c_str(), entry.c_str());
    }
    ruqmQCacheEntryDelete(q.get(), object);
}

}  // namespace

void smContainerUnchanged(const KRtmTaskIDStruct* task, uint32_t container, uint32_t) {
    handle(u"smContainerUnchanged: caught an error", smErrorContainerUnchanged, task, [&](__tmpmPolicySpec spec) {
        ruqmQCacheHold q(container, spec);
        _smStatUpdate(spec, smStatContainerUnchanged, q.get()->ObjectsInContainer, q.get()->BytesInContainer);
        smTrace(2, u"smContainerUnchanged: Deleting QCache <%s> ...\n", nameOf(q.get()->ContainerInfo).c_str());
        ruqmQCacheDestroy(q.get());
    });
}

void smObjectUnchanged(const KRtmTaskIDStruct* task, uint32_t container, uint32_t object) {
    handle(u"smObjectUnchanged: caught an error", 0, task,
           [&](__tmpmPolicySpec spec) { entrySettle(spec, u"smObjectUnchanged", container, object); });
}

void smObjectDeleted(const KRtmTaskIDStruct* task, uint32_t container, uint32_t object) {
    handle(u"smObjectDeleted: caught an error", 0, task, [&](__tmpmPolicySpec spec) {
        smRegionTargetTake(spec, container, object);
        entrySettle(spec, u"smObjectDeleted", container, object);
    });
}

void smRequestObjectTransfer(const KRtmTaskIDStruct* task, uint32_t container, uint32_t object) {
    handle(u"smRequestObjectTransfer: caught an error", 0, task, [&](__tmpmPolicySpec spec) {
        smRegionTargetTake(spec, container, object);  // no region analysis follows
        ruqmQCacheHold q(container, spec);
        KRsfStorePath path = nullptr;
        uint64_t size = 0;
        std::u16string entry;
        ruqmQCacheEntryVisit(q.get(), object, [&](void* e) {
            const auto* r = static_cast<sfFindResults*>(e);
            entry = nameOf(&r->LongName);
            size = r->Size;
        });
        const KRsfStorePathStruct* folder = q.get()->ContainerInfo;
        smTrace(2, u"smRequestObjectTransfer: <%s> <%s>\n", nameOf(folder).c_str(), entry.c_str());
        path = sfspStorePathAlloc(static_cast<uint32_t>((folder ? folder->NameLength : 0) + entry.size() + 2));
        TRY {
            sfspStorePathSet(path, folder ? folder->Type : NTRelative, nameOf(folder).c_str());
            sfspStorePathAppend(path, entry.c_str());
            TRY {
                smStoreTransferObject(spec, path);
            } CATCH {
                // The source file is gone: nothing to send, the entry is
                // settled all the same.
                if (CATCH_CODE != 0x902F250D) THROW_LAST;
            } END
        } CATCH {
            sfspStorePathFree(path);
            THROW_LAST;
        } END
        sfspStorePathFree(path);
        _smStatUpdate(spec, smStatRegionAnalysisThreadFOT, 1, size);
        ruqmQCacheEntryDelete(q.get(), object);
    });
}

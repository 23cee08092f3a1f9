// Pruning of the object list: records nobody holds are dropped, least
// recently used first and those whose cache copy is safe before the rest,
// until the records without handles are down to three quarters of the
// limit. One prune runs at a time, on its own thread.
//
// A record whose current instance the catalog does not have yet is saved
// to the grouped store before it goes; one with an older instance still
// waiting for tape stays listed.
#include <atomic>
#include <vector>

#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/dc/dc.h"
#include "service/vm/vm.h"
#include "service/vm/vmao.h"
#include "service/vm/vmao_internal.h"

namespace {

std::atomic<bool> running{false};

bool dirty(const _vmaoObject* o) {
    const __vmaoObjectInstance& ci = o->CurrentInstance;
    return o->CurrentInstanceValid &&
           (ci.ModifiedFlags || (ci.IsDeleted != 0) != (o->CmObjectType == vmObjectTypeDeleted));
}

// Whether the catalog has everything of the record: nothing is lost by
// dropping it.
bool clean(const _vmaoObject* o) {
    return !o->CurrentInstanceValid || (!dirty(o) && !o->ToBeStored);
}

// The pass's choice (1 to 4): pass 1 only records whose cache copy is
// safe, pass 2 also those waiting for offsite tapes, pass 3 also those not
// yet safe, pass 4 all.
bool candidate(const _vmaoObject* o, int pass) {
    if (pass == 4) return true;
    if (dirty(o)) return false;
    if (o->StorageLocation.Type != vmStorageLocationDiskCache) return true;
    const uint32_t s = o->DiskCacheStatus;
    switch (pass) {
        case 1: return s == dcStatusSafe;
        case 2: return s == dcStatusSafe || s == dcStatusPendingOffsite || s == dcStatusGroupedPendingOffsite;
        default: return s == dcStatusSafe || s == dcStatusPendingOffsite || s == dcStatusGroupedPendingOffsite ||
                        s == dcStatusNotSafe;
    }
}

bool limitReached() {
    vm::AoGlobals& g = vm::ao();
    const uint32_t limit = g.ObjectListNotOpenLimit;
    return limit - limit / 4 >= g.ObjectListTotalCount - g.ObjectListOpenCount;
}

void prune(void*) {
    vm::AoGlobals& g = vm::ao();
    std::vector<uint64_t> ids;
    ids.reserve(g.ObjectListTotalCount + 200);
    {
        std::lock_guard list(g.ObjectListMutex);
        for (_vmaoObject* o : g.ObjectList) {
            if (vmShutdownGet()) break;
            std::lock_guard lock(o->Mutex);
            if (!o->OpenHandleCount) ids.push_back(vm::idKey(o->CatalogID));
        }
    }
    for (int pass = 1; pass <= 4; ++pass) {
        for (uint64_t& id : ids) {
            if (vmShutdownGet() || limitReached()) break;
            if (!id) continue;
            TRY {
                // Gone, removed, or held again: not looked at again.
                bool removed = vm::objectRemoveIf(id, [&](_vmaoObject* o) {
                    if (!candidate(o, pass) || !o->Older.empty()) return false;
                    if (clean(o)) return true;
                    if (!vm::groupedSave(o)) return false;
                    ++vm::counters().ObjectListRemoveGrouped;
                    return true;
                });
                if (removed) id = 0;
            } CATCH {
                piciPrintf(vmScreenGet(), u"__vmaoObjectListPruneThread 0x%x\n", CATCH_CODE);
                id = 0;
            } END
        }
    }
    running = false;
}

}  // namespace

void vmaoObjectListPruneStart(uint32_t notOpenLimit) {
    vm::AoGlobals& g = vm::ao();
    if (g.ObjectListTotalCount - g.ObjectListOpenCount <= notOpenLimit) return;
    if (running.exchange(true)) return;
    g.ObjectListNotOpenLimit = notOpenLimit;
    TRY {
        pitThreadBegin(prune, 0, nullptr, u"vmaoPrune");
    } CATCH {
        running = false;
        THROW_LAST;
    } END
}

BOOLEAN vmaoObjectListPruneRunning() { return running ? TRUE : FALSE; }

namespace vm {

void pruneWait() {
    while (running) pitDelay(10);
}

}  // namespace vm

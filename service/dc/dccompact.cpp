// Compaction of the disk cache: past the trigger or high-water point the
// "Cache Compaction Thread" purges protection slots whose data is safe on
// tape, oldest first (pro-active) or all of them (aggressive), until disk
// use falls below the low-water point. A count of compactions per day
// rates the cache good, borderline or bad.
#include <algorithm>

#include "base/gs/gsea.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "base/prf/prf.h"
#include "service/dc/dc_internal.h"
#include "service/vm/vmao.h"

using namespace dc;

dcHooksStruct dcHooks;

namespace {

constexpr uint32_t kProActive = 1, kAggressive = 2;
constexpr uint32_t kStarted = 0x90312908;     // system status: compaction started
constexpr uint32_t kBelowLow = 0x90312909;    // system status: below low water, stopping
constexpr uint32_t kEvalShutdown = 0x9031290B;  // shutdown reason in the evaluation set-up
constexpr uint32_t kStack = 1u << 20;

// Rows: compactions counted from today back (0 to 10); columns: the day
// reached (0 to 4); 0 Good, 1 Borderline, 2 Bad.
constexpr uint8_t kStateTable[11][5] = {
    {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 1, 1, 1, 0}, {2, 2, 1, 1, 1},
    {2, 2, 2, 2, 1}, {2, 2, 2, 2, 2}, {2, 2, 2, 2, 2}, {2, 2, 2, 2, 2}, {2, 2, 2, 2, 2},
};

bool verbose(uint32_t above) { return piciVolumeLevelGet() > above; }

uint32_t now() {
    pidtTime t = 0;
    pidtTimeGet(&t);
    return uint32_t(t);
}

std::u16string timeText(uint32_t t) {
    const pidtTime time = pidtTime(t);
    const char16_t* text = pidtCTimeGet(&time);
    return text ? text : u"\n";
}

void status(uint32_t code) {
    if (dcHooks.ecsmStatusSet) dcHooks.ecsmStatusSet(nullptr, code, FALSE);
}

bool evaluation() { return dcHooks.imEvalGet && dcHooks.imEvalGet(); }

void counterAdd(int32_t delta) {
    if (uint32_t* c = prfGetCtr32(606, 0)) *c += uint32_t(delta);
}

// Purges a slot through its owning object; a slot nobody owns goes
// through the Holdfast layer's in-use check.
void purge(__dcCacheSlot slot, __cmCatalogID owner) {
    uint32_t code = 0;
    TRY {
        _vmObjectHandle h = vmaoObjectOpenByID(owner);
        TRY {
            if (vmaoReserve(h, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr) &&
                vmaoObjectOpenCountGet(h) < 2)
                vmaoObjectCacheSlotRemove(h);
        } CATCH {
            vmaoObjectClose(h);
            THROW_LAST;
        } END
        vmaoObjectClose(h);
    } CATCH {
        code = CATCH_CODE;
    } END
    if (code == cmErrorNoInstance || code == cmErrorNotFound || code == vmErrorNoCacheLocation) {
        TRY {
            vmcuCacheSlotInUseCheck(slot, owner);
        } CATCH {
        } END
    }
}

// One pass over the slots with the cut-off; false once canceled.
bool pass(__dsdmDatasetHandle h, uint32_t mode, uint32_t cutOff) {
    Globals& g = globals();
    uint32_t last = 0;
    while (!g.CompactionCancel && dsdmRecordLocateNextByRecordNumber(h, last)) {
        last = dsdmRecordNumberGet(h);
        Slot s;
        if (!slotTake(h, &s)) continue;
        const bool candidate = s.Status == dcStatusSafe || s.Status == dcStatusDeleted;
        if (s.SlotType != dcProtectionSlot) {
            if (verbose(1))
                piciPrintf(g.DebugScreen, u"__dcCacheCompaction: Slot %x ignored due to type: %s\n", last,
                           dcSlotTypeName(s.SlotType));
        } else if (!candidate) {
            if (verbose(2))
                piciPrintf(g.DebugScreen, u"__dcCacheCompaction: Slot %x ignored due to status: %s\n", last,
                           dcSlotStatusName(s.Status));
        } else if (mode == kAggressive) {
            piciPrintf(g.DebugScreen, u"__dcCacheCompaction: Purge slot %x due to aggressive compaction, status is %s\n",
                       last, dcSlotStatusName(s.Status));
            purge(last, s.CatalogID);
        } else if (s.LastModified <= cutOff) {
            piciPrintf(g.DebugScreen, u"__dcCacheCompaction: Purge slot %x due to cut off, status is %s; last mod %s",
                       last, dcSlotStatusName(s.Status), timeText(s.LastModified));
            purge(last, s.CatalogID);
        }
        pitDelay(1);
    }
    return !g.CompactionCancel;
}

// The pass of a compaction compactionStart has counted as running;
// `previous` is the mode of the one before it (0 for none).
void compaction(uint32_t mode, uint32_t previous) {
    Globals& g = globals();
    const uint32_t start = now();
    __dsdmDatasetHandle h = nullptr;
    TRY {
        h = dsdmDatasetOpen(dcSlotDataset, FALSE, 512);
        for (uint32_t loop = 1; !g.CompactionCancel; ++loop) {
            uint32_t cutOff = 0;
            {
                std::lock_guard lock(g.CacheDataMutex);
                int64_t ref = g.CacheAgeReference;
                // The cut-off only moves towards the present, halfway a pass.
                if (loop > 1 || previous == 0) ref += (int64_t(start) - ref) / 2;
                ref = std::min<int64_t>(ref, int64_t(start) - g.MinCacheAgeReference);
                g.CacheAgeReference = uint32_t(std::max<int64_t>(ref, 0));
                cutOff = g.CacheAgeReference;
            }
            piciPrintf(g.DebugScreen, u"__dcCacheCompaction (%s)(loops %d): CutOffTime is %s",
                       mode == kAggressive ? u"aggressive" : u"pro-active", loop, timeText(cutOff));
            if (!pass(h, mode, cutOff)) break;
            for (int i = 0; i < 50 && !g.CompactionCancel; ++i) pitDelay(100);
        }
    } CATCH {
        piciPrintf(g.DebugScreen, u"__dcCacheCompaction: %s\n", gseaErrorStringGet(CATCH_CODE, nullptr));
    } END
    if (h) dsdmDatasetClose(h);
    g.CompactionCancel = false;
    g.CompactionRunning = false;
    counterAdd(-1);
    piciPrintf(g.DebugScreen, u"__dcCacheCompaction: Compaction complete\n");
}

void thread(void* modes) {
    const auto both = uint32_t(reinterpret_cast<uintptr_t>(modes));
    compaction(both & 0xFF, both >> 8);
}

// Under the cache data lock. The compaction counts as running from here,
// before its thread begins: a notice right behind this one, and the
// module's stop, see it and do not start a second one or leave it behind.
void compactionStart(uint32_t mode) {
    Globals& g = globals();
    const uint32_t previous = g.CurrentCompactionType;
    g.CurrentCompactionType = mode;
    piciPrintf(g.DebugScreen, u"__dcCacheCompaction: Starting compaction in %s mode\n",
               mode == kAggressive ? u"Aggressive" : u"Pro-Active");
    dc::cacheStateUpdate(true);
    g.CompactionRunning = true;
    counterAdd(1);
    TRY {
        pitThreadBegin(thread, kStack, reinterpret_cast<void*>(uintptr_t(mode | previous << 8)),
                       u"Cache Compaction Thread");
    } CATCH {
        g.CompactionRunning = false;
        counterAdd(-1);
        piciPrintf(g.DebugScreen, u"__dcCacheCompaction: %s\n", gseaErrorStringGet(CATCH_CODE, nullptr));
    } END
}

bool above(gsdmTransition t) { return t == gsdmInitialAtOrBELOW || t == gsdmTransitionBELOW; }

}  // namespace

namespace dc {

__dcCacheState stateOf(const std::vector<uint32_t>& days) {
    __dcCacheState state = __dcCacheStateGood;
    uint64_t total = 0;
    for (std::size_t day = 0; day < days.size(); ++day) {
        total += days[day];
        // Beyond the table: more days read its last column, more
        // compactions its last row.
        const uint8_t v = kStateTable[std::min<uint64_t>(total, 10)][std::min<std::size_t>(day, 4)];
        if (v == 2) return __dcCacheStateBad;
        if (v == 1 && state == __dcCacheStateGood) state = __dcCacheStateBorderline;
    }
    return state;
}

void cacheStateUpdate(bool count) {
    Globals& g = globals();
    std::lock_guard lock(g.StatsMutex);
    if (count && !g.DayCompactions.empty()) ++g.DayCompactions[0];
    g.State = stateOf(g.DayCompactions);
}

}  // namespace dc

__dcCacheState dcCacheStateGet() { return __dcCacheState(globals().State.load()); }

void dcTriggerNotify(gsdmTransition t, uint64_t, uintptr_t, uint64_t, uint64_t) {
    Globals& g = globals();
    std::lock_guard lock(g.CacheDataMutex);
    if (above(t)) {
        if (g.CompactionRunning || g.VerifyRunning || evaluation()) return;
        dcStatsDump(g.DebugScreen, u"Disk use increasing, above trigger point");
        compactionStart(kProActive);
        status(kStarted);
    } else if (t == gsdmTransitionABOVE && g.CompactionRunning && g.CurrentCompactionType == kAggressive) {
        dcStatsDump(g.DebugScreen, u"Disk use decreasing, below trigger point");
    }
}

void dcHighWaterNotify(gsdmTransition t, uint64_t, uintptr_t, uint64_t, uint64_t) {
    Globals& g = globals();
    if (above(t)) {
        bool stopped = false;
        if (g.CompactionRunning && g.CurrentCompactionType == kProActive) {
            g.CompactionCancel = true;
            // The mutex is not held: the pass's purges take it.
            while (g.CompactionRunning) pitDelay(250);
            stopped = true;
        }
        std::lock_guard lock(g.CacheDataMutex);
        if (!g.CompactionRunning && !evaluation()) {
            dcStatsDump(g.DebugScreen, u"Disk use increasing, above high water");
            compactionStart(kAggressive);
            if (!stopped) status(kStarted);
        } else if (evaluation()) {
            while (dcHooks.imInitializedGet && !dcHooks.imInitializedGet()) pitDelay(100);
            if (dcHooks.imShutdownRequest) dcHooks.imShutdownRequest(kEvalShutdown);
        }
        if (dcHooks.jmHoldfastPause2) dcHooks.jmHoldfastPause2();
        if (dcHooks.mstmCacheHighWaterSet) dcHooks.mstmCacheHighWaterSet(TRUE);
    } else {
        std::lock_guard lock(g.CacheDataMutex);
        dcStatsDump(g.DebugScreen, u"Disk use decreasing, below high water");
        if (dcHooks.jmScanAheadReset) dcHooks.jmScanAheadReset();
        if (dcHooks.jmHoldfastResume2) dcHooks.jmHoldfastResume2();
        if (dcHooks.mstmCacheHighWaterSet) dcHooks.mstmCacheHighWaterSet(FALSE);
    }
}

void dcLowWaterNotify(gsdmTransition t, uint64_t, uintptr_t, uint64_t, uint64_t) {
    Globals& g = globals();
    std::lock_guard lock(g.CacheDataMutex);
    if (t != gsdmTransitionABOVE || !g.CompactionRunning) return;
    dcStatsDump(g.DebugScreen, u"Disk use decreasing, below low water, stopping compaction");
    g.CompactionCancel = true;
    status(kBelowLow);
    if (dcHooks.jmScanAheadReset) dcHooks.jmScanAheadReset();
    if (dcHooks.pmmsMediaCompactCacheNotify) dcHooks.pmmsMediaCompactCacheNotify();
}

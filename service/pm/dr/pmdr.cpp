// The recovery half of the protection manager as the rest of the service
// sees it: the rows "pmdr" and "pm2", the start and cancel of a restore of
// the server's datasets, its state, the copies a scan found and the
// choice of one (the thread itself: pmdrthread.cpp).
#include "base/cp/cp.h"
#include "base/cp/tsxr.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/im/im.h"
#include "service/im/iminit_rows.h"
#include "service/ms/ms/ms.h"
#include "service/ms/s/mss.h"
#include "service/pm/dr/pmdr.h"
#include "service/pm/dr/pmdr_internal.h"
#include "service/pm/dr/pmdrdss.h"
#include "service/pm/ms/pmms.h"
#include "service/ti/ti.h"

struct __pmdrDatasetObjectScan {
    KRpmdrDatasetObjectStruct LastObject{};
    uint32_t NextIndex = 0;
};

namespace {

constexpr uint32_t kThreadStack = 16 * 1024;
constexpr uint32_t kWaitStepMs = 100;

CP_COMMAND(cmdGlobalGet,
           tsxrLookup(u"__pmdrGlobal") ? u"pmdr\\GlobalGet:__pmdrGlobal *" : u"pmdr\\GlobalGet:VOIDP",
           u"GlobalGet: Get the pointer to the pmdr globals structure\n",
           u"This function will return the pointer to the pmdr globals\n") {
    return reinterpret_cast<uintptr_t>(&__pmdrGlobals);
}

void waitThreadEnd() {
    while (__pmdrGlobals.ThreadRunning.load()) pitDelay(kWaitStepMs);
}

}  // namespace

void __pmdrGlobalsClear() {
    __pmdrGlobalsStruct& g = __pmdrGlobals;
    g.BestDataset = 0;
    {
        std::lock_guard lock(g.DSRestoreMutex);
        g.DSLocationArray.clear();
        g.Location = msTapeLocationObject{};
    }
    g.RecoveryType = 0;
    g.CompleteFunc = nullptr;
    g.FuncArgs = 0;
    g.RecoveryState = pmdrNotInDRMode;
    g.RecoveryList.clear();
    g.RestoreRunning = FALSE;
    g.ThreadRunning = FALSE;
    g.ShutDown = FALSE;
    g.Cancelled = FALSE;
    g.LocationSelected = FALSE;
    g.ScanComplete = FALSE;
    g.DatasetsRestored = FALSE;
    g.RecoveryWasRun = FALSE;
}

void pmdrInit() {
    TRY {
        __pmdrGlobalsClear();
        __pmdrGlobals.RecoveryState = (imRunModeValueGet() & 1) ? pmdrNotRunningRestore : pmdrNotInDRMode;
        __pmdrGlobals.DSLocationArray.reserve(1000);
        cpCommandRegister(cmdGlobalGet);
    } CATCH {
        piciPrintf(nullptr, u"pmdrInit: Caught error 0x%x\n", CATCH_CODE);
        __pmdrGlobalsClear();
    } END
}

void pmdrDeinit() {
    __pmdrGlobals.ShutDown = TRUE;
    // A scan or a tape being read stops at media services' next look at
    // their cancel flag instead of going through every tape first.
    if (__pmdrGlobals.ThreadRunning.load()) mssDatasetsRestoreCancelSet();
    waitThreadEnd();
    __pmdrGlobalsClear();
}

void pmdrInit2() {
    if (__pmdrGlobals.RecoveryWasRun.load()) return;
    TRY {
        // A server without media services (not a storage server) has no
        // recovery tapes.
        std::vector<uint16_t> tapes;
        if (msGlobalFind()) tapes = mssMediaSetRecoveryTapesGet();
        if (tapes.empty()) {
            pmmsMediaCompactRecoveryComplete();
        } else {
            __pmdrGlobals.RecoveryList = std::move(tapes);
            tiImportRecoveryJobStart();
        }
    } CATCH {
        piciPrintf(nullptr, u"pmdrInit2: Caught error 0x%x\n", CATCH_CODE);
        THROW_LAST;
    } END
}

void pmdrDatasetsRestoreStart(uint32_t type, pmdrDatasetRecoveryCompleteFunc complete, uint32_t context) {
    __pmdrGlobalsStruct& g = __pmdrGlobals;
    BOOLEAN idle = FALSE;
    if (!g.RestoreRunning.compare_exchange_strong(idle, TRUE)) THROW(pmdrErrorRestoreRunning);
    g.CompleteFunc = complete;
    g.FuncArgs = context;
    g.RecoveryType = type;
    g.Cancelled = FALSE;
    g.LocationSelected = FALSE;
    g.ScanComplete = FALSE;
    g.DatasetsRestored = FALSE;
    {
        std::lock_guard lock(g.DSRestoreMutex);
        g.DSLocationArray.clear();
    }
    // Set before the thread runs, so that a cancel or a stop that comes
    // at once waits for it.
    g.ThreadRunning = TRUE;
    TRY {
        pitThreadBegin(__pmdrDatasetsRestoreThread, kThreadStack, nullptr, u"Datasets Restore");
    } CATCH {
        g.ThreadRunning = FALSE;
        g.RestoreRunning = FALSE;
        if (complete) complete(FALSE, context);
        THROW_LAST;
    } END
}

void pmdrScanCancel() {
    if (!__pmdrGlobals.ThreadRunning.load()) return;
    mssDatasetsRestoreCancelSet();
    __pmdrGlobals.Cancelled = TRUE;
    waitThreadEnd();
}

BOOLEAN pmdrScanComplete() { return __pmdrGlobals.ScanComplete.load(); }

KRpmdrDatasetRecoveryState pmdrStateGet(KRpmdrDatasetObjectStruct* dataset) {
    const __pmdrGlobalsStruct& g = __pmdrGlobals;
    const KRpmdrDatasetRecoveryState state = g.RecoveryState.load();
    if (dataset) {
        dataset->TapeId = 0xFFFF;
        dataset->Time = 0;
        if (state == pmdrRestoring && g.RecoveryType.load() != pmdrDatasetRecoveryTypeFast &&
            g.LocationSelected.load()) {
            dataset->TapeId = g.Location.TapeId;
            dataset->Time = uint32_t(g.Location.Time);
        }
    }
    return state;
}

pmdrDatasetScanHandle pmdrDatasetScanOpen() { return new __pmdrDatasetObjectScan; }

KRpmdrDatasetObjectStruct* pmdrDatasetScanNext(pmdrDatasetScanHandle scan) {
    KRpmdrDatasetObjectStruct* out = nullptr;
    TRY {
        std::lock_guard lock(__pmdrGlobals.DSRestoreMutex);
        const std::vector<msTapeLocationObject>& all = __pmdrGlobals.DSLocationArray;
        if (scan->NextIndex < all.size()) {
            const msTapeLocationObject& l = all[scan->NextIndex];
            scan->LastObject = {l.TapeId, uint32_t(l.Time)};
            ++scan->NextIndex;
            out = &scan->LastObject;
        }
    } CATCH {
        piciPrintf(nullptr, u"pmdrDatasetScanNext: Caught %x\n", CATCH_CODE);
        out = nullptr;
    } END
    return out;
}

void pmdrDatasetScanClose(pmdrDatasetScanHandle scan) { delete scan; }

void pmdrDatasetRestoreSpecific(const KRpmdrDatasetObjectStruct* dataset) {
    __pmdrGlobalsStruct& g = __pmdrGlobals;
    TRY {
        std::lock_guard lock(g.DSRestoreMutex);
        const msTapeLocationObject* found = nullptr;
        for (const msTapeLocationObject& l : g.DSLocationArray)
            if (uint32_t(l.Time) == dataset->Time && l.TapeId == dataset->TapeId) {
                found = &l;
                break;
            }
        if (!found) THROW(pmdrErrorDatasetNotFound);
        g.Location = *found;
        mssDatasetsRestoreCancelSet();
        g.LocationSelected = TRUE;
    } CATCH {
        piciPrintf(nullptr, u"pmdrDatasetRestoreSpecific: caught error %x\n", CATCH_CODE);
        THROW_LAST;
    } END
}

// The row "pm2": an interrupted recovery import first, then a compaction
// that may be due (only where media services run: elsewhere there are no
// tapes to compact, and the check would fail the start).
void pmInitialize2() {
    pmdrInit2();
    if (msGlobalFind()) pmmsMediaCompactCheck();
}

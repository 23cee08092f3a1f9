// The thread "Datasets Restore": a Fast restore from the newest on-line
// active and offsite tapes, or a Slow/Exhaustive scan of every tape and
// the restore of the copy an administrator chooses. The present files are
// set aside first and dropped only once a whole copy is in place; any
// other end puts them back.
#include <algorithm>
#include <new>

#include "base/pi/pici.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ms/jb/msjb.h"
#include "service/ms/s/mss.h"
#include "service/ms/tm/mstm.h"
#include "service/pm/dr/pmdr.h"
#include "service/pm/dr/pmdr_internal.h"
#include "service/pm/dr/pmdrdel.h"
#include "service/pm/dr/pmdrdss.h"
#include "service/ti/ti.h"

namespace {

constexpr uint32_t kInventoryWaitMs = 1000;
constexpr uint32_t kChoiceWaitMs = 500;

__pmdrGlobalsStruct& g = __pmdrGlobals;

void stateSet(KRpmdrDatasetRecoveryState state) {
    g.RecoveryState = state;
    tiDRStateChangeNotify(state);
}

bool stopping() { return g.ShutDown.load() || g.Cancelled.load(); }

// State 6 then 7; `setAside` tells the end that there is something to put
// back or drop.
void datasetsSetAside(bool& setAside) {
    stateSet(pmdrDeleting);
    __pmdrDatasetsDelete();
    setAside = true;
    stateSet(pmdrRestoring);
}


void fastRestore(bool& setAside) {
    stateSet(pmdrScanningFast);
    __pmdrJukeBoxesInventory();
    while (mssInventoryNeeded() && !stopping()) pitDelay(kInventoryWaitMs);
    if (stopping()) return;
    datasetsSetAside(setAside);
    __pmdrCandidate active, offsite;
    for (_msJBHandle j = mssJukeBoxScan(nullptr); j; j = mssJukeBoxScan(j))
        for (KRmsOLMStruct* m = mssOLMScan(j, nullptr); m; m = mssOLMScan(j, m))
            __pmdrCandidateOffer(active, offsite, j, *m);
    if (active.Found) mssDatasetsRestore(active.JukeBox, &active.Medium, __pmdrDatasetValidate);
    if (!stopping() && offsite.Found) mssDatasetsRestore(offsite.JukeBox, &offsite.Medium, __pmdrDatasetValidate);
}

void chosenRestore(bool& setAside) {
    const uint32_t type = g.RecoveryType.load();
    stateSet(type == pmdrDatasetRecoveryTypeSlow ? pmdrScanningSlow : pmdrScanningExhaustive);
    // In the recovery start mode an on-line medium knows its tape only once
    // its label has been read: without the inventory every copy found would
    // name no tape, and the copies of different tapes could not be told
    // apart or chosen.
    __pmdrJukeBoxesInventory();
    while (mssInventoryNeeded() && !stopping()) pitDelay(kInventoryWaitMs);
    if (stopping()) return;
    mstmDRScanProgressReset();
    mssDatasetsScan(__pmdrDatasetValidate, type);
    g.ScanComplete = TRUE;
    while (!g.Cancelled.load() && !g.LocationSelected.load()) {
        if (g.ShutDown.load()) return;
        pitDelay(kChoiceWaitMs);
    }
    if (stopping()) return;
    datasetsSetAside(setAside);
    msTapeLocationObject chosen;
    {
        std::lock_guard lock(g.DSRestoreMutex);
        chosen = g.Location;
    }
    mssDatasetsRecover(&chosen);
}

void recoveredMark() {
    mssMediaLSRecoveredSetAll();
    mssMediaSetRecoveryTapesRemove();
    msMediaSetHandle set = mssMediaSetScan(nullptr);
    set->RecovereryTime = uint32_t(pidtTimeGet(nullptr));
    mssMediaSetWrite();
}

}  // namespace

void __pmdrJukeBoxesInventory() {
    mstmDRScanProgressReset();
    for (_msJBHandle j = mssJukeBoxScan(nullptr); j; j = mssJukeBoxScan(j)) {
        const int32_t handle = msjbJukeBoxOpen(j);
        TRY {
            msjbJukeBoxInventoryStart(handle, j, FALSE);
        } CATCH {
            msjbJukeBoxClose(handle, j);
            THROW_LAST;
        } END
        msjbJukeBoxClose(handle, j);
    }
}

void __pmdrCandidateOffer(__pmdrCandidate& active, __pmdrCandidate& offsite, _msJBHandle jukebox,
                          const KRmsOLMStruct& medium) {
    const uint16_t id = medium.Media.Id;
    __pmdrCandidate* c = nullptr;
    if (id >= 10000 && id <= 19999)
        c = &active;
    else if (id >= 20000 && id <= 29999)
        c = &offsite;
    if (!c || (c->Found && id <= c->Medium.Media.Id)) return;
    c->JukeBox = jukebox;
    c->Medium = medium;
    c->Found = true;
}

BOOLEAN __pmdrDatasetValidate(const msTapeLocationObject* location) {
    if (g.RecoveryType.load() == pmdrDatasetRecoveryTypeFast) {
        if (location->Time <= g.BestDataset.load()) return FALSE;
        g.BestDataset = location->Time;
        return TRUE;
    }
    try {
        std::lock_guard lock(g.DSRestoreMutex);
        std::vector<msTapeLocationObject>& all = g.DSLocationArray;
        const auto at = std::find_if(all.begin(), all.end(),
                                     [&](const msTapeLocationObject& l) { return l.Time < location->Time; });
        all.insert(at, *location);
    } catch (const std::bad_alloc&) {
        // Only this copy is dropped; the scan goes on.
        piciPrintf(nullptr, u"__pmdrDatasetValidate: Caught %x\n", 0u);
    }
    return FALSE;
}

void __pmdrDatasetsRestoreThread(void*) {
    g.ThreadRunning = TRUE;
    g.BestDataset = 0;
    bool setAside = false;
    bool told = false;
    KRpmdrDatasetRecoveryState end = pmdrNotRunningRestore;
    TRY {
        if (g.RecoveryType.load() == pmdrDatasetRecoveryTypeFast)
            fastRestore(setAside);
        else
            chosenRestore(setAside);
        const BOOLEAN restored = g.DatasetsRestored.load();
        // The files are in their places before anyone is told: a
        // successful end starts the modules that open them.
        if (setAside) {
            setAside = false;
            __pmdrDatasetsSetAsideEnd(restored);
        }
        piciPrintf(nullptr, u"__pmdrDatasetsRestoreThread: Finished with status of %d\n", restored ? 1 : 0);
        g.RecoveryWasRun = TRUE;
        told = true;
        if (g.CompleteFunc) g.CompleteFunc(restored, g.FuncArgs);
        if (restored) {
            recoveredMark();
            end = pmdrNotInDRMode;
        }
    } CATCH {
        piciPrintf(nullptr, u"__pmdrDatasetsRestoreThread caught %x\n", CATCH_CODE);
        // A whole copy in place stays; otherwise the files set aside return.
        if (setAside) __pmdrDatasetsSetAsideEnd(g.DatasetsRestored.load());
        g.RecoveryWasRun = TRUE;
        if (!told && g.CompleteFunc) g.CompleteFunc(FALSE, g.FuncArgs);
        end = pmdrNotRunningRestore;
    } END
    stateSet(end);
    g.ThreadRunning = FALSE;
    g.RestoreRunning = FALSE;
}

// The queue manager's side of the media database: one jukebox queue per
// library (and one for the tapes in no library), and the service of the
// jukebox actions, inventories, on the drive a queue service thread holds.
#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ms/jb/msjb.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/q/msq.h"
#include "service/ms/s/mss.h"
#include "service/ms/s/mss_internal.h"
#include "service/ti/ti.h"

namespace {

constexpr uint32_t kInventoryStopped = 0x9009275A;
constexpr uint32_t kStatusInventoried = 0x90092776;

bool mayGoOn(_msDevHandle d) {
    std::lock_guard access(d->HandleAccess);
    return d->RunMode != _msDevRunModeStopped && d->RunMode != _msDevRunModeShutDown &&
           !d->ResHandle->ReservationChange.load() && !d->ParentJB->ResHandle->ReservationChange.load();
}

void driveStop(_msDevHandle d) {
    std::lock_guard access(d->HandleAccess);
    if (d->RunMode != _msDevRunModeShutDown) d->RunMode = _msDevRunModeStopped;
}

// The first action of `eq` that the queue set offers.
msqJukeBoxActionHandle nextOf(msqJukeBoxQueueHandle set, msqElementQueueHandle eq, uint32_t* type, uint16_t* slot) {
    msqJukeBoxActionHandle a = msqJukeBoxActionNext(set, nullptr, type, slot);
    while (a && msqJukeBoxActionQueueGet(a) != eq) a = msqJukeBoxActionNext(set, a, type, slot);
    return a;
}

// The slot map is written every few minutes, the tape records as they
// change: after a crash a tape labelled since the map's last write, the
// media set's current tape as a rule, reads as a blank of no id, and its
// work would wait for the internal inventory and that inventory's long
// delay. So when a current tape of the set is in no slot the records name,
// each slot whose tape the records do not name is identified at once, as
// a slot an operator changed is (the media-services mutex held).
void unnamedSlotsIdentify(_msMigrationHandle g) {
    if (msDRModeGet() || !g->MediaSetList) return;
    const msMediaSetHandle set = mssMediaSetScan(nullptr);
    const auto lost = [&](uint16_t tape) { return tape != msTapeIdNone && !mssOLMJukeBoxFind(g, tape); };
    if (!lost(set->CurActive) && !lost(set->CurOffsite)) return;
    for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j))
        for (_msOLMHandle o = msmsOLMScan(j, nullptr); o; o = msmsOLMScan(j, o)) {
            const KRmsMediaStruct& m = o->Public.Media;
            if (o->Public.Inventoried || o->Public.State != msOLMStateInSlot || m.DataType == msMediaDataTypeEmpty ||
                m.Id != msTapeIdNone)
                continue;
            msqJukeBoxActionAdd(msqJukeBoxQueueCreate(j->Public.Name, j), msqQueueTypeUserInventory,
                                uint16_t(o->Public.HomeSlotNumber), nullptr, 0, nullptr);
        }
}

}  // namespace

void mssQMInitialize() {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    msqJukeBoxQueueCreate(u"No jukebox", nullptr);
    for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j))
        msqJukeBoxQueueCreate(j->Public.Name, j);
    unnamedSlotsIdentify(g);
}

void mssQMDeinitialize() {}

void mssQMDSSRecoveryAction(_msJBHandle, _msDevHandle, uint32_t*) {}

void _mssQMJukeBoxServiceFunc(msqJukeBoxQueueHandle set, _msDevHandle d, msqElementQueueHandle eq) {
    _msMigrationHandle g = msGlobalGet();
    if (g->ShutDown.load()) return;
    _msJBHandle j = d->ParentJB;
    msqJukeBoxActionHandle a = nullptr;
    TRY {
        uint32_t type = 0;
        uint16_t slot = 0;
        if (mayGoOn(d)) {
            mss::driveServe(d, nullptr);
            a = nextOf(set, eq, &type, &slot);
        }
        while (!g->ShutDown.load() && a) {
            msqJukeBoxActionServiceSet(a, TRUE);
            uint32_t result = 0;
            if (type == msqQueueTypeDSSRecovery) {
                mssQMDSSRecoveryAction(j, d, &result);
            } else {
                _msjbMediaInventory(j, d, slot, &result);
                if (slot == 0xFFFF && !mssInventoryNeeded()) tiLibraryStatusNotify(&j->Public, kStatusInventoried);
            }
            if (result != kInventoryStopped)
                msqJukeBoxActionComplete(a, result);
            else
                msqJukeBoxActionServiceSet(a, FALSE);  // still queued: the next drive starts it again
            a = nullptr;
            if (!mayGoOn(d)) break;
            a = nextOf(set, eq, &type, &slot);
        }
        mss::driveRelease(d);
    } CATCH {
        gseaErrorStringPrint(u"_mssQMJukeBoxServiceFunc", CATCH_CODE, nullptr, g->ErrorScreen);
        if (a) msqJukeBoxActionComplete(a, CATCH_CODE);
        mss::driveRelease(d);
        driveStop(d);
    } END
}

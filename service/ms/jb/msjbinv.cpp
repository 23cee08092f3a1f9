// Identifying the tapes of a library: one tape loaded, read and put back,
// and the inventory of one slot or of all of them on a drive the caller
// holds.
#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ec/sm/ecsm.h"
#include "service/ms/jb/msjb.h"
#include "service/ms/jb/msjb_internal.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/s/mss.h"
#include "service/ms/tm/mstm.h"
#include "service/ti/ti.h"

namespace {

constexpr uint32_t kIdentifyTries = 10;
constexpr uint32_t kStatusTapeMoved = 0x90092707;     // an active tape is not where it was recorded
constexpr uint32_t kStatusLoadCount = 0x90092767;     // a data tape reached the library's load count
constexpr uint32_t kInventoryStopped = 0x9009275A;    // the drive was wanted elsewhere
constexpr uint32_t kNoticeIdentifying = 0x90092771;
constexpr uint32_t kNoticeIdentified = 0x90092777;
constexpr uint32_t kErrorLoadRetry = 0x90092705;

// A waiting change on the library counts as much as one on the drive, because either means that
// somebody else wants the hardware.
bool changeWaiting(_msDevHandle d) {
    return d->ResHandle->ReservationChange.load() || d->ParentJB->ResHandle->ReservationChange.load();
}

// Takes HandleAccess itself and is asked between tapes and during the wait for a slot, so a tape
// already being identified is finished first.
bool driveStopped(_msDevHandle d) {
    std::lock_guard access(d->HandleAccess);
    return d->RunMode == _msDevRunModeStopped || d->RunMode == _msDevRunModeShutDown || changeWaiting(d);
}

// Runs while an identification error is being handled, so a failing unload must not throw a second
// error over it.
void unloadQuietly(_msDevHandle d) {
    TRY {
        _msmsDeviceUnloadMedia(d);
    } CATCH {
    } END
}

}  // namespace

void __msjbTapeIdentify(_msDevHandle d, _msOLMHandle m, BOOLEAN unload) {
    // In disaster-recovery mode the tape's record is neither refreshed nor written back here.
    const bool dr = msDRModeGet();
    // What the slot recorded is kept before the load, because identification overwrites it and
    // both later comparisons need the old values.
    const uint16_t tape = m->Public.Media.Id;
    const uint32_t type = m->Public.Media.DataType;
    const bool wasInventoried = m->Public.Inventoried;
    _msjbCleaningTapeLoad(d->ParentJB, d);
    for (uint32_t tries = 0; tries < kIdentifyTries; ++tries) {
        // Only the retry error earns a second load, after an unload; if that load fails too, its
        // error goes to the caller.
        TRY {
            _msmsDeviceLoadMedia(d, m);
        } CATCH {
            if (CATCH_CODE != kErrorLoadRetry) THROW_LAST;
            _msmsDeviceUnloadMedia(d);
            _msmsDeviceLoadMedia(d, m);
        } END
        TRY {
            _msmsDeviceIdentifyMedia(d);
        } CATCH {
            unloadQuietly(d);
            THROW_LAST;
        } END
        if (!dr) mssOLMMediaRefresh(m);
        // A slot not yet inventoried has no trusted record to confirm, so one pass is enough. An
        // inventoried one is read again until type and id both match or the tries run out.
        if ((m->Public.Media.DataType == type && m->Public.Media.Id == tape) || !wasInventoried) break;
    }
    // Stands after the loop, so three tries still count as one load.
    m->Public.Media.LoadCount += 1;
    if (unload) {
        if (!dr) mssOLMMediaWrite(m, FALSE);
        _msmsDeviceUnloadMedia(d);
    }
    // Example: tape 7 was recorded as active and a blank is found, so the move is reported with
    // the slot and the old id 7. A changed tape of another type skips the report but still gets
    // the label flag.
    if (m->Public.Media.DataType != type || m->Public.Media.Id != tape) {
        if (type == msMediaDataTypeActive) {
            gseaAttachNumber(KRgseaSlotNumber, m->Public.HomeSlotNumber);
            gseaAttachNumber(KRgseaTapeId, tape);
            msjb::attachJukeBox(m->ParentJB);
            ecsmStatusSet(nullptr, kStatusTapeMoved, TRUE);
        }
        m->Public.Media.NewLabelNeeded = TRUE;
        // The write before the unload came too early to hold the label flag, hence this second
        // one.
        if (!dr) mssOLMMediaWrite(m, FALSE);
    }
    _msmsOLMPublicCopy(m);
}

// Leaves the drive's run mode at running; the caller sets it back, as inventoryAll does.
void _msjbMediaInventory(_msJBHandle j, _msDevHandle d, uint16_t slot, uint32_t* result) {
    _msMigrationHandle g = msGlobalGet();
    const bool dr = msDRModeGet();
    {
        std::lock_guard access(d->HandleAccess);
        // The test is spelled out because driveStopped would take HandleAccess, which is already
        // held here.
        if (d->RunMode != _msDevRunModeStopped && d->RunMode != _msDevRunModeShutDown && !changeWaiting(d))
            d->RunMode = _msDevRunModeRunning;
    }
    *result = 0;
    for (_msOLMHandle m = msmsOLMScan(j, nullptr); m; m = msmsOLMScan(j, m)) {
        if (g->CancelDatasetRecovery.load()) break;
        if (driveStopped(d)) {
            *result = kInventoryStopped;
            break;
        }
        const uint32_t type = m->Public.Media.DataType;
        // Settled without a load, and ahead of the slot filter, so a one-slot inventory marks
        // these slots too.
        if (type == msMediaDataTypeCleaning || type == msMediaDataTypeEmpty) {
            m->Public.Inventoried = TRUE;
            if (dr && type == msMediaDataTypeEmpty) {
                g->InventoriedSlots += 1;
                tiDRScanProgressNotify(g->InventoriedSlots, g->TotalSlots);
            }
            continue;
        }
        if (slot != 0xFFFF && m->Public.HomeSlotNumber != slot) continue;
        // The wait ends too when the drive is wanted elsewhere.
        if (!msjb::olmReserve(m, _msResTypeBasic, u"_msjbMediaInventory: Waiting for OLM in slot %u -  %lu seconds\n",
                              [&] { return m->Public.Inventoried != FALSE || driveStopped(d); }))
            continue;
        // Looked at again under the reservation, since the tape may have been identified before it
        // was granted.
        if (!m->Public.Inventoried) {
            tiInventoryAlertNotify(kNoticeIdentifying);
            // A hardware or SDI error ends the whole inventory, an empty slot counts as
            // inventoried, and any other error skips just this tape.
            uint32_t failure = 0;
            TRY {
                __msjbTapeIdentify(d, m, TRUE);
            } CATCH {
                failure = CATCH_CODE;
                if (failure == msErrorHardware || failure == msErrorSDI) {
                    // The slot must be given back before the error leaves, as the caller knows
                    // nothing of this reservation.
                    _msObjectRelease(m->ResHandle);
                    THROW_LAST;
                }
            } END
            if (failure == msErrorSlotEmpty) {
                m->Public.Inventoried = TRUE;
            } else if (failure != 0) {
                _msObjectRelease(m->ResHandle);
                continue;
            }
            const KRmsMediaStruct& media = m->Public.Media;
            const bool data = media.DataType != msMediaDataTypeBlank && media.DataType != msMediaDataTypeCleaning &&
                              media.DataType != msMediaDataTypeUnknown &&
                              media.DataType != msMediaDataTypeOtherVendor;
            // The load just made is already counted: with a limit of 500, a tape that came in at
            // 499 is reported now, and again at each later identification.
            if (data && media.LoadCount >= j->LoadCount) {
                msjb::attachJukeBox(j);
                gseaAttachNumber(KRgseaTapeId, media.Id);
                ecsmStatusSet(nullptr, kStatusLoadCount, TRUE);
                j->Public.UserActionNeeded = TRUE;
            }
            _msObjectRelease(m->ResHandle);
            tiInventoryAlertNotify(kNoticeIdentified);
        } else {
            _msObjectRelease(m->ResHandle);
        }
        if (dr) {
            g->InventoriedSlots += 1;
            tiDRScanProgressNotify(g->InventoriedSlots, g->TotalSlots);
        }
    }
    // Also reached after a cancel or a stop; only a thrown error skips it.
    if (!dr) mstmFreeTapesCheck();
}

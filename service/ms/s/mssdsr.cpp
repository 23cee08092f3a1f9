// The server's own datasets brought back from tape in disaster recovery:
// a drive taken for the work, the tape loaded, the access engine left to
// find or recover the datasets, and every stage told to administrators.
#include "base/gs/gsea.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ms/ae/msae.h"
#include "service/ms/jb/msjb.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/s/mss.h"
#include "service/ms/s/mss_internal.h"
#include "service/ms/tm/mstm.h"
#include "service/ti/ti.h"

namespace {

// Between two looks for a free drive or its reservation.
constexpr uint32_t kPollMs = 1000;

void stage(_msMigrationHandle g, uint32_t s) {
    g->Stage = s;
    tiDRTapeProgressNotify(g->RestoreTape, s);
}

void slotDone(_msMigrationHandle g) {
    g->InventoriedSlots += 1;
    tiDRScanProgressNotify(g->InventoriedSlots, g->TotalSlots);
}

void shutDownCheck(_msMigrationHandle g) {
    if (g->ShutDown.load()) THROW(msErrorNotInitialized);
}

// A drive of one library held for dataset work from a datasets thread;
// given back when the holder ends, on every path.
class DatasetDrive {
public:
    DatasetDrive() = default;
    DatasetDrive(const DatasetDrive&) = delete;
    DatasetDrive& operator=(const DatasetDrive&) = delete;
    ~DatasetDrive() { giveBack(); }

    // The library's first free drive, or false when it has none (or it
    // was taken by someone else between the look and the reservation).
    bool take(_msJBHandle jukebox) {
        _msMigrationHandle g = msGlobalGet();
        _msDevHandle d = mssJukeBoxFreeDeviceGet(jukebox);
        if (!d) return false;
        while (!_msObjectReserve(d->ResHandle, _msResTypeUserAction, TRUE)) {
            shutDownCheck(g);
            pitDelay(kPollMs);
        }
        bool reserved = false;
        TRY {
            std::lock_guard access(d->HandleAccess);
            if (d->Status == _msDevStatusFree) {
                _msmsDeviceReserve(d);
                reserved = true;
            }
        } CATCH {
            _msObjectRelease(d->ResHandle);
            THROW_LAST;
        } END
        if (!reserved) {
            _msObjectRelease(d->ResHandle);
            return false;
        }
        drive_ = d;
        mss::driveServe(d, nullptr);
        return true;
    }

    // Waits, a look a second, until the library has a free drive; media
    // services shutting down end the wait (0x90092745).
    void wait(_msJBHandle jukebox) {
        _msMigrationHandle g = msGlobalGet();
        for (;;) {
            shutDownCheck(g);
            if (take(jukebox)) return;
            pitDelay(kPollMs);
        }
    }

    void load(_msOLMHandle olm) { _msmsDeviceLoadMedia(drive_, olm); }
    void unload() { _msmsDeviceUnloadMedia(drive_); }

    void giveBack() {
        _msDevHandle d = drive_;
        if (!d) return;
        drive_ = nullptr;
        mss::driveRelease(d);
        TRY {
            std::lock_guard access(d->HandleAccess);
            if (d->Status == _msDevStatusReserved) _msmsDeviceRelease(d);
            if (d->RunMode != _msDevRunModeShutDown) d->RunMode = _msDevRunModeIdle;
        } CATCH {
            gseaErrorStringPrint(u"_msmsDeviceRelease threw giving a datasets drive back", CATCH_CODE, nullptr,
                                 msGlobalGet()->ErrorScreen);
        } END
        _msObjectRelease(d->ResHandle);
    }

    _msDevHandle get() const { return drive_; }

private:
    _msDevHandle drive_ = nullptr;
};

}  // namespace

void mssDatasetsRestore(_msJBHandle jukebox, const KRmsOLMStruct* snapshot, msDatasetValidationFunc validate) {
    _msMigrationHandle g = msGlobalGet();
    _msOLMHandle olm = msjbOLMValidate(snapshot ? snapshot->ObjectId : 0);
    g->CancelDatasetRecovery.store(FALSE);
    g->RestoreTape = olm->Public.Media.Id;
    stage(g, msDatasetsRestoreStageLoadingTape);
    DatasetDrive drive;
    drive.wait(jukebox);
    ms::infoPrint(0, u"Restoring datasets at end of tape %lu\n", uint32_t(olm->Public.Media.Id));
    drive.load(olm);
    stage(g, msDatasetsRestoreStageSeekingToDataset);
    _msaeDSSScan(drive.get(), FALSE, validate);
    stage(g, msDatasetsRestoreStageUnloadingTape);
    drive.unload();
    stage(g, msDatasetsRestoreStageComplete);
    ms::infoPrint(0, u"Completed restore of datasets.\n");
}

void mssDatasetsRecover(const msTapeLocationObject* point) {
    _msMigrationHandle g = msGlobalGet();
    g->RestoreTape = point->TapeId;
    stage(g, msDatasetsRestoreStageLoadingTape);
    g->CancelDatasetRecovery.store(FALSE);
    bool recovered = false;
    for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j && !recovered; j = msmsJukeBoxScan(g, j)) {
        for (_msOLMHandle o = msmsOLMScan(j, nullptr); o && !recovered; o = msmsOLMScan(j, o)) {
            if (g->CancelDatasetRecovery.load()) return;
            const KRmsMediaStruct& media = o->Public.Media;
            // The same id on another tape (another creation time) is not it.
            if (media.Id != point->TapeId || uint32_t(media.CreationDateTime) != uint32_t(point->TapeCreate))
                continue;
            DatasetDrive drive;
            drive.wait(j);
            drive.load(o);
            const pidtTime when = point->Time;
            ms::infoPrint(0, u"Recovering datasets from tape %u from %s", uint32_t(point->TapeId), pidtCTimeGet(&when));
            stage(g, msDatasetsRestoreStageSeekingToDataset);
            TRY {
                _msaeDSSRecovery(drive.get(), point);
                recovered = true;
                ms::infoPrint(0, u"Recovered datasets from tape %u for set time = %s\n", uint32_t(point->TapeId),
                              pidtCTimeGet(&when));
            } CATCH {
                ms::errorPrint(u"Caught error %x recovering datasets, going on to the next\n", CATCH_CODE);
            } END
            stage(g, msDatasetsRestoreStageUnloadingTape);
            drive.unload();
            drive.giveBack();
            stage(g, msDatasetsRestoreStageComplete);
        }
    }
}

void mssDatasetsScan(msDatasetValidationFunc validate, uint32_t mode) {
    _msMigrationHandle g = msGlobalGet();
    const BOOLEAN exhaustive = mode == 3 ? TRUE : FALSE;
    g->CancelDatasetRecovery.store(FALSE);
    for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j && !g->CancelDatasetRecovery.load();
         j = msmsJukeBoxScan(g, j)) {
        DatasetDrive drive;
        if (!drive.take(j)) {
            ms::errorPrintAlways(u"There were no available devices for a dataset recovery\n");
            THROW(msErrorDeviceNotFree);
        }
        for (_msOLMHandle o = msmsOLMScan(j, nullptr); o && !g->CancelDatasetRecovery.load(); o = msmsOLMScan(j, o)) {
            if (o->Public.Media.DataType == msMediaDataTypeEmpty) {
                slotDone(g);
                continue;
            }
            ms::infoPrint(0, u"Scanning datasets for tape in slot%u\n", o->Public.HomeSlotNumber);
            drive.load(o);
            // The read engine tells the stage of a recovery with this tape.
            g->RestoreTape = o->Public.Media.Id;
            _msaeDSSScan(drive.get(), exhaustive, validate);
            drive.unload();
            slotDone(g);
            ms::infoPrint(0, u"Completed scan of datasets for tape %u\n", uint32_t(o->Public.Media.Id));
        }
    }
}

void mssDatasetsRestoreCancelSet() { msGlobalGet()->CancelDatasetRecovery.store(TRUE); }

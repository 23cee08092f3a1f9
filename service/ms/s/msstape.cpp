// New tapes: a free tape chosen for an undefined-tape queue is checked in
// a drive, labelled as the next active or offsite tape and recorded, with
// the media set and the offsite rotation bins, in one catalog transaction;
// and a tape that cannot be written any more leaves the media set.
#include <cstring>

#include "base/pi/pit.h"
#include "service/ec/sm/ecsm.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/q/msq.h"
#include "service/ms/s/mss_internal.h"
#include "service/ms/tm/mstm.h"
#include "service/vm/vm.h"

using namespace mss;

namespace {

// The wait between two attempts to reserve the chosen tape.
constexpr uint32_t kRetryMs = 1000;

// Never returns, so callers need no exit after it. checkInDrive knows the error code and does not
// log it a second time.
[[noreturn]] void taken() {
    ms::errorPrintAlways(u"Reserved OLM was taken in __mssDSSITapeCreate\n");
    THROW(msErrorOLMTaken);
}

// Step 3: the tape in the drive, identified and checked again.
void checkInDrive(_msDevHandle drive, _msOLMHandle olm) {
    // The caller must already hold the reservation on olm. It stays held on success and is
    // released here on failure.
    bool loaded = false;
    TRY {
        _msmsDeviceLoadMedia(drive, olm);
        loaded = true;
        _msmsDeviceIdentifyMedia(drive);
        mssOLMMediaRefresh(olm);
        if (!_mssDSSITapeCheckOverwrite(olm)) {
            // Unloaded before the throw, with loaded cleared, so that the handler below does not
            // unload a second time.
            _msmsDeviceUnloadMedia(drive);
            loaded = false;
            taken();
        }
    } CATCH {
        const uint32_t code = CATCH_CODE;
        if (loaded) {
            // A failed unload is swallowed so that the reservation is still released.
            TRY {
                _msmsDeviceUnloadMedia(drive);
            } CATCH {
            } END
        }
        if (code != msErrorOLMTaken) ms::errorPrintAlways(u"_mssDSSITapeCreate caught %x while checking the tape\n", code);
        _msObjectRelease(olm->ResHandle);
        THROW_LAST;
    } END
}

}  // namespace

void __mssDSSITapeCreate(_msDevHandle drive, _msOLMHandle olm, uint32_t, uint32_t operation, uint16_t* tape) {
    _msMigrationHandle g = msGlobalGet();
    *tape = msTapeIdNone;
    while (!_msObjectReserve(olm->ResHandle, _msResTypeQueueService, TRUE)) {
        // While waiting, an inventoried tape that may no longer be overwritten ends the wait;
        // otherwise the reservation is tried again.
        if (olm->Public.Inventoried && !_mssDSSITapeCheckOverwrite(olm)) taken();
        pitDelay(kRetryMs);
    }
    // The check is repeated with the tape in the drive, now that the reservation is held.
    checkInDrive(drive, olm);

    // A real copy, because m below refers to the same media data and overwrites it. A failure
    // while labelling puts this copy back.
    const KRmsMediaStruct saved = olm->Public.Media;
    KRmsMediaStruct& m = olm->Public.Media;
    ms::infoPrint(1, u"About to overwrite tape %lu with type %u from slot %u\n", m.Id, m.DataType,
                  olm->Public.HomeSlotNumber);
    const bool offsite = mssOperationOffsite(operation);
    const uint32_t type = offsite ? msMediaDataTypeOffsite : msMediaDataTypeActive;
    // Taken from the old data before m.Id changes. Only a tape that was expired has an old record
    // to delete later.
    const uint16_t expired = saved.DataType == msMediaDataTypeExpired ? saved.Id : msTapeIdNone;
    // Id, type and times are filled in before the label is built from them and written. An odd
    // creation time is raised to the next even one, so 1001 becomes 1002.
    TRY {
        msMediaSetHandle set = mssMediaSetScan(nullptr);
        m.Id = mssTapeIdTake(set, type);
        m.DataType = type;
        olm->MediaNumber = 1;
        int32_t created = mss::now();
        if (created & 1) ++created;
        m.CreationDateTime = uint32_t(created);
        m.KBytesWritten = 0;
        m.ReUseDateTime = 0;
        m.LastWriteDateTime = m.LastUsedDateTime = m.CreationDateTime;
        mssMediaLabelBuild(&m, olm->MediaName, TRUE);
        if (olm->Public.State != msOLMStateInDrive) _msmsDeviceLoadMedia(drive, olm);
        _msmsDeviceCreateMedia(drive, olm);
    } CATCH {
        olm->Public.Media = saved;
        _msObjectRelease(olm->ResHandle);
        THROW_LAST;
    } END

    msDatasetActionBegin(g, nullptr);
    // Taken inside the dataset action and released before it, on success and on failure alike.
    msMutexWait(g);
    ms::infoPrint(0, u"Created tape %s in __mssDSSITapeCreate\n", ms::fieldText(olm->MediaName, std::size(olm->MediaName)));
    uint32_t token = 0;
    // Tells the handler whether there is a catalog transaction to end.
    bool began = false;
    TRY {
        msMediaSetHandle set = mssMediaSetScan(nullptr);
        *tape = m.Id;
        std::memcpy(m.LabelName, olm->MediaName, sizeof m.LabelName);
        m.WriteError = msMediaWriteErrorNone;
        olm->Public.RemoveStatus = mssMediaRemoveStatusGet(&m);
        m.LastUsedDateTime = uint32_t(mss::now());
        m.NewLabelNeeded = TRUE;
        m.MediaSetId = set->MediaSetId;
        token = vmCatalogTransactionBegin();
        began = true;
        _mssDSSIMediaRecordAdd(&m);
        if (expired != msTapeIdNone) {
            // The new and the expired tape ids are attached before the status is set. The old
            // record is then deleted in the same transaction that added the new one.
            gseaAttachNumber(KRgseaLineNumber, 1667);
            gseaAttachText(KRgseaModuleName, u"ms\\s\\mssmedia");
            gseaAttachNumber(KRgseaTapeId, m.Id);
            gseaAttachNumber(KRgseaExpiredTapeId, expired);
            ecsmStatusSet(nullptr, msStatusTapeOverwritten, FALSE);
            mssMediaDelete(expired);
        }
        mssTapeIdAdvance(set, type);
        if (offsite) {
            // The media set is written before the tape joins the offsite rotation bins.
            set->CurOffsite = m.Id;
            ++set->OffsitesSinceLastCompact;
            mssMediaSetWrite();
            // Zeroed so that the fields used by compaction points stay 0. The media record was
            // added earlier, so mssRotBinElementAdd can read its last write time and set its bin
            // bits.
            KRmsRotationBinElementStruct e{};
            e.Type = msRotBinEltTypeTape;
            e.TapeId = m.Id;
            mssRotBinElementAdd(msRotBinTapeTypeOffsite, m.Id, &e);
        } else {
            // An active tape gets no rotation bin element at this point.
            set->CurActive = m.Id;
            mssMediaSetActiveTapeAdd(m.Id);
        }
        vmCatalogTransactionEnd(token);
    } CATCH {
        if (began) vmCatalogTransactionEnd(token);
        msMutexSignal(g);
        msDatasetActionEnd(g);
        _msObjectRelease(olm->ResHandle);
        THROW_LAST;
    } END
    _msObjectRelease(olm->ResHandle);
    msMutexSignal(g);
    msDatasetActionEnd(g);
    // Called only after success, with the reservation, the mutex and the dataset action all
    // released.
    mstmFreeTapesCheck();
}

void _mssDSSITapeMarkUnwriteable(uint16_t tape, uint32_t code) {
    _msMigrationHandle g = msGlobalGet();
    {
        // The mutex covers only the media set; it is released before the media record is opened
        // below.
        msMutexGuard lock(g);
        msMediaSetHandle set = mssMediaSetScan(nullptr);
        if (set->CurActive == tape) {
            ms::infoPrint(0, u"Active tape for media set %d has been set to undefined\n", set->MediaSetId);
            // Done while the tape is still the active one, before CurActive is cleared.
            mssMediaSetTapeDensitySet(tape);
            set->CurActive = msTapeIdNone;
            mssMediaSetWrite();
        }
        // Tested apart from the active tape, so either role is cleared on its own. A tape in
        // neither role still gets its write error below.
        if (set->CurOffsite == tape) {
            ms::infoPrint(0, u"Offsite tape for media set %d has been set to undefined\n", set->MediaSetId);
            set->CurOffsite = msTapeIdNone;
            mssMediaSetWrite();
        }
    }
    // Codes other than the two flags are stored as an unknown write error.
    const uint32_t why = code == msErrorIoFlag           ? msMediaWriteErrorTransfer
                         : code == msErrorEndOfMediumFlag ? msMediaWriteErrorEOM
                                                          : msMediaWriteErrorUnknown;
    named(u"_mssDSSITapeMarkUnwriteable", [&] {
        DatasetAction action(g);
        Dataset d(kMedia);
        mediaChange(d.get(), tape, [&](KRmsMediaStruct& m) {
            m.WriteError = why;
            return true;
        });
    });
}

// Reservations, the dataset-action guard and the translation of
// storage-device results.
#include <mutex>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ms/jb/msjb.h"
#include "service/ms/ms/ms.h"
#include "service/ms/ms/ms_internal.h"

_msReservation _msReservationCreate() { return new _msReservationInfoStruct(); }

void _msReservationDestroy(_msReservation reservation) { delete reservation; }

// Grants at once when the object is free, or when holder and request are both shared and nobody
// waits. Otherwise the request is refused or sleeps until the release. A lower type value is the
// stronger one. TRUE must be paired with _msObjectRelease.
BOOLEAN _msObjectReserve(_msReservation r, _msResType type, BOOLEAN exclusive) {
    std::unique_lock lock(r->Access);
    // Tells the requests apart: a sleeper later compares its own ticket with Owner to learn
    // whether it is still the designated one.
    const uint32_t ticket = ++r->ServiceNumber;
    const bool waiter = r->WaitingType != _msResTypeNone;
    const uint32_t compare = waiter ? r->WaitingType : r->OwnerType;
    // A shared request does not join the shared holders while someone waits; otherwise a stream of
    // them could keep the waiter out.
    if (r->Owned == 0 || (!r->Exclusive && !exclusive && !waiter)) {
        ++r->Owned;
        r->Owner = ticket;
        r->OwnerType = type;
        r->Exclusive = exclusive;
        return TRUE;
    }
    // With a holder of type 3 and no waiter, a request of type 3 may wait and one of type 4 is
    // refused. Once a type 3 waits, another 3 is refused too, but a 2 takes its place.
    if (type > compare || (type == compare && waiter)) return FALSE;
    // The designated waiter: the holder sees ReservationChange and gives
    // the object up; a stronger request may still replace this one.
    ++r->WaitingForRelease;
    // Owner names the designated waiter from here on, although the holder still has the object.
    // That does the holder no harm, since _msObjectRelease goes by the Owned count and not by the
    // ticket.
    r->Owner = ticket;
    r->WaitingType = type;
    r->ReservationChange.store(TRUE);
    // The mutex has to be free during the sleep, because _msObjectRelease needs it to wake the
    // waiters.
    lock.unlock();
    r->WaitSem.acquire();
    lock.lock();
    // A later request has put its ticket in Owner, so this one lost its place and gets nothing.
    if (r->Owner != ticket) return FALSE;
    ++r->Owned;
    r->ReservationChange.store(FALSE);
    r->OwnerType = type;
    r->Exclusive = exclusive;
    if (r->WaitingForRelease == 0) r->WaitingType = _msResTypeNone;
    return TRUE;
}

void _msObjectRelease(_msReservation r) {
    std::lock_guard lock(r->Access);
    if (r->Owned == 0) return;
    // With several shared holders only the last release goes on; the earlier ones just lower the
    // count.
    if (--r->Owned != 0) return;
    if (r->WaitingForRelease) {
        // Every waiter wakes; only the designated one wins.
        for (; r->WaitingForRelease; --r->WaitingForRelease) r->WaitSem.release();
        // The type, exclusive and change fields are left for the winner, which sets them when it
        // wakes.
        return;
    }
    r->ReservationChange.store(FALSE);
    r->OwnerType = _msResTypeNone;
    r->WaitingType = _msResTypeNone;
    r->Exclusive = FALSE;
}

// Waits as long as the datasets are protected, then counts the action. TRUE must be paired with
// msDatasetActionEnd. FALSE comes only for the drive named in ProtectDevice; nothing was counted
// then, so the end must not be called. A null drive simply waits.
BOOLEAN msDatasetActionBegin(_msMigrationHandle state, _msDeviceStruct* drive) {
    while (true) {
        {
            msMutexGuard lock(state);
            if (!state->DatasetsProtect) {
                ++state->DatasetActions;
                return TRUE;
            }
            if (drive && drive == state->ProtectDevice) return FALSE;
        }
        // Sleeps outside the inner block, with the mutex released, so that another thread can take
        // it and clear DatasetsProtect.
        pitDelay(10);
    }
}

void msDatasetActionEnd(_msMigrationHandle state) {
    msMutexGuard lock(state);
    // An end without a begin is reported and dropped, which keeps the count from passing below 0.
    if (state->DatasetActions == 0) {
        ms::errorPrint(u"DatasetActions was attemtped to be set less than 0. Allowed to continue\n");
        return;
    }
    --state->DatasetActions;
}

namespace {

struct SDIRow {
    uint32_t result;
    uint32_t code;
    bool tapeId;  // attach the drive's tape id
    bool raise;
    bool thrown;
};

// The translation table; 0xFFFCFFEC and 0xFFFCFFF5 to 0xFFFCFFF7 depend on
// the flag or the drive and are decided in msSDIErrorMap.
constexpr SDIRow kRows[] = {
    {0xFFFCFFBB, msErrorSDIBusy, false, true, false},
    {0xFFFCFFC1, msErrorHardware, false, false, false},
    {0xFFFCFFE5, msErrorHardware, false, false, false},
    {0xFFFCFFC5, msErrorWriteProtect, false, false, false},
    {0xFFFCFFDD, msErrorWriteProtect, false, false, false},
    {0xFFFCFFC9, msErrorMediaRemoved, true, true, false},
    {0xFFFCFFD4, msErrorMediaFormat, false, true, false},
    {0xFFFCFFD7, msErrorSeek, false, false, false},
    {0xFFFCFFD8, msErrorSeek, false, false, false},
    {0xFFFCFFDA, msErrorNoChanger, false, true, true},
    {0xFFFCFFE7, msErrorSetMark, false, false, false},
    {0xFFFCFFE8, msErrorFileMark, false, false, false},
    {0xFFFCFFEB, msErrorNoOLM, false, false, false},
    {0xFFFCFFF9, msErrorDeviceNotFree, false, true, false},
    {0xFFFCFFFB, msErrorSDIFirstNotReserved, false, false, false},
};

// Needs a drive with a medium in it; msSDIErrorMap tests hasMedium before each call.
uint16_t driveTapeId(const _msDeviceStruct* drive) { return drive->MediaInfo->Public.Media.Id; }

}  // namespace

// Only results of the form 0xFFFCxxxx are translated. Zero and anything else, 0x90092742 for
// instance, come back unchanged and attach nothing.
uint32_t msSDIErrorMap(uint32_t result, BOOLEAN flag, _msDeviceStruct* drive) {
    if (result == 0 || (result & 0xFFFF0000) != 0xFFFC0000) return result;
    gseaAttachNumber(KRgseaSMSError, result);
    const bool hasMedium = drive && drive->MediaInfo;
    // The outcome for a result no branch or row knows: msErrorSDI, raised, with the tape id
    // attached if there is a medium.
    SDIRow row{result, msErrorSDI, true, true, false};
    if (result == 0xFFFCFFEC) {
        row = {result, msErrorIoTapeId, true, false, false};
        // The flag takes precedence over the missing tape id. Without a drive or a medium the id
        // cannot be tested, and msErrorIoTapeId stays.
        if (flag)
            row = {result, msErrorIoFlag, false, false, false};
        else if (hasMedium && driveTapeId(drive) == 0xFFFF)
            row = {result, msErrorIoNoTapeId, false, false, false};
    } else if (result == 0xFFFCFFF6 || result == 0xFFFCFFF7) {
        row = {result, flag ? msErrorEndOfMediumFlag : msErrorEndOfMedium, false, false, false};
    } else if (result == 0xFFFCFFF5) {
        row = {result, msErrorHardware, false, true, true};
        if (drive) {
            // The other drives of the library stop for the operator; the
            // caller holds this one and gives it up as it unwinds.
            if (!msDRModeGet()) _msjbJukeBoxPauseAllDevices(drive->ParentJB, drive);
            gseaAttachText(KRgseaJukeBoxName,
                           ms::fieldText(drive->ParentJB->Public.Name, std::size(drive->ParentJB->Public.Name)));
        }
    } else {
        for (const SDIRow& r : kRows)
            if (r.result == result) row = r;
    }
    // The attachment comes before the raise and the throw so that it is already in place for both.
    if (row.tapeId && hasMedium) gseaAttachNumber(KRgseaTapeId, driveTapeId(drive));
    if (row.raise) ms::statusRaise(row.code, 1314, u"ms\\ms", true);
    // Set for 0xFFFCFFDA and 0xFFFCFFF5 only: callers get these two as an exception, not as a
    // return value.
    if (row.thrown) THROW(row.code);
    return row.code;
}

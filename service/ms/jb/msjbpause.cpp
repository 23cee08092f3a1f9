// A jukebox paused after a hardware failure, and the checks of the
// jukebox and on-line medium identities that consoles hand back.
#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "service/ec/sm/ecsm.h"
#include "service/ms/jb/msjb.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ti/ti.h"

// Takes a failed jukebox out of service and turns object ids into records. Paused is set first, so
// a repeated call returns at once; then each reserved drive except `skip` is wrested from its
// holder, the inventory is cleared and the pause is reported. Errors of facility 0x009, such as
// 0x9009270D, end the work quietly, while others are thrown on.
void _msjbJukeBoxPauseAllDevices(_msJBHandle jukebox, _msDevHandle skip) {
    if (jukebox->Public.Paused || msDRModeGet()) return;
    TRY {
        jukebox->Public.Paused = TRUE;
        for (_msDevHandle drive = msmsDeviceScan(jukebox, nullptr); drive; drive = msmsDeviceScan(jukebox, drive)) {
            // With a null `skip` no drive is left out.
            if (drive == skip) continue;
            ms::infoPrint(1, u"_msjbJukeBoxPauseAllDevices: Dev = %x Status = %d\n", drive->hDevice, drive->Status);
            if (drive->Status != _msDevStatusReserved) continue;
            // A stronger request makes the drive's service thread give it
            // up; it is handed back at once.
            ms::infoPrint(1, u"_msjbJukeBoxPauseAllDevices: Calling _msObjectReserve\n");
            // A refusal, or a stronger request such as a shutdown, gives FALSE; the loop has no
            // limit on its retries.
            while (!_msObjectReserve(drive->ResHandle, _msResTypeErrorCondition, TRUE))
                ms::infoPrint(1, u"_msjbJukeBoxPauseAllDevices: Failed the reservation, retrying\n");
            _msObjectRelease(drive->ResHandle);
            ms::infoPrint(1, u"_msjbJukeBoxPauseAllDevices: Returned from _msObjectReserve\n");
        }
        jukebox->Public.UserActionNeeded = TRUE;
        __msmsOLMInventoriedClear(jukebox);
        gseaAttachText(KRgseaJukeBoxName, ms::fieldText(jukebox->Public.Name, std::size(jukebox->Public.Name)));
        ecsmStatusSet(nullptr, msStatusJukeBoxPaused, FALSE);
        tiLibraryStatusNotify(&jukebox->Public, msStatusJukeBoxPaused);
    } CATCH {
        if ((CATCH_CODE & 0x0FFF0000) != 0x00090000) THROW_LAST;
    } END
}

// Never returns null: an id that finds no jukebox throws msErrorNoJukeBox.
_msJBHandle msjbJukeBoxValidate(uint32_t objectId) {
    auto* jukebox = static_cast<_msJBHandle>(_msmsObjectIdFind(msObjectKindJukeBox, objectId));
    if (!jukebox) THROW(msErrorNoJukeBox);
    return jukebox;
}

// The lookup names the kind, so the cast relies on msObjectKindOLM matching the type.
_msOLMHandle msjbOLMValidate(uint32_t objectId) {
    auto* olm = static_cast<_msOLMHandle>(_msmsObjectIdFind(msObjectKindOLM, objectId));
    if (!olm) THROW(msErrorNoOLM);
    return olm;
}

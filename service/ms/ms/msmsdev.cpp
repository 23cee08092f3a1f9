// The operations on one drive: reserve and free it, load a tape from its
// slot and mount it, rewind, dismount and return it, read its label and
// decide what tape it is, write a new label, empty the drives at start-up,
// and keep the drive's average transfer rate.
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "service/cs/cs.h"
#include "service/ms/fid/msfid.h"
#include "service/ms/jb/msjb.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"

namespace {

constexpr uint32_t kMaxMedia = 100;
constexpr uint32_t kIoError = 0xFFFCFFEC;
// A HeadUsageCount of this value is left alone by headUsageCount; adding one would wrap it to 0.
constexpr uint32_t kNoCount = 0xFFFFFFFF;
// 64 bytes hold 32 two-byte characters of the host field.
constexpr uint32_t kServerNameBytes = 64;
constexpr char16_t kModule[] = u"ms\\ms\\msmsdev";

// Fetched anew for each call, so an operation throws msErrorNotInitialized once the state is gone.
uint32_t connection() { return msGlobalGet()->hSDIConnection; }

void reservedCheck(_msDevHandle drive, const char16_t* message) {
    if (drive->Status == _msDevStatusReserved) return;
    ms::errorPrint(message);
    THROW(msErrorDeviceNotReserved);
}

_msOLMHandle mediumOrThrow(_msDevHandle drive, const char16_t* message) {
    if (drive->MediaInfo) return drive->MediaInfo;
    ms::errorPrint(message);
    THROW(msErrorNoMedia);
}

// What is learnt about a tape while its jukebox is paused does not count as inventoried.
BOOLEAN inventoriedUnlessPaused(_msDevHandle drive) { return drive->ParentJB->Public.Paused ? FALSE : TRUE; }

void headUsageCount(_msDevHandle drive) {
    if (drive->Public.HeadUsageCount != kNoCount) ++drive->Public.HeadUsageCount;
}

// Moves a medium within its jukebox, holding the jukebox's Lock for writing.
uint32_t move(_msJBHandle jukebox, uint32_t medium, uint32_t elementType, uint32_t elementNumber) {
    NWSMSD_OBJECT_LOCATION to{jukebox->UniqueId, jukebox->ElementType, elementType, elementNumber};
    // Held through the whole call, polling included, so others who need this Lock wait until the
    // movement has ended. The return value is the raw completion; callers map it through
    // msSDIErrorMap.
    std::unique_lock lock(jukebox->Lock);
    return ms::sdiCall([&](uint32_t* c) { return NWSMSDMoveObject(connection(), medium, 2, &to, c); });
}

// Clears only the drive's side. The medium's Public.State is left to the caller, and no call goes
// to the device.
void forgetMedium(_msDevHandle drive) {
    drive->hMedia = 0;
    drive->MediaInfo = nullptr;
    drive->MediaStatus = _msDevMediaStatusFree;
}

// After a failed movement of a tape the rest of the library stops for the
// operator.
void othersPause(_msDevHandle drive) {
    if (!msDRModeGet()) _msjbJukeBoxPauseAllDevices(drive->ParentJB, drive);
}

// The tape's own code of a failed movement (0x9009270A with an id,
// 0x90092764 without) is recorded and stands in for a generic
// storage-device code.
uint32_t movementFailed(_msOLMHandle olm, uint32_t code, uint32_t line) {
    // The tape's own code is recorded whatever code came in, but replaces only msErrorSDI. With
    // tape id 12, msErrorSDI becomes 0x9009270A; with id 0xFFFF it becomes 0x90092764; a more
    // specific code is returned unchanged.
    const uint16_t id = olm->Public.Media.Id;
    const uint32_t own = id != 0xFFFF ? msErrorMoveLabelled : msErrorNoMedia;
    gseaAttachNumber(KRgseaTapeId, id);
    gseaAttachNumber(KRgseaSlotNumber, olm->Public.HomeSlotNumber);
    ms::statusRaise(own, line, kModule, true);
    return code == msErrorSDI ? own : code;
}

// Searches by record, so the element number of 0 is only a filler.
bool inJukebox(_msJBHandle jukebox, _msOLMHandle olm) {
    _msOLMHandle found = nullptr;
    return __msmsOLMFind(jukebox, olm, 0, &found) == TRUE;
}

// The block size the medium reports, taken when it is whole kilobytes.
void blockSizeTake(_msDevHandle drive, _msOLMHandle olm) {
    // 65536 is taken into both the medium and the drive; 0 or 1000 leaves both as they were.
    const uint32_t size = _msmsOLMSDIBlockSizeGet(olm);
    if (size && size % 1024 == 0) olm->BlockSize = drive->BlockSize = size;
}

// Replaces the whole identity so that nothing of an earlier tape in this record survives: no
// creation date, no tape id (0xFFFF), and the data type of another vendor.
void unknownMedia(_msDevHandle drive, _msOLMHandle olm) {
    ms::fieldCopy(olm->MediaName, std::size(olm->MediaName), u"UNKNOWN MEDIA");
    olm->Public.Media.CreationDateTime = 0;
    olm->MediaNumber = 1;
    olm->Public.Inventoried = inventoriedUnlessPaused(drive);
    olm->Public.Media.Id = 0xFFFF;
    olm->Public.Media.DataType = msMediaDataTypeOtherVendor;
    // Taken as reported, without the whole-kilobyte test of blockSizeTake, since a foreign tape
    // may use another size.
    olm->BlockSize = drive->BlockSize = _msmsOLMSDIBlockSizeGet(olm);
}

// This server's name as the label's host field carries it.
std::u16string hostName() {
    char16_t name[128] = {};
    csHostNameGet(name);
    return std::u16string(ms::fieldText(name, std::size(name)));
}

}  // namespace

BOOLEAN __msmsHeaderLooksGood(const uint8_t* h, uint32_t size) {
    // 14 is the smallest section: 10 bytes up to the end of the length field plus the 4 bytes of
    // the close.
    if (!h || size < 14) return FALSE;
    if (h[0] != 0x80 || h[1] != 0x80 || h[2] != 0x00 || h[6] != 1) return FALSE;
    // The section's length comes from the tape: its close must lie inside
    // what was read.
    const uint32_t length = uint32_t(h[8]) | uint32_t(h[9]) << 8;
    // The length is the little-endian pair at bytes 8 and 9. With 0x20 and 0x00 it is 32, so 46
    // bytes must have been read and the close lies at offsets 42 to 45. The 64-bit sum keeps the
    // test correct for any size.
    if (uint64_t(length) + 14 > size) return FALSE;
    const uint8_t* close = h + length + 10;
    return close[0] == 0x80 && close[1] == 0x80 && close[2] == 0x00 && close[3] == 0x00 ? TRUE : FALSE;
}

// Takes the drive from Free to Reserved, which the load, unload, identify and create operations
// demand. It does not wait: an offline drive and a busy one are refused with different codes.
_msDevHandle _msmsDeviceReserve(_msDevHandle drive) {
    if (drive->Status == _msDevStatusOffLine) {
        ms::errorPrint(u"The device is offline in _msmsDeviceReserve\n");
        THROW(msErrorDeviceOffLine);
    }
    if (drive->Status != _msDevStatusFree) {
        ms::errorPrint(u"The device is not free in _msmsDeviceReserve\n");
        THROW(msErrorDeviceNotFree);
    }
    drive->Status = _msDevStatusReserved;
    return drive;
}

// An offline drive stays offline and throws; any other status becomes Free. The tape is not
// touched, so a mounted medium stays recorded in MediaInfo for the next holder.
void _msmsDeviceRelease(_msDevHandle drive) {
    if (drive->Status == _msDevStatusOffLine) {
        ms::errorPrint(u"The device is offline in _msmsDeviceRelease\n");
        THROW(msErrorDeviceOffLine);
    }
    drive->Status = _msDevStatusFree;
}

// Brings the tape from its slot into the drive and mounts it. The drive must be reserved. A
// different tape still in the drive is returned first, and an error from that ends the load.
void _msmsDeviceLoadMedia(_msDevHandle drive, _msOLMHandle olm) {
    reservedCheck(drive, u"The device was not reserved in _msmsDeviceLoadMedia\n ");
    _msJBHandle jukebox = drive->ParentJB;
    if (drive->MediaInfo && drive->MediaInfo != olm) {
        ms::errorPrint(u"There was media in the device in _msmsDeviceLoadMedia\n ");
        _msmsDeviceUnloadMedia(drive);
    }
    // Checked after the unload and before any use of the handle, because the medium must still be
    // in the jukebox's list.
    if (!inJukebox(jukebox, olm)) {
        ms::errorPrint(u"The media was not in the juke box in _msmsDeviceLoadMedia\n ");
        THROW(msErrorNoOLM);
    }
    // A tape already in this drive is not moved again, only mounted again.
    if (drive->MediaInfo != olm) {
        if (uint32_t rc = move(jukebox, olm->hMedia, drive->ElementType, drive->ElementNumber)) {
            const uint32_t code = msSDIErrorMap(rc, FALSE, drive);
            // Set for every failed movement into the drive, including the empty slot below, so the
            // medium is not picked for writing.
            olm->DoNotUseForWrite = TRUE;
            ms::errorPrint(u"NWSMSDMoveObject returned 0x%x in _msmsDeviceLoadMedia\n", rc);
            // This code is taken as an empty slot: the other drives are not paused and no status
            // is raised, only the slot number is attached for the error.
            if (rc == kIoError) {
                gseaAttachNumber(KRgseaSlotNumber, olm->Public.HomeSlotNumber);
                THROW(msErrorSlotEmpty);
            }
            othersPause(drive);
            THROW(movementFailed(olm, code, __LINE__));
        }
    }
    if (uint32_t rc = ms::sdiCall(
            [&](uint32_t* c) { return NWSMSDMediaMount(connection(), drive->hDevice, olm->hMedia, c); })) {
        const uint32_t code = msSDIErrorMap(rc, FALSE, drive);
        ms::errorPrint(u"NWSMSDMountMedia returned 0x%x in _msmsDeviceLoadMedia\n", rc);
        // In disaster recovery the drive keeps its record as it was, and the other drives are not
        // paused.
        if (!msDRModeGet()) {
            othersPause(drive);
            forgetMedium(drive);
        }
        THROW(movementFailed(olm, code, __LINE__));
    }
    // Recorded only after both the movement and the mount succeeded. Identify, create and unload
    // work from hMedia and MediaInfo, so they see a tape only from here on.
    drive->hMedia = olm->hMedia;
    drive->MediaInfo = olm;
    drive->MediaStatus = _msDevMediaStatusReserved;
    olm->Public.State = msOLMStateInDrive;
}

// Rewinds, dismounts and returns the tape to the element recorded in its own record. Only the
// movement decides success.
void _msmsDeviceUnloadMedia(_msDevHandle drive) {
    reservedCheck(drive, u"The device was not reserved in _msmsDeviceUnloadMedia\n");
    _msOLMHandle olm = drive->MediaInfo;
    // An empty drive is no error, so callers need not look first.
    if (!olm) return;
    _msJBHandle jukebox = drive->ParentJB;
    NWSMSD_MEDIA_POSITION position{};
    // A failed rewind is printed and the work goes on, since the tape still has to leave the
    // drive.
    if (uint32_t rc = ms::sdiCall([&](uint32_t* c) {
            return NWSMSDMediaPosition(connection(), drive->hMedia, &position, smsPositionRewind, c);
        }))
        ms::errorPrint(u"NWSMSDMediaPosition(rewind) returned 0x%x in __msmsDeviceUnloadMedia\n", rc);
    // The result is dropped; a tape that cannot leave shows in the movement that follows.
    ms::sdiCall([&](uint32_t* c) { return NWSMSDMediaDismount(connection(), drive->hMedia, c); });
    if (uint32_t rc = move(jukebox, olm->hMedia, olm->ElementType, olm->ElementNumber)) {
        uint32_t code = msSDIErrorMap(rc, FALSE, drive);
        ms::errorPrint(u"NWSMSDMoveObject returned 0x%x in _msmsDeviceUnloadMedia\n", rc);
        // Outside disaster recovery the records end as after a successful return, with the drive
        // empty and the medium in its slot, although the error is still thrown. In disaster
        // recovery they keep showing the tape in the drive.
        if (!msDRModeGet()) {
            othersPause(drive);
            forgetMedium(drive);
            olm->Public.State = msOLMStateInSlot;
        }
        // Only the generic code is recorded against the tape here; a more specific one is thrown
        // without a status. The load passes every code through movementFailed.
        if (code == msErrorSDI) code = movementFailed(olm, code, __LINE__);
        THROW(code);
    }
    olm->Public.State = msOLMStateInSlot;
    forgetMedium(drive);
}

// Reads the tape id and host name from a label whose general part was already accepted. Both start
// as unknown, so an early return leaves id 0xFFFF and an empty name and not those of the previous
// tape.
void __msmsDeviceAppDataGet(_msOLMHandle olm, const uint8_t* header, uint32_t size) {
    olm->Public.Media.Id = 0xFFFF;
    std::fill(std::begin(olm->Public.ServerName), std::end(olm->Public.ServerName), u'\0');
    uint8_t id[2] = {}, host[kServerNameBytes] = {};
    NWSM_GET_FIELDS_TABLE table[] = {
        {msfidLabelTapeId, id, sizeof id, 0},
        {msfidLabelHost, host, sizeof host, 0},
        {msfidTableEnd, nullptr, 0, 0},
    };
    // Working copies, because the reader takes the position and the remaining size by address.
    const uint8_t* p = header;
    uint32_t left = size;
    if (uint32_t rc = _msfidFieldsGet(msfidMediaLabel, table, &p, &left)) {
        ms::errorPrint(u"_msfidFieldsGet returned 0x%x in __msmsDeviceAppDataGet\n", rc);
        return;
    }
    // The id is stored low byte first: the bytes 34 12 (hex) give 0x1234.
    if (table[0].found) olm->Public.Media.Id = uint16_t(msfidGetLe(id, 2));
    if (table[1].found) {
        // At most the field's 64 bytes, and a terminator after them.
        std::u16string name;
        // Ends at a zero pair or after 64 bytes. Both bytes are tested, because a plain letter
        // such as 0x0041 has one zero byte of its own.
        for (uint32_t i = 0; i + 1 < sizeof host && (host[i] || host[i + 1]); i += 2)
            name += char16_t(msfidGetLe(&host[i], 2));
        ms::fieldCopy(olm->Public.ServerName, std::size(olm->Public.ServerName), name);
    }
    // Both fields are needed. A label with only one of them is marked as another vendor's, though
    // the value that was found stays in the record.
    if (table[0].found && table[1].found) return;
    ms::errorPrintAlways(u"******* THE MEDIA HEADER INFO WASN'T FOUND ****\n");
    ms::errorPrintAlways(u"Marking the media as being other vendor\n");
    olm->Public.Media.DataType = msMediaDataTypeOtherVendor;
}

// Reads the label and ends in one of three ways: no header makes the tape blank, an unusable one
// makes it unknown media of another vendor, and a good one fills name, date, id and server. All
// three return normally; only a failed read or a missing precondition throws.
void _msmsDeviceIdentifyMedia(_msDevHandle drive) {
    reservedCheck(drive, u"The device was not reserved in _msmsDeviceIdentifyMedia\n");
    _msOLMHandle olm = mediumOrThrow(drive, u"No media in the device in _msmsDeviceIdentifyMedia\n");
    KRmsMediaStruct& media = olm->Public.Media;
    media.LastUsedDateTime = 0;
    media.LastWriteDateTime = 0;
    std::fill(std::begin(olm->Public.ServerName), std::end(olm->Public.ServerName), u'\0');

    // Sized from the drive's block size, which blockSizeTake and unknownMedia may have changed
    // with an earlier tape.
    std::vector<uint8_t> buffer(std::size_t(drive->BlockSize) + 16);
    NWSMSD_HEADER_BUFFER header{uint32_t(buffer.size()), 0, 0, buffer.data()};
    if (uint32_t rc = ms::sdiCall(
            [&](uint32_t* c) { return NWSMSDMediaHeaderReturn(connection(), drive->hMedia, 1, &header, c); })) {
        const uint32_t code = msSDIErrorMap(rc, FALSE, drive);
        ms::errorPrint(u"NWSMSDReturnMediaHeader returned 0x%x in _msmsDeviceIdentifyMedia\n", rc);
        THROW(code);
    }
    // Counted once the read has succeeded, for a blank tape too.
    headUsageCount(drive);
    // The device never reports more than the buffer holds.
    const uint32_t size = header.headerSize < buffer.size() ? header.headerSize : uint32_t(buffer.size());
    if (size == 0) {
        // The id and date are cleared only when the record changes to blank; a record that is
        // blank already keeps what it holds.
        if (media.DataType != msMediaDataTypeBlank) {
            media.Id = 0xFFFF;
            media.CreationDateTime = 0;
        }
        media.DataType = msMediaDataTypeBlank;
        olm->Public.Inventoried = inventoriedUnlessPaused(drive);
        return;
    }
    // A header was read, so the tape cannot be blank any longer. Other data types stay as they
    // are.
    if (media.DataType == msMediaDataTypeBlank) media.DataType = msMediaDataTypeUnknown;
    // The shape is tested first and the parser runs only on a header that passes, so rc stays 0
    // for a header refused here.
    const BOOLEAN good = __msmsHeaderLooksGood(buffer.data(), size);
    NWSM_MEDIA_INFO info{};
    const uint32_t rc = good ? _msfidMediaHeaderGetInfo(buffer.data(), size, &info) : 0;
    if (!good || rc) {
        ms::errorPrint(u"_msfidMediaHeaderGetInfo BAD Tape header _msmsDeviceIdentifyMedia returned 0x%x HeaderLooksGood = %d\n",
                       rc, good);
        unknownMedia(drive, olm);
        return;
    }
    ms::fieldCopy(olm->MediaName, std::size(olm->MediaName), ms::fieldText(info.label, std::size(info.label)));
    media.CreationDateTime = msmsDateToTime(&info.timeStamp);
    olm->MediaNumber = 1;
    olm->Public.Inventoried = inventoriedUnlessPaused(drive);
    // Comes after the general fields, and may still turn the data type into that of another
    // vendor.
    __msmsDeviceAppDataGet(olm, buffer.data(), size);
    blockSizeTake(drive, olm);
}

// Writes a new label on the tape in the drive. The template gives the name, date and id; the
// medium in the drive takes them over only after the device has accepted the label, so a failure
// before that leaves its old identity in place.
void _msmsDeviceCreateMedia(_msDevHandle drive, _msOLMHandle templ) {
    reservedCheck(drive, u"The device was not reserved in _msmsDeviceCreateMedia\n");
    _msOLMHandle olm = mediumOrThrow(drive, u"No media in the device in _msmsDeviceCreateMedia\n");
    olm->BlockSize = drive->BlockSize;
    std::vector<uint8_t> buffer(std::size_t(drive->BlockSize) + 16);

    NWSM_MEDIA_INFO info{};
    ms::fieldCopy(info.label, std::size(info.label), ms::fieldText(templ->MediaName, std::size(templ->MediaName)));
    msmsTimeToDate(templ->Public.Media.CreationDateTime, &info.timeStamp);
    // Both time stamps are the template's creation time, and the number is 1, matching the
    // MediaNumber set below.
    info.setTimeStamp = info.timeStamp;
    info.number = 1;
    // The three writers below share the position, the room left and the total, so their order is
    // the order of the fields on the tape, and the total becomes the header size given to the
    // device.
    uint8_t* p = buffer.data();
    uint32_t room = uint32_t(buffer.size());
    uint16_t total = 0;
    if (uint32_t rc = _msfidMediaHeaderSetInfo(&info, &p, &room, &total)) {
        ms::errorPrint(u"_msfidMediaHeaderSetInfo returned 0x%x in _msmsDeviceCreateMedia\n", rc);
        THROW(rc);
    }
    uint8_t id[2];
    // Low byte first, as __msmsDeviceAppDataGet reads it back.
    msfidPutLe(id, templ->Public.Media.Id, 2);
    const std::u16string host = hostName();
    // The template is changed too: it receives this server's name even if the labelling then
    // fails.
    ms::fieldCopy(templ->Public.ServerName, std::size(templ->Public.ServerName), host);
    // Two bytes for each character, low byte first and without a terminator; a name of 3
    // characters takes 6 bytes.
    std::vector<uint8_t> hostBytes(host.size() * 2);
    for (std::size_t i = 0; i < host.size(); ++i) msfidPutLe(&hostBytes[2 * i], host[i], 2);
    uint32_t rc = _msfidFieldPut(msfidLabelTapeId, sizeof id, id, &p, &room, &total);
    if (!rc) rc = _msfidFieldPut(msfidLabelHost, uint32_t(hostBytes.size()), hostBytes.data(), &p, &room, &total);
    if (rc) THROW(rc);

    NWSMSD_HEADER_BUFFER header{uint32_t(buffer.size()), total, 0, buffer.data()};
    if (uint32_t label = ms::sdiCall(
            [&](uint32_t* c) { return NWSMSDMediaLabel(connection(), drive->hMedia, &header, c); })) {
        const uint32_t code = msSDIErrorMap(label, FALSE, drive);
        ms::errorPrint(u"NWSMSDLabelMedia returned 0x%x in _msmsDeviceCreateMedia", label);
        // The state of the label is not known after a failed write, so the tape is kept from being
        // written. The attached id is the one it was to receive.
        olm->DoNotUseForWrite = TRUE;
        gseaAttachNumber(KRgseaTapeId, templ->Public.Media.Id);
        gseaAttachNumber(KRgseaSlotNumber, olm->Public.HomeSlotNumber);
        THROW(code);
    }
    headUsageCount(drive);
    // From here the record describes the new label, so a separate identify is not needed.
    ms::fieldCopy(olm->MediaName, std::size(olm->MediaName), ms::fieldText(templ->MediaName, std::size(templ->MediaName)));
    olm->Public.Media.CreationDateTime = templ->Public.Media.CreationDateTime;
    olm->Public.Media.Id = templ->Public.Media.Id;
    olm->MediaNumber = 1;
    olm->Public.Inventoried = inventoriedUnlessPaused(drive);
    blockSizeTake(drive, olm);
}

// Empties changers only; for another jukebox type it does nothing. A drive that cannot be listed
// or a tape that cannot be reserved is printed and skipped, so one bad drive does not keep the
// others from being emptied.
void _msmsDeviceRemoveTapes(_msJBHandle jukebox) {
    if (jukebox->Type != _msJBTypeChanger) return;
    const uint32_t h = connection();
    for (_msDevHandle drive = msmsDeviceScan(jukebox, nullptr); drive; drive = msmsDeviceScan(jukebox, drive)) {
        std::vector<NWSMSD_MEDIA_INFO> media;
        uint32_t count = 0;
        if (uint32_t rc = ms::listObjects(h, smsObjectMedium, drive->UniqueId, 1, kMaxMedia, media, count)) {
            ms::errorPrint(u"NWSMSDListObject returned 0x%x in _msmsDeviceRemoveTapes\n", rc);
            continue;
        }
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t handle = 0;
            // The movement needs a handle, and these tapes are found from the device's list, not
            // from the drive's MediaInfo, so each is reserved just for its move.
            if (uint32_t rc = ms::reserve(h, media[i].objectInfo, handle)) {
                ms::errorPrint(u"NWSMSDReserveObject returned 0x%x in _msmsDeviceRemoveTapes\n", rc);
                continue;
            }
            // The handle is given back on both ways out, before an error is passed on. A failed
            // movement does not throw by itself: it is printed and the next tape follows.
            TRY {
                if (uint32_t rc = move(jukebox, handle, smsObjectMedium, 0xFFFF)) {
                    msSDIErrorMap(rc, FALSE, drive);
                    ms::errorPrint(u"NWSMSDMoveObject returned 0x%x in _msmsDeviceUnloadMedia\n", rc);
                }
            } CATCH {
                ms::objectRelease(h, handle);
                THROW_LAST;
            } END
            ms::objectRelease(h, handle);
        }
    }
}

// Keeps an average weighted by time. With 100 seconds at a rate of 50 and a transfer of 3000 in 20
// seconds, the total is 120 and the new rate (5000 + 3000) / 120 = 66, rounded down.
void _msmsDeviceRateUpdate(_msDevHandle drive) {
    const int32_t now = int32_t(std::time(nullptr));
    // A StartTime of 0 means that no transfer is being timed. One that began in this same second
    // has no measurable length and is left out of the average.
    if (drive->StartTime != 0 && drive->StartTime != now) {
        const uint64_t total = uint64_t(drive->Public.AveTime) + uint32_t(now - drive->StartTime);
        const uint64_t rate =
            total ? (uint64_t(drive->Public.AveTime) * drive->Public.AveXferRate + drive->DataTransfered) / total : 0;
        drive->Public.AveXferRate = uint32_t(rate);
        drive->Public.AveTime = uint32_t(total);
    }
    // Cleared in every case, so the same transfer is not counted twice.
    drive->StartTime = 0;
    drive->DataTransfered = 0;
}

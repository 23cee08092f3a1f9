// The frame of a write session on the mounted tape: the session header
// block, the trailer block after the last transfer buffer, the close.
#include <cstring>
#include <ctime>
#include <string_view>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ae/msae_internal.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"

namespace {

// Opens a session at the end of the recorded data, writes its closing block and closes it. The
// header step leaves the session handle, the session description and the buffer layout in the
// drive's AE state; the trailer step encodes that same description again and writes through that
// handle, and the close hands the handle back, so the three must run in that order on one drive.
// Header and trailer turn a failed device call into a thrown ms code. The constant is the least
// room the encoded header is given, whatever the block size.
constexpr uint32_t kHeaderRoom = 632;

uint32_t connection() { return msGlobalGet()->hSDIConnection; }

// Falls through zero values to 4096, so the result is never zero and header and trailer can size
// their blocks by it.
uint32_t mediumBlockSize(_msDevHandle drive) {
    if (drive->MediaInfo && drive->MediaInfo->BlockSize) return drive->MediaInfo->BlockSize;
    return drive->BlockSize ? drive->BlockSize : 4096;
}

// `size` counts characters, not bytes, and must be at least 1. A longer value is cut so that a
// terminator stays: a field of 4 characters keeps "ISS" of "ISSERVER".
void text(char16_t* field, size_t size, std::u16string_view value) {
    std::memset(field, 0, size * sizeof(char16_t));
    std::memcpy(field, value.data(), std::min(value.size(), size - 1) * sizeof(char16_t));
}

// A failed device call: the head count is no longer trusted unless the
// tape merely ended or went away.
void headUsageFailed(_msDevHandle drive, uint32_t code) {
    // The comparison is with mapped codes, so callers pass the device result through
    // msae::mapQuiet first.
    if (code != msErrorEndOfMediumFlag && code != msErrorMediaRemoved) drive->Public.HeadUsageCount = 0xFFFFFFFF;
}

uint32_t position(_msDevHandle drive, uint32_t mode, NWSMSD_MEDIA_POSITION& p) {
    return msae::deviceCall(drive, [&](uint32_t* c) { return NWSMSDMediaPosition(connection(), drive->hMedia, &p, mode, c); });
}

}  // namespace

// The trailer step hands the same `position` and `room` to successive calls, so that each field
// lands behind the one before. A refused field is thrown as msaeErrorFieldPut.
void _msaeNextFieldPut(uint32_t fid, uint32_t length, const void* data, uint8_t** position, uint32_t* room,
                       uint16_t* total) {
    if (uint32_t rc = _msfidFieldPut(fid, length, data, position, room, total)) {
        ms::errorPrint(u"_msfidFieldPutNext returned 0x%x in _msaeNextFieldPut\n", rc);
        THROW(msaeErrorFieldPut);
    }
}

// `description` must not be null, as it is turned into a string view. When the tape is full or the
// open fails, msaeErrorPending is thrown and the real code is left in ae->PendingError for the
// caller to fetch.
void __msaeSessionHeaderWrite(_msDevHandle drive, const char16_t* description) {
    msae::reservedCheck(drive, u"Device was not reserved in __msaeSessionHeaderWrite\n");
    _msaeDeviceState ae = drive->AE;
    const uint32_t blockSize = mediumBlockSize(drive);
    NWSMSD_MEDIA_POSITION p{};
    // 0xFFFFFFFF means no block limit is set, and the tape is then not moved just to measure it.
    if (ae->MaxWriteBlocks != 0xFFFFFFFF) {
        if (uint32_t rc = position(drive, smsPositionEndOfData, p)) {
            ms::errorPrint(u"NWSMSDMediaPosition returned 0x%x in __msaeSessionHeaderWrite\n", rc);
            drive->Public.HeadUsageCount = 0xFFFFFFFF;
            ms::failThrow(rc, msErrorSeek);
        }
        if (uint32_t rc = position(drive, smsPositionRead, p)) {
            ms::errorPrint(u"NWSMSDMediaPosition for location returned 0x%x in __msaeSessionHeaderWrite\n", rc);
            ms::failThrow(rc, msErrorSeek);
        }
        // With a limit of 1000, a place of 999 still takes a session and 1000 does not. The
        // refusal is reported as an end of medium, the same way as a failed open.
        if (p.sectorOrMark >= ae->MaxWriteBlocks) {
            const uint32_t code = msSDIErrorMap(smsResultEndOfMedium, TRUE, drive);
            ms::errorPrint(u"NWSMSDOpenSessionForWriting returned 0x%x in __msaeSessionHeaderWrite\n", code);
            ae->PendingError = code;
            THROW(msaeErrorPending);
        }
    }
    // A reference into the AE state, not a local copy: the trailer needs these values later.
    // Clearing it first keeps fields that are not set below from carrying over an earlier
    // session's values.
    NWSM_SESSION_INFO& s = ae->SessionInfo;
    s = NWSM_SESSION_INFO{};
    msmsTimeToDate(uint32_t(::time(nullptr)), &s.timeStamp);
    text(s.description, std::size(s.description), description);
    text(s.softwareName, std::size(s.softwareName), u"KR");
    text(s.softwareType, std::size(s.softwareType), u"ISSERVER");
    text(s.softwareVersion, std::size(s.softwareVersion), u"1.0");
    text(s.sourceName, std::size(s.sourceName), u"ISVOL");
    text(s.sourceType, std::size(s.sourceType), u"TSA");
    text(s.sourceVersion, std::size(s.sourceVersion), u"3.0");

    // At least one whole block, because the device is told to take `blockSize` bytes: blocks of
    // 512 bytes get a buffer of 632, blocks of 4096 one of 4096. The vector must outlive the open,
    // since `h` only points into it.
    std::vector<uint8_t> header(std::max(blockSize, kHeaderRoom));
    uint32_t length = 0;
    if (uint32_t rc = _msfidSessionHeaderSetInfo(&s, header.data(), uint32_t(header.size()), &length)) {
        ms::errorPrint(u"_msfidSessionHeaderSetInfo returned 0x%x in __msaeSessionHeaderWrite\n", rc);
        gseaAttachNumber(KRgseaSMSError, rc);
        THROW(msaeErrorSessionHeader);
    }
    NWSMSD_HEADER_BUFFER h{blockSize, length, 0, header.data()};
    // Goes in as a request and is passed by address to the open, so the values are checked again
    // afterwards.
    ae->TransferBuffInfo = NWSMSD_TRANSFER_BUF_INFO{blockSize, ae->BufferSize, 12, 0, 0};

    // Needed even after the check above, which is skipped when there is no limit. A failure here
    // skips the open and is handled as if the open had failed.
    uint32_t rc = position(drive, smsPositionEndOfData, p);
    if (rc == 0)
        rc = msae::deviceCall(drive, [&](uint32_t* c) {
            return NWSMSDSessionOpenForWriting(connection(), drive->hMedia, &h, &ae->TransferBuffInfo, &ae->hSession, c);
        });
    if (rc) {
        const uint32_t code = msae::mapQuiet(rc, TRUE, drive);
        ms::errorPrint(u"NWSMSDOpenSessionForWriting returned 0x%x in __msaeSessionHeaderWrite\n", code);
        headUsageFailed(drive, code);
        ae->PendingError = code;
        THROW(msaeErrorPending);
    }
    msae::headUsageCount(drive);
    // The device puts its own header at the start of every buffer: one
    // that leaves no room for a record would fail every object the
    // session takes, each of them dropped from its queue.
    const NWSMSD_TRANSFER_BUF_INFO& t = ae->TransferBuffInfo;
    // The sum is taken in 64 bits because an offset near the top of 32 bits would wrap round to a
    // small number and pass. Equality is refused too, so more than kSwitchRoom bytes remain behind
    // the offset.
    if (t.maxTransferBufferSize != ae->BufferSize ||
        uint64_t{t.transferBufferDataOffset} + msae::kSwitchRoom >= ae->BufferSize) {
        ms::errorPrint(u"NWSMSDOpenSessionForWriting: data offset %u leaves no room in a buffer of %u bytes\n",
                       t.transferBufferDataOffset, ae->BufferSize);
        gseaAttachNumber(KRgseaUINT32, t.transferBufferDataOffset);
        THROW(msaeErrorSessionHeader);
    }
    // A zero offset is taken to mean no application area; the size is cleared to match, and the
    // session goes on.
    if (ae->TransferBuffInfo.applicationAreaOffset == 0) {
        ae->TransferBuffInfo.applicationAreaSize = 0;
        ms::errorPrint(u"******************* YOU HAVE AN OLD SDI FILE **************\n");
        ms::errorPrint(u"Either the TSDI_ or the FAKSDI that you are using does not\n");
        ms::errorPrint(u"support application areas in the transfer buffers.  You should\n");
        ms::errorPrint(u"upgrade as soon as posible\n");
    }
    // Asked after the open, so that the block count starts from where the tape stands now and not
    // from the place measured before the session.
    if (uint32_t rc2 = position(drive, smsPositionRead, p)) {
        uint32_t code = msae::mapQuiet(rc2, FALSE, drive);
        if (code == msErrorSDI) code = msErrorSeek;
        headUsageFailed(drive, code);
        THROW(code);
    }
    ae->BlockNumber = p.sectorOrMark;
    ae->CurObjBlkNum = p.sectorOrMark;
    msae::kbytesWrittenSet(drive);
    ae->TBuffSeqNo = 1;
}

void __msaeSessionTrailerWrite(_msDevHandle drive) {
    msae::reservedCheck(drive, u"Device was not reserved in __msaeSessionTrailerWrite\n");
    _msaeDeviceState ae = drive->AE;
    const uint32_t blockSize = mediumBlockSize(drive);
    uint32_t rc = 0;
    // The full tape is given the device's own end-of-medium result, so the write is skipped and
    // the error branch below treats both cases alike.
    if (ae->MaxWriteBlocks != 0xFFFFFFFF && ae->BlockNumber.load() >= ae->MaxWriteBlocks) rc = smsResultEndOfMedium;
    _msXferBuffer b = __msaeBufferGet(drive, ae->FreeBuffList, TRUE, TRUE);
    if (rc == 0) {
        // The trailer is one block: the pool's buffers hold at least one.
        if (blockSize > b->Size) THROW(msaeErrorTrailer);
        uint8_t* pos = b->Buffer;
        // The room is one block, not the larger pool buffer: the fields cannot run past the block,
        // and the fill at the end pads exactly up to it.
        uint32_t room = blockSize;
        uint16_t total = 0;
        static const uint8_t open[2] = {0xA5, 0x5A};
        _msaeNextFieldPut(msfidSessionTrailer, 2, open, &pos, &room, nullptr);
        // The length is known only once the session fields are encoded, so zeros are put in for
        // now and the place of the value, behind the two bytes that lead the field, is kept for
        // patching.
        uint8_t* lengthAt = pos + 2;
        const uint8_t zero[2] = {0, 0};
        _msaeNextFieldPut(msfidLength, 2, zero, &pos, &room, nullptr);
        uint32_t fields = 0;
        if (_msfidSessionHeaderSetInfo(&ae->SessionInfo, pos, room, &fields)) THROW(msaeErrorFieldPut);
        pos += fields;
        room -= fields;
        // Counts the session fields alone: neither the opening field, the length field itself nor
        // the closing one is included.
        total = uint16_t(fields);
        msfidPutLe(lengthAt, total, 2);
        _msaeNextFieldPut(msfidSessionTrailer, 0, nullptr, &pos, &room, nullptr);
        if (msfidFillPut(pos, room)) THROW(msaeErrorFieldPut);
        NWSMSD_CONTROL_BLOCK& c = *b->ControlBlock;
        c.transferBufferState = 2;
        c.transferBuffer = b->Buffer;
        // Both sizes are set to one block, whatever the pool buffer holds, so nothing behind the
        // trailer reaches the tape.
        c.transferBufferSizeAllocated = c.transferBufferSizeData = blockSize;
        c.sessionDataType = smsSessionRaw;
        c.transferBufferDataOffset = 0;
        c.handle = ae->hSession;
        rc = NWSMSDSessionWriteData(connection(), &c);
    }
    if (rc) {
        uint32_t code = msae::mapQuiet(rc, TRUE, drive);
        ms::errorPrint(u"NWSMSDWriteSessionData returned = 0x%x in __msaeSessionTrailerWrite\n", code);
        if (code == msErrorSDI) code = msaeErrorTrailer;
        headUsageFailed(drive, code);
        THROW(code);
    }
    msae::headUsageCount(drive);
    msae::kbCount(drive, blockSize / 1024);
}

// Works on the handle __msaeSessionHeaderWrite stored and writes no trailer itself, so that has to
// be written before.
void __msaeSessionClose(_msDevHandle drive) {
    _msaeDeviceState ae = drive->AE;
    msae::deviceCall(drive, [&](uint32_t* c) { return NWSMSDSessionClose(connection(), &ae->hSession, c); });
    msae::headUsageCount(drive);
}

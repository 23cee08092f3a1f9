/*
 * Encodes and decodes the field stream of a tape. One function reads a single field and one writes
 * it, and both ask msfidFixedSize whether a size byte exists, so the two sides agree on the
 * layout. The section, session, media and fill writers go through _msfidFieldPut, which moves the
 * caller's position and room; the record header writer lays out its bytes by hand. No state is
 * kept between calls. Sizes known only later are patched through an address handed out when the
 * header is written, so the buffer must stay in place until then.
 */
#include "service/ms/fid/msfid.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/text/krtext.h"

namespace {

// Goes by magnitude alone: 0 counts as one byte, 0x8001 as two, 0x808005 as three. Whether the bit
// pattern is a valid FID is checked in fidEncodable.
int fidBytes(uint32_t fid) {
    if (fid > 0xFFFFFF) return 4;
    if (fid > 0xFFFF) return 3;
    if (fid > 0xFF) return 2;
    return 1;
}

// Whether the FID's bytes decode back to the same FID.
bool fidEncodable(uint32_t fid) {
    // Mirrors the continuation rule of the decoder. 0x80 is refused because the decoder would go
    // on to a second byte; 0x8001 passes because 0x01 ends it; 0x808005 passes because its second
    // byte, 0x80, calls for the third.
    const int n = fidBytes(fid);
    const uint32_t top = fid >> (8 * (n - 1));
    const auto byteAt = [&](int i) { return (fid >> (8 * (n - 1 - i))) & 0xFF; };
    switch (n) {
    case 1: return top < 0x80;
    case 2: return (top & 0xC0) == 0x80 && !(byteAt(1) & 0x80);
    case 3:
        if ((top & 0xC0) == 0x80) return (byteAt(1) & 0x80) != 0;
        return (top & 0xC0) == 0xC0 && !(byteAt(2) & 0x80);
    default: return (top & 0xC0) == 0xC0 && (byteAt(2) & 0x80) != 0;
    }
}

// A UTF-16 text of at most `capacity` units as little-endian bytes.
std::array<uint8_t, 256> textBytes(const char16_t* text, std::size_t capacity, uint32_t& bytes) {
    std::array<uint8_t, 256> out{};
    // The text is cut at 128 units, which fill the 256 bytes of the array. `bytes` tells the
    // caller how many of them count; the rest stay zero.
    const std::size_t n = std::min<std::size_t>(kr::u16nlen(text, capacity), out.size() / 2);
    for (std::size_t i = 0; i < n; ++i) msfidPutLe(&out[2 * i], text[i], 2);
    bytes = static_cast<uint32_t>(2 * n);
    return out;
}

}  // namespace

// Keeps the low `bytes` bytes and drops the rest: 0x12345 put in 2 bytes becomes 45 23. There is
// no bounds check, so the caller must have made sure of the room.
void msfidPutLe(uint8_t* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t msfidGetLe(const uint8_t* in, int bytes) {
    uint64_t v = 0;
    // The byte is widened before the shift, since a shift of up to 56 bits would not fit in an
    // int.
    for (int i = 0; i < bytes; ++i) v |= uint64_t(in[i]) << (8 * i);
    return v;
}

// A fixed size is a power of two whose exponent is part of the FID. Long FIDs have it in bits 8 to
// 11 when bits 12 to 15 are all set: 0x80F401 gives 1 << 4 = 16, while 0x808005 gives -1. The
// others have it in the low four bits when bit 6 is set: 0x54 gives 16, 0xC00D52 gives 4.
int64_t msfidFixedSize(uint32_t fid) {
    const int n = fidBytes(fid);
    const uint32_t top = fid >> (8 * (n - 1));
    const bool isLong = (n == 3 && (top & 0xC0) == 0x80) || (n == 4 && (top & 0xC0) == 0xC0);
    if (isLong) return ((fid >> 12) & 0xF) == 0xF ? int64_t(1) << ((fid >> 8) & 0xF) : -1;
    return (fid & 0x40) ? int64_t(1) << (fid & 0xF) : -1;
}

void msfidTimeToBytes(const ECMATime& time, uint8_t (&bytes)[16]) {
    msfidPutLe(bytes, time.typeAndTimeZone, 2);
    // The cast keeps the bit pattern of a negative year; msfidTimeFromBytes gets the sign back by
    // casting to int16_t.
    msfidPutLe(bytes + 2, static_cast<uint16_t>(time.year), 2);
    const uint8_t small[8] = {time.month, time.day, time.hour, time.minute, time.second,
                              time.centiSecond, time.hundredsOfMicroseconds, time.microSeconds};
    // The eight single-byte members take bytes 4 to 11, between the year and the reserved number.
    // Copying them one by one keeps the tape layout independent of how the struct is laid out in
    // memory.
    std::memcpy(bytes + 4, small, 8);
    msfidPutLe(bytes + 12, time.reserved, 4);
}

// Reads 16 bytes without a length check, so callers pass either a 16-byte array or the data of a
// FID whose fixed size is 16.
ECMATime msfidTimeFromBytes(const uint8_t* bytes) {
    ECMATime t{};
    t.typeAndTimeZone = static_cast<uint16_t>(msfidGetLe(bytes, 2));
    t.year = static_cast<int16_t>(msfidGetLe(bytes + 2, 2));
    t.month = bytes[4];
    t.day = bytes[5];
    t.hour = bytes[6];
    t.minute = bytes[7];
    t.second = bytes[8];
    t.centiSecond = bytes[9];
    t.hundredsOfMicroseconds = bytes[10];
    t.microSeconds = bytes[11];
    t.reserved = static_cast<uint32_t>(msfidGetLe(bytes + 12, 4));
    return t;
}

// Parses the FID, then the size, then checks the data against what is left. The result points into
// the buffer instead of copying, so field->data lives no longer than the buffer. The field is
// cleared first, so a failed call leaves no values from an earlier one.
uint32_t _msfidFieldGetNext(const uint8_t* buffer, uint32_t length, SMDF_FIELD_DATA* field) {
    if (!field || (!buffer && length)) return msfidResultBadField;
    *field = {};
    uint32_t pos = 0;
    const auto overrun = [&](uint64_t missing) {
        field->bytesTransfered = length;
        field->dataOverflow = missing;
        return msfidResultOverrun;
    };
    // A header byte may be taken only while more than one byte remains.
    const auto take = [&](uint8_t& v) {
        // pos never passes length, so the subtraction cannot wrap. As a result a field whose
        // header is the very end of the buffer, such as 06 00 with nothing behind it, is an
        // overrun.
        if (length - pos <= 1) return false;
        v = buffer[pos++];
        return true;
    };
    uint8_t b = 0;
    if (!take(b)) return overrun(0);
    uint32_t fid = b;
    if (b & 0x80) {
        // 10xxxxxx: a second byte, a third when it has bit 7 set;
        // 11xxxxxx: two more, a fourth when the third has bit 7 set.
        const int checked = (b & 0xC0) == 0x80 ? 1 : 2;
        for (int i = 1; i <= checked; ++i) {
            if (!take(b)) return overrun(0);
            fid = fid << 8 | b;
        }
        // After the loop b is the last byte taken, the one whose bit 7 decides about a further
        // byte. For 80 80 05 the loop takes the second 80, and this step takes 05.
        if (b & 0x80) {
            if (!take(b)) return overrun(0);
            fid = fid << 8 | b;
        }
    }
    field->fid = fid;
    uint64_t size = 0;
    const int64_t fixed = msfidFixedSize(fid);
    // Has to come before the general size rule: msfidFixedSize returns -1 for this FID, and the
    // data byte would be taken for a size byte.
    if (fid == msfidOneByte) {
        size = 1;
    } else if (fid == 0) {
        // FID 0 has neither size nor data, so a walk steps over zero bytes one at a time.
        field->bytesTransfered = pos;
        return 0;
    } else if (fixed >= 0) {
        size = static_cast<uint64_t>(fixed);
    } else {
        uint8_t s = 0;
        if (!take(s)) return overrun(0);
        if (s < 0x80) {
            size = s;
        } else if ((s & 0xC0) == 0xC0) {
            // The size byte is the one data byte.
            field->dataSize = 1;
            field->data = buffer + pos - 1;
            field->bytesTransfered = pos;
            return 0;
        } else {
            // The low two bits select 1, 2, 4 or 8 size bytes: 81 2C 01 is a two-byte count of
            // 0x012C = 300.
            const int n = 1 << (s & 3);
            for (int i = 0; i < n; ++i) {
                if (!take(b)) return overrun(0);
                size |= uint64_t(b) << (8 * i);
            }
        }
    }
    // Size and data are stored before the length check, so after an overrun the caller still sees
    // the declared size and where the partial data start.
    field->dataSize = size;
    field->data = size ? buffer + pos : nullptr;
    const uint32_t available = length - pos;
    // Compared in 64 bits, because a counted size can exceed 32 bits. Past this check the size
    // fits in what is left, so the cast below loses nothing. Unlike header bytes, data may reach
    // the last byte of the buffer.
    if (size > available) return overrun(size - available);
    field->bytesTransfered = pos + static_cast<uint32_t>(size);
    return 0;
}

// Builds the header in a local array and touches the buffer only when the whole header fits. Data
// that do not fit are cut and the result is still 0, so callers must look at dataOverflow.
// field->dataSize is updated to the size that was declared.
uint32_t _msfidFieldPutNext(uint8_t* buffer, uint32_t room, SMDF_FIELD_DATA* field,
                            uint8_t sizeFormat, uint64_t dataLength) {
    if (!field || (!buffer && room) || !fidEncodable(field->fid)) return msfidResultBadField;
    // Room for the longest header: four FID bytes, a size byte and an eight-byte count.
    uint8_t head[1 + 4 + 8];
    uint32_t n = 0;
    for (int i = fidBytes(field->fid) - 1; i >= 0; --i) head[n++] = static_cast<uint8_t>(field->fid >> (8 * i));
    const int64_t fixed = msfidFixedSize(field->fid);
    if (fixed >= 0) {
        if (dataLength != static_cast<uint64_t>(fixed)) return msfidResultBadField;
        field->dataSize = dataLength;
    } else if (sizeFormat < 0x80) {
        // The declared size may be larger than the data given. The difference is neither written
        // nor counted in dataOverflow.
        if (dataLength > sizeFormat) return msfidResultBadField;
        head[n++] = sizeFormat;
        field->dataSize = sizeFormat;
    } else if ((sizeFormat & 0xC0) == 0xC0) {
        head[n++] = sizeFormat;
        field->dataSize = 1;
        // The size byte already is the data, so nothing is copied and field->data may be null.
        dataLength = 0;
    } else {
        const uint64_t size = field->dataSize;
        if (size < dataLength) return msfidResultBadField;
        // Picks the smallest width of 1, 2, 4 or 8 that holds the size: 128 takes 1, 300 takes 2
        // and 70000 takes 4. Size 0 has no counted form and becomes a plain size byte 0.
        const int bytes = size >> 32 ? 8 : size >> 16 ? 4 : size >> 8 ? 2 : size ? 1 : 0;
        if (bytes == 0) {
            head[n++] = 0;
        } else {
            // The low bits hold the base-2 logarithm of the width, which the decoder undoes with 1
            // << (s & 3).
            head[n++] = static_cast<uint8_t>(0x80 | (bytes == 8 ? 3 : bytes == 4 ? 2 : bytes == 2 ? 1 : 0));
            msfidPutLe(head + n, size, bytes);
            n += static_cast<uint32_t>(bytes);
        }
    }
    if (dataLength && !field->data) return msfidResultBadField;
    if (n > room) {
        field->bytesTransfered = 0;
        field->dataOverflow = dataLength;
        return msfidResultOverrun;
    }
    // A null buffer cannot get here: it is accepted only with room 0, and a header has at least
    // one byte, so the check above has returned.
    std::memcpy(buffer, head, n);
    const uint64_t copied = std::min<uint64_t>(dataLength, room - n);
    if (copied) std::memcpy(buffer + n, field->data, copied);
    field->bytesTransfered = n + static_cast<uint32_t>(copied);
    field->dataOverflow = dataLength - copied;
    return 0;
}

uint32_t _msfidFieldPut(uint32_t fid, uint32_t length, const void* data, uint8_t** position,
                        uint32_t* room, uint16_t* total) {
    if (!position || !*position || !room) return msfidResultBadField;
    SMDF_FIELD_DATA field{};
    field.fid = fid;
    field.dataSize = length;
    field.data = static_cast<const uint8_t*>(data);
    // From 128 on the length cannot be its own size byte: 200 is 0xC8, which the decoder would
    // take for the 11xxxxxx form.
    const uint8_t format = length < 0x80 ? static_cast<uint8_t>(length) : 0x80;
    if (uint32_t rc = _msfidFieldPutNext(*position, *room, &field, format, length)) return rc;
    // Position, room and total stay as they were, although the start of the field may already be
    // in the buffer; a later put at the same position writes over it.
    if (field.dataOverflow) return msfidResultOverrun;
    *position += field.bytesTransfered;
    *room -= field.bytesTransfered;
    // The sum is kept in 16 bits and wraps past 65535.
    if (total) *total = static_cast<uint16_t>(*total + field.bytesTransfered);
    return 0;
}

// The opening and the close carry the same FID, so the first match starts the copying and the
// second ends it. A missing section is not an error: the result is 0 and no entry is marked.
// `found` is only ever set here, so the caller must clear it beforehand.
uint32_t _msfidFieldsGet(uint32_t sectionFid, NWSM_GET_FIELDS_TABLE* table, const uint8_t** position,
                         uint32_t* length) {
    if (!table || !position || !length || (!*position && *length)) return msfidResultBadField;
    const uint8_t* p = *position;
    uint32_t left = *length;
    bool inSection = false;
    uint32_t rc = 0;
    while (left > 0) {
        SMDF_FIELD_DATA field;
        // A decoded field takes up at least one byte, so the loop ends. On an error the position
        // stays at the field that failed.
        if ((rc = _msfidFieldGetNext(p, left, &field)) != 0) break;
        p += field.bytesTransfered;
        left -= field.bytesTransfered;
        if (field.fid == sectionFid) {
            if (inSection) break;
            inSection = true;
            continue;
        }
        if (!inSection) continue;
        for (NWSM_GET_FIELDS_TABLE* entry = table; entry->fid != msfidTableEnd; ++entry) {
            if (entry->fid != field.fid) continue;
            // Data longer than the entry are cut, and shorter data leave the rest of the
            // destination untouched, which is why the caller zeroes it. An entry with null data is
            // still marked as found.
            const uint64_t n = std::min<uint64_t>(field.dataSize, entry->dataSize);
            if (n && entry->data) std::memcpy(entry->data, field.data, n);
            entry->found = 1;
            break;
        }
    }
    *position = p;
    *length = left;
    return rc;
}

uint32_t _msfidRecordInfoSet(uint8_t** position, uint32_t* room, uint32_t* bytesWritten, uint32_t flag,
                             NWSM_RECORD_HEADER_INFO* info) {
    if (!position || !*position || !room || !info || flag != 0) return msfidResultBadField;
    if (info->isSubRecord != 0 && info->isSubRecord != 1) return msfidResultBadField;
    const bool sub = info->isSubRecord == 1;
    // Sub-record: 5 opening + 2 + 4 record size + 3 close = 14. Record: 5 + 16 time + 2 + 4 + 2 =
    // 29. This one check covers the unchecked writes below, so the number must change together
    // with the bytes.
    const uint32_t need = sub ? 14 : 29;
    if (*room < need) return msfidResultNoRoom;
    uint8_t* p = *position;
    const auto bytes = [&](std::initializer_list<uint8_t> list) {
        for (uint8_t v : list) *p++ = v;
    };
    if (sub) {
        bytes({0x80, 0x01, 0x02, 0xA5, 0x5A});
    } else {
        bytes({0x09, 0x02, 0xA5, 0x5A, msfidArchiveTime});
        uint8_t time[16];
        msfidTimeToBytes(info->archiveDateAndTime, time);
        std::memcpy(p, time, 16);
        p += 16;
    }
    bytes({msfidRecordSize, 0x04});
    // The four bytes are skipped, not cleared; they hold whatever was in the buffer until
    // _msfidRecordInfoUpdate writes them.
    info->addressOfRecordSize = p;
    p += 4;
    if (sub)
        bytes({0x80, 0x01, 0x00});
    else
        bytes({0x09, 0x00});
    info->recordSize = 0;
    info->headerSize = need;
    *position = p;
    *room -= need;
    if (bytesWritten) *bytesWritten = need;
    return 0;
}

uint32_t _msfidRecordInfoUpdate(NWSM_RECORD_HEADER_INFO* info) {
    if (!info || !info->addressOfRecordSize) return msfidResultBadField;
    msfidPutLe(info->addressOfRecordSize, info->recordSize, 4);
    return 0;
}

// Expects the exact field order that _msfidRecordInfoSet writes. Position and length advance only
// on success, but info may be partly filled after a failure. At least one byte must follow the
// header, because the decoder does not take the last byte of a buffer as a header byte.
uint32_t _msfidRecordInfoGet(uint8_t** position, uint32_t* length, NWSM_RECORD_HEADER_INFO* info) {
    if (!position || !*position || !length || !info) return msfidResultBadField;
    uint8_t* p = *position;
    uint32_t left = *length;
    SMDF_FIELD_DATA field;
    const auto next = [&]() -> uint32_t {
        if (uint32_t rc = _msfidFieldGetNext(p, left, &field)) return rc;
        p += field.bytesTransfered;
        left -= field.bytesTransfered;
        return 0;
    };
    if (uint32_t rc = next()) return rc;
    const uint32_t opener = field.fid;
    if (opener == msfidRecord) {
        info->isSubRecord = 0;
        if (uint32_t rc = next()) return rc;
        if (field.fid != msfidArchiveTime) return msfidResultBadField;
        // This FID has a fixed size of 16, so a decoded field is sure to hold the bytes the
        // conversion reads.
        info->archiveDateAndTime = msfidTimeFromBytes(field.data);
    } else if (opener == msfidSubRecord) {
        info->isSubRecord = 1;
    } else {
        return msfidResultBadField;
    }
    if (uint32_t rc = next()) return rc;
    if (field.fid != msfidRecordSize || field.dataSize != 4) return msfidResultBadField;
    // p is already past the field and the data are its last four bytes. Going back from p gives a
    // writable pointer, which field.data is not, so _msfidRecordInfoUpdate also works on a header
    // that was read.
    info->addressOfRecordSize = p - 4;
    info->recordSize = static_cast<uint32_t>(msfidGetLe(field.data, 4));
    if (uint32_t rc = next()) return rc;
    if (field.fid != opener) return msfidResultBadField;
    info->headerSize = *length - left;
    *position = p;
    *length = left;
    return 0;
}

// `room` is a local copy, and *length is set only when all fields are written. With the text
// limits below the fields take at most 589 bytes, so they fit once the check on 632 has passed.
uint32_t _msfidSessionHeaderSetInfo(const NWSM_SESSION_INFO* info, uint8_t* buffer, uint32_t room,
                                    uint32_t* length) {
    if (!info || !buffer || !length || room < 632) return msfidResultBadField;
    struct Text {
        uint32_t fid;
        const char16_t* text;
        std::size_t capacity;
    };
    const Text texts[] = {
        {msfidDescription, info->description, std::size(info->description)},
        {msfidSoftwareName, info->softwareName, std::size(info->softwareName)},
        {msfidSoftwareType, info->softwareType, std::size(info->softwareType)},
        {msfidSoftwareVersion, info->softwareVersion, std::size(info->softwareVersion)},
        {msfidSourceName, info->sourceName, std::size(info->sourceName)},
        {msfidSourceType, info->sourceType, std::size(info->sourceType)},
        {msfidSourceVersion, info->sourceVersion, std::size(info->sourceVersion)},
    };
    uint8_t* p = buffer;
    uint8_t time[16];
    msfidTimeToBytes(info->timeStamp, time);
    if (uint32_t rc = _msfidFieldPut(msfidSessionTimeStamp, 16, time, &p, &room, nullptr)) return rc;
    for (const Text& t : texts) {
        // Every size must fit the one-byte form.
        if (kr::u16nlen(t.text, t.capacity) >= 64) return msfidResultBadField;
        uint32_t bytes = 0;
        const auto data = textBytes(t.text, t.capacity, bytes);
        if (uint32_t rc = _msfidFieldPut(t.fid, bytes, data.data(), &p, &room, nullptr)) return rc;
    }
    *length = static_cast<uint32_t>(p - buffer);
    return 0;
}

uint32_t _msfidMediaHeaderSetInfo(const NWSM_MEDIA_INFO* info, uint8_t** position, uint32_t* room,
                                  uint16_t* total) {
    if (!info || !position || !*position || !room || !total) return msfidResultBadField;
    *total = 0;
    uint8_t stamp[16], setStamp[16], number[2];
    msfidTimeToBytes(info->timeStamp, stamp);
    msfidTimeToBytes(info->setTimeStamp, setStamp);
    msfidPutLe(number, info->number, 2);
    uint32_t labelBytes = 0;
    const auto label = textBytes(info->label, std::size(info->label), labelBytes);
    // The first failure skips the puts that remain. Fields already written stay, and position,
    // room and total include them.
    uint32_t rc = _msfidFieldPut(msfidLabelTimeStamp, 16, stamp, position, room, total);
    if (!rc) rc = _msfidFieldPut(msfidSetTimeStamp, 16, setStamp, position, room, total);
    if (!rc) rc = _msfidFieldPut(msfidLabelText, labelBytes, label.data(), position, room, total);
    if (!rc) rc = _msfidFieldPut(msfidMediaNumber, 2, number, position, room, total);
    return rc;
}

uint32_t _msfidMediaHeaderGetInfo(const uint8_t* buffer, uint32_t length, NWSM_MEDIA_INFO* info) {
    if (!buffer || !info) return msfidResultBadField;
    *info = {};
    // The zeros matter: a short label gets zero units behind it, and the two stored number bytes
    // read as a four-byte value with a zero upper half. A label of 64 units fills the array and
    // has no terminator.
    uint8_t label[128] = {}, stamp[16] = {}, setStamp[16] = {}, number[4] = {};
    NWSM_GET_FIELDS_TABLE table[] = {
        {msfidLabelText, label, sizeof label, 0},
        {msfidLabelTimeStamp, stamp, sizeof stamp, 0},
        {msfidSetTimeStamp, setStamp, sizeof setStamp, 0},
        {msfidMediaNumber, number, sizeof number, 0},
        {msfidTableEnd, nullptr, 0, 0},
    };
    const uint32_t rc = _msfidFieldsGet(msfidMediaLabel, table, &buffer, &length);
    // Runs even when the walk failed, so info holds what was copied up to that point. Without a
    // label section it is all zero and the result is 0.
    info->timeStamp = msfidTimeFromBytes(stamp);
    info->setTimeStamp = msfidTimeFromBytes(setStamp);
    for (std::size_t i = 0; i < std::size(info->label); ++i)
        info->label[i] = static_cast<char16_t>(msfidGetLe(&label[2 * i], 2));
    info->number = static_cast<uint32_t>(msfidGetLe(number, 4));
    return rc;
}

// The placeholder is the data of a field 01 02 00 00, so its address is two bytes before the new
// position. If that second field does not fit, the opening remains and the position has moved past
// it.
uint32_t msfidSectionOpen(uint32_t fid, uint8_t** position, uint32_t* room, uint8_t** lengthAt) {
    static const uint8_t open[2] = {0xA5, 0x5A};
    static const uint8_t zero[2] = {0, 0};
    if (uint32_t rc = _msfidFieldPut(fid, 2, open, position, room, nullptr)) return rc;
    if (!lengthAt) return 0;
    if (uint32_t rc = _msfidFieldPut(msfidLength, 2, zero, position, room, nullptr)) return rc;
    *lengthAt = *position - 2;
    return 0;
}

// Both pointers must lie in the same buffer, with `end` where the close will start, so call this
// before msfidSectionClose moves the position.
uint32_t msfidSectionLength(uint8_t* lengthAt, const uint8_t* end) {
    if (!lengthAt || !end || end < lengthAt + 2 || end - (lengthAt + 2) > 0xFFFF) return msfidResultBadField;
    msfidPutLe(lengthAt, static_cast<uint64_t>(end - (lengthAt + 2)), 2);
    return 0;
}

// A FID with a fixed size would be refused here, since a length of 0 does not match it.
uint32_t msfidSectionClose(uint32_t fid, uint8_t** position, uint32_t* room) {
    return _msfidFieldPut(fid, 0, nullptr, position, room, nullptr);
}

uint32_t msfidFillPut(uint8_t* position, uint32_t room) {
    constexpr uint32_t frame = 6 + 4 + 4;  // open, count field, close
    // Room 14 gives an empty fill. The upper limit comes from the 16-bit count.
    if (!position || room < frame || room - frame > 0xFFFF) return msfidResultOverrun;
    const uint32_t count = room - frame;
    uint8_t* p = position;
    uint8_t* lengthAt = nullptr;
    uint32_t left = room;
    if (uint32_t rc = msfidSectionOpen(msfidFill, &p, &left, &lengthAt)) return rc;
    // The count is known in advance, so it is written directly. After the opening and the zeros
    // exactly four bytes are left for the close.
    msfidPutLe(lengthAt, count, 2);
    std::memset(p, 0, count);
    p += count;
    left -= count;
    return msfidSectionClose(msfidFill, &p, &left);
}

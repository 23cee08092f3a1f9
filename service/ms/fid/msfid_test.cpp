/*
 * Checks the field codec against byte sequences written out by hand and by reading back what it
 * wrote. The decoder is tested first from literal buffers, then the writers with the decoder as
 * their check, and last the section walk and the record, session and media headers built on both.
 * Refusals are tested next to the accepted forms, mostly one step past a limit. The tests share
 * small helpers but no state.
 */
#include "service/ms/fid/msfid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in order, so a case can show its header bytes literally and leave the data to
// filled().
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes filled(std::size_t n, uint8_t v = 0x11) { return Bytes(n, v); }

// Clears the whole field first, so a shorter text ends in zeros. A text as long as the capacity
// leaves no terminator, and a longer one must not be passed.
void setText(char16_t* field, std::size_t capacity, std::u16string_view text) {
    std::memset(field, 0, capacity * sizeof(char16_t));
    std::memcpy(field, text.data(), text.size() * sizeof(char16_t));
}

// One decoder input with the values expected back. `fid` and `dataSize` are not compared for an
// overrun that expects size 0.
struct DecodeCase {
    const char* name;
    Bytes buffer;
    uint32_t result;
    uint32_t fid;
    uint64_t dataSize;
    uint32_t bytesTransfered;
    uint64_t dataOverflow;
};

TEST(MsfidFieldGetNext, DecodesEveryFidAndSizeForm) {
    // In the 0x83 case the eight size bytes give 0x100000000. Kept in 32 bits that would be 0 and
    // the field would seem to fit; instead 10 header bytes and 8 data bytes use up the buffer, and
    // all but 8 data bytes are reported missing.
    const DecodeCase cases[] = {
        {"long fixed FID, no size byte", concat({{0x80, 0xF4, 0x01}, filled(16)}), 0, 0x80F401, 16, 19, 0},
        {"long FID with a size byte", concat({{0x81, 0xEF, 0xFE, 0x0A}, filled(10)}), 0, 0x81EFFE, 10, 14, 0},
        {"three-byte 11 form, fixed 4", concat({{0xC0, 0x0D, 0x52}, filled(4)}), 0, 0xC00D52, 4, 7, 0},
        {"two-byte FID", {0x80, 0x01, 0x02, 0xA5, 0x5A}, 0, 0x8001, 2, 5, 0},
        {"one-byte fixed FID", {0x40, 0x01}, 0, 0x40, 1, 2, 0},
        {"counted size of two bytes", concat({{0x06, 0x81, 0x2C, 0x01}, filled(300)}), 0, 0x06, 300, 304, 0},
        {"counted size with high 32 bits set",
         concat({{0x06, 0x83, 0, 0, 0, 0, 1, 0, 0, 0}, filled(8)}), msfidResultOverrun, 0x06, 0x100000000, 18,
         0x100000000 - 8},
        {"data 5 bytes past the end", concat({{0x07, 0x0A}, filled(5)}), msfidResultOverrun, 0x07, 10, 7, 5},
        {"two-byte header ending at the last byte", {0x06, 0x00}, msfidResultOverrun, 0x06, 0, 2, 0},
        {"one byte left", {0x06}, msfidResultOverrun, 0, 0, 1, 0},
        {"empty buffer", {}, msfidResultOverrun, 0, 0, 0, 0},
        {"FID 0 is one byte", {0x00, 0x05}, 0, 0, 0, 1, 0},
        {"0x80802F carries one byte", {0x80, 0x80, 0x2F, 0x07, 0x00}, 0, 0x80802F, 1, 4, 0},
        // The size byte 11xxxxxx is itself the one data byte: the field ends
        // after it, so that the walk goes on with the next field.
        {"size byte 11xxxxxx", {0x06, 0xC7, 0x00}, 0, 0x06, 1, 2, 0},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Left uninitialised on purpose of the check: the decoder must set every member compared
        // below, even when it fails.
        SMDF_FIELD_DATA field;
        EXPECT_EQ(_msfidFieldGetNext(c.buffer.data(), static_cast<uint32_t>(c.buffer.size()), &field), c.result);
        EXPECT_EQ(field.bytesTransfered, c.bytesTransfered);
        EXPECT_EQ(field.dataOverflow, c.dataOverflow);
        // When the header itself is cut there is no size to compare, and the FID may or may not
        // have been read.
        if (c.result == 0 || c.dataSize) {
            EXPECT_EQ(field.fid, c.fid);
            EXPECT_EQ(field.dataSize, c.dataSize);
        }
    }
    SMDF_FIELD_DATA field;
    const Bytes oneData = {0x06, 0xC7, 0x00};
    ASSERT_EQ(_msfidFieldGetNext(oneData.data(), 3, &field), 0u);
    // The pointer must lead to the size byte itself, not to the 00 behind it.
    EXPECT_EQ(*field.data, 0xC7);
}

TEST(MsfidFieldPut, EveryLengthRoundTrips) {
    // The lengths sit on the edges of the size forms: 127 is the last one-byte size, 128 the first
    // counted one, 192 is 0xC0 and would look like the single-byte form, 256 needs two count bytes
    // and 70000 needs four.
    for (uint32_t length : {0u, 1u, 127u, 128u, 191u, 192u, 200u, 255u, 256u, 300u, 70000u}) {
        SCOPED_TRACE(length);
        Bytes data(length);
        for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7);
        // The longest header here is 3 FID bytes, a size byte and 4 count bytes, so 16 spare bytes
        // are enough, including one behind the field for the decoder.
        Bytes buffer(length + 16, 0xEE);
        uint8_t* p = buffer.data();
        uint32_t room = static_cast<uint32_t>(buffer.size());
        // Starting at 3 shows that the call adds to the total and does not set it.
        uint16_t total = 3;
        ASSERT_EQ(_msfidFieldPut(0x808005, length, data.data(), &p, &room, &total), 0u);
        const uint32_t written = static_cast<uint32_t>(p - buffer.data());
        EXPECT_EQ(room, buffer.size() - written);
        // For length 70000 the field takes 70008 bytes, so the total wraps: 70011 - 65536 = 4475.
        EXPECT_EQ(total, static_cast<uint16_t>(3 + written));
        SMDF_FIELD_DATA field;
        // One byte more than was written: with length 0 the size byte ends the field, and the
        // decoder refuses a header byte that is the last in the buffer.
        ASSERT_EQ(_msfidFieldGetNext(buffer.data(), written + 1, &field), 0u);
        EXPECT_EQ(field.fid, 0x808005u);
        EXPECT_EQ(field.dataSize, length);
        EXPECT_EQ(field.bytesTransfered, written);
        if (length) {
            EXPECT_EQ(Bytes(field.data, field.data + length), data);
        }
    }
}

TEST(MsfidFieldPutNext, SizeForms) {
    Bytes data = filled(300, 0x42);
    Bytes buffer(400);
    SMDF_FIELD_DATA field{0x06, 300, data.data(), 0, 0};
    ASSERT_EQ(_msfidFieldPutNext(buffer.data(), 400, &field, 0x80, 300), 0u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), (Bytes{0x06, 0x81, 0x2C, 0x01}));
    EXPECT_EQ(field.bytesTransfered, 304u);

    field = {0x80F403, 0, data.data(), 0, 0};
    // The format 0x10 is ignored, because 0x80F403 has a fixed size of 16. The field is 3 + 16 =
    // 19 bytes, and the data start at index 3, right after the FID.
    ASSERT_EQ(_msfidFieldPutNext(buffer.data(), 400, &field, 0x10, 16), 0u);
    EXPECT_EQ(field.bytesTransfered, 19u);
    EXPECT_EQ(field.dataSize, 16u);
    EXPECT_EQ(buffer[3], 0x42);

    // The data of a fixed-size FID must have that size; a one-byte size
    // cannot be exceeded; the FID must decode back to itself.
    field = {0x80F403, 0, data.data(), 0, 0};
    EXPECT_EQ(_msfidFieldPutNext(buffer.data(), 400, &field, 0x10, 17), msfidResultBadField);
    field = {0x06, 0, data.data(), 0, 0};
    EXPECT_EQ(_msfidFieldPutNext(buffer.data(), 400, &field, 4, 5), msfidResultBadField);
    // A lone 0x80 would make the decoder go on to a second byte, so it cannot be written as a FID.
    field = {0x80, 0, data.data(), 0, 0};
    EXPECT_EQ(_msfidFieldPutNext(buffer.data(), 400, &field, 1, 1), msfidResultBadField);

    // Data beyond the room are counted, not written.
    field = {0x06, 0, data.data(), 0, 0};
    // Two header bytes leave room for 5 of the 10 data bytes. The result is still 0; the other 5
    // show up in dataOverflow.
    ASSERT_EQ(_msfidFieldPutNext(buffer.data(), 7, &field, 10, 10), 0u);
    EXPECT_EQ(field.bytesTransfered, 7u);
    EXPECT_EQ(field.dataOverflow, 5u);
    uint8_t* p = buffer.data();
    uint32_t room = 7;
    // The same cut is an error through _msfidFieldPut, which accepts whole fields only and leaves
    // position and room alone.
    EXPECT_EQ(_msfidFieldPut(0x06, 10, data.data(), &p, &room, nullptr), msfidResultOverrun);
    EXPECT_EQ(p, buffer.data());
    EXPECT_EQ(room, 7u);
}

// A buffer with [junk][section 0x808000: fields][close][the section again].
Bytes labelLike() {
    // The second section repeats 0x80F100 with the value 9, so a walk that went on past the first
    // close would replace the 5. The 0xFF at the end gives the last close the following byte it
    // needs to decode.
    return concat({{0x06, 0x01, 0x99},
                   {0x80, 0x80, 0x00, 0x02, 0xA5, 0x5A},
                   {0x80, 0xF1, 0x00, 0x05, 0x00},
                   {0x07, 0x02, 0xAA, 0xBB},
                   {0x80, 0x80, 0x00, 0x00},
                   {0x80, 0x80, 0x00, 0x02, 0xA5, 0x5A},
                   {0x80, 0xF1, 0x00, 0x09, 0x00},
                   {0x80, 0x80, 0x00, 0x00, 0xFF}});
}

TEST(MsfidFieldsGet, CopiesOnlyTheFirstSection) {
    Bytes buffer = labelLike();
    uint8_t number[4] = {}, other[1] = {};
    // 0x07 has two data bytes but room for one, and 0x40 does not occur in the buffer, so its
    // entry must stay unmarked.
    NWSM_GET_FIELDS_TABLE table[] = {
        {0x80F100, number, 4, 0}, {0x07, other, 1, 0}, {0x40, nullptr, 0, 0}, {msfidTableEnd, nullptr, 0, 0}};
    const uint8_t* p = buffer.data();
    uint32_t length = static_cast<uint32_t>(buffer.size());
    ASSERT_EQ(_msfidFieldsGet(0x808000, table, &p, &length), 0u);
    EXPECT_EQ(number[0], 5);
    EXPECT_EQ(other[0], 0xAA);  // cut to the entry's room
    EXPECT_EQ(table[0].found, 1);
    EXPECT_EQ(table[1].found, 1);
    EXPECT_EQ(table[2].found, 0);
    // 3 bytes of junk, 6 of opening, 5 and 4 of fields and 4 of close make 22.
    EXPECT_EQ(p, buffer.data() + 22);  // just after the first close

    // The walk sets `found` but does not clear it, so the mark of the first walk has to be removed
    // by hand.
    table[0].found = 0;
    Bytes without = {0x06, 0x01, 0x99, 0x07, 0x01, 0x01};
    p = without.data();
    length = static_cast<uint32_t>(without.size());
    // Without the section the walk uses up the whole buffer and reports success; only `found`
    // tells that nothing was copied.
    EXPECT_EQ(_msfidFieldsGet(0x808000, table, &p, &length), 0u);
    EXPECT_EQ(table[0].found, 0);
    EXPECT_EQ(length, 0u);

    // A cut field ends the walk with its code.
    Bytes cut = {0x80, 0x80, 0x00, 0x02, 0xA5, 0x5A, 0x07, 0x09, 0x01};
    p = cut.data();
    length = static_cast<uint32_t>(cut.size());
    // The last field declares 9 data bytes and has 1.
    EXPECT_EQ(_msfidFieldsGet(0x808000, table, &p, &length), msfidResultOverrun);
}

TEST(MsfidRecordInfo, HeaderSizesAndRoundTrip) {
    Bytes buffer(200);
    uint8_t* p = buffer.data();
    uint32_t room = 200, written = 0;
    NWSM_RECORD_HEADER_INFO header{};
    header.archiveDateAndTime.year = 2000;
    ASSERT_EQ(_msfidRecordInfoSet(&p, &room, &written, 0, &header), 0u);
    EXPECT_EQ(written, 29u);
    const uint8_t* bodyStart = p;
    // The body: a data section with 100 data bytes.
    ASSERT_EQ(msfidSectionOpen(msfidDataSection, &p, &room, nullptr), 0u);
    const uint8_t len[4] = {100, 0, 0, 0};
    ASSERT_EQ(_msfidFieldPut(msfidLength, 4, len, &p, &room, nullptr), 0u);
    std::memset(p, 0x33, 100);
    p += 100;
    // The data are written without the codec, so position and room have to be moved together by
    // hand.
    room -= 100;
    ASSERT_EQ(msfidSectionClose(msfidDataSection, &p, &room), 0u);
    header.recordSize = static_cast<uint32_t>(p - bodyStart);
    // The record size leaves out the header: 6 bytes of opening, 6 of length field, 100 of data
    // and 4 of close.
    EXPECT_EQ(header.recordSize, 116u);
    ASSERT_EQ(_msfidRecordInfoUpdate(&header), 0u);

    uint8_t* q = buffer.data();
    uint32_t left = 200;
    NWSM_RECORD_HEADER_INFO read{};
    ASSERT_EQ(_msfidRecordInfoGet(&q, &left, &read), 0u);
    EXPECT_EQ(read.isSubRecord, 0);
    EXPECT_EQ(read.headerSize, 29u);
    EXPECT_EQ(read.recordSize, 116u);
    EXPECT_EQ(read.archiveDateAndTime.year, 2000);
    // The reader must stop exactly where the body starts, or the caller would read the body from
    // the wrong place.
    EXPECT_EQ(q, bodyStart);

    // A sub-record is 14 bytes; a flag, or too little room, is refused.
    NWSM_RECORD_HEADER_INFO sub{};
    sub.isSubRecord = 1;
    p = buffer.data();
    // Exactly the size of the header: writing needs no spare byte, although reading does.
    room = 14;
    ASSERT_EQ(_msfidRecordInfoSet(&p, &room, &written, 0, &sub), 0u);
    EXPECT_EQ(written, 14u);
    EXPECT_EQ(room, 0u);
    q = buffer.data();
    // With left at 14 the close's size byte would be the last byte, which the decoder does not
    // take. The six bytes beyond the header are what remains afterwards.
    left = 20;  // a header is always followed by its body
    ASSERT_EQ(_msfidRecordInfoGet(&q, &left, &read), 0u);
    EXPECT_EQ(read.isSubRecord, 1);
    EXPECT_EQ(read.headerSize, 14u);
    EXPECT_EQ(left, 6u);
    room = 13;
    p = buffer.data();
    EXPECT_EQ(_msfidRecordInfoSet(&p, &room, &written, 0, &sub), msfidResultNoRoom);
    room = 100;
    EXPECT_EQ(_msfidRecordInfoSet(&p, &room, &written, 1, &sub), msfidResultBadField);
    // A complete field with an FID that opens neither kind of header, so the refusal comes from
    // the FID and not from an overrun.
    Bytes other = {0x06, 0x02, 0xA5, 0x5A};
    q = other.data();
    left = 4;
    EXPECT_EQ(_msfidRecordInfoGet(&q, &left, &read), msfidResultBadField);
}

TEST(MsfidSessionHeader, FieldsInOrder) {
    NWSM_SESSION_INFO info{};
    setText(info.description, 80, u"CACHEFILES");
    setText(info.softwareName, 80, u"KR");
    setText(info.softwareType, 40, u"ISSERVER");
    setText(info.softwareVersion, 10, u"1.0");
    setText(info.sourceName, 48, u"ISVOL");
    setText(info.sourceType, 40, u"TSA");
    setText(info.sourceVersion, 10, u"3.0");
    Bytes buffer(632);
    uint32_t length = 0;
    ASSERT_EQ(_msfidSessionHeaderSetInfo(&info, buffer.data(), 632, &length), 0u);
    const uint32_t expected[] = {0x80F403, 0x808005, 0x808006, 0x808007, 0x808008, 0x02, 0x03, 0x04};
    // Two bytes for a character and no terminator: the 10 characters of CACHEFILES give 20. The
    // first entry is the fixed size of the time stamp.
    const uint64_t sizes[] = {16, 20, 4, 16, 6, 10, 6, 6};
    uint32_t at = 0;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SMDF_FIELD_DATA field;
        ASSERT_EQ(_msfidFieldGetNext(buffer.data() + at, length - at + 1, &field), 0u);
        EXPECT_EQ(field.fid, expected[i]);
        EXPECT_EQ(field.dataSize, sizes[i]);
        at += field.bytesTransfered;
    }
    // The eight fields must cover the reported length without a gap: 109 bytes here.
    EXPECT_EQ(at, length);
    EXPECT_EQ(_msfidSessionHeaderSetInfo(&info, buffer.data(), 631, &length), msfidResultBadField);
    // The text fits the 80-unit member, but its 128 bytes no longer fit a one-byte size, so the
    // limit tested is that of the tape form.
    setText(info.description, 80, std::u16string(64, u'x'));
    EXPECT_EQ(_msfidSessionHeaderSetInfo(&info, buffer.data(), 632, &length), msfidResultBadField);
}

TEST(MsfidMediaHeader, SetAndGetRoundTrip) {
    NWSM_MEDIA_INFO info{};
    info.timeStamp = {0x1000, 2000, 1, 2, 3, 4, 5, 0, 0, 0, 0};
    info.setTimeStamp = {0x1000, 1999, 12, 31, 23, 59, 58, 0, 0, 0, 0};
    setText(info.label, 64, std::u16string(64, u'L'));  // 128 bytes: the counted form
    // Wider than the two bytes stored, to show which part is kept.
    info.number = 0x12345;
    // Section frame as the device writes it around the fields.
    Bytes block(1024);
    uint8_t* p = block.data();
    uint32_t room = 1024;
    uint8_t* lengthAt = nullptr;
    ASSERT_EQ(msfidSectionOpen(msfidMediaLabel, &p, &room, &lengthAt), 0u);
    // A value other than 0 shows that the call resets the total, unlike _msfidFieldPut, which adds
    // to it.
    uint16_t total = 99;
    ASSERT_EQ(_msfidMediaHeaderSetInfo(&info, &p, &room, &total), 0u);
    // Two time stamps of 3 + 16 bytes, the label with 3 FID bytes, 2 size bytes and 128 data
    // bytes, and the number with 3 + 2.
    EXPECT_EQ(total, 19 + 19 + 3 + 2 + 128 + 5);
    // The length is set before the close, while p still marks the end of the fields.
    ASSERT_EQ(msfidSectionLength(lengthAt, p), 0u);
    ASSERT_EQ(msfidSectionClose(msfidMediaLabel, &p, &room), 0u);
    // The label section took 6 + 4 + 176 + 4 = 190 bytes, so 834 are left and the fill holds 820
    // zeros between its frame fields.
    ASSERT_EQ(msfidFillPut(p, room), 0u);
    EXPECT_EQ(Bytes(block.end() - 4, block.end()), (Bytes{0x80, 0x80, 0x19, 0x00}));

    NWSM_MEDIA_INFO back;
    // The walk stops at the close of the label section, so the fill behind it is not read.
    ASSERT_EQ(_msfidMediaHeaderGetInfo(block.data(), 1024, &back), 0u);
    // The label uses all 64 units and has no terminator, so the length is given explicitly.
    EXPECT_EQ(std::u16string(back.label, 64), std::u16string(64, u'L'));
    EXPECT_EQ(back.timeStamp.year, 2000);
    EXPECT_EQ(back.timeStamp.second, 5);
    EXPECT_EQ(back.setTimeStamp.month, 12);
    EXPECT_EQ(back.number, 0x2345u);  // two bytes are stored
}

}  // namespace

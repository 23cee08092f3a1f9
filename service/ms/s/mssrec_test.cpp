// The stored records of the media database: each field at its offset in
// little-endian order, a record read back as written, short data refused,
// and text fields that end inside their field whatever the bytes hold.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "service/ms/s/mssrec.h"

namespace {

// The low byte comes first, so the bytes 34 12 read as 0x1234. The width may be at most 8, and
// offset + width must stay inside the vector, because b[] checks no bounds.
uint64_t le(const std::vector<uint8_t>& b, uint32_t offset, uint32_t width) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < width; ++i) v |= uint64_t(b[offset + i]) << (8 * i);
    return v;
}

template <class R>
std::vector<uint8_t> bytesOf(const R& r) {
    // The length is the stored size from mssRecordSize, and the buffer starts out as zeros.
    std::vector<uint8_t> out(mssRecordSize<R>);
    mssRecordPut(r, out.data());
    return out;
}

// Writes, checks the given fields' bytes, reads back and writes again: the
// same bytes.
struct Field {
    uint32_t offset, width;
    uint64_t value;
};
template <class R>
void check(const R& r, std::initializer_list<Field> fields) {
    const std::vector<uint8_t> b = bytesOf(r);
    for (const Field& f : fields) EXPECT_EQ(le(b, f.offset, f.width), f.value) << "offset " << f.offset;
    R back{};
    // A failed ASSERT_TRUE leaves only this helper; the calling test goes on with its next record.
    ASSERT_TRUE(mssRecordGet(b.data(), uint32_t(b.size()), back));
    // Comparing bytes also covers fields the list leaves out: a nonzero value lost in reading
    // would be missing from the second write.
    EXPECT_EQ(bytesOf(back), b);
    // One byte too few must be refused, and so must a null buffer even with a stated size of 1000.
    EXPECT_FALSE(mssRecordGet(b.data(), uint32_t(b.size()) - 1, back));
    EXPECT_FALSE(mssRecordGet<R>(nullptr, 1000, back));
}

TEST(MssRecords, EveryRecordAtItsOffsets) {
    KRmsMediaStruct media{};
    media.CreationDateTime = 0x11223344;
    media.WriteError = 3;
    media.Id = 10001;
    media.RotBins = 0x05;
    media.SetPermanent = 1;
    media.Reserved[7] = 0xAABBCCDD;
    // Six bytes are two UTF-16 units and the terminator, found below at 84, 86 and 88.
    std::memcpy(media.LabelName, u"T1", 6);
    check(media, {{0, 4, 0x11223344}, {40, 4, 3}, {44, 2, 10001}, {46, 1, 5}, {51, 1, 1}, {80, 4, 0xAABBCCDD},
                  {84, 2, u'T'}, {86, 2, u'1'}, {88, 2, 0}});

    KRmsMediaSetStruct set{};
    set.TotalBytes = 0x0102030405060708;
    set.CurActive = 0xFFFF;
    set.NextActive = 10000;
    set.NextOther = 30000;
    set.ImportTime = 77;
    set.NumberActive = 2;
    set.FixupLevel = 3;
    check(set, {{8, 8, 0x0102030405060708}, {32, 2, 0xFFFF}, {38, 2, 10000}, {42, 2, 30000}, {48, 4, 77},
                {52, 2, 2}, {55, 1, 3}});

    KRmsRotationBinStruct bin{};
    bin.Type = 2;
    bin.CreationDateTime = 86400;
    bin.Permanent = 1;
    check(bin, {{4, 4, 2}, {20, 4, 86400}, {24, 1, 0}, {25, 1, 1}, {26, 2, 0}});

    msTapeLocationObject location{};
    location.Operation = 2;
    location.Offset = 0x1234;
    location.TapeId = 20001;
    // le returns the unsigned bit pattern, so -2 in 32 bits is expected as 0xFFFFFFFE.
    location.TapeCreate = -2;
    check(location, {{8, 4, 2}, {24, 2, 0x1234}, {26, 2, 20001}, {28, 4, 0xFFFFFFFE}, {56, 4, 0}});

    msTapeErrorLocationObject error{7, 0xFFFFFFFF, 10002};
    check(error, {{0, 4, 7}, {4, 4, 0xFFFFFFFF}, {8, 2, 10002}, {10, 2, 0}});

    KRmsMediaSetMembersStruct member{};
    member.Type = msMediaSetMemberTypeTape;
    member.Id = 10003;
    // Bit 40 does not fit in 32 bits, so a field cut to four bytes would fail. Bytes 10 to 15 are
    // the gap before offset 16 and stay zero.
    member.DensityBytes = 1ull << 40;
    check(member, {{0, 4, 1}, {4, 4, 0}, {8, 2, 10003}, {10, 6, 0}, {16, 8, 1ull << 40}});

    KRmsRotationBinElementStruct element{};
    element.Type = msRotBinEltTypeCompaction;
    element.TapeId = 10004;
    element.CurrentActiveTapes = 3;
    element.Damaged = 1;
    check(element, {{0, 4, 0}, {4, 2, 10004}, {6, 2, 3}, {8, 1, 1}, {9, 3, 0}, {12, 4, 0}});

    msJukeBoxDataSet slots{};
    slots.JukeBoxId = 1;
    slots.Slots = 10;
    // Entry i lies at 8 + 2 * i, so entry 119 is at 246 and the list ends at 248.
    for (uint16_t& id : slots.IdList) id = 0xFFFF;
    slots.IdList[0] = 10000;
    slots.IdList[119] = 10119;
    check(slots, {{4, 4, 10}, {8, 2, 10000}, {10, 2, 0xFFFF}, {246, 2, 10119}, {248, 4, 0}});

    KRmsDeviceStruct device{};
    device.HeadUsageCount = 0xFFFFFFFE;
    device.NeedsCleaning = 1;
    std::memcpy(device.Name, u"D", 4);
    check(device, {{0, 4, 0xFFFFFFFE}, {16, 1, 1}, {17, 3, 0}, {52, 2, u'D'}, {54, 2, 0}});
}

TEST(MssRecords, TextFieldsEndInsideTheirField) {
    // Both records end with a text of 64 units: 84 + 128 = 212 and 52 + 128 = 180. The input has
    // no zero byte, so the terminator can come only from the read.
    std::vector<uint8_t> media(212, 'A'), device(180, 'B');
    KRmsMediaStruct m{};
    ASSERT_TRUE(mssRecordGet(media.data(), 212, m));
    EXPECT_EQ(m.LabelName[63], 0);
    EXPECT_EQ(m.LabelName[62], u'\x4141');
    KRmsDeviceStruct d{};
    ASSERT_TRUE(mssRecordGet(device.data(), 180, d));
    EXPECT_EQ(d.Name[63], 0);
}

}  // namespace

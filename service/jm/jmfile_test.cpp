// The journal file format: a new journal, the closing rule, names, the
// 8 KiB placement of the writer, the driver's records read back, and the
// reader's refusals of malformed entries.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "base/krle.h"
#include "platform/text/krtext.h"
#include "service/jm/jmfile.h"
#include "tests/support/krbase_env.h"

using krtest::thrownBy;

namespace {

// A journal in memory.
class MemorySink : public jmJournalSink {
public:
    void Write(uint64_t offset, const void* bytes, uint32_t length) override {
        // Grows the buffer with zero bytes up to the end of the write and never shrinks it, so a
        // later write back into the header leaves the rest of the journal as it was.
        if (bytes_.size() < offset + length) bytes_.resize(offset + length, '\0');
        std::memcpy(bytes_.data() + offset, bytes, length);
    }
    // The pointer holds only until a Write grows the buffer, so readers and views are built after
    // the last append.
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes_.data()); }
    // Takes the position from the header's own bytes, not from a writer, so the header must have
    // been written first: on an empty sink this would read outside the buffer.
    uint32_t writePosition() const { return kr::le::get32(data() + jmWritePositionOffset); }
    std::string bytes_;
};

struct Entry {
    uint64_t offset;
    uint32_t type, size;
};

// Walks the journal from offset 0 to the write position stored in its header. The header entry
// comes first, and skips are listed like other entries. A malformed entry throws out of here and
// fails the test.
std::vector<Entry> entries(const MemorySink& s) {
    std::vector<Entry> out;
    jmEntryReader r(s.data(), 0, s.writePosition(), u"j");
    jmEntryView v;
    while (r.Next(v)) out.push_back({v.Offset, v.Type, v.Size});
    return out;
}

class Journal : public KrBaseTest {};

TEST_F(Journal, NewJournalIsOneHeaderEntry) {
    MemorySink s;
    // The number 26 is 1a in hexadecimal, the suffix that the outbound file name carries.
    jmJournalHeaderWrite(s, 26, u"C:\\jr\\Outbound\\Journal1a");
    ASSERT_EQ(s.bytes_.size(), jmHeaderEntrySize);
    EXPECT_EQ(s.writePosition(), 568u);
    jmEntryReader r(s.data(), 0, s.writePosition(), u"j");
    jmEntryView v;
    ASSERT_TRUE(r.Next(v));
    jmJournalHeader h;
    ASSERT_TRUE(jmJournalHeaderGet(v, h));
    EXPECT_EQ(h.Version, 7u);
    EXPECT_EQ(h.MagicNumber, 26u);
    EXPECT_EQ(std::u16string(h.FileName), u"C:\\jr\\Outbound\\Journal1a");
    EXPECT_EQ(h.OpenFileTableEntries, 0u);
    EXPECT_GT(h.CreateDateTime, 0u);
    // Ending exactly at the write position is a normal end: Next returns false and does not throw.
    EXPECT_FALSE(r.Next(v));
}

TEST_F(Journal, ClosingRule) {
    struct Case {
        // The 40-byte trailer may not cross an 8192 boundary. At 8160 only 32 bytes are left, so a
        // skip of 32 fills them; at 8152 exactly 40 are left and none is needed; 8184 leaves 8,
        // the smallest skip there is.
        uint32_t remainder;  // WritePosition mod 8192 before the release
        uint32_t skip;
    } cases[] = {{8160, 32}, {8152, 0}, {8184, 8}, {568, 0}};
    for (const auto& c : cases) {
        MemorySink s;
        jmJournalHeaderWrite(s, 1, u"j");
        jmJournalWriter w(s, jmHeaderEntrySize, false);
        // A synchronization journal: back to back up to the position wanted.
        w.Append(jmEntryTypeNTSync, std::string(8192 + c.remainder - 568 - 16, 'x'));
        // The filler's 16-byte entry header and its data end at 8192 + remainder. For 8160 that is
        // 568 + 16 + 15768 = 16352, which is 8160 past a boundary.
        ASSERT_EQ(w.WritePosition() % 8192, c.remainder);
        EXPECT_EQ(jmCloseSkipGet(w.WritePosition()), c.skip);
        // Taken before Release, which moves the position past the skip and the trailer. For 8160
        // it goes from 16352 over 32 to 16384, then over 40 to 16424.
        const uint32_t before = w.WritePosition();
        w.Release(0x80000001, TRUE);
        EXPECT_EQ(w.WritePosition(), before + c.skip + 40) << c.remainder;
        auto e = entries(s);
        // Header, filler and trailer make three; a skip, where there is one, is a fourth just
        // before the trailer.
        ASSERT_GE(e.size(), 3u);
        const Entry& trailer = e.back();
        EXPECT_EQ(trailer.type, uint32_t{jmEntryTypeTrailer});
        EXPECT_EQ(trailer.offset, before + c.skip);
        EXPECT_LE(trailer.offset % 8192 + 40, 8192u);
        if (c.skip) {
            EXPECT_EQ(e[e.size() - 2].type, uint32_t{jmEntryTypeSkip});
            EXPECT_EQ(e[e.size() - 2].size, c.skip);
        }
        jmJournalTrailer t;
        // The list keeps no data pointers, so the view is put together again from the trailer's
        // offset. Nothing is written after this, so the pointer stays good.
        jmEntryView v{trailer.offset, trailer.type, trailer.size, s.data() + trailer.offset};
        ASSERT_TRUE(jmJournalTrailerGet(v, t));
        EXPECT_EQ(t.Signature, 0xFFFFFFFFu);
        EXPECT_EQ(t.MagicNumber, 0x80000001u);
        EXPECT_EQ(t.LastJournal, 1);
        EXPECT_EQ(t.StopTime, 0u);
    }
}

TEST_F(Journal, Names) {
    EXPECT_EQ(jmOutboundFileName(u"D:\\jr\\", 26), u"D:\\jr\\Outbound\\Journal1a");
    // A journal path without its closing backslash gets one, so both spellings lead to the same
    // directory.
    EXPECT_EQ(jmOutboundFileName(u"D:\\jr", 1), u"D:\\jr\\Outbound\\Journal1");
    __jmJournalID id{};
    id.Task.TaskType = KRtmTaskTypeRS;
    id.Task.U.Replication = {0x0A0B0C0D, 0x5F000000, 7, 3};
    id.JournalNumber = 0x80000000;
    // Unlike the outbound number, each part is padded to eight hexadecimal digits: 00000001,
    // 0a0b0c0d, 5f000000, 00000007, 00000003 and, last, the journal number 80000000.
    EXPECT_EQ(jmInboundFileName(u"E:\\jr\\", id), u"E:\\jr\\Inbound\\000000010a0b0c0d5f000000000000070000000380000000");
}

TEST_F(Journal, DynamicPlacementNeverCrossesABlock) {
    MemorySink s;
    jmJournalHeaderWrite(s, 1, u"j");
    jmJournalWriter w(s, jmHeaderEntrySize, true);
    // Entries of many sizes, the largest a whole block.
    uint32_t sizes[] = {100, 8128, 24, 4000, 4200, 8176, 8192 - 16, 16, 7000, 1200, 64};
    for (int round = 0; round < 3; ++round)
        for (uint32_t n : sizes) {
            // Here n is the size of the whole entry, so the data is 16 bytes shorter; 16 itself
            // gives an entry without data.
            uint32_t at = w.Append(jmEntryTypeNTSync, std::string(n - 16 + (n >= 16 ? 0 : 16), 'd'));
            EXPECT_EQ(at % 8, 0u);
            // An entry takes up its size rounded up to 8, so one of 100 bytes needs 104 within the
            // block.
            EXPECT_LE(at % jmBlockSize + jmRound8(n), jmBlockSize) << "entry of " << n << " at " << at;
        }
    for (const Entry& e : entries(s)) EXPECT_LE(e.offset % jmBlockSize + jmRound8(e.size), jmBlockSize);
    // 8177 bytes of data and the 16-byte entry header make 8193, one more than a block.
    EXPECT_EQ(thrownBy([&] { w.Append(jmEntryTypeNTSync, std::string(8192 - 15, 'x')); }), jmErrorEntryTooLarge);
    // Without dynamic placement an entry may be longer than a block, up to a limit of its own:
    // 65521 + 16 = 65537 is one byte too many.
    jmJournalWriter sync(s, w.WritePosition(), false);
    EXPECT_EQ(thrownBy([&] { sync.Append(jmEntryTypeNTSync, std::string(65536 - 15, 'x')); }), jmErrorEntryTooLarge);

    // A skip of exactly one block rest: an entry ending 8 bytes past a
    // boundary moves to the next block.
    jmPlacement p = jmEntryPlace(8192 - 24, 32, true);
    EXPECT_EQ(p.SkipLength, 24u);
    EXPECT_EQ(p.EntryOffset, 8192u);
    // 8168 + 24 is exactly 8192: an entry may end on the boundary, so it stays in its block and
    // the next one starts a new block.
    p = jmEntryPlace(8192 - 24, 24, true);
    EXPECT_EQ(p.SkipLength, 0u);
    EXPECT_EQ(p.Next, 8192u);
}

TEST_F(Journal, DriverRecordsReadBack) {
    MemorySink s;
    jmJournalHeaderWrite(s, 1, u"j");
    jmJournalWriter w(s, jmHeaderEntrySize, true);
    KR_JNL_OFT_ENTRY oft{0x100000002ull, 0x80000001, 2, 1, 0, 1, 0, 0};
    w.Append(jmEntryTypeDynamicOpenFileTable, jmOFTEntryData(oft, u"C:\\d\\f.txt"));
    KR_JNL_DATA_AREA create{0x80000001, 77, jmMajorCreate, 0, {1, 2}, 2, {0, 0x40, 0, 0}};
    KR_CREATE_DATA_DESCRIPTION d{};
    d.IgnoreCase = 1;
    d.DesiredAccess = 0x120089;
    w.Append(jmEntryTypeNTDynamic, jmDynamicEntryData(create, jmCreateData(d, "SECURITY-BYTES!!!!!!", "", "", u"C:\\d\\f.txt")));
    w.Append(jmEntryTypeTransactionMarker, jmTimeEntryData(99));
    w.Append(jmEntryTypeDeleteRequest, jmRequestEntryData(98, u"C:\\d\\g"));

    jmEntryReader r(s.data(), 0, s.writePosition(), u"j");
    jmEntryView v;
    ASSERT_TRUE(r.Next(v));  // header
    ASSERT_TRUE(r.Next(v));
    // Ten UTF-16 characters take 20 bytes after 50 fixed ones. The size stays 70, unrounded, while
    // the next entry starts at a multiple of 8, so the reader has to round when it steps on.
    EXPECT_EQ(v.Size, 2u * 10 + 50);
    KR_JNL_OFT_ENTRY o;
    std::u16string name;
    ASSERT_TRUE(jmOFTEntryGet(v, o, &name));
    EXPECT_EQ(name, u"C:\\d\\f.txt");
    EXPECT_EQ(o.FileID, 0x80000001u);
    EXPECT_EQ(o.IsDirectory, 1);
    EXPECT_EQ(o.FOFTTime, 0x100000002ull);
    ASSERT_TRUE(r.Next(v));
    KR_CREATE_DATA_DESCRIPTION back;
    ASSERT_TRUE(jmCreateDataGet(v, back, &name));
    EXPECT_EQ(name, u"C:\\d\\f.txt");
    EXPECT_EQ(back.SecLength, 20u);
    EXPECT_EQ(back.SecOffset, 56u);
    // The name follows the security bytes: 56 + 20 = 76. These offsets count from the start of the
    // create description, not of the entry.
    EXPECT_EQ(back.NameOffset, 76u);
    KR_JNL_DATA_AREA a;
    // The outputs a caller does not want may be null.
    ASSERT_TRUE(jmDynamicEntryGet(v, a, nullptr, nullptr));
    EXPECT_EQ(a.Time, 77u);
    EXPECT_EQ(a.Parameters[1], 0x40u);
    ASSERT_TRUE(r.Next(v));
    KR_JNL_TIME t;
    ASSERT_TRUE(jmTimeEntryGet(v, t));
    EXPECT_EQ(t.Time, 99u);
    EXPECT_EQ(v.Size, 24u);
    ASSERT_TRUE(r.Next(v));
    KR_JNL_REQUEST q;
    ASSERT_TRUE(jmRequestEntryGet(v, q, &name));
    EXPECT_EQ(name, u"C:\\d\\g");
    // FileNameLength counts bytes, not characters, so it is added without doubling.
    EXPECT_EQ(v.Size, q.FileNameLength + 32);
    EXPECT_FALSE(r.Next(v));
}

TEST_F(Journal, ReaderRefusesMalformedEntries) {
    // A header, then one entry at 568 that each case damages.
    auto journal = [](uint32_t type, const std::string& data) {
        MemorySink s;
        jmJournalHeaderWrite(s, 1, u"j");
        jmJournalWriter w(s, jmHeaderEntrySize, true);
        w.Append(type, data);
        return s;
    };
    // The first parameter is the write's length, 10, matching the ten data bytes of its case; the
    // damage makes it 11.
    KR_JNL_DATA_AREA write{1, 2, jmMajorWrite, 0, {0, 0}, 0, {10, 0, 0, 0}};
    KR_JNL_DATA_AREA create{1, 2, jmMajorCreate, 0, {0, 0}, 0, {0, 0, 0, 0}};
    struct Case {
        const char* what;
        uint32_t type;
        std::string data;
        // Offset 0 is the entry's size and 4 its type. In a dynamic entry the create description
        // starts at 64, after the 16-byte entry header and the 48-byte data area.
        size_t at;  // byte of the entry to overwrite with `value` (u32)
        uint32_t value;
        uint32_t code;
    } cases[] = {
        {"size 0", jmEntryTypeNTSync, "abcd", 0, 0, jmErrorBadEntry},
        {"size below 16", jmEntryTypeNTSync, "abcd", 0, 12, jmErrorBadEntry},
        {"skip below 8", jmEntryTypeSkip, "", 0, 4, jmErrorBadEntry},
        {"size beyond the journal", jmEntryTypeNTSync, "abcd", 0, 4096, jmErrorBadEntry},
        {"type 0", jmEntryTypeNTSync, "abcd", 4, 0, jmErrorBadEntry},
        {"type 11", jmEntryTypeNTSync, "abcd", 4, 11, jmErrorBadEntry},
        {"OFT name past its entry", jmEntryTypeDynamicOpenFileTable,
         jmOFTEntryData({}, u"name"), 40, 200, jmErrorBadEntry},
        {"write longer than its data", jmEntryTypeNTDynamic, jmDynamicEntryData(write, "0123456789"), 48, 11,
         jmErrorBadEntry},
        {"create name outside", jmEntryTypeNTDynamic,
         jmDynamicEntryData(create, jmCreateData({}, "", "", "", u"x")), 64 + 48, 500, jmErrorBadEntry},
        {"create security outside", jmEntryTypeNTDynamic,
         jmDynamicEntryData(create, jmCreateData({}, "sd", "", "", u"x")), 64 + 20, 0xFFFFFFF0, jmErrorBadEntry},
        {"request name outside", jmEntryTypeDeleteRequest, jmRequestEntryData(1, u"n"), 24, 64, jmErrorBadEntry},
        {"marker too short", jmEntryTypeTransactionMarker, "1234", 0, 20, jmErrorBadEntry},
    };
    for (const auto& c : cases) {
        MemorySink s = journal(c.type, c.data);
        // The marker case writes the size it already has, 16 + 4 = 20: its data is too short from
        // the start.
        kr::le::put32(reinterpret_cast<uint8_t*>(s.bytes_.data()) + 568 + c.at, c.value);
        jmEntryReader r(s.data(), 0, s.bytes_.size(), u"C:\\jr\\Inbound\\x");
        jmEntryView v;
        // The header is undamaged, so the first entry must still be read; the refusal belongs to
        // the second.
        ASSERT_TRUE(r.Next(v));
        // If nothing is thrown the code stays 0 and the comparison below fails.
        uint32_t code = 0, type = 0;
        std::u16string file;
        TRY {
            r.Next(v);
        } CATCH {
            code = CATCH_CODE;
            type = krtest::attachedNumber<uint32_t>(KRgseaUINT32);
            file = krtest::attachedText(KRgseaFileName);
        } END
        EXPECT_EQ(code, c.code) << c.what;
        // A refused entry does not move the reader, so the position names the entry at fault.
        EXPECT_EQ(r.Position(), 568u) << c.what;
        // Offset 4 overwrites the type itself, so the reported type cannot be the one the case
        // started with.
        if (c.at != 4) {
            EXPECT_EQ(type, c.type) << c.what;
        }
        EXPECT_EQ(file, u"C:\\jr\\Inbound\\x") << c.what;
    }
    // A version other than 7.
    MemorySink s;
    jmJournalHeaderWrite(s, 1, u"j");
    // The version is the first field after the 16-byte entry header; size and type stay valid, so
    // only the version can cause the refusal.
    kr::le::put32(reinterpret_cast<uint8_t*>(s.bytes_.data()) + 16, 6);
    jmEntryReader r(s.data(), 0, s.bytes_.size(), u"j");
    jmEntryView v;
    EXPECT_EQ(thrownBy([&] { r.Next(v); }), jmErrorVersion);
    // Fewer than 8 bytes left.
    jmEntryReader tail(s.data(), 0, 4, u"j");
    // Four bytes cannot hold a size and a type. A remainder like this is an error, unlike a
    // journal that ends exactly here.
    EXPECT_EQ(thrownBy([&] { tail.Next(v); }), jmErrorBadEntry);
}

TEST_F(Journal, FileSink) {
    std::string path = root() + "/Journal1";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    jmFileSink sink(fd, u"Journal1");
    jmJournalHeaderWrite(sink, 1, u"Journal1");
    jmJournalWriter w(sink, jmHeaderEntrySize, true);
    w.Append(jmEntryTypeTransactionMarker, jmTimeEntryData(5));
    w.Release(1, FALSE);
    ::close(fd);
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators keep every byte, whitespace included, so the size can be compared
    // exactly.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Header, a 24-byte marker and the trailer: 632 bytes. The trailer starts at 592, far from a
    // block's end, so there is no skip.
    ASSERT_EQ(bytes.size(), 568u + 24 + 40);
    // The write position is the last four bytes of the 568-byte header and must equal the file's
    // length after the release.
    EXPECT_EQ(kr::le::get32(reinterpret_cast<const uint8_t*>(bytes.data()) + 564), 632u);
    jmFileSink bad(-1, u"nowhere");
    // No write can succeed on descriptor -1, and the failure must reach the caller as a thrown
    // code.
    EXPECT_EQ(thrownBy([&] { jmJournalHeaderWrite(bad, 1, u"x"); }), 0x90000808u);
}

}  // namespace

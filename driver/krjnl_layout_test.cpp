// Journal files read back: chunks of a write, placement in 8 KiB blocks,
// windows and growth, the entries of a rename, entry lengths, the header
// fields the writer owns, statistics, and a golden journal whose bytes
// and entry dump must not change unnoticed.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/pi/pidt_internal.h"
#include "driver/krjnl_test.h"
#include "platform/fs/krfs.h"

namespace {

// Top bit of a write entry's ContextArg: set on a chunk that another chunk of the same write
// follows, clear on the last one.
constexpr uint32_t kContinued = 0x80000000u;

// The low half of the offset is in Parameters[2], the high half in Parameters[3]. The high half is
// widened before the shift, which would otherwise lose it.
uint64_t byteOffset(const KrJnlEntry& e) { return uint64_t{e.Parameters[3]} << 32 | e.Parameters[2]; }

// Builds the 40-byte basic information record with two fields filled, the last write time at 16
// and the attributes at 32. The other fields stay zero.
std::vector<uint8_t> basicInformation(uint64_t lastWrite, uint32_t attributes) {
    std::vector<uint8_t> b(40, 0);
    kr::le::put64(b.data() + 16, lastWrite);
    kr::le::put32(b.data() + 32, attributes);
    return b;
}

// Gives each test one journal set over C:\data and an open file f in it. The file is opened after
// the set exists, so its create entry is in the journal until a test starts a new one with
// NewFile.
class Layout : public KrJnlTest {
public:
    void SetUp() override {
        KrJnlTest::SetUp();
        Start(units_);
        j_ = Set({u"C:\\data\\*"});
        fo_ = host().OpenFile(u"C:\\data\\f");
    }
    // A write whose entry is `entryBytes` long (at least 64), waited for.
    void WriteEntry(uint32_t entryBytes, uint64_t offset = 0) {
        // An entry is 64 bytes and its data, so 72 asks for 8 bytes of data and 64 for none. A
        // smaller count would wrap round, since the subtraction is unsigned.
        auto op = host().Write(fo_, offset, Pattern(entryBytes - jmDynamicDataOffset));
        ASSERT_TRUE(op->Held());
        ASSERT_TRUE(op->Wait());
    }
    // The entries from the first with an offset of at least `from`.
    std::vector<KrJnlEntry> From(uint64_t from) {
        std::vector<KrJnlEntry> out;
        for (KrJnlEntry& e : Entries(j_)) {
            if (e.Offset >= from) out.push_back(std::move(e));
        }
        return out;
    }
    // SetUp hands this to Start, so a derived fixture has to change it in its constructor; in a
    // test body it is too late.
    uint32_t units_ = 1;
    uint32_t j_ = 0;
    uint64_t fo_ = 0;
};

// A chunk carries at most 8128 bytes, so that with its 64 bytes in front the entry fills one
// 8192-byte block exactly. The 20000 bytes therefore become 8128 + 8128 + 3744.
TEST_F(Layout, WriteIsCutIntoChunks) {
    const std::vector<uint8_t> data = Pattern(20000);
    auto op = host().Write(fo_, 5000, data, 0x41);  // IRP flags, paging I/O (0x2) not among them
    ASSERT_TRUE(op->Held());
    ASSERT_TRUE(op->Wait());
    std::vector<KrJnlEntry> writes;
    for (KrJnlEntry& e : Dynamic(j_)) {
        if (e.Major == IRP_MJ_WRITE) writes.push_back(e);
    }
    ASSERT_EQ(writes.size(), 3u);
    const uint32_t lengths[] = {8128, 8128, 3744};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(writes[i].Parameters[0], lengths[i]);
        EXPECT_EQ(writes[i].Size, 64 + lengths[i]);
        // Each chunk has its own file offset, not that of the whole write: 5000, 13128 and 21256.
        EXPECT_EQ(byteOffset(writes[i]), 5000 + 8128 * i);
        // The IRP flags are repeated in every chunk; only the continuation bit tells the last one
        // apart.
        EXPECT_EQ(writes[i].ContextArg, i < 2 ? (0x41 | kContinued) : 0x41u);
        EXPECT_EQ(writes[i].Data, std::vector<uint8_t>(data.begin() + 8128 * i, data.begin() + 8128 * i + lengths[i]));
    }
}

// An entry never crosses a block boundary. If it does not fit in what is left, a skip entry covers
// the rest and the entry starts the next block; if nothing is left, no skip entry is needed.
TEST_F(Layout, PlacementInBlocks) {
    struct Case {
        const char* what;
        uint32_t remaining;  // bytes left in the block before the entry
        uint32_t entry;
        bool skip;
    } cases[] = {
        {"ends 8 past the block", 64, 72, true},
        {"fits exactly", 72, 72, false},
        {"no room left", 0, 72, false},
        {"a whole block", 0, 8192, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NewFile(j_);  // written from 568 on; the block has 7624 bytes left
        // The filler brings the write position to exactly `remaining` bytes before the block's
        // end. With 64 to remain it is 8192 - 568 - 64 = 7560 bytes long.
        const uint32_t filler = 8192 - jmHeaderEntrySize - c.remaining;
        WriteEntry(filler);
        WriteEntry(c.entry);
        // A third entry, without data, shows where the writer goes on after the entry under test.
        WriteEntry(64);
        const std::vector<KrJnlEntry> e = Entries(j_);
        // Filler, tested entry and trailer, plus the skip entry where one is due. The new journal
        // file does not hold the create entry from SetUp.
        ASSERT_EQ(e.size(), c.skip ? 4u : 3u);
        EXPECT_EQ(e[0].Offset, 568u);
        EXPECT_EQ(e[0].Size, filler);
        size_t next = 1;
        if (c.skip) {
            EXPECT_EQ(e[1].Type, uint32_t{jmEntryTypeSkip});
            EXPECT_EQ(e[1].Offset, 8192u - c.remaining);
            EXPECT_EQ(e[1].Size, c.remaining);
            next = 2;
        }
        // With 72 bytes left the 72-byte entry starts at 8120 and ends on the boundary; with 64 or
        // 0 left it starts at 8192.
        const uint64_t at = c.entry <= c.remaining ? 8192 - c.remaining : 8192;
        EXPECT_EQ(e[next].Offset, at);
        EXPECT_EQ(e[next].Size, c.entry);
        // No rounding is needed here, because the entry lengths in the table are multiples of 8.
        EXPECT_EQ(e[next + 1].Offset, at + c.entry);
        EXPECT_EQ(KrJnlWritePositionRead(JournalPath(j_)), at + c.entry + 64);
    }
}

// The constructor runs before SetUp, so Start already sees two units.
class Windows : public Layout {
public:
    Windows() { units_ = 2; }
};

// Fills block after block to cross first a window boundary and then the end of the file as first
// sized. Neither may leave a gap or a skip entry.
TEST_F(Windows, NextWindowAndGrowthWithoutGap) {
    NewFile(j_);
    // The first block also holds the header, so its entry is shorter; after it, each write fills a
    // whole block.
    WriteEntry(8192 - jmHeaderEntrySize);
    for (int block = 1; block < 65; ++block) WriteEntry(8192);
    const std::vector<KrJnlEntry> e = Entries(j_);
    ASSERT_EQ(e.size(), 65u);
    // Entry 0 is left out because it starts behind the header, not at a multiple of 8192.
    for (size_t i = 1; i < e.size(); ++i) {
        EXPECT_EQ(e[i].Offset, 8192 * i) << i;
        EXPECT_EQ(e[i].Type, uint32_t{jmEntryTypeNTDynamic});
    }
    EXPECT_EQ(e[32].Offset, 262144u);  // the 33rd block: the second window
    EXPECT_EQ(e[64].Offset, 524288u);  // past the section of 2 units: grown by 2
    struct stat st{};
    ASSERT_EQ(::stat(JournalPath(j_).c_str(), &st), 0);
    // Two units of 262144 bytes to begin with and two added by the growth, although the 65th block
    // needs only 8192 bytes of them.
    EXPECT_EQ(st.st_size, 4 * 262144);
    EXPECT_EQ(KrJnlWritePositionRead(JournalPath(j_)), 65u * 8192);
}

// Each rename leaves three entries in the source's set: a begin marker with the new name, the
// rename itself with both names, and an end marker without data. A set that only the new name
// falls into gets a single entry.
TEST_F(Layout, RenameEntries) {
    const uint32_t into = Set({u"C:\\new\\*"});
    const uint64_t g = host().OpenFile(u"C:\\data\\g");
    // Within the first set's scope; then out of it into the second's.
    ASSERT_TRUE(host().Rename(g, u"C:\\data\\h")->Wait());
    ASSERT_TRUE(host().Rename(fo_, u"C:\\new\\f")->Wait());
    // The data of a rename entry: the old name, then the new one, each with its terminator.
    auto names = [](std::u16string a, std::u16string b) {
        std::vector<uint8_t> d = KrJnlTextBytes(a);
        const std::vector<uint8_t> n = KrJnlTextBytes(b);
        d.insert(d.end(), n.begin(), n.end());
        return d;
    };
    std::vector<KrJnlEntry> e;
    for (KrJnlEntry& x : Entries(j_)) {
        // Leaves out the create entries of f and g, and skip entries, whose place depends on where
        // a block happens to end.
        if (x.Type == jmEntryTypeNTDynamic && x.Major != IRP_MJ_CREATE) e.push_back(x);
    }
    ASSERT_EQ(e.size(), 6u);
    const std::u16string olds[] = {u"C:\\data\\g", u"C:\\data\\f"}, news[] = {u"C:\\data\\h", u"C:\\new\\f"};
    for (int r = 0; r < 2; ++r) {
        SCOPED_TRACE(r);
        const KrJnlEntry& begin = e[3 * r];
        const KrJnlEntry& rename = e[3 * r + 1];
        const KrJnlEntry& end = e[3 * r + 2];
        EXPECT_EQ(begin.Major, 254);
        EXPECT_EQ(begin.Minor, 1);
        // 64 bytes in front, two per character and two for the terminator: 84 for the nine
        // characters of C:\data\h.
        EXPECT_EQ(begin.Size, 66 + 2 * news[r].size());
        EXPECT_EQ(begin.Data, KrJnlTextBytes(news[r]));
        EXPECT_EQ(rename.Major, IRP_MJ_SET_INFORMATION);
        EXPECT_EQ(rename.Parameters[1], uint32_t{FileRenameInformation});
        EXPECT_EQ(rename.ContextArg, 0u);
        EXPECT_EQ(rename.Data, names(olds[r], news[r]));
        EXPECT_EQ(rename.Parameters[0], rename.Data.size());
        EXPECT_EQ(end.Major, 254);
        EXPECT_EQ(end.Minor, 2);
        EXPECT_EQ(end.Size, 64u);
        // Nothing between them but, where a block ends, a skip entry.
        EXPECT_EQ(rename.Offset, begin.Offset + jmRound8(begin.Size));
        EXPECT_EQ(end.Offset, rename.Offset + jmRound8(rename.Size));
    }
    const std::vector<KrJnlEntry> in = Dynamic(into);
    // The first rename stays within C:\data and must leave no trace here; the second brings f in,
    // and its one entry still names the place it came from.
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].ContextArg, 1u);
    EXPECT_EQ(in[0].Data, names(u"C:\\data\\f", u"C:\\new\\f"));
}

// Produces one entry of each kind listed below, in a fixed order, and checks its exact length. The
// name has nine characters, so `bytes` is 18 and the create entry, for one, is 64 + 56 + 18 + 2 =
// 140 bytes long.
TEST_F(Layout, EntryLengths) {
    const std::u16string name = u"C:\\data\\f";
    const uint32_t bytes = static_cast<uint32_t>(2 * name.size());
    ASSERT_TRUE(host().SetInformation(fo_, FileBasicInformation, basicInformation(1, 0x20))->Wait());
    WriteEntry(100);
    host().Release(fo_);
    ASSERT_EQ(host().Request(service_, IOCTL_KRJNL_TRANSACTION_MARKER, std::vector<uint8_t>(4), 8).Status,
              STATUS_SUCCESS);
    // The length in the record leaves out the terminator, although the name appended below carries
    // one.
    std::vector<uint8_t> request = KrJnlRecordBytes(KR_FILE_REQUEST_INFO{0, bytes});
    const std::vector<uint8_t> n = KrJnlTextBytes(name);
    request.insert(request.end(), n.begin(), n.end());
    ASSERT_EQ(host().Request(service_, IOCTL_KRJNL_OBJECT_REQUEST, request, 8).Status, STATUS_SUCCESS);
    ASSERT_EQ(host().Request(service_, IOCTL_KRJNL_SYNC_COMPLETE, std::vector<uint8_t>(4), 8).Status, STATUS_SUCCESS);
    // The test waits for the full count, since the entries need not be in the file yet when the
    // requests return.
    ASSERT_TRUE(WaitFor([&] { return Entries(j_).size() == 9; }));
    const std::vector<KrJnlEntry> e = Entries(j_);
    struct Expect {
        uint32_t type;
        uint8_t major;
        uint32_t size;
    } expect[] = {
        {jmEntryTypeNTDynamic, IRP_MJ_CREATE, 64 + 56 + bytes + 2},
        {jmEntryTypeNTDynamic, IRP_MJ_SET_INFORMATION, 64 + 40 + bytes + 2},
        {jmEntryTypeNTDynamic, IRP_MJ_WRITE, 100},
        {jmEntryTypeNTDynamic, IRP_MJ_CLEANUP, 64},
        {jmEntryTypeNTDynamic, 255, 106 + bytes},
        {jmEntryTypeNTDynamic, IRP_MJ_CLOSE, 64},
        {jmEntryTypeTransactionMarker, 0, 24},
        {jmEntryTypeReprotectRequest, 0, bytes + 2 + 32},
        {jmEntryTypeSyncComplete, 0, 24},
    };
    for (size_t i = 0; i < std::size(expect); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(e[i].Type, expect[i].type);
        EXPECT_EQ(e[i].Size, expect[i].size);
        // The major function means something only in dynamic entries; the zeros in the other rows
        // are fillers and are not compared.
        if (expect[i].type == jmEntryTypeNTDynamic) {
            EXPECT_EQ(e[i].Major, expect[i].major);
        }
    }
    EXPECT_EQ(e[0].Name, name);
    EXPECT_EQ(e[0].ContextArg, 1u);  // opened
    // The length covers the 40-byte record and the file's name behind it: 60 in all.
    EXPECT_EQ(e[1].Parameters[0], 40 + bytes + 2);
    EXPECT_EQ(e[3].ContextArg, (1u << 29) | (1u << 30));  // the last open; close times follow
    EXPECT_EQ(e[4].Parameters[0], 40u);
    EXPECT_EQ(e[4].Parameters[1], bytes + 2);
    EXPECT_EQ(e[4].Parameters[2], 4u);
    EXPECT_EQ(e[4].Name, name);
    EXPECT_EQ(e[7].Name, name);
    // One file id for the file's entries; WritePosition just past the last.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(e[i].FileID, e[0].FileID);
    EXPECT_NE(e[0].FileID & 0x80000000u, 0u);
    EXPECT_EQ(KrJnlWritePositionRead(JournalPath(j_)), e.back().Offset + jmRound8(e.back().Size));
}

TEST_F(Layout, HeaderFieldsAndStatistics) {
    const std::vector<uint8_t> file = [&] {
        std::ifstream in(JournalPath(j_), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    // Keeps the reads below inside the buffer if the file is missing or short.
    ASSERT_GE(file.size(), 568u);
    EXPECT_EQ(kr::le::get32(file.data() + 16), 7u);
    EXPECT_EQ(kr::le::get32(file.data() + 20), 1381u);
    EXPECT_EQ(kr::le::get32(file.data() + 24), 552u);
    ASSERT_TRUE(host().Write(fo_, 0, Pattern(20000))->Wait());
    ASSERT_TRUE(host().Rename(fo_, u"C:\\data\\g")->Wait());
    host().Release(fo_);
    const KR_JNL_IO_RESULT r = host().Request(service_, IOCTL_KRJNL_STATE_GET, {}, 14596);
    KR_JNL_STATS_INFO stats{};
    ASSERT_TRUE(KrJnlRecordGet(r.Output, stats));
    ASSERT_EQ(stats.NumberJobs, 1u);
    const KR_JNL_JOB_STATS& s = stats.Statistics[0];
    EXPECT_EQ(s.JournalSetId, ids_[j_]);
    EXPECT_EQ(s.IrpsProcessed[IRP_MJ_WRITE], 3u);
    // The count includes the 64 bytes in front of each chunk, not just the data: 192 + 20000 =
    // 20192.
    EXPECT_EQ(s.BytesProcessed[IRP_MJ_WRITE], 3 * 64 + 20000u);
    EXPECT_EQ(s.IrpsProcessed[IRP_MJ_SET_INFORMATION], 3u);  // the rename and its two markers
    EXPECT_EQ(s.IrpsProcessed[IRP_MJ_CREATE], 1u);
    EXPECT_EQ(s.IrpsProcessed[IRP_MJ_CLEANUP], 1u);
    EXPECT_EQ(s.IrpsProcessed[IRP_MJ_CLOSE], 1u);
    uint32_t total = 0;
    // The sum also catches a count under a major function not checked above.
    for (uint32_t m = 0; m < KR_JNL_MAJORS; ++m) total += s.IrpsProcessed[m];
    EXPECT_EQ(total, 9u);  // the close-times entry is not counted
}

// --- The golden journal -------------------------------------------------------------

uint32_t fixedTick() { return 0x00C0FFEE; }

// Does not build on Layout, whose SetUp would create the set before the test could open a file.
class Golden : public KrJnlTest {};

// Runs a fixed series of requests with fixed ids, patterns and ticks, then compares the journal
// with the committed copy, both as a readable dump and byte by byte. Adding or reordering a
// request changes both golden files.
TEST_F(Golden, JournalBytesAndDumpStayTheSame) {
    // Set before Start, so that no entry can carry a tick from the real clock.
    _pidtTickSourceSet(fixedTick);
    Start(1);
    // A file open before the set exists comes in the open-file table.
    const uint64_t open = host().OpenFile(u"C:\\data\\open");
    KR_JNL_SET_INFO info{};
    ASSERT_EQ(host().SetCreate(service_, KrJnlRulesBytes({u"C:\\data\\*"}), &info, 0x0A000001, 7, 0x500000000ull),
              STATUS_SUCCESS);
    const std::string journal = path("golden.jnl");
    const int fd = KrJnlJournalFileCreate(journal, 26, true);
    KrJnlTestHost::Call call = host().Start(service_, IOCTL_KRJNL_JOURNAL_FILE,
                                            KrJnlRecordBytes(KR_JNL_FILE_INFO{0, info.JournalSetId}), 0, fd);
    ::close(fd);
    ASSERT_TRUE(call.Wait());

    KrJnlTestHost::OpenOptions created;
    created.Result = FILE_CREATED;
    created.Security = Pattern(28, 9);
    const uint64_t a = host().OpenFile(u"C:\\data\\a", created);
    host().Write(a, 0, Pattern(100))->Wait();
    // Long enough to be cut in two, 8128 and 1872 bytes, so the golden journal holds a continued
    // write as well.
    host().Write(a, 100, Pattern(10000, 3))->Wait();
    host().SetInformation(a, FileBasicInformation, basicInformation(0x01D0000000000000ull, 0x80))->Wait();
    std::vector<uint8_t> eof(8);
    // 10100 is where the two writes above end.
    kr::le::put64(eof.data(), 10100);
    host().SetInformation(a, FileEndOfFileInformation, eof)->Wait();
    host().FsControl(a, FSCTL_SET_COMPRESSION, {1, 0})->Wait();
    host().SetSecurity(a, Pattern(28, 5))->Wait();
    host().Rename(a, u"C:\\data\\b")->Wait();
    host().Flush(a)->Wait();
    host().Request(service_, IOCTL_KRJNL_TRANSACTION_MARKER, std::vector<uint8_t>(4), 8);
    // 18 is the length of C:\data\x in bytes, without its terminator.
    std::vector<uint8_t> request = KrJnlRecordBytes(KR_FILE_REQUEST_INFO{0xFFFFFFFF, 18});
    const std::vector<uint8_t> n = KrJnlTextBytes(u"C:\\data\\x");
    request.insert(request.end(), n.begin(), n.end());
    host().Request(service_, IOCTL_KRJNL_OBJECT_REQUEST, request, 8);
    host().Request(service_, IOCTL_KRJNL_OBJECT_REQUEST2, request, 8);
    host().Release(a);
    host().Request(service_, IOCTL_KRJNL_SYNC_COMPLETE, std::vector<uint8_t>(4), 8);
    // The sync entry is requested last, so once it is the last one in the file, those before it
    // are there too.
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<KrJnlEntry> e = KrJnlEntriesRead(journal);
        return !e.empty() && e.back().Type == jmEntryTypeSyncComplete;
    }));
    host().Release(open);
    _pidtTickSourceSet(nullptr);

    const uint32_t end = KrJnlWritePositionRead(journal);
    // The file is sized in whole units; what lies past the write position is no journal content
    // and is not compared.
    std::string bytes = krtest::readFile(journal).substr(0, end);
    const std::string dump = KrJnlEntriesDump(KrJnlEntriesRead(journal));
    const std::string golden = std::string(KRJNL_TESTDATA) + "/golden.jnl";
    // Rewrites both golden files from this run. The comparisons below then read back what was just
    // written, so a changed journal has to be judged from the difference in the files.
    if (std::getenv("KR_GOLDEN_UPDATE")) {
        krtest::writeFile(golden, bytes);
        krtest::writeFile(std::string(KRJNL_TESTDATA) + "/golden.txt", dump);
    }
    EXPECT_EQ(dump, krtest::readFile(std::string(KRJNL_TESTDATA) + "/golden.txt"));
    // Compared inside EXPECT_TRUE so that a failure does not print the binary contents; the dump
    // above shows what changed.
    EXPECT_TRUE(bytes == krtest::readFile(golden)) << "the journal's bytes differ from " << golden;
    // What the target reads from the committed journal.
    EXPECT_EQ(KrJnlEntriesDump(KrJnlEntriesRead(golden)), dump);
}

}  // namespace

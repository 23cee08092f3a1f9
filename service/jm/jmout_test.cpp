// Outbound journals: numbering per task and per server, the file and its
// header, growth, the closing rule of the release, the free pool, the
// journal disk's high-water mark and a failed resize.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include "base/krle.h"
#include "service/jm/jm_test_env.h"

using krtest::thrownBy;
using namespace jmtest;
using jmi::at;

namespace {

constexpr uint32_t kWindow = 0x300000;

std::string bytesAt(const std::u16string& file, uint64_t offset, size_t length) {
    std::string out(length, '\0');
    const int fd = ::open(kr::fs::toOs(file).c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = ::pread(fd, out.data(), length, static_cast<off_t>(offset));
    ::close(fd);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}
uint32_t u32At(const std::u16string& file, uint64_t offset) {
    return kr::le::get32(reinterpret_cast<const uint8_t*>(bytesAt(file, offset, 4).data()));
}
uint64_t sizeOf(const std::u16string& file) {
    struct stat st {};
    return ::stat(kr::fs::toOs(file).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

class Outbound : public JournalTest {
protected:
    void SetUp() override {
        JournalTest::SetUp();
        Transfer::install();
        hold();
    }
    // Streams and ends every released journal of the task.
    void drain(__tmpmPolicySpec spec) {
        for (int i = 0; i < 20 && jmOutboundJournalCountGet(spec); ++i) pass(spec);
    }
};

TEST_F(Outbound, NumbersFilesAndGrowth) {
    __tmpmPolicySpec spec = start(1, true, u"TARGET", KRecjcDynamicReplicationType, u"D:\\target\\journals");
    __jmJournalHandle d1 = jmJournalFileGet(spec, jmDynamicJournal, nullptr);
    __jmJournalHandle s1 = jmJournalFileGet(spec, jmSyncJournal, nullptr);
    __jmJournalHandle d2 = jmJournalFileGet(spec, jmDynamicJournal, nullptr);
    ASSERT_TRUE(d1 && s1 && d2);
    EXPECT_EQ(d1->DestJournalID.JournalNumber, 1u);
    EXPECT_EQ(s1->DestJournalID.JournalNumber, 0x80000000u);
    EXPECT_EQ(d2->DestJournalID.JournalNumber, 2u);
    EXPECT_EQ(jmOutboundJournalCountGet(spec), 3u);
    EXPECT_EQ(counter(1205), 3u);
    EXPECT_EQ(counter(1201), 3u);
    EXPECT_EQ(counter(1204), 0u);

    // The file: "Journal<hex>" of one window, its number in the header.
    const std::u16string name(s1->FileName);
    EXPECT_EQ(name, std::u16string(_jmGlobals.JournalPath) + kr::format(u"Outbound\\Journal%x", s1->JournalNumber));
    EXPECT_EQ(sizeOf(name), kWindow);
    EXPECT_EQ(u32At(name, 0), jmHeaderEntrySize);
    EXPECT_EQ(u32At(name, 16), jmJournalVersion);
    EXPECT_EQ(u32At(name, 24), s1->JournalNumber);
    EXPECT_EQ(u32At(name, jmWritePositionOffset), jmHeaderEntrySize);
    std::vector<std::string> calls = Transfer::take();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "begin 2147483648 D:\\target\\journals\\Inbound\\" +
                            kr::toOs(kr::format(u"%08x%08x%08x%08x%08x80000000", 1u, 0x0A0B0C0Du, 0x5F000000u, 1u, 2u)));

    // An entry that would end past the window grows the file first.
    const std::string data(60000 - jmEntryHeaderSize, 'S');
    while (jmi::writePositionGet(s1) + 60000 < kWindow) jmJournalEntryWrite(s1, jmEntryTypeNTSync, uint32_t(data.size()), 0, data.data(), nullptr);
    EXPECT_EQ(sizeOf(name), kWindow);
    const uint32_t at = jmi::writePositionGet(s1);
    jmJournalEntryWrite(s1, jmEntryTypeNTSync, uint32_t(data.size()), 0, data.data(), nullptr);
    EXPECT_EQ(sizeOf(name), 2u * kWindow);
    EXPECT_EQ(s1->CurrentLength, 2u * kWindow);
    EXPECT_EQ(u32At(name, at), 60000u);
    EXPECT_EQ(u32At(name, at + 4), uint32_t{jmEntryTypeNTSync});
    EXPECT_EQ(bytesAt(name, at + 60000 - 4, 4), "SSSS");
    EXPECT_EQ(jmi::writePositionGet(s1), at + 60000);

    for (__jmJournalHandle h : {d1, d2, s1}) jmJournalFileRelease(h, FALSE);
    drain(spec);
    EXPECT_EQ(jmOutboundJournalCountGet(spec), 0u);
    EXPECT_EQ(counter(1205), 0u);
    EXPECT_EQ(counter(1204), 3u);
    EXPECT_EQ(sizeOf(name), kWindow);  // kept free, cut back to one window
}

// Entries written together lie where one write each would put them: each
// at the next multiple of 8, with the same bytes, the write position past
// the last; a group that would end past the window grows the file first.
TEST_F(Outbound, EntriesWrittenTogetherLieWhereOneWriteEachPutsThem) {
    __tmpmPolicySpec spec = start(3, true);
    const std::vector<std::string> data = {"abcde", std::string(48, 'h'), "0123456789abc", "", std::string(1000, 'z')};
    struct Case {
        const char* name;
        uint32_t start;  // bytes written before the entries (0: right after the header)
    } cases[] = {{"after the header", 0}, {"across the window's end", kWindow - jmHeaderEntrySize - 600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        __jmJournalHandle one = jmJournalFileGet(spec, jmSyncJournal, nullptr);
        __jmJournalHandle together = jmJournalFileGet(spec, jmSyncJournal, nullptr);
        ASSERT_TRUE(one && together);
        for (__jmJournalHandle h : {one, together})
            for (uint32_t left = c.start; left > 0;) {
                const uint32_t n = std::min<uint32_t>(left, 60000);
                const std::string fill(n - jmEntryHeaderSize, 'f');
                jmJournalEntryWrite(h, jmEntryTypeNTSync, uint32_t(fill.size()), 0, fill.data(), nullptr);
                left -= n;
            }
        const uint32_t from = jmi::writePositionGet(one);
        ASSERT_EQ(jmi::writePositionGet(together), from);
        std::vector<jmEntryPiece> pieces;
        for (const std::string& d : data) {
            jmJournalEntryWrite(one, jmEntryTypeNTSync, uint32_t(d.size()), 0, d.data(), nullptr);
            pieces.push_back({uint32_t(d.size()), d.data()});
        }
        jmJournalEntriesWrite(together, jmEntryTypeNTSync, pieces);
        const uint32_t to = jmi::writePositionGet(one);
        EXPECT_EQ(jmi::writePositionGet(together), to);
        EXPECT_EQ(together->CurrentLength, one->CurrentLength);
        EXPECT_GE(sizeOf(together->FileName), to);
        uint32_t at = from;
        for (const std::string& d : data) {
            const uint32_t length = jmEntryHeaderSize + uint32_t(d.size());
            EXPECT_EQ(u32At(together->FileName, at), length);
            EXPECT_EQ(bytesAt(together->FileName, at, length), bytesAt(one->FileName, at, length));
            at = jmRound8(at + length);
        }
        EXPECT_EQ(at, to);
        for (__jmJournalHandle h : {one, together}) jmJournalFileRelease(h, FALSE);
        drain(spec);
    }
}

// A superseding entry takes the place of the one before it only while that
// one is the last written and not handed over; each step is a write ('s':
// superseding, 'o': another entry) or a monitor pass ('p').
TEST_F(Outbound, SupersedingEntryReplacesOnlyTheLastUnsentOne) {
    __tmpmPolicySpec spec = start(4, true);
    struct Case {
        const char* steps;
        const char* layout;  // the entries that remain, in order, by the step that wrote each
    } cases[] = {
        {"ss", "1"},           // the second takes the first's place
        {"sss", "2"},          // and so on along a run
        {"sps", "02"},         // the first was handed over: both stay
        {"sos", "012"},        // another entry between them
        {"oss", "02"},         // an entry before the run is kept
        {"ssps", "13"},
        {"sspos", "134"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        __jmJournalHandle h = jmJournalFileGet(spec, jmSyncJournal, nullptr);
        ASSERT_TRUE(h);
        Transfer::take();
        const uint32_t from = jmi::writePositionGet(h);
        const std::string steps = c.steps;
        for (size_t i = 0; i < steps.size(); ++i) {
            // Each entry carries the index of its step, so the layout names it.
            const std::string data(12, static_cast<char>('0' + i));
            if (steps[i] == 's') jmJournalSupersedingEntryWrite(h, jmEntryTypeNTSync, uint32_t(data.size()), data.data());
            else if (steps[i] == 'o') jmJournalEntryWrite(h, jmEntryTypeNTSync, uint32_t(data.size()), 0, data.data(), nullptr);
            else pass(spec);
        }
        pass(spec);
        std::string layout;
        const uint32_t length = jmEntryHeaderSize + 12;
        for (uint32_t at = from; at < jmi::writePositionGet(h); at = jmRound8(at + length)) {
            ASSERT_EQ(u32At(h->FileName, at), length);
            const std::string data = bytesAt(h->FileName, at + jmEntryHeaderSize, 12);
            EXPECT_EQ(data, std::string(12, data[0]));
            layout += data[0];
        }
        EXPECT_EQ(layout, c.layout);
        // Every byte written was handed over once, in order, with nothing
        // handed over twice.
        uint32_t sent = 0;
        for (const std::string& call : Transfer::take()) {
            unsigned number = 0, offset = 0, n = 0;
            if (std::sscanf(call.c_str(), "send %u %u %u", &number, &offset, &n) != 3) continue;
            EXPECT_EQ(offset, sent);
            sent += n;
        }
        EXPECT_EQ(sent, jmi::writePositionGet(h));
        jmJournalFileRelease(h, FALSE);
        drain(spec);
    }
}

TEST_F(Outbound, ClosingRule) {
    __tmpmPolicySpec spec = start(2, true);
    struct Case {
        uint32_t type;
        uint32_t entry;  // bytes after the header, so that WritePosition mod 8192 is the second figure
        uint32_t skip;
    } cases[] = {{jmSyncJournal, 7592, 32}, {jmDynamicJournal, 7584, 0}, {jmDynamicJournal, 7616, 8}};
    for (const Case& c : cases) {
        __jmJournalHandle h = jmJournalFileGet(spec, c.type, nullptr);
        const std::u16string name(h->FileName);
        if (c.type == jmSyncJournal) {
            const std::string data(c.entry - jmEntryHeaderSize, 'x');
            jmJournalEntryWrite(h, jmEntryTypeNTSync, uint32_t(data.size()), 0, data.data(), nullptr);
        } else {
            Writer w(h);
            w.write(c.entry);
        }
        const uint32_t before = jmi::writePositionGet(h);
        jmJournalFileRelease(h, TRUE);
        const uint32_t trailer = before + c.skip;
        if (c.skip) {
            EXPECT_EQ(u32At(name, before), c.skip);
            EXPECT_EQ(u32At(name, before + 4), uint32_t{jmEntryTypeSkip});
        }
        EXPECT_EQ(u32At(name, trailer), jmTrailerEntrySize);
        EXPECT_EQ(u32At(name, trailer + 4), uint32_t{jmEntryTypeTrailer});
        EXPECT_EQ(u32At(name, trailer + 16), jmTrailerSignature);
        EXPECT_EQ(u32At(name, trailer + 20), h->DestJournalID.JournalNumber);
        EXPECT_EQ(bytesAt(name, trailer + 24, 1), "\x01");
        EXPECT_EQ(jmi::writePositionGet(h), trailer + jmTrailerEntrySize);
        EXPECT_TRUE(h->CloseFastFileXfer);
    }
    drain(spec);
}

TEST_F(Outbound, FreePoolKeepsEight) {
    __tmpmPolicySpec spec = start(3, true);
    std::vector<__jmJournalHandle> got;
    for (int i = 0; i < 9; ++i) got.push_back(jmJournalFileGet(spec, jmDynamicJournal, nullptr));
    Writer(got[0]).fill(kWindow, 8192);  // the first one grows
    for (__jmJournalHandle h : got) jmJournalFileRelease(h, FALSE);
    drain(spec);
    EXPECT_EQ(_jmGlobals.nFreeJournals, 8u);
    EXPECT_EQ(counter(1204), 8u);
    EXPECT_EQ(counter(1201), 8u);
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(folder("Outbound"))) {
        ++files;
        EXPECT_EQ(std::filesystem::file_size(e.path()), kWindow) << e.path();
    }
    EXPECT_EQ(files, 8u);

    // A free journal is taken again with its own name and a fresh header.
    __jmJournalHandle again = jmJournalFileGet(spec, jmDynamicJournal, nullptr);
    EXPECT_EQ(again->DestJournalID.JournalNumber, 10u);
    EXPECT_LE(again->JournalNumber, 9u);
    EXPECT_EQ(jmi::writePositionGet(again), jmHeaderEntrySize);
    EXPECT_EQ(counter(1204), 7u);
    jmJournalFileRelease(again, TRUE);
    drain(spec);
}

std::atomic<uint64_t> diskUsed{0};
jmi::DiskSpace fakeDisk() { return {uint64_t{8} << 30, (uint64_t{8} << 30) - diskUsed.load()}; }

TEST_F(Outbound, HighWaterMarkDeletesTheFreeJournalsFirst) {
    __tmpmPolicySpec spec = start(4, true);
    std::vector<__jmJournalHandle> got;
    for (int i = 0; i < 3; ++i) got.push_back(jmJournalFileGet(spec, jmDynamicJournal, nullptr));
    for (__jmJournalHandle h : got) jmJournalFileRelease(h, FALSE);
    drain(spec);
    ASSERT_EQ(counter(1204), 3u);

    _jmGlobals.DiskHighWaterBytes = uint64_t{1} << 30;
    diskUsed = uint64_t{2} << 30;
    jmi::diskQuerySet(fakeDisk);
    Thrown full = thrown([&] { jmJournalFileGet(spec, jmDynamicJournal, nullptr); });
    EXPECT_EQ(full.Code, uint32_t{jmErrorDiskFull});
    EXPECT_EQ(full.text(KRgseaDriveName), u"C:");
    EXPECT_FALSE(full.text(KRgseaServerName).empty());
    EXPECT_EQ(counter(1204), 0u);
    EXPECT_EQ(counter(1201), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(folder("Outbound")));
    EXPECT_TRUE(_jmGlobals.DestroyJournals);

    // Below the mark again: freed journals are kept again.
    diskUsed = 0;
    __jmJournalHandle h = jmJournalFileGet(spec, jmDynamicJournal, nullptr);
    EXPECT_FALSE(_jmGlobals.DestroyJournals);
    jmJournalFileRelease(h, FALSE);
    drain(spec);
    EXPECT_EQ(counter(1204), 1u);
}

TEST_F(Outbound, FailedResizeDeletesTheJournal) {
    __tmpmPolicySpec spec = start(5, true);
    __jmJournalHandle h = jmJournalFileGet(spec, jmSyncJournal, nullptr);
    const std::u16string name(h->FileName);
    const std::string data(60000, 'e');
    while (jmi::writePositionGet(h) + 60016 < kWindow) jmJournalEntryWrite(h, jmEntryTypeNTSync, 60000, 0, data.data(), nullptr);
    _jmGlobals.ErrorInjectArray[jmInjectResize] = TRUE;
    Thrown failed = thrown([&] { jmJournalEntryWrite(h, jmEntryTypeNTSync, 60000, 0, data.data(), nullptr); });
    EXPECT_EQ(failed.Code, uint32_t{jmErrorMapping});
    EXPECT_EQ(failed.text(KRgseaFileName), name);
    EXPECT_TRUE(h->ErrorDuringResize);
    EXPECT_TRUE(h->bDestroy);
    EXPECT_EQ(h->FileHandle, -1);
    const uint64_t size = sizeOf(name);

    // Later writes and the release change nothing; the pass leaves it.
    jmJournalEntryWrite(h, jmEntryTypeNTSync, 100, 0, data.data(), nullptr);
    jmJournalFileRelease(h, TRUE);
    EXPECT_FALSE(h->CloseFastFileXfer);
    pass(spec);
    EXPECT_EQ(sizeOf(name), size);
    EXPECT_NE(screen().find("errored during resize -- ignored"), std::string::npos);

    // Cancelling the task frees it: it is deleted, not kept.
    KRtmTaskIDStruct id = spec->TaskParams.TaskID;
    tmCancel(&id);
    EXPECT_FALSE(std::filesystem::exists(kr::fs::toOs(name)));
    EXPECT_EQ(counter(1201), 0u);
    EXPECT_EQ(counter(1204), 0u);
    EXPECT_EQ(Transfer::take().back(), "cancel 2147483648");
}

TEST_F(Outbound, ATaskThatNeedsAnotherServerWithoutFileTransfer) {
    jmFileTransferHooksSet(nullptr);
    __tmpmPolicySpec spec = start(6, true);
    Thrown t = thrown([&] { jmJournalFileGet(spec, jmDynamicJournal, nullptr); });
    EXPECT_EQ(t.Code, 0x90211018u);
    EXPECT_EQ(t.text(KRgseaSymbolName), u"csFilePartialTransmitBegin");
    EXPECT_EQ(counter(1201), 0u);
    EXPECT_EQ(jmOutboundJournalCountGet(spec), 0u);
}

}  // namespace

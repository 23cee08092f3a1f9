// Synchronization entries played on real files under a temporary volume,
// the time barrier of dynamic play, and the region descriptors.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>

#include "base/prf/prf_test_env.h"
#include "service/im/imseam.h"
#include "service/store/sc/sc_test_store.h"
#include "service/store/sc/sssc.h"
#include "service/store/sf/sforda.h"

using sctest::FileStore;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch in the caller's comparison.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives each test a fresh temporary volume, the file-backed store in place of the NT file store
// type, and one target policy. Entries go in through play(), and a test then checks the files on
// disk, the open file table and the barrier's time stamp.
class SyncPlay : public PrfCountersOn {
protected:
    SyncPlay() : PrfCountersOn(u"KRscssTest") {}
    void SetUp() override {
        PrfCountersOn::SetUp();
        ssscInitialize();
        imSeamReset();
        dir_ = root() + "/volume";
        std::filesystem::create_directories(dir_);
        ASSERT_TRUE(kr::fs::volumeSet(u'T', dir_));
        previous_ = scStoreTypeOpsSet(sfNTFileStore, FileStore::ops());
        spec_ = sctest::specMake();
    }
    void TearDown() override {
        sctest::specFree(spec_);
        scStoreTypeOpsSet(sfNTFileStore, nullptr);
        // The hook is static and may hold a lambda that captures a test's locals by reference, so
        // it must not outlive the test.
        FileStore::AfterMetaData = nullptr;
        kr::fs::volumesReset();
        ssscDeinitialize();
        PrfCountersOn::TearDown();
    }
    // Plays one synchronization entry; the code it threw (0: none).
    uint32_t play(const scssSyncEntry& s, BOOLEAN* result = nullptr) {
        // The entry is encoded to bytes and played from them, so each test also runs the decoder.
        // A return of 0 means only that nothing was thrown. The play's own TRUE or FALSE goes to
        // *result, which keeps the caller's value after a throw.
        const std::string bytes = sctest::journalEntry(jmEntryTypeNTSync, scssSyncEntryData(s));
        const jmEntryView view = sctest::viewOf(bytes);
        uint32_t code = 0;
        TRY {
            const BOOLEAN r = _scssSyncEntryPlay(spec_, &view, nullptr);
            if (result) *result = r;
        } CATCH {
            code = CATCH_CODE;
        } END
        return code;
    }
    // Fields not set here stay zero. Tests of the barrier pass their own time; the others share
    // 1000.
    static scssSyncEntry entry(uint32_t type, uint32_t fileID, uint64_t time = 1000) {
        scssSyncEntry s{};
        s.EntryType = type;
        s.FileID = fileID;
        s.EntryTime = time;
        return s;
    }
    static scssSyncEntry named(uint32_t type, uint32_t fileID, std::u16string name, uint64_t time = 1000) {
        scssSyncEntry s = entry(type, fileID, time);
        s.Name = std::move(name);
        return s;
    }
    static scssSyncEntry stream(uint32_t type, uint32_t fileID, uint32_t streamID) {
        scssSyncEntry s = entry(type, fileID);
        s.StreamID = streamID;
        return s;
    }
    // The entry borrows the bytes of `data` without copying them. A temporary such as
    // body.substr(...) is good only when play() is called in the same full expression.
    static scssSyncEntry region(uint32_t fileID, uint32_t streamID, int64_t offset, const std::string& data) {
        scssSyncEntry s = stream(_scssObjectStreamRegion, fileID, streamID);
        s.RegionOffset = offset;
        s.Data = reinterpret_cast<const uint8_t*>(data.data());
        s.DataLength = static_cast<uint32_t>(data.size());
        return s;
    }
    _ssscDestInfo& dest() { return ssscPolicyMemGet(spec_)->Info.Dest; }

    std::string dir_;
    __tmpmPolicySpec spec_ = nullptr;
    scStoreTypeOps previous_ = nullptr;
};

TEST_F(SyncPlay, EntriesRebuildAFileAndANamedStream) {
    // 75000 bytes in all. The first region, at 70000, does not fit in 16 bits, so a length cut to
    // that width would lose data.
    const std::string body = std::string(70000, 'a') + std::string(5000, 'b');
    const std::string extra = "named stream bytes";
    ASSERT_EQ(play(named(_scssObjectOpen, 5, u"C:\\data.bin")), 0u);
    scssSyncEntry openDefault = stream(_scssObjectOpenStream, 5, 5);
    openDefault.Name = u":";
    ASSERT_EQ(play(openDefault), 0u);
    ASSERT_EQ(play(region(5, 5, 0, body.substr(0, 70000))), 0u);
    // Starts at 70000, exactly where the first region ended, so the two must join without a gap.
    ASSERT_EQ(play(region(5, 5, 70000, body.substr(70000))), 0u);
    scssSyncEntry setSize = stream(_scssObjectStreamSetSize, 5, 5);
    setSize.Length = static_cast<int64_t>(body.size());
    ASSERT_EQ(play(setSize), 0u);
    ASSERT_EQ(play(stream(_scssObjectCloseStream, 5, 5)), 0u);

    // The named stream gets its own identity, 6, while FileID stays 5 to tie it to the open file.
    scssSyncEntry openNamed = stream(_scssObjectOpenStream, 5, 6);
    openNamed.Name = u":user.note";
    ASSERT_EQ(play(openNamed), 0u);
    ASSERT_EQ(play(region(5, 6, 0, extra)), 0u);
    ASSERT_EQ(play(stream(_scssObjectCloseStream, 5, 6)), 0u);

    // Metadata is played after both streams are written and closed, because a later write would
    // move the modification time again. The other times, the attributes and the security blob stay
    // zero or empty.
    scssMetaData m{};
    m.LastModifiedTime = 132'000'000'000'000'000ull;  // 100 ns since 1601
    // Must live until the play, since metaEntry.Data points into it.
    const std::string meta = scssMetaDataEncode(m);
    scssSyncEntry metaEntry = entry(_scssObjectMetaData, 5);
    metaEntry.Data = reinterpret_cast<const uint8_t*>(meta.data());
    metaEntry.DataLength = static_cast<uint32_t>(meta.size());
    BOOLEAN played = FALSE;
    ASSERT_EQ(play(metaEntry, &played), 0u);
    EXPECT_TRUE(played);
    ASSERT_EQ(play(entry(_scssObjectClose, 5)), 0u);

    const std::string file = dir_ + "/data.bin";
    EXPECT_EQ(readAll(file), body);
    char value[64] = {};
    const ssize_t n = ::getxattr(file.c_str(), "user.note", value, sizeof value);
    // getxattr adds no terminator, so the length comes from n. A failure (-1) becomes an empty
    // string and fails the comparison.
    EXPECT_EQ(std::string(value, n > 0 ? n : 0), extra);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // 132e15 units of 100 ns are 13,200,000,000 seconds since 1601; less the 11,644,473,600
    // seconds between 1601 and 1970, the file must show 1,555,526,400.
    EXPECT_EQ(st.st_mtim.tv_sec, 132'000'000'000'000'000ll / 10'000'000 - 11'644'473'600ll);
    EXPECT_EQ(scOFTEntryByID(spec_, 5), nullptr);
}

TEST_F(SyncPlay, RefusalsOfTheStreamProcessors) {
    ASSERT_EQ(play(named(_scssObjectOpen, 7, u"C:\\f.txt")), 0u);
    // A stream that was never opened.
    scssSyncEntry openNamed = stream(_scssObjectOpenStream, 7, 8);
    openNamed.Name = u":user.s";
    ASSERT_EQ(play(openNamed), 0u);
    ASSERT_EQ(play(stream(_scssObjectCloseStream, 7, 8)), 0u);
    // The file is open and a named stream has come and gone, but the default stream, whose
    // identity is also 7, still needs an open of its own.
    EXPECT_EQ(play(region(7, 7, 0, "x")), scssErrorStreamNotOpen);
    // Stream names from the peer that would leave the object.
    for (const char16_t* bad : {u":..\\..\\etc", u":a\\b", u":..", u":a/b", u"x"}) {
        SCOPED_TRACE(kr::toOs(bad));
        scssSyncEntry s = stream(_scssObjectOpenStream, 7, 9);
        s.Name = bad;
        EXPECT_EQ(play(s), scssErrorStreamOpen);
        // Deletion takes a name from the peer as well, so it must refuse the same names, and with
        // the same code, as opening.
        EXPECT_EQ(play(named(_scssObjectDeleteStream, 7, bad)), scssErrorStreamOpen);
    }
    // The limit of 255 leaves out the leading colon: 256 characters after it are refused, 255 are
    // accepted. That is also the longest attribute name Linux takes.
    EXPECT_FALSE(scssStreamNameValid(u":" + std::u16string(256, u'n')));
    EXPECT_TRUE(scssStreamNameValid(u":" + std::u16string(255, u'n')));
    // A type this server does not know is played with nothing to do.
    BOOLEAN played = FALSE;
    // One above _scssNULLEntry, the last known type.
    EXPECT_EQ(play(entry(0x8000000C, 7), &played), 0u);
    EXPECT_TRUE(played);
    // A name whose length runs past the entry.
    std::string bytes = sctest::journalEntry(jmEntryTypeNTSync, scssSyncEntryData(named(_scssObjectOpen, 7, u"C:\\g")));
    // The bytes are patched after encoding because play() builds them from a struct, which cannot
    // carry a wrong length. The name takes 10 bytes with its terminator, so 4000 reaches far past
    // the entry's end.
    kr::le::put32(reinterpret_cast<uint8_t*>(bytes.data()) + jmEntryHeaderSize + 28, 4000);
    const jmEntryView view = sctest::viewOf(bytes);
    uint32_t code = 0;
    TRY {
        _scssSyncEntryPlay(spec_, &view, nullptr);
    } CATCH {
        code = CATCH_CODE;
    } END
    EXPECT_EQ(code, jmErrorBadEntry);
}

TEST_F(SyncPlay, TheBarrierHoldsDynamicEntriesOfOpenObjects) {
    ASSERT_EQ(play(named(_scssObjectOpen, 1, u"C:\\a", 5000)), 0u);
    ASSERT_EQ(play(named(_scssObjectOpen, 2, u"C:\\b", 6000)), 0u);
    // The older of the two open times, 5000 and 6000.
    EXPECT_EQ(dest().SyncDynamicTimeStamp, 5000u);
    EXPECT_TRUE(_scssCanWePlayDynamicEntry(spec_, 4999));
    // The comparison is strict: an entry with the barrier's own time waits.
    EXPECT_FALSE(_scssCanWePlayDynamicEntry(spec_, 5000));
    // A NULL entry moves nothing while an object is open for synchronization.
    ASSERT_EQ(play(entry(_scssNULLEntry, 0, 9000)), 0u);
    EXPECT_EQ(dest().SyncDynamicTimeStamp, 5000u);
    ASSERT_EQ(play(entry(_scssObjectClose, 1, 7000)), 0u);
    // While object 2 is open, the barrier moves to its open time, 6000, and not to the close time,
    // 7000.
    EXPECT_EQ(dest().SyncDynamicTimeStamp, 6000u);
    ASSERT_EQ(play(entry(_scssObjectClose, 2, 8000)), 0u);
    // With nothing left open, the time of the last close becomes the barrier.
    EXPECT_EQ(dest().SyncDynamicTimeStamp, 8000u);
    ASSERT_EQ(play(entry(_scssNULLEntry, 0, 9000)), 0u);
    EXPECT_EQ(dest().SyncDynamicTimeStamp, 9000u);
    EXPECT_FALSE(_scssCanWePlayDynamicEntry(spec_, 9500));
    ASSERT_EQ(play(entry(_scssSyncPhaseComplete, 0, 9600)), 0u);
    // The time lies far beyond 9600, so the completed phase lifts the barrier altogether instead
    // of moving it to the entry's time.
    EXPECT_TRUE(_scssCanWePlayDynamicEntry(spec_, 1'000'000));
}

// The barrier is the oldest read still open, whichever order the reads
// close in, through an entry the prescan holds (it stays in the table
// after its close and is opened again) and a named stream's own entry.
TEST_F(SyncPlay, TheBarrierFollowsTheOldestOpenReadThroughHeldEntriesAndStreams) {
    // The pointer stays usable through the test because a held entry survives its close. The later
    // opens of C:\held must find this entry by name and not make a second one.
    __ssscOpenFileTableEntry held = scOFTEntryCreate(spec_, u"C:\\held", ssscOFTFile | ssscOFTHeld, 0);
    scOFTEntryInsert(spec_, held, nullptr);
    ASSERT_EQ(play(named(_scssObjectOpen, 1, u"C:\\a", 5000)), 0u);
    ASSERT_EQ(play(named(_scssObjectOpen, 2, u"C:\\held", 6000)), 0u);
    ASSERT_EQ(play(named(_scssObjectOpen, 3, u"C:\\c", 7000)), 0u);
    EXPECT_EQ(dest().SyncDynamicTimeStamp, 5000u);
    ASSERT_EQ(play(entry(_scssObjectClose, 2, 7500)), 0u);
    // Object 1, opened at 5000, is still the oldest read, so closing a younger one changes
    // nothing.
    EXPECT_EQ(dest().SyncDynamicTimeStamp, 5000u);
    EXPECT_EQ(scOFTEntryByName(spec_, u"C:\\held"), held);
    // Zero marks an entry with no synchronization read under way.
    EXPECT_EQ(held->SyncFileID, 0u);
    ASSERT_EQ(play(entry(_scssObjectClose, 1, 8000)), 0u);
    // Goes to object 3's time, skipping 6000, since the held entry's first read is already closed.
    EXPECT_EQ(dest().SyncDynamicTimeStamp, 7000u);
    // The held entry's second read, younger than the one still open.
    ASSERT_EQ(play(named(_scssObjectOpen, 4, u"C:\\held", 8200)), 0u);
    EXPECT_EQ(held->SyncFileID, 4u);
    ASSERT_EQ(play(entry(_scssObjectClose, 3, 8300)), 0u);
    // The held entry now counts with the time of its second read, 8200.
    EXPECT_EQ(dest().SyncDynamicTimeStamp, 8200u);
    // A named stream of the open file comes and goes with an entry of its
    // own, which leaves nothing open behind it.
    scssSyncEntry openNamed = stream(_scssObjectOpenStream, 4, 9);
    openNamed.Name = u":user.note";
    ASSERT_EQ(play(openNamed), 0u);
    ASSERT_EQ(play(stream(_scssObjectCloseStream, 4, 9)), 0u);
    ASSERT_EQ(play(entry(_scssObjectClose, 4, 8400)), 0u);
    // An entry left open by the named stream would keep the barrier from reaching this close time,
    // and the NULL entry below from raising it to 9000.
    EXPECT_EQ(dest().SyncDynamicTimeStamp, 8400u);
    EXPECT_EQ(scOFTEntryByName(spec_, u"C:\\held"), held);
    ASSERT_EQ(play(entry(_scssNULLEntry, 0, 9000)), 0u);
    EXPECT_EQ(dest().SyncDynamicTimeStamp, 9000u);
    EXPECT_TRUE(_scssCanWePlayDynamicEntry(spec_, 8999));
    EXPECT_FALSE(_scssCanWePlayDynamicEntry(spec_, 9000));
}

TEST_F(SyncPlay, NextSyncFileIDWrapsToOne) {
    __tmpmPolicySpec source = static_cast<__tmpmPolicySpec>(pimCalloc(1, sizeof(__tmpmPolicySpecStruct)));
    source->StoreTag = sfNTFileStore;
    ssscPolicyMemInit(source, TRUE);
    EXPECT_EQ(_scssNextSyncFileIDGet(source), 1u);
    // The field holds the last identity given out: 0x7FFFFFFE yields 0x7FFFFFFF, and the next call
    // wraps to 1. Zero is skipped, as it stands for no read in the open file table.
    ssscPolicyMemGet(source)->Info.Source.NextSyncFileID = 0x7FFFFFFE;
    EXPECT_EQ(_scssNextSyncFileIDGet(source), 0x7FFFFFFFu);
    EXPECT_EQ(_scssNextSyncFileIDGet(source), 1u);
    ssscPolicyMemDeinit(source, TRUE);
    pimFree(source);
}

// --- Region descriptors -------------------------------------------------------------

TEST(RegionSize, ComputedFromTheLength) {
    struct Case {
        uint64_t Length;
        uint64_t Size;
        uint64_t Regions;
    };
    const Case cases[] = {
        {0, 65536, 0},
        {1u << 20, 65536, 16},
        {10ull << 30, 655360, 16384},
        {(1ull << 30) + 1, 65536, 16385},
    };
    // The rows agree with Length / 16384 rounded down, but at least 65536: 10 GiB gives 655360,
    // while 1 GiB and one byte stays at 65536 and needs one region more.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Length);
        const uint64_t size = sfRegionSizeCompute(c.Length);
        EXPECT_EQ(size, c.Size);
        // Rounds up, so a partial last region counts and a length of 0 gives none.
        EXPECT_EQ((c.Length + size - 1) / size, c.Regions);
    }
}

class Orda : public SyncPlay {
protected:
    // Returns the descriptor even after a throw, so the caller must free it either way. code_ is
    // set only by a throw and never cleared here, so a build expected to succeed has to come
    // before one that fails.
    KRsfORDA build(const std::string& linuxPath) {
        FileStore::ORDAPath = kr::fs::fromOs(linuxPath);
        sfFindResults object{};
        KRsfORDA orda = sfORDAAlloc();
        sfRegion region = sfRegionBufferAlloc();
        TRY {
            ntssORDABuild(spec_, nullptr, &object, orda, region);
        } CATCH {
            code_ = CATCH_CODE;
        } END
        sfRegionBufferRelease(region);
        return orda;
    }
    uint32_t code_ = 0;
};

TEST_F(Orda, StreamsAndRegionsOfRealFiles) {
    const std::string file = dir_ + "/o.bin";
    // The temporary stream closes at the end of the statement, so the whole 1 MiB is in the file
    // before the build starts.
    std::ofstream(file, std::ios::binary) << std::string(1u << 20, 'q');
    ASSERT_EQ(::setxattr(file.c_str(), "user.empty", "", 0, 0), 0);
    ASSERT_EQ(::setxattr(file.c_str(), "user.gone", "abc", 3, 0), 0);
    // Between the listing and the read: a stream goes, the file grows.
    FileStore::AfterMetaData = [&](const std::u16string&) {
        ::removexattr(file.c_str(), "user.gone");
        std::ofstream(file, std::ios::binary | std::ios::app) << std::string(3u << 20, 'r');
    };
    KRsfORDA orda = build(file);
    ASSERT_EQ(code_, 0u);
    // Three streams were listed; the one removed before its read is dropped without failing the
    // build and leaves no empty slot.
    ASSERT_EQ(orda->UsedStreamCount, 2u);
    EXPECT_EQ(std::u16string(orda->StreamInfo[0].Name), u":");
    EXPECT_EQ(orda->StreamInfo[0].RegionSize, 65536u);
    // 1 MiB in regions of 65536. The grown file of 4 MiB would give 64, so the listed length
    // decides.
    EXPECT_EQ(orda->StreamInfo[0].StreamRDA->NumberOfRegions, 16u);
    EXPECT_EQ(std::u16string(orda->StreamInfo[1].Name), u":user.empty");
    EXPECT_EQ(orda->StreamInfo[1].StreamRDA->NumberOfRegions, 0u);
    const uint32_t first = orda->StreamInfo[0].StreamRDA->Checksum[0];
    // The first and last regions both hold 65536 bytes of 'q', so equal checksums show the last
    // one was read in full and without the appended 'r'.
    EXPECT_EQ(first, orda->StreamInfo[0].StreamRDA->Checksum[15]);
    sfORDAFree(orda);

    // A file that is gone: the object is treated as deleted.
    FileStore::AfterMetaData = nullptr;
    orda = build(dir_ + "/missing");
    EXPECT_EQ(code_, scssErrorGone);
    sfORDAFree(orda);
}

}  // namespace

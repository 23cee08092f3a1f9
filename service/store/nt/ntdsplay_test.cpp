// The replay of dynamic entries onto replica files: a file's life from its
// create to its close, paged and sequential writes, orphans, open-file-table
// records, renames and deletes, and transfers placed by a rename into the
// policy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/xattr.h>

#include <filesystem>

#include "base/krle.h"
#include "base/pi/pim.h"
#include "platform/fs/krfs.h"
#include "platform/fs/krnt.h"
#include "platform/text/krtext.h"
#include "service/store/nt/nt_internal.h"
#include "service/store/nt/ntds.h"
#include "service/store/nt/ntdsplay.h"
#include "service/store/nt/ntfot.h"
#include "service/store/nt/ntms.h"
#include "service/store/sc/scplay.h"
#include "service/store/sc/scss.h"
#include "service/store/sc/sssc.h"
#include "service/store/sf/sfsp.h"
#include "service/tm/tmpm.h"
#include "service/store/nt/nt_test_env.h"

namespace {

using krtest::thrownBy;

std::string text16(std::u16string_view s, bool terminator = true) {
    std::string out;
    for (char16_t c : s) out.push_back(static_cast<char>(c & 0xFF)), out.push_back(static_cast<char>(c >> 8));
    if (terminator) out.append(2, '\0');
    return out;
}

// One whole entry (header and data) that the test keeps.
struct Entry {
    std::vector<uint8_t> bytes;
    jmEntryView view() const { return {0, kr::le::get32(bytes.data() + 4), static_cast<uint32_t>(bytes.size()), bytes.data()}; }
};
Entry entryOf(uint32_t type, const std::string& data) {
    Entry e;
    e.bytes.resize(jmEntryHeaderSize + data.size());
    jmEntryHeaderPut(e.bytes.data(), static_cast<uint32_t>(e.bytes.size()), type);
    std::memcpy(e.bytes.data() + jmEntryHeaderSize, data.data(), data.size());
    return e;
}
Entry op(uint32_t id, uint8_t major, std::array<uint32_t, 4> p, const std::string& data, uint32_t context = 0) {
    KR_JNL_DATA_AREA a{};
    a.FileID = id;
    a.Time = 1;
    a.MajorFunction = major;
    a.ContextArg = context;
    for (int i = 0; i < 4; ++i) a.Parameters[i] = p[i];
    return entryOf(jmEntryTypeNTDynamic, jmDynamicEntryData(a, data));
}
Entry create(uint32_t id, std::u16string path, uint32_t disposition = kr::nt::FILE_OPEN_IF, uint32_t options = 0x40) {
    KR_CREATE_DATA_DESCRIPTION d{};
    d.DesiredAccess = 0x12019F;
    return op(id, 0, {0, disposition << 24 | options, 7u << 16, 0}, jmCreateData(d, {}, {}, {}, path));
}
Entry write(uint32_t id, uint64_t offset, const std::string& bytes, uint32_t irpFlags = 0) {
    return op(id, 4, {static_cast<uint32_t>(bytes.size()), 0, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32)},
              bytes, irpFlags);
}
Entry setInfo(uint32_t id, uint32_t cls, const std::string& data, uint32_t extra = 0, uint32_t context = 0) {
    return op(id, 6, {static_cast<uint32_t>(data.size()), cls, 0, extra}, data, context);
}
std::string basic(uint64_t write) {
    std::string b(40, '\0');
    kr::le::put64(reinterpret_cast<uint8_t*>(b.data()) + 16, write);
    return b;
}
std::string u64(uint64_t v) {
    std::string b(8, '\0');
    kr::le::put64(reinterpret_cast<uint8_t*>(b.data()), v);
    return b;
}

class NtReplay : public NtStoreTest {
protected:
    void SetUp() override {
        NtStoreTest::SetUp();
        spec_ = spec(FALSE);
        __ntdsGlobals.OrphanIORestart = 1;
    }
    BOOLEAN play(const Entry& e) {
        __ssscOpenFileTableEntry worked = nullptr;
        return ntdsEntryPlay(spec_, e.view(), &worked);
    }
    void playAll(std::initializer_list<Entry> entries) {
        for (const auto& e : entries) ASSERT_TRUE(play(e));
    }
    // The object arrives whole (here from this server's own source file):
    // as the group a journal entry sends, or as the synchronization sends
    // one (`grouped` FALSE).
    void arrive(uint32_t id, const char16_t* name, BOOLEAN grouped = TRUE) {
        __tmpmPolicySpec source = spec(TRUE);
        ssscftObjectSendEntryCreate(source, id, sfTTypeFile, name, FALSE);
        ssscftEntry out = ssscftObjectOpen(source, id, nullptr, nullptr);
        ssscftEntry in = ssscftObjectCreate(spec_, id, sfTTypeFile, name, nullptr, 0, grouped, FALSE, grouped ? id : 0);
        std::vector<uint8_t> buffer(65528);
        for (uint32_t status = 1, put = 0; status != sfFOTProcessingStatusEnd;) {
            uint32_t used = 0;
            ssscftObjectDataGet(out, buffer.data(), 65528, &used, &status);
            ssscftObjectDataPut(in, buffer.data(), used, &put);
        }
        ssscftObjectClose(out);
        ntfotXfrCompletePlay(in);
        if (grouped) ntfotGroupEnd(spec_, id);
    }
    _ssscDestInfo& dest(__tmpmPolicySpec spec) { return ssscPolicyMemGet(spec)->Info.Dest; }
    // The source's close times of a file.
    static Entry closeTimes(std::u16string_view path, int64_t closed) {
        const std::string name = text16(path);
        return op(0, 255, {40, static_cast<uint32_t>(name.size()), 4, 0}, basic(kr::nt::fileTimeFromUnix(closed, 0)) + name);
    }
    int64_t mtime(const std::string& name) {
        struct stat st{};
        EXPECT_EQ(::stat(replica(name).c_str(), &st), 0) << name;
        return static_cast<int64_t>(st.st_mtim.tv_sec);
    }
    __tmpmPolicySpec spec_ = nullptr;
};

TEST_F(NtReplay, AFileLivesFromCreateToClose) {
    const uint64_t mtime = kr::nt::fileTimeFromUnix(1700000000, 123456700);
    playAll({create(0x80000001, u"S:\\d\\a.txt"), write(0x80000001, 0, "hello world"),
             write(0x80000001, 20, "XY"),                       // sequential: extends with a hole
             write(0x80000001, 40, "PP", 0x2),                  // paged past the end: skipped
             write(0x80000001, 21, "ZZZ", 0x40),                // paged across the end: cut
             setInfo(0x80000001, kr::nt::FileEndOfFileInformation, u64(22)),
             setInfo(0x80000001, kr::nt::FileBasicInformation, basic(mtime) + text16(u"S:\\d\\a.txt"))});
    ASSERT_NE(scOFTEntryByID(spec_, 0x80000001), nullptr);
    playAll({op(0x80000001, 18, {}, ""), op(0x80000001, 2, {}, "")});
    EXPECT_EQ(scOFTEntryByID(spec_, 0x80000001), nullptr);
    std::string expected = "hello world" + std::string(9, '\0') + "XZ";
    EXPECT_EQ(krtest::readFile(replica("d/a.txt")), expected);
    struct stat st{};
    ASSERT_EQ(::stat(replica("d/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    // Close times that are zero change nothing; an unknown control code runs nothing.
    const std::string zero(40, '\0');
    EXPECT_TRUE(play(op(0, 255, {40, 0, 4, 0}, zero + text16(u"S:\\d\\a.txt"))));
    ::stat(replica("d/a.txt").c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    playAll({create(0x80000002, u"S:\\d\\a.txt", kr::nt::FILE_OPEN),
             op(0x80000002, 13, {0, 4, 0x90000, 0}, "abcd"), op(0x80000002, 18, {}, ""), op(0x80000002, 2, {}, "")});
    EXPECT_EQ(krtest::readFile(replica("d/a.txt")), expected);
    // An overwrite of a file the replica lacks (not placed yet) opens it
    // anew instead of failing.
    playAll({create(0x80000003, u"S:\\d\\late", kr::nt::FILE_OVERWRITE), write(0x80000003, 0, "late"),
             op(0x80000003, 18, {}, ""), op(0x80000003, 2, {}, "")});
    EXPECT_EQ(krtest::readFile(replica("d/late")), "late");
}

TEST_F(NtReplay, OrphansRestartTheTaskOrAreSkipped) {
    EXPECT_EQ(thrownBy([&] { play(write(0x80000009, 0, "x")); }), ntdsErrorOrphanWrite);
    __ntdsGlobals.OrphanIORestart = 0;
    EXPECT_TRUE(play(write(0x80000009, 0, "x")));
    EXPECT_TRUE(play(op(0x80000009, 9, {}, "")));
}

TEST_F(NtReplay, OpenFileTableRecordsCountOpensAndRefuseMismatches) {
    playAll({create(0x80000003, u"S:\\f")});
    KR_JNL_OFT_ENTRY rec{};
    rec.FileID = 0x80000003;
    rec.RefCount = 1;
    rec.OpenWriteCount = 1;
    ASSERT_TRUE(play(entryOf(jmEntryTypeDynamicOpenFileTable, jmOFTEntryData(rec, u"S:\\f"))));
    EXPECT_EQ(scOFTEntryByID(spec_, 0x80000003)->ReferenceCount, 2);
    EXPECT_EQ(thrownBy([&] { play(entryOf(jmEntryTypeDynamicOpenFileTable, jmOFTEntryData(rec, u"S:\\g"))); }),
              ntdsErrorMismatch);
    // A record of a file not yet open opens its replica.
    rec.FileID = 0x80000004;
    ASSERT_TRUE(play(entryOf(jmEntryTypeDynamicOpenFileTable, jmOFTEntryData(rec, u"S:\\h\\new"))));
    EXPECT_TRUE(std::filesystem::exists(replica("h/new")));
    EXPECT_NE(scOFTEntryByID(spec_, 0x80000004)->DynamicFileHandle, nullptr);
}

TEST_F(NtReplay, DeleteOnCloseDeletesAtTheLastCleanup) {
    playAll({create(0x80000005, u"S:\\gone"), write(0x80000005, 0, "x"),
             setInfo(0x80000005, kr::nt::FileDispositionInformation, std::string(1, '\1'))});
    EXPECT_TRUE(std::filesystem::exists(replica("gone")));
    playAll({op(0x80000005, 18, {}, "")});
    EXPECT_FALSE(std::filesystem::exists(replica("gone")));
    playAll({op(0x80000005, 2, {}, "")});
    // The journal writer's last-open and close-times bits are no deletion.
    playAll({create(0x80000009, u"S:\\kept"), write(0x80000009, 0, "k"),
             op(0x80000009, 18, {}, "", (1u << 29) | (1u << 30)), op(0x80000009, 2, {}, "")});
    EXPECT_EQ(krtest::readFile(replica("kept")), "k");
    // A named stream (an extended attribute) goes when its handle closes.
    playAll({create(0x8000000A, u"S:\\kept:user.s", kr::nt::FILE_OVERWRITE_IF), write(0x8000000A, 0, "v"),
             op(0x8000000A, 18, {}, ""), op(0x8000000A, 2, {}, "")});
    char value[8];
    EXPECT_EQ(::getxattr(replica("kept").c_str(), "user.s", value, sizeof value), 1);
    playAll({create(0x8000000B, u"S:\\kept:user.s", kr::nt::FILE_OPEN),
             setInfo(0x8000000B, kr::nt::FileDispositionInformation, std::string(1, '\1')),
             op(0x8000000B, 18, {}, ""), op(0x8000000B, 2, {}, "")});
    EXPECT_LT(::getxattr(replica("kept").c_str(), "user.s", value, sizeof value), 0);
    EXPECT_EQ(krtest::readFile(replica("kept")), "k");
    // A folder goes with its branch.
    std::filesystem::create_directories(replica("tree/sub"));
    krtest::writeFile(replica("tree/sub/x"), "x");
    playAll({create(0x80000006, u"S:\\tree", kr::nt::FILE_OPEN, 0x1), op(0x80000006, 18, {}, "", 1)});
    EXPECT_FALSE(std::filesystem::exists(replica("tree")));
}

TEST_F(NtReplay, RenamesReplaceMakeFoldersAndMoveTheEntry) {
    krtest::writeFile(replica("target"), "old");
    playAll({create(0x80000007, u"S:\\a"), write(0x80000007, 0, "new")});
    const std::string names = text16(u"S:\\a") + text16(u"S:\\target");
    ASSERT_TRUE(play(setInfo(0x80000007, kr::nt::FileRenameInformation, names, 1)));
    EXPECT_EQ(krtest::readFile(replica("target")), "new");
    EXPECT_FALSE(std::filesystem::exists(replica("a")));
    __ssscOpenFileTableEntry e = scOFTEntryByID(spec_, 0x80000007);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::u16string(e->FileName->Name), u"S:\\target");
    const std::string deeper = text16(u"S:\\target") + text16(u"S:\\x\\y\\moved");
    ASSERT_TRUE(play(setInfo(0x80000007, kr::nt::FileRenameInformation, deeper)));
    EXPECT_EQ(krtest::readFile(replica("x/y/moved")), "new");
    playAll({write(0x80000007, 3, "!"), op(0x80000007, 18, {}, ""), op(0x80000007, 2, {}, "")});
    EXPECT_EQ(krtest::readFile(replica("x/y/moved")), "new!");
}

TEST_F(NtReplay, ARenameIntoThePolicyWaitsForItsTransfer) {
    krtest::writeFile(src_ + "/in", "arrived");
    const std::string names = text16(u"S:\\outside") + text16(u"S:\\in");
    const Entry rename = setInfo(0x80000008, kr::nt::FileRenameInformation, names, 0, 1);
    EXPECT_FALSE(play(rename));
    arrive(11, u"S:\\in");
    EXPECT_FALSE(std::filesystem::exists(replica("in")));
    EXPECT_TRUE(play(rename));
    EXPECT_EQ(krtest::readFile(replica("in")), "arrived");
    EXPECT_EQ(ssscftCompletedEntryByPath(spec_, u"S:\\in"), nullptr);
}

// The synchronization's own object of a path and the object a rename sends
// with it may both be queued (a file the synchronization reads while the
// writers rename another over its name): the rename waits for its own and
// leaves the synchronization's to its transferred entry, which would
// otherwise wait for ever and the synchronization never complete.
TEST_F(NtReplay, ARenameTakesItsOwnObjectNotTheSynchronizationsOfTheSamePath) {
    krtest::writeFile(src_ + "/in", "synchronized");
    arrive(30, u"S:\\in", FALSE);
    const std::string names = text16(u"S:\\outside") + text16(u"S:\\in");
    const Entry rename = setInfo(0x80000008, kr::nt::FileRenameInformation, names, 0, 1);
    EXPECT_FALSE(play(rename));
    EXPECT_NE(ssscftCompletedEntryFind(spec_, 30), nullptr);
    krtest::writeFile(src_ + "/in", "renamed");
    arrive(31, u"S:\\in");
    EXPECT_TRUE(play(rename));
    EXPECT_EQ(krtest::readFile(replica("in")), "renamed");
    EXPECT_NE(ssscftCompletedEntryFind(spec_, 30), nullptr);
    EXPECT_EQ(ssscftQueueLength(&ssscPolicyMemGet(spec_)->FOT), 1u);
}

// The object of a rename into the policy (a grouped transfer) or of a
// reprotect fails on the target: the task heard of it when it failed, and
// the play that waits for it lets it go once nothing more of it comes.
TEST_F(NtReplay, ARenameOrReprotectWhoseObjectFailedGoesOn) {
    const std::string names = text16(u"S:\\outside") + text16(u"S:\\in");
    struct Case {
        const char* what;
        Entry entry;
    } cases[] = {
        {"rename into the policy", setInfo(0x80000009, kr::nt::FileRenameInformation, names, 0, 1)},
        {"reprotect", entryOf(jmEntryTypeReprotectRequest, jmRequestEntryData(1, u"S:\\in"))},
    };
    uint32_t id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        ssscftEntry in = ssscftObjectCreate(spec_, id, sfTTypeFile, u"S:\\in", nullptr, 0, TRUE, FALSE, id);
        uint32_t status = 0;
        const std::vector<uint8_t> unknown{17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, end{9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(thrownBy([&] { ssscftObjectDataPut(in, unknown.data(), 12, &status); }), ssscftErrorRecord);
        EXPECT_FALSE(play(c.entry));  // more of it still comes
        ssscftObjectDataPut(in, end.data(), 12, &status);
        EXPECT_EQ(status, uint32_t{sfFOTProcessingStatusEnd});
        ntfotXfrCompletePlay(in);
        EXPECT_FALSE(play(c.entry));  // the group's members still join it
        ntfotGroupEnd(spec_, id);
        EXPECT_TRUE(play(c.entry));
        EXPECT_EQ(ssscftQueueLength(&ssscPolicyMemGet(spec_)->FOT), 0u);
        EXPECT_FALSE(std::filesystem::exists(replica("in")));
    }
}

// An entry whose object the source sends with it waits for that object
// while the queue, above its high-water mark, holds the source: the objects
// queued ahead are placed only by entries behind the one that waits. The
// source is resumed and not held again until the object is here.
TEST_F(NtReplay, AnEntryThatWaitsForItsObjectLetsTheSourceSendPastTheHighWaterMark) {
    static int pauses, resumes;
    ssscftPauseResumeClientSet([](__tmpmPolicySpecStruct*, KRtmTaskIDStruct*, BOOLEAN pause) {
        (pause ? pauses : resumes)++;
    });
    krtest::writeFile(src_ + "/in", "arrived");
    const std::string names = text16(u"S:\\outside") + text16(u"S:\\in");
    struct Case {
        const char* what;
        Entry entry;
    } cases[] = {
        {"rename into the policy", setInfo(0x80000031, kr::nt::FileRenameInformation, names, 0, 1)},
        {"rename sent with its object", setInfo(0x80000032, kr::nt::FileRenameInformation, names, 0, jmContextResent)},
        {"reprotect", entryOf(jmEntryTypeReprotectRequest, jmRequestEntryData(1, u"S:\\in"))},
    };
    uint32_t id = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pauses = resumes = 0;
        std::vector<ssscftEntry> queued;
        auto more = [&](int n) {
            for (int i = 0; i < n; ++i)
                queued.push_back(ssscftObjectCreate(spec_, ++id, sfTTypeFile, u"S:\\q", nullptr, 0, FALSE, FALSE, 0));
        };
        more(260);
        ASSERT_EQ(pauses, 1);
        EXPECT_FALSE(play(c.entry));
        EXPECT_EQ(resumes, 1);
        more(20);
        EXPECT_EQ(pauses, 1);
        arrive(++id, u"S:\\in");
        EXPECT_TRUE(play(c.entry));
        EXPECT_EQ(krtest::readFile(replica("in")), "arrived");
        more(1);  // the high-water mark holds again
        EXPECT_EQ(pauses, 2);
        for (ssscftEntry e : queued) ssscftObjectClose(e);
        std::filesystem::remove(replica("in"));
    }
    ssscftPauseResumeClientSet(nullptr);
}

TEST_F(NtReplay, ADeleteOrAReplacementClosesTheHandlesOnTheObjectFirst) {
    auto request = [](const std::u16string& name) {
        return entryOf(jmEntryTypeDeleteRequest, jmRequestEntryData(1, name));
    };
    auto closed = [&](uint32_t id) {
        __ssscOpenFileTableEntry e = scOFTEntryByID(spec_, id);
        return e && !e->DynamicFileHandle && (e->OFTState & ntdsOFTClosedPrematurely);
    };
    playAll({create(0x8000000A, u"S:\\keep\\f"), write(0x8000000A, 0, "x"), create(0x8000000B, u"S:\\tree\\sub\\g"),
             create(0x8000000C, u"S:\\tree2\\h")});
    // A file: its handle; a folder: every handle below it, and no other.
    ASSERT_TRUE(play(request(u"S:\\keep\\f")));
    EXPECT_FALSE(std::filesystem::exists(replica("keep/f")));
    EXPECT_TRUE(closed(0x8000000A));
    ASSERT_TRUE(play(request(u"S:\\tree")));
    EXPECT_FALSE(std::filesystem::exists(replica("tree")));
    EXPECT_TRUE(closed(0x8000000B));
    EXPECT_FALSE(closed(0x8000000C));
    // A file's named stream, open on a handle of its own, goes with it.
    playAll({create(0x80000020, u"S:\\s\\f"), write(0x80000020, 0, "x"), create(0x80000021, u"S:\\s\\f:user.note"),
             write(0x80000021, 0, "n"), create(0x80000022, u"S:\\s\\g")});
    ASSERT_TRUE(play(request(u"S:\\s\\f")));
    EXPECT_FALSE(std::filesystem::exists(replica("s/f")));
    EXPECT_TRUE(closed(0x80000020));
    EXPECT_TRUE(closed(0x80000021));
    EXPECT_FALSE(closed(0x80000022));
    // Writes through a closed entry are skipped, never written to a
    // deleted file.
    EXPECT_TRUE(play(write(0x8000000A, 1, "y")));
    EXPECT_FALSE(std::filesystem::exists(replica("keep/f")));

    // An object renamed into the policy replaces the replica a handle is
    // still open on: the handle goes first.
    playAll({create(0x8000000D, u"S:\\in"), write(0x8000000D, 0, "stale")});
    krtest::writeFile(src_ + "/in", "arrived");
    arrive(12, u"S:\\in");
    const std::string names = text16(u"S:\\outside") + text16(u"S:\\in");
    EXPECT_TRUE(play(setInfo(0x8000000E, kr::nt::FileRenameInformation, names, 0, 1)));
    EXPECT_TRUE(closed(0x8000000D));
    EXPECT_TRUE(play(write(0x8000000D, 0, "X")));
    EXPECT_EQ(krtest::readFile(replica("in")), "arrived");
}

// A rename under way while the job starts: the open-file-table record
// already names the file by its new name, and the rename's entry comes
// after it. The play has the file where the rename puts it; the rename
// changes nothing and the file's later entries reach it.
TEST_F(NtReplay, ARenameTheOpenFileTableRecordAlreadyHasIsDone) {
    KR_JNL_OFT_ENTRY rec{};
    rec.FileID = 0x80000040;
    rec.RefCount = 1;
    rec.OpenWriteCount = 1;
    ASSERT_TRUE(play(entryOf(jmEntryTypeDynamicOpenFileTable, jmOFTEntryData(rec, u"S:\\d7\\f13r"))));
    const std::string names = text16(u"S:\\d7\\f13") + text16(u"S:\\d7\\f13r");
    EXPECT_EQ(thrownBy([&] { EXPECT_TRUE(play(setInfo(0x80000040, kr::nt::FileRenameInformation, names, 1))); }), 0u);
    playAll({write(0x80000040, 0, "appended"), op(0x80000040, 18, {}, ""), op(0x80000040, 2, {}, "")});
    EXPECT_EQ(krtest::readFile(replica("d7/f13r")), "appended");
    EXPECT_FALSE(std::filesystem::exists(replica("d7/f13")));
}

// A file open since before the job (its open-file-table record opened the
// replica) that the synchronization sends anew: the handle follows the
// placed file, so later writes reach the replica, not the replaced inode.
TEST_F(NtReplay, AHandleFollowsTheSameObjectPlacedOverIt) {
    KR_JNL_OFT_ENTRY rec{};
    rec.FileID = 0x80000010;
    rec.RefCount = 1;
    rec.OpenWriteCount = 1;
    ASSERT_TRUE(play(entryOf(jmEntryTypeDynamicOpenFileTable, jmOFTEntryData(rec, u"S:\\held"))));
    krtest::writeFile(src_ + "/held", "before the job\n");
    arrive(13, u"S:\\held");
    ASSERT_TRUE(play(entryOf(jmEntryTypeReprotectRequest, jmRequestEntryData(1, u"S:\\held"))));
    EXPECT_EQ(krtest::readFile(replica("held")), "before the job\n");
    __ssscOpenFileTableEntry e = scOFTEntryByID(spec_, 0x80000010);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->DynamicFileHandle, nullptr);
    EXPECT_FALSE(e->OFTState & ntdsOFTClosedPrematurely);
    playAll({write(0x80000010, 15, "after the job\n"), op(0x80000010, 18, {}, ""), op(0x80000010, 2, {}, "")});
    EXPECT_EQ(krtest::readFile(replica("held")), "before the job\nafter the job\n");
}

// A file the source opened as an existing one, which the synchronization
// has not placed on the replica yet: the play makes a stand-in that holds
// only the journaled writes. With the source's close times it would look
// like the source's file to the synchronization's comparison (sizes and
// times) and never be sent, so its times wait until the file is placed or
// the synchronization is over. An open that truncates makes the whole file.
TEST_F(NtReplay, AStandInKeepsItsOwnTimesUntilTheFileIsPlaced) {
    const int64_t closed = 1600000000;
    auto written = [&](uint32_t id, const char16_t* path, uint32_t disposition) {
        playAll({create(id, path, disposition), write(id, 5, "tail"), op(id, 18, {}, ""), op(id, 2, {}, ""),
                 closeTimes(path, closed)});
    };
    written(0x80000001, u"S:\\appended", kr::nt::FILE_OPEN);
    written(0x80000002, u"S:\\grown", kr::nt::FILE_OPEN_IF);
    written(0x80000003, u"S:\\rewritten", kr::nt::FILE_OVERWRITE_IF);
    // Open for writing when the job started: the open-file table's record
    // makes the replica file.
    KR_JNL_OFT_ENTRY open{};
    open.FileID = 0x80000004;
    open.RefCount = 1;
    open.OpenWriteCount = 1;
    playAll({entryOf(jmEntryTypeDynamicOpenFileTable, jmOFTEntryData(open, u"S:\\open")), write(0x80000004, 5, "tail"),
             op(0x80000004, 18, {}, ""), op(0x80000004, 2, {}, ""), closeTimes(u"S:\\open", closed)});
    EXPECT_NE(mtime("open"), closed);
    EXPECT_NE(mtime("appended"), closed);
    EXPECT_NE(mtime("grown"), closed);
    EXPECT_EQ(mtime("rewritten"), closed);
    // Placed by the synchronization: the file's times apply from now on.
    krtest::writeFile(src_ + "/appended", "head tail");
    arrive(14, u"S:\\appended");
    ASSERT_TRUE(play(entryOf(jmEntryTypeReprotectRequest, jmRequestEntryData(1, u"S:\\appended"))));
    EXPECT_EQ(krtest::readFile(replica("appended")), "head tail");
    ASSERT_TRUE(play(closeTimes(u"S:\\appended", closed)));
    EXPECT_EQ(mtime("appended"), closed);
    // The synchronization is over: nothing is waited for any more.
    dest(spec_).LastSyncEntryPlayed = TRUE;
    ASSERT_TRUE(play(closeTimes(u"S:\\grown", closed)));
    EXPECT_EQ(mtime("grown"), closed);
    EXPECT_EQ(mtime("open"), closed);
}

// A stand-in renamed before the synchronization places it is one under
// its new name, and so are those below a renamed folder; a file renamed
// over one is the source's own. A delete leaves no stand-in behind.
TEST_F(NtReplay, AStandInsMarkFollowsItsName) {
    const int64_t closed = 1600000000;
    auto rename = [](uint32_t id, std::u16string_view from, std::u16string_view to, uint32_t replace = 0) {
        return setInfo(id, kr::nt::FileRenameInformation, text16(from) + text16(to), replace);
    };
    auto done = [](uint32_t id) { return std::vector<Entry>{op(id, 18, {}, ""), op(id, 2, {}, "")}; };
    struct Row {
        const char* Case;
        std::vector<Entry> Entries;
        std::u16string Checked;
        std::string CheckedReplica;
        bool Held;
    };
    auto join = [](std::initializer_list<std::vector<Entry>> parts) {
        std::vector<Entry> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Row rows[] = {
        {"a file renamed", join({{create(0x80000021, u"S:\\r1\\f", kr::nt::FILE_OPEN), write(0x80000021, 5, "tail"),
                                  rename(0x80000021, u"S:\\r1\\f", u"S:\\r1\\g")}, done(0x80000021)}),
         u"S:\\r1\\g", "r1/g", true},
        {"its folder renamed",
         join({{create(0x80000022, u"S:\\r2\\d\\f", kr::nt::FILE_OPEN), write(0x80000022, 5, "tail")}, done(0x80000022),
               {create(0x80000023, u"S:\\r2\\d", kr::nt::FILE_OPEN, 0x1), rename(0x80000023, u"S:\\r2\\d", u"S:\\r2\\e")},
               done(0x80000023)}),
         u"S:\\r2\\e\\f", "r2/e/f", true},
        {"another file renamed over it",
         join({{create(0x80000024, u"S:\\r3\\f", kr::nt::FILE_OPEN), write(0x80000024, 5, "tail")}, done(0x80000024),
               {create(0x80000025, u"S:\\r3\\g", kr::nt::FILE_OVERWRITE_IF), write(0x80000025, 0, "whole"),
                rename(0x80000025, u"S:\\r3\\g", u"S:\\r3\\f", 1)},
               done(0x80000025)}),
         u"S:\\r3\\f", "r3/f", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Case);
        for (const Entry& e : row.Entries) ASSERT_TRUE(play(e));
        ASSERT_TRUE(play(closeTimes(row.Checked, closed)));
        EXPECT_EQ(mtime(row.CheckedReplica) != closed, row.Held);
    }
    // Deleted (a file, and a folder with one below it): nothing is waited
    // for under those names any more.
    playAll({create(0x80000026, u"S:\\r4\\f", kr::nt::FILE_OPEN), create(0x80000027, u"S:\\r4\\d\\f", kr::nt::FILE_OPEN),
             create(0x80000028, u"S:\\r4\\d", kr::nt::FILE_OPEN, 0x1)});
    const std::u16string file = ntmsReplicaPathGet(spec_, u"S:\\r4\\f"), below = ntmsReplicaPathGet(spec_, u"S:\\r4\\d\\f");
    ASSERT_NE(dest(spec_).StandIns, nullptr);
    ASSERT_TRUE(dest(spec_).StandIns->count(file) && dest(spec_).StandIns->count(below));
    playAll({setInfo(0x80000026, kr::nt::FileDispositionInformation, std::string(1, '\1')), op(0x80000026, 18, {}, ""),
             op(0x80000028, 18, {}, "", 1)});
    EXPECT_FALSE(std::filesystem::exists(replica("r4/d")));
    EXPECT_FALSE(dest(spec_).StandIns->count(file));
    EXPECT_FALSE(dest(spec_).StandIns->count(below));
}

// The source made a file with open-if during the synchronization, after
// its folder was walked: the synchronization never sends it, so when its
// last entry is played the stand-in is the source's file and takes the
// close times held back from it. One placed, or given the source's times
// by the synchronization's metadata entry, keeps those.
TEST_F(NtReplay, AStandInNeverSentTakesItsHeldTimesWhenTheSynchronizationEnds) {
    struct OpsInstalled {
        scStoreTypeOps previous = scStoreTypeOpsSet(sfNTFileStore, ntdsReplayHandlersGet());
        ~OpsInstalled() { scStoreTypeOpsSet(sfNTFileStore, previous); }
    } installed;
    const int64_t closed = 1600000000, synchronized = 1650000000;
    for (const char16_t* path : {u"S:\\never", u"S:\\placed", u"S:\\described"})
        playAll({create(0x80000031, path, kr::nt::FILE_OPEN_IF), write(0x80000031, 0, "new"), op(0x80000031, 18, {}, ""),
                 op(0x80000031, 2, {}, ""), closeTimes(path, closed)});
    EXPECT_NE(mtime("never"), closed);
    // Placed with the source's file (whose times are its own).
    krtest::writeFile(src_ + "/placed", "new");
    const struct timespec times[2] = {{synchronized, 0}, {synchronized, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src_ + "/placed").c_str(), times, 0), 0);
    arrive(15, u"S:\\placed");
    ASSERT_TRUE(play(entryOf(jmEntryTypeReprotectRequest, jmRequestEntryData(1, u"S:\\placed"))));
    // The metadata entry set the source's times.
    ASSERT_EQ(::utimensat(AT_FDCWD, replica("described").c_str(), times, 0), 0);
    ntdsStandInSynchronized(spec_, ntmsReplicaPathGet(spec_, u"S:\\described"));

    scssSyncEntry last{};
    last.EntryType = _scssSyncPhaseComplete;
    last.EntryTime = 1000;
    const Entry entry = entryOf(jmEntryTypeNTSync, scssSyncEntryData(last));
    const jmEntryView view = entry.view();
    ASSERT_TRUE(_scssSyncEntryPlay(spec_, &view, nullptr));
    EXPECT_EQ(dest(spec_).StandIns, nullptr);
    EXPECT_EQ(mtime("never"), closed);
    EXPECT_EQ(mtime("placed"), synchronized);
    EXPECT_EQ(mtime("described"), synchronized);
}

// The close-times entry as the source sends it. The journal writer took
// the times from the closed file itself; by the time the entry is sent the
// name may be another file's or nobody's, so the source keeps them. Only
// an entry the writer left empty is filled from the disk, and then only
// when the task's synchronization has scanned the file's folder before the
// close (a later scan sends the file with its times anyway).
TEST_F(NtReplay, CloseTimesAreTheClosedFilesOwn) {
    const uint64_t closed = kr::nt::fileTimeFromUnix(1600000000, 100), now = kr::nt::fileTimeFromUnix(1700000000, 200);
    constexpr uint64_t afterTheScan = ~0ull, beforeTheScan = 1;
    struct Row {
        const char* Case;
        uint64_t Written;    // the writer's last-write time (0: left empty)
        bool NameHeld;       // a file (with the time `now`) has the name when the entry is sent
        bool Scanned;        // the task has a scanned-folder table
        uint64_t EntryTime;
        uint64_t Sent;
    };
    const Row rows[] = {
        {"the writer's times, the file renamed away meanwhile", closed, false, true, afterTheScan, closed},
        {"the writer's times, the name another file's by now", closed, true, true, afterTheScan, closed},
        {"the writer's times, closed before its folder's scan", closed, true, true, beforeTheScan, closed},
        {"the writer's times, no scanned-folder table", closed, true, false, afterTheScan, closed},
        {"left empty, filled from the file", 0, true, true, afterTheScan, now},
        {"left empty, closed before its folder's scan", 0, true, true, beforeTheScan, 0},
        {"left empty, no scanned-folder table", 0, true, false, afterTheScan, 0},
        {"left empty, the file gone", 0, false, true, afterTheScan, 0},
    };
    std::filesystem::create_directories(src_ + "/churn");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Case);
        __tmpmPolicySpec source = spec(TRUE);
        if (row.Scanned) {
            KRsfStorePath folder = sfspStorePathCreate(NTVolumeRooted, u"S:\\churn", nullptr, nullptr);
            scDirScannedAdd(source, folder);
            sfspStorePathFree(folder);
        }
        std::filesystem::remove(src_ + "/churn/f");
        if (row.NameHeld) {
            krtest::writeFile(src_ + "/churn/f", "another");
            int64_t seconds = 0;
            uint32_t nanoseconds = 0;
            kr::nt::fileTimeToUnix(now, &seconds, &nanoseconds);
            const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (src_ + "/churn/f").c_str(), times, 0), 0);
        }
        const std::string name = text16(u"S:\\churn\\f");
        Entry e = op(0x80000001, 255, {40, static_cast<uint32_t>(name.size()), 4, 0}, basic(row.Written) + name);
        kr::le::put64(e.bytes.data() + jmEntryHeaderSize + 8, row.EntryTime);
        const jmEntryView view = e.view();
        ASSERT_TRUE(ntdsDynamicEntryPreprocessBody(source, &view));
        EXPECT_EQ(kr::le::get64(e.bytes.data() + jmEntryHeaderSize + 48 + 16), row.Sent);
    }
}

// A name the synchronization could not send its object under (the object
// was away under another name when its turn came): the rename that moves
// the object next sends it along, also after the synchronization has
// completed; one that finds it moved on already leaves the doubt with the
// new name. While another transfer is under way the preprocessing answers
// "not yet" (FALSE) for a rename it sends, and "done" for one it does not.
TEST_F(NtReplay, AnObjectTheSynchronizationCouldNotSendGoesWithItsNextRename) {
    std::filesystem::create_directories(src_ + "/churn");
    krtest::writeFile(src_ + "/churn/f", "seeded");
    const auto rename = [](const char16_t* from, const char16_t* to) {
        return setInfo(0x80000041, kr::nt::FileRenameInformation, text16(from) + text16(to));
    };
    struct Row {
        const char* Case;
        const char16_t* Unsent;  // the name the synchronization could not send under (none: null)
        const char16_t* From;
        const char16_t* To;
        bool Active;  // another transfer under way
        BOOLEAN Answer;
        const char16_t* UnsentAfter;  // a name still in doubt afterwards (none: null)
    };
    const Row rows[] = {
        {"renamed back from the name it was away under", u"S:\\churn\\fr", u"S:\\churn\\fr", u"S:\\churn\\f", true, FALSE,
         nullptr},
        {"renamed back to the name it was not sent under", u"S:\\churn\\f", u"S:\\churn\\fr", u"S:\\churn\\f", true,
         FALSE, nullptr},
        {"a rename after the synchronization of an object it sent", nullptr, u"S:\\churn\\fr", u"S:\\churn\\f", true,
         TRUE, nullptr},
        {"moved on already", u"S:\\churn\\fr", u"S:\\churn\\fr", u"S:\\churn\\gone", false, TRUE, u"S:\\churn\\gone"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Case);
        __tmpmPolicySpec source = spec(TRUE);
        ntinternal::ntdsUnsentMake(source);
        _ntSourceInfo& s = ntPolicyMemGet(source)->Source;
        s.SyncCompleteTime = 1;  // before the rename (the entries' time is 1)
        s.bTransferActive = row.Active;
        if (row.Unsent) ntinternal::ntdsUnsentAdd(source, row.Unsent);
        const Entry e = rename(row.From, row.To);
        const jmEntryView view = e.view();
        EXPECT_EQ(ntdsDynamicEntryPreprocessBody(source, &view), row.Answer);
        if (row.UnsentAfter) {
            // Its next rename sends it.
            s.bTransferActive = TRUE;
            const Entry next = rename(row.UnsentAfter, u"S:\\churn\\f");
            const jmEntryView nextView = next.view();
            EXPECT_FALSE(ntdsDynamicEntryPreprocessBody(source, &nextView));
        }
        s.bTransferActive = FALSE;
        ntinternal::ntdsUnsentFree(source);
    }
}

// The synchronization's deletion of a name the source lacked reaches the
// journal behind later changes, and the object may only have been renamed
// away for a moment: gone still, the deletion stands and the name waits
// for the rename that brings it back; here again, the entry is to become a
// reprotect request (answered "not yet" while another transfer is under
// way, the entry untouched until then). The entry goes through the
// preprocessing the journal monitor calls, which hands it to the store.
TEST_F(NtReplay, ADeletionOfANameThatIsHereAgainIsNotPlayed) {
    static const ntdsEntryPointsStruct store = [] {
        ntdsEntryPointsStruct points{};
        points.DynamicEntryPreprocess = ntdsDynamicEntryPreprocessBody;
        return points;
    }();
    ntdsEntryPointsSet(&store);
    struct Unregister {
        ~Unregister() { ntdsEntryPointsSet(nullptr); }
    } unregister;
    std::filesystem::create_directories(src_ + "/churn");
    krtest::writeFile(src_ + "/churn/back", "seeded");
    struct Row {
        const char* Case;
        const char16_t* Name;
        BOOLEAN Answer;
        bool UnsentAfter;
    };
    const Row rows[] = {
        {"gone still", u"S:\\churn\\gone", TRUE, true},
        {"here again, another transfer under way", u"S:\\churn\\back", FALSE, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Case);
        __tmpmPolicySpec source = spec(TRUE);
        ntinternal::ntdsUnsentMake(source);
        _ntSourceInfo& s = ntPolicyMemGet(source)->Source;
        s.bTransferActive = TRUE;
        const Entry e = entryOf(jmEntryTypeDeleteRequest, jmRequestEntryData(1, row.Name));
        const jmEntryView view = e.view();
        EXPECT_EQ(scdmJournalEntryPreprocess(source, &view), row.Answer);
        EXPECT_EQ(kr::le::get32(e.bytes.data() + 4), uint32_t{jmEntryTypeDeleteRequest});
        EXPECT_EQ(ntinternal::ntdsUnsentHas(source, row.Name), row.UnsentAfter);
        s.bTransferActive = FALSE;
        ntinternal::ntdsUnsentFree(source);
    }
}

// The journal writer may name a closing handle before a rename of its file
// and write the close-times entry after the rename's: the times go to the
// file the handle opened, under the name the played rename gave it (the
// old name may be nobody's, or a new file's).
TEST_F(NtReplay, CloseTimesNamedBeforeARenameGoToTheRenamedFile) {
    const int64_t closed = 1600000000;
    krtest::writeFile(replica("appended"), "seeded");
    playAll({create(0x80000021, u"S:\\appended"), write(0x80000021, 6, "appended"),
             setInfo(0x80000021, kr::nt::FileRenameInformation, text16(u"S:\\appended") + text16(u"S:\\renamed"), 1),
             op(0x80000021, 18, {}, "")});
    krtest::writeFile(replica("appended"), "a new file under the old name");
    Entry times = closeTimes(u"S:\\appended", closed);
    kr::le::put32(times.bytes.data() + jmEntryHeaderSize, 0x80000021);
    ASSERT_TRUE(play(times));
    ASSERT_TRUE(play(op(0x80000021, 2, {}, "")));
    EXPECT_EQ(mtime("renamed"), closed);
    EXPECT_NE(mtime("appended"), closed);
}

// Adjacent writes that the play hands over as one run: the replica holds
// the bytes the writes give it one by one.
TEST_F(NtReplay, ARunOfWritesEndsAsItsWritesOneByOne) {
    struct Case {
        const char* Name;
        std::vector<Entry> Run;
        std::string Expected;  // after "0123456789" at 0
        uint32_t Thrown = 0;
    };
    const uint32_t id = 0x80000041;
    const std::string kb(4096, 'k');
    const Case cases[] = {
        {"sequential writes", {write(id, 8, "ab"), write(id, 10, "cde"), write(id, 13, kb)}, "01234567abcde" + kb},
        // A paged write is cut at the end of file: past it, nothing.
        {"with a paged write", {write(id, 8, "ab"), write(id, 10, "cd", 0x40)}, "01234567ab"},
        {"writes that are not adjacent", {write(id, 8, "ab"), write(id, 11, "cd")}, "0123456789", ntdsErrorEntry},
    };
    uint32_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::u16string name = u"S:\\run" + kr::u16(std::to_string(++n));
        playAll({create(id, name), write(id, 0, "0123456789")});
        std::vector<jmEntryView> views;
        for (const Entry& e : c.Run) views.push_back(e.view());
        __ssscOpenFileTableEntry worked = nullptr;
        const auto* ops = ntdsReplayHandlersGet();
        ASSERT_NE(ops->WriteRunProcess, nullptr);
        EXPECT_EQ(thrownBy([&] { ops->WriteRunProcess(spec_, views.data(), uint32_t(views.size()), &worked); }), c.Thrown);
        playAll({op(id, 18, {}, ""), op(id, 2, {}, "")});
        EXPECT_TRUE(krtest::readFile(replica("run" + std::to_string(n))) == c.Expected);
    }
    // A file that is not open: the task restarts, as for one write.
    const Entry a = write(0x80000049, 0, "a"), b = write(0x80000049, 1, "b");
    const jmEntryView orphan[] = {a.view(), b.view()};
    __ssscOpenFileTableEntry worked = nullptr;
    EXPECT_EQ(thrownBy([&] { ntdsReplayHandlersGet()->WriteRunProcess(spec_, orphan, 2, &worked); }), ntdsErrorOrphanWrite);
}

TEST_F(NtReplay, EntriesThatLieAboutTheirFieldsAreRefused) {
    Entry w = write(0x80000001, 0, "abc");
    kr::le::put32(w.bytes.data() + 48, 4000);  // Length beyond the entry
    playAll({create(0x80000001, u"S:\\f")});
    EXPECT_EQ(thrownBy([&] { play(w); }), ntdsErrorEntry);
    Entry rename = setInfo(0x80000001, kr::nt::FileRenameInformation, text16(u"S:\\f") + text16(u"S:\\g", false));
    EXPECT_EQ(thrownBy([&] { play(rename); }), ntdsErrorEntry);
    EXPECT_EQ(thrownBy([&] { play(create(0x80000002, u"S:\\..\\..\\etc\\x")); }), ntmsErrorPathCreate);
}

}  // namespace

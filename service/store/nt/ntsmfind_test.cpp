// The NT store's finds: volume and folder scans, the options, the result
// build and its failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/pi/pis.h"
#include "platform/fs/krfs.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/im/imseam.h"
#include "service/store/nt/ntds.h"
#include "service/store/nt/ntsm.h"
#include "service/store/sc/ssscnt.h"
#include "tests/support/volume.h"
#include "tests/support/oqrules.h"

using krtest::thrownBy;

namespace {

namespace fs = std::filesystem;
constexpr uint32_t R = oqRuleSubdirectories;

// A copy of what the tests look at in one find result. scan reads into the same buffer again and
// again, so the name has to be copied out before the next call overwrites it.
struct Result {
    uint32_t Flags = 0, Attributes = 0, Type = 0, Checksum = 0, SecInfoOfs = 0;
    uint64_t Size = 0;
    std::u16string Name;
};

struct PathFree {
    void operator()(KRsfStorePath p) const { sfspStorePathFree(p); }
};
using Path = std::unique_ptr<KRsfStorePathStruct, PathFree>;

// The tree under T: is DATA with A.TXT (5 bytes), FILESONLY holding one empty file, and SUB
// holding the folder DEEP. Sorted by name these come back as A.TXT, FILESONLY, SUB, and the tests
// rely on that for the indexes 0, 1 and 2.
class NtFinds : public KrVolumeTest {
protected:
    void SetUp() override {
        KrVolumeTest::SetUp();
        imSeamReset();
        fs::create_directories(dir_ + "/DATA/SUB/DEEP");
        fs::create_directories(dir_ + "/DATA/FILESONLY");
        write("DATA/A.TXT", "hello");
        write("DATA/FILESONLY/x", "");
    }
    // The seams go back first: an action set by a test may hold references into the fixture, as
    // the one that deletes B.TXT does.
    void TearDown() override {
        imSeamReset();
        KrVolumeTest::TearDown();
    }
    void write(const std::string& rel, const std::string& bytes) { std::ofstream(dir_ + "/" + rel) << bytes; }

    // Every result of a scan, with a buffer of `size` bytes.
    std::vector<Result> scan(const char16_t* path, uint32_t options, oqQualHandle q = nullptr,
                             uint32_t type = NTVolumeRooted, BOOLEAN* sorted = nullptr) {
        // Declared before the find handle, so the path is freed after the find is closed, on a
        // throw as well.
        Path p(sfspStorePathCreate(type, path, nullptr, nullptr));
        // Neither TRUE nor FALSE, so a test that asks for sorted sees whether the open set it.
        BOOLEAN s = 2;
        // Closed also when a read throws.
        std::unique_ptr<sfFindHandleStruct, void (*)(sfFindHandle)> find(
            ntsmFindOpen(p.get(), q, options, 0xFFFFFFFF, &s, nullptr), ntsmFindClose);
        sfFindHandle h = find.get();
        if (sorted) *sorted = s;
        std::vector<Result> out;
        std::vector<uint8_t> buffer(8248);
        auto* r = reinterpret_cast<sfFindResults*>(buffer.data());
        uint32_t used = 0, flags = 0;
        // The first call gives the first result and FALSE ends the walk, so an empty folder yields
        // an empty vector without a special case. The size passed must stay equal to that of the
        // buffer.
        for (BOOLEAN more = ntsmFindFirst(h, r, 8248, &used, &flags); more;
             more = ntsmFindNext(h, r, 8248, &used, &flags)) {
            EXPECT_GE(used, sfFindResultsSize(uint16_t(r->LongName.NameLength)));
            // Filled by position in the order of the fields of Result. Neighbours such as the
            // checksum and the offset have the same type, so a change of order in one place alone
            // would still compile.
            out.push_back({r->Flags, r->Attributes, r->LongName.Type, r->SecInfoChecksum, r->SecInfoOfs, r->Size,
                           r->LongName.Name});
        }
        // A folder comes in whatever order the file system keeps, so the results are sorted to
        // give fixed indexes. A test that needs the order of the walk has to read the handle
        // itself, as the one with many files does.
        std::sort(out.begin(), out.end(), [](const Result& a, const Result& b) { return a.Name < b.Name; });
        return out;
    }
    static std::vector<std::u16string> names(const std::vector<Result>& results) {
        std::vector<std::u16string> n;
        for (const Result& r : results) n.push_back(r.Name);
        return n;
    }
};

TEST_F(NtFinds, FolderScanOptionsAndNames) {
    // The link points at a regular file that is there, so a scan that followed links would list it
    // as a file.
    ASSERT_EQ(::symlink("A.TXT", (dir_ + "/DATA/link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir_ + "/DATA/fifo").c_str(), 0600), 0);
    BOOLEAN sorted = 2;
    std::vector<Result> all = scan(u"T:\\DATA", 0, nullptr, NTVolumeRooted, &sorted);
    EXPECT_EQ(sorted, FALSE);
    using V = std::vector<std::u16string>;
    EXPECT_EQ(names(all), (V{u"A.TXT", u"FILESONLY", u"SUB"}));  // no ".", "..", link or FIFO
    EXPECT_EQ(all[0].Type, NTLeafName);
    EXPECT_EQ(all[0].Size, 5u);
    EXPECT_EQ(all[0].Flags, 0u);
    EXPECT_EQ(all[0].Attributes, 0x80u);
    EXPECT_EQ(all[2].Flags, sfFindContainer);
    EXPECT_EQ(all[2].Attributes & 0x10u, 0x10u);

    EXPECT_EQ(names(scan(u"T:\\DATA", sfGetContainersOnly)), (V{u"FILESONLY", u"SUB"}));
    EXPECT_EQ(names(scan(u"T:\\DATA\\", sfGetNonContainersOnly)), (V{u"A.TXT"}));
    std::vector<Result> abs = scan(u"T:\\DATA", sfGetAbsolutePathing);
    EXPECT_EQ(abs[0].Name, u"T:\\DATA\\A.TXT");
    EXPECT_EQ(abs[0].Type, NTVolumeRooted);
    // A system-rooted scan runs on this server whatever the system name.
    std::vector<Result> sys = scan(u"\\\\ELSEWHERE\\T:\\DATA", sfGetAbsolutePathing, nullptr, NTSystemRooted);
    EXPECT_EQ(sys[0].Name, u"\\\\ELSEWHERE\\T:\\DATA\\A.TXT");
    EXPECT_EQ(sys[0].Type, NTSystemRooted);

    // The rules decide under the scan path as given.
    krtest::Ruleset rs(krtest::rulesetBuild({{u"T:\\DATA\\SUB\\*", R}}, {{{u"T:\\DATA\\*", R}}}));
    krtest::QualHandle q(oqQualHandleCreate(rs.get(), FALSE));
    // The first list of the ruleset excludes and the second includes. T:\DATA\SUB\* takes out the
    // folder SUB itself and not just what lies in it, while FILESONLY still comes in through
    // T:\DATA\*.
    EXPECT_EQ(names(scan(u"T:\\DATA", 0, q.get())), (V{u"A.TXT", u"FILESONLY"}));
    EXPECT_EQ(names(scan(u"\\\\HOST\\T:\\DATA", 0, q.get(), NTSystemRooted)), (V{u"A.TXT", u"FILESONLY"}));
}

TEST_F(NtFinds, ContainerStatusMarksOnlyFoldersWithQualifyingSubFolders) {
    std::vector<Result> r = scan(u"T:\\DATA", sfGetContainerStatus);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].Flags & sfFindHasContents, 0u);  // A.TXT
    EXPECT_EQ(r[1].Flags & sfFindHasContents, 0u);  // FILESONLY holds a file only
    EXPECT_EQ(r[2].Flags & sfFindHasContents, sfFindHasContents);  // SUB holds DEEP
    krtest::Ruleset rs(krtest::rulesetBuild({{u"T:\\DATA\\SUB\\DEEP\\*", R}}, {{{u"T:\\DATA\\*", R}}}));
    krtest::QualHandle q(oqQualHandleCreate(rs.get(), FALSE));
    // SUB itself still qualifies through T:\DATA\* and stays at index 2. Its one subfolder is now
    // excluded, so the contents flag must go although the folder on disk is unchanged.
    r = scan(u"T:\\DATA", sfGetContainerStatus, q.get());
    EXPECT_EQ(r[2].Flags & sfFindHasContents, 0u);  // DEEP is excluded
}

TEST_F(NtFinds, VolumeScanListsIncludedFixedVolumesInOrder) {
    fs::create_directories(root() + "/u");
    fs::create_directories(root() + "/w");
    ASSERT_TRUE(kr::fs::volumeSet(u'W', root() + "/w"));
    ASSERT_TRUE(kr::fs::volumeSet(u'U', root() + "/u"));
    // T: is included through a folder below it: the volume has to be listed for a walk to get down
    // to T:\DATA.
    krtest::Ruleset rs(krtest::rulesetBuild({}, {{{u"W:\\*", R}, {u"T:\\DATA\\*", R}}}));
    krtest::QualHandle q(oqQualHandleCreate(rs.get(), FALSE));
    BOOLEAN sorted = 2;
    std::vector<Result> r = scan(u"\\\\HOST\\", 0, q.get(), NTSystemRooted, &sorted);
    EXPECT_EQ(sorted, TRUE);
    ASSERT_EQ(names(r), (std::vector<std::u16string>{u"T:\\", u"W:\\"}));  // not C (not included) nor U
    for (const Result& v : r) {
        EXPECT_EQ(v.Type, NTVolumeRooted);
        EXPECT_EQ(v.Flags, sfFindContainer);
        EXPECT_EQ(v.Attributes & 0x10u, 0x10u);
    }
    r = scan(u"\\\\HOST\\", sfGetAbsolutePathing | sfGetContainerStatus, q.get(), NTSystemRooted);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].Name, u"\\\\HOST\\T:\\");
    EXPECT_EQ(r[0].Flags, sfFindContainer | sfFindHasContents);
    EXPECT_TRUE(scan(u"\\\\HOST\\", sfGetNonContainersOnly, q.get(), NTSystemRooted).empty());
}

TEST_F(NtFinds, SecurityAndChecksum) {
    const std::string file = dir_ + "/DATA/A.TXT";
    std::vector<Result> r = scan(u"T:\\DATA", sfGetNonContainersOnly | sfGetSecurityInfo | ntsmFindSecurityChecksum);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].Flags, sfFindSecurityInfo | sfFindChecksumValid);
    // The blob starts on a multiple of 4 behind the name. A.TXT counts as 6, its 5 characters and
    // the terminator, so the offset may not be below the size for a name of 6.
    EXPECT_EQ(r[0].SecInfoOfs % 4, 0u);
    EXPECT_GE(r[0].SecInfoOfs, sfFindResultsSize(6));

    // The checksum of the blob alone, when the file has no streams.
    uint8_t blob[1024];
    uint32_t needed = 0;
    // needed comes back as the length of the blob, and the checksum below runs over just those
    // bytes, not over the 1024 of the buffer.
    ASSERT_TRUE(ssscNtGetFileSecurity(u"T:\\DATA\\A.TXT", 0xF, blob, sizeof blob, &needed));
    const uint32_t plain = scan(u"T:\\DATA", sfGetNonContainersOnly | ntsmFindSecurityChecksum)[0].Checksum;
    EXPECT_EQ(plain, pickGenCRC32(blob, needed));
    // Mode and streams change it.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const uint32_t moded = scan(u"T:\\DATA", sfGetNonContainersOnly | ntsmFindSecurityChecksum)[0].Checksum;
    EXPECT_NE(moded, plain);
    if (::setxattr(file.c_str(), "user.comment", "x", 1, 0) == 0) {
        EXPECT_NE(scan(u"T:\\DATA", sfGetNonContainersOnly | ntsmFindSecurityChecksum)[0].Checksum, moded);
    } else {
        GTEST_LOG_(INFO) << "skip: the file system keeps no user xattrs";
    }
}

TEST_F(NtFinds, OpenForWriteMarkAndAFileGoneBeforeItsSecurityRead) {
    imSeamValueSet("_ntdsIsFileWriteOpened", 1);
    std::vector<Result> r = scan(u"T:\\DATA", ntsmFindOpenForWriteMark);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].Flags, sfFindOpenForWrite);  // the file
    EXPECT_EQ(r[2].Flags, sfFindContainer);     // folders are never asked about
    imSeamValueSet("_ntdsIsFileWriteOpened", 0);

    // The mark is asked before the security read: delete the file there.
    write("DATA/B.TXT", "b");
    // Runs with the first question, whichever file that is for, and deletes B.TXT. If the question
    // comes again there is nothing left to remove, which fs::remove reports as false and not as an
    // error.
    imSeamActionSet("_ntdsIsFileWriteOpened", [&] { fs::remove(dir_ + "/DATA/B.TXT"); });
    r = scan(u"T:\\DATA", sfGetNonContainersOnly | ntsmFindOpenForWriteMark | sfGetSecurityInfo);
    imSeamActionSet("_ntdsIsFileWriteOpened", {});
    // Whichever file came first, B.TXT is gone and skipped, A.TXT is there.
    EXPECT_EQ(names(r), (std::vector<std::u16string>{u"A.TXT"}));
}

// The journal writer's answers as the tests set them: the files it knows
// to be open for writing, how often each file was asked about, and a file
// it is to see opened for writing once the first question has come.
struct WriteOpenedAnswers {
    std::set<std::u16string> Busy;
    std::map<std::u16string, int> Asked;
    int Batches = 0;
    std::u16string OpenedDuringTheWalk;
};
// Global because the entry point is a plain function pointer and carries no state of its own. A
// test must reset it before use.
WriteOpenedAnswers answers;

void filesWriteOpened(const std::u16string* paths, size_t count, uint8_t* opened) {
    for (size_t i = 0; i < count; ++i) {
        ++answers.Asked[paths[i]];
        opened[i] = answers.Busy.count(paths[i]) ? 1 : 0;
    }
    // Taken in after the first batch has been answered. A file in that batch would still be
    // unmarked, so the late file has to fall into a later one.
    if (++answers.Batches == 1) answers.Busy.insert(answers.OpenedDuringTheWalk);
}

// A folder of many files: each file asked about once (folders never), each
// marked as the journal writer answered, and a file opened for writing
// while the walk was in the folder, before it reached that file, marked too.
TEST_F(NtFinds, OpenForWriteMarkOfManyFilesFollowsTheJournalWritersAnswers) {
    // Has to be more than goes into one batch, or the last file would be answered before it counts
    // as opened.
    constexpr int kFiles = 300;
    fs::create_directories(dir_ + "/DATA/MANY/SUBF");
    for (int i = 0; i < kFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "DATA/MANY/f%03d", i);
        write(name, "");
    }
    // The file the walk reaches last is the one opened during it.
    std::vector<std::u16string> order;
    {
        Path p(sfspStorePathCreate(NTVolumeRooted, u"T:\\DATA\\MANY", nullptr, nullptr));
        // A first walk without the mark, just to learn the order of the folder. Nothing in it
        // changes before the marked scan, which is taken to go in the same order.
        sfFindHandle h = ntsmFindOpen(p.get(), nullptr, sfGetNonContainersOnly, 0xFFFFFFFF, nullptr, nullptr);
        std::vector<uint8_t> buffer(8248);
        auto* r = reinterpret_cast<sfFindResults*>(buffer.data());
        uint32_t used = 0, flags = 0;
        for (BOOLEAN more = ntsmFindFirst(h, r, 8248, &used, &flags); more;
             more = ntsmFindNext(h, r, 8248, &used, &flags))
            order.push_back(r->LongName.Name);
        ntsmFindClose(h);
    }
    ASSERT_EQ(order.size(), size_t(kFiles));

    answers = {};
    for (int i = 0; i < kFiles; i += 7) answers.Busy.insert(kr::format(u"T:\\DATA\\MANY\\f%03d", i));
    const std::u16string late = u"T:\\DATA\\MANY\\" + order.back();
    ASSERT_EQ(answers.Busy.count(late), 0u) << "pick a file count whose last file is not busy";
    answers.OpenedDuringTheWalk = late;
    // Worked out before the scan, because filesWriteOpened changes answers.Busy while it runs.
    const std::set<std::u16string> busy = [&] {
        auto b = answers.Busy;
        b.insert(late);
        return b;
    }();
    ntdsEntryPointsStruct points{};
    points.FilesWriteOpened = filesWriteOpened;
    ntdsEntryPointsSet(&points);
    const std::vector<Result> r = scan(u"T:\\DATA\\MANY", ntsmFindOpenForWriteMark);
    ntdsEntryPointsSet(nullptr);

    ASSERT_EQ(r.size(), size_t(kFiles) + 1);
    for (const Result& e : r) {
        const std::u16string path = u"T:\\DATA\\MANY\\" + e.Name;
        if (e.Name == u"SUBF") {
            EXPECT_EQ(e.Flags, sfFindContainer);
            // count and not the index operator, which would add the path to the map and upset the
            // total checked at the end.
            EXPECT_EQ(answers.Asked.count(path), 0u);
            continue;
        }
        EXPECT_EQ(answers.Asked[path], 1) << kr::toOs(path);
        EXPECT_EQ(e.Flags, busy.count(path) ? sfFindOpenForWrite : 0u) << kr::toOs(path);
    }
    EXPECT_EQ(answers.Asked.size(), size_t(kFiles));
}

TEST_F(NtFinds, Failures) {
    // A buffer one byte short: the size needed is reported.
    Path p(sfspStorePathCreate(NTVolumeRooted, u"T:\\DATA\\FILESONLY", nullptr, nullptr));
    sfFindHandle h = ntsmFindOpen(p.get(), nullptr, sfGetAbsolutePathing, 0, nullptr, nullptr);
    // The name is the full path with its terminator: 19 characters and 1 make 20.
    const uint32_t needed = uint32_t(sfFindResultsSize(uint16_t(std::u16string(u"T:\\DATA\\FILESONLY\\x").size() + 1)));
    std::vector<uint8_t> buffer(needed);
    uint32_t bytes = 0, used = 0;
    uint32_t code = 0;
    TRY {
        ntsmFindFirst(h, reinterpret_cast<sfFindResults*>(buffer.data()), needed - 1, &used, nullptr);
    } CATCH {
        code = CATCH_CODE;
        bytes = krtest::attachedNumber<uint32_t>(KRgseaBytes);
    } END
    EXPECT_EQ(code, ntsmErrorBufferSize);
    EXPECT_EQ(bytes, needed);
    // The failed read leaves the handle open, and it still has to be closed.
    ntsmFindClose(h);

    // An existing file as the scan path gives the same code as a missing folder. Q: has not been
    // set up as a volume.
    struct Case {
        const char16_t* path;
        uint32_t type;
        uint32_t code;
    } cases[] = {
        {u"T:\\NOWHERE", NTVolumeRooted, ntsmErrorFolderMissing},
        {u"T:\\DATA\\A.TXT", NTVolumeRooted, ntsmErrorFolderMissing},
        {u"DATA", NTRelative, ntsmErrorScanPathType},
        {u"Q:\\DATA", NTVolumeRooted, ntsmErrorVolumeInfo},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrownBy([&] { scan(c.path, 0, nullptr, c.type); }), c.code) << kr::toOs(c.path);
    }
}

// Root reads every folder, so the test takes another identity for a while.
TEST_F(NtFinds, AFolderThatMayNotBeReadIsAnErrorOnTheSourceAndEmptyOnTheReplica) {
    // A volume that the other identity can reach: under /tmp.
    char volume[] = "/tmp/krntsm.XXXXXX";
    ASSERT_NE(::mkdtemp(volume), nullptr);
    // mkdtemp makes the folder for its owner alone, and the other identity has to pass through it.
    ASSERT_EQ(::chmod(volume, 0755), 0);
    ASSERT_TRUE(kr::fs::volumeSet(u'T', volume));
    const std::string locked = std::string(volume) + "/DATA/LOCKED";
    fs::create_directories(locked);
    std::ofstream(locked + "/secret") << "s";
    ASSERT_EQ(::chmod((std::string(volume) + "/DATA").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
    // 1 stands for not run. It stays in source when the identity could not be changed, and the
    // test then skips.
    uint32_t source = 1, replica = 1, error = 0;
    size_t replicaCount = 99;
    // The raw call changes the identity of this thread only.
    if (::syscall(SYS_setresuid, -1, 65534, -1) == 0) {
        TRY {
            scan(u"T:\\DATA\\LOCKED", 0);
        } CATCH {
            source = CATCH_CODE;
            error = krtest::attachedNumber<uint32_t>(KRgseaNTError);
        } END
        replica = thrownBy([&] { replicaCount = scan(u"T:\\DATA\\LOCKED", ntsmFindMapScanPath).size(); });
        EXPECT_EQ(::syscall(SYS_setresuid, -1, 0, -1), 0);
    }
    fs::remove_all(volume);
    if (source == 1) GTEST_SKIP() << "skip: this thread cannot take another identity";
    EXPECT_EQ(source, ntsmErrorFolderOpen);
    EXPECT_EQ(error, uint32_t(EACCES));
    EXPECT_EQ(replica, 0u);
    EXPECT_EQ(replicaCount, 0u);
}

}  // namespace

/*
 * Exercises the pif calls on real files in a scratch folder and checks the outcome on the disk
 * itself, mostly through the standard library and direct system calls. The fixture keeps that
 * folder in two forms: tests hand the canonical form to the calls and use the Linux form to
 * prepare and inspect files. Expected failures run inside thrownBy, which turns a throw into a
 * plain value whose code, error number and attached paths can be compared. The temporary folder,
 * the volume table, the umask and TMPDIR belong to the whole process, so whatever changes them has
 * to put them back for the tests that follow.
 */
#include "base/pi/pif.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/gs/gsea.h"
#include "base/pi/pid.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "tests/support/krbase_env.h"

namespace {

namespace stdfs = std::filesystem;

// What a call threw: the code, NTError and every FileName attached.
struct Thrown {
    // Stays 0 when the call returned normally, so comparing with 0 checks that nothing was thrown.
    uint32_t code = 0;
    // Starts at -1, which no errno value equals, so a missing number is not mistaken for an
    // expected error.
    int32_t ntError = -1;
    // Kept in the order the walk yields them; tests compare whole lists, so the order in which a
    // call attaches its paths matters.
    std::vector<std::u16string> files;
};

// Runs f and reads what was attached while still inside the CATCH block. The walk over the
// FileName fields starts with TRUE and goes on with FALSE until it gets null. The texts are copied
// into strings, so the result does not depend on the attached fields afterwards.
template <class F>
Thrown thrownBy(F f) {
    Thrown t;
    TRY {
        f();
    } CATCH {
        t.code = CATCH_CODE;
        t.ntError = krtest::attachedNumber(KRgseaNTError, t.ntError);
        for (void* v = gseaInfoFieldIDGet(nullptr, TRUE, KRgseaFileName); v;
             v = gseaInfoFieldIDGet(nullptr, FALSE, KRgseaFileName))
            t.files.push_back(static_cast<const char16_t*>(v));
    } END
    return t;
}

// Gives each test its own scratch folder and the helpers that name and read files in it.
class Pif : public KrBaseTest {
protected:
    // The base class is set up first. A failed ASSERT here keeps the test body from running, so no
    // test works with an empty folder path.
    void SetUp() override {
        KrBaseTest::SetUp();
        dirOs_ = krtest::freshDir("pif");
        ASSERT_FALSE(dirOs_.empty());
        dir_ = kr::fs::fromOs(dirOs_);
        // Expected paths are compared as text, and the volume test remaps C, so the scratch folder
        // has to lie on that volume.
        ASSERT_EQ(dir_.substr(0, 3), u"C:\\");
    }
    // The temporary folder is process-wide and would otherwise go on naming a folder that is
    // deleted on the next line. The base class is torn down last, the reverse of SetUp.
    void TearDown() override {
        pifTempNamePathSet(u"Uninitialized");
        stdfs::remove_all(dirOs_);
        KrBaseTest::TearDown();
    }
    // The canonical and the Linux path of a name in the scratch folder.
    std::u16string path(std::u16string_view name) const { return dir_ + u"\\" + std::u16string(name); }
    // The name may use either separator, as in "a/b/c", because toOs converts the joined path.
    std::string os(std::u16string_view name) const { return kr::fs::toOs(path(name)); }
    // Reads the whole file in binary. A file that cannot be opened also gives an empty string, so
    // an empty result alone does not show that the file exists.
    std::string content(std::u16string_view name) const {
        std::ifstream in(os(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The Linux form, which does not depend on the volume table; clean-up relies on it.
    std::string dirOs_;
    // The canonical form of the same folder, without a trailing separator.
    std::u16string dir_;
};

// The file holds 1034 bytes, so a first read of 1024 leaves 10. pifReadUnderrun accepts such a
// short rest and returns its length, while pifRead insists on the full count and throws.
TEST_F(Pif, ReadsReportEndOfFileAndShortReads) {
    krtest::writeFile(os(u"f"), std::string(1034, 'x'));
    __pifFHandle fd = pifOpen(path(u"f").c_str(), pifFileModeReadOnly | pifFileModeBinary, 0);
    char buffer[1024];
    EXPECT_EQ(pifRead(fd, buffer, 1024), 1024);
    EXPECT_EQ(pifEof(fd), 0);
    EXPECT_EQ(pifReadUnderrun(fd, buffer, 1024), 10);
    EXPECT_EQ(pifEof(fd), 1);
    EXPECT_EQ(thrownBy([&] { pifReadUnderrun(fd, buffer, 1024); }).code, 0x9000082Au);
    // A request for nothing succeeds even at the end of the file, where a request for at least one
    // byte throws.
    EXPECT_EQ(pifReadUnderrun(fd, buffer, 0), 0);
    EXPECT_EQ(pifLSeek(fd, 1024, pifFileBeginning), 1024);
    // Only 10 bytes are left after the seek, so this is a short read with its own code. The next
    // call gets the end-of-file code instead, which shows that the short read consumed those 10
    // bytes.
    EXPECT_EQ(thrownBy([&] { pifRead(fd, buffer, 1024); }).code, 0x9000082Bu);
    EXPECT_EQ(thrownBy([&] { pifRead(fd, buffer, 1024); }).code, 0x9000082Au);
    EXPECT_EQ(pifFileLength(fd), 1034);
    EXPECT_EQ(thrownBy([&] { pifLSeek(fd, -1, pifFileBeginning); }).code, 0x90000802u);
    EXPECT_EQ(pifClose(fd), 0);
    // The descriptor is already closed, so the error is EBADF. Nothing may open a file in between,
    // as the system could hand out the same number again.
    Thrown closed = thrownBy([&] { pifClose(fd); });
    EXPECT_EQ(closed.code, 0x90000806u);
    EXPECT_EQ(closed.ntError, EBADF);
}

// Positioned transfers neither use nor move the file position; their
// ends and refusals are those of the plain calls.
TEST_F(Pif, PositionedTransfersLeaveThePositionAlone) {
    __pifFHandle fd = pifOpen(path(u"at").c_str(), pifFileModeReadWrite | pifFileModeCreate, pifWriteAccess);
    EXPECT_EQ(pifWrite(fd, "0123456789", 10), 10);
    // Replaces "456", giving "0123abc789". The next write puts two bytes at 12, so the length
    // becomes 14 and bytes 10 and 11 read as zeros.
    EXPECT_EQ(pifWriteAt(fd, "abc", 3, 4), 3);
    EXPECT_EQ(pifWriteAt(fd, "XY", 2, 12), 2);  // past the end: a hole before it
    EXPECT_EQ(pifLSeek(fd, 0, pifFileCurrent), 10);
    char buffer[32] = {};
    // Asks for 32 bytes from offset 2 of 14 and gets the 12 that exist.
    EXPECT_EQ(pifReadUnderrunAt(fd, buffer, sizeof buffer, 2), 12);
    // Both strings are built with an explicit length, since the zeros of the hole would end a C
    // string early.
    EXPECT_EQ(std::string(buffer, 12), std::string("23abc789\0\0XY", 12));
    EXPECT_EQ(pifLSeek(fd, 0, pifFileCurrent), 10);
    EXPECT_EQ(pifReadUnderrunAt(fd, buffer, 0, 100), 0);
    // Offset 14 is exactly the file's length, the first offset with nothing to read. An ntError of
    // 0 means that the number is not checked. The two oversized requests name far more than the 32
    // bytes of the buffer, so they depend on being refused before any byte is moved.
    struct Case { const char* what; uint32_t code; int ntError; std::function<void()> call; } cases[] = {
        {"read at the end", 0x9000082A, 0, [&] { pifReadUnderrunAt(fd, buffer, 4, 14); }},
        {"negative read offset", 0x90000807, EINVAL, [&] { pifReadUnderrunAt(fd, buffer, 4, -1); }},
        {"negative write offset", 0x90000808, EINVAL, [&] { pifWriteAt(fd, buffer, 4, -1); }},
        {"read above 65535", 0x90000807, EINVAL, [&] { pifReadUnderrunAt(fd, buffer, 65536, 0); }},
        {"write above 65535", 0x90000808, EINVAL, [&] { pifWriteAt(fd, buffer, 65536, 0); }},
    };
    for (const auto& c : cases) {
        Thrown t = thrownBy(c.call);
        EXPECT_EQ(t.code, c.code) << c.what;
        if (c.ntError) {
            EXPECT_EQ(t.ntError, c.ntError) << c.what;
        }
    }
    // Still 14: the refused writes added nothing.
    EXPECT_EQ(pifFileLength(fd), 14);
    pifClose(fd);
    Thrown closed = thrownBy([&] { pifWriteAt(fd, "z", 1, 0); });
    EXPECT_EQ(closed.code, 0x90000808u);
    EXPECT_EQ(closed.ntError, EBADF);
}

// The counts are 16-bit: a larger request must fail, not report a wrapped
// count.
TEST_F(Pif, TransfersAbove65535BytesAreRefused) {
    __pifFHandle fd = pifOpen(path(u"big").c_str(), pifFileModeReadWrite | pifFileModeCreate, pifWriteAccess);
    std::vector<char> data(65536, 'b');
    // In 16 bits, 65536 would wrap to 0 and 70000 to 4464, both of which could pass for ordinary
    // short counts.
    struct Case { const char* what; uint32_t code; std::function<void()> call; } cases[] = {
        {"write", 0x90000808, [&] { pifWrite(fd, data.data(), 65536); }},
        {"read", 0x90000807, [&] { pifRead(fd, data.data(), 65536); }},
        {"underrun", 0x90000807, [&] { pifReadUnderrun(fd, data.data(), 70000); }},
    };
    for (const auto& c : cases) {
        Thrown t = thrownBy(c.call);
        EXPECT_EQ(t.code, c.code) << c.what;
        EXPECT_EQ(t.ntError, EINVAL) << c.what;
    }
    EXPECT_EQ(pifFileLength(fd), 0);  // nothing was written by the refused call
    // 65535 is the largest count accepted; this and the read below fix the limit from the other
    // side.
    EXPECT_EQ(pifWrite(fd, data.data(), 65535), 65535);
    // The write left the position at the end, so the read needs it moved back.
    pifLSeek(fd, 0, pifFileBeginning);
    EXPECT_EQ(pifRead(fd, data.data(), 65535), 65535);
    pifClose(fd);

    FILE* stream = pifFOpen(path(u"s").c_str(), u"wb");
    EXPECT_EQ(thrownBy([&] { pifFWrite(data.data(), 1, 65536, stream); }).code, 0x90000808u);
    EXPECT_EQ(pifFWrite(data.data(), 1, 65535, stream), 65535);
    pifFClose(stream);
}

TEST_F(Pif, OpenFlagsMapOntoPosix) {
    krtest::writeFile(os(u"old"), "0123456789");
    // Append, truncate, exclusive create.
    __pifFHandle fd = pifOpen(path(u"old").c_str(), pifFileModeWriteOnly | pifFileModeAppend, 0);
    // The handle is a plain descriptor that fcntl accepts. With close-on-exec set, a program
    // started by exec does not inherit it.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    pifWrite(fd, "ab", 2);
    char c;
    // The file is open for writing only, and the system reports a read on such a descriptor as
    // EBADF, the same number as for a closed one.
    Thrown wrongWay = thrownBy([&] { pifRead(fd, &c, 1); });
    EXPECT_EQ(wrongWay.code, 0x90000807u);
    EXPECT_EQ(wrongWay.ntError, EBADF);
    pifClose(fd);
    EXPECT_EQ(content(u"old"), "0123456789ab");
    pifClose(pifSOpen(path(u"old").c_str(), pifFileModeWriteOnly | pifFileModeTruncate, pifShareDenyNone, 0));
    EXPECT_EQ(content(u"old"), "");

    // The last two cases use a file that exists, so their EINVAL can only come from the mode and
    // not from the path.
    struct Case { pifFileMode mode; const char16_t* name; int error; } cases[] = {
        {pifFileModeWriteOnly | pifFileModeCreate | pifFileModeExists, u"old", EEXIST},
        {pifFileModeReadOnly, u"missing", ENOENT},
        {3, u"old", EINVAL},
        {pifFileModeReadOnly | 0x40, u"old", EINVAL},
    };
    for (const auto& k : cases) {
        Thrown t = thrownBy([&] { pifOpen(path(k.name).c_str(), k.mode, pifWriteAccess); });
        EXPECT_EQ(t.code, 0x90000803u) << k.mode;
        EXPECT_EQ(t.ntError, k.error) << k.mode;
        // An ASSERT, because the next line indexes the list.
        ASSERT_EQ(t.files.size(), 1u);
        EXPECT_EQ(t.files[0], path(k.name));
    }

    // Without write access a new file is read-only.
    pifClose(pifCreate(path(u"ro").c_str(), pifReadAccess));
    // Looks at the write bits alone, since the umask of the process may also affect the others.
    EXPECT_EQ(stdfs::status(os(u"ro")).permissions() &
                  (stdfs::perms::owner_write | stdfs::perms::group_write | stdfs::perms::others_write),
              stdfs::perms::none);
}

TEST_F(Pif, ChModSwitchesOnlyTheWriteBits) {
    krtest::writeFile(os(u"f"), "x");
    ::chmod(os(u"f").c_str(), 0640);
    // Clearing the write bits turns 0640 into 0440. Granting write access again gives 0640 and not
    // 0660, so only the owner gets the bit back.
    pifChMod(path(u"f").c_str(), pifReadAccess);
    EXPECT_EQ(stdfs::status(os(u"f")).permissions(), stdfs::perms(0440));
    pifChMod(path(u"f").c_str(), pifReadAccess | pifWriteAccess);
    EXPECT_EQ(stdfs::status(os(u"f")).permissions(), stdfs::perms(0640));
    EXPECT_EQ(thrownBy([&] { pifChMod(path(u"none").c_str(), 0); }).code, 0x90000805u);
}

TEST_F(Pif, MkDirCreatesParentsAndReportsExisting) {
    EXPECT_EQ(pifMkDir(path(u"a\\b\\c").c_str()), 0);
    EXPECT_TRUE(stdfs::is_directory(os(u"a/b/c")));
    // Existing parents are accepted, but an existing last folder is an error, so callers that only
    // want the folder to be there must expect this code.
    Thrown again = thrownBy([&] { pifMkDir(path(u"a\\b\\c").c_str()); });
    EXPECT_EQ(again.code, 0x90000822u);
    EXPECT_EQ(again.ntError, EEXIST);
    EXPECT_EQ(again.files, std::vector<std::u16string>{path(u"a\\b\\c")});
    // Trailing separators and Linux-form paths.
    EXPECT_EQ(pifMkDir((path(u"d\\e") + u"\\").c_str()), 0);
    // Here the Linux path of the scratch folder is passed in directly, and the missing parents are
    // made just the same.
    EXPECT_EQ(pifMkDir(kr::u16(os(u"f") + "/g/h").c_str()), 0);
    EXPECT_TRUE(stdfs::is_directory(os(u"f/g/h")));
    // A file in the way of a parent.
    krtest::writeFile(os(u"file"), "x");
    // A regular file stands where a parent folder is needed. This has a code of its own, so it can
    // be told from a folder that already exists.
    Thrown blocked = thrownBy([&] { pifMkDir(path(u"file\\x\\y").c_str()); });
    EXPECT_EQ(blocked.code, 0x9000081Eu);
    EXPECT_EQ(blocked.ntError, ENOTDIR);
    // Sets a known mask so that the result can be predicted: 0777 without 022 is 0755. The old
    // mask is restored before the check.
    mode_t mask = ::umask(022);
    pifMkDir(path(u"m").c_str());
    ::umask(mask);
    EXPECT_EQ(stdfs::status(os(u"m")).permissions(), stdfs::perms(0755));
}

TEST_F(Pif, MoveCreatesTheFolderAndNeverReplaces) {
    krtest::writeFile(os(u"f.dat"), "one");
    pifMove(path(u"f.dat").c_str(), path(u"x\\y\\f.dat").c_str());
    EXPECT_EQ(content(u"x/y/f.dat"), "one");
    krtest::writeFile(os(u"g.dat"), "two");
    // The folder exists by now, which must not make the move fail.
    pifMove(path(u"g.dat").c_str(), path(u"x\\y\\g.dat").c_str());
    EXPECT_EQ(content(u"x/y/g.dat"), "two");

    krtest::writeFile(os(u"h.dat"), "three");
    // The target is taken, so the move is refused and both files must keep their contents.
    Thrown exists = thrownBy([&] { pifMove(path(u"h.dat").c_str(), path(u"x\\y\\g.dat").c_str()); });
    EXPECT_EQ(exists.code, 0x9000080Bu);
    EXPECT_EQ(exists.ntError, EEXIST);
    EXPECT_EQ(content(u"x/y/g.dat"), "two");
    EXPECT_EQ(content(u"h.dat"), "three");

    krtest::writeFile(os(u"blocker"), "x");
    Thrown noFolder = thrownBy([&] { pifMove(path(u"h.dat").c_str(), path(u"blocker\\z\\h.dat").c_str()); });
    EXPECT_EQ(noFolder.code, 0x90000823u);
    EXPECT_EQ(noFolder.ntError, ENOTDIR);
    // The folder that could not be made comes first, followed by the source and the destination of
    // the move.
    EXPECT_EQ(noFolder.files,
              (std::vector<std::u16string>{path(u"blocker\\z"), path(u"h.dat"), path(u"blocker\\z\\h.dat")}));
}

// The run time's rename moves a file to another drive; volumes here may be
// separate file systems.
TEST_F(Pif, RenameMovesFilesAcrossFileSystems) {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable string.
    std::string other = "/dev/shm/pif-XXXXXX";
    struct stat a, b;
    // The devices are compared only after both stat calls have succeeded. On a single file system
    // a plain rename would do, and the test would prove nothing.
    if (!mkdtemp(other.data()) || ::stat(other.c_str(), &a) != 0 || ::stat(dirOs_.c_str(), &b) != 0 ||
        a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system";
    std::u16string from = kr::fs::fromOs(other + "/f"), taken = kr::fs::fromOs(other + "/g");
    krtest::writeFile(other + "/f", "moved");
    krtest::writeFile(other + "/g", "stays");
    krtest::writeFile(os(u"taken"), "old");
    // The rename system call cannot cross file systems, so the bytes must arrive in the new place
    // and the source must be gone afterwards.
    pifRename(from.c_str(), path(u"f").c_str());
    EXPECT_EQ(content(u"f"), "moved");
    EXPECT_FALSE(stdfs::exists(other + "/f"));
    // The refusal to replace an existing file must hold on this path too, with source and target
    // left as they were.
    Thrown t = thrownBy([&] { pifRename(taken.c_str(), path(u"taken").c_str()); });
    EXPECT_EQ(t.code, 0x9000080Bu);
    EXPECT_EQ(t.ntError, EEXIST);
    EXPECT_EQ(content(u"taken"), "old");
    EXPECT_TRUE(stdfs::exists(other + "/g"));
    // TearDown removes only the scratch folder, so this one is deleted here.
    stdfs::remove_all(other);
}

TEST_F(Pif, MissingFilesAndPaths) {
    krtest::writeFile(os(u"here"), "x");
    Thrown unlink = thrownBy([&] { pifUnlink(path(u"gone").c_str()); });
    EXPECT_EQ(unlink.code, 0x90000821u);
    EXPECT_EQ(unlink.ntError, ENOENT);
    Thrown rename = thrownBy([&] { pifRename(path(u"gone").c_str(), path(u"new").c_str()); });
    EXPECT_EQ(rename.code, 0x90000821u);
    EXPECT_EQ(rename.files, (std::vector<std::u16string>{path(u"gone"), path(u"new")}));
    // The source is there, the destination folder is not.
    EXPECT_EQ(thrownBy([&] { pifRename(path(u"here").c_str(), path(u"no\\new").c_str()); }).code,
              0x9000080Bu);
    // Unlinking a folder fails with a different code from unlinking a missing file.
    EXPECT_EQ(thrownBy([&] { pifUnlink(dir_.c_str()); }).code, 0x90000805u);
    Thrown check = thrownBy([&] { pifDirectoryCheck(path(u"gone").c_str()); });
    EXPECT_EQ(check.code, 0x90000805u);
    EXPECT_EQ(check.files, std::vector<std::u16string>{path(u"gone")});
    // The check has three outcomes: TRUE for a folder, FALSE for a file, and a throw when nothing
    // has that name.
    EXPECT_EQ(pifDirectoryCheck(dir_.c_str()), TRUE);
    EXPECT_EQ(pifDirectoryCheck((dir_ + u"\\.").c_str()), TRUE);
    EXPECT_EQ(pifDirectoryCheck(path(u"here").c_str()), FALSE);
    EXPECT_EQ(thrownBy([&] { pifRmDir(path(u"gone").c_str()); }).code, 0x9000081Fu);
    EXPECT_EQ(pifUnlink(path(u"here").c_str()), 0);
}

TEST_F(Pif, CopyKeepsTheBytesAndRefusesItself) {
    // 200000 bytes is more than one transfer of at most 65535 can carry. The fixed seed makes the
    // data the same on each run.
    std::string data(200000, '\0');
    std::mt19937 random(7);
    for (auto& c : data) c = static_cast<char>(random());
    krtest::writeFile(os(u"src"), data);
    pifCopy(path(u"src").c_str(), path(u"dst").c_str());
    EXPECT_EQ(content(u"dst"), data);
    // The "/./" spells the same file differently, so comparing the two texts as given would not
    // notice it. The content check shows that the source was not emptied by being opened as its
    // own target.
    Thrown self = thrownBy([&] { pifCopy(path(u"src").c_str(), (dir_ + u"/./src").c_str()); });
    EXPECT_EQ(self.code, 0x90000803u);
    EXPECT_EQ(content(u"src"), data);
    EXPECT_EQ(thrownBy([&] { pifCopy(path(u"gone").c_str(), path(u"dst").c_str()); }).code, 0x90000803u);
}

TEST_F(Pif, PathQueries) {
    krtest::writeFile(os(u"f"), std::string(1234, 'q'));
    // The first entry is the access time and the second the modification time; they differ so that
    // returning the wrong one is noticed.
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, os(u"f").c_str(), times, 0), 0);
    EXPECT_EQ(pifFileModTimeGet(path(u"f").c_str()), 1200000000);
    // utimensat cannot set a creation time, so only an upper bound is checked, with one second to
    // spare.
    EXPECT_LE(pifFileCreateTimeGet(path(u"f").c_str()), time(nullptr) + 1);
    EXPECT_EQ(thrownBy([&] { pifFileModTimeGet(path(u"gone").c_str()); }).code, 0x90000805u);
    uint64_t size = 1;
    pifFileSizeGet(path(u"f").c_str(), &size);
    EXPECT_EQ(size, 1234u);
    // A folder reports 0 here, and the 1234 left from the previous call must be overwritten.
    pifFileSizeGet(dir_.c_str(), &size);
    EXPECT_EQ(size, 0u);
    Thrown missing = thrownBy([&] { pifFileSizeGet(path(u"gone").c_str(), &size); });
    EXPECT_EQ(missing.code, 0x90000842u);
    EXPECT_EQ(missing.ntError, ENOENT);
    EXPECT_EQ(thrownBy([] { pifChangeAttributes(); }).code, 9999u);
    EXPECT_EQ(pifFileCompressedCheck(), FALSE);
}

TEST_F(Pif, Streams) {
    Thrown badMode = thrownBy([&] { pifFOpen(path(u"s").c_str(), u"q"); });
    EXPECT_EQ(badMode.code, 0x90000803u);
    EXPECT_EQ(badMode.ntError, EINVAL);
    FILE* out = pifFOpen(path(u"s").c_str(), u"wt");
    EXPECT_EQ(pifFWrite("hello", 1, 5, out), 5);
    EXPECT_EQ(pifFTell(out), 5);
    EXPECT_EQ(pifFFlush(out), 0);
    pifFClose(out);
    FILE* in = pifFOpen(path(u"s").c_str(), u"rb");
    // Seeking to 3 in "hello" leaves "lo". Reading exactly those two bytes does not set the
    // end-of-file mark; only the attempt to read a further one does.
    EXPECT_EQ(pifFSeek(in, 3, SEEK_SET), 0);
    char two[3] = {};
    EXPECT_EQ(std::fread(two, 1, 2, in), 2u);
    EXPECT_STREQ(two, "lo");
    EXPECT_EQ(pifFEof(in), 0);
    std::fgetc(in);
    EXPECT_EQ(pifFEof(in), 1);
    // Reaching the end is not an error, so the two marks stay separate.
    EXPECT_EQ(pifFError(in), 0);
    EXPECT_EQ(thrownBy([&] { pifFSeek(in, -10, SEEK_SET); }).code, 0x90000802u);
    pifFClose(in);
    EXPECT_EQ(thrownBy([&] { pifFOpen(path(u"gone").c_str(), u"r"); }).code, 0x90000803u);
}

TEST_F(Pif, TempNamesAreNewUniqueFiles) {
    pifTempNamePathSet((dir_ + u"/").c_str());  // a person's path: tidied
    EXPECT_EQ(pifTempNamePathGet(), dir_);
    char16_t buffer[260];
    std::u16string name = pifTempName(buffer);
    EXPECT_EQ(name, buffer);
    std::regex form("KRD[0-9A-F]+\\.TMP");
    // An ASSERT, because the line below cuts the name at this length and expects only the file
    // name after it.
    ASSERT_EQ(name.substr(0, dir_.size() + 1), dir_ + u"\\");
    EXPECT_TRUE(std::regex_match(kr::toOs(name.substr(dir_.size() + 1)), form));
    EXPECT_EQ(stdfs::file_size(kr::fs::toOs(name)), 0u);

    // Threads each make names; every one is a distinct file.
    constexpr int kThreads = 8, kEach = 50;
    // Sized before the threads start. Each thread appends only to its own inner list, so no lock
    // is needed, and the lists are read only after the joins.
    std::vector<std::vector<std::u16string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&made, t] {
            // Each thread creates its library context before its first pif call and destroys it
            // after the last.
            pitThreadContextCreate();
            for (int i = 0; i < kEach; ++i) made[t].push_back(pifTempName());
            pitThreadContextDestroy(nullptr);
        });
    for (auto& t : threads) t.join();
    std::set<std::u16string> all{name};
    for (const auto& list : made) all.insert(list.begin(), list.end());
    // 8 threads with 50 names each, plus the first name, make 401; a repeated name would shrink
    // the set.
    EXPECT_EQ(all.size(), size_t(kThreads * kEach + 1));
    for (const auto& n : all) EXPECT_TRUE(stdfs::exists(kr::fs::toOs(n)));

    // A buffer too small for the name: an error, and no file left behind.
    char16_t small[8];
    // The name is known to be too long only after the file has been created, so pifTempName has to
    // delete it again. The count below must therefore still be 401.
    Thrown tooSmall = thrownBy([&] { pifTempName(small, 8); });
    EXPECT_EQ(tooSmall.code, 0x90000846u);
    EXPECT_EQ(tooSmall.ntError, ENAMETOOLONG);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dirOs_), {}), kThreads * kEach + 1);

    // Removal takes only the "KRD" files.
    krtest::writeFile(os(u"keep.TMP"), "x");
    // The folder's name matches the prefix too, but unlinkat without flags does not remove
    // folders, so it stays.
    pifMkDir(path(u"KRDfolder").c_str());
    pifTempFilesRemove();
    std::set<std::string> left;
    for (const auto& e : stdfs::directory_iterator(dirOs_)) left.insert(e.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"keep.TMP", "KRDfolder"}));
}

// The service sets the folder before it loads its volumes: once the
// folder lies on a volume of its own, temporary files are still made in it.
TEST_F(Pif, TempFolderStaysTheSameFolderWhenTheVolumesChange) {
    // The volume table is shared by the process; this copy is put back at the end.
    const std::vector<kr::fs::Volume> before = kr::fs::volumesGet();
    pifTempNamePathSet(dir_.c_str());
    // C now stands for the parent of the scratch folder, so the same folder has the shorter name
    // "C:\" plus its last part, and dir_ no longer names it.
    ASSERT_TRUE(kr::fs::volumeSet(u'C', stdfs::path(dirOs_).parent_path().string()));
    EXPECT_EQ(pifTempNamePathGet(), u"C:\\" + kr::fs::fromOs(stdfs::path(dirOs_).filename().string()));
    const Thrown t = thrownBy([] { pifTempName(); });
    EXPECT_EQ(t.code, 0u);
    size_t made = 0;
    // Counts on the disk through the Linux path, which the new volume table does not affect; each
    // match adds 1.
    for (const auto& e : stdfs::directory_iterator(dirOs_)) made += e.path().filename().string().starts_with("KRD");
    EXPECT_EQ(made, 1u);
    ASSERT_TRUE(kr::fs::volumesSet(before));
}

TEST_F(Pif, TempFolderMissing) {
    pifTempNamePathSet(path(u"none").c_str());
    pifTempFilesRemove();  // nothing to do, no error
    // Only EEXIST makes pifTempName try another number, so ENOENT ends the loop at the first
    // attempt. The path attached is the folder, not the name that was tried.
    Thrown t = thrownBy([] { pifTempName(); });
    EXPECT_EQ(t.code, 0x90000846u);
    EXPECT_EQ(t.ntError, ENOENT);
    EXPECT_EQ(t.files, std::vector<std::u16string>{path(u"none")});
}

TEST_F(Pif, TempPathFollowsTmpdir) {
    const char* old = std::getenv("TMPDIR");
    // Copied because the text getenv points to may change once setenv is called. Afterwards old
    // only tells whether the variable was set at all.
    std::string saved = old ? old : "";
    setenv("TMPDIR", dirOs_.c_str(), 1);
    char16_t buffer[260];
    EXPECT_EQ(pifTempPathGet(buffer), dir_);
    EXPECT_EQ(std::u16string(buffer), dir_);
    // Starts with a letter so that the zero found below must have been written by the call.
    char16_t small[4] = {u'z'};
    // The small buffer does not make the call fail: the returned text is still the whole path.
    EXPECT_EQ(pifTempPathGet(small, 4), dir_);
    EXPECT_EQ(small[0], 0);  // never a cut path
    if (old) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
}

}  // namespace

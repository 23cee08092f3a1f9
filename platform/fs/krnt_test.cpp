// The native file layer on real files in a temporary folder mapped as
// volume "T:": statuses, dispositions, delete-on-close, renames, times,
// security blobs, streams, folder listings and confinement.
// Extended-attribute and ACL cases probe the file system and say "skip:"
// when it cannot hold them; ownership cases need root.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/krle.h"
#include "platform/fs/krfs.h"
#include "platform/fs/krnt.h"
#include "platform/text/krtext.h"

namespace {

using namespace kr::nt;
namespace fs = std::filesystem;

// Runs the native file calls against real files and checks the outcome from outside, with
// std::filesystem, stat and the xattr calls. SetUp gives each test a fresh folder mapped as volume
// T:, and TearDown drops the mapping before deleting the folder. Tests prepare files with write(),
// open them through open(), which adds the volume prefix, and compare statuses, status blocks and
// the resulting disk state. Records passed to and from the calls are built and read by byte
// offset, so the tests also pin the layout.
class NativeFiles : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("KR_TEST_TMP");
        fs::create_directories(base && *base ? base : "/tmp");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/krnt-XXXXXX";
        // mkdtemp replaces the six X characters in place, so templ holds the real folder name
        // afterwards.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        ASSERT_TRUE(kr::fs::volumeSet(u'T', dir_));
    }
    void TearDown() override {
        kr::fs::volumesReset();
        fs::remove_all(dir_);
    }
    std::string os(const std::string& rel) const { return dir_ + "/" + rel; }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next call looks at it.
    void write(const std::string& rel, const std::string& text) const { std::ofstream(os(rel)) << text; }
    std::string read(const std::string& rel) const {
        std::ifstream in(os(rel));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Opens T:\<name>; the status, the handle in `h`.
    NTSTATUS open(File*& h, std::u16string name, uint32_t access, uint32_t disposition, uint32_t options = 0,
                  IoStatus* io = nullptr, File* root = nullptr) {
        // With a root the name goes through unchanged and is taken relative to that handle;
        // without one it is made absolute on T:.
        return createFile(&h, access, root ? name : u"T:\\" + name, root, 0, 7, disposition, options, io);
    }
    // Actually sets an attribute, because support depends on the file system beneath the test
    // folder and not on the build.
    bool xattrs() const {
        std::string probe = os(".probe");
        std::ofstream(probe) << "";
        bool ok = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
        fs::remove(probe);
        return ok;
    }
    std::string dir_;
};

// kWrite includes the bit of kRead, so one handle can write and then read back.
constexpr uint32_t kRead = 0x80000000u, kWrite = GENERIC_WRITE | 0x80000000u;

// Checks both steps of the translation, errno to status and status to Windows error. EIO has no
// row in the table and so covers the fallback, STATUS_UNSUCCESSFUL and 31.
TEST_F(NativeFiles, ErrnoTable) {
    struct Row {
        int error;
        NTSTATUS status;
        uint32_t dos;
    } rows[] = {{ENOENT, STATUS_OBJECT_NAME_NOT_FOUND, 2}, {EACCES, STATUS_ACCESS_DENIED, 5},
                {EPERM, STATUS_ACCESS_DENIED, 5},          {EEXIST, STATUS_OBJECT_NAME_COLLISION, 183},
                {ENOSPC, STATUS_DISK_FULL, 112},           {EDQUOT, STATUS_DISK_FULL, 112},
                {ENOTEMPTY, STATUS_DIRECTORY_NOT_EMPTY, 145}, {EISDIR, STATUS_FILE_IS_A_DIRECTORY, 5},
                {ENAMETOOLONG, STATUS_OBJECT_NAME_INVALID, 123}, {EXDEV, STATUS_OBJECT_NAME_INVALID, 123},
                {ELOOP, STATUS_OBJECT_NAME_INVALID, 123},  {EROFS, STATUS_MEDIA_WRITE_PROTECTED, 19},
                {EBUSY, STATUS_SHARING_VIOLATION, 32},     {ETXTBSY, STATUS_SHARING_VIOLATION, 32},
                {ENODATA, STATUS_OBJECT_NAME_NOT_FOUND, 2}, {E2BIG, STATUS_EA_TOO_LARGE, 255},
                {EIO, STATUS_UNSUCCESSFUL, 31},           {ENOTDIR, STATUS_OBJECT_PATH_NOT_FOUND, 3}};
    for (const Row& r : rows) {
        EXPECT_EQ(statusFromErrno(r.error), r.status) << std::strerror(r.error);
        EXPECT_EQ(statusToDosError(r.status), r.dos) << std::strerror(r.error);
    }
    // No errno maps to this status directly, so the loop above does not reach it.
    EXPECT_EQ(statusToDosError(STATUS_NOT_A_DIRECTORY), 267u);

    // The two that depend on context, on real names.
    write("file", "x");
    File* h = nullptr;
    EXPECT_EQ(open(h, u"missing", kRead, FILE_OPEN), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(lastErrno(), ENOENT);
    EXPECT_EQ(open(h, u"nofolder\\missing", kRead, FILE_OPEN), STATUS_OBJECT_PATH_NOT_FOUND);
    // The same existing file fails in two ways: asked for as a folder it is not a directory, and
    // used as a parent below it makes the path not found.
    EXPECT_EQ(open(h, u"file", kRead, FILE_OPEN, FILE_DIRECTORY_FILE), STATUS_NOT_A_DIRECTORY);
    EXPECT_EQ(open(h, u"file\\below", kRead, FILE_OPEN), STATUS_OBJECT_PATH_NOT_FOUND);
    // A failed open must leave no handle behind, so h is still null after all of them.
    EXPECT_EQ(h, nullptr);
    // SetUp maps only T:, so a name on Q: has no volume to resolve to.
    EXPECT_EQ(createFile(&h, kRead, u"Q:\\x", nullptr, 0, 7, FILE_OPEN, 0, nullptr), STATUS_OBJECT_PATH_NOT_FOUND);
}

// Runs each disposition against an existing and a missing file and compares status, reported
// action and content. The second half does the same for folders and then checks the permission
// bits of newly made objects.
TEST_F(NativeFiles, Dispositions) {
    struct Case {
        uint32_t disposition;
        bool exists;
        NTSTATUS status;
        uint64_t information;
        const char* content;  // after the open; null: no file
    } cases[] = {
        {FILE_SUPERSEDE, true, STATUS_SUCCESS, FILE_SUPERSEDED, ""},
        {FILE_SUPERSEDE, false, STATUS_SUCCESS, FILE_CREATED, ""},
        {FILE_OPEN, true, STATUS_SUCCESS, FILE_OPENED, "old"},
        {FILE_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, 0, nullptr},
        {FILE_CREATE, true, STATUS_OBJECT_NAME_COLLISION, 0, "old"},
        {FILE_CREATE, false, STATUS_SUCCESS, FILE_CREATED, ""},
        {FILE_OPEN_IF, true, STATUS_SUCCESS, FILE_OPENED, "old"},
        {FILE_OPEN_IF, false, STATUS_SUCCESS, FILE_CREATED, ""},
        {FILE_OVERWRITE, true, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
        {FILE_OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND, 0, nullptr},
        {FILE_OVERWRITE_IF, true, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
        {FILE_OVERWRITE_IF, false, STATUS_SUCCESS, FILE_CREATED, ""},
    };
    for (const Case& c : cases) {
        // Every case starts from a known state: no file, or one containing "old". Removing a
        // missing file is not an error here.
        fs::remove(os("f"));
        if (c.exists) write("f", "old");
        File* h = nullptr;
        IoStatus io;
        EXPECT_EQ(open(h, u"f", kWrite, c.disposition, 0, &io), c.status) << c.disposition << " " << c.exists;
        EXPECT_EQ(io.Status, c.status);
        // Information is compared only when a handle came back, so the 0 in the failing rows is a
        // filler.
        if (h) {
            EXPECT_EQ(io.Information, c.information) << c.disposition << " " << c.exists;
            EXPECT_EQ(close(h), STATUS_SUCCESS);
        }
        // A refused create must leave "old" untouched, and a refused open or overwrite must not
        // make a file.
        EXPECT_EQ(fs::exists(os("f")), c.content != nullptr) << c.disposition << " " << c.exists;
        if (c.content) {
            EXPECT_EQ(read("f"), c.content);
        }
    }
    // Folders.
    File* h = nullptr;
    IoStatus io;
    ASSERT_EQ(open(h, u"d", kRead, FILE_CREATE, FILE_DIRECTORY_FILE, &io), STATUS_SUCCESS);
    EXPECT_EQ(io.Information, FILE_CREATED);
    close(h);
    EXPECT_TRUE(fs::is_directory(os("d")));
    EXPECT_EQ(open(h, u"d", kRead, FILE_CREATE, FILE_DIRECTORY_FILE), STATUS_OBJECT_NAME_COLLISION);
    ASSERT_EQ(open(h, u"d", kRead, FILE_OPEN_IF, FILE_DIRECTORY_FILE, &io), STATUS_SUCCESS);
    EXPECT_EQ(io.Information, FILE_OPENED);
    close(h);
    EXPECT_EQ(open(h, u"d", kRead, FILE_OPEN, FILE_NON_DIRECTORY_FILE), STATUS_FILE_IS_A_DIRECTORY);
    // A folder can be opened for reading without any option, but asking for write access to it is
    // refused.
    EXPECT_EQ(open(h, u"d", kWrite, FILE_OPEN), STATUS_FILE_IS_A_DIRECTORY);
    EXPECT_EQ(open(h, u"d", kRead, FILE_OVERWRITE, FILE_DIRECTORY_FILE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(open(h, u"nofolder\\d2", kRead, FILE_CREATE, FILE_DIRECTORY_FILE), STATUS_OBJECT_PATH_NOT_FOUND);

    // What a create makes: the default less the umask, or the mode asked
    // for (a folder with search beside read), by path and beneath a root.
    const mode_t umaskWas = ::umask(022);
    File* root = nullptr;
    ASSERT_EQ(open(root, u"d", kRead, FILE_OPEN, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
    // Expected modes assume the umask of 022 set above, which turns a default of 0666 into 0644
    // and 0777 into 0755. A mode of 0600 asked for a folder becomes 0700, since search is added
    // where read is granted.
    struct ModeCase {
        const char16_t* name;
        File* root;
        uint32_t options, createMode;
        const char* made;
        mode_t mode;
    } modes[] = {
        {u"T:\\plain", nullptr, 0, kCreateModeDefault, "plain", 0644},
        {u"T:\\private", nullptr, 0, 0600, "private", 0600},
        {u"T:\\plaind", nullptr, FILE_DIRECTORY_FILE, kCreateModeDefault, "plaind", 0755},
        {u"T:\\privated", nullptr, FILE_DIRECTORY_FILE, 0600, "privated", 0700},
        {u"below", root, 0, 0600, "d/below", 0600},
        {u"belowd", root, FILE_DIRECTORY_FILE, 0600, "d/belowd", 0700},
        {u"T:\\streamed:user.x", nullptr, 0, 0600, "streamed", 0600},
    };
    const bool streams = xattrs();
    for (const ModeCase& c : modes) {
        // The search starts at index 2 to step over the colon of "T:", so only the stream's name
        // matches. That case needs extended attributes and is left out without them.
        if (!streams && std::u16string_view(c.name).find(u':', 2) != std::u16string_view::npos) continue;
        File* made = nullptr;
        const NTSTATUS s = createFile(&made, kWrite, c.name, c.root, 0, 7, FILE_CREATE, c.options, nullptr, c.createMode);
        ASSERT_EQ(s, STATUS_SUCCESS) << c.made;
        close(made);
        struct stat st{};
        ASSERT_EQ(::stat(os(c.made).c_str(), &st), 0) << c.made;
        // For "streamed:user.x" the mode belongs to the file that was created to carry the stream.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.made;
    }
    close(root);
    ::umask(umaskWas);
}

TEST_F(NativeFiles, ReadWriteDeleteOnCloseAndRename) {
    File* h = nullptr;
    ASSERT_EQ(open(h, u"f", kWrite, FILE_CREATE), STATUS_SUCCESS);
    IoStatus io;
    // Five bytes at offset 10 make the file 15 bytes long.
    EXPECT_EQ(writeFile(h, "hello", 5, 10, &io), STATUS_SUCCESS);
    EXPECT_EQ(io.Information, 5u);
    char buffer[32];
    EXPECT_EQ(readFile(h, buffer, sizeof buffer, 10, &io), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, io.Information), "hello");
    // A read starting exactly at the end, offset 15, reports the end of file and not a success
    // with 0 bytes.
    EXPECT_EQ(readFile(h, buffer, sizeof buffer, 15, &io), STATUS_END_OF_FILE);
    uint8_t eof[8] = {};
    // Cuts the file from 15 bytes to 12; the query below must then show 12 at offset 8, the end of
    // file.
    kr::le::put64(eof, 12);
    EXPECT_EQ(setInformation(h, eof, 8, FileEndOfFileInformation, &io), STATUS_SUCCESS);
    uint8_t standard[24];
    ASSERT_EQ(queryInformation(h, standard, 24, FileStandardInformation, &io), STATUS_SUCCESS);
    EXPECT_EQ(kr::le::get64(standard + 8), 12u);
    EXPECT_EQ(flushFile(h, &io), STATUS_SUCCESS);
    close(h);

    // Read-only handles refuse writes.
    ASSERT_EQ(open(h, u"f", kRead, FILE_OPEN), STATUS_SUCCESS);
    EXPECT_EQ(writeFile(h, "x", 1, 0, &io), STATUS_ACCESS_DENIED);
    close(h);

    // Delete on close: at the last close of every handle.
    File* a = nullptr;
    File* b = nullptr;
    ASSERT_EQ(open(a, u"f", kRead, FILE_OPEN, FILE_DELETE_ON_CLOSE), STATUS_SUCCESS);
    ASSERT_EQ(open(b, u"f", kRead, FILE_OPEN), STATUS_SUCCESS);
    close(a);
    // The delete was requested through a, but b still holds the file, so the name must survive
    // until b is closed.
    EXPECT_TRUE(fs::exists(os("f")));
    close(b);
    EXPECT_FALSE(fs::exists(os("f")));
    write("g", "g");
    ASSERT_EQ(open(h, u"g", kRead, FILE_OPEN), STATUS_SUCCESS);
    uint8_t yes = 1;
    EXPECT_EQ(setInformation(h, &yes, 1, FileDispositionInformation, &io), STATUS_SUCCESS);
    ASSERT_EQ(queryInformation(h, standard, 24, FileStandardInformation, &io), STATUS_SUCCESS);
    // Byte 20 is the delete-pending flag, visible through the handle before the close carries the
    // delete out.
    EXPECT_EQ(standard[20], 1);
    close(h);
    EXPECT_FALSE(fs::exists(os("g")));
    // The folder contains "x", so the delete is refused at the request, and the close that follows
    // has nothing to carry out.
    fs::create_directories(os("full/x"));
    ASSERT_EQ(open(h, u"full", kRead, FILE_OPEN, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
    EXPECT_EQ(setInformation(h, &yes, 1, FileDispositionInformation, &io), STATUS_DIRECTORY_NOT_EMPTY);
    close(h);

    // Rename, with and without replacing.
    write("from", "1");
    write("to", "2");
    // Builds the rename record by hand: the replace flag at byte 0, the name's length in bytes at
    // 8, the name after the head. It opens "from" anew each time, so that file must exist before
    // each call.
    auto rename = [&](const std::u16string& target, bool replace) {
        std::vector<uint8_t> info(kRenameHeadSize + 2 * target.size());
        info[0] = replace;
        kr::le::put32(info.data() + 8, 2 * static_cast<uint32_t>(target.size()));
        for (size_t i = 0; i < target.size(); ++i) kr::le::put16(info.data() + kRenameHeadSize + 2 * i, target[i]);
        File* r = nullptr;
        EXPECT_EQ(open(r, u"from", kRead, FILE_OPEN), STATUS_SUCCESS);
        NTSTATUS s = setInformation(r, info.data(), static_cast<uint32_t>(info.size()), FileRenameInformation, &io);
        close(r);
        return s;
    };
    // Without replace an existing target wins, and both files keep their content.
    EXPECT_EQ(rename(u"T:\\to", false), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(read("to"), "2");
    // The prefixed form must reach the same target as "T:\to", and replacing leaves the content of
    // "from" under the name "to".
    EXPECT_EQ(rename(u"\\DosDevices\\T:\\to", true), STATUS_SUCCESS);
    EXPECT_EQ(read("to"), "1");
    EXPECT_FALSE(fs::exists(os("from")));
    write("from", "3");
    EXPECT_EQ(rename(u"T:\\new", false), STATUS_SUCCESS);
    EXPECT_EQ(read("new"), "3");

    // Classes that do not exist here.
    ASSERT_EQ(open(h, u"new", kRead, FILE_OPEN), STATUS_SUCCESS);
    EXPECT_EQ(queryInformation(h, standard, 24, 9, &io), STATUS_INVALID_INFO_CLASS);
    EXPECT_EQ(setInformation(h, standard, 24, 22, &io), STATUS_INVALID_INFO_CLASS);
    // Ten bytes cannot hold the standard record, so the length is refused before anything is
    // written.
    EXPECT_EQ(queryInformation(h, standard, 10, FileStandardInformation, &io), STATUS_INFO_LENGTH_MISMATCH);
    close(h);
}

TEST_F(NativeFiles, TimesAt100Nanoseconds) {
    write("f", "x");
    File* h = nullptr;
    ASSERT_EQ(open(h, u"f", kWrite, FILE_OPEN), STATUS_SUCCESS);
    // Zeroed fields mean no change: the attributes at offset 32 are 0, so compression is not
    // touched.
    uint8_t basic[40] = {};
    // The nanoseconds are a whole multiple of 100, the unit of a file time, so the value survives
    // the round trip exactly and can be compared for equality.
    const uint64_t when = fileTimeFromUnix(1700000000, 123456700);  // 1234567 x 100 ns
    kr::le::put64(basic + 16, when);
    // All ones in the access time asks for it to be left alone while the write time is set.
    kr::le::put64(basic + 8, 0xFFFFFFFFFFFFFFFFull);
    IoStatus io;
    ASSERT_EQ(setInformation(h, basic, 40, FileBasicInformation, &io), STATUS_SUCCESS);
    uint8_t back[40];
    ASSERT_EQ(queryInformation(h, back, 40, FileBasicInformation, &io), STATUS_SUCCESS);
    EXPECT_EQ(kr::le::get64(back + 16), when);
    EXPECT_EQ(kr::le::get32(back + 32), FILE_ATTRIBUTE_NORMAL);
    EXPECT_NE(kr::le::get64(back + 24), 0u);
    close(h);
    struct stat st{};
    ASSERT_EQ(::stat(os("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456700);
    // The Unix epoch lies 11644473600 seconds after the start of 1601; in units of 100 ns that is
    // 116444736000000000.
    EXPECT_EQ(fileTimeFromUnix(0, 0), 116444736000000000ull);
}

TEST_F(NativeFiles, SecurityBlobRoundTrip) {
    write("f", "x");
    fs::create_directories(os("d"));
    File* h = nullptr;
    ASSERT_EQ(open(h, u"f", kWrite, FILE_OPEN), STATUS_SUCCESS);
    uint32_t needed = 0;
    uint8_t small[8];
    // Eight bytes are too few for even the head, yet the call must still report the size needed.
    EXPECT_EQ(querySecurity(h, 7, small, sizeof small, &needed), STATUS_BUFFER_TOO_SMALL);
    EXPECT_GE(needed, kSecurityBlobHead);

    // A blob: owner 1234, group 4321, setuid mode, and (when the file
    // system keeps them) an access ACL.
    std::string acl;
    // Appends one ACL entry in the layout of the Linux attribute: 16 bits of tag, 16 bits of
    // permissions, 32 bits of id, little-endian. The id is all ones for entries that name no
    // particular user.
    auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
        uint8_t e[8];
        kr::le::put16(e, tag);
        kr::le::put16(e + 2, perm);
        kr::le::put32(e + 4, id);
        acl.append(reinterpret_cast<char*>(e), 8);
    };
    uint8_t version[4];
    kr::le::put32(version, 2);
    // The value starts with a 4-byte version, so with five entries of 8 bytes it is 44 bytes long.
    acl.assign(reinterpret_cast<char*>(version), 4);
    entry(0x01, 6, 0xFFFFFFFF);  // user::rw-
    entry(0x02, 4, 1000);        // user:1000:r--
    entry(0x04, 4, 0xFFFFFFFF);  // group::r--
    entry(0x10, 4, 0xFFFFFFFF);  // mask::r--
    entry(0x20, 0, 0xFFFFFFFF);  // other::---
    // Setting the ACL directly shows whether the file system holds one. It is removed again at
    // once, so the round trip starts from a file without it.
    const bool acls = ::setxattr(os("f").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    if (!acls) std::printf("skip: no POSIX ACLs here (%s); mode and ownership only\n", std::strerror(errno));
    ::removexattr(os("f").c_str(), "system.posix_acl_access");
    // Assembles a blob field by field without using the code under test, so a change of offsets on
    // one side shows up as a mismatch.
    auto blob = [&](uint32_t parts, uint32_t mode, const std::string& access, const std::string& inherit) {
        std::string b(kSecurityBlobHead, '\0');
        auto* p = reinterpret_cast<uint8_t*>(b.data());
        kr::le::put32(p, 1);
        kr::le::put32(p + 4, parts);
        kr::le::put32(p + 8, 1234);
        kr::le::put32(p + 12, 4321);
        kr::le::put32(p + 16, mode);
        kr::le::put32(p + 20, static_cast<uint32_t>(access.size()));
        kr::le::put32(p + 24, static_cast<uint32_t>(inherit.size()));
        return b + access + inherit;
    };
    const bool root = ::geteuid() == 0;
    if (!root) std::printf("skip: ownership needs root\n");
    // Bits 1 and 2 stand for owner and group here and are added only for root, because giving a
    // file to another user needs that privilege. Bit 4, mode and ACLs, is always included.
    const uint32_t parts = (root ? 3 : 0) | 4;
    // The mode fits the ACL: owner 6, mask 4 in the group's place, others 0. The leading 4 is
    // setuid, which survives only because the mode is set after the ownership.
    std::string wanted = blob(parts, 04640, acls ? acl : "", "");
    // Asks for all parts, 7, though the blob may carry only 4; parts the blob does not carry are
    // passed over.
    EXPECT_EQ(setSecurity(h, 7, wanted.data(), static_cast<uint32_t>(wanted.size())), STATUS_SUCCESS);
    std::string back(512, '\0');
    ASSERT_EQ(querySecurity(h, parts, back.data(), 512, &needed), STATUS_SUCCESS);
    back.resize(needed);
    EXPECT_EQ(back, wanted);
    std::string again(512, '\0');
    querySecurity(h, parts, again.data(), 512, &needed);
    EXPECT_EQ(again.substr(0, needed), back);  // stable: the same bytes, the same checksum
    close(h);

    if (acls) {  // a folder's default ACL
        ASSERT_EQ(open(h, u"d", kRead, FILE_OPEN, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
        // The mode agrees with the ACL (owner rw, mask r, others none): a
        // mode that did not would rewrite those entries.
        std::string folder = blob(4, 0640, acl, acl);
        EXPECT_EQ(setSecurity(h, 4, folder.data(), static_cast<uint32_t>(folder.size())), STATUS_SUCCESS);
        std::string got(512, '\0');
        ASSERT_EQ(querySecurity(h, 4, got.data(), 512, &needed), STATUS_SUCCESS);
        got.resize(needed);
        // Compares from the mode onwards. The owner and group fields before it differ, because the
        // built blob fills them in while the query for part 4 leaves them zero.
        EXPECT_EQ(got.substr(16), folder.substr(16));
        close(h);
    }

    // Damaged blobs.
    ASSERT_EQ(open(h, u"f", kWrite, FILE_OPEN), STATUS_SUCCESS);
    std::string bad = blob(4, 0600, "", "");
    // The access ACL now claims one byte, but the blob ends at its head, so the lengths no longer
    // add up.
    bad[20] = 1;  // an ACL length past the end
    EXPECT_EQ(setSecurity(h, 4, bad.data(), static_cast<uint32_t>(bad.size())), STATUS_INVALID_SECURITY_DESCR);
    bad = blob(4, 0600, "", "");
    // Version 2 in place of 1, with everything else intact.
    bad[0] = 2;
    EXPECT_EQ(setSecurity(h, 4, bad.data(), static_cast<uint32_t>(bad.size())), STATUS_INVALID_SECURITY_DESCR);
    // Ten bytes are less than a head, so this is refused before any field is read.
    EXPECT_EQ(setSecurity(h, 4, bad.data(), 10), STATUS_INVALID_SECURITY_DESCR);
    close(h);
}

TEST_F(NativeFiles, Streams) {
    if (!xattrs()) GTEST_SKIP() << "skip: no user extended attributes on " << dir_;
    write("f", "data!");
    File* s = nullptr;
    IoStatus io;
    EXPECT_EQ(open(s, u"f:user.comment", kWrite, FILE_OPEN), STATUS_OBJECT_NAME_NOT_FOUND);
    // The name with ":$DATA" and the one without mean the same stream: it is created in the long
    // form here and found in the short form further down.
    ASSERT_EQ(open(s, u"f:user.comment:$DATA", kWrite, FILE_CREATE, 0, &io), STATUS_SUCCESS);
    EXPECT_EQ(io.Information, FILE_CREATED);
    EXPECT_EQ(writeFile(s, "abcdef", 6, 0, &io), STATUS_SUCCESS);
    // Writing at 8 after 6 bytes leaves a gap of two zero bytes, so the value is 10 bytes long.
    // Setting the end to 9 then drops the "Y".
    EXPECT_EQ(writeFile(s, "XY", 2, 8, &io), STATUS_SUCCESS);  // at an offset past the end
    uint8_t eof[8] = {};
    kr::le::put64(eof, 9);
    EXPECT_EQ(setInformation(s, eof, 8, FileEndOfFileInformation, &io), STATUS_SUCCESS);
    EXPECT_EQ(close(s), STATUS_SUCCESS);
    char value[32];
    // Read after the close, since the handle works on an in-memory copy of the value.
    ssize_t n = ::getxattr(os("f").c_str(), "user.comment", value, sizeof value);
    ASSERT_EQ(n, 9);
    EXPECT_EQ(std::string(value, 9), std::string("abcdef\0\0X", 9));
    EXPECT_EQ(open(s, u"f:user.comment", kRead, FILE_CREATE), STATUS_OBJECT_NAME_COLLISION);
    // Of the attribute namespaces, "security." is not offered as a stream, and the line below
    // shows that a type other than $DATA is refused too.
    EXPECT_EQ(open(s, u"f:security.x", kRead, FILE_OPEN_IF), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(open(s, u"f:user.x:$INDEX", kRead, FILE_OPEN_IF), STATUS_OBJECT_NAME_INVALID);

    // Listing: the data first, then the named streams.
    File* h = nullptr;
    ASSERT_EQ(open(h, u"f", kRead, FILE_OPEN), STATUS_SUCCESS);
    uint8_t list[256];
    ASSERT_EQ(queryInformation(h, list, sizeof list, FileStreamInformation, &io), STATUS_SUCCESS);
    std::vector<std::pair<std::u16string, uint64_t>> streams;
    // Walks the packed records: the distance to the next at offset 0, the name's length in bytes
    // at 4, the size at 8. A distance of 0 marks the last record.
    for (uint32_t at = 0;;) {
        uint32_t length = kr::le::get32(list + at + 4);
        std::u16string name;
        for (uint32_t i = 0; i < length / 2; ++i) name += kr::le::get16(list + at + kStreamRecordHead + 2 * i);
        streams.emplace_back(name, kr::le::get64(list + at + 8));
        uint32_t next = kr::le::get32(list + at);
        if (!next) break;
        at += next;
    }
    ASSERT_EQ(streams.size(), 2u);
    // The size 5 is the length of "data!", the file's own content.
    EXPECT_EQ(streams[0], (std::pair<std::u16string, uint64_t>{u"::$DATA", 5}));
    EXPECT_EQ(streams[1], (std::pair<std::u16string, uint64_t>{u":user.comment:$DATA", 9}));
    // The first name alone takes 7 * 2 = 14 bytes beside a head of at least 24, so 30 bytes hold
    // no record.
    EXPECT_EQ(queryInformation(h, list, 30, FileStreamInformation, &io), STATUS_BUFFER_OVERFLOW);
    close(h);

    // Too large for one value; delete on close removes the stream.
    ASSERT_EQ(open(s, u"f:user.big", kWrite, FILE_OPEN_IF), STATUS_SUCCESS);
    // 70000 bytes exceed the 65536 that setInformation also sets as a stream's limit.
    std::string big(70000, 'b');
    EXPECT_EQ(writeFile(s, big.data(), static_cast<uint32_t>(big.size()), 0, &io), STATUS_EA_TOO_LARGE);
    EXPECT_EQ(lastErrno(), E2BIG);
    close(s);
    ASSERT_EQ(open(s, u"f:user.comment", kRead, FILE_OPEN, FILE_DELETE_ON_CLOSE), STATUS_SUCCESS);
    close(s);
    // Only the stream is gone; the delete was requested on it and not on the file.
    EXPECT_LT(::getxattr(os("f").c_str(), "user.comment", value, sizeof value), 0);
}

TEST_F(NativeFiles, NamesListingsAndConfinement) {
    // Names Linux allows that the canonical form escapes: '\', ':', 0xFF.
    for (const char* name : {"back\\slash", "co:lon", "byte\xFF", "a", "A"}) write(name, name);
    // "a" and "A" must stay two files, each holding its own name as text.
    EXPECT_EQ(read("a"), "a");
    EXPECT_EQ(read("A"), "A");
    File* d = nullptr;
    ASSERT_EQ(open(d, u"", kRead, FILE_OPEN, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
    std::vector<std::u16string> names;
    IoStatus io;
    // A record takes at least 64 bytes before its name, so no more than two fit at a time, and the
    // seven names need at least four calls. This exercises the name kept pending between calls.
    uint8_t buffer[160];  // small: several calls
    for (NTSTATUS s; (s = queryDirectory(d, buffer, sizeof buffer, FileDirectoryInformation, false, u"", &io)) == 0;) {
        for (uint32_t at = 0;;) {
            uint32_t length = kr::le::get32(buffer + at + 60);
            std::u16string name;
            for (uint32_t i = 0; i < length / 2; ++i) name += kr::le::get16(buffer + at + kDirectoryRecordHead + 2 * i);
            names.push_back(name);
            uint32_t next = kr::le::get32(buffer + at);
            if (!next) break;
            at += next;
        }
    }
    EXPECT_EQ(io.Status, STATUS_NO_MORE_FILES);
    // readdir promises no order, so both lists are sorted before they are compared.
    std::sort(names.begin(), names.end());
    // An escaped byte appears as 0xF000 plus its value: the backslash 0x5C as F05C, the colon 0x3A
    // as F03A, and 0xFF as F0FF.
    std::vector<std::u16string> expected = {u".", u"..", u"A", u"a", u"back\uF05Cslash", u"byte\uF0FF", u"co\uF03Alon"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    // Each listed name opens the same file again.
    for (const std::u16string& name : names) {
        if (name == u"." || name == u"..") continue;
        File* f = nullptr;
        ASSERT_EQ(open(f, name, kRead, FILE_OPEN), STATUS_SUCCESS) << kr::toOs(name);
        char c[16];
        ASSERT_EQ(readFile(f, c, sizeof c, 0, &io), STATUS_SUCCESS);
        // Each file contains its Linux name, so converting the bytes read must give back the very
        // name it was opened by. That proves the right file was reached.
        EXPECT_EQ(kr::fs::nameFromOs(std::string(c, io.Information)), name);
        close(f);
    }
    EXPECT_EQ(queryDirectory(d, buffer, sizeof buffer, 3, false, u"", &io), STATUS_INVALID_INFO_CLASS);
    close(d);
    // A new handle starts the listing afresh; the old one had already reached its end.
    ASSERT_EQ(open(d, u"", kRead, FILE_OPEN, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
    EXPECT_EQ(queryDirectory(d, buffer, sizeof buffer, 1, true, u"b*", &io), STATUS_SUCCESS);
    // The handle has returned one record before, so finding nothing more means the end of the
    // listing and not STATUS_NO_SUCH_FILE.
    EXPECT_EQ(queryDirectory(d, buffer, sizeof buffer, 1, true, u"nothing*", &io), STATUS_NO_MORE_FILES);
    close(d);

    // Beneath a root: no way out.
    fs::create_directories(os("root/in"));
    write("root/in/ok", "ok");
    write("outside", "secret");
    // The link sits inside the root but points outside it, so a plain lookup by path would follow
    // it out.
    fs::create_symlink(os("outside"), os("root/link"));
    File* root = nullptr;
    ASSERT_EQ(open(root, u"root", kRead, FILE_OPEN, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
    File* f = nullptr;
    EXPECT_EQ(open(f, u"in\\ok", kRead, FILE_OPEN, 0, nullptr, root), STATUS_SUCCESS);
    close(f);
    // Leaving by "..", by a link or by an absolute name must give the same status, while names
    // that stay below the root open and create normally.
    EXPECT_EQ(open(f, u"..\\outside", kRead, FILE_OPEN, 0, nullptr, root), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(open(f, u"link", kRead, FILE_OPEN, 0, nullptr, root), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(open(f, u"\\etc\\passwd", kRead, FILE_OPEN, 0, nullptr, root), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(open(f, u"in\\new", kWrite, FILE_CREATE, 0, nullptr, root), STATUS_SUCCESS);
    close(f);
    EXPECT_EQ(open(f, u"newdir", kRead, FILE_CREATE, FILE_DIRECTORY_FILE, nullptr, root), STATUS_SUCCESS);
    close(f);
    EXPECT_TRUE(fs::is_directory(os("root/newdir")));
    EXPECT_EQ(open(f, u"..\\escape", kRead, FILE_CREATE, FILE_DIRECTORY_FILE, nullptr, root),
              STATUS_OBJECT_NAME_INVALID);
    // The status alone would not show a folder made before the refusal, so the disk is checked as
    // well.
    EXPECT_FALSE(fs::exists(os("escape")));
    close(root);
}

}  // namespace

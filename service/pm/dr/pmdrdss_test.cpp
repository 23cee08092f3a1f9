// The dataset stream written and read back in one process, against
// scratch folders, in windows of chosen sizes; and the streams a reader
// must refuse.
#include <fcntl.h>
#include <sys/stat.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "base/pi/pie.h"
#include "base/pi/pif.h"
#include "platform/fs/krfs.h"
#include "service/ms/ae/msae.h"
#include "service/ms/q/msq.h"
#include "service/pm/dr/pmdrdss.h"
#include "tests/support/krbase_env.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Shared by the windowStart callback and every protect call. Start takes no argument, so the
// folder has to be left here before the writer is called. The pointer windowStart returns stays
// good only until sourceDir is assigned again, so don't change it while a stream is being written.
std::u16string sourceDir;
// Counts the calls of Complete. A finished stream must release the window exactly once, whether it
// ended well or on an unreadable file. SetUp sets it back to zero.
int windowCloses = 0;
const char16_t* windowStart() { return sourceDir.c_str(); }
void windowComplete() { ++windowCloses; }
constexpr __pmdrDSWindow kWindow{windowStart, windowComplete};

void fileWrite(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
Bytes fileRead(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// The generator is seeded with a fixed number, so the same n and seed give the same bytes in every
// run.
Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(g());
    return b;
}
// The plain files of a folder, by name.
std::map<std::string, Bytes> filesOf(const std::string& dir) {
    std::map<std::string, Bytes> out;
    // is_regular_file follows links, so a link restored to a readable file would show up here as
    // an extra entry and fail the comparison.
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().filename().string()] = fileRead(e.path().string());
    return out;
}

// The writer's stream of `dir` in windows of `window` bytes; `complete`
// tells whether it answered Complete (bounded by the stream's size).
Bytes protect(const std::string& dir, uint32_t window) {
    sourceDir = kr::fs::fromOs(dir);
    Bytes out, buffer(window);
    // Declared outside the loop because Context has to survive from one call to the next; zeroed,
    // it stands for a stream not yet begun.
    msObjectData d{};
    // The bound keeps a writer that never answers Complete from hanging the test. At one byte a
    // call it still leaves room for 16 MiB of stream.
    for (int calls = 0; calls < 1 << 24; ++calls) {
        d.Buffer = buffer.data();
        d.BytesAvail = window;
        d.BytesUsed = 0;
        uint32_t status = 0, action = 0;
        __pmdrDSProtect(kWindow, &d, &status, &action, nullptr);
        EXPECT_LE(d.BytesUsed, window);
        out.insert(out.end(), buffer.begin(), buffer.begin() + d.BytesUsed);
        if (action == msObjActionComplete) return out;
        EXPECT_EQ(action, uint32_t(msObjActionMoreData));
    }
    ADD_FAILURE() << "writer did not end";
    return out;
}

// Reads `stream` into `dir` in windows; the engine's "data ended" follows
// a stream the reader did not finish. The code the reader threw, or 0.
uint32_t restore(const std::string& dir, const Bytes& stream, uint32_t window) {
    const std::u16string target = kr::fs::fromOs(dir);
    msObjectData d{};
    size_t at = 0;
    uint32_t code = 0;
    TRY {
        for (;;) {
            uint32_t status = 0, action = 0;
            // All bytes were handed over and the reader still wants more. The test on `at` keeps
            // this from being taken before the first window.
            if (at == stream.size() && at) {
                // A status other than 0 makes __pmdrDSRestore delete its Reader before it looks at
                // the buffer, so a null buffer will do. That deletion is what removes the staging
                // folder.
                status = msaeErrorDataEnded;
                d.Buffer = nullptr;
                d.BytesAvail = 0;
                __pmdrDSRestore(target.c_str(), &d, &status, &action, nullptr);
                break;
            }
            // The last piece is shorter: 592 bytes in windows of 100 make five pieces of 100 and
            // one of 92. The piece may die after the call, as the reader copies what it keeps.
            Bytes piece(stream.begin() + at, stream.begin() + at + std::min<size_t>(window, stream.size() - at));
            d.Buffer = piece.data();
            d.BytesAvail = uint32_t(piece.size());
            d.BytesUsed = 0;
            __pmdrDSRestore(target.c_str(), &d, &status, &action, nullptr);
            at += d.BytesUsed;
            if (action == msObjActionComplete) break;
            // Short of the end record the reader must take the whole window, even when it stops in
            // the middle of a find record.
            EXPECT_EQ(d.BytesUsed, d.BytesAvail);
            if (stream.empty()) break;
        }
    } CATCH {
        code = CATCH_CODE;
    } END
    return code;
}

// A find record with the name's UTF-16 units as given and `size` bytes.
Bytes record(const std::u16string& units, uint32_t size) {
    Bytes r(pmdrFindRecordSize, 0);
    // Only the low 16 bits of the size are stored, little-endian; the high word at offset 28 stays
    // zero. Sizes above 65535 would be cut.
    r[32] = uint8_t(size);
    r[33] = uint8_t(size >> 8);
    // A name of 260 units fills the field and leaves no zero unit to end it, which is how the
    // unterminated case is built. Shorter names are ended by the zeros already there.
    for (size_t i = 0; i < units.size() && i < pmdrFindNameUnits; ++i) {
        r[pmdrFindNameOffset + 2 * i] = uint8_t(units[i]);
        r[pmdrFindNameOffset + 2 * i + 1] = uint8_t(units[i] >> 8);
    }
    return r;
}

// Clears CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from this process.
bool modeOverrideDrop() {
    // Version 3 of the interface passes the capability sets as two 32-bit halves, hence the array
    // of two. Both capabilities cleared here have numbers below 32 and lie in the first half.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Source and target are sibling folders under root(), so the staging folder appears as
// root()/out.restoring. DatasetsRestored belongs to the whole process and would otherwise carry
// over from an earlier test.
class PmdrDss : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        src_ = root() + "/src";
        out_ = root() + "/out";
        fs::create_directories(src_);
        fs::create_directories(out_);
        __pmdrGlobals.DatasetsRestored = FALSE;
        windowCloses = 0;
    }
    std::string src_, out_;
};

TEST_F(PmdrDss, EveryWindowSizeGivesTheSameFilesAndSubfoldersAreLeftOut) {
    // 70000 bytes do not fit the largest window. The empty file must be closed right after its
    // record, with no data to wait for. 593 is one byte more than a record, and the 9000 zeros can
    // take the reader's path that skips zeros and sets the size on closing.
    const std::map<std::string, Bytes> files{{"KRDSETS.DAT", randomBytes(70000, 1)},
                                             {"empty", {}},
                                             {"b", randomBytes(593, 2)},
                                             {"zeros", Bytes(9000, 0)}};
    for (const auto& [name, bytes] : files) fileWrite(src_ + "/" + name, bytes);
    fs::create_directories(src_ + "/sub");
    fileWrite(src_ + "/sub/inner", {1, 2, 3});
    fs::create_symlink(src_ + "/b", src_ + "/link");

    const Bytes reference = protect(src_, 65536);
    ASSERT_GE(reference.size(), pmdrFindRecordSize);
    EXPECT_EQ(Bytes(reference.end() - pmdrFindRecordSize, reference.end()), Bytes(pmdrFindRecordSize, 0));
    EXPECT_EQ(windowCloses, 1);
    // One byte splits every record and number; 592 matches a record exactly, while 593 shifts the
    // boundary by one byte each time.
    for (uint32_t window : {1u, 7u, 592u, 593u, 4096u, 65536u}) {
        SCOPED_TRACE(window);
        EXPECT_EQ(protect(src_, window), reference);
        // The target is gone altogether here, so the reader also has to create it.
        fs::remove_all(out_);
        __pmdrGlobals.DatasetsRestored = FALSE;
        ASSERT_EQ(restore(out_, reference, window), 0u);
        EXPECT_TRUE(__pmdrGlobals.DatasetsRestored.load());
        EXPECT_EQ(filesOf(out_), files);
        EXPECT_FALSE(fs::exists(out_ + "/sub"));
        EXPECT_FALSE(fs::exists(out_ + ".restoring"));
        // The reader creates its files with mode 0600, and the rename into place keeps that mode.
        EXPECT_EQ(fs::status(out_ + "/b").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST_F(PmdrDss, AnEmptyFolderIsTheEndRecordAloneAndRestoresNothing) {
    const Bytes stream = protect(src_, 4096);
    EXPECT_EQ(stream, Bytes(pmdrFindRecordSize, 0));
    // The end record is gathered over six calls here. Moving an empty staging folder into place
    // still counts as a restore, so the flag is set.
    ASSERT_EQ(restore(out_, stream, 100), 0u);
    EXPECT_TRUE(__pmdrGlobals.DatasetsRestored.load());
    EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(PmdrDss, AFileLargerThan4GiBKeepsItsSizeAndLastBytes) {
    // The size needs both words of the record: high 1, low 10. Reading only the low word would
    // give a file of ten bytes.
    const uint64_t size = (4ull << 30) + 10;
    const int fd = ::open((src_ + "/big").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The first 4 GiB are a hole, so the source takes hardly any disk space; only the last ten
    // bytes are real data.
    ASSERT_EQ(::ftruncate(fd, off_t(size - 10)), 0);
    ASSERT_EQ(::pwrite(fd, "0123456789", 10, off_t(size - 10)), 10);
    ::close(fd);
    // Window by window from the writer to the reader: the stream is never
    // held whole.
    sourceDir = kr::fs::fromOs(src_);
    const std::u16string target = kr::fs::fromOs(out_);
    Bytes buffer(1 << 20);
    msObjectData w{}, r{};
    uint64_t streamed = 0;
    uint32_t readerAction = 0;
    // The stream needs at least 4097 windows of 1 MiB, so 8192 leaves room and still ends a writer
    // that is stuck.
    for (int calls = 0; calls < 8192; ++calls) {
        w.Buffer = buffer.data();
        w.BytesAvail = uint32_t(buffer.size());
        uint32_t status = 0, action = 0;
        __pmdrDSProtect(kWindow, &w, &status, &action, nullptr);
        if (calls == 0) {
            EXPECT_EQ(buffer[28], 1u);  // size high word
        }
        streamed += w.BytesUsed;
        r.Buffer = buffer.data();
        r.BytesAvail = w.BytesUsed;
        // Both sides use one buffer, so the reader must have consumed it before the writer's next
        // call overwrites it.
        ASSERT_EQ(krtest::thrownBy([&] { __pmdrDSRestore(target.c_str(), &r, &status, &readerAction, nullptr); }),
                  0u);
        // Checked only after the reader has had this window, since the writer's last window brings
        // the end record.
        if (action == msObjActionComplete) break;
    }
    // The two extra records are the file's own and the end record.
    EXPECT_EQ(streamed, size + 2 * pmdrFindRecordSize);
    EXPECT_EQ(readerAction, uint32_t(msObjActionComplete));
    EXPECT_TRUE(__pmdrGlobals.DatasetsRestored.load());
    ASSERT_EQ(fs::file_size(out_ + "/big"), size);
    char tail[10] = {};
    const int in = ::open((out_ + "/big").c_str(), O_RDONLY);
    // The reader skips long runs of zeros by seeking, so these bytes are in the right place only
    // if every skip moved the file offset by the full count.
    ASSERT_EQ(::pread(in, tail, 10, off_t(size - 10)), 10);
    ::close(in);
    EXPECT_EQ(std::string(tail, 10), "0123456789");
}

TEST_F(PmdrDss, BadNamesAreRefusedAndNothingIsCreatedOutsideTheFolder) {
    fileWrite(out_ + "/old", {7, 7});
    const std::u16string unterminated(pmdrFindNameUnits, u'x');
    const std::vector<std::u16string> names{u"..", u".", u"a\\b", u"a/b", u"c:d", unterminated,
                                            std::u16string(u"e") + char16_t(0xF02F) + u"f"};
    for (const std::u16string& name : names) {
        SCOPED_TRACE(kr::fs::toOs(name.substr(0, 8)));
        // Apart from its name the stream is complete and well formed, so a reader that accepted
        // the name would finish and restore would return 0.
        Bytes stream = record(name, 3);
        stream.insert(stream.end(), {1, 2, 3});
        const Bytes end(pmdrFindRecordSize, 0);
        stream.insert(stream.end(), end.begin(), end.end());
        EXPECT_EQ(restore(out_, stream, 4096), uint32_t(pifErrorCreate));
        EXPECT_FALSE(__pmdrGlobals.DatasetsRestored.load());
        EXPECT_EQ(filesOf(out_), (std::map<std::string, Bytes>{{"old", {7, 7}}}));
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(root())) beside.push_back(e.path().filename().string());
        // The staging folder is made before the first name is looked at, so a refusal has to
        // remove it again.
        EXPECT_EQ(std::count(beside.begin(), beside.end(), "out.restoring"), 0);
        EXPECT_FALSE(fs::exists(root() + "/b") || fs::exists(root() + "/f"));
    }
    // Bytes after the end record would be a record without a name.
    Bytes trailing(pmdrFindRecordSize, 0);
    trailing.push_back(1);
    // The window holds all 593 bytes, so the reader sees one left over after using 592 and throws
    // instead of completing.
    EXPECT_EQ(restore(out_, trailing, 4096), uint32_t(pifErrorCreate));
    EXPECT_FALSE(__pmdrGlobals.DatasetsRestored.load());
}

TEST_F(PmdrDss, AStreamCutOffLeavesTheFilesThatWereThere) {
    fileWrite(src_ + "/a", randomBytes(5000, 3));
    fileWrite(src_ + "/b", randomBytes(10, 4));
    const Bytes stream = protect(src_, 4096);
    fileWrite(out_ + "/a", {1});
    fileWrite(out_ + "/c", {2});
    const std::map<std::string, Bytes> before = filesOf(out_);
    // The cuts fall inside the first record, eight bytes into the first file's data, inside the
    // data of `a`, just before the end record, and one byte short of its end. In the fourth case
    // both files are whole, and still nothing may be moved.
    for (size_t cut : {size_t(1), size_t(600), size_t(3000), stream.size() - pmdrFindRecordSize, stream.size() - 1}) {
        SCOPED_TRACE(cut);
        // A cut-off reaches the reader as a status and not as an exception, so the code is 0 and
        // only the flag and the folder tell that nothing was restored.
        EXPECT_EQ(restore(out_, Bytes(stream.begin(), stream.begin() + cut), 512), 0u);
        EXPECT_FALSE(__pmdrGlobals.DatasetsRestored.load());
        EXPECT_EQ(filesOf(out_), before);
        EXPECT_FALSE(fs::exists(out_ + ".restoring"));
    }
    // A whole copy replaces what it names and leaves the rest.
    ASSERT_EQ(restore(out_, stream, 512), 0u);
    std::map<std::string, Bytes> after = filesOf(src_);
    after["c"] = {2};
    EXPECT_EQ(filesOf(out_), after);
}

// The writer cannot open a file: a child without the right to override
// file modes, for whom a file of mode 0 cannot be read.
TEST_F(PmdrDss, AnUnreadableDatasetEndsTheWritersStreamWithoutItsEndRecord) {
    fileWrite(src_ + "/a", randomBytes(3000, 5));
    fileWrite(src_ + "/locked", {1, 2, 3});
    ASSERT_EQ(::chmod((src_ + "/locked").c_str(), 0), 0);
    // Capabilities are dropped in a child so that the test process keeps its own. The child's
    // windowCloses is a copy, so the child checks it itself and reports by exit code: 2 when the
    // capabilities could not be dropped, 1 when the check failed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!modeOverrideDrop()) ::_exit(2);
        const Bytes stream = protect(src_, 4096);
        // The length is tested first because stepping back 592 bytes from the end of a shorter
        // stream would be undefined.
        const bool endless = stream.size() < pmdrFindRecordSize ||
                             Bytes(stream.end() - pmdrFindRecordSize, stream.end()) != Bytes(pmdrFindRecordSize, 0);
        ::_exit(endless && windowCloses == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

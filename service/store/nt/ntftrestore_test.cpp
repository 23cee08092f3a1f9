// Restores onto this server with real files: the checks and renames before
// an object is restored (each option, each report, destinations that may
// not be written), and restored objects that arrive whole, over a file in
// use, or broken off.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/krle.h"
#include "base/pi/pim.h"
#include "driver/krjnl_fake.h"
#include "service/cs/csffx_test_env.h"
#include "driver/krjnlio.h"
#include "platform/root/krroot.h"
#include "platform/fs/krfs.h"
#include "platform/fs/krnt.h"
#include "platform/text/krtext.h"
#include "service/im/imseam.h"
#include "service/store/nt/nt.h"
#include "service/store/nt/nt_test_env.h"
#include "service/store/nt/ntfot.h"
#include "service/store/nt/ntft.h"
#include "service/store/sc/sssc.h"
#include "service/store/sf/sf.h"
#include "service/tm/tm.h"
#include "service/tm/tm_test_env.h"

namespace {

struct Report {
    uint32_t Code;
    std::vector<std::u16string> Names;  // the FileName fields
};
std::vector<Report> reports;
std::mutex reportsMutex;  // reports that come from the file-transfer receiver

std::vector<std::u16string> fileNamesOf(__gseaInfo* info) {
    std::vector<std::u16string> names;
    KRgseaFieldID id{};
    for (void* v = gseaInfoFieldGetFirst(info, &id); v; v = gseaInfoFieldGetNext(info, &id)) {
        if (id != KRgseaFileName) continue;
        std::u16string name;
        for (const auto* at = static_cast<const uint8_t*>(v);; at += 2) {
            char16_t c;
            std::memcpy(&c, at, 2);
            if (!c) break;
            name.push_back(c);
        }
        names.push_back(name);
    }
    return names;
}

void jobError(KRtmTaskID, uint32_t code, __gseaInfo* info) {
    std::lock_guard<std::mutex> g(reportsMutex);
    reports.push_back({code, fileNamesOf(info)});
}
void jobNothing(KRtmTaskID) {}
void jobSync(KRtmTaskID, const uint8_t*) {}
const ecjfCallbackTable kCallbacks{jobNothing, jobSync, jobError};

std::vector<uint32_t> codesOf(const std::vector<Report>& r) {
    std::vector<uint32_t> codes;
    for (const auto& x : r) codes.push_back(x.Code);
    return codes;
}

// A copy of sleep running from a replica folder: its file is busy for
// writing (ETXTBSY) until the test ends it.
class BusyProgram {
public:
    explicit BusyProgram(const std::string& path) : path_(path) {
        std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
        ::chmod(path.c_str(), 0755);
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("20"), nullptr};
        if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
        for (int i = 0; i < 200 && !busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~BusyProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool busy() const {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd < 0 && errno == ETXTBSY;
    }

private:
    std::string path_;
    pid_t pid_ = -1;
};

class NtRestore : public NtStoreTest {
protected:
    void SetUp() override {
        NtStoreTest::SetUp();
        ssscInitialize();
        imSeamReset();
        tmpmInitialize();
        tmInitialize();
        storeStart();
        source_ = spec(TRUE);
        reports.clear();
    }
    // The store's task memory without its data source.
    virtual void storeStart() {
        sfStoreTable t = sfStoreTableGet(sfNTFileStore);
        t->PolicyMemInit = ntPolicyMemInit;
        t->PolicyMemDeinit = ntPolicyMemDeinit;
    }
    virtual void storeStop() {}
    void TearDown() override {
        for (auto& id : tasks_) {
            TRY { tmCancel(&id); }
            CATCH {}
            END
        }
        tmDeinitialize();
        tmpmDeinitialize();
        storeStop();
        sfStoreTableSet(sfNTFileStore, nullptr);
        ssscDeinitialize();
        imSeamReset();
        jobs_.clear();
        NtStoreTest::TearDown();
    }
    // The target half of a restore job with the restore options `flags`.
    __tmpmPolicySpec restoreTask(uint32_t flags, uint32_t jobType = 7) {
        jobs_.push_back(tmtest::jobMake(jobType, FALSE, 100 + static_cast<uint32_t>(jobs_.size())));
        jobs_.back()->jobHistDescriptor.jobParams.U.restore.Flags = flags;
        KRtmTaskIDStruct id = tmtest::idOf(jobs_.back());
        tmDestinationPrepare(&id, jobs_.back().get(), &kCallbacks);
        tasks_.push_back(id);
        return tmPolicySpecGet(&id);
    }
    // The records of a source file S:\<name>, as the storage server sends them.
    std::vector<std::vector<uint8_t>> packaged(const std::string& name, uint32_t type = sfTTypeFile) {
        const std::u16string path = u"S:\\" + kr::u16(name);
        ssscftObjectSendEntryCreate(source_, ++fileID_, type, path.c_str(), FALSE);
        ssscftEntry e = ssscftObjectOpen(source_, fileID_, nullptr, nullptr);
        std::vector<std::vector<uint8_t>> buffers;
        for (uint32_t status = sfFOTProcessingStatusMoreData, n = 0; status != sfFOTProcessingStatusEnd && n < 100;
             ++n) {
            std::vector<uint8_t> b(65528);
            uint32_t used = 0;
            ssscftObjectDataGet(e, b.data(), static_cast<uint32_t>(b.size()), &used, &status);
            b.resize(used);
            buffers.push_back(b);
        }
        ssscftObjectClose(e);
        return buffers;
    }
    // Receives the buffers as the restore of `destination`; the status of
    // the last buffer, or the error that stopped it.
    uint32_t receive(__tmpmPolicySpec task, const std::u16string& destination,
                     const std::vector<std::vector<uint8_t>>& buffers, uint32_t type = sfTTypeFile) {
        uint32_t status = 0;
        TRY {
            ssscftEntry e = ssscftObjectCreate(task, ++fileID_, type, destination.c_str(), destination.c_str(), 0,
                                               FALSE, TRUE, 0);
            for (const auto& b : buffers) ssscftObjectDataPut(e, b.data(), static_cast<uint32_t>(b.size()), &status);
        }
        CATCH { status = CATCH_CODE; }
        END
        return status;
    }
    size_t stagedCount() const {
        const std::string staging = dst_ + "/$KRStagingArea$";
        if (!std::filesystem::exists(staging)) return 0;
        return static_cast<size_t>(
            std::distance(std::filesystem::directory_iterator(staging), std::filesystem::directory_iterator()));
    }
    static uint64_t fileTime(const std::string& path) {
        struct stat st{};
        ::lstat(path.c_str(), &st);
        return kr::nt::fileTimeFromUnix(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
    }

    __tmpmPolicySpec source_ = nullptr;
    uint32_t fileID_ = 0;
    std::vector<tmtest::Job> jobs_;
    std::vector<KRtmTaskIDStruct> tasks_;
};

// The whole store started over the journal writer's stand-in.
class NtRestoreWithDevice : public NtRestore {
protected:
    void storeStart() override {
        device_ = std::make_unique<KrJnlFakeServer>(kr::rootPath());
        ntStoreInitialize();
    }
    void storeStop() override {
        ntStoreDeinitialize();
        device_.reset();
    }
    std::unique_ptr<KrJnlFakeServer> device_;
};

constexpr uint32_t kNotOverwritten = 0x90271956, kNotNewer = 0x90271957, kNoNumbered = 0x90271958,
                   kNotRenamed = 0x90271959, kRenamed = 0x9027195A, kCheckFailed = 0x90271962,
                   kRestoring = 0x90271963, kFileRestored = 0x90271966, kFolderRestored = 0x90271967;

TEST_F(NtRestore, TheChecksBeforeARestoreFollowItsOptions) {
    struct Case {
        const char* what;
        uint32_t options;
        const char* existing;  // "", "file", "folder", "file+001", "file+all"
        int64_t restoredLater;  // seconds the restored copy is newer than the existing one
        bool writeOpened;
        BOOLEAN go;
        std::vector<uint32_t> codes;
        const char16_t* destination;  // the destination afterwards (suffix of T:\d\f)
        const char* renamedTo;        // where the existing file went, or null
    };
    const std::vector<Case> cases = {
        {"nothing there", 0x2, "", 0, false, TRUE, {kRestoring}, u"", nullptr},
        {"never overwrite", 0x2, "file", 0, false, FALSE, {kNotOverwritten}, u"", nullptr},
        {"existing newer", 0x1, "file", -10, false, FALSE, {kNotNewer}, u"", nullptr},
        {"existing as new", 0x1, "file", 0, false, FALSE, {kNotNewer}, u"", nullptr},
        {"existing older", 0x1, "file", 10, false, TRUE, {kRestoring}, u"", nullptr},
        {"restore numbered", 0x80, "file", 0, false, TRUE, {kRestoring}, u".001", nullptr},
        {"first free number", 0x80, "file+001", 0, false, TRUE, {kRestoring}, u".002", nullptr},
        {"rename existing", 0x8, "file", 0, false, TRUE, {kRenamed, kRestoring}, u"", "d/f.001"},
        {"rename wins over numbered", 0x88, "file+001", 0, false, TRUE, {kRenamed, kRestoring}, u"", "d/f.002"},
        {"existing open for writing", 0x8, "file", 0, true, FALSE, {kNotRenamed}, u"", nullptr},
        {"no number free", 0x8, "file+all", 0, false, FALSE, {kNoNumbered}, u"", nullptr},
        {"a folder is never renamed", 0x88, "folder", 0, false, TRUE, {kRestoring}, u"", nullptr},
    };
    __tmpmPolicySpec task = restoreTask(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dst_ + "/d");
        std::filesystem::create_directories(dst_ + "/d");
        const std::string existing = dst_ + "/d/f";
        if (std::string(c.existing).rfind("file", 0) == 0) krtest::writeFile(existing, "old");
        if (std::string(c.existing) == "folder") std::filesystem::create_directories(existing);
        if (std::string(c.existing) == "file+001") krtest::writeFile(existing + ".001", "older");
        if (std::string(c.existing) == "file+all")
            for (int n = 1; n <= 999; ++n) krtest::writeFile(existing + kr::toOs(kr::format(u".%03d", n)), "");
        imSeamValueSet("_ntdsIsFileWriteOpened", c.writeOpened ? 1 : 0);
        KRpsJobParamsStruct params{};
        params.jobtype = 7;
        params.U.restore.Flags = c.options;
        char16_t destination[260] = {};
        kr::u16copy(destination, 260, u"T:\\d\\f");
        const uint64_t restored = fileTime(existing) + static_cast<uint64_t>(c.restoredLater * 10000000);
        reports.clear();
        EXPECT_EQ(ssntftRestoreValidateAndRename(&task->TaskParams.TaskID, destination, 260, restored, &params), c.go);
        EXPECT_EQ(codesOf(reports), c.codes);
        EXPECT_EQ(std::u16string(destination), u"T:\\d\\f" + std::u16string(c.destination));
        if (c.renamedTo) {
            EXPECT_EQ(krtest::readFile(dst_ + "/" + c.renamedTo), "old");
            EXPECT_FALSE(std::filesystem::exists(existing));
            const std::u16string to = u"T:\\" + kr::u16(c.renamedTo);
            EXPECT_EQ(reports[0].Names, (std::vector<std::u16string>{u"T:\\d\\f", kr::fs::canonical(to)}));
        } else if (std::string(c.existing).rfind("file", 0) == 0) {
            EXPECT_EQ(krtest::readFile(existing), "old");
        }
        if (c.codes.back() == kNoNumbered) {
            EXPECT_EQ(reports[0].Names, (std::vector<std::u16string>{u"T:\\d\\f", u"T:\\d\\f.999"}));
        } else if (c.codes.back() != kNotRenamed) {
            EXPECT_EQ(reports.back().Names, (std::vector<std::u16string>{std::u16string(destination)}));
        }
    }
}

TEST_F(NtRestore, DestinationsOffTheVolumeOrTheRedirectionAreRefused) {
    std::filesystem::create_directories(root() + "/outside");
    std::filesystem::create_directories(dst_ + "/R");
    std::filesystem::create_directory_symlink(root() + "/outside", dst_ + "/R/link");
    struct Case {
        const char* what;
        const char16_t* destination;
        const char16_t* redirection;
        BOOLEAN go;
    };
    const std::vector<Case> cases = {
        {"dot-dot", u"T:\\R\\..\\..\\x", u"", FALSE},
        {"dot", u"T:\\R\\.\\x", u"", FALSE},
        {"empty component", u"T:\\R\\\\x", u"", FALSE},
        {"slash", u"T:\\R/../x", u"", FALSE},
        {"stream", u"T:\\R\\x:y", u"", FALSE},
        {"unknown volume", u"Q:\\x", u"", FALSE},
        {"no volume", u"\\etc\\passwd", u"", FALSE},
        {"link out of the volume", u"T:\\R\\link\\x", u"", FALSE},
        {"outside the redirection", u"T:\\other\\x", u"T:\\R", FALSE},
        {"a prefix is not a folder", u"T:\\Rx\\y", u"T:\\R", FALSE},
        {"beneath the redirection", u"T:\\R\\new\\x", u"t:\\R\\", TRUE},
        {"plain", u"T:\\R\\x", u"", TRUE},
    };
    __tmpmPolicySpec task = restoreTask(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KRpsJobParamsStruct params{};
        params.jobtype = 7;
        kr::u16copy(params.U.restore.RedirectionPath, 260, c.redirection);
        char16_t destination[260] = {};
        kr::u16copy(destination, 260, c.destination);
        reports.clear();
        EXPECT_EQ(ssntftRestoreValidateAndRename(&task->TaskParams.TaskID, destination, 260, 0, &params), c.go);
        EXPECT_EQ(codesOf(reports), (std::vector<uint32_t>{c.go ? kRestoring : kCheckFailed}));
    }
    // A hive named without a volume (a registry restore's) is checked on
    // the system drive, where its create will put it.
    {
        const std::u16string system = kr::fs::fromOs(kr::rootPath());
        ASSERT_EQ(system.substr(1, 2), u":\\");
        char16_t destination[260] = {};
        kr::u16copy(destination, 260, u"Registry" + system.substr(2) + u"\\SOFTWARE");
        KRpsJobParamsStruct params{};
        params.jobtype = 11;
        reports.clear();
        EXPECT_TRUE(ssntftRestoreValidateAndRename(&task->TaskParams.TaskID, destination, 260, 0, &params));
        EXPECT_EQ(codesOf(reports), (std::vector<uint32_t>{kRestoring}));
    }
    // The entry of a refused destination is never made either.
    const std::u16string out = u"T:\\R\\link\\x";
    EXPECT_EQ(krtest::thrownBy([&] {
                  ssscftObjectCreate(task, 1, sfTTypeFile, out.c_str(), out.c_str(), 0, FALSE, TRUE, 0);
              }),
              0x9027192Bu);
    EXPECT_FALSE(std::filesystem::exists(root() + "/outside/x"));
    // A go-ahead spares the creation of its own object the second walk,
    // once: a folder turned into a link since is still found out.
    std::filesystem::create_directories(dst_ + "/S");
    const std::u16string once = u"T:\\S\\x";
    char16_t destination[260] = {};
    kr::u16copy(destination, 260, once);
    KRpsJobParamsStruct params = task->TaskParams.Parameters;
    ASSERT_TRUE(ssntftRestoreValidateAndRename(&task->TaskParams.TaskID, destination, 260, 0, &params));
    EXPECT_EQ(krtest::thrownBy([&] {
                  ssscftObjectClose(
                      ssscftObjectCreate(task, 2, sfTTypeFile, once.c_str(), once.c_str(), 0, FALSE, TRUE, 0));
              }),
              0u);
    std::filesystem::remove(dst_ + "/S");
    std::filesystem::create_directory_symlink(root() + "/outside", dst_ + "/S");
    EXPECT_EQ(krtest::thrownBy([&] {
                  ssscftObjectCreate(task, 3, sfTTypeFile, once.c_str(), once.c_str(), 0, FALSE, TRUE, 0);
              }),
              0x9027192Bu);
}

TEST_F(NtRestore, AWholeObjectReplacesTheOldOneOnlyAtItsEnd) {
    krtest::writeFile(src_ + "/a.txt", "restored data");
    const bool streams = ::setxattr((src_ + "/a.txt").c_str(), "user.note", "hello", 5, 0) == 0;
    ::utimensat(AT_FDCWD, (src_ + "/a.txt").c_str(), std::array<timespec, 2>{{{1600000000, 0}, {1600000000, 0}}}.data(),
                0);
    std::filesystem::create_directories(dst_ + "/d");
    krtest::writeFile(dst_ + "/d/a.txt", "good old copy");
    __tmpmPolicySpec task = restoreTask(0);
    auto buffers = packaged("a.txt");
    ASSERT_EQ(buffers.size(), 1u);
    // Broken off after its data: the old copy stays, nothing staged is left.
    auto cut = buffers[0];
    cut.resize(cut.size() - 24);  // without the end of stream and the end of object
    cut.insert(cut.end(), {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // a record of no known type
    EXPECT_EQ(receive(task, u"T:\\d\\a.txt", {cut}), 0x902F250Cu);
    EXPECT_EQ(krtest::readFile(dst_ + "/d/a.txt"), "good old copy");
    EXPECT_EQ(stagedCount(), 0u);
    // Whole: in place with the source's time, reported, its entry gone.
    reports.clear();
    const uint32_t queued = ssscftQueueLength(&ssscPolicyMemGet(task)->FOT);
    EXPECT_EQ(receive(task, u"T:\\d\\a.txt", buffers), uint32_t{sfFOTProcessingStatusEnd});
    EXPECT_EQ(krtest::readFile(dst_ + "/d/a.txt"), "restored data");
    struct stat st{};
    ASSERT_EQ(::stat((dst_ + "/d/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    char value[16] = {};
    if (streams) {
        EXPECT_EQ(::getxattr((dst_ + "/d/a.txt").c_str(), "user.note", value, sizeof value), 5);
    }
    EXPECT_EQ(stagedCount(), 0u);
    ASSERT_EQ(codesOf(reports), (std::vector<uint32_t>{kFileRestored}));
    EXPECT_EQ(reports[0].Names, (std::vector<std::u16string>{u"T:\\d\\a.txt"}));
    EXPECT_EQ(ssscftQueueLength(&ssscPolicyMemGet(task)->FOT), queued);
    // A registry restore that loads its keys keeps the entry for them.
    __tmpmPolicySpec registry = restoreTask(0, 11);
    EXPECT_EQ(receive(registry, u"T:\\d\\hive", buffers), uint32_t{sfFOTProcessingStatusEnd});
    EXPECT_EQ(ssscftQueueLength(&ssscPolicyMemGet(registry)->FOT), 1u);
    // A folder in the way of a file goes; missing folders are made.
    std::filesystem::create_directories(dst_ + "/e/a.txt/sub");
    EXPECT_EQ(receive(task, u"T:\\e\\a.txt", buffers), uint32_t{sfFOTProcessingStatusEnd});
    EXPECT_EQ(krtest::readFile(dst_ + "/e/a.txt"), "restored data");
    EXPECT_EQ(receive(task, u"T:\\new\\deep\\a.txt", buffers), uint32_t{sfFOTProcessingStatusEnd});
    EXPECT_EQ(krtest::readFile(dst_ + "/new/deep/a.txt"), "restored data");
    // So does a file in the place of one of its folders.
    krtest::writeFile(dst_ + "/g", "in the way");
    EXPECT_EQ(receive(task, u"T:\\g\\a.txt", buffers), uint32_t{sfFOTProcessingStatusEnd});
    EXPECT_EQ(krtest::readFile(dst_ + "/g/a.txt"), "restored data");
    EXPECT_EQ(stagedCount(), 0u);
}

// A restored file shows at its destination with its source's mode, times
// and exact size, over a longer old copy and across buffers alike.
TEST_F(NtRestore, ARestoredFileArrivesWithItsModeTimesAndSize) {
    struct Case {
        const char* name;
        size_t size;
        mode_t mode;
        bool old;  // a longer file with another mode stands there
    };
    const std::vector<Case> cases = {
        {"small.txt", 10, 0640, true},
        {"large.bin", 150000, 0604, false},
        {"empty", 0, 0600, true},
    };
    std::filesystem::create_directories(dst_ + "/m");
    __tmpmPolicySpec task = restoreTask(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data(c.size, '\0');
        for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<char>('a' + i % 23);
        const std::string from = src_ + "/" + c.name, to = dst_ + "/m/" + c.name;
        krtest::writeFile(from, data);
        ASSERT_EQ(::chmod(from.c_str(), c.mode), 0);
        const std::array<timespec, 2> times{{{1700000000, 700}, {1600000000, 456000}}};
        ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times.data(), 0), 0);
        if (c.old) {
            krtest::writeFile(to, std::string(200000, 'x'));
            ::chmod(to.c_str(), 0666);
        }
        const auto buffers = packaged(c.name);
        EXPECT_EQ(receive(task, u"T:\\m\\" + kr::u16(c.name), buffers), uint32_t{sfFOTProcessingStatusEnd});
        struct stat st{};
        ASSERT_EQ(::stat(to.c_str(), &st), 0);  // before the read, which may touch the access time
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 456000);
        EXPECT_EQ(st.st_atim.tv_sec, 1700000000);
        EXPECT_EQ(krtest::readFile(to), data);
    }
    EXPECT_EQ(stagedCount(), 0u);
}

// A second default stream after the first one's end is a broken object:
// it is not written onto the copy, and the old object stays.
TEST_F(NtRestore, ASecondDefaultStreamIsRefused) {
    krtest::writeFile(src_ + "/a.txt", "restored data");
    std::filesystem::create_directories(dst_ + "/d");
    krtest::writeFile(dst_ + "/d/a.txt", "good old copy");
    __tmpmPolicySpec task = restoreTask(0);
    const auto buffers = packaged("a.txt");
    ASSERT_EQ(buffers.size(), 1u);
    // The records as they came, the default stream's two again before the
    // end of the object.
    const std::vector<uint8_t>& b = buffers[0];
    std::vector<uint8_t> twice, again;
    for (size_t at = 0; at + 12 <= b.size();) {
        const uint32_t type = kr::le::get32(&b[at]);
        const size_t size = 12 + size_t{kr::le::get32(&b[at + 4])} + kr::le::get32(&b[at + 8]);
        ASSERT_LE(at + size, b.size());
        if (type == 9) twice.insert(twice.end(), again.begin(), again.end());
        if (type == 3 || type == 8) again.insert(again.end(), b.begin() + at, b.begin() + at + size);
        twice.insert(twice.end(), b.begin() + at, b.begin() + at + size);
        at += size;
    }
    ASSERT_GT(again.size(), 24u);
    EXPECT_EQ(receive(task, u"T:\\d\\a.txt", {twice}), 0x902F250Cu);
    EXPECT_EQ(krtest::readFile(dst_ + "/d/a.txt"), "good old copy");
    EXPECT_EQ(stagedCount(), 0u);
}

// A file object without its default stream: an empty file is made empty
// with its mode; a file that had data is refused and the old copy stays.
TEST_F(NtRestore, AFileWithoutItsDefaultStreamIsEmptyOrRefused) {
    struct Case {
        const char* name;
        const char* bytes;
        uint32_t status;
        const char* after;
    } cases[] = {
        {"empty", "", uint32_t{sfFOTProcessingStatusEnd}, ""},
        {"full", "restored data", 0x902F250Cu, "good old copy"},
    };
    std::filesystem::create_directories(dst_ + "/d");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        krtest::writeFile(src_ + "/" + c.name, c.bytes);
        ::chmod((src_ + "/" + c.name).c_str(), 0640);
        krtest::writeFile(dst_ + "/d/" + c.name, "good old copy");
        __tmpmPolicySpec task = restoreTask(0);
        const auto buffers = packaged(c.name);
        ASSERT_EQ(buffers.size(), 1u);
        std::vector<uint8_t> without;
        const std::vector<uint8_t>& b = buffers[0];
        for (size_t at = 0; at + 12 <= b.size();) {
            const uint32_t type = kr::le::get32(&b[at]);
            const size_t size = 12 + size_t{kr::le::get32(&b[at + 4])} + kr::le::get32(&b[at + 8]);
            ASSERT_LE(at + size, b.size());
            if (type != 3 && type != 8) without.insert(without.end(), b.begin() + at, b.begin() + at + size);
            at += size;
        }
        ASSERT_LT(without.size(), b.size());
        EXPECT_EQ(receive(task, u"T:\\d\\" + kr::fromOs(c.name), {without}), c.status);
        EXPECT_EQ(krtest::readFile(dst_ + "/d/" + c.name), c.after);
        if (!*c.bytes) {
            struct stat st{};
            ASSERT_EQ(::stat((dst_ + "/d/" + c.name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
        }
        EXPECT_EQ(stagedCount(), 0u);
    }
}

// A failed restore lets go of its entry once nothing more of it comes (its
// failure was reported when it happened), not only when its task ends.
TEST_F(NtRestore, AFailedRestoreLetsGoOfItsEntryAtItsEnd) {
    krtest::writeFile(src_ + "/a.txt", "restored data");
    std::filesystem::create_directories(dst_ + "/d");
    krtest::writeFile(dst_ + "/d/a.txt", "good old copy");
    __tmpmPolicySpec task = restoreTask(0);
    const auto whole = packaged("a.txt");
    ASSERT_EQ(whole.size(), 1u);
    auto record = [](uint32_t type, const std::u16string& name) {
        std::vector<uint8_t> r(12 + (name.empty() ? 0 : (name.size() + 1) * 2));
        kr::le::put32(r.data(), type);
        kr::le::put32(r.data() + 8, name.empty() ? 0 : static_cast<uint32_t>((name.size() + 1) * 2));
        for (size_t i = 0; i < name.size(); ++i) {
            r.at(12 + 2 * i) = static_cast<uint8_t>(name[i]);
            r.at(13 + 2 * i) = static_cast<uint8_t>(name[i] >> 8);
        }
        return r;
    };
    // A refused stream name in the buffer that ends the object.
    std::vector<uint8_t> refusedAtEnd = record(4, u":security.x");
    for (uint32_t type : {8u, 9u}) {
        const auto r = record(type, {});
        refusedAtEnd.insert(refusedAtEnd.end(), r.begin(), r.end());
    }
    struct Case {
        const char* what;
        const char16_t* destination;
        std::vector<std::vector<uint8_t>> buffers;
    } cases[] = {
        {"refused in its last buffer", u"T:\\d\\a.txt", {refusedAtEnd}},
        {"refused, then its rest consumed", u"T:\\d\\a.txt", {record(7, {}), whole[0]}},
        {"destination refused", u"Q:\\a.txt", {}},
    };
    const uint32_t queued = ssscftQueueLength(&ssscPolicyMemGet(task)->FOT);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ssscftEntry e = nullptr;
        EXPECT_EQ(krtest::thrownBy([&] {
                      e = ssscftObjectCreate(task, ++fileID_, sfTTypeFile, c.destination, c.destination, 0, FALSE,
                                             TRUE, 0);
                  }) == 0,
                  !c.buffers.empty());
        uint32_t status = 0;
        for (const auto& b : c.buffers) {
            ASSERT_NE(e, nullptr);
            const uint32_t thrown =
                krtest::thrownBy([&] { ssscftObjectDataPut(e, b.data(), static_cast<uint32_t>(b.size()), &status); });
            EXPECT_EQ(thrown == 0, &b == &c.buffers.back() && c.buffers.size() > 1);
        }
        EXPECT_EQ(ssscftQueueLength(&ssscPolicyMemGet(task)->FOT), queued);
        EXPECT_EQ(krtest::readFile(dst_ + "/d/a.txt"), "good old copy");
        EXPECT_EQ(stagedCount(), 0u);
    }
}

TEST_F(NtRestore, AReceivedFileIsCreatedOverWhatStandsInItsWay) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> before;
    };
    auto immutable = [](const std::string& path, bool on) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        const bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        const bool set = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0) ::close(fd);
        return set;
    };
    const std::vector<Case> cases = {
        {"missing folders", [](const std::string&) {}},
        {"a folder with contents", [](const std::string& p) { std::filesystem::create_directories(p + "/x/y"); }},
        {"a stale copy", [](const std::string& p) { krtest::writeFile(p, "stale"); }},
        {"an immutable folder", [&](const std::string& p) {
             std::filesystem::create_directories(std::filesystem::path(p).parent_path());
             immutable(std::filesystem::path(p).parent_path(), true);
         }},
    };
    // Whether this file system keeps the flag at all.
    std::filesystem::create_directories(dst_ + "/probe");
    const bool flags = immutable(dst_ + "/probe", true) && immutable(dst_ + "/probe", false);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!flags && std::string(c.what) == "an immutable folder") continue;
        const std::string folder = dst_ + "/c" + std::to_string(++n), file = folder + "/deep/f";
        c.before(file);
        const int fd = ntftFileCreate(u"T:\\c" + kr::u16(std::to_string(n)) + u"\\deep\\f");
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::write(fd, "new", 3), 3);
        ::close(fd);
        EXPECT_EQ(krtest::readFile(file), "new");
        // The folder keeps its flag.
        if (std::string(c.what) == "an immutable folder") {
            EXPECT_EQ(::mkdir((folder + "/deep/other").c_str(), 0755), -1);
            immutable(folder + "/deep", false);
        }
    }
}

TEST_F(NtRestore, AFolderIsRestoredWithItsSecurity) {
    std::filesystem::create_directories(src_ + "/dir");
    ::chmod((src_ + "/dir").c_str(), 0711);
    __tmpmPolicySpec task = restoreTask(0);
    EXPECT_EQ(receive(task, u"T:\\back\\dir", packaged("dir", sfTTypeDirectory), sfTTypeDirectory),
              uint32_t{sfFOTProcessingStatusEnd});
    struct stat st{};
    ASSERT_EQ(::stat((dst_ + "/back/dir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_EQ(codesOf(reports), (std::vector<uint32_t>{kFolderRestored}));
}

TEST_F(NtRestore, AFileInUseIsWrittenUnderANumberedNameOnlyWhenTheJobAllowsIt) {
    krtest::writeFile(src_ + "/prog", "new program");
    std::filesystem::create_directories(dst_ + "/bin");
    const std::string prog = dst_ + "/bin/prog";
    BusyProgram running(prog);
    ASSERT_TRUE(running.busy());
    const auto original = krtest::readFile(prog);
    auto buffers = packaged("prog");
    struct Case {
        const char* what;
        uint32_t options;
        bool allTaken;
        uint32_t status;
        std::vector<uint32_t> codes;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"overwrite only", 0x4, false, kCheckFailed, {kCheckFailed}, false},
        {"on reboot only", 0x100, false, kCheckFailed, {kCheckFailed}, false},
        {"both, every number taken", 0x104, true, kCheckFailed, {kCheckFailed}, false},
        {"both", 0x104, false, sfFOTProcessingStatusEnd, {kFileRestored}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        __tmpmPolicySpec task = restoreTask(c.options);
        for (int n = 2; n <= 999; ++n) {
            const std::string numbered = prog + kr::toOs(kr::format(u".%03d", n));
            if (c.allTaken) krtest::writeFile(numbered, "taken");
            else std::filesystem::remove(numbered);
        }
        krtest::writeFile(prog + ".001", "someone's file");
        reports.clear();
        EXPECT_EQ(receive(task, u"T:\\bin\\prog", buffers), c.status);
        EXPECT_EQ(codesOf(reports), c.codes);
        EXPECT_EQ(krtest::readFile(prog), c.replaced ? "new program" : original);
        // The numbered copy went onto the program at once; the taken
        // number was left alone.
        EXPECT_EQ(krtest::readFile(prog + ".001"), "someone's file");
        if (c.allTaken) {
            EXPECT_EQ(krtest::readFile(prog + ".999"), "taken");
        } else {
            EXPECT_FALSE(std::filesystem::exists(prog + ".002"));
        }
        EXPECT_EQ(stagedCount(), 0u);
    }
}

TEST_F(NtRestoreWithDevice, TheStoreTableChecksAndTheJournalWriterProtectsTheRestoredObject) {
    std::filesystem::create_directories(dst_ + "/d");
    krtest::writeFile(dst_ + "/d/f", "old");
    __tmpmPolicySpec task = restoreTask(0);
    KRtmTaskIDStruct id = task->TaskParams.TaskID;
    auto check = [&](uint32_t options, uint64_t restored) {
        KRpsJobParamsStruct params{};
        params.jobtype = 7;
        params.U.restore.Flags = options;
        char16_t destination[260] = {};
        kr::u16copy(destination, 260, u"T:\\d\\f");
        reports.clear();
        return sfStoreTableGet(sfNTFileStore)->RestoreValidateAndRename(
            &id, destination, static_cast<uint32_t>(restored), static_cast<uint32_t>(restored >> 32), &params);
    };
    // Slot 37 takes the time in two halves.
    const uint64_t existing = fileTime(dst_ + "/d/f");
    EXPECT_EQ(check(0x1, existing + 1), TRUE);
    EXPECT_EQ(check(0x1, existing - (uint64_t{1} << 32)), FALSE);
    EXPECT_EQ(codesOf(reports), (std::vector<uint32_t>{kNotNewer}));
    // The journal writer says the file is open for writing: it is not renamed.
    device_->WriteOpenedSet({u"T:\\d\\f"});
    EXPECT_EQ(check(0x8, 0), FALSE);
    EXPECT_EQ(codesOf(reports), (std::vector<uint32_t>{kNotRenamed}));
    EXPECT_EQ(reports[0].Names, (std::vector<std::u16string>{u"T:\\d\\f", u"T:\\d\\f.001"}));
    EXPECT_EQ(krtest::readFile(dst_ + "/d/f"), "old");
    // A restored object is handed back to the journal writer; a refusal is
    // reported.
    krtest::writeFile(src_ + "/f", "new");
    const auto buffers = packaged("f");
    reports.clear();
    EXPECT_EQ(receive(task, u"T:\\d\\f", buffers), uint32_t{sfFOTProcessingStatusEnd});
    EXPECT_TRUE(device_->WaitFor(IOCTL_KRJNL_OBJECT_REQUEST));
    EXPECT_EQ(codesOf(reports), (std::vector<uint32_t>{kFileRestored}));
    device_->Refuse(IOCTL_KRJNL_OBJECT_REQUEST, static_cast<int32_t>(0xC0000022));
    reports.clear();
    krtest::ScreenCapture capture;
    EXPECT_EQ(receive(task, u"T:\\d\\f", buffers), 0x90271969u);
    EXPECT_EQ(codesOf(reports), (std::vector<uint32_t>{0x90271969u}));
    // A refusal is reported, not an assertion of the error layer.
    EXPECT_EQ(capture.text().find("ATTEMPTING TO THROW WITHIN A CATCH BLOCK"), std::string::npos);
    EXPECT_EQ(krtest::readFile(dst_ + "/d/f"), "new");
}

// A restore that arrives over a file-transfer connection on loopback: the
// storage server's side is stood for by a sender that packages the source
// volume's files; the receiving side is this server's own, from the
// channel's receiver through the store table to the journal writer.
class NtRestoreOverFFX : public NtRestoreWithDevice {
protected:
    std::string settings() override {
        port_ = ffxtest::freePort();
        return "[Communications]\nFFXPort=" + std::to_string(port_) + "\n";
    }
    void SetUp() override {
        NtRestoreWithDevice::SetUp();
        csInit1();
        piscListen(kr::u16(std::to_string(port_)).c_str(), __csFileReceiveThread);
        pair_ = ffxtest::selfPairMake();
        ASSERT_TRUE(ffxtest::transmitStart(pair_.a));
        ASSERT_TRUE(ffxtest::transmitStart(pair_.b));
        task_ = restoreTask(0x104);
        // The sender is the other half of the restore task.
        sender_ = source_;
        sender_->TaskParams.TaskID = task_->TaskParams.TaskID;
        sender_->TaskParams.TaskID.U.Replication.InstanceInfo ^= 1;
        senderTable_ = *sfStoreTableGet(sfNTFileStore);
        senderTable_.ObjectOpen = [](__csObjectIDStruct* object, uint32_t* flags, uint32_t* type) -> sfFOTEntry {
            return ssscftObjectOpen(sender_, object->FileID, flags, type);
        };
        sender_->StoreTable = &senderTable_;
        csHooks.tmPolicySpecGet = [](KRtmTaskIDStruct* task) -> void* {
            return tmTaskIDCompare(task, &sender_->TaskParams.TaskID) ? sender_ : tmPolicySpecGet(task);
        };
        csHooks.tmPolicySpecGetRegardless = csHooks.tmPolicySpecGet;
    }
    void TearDown() override {
        ffxtest::partnerEnd(pair_.a);
        ffxtest::partnerEnd(pair_.b);
        piscListenStop(kr::u16(std::to_string(port_)).c_str());
        EXPECT_EQ(krtest::thrownBy([] { csDeInit1(); }), 0u);
        NtRestoreWithDevice::TearDown();
        ffxtest::hooksClear();
    }
    // Sends S:\<name> to `destination` as a restore (or, without one, as
    // a replicated object) and waits, bounded, for the reports to end with
    // `last`.
    bool send(const std::string& name, const std::u16string& destination, uint32_t last) {
        {
            std::lock_guard<std::mutex> g(reportsMutex);
            reports.clear();
        }
        const std::u16string path = u"S:\\" + kr::u16(name);
        ssscftObjectSendEntryCreate(sender_, ++fileID_, sfTTypeFile, path.c_str(), FALSE);
        const __csObjectID id{sender_->TaskParams.TaskID, fileID_};
        const uint32_t thrown = krtest::thrownBy([&] {
            if (destination.empty())
                csFileTransmit2(pair_.a.session, path.c_str(), &id, FALSE, 0, nullptr, nullptr);
            else
                csFileRestore(pair_.a.session, &id, path.c_str(), destination.c_str(), 0, 0);
        });
        EXPECT_EQ(thrown, 0u);
        return ffxtest::within(10000, [&] {
            std::lock_guard<std::mutex> g(reportsMutex);
            return !reports.empty() && reports.back().Code == last;
        });
    }
    std::vector<Report> reportsNow() {
        std::lock_guard<std::mutex> g(reportsMutex);
        return reports;
    }

    uint16_t port_ = 0;
    ffxtest::SelfPair pair_;
    __tmpmPolicySpec task_ = nullptr;
    static inline __tmpmPolicySpec sender_ = nullptr;
    static inline sfStoreTableStruct senderTable_{};
};

TEST_F(NtRestoreOverFFX, ARestoredFileCrossesTheConnectionAndReplacesItsDestination) {
    krtest::writeFile(src_ + "/a.txt", "restored over the wire");
    std::filesystem::create_directories(dst_ + "/d");
    krtest::writeFile(dst_ + "/d/a.txt", "good old copy");
    ASSERT_TRUE(send("a.txt", u"T:\\d\\a.txt", kFileRestored));
    EXPECT_EQ(codesOf(reportsNow()), (std::vector<uint32_t>{kRestoring, kFileRestored}));
    EXPECT_EQ(reportsNow().back().Names, (std::vector<std::u16string>{u"T:\\d\\a.txt"}));
    EXPECT_EQ(krtest::readFile(dst_ + "/d/a.txt"), "restored over the wire");
    EXPECT_TRUE(device_->WaitFor(IOCTL_KRJNL_OBJECT_REQUEST));
    EXPECT_EQ(stagedCount(), 0u);
    EXPECT_EQ(ssscftQueueLength(&ssscPolicyMemGet(task_)->FOT), 0u);

    // A destination in use is written under the first free number and
    // moved onto it.
    krtest::writeFile(src_ + "/prog", "new program");
    std::filesystem::create_directories(dst_ + "/bin");
    const std::string prog = dst_ + "/bin/prog";
    BusyProgram running(prog);
    ASSERT_TRUE(running.busy());
    krtest::writeFile(prog + ".001", "someone's file");
    ASSERT_TRUE(send("prog", u"T:\\bin\\prog", kFileRestored));
    EXPECT_EQ(krtest::readFile(prog), "new program");
    EXPECT_EQ(krtest::readFile(prog + ".001"), "someone's file");
    EXPECT_FALSE(std::filesystem::exists(prog + ".002"));
    EXPECT_EQ(stagedCount(), 0u);
}

TEST_F(NtRestoreOverFFX, AnObjectTheTargetCannotCreateIsReportedToTheTask) {
    // The restore task maps nothing: a replicated object has no place here.
    krtest::writeFile(src_ + "/x", "x");
    ASSERT_TRUE(send("x", u"", 0x9027192B));
    const auto r = reportsNow();
    ASSERT_EQ(codesOf(r), (std::vector<uint32_t>{0x9027192B}));
    EXPECT_EQ(r[0].Names, (std::vector<std::u16string>{u"S:\\x"}));
    // The channel stays in step: a restore after it arrives.
    ASSERT_TRUE(send("x", u"T:\\y", kFileRestored));
    EXPECT_EQ(krtest::readFile(dst_ + "/y"), "x");
}

}  // namespace

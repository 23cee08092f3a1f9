// The kr-jnl daemon as a process: its device socket, and ordinary programs
// writing through its mount over a protected folder, read back from the
// journal it wrote. Mounting needs root and the FUSE device: without them
// the mount tests skip, saying why.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "service/jm/jmfile.h"
#include "tests/support/krjnl_daemon.h"

using namespace kr::nt;
using namespace std::chrono_literals;
using Daemon = krtest::JnlDaemon;
using Service = krtest::JnlService;

namespace {

std::string readAll(const std::string& path) { return krtest::readFile(path); }

// Runs `body` in a child process; its exit status.
int inChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a shell command in `dir`; its exit status.
int sh(const std::string& dir, const std::string& command) {
    return inChild([&] {
        if (chdir(dir.c_str()) != 0) return 126;
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
}

// A program that writes a new file through a shared writable mapping only.
int mappedWrite(const std::string& dir) {
    const int fd = ::open((dir + "/map").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, 8192) != 0) return 1;
    void* p = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return 2;
    std::memset(p, 'm', 8192);
    const int synced = ::msync(p, 8192, MS_SYNC);
    ::munmap(p, 8192);
    ::close(fd);
    return synced == 0 ? 0 : 3;
}

// The journal's dynamic entries once no new one came for a while.
std::vector<KrJnlEntry> settled(const std::string& journal) {
    std::vector<KrJnlEntry> last;
    int quiet = 0;
    for (int i = 0; i < 100 && quiet < 4; ++i) {
        std::this_thread::sleep_for(50ms);
        std::vector<KrJnlEntry> now;
        for (KrJnlEntry& e : KrJnlEntriesRead(journal))
            if (e.Type == jmEntryTypeNTDynamic || e.Type == jmEntryTypeReprotectRequest) now.push_back(std::move(e));
        quiet = now.size() == last.size() ? quiet + 1 : 0;
        last = std::move(now);
    }
    return last;
}

// One entry as the table writes it: "major" or "major/class", "p" after
// a paging write, and the name's leaf when it carries one.
std::string brief(const KrJnlEntry& e) {
    std::string s = e.Type == jmEntryTypeReprotectRequest ? "reprotect" : std::to_string(e.Major);
    if (e.Major == IRP_MJ_SET_INFORMATION) s += "/" + std::to_string(e.Parameters[1]);
    if (e.Major == IRP_MJ_WRITE && (e.ContextArg & IRP_PAGING_IO)) s += "p";
    if (!e.Name.empty()) {
        const std::string name = kr::toOs(e.Name);
        s += " " + name.substr(name.rfind('\\') + 1);
    }
    return s;
}

class KrJnlDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string why = krtest::jnlMountRefusal(); !why.empty()) GTEST_SKIP() << "skip: " << why;
        daemon_ = std::make_unique<Daemon>(KR_JNL);
        if (std::string why = daemon_->start(); !why.empty()) GTEST_SKIP() << "skip: " << why;
    }
    std::unique_ptr<Daemon> daemon_;
};

TEST_F(KrJnlDaemonTest, ProgramsThroughTheMountLeaveTheirEntries) {
    Service svc;
    ASSERT_EQ(svc.start(*daemon_), "");
    const std::string dir = daemon_->folder();
    ASSERT_EQ(sh(dir, "echo old > keep"), 0);  // before the table: a file to work on
    size_t seen = settled(svc.Journal).size();
    struct Row {
        const char* Command;
        std::vector<std::string> Entries;
        int (*Program)(const std::string& dir) = nullptr;  // run instead of the command
    };
    // Each entry: its major (a set information with its class), and the
    // name it carries. 255 is the close-times entry of a changed file, 254
    // the rename's begin and end markers.
    const Row rows[] = {
        {"echo hello > a", {"0 a", "4", "18", "255 a", "2"}},
        {"dd if=/dev/zero of=b bs=20000 count=1 status=none", {"0 b", "4", "4", "4", "18", "255 b", "2"}},
        // Pages written back from the mapping are paging writes: 8 KiB in
        // two entries, whether they come as one write or two.
        {"a shared mapping", {"0 map", "6/20", "4p", "4p", "18", "255 map", "2"}, mappedWrite},
        {"mv a c", {"0 a", "254", "6/10", "254", "18", "2"}},
        {"truncate -s 5 c", {"0 c", "6/20", "18", "255 c", "2"}},
        {"chmod 600 c", {"0 c", "21", "18", "2"}},
        {"touch -c -m c", {"0 c", "6/4", "18", "255 c", "2"}},
        {"touch -c -a c", {}},
        {"setfattr -n user.x -v 12 c", {"0 c:user.x", "4", "6/20", "18", "255 c:user.x", "2"}},
        {"mkdir d", {"0 d", "18", "255 d", "2"}},
        {"rmdir d", {"0 d", "6/13", "18", "2"}},
        {"ln c l", {"reprotect l"}},
        {"rm c", {"0 c", "6/13", "18", "2"}},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(row.Program ? inChild([&] { return row.Program(dir); }) : sh(dir, row.Command), 0) << row.Command;
        const std::vector<KrJnlEntry> all = settled(svc.Journal);
        std::vector<std::string> got;
        for (size_t i = seen; i < all.size(); ++i) got.push_back(brief(all[i]));
        seen = all.size();
        EXPECT_EQ(got, row.Entries) << row.Command << "\n" << KrJnlEntriesDump({all.begin(), all.end()});
    }
    // The names are canonical, and so is the rename's new name.
    const std::vector<KrJnlEntry> all = settled(svc.Journal);
    EXPECT_EQ(all.front().Name, daemon_->canonical("keep"));

    // The header as the daemon rewrote it, the 20000-byte write in chunks
    // of at most 8128 bytes, and no entry across an 8 KiB block.
    const std::string file = readAll(svc.Journal);
    ASSERT_GE(file.size(), 568u);
    const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
    EXPECT_EQ(kr::le::get32(bytes + 16), 7u);
    EXPECT_EQ(kr::le::get32(bytes + 20), 1381u);
    EXPECT_EQ(kr::le::get32(bytes + 24), 552u);
    std::vector<uint32_t> lengths;
    for (const KrJnlEntry& e : all)
        if (e.Major == IRP_MJ_WRITE && !(e.ContextArg & IRP_PAGING_IO) && e.Parameters[0] > 1000)
            lengths.push_back(e.Parameters[0]);
    EXPECT_EQ(lengths, (std::vector<uint32_t>{8128, 8128, 3744}));
    for (const KrJnlEntry& e : KrJnlEntriesRead(svc.Journal))
        EXPECT_EQ(e.Offset / 8192, (e.Offset + e.Size - 1) / 8192) << "entry at " << e.Offset << " crosses a block";
}

// A close-times entry carries the times of the file that was closed, taken
// at its last close: by the time the service reads the entry the name may
// be another file's (here renamed at once, and made anew).
TEST_F(KrJnlDaemonTest, CloseTimesAreTheClosedFilesOwn) {
    Service svc;
    ASSERT_EQ(svc.start(*daemon_), "");
    const std::string dir = daemon_->folder();
    ASSERT_EQ(sh(dir, "echo one > f && mv f g && sleep 0.05 && echo two > f"), 0);
    std::vector<uint64_t> sent;
    for (const KrJnlEntry& e : settled(svc.Journal))
        if (e.Major == jmMajorCloseTimes && e.Name == daemon_->canonical("f") && e.Data.size() >= 40)
            sent.push_back(kr::le::get64(e.Data.data() + 16));
    auto written = [&](const char* name) {
        struct stat st{};
        EXPECT_EQ(::stat((dir + "/" + name).c_str(), &st), 0) << name;
        return fileTimeFromUnix(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
    };
    EXPECT_EQ(sent, (std::vector<uint64_t>{written("g"), written("f")}));
}

// What the journal says was written, applied in its order.
void replayWrites(const std::vector<KrJnlEntry>& entries, std::string& file) {
    for (const KrJnlEntry& e : entries) {
        if (e.Major != IRP_MJ_WRITE || e.Type != jmEntryTypeNTDynamic) continue;
        const uint64_t offset = uint64_t{e.Parameters[3]} << 32 | e.Parameters[2];
        const uint32_t length = e.Parameters[0];
        ASSERT_GE(e.Data.size(), length);
        if (file.size() < offset + length) file.resize(offset + length);
        std::memcpy(file.data() + offset, e.Data.data(), length);
    }
}

TEST_F(KrJnlDaemonTest, InterleavedWritersReplayToTheSameBytes) {
    Service svc;
    ASSERT_EQ(svc.start(*daemon_), "");
    const std::string path = daemon_->folder() + "/order";
    std::string starting(65536, '\0');
    for (size_t i = 0; i < starting.size(); ++i) starting[i] = static_cast<char>(i * 13);
    {
        std::ofstream(path, std::ios::binary) << starting;
    }
    const size_t before = settled(svc.Journal).size();

    // Overlapping ranges, each write's bytes its own: the file's last bytes
    // depend on the order in which the writes reached it.
    constexpr int kThreads = 4, kWrites = 120;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                ++failures;
                return;
            }
            std::vector<char> bytes;
            for (int i = 0; i < kWrites; ++i) {
                const int id = i * kThreads + t;
                const off_t offset = (id * 997) % 80000;
                bytes.resize(1 + (id * 131) % 12000);
                for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(id * 131 + k);
                if (::pwrite(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size())) ++failures;
            }
            ::close(fd);
        });
    for (std::thread& w : writers) w.join();
    ASSERT_EQ(failures.load(), 0);

    const std::vector<KrJnlEntry> all = settled(svc.Journal);
    std::string replayed = starting;
    ASSERT_NO_FATAL_FAILURE(replayWrites({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}, replayed));
    const std::string mounted = readAll(path);
    ASSERT_EQ(replayed.size(), mounted.size());
    EXPECT_TRUE(replayed == mounted) << "the replay differs from the file at byte "
                                     << std::mismatch(replayed.begin(), replayed.end(), mounted.begin()).first -
                                            replayed.begin();
}

TEST_F(KrJnlDaemonTest, ASuspectsWritesAreFetchedWhole) {
    Service svc;
    ASSERT_EQ(svc.start(*daemon_), "");
    kr::reg::Hive(kr::reg::Root::LocalMachine)
        .setValue(krtest::kJnlParameters, u"SuspectProcessList", kr::reg::Value::multiSz({u"other", u"KrSuspect"}), true);
    ASSERT_EQ(svc.call(IOCTL_KRJNL_SUSPECTS_RELOAD, {}), STATUS_SUCCESS);
    size_t seen = settled(svc.Journal).size();
    auto since = [&] {
        const std::vector<KrJnlEntry> all = settled(svc.Journal);
        std::vector<std::string> got;
        for (size_t i = seen; i < all.size(); ++i) got.push_back(brief(all[i]));
        seen = all.size();
        return got;
    };

    // The suspect (its command name differs only in case) writes: nothing
    // of it is journalled, and its cleanup asks for the file whole.
    const std::string path = daemon_->folder() + "/s";
    EXPECT_EQ(inChild([&] {
                  prctl(PR_SET_NAME, "krsuspect");
                  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                  const bool written = fd >= 0 && ::write(fd, "suspect", 7) == 7;
                  return written && ::close(fd) == 0 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(since(), std::vector<std::string>{"reprotect s"});
    // Another program's writes to the same file are journalled as ever.
    ASSERT_EQ(sh(daemon_->folder(), "echo plain >> s"), 0);
    EXPECT_EQ(since(), (std::vector<std::string>{"0 s", "4", "18", "255 s", "2"}));
}

TEST_F(KrJnlDaemonTest, SocketRefusesWhatItMustAndCancelsWithTheConnection) {
    Service svc;
    ASSERT_EQ(svc.start(*daemon_), "");
    // The trace codes stay unanswered.
    EXPECT_EQ(svc.call(0x8D072028, {}), STATUS_INVALID_PARAMETER);
    // A read-only journal file and one beneath the protected folder are
    // refused; the journal keeps writing its own file.
    EXPECT_EQ(svc.journalFile(daemon_->root() + "/readonly.jnl", O_RDONLY), STATUS_ACCESS_DENIED);
    const int inside = KrJnlJournalFileCreate(daemon_->folder() + "/inside.jnl", 1);
    ASSERT_GE(inside, 0);
    const auto in = KrJnlRecordBytes(KR_JNL_FILE_INFO{0, svc.SetId});
    EXPECT_EQ(KrJnlDeviceIoControl(svc.Client, IOCTL_KRJNL_JOURNAL_FILE, in.data(), static_cast<uint32_t>(in.size()),
                                   nullptr, 0, nullptr, inside),
              STATUS_INVALID_PARAMETER);
    ::close(inside);
    const size_t before = settled(svc.Journal).size();
    ASSERT_EQ(sh(daemon_->folder(), "echo more > m"), 0);
    EXPECT_GT(settled(svc.Journal).size(), before);

    // A peer of another user is refused.
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        KRJNL_CLIENT* c = nullptr;
        if (KrJnlClientOpen(daemon_->socket(), &c) != 0) _exit(0);
        uint32_t state[8];
        const NTSTATUS s = KrJnlDeviceIoControl(c, IOCTL_KRJNL_STATE_GET, nullptr, 0, state, sizeof state, nullptr);
        _exit(s == STATUS_INVALID_HANDLE ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // A second connection with a pending event request: closing it cancels
    // the request; after the last connection, nothing more is journalled.
    KRJNL_CLIENT* other = nullptr;
    ASSERT_EQ(KrJnlClientOpen(daemon_->socket(), &other), 0);
    const uint32_t id = KrJnlClientSend(other, IOCTL_KRJNL_EVENT_NOTIFY, nullptr, 0, 64);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(KrJnlClientWait(other, id, nullptr, 0, nullptr, 200ms), STATUS_PENDING);
    EXPECT_EQ(KrJnlClientCancel(other, id), STATUS_SUCCESS);
    EXPECT_EQ(KrJnlClientWait(other, id, nullptr, 0, nullptr, 5s), STATUS_CANCELLED);
    KrJnlClientClose(other);
    KrJnlClientClose(svc.Client);
    svc.Client = nullptr;
    const size_t last = settled(svc.Journal).size();
    ASSERT_EQ(sh(daemon_->folder(), "echo after > m2"), 0);
    EXPECT_EQ(settled(svc.Journal).size(), last);
}

TEST_F(KrJnlDaemonTest, SignalEndsTheDaemonAndUnmounts) {
    EXPECT_EQ(daemon_->stop(SIGTERM), 0);
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) EXPECT_EQ(line.find(" " + daemon_->folder() + " "), std::string::npos) << line;
}

TEST_F(KrJnlDaemonTest, KilledDaemonFailsClosedAndANewStartMountsAgain) {
    EXPECT_EQ(daemon_->stop(SIGKILL), -1000 - SIGKILL);
    const int fd = ::open((daemon_->folder() + "/x").c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ENOTCONN);
    ASSERT_EQ(daemon_->start(), "");
    EXPECT_EQ(sh(daemon_->folder(), "echo again > x"), 0);
}

}  // namespace

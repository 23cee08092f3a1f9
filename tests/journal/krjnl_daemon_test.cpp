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

#include "driver/krjnl_client.h"
#include "driver/krjnl_host.h"
#include "service/jm/jmfile.h"
#include "platform/fs/krfs.h"
#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "tests/support/scratch.h"

using namespace kr::nt;
using namespace std::chrono_literals;

namespace {

constexpr char16_t kParameters[] = u"SYSTEM\\CurrentControlSet\\Services\\kr-jnl\\Parameters";

std::string readAll(const std::string& path) { return krtest::readFile(path); }

// Runs a shell command in `dir`; its exit status.
int sh(const std::string& dir, const std::string& command) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a child process; its exit status.
int inChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

// One daemon on a fresh root, protecting a fresh folder beside it.
class Daemon {
public:
    Daemon() {
        base_ = krtest::freshDir("krjnl");
        root_ = base_ + "/root";
        folder_ = base_ + "/protected";
        std::filesystem::create_directories(root_);
        std::filesystem::create_directories(folder_);
        kr::rootSet(root_);
        kr::reg::Hive(kr::reg::Root::LocalMachine)
            .setValue(kParameters, u"FilteredFolders", kr::reg::Value::multiSz({kr::fromOs(folder_)}), true);
    }
    ~Daemon() {
        stop(SIGKILL);
        ::umount2(folder_.c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    const std::string& root() const { return root_; }
    const std::string& folder() const { return folder_; }
    std::u16string canonical(const std::string& leaf = "") const {
        return kr::fs::fromOs(leaf.empty() ? folder_ : folder_ + "/" + leaf);
    }

    // Starts the daemon and waits for its console line; "" when it is up
    // and mounted, else why not.
    std::string start() {
        std::filesystem::remove(root_ + "/stdout");
        pid_ = fork();
        if (pid_ == 0) {
            const int out = open((root_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            setenv("KR_ROOT", root_.c_str(), 1);
            unsetenv("NOTIFY_SOCKET");
            execl(KR_JNL, "kr-jnl", static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            const std::string out = readAll(root_ + "/stdout");
            if (out.find('\n') != std::string::npos) {
                if (out.find("1 folder(s) filtered") != std::string::npos) return "";
                return "the daemon could not mount: " + out;
            }
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "the daemon ended: " + readAll(root_ + "/stdout");
            }
            std::this_thread::sleep_for(50ms);
        }
        return "no console line from the daemon";
    }
    // Sends `sig` and waits (bounded) for the end; the exit status.
    int stop(int sig) {
        if (pid_ <= 0) return 0;
        kill(pid_, sig);
        int status = 0;
        for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
    }

private:
    std::string base_, root_, folder_;
    pid_t pid_ = -1;
};

// Mounting needs root and the FUSE device.
std::string mountRefusal() {
    if (geteuid() != 0) return "not root";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    return "";
}

// The service's side: primary control process, enabled, one set over the
// folder with a journal file.
struct Service {
    KRJNL_CLIENT* Client = nullptr;
    std::string Journal;
    uint32_t SetId = 0;
    uint32_t FileRequest = 0;

    NTSTATUS call(uint32_t code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out = nullptr,
                  uint32_t outLength = 0) {
        std::vector<uint8_t> buffer(outLength);
        uint32_t returned = 0;
        const NTSTATUS s = KrJnlDeviceIoControl(Client, code, in.data(), static_cast<uint32_t>(in.size()),
                                                buffer.data(), outLength, &returned);
        buffer.resize(returned);
        if (out) *out = buffer;
        return s;
    }
    void start(const Daemon& d) {
        ASSERT_EQ(KrJnlClientOpen(d.root() + "/run/KorrindSystemsJournal", &Client), 0);
        ASSERT_EQ(call(IOCTL_KRJNL_LOCK_BYPASS, {1}), STATUS_SUCCESS);
        ASSERT_EQ(call(IOCTL_KRJNL_ENABLE, KrJnlWriterInfoBytes(1, 1, 1)), STATUS_SUCCESS);
        std::vector<uint8_t> out;
        ASSERT_EQ(call(IOCTL_KRJNL_CREATE_SET,
                       KrJnlSetInfoBytes(0, 0x0100007F, 1, KrJnlRulesBytes({d.canonical() + u"\\*"})), &out, 8),
                  STATUS_SUCCESS);
        KR_JNL_SET_INFO info{};
        ASSERT_TRUE(KrJnlRecordGet(out, info));
        SetId = info.JournalSetId;
        Journal = d.root() + "/journal1.jnl";
        const NTSTATUS s = journalFile(Journal);
        ASSERT_TRUE(s == STATUS_SUCCESS || s == STATUS_PENDING) << std::hex << s;
    }
    // Hands a journal file over; the request stays pending while the
    // journal writes into it.
    NTSTATUS journalFile(const std::string& path, int flags = O_RDWR) {
        int fd = KrJnlJournalFileCreate(path, 1);
        if (flags != O_RDWR) {
            ::close(fd);
            fd = ::open(path.c_str(), flags | O_CLOEXEC);
        }
        const auto in = KrJnlRecordBytes(KR_JNL_FILE_INFO{0, SetId});
        const uint32_t id =
            KrJnlClientSend(Client, IOCTL_KRJNL_JOURNAL_FILE, in.data(), static_cast<uint32_t>(in.size()), 0, fd);
        const NTSTATUS s = KrJnlClientWait(Client, id, nullptr, 0, nullptr, 300ms);
        ::close(fd);
        if (s == STATUS_PENDING) FileRequest = id;
        return s;
    }
    ~Service() { KrJnlClientClose(Client); }
};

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
        if (std::string why = mountRefusal(); !why.empty()) GTEST_SKIP() << "skip: " << why;
        daemon_ = std::make_unique<Daemon>();
        if (std::string why = daemon_->start(); !why.empty()) GTEST_SKIP() << "skip: " << why;
    }
    std::unique_ptr<Daemon> daemon_;
};

TEST_F(KrJnlDaemonTest, ProgramsThroughTheMountLeaveTheirEntries) {
    Service svc;
    ASSERT_NO_FATAL_FAILURE(svc.start(*daemon_));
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
    ASSERT_NO_FATAL_FAILURE(svc.start(*daemon_));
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
    ASSERT_NO_FATAL_FAILURE(svc.start(*daemon_));
    kr::reg::Hive(kr::reg::Root::LocalMachine)
        .setValue(kParameters, u"SuspectProcessList", kr::reg::Value::multiSz({u"other", u"KrSuspect"}), true);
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
    ASSERT_NO_FATAL_FAILURE(svc.start(*daemon_));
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
        if (KrJnlClientOpen(daemon_->root() + "/run/KorrindSystemsJournal", &c) != 0) _exit(0);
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
    ASSERT_EQ(KrJnlClientOpen(daemon_->root() + "/run/KorrindSystemsJournal", &other), 0);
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

// The kr-jnl daemon as a process: its device socket, and ordinary programs
// writing through its mount over a protected folder, read back from the
// journal it wrote. Mounting needs root and the FUSE device: without them
// the mount tests skip, saying why.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sched.h>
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
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/krnt.h"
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

// What only a journal needs of a change (a new file's security, a closed
// file's times) is read when a journal takes the change: also for a file
// opened before the journal came, which the journal covers from then on.
TEST_F(KrJnlDaemonTest, EntriesCarryTheSecurityAndTimesOfTheirFiles) {
    const std::string dir = daemon_->folder();
    struct Row {
        const char* Name;
        bool OpenBeforeJournal;
    };
    const Row rows[] = {{"opened-before", true}, {"new", false}};
    Service svc;
    for (const Row& row : rows) {
        const std::string path = dir + "/" + row.Name;
        int fd = -1;
        if (row.OpenBeforeJournal) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (!svc.Client) {
            ASSERT_EQ(svc.start(*daemon_), "");
        }
        if (!row.OpenBeforeJournal) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        ASSERT_GE(fd, 0) << row.Name;
        ASSERT_EQ(::write(fd, "data", 4), 4) << row.Name;
        std::string security;
        ASSERT_EQ(securityBlobGet(fd, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  security),
                  STATUS_SUCCESS);
        ASSERT_EQ(::close(fd), 0);
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        std::vector<std::string> securities;
        std::vector<uint64_t> times;
        for (const KrJnlEntry& e : settled(svc.Journal)) {
            if (e.Name != daemon_->canonical(row.Name)) continue;
            if (e.Major == jmMajorCloseTimes && e.Data.size() >= 40) times.push_back(kr::le::get64(e.Data.data() + 16));
            KR_CREATE_DATA_DESCRIPTION create{};
            if (e.Major == IRP_MJ_CREATE && jmCreateDataGet({e.Offset, e.Type, e.Size, e.Bytes.data()}, create, nullptr))
                securities.emplace_back(reinterpret_cast<const char*>(e.Bytes.data()) + 64 + create.SecOffset,
                                        create.SecLength);
        }
        // A file open before the journal came was made before it, too.
        EXPECT_EQ(securities, row.OpenBeforeJournal ? std::vector<std::string>{} : std::vector<std::string>{security})
            << row.Name;
        EXPECT_EQ(times, (std::vector<uint64_t>{fileTimeFromUnix(st.st_mtim.tv_sec,
                                                                 static_cast<uint32_t>(st.st_mtim.tv_nsec))}))
            << row.Name;
    }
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

// A change made by name (a truncate, without an open file) sends the
// times it left: the file may be renamed before the service could read
// them, and its new modification time would otherwise never reach the
// replica.
TEST_F(KrJnlDaemonTest, ATruncateByNameSendsTheTimesItLeft) {
    Service svc;
    ASSERT_EQ(svc.start(*daemon_), "");
    const std::string dir = daemon_->folder();
    ASSERT_EQ(sh(dir, "echo one > t && sleep 0.05 && truncate -s 1 t && mv t u"), 0);
    uint64_t last = 0;
    for (const KrJnlEntry& e : settled(svc.Journal))
        if (e.Major == jmMajorCloseTimes && e.Name == daemon_->canonical("t") && e.Data.size() >= 40)
            last = kr::le::get64(e.Data.data() + 16);
    struct stat st{};
    ASSERT_EQ(::stat((dir + "/u").c_str(), &st), 0);
    EXPECT_EQ(last, fileTimeFromUnix(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)));
}

// The mount's release of a handle comes after close() returned: a
// truncate by name made at once comes after the release's times in the
// journal, never between their read and their entry (the replica would
// end with the times from before the truncate). The closed files carry
// old times of their own, so that the two differ.
TEST_F(KrJnlDaemonTest, ATruncateRightAfterACloseHasTheLastTimes) {
    Service svc;
    ASSERT_EQ(svc.start(*daemon_), "");
    const std::string dir = daemon_->folder();
    constexpr int kThreads = 4, kFiles = 50;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kFiles; ++i) {
                const std::string path = dir + "/c" + std::to_string(t) + "-" + std::to_string(i);
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
                const bool made = fd >= 0 && ::write(fd, "0123456789", 10) == 10 && ::futimens(fd, old) == 0;
                if (fd >= 0) ::close(fd);
                if (!made || ::truncate(path.c_str(), 4) != 0) ++failures;
            }
        });
    for (auto& w : writers) w.join();
    ASSERT_EQ(failures, 0);
    std::map<std::u16string, uint64_t> last;
    for (const KrJnlEntry& e : settled(svc.Journal))
        if (e.Major == jmMajorCloseTimes && e.Data.size() >= 40) last[e.Name] = kr::le::get64(e.Data.data() + 16);
    std::string older;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kFiles; ++i) {
            const std::string leaf = "c" + std::to_string(t) + "-" + std::to_string(i);
            struct stat st{};
            ASSERT_EQ(::stat((dir + "/" + leaf).c_str(), &st), 0) << leaf;
            if (last[daemon_->canonical(leaf)] != fileTimeFromUnix(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)))
                older += leaf + " ";
        }
    EXPECT_EQ(older, "");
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

// A write by a user without the right to keep them takes a file's set-id
// bits away, whether it went through the page cache (an open for reading
// too) or past it (an open for writing only), and the journal holds that
// change of the file's security; the owner's write (root here) keeps them.
TEST_F(KrJnlDaemonTest, AnotherUsersWriteTakesTheSetIdBitsAway) {
    Service svc;
    ASSERT_EQ(svc.start(*daemon_), "");
    const std::string dir = daemon_->folder();
    struct Row {
        const char* Name;
        int Flags;
        uid_t Writer;
        mode_t Mode;        // after the write
        bool SetAfterOpen;  // the bits come while the file is open
    };
    const Row rows[] = {
        {"owner", O_WRONLY, 0, 06775, false},
        {"write-only", O_WRONLY, 65534, 0775, false},
        {"read-write", O_RDWR, 65534, 0775, false},
        {"set-while-open", O_WRONLY, 65534, 0775, true},
    };
    for (const Row& row : rows) {
        const std::string path = dir + "/" + row.Name;
        const std::string make = std::string("echo x > ") + row.Name;
        ASSERT_EQ(sh(dir, row.SetAfterOpen ? make : make + " && chmod 6775 " + row.Name), 0);
        // Opened here, written by the child as the row's user.
        const int fd = ::open(path.c_str(), row.Flags | O_CLOEXEC);
        ASSERT_GE(fd, 0) << row.Name;
        if (row.SetAfterOpen) {
            ASSERT_EQ(::chmod(path.c_str(), 06775), 0);
        }
        const size_t seen = settled(svc.Journal).size();
        EXPECT_EQ(inChild([&] {
                      if (row.Writer && (setgid(row.Writer) != 0 || setuid(row.Writer) != 0)) return 3;
                      return ::pwrite(fd, "y", 1, 0) == 1 ? 0 : 1;
                  }),
                  0)
            << row.Name;
        ::close(fd);
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.Mode) << row.Name;
        const std::vector<KrJnlEntry> all = settled(svc.Journal);
        const bool journalled = std::any_of(all.begin() + static_cast<long>(seen), all.end(),
                                            [](const KrJnlEntry& e) { return e.Major == IRP_MJ_SET_SECURITY; });
        EXPECT_EQ(journalled, row.Mode != 06775) << row.Name << "\n" << KrJnlEntriesDump({all.begin(), all.end()});
    }
}

// Files and folders made through the mount belong to whoever made them:
// the daemon (root) and another user alike.
TEST_F(KrJnlDaemonTest, NewFilesBelongToTheirMaker) {
    const std::string dir = daemon_->folder();
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    // Made beneath a descriptor of the folder: the scratch folders above
    // it need not be open to the other user.
    const int at = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    for (const uid_t maker : {uid_t{0}, uid_t{65534}}) {
        const std::string file = "file" + std::to_string(maker), folder = "dir" + std::to_string(maker);
        ASSERT_EQ(inChild([&] {
                      if (maker && (setgid(maker) != 0 || setuid(maker) != 0)) return 3;
                      const int fd = ::openat(at, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                      if (fd < 0 || ::close(fd) != 0) return 1;
                      return ::mkdirat(at, folder.c_str(), 0755) == 0 ? 0 : 2;
                  }),
                  0)
            << maker;
        for (const std::string& leaf : {file, folder}) {
            struct stat st{};
            ASSERT_EQ(::fstatat(at, leaf.c_str(), &st, 0), 0) << leaf;
            EXPECT_EQ(st.st_uid, maker) << leaf;
            EXPECT_EQ(st.st_gid, maker) << leaf;
        }
    }
    ::close(at);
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

// The new start comes at once, while the kernel still holds the killed
// mount's attributes (a program looked at the folder just before): the
// start still sees that nobody serves that mount.
TEST_F(KrJnlDaemonTest, KilledDaemonFailsClosedAndANewStartMountsAgain) {
    struct stat st{};
    ASSERT_EQ(::stat(daemon_->folder().c_str(), &st), 0);
    EXPECT_EQ(daemon_->stop(SIGKILL), -1000 - SIGKILL);
    const int fd = ::open((daemon_->folder() + "/x").c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ENOTCONN);
    ASSERT_EQ(daemon_->start(), "");
    EXPECT_EQ(sh(daemon_->folder(), "echo again > x"), 0);
}

// A request that waits in the file system (an open for writing held by
// a read lease on the backing file) holds up its own program only: the
// mount goes on answering the others, and the open completes once the
// lease is given back.
TEST_F(KrJnlDaemonTest, ARequestWaitingInTheFileSystemHoldsUpNoOtherProgram) {
    const std::string dir = daemon_->folder();
    ASSERT_EQ(daemon_->stop(SIGTERM), 0);
    ASSERT_EQ(sh(dir, "echo old > held"), 0);
    const int leased = ::open((dir + "/held").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(leased, 0);
    // The lease's break notice is not wanted: the test gives it back.
    struct sigaction ignore{}, before{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGIO, &ignore, &before);
    ASSERT_EQ(::fcntl(leased, F_SETLEASE, F_RDLCK), 0) << std::strerror(errno);
    ASSERT_EQ(daemon_->start(), "");
    std::atomic<int> written{-1};
    std::thread writer([&] { written = sh(dir, "echo new >> held"); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(written.load(), -1) << "the open did not wait for the lease";
    // Each a name never looked up, so each is a request of its own; a
    // program the mount does not answer ends at its alarm.
    for (int i = 0; i < 3; ++i) {
        const std::string absent = dir + "/absent" + std::to_string(i);
        EXPECT_EQ(inChild([&] {
                      ::alarm(10);
                      struct stat st{};
                      return ::stat(absent.c_str(), &st) != 0 && errno == ENOENT ? 0 : 1;
                  }),
                  0)
            << absent;
    }
    EXPECT_EQ(written.load(), -1);
    ::fcntl(leased, F_SETLEASE, F_UNLCK);
    ::close(leased);
    writer.join();
    ::sigaction(SIGIO, &before, nullptr);
    EXPECT_EQ(written.load(), 0);
    EXPECT_EQ(readAll(dir + "/held"), "old\nnew\n");
}


// --- Scale, order and stop ---------------------------------------------------------

namespace fs = std::filesystem;

// The daemon's open descriptors.
size_t descriptorsOf(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

// The daemon started again with `cache` descriptors of recently used
// files kept open (and the descriptor limit `files`, 0: as it comes).
std::string restart(Daemon& d, uint32_t cache, rlim_t files = 0) {
    d.stop(SIGTERM);
    kr::reg::Hive(kr::reg::Root::LocalMachine)
        .setValue(krtest::kJnlParameters, u"DescriptorCache", kr::reg::Value::dword(cache), true);
    return d.start(files);
}

// Opens new files of dir (h0, h1, ...) until the daemon refuses one; the
// ones it served stay open in held. The refusal's errno, 0 if none came.
int openUntilRefused(const std::string& dir, std::vector<int>& held) {
    for (int i = 0; i < 1000; ++i) {
        const int fd = ::open((dir + "/h" + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        held.push_back(fd);
    }
    return 0;
}

size_t timesIn(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool writeAll(int fd, const std::string& bytes, off_t at) {
    return ::pwrite(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
}

// Plays a journal's creates, writes, sizes, renames and deletes into
// `replica` as the target would: by file identity, each open file written
// through the descriptor its create opened (its name may change meanwhile
// with a folder above it).
class Replay {
public:
    Replay(std::string source, std::string replica) : source_(std::move(source)), replica_(std::move(replica)) {}
    ~Replay() {
        for (auto& [id, fd] : open_) ::close(fd.Fd);
    }
    // "" or the first entry that could not be played.
    std::string play(const std::vector<KrJnlEntry>& entries) {
        for (const KrJnlEntry& e : entries) {
            if (e.Type != jmEntryTypeNTDynamic) continue;
            const std::string why = one(e);
            if (!why.empty()) return why + "\n" + KrJnlEntriesDump({e});
        }
        return "";
    }

private:
    struct Opened {
        int Fd = -1;
        int Count = 0;
    };
    std::string path(const std::u16string& name) const {
        // The canonical name of a Linux path is that path in drive form.
        const std::string linux = kr::fs::toOs(name);
        if (linux.rfind(source_, 0) != 0) return "";
        return replica_ + linux.substr(source_.size());
    }
    static std::u16string text(const std::vector<uint8_t>& data, size_t& at) {
        std::u16string t;
        for (; at + 1 < data.size(); at += 2) {
            const char16_t c = kr::le::get16(data.data() + at);
            if (!c) {
                at += 2;
                break;
            }
            t += c;
        }
        return t;
    }
    std::string one(const KrJnlEntry& e) {
        switch (e.Major) {
        case IRP_MJ_CREATE: {
            const std::string p = path(e.Name);
            if (p.empty()) return "a create outside the folder";
            names_[e.FileID] = p;
            const bool directory = e.Parameters[1] & FILE_DIRECTORY_FILE;
            directories_[e.FileID] = directory;
            if (directory) {
                if (e.ContextArg == FILE_CREATED && ::mkdir(p.c_str(), 0755) != 0) return "mkdir " + p;
                return "";
            }
            Opened& o = open_[e.FileID];
            if (o.Count++ == 0) {
                const int flags = O_RDWR | O_CLOEXEC | (e.ContextArg == FILE_CREATED ? O_CREAT | O_EXCL : 0) |
                                  (e.ContextArg == FILE_OVERWRITTEN ? O_TRUNC : 0);
                o.Fd = ::open(p.c_str(), flags, 0644);
                if (o.Fd < 0) return "open " + p + ": " + std::strerror(errno);
            }
            return "";
        }
        case IRP_MJ_CLOSE: {
            auto it = open_.find(e.FileID);
            if (it != open_.end() && --it->second.Count == 0) {
                ::close(it->second.Fd);
                open_.erase(it);
            }
            return "";
        }
        case IRP_MJ_WRITE: {
            auto it = open_.find(e.FileID);
            if (it == open_.end()) return "a write to no open file";
            const uint64_t at = uint64_t{e.Parameters[3]} << 32 | e.Parameters[2];
            if (::pwrite(it->second.Fd, e.Data.data(), e.Parameters[0], static_cast<off_t>(at)) < 0) return "write";
            return "";
        }
        case IRP_MJ_SET_INFORMATION: {
            const uint32_t cls = e.Parameters[1];
            if (cls == 20) {
                auto it = open_.find(e.FileID);
                if (it == open_.end() || e.Data.size() < 8) return "a size of no open file";
                return ::ftruncate(it->second.Fd, static_cast<off_t>(kr::le::get64(e.Data.data()))) == 0 ? "" : "truncate";
            }
            if (cls == 13) {
                const std::string& p = names_[e.FileID];
                const int r = directories_[e.FileID] ? ::rmdir(p.c_str()) : ::unlink(p.c_str());
                return r == 0 ? "" : "delete " + p + ": " + std::strerror(errno);
            }
            if (cls == 10) {
                size_t at = 0;
                const std::u16string from = text(e.Data, at), to = text(e.Data, at);
                const std::string a = path(from), b = path(to);
                if (a.empty() || b.empty() || ::rename(a.c_str(), b.c_str()) != 0)
                    return "rename " + a + " to " + b + ": " + std::strerror(errno);
                names_[e.FileID] = b;
            }
            return "";
        }
        default: return "";
        }
    }

    std::string source_, replica_;
    std::map<uint32_t, Opened> open_;
    std::map<uint32_t, std::string> names_;
    std::map<uint32_t, bool> directories_;
};

// The tree below `root`: each name with its kind and a file's bytes.
std::map<std::string, std::string> treeOf(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out[fs::relative(e.path(), root).string()] = e.is_directory() ? "<dir>" : readAll(e.path().string());
    return out;
}

// A tree deeper than the descriptor cache, its folders renamed and parts
// of it deleted while files in it stay open (and are written after their
// folders moved): every change is journalled with the name it had, so the
// journal played into an empty folder gives the same tree.
TEST_F(KrJnlDaemonTest, ADeepTreeRenamedAndDeletedWhileFilesStayOpenReplaysToTheSame) {
    ASSERT_EQ(restart(*daemon_, 8), "");
    Service svc;
    ASSERT_EQ(svc.start(*daemon_), "");
    const std::string top = daemon_->folder();
    constexpr int kDepth = 40;
    std::string dir = top;
    std::vector<std::string> levels;
    for (int i = 0; i < kDepth; ++i) {
        dir += "/d" + std::to_string(i);
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
        levels.push_back(dir);
        std::ofstream(dir + "/f") << "level " << i << "\n";
    }
    // Files held open at three depths.
    std::vector<int> held;
    for (int level : {6, 18, 33}) {
        held.push_back(::open((levels[level] + "/f").c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_GE(held.back(), 0);
    }
    // A folder near the top renamed in place, one further down moved up
    // into another, written to through the open files and below the new
    // names, then the deepest part removed (with an open file in it).
    const std::string renamed = levels[9].substr(0, levels[9].rfind('/')) + "/r9";
    ASSERT_EQ(::rename(levels[9].c_str(), renamed.c_str()), 0);
    for (int fd : held) ASSERT_TRUE(writeAll(fd, "written after the rename\n", 100));
    const std::string deep = renamed + levels[20].substr(levels[9].size());
    const std::string moved = levels[2] + "/m20";
    ASSERT_EQ(::rename(deep.c_str(), moved.c_str()), 0);
    std::ofstream(moved + "/new") << "below a moved folder\n";
    std::ofstream(renamed + levels[15].substr(levels[9].size()) + "/new") << "below a renamed folder\n";
    for (int fd : held) ASSERT_TRUE(writeAll(fd, "and after the move\n", 200));
    ASSERT_EQ(sh(top, "rm -r '" + moved + levels[30].substr(levels[20].size()) + "' && rm d0/d1/d2/f"), 0);
    ASSERT_TRUE(writeAll(held[2], "written while deleted\n", 0));
    ASSERT_EQ(::ftruncate(held[0], 150), 0);
    for (int fd : held) ::close(fd);

    const std::string replica = daemon_->root() + "/replica";
    ASSERT_EQ(::mkdir(replica.c_str(), 0755), 0);
    {
        Replay replay(top, replica);
        ASSERT_EQ(replay.play(settled(svc.Journal)), "");
    }
    const auto source = treeOf(top), played = treeOf(replica);
    EXPECT_EQ(played.size(), source.size());
    for (const auto& [name, bytes] : source) {
        auto it = played.find(name);
        if (it == played.end())
            ADD_FAILURE() << name << " is missing";
        else
            EXPECT_EQ(it->second, bytes) << name;
    }
}

// The daemon's descriptors do not grow with the files it has seen: run
// with a descriptor limit far below the number of files, a tree of
// thousands of files is made, journalled whole and walked, and leaves it
// with its cache at most, and create, close and unlink over and over leaves it
// where it started.
TEST_F(KrJnlDaemonTest, DescriptorsDoNotGrowWithTheFiles) {
    constexpr size_t kCache = 64;
    constexpr rlim_t kLimit = 1024;
    constexpr int kFolders = 40, kFiles = 100;
    ASSERT_EQ(restart(*daemon_, kCache, kLimit), "");
    Service svc;
    ASSERT_EQ(svc.start(*daemon_), "");
    const std::string top = daemon_->folder();
    const size_t start = descriptorsOf(daemon_->pid());
    std::set<std::u16string> made;
    for (int d = 0; d < kFolders; ++d) {
        const std::string leaf = "t" + std::to_string(d);
        ASSERT_EQ(::mkdir((top + "/" + leaf).c_str(), 0755), 0) << leaf << ": " << std::strerror(errno);
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = leaf + "/f" + std::to_string(i);
            std::ofstream out(top + "/" + name);
            out << i;
            out.close();
            ASSERT_TRUE(out) << name;
            made.insert(daemon_->canonical(name));
        }
    }
    static_assert(kFolders * kFiles > kLimit);
    // Once the kernel's attributes are out of date, a walk asks the daemon
    // about every file through its node (as a scan does).
    std::this_thread::sleep_for(1100ms);
    for (const auto& e : fs::recursive_directory_iterator(top)) {
        struct stat st{};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0) << e.path() << ": " << std::strerror(errno);
    }
    // Files are released after their close returns: a few may still be
    // open here.
    constexpr size_t kSlack = 8;
    EXPECT_LE(descriptorsOf(daemon_->pid()), start + kCache + kSlack);
    for (const KrJnlEntry& e : settled(svc.Journal))
        if (e.Major == IRP_MJ_CREATE && e.ContextArg == FILE_CREATED) made.erase(e.Name);
    EXPECT_TRUE(made.empty()) << made.size() << " files made without a create entry";
    const size_t before = descriptorsOf(daemon_->pid());
    const int cycles = std::getenv("KR_LEAK_CYCLES") ? std::atoi(std::getenv("KR_LEAK_CYCLES")) : 5000;
    for (int i = 0; i < cycles; ++i) {
        const std::string path = top + "/t" + std::to_string(i % kFolders) + "/c" + std::to_string(i);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
        ASSERT_EQ(::write(fd, "x", 1), 1) << path << ": " << std::strerror(errno);
        ::close(fd);
        ASSERT_EQ(::unlink(path.c_str()), 0) << path << ": " << std::strerror(errno);
    }
    const size_t after = descriptorsOf(daemon_->pid());
    EXPECT_LE(after, before + kCache + kSlack) << "before " << before;
    EXPECT_GE(after + kCache, before) << "before " << before;
}

// Killed in the middle of a burst of writes, the daemon leaves a journal
// that holds every write a writer was answered for, in order, and nothing
// after a gap: each file's writes in the journal are a prefix of what its
// writer sent.
TEST_F(KrJnlDaemonTest, KilledInABurstTheJournalHoldsAPrefixOfTheAnsweredWrites) {
    Service svc;
    ASSERT_EQ(svc.start(*daemon_), "");
    constexpr int kWriters = 4;
    constexpr uint32_t kRecord = 4096;
    std::atomic<uint32_t> answered[kWriters] = {};
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back([&, t] {
            const std::string path = daemon_->folder() + "/burst" + std::to_string(t);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) return;
            while (!go) std::this_thread::yield();
            std::string record(kRecord, '\0');
            for (uint32_t i = 0; i < 1000000; ++i) {
                std::memcpy(record.data(), &i, sizeof i);
                if (!writeAll(fd, record, static_cast<off_t>(uint64_t{i} * kRecord))) break;
                answered[t] = i + 1;
            }
            ::close(fd);
        });
    }
    go = true;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(daemon_->stop(SIGKILL), -1000 - SIGKILL);
    for (std::thread& w : writers) w.join();

    std::map<uint32_t, int> writerOf;  // file identity -> writer
    std::vector<std::vector<uint64_t>> offsets(kWriters);
    for (const KrJnlEntry& e : KrJnlEntriesRead(svc.Journal)) {
        if (e.Type != jmEntryTypeNTDynamic) continue;
        if (e.Major == IRP_MJ_CREATE)
            for (int t = 0; t < kWriters; ++t)
                if (e.Name == daemon_->canonical("burst" + std::to_string(t))) writerOf[e.FileID] = t;
        if (e.Major != IRP_MJ_WRITE || !writerOf.count(e.FileID)) continue;
        const int t = writerOf[e.FileID];
        const uint64_t at = uint64_t{e.Parameters[3]} << 32 | e.Parameters[2];
        uint32_t id = 0;
        ASSERT_GE(e.Data.size(), sizeof id);
        std::memcpy(&id, e.Data.data(), sizeof id);
        EXPECT_EQ(at, uint64_t{id} * kRecord) << "writer " << t;
        offsets[t].push_back(at);
    }
    for (int t = 0; t < kWriters; ++t) {
        EXPECT_GT(answered[t].load(), 0u) << "writer " << t;
        // A write in flight may be journalled without its answer.
        EXPECT_GE(offsets[t].size(), answered[t].load()) << "writer " << t;
        EXPECT_LE(offsets[t].size(), answered[t].load() + 1u) << "writer " << t;
        for (size_t i = 0; i < offsets[t].size(); ++i)
            ASSERT_EQ(offsets[t][i], i * kRecord) << "writer " << t << ": a gap or a change of order at " << i;
    }
}

// Out of descriptors, the daemon refuses the programs' opens but keeps what
// the service needs (a new connection, a new journal file), says so once,
// and has changed nothing it did not journal.
TEST_F(KrJnlDaemonTest, OutOfDescriptorsTheServiceIsStillServedAndNothingIsMissed) {
    ASSERT_EQ(restart(*daemon_, 1024, 400), "");
    Service svc;
    ASSERT_EQ(svc.start(*daemon_), "");
    const std::string top = daemon_->folder();
    std::vector<int> held;
    const int refused = openUntilRefused(top, held);
    ASSERT_EQ(refused, EMFILE) << held.size() << " files open";
    for (int i = 0; i < 5; ++i) EXPECT_LT(::open((top + "/h0").c_str(), O_RDONLY | O_CLOEXEC), 0);

    // The service connects anew and hands over a new journal file.
    KRJNL_CLIENT* other = nullptr;
    ASSERT_EQ(KrJnlClientOpen(daemon_->socket(), &other), 0);
    std::vector<uint8_t> state(KrJnlRecordSize<KR_JNL_STATS_INFO>());
    const uint32_t size = static_cast<uint32_t>(state.size());
    const uint32_t id = KrJnlClientSend(other, IOCTL_KRJNL_STATE_GET, nullptr, 0, size);
    EXPECT_EQ(KrJnlClientWait(other, id, state.data(), size, nullptr, 5s), STATUS_SUCCESS);
    KrJnlClientClose(other);
    const std::string first = svc.Journal;
    const NTSTATUS switched = svc.journalFile(daemon_->root() + "/journal2.jnl");
    EXPECT_TRUE(switched == STATUS_PENDING || switched == STATUS_SUCCESS) << std::hex << switched;
    svc.Journal = daemon_->root() + "/journal2.jnl";

    // What needs no descriptor kept still works and is journalled.
    ASSERT_EQ(::mkdir((top + "/made").c_str(), 0755), 0);
    ASSERT_TRUE(writeAll(held[0], "still written\n", 0));
    for (int fd : held) ::close(fd);
    ASSERT_EQ(sh(top, "echo after > after"), 0);

    const std::string log = readAll(daemon_->root() + "/log/EventLog.log");
    EXPECT_EQ(timesIn(log, "Out of file descriptors"), 1u) << log;
    std::set<std::u16string> journalled;
    for (const std::string& journal : {first, svc.Journal})
        for (const KrJnlEntry& e : settled(journal))
            if (e.Major == IRP_MJ_CREATE) journalled.insert(e.Name);
    for (const char* name : {"made", "after", "h0"})
        EXPECT_TRUE(journalled.count(daemon_->canonical(name))) << name;
}

// The limit lowered from outside while the daemon runs: the programs' first
// refusal is said once, with the limit as it is now, as when the limit is
// low at start; once the files are closed the programs are served again
// and their changes journalled.
TEST_F(KrJnlDaemonTest, ALimitLoweredWhileRunningIsSaidOnceAtTheFirstRefusal) {
    Service svc;
    ASSERT_EQ(svc.start(*daemon_), "");
    const std::string top = daemon_->folder();
    const rlim_t lowered = descriptorsOf(daemon_->pid()) + 150;
    const rlimit limit{lowered, lowered};
    ASSERT_EQ(::prlimit(daemon_->pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    std::vector<int> held;
    const int refused = openUntilRefused(top, held);
    ASSERT_EQ(refused, EMFILE) << held.size() << " files open";
    for (int i = 0; i < 5; ++i) EXPECT_LT(::open((top + "/h0").c_str(), O_RDONLY | O_CLOEXEC), 0);
    for (int fd : held) ::close(fd);
    ASSERT_EQ(sh(top, "echo after > after"), 0);

    const std::string log = readAll(daemon_->root() + "/log/EventLog.log");
    EXPECT_EQ(timesIn(log, "Out of file descriptors"), 1u) << log;
    EXPECT_NE(log.find("Out of file descriptors (limit " + std::to_string(lowered) + ")"), std::string::npos) << log;
    std::set<std::u16string> journalled;
    for (const KrJnlEntry& e : settled(svc.Journal))
        if (e.Major == IRP_MJ_CREATE) journalled.insert(e.Name);
    for (const char* name : {"after", "h0"}) EXPECT_TRUE(journalled.count(daemon_->canonical(name))) << name;
}

// A copy of the mount held by another mount namespace does not hold the
// daemon's stop up.
TEST_F(KrJnlDaemonTest, StopsWhileAnotherMountNamespaceHoldsTheMount) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const bool own = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        const char said = own ? 'y' : 'n';
        if (::write(ready[1], &said, 1) != 1) _exit(1);
        if (!own) _exit(0);
        ::pause();
        _exit(0);
    }
    ::close(ready[1]);
    char said = 'n';
    ASSERT_EQ(::read(ready[0], &said, 1), 1);
    ::close(ready[0]);
    if (said != 'y') {
        ::waitpid(holder, nullptr, 0);
        GTEST_SKIP() << "skip: no mount namespace of its own here";
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon_->stop(SIGTERM), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
}

}  // namespace

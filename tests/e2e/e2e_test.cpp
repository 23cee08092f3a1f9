// The whole road between two servers (tests/e2e/pair.sh): a replication
// job started from the two consoles brings the replica into step, then
// every change made through the protected folder's mount reaches the
// replica; a target killed in the middle loses nothing once a new job has
// run; without the capture daemon no job starts.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/tree.h"
#include "tests/support/console.h"
#include "tests/support/krbase_env.h"
#include "tests/support/shell.h"

namespace {

namespace fs = std::filesystem;
using krtest::Console;
using krtest::has;
using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> readEnv(const std::string& file) {
    std::map<std::string, std::string> env;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

std::string readAll(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls `done` every 100 ms until it holds or the cap passes.
bool within(int seconds, const std::function<bool()>& done) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

class Pair : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = krtest::freshDir("e2e");
        const krtest::Shell up = krtest::shell(script() + " up " + krtest::shellQuoted(dir_));
        if (up.status == 77) GTEST_SKIP() << up.out;
        ASSERT_EQ(up.status, 0) << up.out;
        env_ = readEnv(dir_ + "/pair.env");
        prot_ = env_["PROT"];
        replica_ = env_["REPLICA"];
        src_ = console("SRC");
        dst_ = console("DST");
        ASSERT_TRUE(src_ && dst_) << "the consoles cannot be opened";
    }
    void TearDown() override {
        src_.reset();
        dst_.reset();
        krtest::shell(script() + " down " + krtest::shellQuoted(dir_));
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    static std::string script() { return krtest::shellQuoted(KR_PAIR_SCRIPT); }

    // The command screen of a host's service, through a socket made in the
    // host's network namespace.
    std::unique_ptr<Console> console(const std::string& side) {
        std::unique_ptr<Console> c;
        const std::string ns = "/proc/" + env_[side + "_PID"] + "/ns/net";
        const auto port = static_cast<uint16_t>(std::stoi(env_[side + "_PORT"]));
        std::thread t([&] {
            const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
            ::close(fd);
            c = std::make_unique<Console>(port);
            if (!c->open()) c.reset();
        });
        t.join();
        return c;
    }

    // The task callbacks' lines of a host.
    std::string callbacks(const std::string& side) { return readAll(env_[side + "_ROOT"] + "/log/ectest.log"); }
    bool callbackSeen(const std::string& side, const std::string& line, int seconds) {
        return within(seconds, [&] { return has(callbacks(side), line); });
    }

    // Starts job `job` (destination first, as job control does).
    void startJob(uint32_t job) {
        char id[32];
        std::snprintf(id, sizeof id, "0000abcd-5f000000-%08x", job);
        id_ = id;
        const std::string name = "e2e" + std::to_string(job);
        const std::string prepared = dst_->ok("ectest\\RepDestPrepare \"" + id_ + "\" \"" + name + "\" \"" +
                                              env_["SRC_HOST"] + "\" \"C:/prot\" \"C:/replica\"", 30000);
        const std::string marker = "Destination prepared, journal root ";
        const size_t at = prepared.find(marker);
        ASSERT_NE(at, std::string::npos) << prepared;
        std::string journalRoot = prepared.substr(at + marker.size());
        journalRoot = journalRoot.substr(0, journalRoot.find('\n'));
        // Backslashes are escapes in the console's string constants.
        std::replace(journalRoot.begin(), journalRoot.end(), '\\', '/');
        const std::string started = src_->ok("ectest\\RepSourceStart \"" + id_ + "\" \"" + name + "\" \"" +
                                             env_["DST_HOST"] + "\" \"C:/prot\" \"C:/replica\" \"" + journalRoot + "\"",
                                             30000);
        ASSERT_TRUE(has(started, "Source started")) << started;
    }

    // The replica equals the source: names, types, sizes, bytes, modes.
    bool inStep(int seconds) {
        return within(seconds, [&] { return e2etree::differences(prot_, replica_).empty(); });
    }
    std::string differences() { return e2etree::differences(prot_, replica_); }

    std::string dir_, prot_, replica_, id_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<Console> src_, dst_;
};

void writeFile(const std::string& path, const std::string& bytes, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << path;
    ::close(fd);
}

TEST_F(Pair, StartDynamicChangesAndATargetCrash) {
    e2etree::seedRoad(prot_);
    startJob(1);
    ASSERT_TRUE(callbackSeen("DST", "SyncComplete 1-Dest", 120)) << callbacks("DST") << callbacks("SRC");
    ASSERT_TRUE(inStep(30)) << differences();

    const std::string p = prot_ + "/dyn";
    fs::create_directories(p + "/sub");
    using Step = std::pair<const char*, std::function<void()>>;
    const std::vector<Step> steps = {
        {"create and write", [&] { writeFile(p + "/a", std::string(5000, 'a')); }},
        {"append", [&] { writeFile(p + "/a", "tail", O_WRONLY | O_APPEND); }},
        {"overwrite in the middle",
         [&] {
             const int fd = ::open((p + "/a").c_str(), O_WRONLY);
             const std::string b(4096, 'm');
             ASSERT_EQ(::pwrite(fd, b.data(), b.size(), 400), 4096);
             ::close(fd);
         }},
        {"shorten", [&] { ASSERT_EQ(::truncate((p + "/a").c_str(), 1000), 0); }},
        {"lengthen", [&] { ASSERT_EQ(::truncate((p + "/a").c_str(), 70000), 0); }},
        {"rewrite with O_TRUNC", [&] { writeFile(p + "/a", "short"); }},
        {"20 MiB in 1 MiB pieces",
         [&] {
             const int fd = ::open((p + "/big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
             std::string piece(1 << 20, 0);
             for (int i = 0; i < 20; ++i) {
                 std::fill(piece.begin(), piece.end(), static_cast<char>('A' + i));
                 ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
             }
             ::close(fd);
         }},
        {"rename a file", [&] { fs::rename(p + "/a", p + "/b"); }},
        {"move to another folder", [&] { fs::rename(p + "/b", p + "/sub/b"); }},
        {"rename a folder with a file open for writing",
         [&] {
             const int fd = ::open((p + "/sub/open").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
             ASSERT_GE(fd, 0);
             fs::rename(p + "/sub", p + "/moved");
             ASSERT_EQ(::write(fd, "written after the rename", 24), 24);
             ::close(fd);
         }},
        {"delete a file", [&] { fs::remove(p + "/moved/b"); }},
        {"delete a folder tree", [&] { fs::remove_all(p + "/moved"); }},
        {"chmod", [&] { fs::permissions(p + "/big", fs::perms(0600)); }},
    };
    for (const Step& s : steps) {
        s.second();
        ASSERT_TRUE(inStep(30)) << s.first << "\n" << differences();
    }
    EXPECT_FALSE(has(src_->ok("ntds\\XMarkerSet \"e2e1\""), "Error"));
    EXPECT_TRUE(has(src_->ok("ntds\\OFTDump \"e2e1\""), "------- Done -------"));

    // The target dies while changes go on; a new job brings it into step.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        fs::create_directories(prot_ + "/outage");
        for (int i = 0; i < 500 && !stop; ++i)
            writeFile(prot_ + "/outage/f" + std::to_string(i % 50), "change " + std::to_string(i));
        std::string mib(1 << 20, 'z');
        const int fd = ::open((prot_ + "/outage/large").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (int i = 0; i < 50 && !stop; ++i) (void)!::write(fd, mib.data(), mib.size());
        ::close(fd);
    });
    ::kill(std::stoi(env_["DST_PID"]), SIGKILL);
    EXPECT_TRUE(callbackSeen("SRC", "TaskError 1-Src", 60)) << callbacks("SRC");
    writer.join();
    dst_.reset();
    const krtest::Shell restarted = krtest::shell(script() + " start-dst " + krtest::shellQuoted(dir_));
    ASSERT_EQ(restarted.status, 0) << restarted.out;
    env_ = readEnv(dir_ + "/pair.env");
    dst_ = console("DST");
    ASSERT_TRUE(dst_);
    src_->ok("ectest\\RepCancel \"" + id_ + "\" 1");
    startJob(2);
    ASSERT_TRUE(callbackSeen("DST", "SyncComplete 2-Dest", 180)) << callbacks("DST") << callbacks("SRC");
    ASSERT_TRUE(inStep(60)) << differences();

    src_->ok("ectest\\RepCancel \"" + id_ + "\" 1");
    dst_->ok("ectest\\RepCancel \"" + id_ + "\" 0");
    EXPECT_TRUE(within(30, [&] {
        for (const auto& e : fs::recursive_directory_iterator(dir_ + "/dst"))
            if (e.path().filename() == "$KRStagingArea$" && !fs::is_empty(e.path())) return false;
        const fs::path inbound = env_["DST_ROOT"] + "/journal/Inbound";
        return !fs::exists(inbound) || fs::is_empty(inbound);
    })) << "staging or inbound journal files are left on the target";
}

TEST_F(Pair, NoJobStartsWithoutTheCaptureDaemon) {
    ::kill(std::stoi(env_["JNL_PID"]), SIGTERM);
    ASSERT_TRUE(within(10, [&] { return ::kill(std::stoi(env_["JNL_PID"]), 0) != 0; }));
    const std::string out = src_->ok(
        "ectest\\RepSourceStart \"0000abcd-5f000000-00000009\" \"nojnl\" \"" + env_["DST_HOST"] +
            "\" \"C:/prot\" \"C:/replica\" \"C:/root/journal\"",
        30000);
    EXPECT_TRUE(has(out, "Error thrown: ")) << out;
    src_->ok("DECLARE f : __tmpmFindHandle");
    src_->ok("f = tm\\PolicyFindOpen 1");
    EXPECT_TRUE(has(src_->ok("tm\\PolicyFindFirst f"), "Unused return: 0x0 (0)"));
    src_->ok("tm\\PolicyFindClose f");
}

}  // namespace

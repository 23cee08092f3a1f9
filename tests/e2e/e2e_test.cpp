// The whole road between two servers (tests/e2e/pair.sh): a replication
// job started from the two consoles brings the replica into step, then
// every change made through the protected folder's mount reaches the
// replica; a target killed in the middle loses nothing once a new job has
// run; without the capture daemon no job starts; a journal damaged on the
// target's disk ends the target's play with an error.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/pair.h"
#include "tests/e2e/tree.h"
#include "tests/support/krbase_env.h"

namespace {

namespace fs = std::filesystem;
using e2e::within;
using krtest::has;

// Low water marks on the target's queue of received objects: the first
// job's few hundred objects pass the high one many times, so the source's
// object sends are paused and resumed on the road.
constexpr const char* kWaterMarks = "[Fast Object Transfer]\nHighWater=20\nLowWater=5\n";

class Pair : public ::testing::Test {
protected:
    void SetUp() override {
        pair_ = std::make_unique<e2e::Pair>(krtest::freshDir("e2e"));
        ::setenv("KR_PAIR_SETTINGS", kWaterMarks, 1);
        const krtest::Shell up = pair_->up();
        ::unsetenv("KR_PAIR_SETTINGS");
        if (up.status == 77) GTEST_SKIP() << up.out;
        ASSERT_EQ(up.status, 0) << up.out;
        prot_ = origin_ = pair_->env("PROT");
        replica_ = pair_->env("REPLICA");
        ASSERT_TRUE(pair_->consoles()) << "the consoles cannot be opened";
    }
    void TearDown() override {
        // E2E_KEEP=1 leaves the pair up and its folder in place to look at.
        if (!pair_ || std::getenv("E2E_KEEP")) return;
        const std::string dir = pair_->dir();
        pair_.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    void startJob(uint32_t job, const std::string& sourceRoot = "C:/prot") {
        const std::string said = pair_->startJob(job, sourceRoot);
        ASSERT_EQ(said, "");
    }
    // The road's tree, a first job started and the replica in step.
    void firstJobInStep() {
    e2etree::seedRoad(prot_);
    startJob(1);
    ASSERT_TRUE(callbackSeen("DST", "SyncComplete 1-Dest", 120)) << callbacks("DST") << callbacks("SRC");
    ASSERT_TRUE(inStep(30)) << differences();
    }
    std::string callbacks(const std::string& side) { return pair_->callbacks(side); }
    bool callbackSeen(const std::string& side, const std::string& line, int seconds) {
        return pair_->callbackSeen(side, line, seconds);
    }
    // The replica equals the job's source folder: names, types, sizes,
    // bytes, modes.
    bool inStep(int seconds) {
        return within(seconds, [&] { return e2etree::differences(origin_, replica_).empty(); });
    }
    std::string differences() { return e2etree::differences(origin_, replica_); }
    std::unique_ptr<krtest::ScreenWatch> watch(const std::string& side, const std::string& screen) {
        return pair_->watch(side, screen);
    }
    // The half's task has ended (the harness lists it with status -1).
    bool halfEnded(krtest::Console& console, const std::string& half) {
        return within(30, [&] {
            const std::string listed = console.ok("ectest\\RepList");
            const size_t at = listed.find(half);
            return at != std::string::npos && listed.find("status -1", at) < listed.find('\n', at);
        });
    }
    krtest::Console& src() { return *pair_->src; }
    krtest::Console& dst() { return *pair_->dst; }

    std::unique_ptr<e2e::Pair> pair_;
    std::string prot_, origin_, replica_;
};

void writeFile(const std::string& path, const std::string& bytes, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << path;
    ::close(fd);
}

TEST_F(Pair, StartAndDynamicChangesReachTheReplica) {
    ASSERT_NO_FATAL_FAILURE(firstJobInStep());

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
    EXPECT_FALSE(has(src().ok("ntds\\XMarkerSet \"e2e1\""), "Error"));
    EXPECT_TRUE(has(src().ok("ntds\\OFTDump \"e2e1\""), "------- Done -------"));

    // Both halves ended: nothing is left in staging or inbound on the target.
    src().ok("ectest\\RepCancel \"" + pair_->identity + "\" 1");
    dst().ok("ectest\\RepCancel \"" + pair_->identity + "\" 0");
    EXPECT_TRUE(within(30, [&] {
        for (const auto& e : fs::recursive_directory_iterator(pair_->dir() + "/dst"))
            if (e.path().filename() == "$KRStagingArea$" && !fs::is_empty(e.path())) return false;
        const fs::path inbound = pair_->env("DST_ROOT") + "/journal/Inbound";
        return !fs::exists(inbound) || fs::is_empty(inbound);
    })) << "staging or inbound journal files are left on the target";
}

// A target killed while changes go on is brought into step by a new job.
TEST_F(Pair, ATargetCrashIsCaughtUpByANewJob) {
    ASSERT_NO_FATAL_FAILURE(firstJobInStep());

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
    ::kill(std::stoi(pair_->env("DST_PID")), SIGKILL);
    EXPECT_TRUE(callbackSeen("SRC", "TaskError 1-Src", 60)) << callbacks("SRC");
    writer.join();
    const krtest::Shell restarted = pair_->restartTarget();
    ASSERT_EQ(restarted.status, 0) << restarted.out;
    pair_->dst = pair_->console("DST");
    ASSERT_TRUE(pair_->dst);
    // The lost partner's record went with the first job's source half's
    // session: the new job starts before that half is cancelled.
    const std::string firstJob = pair_->identity;
    startJob(2);
    ASSERT_TRUE(callbackSeen("DST", "SyncComplete 2-Dest", 60)) << callbacks("DST") << callbacks("SRC");
    ASSERT_TRUE(inStep(30)) << differences();
    src().ok("ectest\\RepCancel \"" + firstJob + "\" 1");
}

// A file and a folder moved into the job's folder from beside it (inside
// the mount, outside the policy): no journal entry ever carried their
// bytes, so they reach the replica whole, by the file-transfer protocol,
// and the rename is played once they are there. The job's folder lies
// below another one, which the synchronization must not send.
TEST_F(Pair, ARenameIntoThePolicyArrivesWhole) {
    origin_ = prot_ + "/in";
    fs::create_directories(origin_ + "/sub");
    fs::create_directories(prot_ + "/out");
    writeFile(origin_ + "/kept", "in the job from the start");
    startJob(1, "C:/prot/in");
    ASSERT_TRUE(callbackSeen("DST", "SyncComplete 1-Dest", 60)) << callbacks("DST") << callbacks("SRC");
    ASSERT_TRUE(inStep(30)) << differences();
    const auto sent = watch("SRC", "NT File Store Dynamic Support");
    const auto played = watch("DST", "NT File Store Dynamic Support");
    ASSERT_TRUE(sent && played);

    std::mt19937_64 random(11);
    std::string bytes(70000, 0);
    for (auto& c : bytes) c = static_cast<char>(random());
    writeFile(prot_ + "/out/file", bytes);
    fs::rename(prot_ + "/out/file", origin_ + "/sub/moved in");
    EXPECT_TRUE(inStep(30)) << differences();
    EXPECT_TRUE(sent->waitFor("Rename into policy: C:\\prot\\in\\sub\\moved in, fast object transfer complete", 5000))
        << sent->text();
    EXPECT_TRUE(played->waitFor("Rename into policy of: C:\\prot\\in\\sub\\moved in", 5000)) << played->text();
    // A folder moved in goes with its whole branch.
    fs::create_directories(prot_ + "/out/tree/deeper");
    writeFile(prot_ + "/out/tree/a", "a");
    writeFile(prot_ + "/out/tree/deeper/b", std::string(65537, 'b'));
    fs::rename(prot_ + "/out/tree", origin_ + "/tree");
    EXPECT_TRUE(inStep(30)) << differences();
}

TEST_F(Pair, NoJobStartsWithoutTheCaptureDaemon) {
    const int daemon = std::stoi(pair_->env("JNL_PID"));
    ::kill(daemon, SIGTERM);
    // Its stop unmounts the filter and ends its journals: seconds, more on
    // a machine busy with other builds.
    ASSERT_TRUE(within(60, [&] { return ::kill(daemon, 0) != 0; }));
    const std::string out = src().ok(
        "ectest\\RepSourceStart \"0000abcd-5f000000-00000009\" \"nojnl\" \"" + pair_->env("DST_HOST") +
            "\" \"C:/prot\" \"C:/replica\" \"C:/root/journal\"",
        30000);
    EXPECT_TRUE(has(out, "Error thrown: ")) << out;
    src().ok("DECLARE f : __tmpmFindHandle");
    src().ok("f = tm\\PolicyFindOpen 1");
    EXPECT_TRUE(has(src().ok("tm\\PolicyFindFirst f"), "Unused return: 0x0 (0)"));
    src().ok("tm\\PolicyFindClose f");
}

// A journal damaged on the target's disk before it is played: the play of
// the job's target half ends with 0x90281D08 on the task at once, instead
// of waiting for ever for the rest of an entry whose size is garbage. The
// source half hears of it from the target and ends, instead of sending on
// into a play that has stopped.
TEST_F(Pair, ADamagedInboundJournalEndsThePlayWithItsError) {
    writeFile(prot_ + "/seed", "in step before the damage");
    startJob(1);
    ASSERT_TRUE(callbackSeen("DST", "SyncComplete 1-Dest", 60)) << callbacks("DST") << callbacks("SRC");
    ASSERT_TRUE(inStep(30)) << differences();
    EXPECT_TRUE(has(dst().ok("jm\\ScriptJobPause"), "TESTScriptJobPause")) << callbacks("DST");
    // Where each inbound journal's entries end now; a new one's begin
    // after its header.
    const fs::path inbound = pair_->env("DST_ROOT") + "/journal/Inbound";
    auto entriesEnd = [](const fs::path& file) {
        const std::string bytes = e2e::readAll(file.string());
        uint64_t at = 0;
        while (at + 8 <= bytes.size()) {
            uint32_t size = 0;
            std::memcpy(&size, bytes.data() + at, 4);
            if (size < 8 || at + size > bytes.size()) break;
            at += (size + 7) & ~7u;
        }
        return at;
    };
    std::map<fs::path, uint64_t> before;
    for (const auto& e : fs::directory_iterator(inbound)) before[e.path()] = entriesEnd(e.path());
    writeFile(prot_ + "/damaged", std::string(20000, 'd'));
    fs::path journal;
    uint64_t from = 0;
    ASSERT_TRUE(within(30, [&] {
        for (const auto& e : fs::directory_iterator(inbound)) {
            const auto it = before.find(e.path());
            const uint64_t start = it == before.end() ? 568 : it->second;
            if (entriesEnd(e.path()) >= start + 20000) {
                journal = e.path();
                from = start;
                return true;
            }
        }
        return false;
    })) << "the change never reached an inbound journal";
    const std::string garbage(512, '\xFF');
    const int fd = ::open(journal.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), static_cast<off_t>(from)), 512);
    ::close(fd);
    EXPECT_TRUE(has(dst().ok("jm\\ScriptJobResume"), "TESTScriptJobResume"));
    EXPECT_TRUE(callbackSeen("DST", "TaskError 1-Dest 0x90281d08", 5)) << callbacks("DST");
    EXPECT_TRUE(callbackSeen("SRC", "TaskError 1-Src 0x90281d08 (the other half's)", 30)) << callbacks("SRC");
    EXPECT_TRUE(halfEnded(src(), "1-Src")) << src().ok("ectest\\RepList");
}

// The source half failing (its journal writer killed under the job): the
// target half hears of the source's error and ends, instead of waiting for
// journals that no longer come.
TEST_F(Pair, ASourceHalfThatFailsEndsTheTargetHalf) {
    writeFile(prot_ + "/seed", "in step before the failure");
    startJob(1);
    ASSERT_TRUE(callbackSeen("DST", "SyncComplete 1-Dest", 60)) << callbacks("DST") << callbacks("SRC");
    ::kill(std::stoi(pair_->env("JNL_PID")), SIGKILL);
    EXPECT_TRUE(callbackSeen("SRC", "TaskError 1-Src 0x9027192a", 10)) << callbacks("SRC");
    EXPECT_TRUE(callbackSeen("DST", "TaskError 1-Dest 0x9027192a (the other half's)", 30)) << callbacks("DST");
    EXPECT_TRUE(halfEnded(dst(), "1-Dest")) << dst().ok("ectest\\RepList");
}

// The source registers with the target, which holds a platform pair for
// it: the pair is Up with the source's address.
TEST_F(Pair, TheSourceRegistersWithItsPlatformPair) {
    const std::string source = pair_->env("SRC_HOST"), target = pair_->env("DST_HOST");
    dst().ok("DECLARE p : VOIDP");
    dst().ok("p = cp\\MALLOC 400");
    const std::string made = dst().ok("ps\\PPCreate \"" + source + "\" p");
    ASSERT_FALSE(has(made, "Error")) << made;
    src().ok("im\\TSAdd \"" + target + "\"");
    std::string listed;
    EXPECT_TRUE(within(40, [&] {
        listed = dst().ok("ps\\PPDisplayAll");
        return has(listed, "name='" + source + "', state=Up");
    }, 500)) << listed;
    const std::string registered = src().ok("im\\RegisterListDisplay");
    EXPECT_TRUE(has(registered, "'" + target + "' csHandle=")) << registered;
}

// A policy of a folder below the protected one, a sub-folder left out, run
// now: the folder's files reach the replica but for the excluded ones and
// nothing beside the folder is sent; unscheduling the policy cancels its
// job, and no half or task is left on either server.
TEST_F(Pair, APolicysRulesChooseWhatIsSentAndItsUnschedCancelsTheJob) {
    origin_ = prot_ + "/in";
    replica_ += "/prot/in";
    fs::create_directories(origin_ + "/sub");
    fs::create_directories(origin_ + "/skip");
    fs::create_directories(prot_ + "/out");
    writeFile(origin_ + "/a", std::string(70000, 'a'));
    writeFile(origin_ + "/sub/b", "b");
    writeFile(origin_ + "/skip/c", "left out");
    writeFile(prot_ + "/out/d", "beside the policy");
    const auto sent = watch("SRC", "Execution Control - Job Control");
    ASSERT_TRUE(sent);
    std::string said;
    const uint32_t policy = pair_->protect("--folder in --exclude skip --schedule off", &said);
    ASSERT_NE(policy, 0u) << said;
    pair_->runNow(policy);
    EXPECT_TRUE(sent->waitFor("dest synch complete event set", 90000)) << sent->text();
    writeFile(origin_ + "/sub/later", "after the synchronization");
    writeFile(origin_ + "/skip/later", "left out too");
    EXPECT_TRUE(within(30, [&] { return fs::exists(replica_ + "/sub/later"); }));
    EXPECT_FALSE(fs::exists(replica_ + "/skip/c"));
    EXPECT_FALSE(fs::exists(replica_ + "/skip/later"));
    EXPECT_FALSE(fs::exists(pair_->env("REPLICA") + "/prot/out"));
    std::istringstream lines(differences());
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(has(line, "skip")) << line;

    pair_->unsched(policy);
    for (krtest::Console* c : {&src(), &dst()})
        EXPECT_TRUE(within(30, [&] { return has(c->ok("ec\\ecjcDumpAJDList"), "AJDList is empty."); }, 500));
    src().ok("DECLARE f : __tmpmFindHandle");
    src().ok("f = tm\\PolicyFindOpen 1");
    EXPECT_TRUE(has(src().ok("tm\\PolicyFindFirst f"), "Unused return: 0x0 (0)"));
    src().ok("tm\\PolicyFindClose f");
}

// An administrator's console of the target protects the source's folder
// through the management procedures (pair.sh protect: the command-line
// client in the target's host): the new pair reaches the console as event
// 8 and the policy lists with its rule set. Its job, run now through the
// management program, is followed by an administrator's session: the new
// job (event 2), its running statuses (event 7) while the source's files
// reach the replica, its play paused on the target (event 3), and its
// cancel through the session (event 4).
TEST_F(Pair, AConsoleProtectsTheSourcesFolderAndFollowsItsJob) {
    replica_ += "/prot";
    writeFile(prot_ + "/before", "in the folder before the job");
    std::string said;
    const uint32_t policy = pair_->protect("--schedule off", &said);
    ASSERT_NE(policy, 0u) << said;
    for (const char* part : {"ppcreate 0x00000000 id ", "await 8 seen", "schedcreate 0x00000000 id ",
                             "schedmodify 0x00000000", "policycreate 0x00000000 id ", "policyenum 0x00000000 count 1\npolicy "})
        EXPECT_TRUE(has(said, part)) << part << "\n" << said;
    EXPECT_TRUE(std::regex_search(said, std::regex("ruleslookup 0x00000000 id [1-9][0-9]* bytes [1-9]"))) << said;

    const std::string dir = pair_->dir();
    auto file = [&](const char* name) { return krtest::shellQuoted(dir + "/" + name); };
    auto session = std::async(std::launch::async, [&] {
        return pair_->admin("dst", "jobnotify 1 runnow " + std::to_string(policy) +
                                       " await 2 jobenum active statusnotify job 1 await 7 mark " + file("running") +
                                       " wait " + file("pausing") + " await 3 mark " + file("paused") + " wait " +
                                       file("resumed") + " jobcancel job await 4");
    });
    auto until = [&](const char* name) { return within(150, [&] { return fs::exists(dir + "/" + name); }); };
    bool followed = until("running");
    if (followed) {
        EXPECT_TRUE(inStep(60)) << differences();
        writeFile(prot_ + "/during", "written while the job runs");
        EXPECT_TRUE(inStep(30)) << differences();
        dst().ok("jm\\ScriptJobPause");
    }
    std::ofstream(dir + "/pausing") << "go";
    followed = followed && until("paused");
    dst().ok("jm\\ScriptJobResume");
    std::ofstream(dir + "/resumed") << "go";
    const krtest::Shell r = session.get();
    ASSERT_TRUE(followed) << r.out;
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* part : {"runnow 0x00000000", "await 2 seen", "statusnotify 0x00000000", "await 7 seen",
                             "await 3 seen", "jobcancel 0x00000000", "await 4 seen"})
        EXPECT_TRUE(has(r.out, part)) << part << "\n" << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\njob [0-9a-f]+-[0-9a-f]+-[0-9a-f]+-0 state [0-9]+ type 2 name protect")))
        << r.out;
}

}  // namespace

// ctest's skip status when no test could run here (no root, namespaces or
// FUSE device).
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    const ::testing::UnitTest& all = *::testing::UnitTest::GetInstance();
    if (failed == 0 && all.skipped_test_count() > 0 && all.successful_test_count() == 0) return 77;
    return failed;
}

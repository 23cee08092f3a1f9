// The whole road between two servers (tests/e2e/pair.sh): the source's
// folder protected by a policy of the target, whose job, started by its
// schedule or run now, brings the replica into step, then carries every
// change made through the protected folder's mount; a target killed in
// the middle loses nothing once the policy has run again; without the
// capture daemon no job starts; a journal damaged on the target's disk
// ends the target's play with an error.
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

#include "tests/e2e/pairtest.h"
#include "tests/e2e/tapepair.h"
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

class Pair : public e2e::PairTest {
protected:
    // Settings both services add to their own, and the target's tape
    // library (none by default).
    virtual std::string settings() { return kWaterMarks; }
    virtual std::string library() { return ""; }
    void SetUp() override {
        pairUp("e2e", settings(), library());
        if (!pairIsUp()) return;
        origin_ = prot_;
        replica_ = pair_->env("REPLICA") + "/prot";
        ASSERT_NO_FATAL_FAILURE(jobsWatch("SRC"));
        ASSERT_NO_FATAL_FAILURE(jobsWatch("DST"));
    }

    // The source's folder protected by a policy of the target (pair.sh
    // protect `options`), its job started by the schedule or, with the
    // schedule off, run now; returns once the source has heard that the
    // target's synchronization is complete and the replica is in step.
    void protectedInStep(const std::string& options = "") {
        policy_ = pair_->protect(options, &protected_);
        ASSERT_NE(policy_, 0u) << protected_;
        if (has(options, "--schedule off")) pair_->runNow(policy_);
        ASSERT_TRUE(jobs_["SRC"]->waitFor("dest synch complete event set", 120000)) << screens();
        ASSERT_TRUE(inStep(30)) << differences();
    }
    // The job-control screens of both services since the test began.
    std::string screens() override {
        std::string both;
        for (auto& [side, w] : jobs_) both += "--- " + side + " job control:\n" + (w ? w->text() : "(none)") + "\n";
        return both;
    }
    // The job-control screen of a side, watched from now on.
    void jobsWatch(const std::string& side) {
        jobs_[side] = watch(side, "Execution Control - Job Control");
        ASSERT_TRUE(jobs_[side]) << "the job-control screen of " << side << " cannot be watched";
    }
    // No task of pair 1 (the source's own) left in the task manager.
    bool noTask() {
        src().ok("DECLARE f : __tmpmFindHandle");
        src().ok("f = tm\\PolicyFindOpen 1");
        const bool none = has(src().ok("tm\\PolicyFindFirst f"), "Unused return: 0x0 (0)");
        src().ok("tm\\PolicyFindClose f");
        return none;
    }
    std::string eventLog(const std::string& side) { return e2e::readAll(pair_->env(side + "_ROOT") + "/log/EventLog.log"); }
    // The replica equals the job's source folder: names, types, sizes,
    // bytes, modes.
    bool inStep(int seconds) {
        return within(seconds, [&] { return e2etree::differences(origin_, replica_).empty(); });
    }
    std::string differences() { return e2etree::differences(origin_, replica_); }
    std::unique_ptr<krtest::ScreenWatch> watch(const std::string& side, const std::string& screen) {
        return pair_->watch(side, screen);
    }
    krtest::Console& src() { return *pair_->src; }
    krtest::Console& dst() { return *pair_->dst; }

    // The source's C: maps to the target's C:\\replica, so C:\\prot lands
    // in REPLICA/prot (prot_ is the source's folder).
    std::string origin_, replica_;
    std::map<std::string, std::unique_ptr<krtest::ScreenWatch>> jobs_;
    uint32_t policy_ = 0;
    std::string protected_;  // what pair.sh protect printed
};

void writeFile(const std::string& path, const std::string& bytes, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << path;
    ::close(fd);
}

// The schedule alone starts the policy's dynamic job; once the replica is
// in step every change of the road reaches it, and unscheduling the policy
// cancels the job.
TEST_F(Pair, StartAndDynamicChangesReachTheReplica) {
    e2etree::seedRoad(prot_);
    ASSERT_NO_FATAL_FAILURE(protectedInStep());
    // The halves: "<n>-Src protect - Type:2 State:2" (Running; 11 once
    // synchronized) on the source, its -Dest half on the target.
    const std::string srcHalves = activeJobs(src()), dstHalves = activeJobs(dst());
    EXPECT_TRUE(std::regex_search(srcHalves, std::regex("-Src\\s+protect\\s+- Type:2\\s+State:(2|11)\\s")))
        << srcHalves;
    EXPECT_TRUE(std::regex_search(dstHalves, std::regex("-Dest\\s+protect\\s+- Type:2\\s"))) << dstHalves;
    // The job's start is an alert: its event (0x40000400) in the source's
    // event log.
    EXPECT_TRUE(within(30, [&] { return has(eventLog("SRC"), "\t0x40000400\tThe job protect started"); }))
        << eventLog("SRC");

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
    EXPECT_FALSE(has(src().ok("ntds\\XMarkerSet \"protect\""), "Error"));
    EXPECT_TRUE(has(src().ok("ntds\\OFTDump \"protect\""), "------- Done -------"));

    // Both halves ended: nothing is left in staging or inbound on the target.
    pair_->unsched(policy_);
    EXPECT_TRUE(noActiveJob(src())) << activeJobs(src());
    EXPECT_TRUE(noActiveJob(dst())) << activeJobs(dst());
    EXPECT_TRUE(noTask());
    EXPECT_TRUE(within(30, [&] {
        for (const auto& e : fs::recursive_directory_iterator(pair_->dir() + "/dst"))
            if (e.path().filename() == "$KRStagingArea$" && !fs::is_empty(e.path())) return false;
        const fs::path inbound = pair_->env("DST_ROOT") + "/journal/Inbound";
        return !fs::exists(inbound) || fs::is_empty(inbound);
    })) << "staging or inbound journal files are left on the target";
}

// A target killed while changes go on: the source half ends Disconnected
// with its partner lost, and once the target is back a new run of the
// policy brings the replica into step.
TEST_F(Pair, ATargetCrashIsCaughtUpByANewJob) {
    ASSERT_NO_FATAL_FAILURE(protectedInStep("--schedule off"));

    // The record database commits at most once a minute, and a crash undoes
    // what came after its last commit: the pair and policy made a moment ago
    // are saved first, as a protection of the datasets does.
    dst().ok("ds\\Protect 1", 60000);
    dst().ok("ds\\Protect 0");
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
    EXPECT_TRUE(jobs_["SRC"]->waitFor("Partner disconnect notify", 60000)) << screens();
    // The partner's loss is an alert: its event (0xC0000403).
    EXPECT_TRUE(within(30, [&] { return has(eventLog("SRC"), "\t0xC0000403\tThe job protect lost its partner"); }))
        << eventLog("SRC");
    writer.join();
    const krtest::Shell restarted = pair_->restartTarget();
    ASSERT_EQ(restarted.status, 0) << restarted.out;
    pair_->dst = pair_->console("DST");
    ASSERT_TRUE(pair_->dst);
    ASSERT_NO_FATAL_FAILURE(jobsWatch("DST"));
    ASSERT_TRUE(noActiveJob(src())) << activeJobs(src());
    const size_t synchronized = jobs_["SRC"]->count("dest synch complete event set");
    // The source registers again by itself: the pair comes Up.
    std::string pairs;
    EXPECT_TRUE(within(60, [&] {
        pairs = dst().ok("ps\\PPDisplayAll");
        return has(pairs, "name='" + pair_->env("SRC_HOST") + "', state=Up");
    }, 500)) << pairs;
    pair_->runNow(policy_);
    ASSERT_TRUE(within(120, [&] { return jobs_["SRC"]->count("dest synch complete event set") > synchronized; }, 500))
        << screens();
    ASSERT_TRUE(inStep(30)) << differences();
}

// The source's service killed: the target sets its pair Down and
// unschedules the policy; started again, the source registers by itself,
// the pair comes Up and the policy's job runs again.
TEST_F(Pair, AKilledSourceTakesItsPairDownUntilItStartsAgain) {
    writeFile(prot_ + "/seed", "in step before the source is killed");
    ASSERT_NO_FATAL_FAILURE(protectedInStep());
    const auto jspm = watch("DST", "JSPM");
    ASSERT_TRUE(jspm);
    // The registration and the policy saved first (see the target's crash).
    for (krtest::Console* c : {&src(), &dst()}) {
        c->ok("ds\\Protect 1", 60000);
        c->ok("ds\\Protect 0");
    }
    const std::string source = "name='" + pair_->env("SRC_HOST") + "', state=";
    ::kill(std::stoi(pair_->env("SRC_PID")), SIGKILL);
    std::string pairs;
    EXPECT_TRUE(within(60, [&] { return has(pairs = dst().ok("ps\\PPDisplayAll"), source + "Down"); }, 500)) << pairs;
    EXPECT_TRUE(jspm->waitFor("Entering jspmPolicyUnsched for PolicyId=" + std::to_string(policy_), 30000))
        << jspm->text();
    EXPECT_TRUE(noActiveJob(dst())) << activeJobs(dst());
    // The target's half lost its partner: the alert's event there too.
    EXPECT_TRUE(within(30, [&] { return has(eventLog("DST"), "\t0xC0000403\tThe job protect lost its partner"); }))
        << eventLog("DST");

    const size_t scheduled = jspm->count("Scheduled Policy 'protect'");
    const krtest::Shell restarted = pair_->restartSource();
    ASSERT_EQ(restarted.status, 0) << restarted.out;
    pair_->src = pair_->console("SRC");
    ASSERT_TRUE(pair_->src);
    ASSERT_NO_FATAL_FAILURE(jobsWatch("SRC"));
    EXPECT_TRUE(within(60, [&] { return has(pairs = dst().ok("ps\\PPDisplayAll"), source + "Up"); }, 500)) << pairs;
    EXPECT_TRUE(within(60, [&] { return jspm->count("Scheduled Policy 'protect'") > scheduled; }, 500)) << jspm->text();
    EXPECT_TRUE(jobs_["SRC"]->waitFor("dest synch complete event set", 120000)) << screens();
    writeFile(prot_ + "/after", "written once the source is back");
    EXPECT_TRUE(inStep(30)) << differences();
}

// The source's network link cut in the middle of the first
// synchronization: while it is still down each half tells that it lost
// its partner, in the job's status (the target, which keeps no job log,
// in its own) and as the alert of its event log; once the link is back
// the pair comes Up again and the schedule's job brings the replica into
// step, with what was written during the cut.
TEST_F(Pair, ACutLinkIsToldOnBothSidesAndTheReplicaCatchesUpOnceItIsBack) {
    e2etree::seedUniform(prot_ + "/many", 3000, 5);
    std::mt19937_64 random(9);
    for (const char* name : {"large 1", "large 2"}) e2etree::put(prot_ + "/" + name, 64 << 20, random);
    // Run now, for the cut to come while the first synchronization runs;
    // the schedule is turned on during the cut.
    policy_ = pair_->protect("--schedule off", &protected_);
    ASSERT_NE(policy_, 0u) << protected_;
    std::smatch schedule;
    ASSERT_TRUE(std::regex_search(protected_, schedule, std::regex("schedcreate 0x00000000 id ([0-9]+)")))
        << protected_;
    pair_->runNow(policy_);
    ASSERT_TRUE(jobs_["SRC"]->waitFor("rep: job start - ", 60000)) << screens();

    const std::string link = "ip -n " + pair_->env("SRC_NS") + " link set eth0 ";
    struct LinkBack {
        std::string up;
        ~LinkBack() { krtest::shell(up); }
    } back{link + "up"};
    ASSERT_EQ(krtest::shell(link + "down").status, 0);
    writeFile(prot_ + "/during the cut", "written while the link was down");
    for (const char* side : {"SRC", "DST"}) {
        EXPECT_TRUE(jobs_[side]->waitFor("Partner disconnect notify", 60000)) << side << "\n" << screens();
        EXPECT_TRUE(within(30, [&] { return has(eventLog(side), "\t0xC0000403\tThe job protect lost its partner"); }))
            << side << "\n" << eventLog(side);
    }
    const std::string history = pair_->admin("src", "jobenum history").out;
    std::smatch job;
    ASSERT_TRUE(std::regex_search(history, job, std::regex("job ([0-9a-f]+-[0-9a-f]+-[0-9a-f]+-1) state 14 Disconnected type 2 Dynamic started [^\n]* name protect")))
        << history;
    EXPECT_TRUE(has(pair_->admin("src", "statuscodes " + job[1].str()).out, "status 0x9024212F"));
    EXPECT_TRUE(has(pair_->admin("dst", "statuscodes 0-0-0-0").out, "status 0x9024212F"));
    const krtest::Shell on = pair_->admin("dst", "schedmodify " + schedule[1].str() + " on");
    ASSERT_TRUE(has(on.out, "schedmodify 0x00000000")) << on.out;
    ASSERT_EQ(krtest::shell(link + "up").status, 0);

    std::string pairs;
    EXPECT_TRUE(within(120, [&] {
        return has(pairs = dst().ok("ps\\PPDisplayAll"), "name='" + pair_->env("SRC_HOST") + "', state=Up");
    }, 500)) << pairs;
    EXPECT_TRUE(inStep(120)) << differences() << screens();
}

// The policy's schedule turned off expires its job at once: files written
// then stay on the source until the policy is run now, whose job brings
// them; disabling the policy cancels that job.
TEST_F(Pair, AScheduleTurnedOffExpiresTheJobAndDisablingCancelsIt) {
    writeFile(prot_ + "/seed", "in step before the schedule is off");
    ASSERT_NO_FATAL_FAILURE(protectedInStep());
    std::smatch made;
    ASSERT_TRUE(std::regex_search(protected_, made, std::regex("schedcreate 0x00000000 id ([0-9]+)"))) << protected_;
    const auto jspm = watch("DST", "JSPM");
    ASSERT_TRUE(jspm);
    const krtest::Shell off = pair_->admin("dst", "schedmodify " + made[1].str() + " off");
    ASSERT_TRUE(has(off.out, "schedmodify 0x00000000")) << off.out;
    EXPECT_TRUE(jspm->waitFor("Expiring: Job 'protect'", 10000)) << jspm->text();
    EXPECT_TRUE(noActiveJob(src())) << activeJobs(src()) << screens();
    EXPECT_TRUE(noActiveJob(dst())) << activeJobs(dst());
    writeFile(prot_ + "/while off", "written while no job runs");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_FALSE(fs::exists(replica_ + "/while off"));

    const size_t synchronized = jobs_["SRC"]->count("dest synch complete event set");
    pair_->runNow(policy_);
    EXPECT_TRUE(within(120, [&] { return jobs_["SRC"]->count("dest synch complete event set") > synchronized; }, 500))
        << screens();
    EXPECT_TRUE(inStep(30)) << differences();
    const std::string running = activeJobs(src());
    EXPECT_TRUE(has(running, "-Src")) << running << screens();
    const krtest::Shell disabled = pair_->admin("dst", "policyenable " + std::to_string(policy_) + " 0");
    ASSERT_TRUE(has(disabled.out, "policyenable 0x00000000")) << disabled.out;
    EXPECT_TRUE(noActiveJob(src())) << activeJobs(src()) << screens();
    EXPECT_TRUE(noActiveJob(dst())) << activeJobs(dst());
    EXPECT_TRUE(noTask());
}

// A file and a folder moved into the job's folder from beside it (inside
// the mount, outside the policy): no journal entry ever carried their
// bytes, so they reach the replica whole, by the file-transfer protocol,
// and the rename is played once they are there. The job's folder lies
// below another one, which the synchronization must not send.
TEST_F(Pair, ARenameIntoThePolicyArrivesWhole) {
    origin_ = prot_ + "/in";
    replica_ += "/in";
    fs::create_directories(origin_ + "/sub");
    fs::create_directories(prot_ + "/out");
    writeFile(origin_ + "/kept", "in the job from the start");
    ASSERT_NO_FATAL_FAILURE(protectedInStep("--folder in --schedule off"));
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
    EXPECT_FALSE(fs::exists(pair_->env("REPLICA") + "/prot/out"));
}

// Without the capture daemon the policy's job cannot start on the source:
// no half of it stays there, and no task is left behind.
TEST_F(Pair, NoJobStartsWithoutTheCaptureDaemon) {
    std::string said;
    policy_ = pair_->protect("--schedule off", &said);
    ASSERT_NE(policy_, 0u) << said;
    const int daemon = std::stoi(pair_->env("JNL_PID"));
    ::kill(daemon, SIGTERM);
    // Its stop unmounts the filter and ends its journals: seconds, more on
    // a machine busy with other builds.
    ASSERT_TRUE(within(60, [&] { return ::kill(daemon, 0) != 0; }));
    pair_->runNow(policy_);
    EXPECT_TRUE(jobs_["SRC"]->waitFor("__ecjcJobStart ERROR", 60000)) << screens();
    EXPECT_TRUE(noActiveJob(src())) << activeJobs(src());
    EXPECT_TRUE(noTask());
}

// A journal damaged on the target's disk before it is played: the play of
// the job's target half ends with its error at once, instead of waiting for
// ever for the rest of an entry whose size is garbage, and the job's error
// policy restarts both halves, whose new synchronization brings the change
// the damaged journal held.
TEST_F(Pair, ADamagedInboundJournalEndsThePlayAndRestartsTheJob) {
    writeFile(prot_ + "/seed", "in step before the damage");
    ASSERT_NO_FATAL_FAILURE(protectedInStep("--schedule off"));
    EXPECT_TRUE(has(dst().ok("jm\\ScriptJobPause"), "TESTScriptJobPause"));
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
    EXPECT_TRUE(jobs_["DST"]->waitFor("holds an entry of type 4294967295 that is malformed", 30000)) << screens();
    EXPECT_TRUE(has(jobs_["DST"]->text(), "-Dest - Type='Restart': The journal ")) << screens();
    EXPECT_TRUE(jobs_["SRC"]->waitFor("Job restarted due to error successfully", 60000)) << screens();
    EXPECT_TRUE(within(120, [&] { return jobs_["SRC"]->count("dest synch complete event set") >= 2; }, 500))
        << screens();
    EXPECT_TRUE(inStep(30)) << differences();
    pair_->unsched(policy_);
    EXPECT_TRUE(noActiveJob(src())) << activeJobs(src());
    EXPECT_TRUE(noActiveJob(dst())) << activeJobs(dst());
}

// The source half failing (its journal writer killed under the job): its
// error restart cannot start it again, so the job ends on both servers,
// the target half hearing of it instead of waiting for journals that no
// longer come, and the failure is in the source's event log.
TEST_F(Pair, ASourceHalfThatFailsEndsTheTargetHalf) {
    writeFile(prot_ + "/seed", "in step before the failure");
    ASSERT_NO_FATAL_FAILURE(protectedInStep("--schedule off"));
    ::kill(std::stoi(pair_->env("JNL_PID")), SIGKILL);
    EXPECT_TRUE(jobs_["SRC"]->waitFor(
        "-Src - Type='Restart': The journal writer cannot write the journals of the policy protect", 30000))
        << screens();
    EXPECT_TRUE(jobs_["SRC"]->waitFor("__ecjcJobSrcRestart ERROR", 30000)) << screens();
    EXPECT_TRUE(noActiveJob(src())) << activeJobs(src()) << screens();
    EXPECT_TRUE(noActiveJob(dst())) << activeJobs(dst()) << screens();
    EXPECT_TRUE(noTask());
    EXPECT_TRUE(within(30, [&] {
        return has(eventLog("SRC"), "\t0xC0000402\tThe job protect failed or was cancelled : The job protect could not be "
                                    "restarted");
    })) << eventLog("SRC");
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
    replica_ += "/in";
    fs::create_directories(origin_ + "/sub");
    fs::create_directories(origin_ + "/skip");
    fs::create_directories(prot_ + "/out");
    writeFile(origin_ + "/a", std::string(70000, 'a'));
    writeFile(origin_ + "/sub/b", "b");
    writeFile(origin_ + "/skip/c", "left out");
    writeFile(prot_ + "/out/d", "beside the policy");
    std::string said;
    const uint32_t policy = pair_->protect("--folder in --exclude skip --schedule off", &said);
    ASSERT_NE(policy, 0u) << said;
    pair_->runNow(policy);
    EXPECT_TRUE(jobs_["SRC"]->waitFor("dest synch complete event set", 90000)) << screens();
    writeFile(origin_ + "/sub/later", "after the synchronization");
    writeFile(origin_ + "/skip/later", "left out too");
    EXPECT_TRUE(within(30, [&] { return fs::exists(replica_ + "/sub/later"); }));
    EXPECT_FALSE(fs::exists(replica_ + "/skip/c"));
    EXPECT_FALSE(fs::exists(replica_ + "/skip/later"));
    EXPECT_FALSE(fs::exists(pair_->env("REPLICA") + "/prot/out"));
    std::istringstream lines(differences());
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(has(line, "skip")) << line;

    pair_->unsched(policy);
    EXPECT_TRUE(noActiveJob(src())) << activeJobs(src());
    EXPECT_TRUE(noActiveJob(dst())) << activeJobs(dst());
    EXPECT_TRUE(noTask());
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
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\njob [0-9a-f]+-[0-9a-f]+-[0-9a-f]+-0 state [0-9]+ [A-Za-z]+ type 2 Dynamic started [^\n]* name protect")))
        << r.out;
}

// A registry policy of the target (mapping entry 26 to C:\regreplica),
// run now, sends the source's registry hives there and its job completes
// on both halves; one with an interval counts down to its next pass.
TEST_F(Pair, ARegistryPolicySendsTheHivesToTheTargetsRegistryFolder) {
    std::string said;
    policy_ = pair_->protect("--type registry --schedule off", &said);
    ASSERT_NE(policy_, 0u) << said;
    pair_->runNow(policy_);
    EXPECT_TRUE(jobs_["SRC"]->waitFor("regp: Job has completed", 120000)) << screens();
    EXPECT_TRUE(jobs_["DST"]->waitFor("regp: Job has completed", 30000)) << screens();
    const std::string hives = pair_->dir() + "/dst/regreplica";
    size_t files = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(hives, ec))
        files += e.is_regular_file() && e.file_size() > 0;
    EXPECT_GT(files, 0u) << hives;
    EXPECT_TRUE(has(eventLog("SRC"), "The job protect completed")) << eventLog("SRC");
    EXPECT_TRUE(noActiveJob(src())) << activeJobs(src());
    EXPECT_TRUE(noActiveJob(dst())) << activeJobs(dst());
}

TEST_F(Pair, ARegistryPolicyWithAnIntervalCountsDownToItsNextPass) {
    std::string said;
    policy_ = pair_->protect("--type registry:5 --schedule off", &said);
    ASSERT_NE(policy_, 0u) << said;
    pair_->runNow(policy_);
    EXPECT_TRUE(within(120, [&] { return has(src().ok("ecsm\\StatusDump"), "repeats its scan in"); }, 500))
        << screens();
    pair_->unsched(policy_);
}

// The restore road's first part, what the Holdfast store's disk cache
// holds: the source's folder protected into the target's Holdfast store,
// a file overwritten on the source once the store is in step (an open
// with O_TRUNC, whose object starts a fresh cache file); then restores of
// the folder as the store has it now, started as an administrator does
// (KRtiJobRun through the management program): into another folder
// (RedirectionPath) it brings the folder back as it is; into the folder's
// own path, while it is unchanged, it changes nothing there. The
// restore's source half, on the target, records its end with the counts
// (0x90242174).
class RestorePair : public Pair {
protected:
    // Some file of the target's disk cache holds exactly `bytes`.
    bool cached(const std::string& bytes) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(pair_->env("DST_ROOT") + "/cache", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file() && e2e::readAll(it->path().string()) == bytes) return true;
        return false;
    }
};

TEST_F(RestorePair, ARestoreBringsTheStoresTreeElsewhereAndLeavesAnUnchangedFolderAlone) {
    writeFile(prot_ + "/changed", "as it was");
    ASSERT_EQ(::mkdir((prot_ + "/sub").c_str(), 0755), 0);
    writeFile(prot_ + "/sub/kept", "kept as it is");
    writeFile(prot_ + "/empty", "");
    std::string said;
    policy_ = pair_->protect("--store holdfast --schedule off", &said);
    ASSERT_NE(policy_, 0u) << said;
    pair_->runNow(policy_);
    ASSERT_TRUE(jobs_["SRC"]->waitFor("dest synch complete event set", 120000)) << screens();
    writeFile(prot_ + "/changed", "changed since");
    ASSERT_TRUE(within(60, [&] { return cached("changed since"); }, 500)) << screens();
    pair_->unsched(policy_);
    ASSERT_TRUE(noActiveJob(src(), 60)) << activeJobs(src()) << screens();
    // The replication ran to its end without an error restarting it.
    EXPECT_FALSE(has(screens(), "repError")) << screens();

    // The restore's receiving side is the source's NT store.
    const auto received = watch("SRC", "NT File Store Dynamic Support");
    ASSERT_TRUE(received);
    ASSERT_NO_FATAL_FAILURE(restored("elsewhere", "latest", "C:\\elsewhere", "0x10"));
    const std::string top = pair_->dir() + "/src/elsewhere/prot";
    EXPECT_EQ(e2etree::differences(prot_, top), "") << received->text() << screens();
    EXPECT_EQ(e2e::readAll(top + "/changed"), "changed since");

    struct stat before {};
    ASSERT_EQ(::stat((prot_ + "/sub/kept").c_str(), &before), 0);
    ASSERT_NO_FATAL_FAILURE(restored("inplace", "latest", "-"));
    struct stat after {};
    ASSERT_EQ(::stat((prot_ + "/sub/kept").c_str(), &after), 0);
    EXPECT_EQ(e2e::readAll(prot_ + "/sub/kept"), "kept as it is");
    EXPECT_EQ(e2e::readAll(prot_ + "/changed"), "changed since");
    // The store keeps times in 100 ns steps.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec / 100, before.st_mtim.tv_nsec / 100);
    EXPECT_EQ(after.st_mode, before.st_mode);

    const std::string codes = restoreStatusCodes("inplace");
    EXPECT_TRUE(has(codes, "status 0x90242174")) << codes;
}

// The restore road's second part, what only tape keeps: the target has a
// tape library, so that the instances the store commits reach tape (an
// overwrite on the source purges the older data from the disk cache, and
// older instances are in the catalog only once tape has them). A file
// deleted and a file changed on the source, a restore of the folder as
// it stood before brings both back, from tape: into another folder, then
// where they were. The restore's source half records its end with the
// counts of folders and files restored.
class TapeRestorePair : public RestorePair {
protected:
    std::string settings() override { return std::string(kWaterMarks) + e2e::kTapeSettings; }
    std::string library() override { return e2e::tapeLibrary(); }
};

TEST_F(TapeRestorePair, ARestoreAtAPastTimeBringsBackWhatWasDeletedOrChanged) {
    writeFile(prot_ + "/changed", "as it was");
    writeFile(prot_ + "/deleted", "deleted later");
    std::string said;
    policy_ = pair_->protect("--store holdfast --schedule off", &said);
    ASSERT_NE(policy_, 0u) << said;
    pair_->runNow(policy_);
    ASSERT_TRUE(jobs_["SRC"]->waitFor("dest synch complete event set", 120000)) << screens();
    std::string dump;
    ASSERT_TRUE(within(90, [&] {
        auto all = e2e::catalogDump(*pair_, &dump);
        return e2e::onTape(all["changed"]) > 0 && e2e::onTape(all["deleted"]) > 0;
    }, 1000)) << dump << screens();
    // Instance times are in seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::string before = std::to_string(::time(nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    writeFile(prot_ + "/changed", "changed since");
    ASSERT_EQ(::unlink((prot_ + "/deleted").c_str()), 0);
    ASSERT_TRUE(within(60, [&] { return cached("changed since"); }, 500)) << screens();
    pair_->unsched(policy_);
    ASSERT_TRUE(noActiveJob(src(), 60)) << activeJobs(src()) << screens();

    ASSERT_NO_FATAL_FAILURE(restored("elsewhere", before, "C:\\elsewhere", "0x10"));
    const std::string top = pair_->dir() + "/src/elsewhere/prot";
    EXPECT_EQ(e2e::readAll(top + "/deleted"), "deleted later") << screens();
    EXPECT_EQ(e2e::readAll(top + "/changed"), "as it was") << screens();
    std::string codes = restoreStatusCodes("elsewhere");
    // No folder (the rules name what C:\prot holds; the folder is only
    // made on the way) and two files.
    EXPECT_TRUE(has(codes, "status 0x90242174 counters 0 2 ")) << codes;

    ASSERT_NO_FATAL_FAILURE(restored("inplace", before, "-"));
    EXPECT_EQ(e2e::readAll(prot_ + "/deleted"), "deleted later") << screens();
    EXPECT_EQ(e2e::readAll(prot_ + "/changed"), "as it was") << screens();
    codes = restoreStatusCodes("inplace");
    EXPECT_TRUE(has(codes, "status 0x90242174 counters 0 2 ")) << codes;
}

// Both services in test mode: a job's halves run no task, and an operator
// takes the job through its steps with ec\TestJobInject on each console.
class TestModePair : public Pair {
protected:
    std::string settings() override { return std::string(kWaterMarks) + "[Execution Control]\nTestMode=1\n"; }
};

TEST_F(TestModePair, InjectedStepsTakeThePolicysJobToItsCompletion) {
    std::string said;
    policy_ = pair_->protect("--schedule off", &said);
    ASSERT_NE(policy_, 0u) << said;
    pair_->runNow(policy_);
    std::smatch half;
    std::string halves;
    ASSERT_TRUE(within(60, [&] {
        halves = activeJobs(src());
        return std::regex_search(halves, half, std::regex("([0-9]+)-Src\\s+protect\\s"));
    }, 500)) << halves << screens();
    const std::string job = half[1].str();
    ASSERT_TRUE(within(60, [&] { return has(activeJobs(dst()), job + "-Dest"); }, 500)) << screens();
    // A half's completion before its synchronization is refused.
    const std::string early = dst().type("ec\\TestJobInject " + job + " 0 4");
    EXPECT_TRUE(has(early, "*** Cannot complete a job until sync has completed!!!!")) << early;
    auto inject = [&](krtest::Console& c, const char* roleAndDirective) {
        const std::string said = c.ok("ec\\TestJobInject " + job + " " + roleAndDirective);
        EXPECT_TRUE(has(said, "Directive successfully injected")) << roleAndDirective << "\n" << said;
    };
    inject(src(), "1 5");
    inject(dst(), "0 5");
    EXPECT_TRUE(jobs_["SRC"]->waitFor("dest synch complete event set", 30000)) << screens();
    inject(dst(), "0 4");
    EXPECT_TRUE(jobs_["DST"]->waitFor("rep: Job has completed", 30000)) << screens();
    EXPECT_TRUE(jobs_["SRC"]->waitFor("rep: Job has completed", 30000)) << screens();
    EXPECT_TRUE(noActiveJob(src())) << activeJobs(src());
    EXPECT_TRUE(noActiveJob(dst())) << activeJobs(dst());
}

}  // namespace

int main(int argc, char** argv) { return e2e::skipAwareMain(argc, argv); }

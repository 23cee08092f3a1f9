// The replica correctness suite between two hosts (tests/e2e/pair.sh): the
// fixture tree made through the source's mount goes to the other host's
// replica by a first job (phase 1); the tree mutated with no job running
// goes by a second job (phase 2); each is checked by the verifier once the
// target reports the synchronization complete. Then changes made through
// the mount while the second job runs reach the other host one by one
// (phase 3). Apart from the phases: writers at work during the first
// synchronization, a name too long for the file-transfer protocol, and a
// file the replica's volume has no room for.
// Without root, namespaces or the FUSE device the test says so and skips.
// The jobs are those of the source's folder protected by a policy of the
// target (pairjobs.h): each starts by a run now and ends when the policy
// is unscheduled. The policy has no excluded folder: the fixture's is
// replicated like any other.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/sync/pairjobs.h"
#include "tests/support/scratch.h"
#include "tests/sync/synctree.h"

namespace {

namespace fs = std::filesystem;

std::string linesJoined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class SyncPair : public ::testing::Test {
protected:
    // Settings both services add to their own (INI text), and pair.sh
    // protect's options beside "--schedule off".
    virtual std::string settings() { return ""; }
    virtual std::string protection() { return ""; }
    void SetUp() override {
        dir_ = krtest::freshDir("syncpair");
        pair_ = std::make_unique<e2e::Pair>(dir_);
        ::setenv("KR_PAIR_SETTINGS", settings().c_str(), 1);
        const krtest::Shell up = pair_->up();
        ::unsetenv("KR_PAIR_SETTINGS");
        if (up.status == 77) GTEST_SKIP() << "skipped: the two-host run: " << up.out;
        ASSERT_EQ(up.status, 0) << up.out;
        ASSERT_TRUE(pair_->consoles()) << "the consoles cannot be opened";
        prot_ = pair_->env("PROT");
        // The pair's drive mapping puts the source's C: into C:\replica.
        replica_ = pair_->env("REPLICA") + "/prot";
        fs::create_directories(replica_);
        jobs_ = std::make_unique<e2e::PairJobs>(*pair_);
        ASSERT_EQ(jobs_->protect(protection()), "");
    }
    void TearDown() override {
        if (std::getenv("E2E_KEEP")) return;
        jobs_.reset();
        pair_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // The replica in step within a bounded wait: "" or the differences.
    std::string inStep() {
        std::string d;
        e2e::within(30, [&] { return (d = linesJoined(krtest::syncTreeCompare(prot_, replica_, {}))).empty(); });
        return d;
    }
    // The suite's fixture tree without the names the other host cannot
    // carry: those stay off the replica (the case of an over-long path
    // below).
    krtest::SyncTreeSupport build() {
        const krtest::SyncTreeSupport support = krtest::syncTreeProbe(prot_);
        for (const auto& why : support.skipped) std::printf("skipped: %s\n", why.c_str());
        krtest::syncTreeBuild(prot_, support, 5);
        for (const auto& path : tooLong()) {
            std::printf("taken out, not carried between hosts (over 259 characters): %.60s...\n", path.c_str());
            fs::remove_all(fs::path(prot_) / path);
        }
        return support;
    }
    // The source's paths (relative) that "C:\prot\" and the path in UTF-16
    // make longer than the 259 characters a file-transfer name may have.
    std::vector<std::string> tooLong() {
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(prot_); it != fs::recursive_directory_iterator(); ++it) {
            const std::string relative = it->path().lexically_relative(prot_).string();
            size_t units = 8;
            for (unsigned char c : relative) units += (c & 0xC0) == 0x80 ? 0 : (c >= 0xF0 ? 2 : 1);
            if (units <= 259) continue;
            out.push_back(relative);
            it.disable_recursion_pending();
        }
        return out;
    }

    std::string dir_, prot_, replica_;
    std::unique_ptr<e2e::Pair> pair_;
    std::unique_ptr<e2e::PairJobs> jobs_;
};

TEST_F(SyncPair, ThePhasesBringTheOtherHostsReplicaIntoStep) {
    const krtest::SyncTreeSupport support = build();

    ASSERT_EQ(jobs_->synchronize(120), "");
    EXPECT_EQ(inStep(), "") << "phase 1";

    // The first job ends first: its dynamic replication would carry the
    // mutations before the second job's synchronization.
    EXPECT_EQ(jobs_->cancel(), "");
    krtest::syncTreeMutate(prot_, support, 6);
    ASSERT_EQ(jobs_->synchronize(120), "");
    EXPECT_EQ(inStep(), "") << "phase 2";

    const std::string p = prot_ + "/dynamic";
    using Step = std::pair<const char*, std::function<bool()>>;
    const std::vector<Step> steps = {
        {"create a folder and a file",
         [&] {
             fs::create_directories(p + "/sub");
             std::ofstream(p + "/sub/new.txt", std::ios::binary) << std::string(70000, 'n');
             return true;
         }},
        {"append",
         [&] {
             std::ofstream(p + "/sub/new.txt", std::ios::binary | std::ios::app) << "appended";
             return true;
         }},
        {"truncate", [&] { return ::truncate((p + "/sub/new.txt").c_str(), 65536) == 0; }},
        {"rename a file", [&] { return ::rename((p + "/sub/new.txt").c_str(), (p + "/sub/renamed").c_str()) == 0; }},
        {"rename a folder", [&] { return ::rename((p + "/sub").c_str(), (p + "/moved").c_str()) == 0; }},
        {"mode", [&] { return ::chmod((p + "/moved/renamed").c_str(), 0604) == 0; }},
        {"xattr",
         [&] {
             return !support.xattrs || ::setxattr((p + "/moved/renamed").c_str(), "user.dynamic", "set", 3, 0) == 0;
         }},
        {"times",
         [&] {
             const struct timespec times[2] = {{1700000000, 0}, {1600000000, 123456700}};
             return ::utimensat(AT_FDCWD, (p + "/moved/renamed").c_str(), times, 0) == 0;
         }},
        {"delete a file", [&] { return ::unlink((p + "/moved/renamed").c_str()) == 0; }},
        {"delete a tree", [&] { return fs::remove_all(p) > 0; }},
    };
    for (const Step& s : steps) {
        ASSERT_TRUE(s.second()) << s.first << ": " << std::strerror(errno);
        ASSERT_EQ(inStep(), "") << "phase 3, " << s.first;
    }
}

// A policy of the source's folder whose job scans it once: a scan with
// interval that does not repeat. A scan policy proper (job type 1) cannot
// have rules, so it names no folder and no drive mapping.
class SyncPairScan : public SyncPair {
protected:
    std::string protection() override { return "--type interval:4294967295"; }
};

// The scan job run now brings the replica into step and completes on both
// hosts, leaving no half and no task; a file written afterwards waits for
// the next run. A scan policy with rules is refused.
TEST_F(SyncPairScan, AScanRunNowCompletesOnBothHostsWithTheReplicaInStep) {
    build();
    const char* done = "rep: Job has completed";
    ASSERT_EQ(jobs_->start(), "");
    for (const char* side : {"SRC", "DST"})
        EXPECT_TRUE(jobs_->screen(side).waitFor(done, 120000)) << side << "\n" << jobs_->shown(side);
    EXPECT_EQ(inStep(), "");
    EXPECT_EQ(jobs_->gone(30), "");
    EXPECT_TRUE(jobs_->noTask());

    std::ofstream(prot_ + "/after.txt", std::ios::binary) << "after the scan";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(fs::exists(replica_ + "/after.txt")) << "no job runs between two scans";
    ASSERT_EQ(jobs_->start(), "");
    EXPECT_TRUE(e2e::within(120, [&] { return jobs_->count("DST", done) >= 2 && jobs_->count("SRC", done) >= 2; }, 250))
        << jobs_->shown("SRC") << jobs_->shown("DST");
    EXPECT_EQ(inStep(), "");
    EXPECT_EQ(jobs_->gone(30), "");

    // The pair and the schedule pair.sh protect made, by their numbers.
    auto made = [&](const std::string& step) {
        const std::string mark = step + " 0x00000000 id ";
        const size_t at = jobs_->said().find(mark);
        return at == std::string::npos ? std::string("0") : std::to_string(std::stoul(jobs_->said().substr(at + mark.size())));
    };
    const krtest::Shell refused =
        pair_->admin("dst", "policycreate scan " + made("ppcreate") + " " + made("schedcreate") + " 1 'C:\\prot\\*'");
    EXPECT_NE(refused.out.find("policycreate 0x90231231"), std::string::npos) << refused.out;
}

// A job's error restarts limited to one: the job's second 'Restart' error
// ends it.
class SyncPairRestartLimit : public SyncPair {
protected:
    std::string settings() override { return "[Execution Control]\nMaximumJobRestartAttempts=1\n"; }

    // After `trigger` (a job run now, or a change made under the running
    // job) the half `side` meets an object the other host's replica cannot
    // carry: the job's error policy takes it for a 'Restart' error, whose
    // text begins with `error`, on the half's job-control screen; the job
    // restarts, meets it again and, at its restart limit, ends on both
    // hosts. "" or what did not happen.
    std::string restartsToItsLimit(const std::string& side, const std::string& error,
                                   const std::function<std::string()>& trigger) {
        const std::string restart = side == "SRC" ? "-Src - Type='Restart': " : "-Dest - Type='Restart': ";
        const char* restarted = "Job restarted due to error successfully";
        const char* limit = "which is the most allowed";
        const size_t errors = jobs_->count(side, restart + error), restarts = jobs_->count(side, restart),
                     again = jobs_->count("SRC", restarted), limits = jobs_->count("SRC", limit);
        if (const std::string said = trigger(); !said.empty()) return said;
        auto grows = [&](const std::string& on, const std::string& part, size_t before, int seconds) {
            return e2e::within(seconds, [&] { return jobs_->count(on, part) > before; }, 250);
        };
        auto screens = [&] { return "\n--- SRC:\n" + jobs_->shown("SRC") + "\n--- DST:\n" + jobs_->shown("DST"); };
        if (!grows(side, restart + error, errors, 120)) return "no \"" + restart + error + "\"" + screens();
        if (!grows("SRC", restarted, again, 60)) return "the job did not restart" + screens();
        if (!grows("SRC", limit, limits, 120)) return "the restart limit was not reached" + screens();
        if (jobs_->count(side, restart) < restarts + 2) return "one 'Restart' error only" + screens();
        if (const std::string left = jobs_->gone(60); !left.empty()) return "the job did not end:\n" + left + screens();
        return "";
    }
};

// A path longer than the 259 characters a file-transfer name may have,
// among folders of other files: the source cannot send its object. It is
// reported once, with its name and the reason, in the job's status log and
// the source's event log; every other object arrives, the synchronization
// completes and the job runs on without a restart (before, the job
// restarted for it without end, and the target died of a double free in
// some runs). A file written afterwards still arrives.
TEST_F(SyncPair, AnOverLongPathIsReportedOnceAndEverythingElseSynchronizes) {
    for (int d = 0; d < 8; ++d) {
        fs::create_directories(prot_ + "/d" + std::to_string(d));
        for (int f = 0; f < 25; ++f)
            std::ofstream(prot_ + "/d" + std::to_string(d) + "/f" + std::to_string(f), std::ios::binary)
                << std::string(1000 + 4099 * ((d * 25 + f) % 13), static_cast<char>('a' + f));
    }
    fs::create_directories(prot_ + "/names");
    std::ofstream(prot_ + "/names/short.txt", std::ios::binary) << "short";
    const std::string name = "names/" + std::string(255, 'n');
    std::ofstream(prot_ + "/" + name, std::ios::binary) << "long";
    ASSERT_EQ(linesJoined(tooLong()), name + "\n");

    ASSERT_EQ(jobs_->synchronize(120), "");
    auto inStepBesideIt = [&] {
        std::string d;
        e2e::within(30, [&] { return (d = linesJoined(krtest::syncTreeCompare(prot_, replica_, {name}))).empty(); });
        return d;
    };
    EXPECT_EQ(inStepBesideIt(), "");

    // Reported once, by name and reason: in the source's event log (which
    // doubles a backslash) and in the job's status log (its source half's,
    // on the source).
    const std::string reported = "C:\\\\prot\\\\names\\\\" + std::string(255, 'n') +
                                 " was not sent: its name is longer than the 259 characters";
    auto occurrences = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    const std::string events = e2e::readAll(pair_->env("SRC_ROOT") + "/log/EventLog.log");
    EXPECT_EQ(occurrences(events, reported), 1u) << events;
    const std::string active = pair_->admin("src", "jobenum active").out;
    std::smatch job;
    ASSERT_TRUE(std::regex_search(active, job, std::regex("job ([0-9a-f]+-[0-9a-f]+-[0-9a-f]+-1) state")))
        << active;
    const std::string codes = pair_->admin("src", "statuscodes " + job[1].str()).out;
    EXPECT_EQ(occurrences(codes, "status 0x90200E32"), 1u) << codes;

    // The job runs on: what is written now arrives, and nothing restarts.
    std::ofstream(prot_ + "/d0/after.txt", std::ios::binary) << "after the synchronization";
    EXPECT_EQ(inStepBesideIt(), "");
    for (const char* side : {"SRC", "DST"}) {
        EXPECT_EQ(jobs_->count(side, "Type='Restart'"), 0u) << side << "\n" << jobs_->shown(side);
        EXPECT_EQ(jobs_->count(side, "Job restarted due to error"), 0u) << side;
    }
    EXPECT_EQ(occurrences(e2e::readAll(pair_->env("SRC_ROOT") + "/log/EventLog.log"), reported), 1u);
}

// A file system of 4 MiB in the other host, too small for one file of the
// folder, on the replica (the object cannot be placed) or on the staging
// area (its staged copy cannot be written), with the restart interval of
// job services short. The synchronization goes on without that object and
// completes with every other; the object is named once, with the system's
// error, in the job's status log and in the other host's event log; the
// job keeps running and tries the object again at most once per restart
// interval, never in a tight loop; nothing partial or staged stays. Once
// there is room the object arrives. On the replica's volume, a file that
// outgrows it under the running job goes the same way from the play.
class SyncPairNoRoom : public SyncPair, public ::testing::WithParamInterface<const char*> {
protected:
    static constexpr int kInterval = 5;  // seconds, the restart interval
    std::string settings() override { return "[Job Services]\nMSBetweenRestartChecks=5000\n"; }

    std::string host() {
        return std::string(KR_HOST_SCRIPT) + " exec " + krtest::shellQuoted(dir_ + "/hosts") + " " +
               pair_->env("DST_HOST") + " ";
    }
    int mount(const std::string& at) {
        return krtest::shell(host() + "mount -t tmpfs -o size=4m krfull " + krtest::shellQuoted(at)).status;
    }
    int resize(const std::string& at, const char* size) {
        return krtest::shell(host() + "mount -o remount,size=" + size + " " + krtest::shellQuoted(at)).status;
    }
    // A path of the other host as its service sees it (its own mounts).
    std::string seen(const std::string& path) { return "/proc/" + pair_->env("DST_PID") + "/root" + path; }
    std::string staging() { return dir_ + "/dst/$KRStagingArea$"; }
    // Partial replica files, or staged copies, left behind: still there
    // after 5 s (a try of the job's may be writing one at the look).
    std::string partial() {
        std::string left;
        e2e::within(5, [&] {
            std::vector<std::string> found;
            // Files may go while they are listed.
            std::error_code ec;
            for (fs::recursive_directory_iterator it(seen(replica_), ec), end; !ec && it != end; it.increment(ec))
                if (it->path().extension() == ".krtmp") found.push_back(it->path().string());
            if (fs::exists(seen(staging())))
                for (const auto& name : krtest::syncTreeFilesBelow(seen(staging()))) found.push_back("staged " + name);
            return (left = linesJoined(found)).empty();
        });
        return left;
    }
    std::string differences(const std::vector<std::string>& absent) {
        return linesJoined(krtest::syncTreeCompare(prot_, seen(replica_), absent));
    }
    // The other host's event-log lines that name `name` with ENOSPC.
    std::vector<std::string> events(const std::string& name) {
        std::istringstream log(e2e::readAll(pair_->env("DST_ROOT") + "/log/EventLog.log"));
        std::vector<std::string> out;
        for (std::string line; std::getline(log, line);)
            if (line.find(name + ": No space left on device") != std::string::npos) out.push_back(line);
        return out;
    }
    // The running job's status log (kept by its source half): the statuses
    // that name `name`.
    std::vector<std::string> statuses(const std::string& name) {
        const std::regex running("\njob ([0-9a-f]+-[0-9a-f]+-[0-9a-f]+-1) state [0-9]+ [A-Za-z]+ type [0-9]+ [A-Za-z]+ started [^\n]* name protect\n");
        std::smatch m;
        const std::string jobs = "\n" + pair_->admin("src", "jobenum active").out + "\n";
        if (!std::regex_search(jobs, m, running)) return {"no running job: " + jobs};
        std::istringstream codes(pair_->admin("src", "statuscodes " + m[1].str()).out);
        std::vector<std::string> out;
        for (std::string line; std::getline(codes, line);)
            if (line.find(name) != std::string::npos) out.push_back(line);
        return out;
    }
    size_t restarts() { return jobs_->count("SRC", "Job restarted due to error successfully"); }
};

TEST_P(SyncPairNoRoom, AnObjectWithoutRoomIsReportedOnceTheJobGoesOnAndItArrivesOnceThereIsRoom) {
    const bool onStaging = std::string(GetParam()) == "staging";
    const std::string small = onStaging ? staging() : replica_;
    fs::create_directories(small);
    if (const int status = mount(small); status != 0) GTEST_SKIP() << "skipped: no small file system: " << status;
    fs::create_directories(prot_ + "/small");
    for (int i = 0; i < 20; ++i)
        std::ofstream(prot_ + "/small/f" + std::to_string(i), std::ios::binary)
            << std::string(16384, static_cast<char>('a' + i));
    std::ofstream(prot_ + "/big.bin", std::ios::binary) << std::string(8 << 20, 'b');

    ASSERT_EQ(jobs_->synchronize(120), "");
    EXPECT_EQ(differences({"big.bin"}), "") << "every other object arrives";
    EXPECT_EQ(partial(), "") << "partial copies";
    const std::string cause = "The replica has no room for ";
    EXPECT_TRUE(jobs_->screen("DST").waitFor("-Dest - Type='Continue': " + cause, 30000)) << jobs_->shown("DST");

    // Three restart intervals: the job runs on and tries the object again
    // at most once in each; its report stays one.
    const size_t before = restarts();
    std::this_thread::sleep_for(std::chrono::seconds(3 * kInterval));
    const size_t tried = restarts() - before;
    EXPECT_GE(tried, 1u) << "the object is tried again\n" << jobs_->shown("SRC");
    EXPECT_LE(tried, 4u) << "a restart loop\n" << jobs_->shown("SRC");
    EXPECT_EQ(jobs_->count("DST", "-Dest - Type='Restart'"), 0u) << jobs_->shown("DST");
    EXPECT_NE(jobs_->gone(1), "") << "the job keeps running";
    EXPECT_FALSE(fs::exists(seen(replica_) + "/big.bin"));
    EXPECT_EQ(partial(), "") << "partial copies";
    const std::vector<std::string> logged = events("big.bin");
    EXPECT_EQ(logged.size(), 1u) << linesJoined(logged);
    if (!logged.empty()) {
        EXPECT_NE(logged[0].find(cause), std::string::npos) << logged[0];
    }
    const std::vector<std::string> status = statuses("big.bin");
    EXPECT_EQ(linesJoined(status).find("status 0x9027191A file "), 0u) << linesJoined(status);
    EXPECT_EQ(status.size(), 1u) << linesJoined(status);
    if (!status.empty()) {
        EXPECT_NE(status[0].find("big.bin: No space left on device"), std::string::npos) << status[0];
    }

    ASSERT_EQ(resize(small, "64m"), 0);
    std::string left;
    EXPECT_TRUE(e2e::within(60, [&] { return (left = differences({})).empty(); }, 500)) << left;
    EXPECT_EQ(partial(), "") << "partial copies";
    if (onStaging) return;

    // Under the running job, with the volume a few MiB above what it holds.
    ASSERT_EQ(resize(small, "12m"), 0);
    std::ofstream(prot_ + "/grown.bin", std::ios::binary) << std::string(6 << 20, 'g');
    EXPECT_TRUE(e2e::within(60, [&] { return events("grown.bin").size() == 1; }, 500)) << jobs_->shown("DST");
    EXPECT_TRUE(e2e::within(60, [&] { return differences({"grown.bin"}).empty(); }, 500)) << differences({"grown.bin"});
    EXPECT_EQ(partial(), "") << "partial copies";
    ASSERT_EQ(resize(small, "64m"), 0);
    EXPECT_TRUE(e2e::within(60, [&] { return (left = differences({})).empty(); }, 500)) << left;
    EXPECT_EQ(events("grown.bin").size(), 1u) << linesJoined(events("grown.bin"));
    EXPECT_EQ(events("big.bin").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Volumes, SyncPairNoRoom, ::testing::Values("replica", "staging"),
                         [](const auto& info) { return std::string(info.param); });

// Writers at work during the first synchronization: six threads create,
// rewrite, append to, truncate, rename and delete files through the mount
// (in folders of their own and among the seeded files) while the first job
// runs. The synchronization completes, and once the writers stop the
// replica equals the source: among them, seeded files renamed after their
// folder was listed and before the synchronization reached them, files
// open for writing when the job started, and files renamed while the mount
// was still closing a handle of theirs, or truncated by name right after
// its close, or renamed within their folder while it was listed, or
// renamed while the job started (the open-file-table record already has
// the new name).
TEST_F(SyncPair, WritersDuringTheFirstSynchronizationDoNotEndIt) {
    constexpr int folders = 20, files = 20;
    for (int d = 0; d < folders; ++d) {
        fs::create_directories(prot_ + "/d" + std::to_string(d));
        for (int f = 0; f < files; ++f)
            std::ofstream(prot_ + "/d" + std::to_string(d) + "/f" + std::to_string(f), std::ios::binary)
                << std::string(1024 + 997 * ((d * files + f) % 31), static_cast<char>('a' + f));
    }
    std::ofstream(prot_ + "/large", std::ios::binary) << std::string(4 << 20, 'L');
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 6; ++w)
        writers.emplace_back([&, w] {
            const std::string own = prot_ + "/w" + std::to_string(w);
            fs::create_directories(own);
            for (int i = 0; i < 400 && !stop; ++i, ++rounds) {
                const std::string f = own + "/f" + std::to_string(i % 10);
                std::ofstream(f, std::ios::binary) << std::string(500 + 131 * i, static_cast<char>('A' + w));
                const std::string seeded =
                    prot_ + "/d" + std::to_string((w * 7 + i) % folders) + "/f" + std::to_string(i % files);
                if (i % 3 == 0) std::ofstream(seeded, std::ios::binary | std::ios::app) << "appended";
                if (i % 4 == 0) (void)::truncate(f.c_str(), 100);
                if (i % 5 == 0) ::rename(f.c_str(), (own + "/g" + std::to_string(i % 10)).c_str());
                if (i % 6 == 0) ::unlink((own + "/g" + std::to_string((i + 5) % 10)).c_str());
                if (i % 9 == 0) ::rename(seeded.c_str(), (seeded + "r").c_str());
                if (i % 13 == 0 && w == 0) {
                    const int fd = ::open((prot_ + "/large").c_str(), O_WRONLY | O_CLOEXEC);
                    if (fd >= 0) {
                        (void)!::pwrite(fd, "patched", 7, (i * 40961) % (4 << 20));
                        ::close(fd);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    const int before = rounds;
    const std::string synced = jobs_->synchronize(120);
    const int during = rounds - before;
    stop = true;
    for (auto& t : writers) t.join();
    ASSERT_EQ(synced, "");
    EXPECT_GT(during, 0) << "no change was made while the synchronization ran";
    EXPECT_EQ(inStep(), "") << during << " rounds of changes during the synchronization";
    // An object the source could not read for its transfer (a writer
    // changed it meanwhile) is a 'Restart' error: the job restarts and its
    // new synchronization brings it over, as the comparison above shows.
    // Any other error of a half is a fault.
    for (const char* side : {"DST", "SRC"}) {
        std::istringstream lines(jobs_->shown(side));
        std::string others;
        for (std::string line; std::getline(lines, line);)
            if (line.find("repError") != std::string::npos &&
                line.find("An object of the synchronization could not be transferred") == std::string::npos)
                others += line + "\n";
        EXPECT_EQ(others, "") << side;
    }
}

}  // namespace

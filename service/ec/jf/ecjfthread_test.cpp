// The job types that run on a worker thread of their own, in one process
// with job control: the test job and the script job, whose commands run in
// a real /bin/sh on small scripts in a scratch folder. Each job is started
// as job control starts a one-server job, driven through job control's
// cancel and expiry, and judged by its final state in the job history and
// the statuses it recorded.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/ec/jc/ecjc_internal.h"
#include "service/ec/jc/ecjc_test_env.h"
#include "service/ec/sm/ecsm.h"
#include "service/ec/am/ecam.h"
#include "service/im/imseam.h"
#include "service/ps/ps.h"
#include "service/ws/wsconfig.h"
#include "service/tm/tm.h"
#include "service/tm/tmpm.h"
#include "tests/support/krbase_env.h"

using krtest::thrownBy;

namespace {

constexpr uint32_t kCompleted = 0x90242107;
constexpr uint32_t kCanceledStatus = 0x9024211E;
constexpr uint32_t kExpiredStatus = 0x9024211F;
constexpr uint32_t kTestRunning = 0x982E2402;
constexpr uint32_t kTestStatus = 0x9024210B;
constexpr uint32_t kScriptExitCode = 0x90242152;
constexpr uint32_t kPlayPaused = 0x90242133;
constexpr uint32_t kPlayResumed = 0x90242134;
constexpr uint32_t kStillRunning = 0x90242146;

enum class Then { Nothing, Cancel, Expire, ExpireThenCancel };

class ThreadJobs : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        imSeamReset();
        jc_ = std::make_unique<ecjctest::JobControl>(root());
        // The script job pauses journal play through the task manager.
        tmpmInitialize();
        tmInitialize();
        scratch_ = root() + "/scratch";
        std::filesystem::create_directories(scratch_);
    }
    void TearDown() override {
        jc_.reset();
        tmDeinitialize();
        tmpmDeinitialize();
        KrBaseTest::TearDown();
    }

    static KRecJobDescriptorStruct start(const KRpsJobParamsStruct& p) {
        char16_t host[128];
        csHostNameGet(host);
        KRecJobDescriptorStruct id{};
        ecjcJobStart(nullptr, host, u"", u"", u"Thread job", nullptr, nullptr, &p, 0, &id);
        return id;
    }
    static KRpsJobParamsStruct script(const std::string& cmd, uint32_t flags = 0) {
        KRpsJobParamsStruct p{};
        p.jobtype = KRecjcScriptType;
        p.U.script.Flags = flags;
        kr::u16copy(p.U.script.cmd, std::size(p.U.script.cmd), kr::fromOs(cmd));
        return p;
    }
    static uint32_t state(const KRecJobDescriptorStruct& id) {
        KRecjcJobInfoStruct info{};
        return ecjcJobHistoryLookup(&id, &info) ? info.jobState : 0;
    }
    // The job's final state once it has one (0 when it has none in time).
    static uint32_t finalState(const KRecJobDescriptorStruct& id, int ms) {
        uint32_t s = 0;
        krtest::within(ms, [&] {
            s = state(id);
            return ecjcJobStateIsFinal(static_cast<KRecjcJobState>(s)) == TRUE;
        });
        return ecjcJobStateIsFinal(static_cast<KRecjcJobState>(s)) ? s : 0;
    }
    static bool recorded(const KRecJobDescriptorStruct& id, uint32_t code) {
        return ecsmtest::storedCount(&id, code) > 0 || ecsmtest::runningSeen(&id, code);
    }
    static void act(const KRecJobDescriptorStruct& id, Then then) {
        if (then == Then::Expire || then == Then::ExpireThenCancel) {
            EXPECT_EQ(thrownBy([&] { ecjcJobExpire(&id); }), 0u);
        }
        if (then == Then::ExpireThenCancel) {
            // The expiry is ignored: the job still runs a while later.
            pitDelay(1500);
            EXPECT_EQ(state(id), static_cast<uint32_t>(KRecjcJobStateRunning));
        }
        if (then == Then::Cancel || then == Then::ExpireThenCancel) {
            EXPECT_EQ(thrownBy([&] { ecjcJobCancel(&id, TRUE); }), 0u);
        }
    }
    static std::string slurp(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The job runs (its started status recorded) before the test acts.
    static bool running(const KRecJobDescriptorStruct& id) {
        return krtest::within(10000, [&] { return state(id) == KRecjcJobStateRunning; });
    }

    std::unique_ptr<ecjctest::JobControl> jc_;
    std::string scratch_;
};

// The test job: its run, its every-second and half-way statuses, and its
// ends by cancel and by expiry.
TEST_F(ThreadJobs, TestJobRunsCountsDownAndEnds) {
    struct Case {
        const char* name;
        uint32_t flags, seconds;
        Then then;
        KRecjcJobState final;
        uint32_t endStatus;
        bool testStatuses;
    };
    const Case cases[] = {
        {"runs out", 0, 2, Then::Nothing, KRecjcJobStateCompleted, kCompleted, false},
        {"statuses and alert", 3, 2, Then::Nothing, KRecjcJobStateCompleted, kCompleted, true},
        {"cancel", 0, 60, Then::Cancel, KRecjcJobStateCanceled, kCanceledStatus, false},
        {"expire", 0, 60, Then::Expire, KRecjcJobStateExpired, kExpiredStatus, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KRpsJobParamsStruct p{};
        p.jobtype = KRecjcTestType;
        p.U.test.Flags = c.flags;
        p.U.test.nSecs = c.seconds;
        const KRecJobDescriptorStruct id = start(p);
        ASSERT_TRUE(running(id));
        act(id, c.then);
        EXPECT_EQ(finalState(id, 15000), static_cast<uint32_t>(c.final));
        EXPECT_TRUE(recorded(id, c.endStatus));
        EXPECT_TRUE(recorded(id, kTestRunning));
        EXPECT_EQ(recorded(id, kTestStatus), c.testStatuses);
    }
}

// The script job runs its command in /bin/sh: an exit code is a status,
// not a failure; a cancel stops the command's process group; an expiry
// stops it unless the job runs to completion.
TEST_F(ThreadJobs, ScriptJobRunsTheCommandAndStopsIt) {
    struct Case {
        const char* name;
        std::string cmd;
        uint32_t flags;
        Then then;
        KRecjcJobState final;
        uint32_t status;  // recorded on the way
    };
    const Case cases[] = {
        {"exit 0", "exit 0", 0, Then::Nothing, KRecjcJobStateCompleted, kCompleted},
        {"exit 3", "exit 3", 0, Then::Nothing, KRecjcJobStateCompleted, kScriptExitCode},
        {"cancel", "sleep 60", 0, Then::Cancel, KRecjcJobStateCanceled, kCanceledStatus},
        {"expire", "sleep 60", 0, Then::Expire, KRecjcJobStateExpired, kExpiredStatus},
        {"runs to completion", "sleep 60", 1, Then::ExpireThenCancel, KRecjcJobStateCanceled, kCanceledStatus},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KRecJobDescriptorStruct id = start(script(c.cmd, c.flags));
        ASSERT_TRUE(running(id));
        if (c.then != Then::Nothing) pitDelay(300);  // the command runs
        act(id, c.then);
        EXPECT_EQ(finalState(id, 15000), static_cast<uint32_t>(c.final));
        EXPECT_TRUE(recorded(id, c.status));
        // Journal play is paused while the command runs, and resumed.
        EXPECT_TRUE(recorded(id, kPlayPaused));
        EXPECT_TRUE(recorded(id, kPlayResumed));
    }
}

// The command's input is /dev/null, its output goes to the job's own log
// (owner-only), and no other descriptor of the service reaches it.
TEST_F(ThreadJobs, ScriptJobGivesTheCommandOnlyItsLog) {
    // A descriptor the service holds without close-on-exec.
    const std::string held = scratch_ + "/held-by-the-service";
    const int fd = open(held.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 3);
    const std::string fds = scratch_ + "/fds";
    const KRecJobDescriptorStruct id =
        start(script("ls -l /proc/$$/fd > '" + fds + "'; read x; echo \"said $x\"; echo hello; echo oops >&2"));
    EXPECT_EQ(finalState(id, 15000), static_cast<uint32_t>(KRecjcJobStateCompleted));
    close(fd);
    char name[64];
    std::snprintf(name, sizeof name, "/log/KRSvc - Script Job %x.log", id.jobID);
    const std::string log = root() + name;
    const std::string open = slurp(fds);
    EXPECT_NE(open.find(" 0 -> /dev/null"), std::string::npos) << open;
    EXPECT_NE(open.find(" 2 -> " + log), std::string::npos) << open;
    EXPECT_EQ(open.find(held), std::string::npos) << open;
    EXPECT_EQ(slurp(log), "said \nhello\noops\n");
    struct stat st{};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A command that ignores the stop is left running: the job ends canceled
// after its 50 looks with 0x90242146, and the process is reaped once it
// ends (no zombie stays).
TEST_F(ThreadJobs, ScriptJobLeavesAStubbornCommandAndReapsItLater) {
    const std::string pidFile = scratch_ + "/pid";
    const KRecJobDescriptorStruct id = start(script("trap '' TERM; echo $$ > '" + pidFile + "'; sleep 60"));
    ASSERT_TRUE(krtest::within(10000, [&] { return !slurp(pidFile).empty(); }));
    const pid_t pid = std::stoi(slurp(pidFile));
    EXPECT_EQ(thrownBy([&] { ecjcJobCancel(&id, TRUE); }), 0u);
    EXPECT_EQ(finalState(id, 20000), static_cast<uint32_t>(KRecjcJobStateCanceled));
    EXPECT_TRUE(recorded(id, kStillRunning));
    const std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_TRUE(std::filesystem::exists(proc));
    kill(-pid, SIGKILL);
    EXPECT_TRUE(krtest::within(10000, [&] { return !std::filesystem::exists(proc); }));
}

// A cancel that comes before the command is started ends the job
// Canceled and no process is made.
TEST_F(ThreadJobs, ScriptJobCanceledBeforeItsCommandRunsMakesNoProcess) {
    const std::string ran = scratch_ + "/ran";
    ecjfthreadTestHookSet([](ecjcActiveJobDescriptor r) {
        EXPECT_EQ(thrownBy([&] { ecjcJobCancel(&r->jobHistDescriptor.jobDesc, FALSE); }), 0u);
    });
    const KRecJobDescriptorStruct id = start(script("touch '" + ran + "'"));
    EXPECT_EQ(finalState(id, 15000), static_cast<uint32_t>(KRecjcJobStateCanceled));
    ecjfthreadTestHookSet(nullptr);
    EXPECT_TRUE(recorded(id, kCanceledStatus));
    EXPECT_FALSE(std::filesystem::exists(ran));
}

// A restart of a running script job waits for the previous worker (which
// needs the record's lock to end) and runs the command again.
TEST_F(ThreadJobs, ScriptJobRestartWaitsForThePreviousWorker) {
    piciLogStart(__ecjcGlobal.screen, u"ecjc.log", FALSE);
    const std::string runs = scratch_ + "/runs";
    const KRecJobDescriptorStruct id = start(script("echo run >> '" + runs + "'; sleep 60"));
    ASSERT_TRUE(running(id));
    ASSERT_TRUE(krtest::within(10000, [&] { return slurp(runs) == "run\n"; }));
    ecjcActiveJobDescriptor r = nullptr;
    for (const auto& a : *__ecjcGlobal.activeJobs)
        if (ecjcJobDescriptorCompare(&a->jobHistDescriptor.jobDesc, &id) == 0) r = a.get();
    ASSERT_NE(r, nullptr);
    ecjcActiveJobDescLock(r, "test", FALSE);
    ecjcJobRestartSet(r, TRUE, FALSE);
    ecjcActiveJobDescUnlock(r, "test");
    EXPECT_EQ(thrownBy([&] { ecjcJobRestart(&id); }), 0u);
    EXPECT_TRUE(krtest::within(10000, [&] { return slurp(runs) == "run\nrun\n"; })) << slurp(runs);
    EXPECT_EQ(state(id), static_cast<uint32_t>(KRecjcJobStateRunning));
    EXPECT_TRUE(recorded(id, 0x90242135));
    EXPECT_EQ(thrownBy([&] { ecjcJobCancel(&id, TRUE); }), 0u);
    EXPECT_EQ(finalState(id, 15000), static_cast<uint32_t>(KRecjcJobStateCanceled));
    piciLogStop(__ecjcGlobal.screen);
    const std::string log = slurp(root() + "/log/ecjc.log");
    const size_t waits = log.find("Attempting to restart script job - ");
    const size_t proceeds = log.find("Restart of script job - ");
    EXPECT_NE(waits, std::string::npos) << log;
    EXPECT_NE(proceeds, std::string::npos) << log;
    EXPECT_LT(waits, proceeds);
}

// A blank command is refused before any job starts.
TEST_F(ThreadJobs, ScriptJobWithoutACommandDoesNotStart) {
    EXPECT_NE(thrownBy([&] { start(script("")); }), 0u);
}

}  // namespace

namespace {

bool seamCalled(const std::string& call) {
    for (const std::string& c : imSeamCallsGet())
        if (c == call) return true;
    return false;
}

// The janitor's clean-ups run in the modules they clean; the settings
// keep 30 days of status whatever the job's parameter says.
class Janitor : public ThreadJobs {
protected:
    std::string settings() override { return "[Janitor]\nDaysToKeepStatus=30\n"; }
    void SetUp() override {
        ThreadJobs::SetUp();
        wsConfigInitialize();
        ecamInitialize();
        psInitialize();
        ecjfjaTestSet(false, 50);
    }
    void TearDown() override {
        ecjfjaTestSet(false, 1000);
        imSeamActionSet("vmcuCatalogCompact", {});
        imSeamActionSet("dcCacheVerify", {});
        psDeinitialize();
        ecamDeinitialize();
        wsConfigDeinitialize();
        ThreadJobs::TearDown();
    }
    static KRecJobDescriptorStruct janitor() {
        KRpsJobParamsStruct p{};
        p.jobtype = KRecjcJanitorType;
        p.U.janitor.DaysToKeepStatus = 90;
        return start(p);
    }
};

// The janitor runs its steps to the end whatever an expiry says; a cancel
// lets the running step finish and ends the job before the next one, also
// while the catalog compaction runs (which is then asked to stop); a
// compaction thread that cannot start is recorded and the job still ends.
TEST_F(Janitor, RunsItsStepsToTheEndUnlessCanceled) {
    enum class When { Never, DuringCacheStep, DuringCompaction };
    struct Case {
        const char* name;
        bool expire;
        When cancel;
        bool refuse;
        KRecjcJobState final;
        bool compacted, compactionCanceled;
    };
    const Case cases[] = {
        {"expiry ignored", true, When::Never, false, KRecjcJobStateCompleted, true, false},
        {"cancel during a step", false, When::DuringCacheStep, false, KRecjcJobStateCanceled, false, false},
        {"cancel during compaction", false, When::DuringCompaction, false, KRecjcJobStateCanceled, true, true},
        {"no compaction thread", false, When::Never, true, KRecjcJobStateCompleted, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imSeamReset();
        ecjfjaTestSet(c.refuse, 50);
        KRecJobDescriptorStruct id{};
        // The compaction runs until the test lets it go, or until it is
        // asked to stop.
        std::atomic<bool> compacting{false}, release{false};
        imSeamActionSet("vmcuCatalogCompact", [&] {
            compacting = true;
            krtest::within(20000, [&] { return release.load(); });
        });
        imSeamActionSet("vmcuCatalogCompactCancel", [&] { release = true; });
        if (c.cancel == When::DuringCacheStep)
            imSeamActionSet("dcCacheVerify", [&] { EXPECT_EQ(thrownBy([&] { ecjcJobCancel(&id, FALSE); }), 0u); });
        id = janitor();
        ASSERT_TRUE(running(id));
        if (c.compacted) {
            ASSERT_TRUE(krtest::within(20000, [&] { return compacting.load(); }));
            if (c.expire) {
                EXPECT_EQ(thrownBy([&] { ecjcJobExpire(&id); }), 0u);
                pitDelay(200);
                EXPECT_EQ(state(id), static_cast<uint32_t>(KRecjcJobStateRunning));
            }
            // A canceled compaction is let go only by its cancel: releasing
            // it here too would let it end before the job sees the cancel.
            if (c.cancel == When::DuringCompaction)
                EXPECT_EQ(thrownBy([&] { ecjcJobCancel(&id, FALSE); }), 0u);
            else
                release = true;
        }
        EXPECT_EQ(finalState(id, 20000), static_cast<uint32_t>(c.final));
        EXPECT_TRUE(seamCalled("dcCacheVerify"));
        EXPECT_EQ(seamCalled("vmcuCatalogCompact"), c.compacted);
        EXPECT_EQ(seamCalled("vmcuCatalogCompactCancel"), c.compactionCanceled);
        EXPECT_EQ(recorded(id, 0x9000080C), c.refuse);
        imSeamActionSet("vmcuCatalogCompact", {});
        imSeamActionSet("vmcuCatalogCompactCancel", {});
        imSeamActionSet("dcCacheVerify", {});
    }
}

// The settings' days, not the job's, decide which job status logs go.
TEST_F(Janitor, KeepsTheDaysOfTheSettings) {
    const std::string old = root() + "/unprotected/S00000001-00000002-00000003.dat";
    const std::string recent = root() + "/unprotected/S00000001-00000002-00000004.dat";
    for (const std::string& f : {old, recent}) std::ofstream(f) << "log";
    const auto daysAgo = [](int days) { return std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * days); };
    std::filesystem::last_write_time(old, daysAgo(45));
    std::filesystem::last_write_time(recent, daysAgo(20));
    const KRecJobDescriptorStruct id = janitor();
    EXPECT_EQ(finalState(id, 20000), static_cast<uint32_t>(KRecjcJobStateCompleted));
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_TRUE(std::filesystem::exists(recent));
}

}  // namespace

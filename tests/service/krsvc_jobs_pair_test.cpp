// Jobs between two servers of tests/e2e/pair.sh, the destination's service
// killed under a running job: a replication job with real tasks (both
// hosts running the test build krsvc_jobs) and a direct job (krsvc_direct);
// and either service stopped under a running replication job.
// Without root, namespaces or the FUSE device the test says so and skips.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "tests/e2e/pair.h"
#include "tests/support/scratch.h"

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Both hosts run `Program`.
template <const char* Program>
class TwoServers : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KRSVC", Program, 1);
        dir_ = krtest::freshDir("jobspair");
        pair_ = std::make_unique<e2e::Pair>(dir_);
        const krtest::Shell up = pair_->up();
        if (up.status == 77) GTEST_SKIP() << "skipped: the two-host run: " << up.out;
        ASSERT_EQ(up.status, 0) << up.out;
        ASSERT_TRUE(pair_->consoles()) << "the consoles cannot be opened";
    }
    void TearDown() override {
        if (std::getenv("E2E_KEEP")) return;
        pair_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string logs() {
        return "--- source\n" + e2e::readAll(pair_->env("SRC_ROOT") + "/stderr") + "--- target\n" +
               e2e::readAll(pair_->env("DST_ROOT") + "/stderr");
    }

    std::string dir_;
    std::unique_ptr<e2e::Pair> pair_;
};

constexpr char kJobs[] = KR_SVC;
constexpr char kDirect[] = KR_SVC_DIRECT;

class JobsBetweenTwoServers : public TwoServers<kJobs> {
protected:
    std::string show(const std::string& job) { return pair_->src->type("jobtest\\RepJobShow " + job + " 0"); }
    // Starts a two-server replication job of C:\prot named name and waits
    // until both halves run: its job number, or "" with the failure said.
    std::string runningJob(const std::string& name) {
        const std::string said = pair_->src->type("jobtest\\RepJobStart 2 \"" + name +
                                                      "\" \"C:/prot\" \"C:/replica\" 0 \"\" 1 \"" +
                                                      pair_->env("DST_HOST") + "\"",
                                                  60000);
        const size_t at = said.find("job ");
        if (at == std::string::npos) {
            ADD_FAILURE() << said << logs();
            return "";
        }
        const std::string job = said.substr(at + 4, said.find_first_of("\r\n", at) - at - 4);
        std::string shown;
        e2e::within(60, [&] { return has(shown = show(job), "status 9024210C 1"); });
        if (!has(shown, "status 9024210C 1") || !has(shown, "half 1 state 2")) {
            ADD_FAILURE() << shown << logs();
            return "";
        }
        return job;
    }
};
using DirectJobsBetweenTwoServers = TwoServers<kDirect>;

// The destination's service killed under a running dynamic job: the
// source's task loses its connection, the error policy marks the half
// disconnected and job control ends it as a lost partner (Disconnected,
// 0x9024212F), with no task left behind.
TEST_F(JobsBetweenTwoServers, TheTargetKilledEndsTheSourceHalfDisconnected) {
    const std::string prot = pair_->env("PROT");
    for (int i = 0; i < 20; ++i) {
        std::ofstream(prot + "/file" + std::to_string(i) + ".txt") << "contents of file " << i << "\n";
    }
    // The jobs have no policy record: the target serves their last-run data.
    ASSERT_TRUE(has(pair_->dst->type("jobtest\\LastRunServe"), "serving"));
    const std::string job = runningJob("killed");
    ASSERT_FALSE(job.empty());
    std::string shown = show(job);
    EXPECT_TRUE(has(shown, "task 1 1")) << shown;
    EXPECT_TRUE(std::filesystem::exists(pair_->env("REPLICA") + "/file19.txt"));

    ASSERT_EQ(::kill(std::stoi(pair_->env("DST_PID")), SIGKILL), 0);
    e2e::within(60, [&] { return has(shown = show(job), "half 1 none"); });
    EXPECT_TRUE(has(shown, "half 1 none")) << shown << logs();
    EXPECT_TRUE(has(shown, "history 1 14")) << shown;  // Disconnected
    EXPECT_TRUE(has(shown, "task 1 0")) << shown;
    EXPECT_TRUE(has(shown, "status 9024212F 1")) << shown;
    EXPECT_TRUE(has(shown, "status 90242136 0")) << shown;  // not restarted
}

// Either service stopped (SIGTERM) under a running dynamic job: job
// control cancels the job across its partner session before the sessions
// go, so both halves end Canceled (neither Disconnected, no partner lost)
// and the stop ends by itself. One pair for both cases: the source stopped
// and started again, then the target.
TEST_F(JobsBetweenTwoServers, AStoppedServiceCancelsBothHalvesFirst) {
    struct Stop {
        const char* side;  // the stopped service's
        const char* half;  // its half's short name
    };
    const std::string prot = pair_->env("PROT");
    for (int i = 0; i < 20; ++i) {
        std::ofstream(prot + "/file" + std::to_string(i) + ".txt") << "contents of file " << i << "\n";
    }
    for (const Stop stop : {Stop{"src", "Src"}, Stop{"dst", "Dest"}}) {
        SCOPED_TRACE(std::string("stopped: ") + stop.side);
        const bool source = std::string(stop.side) == "src";
        ASSERT_TRUE(has(pair_->dst->type("jobtest\\LastRunServe"), "serving"));
        const std::string job = runningJob("stopped");
        ASSERT_FALSE(job.empty());
        std::string shown;
        const std::string upper = source ? "SRC" : "DST";
        std::unique_ptr<krtest::Console>& stopped = source ? pair_->src : pair_->dst;
        ASSERT_TRUE(has(stopped->type("jobtest\\JobScreenLog"), "logging"));
        const std::string jobLog = pair_->env(upper + "_ROOT") + "/log/ecjc.log";

        const std::string pid = pair_->env(upper + "_PID");
        stopped.reset();
        ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
        ASSERT_TRUE(e2e::within(60, [&] { return e2e::processEnded(pid); }))
            << "the service did not end after SIGTERM\n" << logs();
        std::stringstream hex;
        hex << std::hex << std::stoul(job);
        const std::string jobLines = e2e::readAll(jobLog);
        EXPECT_TRUE(has(jobLines, "ecjcDeInitialize,  Canceling job " + hex.str() + "-" + stop.half)) << jobLines;

        // Each half's history (4 Canceled, 14 Disconnected): the running
        // side's now, the stopped side's once it has started again.
        const std::regex half("\njob [0-9a-f]+-[0-9a-f]+-" + hex.str() + "-([01]) state ([0-9]+) ");
        const auto states = [&](const std::string& side) {
            std::map<std::string, std::string> byRole;
            const std::string listed = "\n" + pair_->admin(side, "jobenum history").out;
            for (std::sregex_iterator m(listed.begin(), listed.end(), half), end; m != end; ++m)
                byRole[(*m)[1].str()] = (*m)[2].str();
            return byRole;
        };
        const std::string running = source ? "dst" : "src";
        const std::string runningRole = source ? "0" : "1";
        std::map<std::string, std::string> seen;
        e2e::within(60, [&] { return (seen = states(running)).count(runningRole) != 0; }, 500);
        EXPECT_EQ(seen[runningRole], "4") << logs();
        ASSERT_EQ((source ? pair_->restartSource() : pair_->restartTarget()).status, 0) << logs();
        ASSERT_TRUE(pair_->consoles()) << "the consoles cannot be opened";
        EXPECT_EQ(states(stop.side)[source ? "1" : "0"], "4") << logs();
        if (!source) {
            EXPECT_TRUE(has(shown = show(job), "status 9024212F 0")) << shown;  // no partner lost
        }
    }
}

// A direct job whose destination's service is killed while its test job
// runs: the job's session ends, and that takes its entry off the source's
// direct-job list (the session's end notice comes after job control's on
// that session, whose partner loss cancels the source half; the job's end
// then finds the entry without a session and leaves it to the notice's
// work).
TEST_F(DirectJobsBetweenTwoServers, TheDestinationKilledTakesTheJobOffTheList) {
    const std::string dest = pair_->env("DST_HOST");
    const std::string said = pair_->src->type("djtest\\TestJobStart \"" + dest + "\" \"Direct killed\" 600", 60000);
    ASSERT_TRUE(has(said, "started")) << said << logs();
    std::string listed;
    e2e::within(30, [&] { return has(listed = pair_->src->type("jspm\\DirectJobListDisplay"), "dest '"); });
    ASSERT_TRUE(has(listed, "'Direct killed',, Job ") && has(listed, "dest '" + dest + "'")) << listed << logs();

    ASSERT_EQ(::kill(std::stoi(pair_->env("DST_PID")), SIGKILL), 0);
    e2e::within(60, [&] { return !has(listed = pair_->src->type("jspm\\DirectJobListDisplay"), "Direct killed"); });
    EXPECT_FALSE(has(listed, "Direct killed")) << listed << logs();
}

}  // namespace

// Jobs between two servers of tests/e2e/pair.sh, the destination's service
// killed under a running job: a replication job with real tasks (both
// hosts running the test build krsvc_jobs) and a direct job (krsvc_direct).
// Without root, namespaces or the FUSE device the test says so and skips.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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
    const std::string said = pair_->src->type("jobtest\\RepJobStart 2 \"killed\" \"C:/prot\" \"C:/replica\" 0 \"\" 1 \"" +
                                                  pair_->env("DST_HOST") + "\"",
                                              60000);
    const size_t at = said.find("job ");
    ASSERT_NE(at, std::string::npos) << said << logs();
    const std::string job = said.substr(at + 4, said.find_first_of("\r\n", at) - at - 4);
    std::string shown;
    e2e::within(60, [&] { return has(shown = show(job), "status 9024210C 1"); });
    ASSERT_TRUE(has(shown, "status 9024210C 1")) << shown << logs();
    EXPECT_TRUE(has(shown, "half 1 state 2") && has(shown, "task 1 1")) << shown;
    EXPECT_TRUE(std::filesystem::exists(pair_->env("REPLICA") + "/file19.txt"));

    ASSERT_EQ(::kill(std::stoi(pair_->env("DST_PID")), SIGKILL), 0);
    e2e::within(60, [&] { return has(shown = show(job), "half 1 none"); });
    EXPECT_TRUE(has(shown, "half 1 none")) << shown << logs();
    EXPECT_TRUE(has(shown, "history 1 14")) << shown;  // Disconnected
    EXPECT_TRUE(has(shown, "task 1 0")) << shown;
    EXPECT_TRUE(has(shown, "status 9024212F 1")) << shown;
    EXPECT_TRUE(has(shown, "status 90242136 0")) << shown;  // not restarted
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

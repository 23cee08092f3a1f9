// A replication job with real tasks between two servers, each host of
// tests/e2e/pair.sh running the test build krsvc_jobs: the target's
// service killed under the running job. Without root, namespaces or the
// FUSE device the test says so and skips.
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

class JobsBetweenTwoServers : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KRSVC", KR_SVC, 1);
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
    std::string show(const std::string& job) { return pair_->src->type("jobtest\\RepJobShow " + job + " 0"); }
    std::string logs() {
        return "--- source\n" + e2e::readAll(pair_->env("SRC_ROOT") + "/stderr") + "--- target\n" +
               e2e::readAll(pair_->env("DST_ROOT") + "/stderr");
    }

    std::string dir_;
    std::unique_ptr<e2e::Pair> pair_;
};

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

}  // namespace

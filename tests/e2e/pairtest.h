// What every two-server test starts from: a fresh pair brought up by
// pair.sh (the test skipped where this machine cannot make one), its
// consoles open, and the pair's folder removed at the end unless
// E2E_KEEP=1 keeps the pair up to look at; and the main that gives ctest
// its skip status when no test could run.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <system_error>

#include "tests/e2e/pair.h"
#include "tests/support/krbase_env.h"

namespace e2e {

class PairTest : public ::testing::Test {
protected:
    // Brings the pair up in a fresh folder named from `name`, `settings`
    // added to both services' own, and the target given the simulated tape
    // library `library` (DUREDER.INI text) when there is one, and running
    // the service program `target` when one is named. The caller's
    // set-up goes on only when the pair is up (neither skipped nor failed:
    // `pairIsUp`).
    void pairUp(const char* name, const std::string& settings = "", const std::string& library = "",
                const std::string& target = "") {
        pair_ = std::make_unique<Pair>(krtest::freshDir(name));
        if (!settings.empty()) ::setenv("KR_PAIR_SETTINGS", settings.c_str(), 1);
        if (!library.empty()) ::setenv("KR_PAIR_LIBRARY", library.c_str(), 1);
        if (!target.empty()) ::setenv("KRSVC_DST", target.c_str(), 1);
        const krtest::Shell up = pair_->up();
        ::unsetenv("KR_PAIR_SETTINGS");
        ::unsetenv("KR_PAIR_LIBRARY");
        ::unsetenv("KRSVC_DST");
        if (up.status == 77) GTEST_SKIP() << up.out;
        ASSERT_EQ(up.status, 0) << up.out;
        prot_ = pair_->env("PROT");
        ASSERT_TRUE(pair_->consoles()) << "the consoles cannot be opened";
    }
    bool pairIsUp() { return !IsSkipped() && !HasFatalFailure(); }
    // The target's administrator steps (pair.sh admin): their output, and
    // the exit status when it is not 0.
    std::string admin(const std::string& steps) {
        const krtest::Shell r = pair_->admin("dst", steps);
        return r.out + (r.status == 0 ? "" : "\nexit " + std::to_string(r.status));
    }
    // The active job list of a side (job control's own listing).
    static std::string activeJobs(krtest::Console& c) { return c.ok("ec\\ecjcDumpAJDList"); }
    static bool noActiveJob(krtest::Console& c, int seconds = 60) {
        return within(seconds, [&] { return krtest::has(activeJobs(c), "AJDList is empty."); }, 500);
    }
    // What a test has watched, for a failure's message.
    virtual std::string screens() { return ""; }

    // A restore NAME of the source's objects under RULES (C:\prot\* by
    // default) as the target's store holds them at VIEW ("latest" or a
    // time_t), into REDIRECTION ("-": where they were), started as an
    // administrator of the target does (KRtiJobRun), with the restore
    // FLAGS (0x10: the objects keep their whole path under the
    // redirection; 0x200: deleted objects too). Returns once the job's
    // history entry says it has ended and the target has no restore job
    // left.
    void restored(const std::string& name, const std::string& view, const std::string& redirection,
                  const std::string& flags = "0", const std::string& rules = "C:\\prot\\*") {
        const std::string run = admin("restoreflags " + flags + " jobrun " + name + " " + pair_->env("SRC_HOST") + " " +
                                      view + " " + krtest::shellQuoted(redirection) + " " + krtest::shellQuoted(rules));
        ASSERT_TRUE(krtest::has(run, "jobrun 0x00000000")) << run;
        // The answer to the run can come before the job is in the active
        // list; its history entry says when it has ended.
        const std::regex ended("\njob [0-9a-f-]+ state 12 Completed type 7 Restore started [^\n]* name " + name + "\n");
        std::string history;
        ASSERT_TRUE(within(120, [&] { return std::regex_search(history = admin("jobenum history") + "\n", ended); }, 500))
            << history << screens();
        // A policy's job may go on running.
        ASSERT_TRUE(within(120, [&] { return !krtest::has(activeJobs(*pair_->dst), "Type:7 "); }, 500))
            << activeJobs(*pair_->dst) << screens();
    }
    // The status codes, with their restore counters, of the source half of
    // the target's restore job NAME (csuiclient's statuscodes).
    std::string restoreStatusCodes(const std::string& name) {
        const std::string jobs = admin("jobenum history") + "\n";
        std::smatch m;
        const std::regex job("\njob ([0-9a-f]+-[0-9a-f]+-[0-9a-f]+-1) state [0-9]+ [A-Za-z]+ type 7 Restore started [^\n]* name " + name + "\n");
        if (!std::regex_search(jobs, m, job)) return jobs;
        return admin("statuscodes " + m[1].str());
    }
    void TearDown() override {
        if (!pair_ || std::getenv("E2E_KEEP")) return;
        const std::string dir = pair_->dir();
        pair_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::unique_ptr<Pair> pair_;
    std::string prot_;  // the protected folder on the source
};

// ctest's skip status (77) when every test was skipped (no root,
// namespaces or FUSE device).
inline int skipAwareMain(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    const ::testing::UnitTest& all = *::testing::UnitTest::GetInstance();
    if (failed == 0 && all.skipped_test_count() > 0 && all.successful_test_count() == 0) return 77;
    return failed;
}

}  // namespace e2e

// Replication jobs started through job control with real tasks: a job
// from the service to itself (krsvc_jobs, a test build whose commands
// start, show and cancel them) from C:\prot to C:\replica, on the replica
// suite's fixture (tests/sync/sync_suite.h).
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/sync/sync_suite.h"

namespace {

using krtest::has;

// No policy record: the destination half then belongs to no platform pair.
constexpr uint32_t kPolicy = 0;

class JobsWithTasks : public krtest::SyncSuite {
protected:
    // Starts a job of `type` through job control; its number ("" when the
    // start failed, with what the console said in `said`).
    // `setting`: the transaction setting (1 write order, 3 external).
    std::string start(uint32_t type, const std::string& name, std::string* said, uint32_t setting = 1) {
        *said = console_->type("jobtest\\RepJobStart " + std::to_string(type) + " \"" + name +
                                   "\" \"C:/prot\" \"C:/replica\" " + std::to_string(kPolicy) + " \"" +
                                   krtest::syncTreeExcluded + "\" " + std::to_string(setting),
                               60000);
        // "job J" on a line of its own (an error's text may say "job " too).
        const size_t at = ("\n" + *said).find("\njob ");
        if (at == std::string::npos) return "";
        return said->substr(at + 4, said->find_first_of("\r\n", at) - at - 4);
    }
    std::string show(const std::string& job) {
        return console_->type("jobtest\\RepJobShow " + job + " " + std::to_string(kPolicy));
    }
    // What RepJobShow says once `done` holds, or after 60 s.
    std::string showOnce(const std::string& job, const std::function<bool(const std::string&)>& done) {
        std::string shown;
        for (int i = 0; i < 600; ++i) {
            shown = show(job);
            if (done(shown)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return shown;
    }
    static bool bothGone(const std::string& shown) { return has(shown, "half 1 none") && has(shown, "half 0 none"); }
    // A dynamic job started and synchronized (both halves Running with
    // their tasks); its number, or "" with a failure recorded.
    std::string dynamicSynchronized() {
        krtest::syncTreeBuild(vol_ + "/prot", support_, 3);
        fake_ = krtest::jnlFakeStart(KR_JNL_FAKE, root_);
        serviceStart();
        if (HasFatalFailure()) return "";
        std::string said;
        const std::string job = start(2, "dynamic", &said);
        EXPECT_NE(job, "") << said << log();
        if (job.empty()) return "";
        const std::string shown = showOnce(job, [](const std::string& s) { return has(s, "status 9024210C 1"); });
        EXPECT_TRUE(has(shown, "status 9024210C 1") && has(shown, "half 1 state 2") && has(shown, "half 0 state 2"))
            << shown << screens();
        return HasFailure() ? "" : job;
    }
    std::string report(const std::string& job, uint32_t role, uint32_t code) {
        return console_->type("jobtest\\RepJobReport " + job + " " + std::to_string(role) + " " + std::to_string(code),
                              60000);
    }
};

// A scan job: once both halves have synchronized, the source stores the
// policy's last-run data at the target, stops its task and completes; both
// halves end Completed and no task is left.
TEST_F(JobsWithTasks, AScanJobEndsItsTasksAfterTheSynchronization) {
    krtest::syncTreeBuild(vol_ + "/prot", support_, 1);
    fake_ = krtest::jnlFakeStart(KR_JNL_FAKE, root_);
    ASSERT_NO_FATAL_FAILURE(serviceStart());
    std::string said;
    const std::string job = start(1, "scan", &said);
    ASSERT_NE(job, "") << said << log();
    // The source records its completion status just after the halves end.
    const std::string shown =
        showOnce(job, [](const std::string& s) { return bothGone(s) && has(s, "status 90242107 1"); });
    ASSERT_TRUE(bothGone(shown)) << shown << callbacks() << screens();
    EXPECT_TRUE(has(shown, "history 1 12")) << shown;  // Completed
    EXPECT_TRUE(has(shown, "task 1 0") && has(shown, "task 0 0")) << shown;
    EXPECT_TRUE(has(shown, "status 9024210C 1")) << shown;
    EXPECT_TRUE(has(shown, "status 90242107 1")) << shown;
    EXPECT_TRUE(has(shown, "lastrun 1")) << shown;
    EXPECT_EQ(differences(), "");
    EXPECT_EQ(staged(), "");
    EXPECT_EQ(journalsLeft(), "");
}

// A dynamic job brings the replica into step and runs on; behind the
// kr-jnl mount (root) a file written after the synchronization arrives in
// the replica too. The user's cancel ends the tasks of both halves.
TEST_F(JobsWithTasks, ADynamicJobFollowsTheSourceUntilItIsCancelled) {
    const std::string prot = vol_ + "/prot";
    krtest::syncTreeBuild(prot, support_, 2);
    const std::string why = krtest::jnlMountRefusal();
    if (why.empty()) {
        daemon_ = std::make_unique<krtest::JnlDaemon>(KR_JNL, root_, prot);
        ASSERT_EQ(daemon_->start(), "");
    } else {
        fake_ = krtest::jnlFakeStart(KR_JNL_FAKE, root_);
    }
    ASSERT_NO_FATAL_FAILURE(serviceStart());
    std::string said;
    const std::string job = start(2, "dynamic", &said);
    ASSERT_NE(job, "") << said << log();
    std::string shown = showOnce(job, [](const std::string& s) { return has(s, "status 9024210C 1"); });
    ASSERT_TRUE(has(shown, "status 9024210C 1")) << shown << screens();
    EXPECT_TRUE(has(shown, "half 1 state 2") && has(shown, "half 0 state 2")) << shown;  // Running
    EXPECT_TRUE(has(shown, "task 1 1") && has(shown, "task 0 1")) << shown;
    EXPECT_TRUE(has(shown, "lastrun 1")) << shown;
    EXPECT_EQ(differences(), "");

    if (daemon_) {
        const std::string text = "written once the replica was in step";
        krtest::writeFile(prot + "/after-the-sync.txt", text);
        const std::string copy = vol_ + "/replica/after-the-sync.txt";
        for (int i = 0; i < 200 && krtest::readAll(copy) != text; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(krtest::readAll(copy), text) << screens();
    }

    EXPECT_TRUE(has(console_->type("jobtest\\RepJobCancel " + job, 60000), "cancelled"));
    shown = showOnce(job, bothGone);
    ASSERT_TRUE(bothGone(shown)) << shown;
    EXPECT_TRUE(has(shown, "history 1 4")) << shown;  // Canceled
    EXPECT_TRUE(has(shown, "task 1 0") && has(shown, "task 0 0")) << shown;
    EXPECT_TRUE(has(shown, "status 9024211E 1")) << shown;
    EXPECT_EQ(journalsLeft(), "");
    if (!daemon_) GTEST_SKIP() << "the writes after the synchronization need the kr-jnl mount: " << why;
}

// An error the task reports that asks for a restart (the destination's
// pause code on the source half) restarts both halves' real tasks: the
// instance-2 tasks run, the new pass synchronizes again, and the job runs
// on until the user's cancel.
TEST_F(JobsWithTasks, AnErrorRestartsTheTasksOfBothHalves) {
    const std::string job = dynamicSynchronized();
    ASSERT_NE(job, "");
    EXPECT_TRUE(has(report(job, 1, 0x90281D0E), "reported"));
    std::string shown = showOnce(job, [](const std::string& s) { return has(s, "status 9024210C 2"); });
    EXPECT_TRUE(has(shown, "status 9024210C 2")) << shown << screens();
    EXPECT_TRUE(has(shown, "status 90242136 1") && has(shown, "status 90242135 1")) << shown;
    EXPECT_TRUE(has(shown, "half 1 state 2 inst 2") && has(shown, "half 0 state 2 inst 2")) << shown;
    EXPECT_TRUE(has(shown, "task 1 1") && has(shown, "task 0 1")) << shown;
    EXPECT_EQ(differences(), "");

    EXPECT_TRUE(has(console_->type("jobtest\\RepJobCancel " + job, 60000), "cancelled"));
    shown = showOnce(job, bothGone);
    ASSERT_TRUE(bothGone(shown)) << shown;
    EXPECT_TRUE(has(shown, "history 1 4")) << shown;
    EXPECT_EQ(journalsLeft(), "");
}

}  // namespace

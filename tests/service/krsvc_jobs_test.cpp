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
// The transaction settings: write order, external (commits by the user).
constexpr uint32_t kWriteOrder = 1, kExternal = 3;

class JobsWithTasks : public krtest::SyncSuite {
protected:
    // Its jobs start from the build's own commands, C:\prot into C:\replica.
    bool protects() const override { return false; }
    std::string replica() const override { return vol_ + "/replica"; }
    // Starts a job of `type` through job control; its number ("" when the
    // start failed, with what the console said in `said`).
    std::string start(uint32_t type, const std::string& name, std::string* said, uint32_t setting = kWriteOrder) {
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
    // What RepJobShow says once `done` holds, or after `seconds`.
    std::string showOnce(const std::string& job, const std::function<bool(const std::string&)>& done) {
        return showOnce(job, 60, done);
    }
    std::string showOnce(const std::string& job, int seconds, const std::function<bool(const std::string&)>& done) {
        std::string shown;
        for (int i = 0; i < seconds * 10; ++i) {
            shown = show(job);
            if (done(shown)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return shown;
    }
    static bool bothGone(const std::string& shown) { return has(shown, "half 1 none") && has(shown, "half 0 none"); }
    // The journal writer: the kr-jnl daemon mounted over the protected
    // folder, or, where the mount is refused (returned, why), its stand-in,
    // behind which nothing written later is journalled.
    std::string writerStart() {
        const std::string why = krtest::jnlMountRefusal();
        if (why.empty()) {
            daemon_ = std::make_unique<krtest::JnlDaemon>(KR_JNL, root_, vol_ + "/prot");
            const std::string failed = daemon_->start();
            EXPECT_EQ(failed, "");
            return failed;
        }
        fake_ = krtest::jnlFakeStart(KR_JNL_FAKE, root_);
        return why;
    }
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
    // Whether the replica's `name` holds `text` within 20 s.
    bool inReplica(const std::string& name, const std::string& text) {
        const std::string copy = vol_ + "/replica/" + name;
        for (int i = 0; i < 200 && krtest::readAll(copy) != text; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return krtest::readAll(copy) == text;
    }
    // A job restarted once for an error, as RepJobShow `shown` has it once
    // the new pass has synchronized: both halves at instance 2 with their
    // tasks, one restart, the replica in step. Then the user's cancel ends
    // both halves.
    // The error restart (0x90242136) is in the log once per half that met
    // the error: the source's restart cancels the destination's task, and
    // when the task reports that before the source has marked the half as
    // restarting, the destination's error policy records its own error and
    // asks for a restart, which the source answers as already under way.
    void restartedThenCancelled(const std::string& job, const std::string& shown) {
        EXPECT_TRUE(has(shown, "status 9024210C 2")) << shown << screens();
        EXPECT_TRUE(has(shown, "status 90242136 1\n") || has(shown, "status 90242136 2\n")) << shown << screens();
        EXPECT_TRUE(has(shown, "status 90242135 1\n")) << shown << screens();
        EXPECT_TRUE(has(shown, "half 1 state 2 inst 2") && has(shown, "half 0 state 2 inst 2")) << shown;
        EXPECT_TRUE(has(shown, "task 1 1") && has(shown, "task 0 1")) << shown;
        EXPECT_EQ(differences(), "");

        EXPECT_TRUE(has(console_->type("jobtest\\RepJobCancel " + job, 60000), "cancelled"));
        const std::string ended = showOnce(job, bothGone);
        ASSERT_TRUE(bothGone(ended)) << ended;
        EXPECT_TRUE(has(ended, "history 1 4")) << ended;
        EXPECT_EQ(journalsLeft(), "");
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
    ASSERT_TRUE(bothGone(shown)) << shown << jobs_->text() << screens();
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
    const std::string why = writerStart();
    ASSERT_FALSE(HasFailure());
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
        krtest::writeFile(prot + "/after-the-sync.txt", "written once the replica was in step");
        EXPECT_TRUE(inReplica("after-the-sync.txt", "written once the replica was in step")) << screens();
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
    restartedThenCancelled(job, showOnce(job, [](const std::string& s) { return has(s, "status 9024210C 2"); }));
}

// A job of the external transaction setting plays its source's changes
// only up to the user's commits, its synchronization's end too: the
// destination's pass ends once the source half is committed after it
// (the commit marks the source's journal). An error its task reports then
// restarts both halves as the error policy says (instance 2, counted as an
// error restart), and the new pass, committed in its turn, brings the
// replica into step, with what was written before the restart (behind the
// kr-jnl mount).
TEST_F(JobsWithTasks, ACommittedExternalJobRestartsForAnError) {
    krtest::syncTreeBuild(vol_ + "/prot", support_, 3);
    writerStart();
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(serviceStart());
    std::string said;
    const std::string job = start(2, "external", &said, kExternal);
    ASSERT_NE(job, "") << said << log();
    // The source committed, a commit every 2 s, until the destination's
    // pass `pass` has ended (the commit must come after the pass's end is
    // journalled, which the source does not see): what RepJobShow and the
    // last commit said then.
    const auto committedUntilPass = [&](int pass) {
        const std::string synced = "status 9024210C " + std::to_string(pass);
        std::string shown, said;
        for (int i = 0; i < 30 && !has(shown, synced); ++i) {
            said = console_->type("jobtest\\RepJobCommit " + job, 60000);  // refused while restarting
            shown = showOnce(job, 2, [&](const std::string& s) { return has(s, synced); });
        }
        return shown + said;
    };
    std::string shown = committedUntilPass(1);
    ASSERT_TRUE(has(shown, "status 9024210C 1")) << shown << screens();
    EXPECT_EQ(differences(), "");
    if (daemon_) {
        krtest::writeFile(vol_ + "/prot/committed.txt", "written, then committed");
        EXPECT_TRUE(has(console_->type("jobtest\\RepJobCommit " + job, 60000), "committed"));
        EXPECT_TRUE(inReplica("committed.txt", "written, then committed")) << screens();
        krtest::writeFile(vol_ + "/prot/uncommitted.txt", "written before the restart");
    }

    EXPECT_TRUE(has(report(job, 1, 0x90281D0E), "reported"));
    restartedThenCancelled(job, committedUntilPass(2));
}

// The service shut down while a second synchronization report of the
// source's task waits for the wait thread it ended (the record held locked
// until job control's shut-down begins keeps that thread from ending
// first; the new thread's start is put off a second at a time): the
// service ends, and once started again the job's history and statuses
// show it cancelled.
TEST_F(JobsWithTasks, AShutDownWithAWaitThreadStartQueued) {
    const std::string job = dynamicSynchronized();
    ASSERT_NE(job, "");
    EXPECT_TRUE(has(console_->type("jobtest\\RepJobHold " + job + " 10000"), "held"));
    EXPECT_TRUE(has(report(job, 1, 0), "reported"));
    // The new wait thread's start deferred (looked at again every second).
    std::string deferred;
    for (int i = 0; i < 50 && !has(deferred, "rep WaitWait - "); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        deferred = krtest::screenShows(port_, "Execution Control - Job Control");
    }
    EXPECT_TRUE(has(deferred, "rep WaitWait - ")) << deferred;
    ASSERT_NO_FATAL_FAILURE(serviceStop());
    ASSERT_NO_FATAL_FAILURE(serviceStart());
    const std::string shown = show(job);
    EXPECT_TRUE(has(shown, "history 1 4")) << shown << log();
    EXPECT_TRUE(has(shown, "status 9024211E 1") && has(shown, "status 9024210C 1")) << shown;
}

}  // namespace

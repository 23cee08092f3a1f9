// A self-replicating job (both halves on this server, under one name: a
// policy of pair 1) in the real service, on the replica suite's fixture
// (tests/sync/sync_suite.h):
// its start trips no assertion, the console's journal marker goes to the
// source half, and a stop while the job runs under writes ends both halves
// and the service within its stop time; a change reaches the replica
// without waiting for the journal monitor's pass.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/sync/sync_suite.h"

namespace {

using krtest::has;

class SelfReplication : public krtest::SyncSuite {
protected:
    std::string hung_;  // the screens of a service that did not end in time
    std::string fakeOut() { return krtest::readAll(root_ + "/fake.out"); }

    // SIGTERM and the service's end within `seconds`: its exit status, or
    // -1 when it was still running (it is killed then).
    int stopWithin(int seconds) {
        console_.reset();
        ::kill(pid_, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return krtest::exitStatus(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        hung_ = screens();
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }
    // A small tree behind the real journal writer's mount, the service
    // started and a first synchronization of it complete; why not (a
    // skip), or "" (failures are the test's).
    std::string inStepBehindTheMount() {
        if (const std::string why = krtest::jnlMountRefusal(); !why.empty())
            return "the journal writer's daemon needs its mount: " + why;
        const std::string prot = vol_ + "/prot";
        krtest::syncTreeBuild(prot, support_, 1);
        daemon_ = std::make_unique<krtest::JnlDaemon>(KR_JNL, root_, prot);
        if (const std::string why = daemon_->start(); !why.empty()) return why;
        serviceStart();
        if (HasFatalFailure()) return "";
        EXPECT_EQ(synchronize(), "") << log();
        return "";
    }
    // Whether `done` holds within `ms` (looked at every 50 ms).
    static bool within(int ms, const std::function<bool()>& done) {
        for (int i = 0; i < ms / 50; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return done();
    }
};

// The transaction marker is the source half's journal's: with both halves
// here the command takes the source half, and the device gets the request.
TEST_F(SelfReplication, TheStartIsCleanAndTheMarkerGoesToTheSourceHalf) {
    krtest::syncTreeBuild(vol_ + "/prot", support_, 1);
    fake_ = krtest::jnlFakeStart(KR_JNL_FAKE, root_);
    ASSERT_NO_FATAL_FAILURE(serviceStart());
    ASSERT_EQ(jobStart(), "") << log();
    // A job's start trips no assertion of the base library.
    const std::string events = krtest::readAll(root_ + "/log/EventLog.log");
    EXPECT_FALSE(has(events, "Assertion")) << events;
    const std::string marked = console_->ok(std::string("ntds\\XMarkerSet \"") + krtest::kPolicyName + "\"");
    EXPECT_FALSE(has(marked, "Caught an error!")) << marked;
    EXPECT_FALSE(has(marked, "Can not find policy")) << marked;
    bool requested = false;
    for (int i = 0; i < 100 && !requested; ++i) {
        requested = has(fakeOut(), "0x8D072034");
        if (!requested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(requested) << fakeOut();
    // The open file table is the target half's.
    EXPECT_TRUE(has(console_->ok(std::string("ntds\\OFTDump \"") + krtest::kPolicyName + "\""),
                    std::string("Dumping OFT table for policy: ") + krtest::kPolicyName));
    cancel();
}

// SIGTERM while a self-replicating job runs and a program writes through
// the mount: the stop cancels both halves of the local job and the service
// ends within its stop time (30 s, the wait it asks of systemd), every
// time of six, also when the source half was cancelled just before.
TEST_F(SelfReplication, AStopUnderWritesEndsBothHalvesInTime) {
    if (const std::string why = krtest::jnlMountRefusal(); !why.empty())
        GTEST_SKIP() << "skipped: writes under the job need the kr-jnl mount: " << why;
    const std::string prot = vol_ + "/prot";
    krtest::syncTreeBuild(prot, support_, 3);
    std::filesystem::create_directories(prot + "/churn");
    daemon_ = std::make_unique<krtest::JnlDaemon>(KR_JNL, root_, prot);
    if (const std::string why = daemon_->start(); !why.empty()) GTEST_SKIP() << "skipped: " << why;

    std::atomic<bool> writing{true};
    auto write = [&](int which) {
        for (int i = 0; writing; ++i)
            krtest::writeFile(prot + "/churn/f" + std::to_string(which) + "-" + std::to_string(i % 16),
                              std::string(4096 + i % 50000, char('a' + i % 26)));
    };
    // The policy is made before the rounds, in a service of its own.
    ASSERT_NO_FATAL_FAILURE(serviceStart());
    ASSERT_EQ(protect(), "");
    std::thread writer(write, 0), another(write, 1);
    for (uint32_t round = 1; round <= 6; ++round) {
        ASSERT_NO_FATAL_FAILURE(serviceStart());
        // The restarted service schedules the policy again; each round
        // runs it now.
        ASSERT_EQ(jobStart(), "") << "round " << round << "\n" << log();
        // Stops land at different points of the job: during the
        // synchronization and, every other round, once it is complete and
        // only journals stream.
        if (round % 2 == 0) {
            for (int i = 0; i < 300 && !syncDone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150 * (round % 7)));
        // Every third round the policy is unscheduled first, which
        // cancels the job, and the stop follows at once, while the halves
        // are still ending.
        if (round % 3 == 0) console_->type("jspm\\PolicyUnsched " + policy_, 60000);
        const auto before = std::chrono::steady_clock::now();
        const int status = stopWithin(30);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
        ASSERT_EQ(status, 0) << "round " << round << " (" << took.count() << " ms)\n" << log() << hung_;
    }
    writing = false;
    writer.join();
    another.join();
}

// The journal writer killed under a running job: the job hears of it at
// once (a journal error), the event log says the writer went and that it
// came back, and once it is started again a new job brings the replica into
// step without a restart of the service.
TEST_F(SelfReplication, AJournalWriterThatComesBackIsUsedAgain) {
    if (const std::string why = inStepBehindTheMount(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
    if (HasFailure()) return;
    const std::string prot = vol_ + "/prot";
    const std::string events = root_ + "/log/EventLog.log";

    const size_t errorsBefore = shown(krtest::kJobError);
    daemon_->stop(SIGKILL);
    EXPECT_TRUE(within(5000, [&] { return shown(krtest::kJobError) > errorsBefore; })) << jobs_->text();
    EXPECT_TRUE(has(krtest::readAll(events), "The journal writer went away")) << krtest::readAll(events);

    ASSERT_EQ(daemon_->start(), "");
    EXPECT_TRUE(within(20000, [&] { return has(krtest::readAll(events), "The journal writer is back"); }))
        << krtest::readAll(events);
    cancel();
    krtest::writeFile(prot + "/after-the-restart.txt", "written through the new mount");
    ASSERT_EQ(synchronize(), "") << log();
    EXPECT_EQ(differences(), "");
}

// A monitor whose passes are a minute apart (the longest MonitorThreadSleepTime
// allows): a change written through the mount still reaches the replica
// at once, since the journal writer wakes the service when it writes.
class SleepyMonitor : public SelfReplication {
protected:
    void SetUp() override {
        SelfReplication::SetUp();
        if (IsSkipped()) return;
        setting(u"Journal Management", u"MonitorThreadSleepTime", u"60000");
    }
};

TEST_F(SleepyMonitor, AChangeReachesTheReplicaWithoutWaitingForTheMonitorsPass) {
    if (const std::string why = inStepBehindTheMount(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
    if (HasFailure()) return;
    const std::string prot = vol_ + "/prot";
    for (int change = 0; change < 3; ++change) {
        const std::string name = "/at-once-" + std::to_string(change) + ".txt";
        const std::string text = "change " + std::to_string(change);
        krtest::writeFile(prot + name, text);
        // Bounded well below the minute the monitor's pass would take.
        EXPECT_TRUE(within(5000, [&] { return krtest::readAll(replica() + name) == text; })) << name << "\n"
                                                                                              << screens();
    }
    cancel();
}

}  // namespace

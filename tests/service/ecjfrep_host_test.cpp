// The replication job type in test mode: jobs started through job control
// whose halves run test execution threads, driven by ec\TestJobInject as
// their tasks would report. Each sequence runs twice: with both halves in
// one program over a session to itself, and between two test hosts, where
// "krb" starts the job (the target's job services' part) and "kra" holds
// its source half.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/service/ecjfhost.h"

namespace {

constexpr const char* kSynced = "9024210c";
constexpr const char* kComplete = "90242107";
constexpr const char* kRestarted = "90242135";
constexpr const char* kCanceled = "9024211e";
constexpr const char* kFatal = "9024210d";
constexpr const char* kBenign = "9024212a";
constexpr const char* kRestartError = "90242136";
constexpr const char* kRestartFailed = "9024214b";
constexpr const char* kIntervalOver = "9024213a";

using ecjfhost::Job;
using ecjfhost::kInjected;
using ecjfhost::Server;

using ReplicationTestMode = ecjfhost::TestMode;

// Sync complete on both halves, in either order, stores the last-run data
// at the target and records 0x9024210C; a dynamic job then runs on until
// its destination reports its task complete, a scan completes at once.
TEST_P(ReplicationTestMode, SyncCompleteThenCompletion) {
    struct Case {
        int type;
        int firstRole;
    };
    int policy = 10;
    for (const Case c : {Case{2, 0}, Case{2, 1}, Case{1, 1}, Case{3, 0}}) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " first role " + std::to_string(c.firstRole));
        const Job job = start(c.type, ++policy, c.type == 3 ? "4294967295" : "");
        const std::string before = job.dst->ask("lastrun " + std::to_string(policy));
        EXPECT_EQ(job.inject(0, 4), "said *** Cannot complete a job until sync has completed!!!!|");
        EXPECT_EQ(job.inject(c.firstRole, 5), kInjected);
        EXPECT_EQ(job.inject(1 - c.firstRole, 5), kInjected);
        EXPECT_EQ(job.statusAtLeast(1, kSynced), 1);
        if (c.type == 2) {
            EXPECT_EQ(job.state(1), "2");
            EXPECT_EQ(job.state(0), "2");
            EXPECT_EQ(job.inject(0, 4), kInjected);
        }
        const auto [src, dst] = job.ended();
        EXPECT_EQ(src, "history 12");
        EXPECT_EQ(dst, "history 12");
        EXPECT_EQ(job.statusAtLeast(1, kComplete), 1);
        EXPECT_NE(job.dst->ask("lastrun " + std::to_string(policy)), before);
    }
}

// Errors through the error policy: a benign one is recorded and the job
// runs on; a restart error restarts both halves; a fatal one cancels the
// job; a lost connection ends both halves Disconnected.
TEST_P(ReplicationTestMode, ErrorsInjectedIntoARunningJob) {
    int policy = 30;
    {
        const Job job = start(2, ++policy);
        EXPECT_EQ(job.inject(1, 1), kInjected);
        EXPECT_EQ(job.statusAtLeast(1, kBenign), 1);
        EXPECT_EQ(job.state(1), "2");
        EXPECT_EQ(job.inject(1, 6), kInjected);
        EXPECT_EQ(job.statusAtLeast(1, kRestartError), 1);
        EXPECT_EQ(job.instanceUntil(1, "2"), "2");
        EXPECT_EQ(job.instanceUntil(0, "2"), "2");
        EXPECT_EQ(job.statusAtLeast(1, kRestarted), 1);
        EXPECT_EQ(job.stateUntil(1, "2"), "2");
        EXPECT_EQ(job.inject(0, 3), kInjected);
        const auto [src, dst] = job.ended();
        EXPECT_EQ(src, "history 4");
        EXPECT_EQ(dst, "history 4");
        // The destination's status is kept in its source's log.
        EXPECT_EQ(job.status(1, kFatal), 1);
        EXPECT_EQ(job.statusAtLeast(1, kCanceled), 1);
    }
    for (int role : {1, 0}) {
        const Job job = start(2, ++policy);
        EXPECT_EQ(job.inject(role, 2), kInjected);
        const auto [src, dst] = job.ended();
        EXPECT_EQ(src, "history 14") << role;
        EXPECT_EQ(dst, "history 14") << role;
    }
}

// Restarts asked by the source count against MaximumJobRestartAttempts
// (2): the third one fails with 0x9024214B and ends both halves.
TEST_P(ReplicationTestMode, RestartsBeyondTheLimitEndTheJob) {
    const Job job = start(2, 40);
    for (int n = 2; n <= 3; ++n) {
        EXPECT_EQ(job.inject(1, 6), kInjected);
        EXPECT_EQ(job.instanceUntil(1, std::to_string(n)), std::to_string(n));
        EXPECT_EQ(job.stateUntil(1, "2"), "2");
    }
    EXPECT_EQ(job.inject(1, 6), kInjected);
    EXPECT_EQ(job.statusAtLeast(1, kRestartFailed), 1);
    const auto [src, dst] = job.ended();
    EXPECT_NE(src, "history 2");
    EXPECT_NE(dst, "history 2");
}

// A scan with an interval already over at the end of its pass restarts
// after 3 s with 0x9024213A and no countdown, and an expiry then completes
// it after its next pass instead of repeating. (In test mode the source
// ends each pass itself, as a stopped task would be reported.)
TEST_P(ReplicationTestMode, AnIntervalThatIsOverRestartsTheScan) {
    const Job job = start(3, 50, "0");
    EXPECT_EQ(job.inject(1, 5), kInjected);
    EXPECT_EQ(job.inject(0, 5), kInjected);
    EXPECT_EQ(job.statusAtLeast(1, kIntervalOver), 1);
    EXPECT_EQ(job.instanceUntil(1, "2"), "2");
    EXPECT_EQ(job.statusAtLeast(1, kRestarted), 1);
    EXPECT_EQ(job.src->ask("expire " + job.j), "ok");
    EXPECT_EQ(job.stateUntil(1, "2"), "2");
    EXPECT_EQ(job.inject(1, 5), kInjected);
    EXPECT_EQ(job.inject(0, 5), kInjected);
    const auto [src, dst] = job.ended();
    EXPECT_EQ(src, "history 12");
    EXPECT_EQ(dst, "history 12");
    EXPECT_EQ(job.status(1, kIntervalOver), 1);
}

// The target's program killed under a running job: the source half ends
// Disconnected with 0x9024212F. (A job of one program has no partner to
// lose.)
TEST_P(ReplicationTestMode, TheTargetKilledEndsTheSourceDisconnected) {
    if (GetParam()) GTEST_SKIP() << "a job of one program has no partner to lose";
    const Job job = start(2, 80);
    EXPECT_EQ(job.inject(1, 5), kInjected);  // a running half, its sync reported
    b_->kill();
    EXPECT_EQ(a_->until("state " + job.j + " 1", "none"), "none");
    EXPECT_EQ(a_->ask("history " + job.j + " 1"), "history 14");
    EXPECT_EQ(job.status(1, "9024212f"), 1);
    ASSERT_EQ(b_->restart(), "ready") << b_->err();
}

// A scan left in its interval wait: the countdown is shown, and the
// shut-down at the end of the suite ends it with both thread counts 0.
TEST_P(ReplicationTestMode, AnIntervalWaitCountsDownUntilTheShutDown) {
    const Job job = start(3, 70, "60");
    EXPECT_EQ(job.inject(1, 5), kInjected);
    EXPECT_EQ(job.inject(0, 5), kInjected);
    EXPECT_EQ(job.statusAtLeast(1, "9824211a"), 1);
    EXPECT_EQ(job.state(1), "2");
    EXPECT_EQ(job.status(1, kIntervalOver), 0);
}

// The command's refusals.
TEST_P(ReplicationTestMode, InjectRefusals) {
    const Job job = start(2, 60);
    EXPECT_EQ(job.src->ask("inject " + job.j + " 2 1"), "said *** Job role must be 0 (Dest) or 1 (Src).|");
    EXPECT_EQ(job.inject(1, 7), "said *** Invalid inject directive.|");
    EXPECT_EQ(job.inject(1, 0), "said *** Invalid inject directive.|");
    EXPECT_EQ(job.src->ask("inject fffff 1 1"), "said *** Job not found.|");
    EXPECT_EQ(job.inject(1, 3), kInjected);
    job.ended();
}

INSTANTIATE_TEST_SUITE_P(Hosts, ReplicationTestMode, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "OneProgram" : "TwoHosts"; });

}  // namespace

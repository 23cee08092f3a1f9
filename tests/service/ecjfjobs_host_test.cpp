// The restore, registry restore, import and registry replication job
// types in test mode: jobs
// started through job control whose halves run test execution threads,
// driven by ec\TestJobInject and by errors their tasks would report. Each
// case runs in one program over a session to itself and between two test
// hosts ("krb" starts the job, "kra" holds its source half).
#include <gtest/gtest.h>

#include <string>

#include "tests/service/ecjfhost.h"

namespace {

using ecjfhost::Job;
using ecjfhost::kInjected;
using ecjfhost::Server;
using JobsTestMode = ecjfhost::TestMode;

constexpr const char* kComplete = "90242107";
constexpr const char* kCanceled = "9024211e";
constexpr const char* kFatal = "9024210d";
constexpr const char* kRestoreCounter = "01000081";
constexpr const char* kRestoreError = "01000082";
constexpr int kRestore = 7, kRegistryRestore = 11, kRegistryReplication = 10;

// Both halves report their task complete, in either order: the source
// records the destination's counts with the notice the session's version
// of the job protocol chooses, then completes the job.
TEST_P(JobsTestMode, RestoresCompleteThroughTheNoticeOfTheirVersion) {
    struct Case {
        int type;
        int version;  // 0: as negotiated (3)
        bool destFirst;
        const char* status;
        int counters;
    };
    const Case cases[] = {
        {kRestore, 0, false, "90242174", 2},
        {kRestore, 2, true, "9024215d", 1},
        {kRegistryRestore, 0, true, "90242174", 2},
        {kRegistryRestore, 2, false, "9024215d", 1},
    };
    int policy = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " version " + std::to_string(c.version));
        const Job job = start(c.type, ++policy);
        if (c.version) {
            EXPECT_EQ(job.dst->ask("protover " + job.j + " 0 " + std::to_string(c.version)), "ok");
        }
        // A directory and two files (hives) restored by the destination.
        const std::string second = c.type == kRestore ? "90271966" : "90271968";
        for (const std::string& code : {std::string("90271967"), second, second})
            EXPECT_EQ(job.dst->ask("error " + job.j + " 0 " + code), "ok");
        EXPECT_EQ(job.inject(c.destFirst ? 0 : 1, 4), kInjected);
        EXPECT_EQ(job.inject(c.destFirst ? 1 : 0, 4), kInjected);
        const auto [src, dst] = job.ended();
        EXPECT_EQ(src, "history 12");
        EXPECT_EQ(dst, "history 12");
        EXPECT_EQ(job.statusAtLeast(1, c.status), 1);
        EXPECT_EQ(job.statusAtLeast(1, kComplete), 1);
        EXPECT_EQ(job.src->ask("fields " + job.j + " 1 " + c.status + " " + kRestoreCounter),
                  "fields " + std::to_string(c.counters));
        // Without Flags bit 0x40 the restored objects are counted only.
        EXPECT_EQ(job.status(1, second), 0);
    }
}

// The source's own objects in error make a notice without errors one
// "with errors"; with Flags bit 0x40 each restored object is a status.
TEST_P(JobsTestMode, ObjectsInErrorOfTheSourceAndEachObjectRecorded) {
    struct Case {
        int version;
        const char* status;
    };
    int policy = 200;
    for (const Case c : {Case{0, "90242173"}, Case{2, "90242157"}}) {
        const Job job = start(kRestore, ++policy, "64");
        if (c.version) {
            EXPECT_EQ(job.dst->ask("protover " + job.j + " 0 " + std::to_string(c.version)), "ok");
        }
        EXPECT_EQ(job.src->ask("error " + job.j + " 1 90271956"), "ok");
        EXPECT_EQ(job.dst->ask("error " + job.j + " 0 90271966"), "ok");
        EXPECT_EQ(job.dst->ask("error " + job.j + " 0 90271967"), "ok");
        EXPECT_EQ(job.inject(1, 4), kInjected);
        EXPECT_EQ(job.inject(0, 4), kInjected);
        job.ended();
        EXPECT_EQ(job.statusAtLeast(1, c.status), 1) << c.status;
        EXPECT_EQ(job.src->ask("fields " + job.j + " 1 " + c.status + " " + kRestoreError), "fields 1");
        EXPECT_EQ(job.status(1, "90271956"), 1);
        EXPECT_EQ(job.status(1, "90271966"), 1);
        EXPECT_EQ(job.status(1, "90271967"), 1);
    }
}

// What the restore types refuse, and how a fatal error or a lost
// connection ends them.
TEST_P(JobsTestMode, RestoreRefusalsFatalErrorsAndLostConnections) {
    int policy = 300;
    for (const int type : {kRestore, kRegistryRestore}) {
        SCOPED_TRACE("type " + std::to_string(type));
        const std::string refusal = type == kRestore ? "said *** Directive not supported for restore job type.|"
                                                     : "said *** Directive not supported for replication job type.|";
        const Job job = start(type, ++policy);
        for (int role : {1, 0})
            for (int directive : {5, 6}) EXPECT_EQ(job.inject(role, directive), refusal);
        // A benign error is neither counted nor recorded; the job runs on.
        EXPECT_EQ(job.inject(1, 1), kInjected);
        EXPECT_EQ(job.state(1), "2");
        EXPECT_EQ(job.inject(0, 3), kInjected);
        const auto [src, dst] = job.ended();
        EXPECT_EQ(src, "history 4");
        EXPECT_EQ(dst, "history 4");
        EXPECT_EQ(job.statusAtLeast(1, kFatal), 1);
        EXPECT_EQ(job.statusAtLeast(1, kCanceled), 1);

        const Job lost = start(type, ++policy);
        EXPECT_EQ(lost.inject(1, 2), kInjected);
        const auto [lsrc, ldst] = lost.ended();
        EXPECT_EQ(lsrc, "history 14");
        EXPECT_EQ(ldst, "history 14");
    }
}

// An import (a direct job of one server, without a destination half)
// records a continuable error once it runs, refuses what it cannot take,
// is cancelled by a fatal error and completes on directive 4.
TEST_P(JobsTestMode, ImportErrorsRefusalsAndCompletion) {
    Server* on = GetParam() ? a_ : b_;
    auto startImport = [&](int policy, int tape) {
        const std::string answer = on->ask("startalone 8 " + std::to_string(policy) + " " + std::to_string(tape));
        EXPECT_EQ(answer.rfind("job ", 0), 0u) << answer;
        const Job job{on, on, answer.size() > 4 ? answer.substr(4) : "0"};
        EXPECT_EQ(job.state(1), "2");
        EXPECT_EQ(job.statusAtLeast(1, "90242106"), 1);
        return job;
    };
    const Job job = startImport(400, 7);
    EXPECT_EQ(job.src->ask("error " + job.j + " 1 9024212e"), "ok");
    EXPECT_EQ(job.statusAtLeast(1, "9024212e"), 1);
    EXPECT_EQ(job.state(1), "2");
    EXPECT_EQ(job.inject(1, 2), "said *** Import jobs do not support connection lost conditions.|");
    for (int directive : {5, 6})
        EXPECT_EQ(job.inject(1, directive), "said *** Directive not supported for import job type.|");
    EXPECT_EQ(job.inject(1, 3), kInjected);
    EXPECT_EQ(job.src->until("state " + job.j + " 1", "none"), "none");
    EXPECT_EQ(job.src->ask("history " + job.j + " 1"), "history 4");
    EXPECT_EQ(job.statusAtLeast(1, kFatal), 1);
    EXPECT_EQ(job.statusAtLeast(1, kCanceled), 1);

    const Job done = startImport(401, 8);
    EXPECT_EQ(done.inject(1, 4), kInjected);
    EXPECT_EQ(done.src->until("state " + done.j + " 1", "none"), "none");
    EXPECT_EQ(done.src->ask("history " + done.j + " 1"), "history 12");
    EXPECT_EQ(done.statusAtLeast(1, kComplete), 1);
}

// An import with a destination half, started by the destination's side
// (which waits in its call to the source while the source starts the
// destination half): each half starts the import and runs its own test
// thread. The destination's start is answered and its statuses reach the
// source's log once it is confirmed; it records a continuable error once
// it runs and refuses what an import cannot take; the source's completion
// completes the destination with it.
TEST_P(JobsTestMode, AnImportsDestinationHalfRunsAndCompletesWithItsSource) {
    constexpr int kImport = 8;
    const Job job = start(kImport, 420, "9");
    EXPECT_EQ(job.state(0), "2");
    EXPECT_EQ(job.statusAtLeast(1, "90242106", 2), 2);
    EXPECT_EQ(job.dst->ask("error " + job.j + " 0 9024212e"), "ok");
    EXPECT_EQ(job.statusAtLeast(1, "9024212e"), 1);
    EXPECT_EQ(job.state(0), "2");
    EXPECT_EQ(job.inject(0, 2), "said *** Import jobs do not support connection lost conditions.|");
    EXPECT_EQ(job.inject(0, 5), "said *** Directive not supported for import job type.|");
    EXPECT_EQ(job.inject(1, 4), kInjected);
    const auto [src, dst] = job.ended();
    EXPECT_EQ(src, "history 12");
    EXPECT_EQ(dst, "history 12");
    EXPECT_EQ(job.statusAtLeast(1, kComplete), 1);
}

// A registry replication takes complete before any sync and refuses the
// sync directive (its task's sync is reported through "sync" here). The
// destination's two notices may come in either order: a complete notice
// before the sync notice is held until the sync notice comes. With an
// interval the pass ends in a countdown, which an expiry ends at once.
TEST_P(JobsTestMode, RegistryReplicationNoticesInEitherOrder) {
    constexpr const char* kRefusal = "said *** Directive not supported for replication job type.|";
    int policy = 600;
    {
        SCOPED_TRACE("complete before sync");
        const Job job = start(kRegistryReplication, ++policy);
        for (int role : {1, 0}) EXPECT_EQ(job.inject(role, 5), kRefusal);
        EXPECT_EQ(job.src->ask("sync " + job.j + " 1"), "ok");
        EXPECT_EQ(job.inject(0, 4), kInjected);
        // The complete notice is held: the job runs on.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(job.state(1), "2");
        EXPECT_EQ(job.status(1, kComplete), 0);
        EXPECT_EQ(job.dst->ask("sync " + job.j + " 0"), "ok");
        const auto [src, dst] = job.ended();
        EXPECT_EQ(src, "history 12");
        EXPECT_EQ(dst, "history 12");
        EXPECT_EQ(job.statusAtLeast(1, "9024210c"), 1);
        EXPECT_EQ(job.statusAtLeast(1, kComplete), 1);
    }
    {
        SCOPED_TRACE("sync before complete");
        const Job job = start(kRegistryReplication, ++policy);
        EXPECT_EQ(job.src->ask("sync " + job.j + " 1"), "ok");
        EXPECT_EQ(job.dst->ask("sync " + job.j + " 0"), "ok");
        const auto [src, dst] = job.ended();
        EXPECT_EQ(src, "history 12");
        EXPECT_EQ(dst, "history 12");
        EXPECT_EQ(job.statusAtLeast(1, kComplete), 1);
    }
    {
        SCOPED_TRACE("interval");
        const Job job = start(kRegistryReplication, ++policy, "5");
        EXPECT_EQ(job.src->ask("sync " + job.j + " 1"), "ok");
        EXPECT_EQ(job.dst->ask("sync " + job.j + " 0"), "ok");
        EXPECT_EQ(job.statusAtLeast(1, "9824211a"), 1);
        EXPECT_EQ(job.state(1), "2");
        EXPECT_EQ(job.src->ask("expire " + job.j), "ok");
        const auto [src, dst] = job.ended();
        EXPECT_EQ(src, "history 12");
        EXPECT_EQ(job.statusAtLeast(1, kComplete), 1);
    }
}

// A restore source left in its wait for the destination's notice: the
// shut-down at the end of the suite ends its wait thread, with both
// thread counts 0.
TEST_P(JobsTestMode, ARestoreLeftWaitingEndsAtTheShutDown) {
    const Job job = start(kRestore, 500);
    EXPECT_EQ(job.inject(1, 4), kInjected);
    EXPECT_EQ(job.stateUntil(1, "17"), "17");
    EXPECT_EQ(job.src->ask("counts").find(" waits 0"), std::string::npos) << job.src->ask("counts");
}

INSTANTIATE_TEST_SUITE_P(Hosts, JobsTestMode, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "OneProgram" : "TwoHosts"; });

}  // namespace

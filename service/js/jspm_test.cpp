// The policy job manager in one process: policy services on a test root,
// the scheduler's lists, the real job control with a recording row in
// place of the job types, and the communications layer for the starts at
// a source that cannot be reached.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/cp/cp_standin.h"
#include "base/gs/gswm.h"
#include "service/cs/csprocs_samples.h"
#include "service/cs/cssession.h"
#include "service/cs/tsdispatch.h"
#include "service/cs/tsserver.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/js/jspm_test_env.h"

namespace {

using ecjctest::rowBehaviour;
using ecjctest::rowCallsTake;
using jspm::Lock;

// Policy services schedule a policy without a pair when they make it.
class PolicyJobs : public JobServicesTest {
protected:
    std::string extraSettings() override { return "[Job Services]\nMaxRestartAttempts=2\n"; }

    void SetUp() override {
        JobServicesTest::SetUp();
        if (IsSkipped()) return;
        jssmTestClockSet(pidtTimeGet(nullptr));
        always_ = schedMake('1');
        never_ = schedMake('0');
    }
    void TearDown() override {
        JobServicesTest::TearDown();
        jssmTestClockSet(0);
        RowReset();
    }
    static void RowReset() {
        rowBehaviour().StartFails = 0;
        rowBehaviour().CancelSleep = 0;
        rowBehaviour().CancelKeeps = false;
    }
    // A policy of the test job type (one half, on this server) or of the
    // given kind.
    uint32_t policyMake(const char16_t* name, uint32_t idSched, uint32_t idPP = psNoPP, uint32_t jobtype = 6,
                        const KRoqRulesetBufferStruct* rules = nullptr) {
        KRpsPolicyStruct p = pstest::policyOf(name, jobtype, idPP, sfNTFileStore, idSched);
        psPolicyCreate(u"test", &p, rules);
        return p.idPolicy;
    }
    static KRpsPolicyStruct policyOf(uint32_t id) {
        KRpsPolicyStruct p;
        psPolicyLookup(id, &p);
        return p;
    }
    // The entry's state under the mutex (a copy; `found` FALSE when gone).
    struct Entry {
        bool found = false;
        __jspmPolicyInfoStruct e;
    };
    static Entry entry(uint32_t id) {
        Lock lock(__jspmGlobal.MutexListPolicies);
        Entry out;
        if (const __jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(id)) {
            out.found = true;
            out.e.Pol = e->Pol;
            out.e.Job = e->Job;
            out.e.LastJob = e->LastJob;
            out.e.LastJobState = e->LastJobState;
            out.e.nRestartAttempts = e->nRestartAttempts;
            out.e.bStarting = e->bStarting;
            out.e.bPolicyCleanup = e->bPolicyCleanup;
            out.e.bJobCancelThreadActive = e->bJobCancelThreadActive;
            out.e.bShouldBeRunning = e->bShouldBeRunning;
        }
        return out;
    }
    static size_t count(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    static std::string run(const char16_t* command, const std::map<std::u16string, cpStandInValue>& args = {}) {
        krtest::ScreenCapture capture;
        EXPECT_EQ(thrownBy([&] { cpStandInRun(command, args); }), 0u);
        return capture.text();
    }

    uint32_t always_ = 0, never_ = 0;
};

TEST_F(PolicyJobs, ScheduleEnableAndRunNowOfEnabledAndDisabledPolicies) {
    const uint32_t on = policyMake(u"On", always_);
    KRpsPolicyStruct off = pstest::policyOf(u"Off", 6, psNoPP, sfNTFileStore, always_);
    off.Flags = psPolicyFlagDisabled;
    psPolicyCreate(u"test", &off, nullptr);
    idle();
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_NE(entry(on).e.Job.jobID, 0u);
    EXPECT_NE(log().find("ScheduleRunNow returning because Policy " + std::to_string(off.idPolicy) + " is disabled"),
              std::string::npos);

    // An enable notice of the still disabled policy and a restart check
    // start nothing; run-now starts it.
    jspmNotifyPolicyEnable(&off);
    _jspmNotifyRestartCheck();
    idle();
    EXPECT_TRUE(starts().empty());
    EXPECT_EQ(thrownBy([&] { jspmPolicyRunNow(off.idPolicy); }), 0u);
    idle();
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_NE(log().find("Ran now: <disabled> job 'Off' for '<TS>'"), std::string::npos) << log();

    // A local job: this server is its source and it has no destination.
    const Entry e = entry(off.idPolicy);
    KRecjcJobInfoStruct info{};
    ASSERT_TRUE(ecjcJobHistoryLookup(&e.e.LastJob, &info));
    EXPECT_EQ(std::u16string(info.sourceName), ps::hostName());
    EXPECT_EQ(std::u16string(info.destName), u"");
    EXPECT_EQ(std::u16string(info.jobName), u"Off");

    const std::string listed = run(u"jspm\\PolicyListDisplay");
    EXPECT_NE(listed.find("Running  " + std::to_string(on) + " 'On', Sched " + std::to_string(always_) + ", Job "),
              std::string::npos)
        << listed;
}

TEST_F(PolicyJobs, RunNowRefusesABusyStartingOrUnreachablePolicy) {
    const uint32_t p = policyMake(u"Busy", never_);
    EXPECT_TRUE(starts().empty());
    EXPECT_EQ(thrownBy([&] { jspmPolicyRunNow(p); }), 0u);
    idle();
    struct Case {
        const char* what;
        uint32_t id;
        bool starting;
        uint32_t code;
    } cases[] = {
        {"running", p, false, jspmErrorJobRunning},
        {"starting", p, true, jspmErrorJobStarting},
        {"unknown policy", 4242, false, psErrorPolicyNotFound},
    };
    for (const Case& c : cases) {
        {
            Lock lock(__jspmGlobal.MutexListPolicies);
            if (__jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(c.id)) e->bStarting = c.starting;
        }
        EXPECT_EQ(thrownBy([&] { jspmPolicyRunNow(c.id); }), c.code) << c.what;
    }
    {
        Lock lock(__jspmGlobal.MutexListPolicies);
        __jspmPolicyInfoFind(p)->bStarting = FALSE;
    }
    // Never scheduled, its pair not up.
    const uint32_t pair = pairMake(u"DOWNSRC");
    const uint32_t unscheduled = policyMake(u"Far", never_, pair);
    EXPECT_EQ(thrownBy([&] { jspmPolicyRunNow(unscheduled); }), jspmErrorPPNotUp);
    const uint32_t local = policyMake(u"Near", never_);
    EXPECT_EQ(thrownBy([&] { jspmPolicyUnsched(local); }), 0u);
    EXPECT_EQ(thrownBy([&] { jspmPolicyRunNow(local); }), jspmErrorNotScheduled);

    const std::string shown = run(u"jspm\\PolicyRunNow", {{u"idPolicy", uint64_t{99}}});
    EXPECT_EQ(count(shown, "Error Thrown"), 1u) << shown;
    EXPECT_EQ(run(u"jspm\\PolicySched", {{u"idPolicy", uint64_t{0}}}), "--> idPolicy must be non-zero\n");
    EXPECT_EQ(run(u"jspm\\ClearedJobsDisplay"), "");
    EXPECT_EQ(run(u"jspm\\DirectJobListDisplay"), "");
    uintptr_t global = 0;
    EXPECT_EQ(thrownBy([&] { global = cpStandInRun(u"jspm\\GlobalGet", {}); }), 0u);
    EXPECT_EQ(global, reinterpret_cast<uintptr_t>(&__jspmGlobal));
}

TEST_F(PolicyJobs, UnschedulingARunningPolicyCancelsItsJobFirst) {
    const uint32_t p = policyMake(u"Long", always_);
    const KRpsPolicyStruct policy = policyOf(p);
    idle();
    ASSERT_FALSE(entry(p).e.LastJob.jobID == 0);
    rowBehaviour().CancelSleep = 300;
    jspmPolicyUnsched(p);
    Entry e = entry(p);
    EXPECT_TRUE(e.found);
    EXPECT_TRUE(e.e.bPolicyCleanup);
    EXPECT_TRUE(e.e.bJobCancelThreadActive);
    idle();
    EXPECT_FALSE(entry(p).found);
    // The job ended cancelled: its policy's cancel bit is set.
    EXPECT_TRUE(policyOf(p).Flags & psPolicyFlagCancel);

    // Scheduled again while the cancel runs: the entry stays.
    jspmPolicySched(&policy, 0);
    idle();
    ASSERT_TRUE(entry(p).found);
    jspmPolicyUnsched(p);
    jspmPolicySched(&policy, 0);
    e = entry(p);
    EXPECT_FALSE(e.e.bPolicyCleanup);
    idle();
    e = entry(p);
    EXPECT_TRUE(e.found);
    EXPECT_EQ(e.e.LastJobState, uint32_t(KRecjcJobStateCanceled));
    // The next start clears the cancel bit again.
    jspmPolicyRunNow(p);
    idle();
    EXPECT_FALSE(policyOf(p).Flags & psPolicyFlagCancel);
}

TEST_F(PolicyJobs, ExpireCancelAndCleanupAll) {
    const uint32_t p = policyMake(u"Expiring", always_);
    idle();
    rowCallsTake();
    jspmNotifyScheduleTransition(always_, FALSE);
    idle();
    EXPECT_NE(log().find("Expiring: Job 'Expiring'"), std::string::npos);
    EXPECT_NE(log().find("Expiring 'Expiring', source machine=<me>"), std::string::npos) << log();
    EXPECT_FALSE(entry(p).e.bShouldBeRunning);

    // A disabled policy is cancelled; a cancel that job control refuses is
    // recorded as a status, never passed on.
    jspmNotifyScheduleTransition(always_, TRUE);
    idle();
    ASSERT_NE(entry(p).e.Job.jobID, 0u);
    KRpsPolicyStruct disabled = policyOf(p);
    disabled.Flags |= psPolicyFlagDisabled;
    jspmNotifyPolicyEnable(&disabled);
    idle();
    EXPECT_EQ(entry(p).e.Job.jobID, 0u);
    EXPECT_EQ(entry(p).e.LastJobState, uint32_t(KRecjcJobStateCanceled));

    const uint32_t pair = pairMake(u"PAIRED");
    const uint32_t paired = policyMake(u"Paired", never_, pair);
    const KRpsPolicyStruct pairedPolicy = policyOf(paired);
    jspmPolicySched(&pairedPolicy, 0);
    jspmPolicyCleanupAll();
    EXPECT_FALSE(entry(p).found);
    EXPECT_TRUE(entry(paired).found);
}

TEST_F(PolicyJobs, AStartCheckedAgainstTheDriveMappingsIsNotRetried) {
    // The rule was on a mapped drive when the policy was made; the
    // mapping went since.
    const uint32_t pair = pairMake(u"RULESRC");
    mappingsSet(pair, pstest::Mappings().letter(u'C', u"M:\\c").letter(u'D', u"M:\\d"));
    const pstest::Rules rules = pstest::rulesOf({u"D:\\data\\*"});
    const uint32_t p = policyMake(u"Rules", never_, pair, 2, rules.get());
    mappingsSet(pair, pstest::Mappings().letter(u'C', u"M:\\c"));
    idle();
    psPPStateSet(pair, KRps_STATE_UP, 0x0A000002);
    schedulingWait();
    ASSERT_TRUE(entry(p).found);
    EXPECT_EQ(thrownBy([&] { jspmPolicyRunNow(p); }), 0u);
    idle();
    const std::string shown = log();
    EXPECT_NE(shown.find("Can't start job 'Rules'"), std::string::npos) << shown;
    EXPECT_NE(shown.find("D:"), std::string::npos) << shown;
    Entry e = entry(p);
    EXPECT_EQ(e.e.LastJobState, uint32_t(KRecjcJobStateCompletedErrors));
    EXPECT_EQ(e.e.Job.jobID, 0u);
    _jspmNotifyRestartCheck();
    idle();
    EXPECT_EQ(entry(p).e.nRestartAttempts, 0u);
    EXPECT_EQ(count(log(), "Hey! Job"), 0u);
}

TEST_F(PolicyJobs, AnUnreachableSourceIsRetriedByTheCheckAtMostMaxRestartAttemptsTimes) {
    const uint32_t pair = pairUp(u"nosuch-source.invalid");
    const uint32_t p = policyMake(u"Far", always_, pair);
    idle();
    ASSERT_TRUE(entry(p).found);
    idle();
    EXPECT_EQ(entry(p).e.LastJobState, uint32_t(KRecjcJobStateDisconnected));
    for (int check = 0; check < 4; ++check) {
        _jspmNotifyRestartCheck();
        idle();
    }
    EXPECT_EQ(count(log(), "Hey! Job 'Far' should be running - attempting restart"), 2u) << log();
    EXPECT_EQ(entry(p).e.nRestartAttempts, 2u);
    EXPECT_EQ(entry(p).e.LastJobState, uint32_t(KRecjcJobStateDisconnected));
}

TEST_F(PolicyJobs, AGroupRestartCancelsWaitsAndStartsAgain) {
    const uint32_t a = policyMake(u"GroupA", always_);
    const uint32_t b = policyMake(u"GroupB", always_);
    idle();
    const KRecJobDescriptorStruct before = entry(a).e.Job;
    ASSERT_NE(before.jobID, 0u);
    rowCallsTake();

    // A job type change of a running policy restarts just that policy.
    KRpsPolicyStruct changed = policyOf(a);
    jspmNotifyPolicyJobTypeChange(&changed);
    idle();
    const Entry again = entry(a);
    EXPECT_NE(again.e.Job.jobID, 0u);
    EXPECT_NE(again.e.Job.jobID, before.jobID);
    std::vector<std::string> calls = rowCallsTake();
    EXPECT_EQ(count(std::accumulate(calls.begin(), calls.end(), std::string()), "Cancel"), 1u);

    // A member disabled during the restart is not started again; one
    // unscheduled is removed at its end.
    rowBehaviour().CancelSleep = 500;
    const uint32_t group[] = {a, b};
    jspmPolicyGroupRestart(2, group);
    for (int i = 0; i < 400 && !(entry(a).e.bJobCancelThreadActive || entry(b).e.bJobCancelThreadActive); ++i)
        pitDelay(5);
    KRpsPolicyStruct disabled = policyOf(b);
    disabled.Flags |= psPolicyFlagDisabled;
    jspmNotifyPolicyEnable(&disabled);
    jspmPolicyUnsched(a);
    // A second restart of the same policies ends at once.
    jspmPolicyGroupRestart(2, group);
    idle();
    EXPECT_NE(log().find("AtomicGroupRestart is exiting because all of the jobs are already being restarted"),
              std::string::npos)
        << log();
    EXPECT_FALSE(entry(a).found);
    EXPECT_TRUE(entry(b).found);
    EXPECT_EQ(entry(b).e.Job.jobID, 0u);
    EXPECT_NE(log().find("Exiting AtomicGroupRestart"), std::string::npos);
}


// Policy services hand a pair's policies over while holding their schedule
// and policy locks; a policy scheduled from another thread at the same time
// (made, enabled, or from the console), and a schedule modified meanwhile,
// must not wait on them in the opposite order.
TEST_F(PolicyJobs, SchedulingAPairWhileOtherThreadsScheduleAndModify) {
    const uint32_t pairSched = schedMake('0');
    const uint32_t localSched = schedMake('0');
    const uint32_t pair = pairMake(u"BUSYSRC");
    for (const char16_t* name : {u"PairA", u"PairB", u"PairC"}) policyMake(name, pairSched, pair);
    const KRpsPolicyStruct local = policyOf(policyMake(u"Local", localSched));
    jspmPolicyUnsched(local.idPolicy);
    KRpsSchedStruct modified{};
    psSchedLookup(pairSched, &modified);

    constexpr int kRounds = 150;
    std::atomic<int> done{0};
    std::thread pairs([&] {
        for (int i = 0; i < kRounds; ++i) {
            psPPStateSet(pair, KRps_STATE_UP, 0x0A000002);
            schedulingWait();
            psPPStateSet(pair, KRps_STATE_DOWN, 0);
            schedulingWait();
        }
        ++done;
    });
    std::thread scheduler([&] {
        for (int i = 0; i < 4 * kRounds; ++i) {
            thrownBy([&] { jspmPolicySched(&local, 0); });
            thrownBy([&] { jspmPolicyUnsched(local.idPolicy); });
        }
        ++done;
    });
    std::thread modifier([&] {
        for (int i = 0; i < 2 * kRounds; ++i) {
            psSchedLookup(pairSched, &modified);
            thrownBy([&] { psSchedModify(u"test", &modified); });
        }
        ++done;
    });
    // A deadlock never ends: after a generous bound the threads cannot be
    // joined, so the process reports and ends.
    for (int i = 0; i < 12000 && done.load() < 3; ++i) pitDelay(10);
    if (done.load() < 3) {
        std::fprintf(stderr, "scheduling threads still waiting on each other after 120 s\n");
        std::_Exit(1);
    }
    pairs.join();
    scheduler.join();
    modifier.join();
    EXPECT_FALSE(entry(local.idPolicy).found);
    // The schedule entries went with their last policies.
    std::lock_guard lock(__jssmGlobal.MutexListSched);
    for (const __jssmSchedInfoStruct& e : __jssmGlobal.ListSched) EXPECT_NE(e.SchedRec.idSched, pairSched);
}


// A group of 1024 policies or more is too many to restart at once.
TEST_F(PolicyJobs, TheGroupsStopAt1024Policies) {
    const uint32_t pair = pairMake(u"MANYSRC");
    mappingsSet(pair, pstest::Mappings().letter(u'C', u"M:\\c"));
    const KRpsPolicyStruct intoNT = policyOf(policyMake(u"IntoNT", never_, pair, 1));
    constexpr uint32_t kFirst = 100000;
    // `n` entries of the pair like `intoNT`.
    const auto fill = [&](uint32_t n) {
        Lock lock(__jspmGlobal.MutexListPolicies);
        for (uint32_t i = 0; i < n; ++i) {
            __jspmPolicyInfoStruct& e = __jspmGlobal.ListPolicies.emplace_back();
            e.Pol = intoNT;
            e.Pol.idPolicy = kFirst + i;
        }
    };
    const auto empty = [&] {
        idle();
        Lock lock(__jspmGlobal.MutexListPolicies);
        __jspmGlobal.ListPolicies.remove_if([&](const __jspmPolicyInfoStruct& e) { return e.Pol.idPolicy >= kFirst; });
    };
    struct Case {
        const char* what;
        uint32_t n;
        std::function<void()> run;
        std::string shown;  // in the log once the case ran
        std::string notShown;
    } cases[] = {
        {"mappings change, 1023", 1023, [&] { jspmNotifyPPVolumeMappingsChange(pair); },
         "Enter AtomicGroupRestart for a group of 1023 policies", "found too many jobs"},
        {"mappings change, 1024", 1024, [&] { jspmNotifyPPVolumeMappingsChange(pair); },
         "jspmNotifyPPVolumeMappingsChange found too many jobs", "Enter AtomicGroupRestart"},
        {"restart all, 1023", 1023, [&] { jspmRestartAllProtects(u"MANYSRC"); },
         "Enter AtomicGroupRestart for a group of 1023 policies", "found too many jobs"},
        {"restart all, 1024", 1024, [&] { jspmRestartAllProtects(u"MANYSRC"); },
         "jspmRestartAllProtects found too many jobs", "Enter AtomicGroupRestart"},
    };
    for (const Case& c : cases) {
        fill(c.n);
        const size_t from = log().size();
        EXPECT_EQ(thrownBy(c.run), 0u) << c.what;
        idle();
        const std::string shown = log().substr(from);
        EXPECT_NE(shown.find(c.shown), std::string::npos) << c.what << "\n" << shown.substr(0, 2000);
        EXPECT_EQ(shown.find(c.notShown), std::string::npos) << c.what;
        empty();
    }
}

}  // namespace

namespace {

TEST_F(PolicyJobs, ParameterChangeAndTheGroupsOfAPairOrASource) {
    const uint32_t p = policyMake(u"Params", always_);
    idle();
    ASSERT_NE(entry(p).e.Job.jobID, 0u);
    rowCallsTake();
    KRpsPolicyStruct changed = policyOf(p);
    jspmNotifyPolicyJobParameterChange(&changed);
    idle();
    std::vector<std::string> calls = rowCallsTake();
    EXPECT_EQ(count(std::accumulate(calls.begin(), calls.end(), std::string()), "ParameterChange"), 1u);

    // The pair's policies into the NT store form the group of a mappings
    // change; every policy of the pair that of a restart of its source.
    const uint32_t pair = pairMake(u"GROUPSRC");
    mappingsSet(pair, pstest::Mappings().letter(u'C', u"M:\\c"));
    const uint32_t nt = policyMake(u"IntoNT", never_, pair, 1);
    const uint32_t other = policyMake(u"Other", never_, pair, 6);
    for (uint32_t id : {nt, other}) {
        const KRpsPolicyStruct policy = policyOf(id);
        jspmPolicySched(&policy, 0);
    }
    jspmNotifyPPVolumeMappingsChange(pair);
    idle();
    EXPECT_NE(log().find("Enter AtomicGroupRestart for a group of 1 policies"), std::string::npos) << log();
    EXPECT_NE(log().find("AtomicGroupRestart not canceling Policy " + std::to_string(nt)), std::string::npos);
    run(u"jspm\\RestartAllProtects", {{u"Server", std::u16string(u"GROUPSRC")}});
    idle();
    EXPECT_NE(log().find("Restarting all protection jobs from 'GROUPSRC'..."), std::string::npos);
    EXPECT_NE(log().find("Enter AtomicGroupRestart for a group of 2 policies"), std::string::npos) << log();
    // Idle before, idle after: nothing was started.
    EXPECT_EQ(entry(nt).e.Job.jobID, 0u);
    EXPECT_EQ(entry(other).e.Job.jobID, 0u);
}

}  // namespace

namespace {

// The check's first pass takes at most 1024 policies and says so.
TEST_F(PolicyJobs, TheRestartCheckTakesAtMost1024PoliciesAndWarns) {
    const uint32_t pair = pairMake(u"CHECKSRC");
    const KRpsPolicyStruct model = policyOf(policyMake(u"Checked", never_, pair));
    constexpr uint32_t kFirst = 100000;
    const std::string warning = "WARNING, NotifyRestartCheck found 1024 jobs to test";
    for (const uint32_t n : {1023u, 1024u, 1500u}) {
        {
            // Remote jobs whose session ended: how they ended is not known.
            Lock lock(__jspmGlobal.MutexListPolicies);
            for (uint32_t i = 0; i < n; ++i) {
                __jspmPolicyInfoStruct& e = __jspmGlobal.ListPolicies.emplace_back();
                e.Pol = model;
                e.Pol.idPolicy = kFirst + i;
                e.bShouldBeRunning = TRUE;
                jspm::textSet(e.SourceName, u"nosuch-source.invalid");
                e.LastJob = {7, 7, kFirst + i, 1};
            }
        }
        const size_t from = log().size();
        // The source cannot be found: the ask pass ends the check.
        thrownBy([] { _jspmNotifyRestartCheck(); });
        idle();
        const std::string shown = log().substr(from);
        EXPECT_EQ(count(shown, warning), n < 1024 ? 0u : 1u) << n << "\n" << shown.substr(0, 2000);
        Lock lock(__jspmGlobal.MutexListPolicies);
        __jspmGlobal.ListPolicies.remove_if([&](const __jspmPolicyInfoStruct& e) { return e.Pol.idPolicy >= kFirst; });
    }
}

// A remote job's entry as a start at the source leaves it: the job, and
// the running-info record holding the session (`session`: an opener's end)
// with the manager's memory on it.
__jspmPolicyRunningInfoStruct* remoteJob(uint32_t id, KRcsHandle session) {
    Lock lock(__jspmGlobal.MutexListPolicies);
    __jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(id);
    if (!e || !csHandleReference(session, u"test")) return nullptr;
    __jspmPolicyRunningInfoStruct* ri = &__jspmGlobal.ListRunningPolicies.emplace_back();
    ri->pPolicyInfo = e;
    ri->csHandle = session;
    e->pRI = ri;
    e->Job = {7, 7, 42, 1};
    e->bMeSource = FALSE;
    jspm::textSet(e->SourceName, u"REMOTESRC");
    if (!csHandleMemorySet(session, __csCallerMemoryID_js, __jspmCSInvalidNotify, ri)) return nullptr;
    return ri;
}

// The opener's end of a session without transport, the other end closed;
// the running-info record takes over the opener's reference.
KRcsHandle sourceSession() {
    csSessionPair pair = csSessionPairMake(true, 0, u"REMOTESRC");
    csHandleInvalidate(pair.server, TRUE, u"test");
    csHandleDereference(pair.server, u"test");
    return pair.client;
}

// The end of a remote job's session detaches its running-info record on
// a work item; without the work manager on a thread of its own; when no
// thread can start either, shut-down removes the record itself.
TEST_F(PolicyJobs, ASessionsEndDetachesTheRunningRecordWhateverCanBeStarted) {
    const uint32_t p = policyMake(u"Remote", never_, pairMake(u"REMOTESRC"));
    const KRpsPolicyStruct policy = policyOf(p);
    jspmPolicySched(&policy, 0);
    enum class Way { WorkItem, OwnThread, Nothing };
    struct Case {
        const char* what;
        Way way;
        const char* shown;
    } cases[] = {
        {"work item", Way::WorkItem, "__jspmCSInvalidNotify called for invalid csHandle"},  // and nothing more
        {"no work manager", Way::OwnThread, "__jspmCSInvalidNotify can't spawn work to do thread"},
        {"no thread either", Way::Nothing, "__jspmCSInvalidNotify can't spawn work to do thread"},
    };
    for (const Case& c : cases) {
        const KRcsHandle s = sourceSession();
        __jspmPolicyRunningInfoStruct* ri = remoteJob(p, s);
        ASSERT_NE(ri, nullptr) << c.what;
        const size_t from = log().size();
        if (c.way == Way::WorkItem) gswmInit();
        pthread_attr_t normal;
        pthread_getattr_default_np(&normal);
        if (c.way == Way::Nothing) {
            // No thread's stack can be had.
            pthread_attr_t huge;
            pthread_attr_init(&huge);
            pthread_attr_setstacksize(&huge, size_t(1) << 50);
            pthread_setattr_default_np(&huge);
            pthread_attr_destroy(&huge);
        }
        csHandleInvalidate(s, TRUE, u"test");
        pthread_setattr_default_np(&normal);
        pthread_attr_destroy(&normal);
        idle();
        if (c.way == Way::WorkItem) gswmDeinit();
        const std::string shown = log().substr(from);
        EXPECT_NE(shown.find(c.shown), std::string::npos) << c.what << "\n" << shown;
        if (c.way == Way::WorkItem) {
            EXPECT_EQ(shown.find("can't spawn"), std::string::npos) << shown;
        }

        Lock lock(__jspmGlobal.MutexListPolicies);
        const __jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(p);
        ASSERT_NE(e, nullptr) << c.what;
        if (c.way != Way::Nothing) {
            EXPECT_TRUE(__jspmGlobal.ListRunningPolicies.empty()) << c.what;
            EXPECT_EQ(e->pRI, nullptr) << c.what;
            EXPECT_EQ(e->Job.jobID, 0u) << c.what;
            EXPECT_EQ(e->LastJobState, 0u) << c.what;  // how it ended is the restart check's to ask
        } else {
            ASSERT_EQ(__jspmGlobal.ListRunningPolicies.size(), 1u);
            EXPECT_TRUE(ri->bOrphaned);
        }
    }
    // The shut-down removes the marked record itself instead of waiting
    // for it for ever; one that never ends ends the process.
    std::atomic<bool> down{false};
    std::thread waiter([&] {
        for (int i = 0; i < 3000 && !down; ++i) pitDelay(10);
        if (!down) {
            std::fprintf(stderr, "shut-down still waiting for the session's record after 30 s\n");
            std::_Exit(1);
        }
    });
    piciLogStop(__jspmGlobal.Screen);
    jspmDeinitialize();
    down = true;
    waiter.join();
    EXPECT_TRUE(__jspmGlobal.ListRunningPolicies.empty());
    jspmInitialize();
    piciLogStart(__jspmGlobal.Screen, u"jspm.log", FALSE);
}

// A remote job's cancel goes through its session: one whose session has
// already ended starts no thread (an entry being taken off goes at once);
// one the source refuses is recorded as 0x90251F04, never passed on.
TEST_F(PolicyJobs, ARemoteCancelWithoutItsSessionOrRefusedByTheSource) {
    const uint32_t p = policyMake(u"Remote", never_, pairMake(u"REMOTESRC"));
    const KRpsPolicyStruct policy = policyOf(p);
    jspmPolicySched(&policy, 0);

    // The session ends; its clean-up (on a thread of its own here) waits
    // for the manager's mutex while the policy is taken off.
    const KRcsHandle ended = sourceSession();
    ASSERT_NE(remoteJob(p, ended), nullptr);
    {
        Lock lock(__jspmGlobal.MutexListPolicies);
        std::thread([&] { csHandleInvalidate(ended, TRUE, u"test"); }).join();
        jspmPolicyUnsched(p);
        EXPECT_FALSE(entry(p).found);
    }
    idle();
    EXPECT_NE(log().find("JobCancel exiting early because csHandle is invalid " + std::to_string(p)),
              std::string::npos)
        << log();
    EXPECT_EQ(log().find("JobCancelThread calling"), std::string::npos);
    EXPECT_TRUE(__jspmGlobal.ListRunningPolicies.empty());

    // The source (this process's server over loopback) knows no such job.
    tsDispatchTableSet(csProcedureTable, csProcedureCount);
    tsServerOptions options;
    options.registerWithPortmapper = false;
    options.loopbackOnly = true;
    ASSERT_TRUE(tsServerStart(options));
    jspmPolicySched(&policy, 0);
    csSessionPair live = csSessionPairMake(true, tsOpenTransportAt("127.0.0.1", tsServerTcpPort(), 0, 0), u"REMOTESRC");
    ASSERT_NE(remoteJob(p, live.client), nullptr);
    {
        Lock lock(__jspmGlobal.MutexListPolicies);
        __jspmJobCancel(__jspmPolicyInfoFind(p));
    }
    idle();
    const std::string shown = log();
    EXPECT_NE(shown.find("JobCancelThread calling KRecjcJobCancel for Policy " + std::to_string(p)), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("Error canceling job 'Remote'"), std::string::npos) << shown;
    const std::vector<uint32_t> codes = ecsmtest::storedCodes(nullptr);
    EXPECT_NE(std::find(codes.begin(), codes.end(), jspmStatusCancelFailed), codes.end());
    EXPECT_TRUE(entry(p).found);
    EXPECT_FALSE(entry(p).e.bJobCancelThreadActive);
    csHandleInvalidate(live.client, TRUE, u"test");
    csHandleInvalidate(live.server, TRUE, u"test");
    csHandleDereference(live.server, u"test");
    idle();
    tsServerInterrupt();
    tsServerFinish(5000);
    tsDispatchTableSet(nullptr, 0);
}

}  // namespace

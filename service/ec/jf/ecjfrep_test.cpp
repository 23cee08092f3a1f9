// The replication job type in one process: the job error policy's table of
// codes, halves and job states, and the row's own decisions (parameter
// change, commit, a start in the wrong state). Jobs of one server run the
// fixture row (service/ec/jc/ecjc_test_row.h), so that a cancel or restart
// that the policy asks for shows without tasks; each half is given the
// replication row's private state.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "service/cs/cs.h"
#include "service/ec/jc/ecjc_test_env.h"
#include "service/ec/jc/ecjc_test_row.h"
#include "service/ec/jf/ecjfrep.h"
#include "service/ec/jf/ecjfrows.h"
#include "service/ec/sm/ecsm.h"
#include "service/im/imseam.h"
#include "service/store/sf/sfrec.h"
#include "tests/support/krbase_env.h"

using krtest::thrownBy;

namespace {

constexpr uint32_t kRestartError = 0x90242136;
constexpr uint32_t kSynced = 0x9024210C;

class ReplicationRow : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        imSeamReset();
        ecjctest::rowCallsTake();
        ecjctest::fixtureRowsSet();
        jc_ = std::make_unique<ecjctest::JobControl>(root());
    }
    void TearDown() override {
        ecjctest::rowBehaviour().OnStart = nullptr;
        jc_.reset();
        ecjctest::fixtureRowsSet(false);
        KrBaseTest::TearDown();
    }
    std::string settings() override { return "[Execution Control]\nMaximumJobRestartAttempts=5\n"; }

    // A source half of one server, running, with the row's private state.
    static ecjcActiveJobDescriptor sourceJob(KRecJobDescriptorStruct* id) {
        char16_t host[128];
        csHostNameGet(host);
        KRpsJobParamsStruct p{};
        p.jobtype = KRecjcDynamicReplicationType;
        ecjcJobStart(nullptr, host, u"", u"", u"Replica", nullptr, nullptr, &p, 0, id);
        ecjcActiveJobDescriptor r = __ecjcFindActiveJobDesc(id, TRUE, FALSE, "test");
        r->pPrivateJobState = new ecjfrepPrivateJobState;
        r->pPrivateJobCleanup = ecjfrep::cleanup;
        ecjcJobStateSet(r, KRecjcJobStateRunning);
        ecjcActiveJobDescUnlock(r, "test");
        return r;
    }
    static void error(const KRecJobDescriptorStruct& id, uint32_t instance, uint32_t code) {
        KRtmTaskIDStruct task{};
        tmTaskIDFromJobDescriptor(&id, instance, &task);
        __gseaInfo info{};
        ecjfrepError(&task, code, &info);
    }
    // Status counts live as long as the program: identities of jobs of
    // earlier tests started in the same second are counted as well.
    static uint32_t count(const KRecJobDescriptorStruct& id, uint32_t code, uint32_t base) {
        return ecsmtest::storedCount(&id, code) - base;
    }
    static bool workersDone() {
        return krtest::within(10000, [] { return __ecjcGlobal.workerThreads.load() == 0; });
    }
    std::unique_ptr<ecjctest::JobControl> jc_;
};

// Continue codes on either half: what they record and how they move the
// job between Paused and Running; errors of a job that is ending are
// ignored, those of CompletedErrors and Crashed are acted on.
TEST_F(ReplicationRow, ContinueCodesAndIgnoredStates) {
    struct Case {
        uint32_t code;
        bool source;
        KRecjcJobState before;
        KRecjcJobState after;
        bool paused;
        uint32_t recorded;  // times the code is recorded on the half
    };
    const Case cases[] = {
        {0x9024212A, true, KRecjcJobStateRunning, KRecjcJobStateRunning, false, 1},
        {0x9024212A, false, KRecjcJobStateRunning, KRecjcJobStateRunning, false, 1},
        {0x90281D0E, false, KRecjcJobStateRunning, KRecjcJobStatePaused, true, 0},
        {0x90281D15, true, KRecjcJobStateRunning, KRecjcJobStatePaused, true, 1},
        {0x90281D15, false, KRecjcJobStateRunning, KRecjcJobStatePaused, true, 0},
        {0x90281D16, false, KRecjcJobStatePaused, KRecjcJobStateRunning, false, 0},
        {0x90281D22, true, KRecjcJobStatePaused, KRecjcJobStateRunning, false, 1},
        {0x90281D2B, false, KRecjcJobStatePaused, KRecjcJobStateRunning, false, 0},
        {0x90261B04, true, KRecjcJobStateRunning, KRecjcJobStateRunning, false, 0},
        {0x9024212E, true, KRecjcJobStateCompletedErrors, KRecjcJobStateCompletedErrors, false, 1},
        {0x9024212E, true, KRecjcJobStateCrashed, KRecjcJobStateCrashed, false, 1},
        {0x9024212E, true, KRecjcJobStateCompleting, KRecjcJobStateCompleting, false, 0},
        {0x9024212C, true, KRecjcJobStateCanceling, KRecjcJobStateCanceling, false, 0},
        {0x90200E0D, true, KRecjcJobStateDisconnected, KRecjcJobStateDisconnected, false, 0},
        {0x9024212B, false, KRecjcJobStateExpiring, KRecjcJobStateExpiring, false, 0},
    };
    uint32_t n = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + (c.source ? " source" : " destination") + " state " +
                     std::to_string(c.before));
        const KRecJobDescriptorStruct id{1, 2, ++n, c.source ? 1u : 0u};
        ecjcActiveJobDescriptor r = __ecjcActiveJobCreate(&id, u"Half", nullptr, 0);
        ecjctest::Record end(r);
        r->bSource = c.source ? TRUE : FALSE;
        r->jobInstance = 1;
        r->pPrivateJobState = new ecjfrepPrivateJobState;
        r->pPrivateJobCleanup = ecjfrep::cleanup;
        r->jobState = c.before;
        r->bIsDestPaused = c.before == KRecjcJobStatePaused ? TRUE : FALSE;
        ecjcActiveJobDescUnlock(r, "test");
        EXPECT_EQ(thrownBy([&] { error(id, 1, c.code); }), 0u);
        ecjcActiveJobDescLock(r, "test", FALSE);
        EXPECT_EQ(r->jobState, c.after);
        EXPECT_EQ(r->bIsDestPaused != 0, c.paused);
        EXPECT_FALSE(ecjfrep::state(r)->bInError);
        // A destination half without a partner session keeps no log: its
        // statuses go to the source's server.
        EXPECT_EQ(ecsmtest::storedCount(&id, c.code), c.source ? c.recorded : 0u);
        EXPECT_EQ(r->descRefCount.load(), 1);
    }
}

// The four kinds on a running source: 0x90281D0E restarts it there, an
// Abort cancels it, a lost connection marks it and later errors are
// ignored until a restart; a half that has gone fails with 0x90242103.
TEST_F(ReplicationRow, KindsActedOnOnce) {
    KRecJobDescriptorStruct id{};
    ecjcActiveJobDescriptor r = sourceJob(&id);
    const uint32_t restarts = ecsmtest::storedCount(&id, kRestartError), fatal = ecsmtest::storedCount(&id, ecjcStatusJobFatal);
    error(id, 1, 0x90281D0E);
    ASSERT_TRUE(workersDone());
    EXPECT_EQ(count(id, kRestartError, restarts), 1u);
    EXPECT_EQ(r->jobInstance, 2u);
    EXPECT_EQ(r->numErrorRestarts, 1u);
    // The fixture row's start leaves the state Restarting: errors wait.
    ecjcActiveJobDescLock(r, "test", FALSE);
    ecjfrep::state(r)->bInError = FALSE;  // as the row's start clears it
    ecjcJobStateSet(r, KRecjcJobStateRunning);
    r->bRestart = FALSE;
    ecjcActiveJobDescUnlock(r, "test");

    // A one-server job has no session to keep a disconnected record alive.
    ecjcActiveJobDescReference(r, "keep");
    error(id, 2, 0x90200E0D);  // a communication failure
    EXPECT_TRUE(r->bDisconnected);
    EXPECT_TRUE(ecjfrep::state(r)->bInError);
    error(id, 2, 0x9024212C);  // ignored: the policy has the job already
    ASSERT_TRUE(workersDone());
    EXPECT_EQ(count(id, ecjcStatusJobFatal, fatal), 0u);
    EXPECT_FALSE(r->bRestart);

    ecjcActiveJobDescLock(r, "test", FALSE);
    ecjfrep::state(r)->bInError = FALSE;
    r->bDisconnected = FALSE;
    ecjcActiveJobDescUnlock(r, "test");
    ecjcActiveJobDescDereference(r, "keep");
    error(id, 2, 0x90242130);  // Abort
    ASSERT_TRUE(workersDone());
    EXPECT_EQ(count(id, ecjcStatusJobFatal, fatal), 1u);
    EXPECT_EQ(__ecjcFindActiveJobDesc(&id, FALSE, FALSE, "test"), nullptr);
    EXPECT_EQ(thrownBy([&] { error(id, 2, 0x9024212A); }), ecjcErrorNoActiveJob);
}

// While the job starts, an Abort is held until the start is over; Restart,
// Continue and Connection Loss are dropped.
TEST_F(ReplicationRow, ErrorsWhileStarting) {
    KRecJobDescriptorStruct id{};
    ecjcActiveJobDescriptor r = sourceJob(&id);
    const uint32_t fatal = ecsmtest::storedCount(&id, ecjcStatusJobFatal), benign = ecsmtest::storedCount(&id, 0x9024212A);
    ecjcActiveJobDescLock(r, "test", FALSE);
    r->jobState = KRecjcJobStateStarting;
    ecjcActiveJobDescUnlock(r, "test");
    for (uint32_t dropped : {0x9024212Bu, 0x9024212Au, 0x9024212Du}) {
        error(id, 1, dropped);
        EXPECT_FALSE(ecjfrep::state(r)->bInError) << dropped;
        EXPECT_FALSE(r->bDisconnected) << dropped;
    }
    EXPECT_EQ(count(id, 0x9024212A, benign), 0u);
    std::thread abort([&] { error(id, 1, 0x9024212C); });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(count(id, ecjcStatusJobFatal, fatal), 0u);
    ecjcActiveJobDescLock(r, "test", FALSE);
    ecjcJobStateSet(r, KRecjcJobStateRunning);
    ecjcActiveJobDescUnlock(r, "test");
    abort.join();
    ASSERT_TRUE(workersDone());
    EXPECT_EQ(count(id, ecjcStatusJobFatal, fatal), 1u);
    EXPECT_EQ(__ecjcFindActiveJobDesc(&id, FALSE, FALSE, "test"), nullptr);
}

// A restart whose new run fails before the restart is over (its task
// begun by the row's start, the job not yet confirmed) restarts the job
// again, each time counted, until its limit ends it: the failure is never
// lost while the job runs on as if it had none. An error of the run being
// replaced, met at the same point, is dropped as before.
std::atomic<uint32_t> instancesBack{0};
void restartedRunFails(ecjcActiveJobDescriptor r) {
    if (!r->bSource || !r->bRestart) return;
    ecjfrep::state(r)->bInError = FALSE;  // as the replication row's start clears it
    KRtmTaskIDStruct task{};
    tmTaskIDFromJobDescriptor(&r->jobHistDescriptor.jobDesc, r->jobInstance - instancesBack, &task);
    __gseaInfo info{};
    ecjfrepError(&task, 0x9024212B, &info);
}

TEST_F(ReplicationRow, ARestartErrorOfTheRestartedRunRestartsAgainUntilTheLimit) {
    struct Case {
        const char* run;
        uint32_t back;      // the failing instance, counted back from the restart's
        uint32_t restarts;  // Restart errors recorded
        bool ends;
    };
    const Case cases[] = {{"the restarted run", 0, 6, true}, {"the replaced run", 1, 1, false}};
    ecjctest::rowBehaviour().OnStart = restartedRunFails;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.run);
        instancesBack = c.back;
        KRecJobDescriptorStruct id{};
        ecjcActiveJobDescriptor r = sourceJob(&id);
        const uint32_t restarts = ecsmtest::storedCount(&id, kRestartError);
        error(id, 1, 0x9024212B);
        ASSERT_TRUE(workersDone());
        EXPECT_EQ(count(id, kRestartError, restarts), c.restarts);
        ecjcActiveJobDescriptor left = __ecjcFindActiveJobDesc(&id, FALSE, FALSE, "test");
        EXPECT_EQ(left == nullptr, c.ends);
        if (!left) continue;
        EXPECT_EQ(r->jobInstance, 2u);
        EXPECT_EQ(r->numErrorRestarts, 1u);
        EXPECT_FALSE(r->bRestart);
        ecjcActiveJobDescDereference(left, "test");
        ecjcJobCancel(&id, FALSE);
    }
}

// A run whose failure the error policy has taken is not reported
// synchronized when its destination's sync completes, on either half: the
// restart or cancel under way ends it.
TEST_F(ReplicationRow, AFailedRunIsNotReportedSynchronized) {
    for (const bool failed : {false, true}) {
        SCOPED_TRACE(failed ? "failed run" : "sound run");
        KRecJobDescriptorStruct id{};
        ecjcActiveJobDescriptor r = sourceJob(&id);
        ecjfrepPrivateJobState* s = ecjfrep::state(r);
        for (__pismEvent* e : {&s->hExitEvent, &s->hDestSyncCompleteEvent, &s->hDestCompleteEvent})
            *e = pismEventOpen(nullptr, FALSE, TRUE);
        s->bInError = failed ? TRUE : FALSE;
        const uint32_t synced = ecsmtest::storedCount(&id, kSynced);
        KRtmTaskIDStruct task{};
        tmTaskIDFromJobDescriptor(&id, 1, &task);
        ecjfrepSyncComplete(&task, nullptr);
        pismEventSet(s->hDestSyncCompleteEvent);
        auto waitThreadGone = [] { return krtest::within(10000, [] { return __ecjcGlobal.waitThreads.load() == 0; }); };
        if (failed)
            EXPECT_TRUE(waitThreadGone());  // by itself
        else
            EXPECT_TRUE(krtest::within(10000, [&] { return count(id, kSynced, synced) == 1; }));
        s->bExit = TRUE;  // as the row's cancel ends its wait thread
        pismEventSet(s->hExitEvent);
        EXPECT_TRUE(waitThreadGone());
        EXPECT_EQ(count(id, kSynced, synced), failed ? 0u : 1u);
        EXPECT_EQ(s->bSyncDone != 0, !failed);
        ecjcJobCancel(&id, FALSE);
    }
    // The destination half of a failed run does not tell its source.
    const KRecJobDescriptorStruct dest{1, 2, 900, 0};
    ecjcActiveJobDescriptor d = __ecjcActiveJobCreate(&dest, u"Half", nullptr, 0);
    ecjctest::Record end(d);
    d->pPrivateJobState = new ecjfrepPrivateJobState;
    d->pPrivateJobCleanup = ecjfrep::cleanup;
    d->jobState = KRecjcJobStateRunning;
    ecjfrep::state(d)->bInError = TRUE;
    ecjcActiveJobDescUnlock(d, "test");
    KRtmTaskIDStruct task{};
    tmTaskIDFromJobDescriptor(&dest, 1, &task);
    EXPECT_EQ(thrownBy([&] { ecjfrepSyncComplete(&task, nullptr); }), 0u);
    EXPECT_FALSE(ecjfrep::state(d)->bSyncDone);
    ecjcActiveJobDescLock(d, "test", FALSE);
}

// The registry replication's member differs in one code: 0x902F2505 is
// recorded and the job runs on, where a replication restarts.
TEST_F(ReplicationRow, RegistryReplicationMemberContinuesOn902F2505) {
    for (const bool registry : {true, false}) {
        SCOPED_TRACE(registry ? "registry replication" : "replication");
        KRecJobDescriptorStruct id{};
        ecjcActiveJobDescriptor r = sourceJob(&id);
        const uint32_t restarts = ecsmtest::storedCount(&id, kRestartError);
        KRtmTaskIDStruct task{};
        tmTaskIDFromJobDescriptor(&id, 1, &task);
        __gseaInfo info{};
        (registry ? ecjfregpError : ecjfrepError)(&task, 0x902F2505, &info);
        ASSERT_TRUE(workersDone());
        EXPECT_EQ(ecsmtest::storedCount(&id, 0x902F2505), registry ? 1u : 0u);
        EXPECT_EQ(count(id, kRestartError, restarts), registry ? 0u : 1u);
        EXPECT_EQ(r->jobInstance, registry ? 1u : 2u);
        ecjcJobCancel(&id, FALSE);
    }
}

// An object that a file-system replica has no room for, reported on the
// destination half, leaves the job running: each object's report is taken
// once however often it comes, and one restart waits (for the restart
// interval and the half's synchronization) and lapses when the run ends
// first. Reported on the source half the code restarts the job at once.
TEST_F(ReplicationRow, AnObjectTheReplicaHasNoRoomForLeavesTheJobRunning) {
    constexpr uint32_t kNoRoom = 0x9027191A;
    const KRecJobDescriptorStruct id{1, 2, 300, 0};
    KRpsJobParamsStruct p{};
    p.jobtype = KRecjcDynamicReplicationType;
    p.U.scanIntRep.common.DestStore = sfNTFileStore;
    ecjcActiveJobDescriptor r = __ecjcActiveJobCreate(&id, u"Half", &p, 0);
    ecjctest::Record end(r);
    r->bSource = FALSE;
    r->jobInstance = 1;
    r->pPrivateJobState = new ecjfrepPrivateJobState;
    r->pPrivateJobCleanup = ecjfrep::cleanup;
    r->jobState = KRecjcJobStateRunning;
    ecjcActiveJobDescUnlock(r, "test");
    KRtmTaskIDStruct task{};
    tmTaskIDFromJobDescriptor(&id, 1, &task);
    for (const char16_t* name : {u"C:\\replica\\a", u"C:\\replica\\a", u"C:\\replica\\b", u"C:\\replica\\a"}) {
        gseaAttachNumber(KRgseaNTError, ENOSPC);
        gseaAttachText(KRgseaFileName, name);
        __gseaInfo info = *gseaThreadEASInfoGet();
        gseaInfoClearDammit(nullptr);
        EXPECT_EQ(thrownBy([&] { ecjfrepError(&task, kNoRoom, &info); }), 0u);
    }
    ecjfrepPrivateJobState* s = ecjfrep::state(r);
    EXPECT_EQ(s->leftOutReported.size(), 2u);
    EXPECT_TRUE(s->bLeftOutRestart);
    EXPECT_FALSE(s->bInError);
    EXPECT_FALSE(r->bRestart);
    EXPECT_EQ(r->jobState, KRecjcJobStateRunning);
    EXPECT_EQ(__ecjcGlobal.workerThreads.load(), 1);
    // The run ends long before the restart interval.
    ecjcActiveJobDescLock(r, "test", FALSE);
    r->jobState = KRecjcJobStateCanceling;
    ecjcActiveJobDescUnlock(r, "test");
    ASSERT_TRUE(workersDone());
    EXPECT_FALSE(s->bLeftOutRestart);
    EXPECT_EQ(r->jobInstance, 1u);
    ecjcActiveJobDescLock(r, "test", FALSE);
    EXPECT_EQ(r->descRefCount.load(), 1);

    KRecJobDescriptorStruct source{};
    ecjcActiveJobDescriptor half = sourceJob(&source);
    const uint32_t restarts = ecsmtest::storedCount(&source, kRestartError);
    error(source, 1, kNoRoom);
    ASSERT_TRUE(workersDone());
    EXPECT_EQ(count(source, kRestartError, restarts), 1u);
    EXPECT_EQ(half->jobInstance, 2u);
    ecjcJobCancel(&source, FALSE);
}

// The row's own decisions on a source half.
TEST_F(ReplicationRow, ParameterChangeCommitAndStartState) {
    const KRecJobDescriptorStruct id{1, 2, 200, 1};
    KRpsJobParamsStruct p{};
    p.jobtype = KRecjcScanWithIntervalType;
    p.U.scanIntRep.common.setting = KRpsXActionSettingWriteOrder;
    ecjcActiveJobDescriptor r = __ecjcActiveJobCreate(&id, u"Change", &p, 0);
    ecjctest::Record end(r);
    r->bSource = TRUE;
    struct Case {
        const char* what;
        void (*change)(KRpsRepCommonParamsStruct&, uint32_t& interval);
        BOOLEAN restart;
    };
    const Case cases[] = {
        {"netPercent", [](KRpsRepCommonParamsStruct& c, uint32_t&) { c.netPercent = 40; }, FALSE},
        {"netCapacity", [](KRpsRepCommonParamsStruct& c, uint32_t&) { c.netCapacity = 9; }, FALSE},
        {"flag bit 2", [](KRpsRepCommonParamsStruct& c, uint32_t&) { c.Flags ^= 4; }, FALSE},
        {"interval", [](KRpsRepCommonParamsStruct&, uint32_t& i) { i = 5; }, FALSE},
        {"setting", [](KRpsRepCommonParamsStruct& c, uint32_t&) { c.setting = KRpsXActionSettingExternal; }, TRUE},
        {"DestStore", [](KRpsRepCommonParamsStruct& c, uint32_t&) { c.DestStore = 2; }, TRUE},
        {"hoursBetweenCommit", [](KRpsRepCommonParamsStruct& c, uint32_t&) { c.hoursBetweenCommit = 3; }, TRUE},
        {"flag bit 0", [](KRpsRepCommonParamsStruct& c, uint32_t&) { c.Flags ^= 1; }, TRUE},
    };
    for (const Case& c : cases) {
        KRpsJobParamsStruct previous = r->jobHistDescriptor.jobParams;
        c.change(r->jobHistDescriptor.jobParams.U.scanIntRep.common, r->jobHistDescriptor.jobParams.U.scanIntRep.interval);
        EXPECT_EQ(ecjfrepJobParameterChange(r, &previous), c.restart) << c.what;
        r->jobHistDescriptor.jobParams = previous;
    }
    r->bSource = FALSE;  // a destination half never restarts for a change
    KRpsJobParamsStruct previous = r->jobHistDescriptor.jobParams;
    r->jobHistDescriptor.jobParams.U.scanIntRep.common.setting = KRpsXActionSettingExternal;
    EXPECT_FALSE(ecjfrepJobParameterChange(r, &previous));
    r->jobHistDescriptor.jobParams = previous;
    r->bSource = TRUE;

    EXPECT_EQ(thrownBy([&] { ecjfrepJobCommit(r); }), 0x90242155u);
    // The start does nothing outside Starting and Restarting.
    for (KRecjcJobState s : {KRecjcJobStateRunning, KRecjcJobStatePaused, KRecjcJobStateCanceling}) {
        r->jobState = s;
        EXPECT_EQ(thrownBy([&] { ecjfrepJobStart(r); }), 0u);
        EXPECT_EQ(r->pPrivateJobState, nullptr);
        EXPECT_EQ(r->jobState, s);
    }
    // A registry replication starts its half in any state (a destination
    // half here, whose start only prepares its task).
    r->jobHistDescriptor.jobParams.jobtype = KRecjcRegistryReplication;
    r->bSource = FALSE;
    r->jobState = KRecjcJobStateRunning;
    thrownBy([&] { ecjfregpJobStart(r); });
    EXPECT_NE(r->pPrivateJobState, nullptr);
}

}  // namespace

namespace {

// The registry replication speaks the replication's texts in its own
// words: "rep" as a word and in the function names becomes "regp", some
// texts are its own, and "rep" inside another word stays.
TEST(RegistryReplicationRow, TextsInItsOwnWords) {
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"rep: job start - %s\n", u"regp: job start - %s\n"},
        {u"rep WaitThread: exit event set - %s\n", u"regp WaitThread: exit event set - %s\n"},
        {u"__ecjfrepSourceJobWaitThread: tmStop THREW - %s \n", u"__ecjfregpSourceJobWaitThread: tmStop THREW - %s \n"},
        {u"Rep test exec - ", u"Regp test exec - "},
        {u"rep: job cancel - %s\n", u"regp:job cancel - %s\n"},
        {u"rep: sync complete THREW", u"rep: sync complete THREW"},
        {u"rep Delay done - %s \n", u"regp Delay done - %s\n"},
        {u"a represented reply", u"a represented reply"},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(std::u16string(ecjfrep::say(true, text)), want);
        EXPECT_EQ(ecjfrep::say(false, text), text);
    }
    EXPECT_STREQ(ecjfrep::say(true, "ecjfrepTaskComplete (src)"), "ecjfregpTaskComplete");
    EXPECT_STREQ(ecjfrep::say(true, "ecjfrepJobCompleteNotify err"), "ecjfregpJobSyncCompleteNotify err");
}

}  // namespace

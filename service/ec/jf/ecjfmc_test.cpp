// The media compaction job type in job control's test mode, in one
// process: jobs of one server started through job control, their test
// threads driven by ec\TestJobInject; the refusal of outside cancels, the
// error callback by the job's state, and the cancel at job control's
// shut-down. The media-set manager is its seam here.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "base/cp/cp_standin.h"
#include "base/pi/pit.h"
#include "service/cs/cs.h"
#include "service/ec/jc/ecjc_internal.h"
#include "service/ec/jc/ecjc_test_env.h"
#include "service/ec/jf/ecjf.h"
#include "service/ec/sm/ecsm.h"
#include "service/im/imseam.h"
#include "tests/support/krbase_env.h"

using krtest::thrownBy;

namespace {

constexpr uint32_t kBenign = 0x9024212A, kFatalInjected = 0x9024212C;
constexpr uint32_t kProgress = 0x98342C0E;

class CompactionJob : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        imSeamReset();
        jc_ = std::make_unique<ecjctest::JobControl>(root());
    }
    void TearDown() override {
        jc_.reset();
        KrBaseTest::TearDown();
    }
    std::string settings() override { return "[Execution Control]\nTestMode=1\n"; }

    static KRecJobDescriptorStruct start() {
        char16_t host[128];
        csHostNameGet(host);
        KRpsJobParamsStruct p{};
        p.jobtype = KRecjcMediaCompactType;
        KRecJobDescriptorStruct id{};
        ecjcJobStart(nullptr, host, u"", u"", u"Tape Compaction", nullptr, nullptr, &p, 0, &id);
        return id;
    }
    static void inject(const KRecJobDescriptorStruct& id, uint32_t directive) {
        cpStandInRun(u"ec\\TestJobInject", {{u"jobId", uint64_t{id.jobID}},
                                             {u"jobRole", uint64_t{id.jobRole}},
                                             {u"injectDirective", uint64_t{directive}}});
    }
    static uint32_t state(const KRecJobDescriptorStruct& id) {
        KRecjcJobInfoStruct info{};
        return ecjcJobHistoryLookup(&id, &info) ? info.jobState : 0;
    }
    static bool active(const KRecJobDescriptorStruct& id) {
        ecjcActiveJobDescriptor r = nullptr;
        // A record that is ending throws.
        if (thrownBy([&] { r = __ecjcFindActiveJobDesc(&id, FALSE, FALSE, ".test"); }) != 0) return false;
        if (r) ecjcActiveJobDescDereference(r, ".test");
        return r != nullptr;
    }
    static bool gone(const KRecJobDescriptorStruct& id) {
        return krtest::within(10000, [&] { return !active(id) && __ecjcGlobal.workerThreads.load() == 0; });
    }
    static uint32_t count(const KRecJobDescriptorStruct& id, uint32_t code) { return ecsmtest::statusCount(&id, code); }
    static int seamCalls(const std::string& name) {
        const std::vector<std::string> calls = imSeamCallsGet();
        return int(std::count(calls.begin(), calls.end(), name));
    }
    // Sets the job's state as job control would, under its lock.
    static void stateSet(const KRecJobDescriptorStruct& id, KRecjcJobState s) {
        ecjcActiveJobDescriptor r = __ecjcFindActiveJobDesc(&id, TRUE, FALSE, ".test");
        r->jobState = s;
        ecjcActiveJobDescUnlock(r, ".test");
    }
    std::unique_ptr<ecjctest::JobControl> jc_;
};

// Directives as the compaction would report: a benign error is recorded
// and the job goes on, connection lost is refused, an administrator's
// cancel is refused, a fatal error cancels the job, complete ends it.
TEST_F(CompactionJob, InjectedEventsAndRefusedCancels) {
    const KRecJobDescriptorStruct id = start();
    EXPECT_EQ(state(id), uint32_t(KRecjcJobStateRunning));
    EXPECT_EQ(count(id, ecjcStatusJobStarted), 1u);
    EXPECT_EQ(count(id, kProgress), 1u);
    EXPECT_EQ(thrownBy([&] { ecjcJobUserCancel(&id); }), uint32_t(ecjcErrorNoUserCancel));
    EXPECT_EQ(thrownBy([&] { ecjcJobCancel(&id, TRUE); }), uint32_t(ecjcErrorNoUserCancel));
    inject(id, 1);
    EXPECT_TRUE(krtest::within(10000, [&] { return count(id, kBenign) == 1; }));
    inject(id, 2);
    pitDelay(200);
    EXPECT_TRUE(active(id));
    EXPECT_EQ(state(id), uint32_t(KRecjcJobStateRunning));
    EXPECT_EQ(count(id, ecjcStatusJobCanceled), 0u);

    inject(id, 3);
    ASSERT_TRUE(gone(id));
    EXPECT_EQ(count(id, ecjcStatusJobFatal), 1u);
    EXPECT_EQ(count(id, ecjcStatusJobCanceled), 1u);
    EXPECT_EQ(state(id), uint32_t(KRecjcJobStateCanceled));
    EXPECT_EQ(seamCalls("pmmsMediaCompactCancel"), 1);

    const KRecJobDescriptorStruct done = start();
    inject(done, 4);
    ASSERT_TRUE(gone(done));
    EXPECT_EQ(count(done, ecjcStatusJobComplete), 1u);
    EXPECT_EQ(state(done), uint32_t(KRecjcJobStateCompleted));
}

// A fatal error reported while the job still starts waits for the start:
// reported once it runs, or the job is killed after 12 seconds; one
// reported while the job ends is ignored.
TEST_F(CompactionJob, AnErrorWhileStartingWaitsForTheStart) {
    __gseaInfo info{};
    {
        SCOPED_TRACE("ending");
        const KRecJobDescriptorStruct id = start();
        stateSet(id, KRecjcJobStateCompleting);
        ecjfmcJobErrorCallback(&id, 0x90092725, &info);
        EXPECT_EQ(count(id, ecjcStatusJobFatal), 0u);
        EXPECT_TRUE(active(id));
        stateSet(id, KRecjcJobStateRunning);
        inject(id, 4);
        ASSERT_TRUE(gone(id));
    }
    {
        SCOPED_TRACE("started meanwhile");
        const KRecJobDescriptorStruct id = start();
        stateSet(id, KRecjcJobStateStarting);
        std::thread reporter([&] { ecjfmcJobErrorCallback(&id, 0x90092725, &info); });
        pitDelay(500);
        EXPECT_EQ(count(id, ecjcStatusJobFatal), 0u);
        stateSet(id, KRecjcJobStateRunning);
        reporter.join();
        ASSERT_TRUE(gone(id));
        EXPECT_EQ(count(id, ecjcStatusJobFatal), 1u);
        EXPECT_EQ(count(id, ecjcStatusJobCanceled), 1u);
    }
    {
        SCOPED_TRACE("still starting");
        const KRecJobDescriptorStruct id = start();
        stateSet(id, KRecjcJobStateStarting);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(thrownBy([&] { ecjfmcJobErrorCallback(&id, 0x90092725, &info); }), 0u);
        EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(11));
        ASSERT_TRUE(gone(id));
        EXPECT_EQ(count(id, ecjcStatusJobFatal), 0u);
        EXPECT_EQ(count(id, ecjcStatusJobCanceled), 1u);
    }
}

// Job control's shut-down cancels a running compaction job.
TEST_F(CompactionJob, TheShutDownCancelsTheJob) {
    const KRecJobDescriptorStruct id = start();
    imSeamCallsClear();
    ecjcDeinitialize();
    EXPECT_EQ(ecsmtest::storedCount(&id, ecjcStatusJobCanceled), 1u);
    EXPECT_EQ(seamCalls("pmmsMediaCompactCancel"), 1);
    ecjcInitialize();
}

}  // namespace

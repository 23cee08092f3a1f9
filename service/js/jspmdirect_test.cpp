// Direct jobs and the volume-in-use question, in one process: policy
// services on a test root, the real job control with a recording row in
// place of the job types, and the communications layer for a destination
// that cannot be reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/cp/cp_standin.h"
#include "base/krle.h"
#include "service/js/jspm_test_env.h"

namespace {

using ecjctest::rowCallsTake;
using jspm::Lock;

constexpr uint32_t kTestJob = 6;

class DirectJobs : public JobServicesTest {
protected:
    void SetUp() override {
        JobServicesTest::SetUp();
        if (IsSkipped()) return;
        never_ = schedMake('0');
    }
    static std::string listed() {
        krtest::ScreenCapture capture;
        EXPECT_EQ(thrownBy([&] { cpStandInRun(u"jspm\\DirectJobListDisplay", {}); }), 0u);
        return capture.text();
    }
    static KRpsJobParamsStruct testJob() {
        KRpsJobParamsStruct p{};
        p.jobtype = kTestJob;
        p.U.test.nSecs = 60;
        return p;
    }
    // The server's stored statuses of one code, each record's bytes.
    static std::vector<std::vector<uint8_t>> serverStatuses(uint32_t code) {
        std::vector<std::vector<uint8_t>> out;
        __ecsmFindHandle f = ecsmStatusFindOpen(nullptr);
        std::vector<uint8_t> buffer(4096);
        uint32_t size = 0;
        for (BOOLEAN more = ecsmStatusFindFirst(f, 4096, &size, buffer.data()); more;
             more = ecsmStatusFindNext(f, 4096, &size, buffer.data()))
            if (kr::le::get32(&buffer[8]) == code) out.emplace_back(buffer.begin(), buffer.begin() + size);
        ecsmStatusFindClose(f);
        return out;
    }
    // Whether a record holds the text as one of its fields.
    static bool holds(const std::vector<uint8_t>& record, std::u16string_view text) {
        std::vector<uint8_t> bytes;
        for (char16_t c : text) bytes.push_back(uint8_t(c)), bytes.push_back(uint8_t(c >> 8));
        return std::search(record.begin(), record.end(), bytes.begin(), bytes.end()) != record.end();
    }

    uint32_t never_ = 0;
};

// A job for this server alone leaves the list once started (its job runs
// on); one whose destination cannot be reached is recorded as a failed
// start with the destination's name and leaves it too; before the module
// is up nothing starts.
TEST_F(DirectJobs, AStartedOrFailedJobLeavesTheList) {
    const pstest::Rules rules = pstest::rulesOf({u"M:\\data"});
    const KRoqRuleset ruleset = oqRulesetBufferRelocate(rules.get(), uint32_t(rules.block.size()));
    const KRpsJobParamsStruct p = testJob();
    EXPECT_EQ(thrownBy([&] { jspmDirectJobStart(u"", u"", u"Media compaction", &p, ruleset); }), 0u);
    oqRulesetFree(ruleset, FALSE);
    idle();
    EXPECT_EQ(listed(), "");
    ASSERT_EQ(starts().size(), 1u);
    // Its job runs on under job control, on this server alone.
    KRecJobDescriptorStruct job{};
    const std::string line = "Direct job 'Media compaction' JobID is ";
    const size_t at = log().find(line);
    ASSERT_NE(at, std::string::npos) << log();
    ASSERT_EQ(std::sscanf(log().c_str() + at + line.size(), "%8x-%8x-%8x", &job.serverID, &job.serverTimeStamp,
                          &job.jobID),
              3);
    job.jobRole = 1;
    KRecjcJobInfoStruct info{};
    ASSERT_TRUE(ecjcJobHistoryLookup(&job, &info));
    EXPECT_EQ(info.jobState, uint32_t(KRecjcJobStateRunning));
    EXPECT_EQ(std::u16string(info.destName), u"");
    EXPECT_EQ(std::u16string(info.jobName), u"Media compaction");

    const char16_t* far = u"nosuch-destination.invalid";
    EXPECT_EQ(thrownBy([&] { jspmDirectJobStart(far, far, u"Restore", &p, nullptr); }), 0u);
    idle();
    EXPECT_EQ(listed(), "");
    EXPECT_TRUE(starts().empty());
    const std::vector<std::vector<uint8_t>> failed = serverStatuses(jspmStatusStartFailed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(holds(failed[0], far));
    EXPECT_TRUE(holds(failed[0], u"Restore"));
    EXPECT_NE(log().find("Can't start job 'Restore'"), std::string::npos) << log();

    piciLogStop(__jspmGlobal.Screen);
    jspmDeinitialize();
    EXPECT_EQ(thrownBy([&] { jspmDirectJobStart(u"", u"", u"Late", &p, nullptr); }), 0u);
    idle();
    EXPECT_TRUE(starts().empty());
    jspmInitialize();
    piciLogStart(__jspmGlobal.Screen, u"jspm.log", FALSE);
}

// A busy Holdfast-store policy of the source is in use on the volumes of
// the rules of its first array that the compaction may not skip.
TEST_F(DirectJobs, AVolumeIsInUseByABusyHoldfastPolicyCoveringIt) {
    uint32_t pair = 0;
    ASSERT_EQ(thrownBy([&] { pair = pairUp(u"source.invalid"); }), 0u);
    const pstest::Rules rules = pstest::rulesOf({u"M:\\data"});
    const pstest::Rules skipped = pstest::rulesOf({u"N:\\data"}, false, oqRuleSubdirectories | oqRuleExclude);
    KRpsPolicyStruct hx = pstest::policyOf(u"Holdfast", 3, pair, sfHXFileStore, never_);
    ASSERT_EQ(thrownBy([&] { psPolicyCreate(u"test", &hx, rules.get()); }), 0u);
    KRpsPolicyStruct hxSkip = pstest::policyOf(u"Skipped", 2, pair, sfHXFileStore, never_);
    ASSERT_EQ(thrownBy([&] { psPolicyCreate(u"test", &hxSkip, skipped.get()); }), 0u);
    std::filesystem::create_directories(onM("o"));
    mappingsSet(pair, pstest::Mappings().letter(u'O', u"M:\\o"));
    KRpsPolicyStruct nt = pstest::policyOf(u"Replica", 3, pair, sfNTFileStore, never_);
    ASSERT_EQ(thrownBy([&] { psPolicyCreate(u"test", &nt, pstest::rulesOf({u"O:\\data"}).get()); }), 0u);
    idle();
    const auto busy = [](uint32_t id, bool on) {
        Lock lock(__jspmGlobal.MutexListPolicies);
        __jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(id);
        ASSERT_NE(e, nullptr);
        e->bStarting = on ? TRUE : FALSE;
    };
    struct Case {
        const char* what;
        const char16_t* source;
        const char16_t* volume;
        bool busy;
        bool inUse;
    };
    const Case cases[] = {
        {"any volume", u"source.invalid", u"", true, true},
        {"its volume, lower case", u"source.invalid", u"m", true, true},
        {"another volume", u"source.invalid", u"P", true, false},
        {"a volume only a skippable rule covers", u"source.invalid", u"N", true, false},
        {"a replica's volume", u"source.invalid", u"O", true, false},
        {"idle", u"source.invalid", u"M", false, false},
        {"idle, any volume", u"source.invalid", u"", false, false},
        {"unknown source", u"other.invalid", u"", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t id : {hx.idPolicy, hxSkip.idPolicy, nt.idPolicy}) busy(id, c.busy);
        BOOLEAN answer = FALSE;
        EXPECT_EQ(thrownBy([&] { answer = jspmVolumeInUse(c.source, c.volume); }), 0u);
        EXPECT_EQ(answer == TRUE, c.inUse);
    }
    for (uint32_t id : {hx.idPolicy, hxSkip.idPolicy, nt.idPolicy}) busy(id, false);
}

}  // namespace

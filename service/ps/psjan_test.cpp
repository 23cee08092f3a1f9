// The janitor and the modification log.
#include <gtest/gtest.h>

#include "service/ec/jc/ecjc_test_env.h"
#include "service/ec/sm/ecsm.h"
#include "service/ps/ps_test_fixture.h"

using pstest::policyOf;

namespace {

// Runs psJanitor on the fixture's datasets and checks what survives, what is printed and which
// status the job receives. The helpers create records through the service, then age or damage them
// by writing to the dataset directly, as the service offers the tests no such call. Existence is
// tested by whether a lookup throws. SetUp adds job control on top of the base fixture, and
// TearDown takes it down in the opposite order. The last test leaves the janitor aside and counts
// the modification log's lines.
class Janitor : public PolicyServicesTest {
protected:
    // The janitor's jobs are active halves of job control, which keeps
    // their statuses.
    void SetUp() override {
        PolicyServicesTest::SetUp();
        // A skipped base fixture also ends here, before job control is built on its root
        // directory.
        if (IsSkipped()) return;
        jobControl_ = std::make_unique<ecjctest::JobControl>(root(), false);
        ecsmHostServicesSet({ecjcActiveJobLookup, nullptr});
    }
    void TearDown() override {
        // The job records go before the job control they belong to, and both go before the base
        // fixture.
        jobs_.clear();
        jobControl_.reset();
        PolicyServicesTest::TearDown();
    }
    const KRecJobDescriptorStruct* job(uint32_t jobID) {
        // Kept in the fixture, so that the record lives until TearDown and not just for this call.
        jobs_.push_back(ecjctest::activeJob(jobID));
        return ecjctest::idOf(jobs_.back());
    }
    // Moves a pair's creation time `seconds` into the past.
    static void backDate(uint32_t idPP, uint32_t seconds) {
        __dsdmDatasetHandle h = dsdmDatasetOpen(u"PltfrmPr", TRUE, 512);
        dsdmRecordLocateByKey(h, 0, &idPP);
        dsdmTransactionBegin(FALSE, h);
        auto* p = static_cast<uint8_t*>(dsdmPackageDataPtrGet(h));
        // Changes the 32-bit little-endian time at offset 264 of the package in place. With 86401
        // the pair is one second past the janitor's minimum age.
        kr::le::put32(p + 4 + 260, kr::le::get32(p + 4 + 260) - seconds);
        dsdmRecordRelease(h);
        dsdmDatasetClose(h);
    }
    static bool pairExists(uint32_t idPP) {
        KRpsPlatformPairStruct pp;
        // Any error counts as absence, not just the one for an unknown identity.
        return thrownBy([&] { psPPLookupID(idPP, &pp); }) == 0;
    }
    static bool policyExists(uint32_t id) {
        KRpsPolicyStruct p;
        return thrownBy([&] { psPolicyLookup(id, &p); }) == 0;
    }
    static bool scheduleExists(uint32_t id) {
        KRpsSchedStruct s;
        return thrownBy([&] { psSchedLookup(id, &s); }) == 0;
    }
    static bool rulesExist(uint32_t id) {
        // The lookup hands over an allocated copy, which is freed at once since only its success
        // matters.
        return thrownBy([&] { pimFree(psRulesLookup(id, nullptr)); }) == 0;
    }
    static uint32_t scheduleMake() {
        KRpsSchedStruct s{};
        std::memset(s.aEnableTimes, '1', 336);
        psSchedCreate(u"admin", &s);
        // The identity is filled in by psSchedCreate; the structure went in with zero there.
        return s.idSched;
    }
    // The job's newest status in its log and its UINT32.
    static std::pair<uint32_t, uint32_t> jobStatus(const KRecJobDescriptorStruct* job) {
        ecsmtest::Status s = ecsmtest::newestStored(job);
        // Stays 0 when the status carries no number, so a missing count cannot pass for a real
        // one.
        uint32_t count = 0;
        if (void* v = gseaInfoFieldIDGet(&s.info, TRUE, KRgseaUINT32)) std::memcpy(&count, v, sizeof count);
        return {s.code, count};
    }

private:
    std::unique_ptr<ecjctest::JobControl> jobControl_;
    std::vector<ecjctest::Record> jobs_;
};

}  // namespace

TEST_F(Janitor, UnreferencedRecordsGoOldEnoughPairsToo) {
    const uint32_t young = pairMake(u"YOUNG"), old = pairMake(u"OLD"), kept = pairMake(u"KEPT");
    // Unreferenced like OLD but only a minute old, so its age alone must keep it.
    backDate(young, 60);
    backDate(old, 86401);
    // As old as OLD, so that the policy made below is what keeps it.
    backDate(kept, 86401);
    // Aged too, so that its survival cannot be put down to its age.
    backDate(psLocalSystemPP, 86401);
    KRpsPolicyStruct keeper = policyOf(u"keeper", 6, kept);
    psPolicyCreate(u"admin", &keeper, nullptr);
    calls();
    const KRecJobDescriptorStruct* janitor = job(3);
    psJanitor(janitor);
    EXPECT_TRUE(pairExists(young));
    EXPECT_FALSE(pairExists(old));
    EXPECT_TRUE(pairExists(kept));
    EXPECT_TRUE(pairExists(psLocalSystemPP));
    // Exactly one notification, for the removed pair; the kept ones must not be reported as gone.
    EXPECT_EQ(callsOf("tiPPGoneNotify"), (std::vector<std::string>{"tiPPGoneNotify " + std::to_string(old)}));
    EXPECT_EQ(jobStatus(janitor), std::make_pair(psStatusJanitorPairs, 1u));
    const std::string shown = screenText();
    // Four pairs are the three made here and the local system's. The rules count is 0 because the
    // exclusions are left out of the summary.
    for (const std::string line : {"psJanitor: Start\n", "psJanitor: Starting record counts: PP: 4, Pol: 2, Sch: 1, Rul: 0\n",
                                   "psJanitor: Remove unreferenced platform pair 'OLD' (id=3)\n", "psJanitor: End\n"})
        EXPECT_NE(shown.find(line), std::string::npos) << line << shown;
}

TEST_F(Janitor, ADeletedPairsPoliciesGoAndThenTheirRulesAndSchedules) {
    pstest::Mappings m;
    const uint32_t pair = pairMake(u"SRC");
    mappingsSet(pair, m.letter(u'C', u"M:\\c"));
    const uint32_t sched = scheduleMake(), spare = scheduleMake();
    // Policy a brings a schedule and rules of its own, while b is created without rules. The spare
    // schedule belongs to no policy at all.
    KRpsPolicyStruct a = policyOf(u"a", 2, pair, sfNTFileStore, sched), b = policyOf(u"b", 6, pair);
    const pstest::Rules rules = pstest::rulesOf({u"C:\\a\\*"});
    psPolicyCreate(u"admin", &a, rules.get());
    psPolicyCreate(u"admin", &b, nullptr);
    psPPDelete(u"admin", pair);
    // Deleting a pair leaves its policies behind; they become the janitor's work.
    EXPECT_TRUE(policyExists(a.idPolicy));

    const KRecJobDescriptorStruct* janitor = job(9);
    psJanitor(janitor);
    EXPECT_FALSE(policyExists(a.idPolicy));
    EXPECT_FALSE(policyExists(b.idPolicy));
    EXPECT_FALSE(rulesExist(a.idRules));
    EXPECT_FALSE(scheduleExists(sched));
    // Gone although no policy ever used it: what counts is the lack of a reference, not the loss
    // of one.
    EXPECT_FALSE(scheduleExists(spare));
    // The Janitor's own, and the exclusions, stay.
    EXPECT_TRUE(policyExists(1));
    EXPECT_TRUE(scheduleExists(1));
    EXPECT_TRUE(rulesExist(0));
    // The statuses follow in their order: policies, schedules, rules.
    EXPECT_EQ(jobStatus(janitor), std::make_pair(psStatusJanitorRules, 1u));
    const std::string shown = screenText();
    const size_t policy = shown.find("psJanitor: Remove unreferenced policy " + std::to_string(a.idPolicy));
    const size_t rule = shown.find("psJanitor: Remove unreferenced rules " + std::to_string(a.idRules));
    const size_t schedule = shown.find("psJanitor: Remove unreferenced schedule " + std::to_string(sched));
    ASSERT_NE(policy, std::string::npos);
    EXPECT_LT(policy, rule);
    // A missing rules line would make `rule` npos, the largest value, and fail this comparison
    // even though the one above passes.
    EXPECT_LT(rule, schedule);

    // Nothing more to do: no status.
    const KRecJobDescriptorStruct* quiet = job(10);
    psJanitor(quiet);
    EXPECT_EQ(jobStatus(quiet).first, 0u);
}

// A summary that cannot be read to its end removes nothing.
TEST_F(Janitor, AnUnreadableSummaryRemovesNothing) {
    // Healthy and unreferenced, so a complete pass would remove it. Its survival shows that the
    // pass stopped before deleting.
    const uint32_t sched = scheduleMake();
    const uint32_t damaged = scheduleMake();
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Schedule", TRUE, 512);
    uint32_t id = damaged;
    dsdmRecordLocateByKey(h, 0, &id);
    dsdmTransactionBegin(FALSE, h);
    // Overwrites the start of the package so that reading the schedule fails. By then the walk has
    // already read the pairs and policies.
    kr::le::put32(static_cast<uint8_t*>(dsdmPackageDataPtrGet(h)), 0);
    dsdmRecordRelease(h);
    dsdmDatasetClose(h);
    psJanitor(nullptr);
    EXPECT_TRUE(scheduleExists(sched));
    const std::string shown = screenText();
    EXPECT_NE(shown.find("__psJanitorLocked error"), std::string::npos) << shown;
    // The error stays inside psJanitor, which still runs to its last line.
    EXPECT_NE(shown.find("psJanitor: End\n"), std::string::npos);
}

TEST_F(Janitor, TheModificationLogNamesEachNewUserOnce) {
    struct Case {
        std::vector<const char16_t*> users;
        size_t lines;
    };
    // The user A returns in the first case and is logged again, as only the last user is
    // remembered. The second case starts with A as that user, so the first C is new and the second
    // is not.
    const Case cases[] = {{{u"A", u"B", u"A"}, 3}, {{u"C", u"C"}, 1}};
    KRpsSchedStruct s{};
    // Read once and written back unchanged, so that the calls differ in nothing but the user.
    psSchedLookup(1, &s);
    for (const Case& c : cases) {
        // The screen text accumulates over the cases; only what is added after this point is
        // counted.
        const size_t before = screenText().size();
        for (const char16_t* user : c.users) psSchedModify(user, &s);
        const std::string shown = screenText().substr(before);
        size_t n = 0;
        for (size_t at = shown.find("Modification(s) to policy data by User"); at != std::string::npos;
             at = shown.find("Modification(s) to policy data by User", at + 1))
            ++n;
        EXPECT_EQ(n, c.lines) << shown;
    }
    EXPECT_EQ(ecsmtest::newestStored(nullptr).code, psStatusModification);
}

// Policy services on a real record database: the first and later starts,
// the start-up refusals, the stored forms, and platform pairs with their
// live state.
#include <gtest/gtest.h>

#include <filesystem>

#include "service/ps/ps_test_fixture.h"
#include "service/js/jspm.h"
#include "service/ti/ti.h"

using pstest::Mappings;

namespace {

std::u16string host() { return ps::hostName(); }

std::string text(std::u16string_view s) { return kr::toOs(s); }

class PolicyServices : public PolicyServicesTest {};

// Rewrites the version of the first package of a record, as a damaged or
// foreign dataset would hold it.
void versionWrite(const char16_t* dataset, uint32_t key, uint32_t version) {
    // Goes through a dataset handle of its own, so callers stop policy services first and start
    // them again afterwards. The version is the little-endian word at the start of the package;
    // only these four bytes change, which is why a second call with the right version repairs the
    // record completely.
    __dsdmDatasetHandle h = dsdmDatasetOpen(dataset, TRUE, 512);
    dsdmRecordLocateByKey(h, 0, &key);
    dsdmTransactionBegin(FALSE, h);
    kr::le::put32(static_cast<uint8_t*>(dsdmPackageDataPtrGet(h)), version);
    dsdmRecordRelease(h);
    dsdmDatasetClose(h);
}

}  // namespace

// The body begins with the first start already done, so files, screen text and seam calls are
// those of an empty directory. It then runs the second start-up row, shuts everything down, starts
// again on the same files and expects the built-in objects to be found rather than made twice.
TEST_F(PolicyServices, TheFirstStartMakesTheBuiltInObjectsAndALaterStartNothing) {
    for (const char* name : {"PltfrmPr", "Schedule", "Policy", "Rules"})
        EXPECT_TRUE(std::filesystem::exists(root() + "/protected/" + name + ".DSS")) << name;
    const std::string shown = screenText();
    // Each message is searched for by itself, so their order on the screen is not checked.
    for (const char* line : {"Created TS Exclusion rules\n", "Policy 1 not scheduled because we're initializing\n",
                             "Created Schedule 1 (data: intervals)\n", "Initialized\n"})
        EXPECT_NE(shown.find(line), std::string::npos) << line << shown;

    KRpsPolicyStruct janitor;
    psPolicyLookup(1, &janitor);
    EXPECT_EQ(text(ps::fieldText(janitor.PolicyName)), "Janitor");
    EXPECT_EQ(janitor.idPP, 0u);
    EXPECT_EQ(janitor.idSched, 1u);
    EXPECT_EQ(janitor.idRules, 0u);
    EXPECT_EQ(janitor.JobParams.jobtype, 5u);
    EXPECT_EQ(janitor.JobParams.U.janitor.DaysToKeepStatus, 90u);
    KRpsSchedStruct sched;
    psSchedLookup(1, &sched);
    // The enable times are one run of characters, 48 to a day: day 1 starts at offset 48 and day 6
    // covers 288 to 335. On each day just the fifth character, index 4, is set.
    for (uint32_t day = 0; day < 7; ++day)
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(sched.aEnableTimes) + 48 * day, 48),
                  "000010000000000000000000000000000000000000000000");
    // nBufferSize leaves out the head of the buffer, so the head's size is added to get the full
    // length. The exclusion list must be present and empty, which is not the same as a null
    // pExcludes. The caller owns both results: the rule set is freed first, then the buffer it was
    // made from.
    KRoqRulesetBuffer exclusions = psRulesLookup(0, nullptr);
    KRoqRuleset rs = oqRulesetBufferRelocate(exclusions, exclusions->nBufferSize + oqRulesetBufferHeadSize);
    EXPECT_EQ(rs->nRuleArrays, 0u);
    ASSERT_NE(rs->pExcludes, nullptr);
    EXPECT_EQ(rs->pExcludes->nRules, 0u);
    oqRulesetFree(rs, FALSE);
    pimFree(exclusions);

    // This server is pair 1, always Up under its current name, and was not
    // announced.
    KRpsPlatformPairStruct self;
    ASSERT_TRUE(psPPLookupName(kr::u16(kr::toOs(host())).c_str(), &self));
    EXPECT_EQ(self.idPP, 1u);
    // A fresh log makes the exact comparison below possible, since it then holds the pair listing
    // and none of the start-up messages. The search for "Created" after the restart reads this
    // same file.
    piciLogStop(screen_);
    piciLogStart(screen_, u"all.log", FALSE);
    psPPDisplayAll(screen_);
    std::ifstream in(root() + "/log/all.log");
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "ID=1, name='" + text(host()) + "', state=Up\n");

    // The second row schedules pair 0's and pair 1's policies, then runs
    // the Janitor.
    const std::vector<std::string> startup = calls();
    // Reading the calls also empties the seam's list, so the check after psInitialize2 sees only
    // what the second row did.
    EXPECT_EQ(std::count(startup.begin(), startup.end(), "tiPPNewNotify 1"), 0);
    psInitialize2();
    EXPECT_EQ(callsOf("jspm"), (std::vector<std::string>{"jspmPolicySched 1 0", "jspmPolicyRunNow 1"}));

    psDeinitialize2();
    stop();
    start();
    psInitialize2();
    // The list covers everything since the last check, shut-down and restart included. The
    // clean-up of all jobs has to come before the Janitor is scheduled again.
    EXPECT_EQ(callsOf("jspm"), (std::vector<std::string>{"jspmPolicyCleanupAll", "jspmPolicySched 1 0",
                                                         "jspmPolicyRunNow 1"}));
    std::ifstream again(root() + "/log/all.log");
    const std::string later((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_EQ(later.find("Created"), std::string::npos) << later;
    KRpsPolicyStruct none;
    // Policy 2 would exist if the later start had made a second Janitor.
    EXPECT_EQ(thrownBy([&] { psPolicyLookup(2, &none); }), psErrorPolicyNotFound);
    psDeinitialize2();

    // Running now while the Janitor's job runs or starts is no failure.
    for (uint32_t busy : {jspmErrorJobRunning, jspmErrorJobStarting}) {
        // A failure set on the seam stays until it is replaced, so each pass overwrites the one
        // before and the last call of the test sets it back to 0. thrownBy gives 0 when nothing
        // was thrown.
        imSeamFailSet("jspmPolicyRunNow", busy);
        EXPECT_EQ(thrownBy([] { psInitialize2(); }), 0u);
        psDeinitialize2();
    }
    // Only the two busy codes are forgiven; another error from the run request must reach the
    // caller of psInitialize2 unchanged.
    imSeamFailSet("jspmPolicyRunNow", 0x90251F01);
    EXPECT_EQ(thrownBy([] { psInitialize2(); }), 0x90251F01u);
    imSeamFailSet("jspmPolicyRunNow", 0);
}

// Records the stored forms keep at the designed offsets.
TEST_F(PolicyServices, StoredPackagesHoldEveryFieldAtItsOffset) {
    // Reads the raw packages back through a separate dataset handle, past the module's own reading
    // code, so a field that moved in both writer and reader would still be noticed. Changing an
    // offset here means that datasets already on disk no longer fit.
    KRpsPlatformPairStruct pp{};
    psPPCreate(u"Offsets", &pp);
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"PltfrmPr", TRUE, 512);
    dsdmRecordLocateByKey(h, 0, &pp.idPP);
    const auto* p = static_cast<const uint8_t*>(dsdmPackageDataPtrGet(h));
    EXPECT_EQ(dsdmPackageTypeGet(const_cast<uint8_t*>(p)), dsdmPackagePPMain);
    EXPECT_EQ(dsdmPackageDataSizeGet(const_cast<uint8_t*>(p)), 848u);
    // The version takes bytes 0 to 3 and the pair structure follows, so p + 4 + n is byte n of the
    // structure. The name therefore starts at p + 8, after idPP.
    EXPECT_EQ(kr::le::get32(p), 3u);
    EXPECT_EQ(kr::le::get32(p + 4), pp.idPP);
    EXPECT_EQ(kr::le::get16(p + 8), u'O');
    EXPECT_EQ(kr::le::get32(p + 4 + 260), pp.timLastUpdated);
    EXPECT_EQ(kr::le::get32(p + 4 + 264), uint32_t{KRps_STATE_UNREGISTERED});
    // These are the 36 package bytes 276 to 311, which have to be written as zero; the next field
    // begins at 312.
    for (uint32_t at = 4 + 272; at < 4 + 308; ++at) EXPECT_EQ(p[at], 0) << at;
    EXPECT_EQ(kr::le::get16(p + 312), u'<');
    // Key 1 is the name folded to upper case while the package keeps it as typed. That is what
    // lets a lookup match any mix of case.
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(dsdmRecordKeyValueGet(h, 1))), u"OFFSETS");
    dsdmRecordRelease(h);
    dsdmDatasetClose(h);

    KRpsPolicyStruct policy = pstest::policyOf(u"Script", 4, psNoPP);
    ps::fieldSet(policy.JobParams.U.script.cmd, u"run");
    policy.Flags = psPolicyFlagDisabled;
    psPolicyCreate(u"ann", &policy, nullptr);
    h = dsdmDatasetOpen(u"Policy", TRUE, 512);
    dsdmRecordLocateByKey(h, 0, &policy.idPolicy);
    p = static_cast<const uint8_t*>(dsdmPackageDataPtrGet(h));
    EXPECT_EQ(dsdmPackageDataSizeGet(const_cast<uint8_t*>(p)), 1968u);
    EXPECT_EQ(kr::le::get32(p), 5u);
    EXPECT_EQ(kr::le::get32(p + 4 + 536), psPolicyFlagDisabled);
    // The job type sits at byte 540 of the policy structure and the parameters of the kind follow
    // it; the script's command starts four bytes into them, at package offset 552.
    EXPECT_EQ(kr::le::get32(p + 4 + 540), 4u);
    EXPECT_EQ(kr::le::get16(p + 4 + 544 + 4), u'r');
    EXPECT_EQ(kr::le::get32(p + 4 + 1356), policy.timLastUpdated);
    EXPECT_EQ(kr::le::get16(p + 1384), u'a');
    // The last 64 bytes of the 1968 are unused and must be zero.
    for (uint32_t at = 1904; at < 1968; ++at) EXPECT_EQ(p[at], 0) << at;
    dsdmRecordRelease(h);
    dsdmDatasetClose(h);
}

TEST_F(PolicyServices, ADamagedDatasetStopsTheStartOrIsReportedAndSkipped) {
    struct Case {
        const char16_t* dataset;
        uint32_t key;
        uint32_t version;
        uint32_t good;
        uint32_t refused;
    };
    // Three rows store a version below the good one and the Rules row one above it, so a mismatch
    // in either direction is refused. Rules report corruption, not a version error.
    const Case cases[] = {
        {u"PltfrmPr", 1, 2, 3, psErrorPPVersion},
        {u"Policy", 1, 4, 5, psErrorPolicyVersion},
        {u"Schedule", 1, 0, 1, psErrorSchedVersion},
        {u"Rules", 0, 2, 1, psErrorRulesCorrupt},
    };
    for (const Case& c : cases) {
        stop();
        // Order matters in each pass: the record is damaged while the services are stopped,
        // psInitialize is seen to refuse, and the good version is put back before start, which
        // would otherwise fail too and spoil the next row.
        versionWrite(c.dataset, c.key, c.version);
        EXPECT_EQ(thrownBy([] { psInitialize(); }), c.refused) << text(c.dataset);
        versionWrite(c.dataset, c.key, c.good);
        start();
    }

    // A rules record without its rule set: reported at the start, refused
    // when it is looked up.
    stop();
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Rules", TRUE, 512);
    uint32_t id = 3;
    dsdmRecordNew(h, &id);
    // The record gets its information package, with a valid version and its own identity, but no
    // package for the rules themselves. The version check therefore passes and only the missing
    // rule set is left to notice.
    auto* p = static_cast<uint8_t*>(dsdmPackageAdd(h, nullptr, dsdmPackageRulesInfo, 564));
    kr::le::put32(p, 1);
    kr::le::put32(p + 4, id);
    dsdmRecordRelease(h);
    dsdmDatasetClose(h);
    start();
    EXPECT_NE(screenText().find("** Corruption found in rules record 3, continuing...\n"), std::string::npos);
    // pimFree matters only if the lookup wrongly succeeds; the buffer would then belong to the
    // test.
    EXPECT_EQ(thrownBy([] { pimFree(psRulesLookup(3, nullptr)); }), psErrorRulesCorrupt);
}

TEST_F(PolicyServices, PairsAreFoundRenamedDeletedAndFollowTheirSourcesState) {
    // Made by create: found by any mix of case.
    const uint32_t srv = pairMake(u"SRV");
    // Identities go up from this server's own pair 1, so the first pair made here is 2 and the
    // next is 3, as the screen and seam texts below expect.
    EXPECT_EQ(srv, 2u);
    const uint32_t mixed = pairMake(u"MixedCase");
    KRpsPlatformPairStruct pp;
    for (const char16_t* name : {u"mixedcase", u"MIXEDCASE", u"mIxEdCaSe"}) {
        ASSERT_TRUE(psPPLookupName(name, &pp)) << text(name);
        EXPECT_EQ(pp.idPP, mixed);
        EXPECT_EQ(text(ps::fieldText(pp.PSName)), "MixedCase");
        EXPECT_EQ(pp.State, uint32_t{KRps_STATE_UNREGISTERED});
    }
    EXPECT_FALSE(psPPLookupName(u"nosuch", &pp));
    EXPECT_EQ(thrownBy([&] { psPPLookupID(99, &pp); }), psErrorPPNotFound);

    // Renamed: keyed by the new name exactly as given.
    psPPRename(mixed, u"mixed.dom");
    ASSERT_TRUE(psPPLookupName(u"mixed.dom", &pp));
    EXPECT_EQ(pp.idPP, mixed);
    EXPECT_FALSE(psPPLookupName(u"MixedCase", &pp));
    EXPECT_NE(screenText().find("Renamed PP 3, oldname='MixedCase', newname='mixed.dom'\n"), std::string::npos);
    // A rename that cannot be written leaves the pair as it was.
    pairMake(u"TAKEN");
    // The name is all upper case on purpose: create stored the folded key and rename writes its
    // name as given, so both are the same string and the database refuses the duplicate. The
    // lookups after it show that neither the name nor the key was half changed.
    EXPECT_EQ(thrownBy([&] { psPPRename(mixed, u"TAKEN"); }), dsdmErrorDuplicateKey);
    psPPLookupID(mixed, &pp);
    EXPECT_EQ(text(ps::fieldText(pp.PSName)), "mixed.dom");
    ASSERT_TRUE(psPPLookupName(u"mixed.dom", &pp));

    // Down before any registration is refused and changes nothing.
    calls();
    EXPECT_EQ(thrownBy([&] { psPPStateSet(srv, KRps_STATE_DOWN, 0); }), psErrorPPNotRegistered);
    psPPLookupID(srv, &pp);
    EXPECT_EQ(pp.State, uint32_t{KRps_STATE_UNREGISTERED});
    EXPECT_TRUE(calls().empty());

    // Up twice: the second address wins, the pair's policies are handed
    // over once, and both changes are announced.
    KRpsPolicyStruct scheduled = pstest::policyOf(u"Nightly", 6, srv, 0, 1);
    psPolicyCreate(u"admin", &scheduled, nullptr);
    calls();
    psPPStateSet(srv, KRps_STATE_UP, 0x0A000002);
    // Scheduling runs on a thread of its own. Without the wait its calls could arrive after the
    // list is read, or overlap the next state change.
    schedulingWait();
    psPPStateSet(srv, KRps_STATE_UP, 0x0A000003);
    schedulingWait();
    psPPLookupID(srv, &pp);
    EXPECT_EQ(pp.State, uint32_t{KRps_STATE_UP});
    EXPECT_EQ(pp.IPAddr, 0x0A000003u);
    // The schedule thread and the notice run side by side: each seam's
    // calls in their own order.
    std::vector<std::string> seen = calls();
    std::vector<std::string> scheduledCalls, notices;
    // rfind with position 0 matches only at the start, so this is a prefix test that sends jspm
    // calls to one list and the rest to the other.
    for (const std::string& c : seen) (c.rfind("jspm", 0) == 0 ? scheduledCalls : notices).push_back(c);
    EXPECT_EQ(scheduledCalls, (std::vector<std::string>{"jspmPolicySched " + std::to_string(scheduled.idPolicy) + " 0"}));
    // Two notices but one scheduling call: the second Up finds the pair already Up and brings only
    // a new address. The address is logged as eight hex digits, 0x0A000003 as 0a000003.
    EXPECT_EQ(notices, (std::vector<std::string>{"tiPPStateNotify 2 2 0a000002", "tiPPStateNotify 2 2 0a000003"}));

    // Deleting a registered pair is refused; once Down it goes.
    EXPECT_EQ(thrownBy([&] { psPPDelete(u"admin", srv); }), psErrorPPRegistered);
    psPPStateSet(srv, KRps_STATE_DOWN, 0);
    schedulingWait();
    EXPECT_EQ(callsOf("jspm"), (std::vector<std::string>{"jspmPolicyUnsched " + std::to_string(scheduled.idPolicy)}));
    // The pair goes even though the policy made for it has not been deleted.
    psPPDelete(u"admin", srv);
    EXPECT_EQ(callsOf("tiPPGoneNotify"), (std::vector<std::string>{"tiPPGoneNotify 2"}));
    EXPECT_NE(screenText().find("Deleted PP 2, name='SRV'\n"), std::string::npos);
    EXPECT_EQ(thrownBy([&] { psPPLookupID(srv, &pp); }), psErrorPPNotFound);
    EXPECT_EQ(thrownBy([&] { psPPDelete(u"admin", srv); }), psErrorPPNotFound);

    // This server's own pair is Up for ever: a registration under its name
    // neither schedules nor unschedules its policies.
    psPPStateSet(psLocalSystemPP, KRps_STATE_UP, 0x0A000009);
    psPPStateSet(psLocalSystemPP, KRps_STATE_DOWN, 0);
    schedulingWait();
    EXPECT_TRUE(callsOf("jspm").empty());
    psPPLookupID(psLocalSystemPP, &pp);
    EXPECT_EQ(pp.State, uint32_t{KRps_STATE_UP});
    EXPECT_EQ(thrownBy([&] { psPPDelete(u"admin", psLocalSystemPP); }), psErrorPPRegistered);
}

// A notice that fails after the record was written does not fail the
// caller, who would otherwise make a second pair or policy.
TEST_F(PolicyServices, AFailingNoticeAfterTheWriteIsPrintedAndTheCallerSucceeds) {
    imSeamFailSet("tiPPNewNotify", 0x90000809);
    imSeamFailSet("tiPPGoneNotify", 0x90000809);
    KRpsPlatformPairStruct pp{};
    const std::vector<uint8_t> none = Mappings().bytes();
    pp.PSName[0] = u'Q';
    // The name is "Q", as the rest of the structure is zero, and the mapping buffer is well formed
    // with no entries. psPPAdd writes the new identity into pp, which the lookup and the delete
    // below rely on.
    EXPECT_EQ(thrownBy([&] { psPPAdd(u"admin", &pp, uint32_t(none.size()), none.data()); }), 0u);
    KRpsPlatformPairStruct found;
    ASSERT_TRUE(psPPLookupName(u"q", &found));
    EXPECT_EQ(found.idPP, pp.idPP);
    EXPECT_EQ(thrownBy([&] { psPPDelete(u"admin", pp.idPP); }), 0u);
    EXPECT_FALSE(psPPLookupName(u"q", &found));
    EXPECT_NE(screenText().find("tiPPNewNotify failed"), std::string::npos);
    // The failures would otherwise stay set for later calls.
    imSeamFailSet("tiPPNewNotify", 0);
    imSeamFailSet("tiPPGoneNotify", 0);

    imSeamFailSet("jspmPolicySched", 0x90000809);
    KRpsPolicyStruct policy = pstest::policyOf(u"Now", 6, psNoPP, 0, 1);
    // This policy belongs to no pair and has a schedule, so creating it asks for scheduling at
    // once, and that request fails.
    EXPECT_EQ(thrownBy([&] { psPolicyCreate(u"admin", &policy, nullptr); }), 0u);
    KRpsPolicyStruct stored;
    // The lookup is itself the check: it would throw psErrorPolicyNotFound if the failed
    // scheduling had undone the write.
    psPolicyLookup(policy.idPolicy, &stored);
    imSeamFailSet("jspmPolicySched", 0);
}

// The enumerations: record order, filters, detach and attach.
TEST_F(PolicyServices, EnumerationsWalkInRecordOrderAndSurviveADetach) {
    const uint32_t a = pairMake(u"A"), b = pairMake(u"B");
    KRpsPolicyStruct p1 = pstest::policyOf(u"one", 6, a), p2 = pstest::policyOf(u"two", 4, b),
                     p3 = pstest::policyOf(u"three", 6, b);
    for (auto* p : {&p1, &p2, &p3}) psPolicyCreate(u"admin", p, nullptr);

    _psPPFindHandle pairs = psPPFindOpen();
    KRpsPlatformPairStruct pp;
    std::vector<uint32_t> seen;
    // The loop has no step of its own because the body fetches the next record. Detaching after
    // every record makes each step resume from the remembered record number: 1 is read, the handle
    // is detached, and attaching again gives a, then b, then FALSE.
    for (BOOLEAN more = psPPFindFirst(pairs, &pp); more;) {
        seen.push_back(pp.idPP);
        psPPFindDetach(pairs);
        more = psPPFindNextAttach(pairs, &pp);
    }
    psPPFindClose(pairs);
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, a, b}));

    struct Case {
        uint32_t idPP, jobtype;
        std::vector<uint32_t> expected;
    };
    // psEveryPP and psEveryJobType switch a filter off, whereas psNoPP is an ordinary value that
    // matches policies without a pair. The Janitor, policy 1 of type 5, thus appears in the first
    // and last rows only. Type 6 over every pair skips p2, which is type 4.
    const Case cases[] = {
        {psEveryPP, psEveryJobType, {1, p1.idPolicy, p2.idPolicy, p3.idPolicy}},
        {b, psEveryJobType, {p2.idPolicy, p3.idPolicy}},
        {psEveryPP, 6, {p1.idPolicy, p3.idPolicy}},
        {psNoPP, 5, {1}},
    };
    for (const Case& c : cases) {
        _psPolicyFindHandle find = psPolicyFindOpen(c.idPP, c.jobtype);
        KRpsPolicyStruct p;
        std::vector<uint32_t> ids;
        for (BOOLEAN more = psPolicyFindFirst(find, &p); more; more = psPolicyFindNext(find, &p)) ids.push_back(p.idPolicy);
        psPolicyFindClose(find);
        EXPECT_EQ(ids, c.expected) << c.idPP << " " << c.jobtype;
    }
    // A handle that is not one is refused, not followed.
    alignas(8) static char bogus[64] = "PPES";
    // The block carries the right signature, so a check of the signature alone would accept it.
    // The refusal has to come from its not being among the open enumerations.
    EXPECT_EQ(thrownBy([&] { psPPFindFirst(reinterpret_cast<_psPPFindHandle>(bogus), &pp); }), dsdmErrorHandle);
}

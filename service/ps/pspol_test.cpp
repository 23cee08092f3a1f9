// Policies: create, modify and delete with their checks and notices,
// groups and priorities, group rule sets, rules changes, last-run data,
// the cancel bit and the disabling for a dataset recovery.
#include <gtest/gtest.h>

#include <optional>

#include "service/ec/sm/ecsm.h"
#include "service/ps/ps_test_fixture.h"

using pstest::Mappings;
using pstest::policyOf;
using pstest::rulesOf;

namespace {

std::string text(std::u16string_view s) { return kr::toOs(s); }

// Sets up two pairs: SRC maps C: alone, so a rule on another drive is unmapped there, and OTHER
// has no mappings. Policies get the real service behind them, and job services are seen through
// the recorded calls.
class Policies : public PolicyServicesTest {
protected:
    void SetUp() override {
        PolicyServicesTest::SetUp();
        // A skip in the base class returns from that function alone, so without this test the
        // pairs would be made with no service running.
        if (IsSkipped()) return;
        // The order matters, since a later test expects id 2 for SRC in the printed text.
        pair = pairMake(u"SRC");
        other = pairMake(u"OTHER");
        mappingsSet(pair, Mappings().letter(u'C', u"M:\\c"));
        calls();
    }
    // Returns the code thrown, or 0 when the policy was created. The structure is passed by
    // reference, because the create writes the new id, priority and time into it.
    uint32_t create(KRpsPolicyStruct& p, const pstest::Rules* rules = nullptr, const char16_t* user = u"admin") {
        return thrownBy([&] { psPolicyCreate(user, &p, rules ? rules->get() : nullptr); });
    }
    KRpsPolicyStruct stored(uint32_t id) {
        KRpsPolicyStruct p;
        psPolicyLookup(id, &p);
        return p;
    }
    // A dynamic replication policy into the NT store with rules on C:.
    KRpsPolicyStruct member(const char16_t* name, const char16_t* rule) {
        // Type 2 belongs to a group, so successive members of the pair get the priorities 1, 2, 3
        // in the order of their creation.
        KRpsPolicyStruct p = policyOf(name, 2, pair);
        const pstest::Rules r = rulesOf({rule});
        EXPECT_EQ(create(p, &r), 0u) << text(name);
        return p;
    }
    uint32_t pair = 0, other = 0;
};

}  // namespace

TEST_F(Policies, ACreateIsCheckedBeforeAnythingIsWritten) {
    // An empty optional stands for a create without rules, which passes a null buffer.
    struct Case {
        const char* what;
        KRpsPolicyStruct policy;
        std::optional<pstest::Rules> rules;
        uint32_t code;
    };
    // The array is not const because a successful create writes into the policy. Pair 77 does not
    // exist, and SRC maps neither E: nor its registry, which is what the drive and registry cases
    // rest on.
    Case cases[] = {
        {"job type 0", policyOf(u"zero", 0, pair), {}, psErrorJobType},
        {"job type 14", policyOf(u"fourteen", 14, pair), {}, psErrorJobType},
        {"scan replication with rules", policyOf(u"scan", 1, pair), rulesOf({u"C:\\data\\*"}), psErrorRulesJobType},
        {"scan replication without rules", policyOf(u"scan", 1, pair), {}, 0},
        {"a rule on an unmapped drive", policyOf(u"dyn", 2, pair), rulesOf({u"E:\\data\\*"}), psErrorRuleDrive},
        {"a rule set of the exclusions' shape", policyOf(u"dyn", 2, pair), rulesOf({u"C:\\x"}, true), psErrorRuleset},
        {"an unknown pair", policyOf(u"lost", 6, 77), {}, psErrorPPNotFound},
        {"registry replication without a registry mapping", policyOf(u"reg", 10, pair), {}, psErrorRegistryMapping},
        {"into the Holdfast store a rule needs no mapping", policyOf(u"hx", 3, pair, sfHXFileStore),
         rulesOf({u"E:\\data\\*"}), 0},
    };
    for (Case& c : cases) {
        std::u16string drive;
        uint32_t code = 0;
        TRY {
            psPolicyCreate(u"admin", &c.policy, c.rules ? c.rules->get() : nullptr);
        } CATCH {
            code = CATCH_CODE;
            drive = krtest::attachedText(KRgseaDriveName);
        } END
        EXPECT_EQ(code, c.code) << c.what;
        // The error names the drive of the rule, so that a user can tell which mapping is lacking.
        if (c.code == psErrorRuleDrive) {
            EXPECT_EQ(text(drive), "E:");
        }
    }
    // Only the two accepted creates made rules or policies.
    KRpsPolicyStruct scan = stored(2), hx = stored(3);
    EXPECT_EQ(scan.idRules, 0u);
    EXPECT_EQ(hx.idRules, 1u);
    EXPECT_EQ(thrownBy([&] { stored(4); }), psErrorPolicyNotFound);
    // The buffer returned by a lookup belongs to the caller, so it is freed here in case the
    // lookup succeeds.
    EXPECT_EQ(thrownBy([] { pimFree(psRulesLookup(2, nullptr)); }), psErrorRulesNotFound);

    // Names are unique in a pair, without regard to case.
    KRpsPolicyStruct a = policyOf(u"Nightly", 6, pair), b = policyOf(u"NIGHTLY", 6, pair),
                     c = policyOf(u"nightly", 6, other);
    EXPECT_EQ(create(a), 0u);
    std::u16string taken;
    TRY {
        psPolicyCreate(u"admin", &b, nullptr);
    } CATCH {
        taken = krtest::attachedText(KRgseaPolicyName);
    } END
    EXPECT_EQ(text(taken), "Nightly");
    EXPECT_EQ(create(c), 0u);
    EXPECT_NE(screenText().find("Created Policy " + std::to_string(a.idPolicy) + ", PPID 2, Name 'Nightly', Type 'Test', RulesID 0\n"),
              std::string::npos);

    // A scheduled policy of an Up pair goes to job services at once; of a
    // pair that is not Up, not.
    KRpsPolicyStruct down = policyOf(u"later", 6, pair, 0, 1);
    calls();
    EXPECT_EQ(create(down), 0u);
    EXPECT_TRUE(callsOf("jspm").empty());
    psPPStateSet(other, KRps_STATE_UP, 0x0A000005);
    // Whatever the change of state sets off must be over and its calls dropped, or the exact
    // comparison below could see more than the call of the create.
    schedulingWait();
    calls();
    KRpsPolicyStruct up = policyOf(u"now", 6, other, 0, 1);
    EXPECT_EQ(create(up), 0u);
    EXPECT_EQ(callsOf("jspm"), (std::vector<std::string>{"jspmPolicySched " + std::to_string(up.idPolicy) + " 0"}));
    // The last-run data of a new policy: never ran.
    KRpsLastRunDataStruct data;
    // The filler makes sure that the zeros below were written by the call and not there before.
    std::memset(&data, 0xAA, sizeof data);
    psPolicyGetLastRunData(up.idPolicy, &data);
    // The or of two elements is 0 only if both are, so one line checks the first and the last.
    EXPECT_EQ(data.uint32Value[0] | data.uint32Value[3], 0u);
    EXPECT_EQ(data.uint64Value[0] | data.uint64Value[3], 0u);
}

TEST_F(Policies, AModifyChangesWhatItMayAndTellsJobServicesOneThing) {
    KRpsPolicyStruct p = member(u"Dyn", u"C:\\data\\*");
    calls();
    // The notices are the complete list expected from job services, empty for a refused change. A
    // status of 0 means that no status is compared.
    struct Case {
        const char* what;
        std::function<void(KRpsPolicyStruct&)> change;
        uint32_t code;
        std::vector<std::string> notices;
        uint32_t status;
    };
    const std::string id = std::to_string(p.idPolicy);
    // The cases build on each other, since each change starts from what is stored. Type 2 becomes
    // 3 in the fifth case, so the next one tries 3 to 4, and the interval goes from 60 to 120.
    // Moving a case would change what the later ones start from.
    const Case cases[] = {
        {"a new schedule", [](KRpsPolicyStruct& x) { x.idSched = 1; }, psErrorPolicyIdChange, {}, 0},
        {"a new pair", [&](KRpsPolicyStruct& x) { x.idPP = other; }, psErrorPolicyIdChange, {}, 0},
        {"type 2 to 4", [](KRpsPolicyStruct& x) { x.JobParams.jobtype = 4; }, psErrorJobTypeChange, {}, 0},
        {"a new priority is kept silently", [](KRpsPolicyStruct& x) { x.Priority = 9; }, 0,
         {"jspmNotifyPolicyModify " + id}, psStatusPolicyModified},
        {"type 2 to 3", [](KRpsPolicyStruct& x) { x.JobParams.jobtype = 3; }, 0,
         {"jspmNotifyPolicyJobTypeChange " + id}, psStatusPolicyJobChanged},
        {"type 3 to 4", [](KRpsPolicyStruct& x) { x.JobParams.jobtype = 4; }, psErrorJobTypeChange, {}, 0},
        {"new parameters", [](KRpsPolicyStruct& x) { x.JobParams.U.scanIntRep.interval = 60; }, 0,
         {"jspmNotifyPolicyJobParameterChange " + id}, psStatusPolicyJobChanged},
        {"disabled with new parameters",
         [](KRpsPolicyStruct& x) {
             // Two things change in one call, and the single notice expected is the one for the
             // disabling.
             x.Flags |= psPolicyFlagDisabled;
             x.JobParams.U.scanIntRep.interval = 120;
         },
         0, {"jspmNotifyPolicyEnable " + id}, psStatusPolicyDisabled},
        {"enabled", [](KRpsPolicyStruct& x) { x.Flags &= ~psPolicyFlagDisabled; }, 0, {"jspmNotifyPolicyEnable " + id},
         psStatusPolicyEnabled},
    };
    for (const Case& c : cases) {
        // A fresh read drops what a refused case did to its copy and brings the current time
        // along, so no case counts as an overwrite.
        KRpsPolicyStruct changed = stored(p.idPolicy);
        c.change(changed);
        EXPECT_EQ(thrownBy([&] { psPolicyModify(u"admin", &changed); }), c.code) << c.what;
        EXPECT_EQ(callsOf("jspm"), c.notices) << c.what;
        if (c.status) {
            EXPECT_EQ(ecsmtest::newestStored(nullptr).code, c.status) << c.what;
        }
        // The priority stays 1 throughout: the 9 passed in is ignored, and going from type 2 to 3
        // stays in the same group because the store is the same.
        EXPECT_EQ(stored(p.idPolicy).Priority, 1u) << c.what;
    }
    KRpsPolicyStruct now = stored(p.idPolicy);
    EXPECT_EQ(now.JobParams.jobtype, 3u);
    EXPECT_EQ(now.JobParams.U.scanIntRep.interval, 120u);

    // A rename; a stale read overwrites another user's change.
    now = stored(p.idPolicy);
    const uint32_t read = now.timLastUpdated;
    ps::fieldSet(now.PolicyName, u"Renamed");
    psPolicyModify(u"bob", &now);
    EXPECT_NE(screenText().find("Policy 'Dyn' (id=" + id + "), renamed to 'Renamed'\n"), std::string::npos);
    // The stored time is that of bob's write and can't be earlier than the one read, so one less
    // differs from it even when both fall in the same second. The modify is logged and still
    // carried out.
    now.timLastUpdated = read - 1;
    psPolicyModify(u"carl", &now);
    EXPECT_NE(screenText().find("Overwriting changes made by User 'bob'\n"), std::string::npos);

    // The Janitor keeps its job type; nobody deletes it.
    KRpsPolicyStruct janitor = stored(1);
    // Policy 1 fails with the Janitor's own error and not with the general one for a change of
    // type.
    janitor.JobParams.jobtype = 6;
    EXPECT_EQ(thrownBy([&] { psPolicyModify(u"admin", &janitor); }), psErrorJanitorPolicy);
    EXPECT_EQ(thrownBy([] { psPolicyDelete(u"admin", 1); }), psErrorJanitorPolicy);
    EXPECT_EQ(thrownBy([&] { psPolicyDelete(u"admin", p.idPolicy); }), 0u);
    EXPECT_EQ(thrownBy([&] { psPolicyDelete(u"admin", p.idPolicy); }), psErrorPolicyNotFound);
    // The structure of a deleted policy is still complete, but its id finds no record, so it can't
    // bring the policy back.
    KRpsPolicyStruct gone = now;
    EXPECT_EQ(thrownBy([&] { psPolicyModify(u"admin", &gone); }), psErrorPolicyNotFound);
}

TEST_F(Policies, GroupMembersAreNumberedRenumberedAndPrioritized) {
    const KRpsPolicyStruct first = member(u"first", u"C:\\a\\*"), second = member(u"second", u"C:\\b\\*"),
                           third = member(u"third", u"C:\\c\\*");
    EXPECT_EQ(stored(first.idPolicy).Priority, 1u);
    EXPECT_EQ(stored(second.idPolicy).Priority, 2u);
    EXPECT_EQ(stored(third.idPolicy).Priority, 3u);
    // Policies outside groups have none; another store is another group.
    KRpsPolicyStruct script = policyOf(u"script", 4, pair), hx = policyOf(u"hx", 2, pair, sfHXFileStore);
    create(script);
    create(hx);
    EXPECT_EQ(stored(script.idPolicy).Priority, 0u);
    EXPECT_EQ(stored(hx.idPolicy).Priority, 1u);

    // Prioritize: the listed ones first, the rest after in their order.
    calls();
    // Second is left out of the list on purpose. Third and first get 1 and 2 as listed, and second
    // follows as 3; the restart names all three in that new order.
    const uint32_t order[] = {third.idPolicy, first.idPolicy};
    psPolicyPrioritize(u"admin", 2, order);
    EXPECT_EQ(stored(third.idPolicy).Priority, 1u);
    EXPECT_EQ(stored(first.idPolicy).Priority, 2u);
    EXPECT_EQ(stored(second.idPolicy).Priority, 3u);
    EXPECT_EQ(callsOf("jspm"), (std::vector<std::string>{"jspmPolicyGroupRestart 3 " + std::to_string(third.idPolicy) +
                                                         " " + std::to_string(first.idPolicy) + " " +
                                                         std::to_string(second.idPolicy)}));
    // Refused as a whole: another store's policy, a repeat, a policy
    // outside groups.
    for (const std::vector<uint32_t>& list : std::vector<std::vector<uint32_t>>{
             {first.idPolicy, hx.idPolicy}, {first.idPolicy, first.idPolicy}, {script.idPolicy}, {99}}) {
        EXPECT_EQ(thrownBy([&] { psPolicyPrioritize(u"admin", uint32_t(list.size()), list.data()); }),
                  psErrorPrioritize);
        EXPECT_EQ(stored(third.idPolicy).Priority, 1u);
        EXPECT_EQ(stored(first.idPolicy).Priority, 2u);
    }
    EXPECT_TRUE(callsOf("jspm").empty());

    // Deleting the middle one renumbers the one below and restarts both.
    psPolicyDelete(u"admin", first.idPolicy);
    // Third stays at 1 and is not restarted, because nothing above it changed. The restart names
    // the deleted policy along with the one that moved up from 3 to 2.
    EXPECT_EQ(stored(second.idPolicy).Priority, 2u);
    EXPECT_EQ(callsOf("jspmPolicyGroupRestart"),
              (std::vector<std::string>{"jspmPolicyGroupRestart 2 " + std::to_string(first.idPolicy) + " " +
                                        std::to_string(second.idPolicy)}));
}

TEST_F(Policies, AGroupMembersRuleSetHoldsTheHigherMembersRulesAndTheExclusions) {
    const KRpsPolicyStruct first = member(u"first", u"C:\\a\\*"), second = member(u"second", u"C:\\b\\*"),
                           third = member(u"third", u"C:\\c\\*");
    // The expected number of arrays equals the priority: a member gets its own rules and those of
    // the members above it, so third with priority 3 has 2 + 1 = 3.
    struct Case {
        uint32_t idPolicy;
        uint32_t arrays;
    };
    for (const Case& c : {Case{first.idPolicy, 1}, Case{second.idPolicy, 2}, Case{third.idPolicy, 3}}) {
        KRoqRuleset rs = psPolicyGroupRulesetsGet(c.idPolicy);
        EXPECT_EQ(rs->nRuleArrays, c.arrays);
        EXPECT_EQ(rs->pExcludes, nullptr);  // the exclusions are empty
        EXPECT_EQ(rs->ppRuleArrays[0]->nRules, 1u);
        psPolicyGroupRulesetsFree(rs);
    }
    EXPECT_NE(screenText().find("Added 2 rulesets for higher priority policies than 'third' - total in policy group=3\n"),
              std::string::npos);

    // The exclusions come in once they hold a rule; every rule of them
    // must carry the exclude flag, and only policy 0 names them.
    KRpsRulesStruct head{};
    // The rules are freed at once, because just the head is wanted. Record 0 holds the exclusions,
    // and its head is what a change of them has to present.
    pimFree(psRulesLookup(0, &head));
    EXPECT_EQ(thrownBy([&] {
                  const pstest::Rules bad = rulesOf({u"C:\\tmp"}, true);
                  // The set has the shape of exclusions, but its rule lacks the exclude flag.
                  psPolicyRulesModify(u"admin", 0, &head, bad.get());
              }),
              psErrorExclusionFlag);
    EXPECT_EQ(thrownBy([&] {
                  // Here the rules are in order, but the head is that of record 0 and the policy
                  // is a member with a record of its own.
                  const pstest::Rules x = rulesOf({u"C:\\tmp"}, true, oqRuleExclude);
                  psPolicyRulesModify(u"admin", first.idPolicy, &head, x.get());
              }),
              psErrorRulesNotPolicy);
    calls();
    const pstest::Rules exclusions = rulesOf({u"C:\\tmp"}, true, oqRuleExclude);
    psPolicyRulesModify(u"admin", 0, &head, exclusions.get());
    // Exclusions apply to the whole group, so all three members restart and not just those below
    // some point.
    EXPECT_EQ(callsOf("jspmPolicyGroupRestart"),
              (std::vector<std::string>{"jspmPolicyGroupRestart 3 " + std::to_string(first.idPolicy) + " " +
                                        std::to_string(second.idPolicy) + " " + std::to_string(third.idPolicy)}));
    KRoqRuleset rs = psPolicyGroupRulesetsGet(first.idPolicy);
    // The next line reads through this pointer, so the test has to stop here if it is null.
    ASSERT_NE(rs->pExcludes, nullptr);
    EXPECT_EQ(rs->pExcludes->nRules, 1u);
    psPolicyGroupRulesetsFree(rs);

    // A policy outside groups has no group rule set.
    KRpsPolicyStruct script = policyOf(u"script", 4, pair);
    create(script);
    EXPECT_EQ(thrownBy([&] { psPolicyGroupRulesetsGet(script.idPolicy); }), psErrorRulesJobType);
}

TEST_F(Policies, ChangingAMembersRulesRestartsItAndTheMembersBelow) {
    const KRpsPolicyStruct first = member(u"first", u"C:\\a\\*"), second = member(u"second", u"C:\\b\\*"),
                           third = member(u"third", u"C:\\c\\*");
    KRpsLastRunDataStruct ran{};
    // The values are not zero so that a reset shows. 1 << 40 lies above the low 32 bits, so it
    // would be lost if a 64-bit value were cut to 32.
    ran.uint32Value[0] = 7;
    ran.uint64Value[3] = 1ull << 40;
    for (uint32_t id : {first.idPolicy, second.idPolicy, third.idPolicy}) psPolicySetLastRunData(id, &ran);
    KRpsRulesStruct head{};
    pimFree(psRulesLookup(second.idRules, &head));
    calls();
    // The rules of another policy, or a rule on an unmapped drive: refused.
    KRpsRulesStruct foreign = head;
    // The head is right except for its id, which is that of the rules of first.
    foreign.idRules = first.idRules;
    const pstest::Rules fresh = rulesOf({u"C:\\b2\\*"});
    EXPECT_EQ(thrownBy([&] { psPolicyRulesModify(u"admin", second.idPolicy, &foreign, fresh.get()); }),
              psErrorRulesNotPolicy);
    const pstest::Rules unmapped = rulesOf({u"F:\\b2\\*"});
    EXPECT_EQ(thrownBy([&] { psPolicyRulesModify(u"admin", second.idPolicy, &head, unmapped.get()); }),
              psErrorRuleDrive);
    // A null buffer does not mean that the rules are to be removed; it is refused.
    EXPECT_EQ(thrownBy([&] { psPolicyRulesModify(u"admin", second.idPolicy, &head, nullptr); }), psErrorRuleset);

    const uint32_t before = head.timLastUpdated;
    // None of the refused calls may have changed the head or caused a restart, since the same head
    // is used here and one restart is expected in total.
    psPolicyRulesModify(u"admin", second.idPolicy, &head, fresh.get());
    // The head is updated with the time of the change. Equal times are allowed, since both can
    // fall in the same second.
    EXPECT_GE(head.timLastUpdated, before);
    EXPECT_EQ(callsOf("jspmPolicyGroupRestart"),
              (std::vector<std::string>{"jspmPolicyGroupRestart 2 " + std::to_string(second.idPolicy) + " " +
                                        std::to_string(third.idPolicy)}));
    KRpsLastRunDataStruct data;
    // First ranks above the changed member, and its rule set does not include the rules of second.
    // It is therefore not restarted and keeps its last-run data, while second and third lose
    // theirs.
    psPolicyGetLastRunData(first.idPolicy, &data);
    EXPECT_EQ(data.uint32Value[0], 7u);
    EXPECT_EQ(data.uint64Value[3], 1ull << 40);
    for (uint32_t id : {second.idPolicy, third.idPolicy}) {
        psPolicyGetLastRunData(id, &data);
        EXPECT_EQ(data.uint32Value[0], 0u) << id;
        EXPECT_EQ(data.uint64Value[3], 0u) << id;
    }
    KRoqRulesetBuffer now = psRulesLookup(second.idRules, nullptr);
    // The buffer size leaves out the head, so the head is added for the full length.
    KRoqRuleset rs = oqRulesetBufferRelocate(now, now->nBufferSize + oqRulesetBufferHeadSize);
    EXPECT_EQ(text(rs->ppRuleArrays[0]->RuleArray[0]->StorePath.Name), "C:\\b2\\*");
    // The relocated set and the buffer from the lookup are two allocations and are freed one after
    // the other.
    oqRulesetFree(rs, FALSE);
    pimFree(now);
}

TEST_F(Policies, PrioritizeOffGivesEachMemberItsOwnRulesOnly) {
    // The setting is read at the start.
    stop();
    // The line is appended while the service is stopped, so that the following start finds it. The
    // pair made in the setup is still there afterwards.
    std::ofstream(root() + "/etc/QBSVC.INI", std::ios::app) << "[Policy Services]\nPrioritize=0\n";
    start();
    member(u"first", u"C:\\a\\*");
    const KRpsPolicyStruct second = member(u"second", u"C:\\b\\*");
    KRoqRuleset rs = psPolicyGroupRulesetsGet(second.idPolicy);
    // With the setting on, the second member would have two arrays, its own and that of first.
    EXPECT_EQ(rs->nRuleArrays, 1u);
    psPolicyGroupRulesetsFree(rs);
}

TEST_F(Policies, TheCancelBitAndTheLastRunDataAreWrittenOnlyWhenAsked) {
    KRpsPolicyStruct p = policyOf(u"cancel", 6, pair);
    create(p);
    psPolicyCancelBitSet(p.idPolicy, TRUE);
    // The whole field is compared, which also shows that no other flag was touched.
    EXPECT_EQ(stored(p.idPolicy).Flags, psPolicyFlagCancel);
    // Set again while another handle reads the record: no write is tried
    // (a write would wait for that reader).
    __dsdmDatasetHandle reader = dsdmDatasetOpen(u"Policy", TRUE, 512);
    // This handle keeps the record until its release. If the second set tried to write, the call
    // would wait for a reader that is let go only after it.
    dsdmRecordLocateByKey(reader, 0, &p.idPolicy);
    EXPECT_EQ(thrownBy([&] { psPolicyCancelBitSet(p.idPolicy, TRUE); }), 0u);
    dsdmRecordRelease(reader);
    dsdmDatasetClose(reader);
    psPolicyCancelBitSet(p.idPolicy, FALSE);
    EXPECT_EQ(stored(p.idPolicy).Flags, 0u);
    EXPECT_EQ(thrownBy([] { psPolicyCancelBitSet(99, TRUE); }), psErrorPolicyNotFound);

    KRpsLastRunDataStruct data{};
    data.uint32Value[2] = 3;
    // The bytes all differ, so halves or bytes stored in the wrong order would show in the
    // comparison.
    data.uint64Value[1] = 0x1122334455667788ull;
    psPolicySetLastRunData(p.idPolicy, &data);
    KRpsLastRunDataStruct back{};
    KRpsPolicyGetLastRunData_s(nullptr, p.idPolicy, &back);
    // Both structures started out zeroed, so comparing all their bytes also covers the elements
    // that were not set.
    EXPECT_EQ(std::memcmp(&back, &data, sizeof data), 0);
    EXPECT_EQ(thrownBy([&] { psPolicyGetLastRunData(99, &back); }), psErrorPolicyNotFound);
    EXPECT_GT(psPolicyUniqueNumberGet(), p.idPolicy);
}

TEST_F(Policies, AfterARecoveryImportTheDisabledReplicationPoliciesComeBack) {
    // Four policies cover the choices: one of type 3 that is enabled, one that an administrator
    // has already disabled, and types 1 and 4, which the recovery leaves alone.
    KRpsPolicyStruct interval = policyOf(u"interval", 3, pair), off = policyOf(u"off", 3, pair),
                     scan = policyOf(u"scan", 1, pair), script = policyOf(u"script", 4, pair);
    off.Flags = psPolicyFlagDisabled;
    for (auto* p : {&interval, &off, &scan, &script}) ASSERT_EQ(create(*p), 0u);

    stop();
    // The setting takes effect at a start, so it is made between the stop and the start.
    psEnablePoliciesTypeSet(KRpsEnablePoliciesAfterImport);
    start();
    EXPECT_EQ(stored(interval.idPolicy).Flags, psPolicyFlagDisabled);
    EXPECT_EQ(stored(off.idPolicy).Flags, psPolicyFlagDisabled);
    EXPECT_EQ(stored(scan.idPolicy).Flags, 0u);
    EXPECT_EQ(stored(script.idPolicy).Flags, 0u);
    EXPECT_NE(screenText().find("Disabled policy 'interval' (id=" + std::to_string(interval.idPolicy) + ")\n"),
              std::string::npos);
    calls();
    psPolicyDatasetRecoveryNotify();
    // The policy that the start disabled is enabled again, but not the one that was disabled
    // before. The service must therefore know which ones it disabled itself; the flag alone would
    // not tell them apart.
    EXPECT_EQ(stored(interval.idPolicy).Flags, 0u);
    EXPECT_EQ(stored(off.idPolicy).Flags, psPolicyFlagDisabled);
    EXPECT_EQ(callsOf("jspm"), (std::vector<std::string>{"jspmNotifyPolicyEnable " + std::to_string(interval.idPolicy)}));
    // A second notice finds nothing left to enable, so job services hear nothing.
    psPolicyDatasetRecoveryNotify();
    EXPECT_TRUE(callsOf("jspm").empty());

    // Disable: they stay disabled until an administrator enables them.
    stop();
    psEnablePoliciesTypeSet(KRpsEnablePoliciesDisable);
    start();
    // With this setting the same notice must not enable anything.
    psPolicyDatasetRecoveryNotify();
    EXPECT_EQ(stored(interval.idPolicy).Flags, psPolicyFlagDisabled);
    // The setting outlives a stop and a start, so it is put back to 0 to keep it from reaching the
    // tests that run after this one.
    psEnablePoliciesTypeSet(0);
}

// The ps\ console commands, run as the console runs them.
#include <gtest/gtest.h>

#include "base/cp/cp_standin.h"
#include "service/ps/ps_test_fixture.h"

namespace {

// Runs each command through cpStandInRun. A command reports its own failure as text on the screen
// and lets no error out to its caller, so the tests below tell success from refusal by what was
// printed and by reading the stored record back.
class PsCommands : public PolicyServicesTest {
protected:
    // What the command printed on its screen.
    std::string run(const char16_t* command, const std::map<std::u16string, cpStandInValue>& args = {}) {
        krtest::ScreenCapture capture;
        // This must hold for refused commands too: the tests that look for "Error thrown" still
        // expect code 0 here, because the error has become a printed line by then.
        EXPECT_EQ(thrownBy([&] { cpStandInRun(command, args); }), 0u) << kr::toOs(command);
        return capture.text();
    }
    static size_t count(const std::string& text, const std::string& part) {
        size_t n = 0;
        // The search resumes one character after the last hit, so overlapping hits count: "aa"
        // occurs twice in "aaa".
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

}  // namespace

TEST_F(PsCommands, EachCommandPrintsItsResultOrOneErrorLine) {
    const std::string shown = run(u"ps\\PolicyDisplay", {{u"idPolicy", uint64_t{1}}});
    // The expected text stops before the time, which differs from run to run.
    const std::string head = "id:1  Name:'Janitor' idPP:0  idSched: 1  idRules: 0  Prio: 0 Flags:0x0  Updated: ";
    // rfind with position 0 can match only at the start, which makes this a test for a prefix.
    ASSERT_EQ(shown.rfind(head, 0), 0u) << shown;
    // More than ten characters must follow the head, so a line that ends without a time fails.
    EXPECT_GT(shown.size(), head.size() + 10) << shown;

    const std::string missing = run(u"ps\\PolicyDisplay", {{u"idPolicy", uint64_t{99}}});
    // One error text and one line feed together mean that no half-printed policy line comes with
    // the error.
    EXPECT_EQ(count(missing, "Error thrown"), 1u) << missing;
    EXPECT_EQ(count(missing, "\n"), 1u) << missing;

    // The comparison is exact: with no pair added yet, the list holds this server's own pair and
    // nothing else.
    EXPECT_EQ(run(u"ps\\PPDisplayAll"), "ID=1, name='" + kr::toOs(ps::hostName()) + "', state=Up\n");
    // Pair 1 is this server's own and policy 1 is the Janitor. Deleting either, or the pair's
    // mappings, is refused with a single error.
    EXPECT_EQ(count(run(u"ps\\PPDelete", {{u"User", std::u16string(u"me")}, {u"idPP", uint64_t{1}}}), "Error thrown"),
              1u);
    EXPECT_EQ(count(run(u"ps\\PPDeleteMappings", {{u"idPP", uint64_t{1}}}), "Error thrown"), 1u);
    EXPECT_EQ(count(run(u"ps\\PolicyDelete", {{u"User", std::u16string(u"me")}, {u"ID", uint64_t{1}}}),
                    "Error thrown"),
              1u);
    // Success prints nothing, so the effect has to be read from the stored policy. Flags were 0x0
    // in the display above, hence the exact comparison with the cancel flag.
    EXPECT_EQ(run(u"ps\\PolicyCancelBitSet", {{u"idPolicy", uint64_t{1}}, {u"bSet", uint64_t{1}}}), "");
    KRpsPolicyStruct janitor;
    psPolicyLookup(1, &janitor);
    EXPECT_EQ(janitor.Flags, psPolicyFlagCancel);

    // The janitor writes to the log screen and not to the command's own. The size taken here cuts
    // off earlier output, so older Start and End lines cannot satisfy the search.
    const size_t before = screenText().size();
    EXPECT_EQ(run(u"ps\\Janitor"), "");
    const std::string log = screenText().substr(before);
    EXPECT_NE(log.find("psJanitor: Start\n"), std::string::npos) << log;
    EXPECT_NE(log.find("psJanitor: End\n"), std::string::npos) << log;

    // The address is the command's result, not printed text; run() drops results, so the command
    // is run directly.
    EXPECT_EQ(cpStandInRun(u"ps\\GlobalGet", {}), reinterpret_cast<uintptr_t>(&__psGlobal));
}

TEST_F(PsCommands, RecordsPassByAddressesTheCommandProcessorHandedOut) {
    // One block serves as the record for all the pair commands below, so each successful call
    // overwrites what the previous one left.
    auto* pp = static_cast<KRpsPlatformPairStruct*>(_cpvdMalloc(400));
    EXPECT_EQ(run(u"ps\\PPCreate", {{u"Name", std::u16string(u"SRC")}, {u"pPP", static_cast<void*>(pp)}}), "");
    // The new id comes back in the caller's block; it is 2 because this server's own pair holds 1.
    EXPECT_EQ(pp->idPP, 2u);
    KRpsPlatformPairStruct found;
    ASSERT_TRUE(psPPLookupName(u"SRC", &found));

    // Anything but a managed block with room for the record is refused:
    // a small number, memory of the service's own, a block too short.
    alignas(8) static uint8_t own[400];
    // This block is managed but too short, so it fails on size alone. The array above is as long
    // as the accepted pp and fails only because of where it lives.
    void* small = _cpvdMalloc(100);
    for (void* wrong : {reinterpret_cast<void*>(7), static_cast<void*>(own), small}) {
        const std::string out = run(u"ps\\PPLookupID", {{u"idPP", uint64_t{1}}, {u"pPP", wrong}});
        EXPECT_EQ(count(out, "Error thrown"), 1u) << out;
    }
    // The same command with a good block works after the refusals, and the id in pp changes from 2
    // to 1.
    EXPECT_EQ(run(u"ps\\PPLookupID", {{u"idPP", uint64_t{1}}, {u"pPP", static_cast<void*>(pp)}}), "");
    EXPECT_EQ(pp->idPP, 1u);
    // Lookup by name ignores case, and its answer is the command's result. An unknown name gives
    // FALSE, and so does a bad address with a known name, so the result alone does not tell these
    // two apart.
    EXPECT_EQ(cpStandInRun(u"ps\\PPLookupName", {{u"Name", std::u16string(u"src")}, {u"pPP", static_cast<void*>(pp)}}),
              uintptr_t{TRUE});
    EXPECT_EQ(cpStandInRun(u"ps\\PPLookupName", {{u"Name", std::u16string(u"nosuch")}, {u"pPP", static_cast<void*>(pp)}}),
              uintptr_t{FALSE});
    EXPECT_EQ(cpStandInRun(u"ps\\PPLookupName", {{u"Name", std::u16string(u"src")}, {u"pPP", uint64_t{7}}}),
              uintptr_t{FALSE});

    // Last-run data: this server's with csHandle 0; a handle that is no
    // live session is refused.
    auto* data = static_cast<uint8_t*>(_cpvdMalloc(48));
    // The filler makes sure that the zeros found below were written by the command and were not
    // there already.
    std::memset(data, 0xAA, 48);
    EXPECT_EQ(run(u"ps\\PolicyGetLastRunData",
                  {{u"csHandle", uint64_t{0}}, {u"idPolicy", uint64_t{1}}, {u"pData", static_cast<void*>(data)}}),
              "");
    // A policy for which nothing has been stored reads as 48 zero bytes.
    for (int i = 0; i < 48; ++i) EXPECT_EQ(data[i], 0) << i;
    // The other bytes are still zero, so on a little-endian machine the first 32-bit value becomes
    // 5.
    data[0] = 5;
    EXPECT_EQ(run(u"ps\\PolicySetLastRunData",
                  {{u"csHandle", uint64_t{0}}, {u"idPolicy", uint64_t{1}}, {u"pData", static_cast<void*>(data)}}),
              "");
    KRpsLastRunDataStruct back;
    // Reading through the function, not the command, shows that the set reached the store.
    psPolicyGetLastRunData(1, &back);
    EXPECT_EQ(back.uint32Value[0], 5u);
    // The record address is good here, so the handle is the only thing that can be refused.
    const std::string session = run(u"ps\\PolicyGetLastRunData", {{u"csHandle", static_cast<void*>(own)},
                                                                   {u"idPolicy", uint64_t{1}},
                                                                   {u"pData", static_cast<void*>(data)}});
    EXPECT_EQ(count(session, "Error thrown"), 1u) << session;

    // Policies: looked up, created with and without rules, modified.
    auto* policy = static_cast<KRpsPolicyStruct*>(_cpvdMalloc(sizeof(KRpsPolicyStruct)));
    EXPECT_EQ(run(u"ps\\PolicyLookup", {{u"ID", uint64_t{1}}, {u"pPolicy", static_cast<void*>(policy)}}), "");
    EXPECT_EQ(kr::toOs(ps::fieldText(policy->PolicyName)), "Janitor");
    // The mapping gives pair 2 a place for drive C, which the rules below name.
    mappingsSet(2, pstest::Mappings().letter(u'C', u"M:\\c"));
    *policy = pstest::policyOf(u"dyn", 2, 2);
    const pstest::Rules rules = pstest::rulesOf({u"C:\\data\\*"});
    // The block is exactly as long as the rules, so the create that succeeds also tests the upper
    // bound; the cut copy is four bytes shorter and must fail.
    auto* buffer = static_cast<uint8_t*>(_cpvdMalloc(uint32_t(rules.block.size())));
    std::memcpy(buffer, rules.block.data(), rules.block.size());
    auto* cut = static_cast<uint8_t*>(_cpvdMalloc(uint32_t(rules.block.size() - 4)));
    std::memcpy(cut, rules.block.data(), rules.block.size() - 4);
    const std::map<std::u16string, cpStandInValue> tooShort = {
        {u"User", std::u16string(u"ann")}, {u"pPolicy", static_cast<void*>(policy)}, {u"pRulesetBuffer", static_cast<void*>(cut)}};
    EXPECT_EQ(count(run(u"ps\\PolicyCreate", tooShort), "Error thrown"), 1u);
    EXPECT_EQ(run(u"ps\\PolicyCreate", {{u"User", std::u16string(u"ann")},
                                          {u"pPolicy", static_cast<void*>(policy)},
                                          {u"pRulesetBuffer", static_cast<void*>(buffer)}}),
              "");
    // The id directly after the Janitor's 1 shows that the refused create above used up no id.
    // Both ids are written back into the caller's record.
    EXPECT_EQ(policy->idPolicy, 2u);
    EXPECT_EQ(policy->idRules, 1u);
    // The block still carries id 2 from the create, and that is how the modify command, which
    // takes no separate id, knows its policy.
    ps::fieldSet(policy->PolicyName, u"renamed");
    EXPECT_EQ(run(u"ps\\PolicyModify", {{u"User", std::u16string(u"ann")}, {u"pPolicy", static_cast<void*>(policy)}}),
              "");
    KRpsPolicyStruct stored;
    psPolicyLookup(2, &stored);
    EXPECT_EQ(kr::toOs(ps::fieldText(stored.PolicyName)), "renamed");
    KRpsPolicyStruct script = pstest::policyOf(u"script", 4, 0);
    *policy = script;
    // Zero as the rules address is accepted and means a policy without rules, whereas a record
    // address must be a real block.
    EXPECT_EQ(run(u"ps\\PolicyCreate", {{u"User", std::u16string(u"ann")},
                                          {u"pPolicy", static_cast<void*>(policy)},
                                          {u"pRulesetBuffer", uint64_t{0}}}),
              "");
    EXPECT_EQ(policy->idPolicy, 3u);
    // Each managed block is given back once; the static array did not come from the allocator and
    // stays out of the list.
    for (void* block : {static_cast<void*>(pp), small, static_cast<void*>(data), static_cast<void*>(policy),
                        static_cast<void*>(buffer), static_cast<void*>(cut)})
        _cpvdFree(block);
}

// The sixteen commands, in their order, from the module's own source.
TEST_F(PsCommands, SixteenCommandsAreRegistered) {
    // Names are looked up one by one, so a failure prints the one that is missing.
    for (const char16_t* name : {u"ps\\GlobalGet", u"ps\\PolicyDisplay", u"ps\\PPDisplayAll", u"ps\\PPDeleteMappings",
                                 u"ps\\PPLookupName", u"ps\\PPLookupID", u"ps\\PPCreate", u"ps\\PPDelete",
                                 u"ps\\PolicyLookup", u"ps\\PolicyCreate", u"ps\\PolicyDelete", u"ps\\PolicyModify",
                                 u"ps\\PolicyCancelBitSet", u"ps\\PolicyGetLastRunData", u"ps\\PolicySetLastRunData",
                                 u"ps\\Janitor"})
        EXPECT_TRUE(cpStandInSyntaxGet(name).has_value()) << kr::toOs(name);
}

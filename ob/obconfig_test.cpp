// Configuration records without a server: drive-mapping and conflict
// replies (malformed ones included), source paths, rule sets through
// their wire form, the policy group's order.
#include "ob/obconfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/pi/pim.h"
#include "ob/obexception.h"
#include "ob/obiter.h"
#include "platform/text/krtext.h"
#include "service/store/sf/oq/oq.h"
#include "tests/support/krbase_env.h"

namespace {

// Checks the configuration records by building buffers and rule sets in memory and comparing what
// the parsers make of them. Mapping and conflict replies share one layout, a leading number
// followed by 28 offsets, so offsetsBuffer makes both and configPut then fills in or spoils single
// fields. Rule sets go through their wire form and back, while the rule and policy tests work on
// plain objects. Expected refusals are compared by the code that configCode returns.
class ObConfig : public KrBaseTest {};

// Gives 0 when nothing was thrown. An exception not derived from CObException passes through and
// fails the test.
template <class F>
uint32_t configCode(F&& call) {
    try {
        call();
    } catch (const CObException& e) {
        return e.GetErrorCode();
    }
    return 0;
}

// Overwrites four bytes, low byte first. The buffer must already reach at + 4, as nothing is grown
// here.
void configPut(std::vector<uint8_t>& b, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> 8 * i);
}

// A buffer of offsets (mappings or conflicts) with names at the given
// drives.
std::vector<uint8_t> offsetsBuffer(const std::vector<std::pair<uint32_t, std::u16string>>& names) {
    // The zeroed start leaves every offset at 0, which stands for a drive without a name, and the
    // leading number at 0 for the caller to set.
    std::vector<uint8_t> b(OB_MAPPINGS_FIRST, 0);
    for (const auto& [drive, name] : names) {
        // The offset is the buffer's size before the name is appended, so drive 2 has its offset
        // at byte 12 and a first name starts at 120. Names follow each other without the padding
        // to 8 bytes that obDriveMappingsBuild applies.
        configPut(b, 4 + 4 * drive, static_cast<uint32_t>(b.size()));
        for (char16_t c : name) {
            b.push_back(static_cast<uint8_t>(c));
            b.push_back(static_cast<uint8_t>(c >> 8));
        }
        b.push_back(0);
        b.push_back(0);
    }
    return b;
}

TEST_F(ObConfig, SourcePaths) {
    struct Case {
        std::u16string_view source;
        uint32_t code, drive;
        std::u16string_view stored;
    } cases[] = {
        {u"registry", 0, 26, u"Registry"}, {u"c:\\", 0, 2, u"C:\\"},   {u"Z:\\", 0, 25, u"Z:\\"},
        {u"c:", 40005, 0, u""},            {u"c:\\dir", 40005, 0, u""}, {u"1:\\", 40005, 0, u""},
        {u"c;\\", 40005, 0, u""},
    };
    // Accepted texts are stored in one spelling, whatever case they came in. Only a drive's root
    // is a source, so a missing backslash or a folder after it is refused.
    for (const Case& c : cases) {
        CObDriveMapping m(0u, u"D:\\replica");
        EXPECT_EQ(configCode([&] { m.SetSourcePath(c.source); }), c.code) << kr::toOs(c.source);
        if (c.code) continue;
        EXPECT_EQ(m.GetSourceDriveNumber(), c.drive);
        EXPECT_EQ(m.GetSourcePath(), c.stored);
    }
    // 26, the registry, is the highest number taken, so 27 is the first one refused.
    EXPECT_EQ(configCode([] { CObDriveMapping(27u, u"x"); }), 40006u);
}

TEST_F(ObConfig, DriveMappingBuffers) {
    std::vector<CObDriveMapping> mappings{{u"c:\\", u"D:\\replica"}, {26u, u"D:\\reg"}};
    const std::vector<uint8_t> b = obDriveMappingsBuild(mappings, 77);
    // The first path is 10 characters and a zero, 22 bytes in a slot of 24; the second is 6 and a
    // zero, 14 bytes in a slot of 16.
    EXPECT_EQ(b.size(), 120u + 24 + 16) << "slots of 8 bytes from offset 120";
    std::vector<CObDriveMapping> back{{1u, u"stale"}};
    EXPECT_EQ(obDriveMappingsParse(b.data(), static_cast<uint32_t>(b.size()), back), 77u);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].GetSourcePath(), u"C:\\");
    EXPECT_EQ(back[0].GetDestPath(), u"D:\\replica");
    EXPECT_EQ(back[1].GetSourcePath(), u"Registry");
    // Differs from the first source only in case, so both come to drive 2 and the set is refused.
    mappings.emplace_back(u"C:\\", u"E:\\");
    EXPECT_EQ(configCode([&] { obDriveMappingsBuild(mappings, 0); }), 40009u);

    // No offsets: no mappings, and the time still taken.
    std::vector<uint8_t> none = offsetsBuffer({});
    configPut(none, 0, 5);
    EXPECT_EQ(obDriveMappingsParse(none.data(), static_cast<uint32_t>(none.size()), back), 5u);
    EXPECT_TRUE(back.empty());
    // Malformed replies.
    std::vector<uint8_t> last = offsetsBuffer({{2, u"D:\\x"}});
    // Points drive 2 at the reply's final byte, where not even one character fits.
    configPut(last, 4 + 8, static_cast<uint32_t>(last.size() - 1));
    std::vector<uint8_t> empty = offsetsBuffer({{2, u""}});
    std::vector<uint8_t> open = offsetsBuffer({{2, u"D:\\x"}});
    // Cuts off the closing zero, so the path runs up to the end of the reply.
    open.resize(open.size() - 2);
    std::vector<uint8_t> beyond = offsetsBuffer({});
    configPut(beyond, 4, 5000);
    // The layout has room for 28 offsets, so this reply is well formed; it is the drive number
    // that is refused, hence the other code.
    std::vector<uint8_t> drive27 = offsetsBuffer({{27, u"D:\\x"}});
    for (auto* reply : {&last, &empty, &open, &beyond}) {
        EXPECT_EQ(configCode([&] { obDriveMappingsParse(reply->data(), static_cast<uint32_t>(reply->size()), back); }),
                  40008u);
    }
    EXPECT_EQ(configCode([&] { obDriveMappingsParse(drive27.data(), static_cast<uint32_t>(drive27.size()), back); }),
              40006u);
    // The head alone takes 4 + 4 * 28 = 116 bytes, so 100 cannot hold it.
    EXPECT_EQ(configCode([&] { obDriveMappingsParse(none.data(), 100, back); }), 40008u) << "shorter than its offsets";
}

TEST_F(ObConfig, ConflictReplies) {
    std::vector<std::u16string> asked;
    // Stands for a server by its address alone; the test compares the pointer and must not use it
    // as an object.
    CObServer* const fake = reinterpret_cast<CObServer*>(&asked);
    auto server = [&](std::u16string_view name) {
        asked.emplace_back(name);
        return fake;
    };
    std::vector<CObServer*> conflicts{nullptr};
    std::vector<uint8_t> b = offsetsBuffer({{2, u"kra"}, {26, u"krb"}});
    // In a conflict reply the leading number is the reply's own size, where a mappings buffer has
    // its time.
    configPut(b, 0, static_cast<uint32_t>(b.size()));
    EXPECT_EQ(obConflictsParse(b.data(), static_cast<uint32_t>(b.size()), server, conflicts), 0);
    ASSERT_EQ(conflicts.size(), 28u);
    EXPECT_EQ(std::count(conflicts.begin(), conflicts.end(), fake), 2);
    EXPECT_EQ(conflicts[2], fake);
    EXPECT_EQ(conflicts[26], fake);
    EXPECT_EQ(asked, (std::vector<std::u16string>{u"kra", u"krb"}));

    std::vector<uint8_t> clean = offsetsBuffer({});
    configPut(clean, 0, static_cast<uint32_t>(clean.size()));
    EXPECT_EQ(obConflictsParse(clean.data(), static_cast<uint32_t>(clean.size()), server, conflicts), 1);
    EXPECT_EQ(conflicts.size(), 28u);
    // Zero bytes leave the list empty, unlike a reply that names nobody, which gives 28 null
    // entries. Both return 1.
    EXPECT_EQ(obConflictsParse(clean.data(), 0, server, conflicts), 1);
    EXPECT_TRUE(conflicts.empty());
    // The server sends the whole buffer it was given: the unused rest is
    // not part of the reply, and a name reaching into it is outside.
    std::vector<uint8_t> padded = b;
    padded.resize(32000, 0xEE);
    asked.clear();
    EXPECT_EQ(obConflictsParse(padded.data(), static_cast<uint32_t>(padded.size()), server, conflicts), 0);
    EXPECT_EQ(asked, (std::vector<std::u16string>{u"kra", u"krb"}));
    // The reply is 120 + 8 + 8 = 136 bytes. Claiming 134 puts the last name's closing zero outside
    // it, although the bytes are there in the buffer.
    configPut(padded, 0, static_cast<uint32_t>(b.size() - 2));
    EXPECT_EQ(configCode([&] { obConflictsParse(padded.data(), static_cast<uint32_t>(padded.size()), server, conflicts); }),
              40013u);
    configPut(b, 0, static_cast<uint32_t>(b.size() + 8));
    EXPECT_EQ(configCode([&] { obConflictsParse(b.data(), static_cast<uint32_t>(b.size()), server, conflicts); }),
              40013u);
    // The right size is put back first, so that the bad offset is the only cause of the refusal.
    configPut(b, 0, static_cast<uint32_t>(b.size()));
    configPut(b, 4 + 8, 9999);
    EXPECT_EQ(configCode([&] { obConflictsParse(b.data(), static_cast<uint32_t>(b.size()), server, conflicts); }),
              40013u)
        << "a name outside the reply";
}

TEST_F(ObConfig, RulesetsKeepTheirOrderThroughTheWire) {
    CObRuleset rules;
    for (const char16_t* p : {u"C:\\A\\*", u"C:\\B\\*", u"C:\\C\\*"})
        rules.m_Rules.push_back(std::make_unique<CObRule>(p, OB_RULE_SUBDIRECTORIES));
    ObWireRuleset wire(rules, false);
    const KRoqRulesetStruct* set = wire.get();
    ASSERT_EQ(set->nRuleArrays, 1u);
    ASSERT_EQ(set->ppRuleArrays[0]->nRules, 3u);
    // The same pointer is expected, not an equal rule: the wire form refers to the rules of the
    // set, which must therefore outlive it.
    EXPECT_EQ(set->ppRuleArrays[0]->RuleArray[0], rules.m_Rules[2]->m_pRule) << "sent last first";
    // Flattened and relocated as a server's reply is.
    KRoqRulesetBuffer flat = oqRulesetBufferCreate(set);
    KRoqRuleset received = oqRulesetBufferRelocate(flat, flat->nBufferSize + oqRulesetBufferHeadSize);
    CObRuleset back;
    // Reading turns the order round again, so the rules come back as A, B, C.
    obRulesetRead(received, false, back);
    std::vector<std::u16string> paths;
    for (const auto& r : back.m_Rules) paths.push_back(r->GetPath());
    EXPECT_EQ(paths, (std::vector<std::u16string>{u"C:\\A\\*", u"C:\\B\\*", u"C:\\C\\*"}));

    // Sets of the wrong shape: the text shown, 9999 thrown.
    static std::vector<std::u16string> shown;
    obMessageBoxHookSet([](const std::u16string& text) { shown.push_back(text); });
    // The set was built as includes and has one array, where exclusions expect none; the next
    // check is the reverse.
    EXPECT_EQ(configCode([&] { obRulesetRead(received, true, back); }), 9999u);
    ObWireRuleset exclusions(rules, true);
    EXPECT_EQ(configCode([&] { obRulesetRead(exclusions.get(), false, back); }), 9999u);
    // The hook is taken out again so that later tests do not write into this list.
    obMessageBoxHookSet(nullptr);
    EXPECT_EQ(shown, (std::vector<std::u16string>{u"nRuleArrays != 0, bug", u"nRuleArrays != 1, bug"}));
    pimFree(received);
    pimFree(flat);
    EXPECT_EQ(back.m_Rules.size(), 3u) << "nothing appended from a set of the wrong shape";

    back.m_Rules[0]->ReplaceRule(u"C:\\D\\*", OB_RULE_EXCLUDE);
    EXPECT_EQ(back.m_Rules[0]->GetPath(), u"C:\\D\\*");
    EXPECT_EQ(back.m_Rules[0]->GetFlags() & OB_RULE_EXCLUDE, OB_RULE_EXCLUDE);
    EXPECT_EQ(configCode([&] { rules.CheckTooManyRules(); }), 0u);
}

TEST_F(ObConfig, RulesUnderMappings) {
    CObRuleset rules;
    rules.m_Rules.push_back(std::make_unique<CObRule>(u"D:\\data\\*", 0u));
    rules.m_Rules.push_back(std::make_unique<CObRule>(u"E:\\other\\*", 0u));
    std::vector<uint16_t> missing;
    // Only the rule on E: lacks a mapping, so its index 1 is reported. The drive letter's case
    // does not matter.
    EXPECT_EQ(rules.DoAllRulesHaveMappings({{u"d:\\", u"X:\\d"}}, missing), 0);
    EXPECT_EQ(missing, (std::vector<uint16_t>{1}));
    // The mappings may stand in another order than the rules, and the index left from the call
    // before is cleared.
    EXPECT_EQ(rules.DoAllRulesHaveMappings({{u"e:\\", u"X:\\e"}, {u"D:\\", u"X:\\d"}}, missing), 1);
    EXPECT_TRUE(missing.empty());
}

TEST_F(ObConfig, PolicyGroups) {
    CObPolicy a, b, c, d;
    a.m_Priority = 3, b.m_Priority = 1, c.m_Priority = 2;
    std::vector<CObPolicy*> group{&a, &b, &c};
    CObPolicy::SortPolicyGroup(group);
    EXPECT_EQ(group, (std::vector<CObPolicy*>{&b, &c, &a}));
    a.m_Priority = b.m_Priority = 2;
    group = {&a, &b};
    CObPolicy::SortPolicyGroup(group);
    EXPECT_EQ(group, (std::vector<CObPolicy*>{&a, &b})) << "equal priorities keep their order";

    // Policies group by job type and destination store: a and b share store 1, while c is then
    // moved to store 2.
    for (CObPolicy* p : {&a, &b, &c}) p->m_JobParams.jobtype = 2, p->m_JobParams.U.scanRep.common.DestStore = 1;
    c.m_JobParams.U.scanRep.common.DestStore = 2;
    d.m_JobParams.jobtype = 4;  // a script: no group
    group = {&a, &b, &c, &d};
    // The list goes in with all candidates and comes out with the group alone, the asking policy
    // included.
    a.GetPolicyGroup(group);
    EXPECT_EQ(group, (std::vector<CObPolicy*>{&a, &b}));
    group = {&a, &b};
    // A policy that belongs to no group empties the list, even of policies that form a group
    // themselves.
    d.GetPolicyGroup(group);
    EXPECT_TRUE(group.empty());
}

}  // namespace

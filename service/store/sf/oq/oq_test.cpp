// Rules: qualification and container states in one table, validation,
// the flattened form and its checked relocation, and the wildcard
// matcher's answers and cost.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/krle.h"
#include "base/pi/pim.h"
#include "platform/text/krtext.h"
#include "service/store/sf/oq/oq.h"
#include "tests/support/krbase_env.h"
#include "tests/support/oqrules.h"

using krtest::thrownBy;

namespace {

using krtest::RuleSpec;
using krtest::Ruleset;
using Handle = krtest::QualHandle;
// Checks the rule code by building small rule sets in memory and comparing its answers with fixed
// tables. A rule set is either compiled by oqQualHandleCreate and asked about paths, or flattened
// into a byte block that oqRulesetBufferRelocate turns back into pointers. The damage cases change
// one field of such a block and expect a certain error code. Rules and store paths that a test
// creates directly are also freed by it.
KRoqRuleset build(std::vector<RuleSpec> excludes, std::vector<std::vector<RuleSpec>> includes) {
    return krtest::rulesetBuild(excludes, includes);
}

std::u16string ruleName(const KRoqRuleStruct* r) { return r ? r->StorePath.Name : u"(none)"; }

class Rules : public KrBaseTest {};

constexpr uint32_t R = oqRuleSubdirectories;

TEST_F(Rules, QualifyAndStateTable) {
    struct Case {
        std::vector<RuleSpec> excludes;
        std::vector<RuleSpec> includes;
        const char16_t* path;
        bool folder;  // ask the state of a folder, else qualify an object
        uint32_t expected;  // BOOLEAN or oqContainerState
    } cases[] = {
        {{}, {{u"C:\\DATA\\*", R}}, u"C:\\DATA\\A\\B.TXT", false, TRUE},
        {{}, {{u"C:\\DATA\\*", R}}, u"C:\\OTHER\\B.TXT", false, FALSE},
        {{}, {{u"C:\\DATA\\*", R}}, u"C:\\", true, oqStatePartiallyIncluded},
        {{}, {{u"C:\\DATA\\*", R}}, u"C:\\DATA\\", true, oqStateFullyIncluded},
        {{}, {{u"C:\\DATA\\*", R}}, u"C:\\DATA\\DEEP\\ER", true, oqStateFullyIncluded},
        {{}, {{u"C:\\DATA\\*", R}}, u"C:\\OTHER\\", true, oqStateExcluded},
        {{{u"C:\\DATA\\TMP\\*", R}}, {{u"C:\\DATA\\*", R}}, u"C:\\DATA\\TMP\\X\\Y", false, FALSE},
        {{{u"C:\\DATA\\TMP\\*", R}}, {{u"C:\\DATA\\*", R}}, u"C:\\DATA\\TMP\\", true, oqStateExcluded},
        {{{u"C:\\DATA\\TMP\\*", R}}, {{u"C:\\DATA\\*", R}}, u"C:\\DATA\\", true, oqStatePartiallyIncluded},
        {{{u"C:\\DATA\\TMP\\*", R}}, {{u"C:\\DATA\\*", R}}, u"C:\\DATA\\TMPX\\A", false, TRUE},
        {{}, {{u"C:\\DATA\\*.DOC", 0}}, u"C:\\DATA\\A.DOC", false, TRUE},
        {{}, {{u"C:\\DATA\\*.DOC", 0}}, u"C:\\DATA\\SUB\\A.DOC", false, FALSE},
        {{}, {{u"C:\\DATA\\*.DOC", 0}}, u"C:\\DATA\\A.B.DOC", false, FALSE},
        {{}, {{u"C:\\DATA\\*.DOC", R}}, u"C:\\DATA\\SUB\\A.DOC", false, TRUE},
        {{}, {{u"C:\\DATA\\*.*", 0}}, u"C:\\DATA\\NOEXT", false, TRUE},
        {{}, {{u"C:\\DATA\\*.*", R}}, u"C:\\DATA\\", true, oqStateFullyIncluded},
        {{}, {{u"C:\\DATA\\NAME.*", 0}}, u"C:\\DATA\\NAME", false, TRUE},
        {{}, {{u"C:\\DATA\\*.", 0}}, u"C:\\DATA\\A.TXT", false, FALSE},
        {{}, {{u"C:\\DATA\\*", R}}, u"C:\\data\\x", false, FALSE},
        {{}, {{u"C:\\DATA\\FILE.TXT", 0}}, u"C:\\DATA\\FILE.TXT", false, TRUE},
        {{}, {{u"C:\\DATA\\FILE.TXT", 0}}, u"C:\\DATA\\file.txt", false, FALSE},
        {{}, {{u"C:\\DATA\\FILE.TXT", 0}}, u"C:\\DATA\\", true, oqStatePartiallyIncluded},
        {{}, {}, u"C:\\ANY\\THING", false, TRUE},
        // The folder on the way to a rule's folder qualifies as an object.
        {{}, {{u"C:\\DATA\\SUB\\*", R}}, u"C:\\DATA", false, TRUE},
        {{}, {{u"C:\\DATA\\SUB\\*", R}}, u"C:\\OTHER", false, FALSE},
    };
    for (const auto& c : cases) {
        // A row without includes must give no include array at all, which qualifies whatever isn't
        // excluded. An array with no rules would instead match nothing and reject the path.
        Ruleset rs(build(c.excludes, c.includes.empty() ? std::vector<std::vector<RuleSpec>>{}
                                                        : std::vector<std::vector<RuleSpec>>{c.includes}));
        Handle h(oqQualHandleCreate(rs.get(), FALSE));
        const KRoqRuleStruct* rule = nullptr;
        uint32_t got = c.folder ? uint32_t{oqPathStateGet(h.get(), nullptr, c.path, &rule, nullptr)}
                                : uint32_t{oqPathQualify(h.get(), nullptr, c.path, &rule, nullptr)};
        EXPECT_EQ(got, c.expected) << kr::toOs(c.path) << " rule " << kr::toOs(ruleName(rule));
    }
}

TEST_F(Rules, FurtherArraysAndStrictHandles) {
    // Array 1 holds a rule whose exclude flag is inverted for normal
    // handles: in a normal handle a match there rejects, in a strict one
    // a match without the flag rejects.
    Ruleset rs(build({}, {{{u"C:\\D\\*", R}}, {{u"C:\\D\\X\\*", R}}}));
    Handle normal(oqQualHandleCreate(rs.get(), FALSE)), strict(oqQualHandleCreate(rs.get(), TRUE));
    // Array 0 accepts C:\D\X\f and array 1 then matches it too. The normal handle has flipped the
    // rule's exclude flag on, and the strict handle rejects because the flag is off, so both say
    // no.
    EXPECT_FALSE(oqPathQualify(normal.get(), nullptr, u"C:\\D\\X\\f", nullptr, nullptr));
    EXPECT_TRUE(oqPathQualify(normal.get(), nullptr, u"C:\\D\\Y\\f", nullptr, nullptr));
    EXPECT_FALSE(oqPathQualify(strict.get(), nullptr, u"C:\\D\\X\\f", nullptr, nullptr));
    EXPECT_TRUE(oqPathQualify(strict.get(), nullptr, u"C:\\D\\Y\\f", nullptr, nullptr));

    // Store paths use their volume-rooted part; no handle covers all.
    KRsfStorePath sys = sfspStorePathCreate(NTSystemRooted, u"C:\\D\\Y\\f", u"SRV", nullptr);
    EXPECT_TRUE(oqStorePathQualify(normal.get(), sys, nullptr, nullptr));
    EXPECT_TRUE(oqStorePathQualify(nullptr, sys, nullptr, nullptr));
    EXPECT_EQ(oqStorePathStateGet(nullptr, sys, nullptr, nullptr), oqStateFullyIncluded);
    sfspStorePathFree(sys);

    // A non-recursive rule naming one object: the object's state is fully
    // included by the extended state, wicked-excluded otherwise.
    Ruleset one(build({}, {{{u"C:\\D\\ONE", 0}}}));
    Handle h(oqQualHandleCreate(one.get(), FALSE));
    KRsfStorePath named = sfspStorePathCreate(NTVolumeRooted, u"C:\\D\\ONE", nullptr, nullptr);
    KRsfStorePath other = sfspStorePathCreate(NTVolumeRooted, u"C:\\E\\TWO", nullptr, nullptr);
    EXPECT_EQ(oqStorePathStateGetEx(h.get(), named, nullptr), oqStateFullyIncluded);
    EXPECT_EQ(oqStorePathStateGetEx(h.get(), other, nullptr), oqStateWickedExcluded);
    sfspStorePathFree(named);
    sfspStorePathFree(other);
}

TEST_F(Rules, Validation) {
    struct Case {
        const char16_t* path;
        uint32_t code;
    } cases[] = {{u"C:\\DATA\\*", 0},       {u"c:\\x", 0},        {u"C:\\DATA\\", oqErrorTrailingBackslash},
                 {u"C:\\", oqErrorTrailingBackslash}, {u"1:\\x", oqErrorNoVolume}, {u"C:x", oqErrorNoVolume},
                 {u"\\\\S\\C:\\x", oqErrorNoVolume}, {u"", oqErrorNoVolume}};
    for (const auto& c : cases) {
        // oqRuleCreate has to accept bad paths here, because it runs outside the thrownBy call;
        // the refusal is expected from oqRuleValidate.
        KRoqRule r = oqRuleCreate(c.path, R);
        EXPECT_EQ(thrownBy([&] { oqRuleValidate(r); }), c.code) << kr::toOs(c.path);
        pimFree(r);
    }
    KRoqRule r = oqRuleCreate(u"C:\\x", R);
    r->StorePath.Type = NTSystemRooted;
    EXPECT_EQ(thrownBy([&] { oqRuleValidate(r); }), oqErrorNotVolumeRooted);
    r->StorePath.Type = NTVolumeRooted;
    // C:\x takes indexes 0 to 3, so index 4 is its terminator.
    r->StorePath.Name[4] = u'y';  // the terminator overwritten
    EXPECT_EQ(thrownBy([&] { oqRuleValidate(r); }), oqErrorNotTerminated);
    pimFree(r);
}

TEST_F(Rules, FlattenAndRelocate) {
    Ruleset rs(build({{u"C:\\DATA\\TMP\\*", R}}, {{{u"C:\\DATA\\*", R}}}));
    // 20 bytes of head, 8 for the exclude array, 12 + 28 for its rule of 13 characters and a
    // terminator, 4 for the array table, 8 for the include array and 12 + 20 for its rule make
    // 112.
    EXPECT_EQ(oqRulesetFlatSize(rs.get()), 112u);
    std::vector<uint8_t> block(112);
    auto* buffer = reinterpret_cast<KRoqRulesetBuffer>(block.data());
    EXPECT_EQ(oqRulesetFlatten(rs.get(), FALSE, buffer, 112), 112u);
    EXPECT_EQ(kr::le::get32(block.data()), oqRulesetOneBuffer | oqRulesetOffsets);
    EXPECT_EQ(kr::le::get32(block.data() + 16), 92u);
    // Both start at 0, so the checks below fail if a limit one byte too small is accepted.
    uint32_t code = 0, bytes = 0;
    TRY {
        oqRulesetFlatten(rs.get(), FALSE, buffer, 111);
    } CATCH {
        code = CATCH_CODE;
        bytes = krtest::attachedNumber<uint32_t>(KRgseaBytes);
    } END
    EXPECT_EQ(code, oqErrorBufferSize);
    EXPECT_EQ(bytes, 112u);

    Ruleset back(oqRulesetBufferRelocate(block.data(), 112));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Flags & (oqRulesetOffsets | oqRulesetOneBuffer), oqRulesetOneBuffer);
    ASSERT_EQ(back->nRuleArrays, 1u);
    ASSERT_EQ(back->pExcludes->nRules, 1u);
    EXPECT_EQ(ruleName(back->pExcludes->RuleArray[0]), u"C:\\DATA\\TMP\\*");
    // The exclude flag isn't stored in the rule: being in pExcludes makes it an exclude, and the
    // handle sets the flag when it compiles the rule.
    EXPECT_EQ(back->pExcludes->RuleArray[0]->Flags, R);
    EXPECT_EQ(ruleName(back->ppRuleArrays[0]->RuleArray[0]), u"C:\\DATA\\*");
    // Flattening the relocated set gives the same bytes.
    std::vector<uint8_t> again(112);
    // A limit of 0 means no limit. Equal bytes show that the layout depends on the rules and not
    // on where the pointers lead.
    oqRulesetFlatten(back.get(), FALSE, reinterpret_cast<KRoqRulesetBuffer>(again.data()), 0);
    EXPECT_EQ(again, block);

    // Excludes added: a new set, the old one unchanged.
    Ruleset extra(build({{u"C:\\DATA\\LOG\\*", R}}, {}));
    Ruleset joined(oqRulesetExcludesAdd(rs.get(), extra->pExcludes));
    ASSERT_EQ(joined->pExcludes->nRules, 2u);
    EXPECT_EQ(ruleName(joined->pExcludes->RuleArray[1]), u"C:\\DATA\\LOG\\*");
    EXPECT_EQ(rs->pExcludes->nRules, 1u);
    Handle h(oqQualHandleCreate(joined.get(), FALSE));
    // C:\DATA\* would include this path, so the refusal can only come from the added exclude.
    EXPECT_FALSE(oqPathQualify(h.get(), nullptr, u"C:\\DATA\\LOG\\a", nullptr, nullptr));
}

TEST_F(Rules, RelocateRefusesDamagedBlocks) {
    Ruleset rs(build({{u"C:\\DATA\\TMP\\*", R}}, {{{u"C:\\DATA\\*", R}}}));
    std::vector<uint8_t> good(112);
    oqRulesetFlatten(rs.get(), FALSE, reinterpret_cast<KRoqRulesetBuffer>(good.data()), 0);
    // Offsets: head 0..19, exclude array at 20 (count, element at 28 ->
    // rule 28..67), array table at 68, include array at 72 (count,
    // element -> rule 80..111).
    struct Case {
        const char* what;
        // In the sums, 28 and 80 are the starts of the two rules; in a rule the type is at +4, the
        // name length at +8 and the characters at +12. So 28 + 12 + 2 * 13 = 66 is the terminator
        // of the 13-character exclude path.
        size_t at;
        // A count of 0x40000000 times 4 wraps to 0 in 32 bits, so a size computed that way would
        // look small. A name length of 40 needs 80 bytes where the block has 20 left. With an
        // array count of 2, the second table entry would be the include array's count, 1, which
        // isn't an aligned offset.
        uint32_t value;  // written as u32, or as u16 when `half`
        bool half;
        uint32_t code;
    } cases[] = {
        {"flags without offsets", 0, oqRulesetOneBuffer, false, oqErrorBufferSize},
        {"compiled flag", 0, 7, false, oqErrorBufferSize},
        {"size field", 16, 93, false, oqErrorBufferSize},
        {"exclude array outside", 8, 112, false, oqErrorBufferSize},
        {"exclude array unaligned", 8, 22, false, oqErrorBufferSize},
        {"exclude array in the head", 8, 4, false, oqErrorBufferSize},
        {"huge count", 20, 0x40000000, false, oqErrorBufferSize},
        {"rule offset outside", 24, 200, false, oqErrorBufferSize},
        {"rule offset unaligned", 24, 30, false, oqErrorBufferSize},
        {"name past the end", 80 + 8, 40, true, oqErrorBufferSize},
        {"array count past the table", 4, 2, false, oqErrorBufferSize},
        {"rule not volume-rooted", 28 + 4, NTRelative, false, oqErrorNotVolumeRooted},
        {"name not terminated", 28 + 12 + 2 * 13, u'x', true, oqErrorNotTerminated},
        {"name with a trailing backslash", 80 + 12 + 2 * 8, u'\\', true, oqErrorTrailingBackslash},
        {"name without a volume", 80 + 12, u'1', true, oqErrorNoVolume},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bad = good;
        if (c.half)
            kr::le::put16(bad.data() + c.at, static_cast<uint16_t>(c.value));
        else
            kr::le::put32(bad.data() + c.at, c.value);
        // oqRulesetFree takes the result so that a block accepted by mistake doesn't leak.
        EXPECT_EQ(thrownBy([&] { oqRulesetFree(oqRulesetBufferRelocate(bad.data(), 112), FALSE); }), c.code) << c.what;
    }
    // The block itself is intact here: 111 doesn't agree with the stored 92 + 20, and 19 bytes
    // can't even hold the head.
    EXPECT_EQ(thrownBy([&] { oqRulesetBufferRelocate(good.data(), 111); }), oqErrorBufferSize);
    EXPECT_EQ(thrownBy([&] { oqRulesetBufferRelocate(good.data(), 19); }), oqErrorBufferSize);
    EXPECT_EQ(thrownBy([&] { oqRulesetBufferRelocate(nullptr, 0); }), oqErrorBufferSize);

    // Many arrays sharing one array of many references: refused before
    // anything large is built.
    std::vector<uint8_t> shared(20 + 4 * 4000 + 4 + 4 * 4000 + 40, 0);
    // The table starts at 20, the shared array at 16020 and the rule at 32024. Each offset is
    // valid alone, but 4000 arrays of 4000 rules make 16,000,000 references out of a block of
    // 32064 bytes.
    uint32_t table = 20, array = table + 4 * 4000, rule = array + 4 + 4 * 4000;
    kr::le::put32(shared.data(), 6);
    kr::le::put32(shared.data() + 4, 4000);
    kr::le::put32(shared.data() + 12, table);
    kr::le::put32(shared.data() + 16, static_cast<uint32_t>(shared.size() - 20));
    for (uint32_t i = 0; i < 4000; ++i) kr::le::put32(shared.data() + table + 4 * i, array);
    kr::le::put32(shared.data() + array, 4000);
    for (uint32_t i = 0; i < 4000; ++i) kr::le::put32(shared.data() + array + 4 + 4 * i, rule);
    std::memcpy(shared.data() + rule, good.data() + 80, 32);
    EXPECT_EQ(thrownBy([&] { oqRulesetBufferRelocate(shared.data(), static_cast<uint32_t>(shared.size())); }),
              oqErrorBufferSize);
}

TEST_F(Rules, WildcardMatcher) {
    // A dot in a pattern also matches the end of the name, so *. takes ABC and NAME.* takes NAME,
    // but A.B doesn't take AB: there the dot meets B.
    struct Case {
        const char16_t* pattern;
        const char16_t* name;
        bool match;
    } cases[] = {
        {u"*", u"", true},          {u"?", u"", false},          {u"A?C", u"ABC", true},
        {u"*.DOC", u"A.DOC", true}, {u"*.DOC", u"A.B.DOC", false}, {u"*.", u"ABC", true},
        {u"*.", u"A.B", false},     {u"NAME.*", u"NAME", true},  {u"NAME.*", u"NAME.X", true},
        {u"A*B*C", u"AXXBYYC", true}, {u"A*B*C", u"AXXBYY", false}, {u"*X", u"AXBX", true},
        {u"A.B", u"A.B", true},     {u"A.B", u"AB", false},      {u"A.", u"A", true},
    };
    for (const auto& c : cases) {
        std::u16string p(c.pattern), n(c.name);
        EXPECT_EQ(oqWildcardMatch(p.data(), uint32_t(p.size()), n.data(), uint32_t(n.size())), c.match ? TRUE : FALSE)
            << kr::toOs(p) << " ~ " << kr::toOs(n);
    }
    // Many stars against a long name that almost matches: retrying every
    // star's candidates would take billions of steps here.
    std::u16string p(u"*A*A*A*A*A*B"), n(255, u'A');
    // The matcher fills one row per pattern character: 12 rows of 256 entries, about 3,000 steps.
    // 256 entries also fit the rows on the stack.
    EXPECT_FALSE(oqWildcardMatch(p.data(), uint32_t(p.size()), n.data(), uint32_t(n.size())));
    n.back() = u'B';
    EXPECT_TRUE(oqWildcardMatch(p.data(), uint32_t(p.size()), n.data(), uint32_t(n.size())));
}

}  // namespace

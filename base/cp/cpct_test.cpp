// The control commands (group "cp") run from launched console lines on
// the running library: the controls' tables and defaults, setting and
// listing them, the version, the listings, managed memory and dumps.
#include <gtest/gtest.h>

#include <string>

#include "base/cp/cp_standin.h"
#include "base/cp/cpct.h"
#include "base/cp/cpsh.h"
#include "base/cp/cptest_support.h"
#include "platform/text/krtext.h"
#include "tests/support/krbase_env.h"

namespace {

using cptest::contains;
using cptest::eventually;
using cptest::launch;
using cptest::logOf;

// Fixture for the tests that run console lines against the live library. It copies the whole
// __cpGlobal record before a test and afterwards writes back the fields the three control tables
// point at, plus the two output settings. A test that changes another field of the record has to
// restore it itself.
class CpControlTest : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        // Copied before the assertions below: TearDown runs even when one of them fails, and would
        // otherwise write the zeros of an unfilled saved_ into the live controls.
        saved_ = __cpGlobal;
        ASSERT_EQ(__cpGlobal.InitState, cpInitStateFull);
        ASSERT_TRUE(eventually([] { return __cpGlobal.ShellCount == 1; }));
    }
    // The controls are process-wide: every test leaves them as it found them.
    void TearDown() override {
        uint32_t n = 0;
        const cpctAllowControl* allow = cpctAllowControls(&n);
        // Field points into the live record, so the saved value has to be fetched from the same
        // place in the copy.
        for (uint32_t i = 0; i < n; ++i) *allow[i].Field = allowOf(saved_, allow[i].Field);
        for (auto get : {cpctEchoControls, cpctTraceControls}) {
            const cpctSwitchControl* s = get(&n);
            for (uint32_t i = 0; i < n; ++i) *s[i].Field = switchOf(saved_, s[i].Field);
        }
        __cpGlobal.OUTPUTBytes = saved_.OUTPUTBytes;
        __cpGlobal.OUTPUTCHARAsText = saved_.OUTPUTCHARAsText;
        KrBaseTest::TearDown();
    }

    // The same field of a saved copy of the global record.
    template <class T>
    static T fieldOf(const __cpGlobalData& copy, const T* live) {
        // The distance of the field from the start of __cpGlobal is applied to the copy, which has
        // the same layout. The pointer must lie inside __cpGlobal; for one from elsewhere the read
        // would fall outside the copy.
        auto offset = reinterpret_cast<const char*>(live) - reinterpret_cast<const char*>(&__cpGlobal);
        return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(&copy) + offset);
    }
    static __cpAllowable allowOf(const __cpGlobalData& c, const __cpAllowable* f) { return fieldOf(c, f); }
    static BOOLEAN switchOf(const __cpGlobalData& c, const BOOLEAN* f) { return fieldOf(c, f); }

    __cpGlobalData saved_{};
};

// Compares the table entry by entry with the rows, so the rows must stand in listing order and a
// new control needs its row at the same position.
TEST_F(CpControlTest, AllowableControlsHaveTheirNamesAndDefaults) {
    struct Row {
        const char* name;
        __cpAllowable* field;
        __cpAllowable defaultMode;
        const char* listed;
    } rows[] = {
        {"RedefineVariable", &__cpGlobal.RedefineVariableAllow, AllowableYes, "YES"},
        {"RedefineCommand", &__cpGlobal.RedefineCommandAllow, AllowableYes, "YES"},
        {"SyntaxTypeToVOIDP", &__cpGlobal.SyntaxTypeToVOIDPAllow, AllowableYes, "YES"},
        {"HideArgument", &__cpGlobal.HideArgumentAllow, AllowableNo, "NO"},
        {"HideVariable", &__cpGlobal.HideVariableAllow, AllowableWarn, "WARN"},
        {"StructCommand", &__cpGlobal.StructCommandAllow, AllowableWarn, "WARN"},
        {"StructArgument", &__cpGlobal.StructArgumentAllow, AllowableWarn, "WARN"},
        {"PrecisionLoss", &__cpGlobal.PrecisionLossAllow, AllowableWarn, "WARN"},
        {"ArgUndefined", &__cpGlobal.ArgUndefinedAllow, AllowableBreak, "BREAK"},
        {"ArgType", &__cpGlobal.ArgTypeAllow, AllowableBreak, "BREAK"},
        {"ArgPrecision", &__cpGlobal.ArgPrecisionAllow, AllowableWarn, "WARN"},
    };
    uint32_t n = 0;
    const cpctAllowControl* table = cpctAllowControls(&n);
    // Fatal, because the loop below indexes rows with the table's count and a longer table would
    // read past its end.
    ASSERT_EQ(n, std::size(rows));
    std::string out = launch(u"cp\\ALLOW");
    for (uint32_t i = 0; i < n; ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(kr::toOs(table[i].Name), r.name);
        EXPECT_EQ(table[i].Field, r.field) << r.name;
        EXPECT_EQ(table[i].Default, r.defaultMode) << r.name;
        // The library starts with the compiled-in default (no [cpControl]).
        EXPECT_EQ(*r.field, r.defaultMode) << r.name;
        char line[64];
        // Names are padded to 16 characters: ArgType gets nine blanks, RedefineVariable fills the
        // field exactly, and SyntaxTypeToVOIDP, with 17, is not cut but moves its equals sign one
        // column to the right.
        std::snprintf(line, sizeof line, "  %-16s = %s\n", r.name, r.listed);
        EXPECT_TRUE(contains(out, line)) << line << out;
    }
}

TEST_F(CpControlTest, AllowSetsModesByNameAndReportsUnknownControls) {
    // Each line sets the mode and then lists it. The order of the cases matters: PrecisionLoss
    // starts as WARN, so the last case proves something only because the one before it left BREAK.
    // The first case also lists by a lower-case name and still gets the table's spelling.
    struct Case {
        const char16_t* line;
        __cpAllowable expected;
        const char* listed;
    } cases[] = {
        {u"cp\\ALLOW PrecisionLoss = NO; cp\\ALLOW precisionloss", AllowableNo, "  PrecisionLoss    = NO\n"},
        {u"cp\\ALLOW PrecisionLoss = yes; cp\\ALLOW PrecisionLoss", AllowableYes, "  PrecisionLoss    = YES\n"},
        {u"cp\\ALLOW PrecisionLoss = Break; cp\\ALLOW PrecisionLoss", AllowableBreak, "  PrecisionLoss    = BREAK\n"},
        {u"cp\\ALLOW PrecisionLoss = maybe; cp\\ALLOW PrecisionLoss", AllowableWarn, "  PrecisionLoss    = WARN\n"},
    };
    for (const auto& c : cases) {
        std::string out = launch(c.line);
        EXPECT_EQ(__cpGlobal.PrecisionLossAllow, c.expected) << kr::toOs(c.line);
        EXPECT_TRUE(contains(out, c.listed)) << out;
        EXPECT_FALSE(contains(out, "HideArgument")) << "one control asked for, one listed\n" << out;
    }

    // Several controls in one line; an unknown one is reported and the rest act.
    std::string out = launch(u"cp\\ALLOW HideArgument = WARN Bogus ArgType = YES");
    EXPECT_EQ(__cpGlobal.HideArgumentAllow, AllowableWarn);
    // ArgType starts as BREAK and stands after the unknown name, so YES here shows that the
    // command went on past Bogus.
    EXPECT_EQ(__cpGlobal.ArgTypeAllow, AllowableYes);
    EXPECT_TRUE(contains(out, "**Unknown control \"Bogus\"**")) << out;
}

TEST_F(CpControlTest, EchoAndTraceSwitchOnOnlyWithOn) {
    // The second case relies on the first having switched Return on: "yes" then has to switch it
    // off, not merely leave it alone. The last case names no switch and gets the full list, of
    // which only Throw is checked.
    struct Case {
        const char16_t* line;
        BOOLEAN* field;
        BOOLEAN expected;
        const char* listed;
    } cases[] = {
        {u"cp\\ECHO Return = on; cp\\ECHO Return", &__cpGlobal.IfReturnEcho, TRUE, "  Return     = ON\n"},
        {u"cp\\ECHO Return = yes; cp\\ECHO Return", &__cpGlobal.IfReturnEcho, FALSE, "  Return     = OFF\n"},
        {u"cp\\TRACE Operand = ON; cp\\TRACE Operand = OFF; cp\\TRACE operand", &__cpGlobal.IfOperandTrace, FALSE,
         "  Operand  = OFF\n"},
        {u"cp\\TRACE GenPCode = On; cp\\TRACE GenPCode", &__cpGlobal.IfGenPCodeTrace, TRUE, "  GenPCode = ON\n"},
        {u"cp\\ECHO", &__cpGlobal.IfThrowEcho, FALSE, "  Throw      = OFF\n"},
    };
    for (const auto& c : cases) {
        std::string out = launch(c.line);
        EXPECT_EQ(*c.field, c.expected) << kr::toOs(c.line);
        EXPECT_TRUE(contains(out, c.listed)) << kr::toOs(c.line) << "\n" << out;
        __cpGlobal.IfGenPCodeTrace = FALSE;  // keep later lines' output plain
    }
    EXPECT_TRUE(contains(launch(u"cp\\TRACE Sideways"), "**Unknown control \"Sideways\"**"));
}

TEST_F(CpControlTest, ReturnEchoShowsEveryCommandsReturnValue) {
    std::string out = launch(u"cp\\ECHO Return = ON; cp\\VERSION");
    EXPECT_TRUE(contains(out, "Command processor version 4.20")) << out;
    // The value appears in hexadecimal and decimal: 0x1a4 is 256 + 160 + 4 = 420. The switch set
    // by the first command already applies to the next one on the same line.
    EXPECT_TRUE(contains(out, "returned: 0x1a4 (420)")) << out;
}

TEST_F(CpControlTest, VersionReturns420) {
    EXPECT_EQ(cpStandInRun(u"cp\\VERSION", {}), 420u);
    // The lookup accepts lower case and a forward slash, but the declaration comes back as it was
    // registered.
    EXPECT_EQ(cpStandInSyntaxGet(u"cp/version"), std::u16string(u"cp\\VERSION:UINT32"));
}

TEST_F(CpControlTest, OutputSettingsAreShownAndChanged) {
    // Both settings are shown before they are changed, so the expected texts with 65535 and TRUE
    // come from the first display of each. The later checks of the record show the new values.
    std::string out = launch(u"cp\\OUTPUTBytes; cp\\OUTPUTBytes 16; cp\\OUTPUTCHARAsText; cp\\OUTPUTCHARAsText 0; "
                             u"cp\\OUTPUTCHARAsText");
    EXPECT_TRUE(contains(out, "Maximum array bytes output 65535\n")) << out;
    EXPECT_EQ(__cpGlobal.OUTPUTBytes, 16u);
    EXPECT_TRUE(contains(out, "TRUE - Output CHARZ and CHARPZ as text\n")) << out;
    EXPECT_TRUE(contains(out, "FALSE - Output CHARZ as array, CHARPZ as pointer\n")) << out;
    EXPECT_EQ(__cpGlobal.OUTPUTCHARAsText, FALSE);
}

TEST_F(CpControlTest, CommandListingFollowsPatternAndGroup) {
    std::string out = launch(u"cp\\COMMAND cp\\VER*");
    EXPECT_TRUE(contains(out, "## Commands that match pattern \"cp\\VER*\" ##\n")) << out;
    // The row is matched with its exact blanks, so a change to the column widths fails here. The
    // pattern was typed in lower case, the name is listed in upper case.
    EXPECT_TRUE(contains(out, " 0 CP\\VERSION                     UINT32    cp\\cpct 14\n")) << out;
    EXPECT_FALSE(contains(out, "CP\\ALLOW")) << out;
    EXPECT_TRUE(contains(out, "## End of command list ##\n")) << out;

    // At the root group a bare pattern lists only commands without a group;
    // star, backslash, star lists all of them.
    std::string root = launch(u"cp\\COMMAND");
    // A command without a group is named with a leading backslash, as in \HELP. The default
    // pattern \* therefore cannot match CP\VERSION, whose first character is C.
    EXPECT_TRUE(contains(root, "pattern \"\\*\"")) << root;
    EXPECT_FALSE(contains(root, "CP\\VERSION")) << root;
    std::string all = launch(u"cp\\COMMAND *\\*");
    EXPECT_TRUE(contains(all, "CP\\VERSION")) << all;
    EXPECT_TRUE(contains(all, "CLIB\\PRINTF")) << all;

    std::string debug = launch(u"cp\\COMMAND Debug cp\\MALLOC");
    // Debug adds the declaration and its scanned elements below the command's row.
    EXPECT_TRUE(contains(debug, "    SYNTAX: cp\\MALLOC:VOIDP <Size:UINT16>\n")) << debug;
    EXPECT_TRUE(contains(debug, "    SCAN: ")) << debug;
}

TEST_F(CpControlTest, TypeAndVariableListingsMatchPatterns) {
    // The question mark stands for exactly one character: UINT16 fits with 1 in its place, while
    // UINT32 fails on its last character, 2 against 6.
    std::string types = launch(u"cp\\TYPE UINT?6");
    EXPECT_TRUE(contains(types, std::string(26, ' ') + "UINT16 UINT16\n")) << types;
    EXPECT_FALSE(contains(types, "UINT32")) << types;

    std::string vars = launch(u"cp\\VARIABLE");
    // Only the heading and the closing line are checked, so the result does not depend on which
    // variables exist.
    EXPECT_TRUE(contains(vars, "## Variables that match pattern \"*\" ##\n")) << vars;
    EXPECT_TRUE(contains(vars, "## End of variable list ##\n")) << vars;
}

// Needs no fixture, as the matcher works on its two arguments alone. A pattern has to cover the
// whole name: in cp\?LOW the question mark takes the A, and then LOW is compared with LLOW and
// fails at its second letter. The last row is the counterpart of the empty pattern: an empty name
// does not match a letter.
TEST(CpControlPattern, WildcardsMatchWithoutRegardToCase) {
    struct Case {
        const char16_t* pattern;
        const char16_t* name;
        bool match;
    } cases[] = {
        {u"*", u"CP\\ALLOW", true},        {u"", u"anything", true},         {u"cp\\a*", u"CP\\ALLOW", true},
        {u"cp\\?LLOW", u"CP\\ALLOW", true}, {u"cp\\?LOW", u"CP\\ALLOW", false}, {u"\\*", u"CP\\ALLOW", false},
        {u"\\*", u"\\HELP", true},         {u"*W", u"CP\\ALLOW", true},      {u"*a*o*", u"CP\\ALLOW", true},
        {u"a", u"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cpctPatternMatch(c.pattern, c.name), c.match) << kr::toOs(c.pattern) << " " << kr::toOs(c.name);
}

TEST_F(CpControlTest, ManagedMemoryIsAllocatedAndOnlyManagedBlocksFreed) {
    void* block = reinterpret_cast<void*>(cpStandInRun(u"cp\\MALLOC", {{u"Size", uint64_t{32}}}));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(_cpvdIsManaged(block));
    // The address of a local variable was never handed out by cp\MALLOC. Releasing it would damage
    // the heap, so the command has to recognize it and do nothing.
    int local = 0;
    cpStandInRun(u"cp\\FREE", {{u"Address", static_cast<void*>(&local)}});  // ignored
    cpStandInRun(u"cp\\FREE", {{u"Address", block}});
    // Looks the block up by its address only; its memory is no longer touched.
    EXPECT_FALSE(_cpvdIsManaged(block));
}

TEST_F(CpControlTest, HexAndMixedDumpsShowTheValuesMemory) {
    // The letter A is 0x41. The number 0x44434241 lies in memory with its low byte first, as 41 42
    // 43 44, which reads as ABCD in the text part of the dump.
    std::string out = launch(u"cp\\HEXDUMP \"AB\"; cp\\MIXDUMP 0x44434241");
    EXPECT_TRUE(contains(out, "41")) << out;
    EXPECT_TRUE(contains(out, "ABCD")) << out;
    // Error messages are set between double asterisks, as with an unknown control, so their
    // absence shows that neither dump reported one.
    EXPECT_FALSE(contains(out, "**")) << out;
}

}  // namespace

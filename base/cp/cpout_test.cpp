// OUTPUT value dumps: values written through the OUTPUT statement on the
// statement loop, and the byte dump's limits on a test record.
#include <gtest/gtest.h>

#include <cstring>

#include "base/cp/cpsh.h"
#include "base/cp/cptest_support.h"

namespace {

// Checks the dumps in two ways: whole OUTPUT statements run through _cpSourceProcess, and direct
// calls of _cpoutTyped, _cpoutBytes and _cpoutArray with data built in the test. Both leave their
// text in messages, one element for each print call, which the tests join, search or compare as a
// list. The list keeps growing until it is cleared, so it must be emptied before each result that
// is checked on its own.
class Output : public CpTest {
protected:
    void SetUp() override {
        CpTest::SetUp();
        // The statements are registered only when the lookup does not find OUTPUT, so an earlier
        // registration is not repeated.
        if (!_cpcdFindExact(u"\\OUTPUT")) _cpstRegister();
        messages.clear();
    }
    // The lines one OUTPUT statement writes, joined.
    std::string output(const char16_t* line) {
        messages.clear();
        _cpFieldSet(shell->Input, line);
        // Both read positions go back to the start; otherwise the new line would be read from
        // where the previous one stopped.
        shell->InputNext = shell->InputUnextract = 0;
        _cpSourceProcess(shell, 0);
        std::string all;
        for (const auto& m : messages) all += cptest::narrow(m);
        return all;
    }
};

TEST_F(Output, ScalarsAndStringsTakeTheirDesignedForms) {
    // The variables declared here are used by the separate OUTPUT statements below, so this line
    // has to run first.
    output(u"DECLARE s : CHARPZ; s = \"hello\"; DECLARE i : INT32; i = -3; DECLARE u : UINT16; u = 0x41");
    struct Case {
        const char16_t* line;
        const char* expected;
    } cases[] = {
        {u"OUTPUT s", "  s = \"hello\"\n"},
        {u"OUTPUT \"plain\"", "  plain\n"},
        {u"OUTPUT i", "  INT32 i = -3\n"},
        {u"OUTPUT u", "  UINT16 u = 0x0041 (65)\n"},
        {u"OUTPUT 7", "  INT32  = 7\n"},  // a computed value has no shown name
    };
    for (const Case& c : cases) EXPECT_EQ(output(c.line), c.expected) << cptest::narrow(c.line) << transcript();
}

TEST_F(Output, RecordsAreWrittenMemberByMember) {
    cptest::Record r{};
    r.Count = 12;
    // All bits set makes the unsigned and signed readings differ, so the test sees both: 65535 and
    // -1.
    r.Flags = 0xFFFF;
    r.Ok = TRUE;
    // Eight bytes are the three letters and their terminator, two bytes each.
    std::memcpy(r.Name, u"abc", 8);
    r.Text = u"txt";
    r.In.A = 5;
    r.In.B = -2;
    r.Colour = cptest::Green;
    // Each 16-bit group holds a different number, which makes the order of the groups visible in
    // the expected text.
    r.Big = 0x0004000300020001ull;
    _cpoutTyped(shell, u"r", &r, cptest::recordEntryData, u"");
    std::string all;
    for (const auto& m : messages) all += cptest::narrow(m);
    // Only fragments are searched for, so the order of the members and the type names before them
    // are left open.
    EXPECT_NE(all.find("struct cpTestRecord\n{\n"), std::string::npos) << all;
    EXPECT_NE(all.find(" Count = 12\n"), std::string::npos) << all;
    EXPECT_NE(all.find(" Flags = 65535 (-1)\n"), std::string::npos) << all;
    EXPECT_NE(all.find(" Ok = TRUE (1)\n"), std::string::npos) << all;
    EXPECT_NE(all.find(" Name = \"abc\"\n"), std::string::npos) << all;
    EXPECT_NE(all.find(" Text = \"txt\"\n"), std::string::npos) << all;
    EXPECT_NE(all.find("  struct cpTestInner\n  {\n"), std::string::npos) << all;  // held by value: two more blanks
    EXPECT_NE(all.find(" B = -2\n"), std::string::npos) << all;
    EXPECT_NE(all.find("  } In\n"), std::string::npos) << all;
    EXPECT_NE(all.find(" Colour = 2 (Green)\n"), std::string::npos) << all;
    EXPECT_NE(all.find(" Big = 0001 0002 0003 0004\n"), std::string::npos) << all;
    EXPECT_NE(all.find("} r\n"), std::string::npos) << all;

    messages.clear();
    // No identifier belongs to 9, so enumName returns an empty string and the number is shown
    // without a name.
    r.Colour = static_cast<cptest::Shade>(9);
    _cpoutTyped(shell, u"r", &r, cptest::recordEntryData, u"");
    all.clear();
    for (const auto& m : messages) all += cptest::narrow(m);
    EXPECT_NE(all.find(" Colour = 9 (]\n"), std::string::npos) << all;

    messages.clear();
    // With a null base the type's records are not walked; one line with the indent and the given
    // name is all that appears.
    _cpoutTyped(shell, u"r", nullptr, cptest::recordEntryData, u"  ");
    EXPECT_TRUE(said(u"  r = NULL base address\n"));
}

TEST_F(Output, ByteDumpsKeepToTheLimit) {
    uint8_t bytes[40];
    // The letters start again after Z, so byte 16 is Q (0x51), the first byte of the second line.
    for (int i = 0; i < 40; ++i) bytes[i] = static_cast<uint8_t>('A' + i % 26);
    struct Case {
        uint32_t limit, count;
        std::vector<std::u16string> lines;
    } cases[] = {
        {16, 40, {u"40 1 byte entries", u"\n", u"  [ 0] 41424344 45464748 494a4b4c 4d4e4f50 ABCDEFGHIJKLMNOP\n",
                  u"  >> output limit (16) reached <<\n"}},
        {0, 40, {u"40 1 byte entries", u" >> 0 byte output limit <<\n"}},
        {100, 20, {u"20 1 byte entries", u"\n", u"  [ 0] 41424344 45464748 494a4b4c 4d4e4f50 ABCDEFGHIJKLMNOP\n",
                   u"  [16] 51525354                            QRST\n"}},
    };
    // The cases cover a limit reached with bytes left over, a limit of zero, and one above the
    // size, where the short last line is padded and no notice follows.
    for (const Case& c : cases) {
        __cpGlobal.OUTPUTBytes = c.limit;
        messages.clear();
        _cpoutBytes(shell, u"", bytes, c.count, 0, 1);
        // The lists are compared element by element, so the heading and its line end count as
        // separate messages.
        EXPECT_EQ(messages, c.lines) << c.limit << "\n" << transcript();
    }
}

TEST_F(Output, WideCharacterArraysAreTextOrDumps) {
    char16_t name[4] = {u'h', u'i', 0, 0};
    // The detail u"4" supplies the length, but the text stops at the first zero, after "hi".
    _cpoutArray(shell, name, u"", tsxrDerefArray, tsxrTypeCHARZ, u"4", tsxrBuiltin(tsxrTypeCHARZ));
    EXPECT_TRUE(said(u"\"hi\"\n")) << transcript();
    __cpGlobal.OUTPUTCHARAsText = FALSE;
    messages.clear();
    _cpoutArray(shell, name, u"", tsxrDerefArray, tsxrTypeCHARZ, u"4", tsxrBuiltin(tsxrTypeCHARZ));
    EXPECT_TRUE(said(u"4 2 byte entries")) << transcript();
    // The low byte of each character comes first, so h is 6800, and the zero bytes show as blanks
    // between and after the letters.
    EXPECT_TRUE(said(u"  [ 0] 68006900 00000000                   h i     \n")) << transcript();
}

}  // namespace

// Addresses are 64-bit: a constant too wide for 32 bits is an address kept
// whole through variables, arithmetic, comparisons and OUTPUT, while the
// 32-bit types keep 32-bit values.
TEST_F(Output, AddressesKeepAllTheirBits) {
    // v needs more than 32 bits, while u holds the largest 32-bit value, so that adding 1 has to
    // wrap to 0.
    output(u"DECLARE v : VOIDP; v = 0x7efd640031c0; DECLARE u : UINT32; u = 0xFFFFFFFF");
    struct Case {
        const char16_t* line;
        const char* expected;
    } cases[] = {
        {u"OUTPUT v", "  void* v = 0x7efd640031c0\n"},
        {u"OUTPUT 0x7efd640031c0", "  void*  = 0x7efd640031c0\n"},
        {u"OUTPUT v + 0x10", "  void*  = 0x7efd640031d0\n"},
        {u"OUTPUT v == 0x7efd640031c0", "  INT32  = 1\n"},
        {u"OUTPUT v == 0x7efd640031c1", "  INT32  = 0\n"},
        {u"OUTPUT 0xFFFFFFFF", "  UINT32  = 0xffffffff (-1)\n"},
        {u"OUTPUT u + 1", "  UINT32  = 0x00000000 (0)\n"},
    };
    // The two comparisons use addresses that differ only in the lowest bit, and the sum must keep
    // the upper digits, so a value cut to 32 bits would show in the printed addresses.
    for (const Case& c : cases) EXPECT_EQ(output(c.line), c.expected) << cptest::narrow(c.line) << transcript();
}

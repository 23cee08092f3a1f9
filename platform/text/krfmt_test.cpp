/*
 * Pins down the formatter's results for integers, texts, reals and pointers, and its fixed answers
 * for missing or mismatched arguments.
 */
#include "platform/text/krfmt.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using kr::format;

TEST(Format, IntegersFollowPrintf) {
    EXPECT_EQ(format(u"%d|%5d|%-5d|%05d", 42, 42, 42, 42), u"42|   42|42   |00042");
    // The 32 bits of -1 are kept and read as unsigned, giving 2^32 - 1; the next line goes the
    // opposite way.
    EXPECT_EQ(format(u"%u", -1), u"4294967295");
    EXPECT_EQ(format(u"%d", uint32_t{0xFFFFFFFF}), u"-1");
    EXPECT_EQ(format(u"%x %X %#x %08X", 255, 255, 255, 0xBEEFu), u"ff FF 0xff 0000BEEF");
    EXPECT_EQ(format(u"%ld", int32_t{-7}), u"-7");
    EXPECT_EQ(format(u"%I64d %llu", int64_t{-5000000000}, uint64_t{18000000000000000000ull}),
              u"-5000000000 18000000000000000000");
    EXPECT_EQ(format(u"%hu", 70000), u"4464");
    EXPECT_EQ(format(u"%u", uint16_t{65535}), u"65535");
    // A uint16_t is widened to 32 bits before its sign bit is looked at, so this is not -1.
    EXPECT_EQ(format(u"%d", uint16_t{65535}), u"65535");
    // Each '*' takes its width ahead of the value: 4 then 7, and 3 then 1.
    EXPECT_EQ(format(u"%*d|%-*d", 4, 7, 3, 1), u"   7|1  ");
}

TEST(Format, TextsOfEveryKind) {
    const char16_t* wide = u"wide";
    const char* narrow = "narrow";
    std::u16string ws = u"str";
    std::string ns = "nstr";
    const char16_t* nothing = nullptr;
    EXPECT_EQ(format(u"%s %s %s %S %hs", wide, ws, narrow, ns, "x"), u"wide str narrow nstr x");
    EXPECT_EQ(format(u"[%6s][%-6s][%.2s]", u"ab", u"ab", u"abcdef"), u"[    ab][ab    ][ab]");
    EXPECT_EQ(format(u"%s", nothing), u"(null)");
    // Character types of either size arrive as integers, which is what %c requires.
    EXPECT_EQ(format(u"%c%c", u'A', 'b'), u"Ab");
    EXPECT_EQ(format(u"Zürich %s", u"€"), u"Zürich €");
}

TEST(Format, MismatchesAndMissingArgumentsAreSafe) {
    EXPECT_EQ(format(u"%s", 5), u"(?)");
    EXPECT_EQ(format(u"%d", u"text"), u"(?)");
    EXPECT_EQ(format(u"%d %d", 1), u"1 (missing)");
    EXPECT_EQ(format(u"%n%d", 3, 4), u"4");
    // A lone '%' at the end has no conversion and is printed as it stands.
    EXPECT_EQ(format(u"100%% done %"), u"100% done %");
    EXPECT_EQ(format(u"%y"), u"%y");
}

TEST(Format, RealsAndPointers) {
    EXPECT_EQ(format(u"%.2f %e", 3.14159, 1.0), u"3.14 1.000000e+00");
    EXPECT_EQ(format(u"%p", reinterpret_cast<void*>(0x1234)), u"0000000000001234");
    // A pointer counts as 64 bits wide, so the leading digit, above bit 31, survives.
    EXPECT_EQ(format(u"%lx", reinterpret_cast<void*>(0x123456789)), u"123456789");
}

TEST(Format, NarrowFormat) {
    EXPECT_EQ(kr::format8("KRBASE.DLL: Error %x during initialization\n", 0x90000809u),
              "KRBASE.DLL: Error 90000809 during initialization\n");
    EXPECT_EQ(kr::format8("%s", u"Zürich"), "Zürich");
}

}  // namespace

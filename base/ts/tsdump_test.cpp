/*
 * Checks the exact text that the hexadecimal and mixed dumps print, captured from the screen. A
 * table drives both routines through the shared tsDumpRoutine type, covering headings, grouping,
 * partial lines, indents and unprintable bytes. Two further tests cover the style flag and offsets
 * of more than four digits.
 */
#include "base/ts/tsdump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/krbase_env.h"

namespace {

using Dumps = KrBaseTest;

// Each byte equals its offset modulo 256, so a byte printed in the wrong place is visible in the
// expected text.
std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
    return v;
}

// Pads on the right and never cuts, because the new size is at least the old one.
std::string padded(std::string s, size_t width) {
    s.resize(std::max(s.size(), width), ' ');
    return s;
}

TEST_F(Dumps, LinesOfTheHexAndMixedForms) {
    // One full line mixing printable and other bytes: 0x0A, 0x09, 0x7F, 0xC3 and 0 must show as
    // blanks in the character column.
    const std::vector<uint8_t> text = {'A', 0x0A, 'b', ' ', '9', '~',  0x09, 0x7F,
                                       0xC3, '.', 'z', 'Z', 0,   '!', '@', '#'};
    struct Case {
        const char* what;
        tsDumpRoutine routine;
        std::vector<uint8_t> bytes;
        uint32_t count, size;
        const char16_t* indent;
        std::string expected;
    };
    // A full line is 35 characters of hex: four groups of 8 and three blanks between them. A
    // shorter line keeps the blank after a complete group, so 20 bytes end in "10111213 ", while
    // 18 bytes end in "1011" without one. The mixed form pads a short line to 35 so the character
    // columns line up.
    const Case cases[] = {
        {"empty hex", tsHexDump, {}, 0, 4, u"", "    v (0 4 byte elements) Hex dump\n"},
        {"empty mixed", tsMixedDump, {}, 0, 1, u"", "    v (0 1 byte elements) Mixed (hex / character) dump\n"},
        {"one full hex line", tsHexDump, counting(16), 4, 4, u"",
         "    v (4 4 byte elements) Hex dump\n"
         "        0000: 00010203 04050607 08090a0b 0c0d0e0f\n"},
        {"a full and a one-group line", tsHexDump, counting(20), 20, 1, u"",
         "    v (20 1 byte elements) Hex dump\n"
         "        0000: 00010203 04050607 08090a0b 0c0d0e0f\n"
         "        0010: 10111213 \n"},
        {"a partial group has no space", tsHexDump, counting(18), 9, 2, u"",
         "    v (9 2 byte elements) Hex dump\n"
         "        0000: 00010203 04050607 08090a0b 0c0d0e0f\n"
         "        0010: 1011\n"},
        {"indent before every line", tsHexDump, {0xff, 0xab}, 1, 2, u">>",
         ">>    v (1 2 byte elements) Hex dump\n"
         ">>        0000: ffab\n"},
        {"mixed characters", tsMixedDump, text, 16, 1, u"",
         "    v (16 1 byte elements) Mixed (hex / character) dump\n"
         "        0000: 410a6220 397e097f c32e7a5a 00214023 - A b 9~   .zZ !@#\n"},
        {"mixed partial line padded to 35", tsMixedDump, counting(20), 5, 4, u"",
         "    v (5 4 byte elements) Mixed (hex / character) dump\n"
         "        0000: 00010203 04050607 08090a0b 0c0d0e0f - " + std::string(16, ' ') + "\n" +
             "        0010: " + padded("10111213 ", 35) + " - " + std::string(4, ' ') + "\n"},
    };
    for (const Case& c : cases) {
        krtest::ScreenCapture screen;
        c.routine(u"v", c.bytes.empty() ? nullptr : c.bytes.data(), c.count, c.size, tsDumpToScreen, nullptr,
                  c.indent, 0, 0, 0, 0);
        EXPECT_EQ(screen.text(), c.expected) << c.what;
    }
}

// Styles 0 and 1 both lack the bit of tsDumpToScreen, which is 2, so not even the heading appears.
TEST_F(Dumps, OnlyTheScreenStylePrints) {
    const uint8_t bytes[4] = {1, 2, 3, 4};
    krtest::ScreenCapture screen;
    tsHexDump(u"v", bytes, 4, 1, 0, nullptr, u"");
    tsMixedDump(u"v", bytes, 4, 1, 1, nullptr, u"");
    EXPECT_EQ(screen.text(), "");
}

// 0x1001 elements of 16 bytes make 0x10010 bytes, exactly the buffer's size, and put the last line
// at offset 0x10000. The width of four is a minimum: fff0 fits it, and the next offset prints with
// five digits instead of being cut. The null indent must act as an empty one.
TEST_F(Dumps, OffsetsPastFourDigitsWiden) {
    std::vector<uint8_t> bytes(0x10010, 0x5a);
    krtest::ScreenCapture screen;
    tsHexDump(u"big", bytes.data(), 0x1001, 16, tsDumpToScreen, nullptr, nullptr);
    const std::string out = screen.text();
    EXPECT_NE(out.find("        fff0: 5a5a5a5a"), std::string::npos);
    EXPECT_NE(out.find("        10000: 5a5a5a5a 5a5a5a5a 5a5a5a5a 5a5a5a5a\n"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 1), "\n");
}

}  // namespace

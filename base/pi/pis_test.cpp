// CRC-32, the seeded random numbers and the string functions.
#include "base/pi/pis.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/pi/pim.h"
#include "platform/text/krtext.h"

namespace {

// The standard CRC-32 of "123456789" is 0xCBF43926, whose complement is the expected 0x340BC6D9:
// the final inversion is left out, so empty input yields the starting value of all ones.
TEST(PickGenCRC32, KnownVectorsGiveTheComplementOfTheStandardCrc) {
    struct Case {
        const char* text;
        uint32_t crc;
    } cases[] = {
        {"", 0xFFFFFFFFu},
        {"abc", 0xCADBBE3Du},
        {"123456789", 0x340BC6D9u},
        {"The quick brown fox jumps over the lazy dog", 0xBEB05CC6u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pickGenCRC32(c.text, static_cast<uint32_t>(std::strlen(c.text))), c.crc) << c.text;
    EXPECT_EQ(pickGenCRC32(nullptr, 0), 0xFFFFFFFFu);
}

TEST(PickGenCRC32, ExportedTableIsTheReflectedPolynomialTable) {
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        // Each round drops one low bit and folds the polynomial in when that bit was set. Entry
        // 128 reaches 1 after seven shifts, and the eighth makes it 0xEDB88320.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        ASSERT_EQ(__pickCr3tab[n], c) << n;
    }
}

// The second step computes 1 * 3115821 + 1 = 3115822; 3115822 / 10000 = 311, and 311 * 100 / 10000
// = 3. The seed carries over from step to step.
TEST(PiRandomNumGetWithMax, SequenceFromSeedZero) {
    struct Step {
        uint32_t seed;
        uint32_t result;
    } steps[] = {{1, 0}, {3115822, 3}, {43619863, 43}, {85152524, 85}, {22482205, 22}};
    uint32_t seed = 0;
    for (const auto& s : steps) {
        EXPECT_EQ(piRandomNumGetWithMax(&seed, 99), s.result);
        EXPECT_EQ(seed, s.seed);
    }
}

// The wrapping row traced: 92074196 / 10000 = 9207, and 9207 * 500001 = 4603509207 wraps to
// 308541911, which divided by 10000 gives 30854.
TEST(PiRandomNumGetWithMax, LargeSeedsAndMaximaFollowTheDesignedArithmetic) {
    struct Case {
        uint32_t seed;
        uint32_t maximum;
        uint32_t nextSeed;
        uint32_t result;
    } cases[] = {
        {0xFFFFFFFFu, 1000, 92074196, 921},       // seed above 10^8 still exact
        {99999999, 1000, 96884180, 969},
        {123456789, 1000, 55758770, 558},
        {0xFFFFFFFFu, 500000, 92074196, 30854},   // 32-bit product wraps
        {0xFFFFFFFFu, 0xFFFFFFFFu, 92074196, 0},  // maximum + 1 wraps to 0
        {123456789, 0, 55758770, 0},
    };
    for (const auto& c : cases) {
        uint32_t seed = c.seed;
        EXPECT_EQ(piRandomNumGetWithMax(&seed, c.maximum), c.result) << c.seed << " " << c.maximum;
        EXPECT_EQ(seed, c.nextSeed);
    }
}

// Conversion ends at the first character outside the base, so "019" is octal 1. A value too large
// saturates, while "-1" wraps to the highest number.
TEST(PisAToL, BasesAndStopRules) {
    struct Case {
        const char16_t* text;
        uint32_t value;
    } cases[] = {
        {u"0x1F", 31},        {u"1Fx", 31},          {u"017", 15},  {u"17", 17},
        {u"0", 0},            {u"", 0},              {u"0x", 0},    {u"ffx", 255},
        {u"0X1F", 0},         // only a lower-case x marks hexadecimal; octal stops at X
        {u"019", 1},          {u"12abc", 12},        {u"  42", 42}, {u"-1", 0xFFFFFFFFu},
        {u"99999999999", 0xFFFFFFFFu},               {u"0xFFFFFFFF", 0xFFFFFFFFu},
    };
    for (const auto& c : cases) EXPECT_EQ(pisAToL(c.text), c.value) << kr::toOs(c.text);
    EXPECT_EQ(pisAToL(nullptr), 0u);
}

// 300 units grow to 900 bytes, so a buffer sized by the unit count would be overrun.
TEST(PisUnicodeToAnsi, ThreeByteCharactersFitTheResult) {
    std::u16string text(300, u'\u20AC');  // each becomes three UTF-8 bytes
    char* narrow = pisUnicodeToAnsi(text.c_str());
    ASSERT_NE(narrow, nullptr);
    std::string expected;
    for (int i = 0; i < 300; ++i) expected += "\xE2\x82\xAC";
    EXPECT_EQ(std::string(narrow), expected);
    char16_t* back = pisAnsiToUnicode(narrow);
    EXPECT_EQ(std::u16string(back), text);
    pimFree(back);
    pimFree(narrow);
}

TEST(PisUnicodeToAnsi, RoundTripsAndNull) {
    // The last text has a surrogate pair, two units that become four UTF-8 bytes; the empty text
    // must still give a block holding just the terminator.
    const char16_t* texts[] = {u"", u"abc", u"C:\\data\\f\u00FCr.txt", u"\U0001F600 mixed \u4E2D"};
    for (const char16_t* t : texts) {
        char* narrow = pisUnicodeToAnsi(t);
        ASSERT_NE(narrow, nullptr);
        EXPECT_EQ(std::string(narrow), kr::toOs(t));
        char16_t* back = pisAnsiToUnicode(narrow);
        EXPECT_EQ(std::u16string(back), t);
        pimFree(back);
        pimFree(narrow);
    }
    EXPECT_EQ(pisUnicodeToAnsi(nullptr), nullptr);
    EXPECT_EQ(pisAnsiToUnicode(nullptr), nullptr);
}

TEST(PisAnsiToUnicode, BytesThatAreNotUtf8SurviveTheRoundTrip) {
    // 0xFF never occurs in UTF-8, and 0xC3 needs a continuation byte that z is not; both must come
    // back byte for byte.
    const char bytes[] = "a\xFF\xC3z";
    char16_t* wide = pisAnsiToUnicode(bytes);
    EXPECT_EQ(std::u16string(wide), kr::fromOs(bytes));
    char* narrow = pisUnicodeToAnsi(wide);
    EXPECT_STREQ(narrow, bytes);
    pimFree(narrow);
    pimFree(wide);
}

TEST(PisStrDup, CopiesIntoANewBlock) {
    const char16_t* texts[] = {u"", u"hello", u"\u20AC\U0001F600"};
    for (const char16_t* t : texts) {
        char16_t* copy = pisStrDup(t);
        ASSERT_NE(copy, nullptr);
        // The copy needs storage of its own, because the caller releases it with pimFree.
        EXPECT_NE(copy, t);
        EXPECT_EQ(std::u16string(copy), t);
        pimFree(copy);
    }
    EXPECT_EQ(pisStrDup(nullptr), nullptr);
}

}  // namespace

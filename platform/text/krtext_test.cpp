/*
 * Checks the text conversions, the comparison, the bounded copy and the number parser against
 * fixed samples. The two round-trip tests go through fromOs and back through toOs, because the
 * pair must undo each other even for bytes that are not UTF-8. The tests share no state, so their
 * order does not matter.
 */
#include "platform/text/krtext.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, Utf8RoundTripsWellFormedText) {
    const std::string samples[] = {"", "plain", "Zürich", "\xE2\x82\xAC 5", "\xF0\x9F\x98\x80 smile"};
    for (const auto& s : samples) EXPECT_EQ(kr::toOs(kr::fromOs(s)), s) << s;
    EXPECT_EQ(kr::fromOs("Zürich"), u"Zürich");
    EXPECT_EQ(kr::fromOs("\xF0\x9F\x98\x80"), u"\U0001F600");
}

TEST(Text, MalformedBytesMapToPrivateUseAndBack) {
    // The first literal is split as "a\xFF" "b" because a hex escape would otherwise take the b as
    // another digit. Its byte 0xFF becomes 0xF000 + 0xFF = U+F0FF.
    struct Case { std::string bytes; std::u16string text; } cases[] = {
        {"a\xFF" "b", u"a\uF0FF" "b"},
        {"\xC3", u"\uF0C3"},                          // truncated sequence
        {"\xC0\xAF", u"\uF0C0\uF0AF"},                // overlong
        {"\xED\xA0\x80", u"\uF0ED\uF0A0\uF080"},      // encoded surrogate
        {"\xEF\x80\x80", u"\uF0EF\uF080\uF080"},      // a real U+F000 is escaped too
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kr::fromOs(c.bytes), c.text);
        EXPECT_EQ(kr::toOs(kr::fromOs(c.bytes)), c.bytes);
    }
}

TEST(Text, UnpairedSurrogateBecomesReplacement) {
    std::u16string s = u"x";
    // Appended as a number because a string literal cannot name a lone surrogate.
    s += char16_t(0xD800);
    EXPECT_EQ(kr::toOs(s), "x\xEF\xBF\xBD");
}

TEST(Text, CaseInsensitiveCompare) {
    EXPECT_TRUE(kr::u16iequal(u"Console Interface", u"CONSOLE interface"));
    EXPECT_TRUE(kr::u16iequal(u"Größe", u"GRößE"));
    EXPECT_FALSE(kr::u16iequal(u"abc", u"abcd"));
    EXPECT_LT(kr::u16icmp(u"abc", u"ABD"), 0);
}

TEST(Text, CopyIntoFieldAlwaysTerminates) {
    char16_t field[4];
    EXPECT_EQ(kr::u16copy(field, 4, u"abcdef"), 3u);
    EXPECT_EQ(std::u16string(field), u"abc");
    EXPECT_EQ(kr::u16nlen(u"abcdef", 4), 4u);
}

TEST(Text, ParsesNumbersLikeWcstoul) {
    // Base 0 reads 017 as octal, 8 + 7 = 15, while -1 wraps to the largest 32-bit value.
    struct Case { std::u16string text; int base; uint32_t value; } cases[] = {
        {u"17", 10, 17}, {u"  42xyz", 10, 42}, {u"0x1F", 0, 31}, {u"017", 0, 15},
        {u"99999999999", 10, 0xFFFFFFFFu}, {u"-1", 10, 0xFFFFFFFFu}, {u"", 10, 0}, {u"1f", 16, 31},
    };
    for (const auto& c : cases) EXPECT_EQ(kr::u16toul(c.text, c.base), c.value);
}

}  // namespace

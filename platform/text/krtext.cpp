/*
 * Converts between UTF-16 and the byte strings of the system, and supplies length, case, copy,
 * wildcard and number helpers for UTF-16 text. fromOs and toOs form a pair: bytes that are not
 * well-formed UTF-8 become units in a reserved range starting at kEscapeBase, and toOs turns those
 * units back into the same single bytes. The other helpers keep no state and work on code units,
 * not on whole characters.
 */
#include "platform/text/krtext.h"

#include <algorithm>

namespace kr {

namespace {

// Writes the shortest form: U+20AC takes three bytes, E2 82 AC. Surrogates are not checked here;
// toOs has already joined or replaced them.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isEscape(char32_t cp) { return cp >= kEscapeBase && cp <= kEscapeBase + 0xFF; }

// Decodes one well-formed UTF-8 sequence at s[i]; returns its length or 0.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
    auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t min;
    if (b0 < 0x80) { cp = b0; return 1; }
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, values above the Unicode range and encoded surrogates. C0 80, for
    // example, decodes to 0, which is below the minimum of 0x80 for two bytes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

std::string toOs(std::u16string_view text) {
    std::string out;
    // Three bytes per unit is the most needed, since a surrogate pair yields four bytes from two
    // units.
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // Must come before the encoding below, which would write an escape unit as a multi-byte
        // sequence and lose the original byte.
        if (isEscape(c)) {
            out += static_cast<char>(c - kEscapeBase);
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() &&
            text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The low half is then
            // skipped.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate without its partner has no UTF-8 form, so the replacement character
            // stands in for it.
            c = 0xFFFD;
        }
        appendUtf8(out, c);
    }
    return out;
}

std::u16string fromOs(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        std::size_t len = decodeUtf8(bytes, i, cp);
        // The length is tested first because cp means nothing after a failed decode. Well-formed
        // input that lands in the escape range is escaped byte by byte too; otherwise toOs would
        // shrink it to one byte.
        if (len == 0 || isEscape(cp)) {
            // After a bad byte only that byte is consumed, so decoding picks up again at the very
            // next one.
            std::size_t n = len == 0 ? 1 : len;
            for (std::size_t k = 0; k < n; ++k)
                out += static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(bytes[i + k]));
            i += n;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return out;
}

std::size_t u16len(const char16_t* text) {
    if (!text) return 0;
    std::size_t n = 0;
    while (text[n]) ++n;
    return n;
}

// The bound is tested before the unit is read, so a full field without a terminator is not read
// past max.
std::size_t u16nlen(const char16_t* text, std::size_t max) {
    if (!text) return 0;
    std::size_t n = 0;
    while (n < max && text[n]) ++n;
    return n;
}

// Covers ASCII and Latin-1 only. 0xF7 is the division sign, not a letter, and 0xDF and 0xFF stay
// as they are because they have no single capital within Latin-1.
char16_t u16upper(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    return c;
}

char16_t u16lower(char16_t c) {
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
    return c;
}

// Orders by upper-cased code units, not by language rules; when one text is the start of the
// other, the shorter comes first. Folding up rather than down matters for the order: '_' (0x5F)
// sorts after letters.
int u16icmp(std::u16string_view a, std::u16string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        char16_t x = u16upper(a[i]), y = u16upper(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool u16iequal(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && u16icmp(a, b) == 0;
}

// Capacity includes the terminator: "abcdef" into a field of 4 stores "abc" and returns 3. Units
// after the terminator are left untouched.
std::size_t u16copy(char16_t* field, std::size_t capacity, std::u16string_view text) {
    if (!field || capacity == 0) return 0;
    std::size_t n = std::min(text.size(), capacity - 1);
    std::copy_n(text.data(), n, field);
    field[n] = 0;
    return n;
}

// Matches without recursion by remembering the latest '*'. A null same means exact comparison.
bool wildcardMatch(std::u16string_view pattern, std::u16string_view name, bool (*same)(char16_t, char16_t)) {
    std::size_t p = 0, n = 0;
    std::size_t star = std::u16string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() &&
            (pattern[p] == u'?' || (same ? same(pattern[p], name[n]) : pattern[p] == name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            resume = n;
        } else if (star != std::u16string_view::npos) {
            // On a mismatch the latest '*' takes in one more unit and matching restarts behind it.
            // For "a*bc" on "abbc", the 'c' fails at the second 'b', so the star absorbs the first
            // 'b' and "bc" then fits.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

uint32_t u16toul(std::u16string_view s, int base, std::size_t* end) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == u' ' || (s[i] >= u'\t' && s[i] <= u'\r'))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
    if ((base == 0 || base == 16) && i + 1 < s.size() && s[i] == u'0' &&
        (s[i + 1] == u'x' || s[i + 1] == u'X')) {
        i += 2;
        base = 16;
    } else if (base == 0) {
        // The leading '0' is not skipped; it counts as a digit, so a plain "0" still parses as a
        // number.
        base = (i < s.size() && s[i] == u'0') ? 8 : 10;
    }
    uint64_t value = 0;
    bool overflow = false;
    std::size_t start = i;
    for (; i < s.size(); ++i) {
        char16_t c = s[i];
        int d;
        if (c >= u'0' && c <= u'9') d = c - u'0';
        else if (c >= u'a' && c <= u'z') d = c - u'a' + 10;
        else if (c >= u'A' && c <= u'Z') d = c - u'A' + 10;
        else break;
        if (d >= base) break;
        value = value * base + d;
        // The flag stays set while the remaining digits are read, so end still points behind the
        // whole number.
        if (value > 0xFFFFFFFFull) overflow = true;
    }
    // With no digits end is 0, even if blanks or a sign were passed over.
    if (end) *end = (i == start) ? 0 : i;
    if (overflow) return 0xFFFFFFFFu;
    auto v = static_cast<uint32_t>(value);
    // A minus sign wraps modulo 2^32, so "-1" gives 0xFFFFFFFF; an overflow returns that value
    // whatever the sign.
    return negative ? static_cast<uint32_t>(0u - v) : v;
}

}  // namespace kr

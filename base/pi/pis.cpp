// CRC-32, the seeded random numbers and the string functions.
#include "base/pi/pis.h"

#include <cstring>
#include <string>
#include <string_view>

#include "base/pi/pim.h"
#include "platform/text/krtext.h"

namespace {

// Copies text into a fresh pimMalloc block with its terminator.
template <typename Char>
Char* duplicate(const Char* text, size_t length) {
    auto* copy = static_cast<Char*>(pimMalloc((length + 1) * sizeof(Char)));
    std::memcpy(copy, text, length * sizeof(Char));
    copy[length] = 0;
    return copy;
}

}  // namespace

// Linear congruential generator modulo 10^8. The 64-bit product gives the
// same value as the split multiplication of the 32-bit original.
uint32_t piRandomNumGetWithMax(uint32_t* seed, uint32_t maximum) {
    uint32_t next = static_cast<uint32_t>((static_cast<uint64_t>(*seed) * 3115821u + 1) % 100000000u);
    *seed = next;
    return ((next / 10000) * (maximum + 1)) / 10000;
}

// The system's ANSI code page is UTF-8 here: one UTF-16 unit can become up
// to three bytes, so the result is sized from the converted text.
char* pisUnicodeToAnsi(const char16_t* text) {
    if (!text) return nullptr;
    std::string bytes = kr::toOs(std::u16string_view(text, kr::u16len(text)));
    return duplicate(bytes.data(), bytes.size());
}

char16_t* pisAnsiToUnicode(const char* text) {
    if (!text) return nullptr;
    std::u16string wide = kr::fromOs(std::string_view(text));
    return duplicate(wide.data(), wide.size());
}

// "0x1F" and "1Fx" are hexadecimal, "017" octal, anything else decimal.
uint32_t pisAToL(const char16_t* text) {
    if (!text) return 0;
    std::u16string_view s(text, kr::u16len(text));
    if (s.empty()) return 0;
    if (s.size() >= 2 && s[0] == u'0' && s[1] == u'x') return kr::u16toul(s.substr(2), 16);
    if (s.back() == u'x') return kr::u16toul(s.substr(0, s.size() - 1), 16);
    return kr::u16toul(s, s[0] == u'0' ? 8 : 10);
}

char16_t* pisStrDup(const char16_t* text) {
    if (!text) return nullptr;
    return duplicate(text, kr::u16len(text));
}

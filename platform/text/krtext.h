// UTF-16 text of the system and its one crossing to the operating system.
//
// Every record, wire message, file format and interface of the system
// carries UTF-16 text (char16_t). Linux speaks bytes, nearly always UTF-8.
// toOs/fromOs are the only conversion between the two. They are reversible
// for any byte string: a byte that is not part of well-formed UTF-8 becomes
// the private-use character U+F000 + byte, and so does every byte of a
// character that itself lies in U+F000..U+F0FF, so that no UTF-16 text is
// ambiguous on the way back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kr {

inline constexpr char16_t kEscapeBase = 0xF000;

// UTF-16 -> bytes for the operating system (paths, syslog, host names).
// U+F000+b gives the byte b back; an unpaired surrogate becomes U+FFFD.
std::string toOs(std::u16string_view text);

// Bytes from the operating system -> UTF-16 (see the file comment).
std::u16string fromOs(std::string_view bytes);

// Convenience for literals and narrow texts of our own (always UTF-8).
inline std::u16string u16(std::string_view utf8) { return fromOs(utf8); }

// Length of a zero-terminated UTF-16 text; 0 for null.
std::size_t u16len(const char16_t* text);

// Length bounded by max (no read past max units).
std::size_t u16nlen(const char16_t* text, std::size_t max);

// Case-insensitive comparison with the designed rule for names of
// servers, accounts, commands, settings and registry keys: ASCII and
// Latin-1 letters compare without case; everything else exactly.
int u16icmp(std::u16string_view a, std::u16string_view b);
bool u16iequal(std::u16string_view a, std::u16string_view b);
char16_t u16upper(char16_t c);
char16_t u16lower(char16_t c);

// Copies text into a fixed field of `capacity` units, always terminated,
// cut when longer. Returns the number of units copied (without the 0).
std::size_t u16copy(char16_t* field, std::size_t capacity, std::u16string_view text);

// File-name patterns: '*' matches any run of units, '?' exactly one,
// everything else itself: exactly (as file names compare), or as `same`
// says.
bool wildcardMatch(std::u16string_view pattern, std::u16string_view name,
                   bool (*same)(char16_t, char16_t) = nullptr);

// Parses an unsigned number the way wcstoul does (leading blanks, an
// optional sign, digits of `base`; base 0 picks 0x/0 prefixes). Overflow
// gives 0xFFFFFFFF. `end` receives the index after the last digit used.
uint32_t u16toul(std::u16string_view text, int base, std::size_t* end = nullptr);

}  // namespace kr

// Hexadecimal and mixed memory dumps.
#include "base/ts/tsdump.h"

#include <string>

namespace {

constexpr uint64_t kBytesPerLine = 16;

enum class Form { Hex, Mixed };

// The bytes that show as themselves in the mixed dump: letters, digits,
// punctuation and the blank of the "C" character classes. Everything else
// (controls, tab, bytes above 0x7E) shows as a space so that the columns
// stay in line.
char16_t shown(uint8_t byte) { return byte >= 0x20 && byte <= 0x7E ? char16_t(byte) : u' '; }

void dump(Form form, const char16_t* name, const void* address, uint32_t elementCount, uint32_t elementSize,
          uint32_t style, __piciScreenHandle screen, const char16_t* indent) {
    if (!(style & tsDumpToScreen)) return;
    const char16_t* in = indent ? indent : u"";
    const char16_t* label = name ? name : u"";
    piciPrintf(screen, form == Form::Hex ? u"%s    %s (%u %u byte elements) Hex dump\n"
                                         : u"%s    %s (%u %u byte elements) Mixed (hex / character) dump\n",
               in, label, elementCount, elementSize);
    if (!address) return;

    static constexpr char16_t digit[] = u"0123456789abcdef";
    const auto* bytes = static_cast<const uint8_t*>(address);
    const uint64_t total = static_cast<uint64_t>(elementCount) * elementSize;
    std::u16string hex, chars;
    for (uint64_t line = 0; line < total; line += kBytesPerLine) {
        hex.clear();
        chars.clear();
        const uint64_t count = total - line < kBytesPerLine ? total - line : kBytesPerLine;
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t b = bytes[line + i];
            hex += digit[b >> 4];
            hex += digit[b & 15];
            if (i % 4 == 3) hex += u' ';
            chars += shown(b);
        }
        if (count == kBytesPerLine) {
            hex.pop_back();  // a full line has no space after its last group
            if (form == Form::Hex)
                piciPrintf(screen, u"%s        %04x: %s\n", in, line, hex);
            else
                piciPrintf(screen, u"%s        %04x: %s - %s\n", in, line, hex, chars);
        } else if (form == Form::Hex) {
            piciPrintf(screen, u"%s        %04x: %s\n", in, line, hex);
        } else {
            piciPrintf(screen, u"%s        %04x: %-35s - %s\n", in, line, hex, chars);
        }
    }
}

}  // namespace

void tsHexDump(const char16_t* name, const void* address, uint32_t elementCount, uint32_t elementSize,
               uint32_t style, __piciScreenHandle screen, const char16_t* indent, uint32_t, uint32_t, uint32_t,
               uint32_t) {
    dump(Form::Hex, name, address, elementCount, elementSize, style, screen, indent);
}

void tsMixedDump(const char16_t* name, const void* address, uint32_t elementCount, uint32_t elementSize,
                 uint32_t style, __piciScreenHandle screen, const char16_t* indent, uint32_t, uint32_t, uint32_t,
                 uint32_t) {
    dump(Form::Mixed, name, address, elementCount, elementSize, style, screen, indent);
}

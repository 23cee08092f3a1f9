// The text forms of job identities that the ectest commands take and
// print, and the check that keeps a replica out of its own source.
#include "service/ec/jc/ectest.h"

#include <cstdio>

#include "platform/text/krtext.h"

// Writes to `out` only on success, so a refused text leaves it as it was.
bool ectestIdentityParse(std::u16string_view text, uint32_t role, KRecJobDescriptorStruct* out) {
    // Three groups of 8 digits and 2 dashes make 26.
    if (text.size() != 26 || text[8] != u'-' || text[17] != u'-') return false;
    uint32_t part[3] = {};
    for (int p = 0; p < 3; ++p) {
        for (size_t i = 0; i < 8; ++i) {
            // Groups start at 0, 9 and 18. Eight digits of 4 bits fill the 32 bits exactly, so no
            // shift loses a digit.
            const char16_t c = text[p * 9 + i];
            uint32_t digit;
            if (c >= u'0' && c <= u'9') digit = c - u'0';
            else if (c >= u'a' && c <= u'f') digit = c - u'a' + 10;
            else if (c >= u'A' && c <= u'F') digit = c - u'A' + 10;
            else return false;
            part[p] = part[p] << 4 | digit;
        }
    }
    *out = {part[0], part[1], part[2], role};
    return true;
}

std::u16string ectestIdentityShort(const KRecJobDescriptorStruct& id) {
    char text[32];
    std::snprintf(text, sizeof text, "%x-%s", id.jobID, id.jobRole ? "Src" : "Dest");
    return kr::u16(text);
}

bool ectestPathWithin(std::u16string_view inner, std::u16string_view outer) {
    while (!outer.empty() && outer.back() == u'\\') outer.remove_suffix(1);
    // Only the drive letter ignores case; the rest must match exactly.
    if (inner.size() < outer.size() || !kr::u16iequal(inner.substr(0, 2), outer.substr(0, 2))) return false;
    if (inner.substr(2, outer.size() - 2) != outer.substr(2)) return false;
    // A longer path needs a backslash right after the match, so "C:\protected" is not within
    // "C:\prot".
    return inner.size() == outer.size() || inner[outer.size()] == u'\\';
}

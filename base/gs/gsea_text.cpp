// Display texts of errors: message templates, placeholders, nested causes,
// printing and dumps.
#include <langinfo.h>
#include <locale.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "base/gs/gsea.h"
#include "base/gs/gsea_private.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pis.h"
#include "platform/msgtext/krmsgtext.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace {

std::mutex catalogMutex;
std::shared_ptr<const kr::msg::Catalog> catalog;
bool catalogLoaded = false;

std::mutex localeMutex;
std::string thousandsSeparator;

// A nested code whose text names [KRError] again leads back to the same
// field; this bounds that recursion.
thread_local int nestingDepth = 0;
constexpr int kMaxNesting = 4;

constexpr uint32_t kDisplayMask = ~0x07000000u;

template <class T>
T readValue(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::u16string readText(const uint8_t* p, uint32_t bytes) {
    std::u16string s;
    for (uint32_t i = 0; i + 1 < bytes; i += 2) {
        char16_t c = static_cast<char16_t>(p[i] | p[i + 1] << 8);
        if (!c) break;
        s += c;
    }
    return s;
}

std::u16string ntErrorText(uint32_t value) {
    if (value >> 16) return kr::format(u"0x%X", value);
    char buf[256];
    const char* text = strerror_r(static_cast<int>(value), buf, sizeof buf);
    if (!text || std::strncmp(text, "Unknown error", 13) == 0) return kr::format(u"%d", value);
    return kr::fromOs(text);
}

// A path stored as components, each preceded by its length.
std::u16string pathText(const std::u16string& stored) {
    std::u16string out;
    std::size_t i = 0;
    while (i < stored.size()) {
        std::size_t len = stored[i++];
        if (i + len > stored.size()) return stored;
        std::u16string_view part(stored.data() + i, len);
        if (part.find(u'\\') != std::u16string_view::npos || part.find(u'\0') != std::u16string_view::npos)
            return stored;
        if (!out.empty()) out += u'\\';
        out += part;
        i += len;
    }
    return out;
}

std::u16string groupedNumber(uint64_t value) {
    std::u16string digits = kr::format(u"%llu", value);
    std::string sep;
    {
        std::lock_guard lock(localeMutex);
        sep = thousandsSeparator;
    }
    if (sep.empty()) return digits;
    std::u16string s16 = kr::fromOs(sep), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += s16;
        out += digits[i];
    }
    return out;
}

std::u16string timeText(pidtTime t) {
    const char16_t* text = pidtCTimeGet(&t);
    std::u16string s = text ? text : u"";
    while (!s.empty() && (s.back() == u'\n' || s.back() == u'\r')) s.pop_back();
    return s;
}

}  // namespace

// The display of one field value, as its class says.
std::u16string _gseaValueText(KRgseaFieldID id, const uint8_t* value, uint32_t size) {
    uint32_t cls = _gseaClassOf(id);
    switch (cls) {
    case gseaClassNTError: return ntErrorText(readValue<uint32_t>(value));
    case gseaClassPath: return pathText(readText(value, size));
    case gseaClassText: return readText(value, size);
    case gseaClassUINT64: return groupedNumber(readValue<uint64_t>(value));
    case gseaClassINT32: return kr::format(u"%d", readValue<int32_t>(value));
    case gseaClassUINT32: return kr::format(u"%u", readValue<uint32_t>(value));
    case gseaClassINT16: return kr::format(u"%d", readValue<int16_t>(value));
    case gseaClassUINT16: return kr::format(u"%u", readValue<uint16_t>(value));
    case gseaClassINT8: return kr::format(u"%d", readValue<int8_t>(value));
    case gseaClassUINT8: return kr::format(u"%u", readValue<uint8_t>(value));
    case gseaClassBOOLEAN: return value[0] ? u"TRUE" : u"FALSE";
    case gseaClassChar: return std::u16string(1, readValue<char16_t>(value));
    case gseaClassTime: return timeText(readValue<int32_t>(value));
    default: return kr::format(u"(%d unknown by __gseaInsertItem)", cls);
    }
}

std::shared_ptr<const kr::msg::Catalog> _gseaCatalog() {
    std::lock_guard lock(catalogMutex);
    return catalog;
}

void gseaErrorTextLoad() {
    auto loaded = kr::msg::load("KRMSG");
    if (!loaded) kr::debugOutput("WARNING: KRMSG.DLL not found\n");
    std::lock_guard lock(catalogMutex);
    catalog = loaded;
    catalogLoaded = loaded != nullptr;
}

void gseaErrorTextFree() {
    std::lock_guard lock(catalogMutex);
    catalog.reset();
    catalogLoaded = false;
}

std::u16string gseaErrorFormatStringGet(uint32_t code) {
    auto cat = _gseaCatalog();
    if (!cat) return u"Error [ErrorCode] cannot be translated, ([ModuleName]/[LineNumber])";
    std::u16string text;
    // The whole code: its message number alone does not say whose it is.
    if (!kr::msg::text(*cat, code & 0x3FFF, text))
        return kr::format(u"Undocumented error 0x%08X detected ([ModuleName]/[LineNumber])", code);
    if (text.size() > 512) text.resize(512);
    return text;
}

namespace {

std::u16string placeholder(std::u16string_view name, uint32_t occurrence, uint32_t code, __gseaInfo* b) {
    if (kr::u16iequal(name, u"ErrorCode")) return kr::format(u"%d", code & 0x3FFF);
    if (kr::u16iequal(name, u"KRError")) {
        void* first = gseaInfoFieldIDGet(b, TRUE, KRgseaKRError);
        if (!first || nestingDepth >= kMaxNesting) return u"?";
        ++nestingDepth;
        std::u16string nested = gseaErrorStringGet(readValue<uint32_t>(static_cast<uint8_t*>(first)), b);
        --nestingDepth;
        std::size_t at;
        while ((at = nested.find(u"[KRError]")) != std::u16string::npos) {
            pitBreakpointNT(__FILE__, __LINE__, pitBreakpointStackTrace);
            nested[at] = u'=';
            nested[at + 8] = u'=';
        }
        return nested;
    }
    KRgseaFieldID id = _gseaFieldByName(name);
    if (!id) return u"(unknown EAS name)";
    uint32_t seen = 0;
    for (uint32_t pos = 0;;) {
        _gseaField f = _gseaFieldAt(b, pos);
        if (f.state != _gseaField::Ok) return u"?";
        if (f.id == id && ++seen == occurrence)
            return _gseaValueText(f.id, b->AttachedBuffer + f.valuePos, f.valueSize);
        pos = f.valuePos + f.valueSize;
    }
}

}  // namespace

std::u16string gseaInfoFormat(std::u16string_view templ, uint32_t code, __gseaInfo* buffer) {
    __gseaInfo* b = _gseaBuffer(buffer);
    uint32_t cursor = b->CurrentPosition;
    b->AllowClear = FALSE;
    std::u16string out;
    for (std::size_t i = 0; i < templ.size(); ++i) {
        char16_t c = templ[i];
        if (c == u'\\' && i + 1 < templ.size() && templ[i + 1] == u'[') {
            out += u'[';
            ++i;
            continue;
        }
        if (c != u'[') {
            out += c;
            continue;
        }
        std::size_t close = templ.find(u']', i + 1);
        if (close == std::u16string_view::npos) {
            out += u"(invalid format)";
            continue;
        }
        std::u16string_view inside = templ.substr(i + 1, close - i - 1);
        std::size_t p = 0;
        while (p < inside.size() && (inside[p] == u' ' || inside[p] == u'\t')) ++p;
        std::size_t nameEnd = inside.find_first_of(u", \t", p);
        if (nameEnd == std::u16string_view::npos) nameEnd = inside.size();
        std::u16string_view name = inside.substr(p, nameEnd - p);
        p = nameEnd;
        while (p < inside.size() && (inside[p] == u',' || inside[p] == u' ' || inside[p] == u'\t')) ++p;
        uint32_t occurrence = kr::u16toul(inside.substr(p), 10);
        if (occurrence == 0) occurrence = 1;
        out += placeholder(name, occurrence, code, b);
        i = close;
    }
    b->CurrentPosition = cursor;
    b->AllowClear = TRUE;
    return out;
}

std::u16string gseaErrorStringGet(uint32_t code, __gseaInfo* buffer) {
    __gseaInfo* b = _gseaBuffer(buffer);
    b->AllowClear = FALSE;
    code &= kDisplayMask;
    std::u16string out = gseaInfoFormat(gseaErrorFormatStringGet(code), code, b);
    std::vector<void*> nested(gseaKRErrorLevelGet(b));
    if (!nested.empty()) gseaKRErrorPointers(b, nested.data());
    for (std::size_t k = nested.size(); k-- > 0;) {
        uint32_t cause = readValue<uint32_t>(static_cast<uint8_t*>(nested[k])) & kDisplayMask;
        std::u16string text = gseaInfoFormat(gseaErrorFormatStringGet(cause), cause, b);
        if (k == nested.size() - 1) {
            if (out == u"-") {
                out = text;
                continue;
            }
            if (text == out) continue;
        }
        out += u" : ";
        out += text;
    }
    b->AllowClear = TRUE;
    return out;
}

void gseaErrorStringPrint(const char16_t* prefix, uint32_t code, __gseaInfo* buffer, __piciScreenHandle screen) {
    __gseaInfo copy = *_gseaBuffer(buffer);
    std::u16string text = gseaErrorStringGet(code, &copy);
    if (prefix) piciPrintf(screen, u"%s: %s\n", prefix, text);
    else piciPrintf(screen, u"%s\n", text);
}

namespace {

std::once_flag filterOnce;
std::vector<uint32_t> filterList;

void filterRead() {
    char16_t text[121] = {};
    piiProfileStringGet(u"Error Attach", u"Filter", u"", text, 121);
    std::u16string_view rest(text);
    while (!rest.empty()) {
        std::size_t comma = rest.find(u',');
        std::u16string item(rest.substr(0, comma));
        if (!item.empty()) filterList.push_back(pisAToL(item.c_str()));
        if (comma == std::u16string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace

void gseaFilteredErrorStringPrint(const char16_t* prefix, uint32_t code, __gseaInfo* buffer,
                                  __piciScreenHandle screen) {
    std::call_once(filterOnce, filterRead);
    uint32_t number = code & 0xFFFF;
    for (uint32_t f : filterList)
        if (f == number) return;
    std::u16string p = kr::format(u"%s [%d]", prefix ? prefix : u"", number);
    gseaErrorStringPrint(p.c_str(), code, buffer, screen);
}

void gseaInfoDump(uint32_t code, __gseaInfo* buffer, __piciScreenHandle screen) {
    __gseaInfo copy = *_gseaBuffer(buffer);
    piciPrintf(screen, u"%s\n", gseaErrorStringGet(code, &copy));
}

namespace {

bool printable(char16_t c) { return c >= 0x20 && c != 0x7F; }

std::u16string fieldDump(KRgseaFieldID id, const uint8_t* v, uint32_t size) {
    switch (_gseaClassOf(id)) {
    case gseaClassNTError:
    case gseaClassUINT32: {
        auto x = readValue<uint32_t>(v);
        return kr::format(u"=%u (0x%x)\n", x, x);
    }
    case gseaClassUINT16: {
        auto x = readValue<uint16_t>(v);
        return kr::format(u"=%u (0x%x)\n", x, x);
    }
    case gseaClassUINT8: return kr::format(u"=%u (0x%x)\n", v[0], v[0]);
    case gseaClassINT32: {
        auto x = readValue<int32_t>(v);
        return kr::format(u"=%d (0x%x)\n", x, x);
    }
    case gseaClassINT16: {
        auto x = readValue<int16_t>(v);
        return kr::format(u"=%d (0x%x)\n", x, x);
    }
    case gseaClassINT8: {
        auto x = readValue<int8_t>(v);
        return kr::format(u"=%d (0x%x)\n", x, x);
    }
    case gseaClassText: {
        std::u16string out = u"=";
        for (char16_t c : readText(v, size)) out += printable(c) ? std::u16string(1, c) : kr::format(u"[0x%02x]", c);
        return out + u"\n";
    }
    case gseaClassPath: return kr::format(u"=%s\n", pathText(readText(v, size)));
    case gseaClassUINT64: return u"=(unable to display UINT64)\n";
    case gseaClassBOOLEAN: return kr::format(u"=%s (%d, 0x%x)\n", v[0] ? u"TRUE" : u"FALSE", v[0], v[0]);
    case gseaClassChar: {
        auto c = readValue<char16_t>(v);
        return printable(c) ? kr::format(u"=%c (0x%02x)\n", c, c) : kr::format(u"=[?] (0x%02x)\n", c);
    }
    case gseaClassTime: return kr::format(u"=%s\n", timeText(readValue<int32_t>(v)));
    default: return kr::format(u"=(unable to display unknown %d)\n", _gseaClassOf(id));
    }
}

}  // namespace

void gseaFileInfoDump(uint32_t code, __gseaInfo* buffer, FILE* stream) {
    if (!stream) return;
    __gseaInfo copy = *_gseaBuffer(buffer);
    std::u16string out = gseaErrorStringGet(code, &copy) + u"\n";
    for (uint32_t pos = 0;;) {
        _gseaField f = _gseaFieldAt(&copy, pos);
        if (f.state != _gseaField::Ok) break;
        const char16_t* name = _gseaFieldName(f.id);
        out += name ? kr::format(u"* EAS %s", name) : kr::format(u"* EAS %d", f.id & 0xFFFF);
        out += fieldDump(f.id, copy.AttachedBuffer + f.valuePos, f.valueSize);
        pos = f.valuePos + f.valueSize;
    }
    std::string bytes = kr::toOs(out);
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
}

// ---- the locale's digit grouping ----

void _gseaLocaleRead() {
    locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
    std::string sep;
    if (loc) {
        const char* s = nl_langinfo_l(THOUSEP, loc);
        if (s) sep.assign(s, strnlen(s, 8));
        freelocale(loc);
    }
    std::lock_guard lock(localeMutex);
    thousandsSeparator = sep;
}

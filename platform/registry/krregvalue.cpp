// Values of the registry: their checks, their byte layout and the
// expansion of environment variables; status texts.
#include <cstdlib>
#include <cstring>

#include "platform/registry/krregistry.h"
#include "platform/registry/krregtree.h"
#include "platform/text/krtext.h"

extern char** environ;

namespace kr::reg {

namespace {

// Each thread has its own text, so a failure in one thread never replaces the detail another is
// about to read.
thread_local std::string threadDetail;

struct TypeRow {
    Type type;
    const char* name;
};
// knownType, typeName and typeFromName all scan this table, so a new type needs a row here before
// validate or fromBytes accepts it. The names must stay lower case, because typeFromName folds
// only its input.
constexpr TypeRow kTypes[] = {
    {Type::None, "none"},     {Type::Sz, "sz"},       {Type::ExpandSz, "expand_sz"},
    {Type::Binary, "binary"}, {Type::Dword, "dword"}, {Type::MultiSz, "multi_sz"},
    {Type::Qword, "qword"},
};

bool knownType(Type type) {
    for (const auto& row : kTypes)
        if (row.type == type) return true;
    return false;
}

// Writes each UTF-16 unit low byte first, whatever the byte order of the host, then a two-byte
// zero terminator: "A" becomes 41 00 00 00.
void putUnits(std::vector<uint8_t>& out, std::u16string_view text) {
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}

bool hasNul(std::u16string_view text) { return text.find(u'\0') != std::u16string_view::npos; }

// Bytes of the value in its registry layout, without building it.
std::size_t layoutSize(const Value& v) {
    // These sizes must agree with what toBytes writes for the same type, since validate applies
    // the size limit to this figure alone.
    switch (v.type) {
    case Type::Dword: return 4;
    case Type::Qword: return 8;
    case Type::Sz:
    case Type::ExpandSz: return (v.text.size() + 1) * 2;
    case Type::MultiSz: {
        // Starts at 1 for the zero unit that closes the list; each text then adds its length and
        // its own terminator. The texts "a" and "bc" give 1 + 2 + 3 = 6 units, so 12 bytes; an
        // empty list takes 2.
        std::size_t units = 1;
        for (const auto& s : v.strings) units += s.size() + 1;
        return units * 2;
    }
    default: return v.bytes.size();
    }
}

// Tries the name exactly as written, then ignoring case, so among variables that differ only in
// case the exact one wins, and failing that the first match in environ order. A name with '=' or
// NUL is refused because no entry can carry it before its first '='. On false, value is untouched.
bool lookupEnvironment(std::u16string_view name, std::u16string& value) {
    if (name.empty() || name.find(u'=') != std::u16string_view::npos || hasNul(name)) return false;
    if (const char* exact = std::getenv(toOs(name).c_str())) {
        value = fromOs(exact);
        return true;
    }
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        if (u16iequal(fromOs(entry.substr(0, eq)), name)) {
            value = fromOs(entry.substr(eq + 1));
            return true;
        }
    }
    return false;
}

}  // namespace

namespace detail {

Status fail(Status status, std::string text) {
    threadDetail = std::move(text);
    return status;
}

void clearDetail() { threadDetail.clear(); }

}  // namespace detail

// The reference is to the calling thread's own string, which changes with that thread's next fail
// or clearDetail; copy it to keep the text.
const std::string& lastDetail() { return threadDetail; }

const char* statusText(Status status) {
    switch (status) {
    case Status::Ok: return "success";
    case Status::KeyNotFound: return "key not found";
    case Status::ValueNotFound: return "value not found";
    case Status::InvalidArgument: return "invalid argument";
    case Status::HasSubkeys: return "key has subkeys";
    case Status::Corrupt: return "corrupt registry file";
    case Status::IoError: return "input/output error";
    }
    return "unknown status";
}

const char* typeName(Type type) {
    for (const auto& row : kTypes)
        if (row.type == type) return row.name;
    return "unknown";
}

// Folds ASCII capitals in the given name only, so "DWORD" finds "dword". The length test comes
// first and keeps known[i] in range; type is written only on a match.
bool typeFromName(std::string_view name, Type& type) {
    for (const auto& row : kTypes) {
        std::string_view known(row.name);
        if (known.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            char c = name[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == known[i];
        }
        if (same) {
            type = row.type;
            return true;
        }
    }
    return false;
}

Value Value::dword(uint32_t v) { Value x; x.type = Type::Dword; x.number = v; return x; }
Value Value::qword(uint64_t v) { Value x; x.type = Type::Qword; x.number = v; return x; }
Value Value::sz(std::u16string_view v) { Value x; x.type = Type::Sz; x.text = v; return x; }
Value Value::expandSz(std::u16string_view v) { Value x; x.type = Type::ExpandSz; x.text = v; return x; }
Value Value::multiSz(std::vector<std::u16string> v) {
    Value x;
    x.type = Type::MultiSz;
    x.strings = std::move(v);
    return x;
}
Value Value::binary(std::vector<uint8_t> v) { Value x; x.type = Type::Binary; x.bytes = std::move(v); return x; }
Value Value::none(std::vector<uint8_t> v) { Value x; x.type = Type::None; x.bytes = std::move(v); return x; }

// Compares only the field that the type uses, so leftovers in the other fields do not matter. Sz
// and ExpandSz with equal text still differ.
bool Value::operator==(const Value& o) const {
    if (type != o.type) return false;
    switch (type) {
    case Type::Dword:
    case Type::Qword: return number == o.number;
    case Type::Sz:
    case Type::ExpandSz: return text == o.text;
    case Type::MultiSz: return strings == o.strings;
    default: return bytes == o.bytes;
    }
}

Status validate(const Value& v) {
    using detail::fail;
    if (!knownType(v.type))
        return fail(Status::InvalidArgument, "unknown value type " + std::to_string(static_cast<uint32_t>(v.type)));
    // The number field can hold more than 32 bits, but toBytes writes just four bytes of a dword:
    // 0x100000001 would be stored as 1.
    if (v.type == Type::Dword && v.number > 0xFFFFFFFFu)
        return fail(Status::InvalidArgument, "dword value above 32 bits");
    // fromBytes cuts text at its first NUL, so whatever follows one would be lost on reading back.
    if ((v.type == Type::Sz || v.type == Type::ExpandSz) && hasNul(v.text))
        return fail(Status::InvalidArgument, "text value with a NUL character");
    if (v.type == Type::MultiSz) {
        for (const auto& s : v.strings) {
            // An empty text would be written as a lone zero unit, which fromBytes takes for the
            // end of the list: "a", "", "b" would come back as just "a".
            if (s.empty()) return fail(Status::InvalidArgument, "empty text in a multi-string value");
            if (hasNul(s)) return fail(Status::InvalidArgument, "multi-string text with a NUL character");
        }
    }
    if (layoutSize(v) > kMaxValueBytes)
        return fail(Status::InvalidArgument, "value data above " + std::to_string(kMaxValueBytes) + " bytes");
    return Status::Ok;
}

// Checks nothing itself, so a value that validate refuses may not read back as the same value.
std::vector<uint8_t> toBytes(const Value& v) {
    std::vector<uint8_t> out;
    switch (v.type) {
    case Type::Dword:
    case Type::Qword: {
        int n = v.type == Type::Dword ? 4 : 8;
        // Low byte first: the dword 0x12345678 gives 78 56 34 12.
        for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v.number >> (8 * i)));
        break;
    }
    case Type::Sz:
    case Type::ExpandSz: putUnits(out, v.text); break;
    case Type::MultiSz:
        for (const auto& s : v.strings) putUnits(out, s);
        // The unit that closes the list; an empty list consists of it alone.
        out.push_back(0);
        out.push_back(0);
        break;
    default: out = v.bytes; break;
    }
    return out;
}

// Builds the value aside and assigns out only at the end, so a failed call leaves the caller's
// value as it was. Terminators are optional in text data, but an odd byte count or a wrong number
// size is refused.
Status fromBytes(Type type, std::span<const uint8_t> data, Value& out) {
    using detail::fail;
    if (!knownType(type))
        return fail(Status::InvalidArgument, "unknown value type " + std::to_string(static_cast<uint32_t>(type)));
    if (data.size() > kMaxValueBytes)
        return fail(Status::InvalidArgument, "value data above " + std::to_string(kMaxValueBytes) + " bytes");
    Value v;
    v.type = type;
    switch (type) {
    case Type::Dword:
    case Type::Qword: {
        std::size_t n = type == Type::Dword ? 4 : 8;
        if (data.size() != n)
            return fail(Status::InvalidArgument, std::string(typeName(type)) + " data of " +
                                                     std::to_string(data.size()) + " bytes");
        // The cast must come before the shift: a byte promoted to int could not be shifted by the
        // 32 to 56 bits that the upper half of a qword needs.
        for (std::size_t i = 0; i < n; ++i) v.number |= static_cast<uint64_t>(data[i]) << (8 * i);
        break;
    }
    case Type::Sz:
    case Type::ExpandSz:
    case Type::MultiSz: {
        if (data.size() % 2 != 0) return fail(Status::InvalidArgument, "text data of an odd byte count");
        std::u16string units(data.size() / 2, u'\0');
        for (std::size_t i = 0; i < units.size(); ++i)
            units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        if (type != Type::MultiSz) {
            // Without a NUL, find gives npos and substr keeps the whole text.
            v.text = units.substr(0, units.find(u'\0'));
            break;
        }
        std::size_t at = 0;
        // For the units a 0 b c 0 0, at goes 0, 2, 5: "a" ends at 1, "bc" ends at 4, and the zero
        // found at 5 itself stops the loop. A last text without a terminator runs to the end of
        // the data.
        while (at < units.size()) {
            std::size_t end = units.find(u'\0', at);
            if (end == at) break;  // the empty text closes the list
            if (end == std::u16string::npos) end = units.size();
            v.strings.push_back(units.substr(at, end - at));
            at = end + 1;
        }
        break;
    }
    default: v.bytes.assign(data.begin(), data.end()); break;
    }
    out = std::move(v);
    return Status::Ok;
}

// Replaces each %name% that is set and keeps unknown ones as written. In "100%%PATH%" the pair at
// 3 and 4 encloses an empty name, so one '%' is copied and the scan resumes at 4, where %PATH% is
// found and expanded.
std::u16string expandEnvironment(std::u16string_view text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != u'%') {
            out += text[i++];
            continue;
        }
        std::size_t close = text.find(u'%', i + 1);
        if (close == std::u16string_view::npos) {
            // A '%' without a partner is ordinary text, so the rest is copied as it stands.
            out += text.substr(i);
            break;
        }
        std::u16string value;
        if (lookupEnvironment(text.substr(i + 1, close - i - 1), value)) {
            // The inserted value is not scanned again, so a '%' inside it stays literal and
            // variables that name each other cannot loop.
            out += value;
            i = close + 1;
        } else {
            // The closing '%' may open the next name.
            out += text.substr(i, close - i);
            i = close;
        }
    }
    return out;
}

}  // namespace kr::reg

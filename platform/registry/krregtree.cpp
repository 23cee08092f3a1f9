// The key tree in memory and its text form (see krregistry.h for the
// format). The parser trusts nothing: every line, name, number and value
// is checked, and the first fault ends the parse with its line number.
#include <algorithm>
#include <charconv>

#include "platform/registry/krregtree.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace kr::reg::detail {

namespace {

// The first line pairs this magic with kVersion as "KRREG 1". serialize writes it and parse
// demands exactly that text, so changing either constant makes existing files unreadable.
constexpr std::string_view kMagic = "KRREG";
constexpr unsigned kVersion = 1;
constexpr char kHex[] = "0123456789abcdef";

bool isHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
// The range spans 256 units, one for each possible byte value.
bool isPrivateEscape(char16_t c) { return c >= kEscapeBase && c <= kEscapeBase + 0xFF; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads exactly four hex digits at `at` as one UTF-16 unit.
bool hexUnit(std::string_view s, std::size_t at, char16_t& unit) {
    // The length check comes first so that a short tail such as "12" at the end of a line fails
    // instead of being read past its end.
    if (at + 4 > s.size()) return false;
    unsigned v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        int d = hexDigit(s[at + i]);
        if (d < 0) return false;
        // Each digit shifts the earlier ones up by four bits: "00e9" gives 0, 0, 14, then 14 * 16
        // + 9 = 233.
        v = v * 16 + static_cast<unsigned>(d);
    }
    unit = static_cast<char16_t>(v);
    return true;
}

// Appends text as UTF-8, except the units `escape` rewrites. Units that
// UTF-8 cannot carry back unchanged (unpaired surrogates, the private
// escape range of fromOs) are always offered to `escape`.
template <class Escape>
void appendText(std::string& out, std::u16string_view s, Escape escape) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A proper surrogate pair stays inside the run. It has to be converted whole, since
        // neither half means anything in UTF-8 by itself, so escape never sees it.
        if (isHigh(s[i]) && i + 1 < s.size() && isLow(s[i + 1])) {
            ++i;
            continue;
        }
        std::string_view esc = escape(s[i]);
        if (esc.empty()) continue;
        out += toOs(s.substr(run, i - run));
        // The view may point into a buffer the callback reuses, so it is copied out before the
        // next call.
        out += esc;
        run = i + 1;
    }
    out += toOs(s.substr(run));
}

bool mustEscape(char16_t c) {
    // The surrogate tests match unpaired halves here, because appendText skips complete pairs
    // before asking.
    return c < 0x20 || c == 0x7F || isHigh(c) || isLow(c) || isPrivateEscape(c);
}

void appendQuoted(std::string& out, std::u16string_view s) {
    // Lives outside the lambda because the returned view refers to it; a string local to the
    // lambda would be gone before appendText copied it.
    std::string buf;
    out += '"';
    appendText(out, s, [&buf](char16_t c) -> std::string_view {
        switch (c) {
        case u'\\': return "\\\\";
        case u'"': return "\\\"";
        case u'\n': return "\\n";
        case u'\r': return "\\r";
        case u'\t': return "\\t";
        default: break;
        }
        if (!mustEscape(c)) return {};
        buf = format8("\\u%04x", static_cast<uint32_t>(c));
        return buf;
    });
    out += '"';
}

// Escapes with '%' rather than a backslash, which separates keys in a path. '%' itself has to be
// escaped too and comes out as %0025; otherwise parseKeyName would take it for the start of an
// escape.
void appendKeyName(std::string& out, std::u16string_view s) {
    std::string buf;
    appendText(out, s, [&buf](char16_t c) -> std::string_view {
        if (c != u'%' && !mustEscape(c)) return {};
        buf = format8("%%%04X", static_cast<uint32_t>(c));
        return buf;
    });
}

// Turns raw UTF-8 of the file into text; bytes that are not UTF-8 (and
// characters the writer would have escaped) are refused.
bool decodeRun(std::string_view bytes, std::u16string& out) {
    // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character would be
    // negative there and look like control characters.
    for (char b : bytes)
        if (static_cast<unsigned char>(b) < 0x20 && b != '\t') return false;
    std::u16string text = fromOs(bytes);
    // fromOs marks bytes it cannot decode with units of the private escape range, so finding one
    // in the result means bad input.
    if (std::any_of(text.begin(), text.end(), isPrivateEscape)) return false;
    out += text;
    return true;
}

// A quoted text starting at `at` (the opening quote); `at` ends after
// the closing quote.
bool parseQuoted(std::string_view line, std::size_t& at, std::u16string& out, std::string& why) {
    out.clear();
    if (at >= line.size() || line[at] != '"') {
        why = "expected a quoted text";
        return false;
    }
    // From here run marks the first byte not yet decoded. Plain bytes are passed over and decoded
    // together once a quote or backslash ends the run.
    std::size_t run = ++at;
    while (at < line.size()) {
        char c = line[at];
        if (c != '"' && c != '\\') {
            ++at;
            continue;
        }
        if (!decodeRun(line.substr(run, at - run), out)) {
            why = "text that is not UTF-8 or holds a raw control character";
            return false;
        }
        if (c == '"') {
            ++at;
            return true;
        }
        // A backslash as the last character has nothing to escape, so it is reported as a missing
        // closing quote.
        if (at + 1 >= line.size()) break;
        char e = line[at + 1];
        at += 2;
        switch (e) {
        case '\\': out += u'\\'; break;
        case '"': out += u'"'; break;
        case 'n': out += u'\n'; break;
        case 'r': out += u'\r'; break;
        case 't': out += u'\t'; break;
        case 'u': {
            char16_t unit;
            if (!hexUnit(line, at, unit)) {
                why = "\\u not followed by four hex digits";
                return false;
            }
            // Units are appended one by one without checking surrogates, which is how an unpaired
            // half written by appendQuoted returns unchanged.
            out += unit;
            at += 4;
            break;
        }
        default: why = std::string("unknown escape \\") + e; return false;
        }
        run = at;
    }
    why = "quoted text without its closing quote";
    return false;
}

// Decodes one path component, which the caller has already cut at the backslashes. On failure out
// may hold part of the name.
bool parseKeyName(std::string_view s, std::u16string& out, std::string& why) {
    out.clear();
    std::size_t run = 0;
    for (std::size_t at = 0; at < s.size();) {
        if (s[at] != '%') {
            ++at;
            continue;
        }
        char16_t unit;
        if (!decodeRun(s.substr(run, at - run), out) || !hexUnit(s, at + 1, unit)) {
            why = "bad key name (raw control character, not UTF-8, or '%' without four hex digits)";
            return false;
        }
        out += unit;
        // Skips the '%' and its four digits.
        at += 5;
        run = at;
    }
    if (!decodeRun(s.substr(run), out)) {
        why = "key name that is not UTF-8 or holds a raw control character";
        return false;
    }
    // Checked after decoding so that escapes cannot bring in what a name must not hold: %005C
    // decodes to a backslash and %0000 to a NUL, and both are refused here.
    if (!validKeyName(out)) {
        why = "invalid key name";
        return false;
    }
    return true;
}

bool parseHexNumber(std::string_view s, std::size_t maxDigits, uint64_t& v) {
    // The prefix is checked by hand because from_chars does not accept "0x" in base 16. The digit
    // limit also bounds the value: 8 digits fit in 32 bits, 16 in 64.
    if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X') || s.size() - 2 > maxDigits) return false;
    auto r = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
    // Comparing the end pointer refuses trailing characters, as in "0x12zz".
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parseHexBytes(std::string_view s, std::vector<uint8_t>& out) {
    // Two digits make one byte, so an odd count cannot be valid. Empty data passes and gives no
    // bytes.
    if (s.size() % 2 != 0) return false;
    out.clear();
    out.reserve(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); i += 2) {
        int h = hexDigit(s[i]), l = hexDigit(s[i + 1]);
        if (h < 0 || l < 0) return false;
        out.push_back(static_cast<uint8_t>(h * 16 + l));
    }
    return true;
}

// `"name"=type:data` or `@=type:data`.
bool parseValueLine(std::string_view line, NamedValue& nv, std::string& why) {
    std::size_t at = 0;
    nv.name.clear();
    if (line[0] == '@') {
        at = 1;
    } else if (!parseQuoted(line, at, nv.name, why)) {
        return false;
    }
    if (!validValueName(nv.name)) {
        why = "invalid value name";
        return false;
    }
    if (at >= line.size() || line[at] != '=') {
        why = "expected '=' after the value name";
        return false;
    }
    // The search starts behind the '=', so a ':' inside the quoted name is not taken for the one
    // after the type.
    std::size_t colon = line.find(':', ++at);
    Value& v = nv.value;
    if (colon == std::string_view::npos || !typeFromName(line.substr(at, colon - at), v.type)) {
        why = "unknown value type";
        return false;
    }
    std::string_view data = line.substr(colon + 1);
    bool ok = true;
    switch (v.type) {
    case Type::Dword: ok = parseHexNumber(data, 8, v.number); break;
    case Type::Qword: ok = parseHexNumber(data, 16, v.number); break;
    case Type::Sz:
    case Type::ExpandSz: {
        std::size_t p = 0;
        if (!parseQuoted(data, p, v.text, why)) return false;
        // Anything left behind the closing quote makes the data malformed.
        ok = p == data.size();
        break;
    }
    case Type::MultiSz: {
        std::size_t p = 0;
        // Empty data means an empty list. From the second string on a comma must come first, so
        // "a","b" gives two strings, while a trailing comma fails in parseQuoted, which finds no
        // opening quote.
        while (ok && p < data.size()) {
            if (!v.strings.empty()) {
                ok = data[p] == ',';
                ++p;
            }
            std::u16string s;
            if (ok && !parseQuoted(data, p, s, why)) return false;
            v.strings.push_back(std::move(s));
        }
        break;
    }
    default: ok = parseHexBytes(data, v.bytes); break;
    }
    if (!ok) {
        why = std::string("malformed ") + typeName(v.type) + " data";
        return false;
    }
    if (validate(v) != Status::Ok) {
        why = lastDetail();
        return false;
    }
    return true;
}

// Takes what follows "end ": "3 5" gives 3 keys and 5 values. Both numbers must fill their side of
// the space exactly, so extra blanks are refused.
bool parseEndLine(std::string_view s, uint64_t& keys, uint64_t& values) {
    std::size_t space = s.find(' ');
    if (space == std::string_view::npos) return false;
    auto a = std::from_chars(s.data(), s.data() + space, keys);
    auto b = std::from_chars(s.data() + space + 1, s.data() + s.size(), values);
    return a.ec == std::errc() && a.ptr == s.data() + space && b.ec == std::errc() &&
           b.ptr == s.data() + s.size();
}

void appendValueLine(std::string& out, const NamedValue& nv) {
    // The unnamed value is written as '@', which parseValueLine reads back as an empty name.
    if (nv.name.empty()) out += '@';
    else appendQuoted(out, nv.name);
    const Value& v = nv.value;
    out += '=';
    out += typeName(v.type);
    out += ':';
    switch (v.type) {
    case Type::Dword: out += format8("0x%08x", static_cast<uint32_t>(v.number)); break;
    case Type::Qword: out += format8("0x%016llx", v.number); break;
    case Type::Sz:
    case Type::ExpandSz: appendQuoted(out, v.text); break;
    case Type::MultiSz:
        for (std::size_t i = 0; i < v.strings.size(); ++i) {
            if (i) out += ',';
            appendQuoted(out, v.strings[i]);
        }
        break;
    default:
        for (uint8_t b : v.bytes) {
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
        break;
    }
}

// Writes a key before its subkeys, the order parse depends on to find each parent. path is one
// buffer shared by the whole recursion and holds names already escaped; each call hands it back as
// it was.
void serializeKey(const Node& node, std::string& path, std::string& out, uint64_t& keys,
                  uint64_t& values) {
    out += '[';
    out += path;
    out += "]\n";
    ++keys;
    for (const auto& nv : node.values) {
        ++values;
        appendValueLine(out, nv);
        out += '\n';
    }
    // The blank line is for readers; parse skips it.
    out += '\n';
    for (const auto& sub : node.subkeys) {
        std::size_t mark = path.size();
        // The root has an empty path and is written as "[]", so its direct subkeys get no leading
        // backslash.
        if (!path.empty()) path += '\\';
        appendKeyName(path, sub->name);
        serializeKey(*sub, path, out, keys, values);
        path.resize(mark);
    }
}

}  // namespace

// ---- the tree ----------------------------------------------------------

namespace {
// Orders subkeys by name without regard to case. The binary searches below need that order, so a
// node's name must not be changed in place in a way that alters it.
auto childLess = [](const std::unique_ptr<Node>& n, std::u16string_view name) {
    return u16icmp(n->name, name) < 0;
};
}  // namespace

Node* Node::child(std::u16string_view name) const {
    auto it = std::lower_bound(subkeys.begin(), subkeys.end(), name, childLess);
    return it != subkeys.end() && u16iequal((*it)->name, name) ? it->get() : nullptr;
}

// Returns the existing subkey if the name matches apart from case, keeping its first spelling. A
// new one goes in at the position lower_bound found, which keeps the list sorted. Nodes are held
// by pointer, so their addresses survive later insertions.
Node& Node::addChild(std::u16string_view name, bool* created) {
    auto it = std::lower_bound(subkeys.begin(), subkeys.end(), name, childLess);
    bool found = it != subkeys.end() && u16iequal((*it)->name, name);
    if (created) *created = !found;
    if (found) return **it;
    auto node = std::make_unique<Node>();
    node->name = name;
    return **subkeys.insert(it, std::move(node));
}

// Destroys the whole subtree along with the key, so pointers into it become invalid.
bool Node::removeChild(std::u16string_view name) {
    auto it = std::lower_bound(subkeys.begin(), subkeys.end(), name, childLess);
    if (it == subkeys.end() || !u16iequal((*it)->name, name)) return false;
    subkeys.erase(it);
    return true;
}

// Values are kept in the order they were added, not sorted, hence the linear search.
NamedValue* Node::value(std::u16string_view name) {
    for (auto& nv : values)
        if (u16iequal(nv.name, name)) return &nv;
    return nullptr;
}

// Counts this node too: a key without subkeys has height 1.
std::size_t Node::height() const {
    std::size_t below = 0;
    for (const auto& sub : subkeys) below = std::max(below, sub->height());
    return below + 1;
}

bool validKeyName(std::u16string_view name) {
    return !name.empty() && name.size() <= kMaxKeyName && name.find(u'\\') == std::u16string_view::npos &&
           name.find(u'\0') == std::u16string_view::npos;
}

// Unlike a key name, a value name may be empty and may contain backslashes.
bool validValueName(std::u16string_view name) {
    return name.size() <= kMaxValueName && name.find(u'\0') == std::u16string_view::npos;
}

// The views in names point into path, which must outlive them. An empty path means the root and
// gives no names. A leading, trailing or doubled backslash yields an empty name and is refused.
// After a failure names may hold the components read so far.
Status splitPath(std::u16string_view path, std::vector<std::u16string_view>& names) {
    names.clear();
    if (path.empty()) return Status::Ok;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find(u'\\', start);
        std::u16string_view name = path.substr(start, end == std::u16string_view::npos ? end : end - start);
        if (!validKeyName(name))
            return fail(Status::InvalidArgument,
                        "invalid key name in path \"" + toOs(path) + "\" (empty, longer than " +
                            std::to_string(kMaxKeyName) + " characters, or with a NUL)");
        names.push_back(name);
        if (names.size() > kMaxDepth)
            return fail(Status::InvalidArgument, "key path deeper than " + std::to_string(kMaxDepth) + " keys");
        if (end == std::u16string_view::npos) return Status::Ok;
        start = end + 1;
    }
}

// ---- text form ---------------------------------------------------------

std::string formatValueLine(const NamedValue& value) {
    std::string out;
    appendValueLine(out, value);
    return out;
}

std::string formatKeyName(std::u16string_view name) {
    std::string out;
    appendKeyName(out, name);
    return out;
}

std::string serialize(const Node& root) {
    std::string out = format8("%s %u\n\n", kMagic, kVersion);
    std::string path;
    uint64_t keys = 0, values = 0;
    serializeKey(root, path, out, keys, values);
    // The counts let parse notice missing keys or values; the root is counted, so an empty tree
    // ends with "end 1 0".
    out += format8("end %llu %llu\n", keys, values);
    return out;
}

// Rebuilds root from scratch. On failure it is left with whatever was read before the fault, so
// callers should use it only after Ok.
Status parse(std::string_view text, Node& root, std::string& why) {
    root = Node{};
    std::size_t pos = 0;
    uint64_t lineNo = 0, keys = 0, values = 0;
    bool sawRoot = false, sawEnd = false;
    Node* current = nullptr;
    auto bad = [&](const std::string& what) {
        // what may be why itself, as in bad(why). That works because the new text is built
        // completely before it is assigned.
        why = "line " + std::to_string(lineNo) + ": " + what;
        return Status::Corrupt;
    };
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        ++lineNo;
        // Even the last line needs its newline, so a file cut in the middle of a line is noticed.
        if (nl == std::string_view::npos) return bad("truncated (last line without its end)");
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        // Accepts files whose lines end in CR LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (lineNo == 1) {
            // This runs before blank lines and comments are skipped, so the header must be the
            // very first line. Passing it also proves the line is long enough for the substr calls
            // that follow.
            if (line.substr(0, kMagic.size() + 1) != std::string(kMagic) + " ") return bad("not a registry file");
            if (line.substr(kMagic.size() + 1) != std::to_string(kVersion))
                return bad("unsupported format version \"" + std::string(line.substr(kMagic.size() + 1)) + "\"");
            continue;
        }
        if (line.empty() || line[0] == ';') continue;
        // Blank lines and comments were skipped above, so they may still follow the end line.
        if (sawEnd) return bad("text after the end line");
        if (line.substr(0, 4) == "end ") {
            uint64_t k = 0, v = 0;
            if (!parseEndLine(line.substr(4), k, v)) return bad("malformed end line");
            if (k != keys || v != values)
                return bad("end line counts " + std::to_string(k) + " keys and " + std::to_string(v) +
                           " values, the file holds " + std::to_string(keys) + " and " + std::to_string(values));
            sawEnd = true;
            continue;
        }
        if (line[0] == '[') {
            if (line.size() < 2 || line.back() != ']') return bad("section header without its closing ']'");
            std::string_view inner = line.substr(1, line.size() - 2);
            if (inner.empty()) {
                if (sawRoot) return bad("root key listed twice");
                sawRoot = true;
                current = &root;
                ++keys;
                continue;
            }
            if (!sawRoot) return bad("a key before the root key");
            Node* parent = &root;
            std::size_t depth = 0;
            // Walks down from the root. In [a\b], "a" must already exist and becomes the parent,
            // then "b" is added under it. The root does not count towards depth.
            for (std::size_t start = 0;;) {
                std::size_t end = inner.find('\\', start);
                std::u16string name;
                if (!parseKeyName(inner.substr(start, end == std::string_view::npos ? end : end - start), name, why))
                    return bad(why);
                if (++depth > kMaxDepth) return bad("key deeper than " + std::to_string(kMaxDepth) + " keys");
                if (end == std::string_view::npos) {
                    bool created = false;
                    current = &parent->addChild(name, &created);
                    // addChild ignores case, so sections that differ only in case also count as
                    // duplicates.
                    if (!created) return bad("key listed twice");
                    break;
                }
                parent = parent->child(name);
                if (!parent) return bad("a key before its parent key");
                start = end + 1;
            }
            ++keys;
            continue;
        }
        if (line[0] == '@' || line[0] == '"') {
            if (!current) return bad("a value before the first key");
            // A new object for each line, so strings from an earlier value cannot carry over.
            NamedValue nv;
            if (!parseValueLine(line, nv, why)) return bad(why);
            if (current->value(nv.name)) return bad("value listed twice in its key");
            current->values.push_back(std::move(nv));
            ++values;
            continue;
        }
        return bad("unrecognised line");
    }
    if (lineNo == 0) return bad("empty file");
    if (!sawEnd) return bad("truncated (no end line)");
    // Still needed after the count check: a file with just a header and "end 0 0" has matching
    // counts but no root.
    if (!sawRoot) return bad("no root key");
    return Status::Ok;
}

}  // namespace kr::reg::detail

/*
 * Turns a text file into a read-only lookup table and answers queries on it. load() checks the
 * name, walks the folders of searchPath() and gives the first file that readFile() accepts to
 * parse(), which cuts the content into lines for parseLine(). That function splits a line with
 * token(), number() and unescape() and either adds one whole entry or leaves the catalog
 * unchanged. Callers get a shared pointer to const, and the query functions copy entries out of
 * it.
 */
#include "platform/msgtext/krmsgtext.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>

#include "platform/root/krroot.h"
#include "platform/text/krtext.h"

namespace kr::msg {

// Incomplete in the header, so callers reach the entries only through the functions declared
// there. The maps are separate, so one id may have both a text and a data entry.
class Catalog {
public:
    std::map<uint32_t, std::u16string> texts;
    std::map<uint32_t, std::vector<uint32_t>> data;
};

namespace {

constexpr std::size_t kMaxTextUnits = 512;
constexpr std::size_t kMaxWords = 64;
constexpr std::size_t kMaxLineBytes = 4096;
constexpr std::size_t kMaxFileBytes = 4u << 20;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The next blank-separated token of `s`, removed from it.
std::string_view token(std::string_view& s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && !isBlank(s[n])) ++n;
    std::string_view t = s.substr(0, n);
    s.remove_prefix(n);
    return t;
}

// Takes digits only, no sign. At most 10 digits may remain after a 0x prefix, so the 64-bit sum
// cannot overflow before the range check: 4294967295 passes, 4294967296 is refused. A bare "0x"
// stays in base 10 and fails at the 'x'.
std::optional<uint32_t> number(std::string_view t) {
    int base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
    }
    if (t.empty() || t.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (char c : t) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    if (value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        switch (s[i + 1]) {
            case 'n': out += '\n'; ++i; break;
            case 'r': out += '\r'; ++i; break;
            case 't': out += '\t'; ++i; break;
            case '\\': out += '\\'; ++i; break;
            // The next character is not consumed here; the loop copies it in its own turn, so "\["
            // yields both characters.
            default: out += '\\'; break;
        }
    }
    return out;
}

// One line into the catalog; false when it is malformed or a duplicate.
bool parseLine(Catalog& catalog, std::string_view line) {
    if (line.size() > kMaxLineBytes || line.find('\0') != std::string_view::npos) return false;
    std::string_view rest = line;
    std::string_view keyword = token(rest);
    if (keyword.empty() || keyword.front() == '#') return true;
    auto id = number(token(rest));
    if (!id) return false;
    if (keyword == "text") {
        while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
        while (!rest.empty() && isBlank(rest.back())) rest.remove_suffix(1);
        // Blanks are trimmed before the escapes are resolved, so a "\t" written at the end of a
        // line survives. The limit counts converted UTF-16 units, not file bytes.
        std::u16string text = fromOs(unescape(rest));
        if (text.size() > kMaxTextUnits) return false;
        // emplace() leaves an existing entry alone and reports false, so the first of two equal
        // ids wins.
        return catalog.texts.emplace(*id, std::move(text)).second;
    }
    if (keyword == "data") {
        std::vector<uint32_t> words;
        for (std::string_view t = token(rest); !t.empty(); t = token(rest)) {
            auto w = number(t);
            // Tested before the push: 64 words fit, and a 65th rejects the whole line instead of
            // shortening it.
            if (!w || words.size() == kMaxWords) return false;
            words.push_back(*w);
        }
        if (words.empty()) return false;
        return catalog.data.emplace(*id, std::move(words)).second;
    }
    return false;
}

bool readFile(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // open() with O_RDONLY succeeds on a folder too, so the file type has to be checked here.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxFileBytes;
    char chunk[16384];
    while (ok) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        out.append(chunk, static_cast<std::size_t>(n));
        // Counted again while reading, because the file can grow after fstat().
        ok = out.size() <= kMaxFileBytes;
    }
    ::close(fd);
    return ok;
}

// Where this library was loaded from.
std::string ownFolder() {
    Dl_info info{};
    // Passing the address of a function of this module makes dladdr() name the file that contains
    // it.
    if (!::dladdr(reinterpret_cast<void*>(&ownFolder), &info) || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool validName(std::string_view name) {
    // The explicit length 2 keeps the NUL in the set; without it the view would end after the
    // slash.
    return !name.empty() && name.size() <= 200 && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

std::shared_ptr<const Catalog> parse(std::string_view content, std::vector<uint32_t>* skipped) {
    auto catalog = std::make_shared<Catalog>();
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    uint32_t number = 0;
    while (!content.empty()) {
        ++number;
        std::size_t nl = content.find('\n');
        std::string_view line = content.substr(0, nl);
        // A line break at the very end leaves nothing behind it, so no extra empty line is
        // counted.
        content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!parseLine(*catalog, line) && skipped) skipped->push_back(number);
    }
    return catalog;
}

std::vector<std::string> searchPath() {
    std::vector<std::string> folders;
    if (const char* env = std::getenv("KR_MSG_PATH")) {
        std::string_view list = env;
        while (!list.empty()) {
            std::size_t colon = list.find(':');
            std::string_view folder = list.substr(0, colon);
            // Empty items, as in ":/a", are dropped and do not stand for the current folder.
            if (!folder.empty()) folders.emplace_back(folder);
            list.remove_prefix(colon == std::string_view::npos ? list.size() : colon + 1);
        }
    }
    if (std::string own = ownFolder(); !own.empty()) folders.push_back(own);
    folders.push_back(rootSubToRead("etc"));
    return folders;
}

std::shared_ptr<const Catalog> load(std::string_view name) {
    if (!validName(name)) return nullptr;
    for (const auto& folder : searchPath()) {
        // Fresh for each folder, since a failed readFile() may leave part of a file in it.
        std::string content;
        if (readFile(folder + "/" + std::string(name) + ".txt", content)) return parse(content);
    }
    return nullptr;
}

bool text(const Catalog& catalog, uint32_t id, std::u16string& out) {
    auto it = catalog.texts.find(id);
    if (it == catalog.texts.end()) return false;
    // `out` is written only on a hit; after a miss it keeps its former value.
    out = it->second;
    return true;
}

bool data(const Catalog& catalog, uint32_t id, std::vector<uint32_t>& words) {
    auto it = catalog.data.find(id);
    if (it == catalog.data.end()) return false;
    words = it->second;
    return true;
}

std::vector<uint32_t> textIds(const Catalog& catalog) {
    // std::map iterates in key order, so the ids come out ascending without a sort.
    std::vector<uint32_t> ids;
    for (const auto& [id, text] : catalog.texts) ids.push_back(id);
    return ids;
}

std::vector<uint32_t> dataIds(const Catalog& catalog) {
    std::vector<uint32_t> ids;
    for (const auto& [id, words] : catalog.data) ids.push_back(id);
    return ids;
}

}  // namespace kr::msg

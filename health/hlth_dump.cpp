// The level-0 listings of the report: file versions of the programs'
// folder, registry keys and the product's event-log entries.
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <vector>

#include "health/krhlth.h"
#include "platform/elfnote/krelfnote.h"
#include "platform/eventlog/kreventlog.h"
#include "platform/fs/krfs.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"

namespace {

// Writes three sections of a report to an open stream: a registry subtree, the newest event-log
// entries of the product and the version records of the binaries in the programs' folder. The
// registry listing is queued as messages, then printed and freed, while the other two write their
// lines directly. The log is read backwards, and each raw line goes through tab splitting, time
// parsing and unescaping before it is filtered by source.
void put(FILE* out, std::u16string_view text) { std::fputs(kr::toOs(text).c_str(), out); }

// Designed limit of a dumped value's data.
constexpr std::size_t kValueMax = 520;

// Goes depth first: subkeys are queued before the key's own values, so this key's header is still
// the message to drop when no value follows it. A key whose subkeys cannot be listed is left out
// together with its values.
void dumpKey(const kr::reg::Hive& hive, const std::u16string& key, int depth) {
    if (depth > 64) return;
    std::vector<std::u16string> subkeys;
    if (hive.subkeys(key, subkeys) != kr::reg::Status::Ok) return;
    for (const auto& sub : subkeys) dumpKey(hive, key + u"\\" + sub, depth + 1);
    std::vector<kr::reg::NamedValue> values;
    if (hive.values(key, values) != kr::reg::Status::Ok) return;
    khMessageAdd(u"\n\tValues for key: %s\n", key);
    int printed = 0;
    for (const auto& nv : values) {
        // The limit applies to the value's byte form, so 521 bytes are skipped and do not count as
        // printed.
        if (kr::reg::toBytes(nv.value).size() > kValueMax) continue;
        const auto& v = nv.value;
        switch (v.type) {
        case kr::reg::Type::Sz:
        case kr::reg::Type::ExpandSz: khMessageAdd(u"\t\t%s:\t%s\n", nv.name, v.text); break;
        case kr::reg::Type::Dword:
            // The leading 0x0 is fixed text before unpadded hex digits: 255 is shown as 0x0ff
            // (255).
            khMessageAdd(u"\t\t%s:\t0x0%s (%s)\n", nv.name, kr::format(u"%x", static_cast<uint32_t>(v.number)),
                         kr::format(u"%u", static_cast<uint32_t>(v.number)));
            break;
        case kr::reg::Type::MultiSz: {
            std::u16string joined;
            for (const auto& s : v.strings) joined += u" " + s;
            khMessageAdd(u"\t\t%s:\t%s\n", nv.name, joined);
            break;
        }
        default: khMessageAdd(u"\t\t%s:\tUnsupported Type: %d\n", nv.name, static_cast<uint32_t>(v.type));
        }
        ++printed;
    }
    // Takes the header back when no value was listed under it.
    if (!printed) khMessageDropLast();
}

// One line of the file sink: time, source, type, category, id, text.
struct Entry {
    time_t when = 0;
    std::string source, text;
};

// Undoes the escapes in one pass. A backslash at the very end stays as it is, and an unknown
// escape yields its second character, so two backslashes become one.
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'n') out += '\n';
        else if (c == 'r') out += '\r';
        else if (c == 't') out += '\t';
        else if (c == 'x' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            // Both digits were checked above, so stoi cannot throw; \x41 gives the letter A.
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

// Needs Z or a numeric offset after the seconds and leaves the result untouched on failure.
// 12:00:00+02:00 is first read as 12:00 UTC, then moved back 7200 seconds to 10:00 UTC.
bool parseTime(const std::string& text, time_t& when) {
    tm t{};
    const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
    if (!rest) return false;
    long offset = 0;
    if (*rest == '+' || *rest == '-') {
        int h = 0, m = 0;
        if (std::sscanf(rest + 1, "%2d:%2d", &h, &m) != 2) return false;
        offset = (h * 3600L + m * 60L) * (*rest == '-' ? -1 : 1);
    } else if (*rest != 'Z') {
        return false;
    }
    when = timegm(&t) - offset;
    return true;
}

// Five tabs must be present; what follows the fifth is the text, further tabs included. The views
// point into the line and are copied before it goes away.
bool parseEntry(const std::string& line, Entry& e) {
    std::vector<std::string_view> fields;
    std::string_view rest(line);
    for (int i = 0; i < 5; ++i) {
        auto tab = rest.find('\t');
        if (tab == std::string_view::npos) return false;
        fields.push_back(rest.substr(0, tab));
        rest.remove_prefix(tab + 1);
    }
    if (!parseTime(std::string(fields[0]), e.when)) return false;
    e.source = unescape(fields[1]);
    e.text = unescape(rest);
    return true;
}

}  // namespace

void khRegistryDump(std::u16string_view key, FILE* out) {
    kr::reg::Hive hive(kr::reg::Root::LocalMachine);
    if (hive.openKey(key) == kr::reg::Status::Ok) dumpKey(hive, std::u16string(key), 0);
    khMessagesPrint(out);
    khMessagesFree();
}

// A limit of 0 means no limit. Only entries whose source equals the product name count towards it.
void khEventLogDump(uint32_t limit, FILE* out) {
    std::ifstream in(kr::evl::logFilePath(), std::ios::binary);
    if (!in) return;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string product = kr::toOs(khProductName);
    uint32_t printed = 0;
    // Newest first: the sink is appended to, so it is read from its end in
    // blocks, one line at a time.
    constexpr std::streamoff kBlock = 65536;
    in.seekg(0, std::ios::end);
    std::streamoff at = in.tellg();
    std::string pending;  // the start of a line whose end was read already
    bool done = false;
    const auto line = [&](const std::string& text) {
        Entry e;
        if (!parseEntry(text, e) || e.source != product) return;
        if (printed == 0) put(out, u"\nKORRIND SYSTEMS EVENT LOG ENTRIES:\n\n");
        char when[32] = {};
        ctime_r(&e.when, when);
        std::string stamp(when);
        if (!stamp.empty() && stamp.back() == '\n') stamp.pop_back();
        put(out, kr::format(u"\t%s %s %s - %s\n", stamp, e.source, std::string(host), e.text));
        ++printed;
        done = limit && printed >= limit;
    };
    // The offset marks where the part already read begins; each round takes up to 64 KiB before
    // it.
    while (at > 0 && !done) {
        const std::streamoff size = std::min(kBlock, at);
        at -= size;
        std::string block(static_cast<std::size_t>(size), '\0');
        in.seekg(at);
        if (!in.read(block.data(), size)) break;
        // The new block lies before the kept text in the file, so a line cut at the block border
        // is whole again here.
        pending = block + pending;
        // Every line whose start has been read, newest first.
        while (!done) {
            // Drops the newline that ends the last line, so that rfind finds the one before it.
            // From the lines A and B it hands over B and keeps A for the next round.
            if (!pending.empty() && pending.back() == '\n') pending.pop_back();
            const auto start = pending.rfind('\n');
            if (start == std::string::npos) break;
            line(pending.substr(start + 1));
            pending.resize(start + 1);
        }
        // A line longer than the sink writes is not an entry.
        if (pending.size() > (1u << 20)) pending.clear();
    }
    if (!pending.empty() && pending.back() == '\n') pending.pop_back();
    // The first line of the file has no newline before it, so the loop above cannot hand it over.
    if (!done && at == 0 && !pending.empty()) line(pending);
    std::fflush(out);
}

void khFileVersionsList(FILE* out) {
    const std::string folder = khProgramsFolder();
    put(out, u"\nBinary version information\n");
    put(out, kr::format(u"\n\tFiles in %s\n", kr::fs::fromOs(folder)));
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* d = readdir(dir)) {
            std::string name = d->d_name;
            // Libraries are picked by name alone, also with a suffix after .so; programs must be
            // regular files that this process may execute.
            const bool library = name.starts_with("libkr") && name.find(".so") != std::string::npos;
            const std::string path = folder + "/" + name;
            const bool program = d->d_type == DT_REG && access(path.c_str(), X_OK) == 0 &&
                                 name.find(".so") == std::string::npos;
            if (library || program) names.push_back(name);
        }
        closedir(dir);
    }
    // readdir gives no fixed order, so sorting is what makes the listing repeatable.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        kr::elf::VersionRecord v;
        if (kr::elf::versionRecordRead(folder + "/" + name, v))
            put(out, kr::format(u"\t%s:\t%s\t%d,%d,%d,%d\n", name,
                                kr::format(u"%d.%d.%d.%d", v.major, v.minor, v.build, v.revision), v.major, v.minor,
                                v.build, v.revision));
        else
            put(out, kr::format(u"\t%s:\tVersion Information not available.\n", name));
    }
    std::fflush(out);
}

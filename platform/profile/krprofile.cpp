/*
 * Reads and edits text files made of "[section]" headers and "key=value" lines. A read loads the
 * whole file into a Document under a shared lock, finds the entry and copies it to the caller's
 * buffer or turns it into an integer. A write takes the exclusive lock, parses the current file,
 * changes the affected lines and puts a complete new file in place by rename. Nothing is kept
 * between calls, so each call sees the file as it then is. Lines that are not understood are
 * carried along byte for byte, so comments and layout survive edits elsewhere.
 */
#include "platform/profile/krprofile.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/text/krtext.h"

namespace kr::profile {

namespace {

// A file above 16 MiB is refused as a whole: reads then see an empty document, and writes fail
// with EFBIG.
constexpr std::size_t kMaxFileBytes = 16u << 20;
// A line above 64 KiB is kept in the file but is not recognised as a section or key.
constexpr std::size_t kMaxLineBytes = 64u << 10;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// ---- descriptors and locks -------------------------------------------------

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now and reports close's result (a write may fail only there).
    int close() {
        // The descriptor is forgotten whatever close returns, so the destructor cannot close the
        // same number again after another open has reused it.
        int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc;
    }
    void reset() {
        if (fd_ >= 0) {
            // The destructor runs on error returns too, and the caller still has to see the errno
            // of the call that failed, not one from this close.
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = -1;
    }

private:
    int fd_;
};

// Waits until the lock is granted and starts again when a signal interrupts the wait. The lock
// ends when the descriptor is closed, so it lasts as long as the caller's Fd object.
bool lockFd(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// The lock lives on a separate file because each write renames a new file over the data file. A
// lock on the data file itself would stay with the replaced one and would not hold off a process
// that opens the new one.
std::string lockPath(const std::string& path) { return path + ".lock"; }

// ---- reading bytes ----------------------------------------------------------

// Reads a whole regular file. False with errno set when it cannot be read.
bool readFile(const std::string& path, std::string& out, bool& exists) {
    out.clear();
    exists = false;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) { errno = EISDIR; return false; }
    if (!S_ISREG(st.st_mode)) { errno = EINVAL; return false; }
    // Set before the size and read checks, so a caller can tell a file that is there but
    // unreadable from one that is absent.
    exists = true;
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) { errno = EFBIG; return false; }
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        // The size is checked again while reading, because the file may grow after fstat.
        if (out.size() + static_cast<std::size_t>(n) > kMaxFileBytes) { errno = EFBIG; return false; }
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// ---- the document ----------------------------------------------------------

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Strips blanks and tabs only. A '\r' stays, so callers dealing with line ends handle it
// themselves.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

std::u16string_view trim16(std::u16string_view s) {
    while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
    return s;
}

// Other covers blank lines, comments and text without a usable key. BadSection is a '[' with no
// ']' after it.
enum class Kind { Other, Section, BadSection, Key };

struct Line {
    std::string raw;     // the line's bytes, without its '\n'
    Kind kind = Kind::Other;
    std::u16string name; // section or key name
    // The value is kept as a position in `raw` rather than as a copy, so an edit can replace just
    // those bytes and leave the rest of the line alone.
    std::size_t valueAt = 0;  // Key: offset of the value's first byte in raw
    std::size_t valueLen = 0;
    std::ptrdiff_t owner = -1;  // index of the owning section header; -1 none
};

void classify(Line& line) {
    line.kind = Kind::Other;
    std::string_view s = line.raw;
    // The '\r' is dropped from the view only; raw keeps it, so the line is written back with its
    // own ending.
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    if (s.size() > kMaxLineBytes || s.find('\0') != std::string_view::npos) return;
    std::size_t lead = 0;
    while (lead < s.size() && isBlank(s[lead])) ++lead;
    if (lead == s.size() || s[lead] == ';' || s[lead] == '#') return;
    if (s[lead] == '[') {
        // The first ']' closes the name and whatever follows it is ignored, so "[a] ; note" is
        // section a.
        std::size_t close = s.find(']', lead);
        if (close == std::string_view::npos) {
            line.kind = Kind::BadSection;
            return;
        }
        line.kind = Kind::Section;
        line.name = fromOs(trim(s.substr(lead + 1, close - lead - 1)));
        return;
    }
    // The first '=' separates key and value, so "a=b=c" is key a with value "b=c".
    std::size_t eq = s.find('=', lead);
    if (eq == std::string_view::npos) return;
    std::string_view key = trim(s.substr(lead, eq - lead));
    if (key.empty()) return;
    std::size_t at = eq + 1;
    std::size_t end = s.size();
    while (at < end && isBlank(s[at])) ++at;
    while (end > at && isBlank(s[end - 1])) --end;
    line.kind = Kind::Key;
    line.name = fromOs(key);
    // For " name = x " the '=' is at 6, the value starts at 8 and the end moves back to 9, which
    // gives length 1.
    line.valueAt = at;
    line.valueLen = end - at;
}

struct Document {
    bool bom = false;
    bool crlf = false;
    bool finalNewline = true;
    std::vector<Line> lines;

    // Splits the bytes into lines and remembers what serialize() needs to give the same bytes
    // back. Owners are set last because they depend on the kind of every line before them.
    void parse(std::string_view bytes) {
        lines.clear();
        bom = bytes.starts_with(kBom);
        if (bom) bytes.remove_prefix(kBom.size());
        // Tells "a\n" from "a", which both give one line. An empty file counts as ending in a
        // newline, so the first line written to it gets one.
        finalNewline = bytes.empty() || bytes.back() == '\n';
        while (!bytes.empty()) {
            std::size_t nl = bytes.find('\n');
            Line line;
            line.raw = std::string(bytes.substr(0, nl));
            lines.push_back(std::move(line));
            bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
        }
        // Only the first line decides which ending new lines get. Existing lines keep their own,
        // even in a mixed file.
        crlf = !lines.empty() && !lines.front().raw.empty() && lines.front().raw.back() == '\r';
        for (auto& line : lines) classify(line);
        assignOwners();
    }

    // A header owns itself, so deleting by owner takes the header along. A broken header ends the
    // section before it, and the keys below it belong to no section until the next good header.
    // The indexes are not updated when lines are inserted or erased, so a document takes one edit
    // and is then serialized.
    void assignOwners() {
        std::ptrdiff_t owner = -1;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].kind == Kind::Section) owner = static_cast<std::ptrdiff_t>(i);
            else if (lines[i].kind == Kind::BadSection) owner = -1;
            lines[i].owner = owner;
        }
    }

    std::string serialize() const {
        std::string out;
        if (bom) out += kBom;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            out += lines[i].raw;
            if (i + 1 < lines.size() || finalNewline) out += '\n';
        }
        return out;
    }

    // The new line is not classified and has no owner, which is enough for writing it out but not
    // for finding it again in this document.
    Line makeLine(std::string text) const {
        Line line;
        line.raw = std::move(text);
        if (crlf) line.raw += '\r';
        return line;
    }

    // The first section with the name wins, without regard to case. A later section of the same
    // name is not merged into it for lookups.
    std::ptrdiff_t findSection(std::u16string_view name) const {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].kind == Kind::Section && u16iequal(lines[i].name, name)) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }

    std::ptrdiff_t findKey(std::ptrdiff_t section, std::u16string_view key) const {
        // The section index must not be negative. The lines of a section follow each other without
        // gaps, so the first line with another owner ends the search.
        for (std::size_t i = static_cast<std::size_t>(section) + 1; i < lines.size(); ++i) {
            if (lines[i].owner != section) break;
            if (lines[i].kind == Kind::Key && u16iequal(lines[i].name, key)) return static_cast<std::ptrdiff_t>(i);
        }
        return -1;
    }

    std::u16string value(std::ptrdiff_t index) const {
        const Line& line = lines[static_cast<std::size_t>(index)];
        std::string_view v = std::string_view(line.raw).substr(line.valueAt, line.valueLen);
        // One pair of equal quotes is removed, which lets a value keep blanks at its ends. A lone
        // quote or two different ones stay part of the value.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return fromOs(v);
    }
};

// Loads the file for a read; a file that cannot be read is an empty one.
Document loadForRead(const std::string& path) {
    Document doc;
    if (path.empty()) return doc;
    // The shared lock keeps a writer's replace whole to us; without a lock
    // file no writer has run yet, and the read goes on without it.
    Fd lock(::open(lockPath(path).c_str(), O_RDONLY | O_CLOEXEC));
    // If the lock cannot be had, the read still goes on without it.
    if (lock && !lockFd(lock.get(), LOCK_SH)) lock.reset();
    std::string bytes;
    bool exists;
    // Bytes from a read that failed partway are not parsed, so the caller gets an empty document
    // rather than half a file.
    if (readFile(path, bytes, exists)) doc.parse(bytes);
    return doc;
}

// An absent key gives no value, while "key=" gives an empty one. The difference decides whether
// getString falls back to the default.
std::optional<std::u16string> lookup(const Document& doc, std::u16string_view section, std::u16string_view key) {
    std::ptrdiff_t s = doc.findSection(trim16(section));
    if (s < 0) return std::nullopt;
    std::ptrdiff_t k = doc.findKey(s, trim16(key));
    if (k < 0) return std::nullopt;
    return doc.value(k);
}

// Names once each (without case), first spelling, in file order. An empty
// name cannot be told from the list's end and is left out.
std::vector<std::u16string> listNames(const Document& doc, const char16_t* section) {
    std::vector<std::u16string> names;
    std::ptrdiff_t owner = -1;
    if (section) {
        owner = doc.findSection(trim16(section));
        if (owner < 0) return names;
    }
    for (const Line& line : doc.lines) {
        // With a section given, only keys of the first section of that name are listed, in line
        // with what lookup() can find.
        bool wanted = section ? (line.kind == Kind::Key && line.owner == owner) : line.kind == Kind::Section;
        if (!wanted || line.name.empty()) continue;
        bool seen = false;
        for (const auto& n : names) seen = seen || u16iequal(n, line.name);
        if (!seen) names.push_back(line.name);
    }
    return names;
}

uint32_t copyValue(char16_t* buffer, uint32_t size, std::u16string_view text) {
    // `size` must be at least 1, or the subtraction would wrap. "hello" with size 4 is stored as
    // "hel" and gives 3, so a result of size - 1 can mean that the text was cut.
    std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::copy_n(text.data(), n, buffer);
    buffer[n] = 0;
    return static_cast<uint32_t>(n);
}

// Writes each name with its own null and one more null after the last. The result counts the nulls
// between names but not the final one: a single "abc" gives 4.
uint32_t copyList(char16_t* buffer, uint32_t size, const std::vector<std::u16string>& names) {
    if (size < 2) {
        buffer[0] = 0;
        return 0;
    }
    std::size_t pos = 0;
    for (const auto& name : names) {
        // The 2 leaves space for this name's null and the list's final null. With size 8, "abc"
        // leaves pos at 4; "defg" would need 10, so two characters go in, giving "abc\0de\0\0" and
        // the result 6.
        if (pos + name.size() + 2 > size) {
            // After a name that just fitted, pos can be size - 1. The test then gives no room,
            // where the plain subtraction would wrap.
            std::size_t room = pos + 2 <= size ? size - 2 - pos : 0;
            std::copy_n(name.data(), std::min(room, name.size()), buffer + pos);
            buffer[size - 2] = 0;
            buffer[size - 1] = 0;
            return size - 2;
        }
        std::copy_n(name.data(), name.size(), buffer + pos);
        pos += name.size();
        buffer[pos++] = 0;
    }
    buffer[pos] = 0;
    // An empty list still ends in two nulls, so a reader looking for the double null stops inside
    // the buffer.
    if (pos == 0) buffer[1] = 0;
    return static_cast<uint32_t>(pos);
}

// ---- writing ----------------------------------------------------------------

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take only part of the bytes, so the loop carries on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Replaces `target` by `bytes`: temporary file beside it, fsync, rename.
bool replaceFile(const std::string& target, std::string_view bytes, const struct stat* old) {
    std::size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // The temporary file must be in the target's own directory, because rename does not work
    // across file systems. mkostemp replaces the X's with a unique ending.
    std::string temp = dir + "/." + base + ".XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
    if (!fd) return false;
    bool ok = true;
    // For a replaced file the mode is copied from the old one. A new file keeps the 0600 it was
    // created with.
    if (old) {
        ok = ::fchmod(fd.get(), old->st_mode & 07777) == 0;
        // Only root may give the new file the old owner; any other writer
        // becomes the owner of the file it replaces.
        if (ok && ::geteuid() == 0 && ::fchown(fd.get(), old->st_uid, old->st_gid) != 0) ok = false;
    }
    // The content must reach the disk before the rename does. Otherwise a crash could leave the
    // target's name on an empty or partial file.
    ok = ok && writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    // The close stands on the left of && so that it runs even after an earlier failure.
    ok = (fd.close() == 0) && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        // unlink may change errno, and the caller needs the one from the step that failed.
        int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return false;
    }
    // The rename itself must reach the disk too; failing that is not fatal.
    Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd) ::fsync(dirFd.get());
    return true;
}

// The file a write replaces: a symbolic link stays a link to the new file.
std::string writeTarget(const std::string& path) {
    struct stat st {};
    // Renaming over a link would replace the link itself, so the path it leads to is used instead.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved)) return resolved;
    }
    return path;
}

bool hasByte(std::string_view s, std::string_view set) { return s.find_first_of(set) != std::string_view::npos; }

// Applies one write to the document; false when nothing changed.
bool apply(Document& doc, std::string_view section, const char16_t* key, const char16_t* value) {
    std::u16string section16 = fromOs(section);
    if (!key) {  // delete every section of that name with all its lines
        // The lines to keep go into a new vector because owners are indexes into the old one, and
        // erasing in place would make them point at the wrong headers.
        std::vector<Line> kept;
        bool changed = false;
        for (std::size_t i = 0; i < doc.lines.size(); ++i) {
            const Line& line = doc.lines[i];
            std::ptrdiff_t owner = line.owner;
            bool drop = owner >= 0 && u16iequal(doc.lines[static_cast<std::size_t>(owner)].name, section16);
            changed = changed || drop;
            if (!drop) kept.push_back(line);
        }
        doc.lines = std::move(kept);
        return changed;
    }
    std::u16string key16(trim16(key));
    std::ptrdiff_t s = doc.findSection(section16);
    if (!value) {  // delete the key (every occurrence in the section read)
        if (s < 0) return false;
        bool changed = false;
        // Going backwards means an erase moves only lines already visited, so the indexes still to
        // come stay right.
        for (std::size_t i = doc.lines.size(); i-- > static_cast<std::size_t>(s) + 1;) {
            const Line& line = doc.lines[i];
            if (line.owner == s && line.kind == Kind::Key && u16iequal(line.name, key16)) {
                doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(i));
                changed = true;
            }
        }
        return changed;
    }
    std::string value8 = toOs(value);
    if (s < 0) {
        // A blank line is put before the new section unless the file is empty or already ends in
        // one. In a CRLF file a blank last line is just "\r".
        if (!doc.lines.empty() && !trim(doc.lines.back().raw).empty() && doc.lines.back().raw != "\r")
            doc.lines.push_back(doc.makeLine(""));
        doc.lines.push_back(doc.makeLine("[" + std::string(section) + "]"));
        doc.lines.push_back(doc.makeLine(toOs(key16) + "=" + value8));
        doc.finalNewline = true;
        return true;
    }
    std::ptrdiff_t k = doc.findKey(s, key16);
    if (k >= 0) {  // keep the key's spelling and the blanks around '='
        Line& line = doc.lines[static_cast<std::size_t>(k)];
        std::size_t end = line.valueAt + line.valueLen;
        std::string old = line.raw.substr(line.valueAt, line.valueLen);
        // The stored bytes are compared with their quotes, so writing x over "x" counts as a
        // change. An equal value reports no change and spares the file a rewrite.
        if (old == value8) return false;
        // Only the value's bytes are replaced: setting `new` in "name = old \r" gives "name = new
        // \r", with the blanks and line ending intact.
        line.raw = line.raw.substr(0, line.valueAt) + value8 + line.raw.substr(end);
        return true;
    }
    // The new key goes after the section's last key, so blank lines and comments before the next
    // header stay below it. In a section without keys it goes directly under the header.
    std::size_t at = static_cast<std::size_t>(s) + 1;
    for (std::size_t i = at; i < doc.lines.size() && doc.lines[i].owner == s; ++i)
        if (doc.lines[i].kind == Kind::Key) at = i + 1;
    doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(at), doc.makeLine(toOs(key16) + "=" + value8));
    if (at == doc.lines.size() - 1) doc.finalNewline = true;
    return true;
}

}  // namespace

uint32_t getString(const char16_t* section, const char16_t* key, const char16_t* defaultText,
                   char16_t* buffer, uint32_t size, const std::string& path) {
    if (!buffer || size == 0) return 0;
    Document doc = loadForRead(path);
    // A missing section name lists the sections whatever the key is. A missing key lists the keys
    // of the given section.
    if (!section || !key) return copyList(buffer, size, listNames(doc, section));
    if (auto v = lookup(doc, section, key)) return copyValue(buffer, size, *v);
    // The default loses its trailing blanks but keeps leading ones. A null default counts as an
    // empty text.
    std::u16string_view def = defaultText ? std::u16string_view(defaultText) : std::u16string_view();
    while (!def.empty() && (def.back() == u' ' || def.back() == u'\t')) def.remove_suffix(1);
    return copyValue(buffer, size, def);
}

int32_t getInt(const char16_t* section, const char16_t* key, int32_t defaultValue, const std::string& path) {
    if (!section || !key) return defaultValue;
    auto v = lookup(loadForRead(path), section, key);
    // A key with an empty value gives the default, while a value that starts with no digits, such
    // as "abc", gives 0.
    if (!v || v->empty()) return defaultValue;
    std::u16string_view s = *v;
    std::size_t i = 0;
    while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
    int64_t value = 0;
    // Parsing stops at the first character that is not a digit, so "12px" gives 12.
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
        value = value * 10 + (s[i] - u'0');
        // The cap is one above INT32_MAX so that "-2147483648" still comes out exactly. Capping at
        // each digit also keeps a long number from overflowing the 64-bit sum.
        if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;
    }
    if (negative) value = -value;
    // A positive number at the cap is brought down here, so "3000000000" gives 2147483647.
    if (value > INT32_MAX) value = INT32_MAX;
    return static_cast<int32_t>(value);
}

bool writeString(const char16_t* section, const char16_t* key, const char16_t* value, const std::string& path) {
    if (!section) {
        if (!key && !value) return true;  // "flush": nothing is cached
        errno = EINVAL;
        return false;
    }
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    std::string section8 = toOs(trim16(section));
    std::string key8 = key ? toOs(trim16(key)) : std::string();
    // These characters would make the written line read back as something else: ']' would end a
    // section name early, '=' would split a key, and a leading '[', ';' or '#' would turn a key
    // into a header or comment. The explicit lengths keep the null character in each set.
    if (hasByte(section8, std::string_view("]\r\n\0", 4)) ||
        (key && (key8.empty() || hasByte(key8, std::string_view("=\r\n\0", 4)) || key8[0] == '[' ||
                 key8[0] == ';' || key8[0] == '#')) ||
        (key && value && hasByte(toOs(value), std::string_view("\r\n\0", 3)))) {
        errno = EINVAL;
        return false;
    }

    // The lock is taken before the file is read and held until the return. Otherwise two writers
    // could start from the same content and the later one would undo the other's change.
    Fd lock(::open(lockPath(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock || !lockFd(lock.get(), LOCK_EX)) return false;

    std::string target = writeTarget(path);
    std::string bytes;
    bool exists = false;
    // Only an absent file may go on as an empty document. After any other failure, continuing
    // would replace content that was never read with just the new entry.
    if (!readFile(target, bytes, exists) && (exists || errno != ENOENT)) return false;
    struct stat st {};
    if (exists && ::stat(target.c_str(), &st) != 0) return false;  // mode and owner to keep

    Document doc;
    doc.parse(bytes);
    // When nothing changes the file is left alone and the call succeeds, so deleting a key from an
    // absent file does not create that file.
    if (!apply(doc, section8, key, value)) return true;
    return replaceFile(target, doc.serialize(), exists ? &st : nullptr);
}

}  // namespace kr::profile

// The name service: one folder an entry, one file an exporting server.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/msrpc/krmsrpc.h"
#include "platform/msrpc/krmsrpc_internal.h"
#include "platform/root/krroot.h"

namespace kr::msrpc {

using detail::Fd;

namespace {

// The parser compares the whole first line with this text, so a line ending in a carriage return
// or carrying another number is refused.
constexpr std::string_view kMagicLine = "KRNS 1";
constexpr std::string_view kEntryPrefix = "/.:/";

// The entry's folder name: what follows "/.:/"; empty when invalid.
std::string entryFolderName(std::string_view entry) {
    // "/.:/Quillbank" gives "Quillbank", while a plain "Quillbank" lacks the prefix and gives the
    // empty result that callers turn into EINVAL.
    if (!entry.starts_with(kEntryPrefix)) return {};
    std::string_view name = entry.substr(kEntryPrefix.size());
    // The rules of a local endpoint name are the rules of an entry name.
    if (bindingText({Transport::Local, "", std::string(name)}).empty()) return {};
    return std::string(name);
}

// An invalid name stays empty here instead of becoming the path of nsFolder() itself, so callers
// need test just one string before they touch the disk.
std::string entryFolder(std::string_view entry) {
    std::string name = entryFolderName(entry);
    return name.empty() ? name : nsFolder() + "/" + name;
}

// This server's file name for an interface: host name, a hash of the
// installation root (FNV-1a), interface identity.
std::string exporterFile(const InterfaceId& iface) {
    // The host part is cut to 64 characters and its dots become '_', so "db.example" gives
    // "db_example". That bounds the length of the file name and leaves the dots as separators of
    // the three parts.
    std::string host = hostName().substr(0, 64);
    for (char& c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
    // Two installations on one host that share a folder have different root paths, so the hash
    // gives them separate files and neither overwrites the other's bindings.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : rootPath()) hash = (hash ^ c) * 0x100000001b3ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return host + "." + hex + "." + uuidText(iface.uuid);
}

int writeAll(int fd, std::string_view bytes) {
    // write() may take fewer bytes than offered, so what was taken is cut off and the rest is
    // offered again.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Replaces folder/name by the text: a temporary file beside it (its name
// starts with '.', which readers pass over), synced, renamed into place.
int writeAtomic(const std::string& folder, const std::string& name, std::string_view text) {
    // mkostemp overwrites the X's in this string, so temp names the real file from then on. Being
    // in the same folder keeps the rename within one file system, which rename() requires.
    std::string temp = folder + "/." + name + ".XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return errno;
    // mkostemp creates the file with mode 0600. fchmod opens it to readers under other accounts
    // and, unlike a creation mode, isn't reduced by the umask.
    int error = ::fchmod(fd.get(), 0644) != 0 ? errno : writeAll(fd.get(), text);
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    // release() gives up ownership first, so the destructor can't close the same number again. The
    // result of close() counts because some file systems report a failed write only there.
    if (error == 0 && ::close(fd.release()) != 0) error = errno;
    // The rename comes after the text is synced and closed, so a reader opening the name finds the
    // former file or the complete new one, not a half-written one.
    if (error == 0 && ::rename(temp.c_str(), (folder + "/" + name).c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    // Syncing the folder makes the rename itself last through a crash. The new file is already in
    // place, so a failure here isn't reported.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return 0;
}

// A file's text when it is a regular file (not a link) of at most
// kMaxEntryFile bytes.
bool readEntryFile(const std::string& path, std::string& text) {
    // O_NOFOLLOW makes opening a link fail, and O_NONBLOCK keeps a FIFO without a writer from
    // hanging the import. The type is then checked on the open descriptor, so the path can't be
    // swapped between check and read.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > off_t(kMaxEntryFile)) return false;
    // The spare byte detects a file that grew after fstat: if it gets filled, the text is over the
    // limit and is refused.
    text.assign(kMaxEntryFile + 1, '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    text.resize(have);
    return have <= kMaxEntryFile;
}

bool parseNumber(std::string_view text, uint16_t& out) {
    // The first character must be a digit and the length at most five. "70000" passes this test,
    // but from_chars reports it as out of range for 16 bits, and "1x" fails because the end isn't
    // reached.
    if (text.empty() || text.size() > 5 || !std::isdigit(static_cast<unsigned char>(text.front()))) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// An empty variable counts as unset. A relative path is resolved against the current directory,
// and if that fails the text is used as it stands.
std::string nsFolder() {
    const char* shared = std::getenv(kNsFolderVariable);
    if (shared && *shared) {
        std::error_code ec;
        auto p = std::filesystem::absolute(shared, ec);
        return ec ? std::string(shared) : p.lexically_normal().string();
    }
    return rootPath() + "/run/ns";
}

std::string nsEntryText(const InterfaceId& iface, std::span<const Binding> bindings) {
    // The limits on count and size are the ones nsEntryParse applies, so an entry too big to be
    // read back isn't written. An empty string reports the failure.
    if (bindings.empty() || bindings.size() > kMaxEntryBindings) return {};
    std::string text = std::string(kMagicLine) + "\ninterface " + uuidText(iface.uuid) + " " +
                       std::to_string(iface.major) + "." + std::to_string(iface.minor) + "\n";
    for (const auto& b : bindings) {
        std::string line = bindingText(b);
        if (line.empty()) return {};
        text += "binding " + line + "\n";
    }
    return text.size() <= kMaxEntryFile ? text : std::string();
}

bool nsEntryParse(std::string_view text, InterfaceId& iface, std::vector<Binding>& bindings) {
    // Requiring the final newline shows up a file cut short, and it also guarantees that the
    // find() in the loop succeeds for each line.
    if (text.size() > kMaxEntryFile || text.empty() || text.back() != '\n') return false;
    InterfaceId id;
    std::vector<Binding> list;
    std::size_t lineNo = 0;
    for (std::size_t at = 0; at < text.size(); ++lineNo) {
        std::size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (lineNo == 0) {
            if (line != kMagicLine) return false;
        } else if (lineNo == 1) {
            constexpr std::string_view kInterface = "interface ";
            if (!line.starts_with(kInterface)) return false;
            line.remove_prefix(kInterface.size());
            std::size_t space = line.find(' ');
            // For "interface 4ca1f564-df9b-11d1-8596-0060971bbecf 1.0" the first space ends the
            // identity, and the first dot in the rest splits major 1 from minor 0.
            if (space == std::string_view::npos || !uuidParse(line.substr(0, space), id.uuid)) return false;
            std::string_view version = line.substr(space + 1);
            std::size_t dot = version.find('.');
            if (dot == std::string_view::npos || !parseNumber(version.substr(0, dot), id.major) ||
                !parseNumber(version.substr(dot + 1), id.minor))
                return false;
        } else {
            constexpr std::string_view kBinding = "binding ";
            Binding b;
            if (!line.starts_with(kBinding) || list.size() == kMaxEntryBindings ||
                !bindingParse(line.substr(kBinding.size()), b))
                return false;
            list.push_back(std::move(b));
        }
    }
    if (list.empty()) return false;
    // The caller's variables are assigned after the whole text has passed, so a refused entry
    // leaves them unchanged.
    iface = id;
    bindings = std::move(list);
    return true;
}

int nsExport(std::string_view entry, const InterfaceId& iface, std::span<const Binding> bindings) {
    std::string folder = entryFolder(entry);
    std::string text = nsEntryText(iface, bindings);
    // Name and bindings are checked before anything is created, so a refused export leaves no
    // folder behind.
    if (folder.empty() || text.empty()) return EINVAL;
    // The default folder lies in the run folder, whose modes are the
    // local endpoint's.
    const char* shared = std::getenv(kNsFolderVariable);
    if (!shared || !*shared) {
        int error = 0;
        if (detail::runFolder(error).empty()) return error;
    }
    if (int e = detail::makeFolders(folder, 0755)) return e;
    return writeAtomic(folder, exporterFile(iface), text);
}

int nsUnexport(std::string_view entry, const InterfaceId& iface) {
    std::string folder = entryFolder(entry);
    if (folder.empty()) return EINVAL;
    // The file name is computed afresh, so this must run under the same host name and installation
    // root as the export. If no such file exists the result is ENOENT.
    return ::unlink((folder + "/" + exporterFile(iface)).c_str()) == 0 ? 0 : errno;
}

int NsImport::begin(std::string_view entry, const InterfaceId& iface) {
    // Clearing first means that a failed begin() leaves nothing of an earlier import for next() to
    // return.
    done();
    std::string folder = entryFolder(entry);
    if (folder.empty()) return EINVAL;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return errno;
    while (dirent* e = ::readdir(dir.get()))
        if (e->d_name[0] != '.') files_.emplace_back(e->d_name);
    // readdir gives no useful order. The names are sorted descending because next() takes them
    // from the back: c, b, a is handed out as a, b, c.
    std::sort(files_.rbegin(), files_.rend());
    folder_ = std::move(folder);
    iface_ = iface;
    return 0;
}

bool NsImport::next(Binding& out) {
    // One file is read per refill, and files that can't be read, don't parse or don't match are
    // passed over until one yields bindings or the names run out.
    while (pending_.empty()) {
        if (files_.empty()) return false;
        std::string text;
        bool read = readEntryFile(folder_ + "/" + files_.back(), text);
        // The name is removed before its text is judged, so a bad file, or one deleted since
        // begin(), is tried once and can't stall the loop.
        files_.pop_back();
        InterfaceId id;
        std::vector<Binding> list;
        if (!read || !nsEntryParse(text, id, list)) continue;
        // A server exporting 1.2 matches a request for 1.0 or 1.2, but not for 1.3 or 2.0.
        if (id.uuid != iface_.uuid || id.major != iface_.major || id.minor < iface_.minor) continue;
        // The list is stored reversed because it is consumed from the back, which returns the
        // bindings in the order the server wrote them.
        pending_.assign(list.rbegin(), list.rend());
    }
    out = std::move(pending_.back());
    pending_.pop_back();
    return true;
}

void NsImport::done() {
    folder_.clear();
    files_.clear();
    pending_.clear();
}

}  // namespace kr::msrpc

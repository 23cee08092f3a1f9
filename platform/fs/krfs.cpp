/*
 * Translates between volume paths with backslashes and Linux paths, and opens files so that the
 * lookup cannot leave a given root folder. A process-wide table, guarded by one mutex, maps volume
 * letters to folders; both directions of the translation consult it. A confined open by path first
 * turns root and path into Linux form and cuts an absolute path down to its part below the root.
 * It then resolves that part from a descriptor of the root, through openat2 or, where that is
 * missing or switched off, through a walk over the single components.
 */
#include "platform/fs/krfs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/text/krtext.h"

namespace kr::fs {

namespace {

// Not recursive: toOs and fromOs lock it themselves, so neither may be called while it is held.
std::mutex tableMutex;

std::vector<Volume>& table() {
    // Kept sorted by letter by each function that changes it; fromOs depends on that order to
    // settle ties.
    static std::vector<Volume> volumes{{u'C', "/"}};
    return volumes;
}

bool isSep(char16_t c) { return c == u'\\' || c == u'/'; }

char16_t upperLetter(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - u'a' + u'A');
    return c;
}

bool isLetter(char16_t c) {
    c = upperLetter(c);
    return c >= u'A' && c <= u'Z';
}

// "/srv//d/" -> "/srv/d"; empty when not absolute.
std::string normaliseFolder(std::string_view folder) {
    if (folder.empty() || folder[0] != '/') return {};
    std::string out;
    std::size_t i = 0;
    while (i < folder.size()) {
        while (i < folder.size() && folder[i] == '/') ++i;
        std::size_t start = i;
        while (i < folder.size() && folder[i] != '/') ++i;
        if (i > start) {
            out += '/';
            out.append(folder.substr(start, i - start));
        }
    }
    // A path of slashes alone has no components; it becomes "/" here, so that an empty result
    // keeps meaning "not absolute".
    return out.empty() ? "/" : out;
}

template <class View>
std::vector<View> split(View path, bool (*sep)(typename View::value_type)) {
    // The parts are views into the path and hold no text of their own, so the path's buffer must
    // outlive them. Leading, trailing and doubled separators give no empty parts.
    std::vector<View> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && sep(path[i])) ++i;
        std::size_t start = i;
        while (i < path.size() && !sep(path[i])) ++i;
        if (i > start) parts.push_back(path.substr(start, i - start));
    }
    return parts;
}

bool isSlash(char c) { return c == '/'; }

// Folder of a volume letter under the table lock; null when unknown.
const std::string* folderOf(char16_t letter) {
    // The pointer returned leads into the table, so it is good only until the lock is released.
    letter = upperLetter(letter);
    for (const auto& v : table())
        if (v.letter == letter) return &v.folder;
    return nullptr;
}

}  // namespace

std::vector<Volume> volumesGet() {
    std::lock_guard lock(tableMutex);
    return table();
}

bool volumesSet(const std::vector<Volume>& wanted) {
    // The new table is built and checked aside, and the shared one is replaced only after the last
    // check; a refusal halfway therefore changes nothing.
    std::vector<Volume> next;
    for (const auto& v : wanted) {
        if (!isLetter(v.letter)) return false;
        // Raised to upper case before the duplicate test, so 'E' and 'e' in one table collide.
        char16_t letter = upperLetter(v.letter);
        std::string folder = normaliseFolder(v.folder);
        if (folder.empty()) return false;
        for (const auto& n : next)
            if (n.letter == letter) return false;
        next.push_back({letter, std::move(folder)});
    }
    std::sort(next.begin(), next.end(),
              [](const Volume& a, const Volume& b) { return a.letter < b.letter; });
    std::lock_guard lock(tableMutex);
    table() = std::move(next);
    return true;
}

bool volumeSet(char16_t letter, std::string_view folder) {
    if (!isLetter(letter)) return false;
    std::string normal = normaliseFolder(folder);
    if (normal.empty()) return false;
    letter = upperLetter(letter);
    std::lock_guard lock(tableMutex);
    auto& volumes = table();
    auto it = std::find_if(volumes.begin(), volumes.end(),
                           [&](const Volume& v) { return v.letter == letter; });
    if (it != volumes.end()) {
        it->folder = std::move(normal);
    } else {
        volumes.push_back({letter, std::move(normal)});
        // Replacing a folder keeps the order, but a new letter lands at the end and has to be
        // sorted in.
        std::sort(volumes.begin(), volumes.end(),
                  [](const Volume& a, const Volume& b) { return a.letter < b.letter; });
    }
    return true;
}

void volumesReset() {
    std::lock_guard lock(tableMutex);
    table() = {{u'C', "/"}};
}

bool hasVolume(std::u16string_view path) {
    return path.size() >= 2 && isLetter(path[0]) && path[1] == u':' &&
           (path.size() == 2 || isSep(path[2]));
}

std::string toOs(std::u16string_view path) {
    std::string out;
    bool absolute = false;
    if (hasVolume(path)) {
        std::lock_guard lock(tableMutex);
        const std::string* folder = folderOf(path[0]);
        if (!folder) return {};
        // Copied while the lock is held, because another thread may replace the table right after.
        out = *folder;
        absolute = true;
        path.remove_prefix(2);
    } else if (!path.empty() && isSep(path[0])) {
        out = "/";
        absolute = true;
    }
    bool first = true;
    for (auto part : split(path, isSep)) {
        std::string bytes = kr::toOs(part);
        // Tested after the conversion, since an escape such as U+F02F turns into a real "/" only
        // there and would split one component into two.
        if (bytes.find('/') != std::string::npos || bytes.find('\0') != std::string::npos)
            return {};
        // The first part of a relative path gets no slash, and out is still empty then, so back()
        // must not be reached. With "C:\x" out is already "/", and the second test prevents "//x".
        if (!(first && !absolute) && out.back() != '/') out += '/';
        out += bytes;
        first = false;
    }
    return out;
}

std::u16string nameFromOs(std::string_view name) {
    std::u16string text = kr::fromOs(name);
    // Both characters have a meaning in the canonical form, so within a name they move to the
    // escape range: a backslash, 0x5C, becomes U+F05C.
    for (auto& c : text)
        if (c == u'\\' || c == u':') c = static_cast<char16_t>(kr::kEscapeBase + c);
    return text;
}

std::u16string fromOs(std::string_view linuxPath) {
    auto parts = split(linuxPath, isSlash);
    std::u16string out;
    std::size_t skip = 0;
    if (!linuxPath.empty() && linuxPath[0] == '/') {
        // Longest volume folder that is a whole-component prefix.
        std::size_t best = 0;
        char16_t letter = 0;
        {
            std::lock_guard lock(tableMutex);
            for (const auto& v : table()) {
                auto folderParts = split(std::string_view(v.folder), isSlash);
                if (folderParts.size() > parts.size()) continue;
                if (!std::equal(folderParts.begin(), folderParts.end(), parts.begin())) continue;
                // The test for no letter yet is needed because "/" has zero components and could
                // never beat the initial best of 0. The strict comparison lets the earlier, lower
                // letter win a tie. For "/srv/d/x", C matches with 0 components and D at "/srv/d"
                // then wins with 2.
                if (!letter || folderParts.size() > best) {
                    best = folderParts.size();
                    letter = v.letter;
                }
            }
        }
        if (letter) {
            out = {letter, u':', u'\\'};
            skip = best;
        } else {
            out = u"\\";
        }
    }
    for (std::size_t i = skip; i < parts.size(); ++i) {
        // The prefix already ends in a backslash, so the first part after it gets none; "/srv/d"
        // itself becomes "D:\".
        if (i > skip) out += u'\\';
        out += nameFromOs(parts[i]);
    }
    return out;
}

std::u16string canonical(std::u16string_view personPath) {
    if (hasVolume(personPath)) {
        bool known;
        {
            std::lock_guard lock(tableMutex);
            // Only the answer leaves this block: the lock has to be free again before toOs and
            // fromOs below take it.
            known = folderOf(personPath[0]) != nullptr;
        }
        if (!known) {
            // toOs would return an empty string for an unknown volume and the typed text would be
            // lost, so the path is rebuilt here without the table: "q:/x//y/" gives "Q:\x\y".
            std::u16string out = {upperLetter(personPath[0]), u':', u'\\'};
            bool first = true;
            for (auto part : split(personPath.substr(2), isSep)) {
                if (!first) out += u'\\';
                out += part;
                first = false;
            }
            return out;
        }
    }
    return fromOs(toOs(personPath));
}

// --- Confinement -------------------------------------------------------

namespace {

std::atomic<bool> fallbackForced{false};

int openat2Call(int dirFd, const char* path, int flags, mode_t mode) {
    // Zero-filled because openat2 rejects a structure with unknown bits or fields set.
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, dirFd, path, &how, sizeof how));
}

struct FdCloser {
    // Owns the descriptors in the list and closes what is left on every way out, early returns
    // included. Whoever closes one by hand must also take it off the list.
    std::vector<int> fds;
    ~FdCloser() {
        for (int fd : fds) ::close(fd);
    }
};

// Opens one component beneath `dirFd` without following a link.
OpenResult openNoLink(int dirFd, const std::string& name, int flags, mode_t mode) {
    // O_NOFOLLOW covers only the last component of a path, so name has to be a single component; a
    // link earlier in a longer path would be followed.
    int fd = ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return {-1, errno};
    if (flags & O_PATH) {
        // O_PATH | O_NOFOLLOW opens a link itself instead of failing.
        struct stat st;
        int error = ::fstat(fd, &st) != 0 ? errno : S_ISLNK(st.st_mode) ? ELOOP : 0;
        if (error) {
            ::close(fd);
            return {-1, error};
        }
    }
    return {fd, 0};
}

// The walk for kernels without openat2: every component is opened on its
// own, no link is followed, ".." may not climb above the root.
OpenResult walkBeneath(int rootFd, std::string_view relative, int flags, mode_t mode) {
    if (!relative.empty() && relative[0] == '/') return {-1, EXDEV};
    auto parts = split(relative, isSlash);
    FdCloser stack;  // folders opened beneath the root, innermost last
    // The root's descriptor never enters the stack, so it stays open for the caller.
    auto top = [&] { return stack.fds.empty() ? rootFd : stack.fds.back(); };
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string name(parts[i]);
        if (name == ".") continue;
        if (name == "..") {
            // An empty stack means the walk stands at the root, so one more step up would leave
            // it. Otherwise dropping the innermost folder is the step up: "sub/../sub/f.txt"
            // pushes sub, pops it, pushes it again and opens f.txt there.
            if (stack.fds.empty()) return {-1, EXDEV};
            ::close(stack.fds.back());
            stack.fds.pop_back();
            continue;
        }
        // O_PATH needs no read permission on the folder, only the right to pass through it.
        OpenResult dir = openNoLink(top(), name, O_PATH, 0);
        if (!dir) return dir;
        struct stat st;
        if (::fstat(dir.fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
            ::close(dir.fd);
            return {-1, ENOTDIR};
        }
        stack.fds.push_back(dir.fd);
    }
    // No parts at all, as with an empty path, means the root itself.
    std::string last = parts.empty() ? std::string(".") : std::string(parts.back());
    if (last == "..") {
        if (stack.fds.empty()) return {-1, EXDEV};
        ::close(stack.fds.back());
        stack.fds.pop_back();
        // After the step up, the folder now on top is opened afresh as "." with the caller's
        // flags, because the stack holds only O_PATH descriptors.
        last = ".";
    }
    return openNoLink(top(), last, flags, mode);
}

}  // namespace

bool openat2Available() {
    static const bool available = [] {
        // Probes with a harmless open of the current folder. Failures other than the two named
        // below still count as available, since they show that the kernel knows the call.
        int fd = openat2Call(AT_FDCWD, ".", O_PATH | O_DIRECTORY, 0);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        // A filter that forbids the call (EPERM) is as good as no call.
        return errno != ENOSYS && errno != EPERM;
    }();
    return available;
}

void confinementFallbackForce(bool force) { fallbackForced.store(force); }

OpenResult openBeneath(int rootFd, std::string_view relative, int flags, mode_t mode) {
    // The system calls stop at a zero byte, so they would open a shorter path than the one given.
    if (relative.find('\0') != std::string_view::npos) return {-1, EINVAL};
    if (fallbackForced.load() || !openat2Available())
        return walkBeneath(rootFd, relative, flags, mode);
    // openat2 fails with ENOENT on an empty path; "." names the root folder itself.
    std::string path = relative.empty() ? std::string(".") : std::string(relative);
    // The kernel asks for a retry when a rename raced with the lookup.
    for (int attempt = 0; attempt < 32; ++attempt) {
        int fd = openat2Call(rootFd, path.c_str(), flags, mode);
        if (fd >= 0) return {fd, 0};
        if (errno != EAGAIN) return {-1, errno};
    }
    return {-1, EAGAIN};
}

OpenResult openBeneath(std::u16string_view root, std::u16string_view path, int flags,
                       mode_t mode) {
    std::string rootOs = toOs(root);
    if (rootOs.empty()) return {-1, ENOENT};
    std::string pathOs = toOs(path);
    // An empty result from a non-empty path means that toOs refused it; without this check it
    // would open the root instead.
    if (pathOs.empty() && !path.empty()) return {-1, ENOENT};
    if (!pathOs.empty() && pathOs[0] == '/') {
        // Absolute: must lie textually beneath the root.
        std::string prefix = normaliseFolder(rootOs);
        if (prefix.empty()) return {-1, EXDEV};
        // Dots are kept here, so "/r/../x" passes the text comparison under "/r" and becomes
        // "../x"; the open below then refuses it.
        std::string normal = normaliseFolder(pathOs);
        // The root "/" needs its own case, as appending a slash would give "//", which no
        // normalised path begins with.
        if (prefix == "/") {
            pathOs = normal.substr(1);
        } else if (normal == prefix) {
            pathOs.clear();
        } else if (normal.compare(0, prefix.size() + 1, prefix + "/") == 0) {
            // The slash is part of the comparison, so "/srv/dd" does not count as beneath
            // "/srv/d", while "/srv/d/x/y" leaves "x/y".
            pathOs = normal.substr(prefix.size() + 1);
        } else {
            return {-1, EXDEV};
        }
    }
    // Links in the root's own path are followed; the confinement starts at the folder this
    // descriptor refers to.
    int rootFd = ::open(rootOs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return {-1, errno};
    OpenResult result = openBeneath(rootFd, pathOs, flags, mode);
    ::close(rootFd);
    return result;
}

// File systems with no volume behind them, or none of this machine.
bool fsTypeNotFixed(std::string_view type) {
    // Compared as whole, case-sensitive names, and a type not listed gives false: "tmpfs" is
    // therefore not excluded, nor is a FUSE type other than "fuse.sshfs".
    static constexpr std::string_view kinds[] = {
        "proc",      "sysfs",   "devtmpfs", "devpts",    "cgroup", "cgroup2",  "securityfs", "debugfs",
        "tracefs",   "pstore",  "bpf",      "mqueue",    "hugetlbfs", "configfs", "fusectl",  "autofs",
        "binfmt_misc", "efivarfs", "nsfs",  "rpc_pipefs", "iso9660", "udf",     "nfs",        "nfs4",
        "cifs",      "smb3",    "smbfs",    "9p",        "fuse.sshfs", "ceph",  "afs",
    };
    for (auto k : kinds)
        if (type == k) return true;
    return false;
}

// Local file systems that keep owners, modes, ACLs and extended attributes.
bool fsTypeSecure(std::string_view type) {
    // Not the opposite of the list above: "vfat" is in neither, so both functions answer false for
    // it.
    static constexpr std::string_view kinds[] = {"ext2", "ext3", "ext4", "xfs", "btrfs", "zfs",
                                                 "f2fs", "jfs",  "reiserfs", "bcachefs", "ntfs3"};
    for (auto k : kinds)
        if (type == k) return true;
    return false;
}

}  // namespace kr::fs

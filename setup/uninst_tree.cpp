// Deletions of the removal: at once (unlink works on open files, so
// nothing waits for a restart), by descriptor, a symbolic link only ever
// removed as a name, and never into another mounted file system.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "setup/uninst.h"
#include "setup/uninst_steps.h"

namespace {

namespace fs = std::filesystem;

// Empties the open folder `fd` on file system `dev`; true when everything
// went.
bool emptyAt(int fd, dev_t dev) {
    // closedir closes the descriptor its stream was built on, so the stream gets a duplicate and
    // the caller's fd stays usable for the calls below and for the caller's own close.
    const int listFd = ::dup(fd);
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!d) {
        if (listFd >= 0) ::close(listFd);
        return false;
    }
    bool all = true;
    while (const dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that has already gone counts as removed. Another error turns the result
            // false, but the loop goes on and deletes what it can.
            all = all && errno == ENOENT;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            all = (::unlinkat(fd, e->d_name, 0) == 0 || errno == ENOENT) && all;
            continue;
        }
        if (st.st_dev != dev) {  // a mount point: left as it is
            all = false;
            continue;
        }
        // O_NOFOLLOW makes the open fail if the name has become a link since the stat above.
        const int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const bool subAll = sub >= 0 && emptyAt(sub, dev);
        if (sub >= 0) ::close(sub);
        // A subfolder's name goes only after all its content went. `all` stands last so that an
        // earlier failure does not short-circuit this removal.
        all = subAll && (::unlinkat(fd, e->d_name, AT_REMOVEDIR) == 0 || errno == ENOENT) && all;
    }
    ::closedir(d);
    return all;
}

// True when inner equals outer or lies below it, compared by whole components: "/opt/app" holds
// "/opt/app/data" but not "/opt/apple". The empty last component of a path ending in a slash stops
// the comparison.
bool within(const fs::path& outer, const fs::path& inner) {
    auto a = outer.begin(), b = inner.begin();
    for (; a != outer.end() && !a->empty(); ++a, ++b)
        if (b == inner.end() || *a != *b) return false;
    return true;
}

// Counts the named components: "/" gives 0, "/opt" gives 1, and "/opt/app" and "/opt/app/" both
// give 2.
std::size_t depth(const fs::path& p) {
    std::size_t n = 0;
    for (const auto& part : p)
        if (!part.empty() && part != "/") ++n;
    return n;
}

}  // namespace

int uninstFileDelete(const std::string& folder, const std::string& file) {
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // A folder that does not exist has nothing left to delete, so it reports success.
    if (fd < 0) return errno == ENOENT ? 1 : 0;
    const bool gone = ::unlinkat(fd, file.c_str(), 0) == 0 || errno == ENOENT;
    ::close(fd);
    return gone ? 1 : 0;
}

int uninstTreeDelete(const std::string& folder) {
    // The folder itself may be a link the administrator made: it is
    // followed at the top only.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 1 : 0;
    struct stat st {};
    const bool all = ::fstat(fd, &st) == 0 && emptyAt(fd, st.st_dev);
    ::close(fd);
    if (!all) return 0;
    return ::rmdir(folder.c_str()) == 0 || errno == ENOENT ? 1 : 0;
}

int uninstFilesDelete(const std::string& folder, const std::string& suffix) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 1 : 0;
    // From here the stream owns fd: closedir closes it, and only the failure branch closes it
    // directly.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return 0;
    }
    bool all = true;
    while (const dirent* e = ::readdir(d)) {
        const std::size_t n = std::strlen(e->d_name);
        // Compares the tail of the name without regard to case: for "log.TMP" and ".tmp" it starts
        // at offset 7 - 4 = 3. The length test comes first because the subtraction would wrap for
        // a shorter name.
        if (n < suffix.size() || ::strcasecmp(e->d_name + n - suffix.size(), suffix.c_str()) != 0) continue;
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
        all = (::unlinkat(fd, e->d_name, 0) == 0 || errno == ENOENT) && all;
    }
    ::closedir(d);
    return all ? 1 : 0;
}

bool uninstFolderAllowed(const std::string& folder, const std::vector<std::string>& held) {
    if (folder.empty() || folder[0] != '/') return false;
    std::error_code ec;
    const fs::path named = fs::path(folder).lexically_normal();
    const fs::path real = fs::weakly_canonical(named, ec);
    // Both the path as written and the path with links resolved must pass, so a deep-looking link
    // to "/usr" is refused for its depth of 1. If resolving fails, the written path is checked
    // twice.
    for (const fs::path& f : {named, ec ? named : real}) {
        if (depth(f) < 2) return false;
        for (const std::string& one : held) {
            if (one.empty()) continue;
            const fs::path h = fs::path(one).lexically_normal();
            std::error_code ec2;
            const fs::path hr = fs::weakly_canonical(h, ec2);
            // Refuses a folder that is, or contains, a held path, again in both spellings.
            if (within(f, h) || (!ec2 && within(f, hr))) return false;
        }
    }
    return true;
}

// Deleting beneath the configured folders: by descriptor, one level at a
// time, so that a symbolic link is only ever removed as a name and a
// mounted file system met on the way is left alone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <strings.h>

#include "tools/qbreinit/reinit.h"

namespace reinit {

namespace {

// Device and inode number together identify a directory whatever path or link leads to it, so a
// kept folder is recognised under another spelling too.
struct Ident {
    dev_t dev;
    ino_t ino;
};

// stat follows links, so a folder configured through a link is known by its target. An entry that
// cannot be examined or is no directory adds nothing.
std::vector<Ident> idents(const Keep& keep) {
    std::vector<Ident> out;
    for (const std::string& f : keep.folders) {
        struct stat st {};
        if (::stat(f.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back({st.st_dev, st.st_ino});
    }
    return out;
}

bool kept(const std::vector<Ident>& keep, const struct stat& st) {
    for (const Ident& k : keep)
        if (k.dev == st.st_dev && k.ino == st.st_ino) return true;
    return false;
}

using Match = std::function<bool(const char*)>;

// Empties the open folder `fd`, whose path is `path` and whose file system
// is `dev`. `passedOver` tells that something stayed (a kept folder, a
// mount point), so the folders holding it stay too.
bool emptyAt(int fd, const std::string& path, dev_t dev, const std::vector<Ident>& keep, const Match& match,
             bool& passedOver) {
    // closedir also closes the descriptor fdopendir took over, so the listing runs on a duplicate
    // and fd stays open for the calls by name below and for the caller to close.
    const int listFd = ::dup(fd);
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!d) {
        const int error = errno;
        if (listFd >= 0) ::close(listFd);
        sayError(40011, path + "/*", error);
        return false;
    }
    bool ok = true;
    while (ok) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            if (errno) {
                sayError(40011, path + "/*", errno);
                ok = false;
            }
            break;
        }
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        if (match && !match(e->d_name)) continue;
        const std::string child = path + "/" + e->d_name;
        struct stat st {};
        // A symbolic link is described itself, not its target, so it counts as a non-directory and
        // is unlinked below. A name that vanished since it was listed counts as deleted.
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            sayError(40011, child, errno);
            ok = false;
            break;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) {
                sayError(40010, child, errno);
                ok = false;
            }
            continue;
        }
        if (st.st_dev != dev || kept(keep, st)) {
            passedOver = true;
            continue;
        }
        const int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            sayError(40011, child + "/*", errno);
            ok = false;
            break;
        }
        // A kept folder holds up each folder above it: with /a/b/c kept, emptying /a sets subKept
        // for b, skips b's removal and passes the mark on to the caller.
        bool subKept = false;
        // The name filter applies to the top level only; a matching folder is emptied whatever its
        // entries are called.
        ok = emptyAt(sub, child, dev, keep, nullptr, subKept);
        ::close(sub);
        if (!ok) break;
        if (subKept) {
            passedOver = true;
        } else if (::unlinkat(fd, e->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
            sayError(40012, child, errno);
            ok = false;
        }
    }
    ::closedir(d);
    return ok;
}

// Opens a configured folder (the folder itself may be a link the
// administrator made); -1 with errno.
int folderOpen(const std::string& folder, dev_t& dev) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) != 0) {
        // close may change errno, which the callers read after the -1.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    dev = st.st_dev;
    return fd;
}

}  // namespace

bool reinitFolderEmpty(const std::string& folder, bool keepFolder, const Keep& keep) {
    dev_t dev = 0;
    const int fd = folderOpen(folder, dev);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        sayError(40011, folder + "/*", errno);
        return false;
    }
    bool passedOver = false;
    const bool ok = emptyAt(fd, folder, dev, idents(keep), nullptr, passedOver);
    ::close(fd);
    // An entry passed over is no failure: the result stays true and the folder stays, since rmdir
    // refuses a folder that is not empty.
    if (!ok || keepFolder || passedOver) return ok;
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) {
        sayError(40012, folder, errno);
        return false;
    }
    return true;
}

// Names are compared without regard to case, so the prefix Dev takes both DEVICE.DAT and dev1, and
// a matching subfolder goes with its contents. An empty prefix would match every name. The folder
// itself stays, so passedOver is not looked at.
bool prefixDelete(const std::string& folder, const std::string& prefix, const Keep& keep) {
    dev_t dev = 0;
    const int fd = folderOpen(folder, dev);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        sayError(40011, folder + "/" + prefix + "*", errno);
        return false;
    }
    bool passedOver = false;
    const Match match = [&](const char* name) { return ::strncasecmp(name, prefix.c_str(), prefix.size()) == 0; };
    const bool ok = emptyAt(fd, folder, dev, idents(keep), match, passedOver);
    ::close(fd);
    return ok;
}

// A missing folder or file counts as deleted. A directory of that name is an error, because
// unlinkat without AT_REMOVEDIR refuses it.
bool fileDelete(const std::string& folder, const std::string& name) {
    const std::string path = folder + "/" + name;
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        sayError(40010, path, errno);
        return false;
    }
    const bool ok = ::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT;
    if (!ok) sayError(40010, path, errno);
    ::close(fd);
    return ok;
}

}  // namespace reinit

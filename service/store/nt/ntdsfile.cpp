// The shared file routines of the NT store's replay.
#include "service/store/nt/ntdsfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/fs/krfs.h"
#include "platform/fs/krnt.h"
#include "platform/text/krtext.h"
#include "service/store/nt/ntds.h"

namespace {

// One value per thread, so a failure in one thread cannot overwrite another's. Success does not
// reset it, so it means something only right after a call that reported failure.
thread_local uint32_t lastError = 0;
// The two inode flags that make Linux refuse to delete or rename a file, even for root, until they
// are cleared.
constexpr uint32_t protectMask = FS_IMMUTABLE_FL | FS_APPEND_FL;

uint32_t failWith(int error) {
    lastError = ntdsWindowsError(error);
    return lastError;
}

// The path without a stream suffix (a colon beyond the volume's).
std::u16string withoutStream(std::u16string_view path) {
    // The search starts at index 2 to pass over the drive's colon at index 1. C:\a.txt:s is cut at
    // index 8 to C:\a.txt, and a path with no further colon is returned whole.
    const auto colon = path.find(u':', 2);
    return std::u16string(path.substr(0, colon));
}

// /a/b gives /a, /a gives / and a bare name gives the current folder.
std::string parentOf(const std::string& os) {
    const auto slash = os.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : os.substr(0, slash);
}

template <class... A>
void say(__piciScreenHandle screen, std::u16string_view format, const A&... args) {
    if (screen) piciPrintf(screen, format, args...);
}

}  // namespace

uint32_t ntdsWindowsError(int error) { return kr::nt::statusToDosError(kr::nt::statusFromErrno(error)); }
uint32_t ntdsLastErrorGet() { return lastError; }

// Returns 0 for an unprotected file and also for one that cannot be opened or has no such flags.
// O_NONBLOCK keeps a FIFO from blocking the open, and O_NOFOLLOW keeps a symbolic link from
// leading to another file.
uint32_t ntdsProtectFlagsGet(const std::string& osPath) {
    const int fd = ::open(osPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    int flags = 0;
    const bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    return ok ? static_cast<uint32_t>(flags) & protectMask : 0;
}

void ntdsProtectFlagsSet(const std::string& osPath, uint32_t wanted) {
    const int fd = ::open(osPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        // Only the two protection bits are replaced and the file's other flags stay as they were.
        // The write is skipped when nothing would change. Failures are not reported, so callers
        // learn of them from their next operation or by reading the flags again.
        const int next = static_cast<int>((static_cast<uint32_t>(flags) & ~protectMask) | (wanted & protectMask));
        if (next != flags) ::ioctl(fd, FS_IOC_SETFLAGS, &next);
    }
    ::close(fd);
}

BOOLEAN _ntdsFileAttributesSet(const char16_t* path, uint32_t) {
    const std::string os = kr::fs::toOs(withoutStream(path));
    ntdsProtectFlagsSet(os, 0);
    // The flags are read back because setting them reports nothing. TRUE therefore means that no
    // protection can be seen any more.
    return ntdsProtectFlagsGet(os) == 0 ? TRUE : FALSE;
}

BOOLEAN _ntdsFileDelete(const char16_t* path, __piciScreenHandle screen, const char16_t* label) {
    const std::string os = kr::fs::toOs(path);
    ntdsProtectFlagsSet(os, 0);
    // A file that is already gone counts as deleted, as does a path whose parent is not a folder.
    if (::unlink(os.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return TRUE;
    int error = errno;
    if (error == EACCES || error == EPERM) {
        // Take control: the folder's flags may refuse the unlink too.
        const std::string parent = parentOf(os);
        // The folder's flags are remembered before they are cleared and put back whether or not
        // the second unlink worked. The unlink's error is saved before that, since the calls that
        // restore the flags may change errno.
        const uint32_t kept = ntdsProtectFlagsGet(parent);
        ntdsProtectFlagsSet(parent, 0);
        if (::unlink(os.c_str()) == 0 || errno == ENOENT) error = 0;
        else error = errno;
        ntdsProtectFlagsSet(parent, kept);
        if (!error) return TRUE;
    }
    failWith(error);
    say(screen, u"%s: Cannot delete file: %s, error = %x\n", label ? label : u"", path, lastError);
    return FALSE;
}

BOOLEAN _ntdsDirectoryRemove(const char16_t* path, __piciScreenHandle screen, const char16_t* label) {
    const std::string os = kr::fs::toOs(path);
    ntdsProtectFlagsSet(os, 0);
    for (int attempt = 0;; ++attempt) {
        if (::rmdir(os.c_str()) == 0 || errno == ENOENT) return TRUE;
        const int error = errno;
        // Only a folder that is not empty is worth waiting for, and either error code can report
        // that. Other errors fail at once. The wait is at most 20 pauses of 500 ms, ten seconds in
        // all, before the last attempt gives up.
        if ((error != ENOTEMPTY && error != EEXIST) || attempt >= 20) {
            failWith(error);
            say(screen, u"%s: Cannot remove directory: %s, error = %d\n", label ? label : u"", path, lastError);
            return FALSE;
        }
        if (attempt % 120 == 0) say(screen, u"%s: Directory not empty %s, waiting...\n", label ? label : u"", path);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

void _ntssBranchDelete(const char16_t* path) {
    const std::u16string top(path);
    const std::string os = kr::fs::toOs(top);
    ntdsProtectFlagsSet(os, 0);
    if (DIR* d = ::opendir(os.c_str())) {
        // The names are collected and the folder closed before anything is deleted. Deleting then
        // cannot disturb the listing, and a deep tree does not hold one open descriptor per level.
        std::vector<std::pair<std::string, bool>> names;
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            struct stat st{};
            // Links are not followed, so a link to a folder is deleted as a file and the folder it
            // points to keeps its contents.
            const bool dir = ::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            names.emplace_back(n, dir);
        }
        ::closedir(d);
        for (const auto& [n, dir] : names) {
            const std::u16string child = top + u"\\" + kr::fs::nameFromOs(n);
            if (dir) _ntssBranchDelete(child.c_str());
            else _ntdsFileDelete(child.c_str(), nullptr, u"_ntssBranchDelete");
        }
    }
    _ntdsDirectoryRemove(path, nullptr, u"_ntssBranchDelete");
}

// Creates the folder that will hold path, not path itself: for C:\a\b\f it makes C:\a\b, with any
// missing folders above it. TRUE also covers a folder that was already there.
BOOLEAN _ntdsObjectPathCreate(const char16_t* path, BOOLEAN journalRequest) {
    const std::u16string p(path);
    const auto cut = p.find_last_of(u'\\');
    // A last backslash at index 2 or before, as in C:\f, means that the parent is the volume
    // itself, which cannot be created. This also ends the recursion.
    if (cut == std::u16string::npos || cut <= 2) return FALSE;
    const std::u16string parent = p.substr(0, cut);
    const std::string os = kr::fs::toOs(parent);
    // The second round repeats the mkdir after the first has removed an obstacle: either a
    // non-folder of that name was deleted or the missing parent was created.
    for (int round = 0; round < 2; ++round) {
        if (::mkdir(os.c_str(), 0755) == 0) {
            if (journalRequest) {
                try {
                    _ntdsJournalObjectRequest(parent.c_str(), 0xFFFFFFFF, 0x8D072038);
                } catch (...) {
                    // The folder exists; its reprotection is only missed.
                }
            }
            return TRUE;
        }
        const int error = errno;
        if (error == EEXIST) {
            struct stat st{};
            if (::lstat(os.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return TRUE;
            if (!_ntdsFileDelete(parent.c_str(), nullptr, u"_ntdsObjectPathCreate")) return FALSE;
            continue;
        }
        if (error == ENOENT && round == 0) {
            if (!_ntdsObjectPathCreate(parent.c_str(), journalRequest)) return FALSE;
            continue;
        }
        failWith(error);
        return FALSE;
    }
    return FALSE;
}

// Returns 0 or an errno value, unlike the routines above that leave a Windows error behind.
// Without replace, an existing target makes the rename fail instead of being overwritten.
int ntdsProtectedRename(const std::u16string& from, const std::u16string& to, BOOLEAN replace) {
    const std::string a = kr::fs::toOs(from), b = kr::fs::toOs(to);
    const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), flags) == 0) return 0;
    int error = errno;
    if (error != EPERM && error != EACCES) return error;
    const std::string pa = parentOf(a), pb = parentOf(b);
    // All three sets of flags are read before any is cleared. For a rename within one folder pa
    // and pb are the same, and reading pb after clearing pa would give 0 and lose the folder's
    // protection.
    const uint32_t fa = ntdsProtectFlagsGet(a), fpa = ntdsProtectFlagsGet(pa), fpb = ntdsProtectFlagsGet(pb);
    ntdsProtectFlagsSet(a, 0);
    ntdsProtectFlagsSet(pa, 0);
    ntdsProtectFlagsSet(pb, 0);
    error = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), flags) == 0 ? 0 : errno;
    // The file's flags go to wherever it is now: the new name after success, the old one after
    // failure.
    ntdsProtectFlagsSet(error ? a : b, fa);
    ntdsProtectFlagsSet(pa, fpa);
    ntdsProtectFlagsSet(pb, fpb);
    return error;
}

void ntdsStreamOrFileDelete(const char16_t* path, const char16_t* label) {
    const std::u16string p(path ? path : u"");
    // A colon from index 2 on marks a stream. Without one the path is a plain file and takes the
    // usual deletion.
    if (p.find(u':', 2) == std::u16string::npos) {
        _ntdsFileDelete(p.c_str(), __ntdsGlobals.DynamicScreen, label);
        return;
    }
    using namespace kr::nt;
    File* f = nullptr;
    IoStatus io;
    NTSTATUS s = createFile(&f, DELETE, p, nullptr, 0, 7, FILE_OPEN, FILE_OPEN_FOR_BACKUP_INTENT, &io);
    if (NT_SUCCESS(s)) {
        const uint8_t yes = 1;
        s = setInformation(f, &yes, 1, FileDispositionInformation, &io);
        // The deletion takes effect when the handle closes, so the close status counts too, but an
        // earlier failure to mark the stream is the one kept. A stream that does not exist is
        // passed over without a message.
        const NTSTATUS c = close(f);
        if (NT_SUCCESS(s)) s = c;
    }
    if (!NT_SUCCESS(s) && s != STATUS_OBJECT_NAME_NOT_FOUND && __ntdsGlobals.DynamicScreen)
        piciPrintf(__ntdsGlobals.DynamicScreen, u"%s: Cannot delete file: %s, error = %x\n", label ? label : u"", p,
                   statusToDosError(s));
}

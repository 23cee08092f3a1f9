// Files: the wrappers, path queries, copy, move and folder creation.
// Temporary files are in pif_temp.cpp, file searches in pid.cpp.
#include "base/pi/pif.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pif_private.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"

using pifdetail::attachError;
using pifdetail::attachPath;
using pifdetail::view;

namespace {

std::string osPath(const char16_t* path) { return kr::fs::toOs(view(path)); }

// The designed open flags onto POSIX ones; false for a combination that
// has no meaning (an access mode of 3, unknown bits).
bool openFlags(pifFileMode mode, int& flags) {
    constexpr uint32_t known = 3 | pifFileModeAppend | pifFileModeCreate | pifFileModeTruncate |
                               pifFileModeExists | pifFileModeText | pifFileModeBinary;
    if (mode & ~known) return false;
    switch (mode & 3) {
    case pifFileModeReadOnly: flags = O_RDONLY; break;
    case pifFileModeWriteOnly: flags = O_WRONLY; break;
    case pifFileModeReadWrite: flags = O_RDWR; break;
    default: return false;
    }
    if (mode & pifFileModeAppend) flags |= O_APPEND;
    if (mode & pifFileModeCreate) flags |= O_CREAT;
    if (mode & pifFileModeTruncate) flags |= O_TRUNC;
    if (mode & pifFileModeExists) flags |= O_EXCL;
    // Descriptors never leak into the programs that the service starts.
    flags |= O_CLOEXEC;
    return true;
}

// A created file is readable, and writable with pifWriteAccess; the
// process's umask narrows both as usual.
mode_t permission(pifFileAccess access) {
    return (access & pifWriteAccess) ? 0666 : 0444;
}

__pifFHandle openFile(const char16_t* path, pifFileMode mode, pifFileAccess access,
                      uint32_t failCode) {
    int flags = 0;
    int fd = -1;
    int error = EINVAL;
    if (openFlags(mode, flags)) {
        fd = ::open(osPath(path).c_str(), flags, permission(access));
        error = errno;
    }
    if (fd < 0) {
        attachError(error);
        attachPath(view(path));
        THROW(failCode);
    }
    return fd;
}

// read(2) until `count` bytes or the end; -1 with errno on an error before
// anything arrived.
ssize_t readFull(int fd, void* buffer, size_t count, int& error) {
    size_t got = 0;
    while (got < count) {
        ssize_t n = ::read(fd, static_cast<char*>(buffer) + got, count - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return got ? static_cast<ssize_t>(got) : -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// read(2) (pread(2) at `offset` when it is not negative) once, repeated
// only after EINTR.
ssize_t readOnce(int fd, void* buffer, size_t count, off_t offset = -1) {
    for (;;) {
        ssize_t n = offset < 0 ? ::read(fd, buffer, count) : ::pread(fd, buffer, count, offset);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// write(2) (pwrite(2) from `offset` when it is not negative) until all is
// written; the count written and errno of a call that failed (0 when a
// call wrote nothing without an error).
size_t writeFull(int fd, const void* buffer, size_t count, int& error, off_t offset = -1) {
    size_t done = 0;
    error = 0;
    while (done < count) {
        const char* from = static_cast<const char*>(buffer) + done;
        ssize_t n = offset < 0 ? ::write(fd, from, count - done)
                               : ::pwrite(fd, from, count - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) error = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

// A write that failed outright, or one that stopped short (a full disk).
[[noreturn]] void writeFailed(size_t done, int error) {
    attachError(error);
    THROW(done == 0 && error ? pifErrorWrite : pifErrorShortWrite);
}

// Closes a descriptor when an error leaves before it was handed on.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

[[noreturn]] void invalidStream(uint32_t code) {
    attachError(EINVAL);
    THROW(code);
}

}  // namespace

// --- Wrappers ----------------------------------------------------------

__pifFHandle pifOpen(const char16_t* path, pifFileMode mode, pifFileAccess access) {
    return openFile(path, mode, access, pifErrorOpen);
}

__pifFHandle pifSOpen(const char16_t* path, pifFileMode mode, uint16_t /*share*/,
                      pifFileAccess access) {
    return openFile(path, mode, access, pifErrorOpen);
}

__pifFHandle pifCreate(const char16_t* path, pifFileAccess access) {
    return openFile(path, pifFileModeWriteOnly | pifFileModeCreate | pifFileModeTruncate, access,
                    pifErrorCreate);
}

int32_t pifClose(__pifFHandle handle) {
    // close(2) is not repeated after EINTR: the descriptor is gone then.
    if (::close(handle) != 0 && errno != EINTR) {
        attachError(errno);
        THROW(pifErrorClose);
    }
    return 0;
}

uint16_t pifRead(__pifFHandle handle, void* buffer, uint32_t count) {
    if (count > pifMaxTransfer || (!buffer && count)) {
        attachError(EINVAL);
        THROW(pifErrorRead);
    }
    int error = 0;
    ssize_t got = readFull(handle, buffer, count, error);
    if (got < 0) {
        attachError(error);
        THROW(pifErrorRead);
    }
    if (static_cast<uint32_t>(got) < count) {
        if (error) attachError(error);
        THROW(got == 0 ? pifErrorEndOfFile : pifErrorShortRead);
    }
    return static_cast<uint16_t>(got);
}

namespace {

// The plain and the positioned calls share their checks and their errors;
// a negative offset means the file's own position (never asked of a
// positioned call: that refuses it).
uint16_t readUnderrun(__pifFHandle handle, void* buffer, uint32_t count, off_t offset) {
    if (count > pifMaxTransfer || (!buffer && count)) {
        attachError(EINVAL);
        THROW(pifErrorRead);
    }
    ssize_t got = readOnce(handle, buffer, count, offset);
    if (got < 0) {
        attachError(errno);
        THROW(pifErrorRead);
    }
    if (got == 0 && count > 0) THROW(pifErrorEndOfFile);
    return static_cast<uint16_t>(got);
}

uint16_t writeChecked(__pifFHandle handle, const void* buffer, uint32_t count, off_t offset) {
    if (count > pifMaxTransfer || (!buffer && count)) {
        attachError(EINVAL);
        THROW(pifErrorWrite);
    }
    int error = 0;
    size_t done = writeFull(handle, buffer, count, error, offset);
    if (done < count) writeFailed(done, error);
    return static_cast<uint16_t>(done);
}

}  // namespace

uint16_t pifReadUnderrun(__pifFHandle handle, void* buffer, uint32_t count) {
    return readUnderrun(handle, buffer, count, -1);
}

uint16_t pifWrite(__pifFHandle handle, const void* buffer, uint32_t count) {
    return writeChecked(handle, buffer, count, -1);
}

uint16_t pifReadUnderrunAt(__pifFHandle handle, void* buffer, uint32_t count, int64_t offset) {
    if (offset < 0) {
        attachError(EINVAL);
        THROW(pifErrorRead);
    }
    return readUnderrun(handle, buffer, count, static_cast<off_t>(offset));
}

uint16_t pifWriteAt(__pifFHandle handle, const void* buffer, uint32_t count, int64_t offset) {
    if (offset < 0) {
        attachError(EINVAL);
        THROW(pifErrorWrite);
    }
    return writeChecked(handle, buffer, count, static_cast<off_t>(offset));
}

int64_t pifLSeek(__pifFHandle handle, int64_t offset, pifFileLocation origin) {
    int whence;
    switch (origin) {
    case pifFileBeginning: whence = SEEK_SET; break;
    case pifFileCurrent: whence = SEEK_CUR; break;
    case pifFileEnd: whence = SEEK_END; break;
    default:
        attachError(EINVAL);
        THROW(pifErrorSeek);
    }
    off_t position = ::lseek(handle, offset, whence);
    if (position < 0) {
        attachError(errno);
        THROW(pifErrorSeek);
    }
    return position;
}

int32_t pifEof(__pifFHandle handle) {
    struct stat st;
    off_t position = ::lseek(handle, 0, SEEK_CUR);
    if (position < 0 || ::fstat(handle, &st) != 0) {
        attachError(errno);
        THROW(pifErrorSeek);
    }
    return position >= st.st_size ? 1 : 0;
}

int64_t pifFileLength(__pifFHandle handle) {
    struct stat st;
    if (::fstat(handle, &st) != 0) {
        attachError(errno);
        THROW(pifErrorSeek);
    }
    return st.st_size;
}

int32_t pifChSize(__pifFHandle handle, int64_t size) {
    if (::ftruncate(handle, size) != 0) {
        attachError(errno);
        THROW(pifErrorSeek);
    }
    return 0;
}

int32_t pifCommit(__pifFHandle handle) {
    if (::fsync(handle) != 0) {
        attachError(errno);
        THROW(pifErrorSeek);
    }
    return 0;
}

// The run time's permission change only switches a file between read-only
// and writable; so does this one, leaving the other mode bits alone (a
// private file stays private).
int32_t pifChMod(const char16_t* path, pifFileAccess access) {
    std::string os = osPath(path);
    struct stat st;
    if (::stat(os.c_str(), &st) == 0) {
        mode_t mode = st.st_mode & 07777;
        mode = (access & pifWriteAccess) ? (mode | S_IWUSR) : (mode & ~mode_t(0222));
        if (::chmod(os.c_str(), mode) == 0) return 0;
    }
    attachError(errno);
    attachPath(view(path));
    THROW(pifErrorAccess);
}

int32_t pifUnlink(const char16_t* path) {
    if (::unlink(osPath(path).c_str()) != 0) {
        int error = errno;
        attachError(error);
        attachPath(view(path));
        THROW(error == ENOENT ? pifErrorNotFound : pifErrorAccess);
    }
    return 0;
}

namespace {

// Across file systems: copy the file (never over an existing one), then
// remove the source; on any failure the source stays as it was.
int moveAcrossFileSystems(const std::string& from, const std::string& to) {
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EXDEV;
    std::error_code ec;
    if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, ec)) {
        int error = ec ? ec.value() : EIO;
        if (error != EEXIST) std::filesystem::remove(to, ec);  // a partial copy
        return error;
    }
    if (::unlink(from.c_str()) != 0) {
        int error = errno;
        ::unlink(to.c_str());
        return error;
    }
    return 0;
}

}  // namespace

// The run time's rename never replaces an existing file, so neither does
// this one (RENAME_NOREPLACE).
int32_t pifRename(const char16_t* oldPath, const char16_t* newPath) {
    std::string from = osPath(oldPath), to = osPath(newPath);
    int error = 0;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        error = errno;
        if (error == EINVAL || error == ENOSYS) {
            // A file system without RENAME_NOREPLACE: test, then rename.
            struct stat st;
            if (::lstat(to.c_str(), &st) == 0) error = EEXIST;
            else error = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        }
        if (error == EXDEV) error = moveAcrossFileSystems(from, to);
    }
    if (error) {
        // ENOENT is also a missing destination folder: "not found" is
        // only for a missing source.
        struct stat st;
        bool sourceMissing = error == ENOENT && ::lstat(from.c_str(), &st) != 0 && errno == ENOENT;
        attachError(error);
        attachPath(view(oldPath));
        attachPath(view(newPath), gseaAllowMultiple);
        THROW(sourceMissing ? pifErrorNotFound : pifErrorRename);
    }
    return 0;
}

namespace {

// "r", "w" or "a", then "+", "b", "t", "x" or the run time's own letters;
// "e" (close-on-exec) is always added.
bool streamMode(std::u16string_view mode, std::string& out) {
    if (mode.empty() || (mode[0] != u'r' && mode[0] != u'w' && mode[0] != u'a')) return false;
    out = static_cast<char>(mode[0]);
    for (char16_t c : mode.substr(1)) {
        switch (c) {
        case u'+': case u'b': case u'x': out += static_cast<char>(c); break;
        case u't': case u'c': case u'n': case u'N': case u'S': case u'R': case u'T': case u'D': break;
        default: return false;
        }
    }
    out += 'e';
    return true;
}

}  // namespace

FILE* pifFOpen(const char16_t* path, const char16_t* mode) {
    std::string flags;
    FILE* stream = nullptr;
    int error = EINVAL;
    if (streamMode(view(mode), flags)) {
        stream = std::fopen(osPath(path).c_str(), flags.c_str());
        error = errno;
    }
    if (!stream) {
        attachError(error);
        attachPath(view(path));
        THROW(pifErrorOpen);
    }
    return stream;
}

void pifFClose(FILE* stream) {
    if (!stream) invalidStream(pifErrorClose);
    if (std::fclose(stream) == EOF) {
        attachError(errno);
        THROW(pifErrorClose);
    }
}

int32_t pifFSeek(FILE* stream, int64_t offset, int32_t origin) {
    if (!stream || (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END))
        invalidStream(pifErrorSeek);
    if (::fseeko(stream, offset, origin) != 0) {
        attachError(errno);
        THROW(pifErrorSeek);
    }
    return 0;
}

int64_t pifFTell(FILE* stream) {
    if (!stream) invalidStream(pifErrorSeek);
    off_t position = ::ftello(stream);
    if (position < 0) {
        attachError(errno);
        THROW(pifErrorSeek);
    }
    return position;
}

uint16_t pifFWrite(const void* buffer, size_t size, size_t count, FILE* stream) {
    if (!stream || count > pifMaxTransfer || (!buffer && size && count))
        invalidStream(pifErrorWrite);
    if (size == 0 || count == 0) return static_cast<uint16_t>(count);
    size_t written = std::fwrite(buffer, size, count, stream);
    if (written < count) {
        attachError(errno);
        THROW(pifErrorWrite);
    }
    return static_cast<uint16_t>(written);
}

int32_t pifFFlush(FILE* stream) {
    if (std::fflush(stream) != 0) {
        attachError(errno);
        THROW(pifErrorFlush);
    }
    return 0;
}

int32_t pifFEof(FILE* stream) { return stream && std::feof(stream) ? 1 : 0; }

int32_t pifFError(FILE* stream) { return !stream || std::ferror(stream) ? 1 : 0; }

int32_t pifRmDir(const char16_t* path) {
    if (::rmdir(osPath(path).c_str()) != 0) {
        attachError(errno);
        attachPath(view(path));
        THROW(pifErrorRmDir);
    }
    return 0;
}

// --- Path queries ------------------------------------------------------

namespace {

struct statx statPath(const char16_t* path, unsigned int mask) {
    struct statx sx;
    if (::statx(AT_FDCWD, osPath(path).c_str(), 0, mask, &sx) != 0) {
        attachError(errno);
        attachPath(view(path));
        THROW(pifErrorAccess);
    }
    return sx;
}

}  // namespace

pidtTime pifFileModTimeGet(const char16_t* path) {
    return pifdetail::toPidtTime(statPath(path, STATX_MTIME).stx_mtime.tv_sec);
}

// The birth time where the file system keeps one; otherwise the earlier of
// the last-write and status-change times.
pidtTime pifFileCreateTimeGet(const char16_t* path) {
    struct statx sx = statPath(path, STATX_BTIME | STATX_MTIME | STATX_CTIME);
    int64_t seconds = (sx.stx_mask & STATX_BTIME)
                          ? sx.stx_btime.tv_sec
                          : std::min<int64_t>(sx.stx_mtime.tv_sec, sx.stx_ctime.tv_sec);
    return pifdetail::toPidtTime(seconds);
}

BOOLEAN pifDirectoryCheck(const char16_t* path) {
    return S_ISDIR(statPath(path, STATX_TYPE).stx_mode) ? TRUE : FALSE;
}

// Opened for reading like the designed call, so that missing and
// unreadable files fail alike; a folder opens too and has size 0.
void pifFileSizeGet(const char16_t* path, uint64_t* size) {
    int fd = ::open(osPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 || !size) {
        attachError(fd < 0 ? errno : EINVAL);
        attachPath(view(path));
        if (fd >= 0) ::close(fd);
        THROW(pifErrorSizeOpen);
    }
    FdGuard guard{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        attachError(errno);
        attachPath(view(path));
        THROW(pifErrorSeek);
    }
    *size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
}

void pifChangeAttributes() {
    attachError(ENOTSUP);
    THROW(pifErrorNotAvailable);
}

BOOLEAN pifFileCompressedCheck() { return FALSE; }

// --- Copy, move and folders --------------------------------------------

namespace {

bool isSep(char16_t c) { return c == u'\\' || c == u'/'; }

std::u16string_view trimSeparators(std::u16string_view path) {
    while (path.size() > 1 && isSep(path.back())) path.remove_suffix(1);
    return path;
}

// Creates `path` and its missing parents. Returns 0, or errno with the
// path that failed in `failed`. A parent that exists already is fine.
int makeFolder(std::u16string_view path, bool parent, std::u16string& failed) {
    path = trimSeparators(path);
    std::string os = kr::fs::toOs(path);
    if (::mkdir(os.c_str(), 0777) == 0) return 0;
    int error = errno;
    if (error == ENOENT) {
        std::size_t cut = path.find_last_of(u"\\/");
        if (cut != std::u16string_view::npos && cut > 0) {
            if (int e = makeFolder(path.substr(0, cut), true, failed)) return e;
            error = ::mkdir(os.c_str(), 0777) == 0 ? 0 : errno;
        }
    }
    if (error == EEXIST && parent) {
        struct stat st;
        if (::stat(os.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        error = ENOTDIR;
    }
    if (error) failed = path;
    return error;
}

}  // namespace

int32_t pifMkDir(const char16_t* path) {
    std::u16string failed;
    if (int error = makeFolder(view(path), false, failed)) {
        attachError(error);
        attachPath(failed);
        THROW(error == EEXIST ? pifErrorDirExists : pifErrorMkDir);
    }
    return 0;
}

void pifCopy(const char16_t* source, const char16_t* destination) {
    FdGuard in{pifSOpen(source, pifFileModeBinary | pifFileModeReadOnly, pifShareDenyNone,
                        pifReadAccess)};
    // Opening a file onto itself would truncate it before it is read.
    struct stat from, to;
    if (::fstat(in.fd, &from) == 0 && ::stat(osPath(destination).c_str(), &to) == 0 &&
        from.st_dev == to.st_dev && from.st_ino == to.st_ino) {
        attachError(EINVAL);
        attachPath(view(destination));
        THROW(pifErrorOpen);
    }
    FdGuard out{pifSOpen(destination,
                         pifFileModeBinary | pifFileModeReadWrite | pifFileModeCreate |
                             pifFileModeTruncate,
                         pifShareDenyNone, pifWriteAccess)};
    std::vector<char> buffer(pifMaxTransfer);
    for (;;) {
        ssize_t got = readOnce(in.fd, buffer.data(), buffer.size());
        if (got < 0) {
            attachError(errno);
            attachPath(view(source));
            THROW(pifErrorRead);
        }
        if (got == 0) break;
        int error = 0;
        size_t done = writeFull(out.fd, buffer.data(), static_cast<size_t>(got), error);
        if (done < static_cast<size_t>(got)) {
            attachPath(view(destination));
            writeFailed(done, error);
        }
    }
    pifClose(in.release());
    pifClose(out.release());
}

void pifMove(const char16_t* source, const char16_t* destination) {
    std::u16string_view target = view(destination);
    std::size_t cut = target.find_last_of(u"\\/");
    // Without a folder part the file is renamed where it is.
    if (cut != std::u16string_view::npos && cut > 0) {
        std::u16string failed;
        int error = makeFolder(target.substr(0, cut), false, failed);
        if (error && error != EEXIST) {
            attachError(error);
            attachPath(failed);
            attachPath(view(source), gseaAllowMultiple);
            attachPath(target, gseaAllowMultiple);
            THROW(pifErrorMoveMkDir);
        }
    }
    pifRename(source, destination);
}

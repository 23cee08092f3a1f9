// The native file layer: opening and creating, streams, reading and
// writing, closing with delete-on-close.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/fs/krfs.h"
#include "platform/fs/krnt_internal.h"
#include "platform/text/krtext.h"

namespace kr::nt {

namespace {

constexpr std::u16string_view kDosDevices = u"\\DosDevices\\";
constexpr uint32_t kXattrValueMax = 65536;  // the kernel's limit of one value

// --- Handles per file ----------------------------------------------------

struct Node {
    int handles = 0;
    bool deletePending = false;
};
std::mutex nodesMutex;
std::map<std::pair<dev_t, ino_t>, Node>& nodes() {
    static std::map<std::pair<dev_t, ino_t>, Node> all;
    return all;
}

bool wantsWrite(uint32_t access) {
    return access & (FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | GENERIC_WRITE | GENERIC_ALL);
}

// --- Names -------------------------------------------------------------------

struct Parsed {
    std::u16string base;    // the file's path
    std::u16string stream;  // the stream's name; empty for the data of the file
};

// Splits "X:\dir\f:name:$DATA" into the file and the stream. Colons in
// names are escaped (krfs.h), so any colon after the volume's is a stream
// marker. False for a stream type other than $DATA.
bool parse(std::u16string_view path, bool rooted, Parsed& out) {
    if (path.substr(0, kDosDevices.size()) == kDosDevices) path.remove_prefix(kDosDevices.size());
    const std::size_t from = !rooted && kr::fs::hasVolume(path) ? 2 : 0;
    const std::size_t colon = path.find(u':', from);
    out.base = path.substr(0, colon);
    if (colon == std::u16string_view::npos) return true;
    std::u16string_view rest = path.substr(colon + 1);
    const std::size_t type = rest.find(u':');
    if (type != std::u16string_view::npos && rest.substr(type + 1) != u"$DATA") return false;
    out.stream = rest.substr(0, type);
    return true;
}

// The Linux form of a canonical path; "" with the status when it has none.
NTSTATUS osPathOf(std::u16string_view base, std::string& os) {
    os = kr::fs::toOs(base);
    if (!os.empty() || base.empty()) return STATUS_SUCCESS;
    const bool unknownVolume = kr::fs::hasVolume(base) && kr::fs::toOs(base.substr(0, 2)).empty();
    return unknownVolume ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_OBJECT_NAME_INVALID;
}

// --- Opening beneath a root or by path ---------------------------------------------

struct Opener {
    File* root;
    std::string os;  // relative to the root, or absolute

    kr::fs::OpenResult open(const std::string& path, int flags, mode_t mode = 0) const {
        if (root) return kr::fs::openBeneath(root->fd, path, flags, mode);
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        return {fd, fd < 0 ? errno : 0};
    }
    std::pair<std::string, std::string> parentAndLeaf() const {
        std::size_t slash = os.find_last_of('/');
        if (slash == std::string::npos) return {root ? "." : ".", os};
        return {slash == 0 ? "/" : os.substr(0, slash), os.substr(slash + 1)};
    }
    // The errno of a failed open of `os` turned into a status: a missing
    // name in an existing folder, or a missing folder on the way.
    NTSTATUS missing(int error, bool folderAsked) const {
        if (error == ENOENT) {
            auto parent = open(parentAndLeaf().first, O_PATH | O_DIRECTORY);
            if (parent) ::close(parent.fd);
            fail(ENOENT);
            return parent ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
        }
        if (error == ENOTDIR) {
            auto target = open(os, O_PATH);
            struct stat st{};
            bool notFolder = target && ::fstat(target.fd, &st) == 0 && !S_ISDIR(st.st_mode);
            if (target) ::close(target.fd);
            fail(ENOTDIR);
            return folderAsked && notFolder ? STATUS_NOT_A_DIRECTORY : STATUS_OBJECT_PATH_NOT_FOUND;
        }
        return fail(error);
    }
    int mkdir(mode_t mode) const {
        if (!root) return ::mkdir(os.c_str(), mode) == 0 ? 0 : errno;
        auto [parent, leaf] = parentAndLeaf();
        if (leaf.empty() || leaf == "." || leaf == "..") return EEXIST;
        auto dir = open(parent, O_PATH | O_DIRECTORY);
        if (!dir) return dir.error;
        int error = ::mkdirat(dir.fd, leaf.c_str(), mode) == 0 ? 0 : errno;
        ::close(dir.fd);
        return error;
    }
};

// Opens the file or folder itself with the disposition's semantics.
NTSTATUS openData(const Opener& at, uint32_t access, uint32_t disposition, uint32_t options, mode_t createMode,
                  int& fd, uint64_t& information) {
    if (options & FILE_DIRECTORY_FILE) {
        if (disposition != FILE_OPEN && disposition != FILE_CREATE && disposition != FILE_OPEN_IF)
            return result(STATUS_INVALID_PARAMETER);
        bool created = false;
        if (disposition != FILE_OPEN) {
            const mode_t folderMode = createMode | ((createMode & 0444) >> 2);
            int error = at.mkdir(folderMode & 07777);
            if (error == 0) created = true;
            else if (error != EEXIST || disposition == FILE_CREATE) return at.missing(error, true);
        }
        auto r = at.open(at.os, O_RDONLY | O_DIRECTORY);
        if (!r) return at.missing(r.error, true);
        fd = r.fd;
        information = created ? FILE_CREATED : FILE_OPENED;
        return result(STATUS_SUCCESS);
    }
    const bool truncate = disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE ||
                          disposition == FILE_OVERWRITE_IF;
    const int mode = wantsWrite(access) || truncate ? O_RDWR : O_RDONLY;
    const bool mayCreate = disposition != FILE_OPEN && disposition != FILE_OVERWRITE;
    // The existing file first, then an exclusive create: the result tells
    // exactly what happened even when another process races with us.
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (disposition != FILE_CREATE) {
            auto r = at.open(at.os, mode | (truncate ? O_TRUNC : 0));
            if (r) {
                fd = r.fd;
                information = disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED
                              : truncate                     ? FILE_OVERWRITTEN
                                                             : FILE_OPENED;
                return result(STATUS_SUCCESS);
            }
            if (r.error != ENOENT || !mayCreate) return at.missing(r.error, false);
        }
        auto r = at.open(at.os, mode | O_CREAT | O_EXCL, createMode);
        if (r) {
            fd = r.fd;
            information = FILE_CREATED;
            return result(STATUS_SUCCESS);
        }
        if (r.error != EEXIST || disposition == FILE_CREATE) return at.missing(r.error, false);
    }
    return fail(EAGAIN);
}

// Opens a stream of the file: its value in memory.
NTSTATUS openStream(File& f, const std::u16string& name, uint32_t disposition, uint64_t& information) {
    f.attribute = kr::toOs(name);
    if (f.attribute.rfind("user.", 0) != 0 && f.attribute.rfind("trusted.", 0) != 0)
        return result(STATUS_OBJECT_NAME_INVALID);
    if (f.attribute.find('\0') != std::string::npos) return result(STATUS_OBJECT_NAME_INVALID);
    f.stream = true;
    ssize_t size = ::fgetxattr(f.fd, f.attribute.c_str(), nullptr, 0);
    bool present = size >= 0;
    if (!present && errno != ENODATA) return fail(errno);
    if (present) {
        f.value.resize(static_cast<std::size_t>(size));
        size = ::fgetxattr(f.fd, f.attribute.c_str(), f.value.data(), f.value.size());
        if (size < 0) return fail(errno);
        f.value.resize(static_cast<std::size_t>(size));
    }
    if (!present) {
        if (disposition == FILE_OPEN || disposition == FILE_OVERWRITE) return fail(ENODATA);
        information = FILE_CREATED;
    } else if (disposition == FILE_CREATE) {
        return fail(EEXIST);
    } else if (disposition == FILE_OPEN || disposition == FILE_OPEN_IF) {
        information = FILE_OPENED;
        return result(STATUS_SUCCESS);
    } else {
        information = disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
    }
    f.value.clear();
    if (::fsetxattr(f.fd, f.attribute.c_str(), "", 0, 0) != 0) return fail(errno);
    return result(STATUS_SUCCESS);
}

NTSTATUS streamStore(File& f) {
    if (!f.dirty) return STATUS_SUCCESS;
    if (::fsetxattr(f.fd, f.attribute.c_str(), f.value.data(), f.value.size(), 0) != 0) return fail(errno);
    f.dirty = false;
    return result(STATUS_SUCCESS);
}

}  // namespace

// --- Per-file bookkeeping (krnt_internal.h) ------------------------------------------

void inodeOpened(File* f) {
    std::lock_guard lock(nodesMutex);
    ++nodes()[{f->dev, f->ino}].handles;
}

bool inodeClosedLast(File* f) {
    std::lock_guard lock(nodesMutex);
    auto it = nodes().find({f->dev, f->ino});
    if (it == nodes().end()) return false;
    if (--it->second.handles > 0) return false;
    bool pending = it->second.deletePending;
    nodes().erase(it);
    return pending;
}

void inodeDeleteSet(File* f, bool deletePending) {
    std::lock_guard lock(nodesMutex);
    nodes()[{f->dev, f->ino}].deletePending = deletePending;
}

bool inodeDeletePending(const File* f) {
    std::lock_guard lock(nodesMutex);
    auto it = nodes().find({f->dev, f->ino});
    return it != nodes().end() && it->second.deletePending;
}

std::string pathOf(int fd) {
    char buffer[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        return {};
    return path;
}

// --- The interface ---------------------------------------------------------------------

NTSTATUS createFile(File** handle, uint32_t access, std::u16string_view path, File* root, uint32_t attributes,
                    uint32_t /*shareAccess*/, uint32_t disposition, uint32_t options, IoStatus* status,
                    uint32_t createMode) {
    Io io(status);
    *handle = nullptr;
    auto finish = [&](NTSTATUS s) { return io.done(s); };
    if (disposition > FILE_OVERWRITE_IF || (root && root->stream)) return finish(result(STATUS_INVALID_PARAMETER));
    Parsed parsed;
    if (!parse(path, root != nullptr, parsed)) return finish(result(STATUS_OBJECT_NAME_INVALID));
    Opener at{root, {}};
    if (NTSTATUS s = osPathOf(parsed.base, at.os); s < 0) return finish(result(s));
    if (at.os.empty()) at.os = ".";

    auto file = std::make_unique<File>();
    const mode_t mode = createMode & 07777;
    uint64_t information = FILE_OPENED;
    if (parsed.stream.empty()) {
        NTSTATUS s = openData(at, access, disposition, options, mode, file->fd, information);
        if (s < 0) return finish(s);
    } else {
        // The file of a stream: created when the stream's disposition may
        // create and the file is missing.
        uint32_t fileDisposition = disposition == FILE_OPEN || disposition == FILE_OVERWRITE ? FILE_OPEN : FILE_OPEN_IF;
        uint64_t ignored;
        NTSTATUS s = openData(at, 0, fileDisposition, options & FILE_DIRECTORY_FILE, mode, file->fd, ignored);
        if (s < 0) return finish(s);
    }
    struct stat st{};
    if (::fstat(file->fd, &st) != 0) {
        int error = errno;
        ::close(file->fd);
        return finish(fail(error));
    }
    file->directory = S_ISDIR(st.st_mode);
    file->dev = st.st_dev;
    file->ino = st.st_ino;
    file->writable = wantsWrite(access);
    if (file->directory && (options & FILE_NON_DIRECTORY_FILE) && parsed.stream.empty()) {
        ::close(file->fd);
        return finish(result(STATUS_FILE_IS_A_DIRECTORY));
    }
    if (!parsed.stream.empty()) {
        NTSTATUS s = openStream(*file, parsed.stream, disposition, information);
        if (s < 0) {
            ::close(file->fd);
            return finish(s);
        }
        file->streamDelete = options & FILE_DELETE_ON_CLOSE;
    } else {
        if (information == FILE_CREATED && (attributes & FILE_ATTRIBUTE_COMPRESSED)) compressionSet(file->fd, true);
        inodeOpened(file.get());
        if (options & FILE_DELETE_ON_CLOSE) inodeDeleteSet(file.get(), true);
    }
    io->Information = information;
    *handle = file.release();
    return finish(result(STATUS_SUCCESS));
}

NTSTATUS close(File* f) {
    if (!f) return result(STATUS_INVALID_HANDLE);
    NTSTATUS s = STATUS_SUCCESS;
    if (f->listing) ::closedir(f->listing);
    if (f->stream) {
        s = streamStore(*f);
        if (f->streamDelete && ::fremovexattr(f->fd, f->attribute.c_str()) != 0 && errno != ENODATA) s = fail(errno);
    } else if (inodeClosedLast(f)) {
        std::string path = pathOf(f->fd);
        if (!path.empty() && (f->directory ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) s = fail(errno);
    }
    ::close(f->fd);
    delete f;
    return s < 0 ? s : result(STATUS_SUCCESS);
}

NTSTATUS readFile(File* f, void* buffer, uint32_t length, uint64_t offset, IoStatus* status) {
    Io io(status);
    if (!f) return io.done(result(STATUS_INVALID_HANDLE));
    if (f->directory && !f->stream) return io.done(result(STATUS_INVALID_PARAMETER));
    if (f->stream) {
        if (offset >= f->value.size()) return io.done(result(length ? STATUS_END_OF_FILE : STATUS_SUCCESS));
        std::size_t n = std::min<std::size_t>(length, f->value.size() - offset);
        std::memcpy(buffer, f->value.data() + offset, n);
        io->Information = n;
        return io.done(result(STATUS_SUCCESS));
    }
    ssize_t n;
    do n = ::pread(f->fd, buffer, length, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    if (n < 0) return io.done(fail(errno));
    if (n == 0 && length) return io.done(result(STATUS_END_OF_FILE));
    io->Information = static_cast<uint64_t>(n);
    return io.done(result(STATUS_SUCCESS));
}

NTSTATUS writeFile(File* f, const void* buffer, uint32_t length, uint64_t offset, IoStatus* status) {
    Io io(status);
    if (!f) return io.done(result(STATUS_INVALID_HANDLE));
    if (!f->writable) return io.done(fail(EACCES));
    if (f->stream) {
        if (offset + length > kXattrValueMax) return io.done(fail(E2BIG));
        if (f->value.size() < offset + length) f->value.resize(offset + length, '\0');
        std::memcpy(f->value.data() + offset, buffer, length);
        f->dirty = true;
        io->Information = length;
        return io.done(result(STATUS_SUCCESS));
    }
    const auto* p = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(f->fd, p + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return io.done(fail(n < 0 ? errno : ENOSPC));
        done += static_cast<uint32_t>(n);
    }
    io->Information = done;
    return io.done(result(STATUS_SUCCESS));
}

NTSTATUS writeFileGather(File* f, const iovec* parts, uint32_t count, uint64_t offset, IoStatus* status) {
    if (!f || !f->writable || f->stream) {
        // Streams are values in memory: part by part.
        uint64_t done = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const NTSTATUS s = writeFile(f, parts[i].iov_base, static_cast<uint32_t>(parts[i].iov_len), offset + done, status);
            if (s < 0) return s;
            done += parts[i].iov_len;
        }
        if (status) status->Information = done;
        return STATUS_SUCCESS;
    }
    Io io(status);
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) total += parts[i].iov_len;
    // The parts as they came; a copy only when a call wrote less than all.
    std::vector<iovec> rest;
    const iovec* at = parts;
    size_t left = count;
    uint64_t done = 0;
    while (done < total) {
        const ssize_t n = ::pwritev(f->fd, at, static_cast<int>(std::min<size_t>(left, IOV_MAX)),
                                    static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return io.done(fail(n < 0 ? errno : ENOSPC));
        done += static_cast<uint64_t>(n);
        if (done == total) break;
        if (rest.empty()) rest.assign(at, at + left);
        size_t skip = static_cast<size_t>(n), first = rest.size() - left;
        while (skip >= rest[first].iov_len) skip -= rest[first++].iov_len;
        rest[first].iov_base = static_cast<uint8_t*>(rest[first].iov_base) + skip;
        rest[first].iov_len -= skip;
        at = rest.data() + first;
        left = rest.size() - first;
    }
    io->Information = done;
    return io.done(result(STATUS_SUCCESS));
}

NTSTATUS flushFile(File* f, IoStatus* status) {
    Io io(status);
    if (!f) return io.done(result(STATUS_INVALID_HANDLE));
    if (f->stream) return io.done(streamStore(*f));
    if (::fsync(f->fd) != 0) return io.done(fail(errno));
    return io.done(result(STATUS_SUCCESS));
}

uint64_t fileTimeFromUnix(int64_t seconds, uint32_t nanoseconds) {
    return static_cast<uint64_t>((seconds + 11644473600LL) * 10000000LL + nanoseconds / 100);
}

void fileTimeToUnix(uint64_t fileTime, int64_t* seconds, uint32_t* nanoseconds) {
    *seconds = static_cast<int64_t>(fileTime / 10000000ULL) - 11644473600LL;
    *nanoseconds = static_cast<uint32_t>(fileTime % 10000000ULL) * 100;
}

}  // namespace kr::nt

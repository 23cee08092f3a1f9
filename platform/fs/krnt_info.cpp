// The native file layer: information classes and folder listings.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/krle.h"
#include "platform/fs/krfs.h"
#include "platform/fs/krnt_internal.h"
#include "platform/text/krtext.h"

namespace kr::nt {

using kr::le::get32;
using kr::le::get64;
using kr::le::put32;
using kr::le::put64;

namespace {

// Answers information queries, attribute changes and folder listings on open handles by packing
// system call results into little-endian records, and by unpacking such records into system calls.
// The entry points queryInformation, setInformation and queryDirectory refuse a null handle first,
// then check class and length, and finish through Io, so the status block and the return value
// agree. Times, sizes and attributes come from factsOf, and variable-length output goes through
// Records. For a stream, sizes are read from and set on the handle's in-memory value. A folder
// listing keeps its position in the handle, so the next call continues where the last one stopped.
constexpr uint64_t kTimeUnchanged = 0xFFFFFFFFFFFFFFFFull;

uint64_t fileTime(const statx_timestamp& t) { return fileTimeFromUnix(t.tv_sec, t.tv_nsec); }

// Zero and all ones both mean "leave this time alone". UTIME_OMIT passes that on to futimens, so
// one time can be set without touching the other.
timespec timeSpec(uint64_t fileTime) {
    timespec ts{};
    if (fileTime == 0 || fileTime == kTimeUnchanged) {
        ts.tv_nsec = UTIME_OMIT;
        return ts;
    }
    int64_t seconds;
    uint32_t nanoseconds;
    fileTimeToUnix(fileTime, &seconds, &nanoseconds);
    ts.tv_sec = seconds;
    ts.tv_nsec = nanoseconds;
    return ts;
}

// Writes UTF-16 units little-endian without a terminator. The caller must have reserved 2 *
// text.size() bytes, as the sizes passed to Records::add do.
void textPut(uint8_t* at, std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) kr::le::put16(at + 2 * i, text[i]);
}

// Rounds up to a multiple of 8: 66 becomes 72, and 72 stays 72.
constexpr uint32_t round8(uint32_t n) { return (n + 7) & ~7u; }

// Appends variable records to a caller's buffer, linking each to the next.
class Records {
public:
    Records(void* buffer, uint32_t length) : out_(static_cast<uint8_t*>(buffer)), length_(length) {}
    // Room for a record of `size` bytes: its address, or null.
    uint8_t* add(uint32_t size) {
        // A refusal changes nothing, so count() and used() still describe the records added so
        // far.
        if (at_ + size > length_) return nullptr;
        // The previous record's first four bytes receive the distance to this one, and only now
        // that this one is known to fit. The last record keeps the zero from memset, which ends
        // the chain. After a first record of 66 bytes the second starts at 72, so the first one
        // gets 72.
        if (count_) put32(out_ + last_, at_ - last_);
        uint8_t* r = out_ + at_;
        std::memset(r, 0, size);
        last_ = at_;
        // used_ stops at the record's own last byte while at_ moves on to the next multiple of 8,
        // so padding after the final record is neither counted nor required to fit.
        used_ = at_ + size;
        at_ = round8(at_ + size);
        ++count_;
        return r;
    }
    uint32_t count() const { return count_; }
    uint32_t used() const { return used_; }

private:
    uint8_t* out_;
    uint32_t length_, at_ = 0, last_ = 0, used_ = 0, count_ = 0;
};

// Collects the streams first and packs them afterwards: "::$DATA" for a file's own content, then
// one entry per extended attribute under "user." or "trusted.". A folder has no "::$DATA" entry,
// so one without such attributes succeeds with Information 0.
NTSTATUS streamsList(File* f, void* buffer, uint32_t length, Io& io) {
    struct Stream {
        std::u16string name;
        uint64_t size;
    };
    std::vector<Stream> streams;
    Facts facts;
    if (int error = factsOf(f->fd, "", AT_EMPTY_PATH, facts)) return io.done(fail(error));
    if (!f->directory) streams.push_back({u"::$DATA", facts.size});
    ssize_t n = ::flistxattr(f->fd, nullptr, 0);
    std::string names(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) n = ::flistxattr(f->fd, names.data(), names.size());
    // ENOTSUP means the file system keeps no extended attributes; the listing then goes on with
    // the data stream alone.
    if (n < 0 && errno != ENOTSUP) return io.done(fail(errno));
    // The names lie one after another, each closed by a zero byte, so length plus one leads to the
    // next.
    for (std::size_t at = 0; n > 0 && at < static_cast<std::size_t>(n);) {
        std::string name(names.c_str() + at);
        at += name.size() + 1;
        if (name.rfind("user.", 0) != 0 && name.rfind("trusted.", 0) != 0) continue;
        ssize_t size = ::fgetxattr(f->fd, name.c_str(), nullptr, 0);
        if (size < 0) continue;  // gone meanwhile
        streams.push_back({u":" + kr::fs::nameFromOs(name) + u":$DATA", static_cast<uint64_t>(size)});
    }
    Records out(buffer, length);
    for (const Stream& s : streams) {
        uint8_t* r = out.add(kStreamRecordHead + 2 * static_cast<uint32_t>(s.name.size()));
        // The records that did fit remain usable: Information covers them, and the status tells
        // the caller that more exist.
        if (!r) {
            io->Information = out.used();
            return io.done(result(STATUS_BUFFER_OVERFLOW));
        }
        put32(r + 4, 2 * static_cast<uint32_t>(s.name.size()));
        put64(r + 8, s.size);
        // Allocation is the size rounded up to 4096: 5 gives 4096, and 0 stays 0.
        put64(r + 16, (s.size + 4095) & ~uint64_t{4095});
        textPut(r + kStreamRecordHead, s.name);
    }
    io->Information = out.used();
    return io.done(result(STATUS_SUCCESS));
}

bool folderEmpty(int fd) {
    // Opening "." gives a descriptor with its own read position; a dup would share the position of
    // the handle's descriptor.
    int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return true;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return true;
    }
    bool empty = true;
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    ::closedir(d);
    return empty;
}

// The record holds the replace flag at byte 0, the name's length in bytes at 8, and the name after
// the head. setInformation has already checked that length covers the head, so the subtraction
// below cannot wrap. The source path is looked up from the descriptor at this moment, not
// remembered from the open.
NTSTATUS renameTo(File* f, const uint8_t* p, uint32_t length) {
    if (f->stream) return result(STATUS_INVALID_PARAMETER);
    const uint32_t nameLength = get32(p + 8);
    if (nameLength % 2 || nameLength > length - kRenameHeadSize) return result(STATUS_INFO_LENGTH_MISMATCH);
    std::u16string name(nameLength / 2, u'\0');
    for (uint32_t i = 0; i < nameLength / 2; ++i) name[i] = kr::le::get16(p + kRenameHeadSize + 2 * i);
    constexpr std::u16string_view dos = u"\\DosDevices\\";
    // "\DosDevices\T:\to" becomes "T:\to", the form toOs is given for unprefixed names too.
    if (name.compare(0, dos.size(), dos) == 0) name.erase(0, dos.size());
    const std::string target = kr::fs::toOs(name);
    if (target.empty()) return result(STATUS_OBJECT_NAME_INVALID);
    const std::string source = pathOf(f->fd);
    if (source.empty()) return fail(ENOENT);
    const bool replace = p[0] != 0;
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), replace ? 0 : RENAME_NOREPLACE) == 0)
        return result(STATUS_SUCCESS);
    if (errno != EINVAL || replace) return fail(errno);
    // A file system without RENAME_NOREPLACE.
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0) return fail(EEXIST);
    return ::rename(source.c_str(), target.c_str()) == 0 ? result(STATUS_SUCCESS) : fail(errno);
}

}  // namespace

// An open descriptor is described with an empty name and AT_EMPTY_PATH, a folder entry by its name
// relative to dirFd. A symbolic link is described itself, not its target. On failure facts is left
// as it was.
int factsOf(int dirFd, const char* name, int flags, Facts& facts) {
    struct statx st{};
    if (::statx(dirFd, name, flags | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return errno;
    // Not every file system records a birth time; without one the creation time is 0.
    facts.creation = (st.stx_mask & STATX_BTIME) ? fileTime(st.stx_btime) : 0;
    facts.access = fileTime(st.stx_atime);
    facts.write = fileTime(st.stx_mtime);
    facts.change = fileTime(st.stx_ctime);
    facts.directory = S_ISDIR(st.stx_mode);
    // The attribute bit means something only where the mask says the file system reports it.
    const bool compressed = (st.stx_attributes_mask & STATX_ATTR_COMPRESSED) && (st.stx_attributes & STATX_ATTR_COMPRESSED);
    facts.attributes = (facts.directory ? FILE_ATTRIBUTE_DIRECTORY : 0) | (compressed ? FILE_ATTRIBUTE_COMPRESSED : 0);
    if (!facts.attributes) facts.attributes = FILE_ATTRIBUTE_NORMAL;
    facts.size = facts.directory ? 0 : st.stx_size;
    // stx_blocks counts units of 512 bytes whatever the file system's block size: 8 units are 4096
    // bytes.
    facts.allocation = st.stx_blocks * 512;
    facts.links = st.stx_nlink;
    return 0;
}

// Touches only the compression bit and writes the other flags back as read. It reports no failure,
// so setting basic information succeeds even where compression cannot be changed.
void compressionSet(int fd, bool compressed) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return;  // no flags here: nothing to change
    int wanted = compressed ? (flags | FS_COMPR_FL) : (flags & ~FS_COMPR_FL);
    if (wanted != flags) ::ioctl(fd, FS_IOC_SETFLAGS, &wanted);  // EOPNOTSUPP: ignored
}

NTSTATUS basicInformationGet(int fd, uint8_t* out) {
    Facts facts;
    if (int error = factsOf(fd, "", AT_EMPTY_PATH, facts)) return fail(error);
    std::memset(out, 0, kBasicInformationSize);
    put64(out, facts.creation);
    put64(out + 8, facts.access);
    put64(out + 16, facts.write);
    put64(out + 24, facts.change);
    put32(out + 32, facts.attributes);
    return result(STATUS_SUCCESS);
}

// Applies the access time at offset 8 and the write time at 16; the creation and change times in
// the record are not used. Attributes of 0 leave compression alone, while a nonzero value without
// the compressed bit turns it off.
NTSTATUS basicInformationSet(int fd, const uint8_t* in) {
    const timespec times[2] = {timeSpec(get64(in + 8)), timeSpec(get64(in + 16))};
    if ((times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT) && ::futimens(fd, times) != 0)
        return fail(errno);
    if (uint32_t attributes = get32(in + 32)) compressionSet(fd, attributes & FILE_ATTRIBUTE_COMPRESSED);
    return result(STATUS_SUCCESS);
}

NTSTATUS queryInformation(File* f, void* buffer, uint32_t length, uint32_t cls, IoStatus* status) {
    Io io(status);
    if (!f) return io.done(result(STATUS_INVALID_HANDLE));
    auto* out = static_cast<uint8_t*>(buffer);
    if (cls == FileStreamInformation) return streamsList(f, buffer, length, io);
    if (cls != FileBasicInformation && cls != FileStandardInformation)
        return io.done(result(STATUS_INVALID_INFO_CLASS));
    const uint32_t size = cls == FileBasicInformation ? kBasicInformationSize : kStandardInformationSize;
    if (length < size) return io.done(result(STATUS_INFO_LENGTH_MISMATCH));
    if (cls == FileBasicInformation) {
        const NTSTATUS s = basicInformationGet(f->fd, out);
        if (NT_SUCCESS(s)) io->Information = size;
        return io.done(s);
    }
    Facts facts;
    if (int error = factsOf(f->fd, "", AT_EMPTY_PATH, facts)) return io.done(fail(error));
    std::memset(out, 0, size);
    // A stream has no blocks of its own to report, so its value's length serves as both allocation
    // and end.
    const uint64_t end = f->stream ? f->value.size() : facts.size;
    put64(out, f->stream ? end : facts.allocation);
    put64(out + 8, end);
    put32(out + 16, facts.links);
    out[20] = f->stream ? f->streamDelete : inodeDeletePending(f);
    out[21] = f->directory && !f->stream;
    io->Information = size;
    return io.done(result(STATUS_SUCCESS));
}

NTSTATUS setInformation(File* f, const void* buffer, uint32_t length, uint32_t cls, IoStatus* status) {
    Io io(status);
    if (!f) return io.done(result(STATUS_INVALID_HANDLE));
    const auto* p = static_cast<const uint8_t*>(buffer);
    auto need = [&](uint32_t n) { return length >= n; };
    switch (cls) {
    case FileBasicInformation: {
        if (!need(kBasicInformationSize)) return io.done(result(STATUS_INFO_LENGTH_MISMATCH));
        return io.done(basicInformationSet(f->fd, p));
    }
    case FileRenameInformation:
        if (!need(kRenameHeadSize)) return io.done(result(STATUS_INFO_LENGTH_MISMATCH));
        return io.done(renameTo(f, p, length));
    case FileDispositionInformation: {
        if (!need(1)) return io.done(result(STATUS_INFO_LENGTH_MISMATCH));
        const bool remove = p[0] != 0;
        if (f->stream) {
            f->streamDelete = remove;
        } else {
            // Checked when the delete is requested, so the caller hears of it now and not at
            // close. Withdrawing a delete needs no such check.
            if (remove && f->directory && !folderEmpty(f->fd)) return io.done(result(STATUS_DIRECTORY_NOT_EMPTY));
            inodeDeleteSet(f, remove);
        }
        return io.done(result(STATUS_SUCCESS));
    }
    case FileAllocationInformation:
    case FileEndOfFileInformation: {
        if (!need(8)) return io.done(result(STATUS_INFO_LENGTH_MISMATCH));
        const auto size = static_cast<int64_t>(get64(p));
        if (size < 0) return io.done(result(STATUS_INVALID_PARAMETER));
        if (!f->writable || (f->directory && !f->stream)) return io.done(fail(EACCES));
        if (f->stream) {
            // An in-memory value has nothing to reserve, so only an allocation below its length
            // has an effect: it cuts the value.
            if (cls == FileAllocationInformation && static_cast<uint64_t>(size) >= f->value.size())
                return io.done(result(STATUS_SUCCESS));
            if (size > 65536) return io.done(fail(E2BIG));
            f->value.resize(static_cast<std::size_t>(size), '\0');
            f->dirty = true;
            return io.done(result(STATUS_SUCCESS));
        }
        struct stat st{};
        if (::fstat(f->fd, &st) != 0) return io.done(fail(errno));
        // For a file of 100 bytes, an allocation of 4096 reserves space and keeps the end at 100,
        // while one of 50 falls through to ftruncate and cuts it to 50.
        if (cls == FileAllocationInformation && size >= st.st_size) {
            // Reserve without changing the end of file; not every file
            // system can, and then nothing is reserved.
            if (size > 0 && ::fallocate(f->fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP)
                return io.done(fail(errno));
            return io.done(result(STATUS_SUCCESS));
        }
        return io.done(::ftruncate(f->fd, size) == 0 ? result(STATUS_SUCCESS) : fail(errno));
    }
    default: return io.done(result(STATUS_INVALID_INFO_CLASS));
    }
}

// Returns as many matching entries as fit, or one when single is set. The open directory stream,
// the pending name and the listed flag live in the handle, so a new listing from the start takes a
// new handle.
NTSTATUS queryDirectory(File* f, void* buffer, uint32_t length, uint32_t cls, bool single, std::u16string_view pattern,
                        IoStatus* status) {
    Io io(status);
    if (!f) return io.done(result(STATUS_INVALID_HANDLE));
    if (!f->directory || f->stream) return io.done(result(STATUS_INVALID_PARAMETER));
    if (cls != FileDirectoryInformation) return io.done(result(STATUS_INVALID_INFO_CLASS));
    if (!f->listing) {
        int copy = ::openat(f->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (copy < 0) return io.done(fail(errno));
        f->listing = ::fdopendir(copy);
        if (!f->listing) {
            int error = errno;
            ::close(copy);
            return io.done(fail(error));
        }
    }
    Records out(buffer, length);
    while (true) {
        std::string name;
        // A name that did not fit last time goes first, since readdir has already moved past it.
        if (f->pending) {
            name = std::move(*f->pending);
            f->pending.reset();
        } else {
            errno = 0;
            dirent* e = ::readdir(f->listing);
            if (!e) {
                if (errno) return io.done(fail(errno));
                break;
            }
            name = e->d_name;
        }
        const std::u16string wide = kr::fs::nameFromOs(name);
        if (!pattern.empty() && !kr::wildcardMatch(pattern, wide)) continue;
        Facts facts;
        if (factsOf(::dirfd(f->listing), name.c_str(), 0, facts)) continue;  // gone meanwhile
        uint8_t* r = out.add(kDirectoryRecordHead + 2 * static_cast<uint32_t>(wide.size()));
        if (!r) {
            f->pending = std::move(name);
            // The name stays pending, so a retry with a larger buffer still returns it.
            if (out.count() == 0) return io.done(result(STATUS_BUFFER_TOO_SMALL));
            break;
        }
        put64(r + 8, facts.creation);
        put64(r + 16, facts.access);
        put64(r + 24, facts.write);
        put64(r + 32, facts.change);
        put64(r + 40, facts.size);
        put64(r + 48, facts.allocation);
        put32(r + 56, facts.attributes);
        put32(r + 60, 2 * static_cast<uint32_t>(wide.size()));
        textPut(r + kDirectoryRecordHead, wide);
        if (single) break;
    }
    // With no match at all the folder holds no such file; once an earlier call returned a record,
    // the same outcome means the listing is finished.
    if (out.count() == 0) return io.done(result(f->listed ? STATUS_NO_MORE_FILES : STATUS_NO_SUCH_FILE));
    f->listed = true;
    io->Information = out.used();
    return io.done(result(STATUS_SUCCESS));
}

}  // namespace kr::nt

// The file layer's I/O backend, the journal entry codec and the helpers
// that both the layer and its replay use.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "platform/fs/krfs.h"
#include "service/ds/fj/dsfj_internal.h"

// --- Backend ------------------------------------------------------------------

int dsfjIo::open(const std::string& path, int flags, mode_t mode) {
    return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

// The root is opened first and the path is then resolved from its descriptor, so `relative` must
// not repeat the root. The caller owns only the descriptor returned; the root's is closed here on
// both outcomes.
int dsfjIo::openBeneath(const std::string& root, const std::string& relative, int flags,
                        mode_t mode) {
    int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return -1;
    kr::fs::OpenResult r = kr::fs::openBeneath(rootFd, relative, flags, mode);
    ::close(rootFd);
    // Set after the close above, which may change errno itself; callers read errno when the result
    // is negative.
    if (!r) errno = r.error;
    return r.fd;
}

ssize_t dsfjIo::pread(int fd, void* buffer, size_t bytes, off_t offset) {
    return ::pread(fd, buffer, bytes, offset);
}

// Failure comes back as null instead of MAP_FAILED, and unmap() ignores null. A length of zero
// fails too, since mmap refuses it.
const uint8_t* dsfjIo::map(int fd, size_t length) {
    void* at = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    return at == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(at);
}

void dsfjIo::unmap(const uint8_t* at, size_t length) {
    if (at) ::munmap(const_cast<uint8_t*>(at), length);
}

ssize_t dsfjIo::pwrite(int fd, const void* buffer, size_t bytes, off_t offset) {
    return ::pwrite(fd, buffer, bytes, offset);
}

int dsfjIo::datasync(int fd) { return ::fdatasync(fd); }
// Only starts the write-out of dirty pages and drops the result: it makes nothing durable, so
// datasync() is still needed before anything relies on the bytes.
void dsfjIo::writeback(int fd, off_t offset, off_t bytes) {
    (void)::sync_file_range(fd, offset, bytes, SYNC_FILE_RANGE_WRITE);
}
int dsfjIo::truncate(int fd, off_t size) { return ::ftruncate(fd, size); }
// Makes the range part of the file, raising its size if needed. Only a file system without
// fallocate takes the fallback; other errors, such as a full disk, go to the caller.
int dsfjIo::allocate(int fd, off_t offset, off_t bytes) {
    if (::fallocate(fd, 0, offset, bytes) == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return -1;
    // No allocation here: the size alone (the bytes read as zero).
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return -1;
    // Grows only: a file already past the range keeps its size, because ftruncate to a smaller end
    // would cut off data.
    return end >= offset + bytes ? 0 : ::ftruncate(fd, offset + bytes);
}
off_t dsfjIo::size(int fd) { return ::lseek(fd, 0, SEEK_END); }
int dsfjIo::close(int fd) { return ::close(fd); }
// The replay passes an open folder with a bare name; the removal of saved copies passes AT_FDCWD
// with a whole path. The zero flag means that a folder is not removed.
int dsfjIo::unlinkAt(int dirFd, const std::string& name) { return ::unlinkat(dirFd, name.c_str(), 0); }
int dsfjIo::renameAt(int oldDirFd, const std::string& oldName, int newDirFd,
                     const std::string& newName) {
    return ::renameat(oldDirFd, oldName.c_str(), newDirFd, newName.c_str());
}

// --- Entry codec -------------------------------------------------------------

namespace {

void put32(uint8_t* p, uint32_t v) { _dsfjPut32(p, v); }
uint32_t get32(const uint8_t* p) { return _dsfjGet32(p); }

}  // namespace

void _dsfjEntrySeal(uint8_t* out, uint32_t entrySize, std::u16string_view name, uint32_t type,
                    uint32_t transactionId, uint32_t dataFileOffset, uint32_t dataSize, uint32_t fileSize) {
    put32(out, entrySize);
    put32(out + 4, dsfjEntryVersionChecked);
    put32(out + 8, dataFileOffset);
    put32(out + 12, dataSize);
    put32(out + 16, fileSize);
    // Only the name's own characters are written, low byte first, and the last place is left
    // alone. The replay refuses an entry whose last name character is not zero, so the caller must
    // hand in a buffer with the rest of the name field already zero.
    for (size_t i = 0; i < name.size() && i < dsfjNameChars - 1; ++i) {
        out[20 + 2 * i] = static_cast<uint8_t>(name[i]);
        out[21 + 2 * i] = static_cast<uint8_t>(name[i] >> 8);
    }
    put32(out + entrySize - dsfjSuffixBytes, type);
    put32(out + entrySize - dsfjSuffixBytes + 4, transactionId);
    // Must come last, as it covers every other field and the data already in the buffer.
    put32(out + entrySize - dsfjSuffixBytes - dsfjChecksumBytes, dsfjEntryChecksum(out, entrySize));
}

// The checksum of a checked entry takes the last bytes of the data area, just before the suffix,
// so such an entry carries that much less data. The sizes are unsigned: an entry smaller than its
// fixed parts would wrap to a huge count.
uint32_t dsfjEntryDataBytes(uint32_t entrySize, uint32_t version) {
    const uint32_t area = entrySize - dsfjPrefixBytes - dsfjSuffixBytes;
    return version == dsfjEntryVersionChecked ? area - dsfjChecksumBytes : area;
}

// Runs over the whole entry as if the checksum field held zeros, so the result is the same before
// and after the field is filled in.
uint32_t dsfjEntryChecksum(const uint8_t* bytes, size_t size) {
    static const uint8_t zero[dsfjChecksumBytes] = {};
    const size_t at = size - dsfjSuffixBytes - dsfjChecksumBytes;
    uint32_t crc = _dsfjCrc32(0, bytes, at);
    crc = _dsfjCrc32(crc, zero, dsfjChecksumBytes);
    return _dsfjCrc32(crc, bytes + at + dsfjChecksumBytes, dsfjSuffixBytes);
}

bool dsfjEntryChecked(const uint8_t* bytes, size_t size) {
    // The size is tested first, since the reads and the subtraction below need at least the fixed
    // parts. A slot of zeros fails on its size field.
    if (size < dsfjPrefixBytes + dsfjChecksumBytes + dsfjSuffixBytes || get32(bytes) != size ||
        get32(bytes + 4) != dsfjEntryVersionChecked)
        return false;
    return get32(bytes + size - dsfjSuffixBytes - dsfjChecksumBytes) == dsfjEntryChecksum(bytes, size);
}

std::vector<uint8_t> dsfjEntryEncode(const dsfjJournalEntry& entry, uint32_t entrySize) {
    std::vector<uint8_t> out(entrySize, 0);
    // The whole area including any checksum, so the suffix sits at the same place in both
    // versions.
    const uint32_t dataBytes = entrySize - dsfjPrefixBytes - dsfjSuffixBytes;
    const __dsfjJournalEntryPrefix& p = entry.Prefix;
    put32(&out[0], entrySize);
    put32(&out[4], p.EntryVersion);
    put32(&out[8], p.DataFileOffset);
    put32(&out[12], p.DataSize);
    put32(&out[16], p.FileSize);
    for (uint32_t i = 0; i < dsfjNameChars; ++i) {
        out[20 + 2 * i] = static_cast<uint8_t>(p.FileName[i]);
        out[21 + 2 * i] = static_cast<uint8_t>(p.FileName[i] >> 8);
    }
    // Data longer than the area is cut without an error; shorter data is followed by the zeros of
    // the new buffer.
    if (!entry.Data.empty())
        std::memcpy(&out[dsfjPrefixBytes], entry.Data.data(),
                    std::min<size_t>(entry.Data.size(), dsfjEntryDataBytes(entrySize, p.EntryVersion)));
    put32(&out[dsfjPrefixBytes + dataBytes], entry.Suffix.EntryType);
    put32(&out[dsfjPrefixBytes + dataBytes + 4], entry.Suffix.TransactionID);
    if (p.EntryVersion == dsfjEntryVersionChecked)
        put32(&out[dsfjPrefixBytes + dataBytes - dsfjChecksumBytes], dsfjEntryChecksum(out.data(), out.size()));
    return out;
}

bool dsfjEntryDecode(const uint8_t* bytes, size_t size, dsfjJournalEntry* entry) {
    // The checksum's bytes are required for either version, so the data size worked out below
    // cannot wrap whatever version the entry claims.
    if (size < dsfjPrefixBytes + dsfjChecksumBytes + dsfjSuffixBytes) return false;
    const uint32_t e = get32(bytes);
    if (e != size) return false;
    const uint32_t dataBytes = e - dsfjPrefixBytes - dsfjSuffixBytes;
    __dsfjJournalEntryPrefix& p = entry->Prefix;
    p.EntrySize = e;
    p.EntryVersion = get32(bytes + 4);
    p.DataFileOffset = get32(bytes + 8);
    p.DataSize = get32(bytes + 12);
    p.FileSize = get32(bytes + 16);
    for (uint32_t i = 0; i < dsfjNameChars; ++i)
        p.FileName[i] = static_cast<char16_t>(bytes[20 + 2 * i] | bytes[21 + 2 * i] << 8);
    // The checksum is not verified here, nor is DataSize compared with the bytes carried:
    // dsfjEntryChecked() does the first and the replay's undo the second.
    const uint32_t carried = dsfjEntryDataBytes(e, p.EntryVersion);
    entry->Data.assign(bytes + dsfjPrefixBytes, bytes + dsfjPrefixBytes + carried);
    entry->Suffix.EntryType = get32(bytes + dsfjPrefixBytes + dataBytes);
    entry->Suffix.TransactionID = get32(bytes + dsfjPrefixBytes + dataBytes + 4);
    return true;
}

bool dsfjDatasetEnd(const uint8_t header[dsfjDatasetHeaderBytes], uint64_t* end) {
    if (get32(header) != dsfjDatasetCheckfield || get32(header + 76) != dsfjDatasetCheckfield)
        return false;
    // Widened to 64 bits so that the product cannot wrap: 0x100000 clusters of 0x1000 bytes would
    // come to 0 in 32 bits, but here exceed the limit and are refused.
    const uint64_t count = get32(header + 16), size = get32(header + 28);
    if (size <= 32) return false;
    const uint64_t bytes = dsfjDatasetHeaderBytes + count * size;
    if (bytes > 0xFFFFFFFFull) return false;
    *end = bytes;
    return true;
}

// --- Helpers ---------------------------------------------------------------------

void _dsfjFail(uint32_t code, int error, std::u16string_view fileName) {
    if (error) gseaAttachNumber(KRgseaNTError, static_cast<uint64_t>(error));
    if (!fileName.empty()) gseaAttachText(KRgseaFileName, fileName);
    THROW(code);
}

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".".
std::string _dsfjParentOs(const std::string& osPath) {
    size_t slash = osPath.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return osPath.substr(0, slash);
}

int _dsfjDirectorySync(dsfjIo* io, const std::string& osDir) {
    int fd = io->open(osDir, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return errno;
    // errno is saved before the close can change it.
    int rc = io->datasync(fd) == 0 ? 0 : errno;
    io->close(fd);
    return rc;
}

// Gives the index of the first matching root, or -1. The comparison is of text only: ".." and
// links are not resolved, and a root other than "/" must be listed without a trailing slash.
int _dsfjRootFind(const std::vector<std::string>& roots, const std::string& osPath,
                  std::string* relative) {
    for (size_t i = 0; i < roots.size(); ++i) {
        const std::string& root = roots[i];
        if (osPath.size() <= root.size() + 1 || osPath.compare(0, root.size(), root) != 0) continue;
        // Keeps the match on a whole component: root "/ds" must not claim "/dsx/a".
        if (root != "/" && osPath[root.size()] != '/') continue;
        size_t start = root == "/" ? 1 : root.size() + 1;
        if (relative) *relative = osPath.substr(start);
        return static_cast<int>(i);
    }
    return -1;
}

namespace {

// One transfer with the time-out rule: a time-out is retried once, a
// second one fails with ETIMEDOUT.
template <class Op>
int transfer(Op op, uint32_t bytes, const char16_t* what) {
    uint32_t done = 0;
    int timeouts = 0;
    while (done < bytes) {
        // The operation is told how much is done and continues from there: if 4096 of 8192 bytes
        // move, the next call asks for the other 4096.
        ssize_t n = op(done);
        if (n < 0) {
            // Saved before the message below can change errno.
            const int err = errno;
            if (err == EINTR) continue;
            if (err == ETIMEDOUT) {
                piciPrintf(nullptr, u"Timeout (%d seconds) during %s in thread %x\n",
                           static_cast<int32_t>(dsfjGlobal.IoTimeout / 1000), what,
                           static_cast<uint32_t>(pthread_self()));
                // The count covers the whole transfer and is not reset by progress; interrupted
                // calls do not count.
                if (++timeouts < 2) continue;
            }
            return err;
        }
        if (n == 0) return -1;  // end of file or nothing written
        done += static_cast<uint32_t>(n);
    }
    return 0;
}

}  // namespace

int _dsfjIoRead(dsfjIo* io, int fd, void* buffer, uint32_t bytes, uint64_t offset) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint32_t got = 0;
    int rc = transfer(
        [&](uint32_t done) {
            ssize_t n = io->pread(fd, p + done, bytes - done, static_cast<off_t>(offset + done));
            // Kept here because transfer() does not tell how far it came when it ends with -1.
            if (n > 0) got = done + static_cast<uint32_t>(n);
            return n;
        },
        bytes, u"ReadFile");
    if (rc == -1) {  // end of file: the rest reads as zero bytes
        // With 100 bytes wanted and 60 in the file, bytes 60 to 99 become zero and the read
        // succeeds. A caller that must notice a short file has to check the size first, as the
        // replay does.
        std::memset(p + got, 0, bytes - got);
        return 0;
    }
    if (rc) piciPrintf(nullptr, u"Unrecovereable NT File I/O error %08X during ReadFile\n",
                       static_cast<uint32_t>(rc));
    return rc;
}

int _dsfjIoWrite(dsfjIo* io, int fd, const void* buffer, uint32_t bytes, uint64_t offset) {
    if (dsfjGlobal.SimulateDiskFull) return ENOSPC;
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    int rc = transfer(
        [&](uint32_t done) {
            return io->pwrite(fd, p + done, bytes - done, static_cast<off_t>(offset + done));
        },
        bytes, u"WriteFile");
    // Callers pass the result on as an errno value, so the -1 for no progress must not reach them.
    // After a failure, part of the bytes may already be in the file.
    if (rc == -1) rc = EIO;
    if (rc) piciPrintf(nullptr, u"Unrecovereable NT File I/O error %08X during WriteFile\n",
                       static_cast<uint32_t>(rc));
    return rc;
}

// Virtual temp files: the request records of a tape queue's file queues,
// kept in a temporary file and read and written through one 16 KiB window,
// so that sequential appends and reads cost one file access per window.
//
// The window either is full or ends at the end of the records: appends go
// behind it, and a window that was loaded from the middle of the file is
// full (or reaches the end).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pif.h"
#include "platform/fs/krfs.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/q/msq_internal.h"

namespace {

constexpr uint32_t kOffsetMask = 0x3FFFFFFF;

// Positioned transfers: the records' offsets are ours, so the file's own
// position is never used and a window costs one call each way, not a
// seek before each.
void writeAt(__msqVirtFileStruct* f, uint32_t offset, const void* data, uint32_t length) {
    pifWriteAt(f->VirtFile, data, length, offset);
    if (offset + length > f->FileEnd) f->FileEnd = offset + length;
}

void writeBack(__msqVirtFileStruct* f) {
    if (!f->VirtCacheDirty) return;
    writeAt(f, f->VirtOffset, f->VirtCache.get(), f->VirtBytesUsed);
    f->VirtCacheDirty = false;
}

void windowLoad(__msqVirtFileStruct* f, uint32_t offset) {
    writeBack(f);
    f->VirtOffset = offset;
    f->VirtBytesUsed = 0;
    f->VirtBytesUsed = pifReadUnderrunAt(f->VirtFile, f->VirtCache.get(), f->VirtSize, offset);
}

bool inWindow(const __msqVirtFileStruct* f, uint32_t offset, uint32_t length) {
    return offset >= f->VirtOffset && uint64_t(offset) + length <= uint64_t(f->VirtOffset) + f->VirtBytesUsed;
}

uint16_t lengthAt(const uint8_t* p) {
    uint16_t length;
    std::memcpy(&length, p, sizeof length);
    return length;
}

}  // namespace

__msqVirtFileStruct* msqVirtFileCreate() {
    msqVirtFilePtr f(new __msqVirtFileStruct());
    f->VirtCache = std::make_unique<uint8_t[]>(msqVirtWindowSize);
    f->VirtSize = msqVirtWindowSize;
    // The name is made by creating the file exclusively; it is opened again
    // without following links and kept to this service alone, so nobody
    // else can read the requests or put a file of their own in its place.
    f->VirtFileName = pifTempName();
    const std::string os = kr::fs::toOs(f->VirtFileName);
    int fd = ::open(os.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fchmod(fd, 0600) != 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                    st.st_uid != ::geteuid() || st.st_nlink != 1 || st.st_size != 0)) {
        ::close(fd);
        fd = -1;
        errno = EPERM;
    }
    if (fd < 0) {
        gseaAttachNumber(KRgseaNTError, uint32_t(errno));
        gseaAttachText(KRgseaFileName, f->VirtFileName.c_str());
        THROW(pifErrorOpen);
    }
    f->VirtFile = fd;
    return f.release();
}

void __msqVirtFileDestroy(__msqVirtFileStruct* f) {
    if (!f) return;
    if (f->VirtFile >= 0) ::close(f->VirtFile);
    if (!f->VirtFileName.empty()) {
        TRY {
            pifUnlink(f->VirtFileName.c_str());
        } CATCH {
            ms::errorPrint(u"__msqVirtFileDestroy: Caught 0x%x removing the temp file %s\n", CATCH_CODE,
                           f->VirtFileName);
        } END
    }
    delete f;
}

uint32_t msqVirtFileAppend(__msqVirtFileStruct* f, const void* record, uint16_t length) {
    if (length == 0 || length > f->VirtSize) THROW(msqErrorRequestTooLarge);
    const uint32_t end = std::max(f->FileEnd, f->VirtOffset + f->VirtBytesUsed);
    // Offsets share their word with the removed and deleted flags.
    if (uint64_t(end) + length > kOffsetMask) THROW(msqErrorRequestTooLarge);
    if (f->VirtBytesUsed == f->VirtSize) {
        // A full window: the record goes straight to the end of the file.
        writeBack(f);
        writeAt(f, end, record, length);
        return end;
    }
    uint32_t offset;
    if (length < f->VirtSize - f->VirtBytesUsed) {
        offset = f->VirtOffset + f->VirtBytesUsed;
        std::memcpy(f->VirtCache.get() + f->VirtBytesUsed, record, length);
        f->VirtBytesUsed += length;
    } else {
        writeBack(f);
        f->VirtOffset = offset = std::max(f->FileEnd, end);
        std::memcpy(f->VirtCache.get(), record, length);
        f->VirtBytesUsed = length;
    }
    f->VirtCacheDirty = true;
    return offset;
}

void msqVirtFileRewrite(__msqVirtFileStruct* f, uint32_t offset, const void* record, uint16_t length) {
    offset &= kOffsetMask;
    if (!inWindow(f, offset, length)) {
        windowLoad(f, offset);
        if (f->VirtBytesUsed < length) THROW(pifErrorShortRead);
    }
    std::memcpy(f->VirtCache.get() + (offset - f->VirtOffset), record, length);
    f->VirtCacheDirty = true;
}

const uint8_t* msqVirtFileRead(__msqVirtFileStruct* f, uint32_t offset) {
    offset &= kOffsetMask;
    // Every record starts with its length.
    constexpr uint32_t kLengthSize = sizeof(uint16_t);
    if (inWindow(f, offset, kLengthSize)) {
        const uint8_t* p = f->VirtCache.get() + (offset - f->VirtOffset);
        if (inWindow(f, offset, lengthAt(p))) return p;
    }
    windowLoad(f, offset);
    // A record cut short means the file lost data behind our back.
    if (f->VirtBytesUsed < kLengthSize || lengthAt(f->VirtCache.get()) > f->VirtBytesUsed) THROW(pifErrorShortRead);
    return f->VirtCache.get();
}

// The dataset stream writer: the plain files of the protected dataset
// directory, each as its find record and its bytes, then the end record.
// It runs while the record database holds transactions back, so it reads
// straight into the engine's window and keeps one file open at a time.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pif.h"
#include "platform/fs/krfs.h"
#include "platform/fs/krnt.h"
#include "service/ds/dm/dsdm.h"
#include "service/ec/sm/ecsm.h"
#include "service/ms/ae/msae.h"
#include "service/ms/q/msq.h"
#include "service/ms/tm/mstm.h"
#include "service/pm/dr/pmdr.h"
#include "service/pm/dr/pmdrdss.h"

namespace {

// The offset between 1601-01-01 and 1970-01-01 in seconds.
constexpr uint64_t kEpochDelta = 11644473600ull;

struct Writer {
    __pmdrDSWindow Window{};
    DIR* Dir = nullptr;
    int File = -1;
    uint8_t FileData[pmdrFindRecordSize] = {};
    uint64_t DataBytesRemaining = 0;
    uint32_t HeaderBytesToProcess = 0;
    uint32_t HeaderBytesProcessed = 0;
    BOOLEAN FilesComplete = FALSE;

    ~Writer() {
        if (File >= 0) ::close(File);
        if (Dir) ::closedir(Dir);
        if (Window.Complete) Window.Complete();
    }
};

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    put32(p, uint32_t(v));
    put32(p + 4, uint32_t(v >> 32));
}

uint64_t fileTime(const statx_timestamp& t) {
    if (t.tv_sec < -int64_t(kEpochDelta)) return 0;
    return (uint64_t(t.tv_sec + int64_t(kEpochDelta))) * 10000000ull + t.tv_nsec / 100;
}

// The find record of an open file; false when its name cannot be one.
bool findRecord(uint8_t* r, const struct statx& st, const std::u16string& name) {
    if (name.empty() || name.size() >= pmdrFindNameUnits) return false;
    std::memset(r, 0, pmdrFindRecordSize);
    put32(r, (st.stx_mode & S_IWUSR) ? kr::nt::FILE_ATTRIBUTE_NORMAL : 1u /* read-only */);
    put64(r + 4, (st.stx_mask & STATX_BTIME) ? fileTime(st.stx_btime) : 0);
    put64(r + 12, fileTime(st.stx_atime));
    put64(r + 20, fileTime(st.stx_mtime));
    put32(r + 28, uint32_t(st.stx_size >> 32));
    put32(r + 32, uint32_t(st.stx_size));
    for (size_t i = 0; i < name.size(); ++i) {
        r[pmdrFindNameOffset + 2 * i] = uint8_t(name[i]);
        r[pmdrFindNameOffset + 2 * i + 1] = uint8_t(name[i] >> 8);
    }
    return true;
}

void runningShow(msTapeActionRunningStatus* running, const std::u16string& name) {
    if (!running) return;
    const size_t n = std::min<size_t>(name.size(), std::size(running->ProcessedObject) - 1);
    std::copy_n(name.begin(), n, running->ProcessedObject);
    running->ProcessedObject[n] = 0;
    running->KBProcessedForObject = 0;
}

// A file that cannot be opened: the copy would look whole without it, so
// the stream ends here, before its end record, and the server's status
// says why.
void openFailed(const char* name, int error) {
    const std::u16string u = kr::fs::nameFromOs(name);
    piciPrintf(nullptr, u"Failed to open %s while protecting datasets\n", u.c_str());
    gseaAttachText(KRgseaFileName, u);
    gseaAttachNumber(KRgseaNTError, uint32_t(error));
    ecsmStatusSet(nullptr, pifErrorOpen, TRUE);
}

enum class Next { File, End, Failed };

// Opens the next plain file of the directory and fills its find record.
Next nextFile(Writer& w, msTapeActionRunningStatus* running) {
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(w.Dir);
        if (!e) {
            if (errno) {
                openFailed(".", errno);
                return Next::Failed;
            }
            return Next::End;
        }
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
        // A backup leaves the access times as they were where it may.
        constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        int fd = ::openat(::dirfd(w.Dir), e->d_name, kFlags | O_NOATIME);
        if (fd < 0 && errno == EPERM) fd = ::openat(::dirfd(w.Dir), e->d_name, kFlags);
        if (fd < 0) {
            // A link, or an entry gone since the listing, is no dataset.
            if (errno == ELOOP || errno == ENOENT) continue;
            openFailed(e->d_name, errno);
            return Next::Failed;
        }
        struct statx st {};
        if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
            const int error = errno;
            ::close(fd);
            openFailed(e->d_name, error);
            return Next::Failed;
        }
        if (!S_ISREG(st.stx_mode)) {
            ::close(fd);
            continue;
        }
        const std::u16string name = kr::fs::nameFromOs(e->d_name);
        if (!findRecord(w.FileData, st, name)) {
            ::close(fd);
            openFailed(e->d_name, ENAMETOOLONG);
            return Next::Failed;
        }
        w.File = fd;
        w.DataBytesRemaining = st.stx_size;
        w.HeaderBytesToProcess = pmdrFindRecordSize;
        w.HeaderBytesProcessed = 0;
        runningShow(running, name);
        return Next::File;
    }
}

// Reads exactly `count` bytes; a file that shrank or failed under us
// cannot give the size its record promised.
void readFull(int fd, uint8_t* to, uint32_t count) {
    while (count) {
        const ssize_t n = ::read(fd, to, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            gseaAttachNumber(KRgseaNTError, uint32_t(n < 0 ? errno : ENODATA));
            THROW(pifErrorRead);
        }
        to += n;
        count -= uint32_t(n);
    }
}

// One window; true when the stream is done (end record written, or ended
// short after a failure).
bool fill(Writer& w, msObjectData* d, msTapeActionRunningStatus* running) {
    uint32_t used = 0;
    for (;;) {
        if (w.HeaderBytesProcessed < w.HeaderBytesToProcess) {
            const uint32_t n = std::min(w.HeaderBytesToProcess - w.HeaderBytesProcessed, d->BytesAvail - used);
            std::memcpy(d->Buffer + used, w.FileData + w.HeaderBytesProcessed, n);
            used += n;
            w.HeaderBytesProcessed += n;
            if (w.HeaderBytesProcessed < w.HeaderBytesToProcess) break;
        }
        if (w.FilesComplete) {
            d->BytesUsed = used;
            return true;
        }
        if (w.File >= 0) {
            const uint32_t n = uint32_t(std::min<uint64_t>(w.DataBytesRemaining, d->BytesAvail - used));
            readFull(w.File, d->Buffer + used, n);
            used += n;
            w.DataBytesRemaining -= n;
            if (running) running->KBProcessedForObject += (n + 1023) / 1024;
            if (w.DataBytesRemaining) break;
            ::close(w.File);
            w.File = -1;
        }
        switch (nextFile(w, running)) {
            case Next::File:
                break;
            case Next::End:
                w.FilesComplete = TRUE;
                std::memset(w.FileData, 0, sizeof w.FileData);
                w.HeaderBytesToProcess = pmdrFindRecordSize;
                w.HeaderBytesProcessed = 0;
                break;
            case Next::Failed:
                d->BytesUsed = used;
                return true;
        }
        if (used == d->BytesAvail && w.HeaderBytesProcessed < w.HeaderBytesToProcess) break;
    }
    d->BytesUsed = used;
    return false;
}

}  // namespace

void __pmdrDSProtect(const __pmdrDSWindow& window, msObjectData* d, uint32_t* status, uint32_t* action,
                     msTapeActionRunningStatus* running) {
    auto* w = reinterpret_cast<Writer*>(d->Context);
    if (*status) {
        delete w;
        d->Context = 0;
        return;
    }
    if (!w) {
        const char16_t* dir = window.Start();
        w = new Writer;
        w->Window = window;
        const std::string os = kr::fs::toOs(dir ? dir : u"");
        w->Dir = ::opendir(os.c_str());
        if (!w->Dir) {
            piciPrintf(nullptr, u"Unable to list %s while protecting datasets\n", dir ? dir : u"");
            delete w;
            d->BytesUsed = 0;
            *action = msObjActionComplete;
            return;
        }
        if (running) {
            running->Action = msProcessObjectActionBackup;
            running->Type = msTapeActionRunningStatusTypeFile;
        }
    }
    d->Context = 0;
    bool done = false;
    TRY {
        done = fill(*w, d, running);
    } CATCH {
        delete w;
        *action = msObjActionComplete;
        THROW_LAST;
    } END
    if (done) {
        delete w;
        *action = msObjActionComplete;
        return;
    }
    d->Context = reinterpret_cast<uintptr_t>(w);
    *action = msObjActionMoreData;
}

void __pmdrDatasetsProtectProcess(msAFOStruct*, void* data, uint32_t* status, uint32_t* action,
                                  void* runningStatus) {
    static const __pmdrDSWindow window{dsdmProtectStart, dsdmProtectComplete};
    __pmdrDSProtect(window, static_cast<msObjectData*>(data), status, action,
                    static_cast<msTapeActionRunningStatus*>(runningStatus));
}

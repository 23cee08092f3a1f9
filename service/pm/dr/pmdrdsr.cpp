// The dataset stream reader. A copy is restored into a staging folder
// beside the dataset directory and moved into place only when its end
// record arrives, so a copy cut off on tape (or refused) leaves the files
// that were there before. Names come from tape: each must be a plain file
// name and is opened beneath the staging folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pif.h"
#include "platform/fs/krfs.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/ds/dm/dsdm_host.h"
#include "service/im/imglobal.h"
#include "service/ms/ae/msae.h"
#include "service/ms/q/msq.h"
#include "service/ms/tm/mstm.h"
#include "service/pm/dr/pmdr.h"
#include "service/pm/dr/pmdrdss.h"
#include "service/ws/wsreg.h"

__pmdrGlobalsStruct __pmdrGlobals;

namespace {

constexpr char kStagingSuffix[] = ".restoring";

struct Reader {
    std::string Staging;  // Linux path of the staging folder
    int DirFd = -1;
    int StagingFd = -1;
    int File = -1;
    uint8_t FileData[pmdrFindRecordSize] = {};
    uint64_t DataBytesRemaining = 0;
    bool HoleAtEnd = false;  // the file's last bytes were skipped, not written
    uint32_t HeaderBytesToProcess = pmdrFindRecordSize;
    uint32_t HeaderBytesProcessed = 0;
    BOOLEAN FilesComplete = FALSE;

    ~Reader() {
        if (File >= 0) ::close(File);
        if (StagingFd >= 0) {
            clearStaging();
            ::close(StagingFd);
            ::rmdir(Staging.c_str());
        }
        if (DirFd >= 0) ::close(DirFd);
    }
    // Removes what an earlier, unfinished restore left in the folder;
    // only files: nothing else is ever put there.
    void clearStaging() const {
        const int fd = ::dup(StagingFd);
        DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!d) {
            if (fd >= 0) ::close(fd);
            return;
        }
        ::rewinddir(d);
        while (const dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) ::unlinkat(StagingFd, e->d_name, 0);
        ::closedir(d);
    }
};

uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

[[noreturn]] void fail(uint32_t code, const char16_t* what, std::u16string_view name, int error) {
    const std::u16string n(name);
    piciPrintf(nullptr, u"%s %s while restoring datasets\n", what, n.c_str());
    gseaAttachText(KRgseaFileName, n);
    if (error) gseaAttachNumber(KRgseaNTError, uint32_t(error));
    THROW(code);
}

// The record's name as a Linux file name; refuses anything but a plain
// name terminated within its 260 units.
std::string recordName(const uint8_t* r, std::u16string& shown) {
    const uint8_t* p = r + pmdrFindNameOffset;
    size_t units = 0;
    while (units < pmdrFindNameUnits && (p[2 * units] | p[2 * units + 1])) ++units;
    shown.clear();
    for (size_t i = 0; i < std::min<size_t>(units, 100); ++i) shown.push_back(char16_t(p[2 * i] | p[2 * i + 1] << 8));
    if (units == pmdrFindNameUnits) fail(pifErrorCreate, u"Unterminated file name", shown, 0);
    std::u16string name;
    for (size_t i = 0; i < units; ++i) name.push_back(char16_t(p[2 * i] | p[2 * i + 1] << 8));
    const std::string os = kr::toOs(name);
    const bool plain = !os.empty() && os != "." && os != ".." && os.find_first_of(std::string_view("/\\:\0", 4)) ==
                                                                       std::string::npos;
    if (!plain) fail(pifErrorCreate, u"Bad file name", shown, 0);
    return os;
}

Reader* open(const char16_t* directory) {
    const std::u16string dir = directory ? std::u16string(directory) : __pmdrDatasetDirectoryGet();
    std::string os = kr::fs::toOs(dir);
    while (os.size() > 1 && os.back() == '/') os.pop_back();
    std::error_code ec;
    std::filesystem::create_directories(os, ec);
    auto* r = new Reader;
    r->Staging = os + kStagingSuffix;
    r->DirFd = ::open(os.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (r->DirFd < 0) {
        const int error = errno;
        delete r;
        fail(pifErrorOpen, u"Failed to open", dir, error);
    }
    if (::mkdir(r->Staging.c_str(), 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        delete r;
        fail(pifErrorMkDir, u"Failed to create a folder beside", dir, error);
    }
    // Not through a link someone left in its place.
    r->StagingFd = ::open(r->Staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (r->StagingFd < 0) {
        const int error = errno;
        delete r;
        fail(pifErrorOpen, u"Failed to open the folder beside", dir, error);
    }
    r->clearStaging();
    return r;
}

// The copy is whole: its files replace those of the same names.
void moveIntoPlace(Reader& r) {
    const int fd = ::dup(r.StagingFd);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) ::close(fd);
        fail(pifErrorOpen, u"Failed to list the copy", kr::fromOs(r.Staging), errno);
    }
    // The descriptor's position is shared with the clearing before.
    ::rewinddir(d);
    int error = 0;
    std::string failed;
    while (const dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        if (::renameat(r.StagingFd, e->d_name, r.DirFd, e->d_name) != 0 && !error) {
            error = errno;
            failed = e->d_name;
        }
    }
    ::closedir(d);
    if (error) fail(pifErrorRename, u"Failed to move", kr::fs::nameFromOs(failed), error);
}

void writeFull(int fd, const uint8_t* from, uint32_t count) {
    while (count) {
        const ssize_t n = ::write(fd, from, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            gseaAttachNumber(KRgseaNTError, uint32_t(n < 0 ? errno : ENOSPC));
            THROW(pifErrorWrite);
        }
        from += n;
        count -= uint32_t(n);
    }
}

// Runs of zeros stay holes, so a sparse dataset comes back sparse.
void dataWrite(Reader& r, const uint8_t* from, uint32_t count) {
    constexpr uint32_t kHole = 4096;
    if (count >= kHole && from[0] == 0 && std::memcmp(from, from + 1, count - 1) == 0) {
        if (::lseek(r.File, off_t(count), SEEK_CUR) < 0) {
            gseaAttachNumber(KRgseaNTError, uint32_t(errno));
            THROW(pifErrorSeek);
        }
        r.HoleAtEnd = true;
        return;
    }
    if (count) r.HoleAtEnd = false;
    writeFull(r.File, from, count);
}

// The file is complete: its size set (a trailing hole has no bytes).
void fileClose(Reader& r) {
    const int fd = r.File;
    r.File = -1;
    bool sized = true;
    if (r.HoleAtEnd) {
        const off_t size = ::lseek(fd, 0, SEEK_CUR);
        sized = size >= 0 && ::ftruncate(fd, size) == 0;
    }
    r.HoleAtEnd = false;
    const int error = errno;
    if (::close(fd) != 0 || !sized) fail(pifErrorWrite, u"Failed to complete", u"", error);
}

// One window; true once the end record was read.
bool drain(Reader& r, msObjectData* d, msTapeActionRunningStatus* running) {
    uint32_t used = 0;
    while (used < d->BytesAvail) {
        if (r.File < 0) {
            const uint32_t n = std::min(r.HeaderBytesToProcess - r.HeaderBytesProcessed, d->BytesAvail - used);
            std::memcpy(r.FileData + r.HeaderBytesProcessed, d->Buffer + used, n);
            used += n;
            r.HeaderBytesProcessed += n;
            if (r.HeaderBytesProcessed < r.HeaderBytesToProcess) break;
            r.HeaderBytesProcessed = 0;
            if (r.FileData[pmdrFindNameOffset] == 0 && r.FileData[pmdrFindNameOffset + 1] == 0) {
                // The end record is the stream's last bytes; anything after
                // it would be a record without a name.
                if (used != d->BytesAvail) fail(pifErrorCreate, u"Data after the end record", u"", 0);
                r.FilesComplete = TRUE;
                break;
            }
            std::u16string shown;
            const std::string name = recordName(r.FileData, shown);
            const kr::fs::OpenResult o = kr::fs::openBeneath(
                r.StagingFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (!o) fail(pifErrorCreate, u"Failed to open", shown, o.error);
            r.File = o.fd;
            r.DataBytesRemaining = uint64_t(get32(r.FileData + 28)) << 32 | get32(r.FileData + 32);
            if (running) {
                const size_t n = std::min(shown.size(), std::size(running->ProcessedObject) - 1);
                std::copy_n(shown.begin(), n, running->ProcessedObject);
                running->ProcessedObject[n] = 0;
                running->KBProcessedForObject = 0;
            }
        }
        const uint32_t n = uint32_t(std::min<uint64_t>(r.DataBytesRemaining, d->BytesAvail - used));
        dataWrite(r, d->Buffer + used, n);
        used += n;
        r.DataBytesRemaining -= n;
        if (running) running->KBProcessedForObject += (n + 1023) / 1024;
        if (r.DataBytesRemaining == 0) fileClose(r);
    }
    d->BytesUsed = used;
    return r.FilesComplete;
}

}  // namespace

std::u16string __pmdrDatasetDirectoryGet() {
    return dsdmFolderSettingGet(imValueProtectedDatasetDirectory, "data/protected");
}

void __pmdrDSRestore(const char16_t* directory, msObjectData* d, uint32_t* status, uint32_t* action,
                     msTapeActionRunningStatus* running) {
    auto* r = reinterpret_cast<Reader*>(d->Context);
    if (*status) {
        delete r;
        d->Context = 0;
        return;
    }
    d->Context = 0;
    TRY {
        if (!r) {
            r = open(directory);
            if (running) {
                running->Action = msProcessObjectActionRestore;
                running->Type = msTapeActionRunningStatusTypeFile;
            }
        }
        if (drain(*r, d, running)) {
            moveIntoPlace(*r);
            __pmdrGlobals.DatasetsRestored = TRUE;
            delete r;
            *action = msObjActionComplete;
            return;
        }
    } CATCH {
        delete r;
        THROW_LAST;
    } END
    d->Context = reinterpret_cast<uintptr_t>(r);
    *action = msObjActionMoreData;
}

void __pmdrDatasetsRestoreProcess(msAFOStruct*, void* data, uint32_t* status, uint32_t* action,
                                  void* runningStatus) {
    __pmdrDSRestore(nullptr, static_cast<msObjectData*>(data), status, action,
                    static_cast<msTapeActionRunningStatus*>(runningStatus));
}

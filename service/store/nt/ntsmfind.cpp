// The NT store's finds (ntsm.h): volume enumeration and folder enumeration
// with getdents64, the entry check, and the result build.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pis.h"
#include "base/pi/pit.h"
#include "platform/fs/krfs.h"
#include "platform/fs/krnt.h"
#include "platform/text/krtext.h"
#include "service/im/imver.h"
#include "service/store/nt/ntds.h"
#include "service/store/nt/ntms.h"
#include "service/store/nt/ntsm.h"
#include "service/store/sc/ssscnt.h"
#include "service/tm/tmpm.h"

namespace {

// Parts of a security descriptor read for a result: owner, group, DACL
// and SACL.
constexpr uint32_t kSecurityParts = 0xF;
constexpr uint32_t kErrorFileNotFound = 2, kErrorPathNotFound = 3, kErrorAccessDenied = 5,
                   kErrorInsufficientBuffer = 122;

// One folder read with getdents64 into a buffer of ntsmFindBufferSize.
class FolderReader {
public:
    FolderReader() = default;
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;
    ~FolderReader() { close(); }

    // 0 or the errno of the open. A volume root may itself be a link (the
    // volume table names any folder); below it no link is followed.
    int open(const std::u16string& folder, bool volumeRoot) {
        close();
        const std::string os = kr::fs::toOs(folder);
        fd_ = ::open(os.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (volumeRoot ? 0 : O_NOFOLLOW));
        if (fd_ < 0) return errno == ELOOP ? ENOTDIR : errno;
        buffer_ = std::make_unique<uint8_t[]>(ntsmFindBufferSize);
        length_ = position_ = 0;
        return 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

    // 1 with the next name and its d_type, 0 at the end, or -errno.
    int next(std::string_view& name) {
        if (position_ >= length_) {
            const long n = ::syscall(SYS_getdents64, fd_, buffer_.get(), ntsmFindBufferSize);
            if (n < 0) return -errno;
            if (n == 0) return 0;
            length_ = static_cast<std::size_t>(n);
            position_ = 0;
        }
        // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2),
        // d_type (1), d_name (terminated).
        const uint8_t* record = buffer_.get() + position_;
        uint16_t reclen;
        std::memcpy(&reclen, record + 16, sizeof reclen);
        const char* text = reinterpret_cast<const char*>(record + 19);
        name = std::string_view(text, ::strnlen(text, reclen - 19u));
        position_ += reclen;
        return 1;
    }

private:
    int fd_ = -1;
    std::unique_ptr<uint8_t[]> buffer_;
    std::size_t length_ = 0, position_ = 0;
};

// An entry that passed the check, with what the result needs.
struct Entry {
    std::u16string Name;
    struct statx Stat{};
    bool Directory = false;
};

// __ntsmFindHandle. The scan paths are canonical text: the native prefix
// "\DosDevices\" has no meaning on Linux.
struct FindState {
    std::u16string MappedScanPath;  // the folder scanned, with a trailing backslash; "" for volumes
    uint32_t PSPathType = NTVolumeRooted;
    std::u16string PSPath;          // the scan path as given, with a trailing backslash
    std::size_t ObjQualPathOffset = 0;  // ObjQualPathPtr as an offset into PSPath
    oqQualHandle QHandle = nullptr;
    sfFindOptions Options = 0;
    std::vector<uint8_t> SecInfoBuf;  // for descriptors read only to be checksummed
    bool VolumeMode = false;
    // Volume context.
    std::vector<char16_t> VolNames;  // letters of the fixed volumes
    std::size_t CurVol = 0;
    bool Started = false;
    uint32_t Attributes = 0;
    // Folder context.
    FolderReader Dir;
    Entry Current;
    bool CurrentOpened = false;  // the journal writer's answer for Current (with the open-for-write mark)
    // With the open-for-write mark, entries are read ahead and the journal
    // writer is asked about their files all at once; their answers by entry.
    std::vector<Entry> Ahead;
    std::vector<uint8_t> AheadOpened;
    std::vector<std::u16string> AskPaths;
    std::vector<uint8_t> Answers;
    std::size_t AheadCount = 0, AheadAt = 0;
    int AheadError = 0;  // the errno that ended the last read-ahead early
};

// How many entries of a folder are read ahead to be asked about at once.
constexpr std::size_t kAskAhead = 128;

FindState* stateOf(sfFindHandle find) {
    if (!find || find->StoreType != sfNTFileStore || !find->StoreInfo) {
        pitBreakpoint(pitBreakpointNoStackTrace);
        THROW(ntsmErrorScanPathType);
    }
    return static_cast<FindState*>(find->StoreInfo);
}

const char16_t* qualPrefix(const FindState& s) { return s.PSPath.c_str() + s.ObjQualPathOffset; }

// Where the volume part of a system-rooted name begins ("\\host\" then
// the volume), npos when the name has no backslash after the system name.
std::size_t volumePartOffset(std::u16string_view name) {
    if (name.size() < 2 || name[0] != u'\\' || name[1] != u'\\') return std::u16string_view::npos;
    const std::size_t slash = name.find(u'\\', 2);
    return slash == std::u16string_view::npos ? slash : slash + 1;
}

void backslashEnsure(std::u16string& text) {
    if (text.empty() || text.back() != u'\\') text += u'\\';
}

[[noreturn]] void throwErrno(uint32_t code, int error) {
    gseaAttachNumber(KRgseaNTError, static_cast<uint64_t>(error));
    THROW(code);
}

// The folder check of a volume or a folder: fully or partly included.
bool folderIncluded(oqQualHandle q, const char16_t* prefix, const char16_t* name) {
    if (!q) return true;
    const oqContainerState state = oqPathStateGet(q, prefix, name, nullptr, nullptr);
    return state == oqStateFullyIncluded || state == oqStatePartiallyIncluded;
}

// Reads entries of `dir` until one passes the entry check (qualified
// under `prefix`): 1, 0 at the end of the folder, or -errno when the
// folder could not be read.
int entryRead(FolderReader& dir, oqQualHandle q, const char16_t* prefix, sfFindOptions options, Entry& out) {
    std::string_view name;
    while (true) {
        const int r = dir.next(name);
        if (r <= 0) return r;
        if (name == "." || name == "..") continue;
        const std::string osName(name);
        if (::statx(dir.fd(), osName.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                    STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_CTIME, &out.Stat) != 0) {
            if (errno == ENOENT) continue;  // gone since the read
            return -errno;
        }
        // Only files and folders are replicated.
        const bool directory = S_ISDIR(out.Stat.stx_mode);
        if (!directory && !S_ISREG(out.Stat.stx_mode)) continue;
        out.Name = kr::fs::nameFromOs(osName);
        if (out.Name.size() > 260) out.Name.resize(260);
        out.Directory = directory;
        if (directory) {
            if (options & sfGetNonContainersOnly) continue;
            if (folderIncluded(q, prefix, out.Name.c_str())) return 1;
        } else {
            if (options & sfGetContainersOnly) continue;
            if (!q || oqPathQualify(q, prefix, out.Name.c_str(), nullptr, nullptr)) return 1;
        }
    }
}

bool entryNext(FolderReader& dir, oqQualHandle q, const char16_t* prefix, sfFindOptions options, Entry& out) {
    const int r = entryRead(dir, q, prefix, options, out);
    if (r < 0) throwErrno(ntsmErrorFolderRead, -r);
    return r > 0;
}

// entryNext with the open-for-write mark: the next entry comes from the
// read-ahead, which is refilled when used up. A failed read after some
// entries of a refill fails the find once those have been given out.
bool entryNextMarked(FindState& s) {
    if (s.AheadAt == s.AheadCount) {
        if (s.AheadError) throwErrno(ntsmErrorFolderRead, std::exchange(s.AheadError, 0));
        s.AheadAt = s.AheadCount = 0;
        if (s.Ahead.size() < kAskAhead) {
            s.Ahead.resize(kAskAhead);
            s.AheadOpened.resize(kAskAhead);
            s.AskPaths.resize(kAskAhead);
            s.Answers.resize(kAskAhead);
        }
        std::size_t asked = 0;
        while (s.AheadCount < kAskAhead) {
            Entry& e = s.Ahead[s.AheadCount];
            const int r = entryRead(s.Dir, s.QHandle, qualPrefix(s), s.Options, e);
            if (r == 0) break;
            if (r < 0) {
                if (s.AheadCount == 0) throwErrno(ntsmErrorFolderRead, -r);
                s.AheadError = -r;
                break;
            }
            ++s.AheadCount;
            if (!e.Directory) s.AskPaths[asked++].assign(s.MappedScanPath).append(e.Name);
        }
        if (s.AheadCount == 0) return false;
        _ntdsFilesWriteOpened(s.AskPaths.data(), asked, s.Answers.data());
        for (std::size_t i = 0, answer = 0; i < s.AheadCount; ++i)
            s.AheadOpened[i] = s.Ahead[i].Directory ? 0 : s.Answers[answer++];
    }
    std::swap(s.Current, s.Ahead[s.AheadAt]);
    s.CurrentOpened = s.AheadOpened[s.AheadAt++] != 0;
    return true;
}

// The CRC-32 register carried on over more bytes (no final complement).
uint32_t crcAdd(uint32_t crc, const void* bytes, std::size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (std::size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ __pickCr3tab[(crc ^ p[i]) & 0xFF];
    return crc;
}

// The object's streams (the "user." and "trusted." extended attributes),
// names in byte order, each name with its terminator and then its value.
uint32_t streamsChecksumAdd(uint32_t crc, const std::u16string& path) {
    const std::string os = kr::fs::toOs(path);
    ssize_t length = ::llistxattr(os.c_str(), nullptr, 0);
    if (length <= 0) return crc;
    std::string list(static_cast<std::size_t>(length), '\0');
    length = ::llistxattr(os.c_str(), list.data(), list.size());
    if (length <= 0) return crc;
    std::vector<std::string> names;
    for (std::size_t at = 0; at < static_cast<std::size_t>(length);) {
        std::string name(list.c_str() + at);
        at += name.size() + 1;
        if (name.rfind("user.", 0) == 0 || name.rfind("trusted.", 0) == 0) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    std::string value;
    for (const std::string& name : names) {
        const ssize_t n = ::lgetxattr(os.c_str(), name.c_str(), nullptr, 0);
        if (n < 0) continue;
        value.assign(static_cast<std::size_t>(n), '\0');
        const ssize_t got = ::lgetxattr(os.c_str(), name.c_str(), value.data(), value.size());
        if (got < 0) continue;
        crc = crcAdd(crc, name.c_str(), name.size() + 1);
        crc = crcAdd(crc, value.data(), static_cast<std::size_t>(got));
    }
    return crc;
}

uint64_t fileTime(const struct statx_timestamp& t) {
    return kr::nt::fileTimeFromUnix(t.tv_sec, t.tv_nsec);
}

void fileTimeSet(pidtFILETIME& out, uint64_t value) {
    out.dwLowDateTime = static_cast<uint32_t>(value);
    out.dwHighDateTime = static_cast<uint32_t>(value >> 32);
}

void bufferTooSmall(uint32_t needed) {
    gseaAttachNumber(KRgseaBytes, needed);
    THROW(ntsmErrorBufferSize);
}

// Whether the entry (a folder) holds a qualifying sub-folder.
bool hasSubFolder(FindState& s, const std::u16string& path, const std::u16string& name) {
    FolderReader sub;
    if (int error = sub.open(path, false)) {
        if (error == ENOENT) return false;
        gseaAttachText(KRgseaFileName, path);
        throwErrno(ntsmErrorFolderOpen, error);
    }
    const std::size_t cut = s.PSPath.size();
    s.PSPath += name;
    s.PSPath += u'\\';
    Entry child;
    bool found = false;
    TRY {
        found = entryNext(sub, s.QHandle, qualPrefix(s), (s.Options & ~sfGetNonContainersOnly) | sfGetContainersOnly,
                          child);
    } CATCH {
        s.PSPath.resize(cut);
        THROW_LAST;
    } END
    s.PSPath.resize(cut);
    return found;
}

// Builds the result of the current volume or entry; 0 when the entry is
// to be skipped (it vanished or its security may not be read).
uint32_t resultBuild(FindState& s, sfFindResults* result, uint32_t size) {
    const bool volume = s.VolumeMode;
    const std::u16string name = volume ? std::u16string{s.VolNames[s.CurVol], u':', u'\\'} : s.Current.Name;
    const bool absolute = (s.Options & sfGetAbsolutePathing) != 0;
    const std::size_t prefixChars = absolute ? s.PSPath.size() : 0;
    const std::size_t nameLength = prefixChars + name.size() + 1;
    uint32_t used = static_cast<uint32_t>(sfFindResultsSize(static_cast<uint16_t>(std::min<std::size_t>(nameLength, 0xFFFF))));
    if (nameLength > sfspMaximumCharacters || size < used) bufferTooSmall(used);

    std::memset(result, 0, sfFindResultsHead);
    const std::u16string path = volume ? name : s.MappedScanPath + name;
    if (volume) {
        result->Flags = sfFindContainer;
        result->Attributes = kr::nt::FILE_ATTRIBUTE_DIRECTORY | (s.Attributes & kr::nt::FILE_ATTRIBUTE_COMPRESSED);
    } else {
        const struct statx& st = s.Current.Stat;
        result->Flags = s.Current.Directory ? uint32_t(sfFindContainer) : 0u;
        result->Attributes = s.Current.Directory ? kr::nt::FILE_ATTRIBUTE_DIRECTORY : kr::nt::FILE_ATTRIBUTE_NORMAL;
        if (st.stx_attributes_mask & st.stx_attributes & STATX_ATTR_COMPRESSED)
            result->Attributes |= kr::nt::FILE_ATTRIBUTE_COMPRESSED;
        fileTimeSet(result->LastAccessTime, fileTime(st.stx_atime));
        fileTimeSet(result->LastWriteTime, fileTime(st.stx_mtime));
        fileTimeSet(result->ChangeTime, fileTime(st.stx_ctime));
        result->Size = s.Current.Directory ? 0 : st.stx_size;
    }
    KRsfStorePathStruct& longName = result->LongName;
    longName.Type = absolute ? s.PSPathType : uint32_t(volume ? NTVolumeRooted : NTLeafName);
    longName.NameLength = longName.MaximumLength = static_cast<uint32_t>(nameLength);
    char16_t* text = longName.Name;
    if (absolute) text = std::copy(s.PSPath.begin(), s.PSPath.end(), text);
    text = std::copy(name.begin(), name.end(), text);
    *text = u'\0';

    if ((s.Options & ntsmFindOpenForWriteMark) && !volume && !s.Current.Directory && s.CurrentOpened)
        result->Flags |= sfFindOpenForWrite;

    const uint8_t* descriptor = nullptr;
    uint32_t descriptorLength = 0;
    auto securityFailed = [&](uint32_t needed, uint32_t base) -> bool {
        const uint32_t error = ssscLastErrorGet();
        if (error == kErrorInsufficientBuffer) bufferTooSmall(base + needed);
        if (error == kErrorFileNotFound || error == kErrorPathNotFound || error == kErrorAccessDenied) return true;
        gseaAttachNumber(KRgseaNTError, static_cast<uint64_t>(kr::nt::lastErrno()));
        gseaAttachText(KRgseaPathName, path);
        THROW(ntsmErrorSecurityRead);
    };
    if (s.Options & sfGetSecurityInfo) {
        used = (used + 3) & ~3u;
        if (size < used || used > 0xFFFF) bufferTooSmall(used);
        uint8_t* at = reinterpret_cast<uint8_t*>(result) + used;
        uint32_t needed = 0;
        if (!ssscNtGetFileSecurity(path.c_str(), kSecurityParts, at, size - used, &needed)) {
            if (securityFailed(needed, used)) return 0;
        }
        result->SecInfoOfs = static_cast<uint16_t>(used);
        descriptor = at;
        descriptorLength = needed;
        used += needed;
        result->Flags |= sfFindSecurityInfo;
    }
    if (s.Options & ntsmFindSecurityChecksum) {
        if (!descriptor) {
            uint32_t needed = 0;
            if (!ssscNtGetFileSecurity(path.c_str(), kSecurityParts, s.SecInfoBuf.data(),
                                       static_cast<uint32_t>(s.SecInfoBuf.size()), &needed)) {
                if (ssscLastErrorGet() != kErrorInsufficientBuffer) {
                    if (securityFailed(needed, 0)) return 0;
                }
                s.SecInfoBuf.resize(needed);
                if (!ssscNtGetFileSecurity(path.c_str(), kSecurityParts, s.SecInfoBuf.data(), needed, &needed)) {
                    if (ssscLastErrorGet() == kErrorInsufficientBuffer) bufferTooSmall(needed);
                    if (securityFailed(needed, 0)) return 0;
                }
            }
            descriptor = s.SecInfoBuf.data();
            descriptorLength = needed;
        }
        uint32_t crc = crcAdd(0xFFFFFFFFu, descriptor, descriptorLength);
        result->SecInfoChecksum = streamsChecksumAdd(crc, path);
        result->Flags |= sfFindChecksumValid;
    }
    if (s.Options & sfGetContainerStatus) {
        if (volume || (s.Current.Directory && hasSubFolder(s, path, name))) result->Flags |= sfFindHasContents;
    }
    return used;
}

// The next fixed volume that passes the volume check; false at the end.
bool volumeNext(FindState& s) {
    if (s.Options & sfGetNonContainersOnly) return false;
    for (s.CurVol = s.Started ? s.CurVol + 1 : 0, s.Started = true; s.CurVol < s.VolNames.size(); ++s.CurVol) {
        const char16_t root[4] = {s.VolNames[s.CurVol], u':', u'\\', u'\0'};
        if (!folderIncluded(s.QHandle, nullptr, root)) continue;
        const uint32_t attributes = ssscNtGetFileAttributes(root);
        s.Attributes = attributes == 0xFFFFFFFF ? kr::nt::FILE_ATTRIBUTE_NORMAL : attributes;
        return true;
    }
    return false;
}

BOOLEAN findNext(FindState& s, sfFindResults* result, uint32_t size, uint32_t* used) {
    while (true) {
        if (s.VolumeMode) {
            if (!volumeNext(s)) return FALSE;
        } else if (s.Options & ntsmFindOpenForWriteMark) {
            if (!entryNextMarked(s)) return FALSE;
        } else if (!entryNext(s.Dir, s.QHandle, qualPrefix(s), s.Options, s.Current)) {
            return FALSE;
        }
        const uint32_t n = resultBuild(s, result, size);
        if (n == 0) continue;
        if (used) *used = n;
        return TRUE;
    }
}

// The volume information check of a folder scan: the volume must be one
// of the table's and its folder readable as a file system.
void volumeCheck(const std::u16string& folder) {
    const std::u16string root = folder.substr(0, 3);
    struct statvfs info;
    const std::string os = kr::fs::toOs(root);
    if (os.empty() || ::statvfs(os.c_str(), &info) != 0) {
        gseaAttachText(KRgseaPathName, root);
        throwErrno(ntsmErrorVolumeInfo, os.empty() ? ENODEV : errno);
    }
}

}  // namespace

sfFindHandle ntsmFindOpen(KRsfStorePath scanPath, oqQualHandle qual, sfFindOptions options, uint32_t,
                          BOOLEAN* sorted, sfPolicySpec spec) {
    if (!scanPath || (options & ntsmFindShortNames)) {
        pitBreakpoint(pitBreakpointNoStackTrace);
        THROW(ntsmErrorScanPathType);
    }
    const uint32_t type = scanPath->Type;
    if (type != NTSystemRooted && type != NTVolumeRooted) THROW(ntsmErrorScanPathType);
    auto state = std::make_unique<FindState>();
    FindState& s = *state;
    const std::u16string_view name(scanPath->Name, scanPath->NameLength ? scanPath->NameLength - 1u : 0);
    s.PSPathType = type;
    s.PSPath = name;
    backslashEnsure(s.PSPath);

    // The mapped path: the buffer the mapping gets has room for the name
    // and 524 characters more.
    std::vector<char16_t> mapped(name.size() + 524);
    const std::u16string source(name);
    const ntmsMappingObject* mapping = spec ? ntmsTaskMappingGet(spec) : nullptr;
    bool unmapped = false;
    TRY {
        ntmsPathMapIf(mapped.data(), static_cast<uint32_t>(mapped.size() * 2), source.c_str(),
                      (options & ntsmFindMapScanPath) ? TRUE : FALSE, mapping);
    } CATCH {
        if (CATCH_CODE != ntmsErrorPathCreate || !(options & ntsmFindMapScanPath)) THROW_LAST;
        unmapped = true;
    } END
    // A container the mapping leaves out has no replica: to the target's
    // scan it is a folder that is not there.
    if (unmapped) THROW(ntsmErrorFolderMissing);
    std::u16string mappedName(mapped.data());

    if (type == NTSystemRooted) {
        const std::size_t psVolume = volumePartOffset(s.PSPath);
        if (psVolume == std::u16string::npos) {
            pitBreakpoint(pitBreakpointNoStackTrace);
            THROW(ntsmErrorScanPathType);
        }
        if (psVolume < s.PSPath.size()) {
            // The scan always runs on this server: the system name goes.
            // A mapping may already give a volume-rooted path.
            const std::size_t mappedVolume = volumePartOffset(mappedName + u'\\');
            s.ObjQualPathOffset = psVolume;
            s.MappedScanPath =
                mappedVolume == std::u16string::npos ? mappedName : mappedName.substr(std::min(mappedVolume, mappedName.size()));
        } else {
            s.VolumeMode = true;
            s.ObjQualPathOffset = s.PSPath.size();
        }
    } else {
        s.MappedScanPath = mappedName;
    }
    if (!s.VolumeMode) backslashEnsure(s.MappedScanPath);

    s.QHandle = qual;
    s.Options = options;
    if ((options & ntsmFindSecurityChecksum) && !(options & sfGetSecurityInfo)) s.SecInfoBuf.resize(512);
    if (!s.VolumeMode) volumeCheck(s.MappedScanPath);
    if (sorted) *sorted = s.VolumeMode ? TRUE : FALSE;

    auto* handle = static_cast<sfFindHandle>(pimMalloc(sizeof(sfFindHandleStruct)));
    handle->StoreType = sfNTFileStore;
    handle->PolicySpec = spec;
    handle->StoreInfo = state.release();
    return handle;
}

BOOLEAN ntsmFindFirst(sfFindHandle find, sfFindResults* result, uint32_t size, uint32_t* used, uint32_t*) {
    FindState& s = *stateOf(find);
    if (s.VolumeMode) {
        uint8_t table[wsVolumeCount];
        uint32_t code = 0;
        TRY {
            wsFixedVolumesGet(table);
        } CATCH {
            code = CATCH_CODE;
        } END
        if (code) throwErrno(ntsmErrorVolumeList, EIO);
        s.VolNames.clear();
        for (uint32_t i = 0; i < wsVolumeCount; ++i)
            if (table[i] == wsVolumeFixed || table[i] == wsVolumeSecure) s.VolNames.push_back(char16_t(u'A' + i));
        s.Started = false;
    } else {
        s.AheadCount = s.AheadAt = 0;
        s.AheadError = 0;
        const bool volumeRoot = s.MappedScanPath.size() == 3;
        if (int error = s.Dir.open(s.MappedScanPath, volumeRoot)) {
            // The replica's folders keep the designed rule: a folder that
            // may not be read shows nothing. A folder of this server's own
            // tree must not look empty, or its replica would be emptied.
            if ((error == EACCES || error == EPERM) && (s.Options & ntsmFindMapScanPath)) return FALSE;
            if (error == ENOENT || error == ENOTDIR) THROW(ntsmErrorFolderMissing);
            gseaAttachText(KRgseaFileName, s.MappedScanPath);
            throwErrno(ntsmErrorFolderOpen, error);
        }
    }
    return findNext(s, result, size, used);
}

BOOLEAN ntsmFindNext(sfFindHandle find, sfFindResults* result, uint32_t size, uint32_t* used, uint32_t*) {
    FindState& s = *stateOf(find);
    if (!s.VolumeMode && s.Dir.fd() < 0) return FALSE;  // the folder showed nothing
    return findNext(s, result, size, used);
}

void ntsmFindDetach(sfFindHandle) {}

void ntsmFindClose(sfFindHandle find) {
    if (!find) return;
    delete static_cast<FindState*>(find->StoreInfo);
    pimFree(find);
}

void ntsmFindSlotsSet(sfStoreTable table) {
    table->FindOpen = ntsmFindOpen;
    table->FindFirst = ntsmFindFirst;
    table->FindNext = ntsmFindNext;
    table->FindDetach = ntsmFindDetach;
    table->FindClose = ntsmFindClose;
}

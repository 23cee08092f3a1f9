// Restores onto this server: the checks before a restore overwrites an
// object, the creation of received files, and the end of a restored object.
//
// A restored file is written to a staged copy and moved onto its
// destination only when the whole object has arrived, so a failed restore
// never costs the object that was there. A destination in use (EBUSY,
// ETXTBSY: the only sharing violations Linux has) is written under a
// numbered name when the job allows it; renameat2 replaces a file in use
// at once, so that copy is moved onto the destination straight away.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "platform/fs/krfs.h"
#include "platform/fs/krnt.h"
#include "platform/text/krtext.h"
#include "service/cs/csrecords.h"
#include "service/store/nt/nt_internal.h"
#include "service/store/nt/ntdsfile.h"
#include "service/store/nt/ntfot.h"
#include "service/store/nt/ntft.h"
#include "service/store/nt/ntms.h"
#include "service/store/nt/ntss.h"
#include "service/store/sc/ssscft.h"
#include "service/tm/tm.h"

using namespace ntinternal;

namespace {

enum : uint32_t {
    optionIfNewer = 0x1,
    optionNever = 0x2,
    optionAlways = 0x4,
    optionRenameExisting = 0x8,
    optionNumbered = 0x80,
    optionOnReboot = 0x100,
};

enum : uint32_t {
    reportNotOverwritten = 0x90271956,
    reportNotNewer = 0x90271957,
    reportNoNumberedName = 0x90271958,
    reportNotRenamed = 0x90271959,
    reportRenamed = 0x9027195A,
    reportMetadata = 0x9027195F,
    reportMove = 0x90271960,
    reportCheckFailed = 0x90271962,
    reportRestoring = 0x90271963,
    reportFile = 0x90271966,
    reportFolder = 0x90271967,
    reportHive = 0x90271968,
    reportReprotect = 0x90271969,
};

constexpr uint32_t kJobRestore = 7, kJobRegistryRestore = 11;
constexpr uint32_t kReprotect = 0x8D072038;

std::u16string fixedText(const char16_t* field, uint32_t capacity) {
    return std::u16string(field, kr::u16nlen(field, capacity));
}

uint32_t restoreFlagsOf(const KRpsJobParamsStruct* p) {
    if (!p) return 0;
    if (p->jobtype == kJobRestore) return p->U.restore.Flags;
    if (p->jobtype == kJobRegistryRestore) return p->U.regRestore.Flags;
    return 0;
}

std::u16string redirectionOf(const KRpsJobParamsStruct* p) {
    if (!p) return {};
    if (p->jobtype == kJobRestore) return fixedText(p->U.restore.RedirectionPath, 260);
    if (p->jobtype == kJobRegistryRestore) return fixedText(p->U.regRestore.RedirectionPath, 260);
    return {};
}

// A report never changes what the restore does.
void report(KRtmTaskIDStruct* task, uint32_t code) {
    TRY { tmError(task, code, gseaThreadEASInfoGet()); }
    CATCH { dsTrace(2, u"ssntftRestoreValidateAndRename: report 0x%x not delivered (0x%x)\n", code, CATCH_CODE); }
    END
}

void namesAttach(std::u16string_view first, std::u16string_view second = {}) {
    gseaInfoClear();
    gseaAttachText(KRgseaFileName, first);
    if (!second.empty()) gseaAttachText(KRgseaFileName, second, gseaAllowMultiple);
}

bool lstatOf(const std::u16string& path, struct stat* st) { return ::lstat(kr::fs::toOs(path).c_str(), st) == 0; }

std::u16string numbered(const std::u16string& path, uint32_t n) { return path + kr::format(u".%03d", n); }

// The first of path.001 to path.999 that is not there; 0 when none is free.
uint32_t numberedFree(const std::u16string& path) {
    for (uint32_t n = 1; n <= 999; ++n) {
        struct stat st{};
        if (!lstatOf(numbered(path, n), &st) && errno == ENOENT) return n;
    }
    return 0;
}

// Whether writing the object would meet a sharing violation. Only a
// regular file is asked: opening a device or a FIFO may act.
bool inUse(const std::u16string& path) {
    struct stat st{};
    if (!lstatOf(path, &st) || !S_ISREG(st.st_mode)) return false;
    const int fd = ::open(kr::fs::toOs(path).c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EBUSY || errno == ETXTBSY;
}

std::string parentOf(const std::string& os) {
    const auto slash = os.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : os.substr(0, slash);
}

// The destination the last go-ahead on this thread was given for. The
// receiver creates that object next on the same thread, and the walk of
// its folders need not be made twice for one object.
struct CheckedDestination {
    std::u16string path, redirection;
};
thread_local CheckedDestination checkedLast;

[[noreturn]] void failed(ssscftEntry e, uint32_t code) {
    e->ErrorCode = code;
    THROW(code);
}

}  // namespace

void ntftRestoreDestinationCheck(std::u16string_view path, const KRpsJobParamsStruct* params) {
    const std::u16string p(path);
    auto refuse = [&]() {
        gseaAttachText(KRgseaPathName, p);
        THROW(ntmsErrorPathCreate);
    };
    if (!kr::fs::hasVolume(p) || p.size() < 3 || p[2] != u'\\') refuse();
    // Components: none empty (but a final separator), ".", ".." or with a
    // character the file layer would take as a separator or a stream.
    for (size_t at = 3; at < p.size();) {
        const size_t end = std::min(p.find(u'\\', at), p.size());
        const std::u16string_view c(p.data() + at, end - at);
        if ((c.empty() && end != p.size()) || c == u"." || c == u".." ||
            c.find_first_of(u"/:") != std::u16string_view::npos || c.find(u'\0') != std::u16string_view::npos)
            refuse();
        at = end + 1;
    }
    if (kr::fs::toOs(p).empty()) refuse();
    const std::u16string redirection = redirectionOf(params);
    if (!redirection.empty()) {
        std::u16string r = kr::fs::canonical(redirection);
        while (r.size() > 3 && r.back() == u'\\') r.pop_back();
        const bool sameVolume = kr::u16upper(r[0]) == kr::u16upper(p[0]);
        const std::u16string_view rest(r.data() + 1, r.size() - 1), mine(p.data() + 1, p.size() - 1);
        const bool under = mine.substr(0, rest.size()) == rest &&
                           (mine.size() == rest.size() || rest.back() == u'\\' || mine[rest.size()] == u'\\');
        if (!sameVolume || !under) refuse();
    }
    // The nearest folder that exists must lie on the volume when it is
    // reached through links.
    const std::u16string root = p.substr(0, 3);
    std::u16string existing = p;
    while (existing.size() > 3) {
        const auto cut = existing.find_last_of(u'\\', existing.size() - 2);
        existing = existing.substr(0, cut == 2 ? 3 : cut);
        const kr::fs::OpenResult r = kr::fs::openBeneath(root, existing, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (r) {
            ::close(r.fd);
            break;
        }
        if (r.error == EXDEV || r.error == ELOOP) refuse();
        if (r.error != ENOENT) break;
    }
}

void ntftRestoreDestinationCheckOnce(std::u16string_view path, const KRpsJobParamsStruct* params) {
    CheckedDestination last = std::move(checkedLast);
    checkedLast = {};
    if (!last.path.empty() && last.path == path && last.redirection == redirectionOf(params)) return;
    ntftRestoreDestinationCheck(path, params);
}

BOOLEAN ssntftRestoreValidateAndRename(KRtmTaskIDStruct* task, char16_t* destination, uint32_t size,
                                       uint64_t writeTime, const KRpsJobParamsStruct* params) {
    BOOLEAN go = TRUE;
    checkedLast = {};
    TRY {
        // A hive named without a volume is checked where the object's
        // create will put it: on the system drive.
        std::u16string path = fixedText(destination, size);
        ntfotDestinationFromDrive(path);
        ntftRestoreDestinationCheck(path, params);
        std::u16string placed = path;
        const uint32_t options = restoreFlagsOf(params);
        struct stat st{};
        const bool exists = lstatOf(path, &st);
        if (exists && (options & optionNever)) {
            namesAttach(path);
            report(task, reportNotOverwritten);
            go = FALSE;
        } else if (exists && (options & optionIfNewer) &&
                   writeTime <= kr::nt::fileTimeFromUnix(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec))) {
            namesAttach(path);
            report(task, reportNotNewer);
            go = FALSE;
        }
        if (go && exists && !S_ISDIR(st.st_mode) && (options & (optionRenameExisting | optionNumbered))) {
            const uint32_t n = numberedFree(path);
            if (!n) {
                namesAttach(path, numbered(path, 999));
                report(task, reportNoNumberedName);
                go = FALSE;
            } else if (options & optionRenameExisting) {
                const std::u16string to = numbered(path, n);
                go = __ssntftRename(path.c_str(), to.c_str());
                namesAttach(path, to);
                report(task, go ? reportRenamed : reportNotRenamed);
            } else {
                const std::u16string to = numbered(path, n);
                if (to.size() + 1 > size) {
                    gseaAttachText(KRgseaFileName, to);
                    THROW(ntmsErrorBufferTooSmall);
                }
                kr::u16copy(destination, size, to);
                placed = to;
            }
        }
        if (go) {
            // A numbered name differs from the checked one by its suffix
            // only, which changes no folder of it.
            checkedLast = {placed, redirectionOf(params)};
            namesAttach(checkedLast.path);
            report(task, reportRestoring);
        }
    }
    CATCH {
        dsTrace(1, u"ssntftRestoreValidateAndRename: error 0x%x\n", CATCH_CODE);
        report(task, reportCheckFailed);
        go = FALSE;
    }
    END
    return go;
}

int ntftFileCreate(const std::u16string& path) {
    const std::string os = kr::fs::toOs(path);
    auto create = [&] { return ::open(os.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); };
    int fd = create();
    int error = fd < 0 ? errno : 0;
    for (int round = 0; fd < 0 && round < 3; ++round) {
        if (error == ENOENT) {
            if (!_ntdsObjectPathCreate(path.c_str(), FALSE)) {
                dsTrace(1, u"__ssscftFileCreate: Cannot create path for file %s\n", path);
                break;
            }
        } else if (error == EEXIST) {
            // Only a folder or a stale copy can hold a name made for us.
            struct stat st{};
            if (::lstat(os.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                dsTrace(1, u"__ssscftFileCreate: Removing existing directory: %s\n", path);
                _ntssBranchDelete(path.c_str());
            } else if (!_ntdsFileDelete(path.c_str(), __ntdsGlobals.DynamicScreen, u"__ssscftFileCreate")) {
                break;
            }
        } else if (error == EACCES || error == EPERM) {
            // Normal attributes on the folder for the length of the create.
            const std::string parent = parentOf(os);
            const uint32_t kept = ntdsProtectFlagsGet(parent);
            if (!kept) break;
            ntdsProtectFlagsSet(parent, 0);
            fd = create();
            error = fd < 0 ? errno : 0;
            ntdsProtectFlagsSet(parent, kept);
            continue;
        } else {
            break;
        }
        fd = create();
        error = fd < 0 ? errno : 0;
    }
    if (fd < 0) {
        dsTrace(1, u"__ssscftFileCreate: Cannot create file %s, error = %d\n", path, ntdsWindowsErrorOfErrno(error));
        errno = error;
    }
    return fd;
}

int ntftStagedFileMove(const std::u16string& staged, const std::u16string& finalPath) {
    // The destination's folder is made when the rename finds it missing
    // (or a file in its place): it is there for all but the first object
    // restored into it, and making it each time cost a restore of small
    // files a directory creation and a look at the folder per file.
    int error = ntdsProtectedRename(staged, finalPath, TRUE);
    if ((error == ENOENT || error == ENOTDIR) && _ntdsObjectPathCreate(finalPath.c_str(), FALSE))
        error = ntdsProtectedRename(staged, finalPath, TRUE);
    if (error == EISDIR || error == ENOTEMPTY || error == EEXIST) {
        _ntssBranchDelete(finalPath.c_str());
        error = ntdsProtectedRename(staged, finalPath, TRUE);
    }
    if (error != EXDEV) return error;
    // Across file systems: copy beside the target, then rename.
    const std::u16string temp = finalPath + u".krtmp";
    const std::string from = kr::fs::toOs(staged), to = kr::fs::toOs(temp);
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const int out = in < 0 ? -1 : ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    error = in < 0 || out < 0 ? errno : 0;
    // Not on the stack: a restore is placed on the file-transfer receiver's
    // connection thread, whose stack is small.
    std::vector<char> chunk(65536);
    // A write that fills the volume comes back short without a word; the
    // next one says why (errno still holds the rename's EXDEV before it).
    for (ssize_t n; !error && (n = ::read(in, chunk.data(), chunk.size())) != 0;) {
        if (n < 0) error = errno;
        for (ssize_t done = 0; !error && done < n;) {
            const ssize_t w = ::write(out, chunk.data() + done, static_cast<size_t>(n - done));
            if (w > 0) done += w;
            else error = w < 0 ? errno : EIO;
        }
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    // Named streams go with the staged file's attributes.
    if (!error) {
        std::vector<char> names(65536);
        const ssize_t n = ::llistxattr(from.c_str(), names.data(), names.size());
        for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names.data() + i)) + 1) {
            std::vector<char> value(1 << 16);
            const ssize_t v = ::lgetxattr(from.c_str(), names.data() + i, value.data(), value.size());
            if (v >= 0) ::lsetxattr(to.c_str(), names.data() + i, value.data(), static_cast<size_t>(v), 0);
        }
        error = ntdsProtectedRename(temp, finalPath, TRUE);
    }
    if (error) ::unlink(to.c_str());
    else ::unlink(from.c_str());
    return error;
}

int ntftRestoreFileCreate(ssscftEntry e) {
    if (!e->StagedPath.empty()) THROW(ssscftErrorRecord);  // a second default stream
    std::u16string copy;
    if (inUse(e->DestPath)) {
        const KRpsJobParamsStruct* params = e->Policy ? &e->Policy->TaskParams.Parameters : nullptr;
        const uint32_t n = (restoreFlagsOf(params) & (optionAlways | optionOnReboot)) == (optionAlways | optionOnReboot)
                               ? numberedFree(e->DestPath)
                               : 0;
        if (!n) {
            gseaAttachText(KRgseaFileName, e->DestPath);
            failed(e, reportCheckFailed);
        }
        copy = numbered(e->DestPath, n);
        e->RebootRequired = TRUE;
        e->RenameCount = n;
    } else {
        std::u16string buffer(e->DestPath.size() + 64, 0);
        buffer.resize(ntmsStagingNameMake(buffer.data(), static_cast<uint32_t>(buffer.size() * 2),
                                          e->DestPath.c_str(), nullptr));
        copy = buffer;
    }
    const int fd = ntftFileCreate(copy);
    if (fd < 0) {
        const int error = errno;
        dsTrace(1, u"__ssscftDataUnPackage Error: 0x%x Creating Default Stream %s\n", ntdsWindowsErrorOfErrno(error),
                e->DestPath);
        gseaAttachNumber(KRgseaNTError, static_cast<uint64_t>(error));
        gseaAttachText(KRgseaFileName, e->DestPath);
        e->RebootRequired = FALSE;
        e->RenameCount = 0;
        failed(e, ssscftErrorOpen);
    }
    e->StagedPath = copy;
    return fd;
}

void ntftRestoreObjectComplete(ssscftEntry e) {
    const bool folder = folderKind(e->ObjectType), hive = e->ObjectType == sfTTypeHive;
    // A hive written under a numbered name stays there for the registry
    // restore, which replaces the hive itself.
    const bool keepNumbered = hive && e->RebootRequired;
    if (!folder && e->StagedPath.empty()) {
        // An empty file may come without a default stream: its copy is
        // made empty here. Any other file object without its data is bad.
        if (hive || e->Properties.DefaultStreamSize != 0) {
            gseaAttachText(KRgseaFileName, e->DestPath);
            THROW(ssscftErrorRecord);
        }
        e->ObjectHandle = ntftRestoreFileCreate(e);
        e->PrevNoOfBytes = 0;
    }
    auto filetime = [](const pidtFILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
    const uint32_t securitySize = e->HasSecurity ? static_cast<uint32_t>(e->Security.size()) : 0;
    const void* security = e->HasSecurity ? e->Security.data() : nullptr;
    // The two reports are thrown once out of their CATCH blocks: a throw
    // inside one is an assertion of the error layer.
    bool failed = false;
    // A file's copy is still open: its metadata is set there, before it
    // takes the destination's name, so that the object never shows there
    // without its owner, mode and times. A failure still moves the data
    // in, as setting the metadata in place would have left it.
    const bool open = !folder && e->ObjectHandle >= 0;
    if (open) {
        TRY {
            ntssFileMetaDataSet(e->ObjectHandle, e->StagedPath.c_str(), static_cast<int64_t>(e->PrevNoOfBytes),
                                e->Properties.Attributes, filetime(e->Properties.CreationTime),
                                e->Properties.DefaultStreamSize, filetime(e->Properties.LastAccessedTime),
                                filetime(e->Properties.LastWrittenTime), filetime(e->Properties.ChangedTime),
                                securitySize, security);
        }
        CATCH {
            dsTrace(1, u"__ssscftEOOUnPackage Error: Setting the metadata File %s\n", e->StagedPath);
            failed = true;
        }
        END
        ::close(e->ObjectHandle);
        e->ObjectHandle = -1;
    }
    std::u16string name = folder ? e->DestPath : e->StagedPath;
    if (!folder && !keepNumbered) {
        const int error = ntftStagedFileMove(e->StagedPath, e->DestPath);
        if (error) {
            dsTrace(1, u"__ssscftEOOUnPackage Error: 0x%x Renameing File %s\n", ntdsWindowsErrorOfErrno(error), name);
            gseaAttachNumber(KRgseaNTError, static_cast<uint64_t>(error));
            gseaAttachText(KRgseaFileName, e->DestPath);
            THROW(reportMove);
        }
        name = e->DestPath;
    }
    e->StagedPath.clear();
    if (!open) {
        TRY {
            _ntssObjectMetaDataSet(name.c_str(), e->Properties.Attributes, filetime(e->Properties.CreationTime),
                                   e->Properties.DefaultStreamSize, filetime(e->Properties.LastAccessedTime),
                                   filetime(e->Properties.LastWrittenTime), filetime(e->Properties.ChangedTime),
                                   securitySize, security);
        }
        CATCH {
            dsTrace(1, u"__ssscftEOOUnPackage Error: Setting the metadata File %s\n", name);
            failed = true;
        }
        END
    }
    if (failed) {
        gseaAttachText(KRgseaFileName, name);
        THROW(reportMetadata);
    }
    if (!keepNumbered) {
        TRY { _ntdsJournalObjectRequest(e->DestPath.c_str(), 0xFFFFFFFF, kReprotect); }
        CATCH {
            dsTrace(1, u"__ssscftEOOUnPackage Error: Making Reprotect Request File %s\n", e->DestPath);
            failed = true;
        }
        END
        if (failed) {
            gseaAttachText(KRgseaFileName, e->DestPath);
            THROW(reportReprotect);
        }
    }
    namesAttach(e->DestPath);
    if (e->Policy) report(&e->Policy->TaskParams.TaskID, folder ? reportFolder : hive ? reportHive : reportFile);
}

BOOLEAN ntftRestoreEntryDone(ssscftEntry e) {
    // Only a restore job lets go of its entries; a registry restore that
    // loads its keys hands them to the registry code.
    const KRpsJobParamsStruct* p = e->Policy ? &e->Policy->TaskParams.Parameters : nullptr;
    if (!p) return FALSE;
    return p->jobtype == kJobRestore || (p->jobtype == kJobRegistryRestore && p->U.regRestore.RedirectionPath[0] != 0)
               ? TRUE
               : FALSE;
}

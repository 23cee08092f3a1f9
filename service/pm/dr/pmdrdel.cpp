// The set-aside step of a recovery. Nothing is deleted before a copy is
// whole: a recovery that finds no copy, is cancelled or reads a copy cut
// off leaves the server with the files it had.
#include "service/pm/dr/pmdrdel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pif.h"
#include "platform/fs/krfs.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/im/imglobal.h"
#include "service/ds/dm/dsdm_host.h"
#include "service/ws/wsreg.h"

namespace {

namespace fs = std::filesystem;
constexpr char kAsideSuffix[] = ".setaside";

struct Folder {
    std::string Path;  // Linux, without a trailing separator
    bool Everything;   // the cache: subfolders too
};

// A folder setting as the modules that own the folder read it: a missing
// value is the module's own default beneath the installation root (a
// server never configured has none of them).
std::string folderValue(const char16_t* value, const char* fallback) {
    std::string os = kr::fs::toOs(dsdmFolderSettingGet(value, fallback));
    while (os.size() > 1 && os.back() == '/') os.pop_back();
    return os;
}

[[noreturn]] void refuse(uint32_t code, const std::string& path, const char16_t* why) {
    const std::u16string p = kr::fs::fromOs(path);
    piciPrintf(nullptr, u"__pmdrDatasetsDelete: %s %s\n", why, p.c_str());
    gseaAttachText(KRgseaFileName, p);
    THROW(code);
}

// Whether `outer` is `inner` or one of its parents (by the names as
// written, and by the folders they name when both exist).
bool holds(const std::string& outer, const std::string& inner) {
    const auto within = [](const fs::path& o, const fs::path& i) {
        auto a = o.begin(), b = i.begin();
        for (; a != o.end() && !a->empty(); ++a, ++b)
            if (b == i.end() || *a != *b) return false;
        return true;
    };
    const fs::path o = fs::path(outer).lexically_normal(), i = fs::path(inner).lexically_normal();
    if (within(o, i)) return true;
    std::error_code e1, e2;
    const fs::path ro = fs::canonical(o, e1), ri = fs::canonical(i, e2);
    return !e1 && !e2 && within(ro, ri);
}

std::vector<Folder> folders() {
    std::vector<Folder> out{{folderValue(imValueProtectedDatasetDirectory, "data/protected"), false},
                            {folderValue(imValueUnprotectedDatasetDirectory, "data"), false},
                            {folderValue(imValueJournalRoot, "journal"), false}};
    const std::string cache = folderValue(u"CachePath", "cache");
    if (cache.empty() || cache[0] != '/') refuse(pifErrorAccess, cache, u"CachePath is not absolute:");
    if (fs::path(cache).lexically_normal() == "/") refuse(pifErrorAccess, cache, u"CachePath is the root:");
    if (holds(cache, kr::rootPath())) refuse(pifErrorAccess, cache, u"CachePath holds the installation:");
    for (const Folder& f : out)
        if (holds(cache, f.Path)) refuse(pifErrorAccess, cache, u"CachePath holds a dataset folder:");
    out.push_back({cache, true});
    return out;
}

bool isFolder(int dirFd, const dirent* e) {
    if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
    struct stat st {};
    return ::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Renames the entries of `from` into `to` (every entry, or those that are
// not folders); the first failure's errno, or 0.
int entriesMove(const std::string& from, const std::string& to, bool everything) {
    const int fromFd = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fromFd < 0) return errno == ENOENT ? 0 : errno;
    const int toFd = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* d = toFd >= 0 ? ::fdopendir(::dup(fromFd)) : nullptr;
    if (!d) {
        const int error = errno;
        if (toFd >= 0) ::close(toFd);
        ::close(fromFd);
        return error;
    }
    int error = 0;
    while (const dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        if (!everything && isFolder(fromFd, e)) continue;
        if (::renameat(fromFd, e->d_name, toFd, e->d_name) != 0 && !error) error = errno;
    }
    ::closedir(d);
    ::close(toFd);
    ::close(fromFd);
    return error;
}

// Moves a set-aside folder's entries back and removes it; what cannot go
// back stays there and is said.
void moveBack(const Folder& f) {
    const std::string aside = f.Path + kAsideSuffix;
    if (const int error = entriesMove(aside, f.Path, true))
        piciPrintf(nullptr, u"__pmdrDatasetsSetAsideEnd: some files stay in %s (error %d)\n",
                   kr::fs::fromOs(aside).c_str(), error);
    ::rmdir(aside.c_str());
}

}  // namespace

void __pmdrDatasetsDelete() {
    const std::vector<Folder> list = folders();
    for (const Folder& f : list)
        if (::access((f.Path + kAsideSuffix).c_str(), F_OK) == 0 || errno != ENOENT)
            refuse(pifErrorMkDir, f.Path + kAsideSuffix, u"left from an earlier recovery:");
    size_t i = 0;
    int error = 0;
    for (; i < list.size(); ++i) {
        const std::string aside = list[i].Path + kAsideSuffix;
        if (::mkdir(aside.c_str(), 0700) != 0) {
            error = errno;
            break;
        }
        if ((error = entriesMove(list[i].Path, aside, list[i].Everything)) != 0) break;
    }
    if (!error) return;
    for (size_t j = 0; j <= i && j < list.size(); ++j) moveBack(list[j]);
    gseaAttachNumber(KRgseaNTError, uint32_t(error));
    refuse(pifErrorRename, list[i].Path, u"cannot set aside the files of");
}

void __pmdrDatasetsSetAsideEnd(BOOLEAN restored) {
    std::vector<Folder> list;
    TRY {
        list = folders();
    } CATCH {
        piciPrintf(nullptr, u"__pmdrDatasetsSetAsideEnd: the folders cannot be read (0x%x)\n", CATCH_CODE);
    } END
    for (const Folder& f : list) {
        if (!restored) {
            moveBack(f);
            continue;
        }
        // remove_all removes links, never what they lead to.
        std::error_code ec;
        fs::remove_all(f.Path + kAsideSuffix, ec);
    }
}

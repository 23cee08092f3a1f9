// File searches (pifFindFirst and its companions) and the directory scans
// built on them.
#include "base/pi/pid.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "base/pi/pie.h"
#include "base/pi/pif_private.h"
#include "base/pi/pim.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"

namespace {

// One open search: the folder being read and the pattern of its names.
// A search is used by one thread at a time; the table hands it out as a
// shared pointer so that a close from another thread cannot pull it away
// in the middle of a read.
struct Search {
    std::mutex lock;
    DIR* dir = nullptr;
    std::u16string leaf;
    ~Search() {
        if (dir) ::closedir(dir);
    }
};

std::mutex tableMutex;
std::map<int32_t, std::shared_ptr<Search>> searches;
int32_t lastHandle = -1;

// A final ".*" also matches a name without a dot, so "*.*" is everything
// and "Dev*.*" finds "Devices".
bool nameMatches(std::u16string_view pattern, std::u16string_view name) {
    if (kr::wildcardMatch(pattern, name)) return true;
    return pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*" &&
           kr::wildcardMatch(pattern.substr(0, pattern.size() - 2), name);
}

void fillTimes(__pifFindData* data, const struct statx& sx) {
    data->time_access = pifdetail::toPidtTime(sx.stx_atime.tv_sec);
    data->time_write = pifdetail::toPidtTime(sx.stx_mtime.tv_sec);
    int64_t created = (sx.stx_mask & STATX_BTIME)
                          ? sx.stx_btime.tv_sec
                          : std::min<int64_t>(sx.stx_mtime.tv_sec, sx.stx_ctime.tv_sec);
    data->time_create = pifdetail::toPidtTime(created);
}

// Describes one entry. A symbolic link is reported as a link with the size
// and times of what it points to, and never as a folder, so that a caller
// walking a tree does not wander out of it through a link.
bool describe(int dirFd, const char* name, std::u16string_view canonicalName,
              __pifFindData* data) {
    constexpr unsigned int mask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_ATIME |
                                  STATX_MTIME | STATX_CTIME | STATX_BTIME;
    struct statx sx;
    if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW, mask, &sx) != 0) return false;
    uint32_t attrib = pifAttribNormal;
    if (S_ISLNK(sx.stx_mode)) {
        attrib |= pifAttribReparse;
        struct statx target;
        if (::statx(dirFd, name, 0, mask, &target) == 0 && !S_ISDIR(target.stx_mode)) sx = target;
    } else if (S_ISDIR(sx.stx_mode)) {
        attrib |= pifAttribSubDir;
    }
    if ((sx.stx_mode & 0222) == 0 && !S_ISLNK(sx.stx_mode)) attrib |= pifAttribReadOnly;
    if (name[0] == '.') attrib |= pifAttribHidden;
    data->attrib = attrib;
    data->size = S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;
    fillTimes(data, sx);
    kr::u16copy(data->name, sizeof data->name / sizeof data->name[0], canonicalName);
    return true;
}

// Moves to the next entry that matches; false at the end.
bool advance(Search& search, __pifFindData* data) {
    while (dirent* entry = ::readdir(search.dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        std::u16string canonicalName = kr::fs::nameFromOs(name);
        if (canonicalName.size() >= sizeof data->name / sizeof data->name[0]) continue;
        if (!nameMatches(search.leaf, canonicalName)) continue;
        // An entry that vanished since it was listed is skipped.
        if (describe(::dirfd(search.dir), name, canonicalName, data)) return true;
    }
    return false;
}

std::shared_ptr<Search> findSearch(int32_t handle) {
    std::lock_guard lock(tableMutex);
    auto it = searches.find(handle);
    return it == searches.end() ? nullptr : it->second;
}

}  // namespace

int32_t pifFindFirst(const char16_t* pattern, __pifFindData* data) {
    std::u16string_view text = pifdetail::view(pattern);
    if (!data || text.empty()) return -1;
    std::size_t cut = text.find_last_of(u"\\/");
    std::u16string folder;
    std::u16string_view leaf = text;
    if (cut != std::u16string_view::npos) {
        folder = text.substr(0, cut == 0 || (cut == 2 && kr::fs::hasVolume(text)) ? cut + 1 : cut);
        leaf = text.substr(cut + 1);
    } else {
        folder = u".";
    }
    if (leaf.empty()) return -1;
    std::string os = kr::fs::toOs(folder);
    int fd = os.empty() ? -1 : ::open(os.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    auto search = std::make_shared<Search>();
    search->dir = ::fdopendir(fd);
    if (!search->dir) {
        ::close(fd);
        return -1;
    }
    search->leaf = leaf;
    if (!advance(*search, data)) return -1;
    std::lock_guard lock(tableMutex);
    // Handles count up and wrap, skipping any still in use.
    do {
        lastHandle = lastHandle == INT32_MAX ? 0 : lastHandle + 1;
    } while (searches.count(lastHandle));
    searches.emplace(lastHandle, std::move(search));
    return lastHandle;
}

int32_t pifFindNext(int32_t handle, __pifFindData* data) {
    auto search = findSearch(handle);
    if (!search || !data) return -1;
    std::lock_guard lock(search->lock);
    return advance(*search, data) ? 0 : -1;
}

int32_t pifFindClose(int32_t handle) {
    std::shared_ptr<Search> search;
    {
        std::lock_guard lock(tableMutex);
        auto it = searches.find(handle);
        if (it != searches.end()) {
            search = std::move(it->second);
            searches.erase(it);
        }
    }
    if (!search) {
        pifdetail::attachError(EBADF);
        THROW(pifErrorNotFound);
    }
    return 0;
}

// --- Directory scans ---------------------------------------------------

pidDir pidDirectoryOpen(const char16_t* pattern) {
    auto* scan = static_cast<pidDir>(pimMalloc(sizeof(__pidNTDirHandle)));
    scan->pidHandle = pifFindFirst(pattern, &scan->pidDirData);
    if (scan->pidHandle == -1) {
        pimFree(scan);
        return nullptr;
    }
    return scan;
}

pidDir pidDirectoryRead(pidDir scan) {
    if (!scan) return nullptr;
    return pifFindNext(scan->pidHandle, &scan->pidDirData) == 0 ? scan : nullptr;
}

void pidDirectoryClose(pidDir scan) {
    if (!scan) return;
    int32_t handle = scan->pidHandle;
    pimFree(scan);
    pifFindClose(handle);
}

pidtTime pidModifiedDateTimeGet(pidDir scan) { return scan ? scan->pidDirData.time_write : -1; }

pidtTime pidAccessedDateTimeGet(pidDir scan) { return scan ? scan->pidDirData.time_access : -1; }

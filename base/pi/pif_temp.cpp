// Temporary files: unique "KRD<hex>.TMP" files in the folder that the
// service sets at start-up, the system's temporary folder, and the removal
// of old temporary files.
//
// Every call returns its own text: nothing is kept in buffers shared
// between threads except the folder itself, which is guarded.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include "base/pi/pie.h"
#include "base/pi/pif.h"
#include "base/pi/pif_private.h"
#include "platform/fs/krfs.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

using pifdetail::attachError;
using pifdetail::attachPath;
using pifdetail::view;

namespace {

std::mutex folderMutex;

// The folder as this machine's path. The service sets it at start-up,
// before it loads its volumes: a canonical path made then would name
// another place once the volume it lies on has its own folder, so the
// canonical form is made at each use.
std::string& folderValue() {
    static std::string folder = "Uninitialized";
    return folder;
}

// Numbers for the names: one sequence for the process, starting at a
// random place so that a restarted service does not walk over the names
// of its predecessor; O_EXCL settles any collision.
std::atomic<uint32_t>& nextNumber() {
    static std::atomic<uint32_t> number{std::random_device{}()};
    return number;
}

constexpr int kNameAttempts = 1000;

// Copies `text` into the caller's buffer; false when it does not fit.
bool copyOut(char16_t* buffer, size_t size, const std::u16string& text) {
    if (!buffer) return true;
    if (size <= text.size()) {
        if (size) buffer[0] = 0;
        return false;
    }
    kr::u16copy(buffer, size, text);
    return true;
}

}  // namespace

void pifTempNamePathSet(const char16_t* folder) {
    if (!folder) return;
    std::string value = kr::fs::toOs(kr::fs::canonical(folder));
    std::lock_guard lock(folderMutex);
    folderValue() = std::move(value);
}

std::u16string pifTempNamePathGet() {
    std::string folder;
    {
        std::lock_guard lock(folderMutex);
        folder = folderValue();
    }
    return kr::fs::fromOs(folder);
}

std::u16string pifTempName(char16_t* buffer, size_t size) {
    std::u16string folder = pifTempNamePathGet();
    bool separated = !folder.empty() && (folder.back() == u'\\' || folder.back() == u'/');
    std::u16string name;
    int error = EEXIST;
    for (int attempt = 0; attempt < kNameAttempts && error == EEXIST; ++attempt) {
        name = kr::format(separated ? u"%sKRD%X.TMP" : u"%s\\KRD%X.TMP", folder,
                          nextNumber().fetch_add(1));
        int fd = ::open(kr::fs::toOs(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            error = 0;
        } else {
            error = errno;
        }
    }
    if (!error && !copyOut(buffer, size, name)) {
        ::unlink(kr::fs::toOs(name).c_str());
        error = ENAMETOOLONG;
    }
    if (error) {
        attachError(error);
        attachPath(error == ENAMETOOLONG ? name : folder);
        THROW(pifErrorTempName);
    }
    return name;
}

std::u16string pifTempPathGet(char16_t* buffer, size_t size) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    std::u16string path = ec ? std::u16string(u".") : kr::fs::fromOs(dir.native());
    // Never a cut path: a buffer that is too small receives an empty text.
    copyOut(buffer, size, path);
    return path;
}

void pifTempFilesRemove() {
    std::string folder = kr::fs::toOs(pifTempNamePathGet());
    if (folder.empty()) return;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    // Removing entries while reading may let readdir skip or repeat one;
    // collect first.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir))
        if (std::strncmp(entry->d_name, "KRD", 3) == 0) names.emplace_back(entry->d_name);
    for (const auto& name : names) ::unlinkat(::dirfd(dir), name.c_str(), 0);
    ::closedir(dir);
}

// Version, volume and service helpers.
#include "service/im/imver.h"

#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <mntent.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"

#ifndef KR_PRODUCT_VERSION
#error "KR_PRODUCT_VERSION comes from the build (top-level CMakeLists.txt)"
#endif

// Answers questions about loaded modules, drive letters and systemd services, and restarts
// services. A module name is resolved to a real path through the dynamic linker's list, and the
// file name and version routines both build on that. The volume table comes from matching each
// configured folder with the mount that holds it. Service calls check the name and then run
// systemctl without a shell. Failures attach their details first and then throw.
extern char** environ;

namespace {

constexpr char16_t kThisExe[] = u"<This EXE>";
constexpr char16_t kProductVersion[] = u"" KR_PRODUCT_VERSION;

// An error of 0 means there is no system error to attach. A null module is reported as the running
// program.
[[noreturn]] void moduleFail(uint32_t code, int error, const char16_t* module) {
    if (error) gseaAttachNumber(KRgseaNTError, static_cast<uint64_t>(error));
    gseaAttachText(KRgseaModuleName, module ? module : kThisExe);
    THROW(code);
    __builtin_unreachable();
}

std::string selfPath(int& error) {
    char path[PATH_MAX];
    // readlink writes no closing zero, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n < 0) {
        error = errno;
        return {};
    }
    return std::string(path, static_cast<size_t>(n));
}

// "krbase", "libkrbase", "libkrbase.so" and "libkrbase.so.1" all name
// /…/libkrbase.so; names compare without case as module names do.
bool moduleNameMatches(std::string_view file, const std::u16string& wanted) {
    auto slash = file.rfind('/');
    std::u16string base = kr::fromOs(file.substr(slash == std::string_view::npos ? 0 : slash + 1));
    if (kr::u16iequal(base, wanted)) return true;
    // For "/usr/lib/libkrbase.so.1" the base is "libkrbase.so.1" and the stem "libkrbase";
    // dropping the first three characters leaves "krbase". Each of the three is compared with the
    // wanted name in full, so "krb" does not match.
    auto so = base.find(u".so");
    if (so == std::u16string::npos) return false;
    std::u16string stem = base.substr(0, so);
    if (kr::u16iequal(stem, wanted)) return true;
    return stem.starts_with(u"lib") && kr::u16iequal(std::u16string_view(stem).substr(3), wanted);
}

struct ModuleSearch {
    std::u16string wanted;
    std::string found;
};

int moduleVisit(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<ModuleSearch*>(data);
    // The main program is normally listed with an empty name and is skipped; a null module is how
    // callers ask for it.
    if (!info->dlpi_name || !*info->dlpi_name) return 0;
    if (!moduleNameMatches(info->dlpi_name, search->wanted)) return 0;
    search->found = info->dlpi_name;
    // A value other than 0 ends dl_iterate_phdr, so the first match in load order wins.
    return 1;
}

std::string modulePath(const char16_t* module) {
    int error = 0;
    if (!module) {
        std::string self = selfPath(error);
        if (self.empty()) moduleFail(wsErrorModuleFileName, error ? error : ENOENT, module);
        return self;
    }
    ModuleSearch search{module, {}};
    // Only modules already loaded into this process are searched; a library that is merely on the
    // disk counts as not loaded.
    dl_iterate_phdr(moduleVisit, &search);
    if (search.found.empty()) moduleFail(wsErrorModuleNotLoaded, ENOENT, module);
    char resolved[PATH_MAX];
    // Follows symbolic links, so the result is the real file, and it is this resolved name that
    // ownModule later tests.
    if (!realpath(search.found.c_str(), resolved)) moduleFail(wsErrorModuleFileName, errno, module);
    return resolved;
}

bool ownModule(const std::string& path) {
    auto slash = path.rfind('/');
    std::string_view base = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    return base.starts_with("libkr") && base.find(".so") != std::string_view::npos;
}

// The character after the prefix must be a slash, so "/mnt/ab" is not beneath "/mnt/a". The root
// needs its own case because its slash is already part of the prefix.
bool beneath(std::string_view path, std::string_view dir) {
    if (dir == "/") return true;
    return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

struct Mount {
    std::string dir;
    std::string type;
};

// Keeps the order of the mount table, which wsFixedVolumesGet relies on when two mounts share a
// folder.
std::vector<Mount> mounts() {
    FILE* table = setmntent("/proc/self/mounts", "r");
    if (!table) {
        gseaAttachNumber(KRgseaNTError, static_cast<uint64_t>(errno));
        THROW(wsErrorDriveList);
    }
    std::vector<Mount> out;
    mntent entry;
    char buffer[4096];
    while (getmntent_r(table, &entry, buffer, sizeof buffer)) out.push_back({entry.mnt_dir, entry.mnt_type});
    endmntent(table);
    return out;
}

// The result says only whether the program could be started and waited for. How it ended is in
// status, which callers must test when 0 comes back.
int spawnWait(const std::vector<std::string>& args, int& status) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error) return error;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return errno;
    return 0;
}

bool systemdRuns() { return access("/run/systemd/system", F_OK) == 0; }

// A unit name typed by a caller goes to systemctl as one argument; keep it
// to the characters of unit names so it can never read as an option.
bool unitName(const char16_t* service, std::string& unit) {
    std::u16string_view name = service ? service : u"";
    if (name.empty() || name.size() > 200 || name[0] == u'-') return false;
    for (char16_t c : name)
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
              c == u'-' || c == u'_' || c == u'.' || c == u'@' || c == u':'))
            return false;
    // The suffix is added whatever the name holds, so "cron" becomes "cron.service" but
    // "cron.service" becomes "cron.service.service". Callers pass the bare name.
    unit = kr::toOs(name) + ".service";
    return true;
}

}  // namespace

void wsModuleFileNameGet(const char16_t* module, char16_t* buffer) {
    std::u16string name = kr::fs::fromOs(modulePath(module));
    // A name of exactly wsModuleFileNameChars characters is refused too, because the closing zero
    // would not fit.
    if (name.size() >= wsModuleFileNameChars) moduleFail(wsErrorModuleFileName, ENAMETOOLONG, module);
    kr::u16copy(buffer, wsModuleFileNameChars, name);
}

void wsModuleVersionGet(const char16_t* module, char16_t* buffer) {
    std::string path = modulePath(module);
    // The version returned is the one this code was built with, so it is given only for the
    // program itself and for libraries named libkr*.so*.
    if (module && !ownModule(path)) moduleFail(wsErrorNoVersion, ENODATA, module);
    kr::u16copy(buffer, wsModuleVersionChars, kProductVersion);
}

uint32_t wsVolumeIndexGet(const char16_t* path) {
    std::u16string_view p = path ? path : u"";
    // The length is tested before the characters are read. Only the letter and the colon matter:
    // "c:\data" gives 'C' - 'A', which is 2.
    if (p.size() < 2 || p[1] != u':' || !((p[0] >= u'a' && p[0] <= u'z') || (p[0] >= u'A' && p[0] <= u'Z'))) {
        gseaAttachText(KRgseaPathName, p);
        THROW(wsErrorNoVolume);
    }
    return static_cast<uint32_t>(kr::u16upper(p[0]) - u'A');
}

void wsFixedVolumesGet(uint8_t table[wsVolumeCount]) {
    // Entries that stay 0 are letters without a fixed volume: not configured, folder absent, no
    // mount found, or a file system type that does not count as fixed.
    std::memset(table, 0, wsVolumeCount);
    std::vector<Mount> all = mounts();
    for (const auto& volume : kr::fs::volumesGet()) {
        std::u16string root = std::u16string(1, volume.letter) + u":\\";
        char resolved[PATH_MAX];
        struct statvfs info;
        // realpath runs first and statvfs only if it succeeded, so errno belongs to the call that
        // failed.
        if (!realpath(volume.folder.c_str(), resolved) || statvfs(resolved, &info) != 0) {
            // A folder that is not there holds no volume, as a drive
            // without a recognised file system.
            if (errno == ENOENT || errno == ENOTDIR) continue;
            gseaAttachNumber(KRgseaNTError, static_cast<uint64_t>(errno));
            gseaAttachText(KRgseaPathName, root);
            THROW(wsErrorVolumeQuery);
        }
        const Mount* best = nullptr;
        // The deepest mount holding the folder wins: for /data/x, a mount at /data beats the one
        // at /. With equal length the later entry wins, since a later mount on the same folder
        // covers the earlier one.
        for (const auto& m : all)
            if (beneath(resolved, m.dir) && (!best || m.dir.size() >= best->dir.size())) best = &m;
        if (!best || kr::fs::fsTypeNotFixed(best->type)) continue;
        table[wsVolumeIndexGet(root.c_str())] = kr::fs::fsTypeSecure(best->type) ? wsVolumeSecure : wsVolumeFixed;
    }
}

BOOLEAN wsServiceIsRunning(const char16_t* service) {
    std::string unit;
    if (!unitName(service, unit)) {
        gseaAttachNumber(KRgseaNTError, EINVAL);
        gseaAttachText(KRgseaNTServiceName, service ? service : u"");
        THROW(wsErrorServiceQuery);
    }
    // Without systemd no unit can be active, so the answer is FALSE and not an error.
    if (!systemdRuns()) return FALSE;
    int status = 0;
    if (int error = spawnWait({"systemctl", "is-active", "--quiet", unit}, status)) {
        gseaAttachNumber(KRgseaNTError, static_cast<uint64_t>(error));
        THROW(wsErrorServiceQuery);
    }
    // A non-zero exit also covers units that failed or do not exist; these are reported as not
    // running, without a throw.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? TRUE : FALSE;
}

void wsServiceRestart(const char16_t* service) {
    std::string unit;
    // Starts as EINVAL so that a refused name falls through to the common failure path. Otherwise
    // error becomes ESRCH without systemd, the spawn error, or EIO when systemctl ran but did not
    // succeed.
    int error = EINVAL;
    int status = 0;
    if (unitName(service, unit)) {
        if (!systemdRuns()) error = ESRCH;
        else if ((error = spawnWait({"systemctl", "restart", unit}, status)) == 0 &&
                 !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            error = EIO;
    }
    if (error == 0) return;
    gseaAttachNumber(KRgseaNTError, static_cast<uint64_t>(error));
    gseaAttachText(KRgseaNTServiceName, service ? service : u"");
    THROW(wsErrorServiceRestart);
}

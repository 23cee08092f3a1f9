// Registry protection: the module row, its settings and folders, the task
// memory and the save of one key.
#include "service/rg/rg.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "platform/fs/krfs.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/rg/rg_internal.h"
#include "service/tm/tmpm.h"

rgHooksStruct rgHooks;

namespace rgi {

Globals g;

namespace {

constexpr uint32_t kFolderUnusable = 0x90352D05;
// The longest value in characters; the buffer has one more for the terminator.
constexpr uint32_t kMaxSetting = 522;

// The fallback is handed over as the profile's default, so a missing key gives it back after a
// conversion to UTF-16 and back again.
std::string settingGet(const char16_t* key, const std::string& fallback) {
    char16_t buffer[kMaxSetting + 1] = {};
    std::u16string def = kr::fs::fromOs(fallback);
    piiProfileStringGet(u"Registry Service", key, def.c_str(), buffer, kMaxSetting + 1);
    return kr::fs::toOs(buffer);
}

// The system's errno is attached unchanged, in the field for the NT error.
[[noreturn]] void folderFail(const std::string& dir, int error) {
    gseaAttachText(KRgseaFileName, kr::fs::fromOs(dir));
    gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(error));
    THROW(kFolderUnusable);
}

// Opens TempDir without following a link, refuses a folder that is the
// file system's root or belongs to another user, sets mode 0700 and
// deletes the regular files directly in it.
void tempDirPrepare(const std::string& dir) {
    // Files are deleted here later, so the path must be absolute and must not reduce to the root:
    // "/a/.." is normalized to "/" and refused.
    if (dir.empty() || dir[0] != '/' || std::filesystem::path(dir).lexically_normal() == "/") folderFail(dir, EINVAL);
    folderMake(dir);
    // O_NOFOLLOW covers the last part of the path only. From here on the work goes through the
    // descriptor, so the folder that was checked is also the one that is emptied.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) folderFail(dir, errno);
    // On success the directory stream owns the descriptor and closes it on every way out, throws
    // included; only a failed fdopendir leaves it to be closed by hand.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), ::closedir);
    if (!d) {
        // Saved first, because close may change errno.
        int e = errno;
        ::close(fd);
        folderFail(dir, e);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) folderFail(dir, errno);
    if (st.st_uid != ::geteuid()) folderFail(dir, EPERM);
    // The mask includes the setuid, setgid and sticky bits, so a mode of 02700 is also set back to
    // 0700.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) folderFail(dir, errno);
    while (struct dirent* e = ::readdir(d.get())) {
        struct stat entry {};
        // Links are not followed and count as no regular file. They stay, as do subfolders, "."
        // and "..", and entries that have vanished meanwhile.
        if (::fstatat(fd, e->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(entry.st_mode)) continue;
        // ENOENT means the file went away in between, which is the wanted result.
        if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) folderFail(dir + "/" + e->d_name, errno);
    }
}

}  // namespace

// Creates each level in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the leading
// slash, and an empty path does nothing. EEXIST also covers a plain file of that name, which
// tempDirPrepare notices when it opens the folder with O_DIRECTORY.
void folderMake(const std::string& dir) {
    for (std::size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) folderFail(part, errno);
    }
}

void errorPrint(const char16_t* prefix, uint32_t code) {
    // Without a screen, or with the volume at 0, the error is dropped silently.
    if (g.Screen && piciVolumeLevelGet() >= 1) gseaErrorStringPrint(prefix, code, gseaThreadEASInfoGet(), g.Screen);
}

// The result refers into the task's own record, so it is valid no longer than that record.
__rgTaskMemory& memoryOf(__tmpmPolicySpecStruct* spec) { return spec->ComponentMemory.Replication.RegistryMemory; }

uint32_t windowsError(kr::reg::Status status) {
    using kr::reg::Status;
    switch (status) {
    case Status::Ok: return 0;
    case Status::KeyNotFound:
    case Status::ValueNotFound: return 2;      // file not found
    case Status::InvalidArgument: return 87;   // invalid parameter
    case Status::HasSubkeys: return 1020;      // key has subkeys
    case Status::Corrupt: return 1009;         // bad database
    case Status::IoError: return 1016;         // registry I/O failed
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new status is not handled.
    return 1016;
}

// Under the users root only .DEFAULT is known, and it stands for the whole current-user hive,
// hence the empty path. On false, hive and path are left as they were. Under the other root any
// name passes, and opening the key shows whether it exists.
bool hiveOf(rgRootKey root, const std::u16string& keyName, kr::reg::Root& hive, std::u16string& path) {
    if (root == rgRootUsers) {
        if (!kr::u16iequal(keyName, u".DEFAULT")) return false;
        hive = kr::reg::Root::CurrentUser;
        path.clear();
        return true;
    }
    hive = kr::reg::Root::LocalMachine;
    path = keyName;
    return true;
}

// The whole name is compared, ignoring case: "hardware" matches, a path below it does not.
bool keyNeverSaved(std::u16string_view name) {
    return kr::u16iequal(name, u"HARDWARE") || kr::u16iequal(name, u"CLONE");
}

}  // namespace rgi

using namespace rgi;

// Only the temporary folder is created and emptied; the save folder's path is merely recorded. If
// a step throws, the screen is destroyed and the error passed on, so a failed start leaves no
// screen behind.
void rgInitialize() {
    // Overwrites the old screen handle without destroying it, so rgDeinitialize has to come before
    // a second start.
    g = Globals{};
    g.Screen = piciScreenCreate(u"Registry Service");
    TRY {
        std::string base = kr::rootSub("registry");
        g.TempDir = settingGet(u"TempDir", base + "/$KRRegistryBackup$");
        g.SaveDir = settingGet(u"SaveDir", base + "/$KRRegistrySaved$");
        tempDirPrepare(g.TempDir);
    } CATCH {
        piciScreenDestroy(g.Screen);
        g.Screen = nullptr;
        THROW_LAST;
    } END
}

void rgDeinitialize() {
    if (g.Screen) piciScreenDestroy(g.Screen);
    // Cleared so that a second call, or one after a failed start, does nothing.
    g.Screen = nullptr;
}

std::string rgTempDirGet() { return g.TempDir; }
std::string rgSaveDirGet() { return g.SaveDir; }

void rgPolicyMemInitialize(__tmpmPolicySpecStruct* spec, BOOLEAN isSource) {
    __rgTaskMemory& m = memoryOf(spec);
    // Set afresh for each task, before anything can wait on it.
    m.DestSyncComplete = FALSE;
    // No protection thread runs until rgProtectStart: a cancel of a task
    // that never started must not wait for one.
    m.ThreadComplete = TRUE;
    trace(u"rgPolicyMemInitialize: (%s) task %x id %x\n", isSource ? u"source" : u"target", addr(spec),
          spec->TaskParams.TaskID.U.Replication.JobID);
}

// rgPolicyMemInitialize only sets fields inside the task's record and allocates nothing, so there
// is nothing to give back.
void rgPolicyMemFree(__tmpmPolicySpecStruct*) {}

void __rgKeySave(rgRootKey root, const std::u16string& keyName, const std::string& file) {
    kr::reg::Root which{};
    std::u16string path;
    // This starting value stands when hiveOf refuses the name, so a users key other than .DEFAULT
    // is reported like a missing key, with code 2.
    kr::reg::Status st = kr::reg::Status::KeyNotFound;
    if (hiveOf(root, keyName, which, path)) st = kr::reg::Hive(which).openKey(path);
    // The status is captured by reference, so the same helper reports whichever step failed last.
    // It always throws, so the code after a call to it runs only on success.
    auto failed = [&](const char16_t* format, uint32_t code) {
        trace(format, keyName, windowsError(st));
        gseaAttachNumber(KRgseaNTError, windowsError(st));
        gseaAttachText(KRgseaRegistryKey, keyName);
        THROW(code);
    };
    // Opening first gives a missing key its own error, distinct from a failed export.
    if (st != kr::reg::Status::Ok) failed(u"__rgKeySave: attempt to open key %s failed %x\n", rgErrorKeyOpen);
    st = kr::reg::Hive(which).exportKey(path, file);
    if (st != kr::reg::Status::Ok) failed(u"__rgKeySave: attempt to save key %s failed %x\n", rgErrorKeySave);
}

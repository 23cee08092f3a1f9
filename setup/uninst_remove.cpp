// The two removal steps the package's maintainer scripts call: the first
// while the system is still installed, the last after its files went.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "health/krhlth.h"
#include "platform/fs/krfs.h"
#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "setup/uninst.h"
#include "setup/uninst_steps.h"

namespace {

namespace reg = kr::reg;

// The sister product keeps the shared files when it is installed.
bool uninstSisterInstalled() {
    const std::u16string key = uninstString(33000) == "Quillbank" ? u"SOFTWARE\\Korrind Systems\\Syncrest\\2.0"
                                                                  : u"SOFTWARE\\Korrind Systems\\Quillbank\\2.0";
    reg::Value v;
    return reg::Hive(reg::Root::LocalMachine).getValue(key, u"InstalledVersion", v) == reg::Status::Ok;
}

// Crash reports beside the programs, and the root's log folder.
void uninstInstallFilesDelete() {
    std::u16string dir;
    if (khRegStringGet(kr::u16(uninstString(131)) + u"\\InstallationDirectory", dir) && !dir.empty())
        uninstFilesDelete(kr::fs::toOs(kr::fs::canonical(dir)), ".rpt");
    uninstTreeDelete(kr::rootPath() + "/log");
}

bool installationThere() {
    struct stat st {};
    return ::stat((kr::rootPath() + "/etc/QBSVC.INI").c_str(), &st) == 0 ||
           ::stat(reg::Hive(reg::Root::LocalMachine).filePath().c_str(), &st) == 0;
}

// A data folder as the service resolves it: the value, else its default
// beneath the root. Empty when the value cannot be read as a text.
std::string folderOf(const char16_t* value, const char* fallback, bool& readable) {
    reg::Value v;
    readable = true;
    const reg::Status s = reg::Hive(reg::Root::LocalMachine).getValue(kr::u16(uninstString(131)), value, v);
    std::string out;
    if (s == reg::Status::Ok) {
        if (v.type != reg::Type::Sz && v.type != reg::Type::ExpandSz) readable = false;
        else if (!v.text.empty()) out = kr::fs::toOs(kr::fs::canonical(v.text));
    } else if (s != reg::Status::KeyNotFound && s != reg::Status::ValueNotFound) {
        readable = false;
    }
    if (out.empty()) out = kr::rootPath() + "/" + fallback;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string programsFolder() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.parent_path().string();
}

int uninstDataFoldersDelete(bool silent) {
    if (silent || !installationThere()) return 0;
    if (uninstBox(uninstString(107), uninstMbYesNo | uninstMbIconQuestion | uninstMbDefButton2) != uninstIdYes)
        return 0;
    struct Folder {
        const char16_t* value;
        const char* fallback;
        std::string path;
        bool allowed = true;
    };
    Folder folders[] = {{u"UnprotectedDatasetDirectory", "data", {}},
                        {u"ProtectedDatasetDirectory", "data/protected", {}},
                        {u"CachePath", "cache", {}},
                        {u"JournalRoot", "journal", {}}};
    // Every folder is checked before anything is deleted: a value naming
    // "/" or a folder that holds the system would wipe it.
    const std::vector<std::string> held{kr::rootPath(), khProgramsFolder(), programsFolder()};
    for (Folder& f : folders) {
        bool readable = true;
        f.path = folderOf(f.value, f.fallback, readable);
        if (!readable) {
            if (!uninstQuestion(129, kr::toOs(f.value), EINVAL)) return -1;
            f.allowed = false;
            continue;
        }
        f.allowed = uninstFolderAllowed(f.path, held);
        if (!f.allowed && uninstBox(uninstWithName(130, f.path), uninstMbYesNo | uninstMbIconExclamation) != uninstIdYes)
            return -1;
    }
    for (const Folder& f : folders) {
        if (!f.allowed || uninstTreeDelete(f.path)) continue;
        if (uninstBox(uninstWithName(130, f.path), uninstMbYesNo | uninstMbIconExclamation) != uninstIdYes) return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int UninstInitialize(void*, void*, void*) {
    uninstInstallFilesDelete();
    if (uninstSisterInstalled()) return 0;
    const bool silent = uninstSilent();
    // rpcbind stands where the design's portmapper stood: it is the
    // system's, and stays. The design's drivers have no counterpart.
    const struct {
        const char* name;
        bool driver;
    } services[] = {{"KRSvc", false}, {"kr-jnl", true}};
    for (const auto& s : services)
        if (uninstServiceRemove(s.name, s.driver, silent) != 0) return -1;
    return uninstDataFoldersDelete(silent);
}

int UninstUnInitialize(void*, void*, void*) {
    if (uninstSisterInstalled()) return 0;
    reg::Hive(reg::Root::LocalMachine).deleteKey(u"SOFTWARE\\Korrind Systems");
    reg::Hive(reg::Root::CurrentUser).deleteKey(u"SOFTWARE\\Korrind Systems");
    // Nothing of the removal waits for a restart: nothing to ask.
    return 0;
}

}

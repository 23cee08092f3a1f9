// QBREINIT: resets a root of the evaluation set-up to an empty state and
// can change the size of its simulated tapes. It runs only while the
// service is installed and stopped on the root, and holds the service's
// lock while it deletes, so no service starts on the root meanwhile.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "health/krhlth.h"
#include "platform/fs/krfs.h"
#include "platform/profile/krprofile.h"
#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "setup/uninst.h"
#include "tools/qbreinit/reinit.h"

using reinit::say;
using reinit::sayError;
using reinit::sayName;

namespace {

// The device reads a tape's length as a signed 32-bit count of kilobytes.
constexpr long kMaxMegabytes = 2097151;
constexpr int kFirstTapes = 5;  // TAPE0 to TAPE4 always; more while they exist

// 0: no size given; -1: a usage error.
long reinitArgsCheck(int argc, char** argv) {
    if (argc == 1) return 0;
    if (argc != 2) return -1;
    const std::string a = argv[1];
    if (a.empty() || a.size() > 9) return -1;
    long size = 0;
    for (char c : a) {
        if (c < '0' || c > '9') return -1;
        size = size * 10 + (c - '0');
    }
    return size >= 100 && size <= kMaxMegabytes ? size : -1;
}

std::string iniPath() { return kr::rootPath() + "/etc/DUREDER.INI"; }

std::u16string iniText(const std::u16string& section, const char16_t* key) {
    char16_t buffer[4096] = {};
    kr::profile::getString(section.c_str(), key, u"", buffer, std::size(buffer), iniPath());
    return buffer;
}

bool sectionExists(const std::u16string& section) {
    char16_t buffer[64] = {};
    return kr::profile::getString(section.c_str(), nullptr, u"", buffer, std::size(buffer), iniPath()) > 0;
}

std::u16string tapeSection(int n) { return u"TAPE" + kr::u16(std::to_string(n)); }

// The tape folder as the device reads it: a relative name lies beneath
// the root.
std::string tapeFolder(const std::u16string& tapeDir) {
    std::string os = kr::fs::toOs(tapeDir);
    if (!os.empty() && os.front() != '/') os = kr::rootPath() + "/" + os;
    while (os.size() > 1 && os.back() == '/') os.pop_back();
    return os;
}

struct Folders {
    std::string journal, unprotected, protectedDir, cache;
};

// The four folders as the service resolves them: the value, else its
// default beneath the root. False when a value is there but not a text.
bool folderGet(const char16_t* value, const char* fallback, std::string& out) {
    kr::reg::Value v;
    const auto status = kr::reg::Hive(kr::reg::Root::LocalMachine).getValue(khRegRootKey, value, v);
    if (status == kr::reg::Status::Ok) {
        if (v.type != kr::reg::Type::Sz && v.type != kr::reg::Type::ExpandSz) return false;
        if (!v.text.empty()) out = kr::fs::toOs(kr::fs::canonical(v.text));
    }
    if (out.empty()) out = kr::rootPath() + "/" + fallback;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return true;
}

bool installed() {
    struct stat st {};
    return ::stat((kr::rootPath() + "/etc/QBSVC.INI").c_str(), &st) == 0 ||
           ::stat(kr::reg::Hive(kr::reg::Root::LocalMachine).filePath().c_str(), &st) == 0;
}

// The service must be installed and not running; from here to the end the
// service's lock is ours.
bool reinitServiceCheck() {
    uint32_t status = 0;
    if (khServiceStatusGet(u"KRSvc", status) == khErrorServiceDoesNotExist) {
        say(40007);
        return false;
    }
    const std::string path = kr::rootSub("run") + "/krsvc.pid";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        sayError(40006, "", errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            say(40014);
        } else {
            sayError(40013, "", error);
        }
        return false;
    }
    // Whoever finds the lock taken reads who holds it.
    const std::string mine = std::to_string(getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        const ssize_t written = ::pwrite(fd, mine.data(), mine.size(), 0);
        (void)written;  // the lock holds without the number
    }
    return true;  // the descriptor stays open to the process's end
}

// Every tape's image name, checked before any is deleted.
bool tapeNames(std::vector<std::string>& names) {
    for (int n = 0; n < kFirstTapes || sectionExists(tapeSection(n)); ++n) {
        const std::u16string section = tapeSection(n);
        const std::u16string name = iniText(section, u"FileName");
        if (name.empty()) {
            sayName(40009, kr::toOs(section));
            return false;
        }
        const std::string os = kr::toOs(name);
        if (os == "." || os == ".." || os.find('/') != std::string::npos || name.find(u'\\') != std::u16string::npos) {
            sayError(40010, os, EINVAL);
            return false;
        }
        names.push_back(os);
    }
    return true;
}

bool reinitTapeLengthWrite(long megabytes) {
    const std::u16string length = kr::u16(std::to_string(megabytes * 1024));
    for (int n = 0; n < kFirstTapes || sectionExists(tapeSection(n)); ++n)
        if (!kr::profile::writeString(tapeSection(n).c_str(), u"TapeLength", length.c_str(), iniPath())) {
            sayError(40008, "", errno);
            return false;
        }
    return true;
}

reinit::Keep keepBut(const std::vector<std::string>& all, const std::string& self) {
    reinit::Keep keep;
    for (const std::string& f : all)
        if (f != self) keep.folders.push_back(f);
    return keep;
}

// Every tape's image name is checked before any image is deleted.
bool reinitTapesDelete(const std::string& tapes) {
    std::vector<std::string> images;
    if (!tapeNames(images)) return false;
    for (const std::string& image : images)
        if (!reinit::fileDelete(tapes, image)) return false;
    return true;
}

// The journal folders' names are the service's; their failures count as
// every other step's.
bool reinitJournalsDelete(const std::string& journal, const std::vector<std::string>& configured) {
    if (!reinit::fileDelete(journal, "JOURNAL.DAT")) return false;
    for (const char* box : {"/Inbound", "/Outbound"})
        if (!reinit::reinitFolderEmpty(journal + box, true, keepBut(configured, journal + box))) return false;
    return true;
}

// The catalog and media database datasets; "*.*" is any name here.
bool reinitCatalogDelete(const std::string& protectedDir, const std::vector<std::string>& configured) {
    for (const char* prefix : {"Dev", "Juke", "media", "volu", "rot"})
        if (!reinit::prefixDelete(protectedDir, prefix, keepBut(configured, protectedDir))) return false;
    return true;
}

std::string programFolder() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
    const long size = reinitArgsCheck(argc, argv);
    if (size < 0) {
        say(40000);
        return 1;
    }
    const std::u16string tapeDir = iniText(u"Init", u"TapeDir");
    if (tapeDir.empty()) {
        say(40001);
        return 1;
    }
    if (kr::profile::getInt(u"TAPE0", u"TapeLength", 0, iniPath()) <= 0) {
        say(40003);
        return 1;
    }
    Folders f;
    if (!installed() || !folderGet(u"JournalRoot", "journal", f.journal) ||
        !folderGet(u"UnprotectedDatasetDirectory", "data", f.unprotected) ||
        !folderGet(u"ProtectedDatasetDirectory", "data/protected", f.protectedDir) ||
        !folderGet(u"CachePath", "cache", f.cache)) {
        say(40002);
        return 1;
    }
    // A folder value of "/" or of a system folder would wipe it.
    const std::vector<std::string> held{kr::rootPath(), khProgramsFolder(), programFolder()};
    for (const std::string* folder : {&f.unprotected, &f.protectedDir, &f.cache, &f.journal})
        if (!uninstFolderAllowed(*folder, held)) {
            sayError(40012, *folder, EPERM);
            return 1;
        }
    if (!reinitServiceCheck()) return 1;

    std::printf("Removing catalog, disk cache, old job logs, journals, and the simulated tape data...\n");
    if (size) std::printf("and setting tape size to %ld Megabytes per tape...\n", size);
    std::fflush(stdout);

    const std::string tapes = tapeFolder(tapeDir);
    const std::vector<std::string> configured{f.unprotected, f.protectedDir, f.cache, f.journal, tapes};
    if (!reinitTapesDelete(tapes)) return 1;
    if (!reinit::reinitFolderEmpty(f.unprotected, true, keepBut(configured, f.unprotected))) return 1;
    if (!reinit::reinitFolderEmpty(f.cache, true, keepBut(configured, f.cache))) return 1;
    if (!reinitJournalsDelete(f.journal, configured)) return 1;
    if (!reinitCatalogDelete(f.protectedDir, configured)) return 1;
    if (size && !reinitTapeLengthWrite(size)) return 1;
    return 0;
}

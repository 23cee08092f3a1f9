// The environment checks of the machine itself: processors and memory,
// drives, conflicting products, the cache setting, the configured folders.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "health/hlth_probe.h"
#include "health/krhlth.h"
#include "platform/fs/krfs.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"

namespace {

// Memory megabytes as the check designs them (0xFFFF7, not 2^20).
constexpr uint64_t kMemoryMb = 1048567;

// Counts one potential problem and raises the result to at least the given severity. It relies on
// result codes that grow with severity, so a warning found after an error leaves the error in
// place.
int potential(int result, int at) {
    ++khPotentialCount;
    return std::max(result, at);
}
// Counts one serious problem and hands back the error result, so that callers can return or assign
// it in one step.
int serious() {
    ++khSeriousCount;
    return khResultError;
}

constexpr const char16_t* kServices = u"SYSTEM\\CurrentControlSet\\Services";

}  // namespace

// The level decides which texts are queued. A missing install root is counted at every level,
// while the page-file comparison, its count included, is skipped at the errors level. Both
// problems can be counted in one run and still give a single warning.
int khSystemCheck(khCheckFlags, int level) {
    khEnvProbe& probe = khEnvProbeGet();
    int result = khResultOk;
    khSystemInfo sys;
    if (!probe.systemInfo(sys)) sys.machine = "unknown";
    // Every processor of the build's architecture is supported: the
    // processor-type steps have nothing to refuse.
    if (level == khReportInformation) {
        khMessageAdd(u"%s", u"\tSystem - ");
        khMessageAdd(u"%s", sys.machine + ": ");
        khMessageAdd(u"%d processor(s) of type ", sys.processors);
        khMessageAdd(u"%s", sys.model);
        khMessageAdd(u"\n");
    }
    std::string root;
    if (!probe.installRoot(root) || root.empty()) {
        if (level <= khReportWarnings) khMessageAdd(u"\tUnable to get Windows Directory.\n");
        result = potential(result, khResultWarning);
    } else if (level == khReportInformation) {
        khMessageAdd(u"\tWindows Directory path: %s\n", kr::fs::fromOs(root));
    }
    khMemoryInfo mem;
    probe.memory(mem);
    // The page file is the commit limit Windows reported: memory plus swap.
    const uint64_t pageTotal = mem.memTotal + mem.swapTotal;
    const uint64_t pageFree = mem.memAvailable + mem.swapFree;
    if (level == khReportInformation) {
        khMessageAdd(u"\tTotal physical Memory = %I64u Mb, free physical memory %I64u Mb\n", mem.memTotal / kMemoryMb,
                     mem.memAvailable / kMemoryMb);
        khMessageAdd(u"\tTotal page file size %I64u Mb, free page file %I64u Mb\n", pageTotal / kMemoryMb,
                     pageFree / kMemoryMb);
    }
    // Since the page total includes memory, this holds exactly when swap is smaller than memory.
    // With 16 GiB of memory and 8 GiB of swap, 24 is below 32, and the advice is 2 * 16384 = 32768
    // MB, a figure for memory and swap together.
    if (level < khReportErrors && pageTotal < 2 * mem.memTotal) {
        khMessageAdd(u"Warning: This system's page file is small relative to\nthe amount of physical memory "
                     u"present.\n\n");
        khMessageAdd(u"Recommendation: Increase the paging file size to at least %I64u MB.\nPress F1 for more "
                     u"information.\n\n",
                     2 * (mem.memTotal / kMemoryMb));
        result = potential(result, khResultWarning);
    }
    return result;
}

// The table is queued whatever the level. The result depends on the largest free space on one
// fixed drive, not on the sum: two drives with 30 MB free each fail the check. A machine without
// fixed drives fails as well, since the largest value stays 0.
int khDriveCheck(khCheckFlags, int) {
    khMessageAdd(u"\tDrive\tTotal\tAvail\tType\n\t\tMb       Mb\n");
    std::vector<khDriveInfo> drives;
    if (!khEnvProbeGet().drives(drives)) {
        khMessageAdd(u"\tFailed to get list of valid drives.\n");
        return serious();
    }
    bool ntfs = false;
    int64_t largestFree = 0;
    for (const auto& d : drives) {
        // Other drives are neither listed nor considered as space for the service.
        if (!d.fixed) continue;
        std::string type = d.infoOk ? d.fsType : std::string();
        if (d.infoOk && d.secure) ntfs = true;
        // The designed cluster formula, in 64 bits so that volumes past
        // 2 TiB keep their true size.
        const int64_t total = static_cast<int64_t>(d.totalBytes / 32 / 32 / 1024);
        // Like the total, this is in whole units of 1048576 bytes, rounded down: 3 TiB gives
        // 3145728.
        const int64_t avail = static_cast<int64_t>(d.freeBytes / 32 / 32 / 1024);
        std::u16string rootText = std::u16string(1, d.letter) + u":\\";
        khMessageAdd(u"\t%s\t%I64d\t%I64d\t$%s\n", rootText, total, avail, type);
        largestFree = std::max(largestFree, avail);
    }
    // More than 49 whole megabytes is the same as the 50 named below; 49.9 MB was cut to 49 and
    // does not pass. A missing NTFS partition only adds a note and is not counted as a problem.
    if (largestFree > 49) {
        if (!ntfs)
            khMessageAdd(u"\tThis system does not have an NTFS partition.\n\tTherefore, it cannot be configured "
                         u"to be a replication\n\tsystem. It can be a fully functional source system.\n");
        return khResultOk;
    }
    khMessageAdd(u"\tThe service requires %d MB free disk space.\n\tThis system  has only %I64d MB free. "
                 u"Therefore, the \n\tService cannot be installed on it.\n",
                 50, largestFree);
    return serious();
}

// Returns 0 when the name is among the service keys and 259 otherwise. A failed listing also gives
// 259, so to the caller it looks like an absent service.
int khServiceKeyExists(std::u16string_view name) {
    std::vector<std::u16string> keys;
    if (kr::reg::Hive(kr::reg::Root::LocalMachine).subkeys(kServices, keys) != kr::reg::Status::Ok) return 259;
    for (const auto& k : keys)
        if (k == name) return 0;
    return 259;
}

namespace {

// One conflicting product. The why text is shown only while the product is enabled; a disabled one
// gets just its own recommendation.
struct Conflict {
    const char16_t* key;
    const char16_t* product;
    // Chooses between error and warning for an enabled product; a disabled one gives a warning in
    // either case.
    bool enabledIsError;
    const char16_t* enabledWhy;
    const char16_t* enabledRecommendation;
    const char16_t* disabledRecommendation;
};

constexpr const char16_t* kMustNotEnable =
    u"Recommendation: Do not enable or start this product while the\nKorrind Systems product is installed on "
    u"this system.\nSee Korrind Systems technical note TN034 for more information.\n\n";
constexpr const char16_t* kMustUninstall =
    u"Recommendation: Uninstall or disable this product before installing\nthe Korrind Systems product.\nSee "
    u"Korrind Systems technical note TN034 for more information.\n\n";

// The StandbyDisk row is the only one where an enabled product stays a warning. The order of the
// last two texts matters: first the advice for an enabled product, then that for a disabled one.
constexpr Conflict kConflicts[] = {
    {u"OCADriver", u"Open Copy Agent Drivers", true,
     u"This product is incompatible with Korrind Systems products: starting\nboth crashes the system, and "
     u"enabling both at boot prevents\nthe system from booting.\n\n",
     kMustUninstall, kMustNotEnable},
    {u"MrvDisk", u"Mirrorvale StandbyDisk for Windows NT", false,
     u"This product is incompatible with Korrind Systems products: in some\nconfigurations enabling both at "
     u"boot may prevent the system\nfrom booting.\n\n",
     u"Recommendation: This product should be disabled or uninstalled, and\nthe emergency repair information "
     u"kept current.\nSee Korrind Systems technical note TN034 for more information.\n\n",
     kMustNotEnable},
    {u"OFKDriver", u"Open File Keeper", true,
     u"This product is incompatible with Korrind Systems products: starting\nboth crashes the system, and "
     u"enabling both at boot prevents\nthe system from booting.\n\n",
     kMustUninstall, kMustNotEnable},
    {u"tnw-jnl", u"Tarnwell Replicator", true,
     u"This product performs functions similar to Korrind Systems products;\nwith both enabled one of the two "
     u"will not work correctly.\n\n",
     kMustUninstall,
     u"Recommendation: Do not enable or start this product while the\nKorrind Systems product is installed on "
     u"this system.\n\n"},
};

}  // namespace

// Goes through the whole table, so several products can be reported in one run. An enabled
// OCADriver followed by an enabled MrvDisk adds one serious and one potential problem and returns
// an error.
int khConflictCheck(khCheckFlags) {
    int result = khResultOk;
    for (const auto& c : kConflicts) {
        if (khServiceKeyExists(c.key) != 0) continue;
        uint32_t start = 0;
        // Without a readable Start value it cannot be told whether the product is enabled, so the
        // row is passed over.
        if (khRegDwordGet(std::u16string(kServices) + u"\\" + c.key + u"\\Start", start) != 0) continue;
        // 4 is the Start value Windows uses for a disabled service; other values count as enabled,
        // a start on demand included.
        const bool disabled = start == 4;
        const bool error = !disabled && c.enabledIsError;
        khMessageAdd(u"%s\"%s\"\nis installed on this system%s\n", error ? u"Error: A product called:\n"
                                                                         : u"Warning: A product called:\n",
                     c.product, disabled ? u", but is currently disabled." : u".");
        if (disabled) {
            khMessageAdd(u"%s", c.disabledRecommendation);
        } else {
            khMessageAdd(u"%s", c.enabledWhy);
            khMessageAdd(u"%s", c.enabledRecommendation);
        }
        if (error) result = serious();
        else result = potential(result, khResultWarning);
    }
    return result;
}

int khCacheCheck(khCheckFlags, int level) {
    // The check can yield nothing worse than a warning, so at the errors level the registry is not
    // even read.
    if (level == khReportErrors) return khResultOk;
    uint32_t large = 0;
    if (khRegDwordGet(u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\LargeSystemCache",
                      large) != 0 ||
        large == 0)
        return khResultOk;
    khMessageAdd(u"Warning: This system is not optimized for network applications\nthat replicate data. In this "
                 u"configuration, heavy replication\nactivity can cause sluggish system performance.\n\n");
    khMessageAdd(u"Recommendation: We recommend you change this system's\nconfiguration to be optimized for "
                 u"network applications.\nPress F1 for more information.\n\n");
    ++khPotentialCount;
    return khResultWarning;
}

namespace {

// stat follows symbolic links, so a link to a folder counts as one. A failing stat gives false,
// whatever its cause.
bool isFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A data folder the service makes at its start when missing: it "exists"
// when its nearest existing parent is a folder the service can write.
bool folderOrCreatable(std::string path) {
    if (isFolder(path)) return true;
    // Climbs one folder per round until something exists. With only /data present, /data/j/x leads
    // to /data/j, then to /data, and /data decides the answer.
    for (int depth = 0; depth < 512; ++depth) {
        auto slash = path.find_last_of('/');
        if (slash == std::string::npos) return false;
        path = slash == 0 ? "/" : path.substr(0, slash);
        struct stat st {};
        // Making an entry in a folder needs both write and search permission on it.
        if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) && access(path.c_str(), W_OK | X_OK) == 0;
        // Only a missing entry lets the climb go on; another stat error ends it, and so does
        // reaching the root.
        if (errno != ENOENT || path == "/") return false;
    }
    return false;
}

// One data-folder setting and its texts. The error text is used as the format itself, so it must
// hold exactly one %s for the path; the other two texts are passed as arguments.
struct PathRow {
    const char16_t* value;
    const char16_t* exists;
    const char16_t* error;
    const char16_t* recommendation;
};

constexpr PathRow kDataFolders[] = {
    {u"JournalRoot", u"\tThe configured Journal root directory exists.\n",
     u"Error: The configured Journal root directory does not exist:\n%s\nThis will prevent the service from "
     u"starting.\n\n",
     u"Recommendation: The Journal root directory must have been moved \nor deleted. Create the directory path "
     u"again, or use the product's setup to\nreconfigure your system.\n\n"},
    {u"ProtectedDatasetDirectory", u"\tThe configured Protected dataset directory exists.\n",
     u"Error: The configured Protected database directory\ndoes not exist:\n%s\nThis will prevent the service "
     u"from starting.\n\n",
     u"Recommendation: The Protected database directory must have been moved \nor deleted. Create the directory "
     u"path again, or use the product's setup to\nreconfigure your system.\n\n"},
    {u"UnprotectedDatasetDirectory", u"\tThe configured UnProtected dataset directory exists.\n",
     u"Error: The configured UnProtected database directory\ndoes not exist:\n%s\nThis will prevent the service "
     u"from starting.\n\n",
     u"Recommendation: The UnProtected database directory must have been moved\nor deleted. Create the directory "
     u"path again, or use the product's setup to\nreconfigure your system.\n\n"},
};

}  // namespace

// The level silences only the good news: a missing folder is reported and counted at every level,
// once for each folder.
int khPathsCheck(int level) {
    int result = khResultOk;
    if (level == khReportInformation) khMessageAdd(u"\nCHECKING CONFIGURED KORRIND SYSTEMS PATHS:\n\n");
    // Without InstallationDirectory the programs' own folder stands in.
    const std::string install = khProgramsFolder();
    // The programs' folder must really be there; a parent in which it could be made is not enough,
    // unlike for the data folders.
    if (isFolder(install)) {
        if (level == khReportInformation) khMessageAdd(u"\tThe configured installation directory exists.\n");
    } else {
        khMessageAdd(u"Error: The configured installation path does not exist:\n%s\n\n", kr::fs::fromOs(install));
        khMessageAdd(u"Recommendation: The Korrind Systems product program files directory\nmust have been moved or "
                     u"deleted. You should uninstall and reinstall the product.\n\n");
        result = serious();
    }
    for (const auto& row : kDataFolders) {
        std::u16string value;
        // A setting that is absent or empty is passed over without a message.
        if (!khRegStringGet(std::u16string(khRegRootKey) + u"\\" + row.value, value) || value.empty()) continue;
        const std::u16string canonical = kr::fs::canonical(value);
        if (folderOrCreatable(kr::fs::toOs(canonical))) {
            if (level == khReportInformation) khMessageAdd(u"%s", row.exists);
        } else {
            khMessageAdd(row.error, canonical);
            khMessageAdd(u"%s", row.recommendation);
            result = serious();
        }
    }
    return result;
}

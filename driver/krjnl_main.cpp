// kr-jnl: the journal writer as a daemon. It keeps the device (its socket
// under the installation root) and mounts its filter over each protected
// folder. Runs in the foreground, or as a systemd Type=notify unit;
// SIGTERM (or SIGINT) disables journaling, unmounts and ends it.
//
// Settings (machine hive, SYSTEM\CurrentControlSet\Services\kr-jnl\Parameters):
//   SuspectProcessList  MULTI_SZ  programs whose writes are fetched whole
//   FilteredFolders     MULTI_SZ  folders to protect (canonical or Linux form)
//   DescriptorCache     DWORD     descriptors of recently used files kept
//                                 open (1024; at most half the budget)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "driver/krjnl_client.h"
#include "driver/krjnl_fuse.h"
#include "driver/krjnl_socket.h"
#include "platform/eventlog/kreventlog.h"
#include "platform/fs/krfs.h"
#include "platform/fs/krnt.h"
#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"

using namespace kr::nt;

namespace {

constexpr char16_t kServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\kr-jnl";
constexpr char16_t kParameters[] = u"SYSTEM\\CurrentControlSet\\Services\\kr-jnl\\Parameters";
// The service's volume table, loaded here too so that both name files alike.
constexpr char16_t kVolumesKey[] = u"Software\\Korrind Systems\\Quillbank\\2.0\\Volumes";

kr::evl::Source eventSource = nullptr;
// Descriptors kept back from the filters (see main).
constexpr uint64_t kDescriptorReserve = 320;

uint64_t descriptorLimit() {
    rlimit files{};
    return ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
}

uint64_t descriptorBudget() {
    const uint64_t limit = descriptorLimit();
    return limit - std::min<uint64_t>(kDescriptorReserve, limit / 2);
}

// Kept aside for the event log's file when the descriptors run out.
std::mutex spareLock;
int spareDescriptor = -1;

void logEvent(uint16_t type, const std::u16string& text) {
    const std::u16string_view strings[] = {text};
    kr::evl::report(eventSource, type, 0, 0, strings);
}

std::u16string u16(const std::string& s) { return kr::fromOs(s); }

// Start-up failures: the designed text in the event log, and a way out.
[[noreturn]] void startFailed(const std::u16string& text) {
    logEvent(kr::evl::Error, text);
    std::fprintf(stderr, "kr-jnl: %s\n", kr::toOs(text).c_str());
    std::exit(1);
}

void volumesLoad() {
    std::vector<kr::reg::NamedValue> values;
    std::vector<kr::fs::Volume> table{{u'C', "/"}};
    if (kr::reg::Hive(kr::reg::Root::LocalMachine).values(kVolumesKey, values) == kr::reg::Status::Ok) {
        for (const kr::reg::NamedValue& v : values) {
            if (v.name.size() != 1 || v.value.type != kr::reg::Type::Sz) continue;
            const char16_t letter = kr::u16upper(v.name[0]);
            if (letter == u'C') table.erase(table.begin());
            table.push_back({letter, kr::toOs(v.value.text)});
        }
    }
    if (!kr::fs::volumesSet(table)) logEvent(kr::evl::Warning, u"Volume table refused; C: is /");
}

// The number under `name`, or `otherwise` when it is missing (or of
// another type, which the event log says).
uint32_t numberGet(const char16_t* name, uint32_t otherwise) {
    kr::reg::Value v;
    if (kr::reg::Hive(kr::reg::Root::LocalMachine).getValue(kParameters, name, v) != kr::reg::Status::Ok)
        return otherwise;
    if (v.type == kr::reg::Type::Dword) return static_cast<uint32_t>(v.number);
    logEvent(kr::evl::Warning, std::u16string(name) + u" is not a DWORD; " + u16(std::to_string(otherwise)) + u" is used");
    return otherwise;
}

std::vector<std::string> foldersGet() {
    kr::reg::Value v;
    const kr::reg::Status s = kr::reg::Hive(kr::reg::Root::LocalMachine).getValue(kParameters, u"FilteredFolders", v);
    if (s != kr::reg::Status::Ok) return {};
    if (v.type != kr::reg::Type::MultiSz) startFailed(u"FilteredFolders is not a multi-string");
    std::vector<std::string> out;
    for (const std::u16string& f : v.strings) {
        std::string path = kr::fs::toOs(kr::fs::canonical(f));
        char real[PATH_MAX];
        if (path.empty() || !::realpath(path.c_str(), real))
            startFailed(u"Filtered folder not found: " + f);
        out.emplace_back(real);
    }
    return out;
}

bool beneath(const std::string& path, const std::string& folder) {
    return path == folder || folder == "/" ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

// The daemon must never wait on its own mount: a folder may not hold the
// installation root or another filtered folder.
void foldersCheck(const std::vector<std::string>& folders) {
    char real[PATH_MAX];
    const std::string root = ::realpath(kr::rootPath().c_str(), real) ? real : kr::rootPath();
    for (size_t i = 0; i < folders.size(); ++i) {
        if (beneath(root, folders[i])) startFailed(u"Filtered folder holds the installation root: " + u16(folders[i]));
        for (size_t j = 0; j < folders.size(); ++j)
            if (i != j && beneath(folders[j], folders[i]))
                startFailed(u"Filtered folder holds another: " + u16(folders[i]));
    }
}

void notify(const char* message) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path) return;
    sockaddr_un addr{};
    const size_t n = std::strlen(path);
    if (n >= sizeof addr.sun_path) return;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, n);
    if (path[0] == '@') addr.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::sendto(fd, message, std::strlen(message), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (path[0] == '@' ? 0 : 1)));
    ::close(fd);
}

struct Mounted {
    std::string Folder;
    int Fd = -1;  // the folder beneath the mount
    KRJNL_FILTER* Filter = nullptr;
};
std::vector<Mounted> mounted;
KR_JNL_DEVICE_EXTENSION* theDevice = nullptr;

// The stream of a drive-form path, found beneath the backing folders
// rather than through our own mounts.
NTSTATUS streamContextGet(std::u16string_view path, KR_JNL_STREAM_CONTEXT* out) {
    const std::string os = kr::fs::toOs(path);
    if (os.empty()) return STATUS_OBJECT_NAME_INVALID;
    struct stat st{};
    int r = -1;
    for (const Mounted& m : mounted)
        if (m.Filter && beneath(os, m.Folder)) {
            const std::string rel = os.size() > m.Folder.size() ? os.substr(m.Folder.size() + 1) : ".";
            const kr::fs::OpenResult o = kr::fs::openBeneath(m.Fd, rel, O_PATH | O_NOFOLLOW);
            if (!o) return STATUS_OBJECT_NAME_NOT_FOUND;
            r = ::fstat(o.fd, &st);
            ::close(o.fd);
            break;
        }
    if (r != 0 && ::lstat(os.c_str(), &st) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
    *out = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return STATUS_SUCCESS;
}

void usage() { std::fputs("usage: kr-jnl [--root DIR]\n", stderr); }

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            kr::rootSet(argv[++i]);
        } else {
            usage();
            return 2;
        }
    }
    eventSource = kr::evl::registerSource(u"kr-jnl");
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Programs may hold many files open through the mount, each one a
    // descriptor of the daemon's.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    spareDescriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    volumesLoad();
    std::vector<std::string> folders = foldersGet();
    foldersCheck(folders);

    KR_JNL_HOST host;
    host.FatalFault = [](uint32_t code) {
        char text[32];
        std::snprintf(text, sizeof text, "Stop code 0x%08X", code);
        logEvent(kr::evl::Error, u16(text));
        std::abort();
    };
    host.StreamContextGet = streamContextGet;
    host.SuspectsReload = [] { return KrJnlSuspectsLoad(theDevice); };
    host.JournalFileRefused = [folders](int fd) { return KrJnlFilterCovers(fd, folders); };
    KR_JNL_DEVICE_EXTENSION* device = nullptr;
    try {
        device = KrJnlDeviceCreate(std::move(host));
    } catch (const std::bad_alloc&) {
    }
    if (!device) startFailed(u"Alloc failed");
    KrJnlRegistryPathSet(device, kServiceKey);
    if (KrJnlSuspectsLoad(device) != STATUS_SUCCESS) startFailed(u"Error constructing suspect table");
    theDevice = device;

    static KR_JNL_CALLBACK_TABLE table;
    KrJnlCallbackTableFill(&table);

    KRJNL_SOCKET_SERVER* server = nullptr;
    if (int e = KrJnlSocketStart(device, KrJnlDevicePath(), &server))
        startFailed(u"Reg. Fail " + u16(std::strerror(e)));

    // What the filters may keep; the rest stays for the device socket and
    // its connections, the journals, the serving threads' own descriptors
    // and requests under way. Running out is said once, and the programs'
    // opens are refused (nothing is changed that could not be journalled).
    // The limit may be changed from outside while the daemon runs: the
    // budget follows it.
    KrJnlFilterDescriptorsSet(descriptorBudget, [] {
        const std::string text = "Out of file descriptors (limit " + std::to_string(descriptorLimit()) +
                                 "): opens in the protected folders are refused until files are closed";
        // A limit lowered below what is open leaves no descriptor for the
        // log's own file: the one kept aside for it is lent.
        std::lock_guard lock(spareLock);
        if (spareDescriptor >= 0) ::close(spareDescriptor);
        logEvent(kr::evl::Warning, u16(text));
        spareDescriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        std::fprintf(stderr, "kr-jnl: %s\n", text.c_str());
    });
    const uint32_t cache = std::min<uint64_t>(numberGet(u"DescriptorCache", 1024), descriptorBudget() / 2);

    // New files get the mode their creator asked for (the kernel applied
    // the creator's umask already).
    ::umask(0);
    std::string notMounted;
    uint64_t volume = 0;
    size_t filtered = 0;
    for (const std::string& folder : folders) {
        Mounted m;
        m.Folder = folder;
        KRJNL_FILTER_OPTIONS options;
        options.Folder = folder;
        options.Canonical = kr::fs::fromOs(folder);
        options.Volume = ++volume;
        options.DescriptorCache = cache;
        int e = KrJnlFilterStaleDetach(folder);
        if (!e) {
            KrJnlVolumeNotify(device, options.Volume, 3, options.Canonical);
            m.Fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            e = m.Fd < 0 ? errno : KrJnlFilterMount(device, &table, options, &m.Filter);
        }
        if (e) {
            logEvent(kr::evl::Warning, u"No filter " + u16(std::to_string(e)) + u" " + u16(folder) + u" (" +
                                           u16(std::strerror(e)) + u")");
            notMounted += " " + folder;
        }
        filtered += m.Filter != nullptr;
        mounted.push_back(m);
    }
    std::printf("kr-jnl: device %s; %zu folder(s) filtered", KrJnlDevicePath().c_str(), filtered);
    if (!notMounted.empty()) std::printf("; not mounted:%s", notMounted.c_str());
    std::printf("\n");
    std::fflush(stdout);
    logEvent(kr::evl::Information, u"Started");
    notify("READY=1");

    int signal = 0;
    sigwait(&stop, &signal);
    notify("STOPPING=1");
    KrJnlSocketStop(server);
    for (Mounted& m : mounted) {
        if (m.Filter) KrJnlFilterUnmount(m.Filter);
        if (m.Fd >= 0) ::close(m.Fd);
    }
    KrJnlDeviceDestroy(device);
    logEvent(kr::evl::Information, u"Stopped");
    kr::evl::deregisterSource(eventSource);
    return 0;
}

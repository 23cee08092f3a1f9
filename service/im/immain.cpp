// krsvc: the service program's process entry.
//
//   krsvc                 run as the systemd service (Type=notify)
//   krsvc -install        write the unit, enabled for automatic start
//   krsvc -install -noauto  write the unit, started on demand only
//   krsvc -remove [-all]  disable and delete the unit
//   krsvc -noservice      run in the foreground
// Switches start with "-" or "/" and compare without case.
//
// Exit statuses (Linux keeps 8 bits; the full 32-bit code is printed on
// standard error and written to the event log whenever it is not 0):
//   0  success
//   1  usage text printed, or a panic restart
//   2  installing or removing the unit failed, the program was started
//      as a service without a notify socket, its root (KR_ROOT) cannot
//      be a folder, or another krsvc runs on the root (the code is the
//      errno; EBUSY names the running one's pid)
//   3  start-up failed (the code is the start-up error code)
//
// SIGTERM is the service's stop control; SIGINT is the console's Ctrl+C:
// the first two request an orderly stop, the third ends the process at
// once. Both are taken by one thread with sigwait, never in a handler.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <condition_variable>
#include <filesystem>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/pi/pie.h"
#include "base/pi/pisr.h"
#include "platform/eventlog/kreventlog.h"
#include "platform/root/krroot.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/im/im.h"
#include "service/im/imhost.h"
#include "service/im/imrun.h"
#include "service/im/imservice.h"

namespace {

constexpr char16_t kServiceName[] = u"Quillbank";
constexpr char16_t kRootKeyName[] = u"Software\\Korrind Systems\\Quillbank\\2.0";

struct Switch {
    const char16_t* name;
    uint32_t bit;
};
constexpr Switch kSwitches[] = {
    {u"install", 0x02}, {u"noauto", 0x10}, {u"remove", 0x04}, {u"all", 0x20}, {u"noservice", 0x08},
};

std::mutex stopMutex;
std::condition_variable stopCv;
bool stopSet = false;

BOOLEAN standalone = FALSE;
uint32_t startupError = 0;
std::u16string startupErrorText;  // what failed the start, for the exit line
uint32_t runMode = 0;

uint32_t switchesOf(int argc, char** argv) {
    uint32_t bits = 0;
    for (int i = 1; i < argc; ++i) {
        std::u16string arg = kr::fromOs(argv[i]);
        uint32_t bit = 0x01;
        if (!arg.empty() && (arg[0] == u'-' || arg[0] == u'/'))
            for (const Switch& s : kSwitches)
                if (kr::u16iequal(std::u16string_view(arg).substr(1), s.name)) bit = s.bit;
        bits |= bit;
    }
    return bits;
}

// Printed before the base library is up: straight to standard error.
void usage(const char* program) {
    std::string text = kr::format8("\nUsage:\t%s [/options...]\n\nOptions are:\n\n", program);
    for (const Switch& s : kSwitches) text += kr::format8("\t/%s\n", s.name);
    text += "\n";
    std::fputs(text.c_str(), stderr);
}

// The stop and Ctrl+C controls.
void signalThread(sigset_t set) {
    pthread_setname_np(pthread_self(), "imSignals");
    int ctrlC = 0;
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGTERM) {
            if (!standalone) __imReportState(imStateStopPending);
            imStopEventSet();
        } else if (sig == SIGINT) {
            if (++ctrlC < 3) {
                imStopEventSet();
                continue;
            }
            // The third Ctrl+C: the default action ends the process.
            signal(SIGINT, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, SIGINT);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            raise(SIGINT);
        }
    }
}

void reportExit(int status, uint32_t code) {
    std::string text = kr::format8("krsvc: ended with code 0x%08X (exit status %d)", code, status);
    if (!startupErrorText.empty()) text += ": " + kr::toOs(startupErrorText);
    std::fprintf(stderr, "%s\n", text.c_str());
    if (kr::evl::Source source = kr::evl::registerSource(kServiceName)) {
        std::u16string wide = kr::fromOs(text);
        std::u16string_view strings[] = {wide};
        kr::evl::report(source, kr::evl::Error, 0, code, strings);
        kr::evl::deregisterSource(source);
    }
}

// Every file of the service lies beneath its root: a root that cannot be
// a folder ends the program before anything tries to write there. 0, or
// the errno with the reason kept for the exit line.
int rootCheck() {
    const std::string root = kr::rootPath();
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    // A file where the folder should be may read as "exists", or not at all.
    if (ec == std::errc::file_exists || (!ec && !std::filesystem::is_directory(root, ec) && !ec))
        ec = std::make_error_code(std::errc::not_a_directory);
    if (!ec) return 0;
    startupErrorText = kr::fromOs("the root folder " + root + " (KR_ROOT) cannot be used: " + ec.message());
    return ec.value();
}

// One service per root, as a service manager keeps it: the running krsvc
// holds an exclusive lock on run/krsvc.pid (its pid inside) to its end;
// the health check reads "running" from the lock. 0, or the errno with
// the reason kept for the exit line (EBUSY: another krsvc holds it).
int serviceLock = -1;  // open to the process's end: the lock goes with it

int serviceLockTake() {
    const std::string path = kr::rootSub("run") + "/krsvc.pid";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        startupErrorText = kr::fromOs("the service lock " + path + " cannot be opened: " + std::strerror(error));
        return error;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno == EWOULDBLOCK ? EBUSY : errno;
        char holder[32] = {};
        ssize_t n = ::pread(fd, holder, sizeof holder - 1, 0);
        std::string pid = n > 0 ? std::string(holder, static_cast<std::size_t>(n)) : std::string("unknown");
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
        ::close(fd);
        startupErrorText = kr::fromOs(error == EBUSY ? "the service already runs on this root (pid " + pid + ")"
                                                     : "the service lock " + path + " cannot be taken: " +
                                                           std::strerror(error));
        return error;
    }
    const std::string mine = std::to_string(getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, mine.data(), mine.size(), 0) != static_cast<ssize_t>(mine.size())) {
        const int error = errno;
        ::close(fd);
        startupErrorText = kr::fromOs("the service lock " + path + " cannot be written: " + std::strerror(error));
        return error;
    }
    serviceLock = fd;
    return 0;
}

}  // namespace

void imStopEventSet() {
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        stopSet = true;
    }
    stopCv.notify_all();
}

BOOLEAN imStopEventIsSet() {
    std::lock_guard<std::mutex> lock(stopMutex);
    return stopSet ? TRUE : FALSE;
}

void imStopEventWait() {
    std::unique_lock<std::mutex> lock(stopMutex);
    stopCv.wait(lock, [] { return stopSet; });
}

BOOLEAN imStandaloneGet() { return standalone; }
uint32_t imStartupErrorGet() { return startupError; }
void imStartupErrorSet(uint32_t code) { startupError = code; }
void imStartupErrorTextSet(std::u16string_view text) { startupErrorText = text; }
uint32_t imRunModeValueGet() { return runMode; }
void imRunModeValueSet(uint32_t mode) { runMode = mode; }
const char16_t* imServiceNameGet() { return kServiceName; }
const char16_t* imRootKeyNameGet() { return kRootKeyName; }

int main(int argc, char** argv) {
    pisrRegistryLocationSet(kRootKeyName, FALSE);
    pitProductNameSet(kServiceName);

    uint32_t bits = switchesOf(argc, argv);
    int status = 0;
    uint32_t code = 0;
    if (bits == 0x02 || bits == 0x12) {
        code = static_cast<uint32_t>(imServiceInstall(bits == 0x02 ? TRUE : FALSE));
        if (code == 0) std::fprintf(stderr, "Installed %s\n", imUnitPath().c_str());
        status = code ? 2 : 0;
    } else if (bits == 0x04 || bits == 0x24) {
        code = static_cast<uint32_t>(imServiceRemove());
        if (code == 0) std::fprintf(stderr, "Removed %s\n", imUnitPath().c_str());
        status = code ? 2 : 0;
    } else if ((bits == 0 || bits == 0x08) && ((code = static_cast<uint32_t>(rootCheck())) != 0 ||
                                               (code = static_cast<uint32_t>(serviceLockTake())) != 0)) {
        status = 2;
    } else if (bits == 0 || bits == 0x08) {
        // Block the controls before any thread exists, so that every
        // thread inherits the mask and only sigwait sees them.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread(signalThread, set).detach();
        piUnhandledExceptionFilterSet();
        if (bits == 0x08) {
            standalone = TRUE;
            pisrRegistryLocationSet(kRootKeyName, TRUE);
            code = imConsoleRun();
        } else {
            code = imServiceRun();
        }
        status = code == 0 ? 0 : imStandaloneGet() || imStartupErrorGet() ? 3 : 2;
    } else {
        usage(argv[0]);
        return 1;
    }
    if (code != 0) reportExit(status, code);
    return status;
}

// The services the removal stops and deletes, in their Linux meanings:
// "KRSvc" is the installation's unit (and the krsvc holding the root's
// service lock), "kr-jnl" the journal writer's unit beside it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "health/krhlth.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "setup/uninst.h"
#include "setup/uninst_steps.h"

extern char** environ;

namespace {

constexpr int kServiceWaits = 12;  // of 5 seconds
constexpr int kErrorServiceNotActive = 1062;
constexpr int kErrorDependentServicesRunning = 1051;

std::atomic<uninstSleepHook> sleepHook{nullptr};

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

bool systemdRuns() {
    struct stat st {};
    return ::stat(envOr("KR_SYSTEMD_RUN_DIR", "/run/systemd/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Service {
    std::string unit;  // the unit's file name
    bool main = false;  // the service itself, which holds the root's lock
    std::string path() const { return envOr("KR_UNIT_DIR", "/etc/systemd/system") + "/" + unit; }
};

// False for a name that has no counterpart on Linux.
bool serviceFind(const char* name, Service& out) {
    if (!name) return false;
    if (!::strcasecmp(name, "KRSvc")) {
        out = {kr::toOs(khProductName) + ".service", true};
        return true;
    }
    if (!::strcasecmp(name, "kr-jnl")) {
        out = {"kr-jnl.service", false};
        return true;
    }
    return false;
}

bool unitThere(const Service& s) {
    struct stat st {};
    return ::stat(s.path().c_str(), &st) == 0;
}

// The pid of the krsvc that holds the root's service lock; 0 when the
// lock is free.
pid_t lockHolder() {
    const std::string path = kr::rootPath() + "/run/krsvc.pid";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    pid_t pid = 0;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        char text[32] = {};
        if (::pread(fd, text, sizeof text - 1, 0) > 0) pid = static_cast<pid_t>(std::atoi(text));
        if (pid <= 0) pid = -1;  // held, by a process that wrote no number yet
    }
    ::close(fd);
    return pid;
}

// systemctl with an argument list, never through a shell: its exit status,
// or -1 when it could not run.
int systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "systemctl");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool underSystemd(const Service& s) { return systemdRuns() && unitThere(s); }

bool exists(const Service& s) { return unitThere(s) || (s.main && lockHolder() != 0); }

bool running(const Service& s) {
    if (s.main) return lockHolder() != 0;
    return underSystemd(s) && systemctl({"is-active", "--quiet", s.unit}) == 0;
}

// Sends the stop: 0, kErrorServiceNotActive, or an errno.
int stopSend(const Service& s) {
    if (!running(s)) return kErrorServiceNotActive;
    if (underSystemd(s)) return systemctl({"stop", "--no-block", s.unit}) == 0 ? 0 : EIO;
    const pid_t pid = lockHolder();
    if (pid <= 0) return pid == 0 ? kErrorServiceNotActive : ESRCH;
    return ::kill(pid, SIGTERM) == 0 ? 0 : errno;
}

// Disables and removes the unit as the service's own removal does.
int deleteUnit(const Service& s) {
    if (!unitThere(s)) return 0;
    const bool systemd = systemdRuns();
    if (systemd) systemctl({"disable", s.unit});  // a disabled unit refuses: nothing to undo
    if (::unlink(s.path().c_str()) != 0 && errno != ENOENT) return errno;
    if (systemd) systemctl({"daemon-reload"});
    return 0;
}

}  // namespace

void uninstSleepHookSet(uninstSleepHook hook) { sleepHook.store(hook); }

void uninstWait(uint32_t seconds) {
    if (uninstSleepHook hook = sleepHook.load()) return hook(seconds);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

int uninstServiceRemove(const std::string& name, bool driver, bool silent) {
    Service s;
    if (!serviceFind(name.c_str(), s) || !exists(s)) return 0;
    const int stop = stopSend(s);
    if (stop == 0) {
        bool stopped = !running(s);
        for (int i = 0; i < kServiceWaits && !stopped; ++i) {
            uninstWait(5);
            stopped = !running(s);
        }
        if (!stopped && !silent &&
            uninstBox(uninstWithName(105, name), uninstMbYesNo | uninstMbIconExclamation) != uninstIdYes)
            return -1;
    } else if (stop != kErrorServiceNotActive && !(driver && stop == kErrorDependentServicesRunning)) {
        if (!silent && !uninstQuestion(125, name, stop)) return -1;
    }
    const int removed = deleteUnit(s);
    if (removed == 0 || silent) return 0;
    return uninstQuestion(126, name, removed) ? 0 : -1;
}

extern "C" {

int inIsServiceRunning(const char* service) {
    Service s;
    return serviceFind(service, s) && exists(s) && running(s) ? 1 : 0;
}

int inEnsureServiceNotRunning(const char* service) {
    Service s;
    if (!serviceFind(service, s) || !exists(s)) return 0;
    const int stop = stopSend(s);
    if (stop == kErrorServiceNotActive) return 0;
    if (stop) return stop;
    for (int i = 0; i < kServiceWaits; ++i) {
        if (!running(s)) return 0;
        uninstWait(5);
    }
    return running(s) ? -1 : 0;
}

}

// Service states: the system's own service by its unit or settings file
// and the lock a running krsvc holds on its root; other services by their
// systemd unit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "health/krhlth.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"

extern char** environ;

namespace {

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool systemdRuns() {
    struct stat st {};
    return stat(envOr("KR_SYSTEMD_RUN_DIR", "/run/systemd/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The same rule as the service's: unit names only, never an option.
bool unitName(std::u16string_view name, std::string& unit) {
    if (name.empty() || name.size() > 200 || name[0] == u'-') return false;
    for (char16_t c : name)
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
              c == u'_' || c == u'.' || c == u'@' || c == u':'))
            return false;
    unit = kr::toOs(name) + ".service";
    return true;
}

// Runs a program with an argument list and returns what it printed (at
// most 64 KiB); false when it could not run.
bool spawnRead(const std::vector<std::string>& args, std::string& output) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (error == 0) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (output.size() < 65536) output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(pipeFds[0]);
    if (error) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return true;
}

// Whether a running krsvc holds the service lock of this root.
bool serviceLockHeld() {
    const std::string path = kr::rootPath() + "/run/krsvc.pid";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

}  // namespace

int khServiceStatusGet(std::u16string_view service, uint32_t& status) {
    if (kr::u16iequal(service, u"KRSvc")) {
        // The unit the service installs is named after the product.
        const std::string unit = envOr("KR_UNIT_DIR", "/etc/systemd/system") + "/" + kr::toOs(khProductName) + ".service";
        const bool running = serviceLockHeld();
        if (!running && !exists(unit) && !exists(kr::rootPath() + "/etc/QBSVC.INI")) return khErrorServiceDoesNotExist;
        status = running ? khServiceRunning : khServiceStopped;
        return 0;
    }
    std::string unit;
    if (!unitName(service, unit) || !systemdRuns()) return khErrorServiceDoesNotExist;
    std::string out;
    if (!spawnRead({"systemctl", "show", "-p", "LoadState", "-p", "ActiveState", unit}, out)) return ENOENT;
    if (out.find("LoadState=loaded") == std::string::npos) return khErrorServiceDoesNotExist;
    status = out.find("ActiveState=active") != std::string::npos ? khServiceRunning : khServiceStopped;
    return 0;
}

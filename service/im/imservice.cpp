// The unit file, systemctl and the notify protocol.
//
// The notify protocol is a datagram of "KEY=value" lines sent to the UNIX
// socket named by $NOTIFY_SOCKET (a leading '@' names an abstract socket);
// it is small enough that the service speaks it itself instead of linking
// libsystemd.
#include "service/im/imservice.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/root/krroot.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/im/im.h"

// Installs and removes the service's systemd unit and tells systemd how start-up and shutdown are
// going. Installing writes the unit file first and then calls systemctl, but only where systemd
// runs. State reports pass through __imReportState, which builds the message, remembers the last
// state under a mutex and sends one datagram. Two reporter threads call the same routine while a
// start or stop is pending, so each Begin needs its matching End.
extern char** environ;

namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

bool systemdRuns() {
    struct stat st {};
    return stat(envOr("KR_SYSTEMD_RUN_DIR", "/run/systemd/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string unitName() { return kr::toOs(imServiceNameGet()) + ".service"; }

// systemctl with an argument list, never through a shell.
int32_t systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "systemctl");
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    // args[1] is also read below, so callers pass at least one argument.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fprintf(stderr, "Running systemctl %s\n", args[1].c_str());
    pid_t pid = 0;
    // posix_spawnp returns its error number directly and does not report it through errno.
    int rc = posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return rc;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return errno;
    // A systemctl that ran but failed, or was ended by a signal, comes back as EIO; its own exit
    // code is not passed on.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EIO;
}

// A value of a unit file line, quoted; texts with line ends or other
// control characters cannot be written safely and are refused.
bool quoted(const std::string& text, std::string& out) {
    out = "\"";
    for (char c : text) {
        // The cast keeps UTF-8 bytes from 0x80 up from turning negative where char is signed,
        // which would refuse them as control characters.
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (c == '"' || c == '\\') out += '\\';
        // systemd expands % specifiers in unit files, so a literal one is doubled: a%b"c is
        // written as "a%%b\"c".
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return true;
}

std::string selfPath() {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

// The text goes to a temporary file beside the target, which rename then replaces in one step, so
// a reader sees the old unit or the complete new one. The failure paths after the open remove the
// temporary file.
int32_t writeAtomically(const std::string& path, const std::string& text) {
    std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the loop goes on from done until everything is
        // out.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int32_t e = errno ? errno : EIO;
            close(fd);
            unlink(temp.c_str());
            return e;
        }
        done += static_cast<size_t>(n);
    }
    // The data is synced before the rename, so that a crash cannot leave the final name on a file
    // whose contents never reached the disk.
    if (fsync(fd) != 0 || close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        int32_t e = errno;
        unlink(temp.c_str());
        return e;
    }
    return 0;
}

// ---- reporting ----

std::mutex reportMutex;
uint32_t lastState = 0;  // none reported yet

int32_t notify(const std::string& message) {
    std::string path = envOr("NOTIFY_SOCKET", "");
    if (path.empty()) return 0;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equality is refused too, which leaves room for the closing zero of a path name.
    if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (path[0] == '@') addr.sun_path[0] = '\0';
    // An abstract name is exactly as long as the address length says, so no closing zero is
    // counted: "@ab" adds 3 to the offset, while "/ab" adds 3 plus 1. An extra zero would name a
    // different abstract socket.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1));
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int32_t result = 0;
    if (sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len) < 0)
        result = errno;
    close(fd);
    return result;
}

// 30,000,000 microseconds are 30 s, longer than the reporter's 20 s interval, so each report
// arrives before the previous extension runs out.
constexpr const char* kWaitHint = "EXTEND_TIMEOUT_USEC=30000000\n";

// One reporter thread: reports `state` every 20 s until told to end.
class Reporter {
public:
    // A run must have been closed with end() before the next begin(), because assigning to a
    // std::thread that is still joinable terminates the process. The thread keeps the name
    // pointer, so it must stay valid; the callers pass literals.
    void begin(imServiceState state, const char* name, std::chrono::milliseconds limit) {
        done_ = false;
        thread_ = std::thread([this, state, name, limit] {
            pthread_setname_np(pthread_self(), name);
            auto start = std::chrono::steady_clock::now();
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                // The wait comes before the report, so the first one goes out after 20 s and a
                // quick start or stop sends none from here. A true result means end() was called.
                if (cv_.wait_for(lock, std::chrono::seconds(20), [this] { return done_; })) break;
                if (std::chrono::steady_clock::now() - start > limit) break;
                // The report is sent without the mutex, so end() can set done_ meanwhile; its join
                // still waits for that report to finish.
                lock.unlock();
                int32_t rc = __imReportState(state);
                lock.lock();
                if (rc != 0) break;
            }
        });
    }
    void end() {
        // Makes end() harmless when begin() never started a thread, as in console mode or without
        // a notify socket.
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

Reporter startReporter;
Reporter stopReporter;

}  // namespace

std::string imUnitPath() { return envOr("KR_UNIT_DIR", "/etc/systemd/system") + "/" + unitName(); }

int32_t imServiceInstall(BOOLEAN automaticStart) {
    std::string exe, root;
    if (!quoted(selfPath(), exe) || !quoted("KR_ROOT=" + kr::rootPath(), root)) return EINVAL;
    std::string name = kr::toOs(imServiceNameGet());
    // Type=notify makes systemd wait for the READY=1 that the running state sends, and
    // NotifyAccess=main accepts messages from the main process only. The 330 s stop time-out is
    // longer than the 300 s limit of the stop reporter.
    std::string unit = "[Unit]\nDescription=" + name + "\nAfter=network.target\n\n"
                       "[Service]\nType=notify\nNotifyAccess=main\nEnvironment=" + root +
                       "\nExecStart=" + exe + "\nTimeoutStartSec=60\nTimeoutStopSec=330\n\n"
                       "[Install]\nWantedBy=multi-user.target\n";
    if (int32_t rc = writeAtomically(imUnitPath(), unit)) return rc;
    // Without a running systemd the written unit file is the whole installation, and
    // automaticStart has no effect.
    if (!systemdRuns()) return 0;
    if (int32_t rc = systemctl({"daemon-reload"})) return rc;
    return automaticStart ? systemctl({"enable", unitName()}) : 0;
}

int32_t imServiceRemove() {
    struct stat st {};
    // Checked first so that a missing unit returns ENOENT before systemctl is started at all.
    if (stat(imUnitPath().c_str(), &st) != 0) return errno;
    bool systemd = systemdRuns();
    if (systemd) systemctl({"disable", unitName()});  // a disabled unit refuses: nothing to undo
    if (unlink(imUnitPath().c_str()) != 0) return errno;
    return systemd ? systemctl({"daemon-reload"}) : 0;
}

BOOLEAN imStatusHandleExists() { return !envOr("NOTIFY_SOCKET", "").empty(); }

int32_t __imReportState(imServiceState state) {
    if (imStandaloneGet()) return 0;
    // Held until the datagram is sent, so the main thread and a reporter cannot send their
    // messages in a different order from the one lastState records.
    std::lock_guard<std::mutex> lock(reportMutex);
    // The start reporter may wake just as the service reports that it runs. Its late report is
    // dropped here, so the status cannot fall back from Running to Starting.
    if (state == imStateStartPending &&
        (lastState == imStateRunning || lastState == imStateStopped || lastState == imStateStopPending))
        return 0;
    std::string message;
    switch (state) {
    case imStateStartPending:
        message = std::string("STATUS=Starting\n") + kWaitHint;
        break;
    case imStateStopPending:
        // STOPPING=1 goes out with the first stop report only; the repeats just extend the
        // time-out.
        message = lastState == imStateStopPending ? std::string(kWaitHint)
                                                  : std::string("STOPPING=1\nSTATUS=Stopping\n") + kWaitHint;
        break;
    case imStateRunning:
        message = "READY=1\nSTATUS=Running\n";
        break;
    case imStateStopped:
        message = imStartupErrorGet() ? kr::format8("STATUS=Stopped, start-up error 0x%08X\n", imStartupErrorGet())
                                      : std::string("STATUS=Stopped\n");
        break;
    }
    lastState = state;
    return notify(message);
}

BOOLEAN imStartPendingBegin() {
    // The limit of 24 * 365 hours is a year, so in practice the start reporter runs until
    // imStartPendingEnd or a failed send.
    if (!imStandaloneGet() && imStatusHandleExists())
        startReporter.begin(imStateStartPending, "StartPending", std::chrono::hours(24 * 365));
    return TRUE;
}

void imStartPendingEnd() { startReporter.end(); }

BOOLEAN imStopPendingBegin() {
    if (!imStandaloneGet() && imStatusHandleExists())
        stopReporter.begin(imStateStopPending, "StopPending", std::chrono::milliseconds(300000));
    return TRUE;
}

void imStopPendingEnd() { stopReporter.end(); }

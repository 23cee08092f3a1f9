// Test support: the service program krsvc as a real process under a fresh
// temporary root, started, signalled and waited for with bounded waits.
// The test program defines KR_SVC, the path of the program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/jmdisk.h"
#include "tests/support/portclaim.h"
#include "tests/support/shell.h"

namespace krtest {

// A time zone for a service under test whose local time is about 14:00 now,
// half a day from the Janitor's daily window (02:00 to 02:30 local time): a
// test started in that window found the schedule starting the Janitor, and
// every policy on its schedule, by itself, before the test's own run-now.
inline std::string zoneAwayFromTheJanitor() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    int east = (14 - utc.tm_hour + 24) % 24;  // hours ahead of UTC
    if (east > 12) east -= 24;
    // POSIX counts the offset westwards: "KRT-5" is five hours ahead.
    return "KRT" + std::string(east >= 0 ? "-" : "+") + std::to_string(east >= 0 ? east : -east);
}

// "C:\a\b" for "/a/b": volume C: is the machine's root here.
inline std::string canonical(const std::string& path) {
    std::string out = "C:" + path;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The exit status of a wait status, or -1000 - status for a signal.
inline int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

// One service process and its root.
class SvcProcess {
public:
    SvcProcess() = default;
    ~SvcProcess() { cleanup(); }
    SvcProcess(const SvcProcess&) = delete;
    SvcProcess& operator=(const SvcProcess&) = delete;

    // A fresh root with the console settings.
    void prepare() {
        const char* base = std::getenv("KR_TEST_TMP");
        std::string parent = base && *base ? base : "/tmp";
        std::filesystem::create_directories(parent);
        std::string templ = parent + "/svcroot-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("no temporary root");
        root_ = templ;
        // Below the kernel's ephemeral range (from 32768), where another
        // test's outgoing connection could hold the port.
        port_ = ports_.claim(24000, 2000, 4, static_cast<unsigned>(getpid() * 7 + counter_++));
        std::filesystem::create_directories(root_ + "/etc");
        // The service's own ports are made this run's too: other runs on
        // this machine use the defaults. The console section stays last,
        // for tests that add to it.
        std::ofstream(root_ + "/etc/QBSVC.INI")
            << "[Communications]\nFFXPort=" << port_ + 1 << "\nAdminPort=" << port_ + 2 << "\nMSRPCPort=" << port_ + 3
            << "\n[NT File Store]\nActivateFilter=0\n"  // no journal writer daemon in these tests
            << journalDiskSettings("")
            // The line editor redraws the typed line at every key: a long
            // typed line outgrows the 8 KiB console ring while a loaded
            // machine keeps its sender waiting, and the prompt is lost.
            << "[Console Interface]\nServiceName=" << port_
            << "\nDefaultScreenLogFilename=svc.log\nOutboundBufferSize=1048576\n";
    }
    void cleanup() {
        stop(SIGKILL);
        if (!root_.empty()) std::filesystem::remove_all(root_);
        root_.clear();
        ports_.release();
    }

    // Starts krsvc with the arguments and extra environment ("NAME=value").
    void start(std::vector<std::string> args, std::vector<std::string> env = {}) {
        // An earlier run's output must not read as this run's start.
        std::filesystem::remove(root_ + "/stdout");
        std::filesystem::remove(root_ + "/stderr");
        pid_ = fork();
        if (pid_ == 0) {
            int in = open("/dev/null", O_RDONLY);
            int out = open((root_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open((root_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            setenv("KR_ROOT", root_.c_str(), 1);
            setenv("TZ", zone_.c_str(), 1);
            unsetenv("NOTIFY_SOCKET");
            for (auto& e : env) putenv(e.data());
            std::vector<char*> argv;
            for (auto& l : launcher_) argv.push_back(l.data());
            argv.push_back(program_.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    // Waits (bounded) until standard output shows the start is complete.
    bool ready() {
        for (int i = 0; i < 200; ++i) {
            if (readAll(root_ + "/stdout").find("Initialization is complete.") != std::string::npos) return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = status;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Sends the signal (0: none) and waits (bounded) for the end.
    int stop(int sig) {
        if (pid_ <= 0) return status_;
        if (sig) kill(pid_, sig);
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status_ = status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        pid_ = -1;
        return status_ = -1;
    }
    int run(std::vector<std::string> args, std::vector<std::string> env = {}) {
        start(std::move(args), std::move(env));
        return stop(0);
    }
    std::string log() { return readAll(root_ + "/log/svc.log"); }
    std::string err() { return readAll(root_ + "/stderr"); }

    std::string root_;
    // A prefix that runs the program elsewhere (inside a test host).
    std::vector<std::string> launcher_;
    // The program: the service, or a test build of it.
    std::string program_ = KR_SVC;
    // One zone for every start of the fixture: a restart keeps its clock.
    std::string zone_ = zoneAwayFromTheJanitor();
    uint16_t port_ = 0;
    PortBlock ports_;
    pid_t pid_ = -1;
    int status_ = -1;
    static inline int counter_ = 0;
};

// The journal writer daemon's stand-in (krjnl_fake, `program`) serving the
// device socket of `root`, its output in root/fake.out; returns its pid
// once the socket is there (bounded wait).
inline pid_t jnlFakeStart(const std::string& program, const std::string& root) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open((root + "/fake.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        execl(program.c_str(), program.c_str(), "--root", root.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 200 && !std::filesystem::exists(root + "/run/KorrindSystemsJournal"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pid;
}

class Svc : public ::testing::Test, public SvcProcess {
protected:
    // The service registers with rpcbind: the machine's, unless the test
    // runs it in a test host with its own.
    virtual bool usesMachineRpcbind() const { return true; }

    void SetUp() override {
        if (usesMachineRpcbind()) {
            const std::string why = machineRpcbindEnsure();
            if (!why.empty()) GTEST_SKIP() << why;
        }
        prepare();
    }
    void TearDown() override { cleanup(); }
};

}  // namespace krtest

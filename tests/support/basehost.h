// Test support: the test host krbasehost as a real process under its own
// root, serving the remote console on a loopback port, started and
// stopped with bounded waits. Host needs KR_BASEHOST, the path of the
// program, from the test program's build.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace krtest {

inline std::string freshRoot(const std::string& name = "hostroot") {
    const char* base = std::getenv("KR_TEST_TMP");
    std::string parent = base && *base ? base : "/tmp";
    std::filesystem::create_directories(parent);
    std::string templ = parent + "/" + name + "-XXXXXX";
    return mkdtemp(templ.data()) ? templ : "";
}

inline std::string readFileOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A port for this test program's servers, away from other runs'.
inline uint16_t testPort(int base, int offset = 0) {
    // Bases up to 25000 stay below the kernel's ephemeral range (from
    // 32768), where another test's outgoing connection could hold the port.
    return static_cast<uint16_t>(base + (getpid() * 7 + offset) % 7000);
}

#ifdef KR_BASEHOST
class Host {
public:
    // --console-program turns logon checking off for local terminals.
    Host(const std::string& root, uint16_t port, bool consoleProgram = false) {
        std::filesystem::create_directories(root + "/etc");
        std::ofstream(root + "/etc/QBSVC.INI") << "[Console Interface]\nServiceName=" << port << "\n";
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            if (consoleProgram)
                execl(KR_BASEHOST, KR_BASEHOST, "--root", root.c_str(), "--console-program", static_cast<char*>(nullptr));
            else
                execl(KR_BASEHOST, KR_BASEHOST, "--root", root.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // Wait (bounded) for the host to say it is ready.
        pollfd p{out[0], POLLIN, 0};
        std::string said;
        for (int i = 0; i < 100 && said.find("ready") == std::string::npos; ++i) {
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            said.append(buf, static_cast<size_t>(n));
        }
        ready_ = said.find("ready") != std::string::npos;
        close(out[0]);
    }
    ~Host() { stop(); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool ready() const { return ready_; }
    // SIGTERM, then (bounded) SIGKILL; the wait status, -1 when killed.
    int stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};
#endif

}  // namespace krtest

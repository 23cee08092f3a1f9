// Test support: shell command lines with their output, and the machine's
// rpcbind that a service registers with.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace krtest {

// Output (standard error included) and exit status of a command line.
struct Shell {
    std::string out;
    int status = -1;
};
inline Shell shell(const std::string& command) {
    Shell r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int s = ::pclose(p);
    r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return r;
}

inline std::string shellQuoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Starts a program that puts itself in the background and outlives the
// test, with none of the test's descriptors: a lock the test runs under
// (flock's) would otherwise be held by the daemon for good, and every
// later test waiting for it would wait for ever.
inline void daemonStart(const char* program, const char* argument) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        ::close_range(3, ~0U, 0);
        ::execlp(program, program, argument, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid > 0) ::waitpid(pid, nullptr, 0);
}

// The service registers its RPC program with this machine's rpcbind: "" when
// rpcbind answers (started here when it was not running and we may),
// otherwise why a test must skip.
inline std::string machineRpcbindEnsure() {
    if (shell("rpcinfo -p 127.0.0.1 >/dev/null").status == 0) return "";
    if (::geteuid() != 0) return "skip: rpcbind does not answer on this machine and only root may start it";
    if (shell("command -v rpcbind >/dev/null").status != 0) return "skip: rpcbind is not installed";
    daemonStart("rpcbind", "-w");
    for (int i = 0; i < 50; ++i) {
        if (shell("rpcinfo -p 127.0.0.1 >/dev/null").status == 0) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "skip: rpcbind was started but does not answer";
}

}  // namespace krtest

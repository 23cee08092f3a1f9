// Test support: test hosts (tests/support/krhost.sh) from C++. Each host is
// a network namespace with its own loopback-range address, host name, /run
// and rpcbind. Programs run inside a host through a launcher prefix;
// sockets are made inside a host's network namespace by a thread that
// enters it (a socket stays in the namespace it was made in).
// The test program defines KR_HOST_SCRIPT, the path of krhost.sh.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/krbase_env.h"
#include "tests/support/shell.h"

namespace krtest {

class TestHosts {
public:
    TestHosts() : dir_(freshDir("hosts")) {}
    ~TestHosts() {
        if (up_) shell(script() + " down " + shellQuoted(dir_));
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TestHosts(const TestHosts&) = delete;
    TestHosts& operator=(const TestHosts&) = delete;

    // Makes the hosts; "" when they are up, otherwise why not (the line
    // that begins "skip:").
    std::string up(const std::vector<std::string>& names, bool rpcbind = true) {
        std::string command = script() + " up " + shellQuoted(dir_) + (rpcbind ? "" : " --no-rpcbind");
        for (auto& n : names) command += " " + shellQuoted(n);
        Shell r = shell(command);
        if (r.status == 0) {
            up_ = true;
            return "";
        }
        return r.out.empty() ? "skip: test hosts cannot be made here" : r.out;
    }

    // Runs a shell command line inside a host.
    Shell exec(const std::string& host, const std::string& command) {
        return shell(script() + " exec " + shellQuoted(dir_) + " " + shellQuoted(host) + " sh -c " + shellQuoted(command));
    }

    // The argument vector that runs a program inside a host.
    std::vector<std::string> launcher(const std::string& host) {
        return {"/usr/bin/nsenter", "-t", holder(host), "-n", "-m", "-u", "--"};
    }

    // Gives the host a local account of its own (krhost.sh account): its
    // service logs USER on through PAM. Status 77: it cannot be had here.
    Shell account(const std::string& host, const std::string& user, const std::string& password) {
        return shell(script() + " account " + shellQuoted(dir_) + " " + shellQuoted(host) + " " + shellQuoted(user) + " " +
                     shellQuoted(password));
    }

    std::string address(const std::string& host) { return trimmed(shell(script() + " addr " + shellQuoted(dir_) + " " + shellQuoted(host)).out); }
    std::string holder(const std::string& host) { return trimmed(shell(script() + " holder " + shellQuoted(dir_) + " " + shellQuoted(host)).out); }

    // Runs `f` on a thread inside the host's network namespace (sockets it
    // makes belong to the host). False when the namespace cannot be entered.
    bool inHost(const std::string& host, const std::function<void()>& f) {
        const std::string path = "/proc/" + holder(host) + "/ns/net";
        bool entered = false;
        std::thread t([&] {
            const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0) return;
            entered = ::setns(ns, CLONE_NEWNET) == 0;
            ::close(ns);
            if (entered) f();
        });
        t.join();
        return entered;
    }

    const std::string& dir() const { return dir_; }

private:
    static std::string script() { return shellQuoted(KR_HOST_SCRIPT); }
    static std::string trimmed(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    }
    std::string dir_;
    bool up_ = false;
};

}  // namespace krtest

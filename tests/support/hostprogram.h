// Test support: a program in a test host (tests/support/krhost.sh) that
// the test drives line by line: one request on its standard input, one
// answer line back. The test side launches, asks and kills it; the
// program side (hostProgramMain) starts the base library on its root and
// answers "ready", each request, and "bye".
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/scratch.h"
#include "tests/support/testhost.h"

namespace krtest {

class HostProgram {
public:
    // `args`: the program and its arguments; what it prints on standard
    // error is appended to `errPath`.
    HostProgram(TestHosts& hosts, const std::string& host, std::vector<std::string> args, std::string errPath)
        : hosts_(hosts), host_(host), args_(std::move(args)), err_(std::move(errPath)) {
        launch();
    }
    void launch() {
        std::vector<std::string> argv = hosts_.launcher(host_);
        argv.insert(argv.end(), args_.begin(), args_.end());
        const std::string err = err_;
        child_ = std::make_unique<Child>([argv, err](FILE* out, int in) {
            ::dup2(in, 0);
            ::dup2(fileno(out), 1);
            if (FILE* e = std::fopen(err.c_str(), "a")) ::dup2(fileno(e), 2);
            std::vector<char*> v;
            for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
            v.push_back(nullptr);
            ::execv(v[0], v.data());
            _exit(127);
        });
    }
    void send(const std::string& line) {
        for (char c : line + "\n") child_->send(c);
    }
    // Sends a request; its answer ("" after `ms`).
    std::string ask(const std::string& line, int ms = 20000) {
        send(line);
        return child_->line(ms);
    }
    std::string next(int ms) { return child_->line(ms); }
    void kill() { child_->kill(); }
    bool wait() { return child_->wait(); }
    // Asks until the answer is `expected` (bounded); the last answer.
    std::string until(const std::string& line, const std::string& expected, int ms = 15000) {
        std::string answer;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while ((answer = ask(line)) != expected && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return answer;
    }
    std::string err() const { return readFile(err_); }

private:
    TestHosts& hosts_;
    std::string host_;
    std::vector<std::string> args_;
    std::string err_;
    std::unique_ptr<Child> child_;
};

}  // namespace krtest

// Test support: a windowed program run as a process of its own on the
// offscreen platform, with a profile, runtime directory and root of its
// own under a fresh scratch directory, its output kept in files. Every
// start is killed at the end of the test if it has not ended by itself.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/basehost.h"

namespace krtest {

struct Outcome {
    int status = -1;  // exit code, -1 when it had to be killed
    std::string out, err;
};

class GuiProgramTest : public ::testing::Test {
protected:
    // `program` is the path of the program; `scratch` names the directory.
    GuiProgramTest(const char* program, const char* scratch) : program_(program), scratch_(scratch) {}

    void SetUp() override {
        dir_ = freshRoot(scratch_);
        for (const char* sub : {"config", "run", "root"}) std::filesystem::create_directories(dir_ + "/" + sub);
        chmod((dir_ + "/run").c_str(), 0700);
        env_ = {"XDG_CONFIG_HOME=" + dir_ + "/config", "XDG_RUNTIME_DIR=" + dir_ + "/run", "KR_ROOT=" + dir_ + "/root",
                "QT_QPA_PLATFORM=offscreen"};
    }
    void TearDown() override {
        for (pid_t p : running_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        std::filesystem::remove_all(dir_);
    }

    pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            if (chdir(dir_.c_str()) != 0) _exit(126);
            for (const std::string& e2 : env_) putenv(const_cast<char*>(e2.c_str()));
            std::vector<char*> argv{const_cast<char*>(program_)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program_, argv.data());
            _exit(127);
        }
        running_.push_back(pid);
        return pid;
    }
    // Waits (bounded) for the end of a started program.
    int wait(pid_t pid, int ms = 30000) {
        for (int i = 0; i < ms / 50; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(running_, pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    Outcome run(const std::vector<std::string>& args) {
        Outcome o;
        const std::string out = dir_ + "/out", err = dir_ + "/err";
        o.status = wait(spawn(args, out, err));
        o.out = readFileOf(out);
        o.err = readFileOf(err);
        return o;
    }

    std::string dir_;
    std::vector<std::string> env_;
    std::vector<pid_t> running_;

private:
    const char* program_;
    const char* scratch_;
};

}  // namespace krtest

// What the workbench's host tests share: the fixture of a server in
// test host kra (krb beside it), obdrive and obclient run in a host, and
// the run's pictures kept for review.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/jmdisk.h"
#include "tests/support/run.h"
#include "tests/support/svc.h"
#include "tests/support/testhost.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class WbHost : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = hosts_.up({"kra", "krb"});
        if (!why.empty()) GTEST_SKIP() << why;
        ns_ = krtest::freshDir("wbns");
        kra_.prepare();
        kra_.launcher_ = hosts_.launcher("kra");
        ASSERT_NO_FATAL_FAILURE(beforeStart());
        kra_.start({"-noservice"}, {"KR_MSRPC_NS=" + ns_});
        ASSERT_TRUE(kra_.ready()) << kra_.err() << kra_.log();
    }
    virtual void beforeStart() {
        std::ofstream(kra_.root_ + "/etc/QBSVC.INI")
            << "[Console Interface]\nServiceName=" << kra_.port_
            << "\nDefaultScreenLogFilename=svc.log\nVolumeLevel=2\n"
            << "[Communications]\nRPCIdempotentTimeout=2\nRPCNonIdempotentTimeout=10\n"
            << "[NT File Store]\nActivateFilter=0\n";
    }
    void TearDown() override {
        std::error_code ec;
        if (!ns_.empty()) std::filesystem::remove_all(ns_, ec);
    }

    // obdrive as root in a host, headless, with a profile of its own per
    // host; bounded.
    krtest::Output drive(const std::string& host, std::vector<std::string> args) {
        std::vector<std::string> command{"90"};
        for (const std::string& l : hosts_.launcher(host)) command.push_back(l);
        command.push_back(OB_DRIVE);
        command.insert(command.end(), args.begin(), args.end());
        const std::string user = ns_ + "/" + host;
        std::filesystem::create_directories(user + "/run");
        std::filesystem::permissions(user + "/run", std::filesystem::perms::owner_all);
        return krtest::runProgram("/usr/bin/timeout", command,
                                  {"KR_ROOT=" + kra_.root_, "KR_MSRPC_NS=" + ns_, "XDG_CONFIG_HOME=" + user,
                                   "XDG_RUNTIME_DIR=" + user + "/run", "QT_QPA_PLATFORM=offscreen"});
    }

    // obclient as root in kra; bounded.
    krtest::Output client(std::vector<std::string> args) {
        std::vector<std::string> command{"90"};
        for (const std::string& l : hosts_.launcher("kra")) command.push_back(l);
        command.push_back(OB_CLIENT);
        command.push_back("kra");
        command.insert(command.end(), args.begin(), args.end());
        return krtest::runProgram("/usr/bin/timeout", command, {"KR_ROOT=" + kra_.root_, "KR_MSRPC_NS=" + ns_});
    }

    krtest::TestHosts hosts_;
    krtest::SvcProcess kra_;
    std::string ns_;
};

// The server behind the journal writer's stand-in (the program
// `jnlFake`): its settings written and the stand-in started before the
// server, both stopped at the end.
class WbJournalHost : public WbHost {
protected:
    void journalStart(const char* jnlFake) {
        std::ofstream(kra_.root_ + "/etc/QBSVC.INI")
            << "[Console Interface]\nServiceName=" << kra_.port_ << "\nVolumeLevel=2\n"
            << "[Communications]\nRPCIdempotentTimeout=2\nRPCNonIdempotentTimeout=10\n"
            << krtest::journalDiskSettings("");
        fake_ = krtest::jnlFakeStart(jnlFake, kra_.root_);
    }
    void TearDown() override {
        if (kra_.pid_ > 0) kra_.stop(SIGTERM);
        if (fake_ > 0) {
            ::kill(fake_, SIGTERM);
            ::waitpid(fake_, nullptr, 0);
        }
        WbHost::TearDown();
    }

    pid_t fake_ = -1;
};

// Copies the run's pictures for review when KR_REVIEW_DIR names a folder.
void keepPictures(const std::string& dir) {
    const char* keep = std::getenv("KR_REVIEW_DIR");
    if (!keep) return;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".png")
            std::filesystem::copy_file(entry.path(), std::string(keep) + "/objbench-" + entry.path().filename().string(),
                                       std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

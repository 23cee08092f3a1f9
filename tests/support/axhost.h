// Test support for the automation tests that drive a real service: krsvc
// in the first of some test hosts, with its filter faked by krjnl_fake, a
// volume D, a protected folder with sub-folders holding one file each, and
// no autoloaders unless the test gives it a library; and axcall run
// against it the way the console starts.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "tests/support/jmdisk.h"
#include "tests/support/run.h"
#include "tests/support/scratch.h"
#include "tests/support/svc.h"
#include "tests/support/testhost.h"

namespace axtest {

inline constexpr char16_t kRootKey[] = u"Software\\Korrind Systems\\Quillbank\\2.0";

struct AxServiceOptions {
    // The protected folder's sub-folders.
    std::vector<std::string> folders{"A"};
    // A storage server keeps its autoloaders (a test that wants tapes
    // gives it a library in prepareRoot).
    bool autoloaders = false;
};

class AxServiceHost : public ::testing::Test {
protected:
    // Skips when the hosts cannot be made; the caller's SetUp returns when
    // IsSkipped() or HasFatalFailure().
    void startService(const std::vector<std::string>& hosts, const char* scratch, const char* jnlFake,
                      const AxServiceOptions& options = AxServiceOptions()) {
        namespace fs = std::filesystem;
        const std::string why = hosts_.up(hosts);
        if (!why.empty())
            GTEST_SKIP() << why;
        dir_ = krtest::freshDir(scratch);
        svc_.prepare();
        host_ = hosts.front();
        svc_.launcher_ = hosts_.launcher(host_);
        std::ofstream(svc_.root_ + "/etc/QBSVC.INI")
            << "[Console Interface]\nServiceName=" << svc_.port_ << "\nVolumeLevel=2\n"
            << "[Communications]\nRPCIdempotentTimeout=2\nRPCNonIdempotentTimeout=10\n"
            << krtest::journalDiskSettings("");
        kr::reg::Hive hive(svc_.root_ + "/registry");
        if (!options.autoloaders) {
            ASSERT_EQ(hive.setValue(kRootKey, u"UseAutoloaders", kr::reg::Value::dword(0), true),
                      kr::reg::Status::Ok);
        }
        const std::string volume = svc_.root_ + "/vold";
        fs::create_directories(volume);
        ASSERT_EQ(hive.setValue(std::u16string(kRootKey) + u"\\Volumes", u"D", kr::reg::Value::sz(kr::u16(volume)),
                                true),
                  kr::reg::Status::Ok);
        data_ = svc_.root_ + "/prot";
        for (const std::string& d : options.folders) {
            fs::create_directories(data_ + "/" + d);
            std::ofstream(data_ + "/" + d + "/f.txt") << d;
        }
        prepareRoot();
        fake_ = krtest::jnlFakeStart(jnlFake, svc_.root_);
        svc_.start({"-noservice"});
        ASSERT_TRUE(svc_.ready()) << svc_.err() << svc_.log();
    }
    // Runs before the service starts: what a test adds to its root.
    virtual void prepareRoot() {}

    // This test program inside the service's host, bounded, running only
    // the tests `filter` with the service's root, a user profile of the
    // test's own and `env` ("NAME=value") besides.
    krtest::Output runSelfInHost(const std::string& filter, const std::vector<std::string>& env,
                                 int seconds = 120) {
        std::vector<std::string> command{std::to_string(seconds)};
        for (const std::string& l : hosts_.launcher(host_))
            command.push_back(l);
        command.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
        command.push_back("--gtest_filter=" + filter);
        std::vector<std::string> variables{"KR_ROOT=" + svc_.root_, "XDG_CONFIG_HOME=" + dir_ + "/user"};
        variables.insert(variables.end(), env.begin(), env.end());
        return krtest::runProgram("/usr/bin/timeout", command, variables);
    }

#ifdef AX_CALL
    // axcall as root in the service's host, headless and bounded: the
    // console's start (`servers` listed, `line` as its command line), the
    // server object for kra as @1, then `steps`.
    krtest::Output axcall(const std::vector<std::string>& steps, const std::string& line = "-nodiscover",
                          const std::string& servers = "kra") {
        std::vector<std::string> command{"120"};
        for (const std::string& l : hosts_.launcher(host_))
            command.push_back(l);
        command.insert(command.end(), {AX_CALL, "--batch", "new", "KR.AxSysCtrl.1", "put", "1", line, "call", "9",
                                       servers, "new", "AxServer", "call", "90", "kra", "obj"});
        command.insert(command.end(), steps.begin(), steps.end());
        return krtest::runProgram("/usr/bin/timeout", command,
                                  {"KR_ROOT=" + svc_.root_, "XDG_CONFIG_HOME=" + dir_ + "/user",
                                   "QT_QPA_PLATFORM=offscreen", "LC_ALL=C.UTF-8"});
    }
#endif

    void TearDown() override {
        if (svc_.pid_ > 0) {
            EXPECT_EQ(krtest::exitStatus(svc_.stop(SIGTERM)), 0) << svc_.err();
        }
        if (fake_ > 0) {
            ::kill(fake_, SIGTERM);
            ::waitpid(fake_, nullptr, 0);
        }
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }

    krtest::TestHosts hosts_;
    krtest::SvcProcess svc_;
    pid_t fake_ = -1;
    std::string host_, dir_, data_;
};

} // namespace axtest

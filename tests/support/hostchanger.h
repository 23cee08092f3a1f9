// Test support: the real service (the test's KR_SVC) as a storage server in
// a test host of its own, with an sdbridge changer of one drive and four
// slots, its console, and an administrator's session (csuiclient as root
// in the host). The test program defines KR_SVC, CS_UICLIENT and
// KR_HOST_SCRIPT.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/krregistry.h"
#include "tests/support/console.h"
#include "tests/support/medialib.h"
#include "tests/support/run.h"
#include "tests/support/svc.h"
#include "tests/support/testhost.h"

namespace krtest {

class HostChanger : public ::testing::Test {
protected:
    // The host's name, and the slot indices that hold a tape.
    HostChanger(std::string host, std::vector<uint32_t> tapes) : host_(std::move(host)), tapes_(std::move(tapes)) {}

    void SetUp() override {
        const std::string why = hosts_.up({host_});
        if (!why.empty()) GTEST_SKIP() << why;
        svc_.prepare();
        svc_.launcher_ = hosts_.launcher(host_);
        ASSERT_EQ(kr::reg::Hive(svc_.root_ + "/registry")
                      .setValue(u"Software\\Korrind Systems\\Quillbank\\2.0", u"UseAutoloaders",
                                kr::reg::Value::binary({1}), true),
                  kr::reg::Status::Ok);
        MediaLibrary library;
        library.slots = 4;
        library.drives = 1;
        library.tapes = tapes_;
        std::ofstream(svc_.root_ + "/etc/DUREDER.INI") << library.ini();
    }
    void TearDown() override {
        if (svc_.pid_ > 0) stop();
    }

    void start() {
        svc_.start({"-noservice"});
        ASSERT_TRUE(svc_.ready()) << svc_.err() << svc_.log();
        hosts_.inHost(host_, [&] { console_ = std::make_unique<Console>(svc_.port_); });
        ASSERT_TRUE(console_ && console_->open());
    }
    void stop() {
        console_.reset();
        EXPECT_EQ(exitStatus(svc_.stop(SIGTERM)), 0) << svc_.err();
    }
    // An administrator's session (root's) in the host, making csuiclient's
    // steps (bounded in time).
    Output calls(const std::vector<std::string>& steps) {
        std::vector<std::string> command{"120"};
        for (const std::string& l : hosts_.launcher(host_)) command.push_back(l);
        command.push_back(CS_UICLIENT);
        command.push_back("calls");
        command.push_back(host_);
        command.insert(command.end(), steps.begin(), steps.end());
        return runProgram("/usr/bin/timeout", command, {"KR_ROOT=" + svc_.root_});
    }
    // Waits (bounded) until `done`.
    template <class Done>
    static bool within(int seconds, Done done) {
        for (int i = 0; i < seconds * 4 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        return done();
    }

    const std::string host_;
    const std::vector<uint32_t> tapes_;
    TestHosts hosts_;
    SvcProcess svc_;
    std::unique_ptr<Console> console_;
};

}  // namespace krtest

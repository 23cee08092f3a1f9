// The NT data source in the real service, against the journal writer
// daemon's stand-in program (krjnl_fake): the start-up and shutdown
// requests, the ntds\ commands, a start without the device, and the
// setting that keeps the device unused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/console.h"
#include "tests/support/svc.h"

namespace {

using krtest::Console;
using krtest::has;
using krtest::Svc;

// Runs the service beside krjnl_fake and looks for the device requests, by their codes, in the
// fake's output file. A test writes settings() first, then starts the fake if the device is to be
// there, and then the service. The fake is a process of its own that outlives the service's stop,
// so the shutdown request can still be read afterwards; TearDown() ends it.
class KrsvcNtds : public Svc {
protected:
    // The settings without the test default that switches the device off
    // (the ports stay this run's own, as prepare() gives them).
    void settings(const std::string& nt) {
        // Opening the file this way replaces what it held. `nt` stands before the last section, so
        // it can bring a section of its own, as "[NT File Store]" does below.
        std::ofstream(root_ + "/etc/QBSVC.INI")
            << "[Communications]\nFFXPort=" << port_ + 1 << "\nAdminPort=" << port_ + 2 << "\nMSRPCPort=" << port_ + 3
            << "\n" << nt << krtest::journalDiskSettings("") << "[Console Interface]\nServiceName=" << port_ << "\nDefaultScreenLogFilename=svc.log\n";
    }
    void fakeStart() { fake_ = krtest::jnlFakeStart(KR_JNL_FAKE, root_); }
    std::string fakeOut() { return krtest::readAll(root_ + "/fake.out"); }
    bool fakeShows(const std::string& line) {
        // The fake writes in its own time, so this polls for about 4 s (200 times 20 ms). A line
        // found anywhere counts, even one from an earlier request.
        for (int i = 0; i < 200; ++i) {
            if (has(fakeOut(), line)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void TearDown() override {
        // The check matters: kill() with -1 would signal every process this user may signal.
        // waitpid() then reaps the fake.
        if (fake_ > 0) {
            kill(fake_, SIGTERM);
            waitpid(fake_, nullptr, 0);
        }
        Svc::TearDown();
    }
    pid_t fake_ = -1;
};

TEST_F(KrsvcNtds, TheDeviceIsOpenedCommandedAndDisabled) {
    settings("");
    fakeStart();
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    // Only the presence of each code is checked, not their order.
    for (const char* code : {"0x8D072020", "0x8D072040", "0x8D07A004", "0x8D072024"})
        EXPECT_TRUE(fakeShows(code)) << code << "\n" << fakeOut();

    Console c(port_);
    ASSERT_TRUE(c.open());
    const std::string help = c.ok("HELP ntds\\");
    for (const char* line : {"FilterTraceSet: Set the filter driver's trace information",
                             "XMarkerSet: Write journal transaction marker", "UpdateSuspects: Update filter suspect table",
                             "OFTDump: Dump OFT tables"})
        EXPECT_TRUE(has(help, line)) << line << "\n" << help;
    // The failure is the expected answer here: it shows that the command reports the device's
    // error in words.
    EXPECT_TRUE(has(c.ok("ntds\\FilterTraceSet 3 1 2"), "SET TRACE (0x301) failed, error = 57"));
    EXPECT_TRUE(has(c.ok("ntds\\XMarkerSet \"\""), "No policy name given"));
    EXPECT_TRUE(has(c.ok("ntds\\XMarkerSet \"NOSUCH\""), "Can not find policy: NOSUCH"));
    EXPECT_TRUE(has(c.ok("ntds\\OFTDump \"NOSUCH\""), "Cannot find policy: NOSUCH"));
    c.ok("ntds\\UpdateSuspects");
    bool reloaded = false;
    for (int i = 0; i < 200 && !reloaded; ++i) {
        const std::string out = fakeOut();
        // The start already sent this code once, so fakeShows() would pass at once. First and last
        // position differ only when the code stands there at least twice, which proves a second
        // request.
        reloaded = out.find("0x8D072040") != out.rfind("0x8D072040");
        if (!reloaded) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(reloaded) << fakeOut();

    EXPECT_EQ(stop(SIGTERM), 0);
    EXPECT_TRUE(fakeShows("0x8D072018")) << fakeOut();
}

TEST_F(KrsvcNtds, WithoutTheDeviceTheStartFails) {
    settings("");
    // The fake is not started, and settings("") has dropped the default that switches the device
    // off, so the service needs a device it cannot open.
    EXPECT_NE(run({"-noservice"}), 0);
    EXPECT_TRUE(has(err(), "ended with code 0x90271926 (exit status 3): The journal writer's device is not available"))
        << krtest::readAll(root_ + "/stdout") << err();
}

TEST_F(KrsvcNtds, SwitchedOffOnlyTheDumpExists) {
    settings("[NT File Store]\nActivateFilter=0\n");
    // No fake runs here either, yet the start must succeed, because the setting keeps the device
    // unused.
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    Console c(port_);
    ASSERT_TRUE(c.open());
    const std::string help = c.ok("HELP ntds\\");
    EXPECT_TRUE(has(help, "OFTDump: Dump OFT tables")) << help;
    EXPECT_FALSE(has(help, "XMarkerSet")) << help;
    EXPECT_EQ(stop(SIGTERM), 0);
}

}  // namespace

// End to end: the test host starts the base library in a process of its
// own; a terminal on loopback logs on watch-only, lists the screens,
// attaches "Default Output" and reads what the host printed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/basehost.h"
#include "tests/support/oncrpc.h"
#include "tests/support/terminal.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using krtest::freshRoot;
using krtest::Host;
using krtest::screenNumber;
using krtest::texts;

TEST(ConsoleHost, WatchOnlyTerminalSeesTheHostsOutput) {
    std::string root = freshRoot();
    // A fixed port per process collides with other tests run beside this one.
    uint16_t port = krtest::loopbackFreePort();
    Host host(root, port);
    ASSERT_TRUE(host.ready());
    {
        krtest::TerminalClient t(port);
        ASSERT_TRUE(t.connected());
        t.logonWatchOnly();
        auto list = t.readFor(500);
        ASSERT_GE(list.size(), 4u);
        EXPECT_EQ(list[0], 2);  // SCREATE of "Default Output"
        t.attach(0);
        std::string shown = texts(t.readFor(500));
        EXPECT_NE(shown.find("krbasehost running under"), std::string::npos) << shown;
    }
    int status = host.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::filesystem::remove_all(root);
}

TEST(ConsoleHost, TerminalDrivesTheCommandShell) {
    std::string root = freshRoot();
    uint16_t port = krtest::loopbackFreePort();
    Host host(root, port, true);
    ASSERT_TRUE(host.ready());
    {
        krtest::TerminalClient t(port);
        ASSERT_TRUE(t.connected());
        // Any credentials pass from this machine while logon checking is off.
        t.logonUnchecked();
        int command = screenNumber(t.readFor(500), "Command");
        ASSERT_GE(command, 0);
        t.attach(command);
        std::string shown = texts(t.readFor(500));
        EXPECT_NE(shown.find("Command Processor version"), std::string::npos) << shown;

        t.type(command, "nosuchword\npi\\ThreadIdGet\n");
        std::string typed;
        for (int i = 0; i < 20 && typed.find("Unused return") == std::string::npos; ++i) typed += texts(t.readFor(200));
        EXPECT_NE(typed.find("**Unknown identifier \"nosuchword\"**"), std::string::npos) << typed;
        EXPECT_NE(typed.find("Unused return"), std::string::npos) << typed;

        // A dependent shell comes and goes with a screen of its own; the
        // main shell cannot EXIT.
        std::vector<uint8_t> after;
        auto collect = [&](const std::string& until) {
            for (int i = 0; i < 25; ++i) {
                auto more = t.readFor(200);
                after.insert(after.end(), more.begin(), more.end());
                if (texts(after).find(until) != std::string::npos) return;
            }
        };
        // A statement that runs reads type-ahead keys as interrupts: one
        // line at a time, each after the prompt is back.
        t.type(command, "SHELL Dep pi\\ThreadIdGet; EXIT\n");
        collect("Command (\\) >");
        t.type(command, "EXIT\n");
        collect("Can not EXIT from main shell");
        int dep = screenNumber(after, "Dep");
        EXPECT_GE(dep, 0);
        bool destroyed = false;
        for (size_t i = 0; i + 4 <= after.size() && i + 4 + after[i + 1] <= after.size(); i += 4 + after[i + 1])
            destroyed |= after[i] == 3 && after[i + 2] == dep;
        EXPECT_TRUE(destroyed);
        EXPECT_NE(texts(after).find("Can not EXIT from main shell"), std::string::npos) << texts(after);
    }
    int status = host.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::filesystem::remove_all(root);
}

}  // namespace

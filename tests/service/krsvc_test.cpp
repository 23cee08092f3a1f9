// krsvc end to end: the real program under a temporary root, driven by
// signals, a notify socket of the test's own and a terminal on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry/krregistry.h"
#include "tests/support/console.h"
#include "tests/support/svc.h"
#include "tests/support/terminal.h"

namespace {

namespace fs = std::filesystem;

// Lines of a text that end with `suffix`, the suffix taken off ("libbase
// deinit" is the library's line, not a row's).
std::vector<std::string> linesEnding(const std::string& text, const std::string& suffix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.size() > suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            line != "libbase deinit")
            out.push_back(line.substr(0, line.size() - suffix.size()));
    return out;
}

// Row names of the full table with a start-up routine, and with a shutdown
// routine, in table order.
const std::vector<std::string> kFullInit = {
    "im", "sf", "cs1", "dsdm", "wsConfig", "gsh", "ecsm", "ecam", "rm", "tmpm", "jm", "cm", "vm", "dc", "ms", "ms2", "pm",
    "pmdr", "tm", "rumm", "sm", "rg", "rc", "ps", "ti", "jspm", "ecjf", "ecjc", "jssm", "ti2", "pm2", "cs2", "ps2", "imreg"};
const std::vector<std::string> kFullDeinit = {
    "im", "sf", "cs1", "dsdm", "wsConfig", "gsh", "ecsm", "ecam", "rm", "tmpm", "jm", "cm", "vm", "dc", "ms", "pm", "pmdr",
    "tm", "rumm", "sm", "rg", "rc", "jssm1", "ps", "ti", "jspm", "ecjf", "ecjc", "jssm", "ti2", "cs2", "ps2", "imreg", "gsdm"};

std::vector<std::string> reversed(std::vector<std::string> v) { return {v.rbegin(), v.rend()}; }

using krtest::exitStatus;
using krtest::readAll;
using krtest::Svc;
using krtest::screenNumber;
using krtest::texts;

TEST_F(Svc, ForegroundStartsEveryRowAnswersTheConsoleAndStopsInReverse) {
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();

    // A watch-only terminal sees the start on "Default Output".
    {
        krtest::TerminalClient t(port_);
        ASSERT_TRUE(t.connected());
        t.logonWatchOnly();
        ASSERT_GE(t.readFor(500).size(), 4u);
        t.attach(0);
        std::string shown = texts(t.readFor(500));
        EXPECT_NE(shown.find("imreg Init"), std::string::npos) << shown;
        EXPECT_NE(shown.find("Initialization is complete."), std::string::npos) << shown;
    }

    EXPECT_EQ(exitStatus(stop(SIGTERM)), 0) << err();
    EXPECT_EQ(linesEnding(log(), " Init"), kFullInit);
    EXPECT_EQ(linesEnding(log(), " deinit"), reversed(kFullDeinit));
    EXPECT_NE(log().find("libbase deinit"), std::string::npos);
}

// A terminal on this machine (logon not checked in the foreground) types
// `line` on the command screen of a service just started; the service
// stops by itself, in order.
void typedLineStopsInOrder(Svc& svc, const char* line) {
    svc.start({"-noservice"});
    ASSERT_TRUE(svc.ready()) << svc.err();
    krtest::TerminalClient t(svc.port_);
    ASSERT_TRUE(t.connected());
    t.logonUnchecked();
    int command = screenNumber(t.readFor(500), "Command");
    ASSERT_GE(command, 0);
    t.attach(command);
    t.readFor(300);
    t.type(command, line);
    EXPECT_EQ(exitStatus(svc.stop(0)), 0) << svc.err();
    EXPECT_EQ(linesEnding(svc.log(), " deinit"), reversed(kFullDeinit));
}

TEST_F(Svc, ShutdownCommandStopsInOrder) { typedLineStopsInOrder(*this, "im\\Shutdown\n"); }

// The product runs in the evaluation set-up: disk use above the cache's
// high-water point (dc\highwater 0, the disk monitor's event code 3)
// stops the service, in order, instead of compacting the cache.
TEST_F(Svc, CacheHighWaterStopsTheServiceInTheEvaluationSetUp) { typedLineStopsInOrder(*this, "dc\\highwater 0\n"); }

// A command typed without its argument asks for it on the shared command
// screen. The question is the terminal's that typed the command: when that
// terminal goes without answering, the command fails, and the next
// terminal's lines are statements of their own.
TEST_F(Svc, AQuestionEndsWithTheTerminalThatTypedTheCommand) {
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    {
        krtest::TerminalClient t(port_);
        ASSERT_TRUE(t.connected());
        t.logonUnchecked();
        const int command = screenNumber(t.readFor(500), "Command");
        ASSERT_GE(command, 0);
        t.attach(command);
        t.readFor(300);
        t.type(command, "cs\\DumpSCList\n");
        std::vector<uint8_t> shown;
        for (int i = 0; i < 100 && texts(shown).find("listID (VALUE): ") == std::string::npos; ++i) {
            const std::vector<uint8_t> more = t.readFor(100);
            shown.insert(shown.end(), more.begin(), more.end());
        }
        ASSERT_NE(texts(shown).find("listID (VALUE): "), std::string::npos) << texts(shown);
    }
    krtest::Console next(port_);
    ASSERT_TRUE(next.open()) << "the question still waits for an answer";
    EXPECT_TRUE(krtest::has(next.ok("OUTPUT 6 * 7"), "= 42"));
    EXPECT_EQ(exitStatus(stop(SIGTERM)), 0) << err();
}

TEST_F(Svc, CtrlCStopsInOrder) {
    start({"/NOSERVICE"});
    ASSERT_TRUE(ready()) << err();
    EXPECT_EQ(exitStatus(stop(SIGINT)), 0) << err();
    EXPECT_EQ(linesEnding(log(), " deinit"), reversed(kFullDeinit));
}

// A failing row shuts down exactly the rows started before it, silently;
// a row without a start-up routine (jssm1) counts as started.
TEST_F(Svc, FailingRowShutsDownOnlyTheStartedRows) {
    const std::vector<std::string> rows = {
        "im", "sf", "cs1", "dsdm", "wsConfig", "gsh", "ecsm", "ecam", "rm", "tmpm", "jm", "cm",
        "vm", "dc", "ms", "ms2", "pm", "pmdr", "tm", "rumm", "sm", "rg", "rc", "jssm1",
        "ps", "ti", "jspm", "ecjf", "ecjc", "jssm", "ti2", "pm2", "cs2", "ps2", "imreg", "gsdm"};
    auto has = [](const std::vector<std::string>& v, const std::string& r) {
        return std::find(v.begin(), v.end(), r) != v.end();
    };
    for (const std::string failing : {"dsdm", "ps", "imreg"}) {
        std::vector<std::string> expected;
        size_t at = std::find(rows.begin(), rows.end(), failing) - rows.begin();
        for (size_t i = 0; i <= at; ++i)
            if (has(kFullInit, rows[i])) expected.push_back("init " + rows[i]);
        for (size_t i = at; i-- > 0;)
            if (has(kFullDeinit, rows[i])) expected.push_back("deinit " + rows[i]);

        std::string trace = root_ + "/trace-" + failing;
        int status = run({"-noservice"}, {"KR_SVC_FAIL_ROW=" + failing, "KR_SVC_ROW_TRACE=" + trace});
        EXPECT_EQ(exitStatus(status), 3) << failing;
        EXPECT_NE(err().find("0x902C2009"), std::string::npos) << err();
        EXPECT_NE(readAll(root_ + "/log/EventLog.log").find("The service could not start"), std::string::npos);
        // Without a terminal nobody is asked to type <RET>.
        EXPECT_NE(readAll(root_ + "/stdout").find("Initialization failed.\n"), std::string::npos);
        EXPECT_EQ(readAll(root_ + "/stdout").find("Type <RET>"), std::string::npos);
        EXPECT_NE(log().find("Initialization failed; "), std::string::npos) << log();
        EXPECT_EQ(linesEnding(log(), " deinit"), std::vector<std::string>{}) << failing;
        std::vector<std::string> lines;
        std::istringstream in(readAll(trace));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        EXPECT_EQ(lines, expected) << failing;
    }
}

TEST_F(Svc, RunModeBitZeroStartsTheRecoveryTable) {
    ASSERT_EQ(kr::reg::Hive(root_ + "/registry")
                  .setValue(u"Software\\Korrind Systems\\Quillbank\\2.0", u"RunMode", kr::reg::Value::dword(3), true),
              kr::reg::Status::Ok);
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    EXPECT_EQ(exitStatus(stop(SIGTERM)), 0);
    EXPECT_EQ(linesEnding(log(), " Init"), (std::vector<std::string>{"im", "sf", "cs1", "ms", "pmdr", "ti", "cs2"}));
    EXPECT_EQ(linesEnding(log(), " deinit"),
              (std::vector<std::string>{"cs2", "ti2", "ti", "pmdr", "ms", "cs1", "sf", "im"}));
}

TEST_F(Svc, NotifySocketHearsReadyAndStopping) {
    std::string path = root_ + "/notify";
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    start({}, {"NOTIFY_SOCKET=" + path});
    auto hear = [&](const std::string& what) {
        std::string all;
        pollfd p{sock, POLLIN, 0};
        for (int i = 0; i < 100 && all.find(what) == std::string::npos; ++i) {
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            ssize_t n = recv(sock, buf, sizeof buf, 0);
            if (n > 0) all.append(buf, static_cast<size_t>(n));
        }
        return all;
    };
    std::string before = hear("READY=1");
    EXPECT_NE(before.find("EXTEND_TIMEOUT_USEC=30000000"), std::string::npos) << before;
    EXPECT_NE(before.find("READY=1"), std::string::npos) << before << err();
    kill(pid_, SIGTERM);
    EXPECT_NE(hear("STOPPING=1").find("STOPPING=1"), std::string::npos);
    EXPECT_EQ(exitStatus(stop(0)), 0) << err();
    EXPECT_EQ(linesEnding(log(), " deinit"), reversed(kFullDeinit));
    close(sock);

    // Without a notify socket the program is not a service.
    EXPECT_EQ(exitStatus(run({})), 2);
    EXPECT_NE(err().find("NOTIFY_SOCKET"), std::string::npos);
}

TEST_F(Svc, InstallAndRemoveTheUnit) {
    std::vector<std::string> env = {"KR_UNIT_DIR=" + root_, "KR_SYSTEMD_RUN_DIR=" + root_ + "/no-systemd"};
    std::string unit = root_ + "/Quillbank.service";
    for (auto args : {std::vector<std::string>{"-INSTALL"}, std::vector<std::string>{"/install", "/noauto"}}) {
        ASSERT_EQ(exitStatus(run(args, env)), 0) << err();
        std::string text = readAll(unit);
        EXPECT_NE(text.find("Type=notify"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("ExecStart=\"") + KR_SVC + "\""), std::string::npos) << text;
        EXPECT_NE(text.find("KR_ROOT=" + root_), std::string::npos) << text;
        EXPECT_EQ(err().find("systemctl"), std::string::npos) << err();
    }
    EXPECT_EQ(exitStatus(run({"/remove", "/all"}, env)), 0) << err();
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_EQ(exitStatus(run({"-remove"}, env)), 2);
    EXPECT_NE(err().find("exit status 2"), std::string::npos) << err();
}

// The console port taken by another program: the service runs on without
// a console and says so where an administrator looks, naming the port.
TEST_F(Svc, ATakenConsolePortIsNamedInTheEventLogAndTheServiceRunsOn) {
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port_);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    ASSERT_EQ(listen(holder, 1), 0);
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    EXPECT_NE(readAll(root_ + "/stdout").find("Unable to start up pici listen; program continuing"), std::string::npos);
    const std::string events = readAll(root_ + "/log/EventLog.log");
    EXPECT_NE(events.find("\t0x90000836\tThe listening socket cannot be set up on port " + std::to_string(port_) +
                          ": Address already in use"),
              std::string::npos)
        << events;
    EXPECT_EQ(exitStatus(stop(SIGTERM)), 0) << err();
    close(holder);
}

// A root that cannot be a folder ends the program with its reason and an
// exit status, not an abort.
TEST_F(Svc, ARootThatIsNotAFolderEndsWithAClearMessage) {
    const std::string file = root_ + "/plain";
    std::ofstream(file) << "not a folder\n";
    for (const std::string& root : {file, file + "/below"}) {
        SCOPED_TRACE(root);
        EXPECT_EQ(exitStatus(run({"-noservice"}, {"KR_ROOT=" + root})), 2) << err();
        EXPECT_NE(err().find("the root folder " + root + " (KR_ROOT) cannot be used: Not a directory"),
                  std::string::npos)
            << err();
        EXPECT_EQ(err().find("terminate called"), std::string::npos) << err();
    }
}

// A restored copy of a key waiting for the start that is not a valid
// export: the key stays as it was, the replacement is dropped, and the
// refusal names the key in the event log.
TEST_F(Svc, ADamagedKeyReplacementIsRefusedAtStartWithTheKeysName) {
    const kr::reg::Hive machine(root_ + "/registry");
    ASSERT_EQ(machine.setValue(u"SYSTEM\\Sub", u"V", kr::reg::Value::sz(u"kept"), true), kr::reg::Status::Ok);
    const std::string bad = root_ + "/SYSTEMab12cd";
    std::ofstream(bad) << "KRREG 1\n[]\nnot a value\n";
    ASSERT_EQ(machine.pendingAdd({u"SYSTEM", bad, root_ + "/SYSTEMold"}), kr::reg::Status::Ok);
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    EXPECT_EQ(exitStatus(stop(SIGTERM)), 0) << err();

    kr::reg::Value v;
    EXPECT_EQ(machine.getValue(u"SYSTEM\\Sub", u"V", v), kr::reg::Status::Ok);
    EXPECT_EQ(v.text, u"kept");
    std::vector<kr::reg::Hive::Pending> left;
    EXPECT_EQ(machine.pendingList(left), kr::reg::Status::Ok);
    EXPECT_TRUE(left.empty());
    const std::string events = readAll(root_ + "/log/EventLog.log");
    size_t said = 0;
    for (size_t at = events.find("0x90352D04"); at != std::string::npos; at = events.find("0x90352D04", at + 1)) ++said;
    EXPECT_EQ(said, 1u) << events;
    EXPECT_NE(events.find("\t0x90352D04\tThe registry key SYSTEM cannot be replaced by the restored copy (" + bad + ")"),
              std::string::npos)
        << events;
}

TEST_F(Svc, OtherArgumentsPrintTheUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {"/noauto"}, {"/all"}, {"/install", "/remove"}, {"install"}, {"/noservice", "/all"}, {"-bogus"}};
    for (const auto& args : cases) {
        EXPECT_EQ(exitStatus(run(args)), 1) << args[0];
        EXPECT_NE(err().find("Usage:"), std::string::npos);
        EXPECT_NE(err().find("\t/noservice\n"), std::string::npos);
    }
}

}  // namespace

// One service per root: a second krsvc on the same root stops at once and
// names the first one's pid; the lock goes with the first one's end.
TEST_F(Svc, ASecondServiceOnTheRootStopsNamingTheFirst) {
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    const pid_t first = pid_;
    EXPECT_EQ(readAll(root_ + "/run/krsvc.pid"), std::to_string(first) + "\n");

    krtest::SvcProcess second;
    second.root_ = root_;
    EXPECT_EQ(exitStatus(second.run({"-noservice"})), 2);
    const std::string said = readAll(root_ + "/stderr");
    EXPECT_NE(said.find("the service already runs on this root (pid " + std::to_string(first) + ")"),
              std::string::npos)
        << said;
    second.root_.clear();  // the first one's root: not the second's to remove

    EXPECT_EQ(exitStatus(stop(SIGKILL)), -1000 - SIGKILL);
    start({"-noservice"});
    EXPECT_TRUE(ready()) << "a killed service leaves no lock behind: " << err();
    EXPECT_EQ(exitStatus(stop(SIGTERM)), 0) << err();
}

// The service's ONC RPC program in a test host with its own rpcbind:
// registration and its removal, a stale registration replaced, a start
// without rpcbind, answers to raw calls, and the protocol table command.
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/oncrpc.h"
#include "tests/support/svc.h"
#include "tests/support/terminal.h"
#include "tests/support/testhost.h"

namespace {

using krtest::exitStatus;
using krtest::texts;

// Brings up a host "kra", runs the service in it and checks it from two sides: the text that
// commands such as rpcinfo print inside the host, and sockets and console terminals opened in the
// host but used from the test body. hostUp has to come before start, since it sets the launcher,
// and a host that cannot be brought up skips the test. How the service ends, by SIGTERM, by
// SIGKILL or by a failed start, is part of what the tests check.
class CsHost : public krtest::Svc {
protected:
    bool usesMachineRpcbind() const override { return false; }

    // A host "kra" (with or without rpcbind) that runs the service.
    bool hostUp(bool rpcbind = true) {
        // An empty text means success. The reason for a failure is kept for the test body, because
        // GTEST_SKIP returns only from the function it stands in and a helper cannot skip on its
        // caller's behalf.
        const std::string why = hosts_.up({"kra"}, rpcbind);
        if (!why.empty()) {
            skipped_ = why;
            return false;
        }
        launcher_ = hosts_.launcher("kra");
        return true;
    }
    std::string inKra(const std::string& command) { return hosts_.exec("kra", command).out; }
    // True while rpcbind lists the program number at all, whatever the version or transport.
    bool registered() { return inKra("rpcinfo -p").find("300488") != std::string::npos; }

    // A terminal on the service's console, made inside the host.
    std::unique_ptr<krtest::TerminalClient> terminal() {
        std::unique_ptr<krtest::TerminalClient> t;
        // The client is returned even when it has no connection, so callers check connected().
        hosts_.inHost("kra", [&] { t = std::make_unique<krtest::TerminalClient>(port_); });
        return t;
    }

    krtest::TestHosts hosts_;
    std::string skipped_;
};

TEST_F(CsHost, RegistersServesAndUnregisters) {
    if (!hostUp()) GTEST_SKIP() << skipped_;
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();

    const std::string map = inKra("rpcinfo -p");
    EXPECT_NE(map.find("300488    2   udp"), std::string::npos) << map;
    EXPECT_NE(map.find("300488    2   tcp"), std::string::npos) << map;
    for (const char* transport : {"tcp", "udp"}) {
        // rpcinfo -T calls the null procedure over the transport, so this shows the service
        // answering, where the listing above shows only rpcbind's entries.
        const std::string answer = inKra(std::string("rpcinfo -T ") + transport + " 127.0.0.1 300488 2");
        EXPECT_NE(answer.find("program 300488 version 2 ready and waiting"), std::string::npos) << answer;
    }

    // Raw calls from inside the host.
    const uint16_t tcpPort = static_cast<uint16_t>(std::stoi(inKra("rpcinfo -p | awk '$1==300488 && $3==\"tcp\" {print $4}'")));
    int fd = -1;
    hosts_.inHost("kra", [&] { fd = krtest::oncConnect(tcpPort); });
    ASSERT_GE(fd, 0);
    auto null = krtest::oncCallTcp(fd, 1, 300488, 2, 0);
    ASSERT_TRUE(null);
    EXPECT_EQ(null->acceptStat, 0u);
    EXPECT_TRUE(null->results.empty());
    // Numbers with no procedure behind them must get accept status 3 (PROC_UNAVAIL) on the same
    // connection, which stays open for the next call. Each number doubles as the transaction id.
    for (uint32_t n : {1u, 1999u, 2018u, 2028u, 2054u, 2058u, 2067u, 2141u}) {
        auto r = krtest::oncCallTcp(fd, n, 300488, 2, n);
        ASSERT_TRUE(r) << n;
        EXPECT_EQ(r->acceptStat, 3u) << n;
    }
    ::close(fd);

    // The protocol table, typed at the console.
    auto t = terminal();
    ASSERT_TRUE(t && t->connected());
    t->logonUnchecked();
    const int command = krtest::screenNumber(t->readFor(500), "Command");
    ASSERT_GE(command, 0);
    t->attach(command);
    t->readFor(300);
    t->type(command, "cs\\ProtocolVersionsDump\n");
    const std::string shown = texts(t->readFor(1000));
    EXPECT_NE(shown.find("1 UI - (1, 2)"), std::string::npos) << shown;
    EXPECT_NE(shown.find("13 JOB - (2, 3)"), std::string::npos) << shown;
    EXPECT_NE(shown.find("16 MARKER - (0, 0)"), std::string::npos) << shown;
    t.reset();

    EXPECT_EQ(exitStatus(stop(SIGTERM)), 0) << err();
    // A stop by SIGTERM takes the entries out of rpcbind, which keeps running in the host.
    EXPECT_FALSE(registered());
}

// Calls of the program that a session layer would never send: decoding
// decides before any module entry runs, and the service goes on.
TEST_F(CsHost, RawCallsAreCheckedBeforeAnyEntry) {
    if (!hostUp()) GTEST_SKIP() << skipped_;
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    const uint16_t tcpPort = static_cast<uint16_t>(std::stoi(inKra("rpcinfo -p | awk '$1==300488 && $3==\"tcp\" {print $4}'")));
    int fd = -1;
    hosts_.inHost("kra", [&] { fd = krtest::oncConnect(tcpPort); });
    ASSERT_GE(fd, 0);
    // A call's start: the flag, then a present handle record of no session.
    auto call = [](uint32_t flag) { return krtest::XdrBytes().u32(flag).u32(1).units(22); };
    const std::u16string name127(127, u'n');
    struct Case {
        const char* what;
        uint32_t procedure;
        std::vector<uint8_t> args;
        uint32_t acceptStat;
        size_t errorAt;  // where the reply's errorCode stands (accepted calls)
    };
    // Status 4 (GARBAGE_ARGS) means decoding refused the arguments; status 0 means they decoded
    // and the error stands in the results. Procedure 2069 returns a 4-byte value first, which
    // moves its errorCode from 48 to 52. The text cases stand on both sides of the limit: 127
    // characters decode, 128 do not. The large counts are ones where 32-bit sizes wrap: 2^30
    // elements of 4 bytes make 2^32, which is 0, and 2^32-1 rounded up to a multiple of 4 is 0
    // too.
    const Case cases[] = {
        {"flag 1", 2030, call(1).u32(1).u32(1).units(4).b, 4, 0},
        {"no session", 2030, call(0).u32(1).u32(1).units(4).b, 0, 48},
        {"task type 3", 2030, call(0).u32(1).u32(3).units(4).b, 4, 0},
        {"a return value first", 2069, call(0).b, 0, 52},
        {"127 characters", 2065, call(0).text(name127).b, 0, 48},
        {"128 characters", 2065, call(0).text(name127 + u"n").b, 4, 0},
        {"2^30 elements announced", 2052, call(0).u32(0x40000000).u32(0x40000000).b, 4, 0},
        {"a maximum of 2^32-1 bytes", 2114, call(0).u32(0).u32(0xFFFFFFFF).b, 4, 0},
    };
    uint32_t xid = 100;
    for (const Case& c : cases) {
        auto r = krtest::oncCallTcp(fd, ++xid, 300488, 2, c.procedure, c.args);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->acceptStat, c.acceptStat) << c.what;
        // Only a call with status 0 carries results, so there is no error code to read after a
        // refused one.
        if (c.acceptStat == 0) {
            EXPECT_EQ(krtest::xdrU32At(r->results, c.errorAt), 0x90200E23u) << c.what;
        }
        if (c.procedure == 2069) {
            EXPECT_EQ(krtest::xdrU32At(r->results, 0), 0u) << c.what;
        }
    }
    // The same connection must still answer after the refused calls.
    auto null = krtest::oncCallTcp(fd, ++xid, 300488, 2, 0);
    ASSERT_TRUE(null);
    EXPECT_EQ(null->acceptStat, 0u);
    ::close(fd);
    EXPECT_EQ(exitStatus(stop(SIGTERM)), 0) << err();
}

TEST_F(CsHost, AStaleRegistrationIsReplaced) {
    if (!hostUp()) GTEST_SKIP() << skipped_;
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    // SIGKILL cannot be caught, so the service has no chance to unregister and rpcbind keeps the
    // old entries.
    stop(SIGKILL);
    const std::string stale = inKra("rpcinfo -p | grep 300488");
    EXPECT_NE(stale.find("300488"), std::string::npos);

    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    const std::string fresh = inKra("rpcinfo -p | grep 300488");
    // The listing includes the ports, so new entries read differently from the stale ones. An
    // empty listing would differ as well, which is why the call below has to reach the new
    // service.
    EXPECT_NE(fresh, stale);
    const std::string answer = inKra("rpcinfo -T tcp 127.0.0.1 300488 2");
    EXPECT_NE(answer.find("ready and waiting"), std::string::npos) << answer;
    EXPECT_EQ(exitStatus(stop(SIGTERM)), 0) << err();
}

TEST_F(CsHost, WithoutRpcbindTheStartFails) {
    if (!hostUp(false)) GTEST_SKIP() << skipped_;
    const std::string trace = root_ + "/rows";
    start({"-noservice"}, {"KR_SVC_ROW_TRACE=" + trace});
    // Watch "Communications Service" from the start.
    std::unique_ptr<krtest::TerminalClient> t;
    // ready() is not used, as this start is meant to fail. The console is tried up to 100 times,
    // 50 ms apart, until it accepts a connection.
    for (int i = 0; i < 100 && !(t && t->connected()); ++i) {
        t = terminal();
        if (!t->connected()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(t && t->connected());
    t->logonWatchOnly();
    std::string shown;
    int screen = -1;
    for (int i = 0; i < 40 && screen < 0; ++i) screen = krtest::screenNumber(t->readFor(100), "Communications Service");
    ASSERT_GE(screen, 0);
    t->attach(screen);
    // The text is gathered over several reads, so a message split between two of them is still
    // found.
    for (int i = 0; i < 40 && shown.find("port mapper") == std::string::npos; ++i) shown += texts(t->readFor(500));
    EXPECT_NE(shown.find("csInit2: Unable to communicate with the port mapper"), std::string::npos) << shown;

    // No terminating signal is passed: the non-zero exit status has to come from the failed start
    // itself.
    const int status = stop(0);
    EXPECT_NE(exitStatus(status), 0);
    EXPECT_NE(err().find("0x90200E0B"), std::string::npos) << err();
    EXPECT_NE(krtest::readAll(root_ + "/log/EventLog.log").find("0x90200E0B"), std::string::npos);
    // The rows started before cs2 were shut down, in reverse.
    const std::string rows = krtest::readAll(trace);
    // Searching for adjacent lines fixes the order too: nothing may stand between the cs2 line and
    // ti2's shutdown, nor between those of cs1, sf and im.
    EXPECT_NE(rows.find("init cs2\ndeinit ti2\n"), std::string::npos) << rows;
    EXPECT_NE(rows.find("deinit cs1\ndeinit sf\ndeinit im\n"), std::string::npos) << rows;
}

}  // namespace

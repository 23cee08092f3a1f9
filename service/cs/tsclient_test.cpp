// The client layer against the server registered with this machine's
// rpcbind: transports by number, calls, time-outs, releases and failures.
#include "service/cs/tsclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "service/cs/cs.h"
#include "service/cs/tsdispatch.h"
#include "service/cs/tsserver.h"
#include "tests/support/krbase_env.h"
#include "tests/support/shell.h"

namespace {

// A procedure that answers after `ms` milliseconds with a text of `n` units.
struct SlowArgs {
    uint32_t flag;
    uint32_t ms;
    uint32_t n;
};
struct SlowResult {
    char16_t* text;
};
bool_t slowArgs(XDR* x, void* p, uint32_t) {
    auto* a = static_cast<SlowArgs*>(p);
    return tsxdrU32(x, &a->flag) && tsxdrU32(x, &a->ms) && tsxdrU32(x, &a->n);
}
bool_t slowResult(XDR* x, void* p, uint32_t) { return tsxdrWStr(x, &static_cast<SlowResult*>(p)->text, 0); }
void* slow(void* args, void* result, SVCXPRT*) {
    auto* a = static_cast<SlowArgs*>(args);
    std::this_thread::sleep_for(std::chrono::milliseconds(a->ms));
    auto* r = static_cast<SlowResult*>(result);
    r->text = static_cast<char16_t*>(tsCallMemAlloc((a->n + 1) * sizeof(char16_t)));
    for (uint32_t i = 0; i < a->n; ++i) r->text[i] = u'a' + (i % 26);
    return result;
}
const tsProcedure kTable[] = {{2001, slowArgs, sizeof(SlowArgs), slowResult, sizeof(SlowResult), slow}};

// A listening socket on a free loopback port that serves no RPC: the far
// end of a partner the test controls. -1 if it cannot be had.
int loopbackListener(uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        ::close(listener);
        return -1;
    }
    port = ntohs(a.sin_port);
    return listener;
}

class TsClient : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = krtest::machineRpcbindEnsure();
        if (!why.empty()) GTEST_SKIP() << why;
        base_ = std::make_unique<krtest::BaseLibrary>();
        tsDispatchTableSet(kTable, 1);
        tsServerOptions options;
        options.loopbackOnly = true;
        ASSERT_TRUE(tsServerStart(options));
    }
    void TearDown() override {
        if (!base_) return;
        tsServerInterrupt();
        tsServerFinish(5000);
        tsDispatchTableSet(nullptr, 0);
    }
    int call(tsTransport t, uint32_t ms, uint32_t n, std::u16string* text = nullptr) {
        SlowArgs a{0, ms, n};
        SlowResult r{};
        const int status = tsCall(t, 2001, slowArgs, &a, slowResult, &r);
        if (status == 0 && text) *text = r.text;
        if (status == 0) ts_free_results(t, slowResult, &r);
        EXPECT_EQ(r.text, nullptr);
        return status;
    }
    std::unique_ptr<krtest::BaseLibrary> base_;
};

TEST_F(TsClient, TransportsByNumber) {
    const tsTransport a = ts_open_transport("127.0.0.1", 0, 0);
    ASSERT_NE(a, 0u);
    const tsTransport b = ts_open_transport("localhost", TS_PROGRAM, TS_SERVER_VERSION);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    std::u16string text;
    EXPECT_EQ(call(a, 0, 3, &text), 0);
    EXPECT_EQ(text, u"abc");
    EXPECT_EQ(call(b, 0, 30000, &text), 0);
    EXPECT_EQ(text.size(), 30000u);

    // The default transport is the one opened last.
    ts_set_timeout(0, 1, 0);
    EXPECT_EQ(tsCallTimeoutGet().tv_sec, 1);
    EXPECT_EQ(call(b, 2500, 1), tsStatusTimedOut);
    EXPECT_EQ(call(a, 0, 1), 0);  // the other one keeps its own time-out

    ts_close_transport(0);  // b
    EXPECT_EQ(call(b, 0, 1), tsStatusFailed);
    ts_close_transport(a);
    EXPECT_EQ(call(a, 0, 1), tsStatusFailed);
    EXPECT_EQ(tsCall(0, 0, nullptr, nullptr, nullptr, nullptr), tsStatusFailed);
    ts_close_transport(a);  // twice is harmless
}

TEST_F(TsClient, AnUnknownServerGivesNoTransport) {
    krtest::ScreenCapture screen;
    EXPECT_EQ(ts_open_transport("127.0.0.1", TS_PROGRAM + 1, 1, 2), 0u);
    EXPECT_NE(screen.text().find("RPC error: TS:"), std::string::npos) << screen.text();
}

// A partner that died leaves the transport's connection closed at the far
// end; a call on it then writes to a reset connection, which fails the
// call and must not end the process (the write raises SIGPIPE).
TEST_F(TsClient, CallsToAPartnerThatWentAwayFailAndTheProcessGoesOn) {
    uint16_t port = 0;
    const int listener = loopbackListener(port);
    ASSERT_GE(listener, 0);
    const tsTransport t = tsOpenTransportAt("127.0.0.1", port, 0, 0);
    ASSERT_NE(t, 0u);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(accepted);
    ::close(listener);
    ts_set_timeout(t, 5, 0);
    for (int i = 0; i < 3; ++i) EXPECT_NE(call(t, 0, 1), 0) << i;
    ts_close_transport(t);
}

// A partner known lost: the call that waits for its answer ends when the
// transport is aborted, not when its time-out runs out.
TEST_F(TsClient, AnAbortEndsTheCallThatWaitsForAnAnswer) {
    uint16_t port = 0;
    const int listener = loopbackListener(port);
    ASSERT_GE(listener, 0);
    const tsTransport t = tsOpenTransportAt("127.0.0.1", port, 0, 0);
    ASSERT_NE(t, 0u);
    const int silent = ::accept(listener, nullptr, nullptr);  // reads nothing, answers nothing
    ASSERT_GE(silent, 0);
    ts_set_timeout(t, 60, 0);
    int status = 0;
    std::thread caller([&] { status = call(t, 0, 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tsTransportAbort(t);
    caller.join();
    EXPECT_TRUE(status == tsStatusCantRecv || status == tsStatusCantSend) << status;
    EXPECT_NE(call(t, 0, 1), 0);
    ts_close_transport(t);
    tsTransportAbort(t);  // no longer in the table: nothing happens
    ::close(silent);
    ::close(listener);
}

}  // namespace

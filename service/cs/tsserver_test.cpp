// The ONC RPC server on its own transports, unregistered, on loopback:
// dispatch answers, concurrent requests, and clients that misbehave.
#include "service/cs/tsserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "service/cs/tsdispatch.h"
#include "tests/support/krbase_env.h"
#include "tests/support/oncrpc.h"

namespace {

using krtest::XdrBytes;

// A test procedure: flag (must be 0) and a number of callers to wait for.
struct MeetArgs {
    uint32_t flag;
    uint32_t participants;
};
struct MeetResult {
    uint32_t met;
};
bool_t meetArgs(XDR* x, void* p, uint32_t) {
    auto* a = static_cast<MeetArgs*>(p);
    if (!xdr_uint32_t(x, &a->flag) || (x->x_op == XDR_DECODE && a->flag != 0)) return FALSE;
    return xdr_uint32_t(x, &a->participants);
}
bool_t meetResult(XDR* x, void* p, uint32_t) { return xdr_uint32_t(x, &static_cast<MeetResult*>(p)->met); }

std::mutex gMeetLock;
std::condition_variable gMeetChanged;
uint32_t gArrived = 0;
std::atomic<int> gServerCalls{0};

// Answers 1 once `participants` callers are inside at the same time (so
// the calls can only all succeed when they run concurrently), 0 after 10 s.
void* meet(void* args, void* result, SVCXPRT*) {
    ++gServerCalls;
    const uint32_t wanted = static_cast<MeetArgs*>(args)->participants;
    std::unique_lock<std::mutex> lock(gMeetLock);
    ++gArrived;
    gMeetChanged.notify_all();
    const bool met = gMeetChanged.wait_for(lock, std::chrono::seconds(10), [&] { return gArrived >= wanted; });
    static_cast<MeetResult*>(result)->met = met ? 1 : 0;
    return result;
}

const tsProcedure kTable[] = {{2001, meetArgs, sizeof(MeetArgs), meetResult, sizeof(MeetResult), meet}};

class TsServer : public ::testing::Test {
protected:
    // One start of the base library for the suite: the server is started
    // and stopped per test.
    static void SetUpTestSuite() { base_ = new krtest::BaseLibrary(); }
    static void TearDownTestSuite() {
        delete base_;
        base_ = nullptr;
    }
    void SetUp() override {
        tsDispatchTableSet(kTable, 1);
        tsServerOptions options;
        options.registerWithPortmapper = false;
        options.loopbackOnly = true;
        ASSERT_TRUE(tsServerStart(options));
        port_ = tsServerTcpPort();
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        tsServerInterrupt();
        tsServerFinish(5000);
        tsDispatchTableSet(nullptr, 0);
    }
    static krtest::BaseLibrary* base_;
    uint16_t port_ = 0;
};

krtest::BaseLibrary* TsServer::base_ = nullptr;

TEST_F(TsServer, AnswersByProcedureNumber) {
    const int fd = krtest::oncConnect(port_);
    ASSERT_GE(fd, 0);
    auto null = krtest::oncCallTcp(fd, 1, TS_PROGRAM, TS_SERVER_VERSION, 0);
    ASSERT_TRUE(null);
    EXPECT_EQ(null->xid, 1u);
    EXPECT_EQ(null->acceptStat, 0u);
    EXPECT_TRUE(null->results.empty());
    // Numbers outside the program, its gaps, and valid numbers the table
    // does not serve are all PROC_UNAVAIL.
    for (uint32_t n : {1u, 1999u, 2018u, 2028u, 2054u, 2055u, 2056u, 2057u, 2058u, 2067u, 2141u, 2002u}) {
        auto r = krtest::oncCallTcp(fd, n, TS_PROGRAM, TS_SERVER_VERSION, n);
        ASSERT_TRUE(r) << n;
        EXPECT_EQ(r->acceptStat, 3u) << n;
    }
    auto otherProgram = krtest::oncCallTcp(fd, 2, TS_PROGRAM + 1, TS_SERVER_VERSION, 0);
    ASSERT_TRUE(otherProgram);
    EXPECT_EQ(otherProgram->acceptStat, 1u);
    auto otherVersion = krtest::oncCallTcp(fd, 3, TS_PROGRAM, 3, 0);
    ASSERT_TRUE(otherVersion);
    EXPECT_EQ(otherVersion->acceptStat, 2u);
    // A flag that is not 0 does not decode, and the procedure does not run.
    const int before = gServerCalls;
    auto garbage = krtest::oncCallTcp(fd, 4, TS_PROGRAM, TS_SERVER_VERSION, 2001, XdrBytes().u32(1).u32(1).b);
    ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->acceptStat, 4u);
    EXPECT_EQ(gServerCalls, before);
    ::close(fd);

    auto udp = krtest::oncCallUdp(tsServerUdpPort(), 9, TS_PROGRAM, TS_SERVER_VERSION, 0);
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->xid, 9u);
    EXPECT_EQ(udp->acceptStat, 0u);
    auto udpGap = krtest::oncCallUdp(tsServerUdpPort(), 10, TS_PROGRAM, TS_SERVER_VERSION, 2018);
    ASSERT_TRUE(udpGap);
    EXPECT_EQ(udpGap->acceptStat, 3u);
}

TEST_F(TsServer, PipelinedRecordsAreAnsweredInOrder) {
    const int fd = krtest::oncConnect(port_);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> both;
    for (uint32_t xid : {21u, 22u}) {
        const auto m = krtest::oncCallMessage(xid, TS_PROGRAM, TS_SERVER_VERSION, 0);
        const uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(m.size()));
        both.insert(both.end(), reinterpret_cast<const uint8_t*>(&mark), reinterpret_cast<const uint8_t*>(&mark) + 4);
        both.insert(both.end(), m.begin(), m.end());
    }
    ASSERT_TRUE(krtest::oncSendAll(fd, both.data(), both.size()));
    for (uint32_t xid : {21u, 22u}) {
        auto record = krtest::oncRecvRecord(fd);
        ASSERT_TRUE(record);
        EXPECT_EQ(krtest::oncReplyParse(*record)->xid, xid);
    }
    ::close(fd);
}

// 64 callers meet inside the server at once while one client stalls half
// way through a record; one announcing a 2 GiB fragment is dropped; the
// server answers afterwards as before.
TEST_F(TsServer, ServesCallersConcurrentlyWhatever) {
    gArrived = 0;
    const int stalled = krtest::oncConnect(port_);
    ASSERT_GE(stalled, 0);
    const auto half = krtest::oncCallMessage(77, TS_PROGRAM, TS_SERVER_VERSION, 0);
    const uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(half.size()));
    ASSERT_TRUE(krtest::oncSendAll(stalled, &mark, 4));
    ASSERT_TRUE(krtest::oncSendAll(stalled, half.data(), half.size() / 2));

    constexpr uint32_t kCallers = 64;
    std::vector<std::thread> callers;
    std::atomic<uint32_t> met{0};
    for (uint32_t i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            const int fd = krtest::oncConnect(port_);
            if (fd < 0) return;
            auto r = krtest::oncCallTcp(fd, 100 + i, TS_PROGRAM, TS_SERVER_VERSION, 2001,
                                        XdrBytes().u32(0).u32(kCallers).b, 20000);
            if (r && r->acceptStat == 0 && krtest::xdrU32At(r->results, 0) == 1) ++met;
            ::close(fd);
        });
    }
    const int huge = krtest::oncConnect(port_);
    ASSERT_GE(huge, 0);
    const uint32_t hugeMark = htonl(0x7FFFFFFFu);
    ASSERT_TRUE(krtest::oncSendAll(huge, &hugeMark, 4));
    EXPECT_TRUE(krtest::oncClosedByPeer(huge, 10000));
    ::close(huge);
    for (auto& t : callers) t.join();
    EXPECT_EQ(met.load(), kCallers);

    // The stalled client finishes its record and is answered.
    ASSERT_TRUE(krtest::oncSendAll(stalled, half.data() + half.size() / 2, half.size() - half.size() / 2));
    auto late = krtest::oncRecvRecord(stalled);
    ASSERT_TRUE(late);
    EXPECT_EQ(krtest::oncReplyParse(*late)->xid, 77u);
    ::close(stalled);
}

// Records over the cap close the connection, also when they come in many
// fragments; garbage that is no call does too.
TEST_F(TsServer, RecordsOverTheCapAndGarbageCloseTheConnection) {
    const int fd = krtest::oncConnect(port_);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> piece(1u << 20, 0);
    const uint32_t fragmentMark = htonl(static_cast<uint32_t>(piece.size()));  // not the last fragment
    bool closed = false;
    for (int i = 0; i < 6 && !closed; ++i)
        closed = !krtest::oncSendAll(fd, &fragmentMark, 4) || !krtest::oncSendAll(fd, piece.data(), piece.size());
    EXPECT_TRUE(closed || krtest::oncClosedByPeer(fd, 10000));
    ::close(fd);

    const int junk = krtest::oncConnect(port_);
    ASSERT_TRUE(krtest::oncSendRecord(junk, {1, 2, 3}));
    EXPECT_TRUE(krtest::oncClosedByPeer(junk, 10000));
    ::close(junk);

    const int fresh = krtest::oncConnect(port_);
    auto r = krtest::oncCallTcp(fresh, 5, TS_PROGRAM, TS_SERVER_VERSION, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->acceptStat, 0u);
    ::close(fresh);
}

}  // namespace

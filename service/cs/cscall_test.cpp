// Outgoing calls against a partner that takes connections and never
// answers, registered with this machine's rpcbind: retries on new
// connections, the classes that never resend, and the failures that need
// no network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include "service/cs/csprocs_samples.h"
#include "tests/support/krbase_env.h"
#include "tests/support/shell.h"

namespace {

// Takes connections, reads calls, answers none. Remembers, per procedure,
// the connections its calls came on.
class SilentPartner {
public:
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
    // thread starts last, when the socket is already listening.
    SilentPartner() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 16);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~SilentPartner() { stop(); }
    void stop() {
        // The thread is joined before anything is closed, because it uses connections_ and listen_
        // without a lock. A second call does nothing more, which the destructor relies on after a
        // test has stopped the partner itself.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& c : connections_) ::close(c.fd);
        connections_.clear();
        if (listen_ >= 0) ::close(listen_);
        listen_ = -1;
    }
    uint16_t port() const { return port_; }
    // The connections (by order of arrival) that calls of `procedure` came on.
    std::vector<int> callsOf(uint32_t procedure) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A procedure that was never called yields an empty list, as operator[] creates the entry.
        return calls_[procedure];
    }

private:
    struct Conn {
        int fd;
        int number;
        std::vector<uint8_t> bytes;
    };
    void run() {
        while (!stop_) {
            std::vector<pollfd> set{{listen_, POLLIN, 0}};
            for (auto& c : connections_) set.push_back({c.fd, POLLIN, 0});
            // The 50 ms limit bounds how long stop waits for the thread to see its flag.
            if (::poll(set.data(), set.size(), 50) <= 0) continue;
            if (set[0].revents & POLLIN) {
                const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) connections_.push_back({fd, next_++, {}});
            }
            // Entry i of the poll set belongs to connection i - 1. A connection accepted just
            // above sits at the end of the list, beyond the set, so the pairing holds and it is
            // first read in the next round.
            for (size_t i = 1; i < set.size(); ++i) {
                if (!(set[i].revents & (POLLIN | POLLHUP))) continue;
                Conn& c = connections_[i - 1];
                uint8_t buf[65536];
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) c.bytes.insert(c.bytes.end(), buf, buf + n);
                parse(c);
            }
        }
    }
    // Each whole record: the procedure number at its sixth word.
    void parse(Conn& c) {
        while (c.bytes.size() >= 4) {
            // The record mark of ONC RPC over TCP: the top bit flags the last fragment and is
            // masked off, the rest is the length. Bytes 80 00 00 28 give 40, so the record is
            // complete at 44 bytes.
            const uint32_t length = (uint32_t{c.bytes[0]} << 24 | uint32_t{c.bytes[1]} << 16 | uint32_t{c.bytes[2]} << 8 |
                                     c.bytes[3]) & 0x7FFFFFFF;
            // An incomplete record stays in the buffer until a later read completes it.
            if (c.bytes.size() < 4 + length) return;
            if (length >= 24) {
                // Skips the mark and five words: transaction, message type, RPC version, program
                // and program version. Procedure 2030 then arrives as 00 00 07 EE.
                const uint8_t* m = c.bytes.data() + 4 + 20;
                const uint32_t procedure = uint32_t{m[0]} << 24 | uint32_t{m[1]} << 16 | uint32_t{m[2]} << 8 | m[3];
                // callsOf reads the map from the test's thread.
                std::lock_guard<std::mutex> lock(mutex_);
                calls_[procedure].push_back(c.number);
            }
            c.bytes.erase(c.bytes.begin(), c.bytes.begin() + 4 + length);
        }
    }

    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<Conn> connections_;
    int next_ = 0;
    std::mutex mutex_;
    std::map<uint32_t, std::vector<int>> calls_;
};

class CsCalls : public ::testing::Test {
protected:
    // Builds by hand the state that an opened session would have, because the silent partner could
    // never answer a handshake. The short time-outs and three tries keep the failing calls brief.
    void SetUp() override {
        const std::string why = krtest::machineRpcbindEnsure();
        if (!why.empty()) GTEST_SKIP() << why;
        base_ = std::make_unique<krtest::BaseLibrary>(
            "[Communications]\nRPCIdempotentTimeout=1\nRPCNonIdempotentTimeout=1\nRPCMaxRetries=3\n");
        csInit1();
        partner_ = std::make_unique<SilentPartner>();
        // pmap_set refuses a program and version that are already registered, so a leftover entry
        // is removed first.
        pmap_unset(TS_PROGRAM, TS_SERVER_VERSION);
        ASSERT_TRUE(pmap_set(TS_PROGRAM, TS_SERVER_VERSION, IPPROTO_TCP, partner_->port()));
        const tsTransport t = ts_open_transport("127.0.0.1", 0, 0, 2);
        ASSERT_NE(t, 0u);
        // An opened session of this side only: the partner is silent.
        __csServerComm* sc = __csServerCommCreate();
        sc->bIsRumbold = 1;
        sc->bIsOutbound = 1;
        // With this flag set, __csSessionEndStubExitEnter would throw before sending, and no
        // session end would reach the partner.
        sc->bIsDisconnected = 0;
        sc->hOutboundBinding = t;
        // The idempotent error routine reconnects by this name, and it is also the text attached
        // as ServerName.
        kr::u16copy(sc->partnerName, 128, u"127.0.0.1");
        __csSCListAdd(sc);
        session_ = __csHandleCreate(sc);
        csUuidCreate(&session_->sessionID);
        session_->bIsOutbound = 1;
        session_->hOutboundBinding = t;
        __csHandleLink(session_, u"test");
        // The fixture's own reference: the failing call drops only the one it took, so session_
        // can still be examined afterwards and is released in TearDown.
        session_->references = 1;
        __csHandleSlotAdd(session_);
    }
    void TearDown() override {
        // A skipped SetUp leaves base_ empty, and there is nothing to undo.
        if (!base_) return;
        pmap_unset(TS_PROGRAM, TS_SERVER_VERSION);
        // A failed call has usually invalidated the session already; only one still in the slot
        // list is invalidated here.
        if (session_ && __csHandleSlotFind(session_)) csHandleInvalidate(session_, TRUE, u"test");
        if (session_) csHandleDereference(session_, u"test");
        partner_.reset();
        csDeInit1();
    }
    template <class F>
    uint32_t thrown(F f) {
        // Stays 0 when nothing is thrown, so a call that unexpectedly succeeds fails the
        // comparison.
        uint32_t code = 0;
        TRY {
            f();
        } CATCH {
            code = CATCH_CODE;
            serverName_ = krtest::attachedText(KRgseaServerName);
        } END
        return code;
    }
    std::unique_ptr<krtest::BaseLibrary> base_;
    std::unique_ptr<SilentPartner> partner_;
    KRcsHandle session_ = nullptr;
    std::u16string serverName_;
};

TEST_F(CsCalls, AnIdempotentCallIsSentThreeTimesOnNewConnections) {
    KRtmTaskIDStruct task;
    csSample(task, 1);
    EXPECT_EQ(thrown([&] { _jmJournalXmitPause_c(session_, &task); }), csErrorRetries);
    const std::vector<int> sends = partner_->callsOf(2030);
    ASSERT_EQ(sends.size(), 3u);
    // Three different connection numbers show that each resend used a new transport.
    EXPECT_EQ(std::set<int>(sends.begin(), sends.end()).size(), 3u);
    EXPECT_FALSE(__csHandleSlotFind(session_));
    // The session end went to the partner after the failure.
    EXPECT_EQ(partner_->callsOf(2002).size(), 1u);
}

TEST_F(CsCalls, ANonIdempotentCallIsSentOnce) {
    EXPECT_EQ(thrown([&] { KRtiPPDelete_c(session_, 7); }), csErrorRetries);
    EXPECT_EQ(partner_->callsOf(2005).size(), 1u);
    EXPECT_FALSE(__csHandleSlotFind(session_));
}

TEST_F(CsCalls, AnInvalidSessionFailsWithoutTheNetwork) {
    // The record itself survives through the fixture's reference, so the call meets an invalid
    // session, not a freed one.
    csHandleInvalidate(session_, TRUE, u"another thread");
    EXPECT_EQ(thrown([&] { KRtiPPDelete_c(session_, 7); }), csErrorInvalidSession);
    EXPECT_TRUE(partner_->callsOf(2005).empty());
}

TEST_F(CsCalls, AFailedReconnectNamesThePartner) {
    partner_->stop();  // the connection closes, nothing listens any more
    pmap_unset(TS_PROGRAM, TS_SERVER_VERSION);
    KRtmTaskIDStruct task;
    csSample(task, 1);
    // The first failure counts 1 of 3 and so leads to a reconnect; with no registration and no
    // listener that yields 0, and the call ends in csErrorCallFailed instead of csErrorRetries.
    EXPECT_EQ(thrown([&] { _jmJournalXmitResume_c(session_, &task); }), csErrorCallFailed);
    EXPECT_EQ(serverName_, u"127.0.0.1");
    EXPECT_FALSE(__csHandleSlotFind(session_));
}

}  // namespace

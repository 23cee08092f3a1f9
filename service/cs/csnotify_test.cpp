// The administrator notification channel on loopback, each side against
// the test playing the other: the server's listener with UI partnerships
// made by the test, and the console's set-up and receiver against a
// server played by the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/pi/pisc.h"
#include "platform/text/krtext.h"
#include "service/cs/cs_internal.h"
#include "service/cs/csnotify.h"
#include "service/cs/csproto.h"
#include "tests/support/krbase_env.h"
#include "tests/support/oncrpc.h"

namespace {

using krtest::thrownBy;
using krtest::within;

// These tests drive both ends of the notification channel over real loopback sockets. For the
// server's side the fixture starts the listener, makes a partnership record by hand and plays the
// console on a plain socket; for the console's side FakeServer takes the connection that
// __csNotificationConnect opens. The code under test runs on threads of its own, so results are
// awaited with time limits and descriptor sockets are read under the partner's SCMutex. Teardown
// of a partnership is observed through its session, which disappears from the handle slots.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Exactly n bytes within two seconds; none when they do not come.
std::vector<uint8_t> readBytes(int fd, size_t n) {
    std::vector<uint8_t> got(n);
    if (!krtest::oncRecvExact(fd, got.data(), n, 2000)) got.clear();
    return got;
}

// Uses the product's own csGuidPut, so the bytes have the layout that the channel reads and
// writes.
std::vector<uint8_t> idBytes(const KRcsServerCommID& id) {
    std::vector<uint8_t> b(16);
    csGuidPut(b.data(), id);
    return b;
}

void sendBytes(int fd, const std::vector<uint8_t>& b) { krtest::oncSendAll(fd, b.data(), b.size()); }

// Builds the little-endian prefix of a batch: 3 becomes 03 00 00 00, and 65537 becomes 01 00 01
// 00.
std::vector<uint8_t> lengthWord(uint32_t n) {
    return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 24)};
}

class CsNotify : public ::testing::Test {
protected:
    // The port is picked first because it has to be in the settings the library starts with. A
    // time-out of 1 second makes every set-up wait 1000 ms, which keeps the failing cases short.
    void SetUp() override {
        port_ = krtest::loopbackFreePort();
        base_ = std::make_unique<krtest::BaseLibrary>("[Communications]\nRPCNonIdempotentTimeout=1\nAdminPort=" +
                                                      std::to_string(port_) + "\n");
        csInit1();
    }
    void TearDown() override {
        if (!base_) return;
        // A test that saw its session end has either left it out of the slots, where only the
        // reference remains to be given back, or has set session_ to null after giving it back
        // itself.
        if (session_) {
            if (__csHandleSlotFind(session_)) csHandleInvalidate(session_, FALSE, u"test");
            csHandleDereference(session_, u"test");
        }
        for (int fd : sockets_) ::close(fd);
        if (listening_) piscListenStop(kr::u16(std::to_string(port_)).c_str());
        EXPECT_EQ(thrownBy([] { csDeInit1(); }), 0u);
    }
    void listen() {
        piscListen(kr::u16(std::to_string(port_)).c_str(), __csNotificationListen);
        listening_ = true;
    }
    // A UI partnership with one session: the server's (inbound) or the
    // console's (outbound), with its partner at the address given.
    __csServerComm* partner(bool outbound, const char* address, uint32_t cscm) {
        __csServerComm* sc = __csServerCommCreate();
        // Nonzero would mark an engine partnership, which notificationBind passes over and
        // csAdminNotifySet refuses.
        sc->bIsRumbold = 0;
        sc->bIsOutbound = outbound ? 1 : 0;
        sc->bIsDisconnected = 0;
        sc->partnerAddrs = inet_addr(address);
        sc->protocolVersions[KRcsPROT_CSCM] = cscm;
        kr::u16copy(sc->partnerName, 128, u"console");
        csUuidCreate(reinterpret_cast<_csGUID*>(&sc->id));
        sc->notDesc = __csNotificationDescCreate();
        // On the console's side __csNotificationConnect sets this as its last step; the inbound
        // side never runs that function.
        if (!outbound) sc->notDesc->bIsInitialized = 1;
        // From here the listener's thread can find the record, so the id, address, version and
        // descriptor are filled in before.
        __csSCListAdd(sc);
        session_ = __csHandleCreate(sc);
        csUuidCreate(&session_->sessionID);
        session_->bIsOutbound = sc->bIsOutbound;
        __csHandleLink(session_, u"test");
        // The fixture's own reference, given back in TearDown or by the test. session_ holds only
        // the latest session, so a test that makes a second partnership must release the first.
        session_->references = 1;
        __csHandleSlotAdd(session_);
        return sc;
    }
    int connectTo(uint16_t port) {
        const int fd = krtest::oncConnect(port);
        EXPECT_GE(fd, 0);
        sockets_.push_back(fd);
        return fd;
    }
    // The slot lookup is the visible sign of a teardown: __csSessionDestroyNotification runs on
    // the notification thread, so tests poll this after breaking a connection.
    bool sessionAlive() { return __csHandleSlotFind(session_) != FALSE; }

    std::unique_ptr<krtest::BaseLibrary> base_;
    uint16_t port_ = 0;
    bool listening_ = false;
    KRcsHandle session_ = nullptr;
    std::vector<int> sockets_;
};

TEST_F(CsNotify, TheListenerClosesConnectionsOfNoPartnershipOfOurs) {
    listen();
    // A console elsewhere: our loopback connections are not from it.
    __csServerComm* sc = partner(false, "192.0.2.77", 4);
    KRcsServerCommID unknown = sc->id;
    // Flips the low 16 bits, so the id is sure to differ from the registered one.
    unknown.Data1 ^= 0xFFFF;
    // The first id matches no record. The second matches, but the connection comes from loopback
    // while the partner's address is not this machine's, so notificationBind refuses it too.
    for (const KRcsServerCommID& id : {unknown, sc->id}) {
        const int fd = connectTo(port_);
        sendBytes(fd, idBytes(id));
        EXPECT_TRUE(krtest::oncClosedByPeer(fd, 5000));
    }
    // A refused connection also makes strangerClear remove unbound partners at the connecting
    // address. This partner has another address, so its session must survive.
    EXPECT_TRUE(sessionAlive());
    pismMutexGuard guard(sc->SCMutex);
    EXPECT_EQ(sc->notDesc->socketOutbound, nullptr);
}

TEST_F(CsNotify, TheServerAnswersTheIdAndSendsWholeBatches) {
    listen();
    // Version 3 gets the id once, 16 bytes; version 4 gets the echo as well, 32 bytes.
    for (uint32_t cscm : {3u, 4u}) {
        SCOPED_TRACE(cscm);
        __csServerComm* sc = partner(false, "127.0.0.1", cscm);
        const int fd = connectTo(port_);
        const std::vector<uint8_t> id = idBytes(sc->id);
        sendBytes(fd, id);
        // The echo only above CSCM 3, then the id.
        std::vector<uint8_t> expected = id;
        if (cscm > 3) expected.insert(expected.end(), id.begin(), id.end());
        EXPECT_EQ(readBytes(fd, expected.size()), expected);
        // The id is sent before the sockets are stored in the descriptor, and csAdminNotify
        // silently sends nothing while there is none.
        ASSERT_TRUE(within(2000, [&] {
            pismMutexGuard guard(sc->SCMutex);
            return sc->notDesc->socketOutbound != nullptr;
        }));

        // An empty batch may have a null pointer and still travels, as a bare length word of zero.
        csAdminNotify(session_, 0, nullptr);
        EXPECT_EQ(readBytes(fd, 4), lengthWord(0));
        // One byte over the limit. The refusal comes before any write, which the next read
        // confirms: it must start with the following batch's length.
        std::vector<uint8_t> large(csNotifyBatchMax + 1, 0xAB);
        EXPECT_EQ(thrownBy([&] { csAdminNotify(session_, static_cast<uint32_t>(large.size()), large.data()); }),
                  csErrorBatchTooLarge);
        const uint8_t event[3] = {'a', 'b', 'c'};
        csAdminNotify(session_, sizeof event, event);
        // Seven bytes in all: 03 00 00 00, then the three letters.
        std::vector<uint8_t> batch = lengthWord(3);
        batch.insert(batch.end(), event, event + 3);
        EXPECT_EQ(readBytes(fd, batch.size()), batch);

        // The console's connection goes: its sessions end.
        ::shutdown(fd, SHUT_RDWR);
        // The shutdown makes the listener's pending read fail, and channelLost then destroys the
        // partnership's sessions. The descriptor itself stays open for TearDown to close.
        EXPECT_TRUE(within(5000, [&] { return !sessionAlive(); }));
        csHandleDereference(session_, u"test");
        // Keeps TearDown from giving the same reference back twice.
        session_ = nullptr;
    }
}

TEST_F(CsNotify, EngineSessionsTakeNoHandler) {
    __csServerComm* sc = partner(true, "127.0.0.1", 4);
    // The descriptor exists, so it is this flag alone that brings the refusal.
    sc->bIsRumbold = 1;
    EXPECT_EQ(thrownBy([&] { csAdminNotifySet(session_, nullptr, [](void*, uint32_t, const void*) {}); }),
              csErrorEngineNotify);
    // Without a connection a batch goes nowhere, and that is no error.
    sc->bIsRumbold = 0;
    EXPECT_EQ(thrownBy([&] { csAdminNotify(session_, 0, nullptr); }), 0u);
}

// The server, played by the test: a listening socket whose connection the
// test takes.
class FakeServer {
public:
    FakeServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the system choose a free one, which getsockname reads back. As the socket
        // already listens when the constructor ends, a console can connect before accept() is
        // called.
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~FakeServer() {
        // Still -1 when no connection was ever taken.
        if (connection_ >= 0) ::close(connection_);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    int accept() { return connection_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
    int connection() const { return connection_; }

private:
    int fd_ = -1;
    int connection_ = -1;
    uint16_t port_ = 0;
};

// Atomic because the handler runs on the notification thread while the test polls. The starting
// length is above csNotifyBatchMax, so it cannot pass for that of a delivered batch.
struct Received {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> length{0xFFFFFFFF};
};
Received received;

void handler(void*, uint32_t length, const void*) {
    // Stored before the count goes up, so a test that sees the new count also sees that batch's
    // length.
    received.length = length;
    ++received.calls;
}

TEST_F(CsNotify, TheConsoleTakesBatchesAndClosesOnOneTooLarge) {
    FakeServer server;
    __csServerComm* sc = partner(true, "127.0.0.1", 4);
    const std::vector<uint8_t> id = idBytes(sc->id);
    std::thread playing([&] {
        const int fd = server.accept();
        EXPECT_EQ(readBytes(fd, 16), id);
        // The first copy is the acknowledgement that __csNotificationConnect reads at CSCM 4; the
        // second is the id that the notification thread reads to bind the connection.
        sendBytes(fd, id);
        sendBytes(fd, id);
    });
    EXPECT_EQ(thrownBy([&] { __csNotificationConnect(sc, kr::u16(std::to_string(server.port())).c_str()); }), 0u);
    // After the join, the descriptor stored by accept() can be read from this thread.
    playing.join();
    // Despite its name, the flag is nonzero while the notification thread is bound to the partner.
    ASSERT_TRUE(within(2000, [&] { return sc->bIsNotThreadAlive != 0; }));
    EXPECT_TRUE(sc->notDesc->bIsInitialized);
    // Registered before the first batch is sent; a batch that finds no handler is read and
    // dropped.
    csAdminNotifySet(session_, nullptr, handler);

    const int fd = server.connection();
    sendBytes(fd, lengthWord(0));
    EXPECT_TRUE(within(2000, [] { return received.calls == 1; }));
    EXPECT_EQ(received.length, 0u);
    std::vector<uint8_t> batch = lengthWord(5);
    batch.resize(batch.size() + 5, 'x');
    sendBytes(fd, batch);
    EXPECT_TRUE(within(2000, [] { return received.calls == 2; }));
    EXPECT_EQ(received.length, 5u);

    // A length above what the console holds: the stream cannot be
    // followed, the connection is closed and the partnership torn down.
    sendBytes(fd, lengthWord(csNotifyBatchMax + 1));
    EXPECT_TRUE(krtest::oncClosedByPeer(fd, 5000));
    EXPECT_TRUE(within(5000, [&] { return !sessionAlive(); }));
    // The oversized batch never reached the handler.
    EXPECT_EQ(received.calls, 2);
}

TEST_F(CsNotify, TheConsoleWaitsBoundedForItsThread) {
    // At CSCM 3 the console waits for its thread, which waits for the id
    // that this server never sends.
    FakeServer server;
    __csServerComm* sc = partner(true, "127.0.0.1", 3);
    std::thread playing([&] {
        const int fd = server.accept();
        // Reads the console's id and answers nothing, leaving the connection open so that the
        // console meets silence and not a closed socket.
        EXPECT_EQ(readBytes(fd, 16).size(), 16u);
    });
    const auto start = std::chrono::steady_clock::now();
    // With a bound of 1000 ms the console polls the flag in steps of 250 ms and throws after the
    // fourth delay.
    EXPECT_EQ(thrownBy([&] { __csNotificationConnect(sc, kr::u16(std::to_string(server.port())).c_str()); }),
              csErrorThreadStart);
    // Far above the expected second, so a slow machine passes while an endless wait would not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    playing.join();
    // The flag is set only once an id has been read and matched, and none was sent.
    EXPECT_TRUE(within(5000, [&] { return sc->bIsNotThreadAlive == 0; }));
}

}  // namespace

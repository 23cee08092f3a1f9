// The server and the client over real sockets on loopback and a real
// Unix socket under a scratch installation root.
#include <arpa/inet.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/msrpc/krmsrpc.h"
#include "platform/root/krroot.h"
#include "tests/support/scratch.h"

namespace {

using namespace kr::msrpc;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// An upper bound for client calls, well above the 300 ms I/O time-out that quick() gives the
// server, so a slow test machine does not turn a good call into a time-out.
constexpr auto kCallTimeout = 10s;

// ---- Raw sockets --------------------------------------------------------

int connectTcp(uint16_t port, int type = SOCK_STREAM) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With SOCK_DGRAM this only fixes the peer address, so send and recv work without one. Success
    // then says nothing about a server being there.
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    return fd;
}

int connectUnix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // At most one byte less than the field is copied, and the zeroed struct supplies the
    // terminator. The scratch root has to be short enough for the whole path to fit.
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    return fd;
}

bool waitReadable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    // A hang-up or socket error also makes poll return a positive number, so true means "recv will
    // not block", not "there is data". A time-out and a failed poll both give false.
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Exactly n bytes, or what came before the peer closed or time ran out.
Bytes receive(int fd, std::size_t n, std::chrono::milliseconds timeout = 5000ms) {
    Bytes out(n);
    std::size_t have = 0;
    // The time-out starts again with each wait, so a peer that trickles bytes can keep this going
    // longer than one time-out in all.
    while (have < n && waitReadable(fd, timeout)) {
        ssize_t got = ::recv(fd, out.data() + have, n - have, 0);
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    out.resize(have);
    return out;
}

// True when the peer closes the connection within the time-out (any bytes
// still in flight are read and dropped).
bool closedByPeer(int fd, std::chrono::milliseconds timeout = 5000ms) {
    char buffer[65536];
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        // Waiting in short slices lets the loop look at the deadline even when the peer stays
        // silent.
        if (!waitReadable(fd, 100ms)) continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // A reset counts as a close, because a peer that closes with unread input may cause one
        // instead of an orderly end. Other errors go round again until the deadline.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
    return false;
}

void sendAll(int fd, const Bytes& bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the whole test process. A failed assertion leaves only this helper, and the calling test
    // carries on.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- The fixture -------------------------------------------------------

// What a handler saw of its caller.
struct Seen {
    CallContext ctx;
    // Stays at this value when the call has no socket or the credentials cannot be read.
    uint32_t socketUid = UINT32_MAX;  // SO_PEERCRED of ctx.socket, read by the handler
};

// Runs a server on a background thread under a fresh root. Its handlers run on other threads and
// report through seen_, waiting_ and the gate, which are the state shared with the test body. Wait
// handlers block until openGate(), which lets a test hold calls in progress for as long as it
// needs. The handlers capture this fixture, so it must outlive them, even after the server object
// is gone.
class MsrpcServer : public ::testing::Test {
protected:
    // The values are indexes into the table that handlers() builds.
    enum Procedure : uint32_t { Echo = 0, Who = 1, Wait = 2, Missing = 3 };

    void SetUp() override {
        root_ = krtest::freshDir("msrpc");
        ASSERT_FALSE(root_.empty());
        kr::rootSet(root_);
    }

    void TearDown() override {
        // The server stops first so that no new call enters a handler; then the gate opens, which
        // also frees handlers left waiting when a test ended early.
        stopServer();
        openGate();
        // Calls still in a handler use this fixture: let them end first.
        for (int i = 0; i < 500 && waiting_ > 0; ++i) std::this_thread::sleep_for(10ms);
        // waiting_ drops just before a handler returns, so a count of zero still leaves its last
        // few instructions to run.
        std::this_thread::sleep_for(20ms);
        fs::remove_all(root_);
    }

    std::vector<Handler> handlers() {
        // Four slots make 3 an empty entry within the table and 4 the first number past its end.
        // The byte tests try both.
        std::vector<Handler> table(4);
        table[Echo] = [](const CallContext&, std::span<const uint8_t> in, Bytes& out) {
            // Reversing the input proves that the handler ran, where a plain echo could be
            // mistaken for the request's own bytes. The status has four different bytes, so a
            // wrong byte order shows up.
            out.assign(in.rbegin(), in.rend());
            return 0x01020304u;
        };
        table[Who] = [this](const CallContext& ctx, std::span<const uint8_t>, Bytes&) {
            record(ctx);
            return 0u;
        };
        table[Wait] = [this](const CallContext& ctx, std::span<const uint8_t>, Bytes&) {
            int now = ++waiting_;
            int seen = maxWaiting_;
            // Raises the maximum without a lock. If now is 7 and seen is 5 but another thread
            // stores 8 first, the exchange fails, reloads seen as 8 and the loop ends. A spurious
            // failure just tries again.
            while (now > seen && !maxWaiting_.compare_exchange_weak(seen, now)) {}
            {
                std::unique_lock lock(gateMutex_);
                // The predicate lets a call that arrives after the gate has opened pass straight
                // through. The inner block releases the mutex before record() takes its own.
                gateCv_.wait(lock, [&] { return gateOpen_; });
            }
            record(ctx);  // the connection is still ours, even after a stop
            // Comes after record(), so a test that sees the count reach zero can already read this
            // call's result from seen().
            --waiting_;
            return 0u;
        };
        return table;  // table[Missing] stays empty
    }

    void record(const CallContext& ctx) {
        Seen s{ctx};
        ucred cred{};
        socklen_t size = sizeof cred;
        // UDP calls carry a negative socket and skip the query. The handler asks the kernel
        // itself, so the result does not depend on what the server put in the context.
        if (ctx.socket >= 0 && ::getsockopt(ctx.socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0)
            s.socketUid = cred.uid;
        std::lock_guard lock(seenMutex_);
        seen_ = s;
    }
    Seen seen() {
        std::lock_guard lock(seenMutex_);
        return seen_;
    }

    void openGate() {
        std::lock_guard lock(gateMutex_);
        // Set under the mutex, so a handler between testing the flag and going to sleep cannot
        // miss the wake-up. Nothing closes the gate again within a test.
        gateOpen_ = true;
        gateCv_.notify_all();
    }

    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            // Returns on the first success and does not call done() again, which matters for a
            // check with a side effect such as waitpid.
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        // One last look, for a condition that came true during the final sleep.
        return done();
    }

    static ServerOptions quick() {
        ServerOptions o;
        // Short, so tests with stalled peers finish quickly.
        o.ioTimeout = 300ms;
        o.idleTimeout = 5000ms;
        return o;
    }

    // A server on the three endpoints, loopback only, on free ports.
    void startServer(ServerOptions options = quick()) {
        server_ = std::make_unique<Server>(options);
        ASSERT_EQ(0, server_->useLocal());
        // Port "0" lets the system pick a free port, so parallel runs do not collide. The tests
        // read it back through tcpPort() and udpPort().
        ASSERT_EQ(0, server_->useTcp("0", "127.0.0.1"));
        ASSERT_EQ(0, server_->useUdp("0", "127.0.0.1"));
        listen();
    }
    void listen() {
        ASSERT_EQ(0, server_->registerInterface(kServiceInterface, handlers()));
        // listen() blocks until stop(), hence the thread. The interface is registered beforehand
        // so that no early call finds it unknown.
        listener_ = std::thread([this] { listenResult_ = server_->listen(); });
    }
    void stopServer() {
        // The order matters: stop() makes listen() return, the join waits for that, and only then
        // is the object destroyed. The checks allow a second call, or one after a test has already
        // stopped the server itself.
        if (server_) server_->stop();
        if (listener_.joinable()) listener_.join();
        server_.reset();
    }

    Binding binding(Transport t) {
        if (t == Transport::Local) return {t, "", std::string(kLocalEndpoint)};
        // Needs a live server_ for the TCP and UDP ports; the local endpoint has a fixed name.
        return {t, "127.0.0.1", std::to_string(t == Transport::Tcp ? server_->tcpPort() : server_->udpPort())};
    }
    std::string socketPath() const { return root_ + "/run/krsvc"; }

    // A raw exchange: one request in, one reply (its first `n` bytes) out.
    Bytes exchange(Transport t, const Bytes& request, std::size_t n) {
        int fd = t == Transport::Local ? connectUnix(socketPath())
                                       : connectTcp(t == Transport::Tcp ? server_->tcpPort() : server_->udpPort(),
                                                    t == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM);
        sendAll(fd, request);
        Bytes reply;
        // A stream is read up to n bytes. A datagram is taken whole whatever its size, so a UDP
        // reply that is too long also fails the comparison. No answer, or a failed recv, gives an
        // empty reply.
        if (t != Transport::Udp) {
            reply = receive(fd, n);
        } else if (waitReadable(fd, 2000ms)) {
            reply.resize(65536);
            reply.resize(std::max<ssize_t>(0, ::recv(fd, reply.data(), reply.size(), 0)));
        }
        ::close(fd);
        return reply;
    }

    std::string root_;
    std::unique_ptr<Server> server_;
    std::thread listener_;
    // -1 until listen() has returned.
    std::atomic<int> listenResult_{-1};
    std::mutex seenMutex_;
    Seen seen_;
    std::mutex gateMutex_;
    std::condition_variable gateCv_;
    bool gateOpen_ = false;
    std::atomic<int> waiting_{0};
    // The highest number of Wait handlers seen inside at the same time.
    std::atomic<int> maxWaiting_{0};
};

const Transport kAll[] = {Transport::Local, Transport::Tcp, Transport::Udp};

// ---- Byte forms ----------------------------------------------------------

TEST_F(MsrpcServer, RequestsAndRepliesByteForByte) {
    startServer();
    // Written out by hand rather than taken from encodeRequest, so an error shared by the client
    // and server code cannot hide.
    const Bytes uuid{0x64, 0xf5, 0xa1, 0x4c, 0x9b, 0xdf, 0xd1, 0x11, 0x85, 0x96, 0x00, 0x60, 0x97, 0x1b, 0xbe, 0xcf};
    Bytes otherUuid = uuid;
    // One flipped bit is enough to name a different interface.
    otherUuid[0] ^= 0x80;
    // major, minor, procedure, length, payload
    auto tail = [](Bytes v, uint8_t proc) { return cat(v, Bytes{proc, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}); };
    // A status of 0x6b5, low byte first, then a payload length of zero. badProc has the same form
    // with 0x6d1.
    const Bytes unknownIf{0xb5, 0x06, 0, 0, 0, 0, 0, 0};
    const Bytes badProc{0xd1, 0x06, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"echo", cat(uuid, tail({1, 0, 0, 0}, Echo)), {0x04, 0x03, 0x02, 0x01, 3, 0, 0, 0, 'c', 'b', 'a'}},
        {"other identity", cat(otherUuid, tail({1, 0, 0, 0}, Echo)), unknownIf},
        {"major 2", cat(uuid, tail({2, 0, 0, 0}, Echo)), unknownIf},
        {"minor 1", cat(uuid, tail({1, 0, 1, 0}, Echo)), unknownIf},
        {"empty slot", cat(uuid, tail({1, 0, 0, 0}, Missing)), badProc},
        {"past the table", cat(uuid, tail({1, 0, 0, 0}, 4)), badProc},
        {"largest number", cat(uuid, Bytes{1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}), badProc},
    };
    for (Transport t : kAll)
        for (const auto& c : cases)
            EXPECT_EQ(exchange(t, c.request, c.reply.size()), c.reply) << c.what << " over " << protseqName(t);

    // A connection carries one call after another.
    int fd = connectTcp(server_->tcpPort());
    // Each receive takes exactly one reply, so the next one starts at a clean boundary on the same
    // connection.
    for (int i = 0; i < 3; ++i) {
        sendAll(fd, cases[0].request);
        EXPECT_EQ(receive(fd, cases[0].reply.size()), cases[0].reply);
    }
    ::close(fd);
}

TEST_F(MsrpcServer, ClientCallsOverTheServersBindings) {
    startServer();
    auto bindings = server_->bindings();
    // The bindings come in the order the endpoints were added: local, TCP, UDP.
    ASSERT_EQ(bindings.size(), 3u);
    EXPECT_EQ(bindingText(bindings[0]), "ncalrpc:" + hostName() + "[krsvc]");
    EXPECT_EQ(bindingText(bindings[1]), "ncacn_ip_tcp:127.0.0.1[" + std::to_string(server_->tcpPort()) + "]");
    EXPECT_EQ(bindingText(bindings[2]), "ncadg_ip_udp:127.0.0.1[" + std::to_string(server_->udpPort()) + "]");

    Bytes largest(kMaxPayload);
    for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<uint8_t>(i * 7);
    // The datagram limit covers the header as well, so the largest UDP payload is smaller by the
    // header size.
    Bytes datagramSized(kMaxDatagram - kRequestHeaderSize, 5);
    for (const auto& b : bindings) {
        const Bytes& payload = b.transport == Transport::Udp ? datagramSized : largest;
        Reply reply;
        ASSERT_EQ(0, call(bindingText(b), kServiceInterface, Echo, payload, reply, kCallTimeout)) << bindingText(b);
        EXPECT_EQ(reply.status, 0x01020304u);
        EXPECT_TRUE(std::equal(reply.payload.begin(), reply.payload.end(), payload.rbegin(), payload.rend()));
        EXPECT_EQ(reply.payload.size(), payload.size());

        // Filled beforehand to show that a refused call clears the payload instead of leaving the
        // old one.
        reply.payload = {1};
        // Minor version 1 is not served. The call itself still returns 0, because a reply arrived;
        // the refusal is in reply.status.
        ASSERT_EQ(0, call(b, {kServiceInterface.uuid, 1, 1}, Echo, {}, reply, kCallTimeout));
        EXPECT_EQ(reply.status, kStatusUnknownInterface);
        EXPECT_TRUE(reply.payload.empty());
        ASSERT_EQ(0, call(b, kServiceInterface, 99, {}, reply, kCallTimeout));
        EXPECT_EQ(reply.status, kStatusBadProcedure);
    }
    Reply reply;
    // One byte over each limit. The client reports EMSGSIZE as its own return value, not as a
    // status.
    Bytes tooLarge(kMaxPayload + 1);
    EXPECT_EQ(EMSGSIZE, call(binding(Transport::Tcp), kServiceInterface, Echo, tooLarge, reply, kCallTimeout));
    Bytes tooLargeDatagram(kMaxDatagram - kRequestHeaderSize + 1);
    EXPECT_EQ(EMSGSIZE, call(binding(Transport::Udp), kServiceInterface, Echo, tooLargeDatagram, reply, kCallTimeout));
    // Three kinds of unusable binding: no endpoint, a local binding naming another machine, and a
    // local endpoint with no socket file. An empty host, as in the last one, is accepted as this
    // machine.
    EXPECT_EQ(EINVAL, call("ncacn_ip_tcp:127.0.0.1", kServiceInterface, Echo, {}, reply, kCallTimeout));
    EXPECT_EQ(EADDRNOTAVAIL, call("ncalrpc:another-machine[krsvc]", kServiceInterface, Echo, {}, reply, kCallTimeout));
    EXPECT_EQ(ENOENT, call("ncalrpc:[nothing]", kServiceInterface, Echo, {}, reply, kCallTimeout));
}

// ---- Limits --------------------------------------------------------------

TEST_F(MsrpcServer, OversizedRequestsCloseTheStreamOrAreDropped) {
    startServer();
    for (uint32_t length : {0x10001u, 0x7fffffffu}) {
        Bytes request = encodeRequest(kServiceInterface, Echo, {});
        // The length sits at offset 24, after 16 bytes of identity, 4 of version and 4 of
        // procedure number. For 0x10001 the bytes become 01 00 01 00.
        for (int i = 0; i < 4; ++i) request[24 + i] = static_cast<uint8_t>(length >> (8 * i));
        // Only 16 payload bytes follow, far fewer than the header announces.
        request.resize(request.size() + 16);
        for (Transport t : {Transport::Local, Transport::Tcp}) {
            int fd = t == Transport::Local ? connectUnix(socketPath()) : connectTcp(server_->tcpPort());
            sendAll(fd, request);
            EXPECT_TRUE(closedByPeer(fd)) << length << " over " << protseqName(t);
            ::close(fd);
        }
        int fd = connectTcp(server_->udpPort(), SOCK_DGRAM);
        sendAll(fd, request);
        EXPECT_FALSE(waitReadable(fd, 300ms)) << length << " over UDP";
        ::close(fd);
    }
    // The server goes on.
    for (Transport t : kAll) {
        Reply reply;
        EXPECT_EQ(0, call(binding(t), kServiceInterface, Echo, Bytes{1}, reply, kCallTimeout)) << protseqName(t);
    }
}

TEST_F(MsrpcServer, HalfFramesAndStalledReadersDoNotHoldOthersUp) {
    startServer();
    // Half a header, then silence.
    int half = connectTcp(server_->tcpPort());
    // Ten of the 28 header bytes.
    sendAll(half, Bytes(10, 0));
    // A peer that asks for large replies and never reads them.
    int stalled = connectUnix(socketPath());
    Bytes big = encodeRequest(kServiceInterface, Echo, Bytes(kMaxPayload, 1));
    // Sends without blocking until the buffers are full and send fails; 200 is only a bound. As
    // nobody reads the replies, the server's own writes get stuck in turn.
    for (int i = 0; i < 200; ++i)
        if (::send(stalled, big.data(), big.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;

    for (Transport t : kAll) {
        Reply reply;
        EXPECT_EQ(0, call(binding(t), kServiceInterface, Echo, Bytes{1, 2}, reply, kCallTimeout)) << protseqName(t);
    }
    // Both are dropped once the I/O time-out has passed.
    EXPECT_TRUE(closedByPeer(half));
    // The wait must come before closedByPeer(stalled), because that function reads, and reading
    // would let the server's blocked writes move again. One second is well past the 300 ms
    // time-out.
    std::this_thread::sleep_for(1000ms);
    EXPECT_TRUE(closedByPeer(stalled));
    ::close(half);
    ::close(stalled);
}

TEST_F(MsrpcServer, AtMostTwentyCallsRunAndTheOthersWait) {
    startServer();
    constexpr int kCalls = 25;
    std::vector<std::thread> callers;
    // Start values that a good call cannot produce. Each thread writes only its own element and
    // the test reads after the joins, so no lock is needed.
    std::vector<int> results(kCalls, -1);
    std::vector<uint32_t> statuses(kCalls, 99);
    for (int i = 0; i < kCalls; ++i)
        callers.emplace_back([&, i, b = binding(i % 2 ? Transport::Tcp : Transport::Local)] {
            Reply reply;
            // Longer than kCallTimeout, since five of the calls queue until others finish.
            results[i] = call(b, kServiceInterface, Wait, {}, reply, 20s);
            statuses[i] = reply.status;
        });
    EXPECT_TRUE(waitUntil([&] { return waiting_ == 20; }));
    // Gives a twenty-first call time to enter, if the limit let it. Calls alternate between local
    // and TCP, so the limit is shared by both.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(waiting_, 20);
    openGate();
    for (auto& t : callers) t.join();
    // Still 20 after the queued five have run: a handler lowers waiting_ before it returns, so its
    // successor cannot be counted alongside it.
    EXPECT_EQ(maxWaiting_, 20);
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(results[i], 0) << i;
        EXPECT_EQ(statuses[i], 0u) << i;
    }
}

TEST_F(MsrpcServer, StopDoesNotWaitForACallInProgress) {
    startServer();
    int result = -1;
    std::thread caller([&] {
        Reply reply;
        result = call(binding(Transport::Local), kServiceInterface, Wait, {}, reply, kCallTimeout);
    });
    // The handler has to be inside before the stop, or the test would not exercise a call in
    // progress.
    ASSERT_TRUE(waitUntil([&] { return waiting_ == 1; }));
    server_->stop();
    listener_.join();  // returns while the handler still waits
    EXPECT_EQ(listenResult_, 0);
    EXPECT_EQ(waiting_, 1);
    EXPECT_FALSE(fs::exists(socketPath()));
    // The server object goes while its handler is still blocked, so a handler may outlive its
    // Server.
    server_.reset();
    caller.join();
    // The client learns of the stop at once as a reset, though its handler has not finished.
    EXPECT_EQ(result, ECONNRESET);

    // The handler goes on with what it holds: its connection is still open.
    openGate();
    ASSERT_TRUE(waitUntil([&] { return waiting_ == 0; }));
    EXPECT_EQ(seen().socketUid, ::getuid());
}

// ---- Endpoints and callers ---------------------------------------------

TEST_F(MsrpcServer, AFailingEndpointIsReportedAndTheOthersServe) {
    // Another program holds the TCP port.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address asks for any free port; getsockname then tells which one was
    // given.
    ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(holder, 1));
    socklen_t len = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    std::string taken = std::to_string(ntohs(a.sin_port));

    // Built by hand because startServer() asserts that every endpoint succeeds.
    server_ = std::make_unique<Server>(quick());
    EXPECT_EQ(EINVAL, server_->listen());  // nothing to serve yet
    EXPECT_EQ(0, server_->useLocal());
    EXPECT_EQ(EADDRINUSE, server_->useTcp(taken, "127.0.0.1"));
    EXPECT_EQ(EINVAL, server_->useTcp("no-such-service-here", "127.0.0.1"));
    // A name that would lead out of the run folder is refused.
    EXPECT_EQ(EINVAL, server_->useLocal("../x"));
    EXPECT_EQ(0, server_->useUdp("0", "127.0.0.1"));
    // The failed attempts leave no TCP port behind.
    EXPECT_EQ(0, server_->tcpPort());
    listen();
    auto bindings = server_->bindings();
    ASSERT_EQ(bindings.size(), 2u);
    EXPECT_EQ(bindings[1].transport, Transport::Udp);
    for (Transport t : {Transport::Local, Transport::Udp}) {
        Reply reply;
        EXPECT_EQ(0, call(binding(t), kServiceInterface, Echo, Bytes{1}, reply, kCallTimeout)) << protseqName(t);
    }
    ::close(holder);

    // Every local user may connect; nobody else may write the folder.
    struct stat st {};
    ASSERT_EQ(0, ::stat(socketPath().c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ASSERT_EQ(0, ::stat((root_ + "/run").c_str(), &st));
    // Others may pass through the folder to reach the socket, but not list it or create files in
    // it.
    EXPECT_EQ(st.st_mode & 0777, 0711u);
    ASSERT_EQ(0, ::stat(root_.c_str(), &st));
    EXPECT_EQ(st.st_mode & 0011, 0011u);

    // A second server of the root finds the socket in use; once the first
    // has gone, a socket it left behind is replaced, anything else is not.
    Server second(quick());
    EXPECT_EQ(EADDRINUSE, second.useLocal());
    stopServer();
    {
        int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un u{};
        u.sun_family = AF_UNIX;
        socketPath().copy(u.sun_path, sizeof u.sun_path - 1);
        // Binding creates the socket file and closing does not remove it, which imitates a server
        // that ended without tidying up.
        ASSERT_EQ(0, ::bind(stale, reinterpret_cast<sockaddr*>(&u), sizeof u));
        ::close(stale);
    }
    // The same object can try again after its earlier EADDRINUSE.
    EXPECT_EQ(0, second.useLocal());
    Server third(quick());
    fs::create_directories(root_ + "/run/other");
    EXPECT_EQ(EADDRINUSE, third.useLocal("other"));
    EXPECT_TRUE(fs::is_directory(root_ + "/run/other"));
}

TEST_F(MsrpcServer, TheHandlerSeesItsCaller) {
    startServer();
    Reply reply;
    ASSERT_EQ(0, call(binding(Transport::Local), kServiceInterface, Who, {}, reply, kCallTimeout));
    Seen s = seen();
    EXPECT_EQ(s.ctx.transport, Transport::Local);
    EXPECT_TRUE(s.ctx.hasCredentials);
    EXPECT_EQ(s.ctx.uid, ::getuid());
    EXPECT_EQ(s.ctx.gid, ::getgid());
    // Client and server share this process, so the caller's ids are the test's own.
    EXPECT_EQ(s.ctx.pid, ::getpid());
    EXPECT_EQ(s.socketUid, ::getuid());

    for (Transport t : {Transport::Tcp, Transport::Udp}) {
        ASSERT_EQ(0, call(binding(t), kServiceInterface, Who, {}, reply, kCallTimeout));
        s = seen();
        EXPECT_EQ(s.ctx.transport, t);
        EXPECT_FALSE(s.ctx.hasCredentials);
        EXPECT_EQ(s.ctx.peerAddress, htonl(INADDR_LOOPBACK));
        EXPECT_NE(s.ctx.peerPort, 0);
        // A TCP handler gets its connection's socket; a UDP call has none and shows a negative
        // number.
        EXPECT_EQ(s.ctx.socket >= 0, t == Transport::Tcp);
    }

    // Placed after the checks that any user can run, so those still count when the rest is
    // skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "skip: a call as another user needs root";
    passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "skip: no user nobody";
    // Copied out, because getpwnam returns storage that a later lookup may overwrite.
    uid_t uid = nobody->pw_uid;
    gid_t gid = nobody->pw_gid;
    // Made before the fork, so the child does not have to touch server_. The child has only the
    // forking thread, and leaves by _exit so that it does not run the fixture's teardown and
    // delete the root.
    Binding local = binding(Transport::Local);
    pid_t child = ::fork();
    if (child == 0) {
        // Groups go first: once the user id is no longer root, the process may not change them.
        // Exit code 2 means this step failed, 3 that the call did.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        Reply r;
        ::_exit(call(local, kServiceInterface, Who, {}, r, kCallTimeout) == 0 ? 0 : 3);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    // Polls with WNOHANG so a hung child cannot block the test. 15 s leaves room for the child's
    // own 10 s call time-out.
    ASSERT_TRUE(waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 15000ms));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    s = seen();
    EXPECT_EQ(s.ctx.uid, uid);
    EXPECT_EQ(s.ctx.gid, gid);
    EXPECT_EQ(s.ctx.pid, child);
    EXPECT_EQ(s.socketUid, uid);
}

}  // namespace

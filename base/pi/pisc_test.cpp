/*
 * Exercises the pisc socket calls over real loopback connections. Where the far end must be
 * controlled byte by byte, a piscConnect handle is paired with a RawServer socket driven by plain
 * system calls; the listener tests instead run echoRoutine on the accepting side and follow it
 * through the shared `seen` record. Failures are examined through thrownBy, which turns a thrown
 * error and its attached fields into a value to compare. The last tests cover the host's own name
 * and address. Connection counts are compared with absolute numbers, so a test has to close its
 * handles before it expects zero.
 */
#include "base/pi/pisc.h"

#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <future>
#include <numeric>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/pi/pim.h"
#include "base/pi/pisc_test_util.h"

namespace {

using namespace pisctest;

// Whether short messages on the socket leave at once (no Nagle wait).
bool noDelay(uint32_t socket) {
    int on = 0;
    socklen_t size = sizeof on;
    // A failed query counts as "not set", so a bad descriptor fails the expectation instead of
    // passing on a stale value.
    return ::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0 && on != 0;
}

// Three spellings of one endpoint must give the same connection. The port is passed in decimal and
// in hex, so port 40000 would go in as "40000" and as "0x9c40".
TEST_F(Pisc, ConnectsByNumberOrNameAndFillsTheRecord) {
    RawServer server;
    struct Case {
        std::u16string address;
        std::u16string service;
    } cases[] = {
        {u"127.0.0.1", server.service()},
        {u"localhost", server.service()},
        {u"127.0.0.1", kr::format(u"0x%x", server.port())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kr::toOs(c.address + u"/" + c.service));
        __piscHandle h = nullptr;
        // The handle is assigned inside the lambda: if the connect throws, h stays null, the code
        // is reported here, and the next assertion ends the test before h is dereferenced.
        EXPECT_EQ(thrownBy([&] { h = piscConnect(c.address.c_str(), c.service.c_str()); }).code, 0u);
        ASSERT_NE(h, nullptr);
        Fd peer = server.accept();
        ASSERT_GE(peer.fd, 0);
        EXPECT_NE(h->Socket, 0u);
        EXPECT_EQ(h->bIsBlocking, TRUE);
        EXPECT_EQ(h->LocalOrigination, TRUE);
        EXPECT_EQ(std::u16string(h->OriginalAddress), c.address);
        EXPECT_EQ(std::u16string(h->OriginalService), c.service);
        EXPECT_EQ(std::u16string(h->ResolvedAddress), u"127.0.0.1");
        // The port is kept in host byte order, but the IPv4 address below is in network order,
        // hence htonl on the expected side only there.
        EXPECT_EQ(h->ResolvedService, server.port());
        EXPECT_EQ(h->NetworkAddress, htonl(INADDR_LOOPBACK));
        EXPECT_TRUE(noDelay(h->Socket));
        uint32_t remote = 0;
        piscRemoteAddressGet(h, &remote);
        EXPECT_EQ(remote, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(connectionCount(), 1u);
        piscClose(h);
        EXPECT_EQ(connectionCount(), 0u);
        // A second close of the same handle touches nothing.
        piscClose(h);
    }
}

// Each case breaks one part of the endpoint and names the code it must give. The service is
// expected to be judged as a port number too: 70000 exceeds 65535, the largest TCP port.
TEST_F(Pisc, ConnectFailuresThrowTheDesignedCodesAndLeaveNoHandle) {
    // Nothing listens on this port, so a connect that gets as far as the network is refused by the
    // kernel; the address cases reuse it so that only their address is wrong.
    const std::u16string refused = number(freePort());
    const std::u16string longAddress(100, u'a');
    struct Case {
        std::u16string address;
        std::u16string service;
        uint32_t code;
    } cases[] = {
        {u"127.0.0.1", u"no-such-tcp-service-kr", piscErrorService},
        {u"127.0.0.1", std::u16string(30, u'1'), piscErrorService},  // longer than the field
        {u"127.0.0.1", u"70000", piscErrorService},                  // not a port
        {u"127.0.0.1", u"", piscErrorService},
        {longAddress, refused, piscErrorHostName},
        {u"", refused, piscErrorHostName},
        {u"127.0.0.1", refused, piscErrorRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kr::toOs(c.address + u"/" + c.service));
        Thrown t = thrownBy([&] { piscConnect(c.address.c_str(), c.service.c_str()); });
        EXPECT_EQ(t.code, c.code);
        // The error must carry the caller's texts in full, including the 100-character address.
        EXPECT_EQ(t.address, c.address);
        EXPECT_EQ(t.service, c.service);
        if (c.code == piscErrorHostName) {
            EXPECT_EQ(t.serverName, c.address);
        }
        if (c.code == piscErrorRefused) {
            EXPECT_EQ(t.socketError, ECONNREFUSED);
        }
        // The count is checked after each case, so a record left behind by a failed connect is
        // pinned to the input that caused it.
        EXPECT_EQ(connectionCount(), 0u);
    }
}

TEST_F(Pisc, SendAndReceiveCarryEveryByte) {
    RawServer server;
    __piscHandle h = piscConnect(u"127.0.0.1", server.service().c_str());
    Fd peer = server.accept();
    ASSERT_GE(peer.fd, 0);

    // More than one platform call's worth in each direction.
    std::string out(150001, '\0');
    // Each byte is its predecessor plus one, with the pattern repeating after 256 bytes, so a
    // lost, doubled or swapped block shows up as a mismatch rather than only as a wrong length.
    std::iota(out.begin(), out.end(), 'a');
    // The reader has to run beside the send: 150001 bytes may exceed what the socket buffers hold,
    // and a blocking send with nobody reading would then wait forever.
    auto reader = std::async(std::launch::async, [&] { return rawRead(peer.fd, out.size()); });
    piscSend(h, out.data(), static_cast<uint32_t>(out.size()));
    EXPECT_EQ(reader.get(), out);

    std::string back = out.substr(0, 70000);
    // The raw side writes from its own thread for the same reason, so that this thread is free to
    // drain the socket.
    auto writer = std::async(std::launch::async, [&] { rawSend(peer.fd, back.data(), back.size()); });
    std::string in(back.size(), '\0');
    uint32_t length = static_cast<uint32_t>(in.size());
    // The length goes in as the room in the buffer and comes out as the bytes received. With TRUE
    // the call keeps going until all 70000 are there, however they were split on the way.
    piscRecv(h, in.data(), &length, TRUE);
    writer.get();
    EXPECT_EQ(length, back.size());
    EXPECT_EQ(in, back);
    piscClose(h);
}

TEST_F(Pisc, ReceiveWithoutWaitTakesOnlyWhatIsThere) {
    RawServer server;
    __piscHandle h = piscConnect(u"127.0.0.1", server.service().c_str());
    Fd peer = server.accept();
    char buffer[16] = {};
    uint32_t length = sizeof buffer;
    // With FALSE an idle connection is no error: the call returns with the length set to 0.
    piscRecv(h, buffer, &length, FALSE);
    EXPECT_EQ(length, 0u);

    rawSend(peer.fd, "abc", 3);
    ASSERT_TRUE(eventually([&] {
        // The length must be restored before every try. An empty receive leaves 0 in it, and the
        // next call would then offer no room and could not see the bytes. Here 16 goes in and 3
        // comes out.
        length = sizeof buffer;
        piscRecv(h, buffer, &length, FALSE);
        return length != 0;
    }));
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    piscClose(h);
}

// A spin sees bytes that arrive while it watches and leaves them to the
// receive; with nothing coming it gives up after its time; a closed peer
// ends it too (the receive then says why).
TEST_F(Pisc, ASpinSeesWhatArrivesAndGivesUpAfterItsTime) {
    RawServer server;
    __piscHandle h = piscConnect(u"127.0.0.1", server.service().c_str());
    Fd peer = server.accept();
    const auto start = std::chrono::steady_clock::now();
    // The spin limit is in microseconds: 2000 is 2 ms, and the elapsed time is checked to be no
    // shorter than that.
    EXPECT_FALSE(piscRecvSpin(h, 2000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(2000));

    auto writer = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        rawSend(peer.fd, "xyz", 3);
    });
    // The limit of 5000000 is five seconds, far beyond the writer's 5 ms delay, so a true result
    // comes from the data and not from running out of time.
    EXPECT_TRUE(piscRecvSpin(h, 5000000));
    writer.get();
    char buffer[3] = {};
    uint32_t length = sizeof buffer;
    piscRecv(h, buffer, &length, TRUE);
    EXPECT_EQ(std::string(buffer, 3), "xyz");

    ::close(peer.fd);
    // The descriptor was closed by hand, so Fd must forget it; otherwise its destructor would
    // close the same number again, which may by then belong to another file.
    peer.fd = -1;
    EXPECT_TRUE(piscRecvSpin(h, 5000000));
    piscClose(h);
}

// A ready receive takes what has arrived, up to what is asked, and never
// waits; an ended connection throws as the waiting receive does.
TEST_F(Pisc, AReadyReceiveTakesWhatHasArrivedWithoutWaiting) {
    RawServer server;
    __piscHandle h = piscConnect(u"127.0.0.1", server.service().c_str());
    Fd peer = server.accept();
    char buffer[8] = {};
    // Zero means "nothing there yet" on a live connection; an ended one is reported by a throw, as
    // the last part of this test checks.
    EXPECT_EQ(piscRecvReady(h, buffer, sizeof buffer), 0u);

    rawSend(peer.fd, "abcdefghij", 10);
    ASSERT_TRUE(piscRecvSpin(h, 5000000));
    uint32_t first = 0;
    ASSERT_TRUE(eventually([&] {
        // Ten bytes were sent but the buffer holds eight, so one call cannot take them all. The
        // first may return anything from 1 to 8, depending on how much has arrived.
        first = piscRecvReady(h, buffer, sizeof buffer);
        return first != 0;
    }));
    std::string got(buffer, first);
    // Collects the rest, spinning before each read so that a read is only tried once something is
    // there. After a first read of 8, for example, one more read of 2 completes the text.
    while (got.size() < 10) {
        ASSERT_TRUE(piscRecvSpin(h, 5000000));
        const uint32_t more = piscRecvReady(h, buffer, sizeof buffer);
        got.append(buffer, more);
        // A spin that reported data followed by an empty read would contradict itself; leaving the
        // loop lets the comparison below fail instead of looping without end.
        if (more == 0) break;
    }
    EXPECT_LE(first, sizeof buffer);
    EXPECT_EQ(got, "abcdefghij");
    // Drained but still open: the result is 0 and not an error, which separates this state from
    // the closed peer below.
    EXPECT_EQ(piscRecvReady(h, buffer, sizeof buffer), 0u);

    ::close(peer.fd);
    peer.fd = -1;
    ASSERT_TRUE(piscRecvSpin(h, 5000000));
    Thrown t = thrownBy([&] { piscRecvReady(h, buffer, sizeof buffer); });
    EXPECT_EQ(t.code, piscErrorClosed);
    EXPECT_EQ(t.service, server.service());
    piscClose(h);
}

TEST_F(Pisc, ReceiveWaitingForAllFailsWhenThePeerClosesEarly) {
    RawServer server;
    __piscHandle h = piscConnect(u"127.0.0.1", server.service().c_str());
    {
        // The inner scope closes the peer right after its four bytes. TCP delivers them before the
        // end of the stream, so the receive gets "1234" first and then finds the connection over.
        Fd peer = server.accept();
        rawSend(peer.fd, "1234", 4);
    }
    char buffer[10] = {};
    uint32_t length = sizeof buffer;
    Thrown t = thrownBy([&] { piscRecv(h, buffer, &length, TRUE); });
    EXPECT_EQ(t.code, piscErrorClosed);
    EXPECT_EQ(t.address, u"127.0.0.1");
    EXPECT_EQ(t.service, server.service());
    // The length is updated even though the call threw: of the 10 bytes asked for, 4 arrived, and
    // they are in the buffer for the caller.
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::string(buffer, 4), "1234");
    piscClose(h);
}

TEST_F(Pisc, TimeoutsTurnABlockedReceiveIntoTimedOut) {
    RawServer server;
    __piscHandle h = piscConnect(u"127.0.0.1", server.service().c_str());
    Fd peer = server.accept();
    // Only the receive side gets a limit; the peer stays open and silent, so nothing but this
    // limit can end the receive below.
    piscTimeoutSet(h, 200, 0);
    EXPECT_EQ(h->RecvTimeout, 200);
    EXPECT_EQ(h->XmitTimeout, 0);
    char buffer[4];
    uint32_t length = sizeof buffer;
    Thrown t = thrownBy([&] { piscRecv(h, buffer, &length, TRUE); });
    EXPECT_EQ(t.code, piscErrorTimedOut);
    EXPECT_EQ(length, 0u);

    Thrown negative = thrownBy([&] { piscTimeoutSet(h, -5, 0); });
    EXPECT_EQ(negative.code, piscErrorTimeoutSet);
    EXPECT_EQ(negative.socketError, EINVAL);
    // A rejected setting must leave the earlier one in force, so the record still shows 200.
    EXPECT_EQ(h->RecvTimeout, 200);
    piscClose(h);
}

// The peer's silence is bounded by the transport itself: unacknowledged
// data and unanswered keep-alive probes, which start within the bound.
TEST_F(Pisc, APeerTimeoutBoundsHowLongThePeerMayStaySilent) {
    RawServer server;
    __piscHandle h = piscConnect(u"127.0.0.1", server.service().c_str());
    Fd peer = server.accept();
    piscPeerTimeoutSet(h, 6000);
    const int fd = static_cast<int>(h->Socket);
    int keepAlive = 0, idle = 0;
    unsigned int limit = 0;
    socklen_t size = sizeof keepAlive;
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &size);
    // getsockopt overwrites the size with the length it stored, so it is set afresh before each
    // query.
    size = sizeof idle;
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size);
    size = sizeof limit;
    ::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, &size);
    EXPECT_EQ(keepAlive, 1);
    EXPECT_GT(idle, 0);
    // The units differ: TCP_KEEPIDLE counts seconds and TCP_USER_TIMEOUT milliseconds. For 6000 ms
    // the first probe must therefore go out before second 6, while the limit is exactly 6000.
    EXPECT_LT(idle, 6);
    EXPECT_EQ(limit, 6000u);

    Thrown negative = thrownBy([&] { piscPeerTimeoutSet(h, -1); });
    EXPECT_EQ(negative.code, piscErrorTimeoutSet);
    EXPECT_EQ(negative.socketError, EINVAL);
    piscClose(h);
}

TEST_F(Pisc, ALostPeerFailsTheSendWithoutKillingTheProcess) {
    RawServer server;
    __piscHandle h = piscConnect(u"127.0.0.1", server.service().c_str());
    {
        Fd peer = server.accept();
        // Lingering switched on with zero time makes close send a reset instead of an orderly end,
        // so the client's connection is broken and not merely finished.
        linger reset{1, 0};  // close with a reset
        ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    char block[1000] = {};
    uint32_t code = 0;
    // The reset may not have reached the client at the first send, which can still succeed. Up to
    // 100 tries, 10 ms apart, give it about a second.
    for (int i = 0; i < 100 && code == 0; ++i) {
        code = thrownBy([&] { piscSend(h, block, sizeof block); }).code;
        if (code == 0) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(code, piscErrorLost);
    piscClose(h);
}

TEST_F(Pisc, SocketCloseBreaksAReceiveBlockedOnAnotherThread) {
    RawServer server;
    __piscHandle h = piscConnect(u"127.0.0.1", server.service().c_str());
    Fd peer = server.accept();
    // The thread makes its own pit thread context before the call that is to throw and destroys it
    // afterwards. It returns only the error code, so the main thread does all the checking.
    auto blocked = std::async(std::launch::async, [h] {
        pitThreadContextCreate();
        char buffer[4];
        uint32_t length = sizeof buffer;
        uint32_t code = thrownBy([&] { piscRecv(h, buffer, &length, TRUE); }).code;
        pitThreadContextDestroy(nullptr);
        return code;
    });
    std::this_thread::sleep_for(50ms);  // most likely blocked by now; either way it must fail
    piscSocketClose(h);
    ASSERT_EQ(blocked.wait_for(kPatience), std::future_status::ready);
    uint32_t code = blocked.get();
    // Either code is accepted, because the sleep does not guarantee that the receive had started
    // when the socket was closed.
    EXPECT_TRUE(code == piscErrorClosed || code == piscErrorLost) << std::hex << code;
    // A zero Socket marks the record as having no connection; the record itself lives until
    // piscClose, so the send below can fail with an error instead of touching freed memory.
    EXPECT_EQ(h->Socket, 0u);
    EXPECT_EQ(thrownBy([&] { piscSend(h, "x", 1); }).code, piscErrorLost);
    EXPECT_EQ(connectionCount(), 1u);  // the handle stays for its owner
    piscClose(h);
    EXPECT_EQ(connectionCount(), 0u);
}

TEST_F(Pisc, ListenerServesConnectionsAndStopLeavesThemWorking) {
    const std::u16string service = number(freePort());
    piscListen(service.c_str(), echoRoutine);
    __piscHandle h = piscConnect(u"127.0.0.1", service.c_str());
    // The routine runs on another thread; waiting until it has stored its record makes
    // seen.records[0] exist before it is read.
    ASSERT_TRUE(seen.waitBegun(1));
    {
        std::lock_guard l(seen.m);
        const __piscHandleStruct& a = seen.records[0];
        EXPECT_EQ(a.LocalOrigination, FALSE);
        EXPECT_EQ(a.bIsBlocking, TRUE);
        EXPECT_EQ(std::u16string(a.ResolvedAddress), u"127.0.0.1");
        EXPECT_EQ(std::u16string(a.OriginalAddress), u"127.0.0.1");
        // The peer's port is the client's own.
        sockaddr_in own{};
        socklen_t size = sizeof own;
        ::getsockname(static_cast<int>(h->Socket), reinterpret_cast<sockaddr*>(&own), &size);
        EXPECT_EQ(a.ResolvedService, ntohs(own.sin_port));
        EXPECT_EQ(std::u16string(a.OriginalService), number(ntohs(own.sin_port)));
        EXPECT_TRUE(noDelay(a.Socket));
    }
    // Sends exactly four characters because echoRoutine receives and returns blocks of four; a
    // shorter text would leave both sides waiting.
    auto echo = [&](const char* text) {
        piscSend(h, text, 4);
        char back[4] = {};
        uint32_t length = 4;
        piscRecv(h, back, &length, TRUE);
        return std::string(back, length);
    };
    EXPECT_EQ(echo("ping"), "ping");

    piscListenStop(u"no such service");  // no effect
    // Stopping ends the listening only: the accepted connection still echoes, while a new connect
    // to the port is refused.
    piscListenStop(service.c_str());
    EXPECT_EQ(echo("pong"), "pong");
    EXPECT_EQ(thrownBy([&] { piscConnect(u"127.0.0.1", service.c_str()); }).code, piscErrorRefused);

    piscClose(h);
    ASSERT_TRUE(seen.waitEnded(1));
    // Closing the client ends the routine's receive with the "closed" error. The code can be read
    // without the lock here, since the only routine has already reported its end.
    EXPECT_EQ(seen.codes[0], piscErrorClosed);
    EXPECT_TRUE(eventually([] { return connectionCount() == 0; }));

    // A restarted listener gets its port back at once.
    piscListen(service.c_str(), echoRoutine);
    h = piscConnect(u"127.0.0.1", service.c_str());
    EXPECT_EQ(echo("more"), "more");
    piscClose(h);
    // The count of ended routines runs on through the whole test, so the second connection is
    // awaited as 2.
    ASSERT_TRUE(seen.waitEnded(2));
    piscListenStop(service.c_str());
}

TEST_F(Pisc, ListenRefusesABusyPortAndAnUnknownService) {
    // Compared with the count beforehand rather than with zero, so the check does not depend on
    // whether other listeners are open.
    const uint32_t before = listenerCount();
    RawServer busy;
    Thrown t = thrownBy([&] { piscListen(busy.service().c_str(), echoRoutine); });
    EXPECT_EQ(t.code, piscErrorListen);
    EXPECT_EQ(t.socketError, EADDRINUSE);
    EXPECT_EQ(thrownBy([&] { piscListen(u"no-such-tcp-service-kr", echoRoutine); }).code, piscErrorService);
    EXPECT_EQ(listenerCount(), before);
}

TEST_F(Pisc, ShutdownBreaksConnectionsInUseWithoutPullingRecordsAway) {
    const std::u16string service = number(freePort());
    piscListen(service.c_str(), echoRoutine);
    __piscHandle h = piscConnect(u"127.0.0.1", service.c_str());
    ASSERT_TRUE(seen.waitBegun(1));
    // The echo routine waits in a receive; shutdown must wake it, and it
    // closes its own handle before the records go.
    piscDeinitialize();
    // The routine reports only after closing its own handle. The client handle is not closed after
    // the shutdown, since its record belongs to the module that has just ended.
    ASSERT_TRUE(seen.waitEnded(1));
    EXPECT_NE(seen.codes[0], 0u);
    (void)h;
}

TEST_F(Pisc, OwnNameGivesFQDNAndNormalizes) {
    // The part after the first dot, "corp.example", is the suffix that the cases append or cut.
    // The cut ignores case and needs a match up to the end of the name, so
    // "server1.corp.example.net" stays whole.
    _piscHostNameSet(u"server2.corp.example");
    struct Case {
        std::u16string name, fqdn, normal;
    } cases[] = {
        {u"server1", u"server1.corp.example", u"server1"},
        {u"server1.CORP.example", u"server1.CORP.example", u"server1"},
        {u"server1.other.example", u"server1.other.example", u"server1.other.example"},
        {u"server1.corp.example.net", u"server1.corp.example.net", u"server1.corp.example.net"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kr::toOs(c.name));
        char16_t* fqdn = piscFQDNGet(c.name.c_str());
        EXPECT_EQ(std::u16string(fqdn), c.fqdn);
        // The returned string belongs to the caller and goes back through pimFree.
        pimFree(fqdn);
        // Normalizing edits the text in place, hence the writable copy. The string object's own
        // size does not follow the cut, so the comparison reads up to the new terminator through
        // c_str().
        std::u16string name = c.name;
        piscNameNormalize(name.data());
        EXPECT_EQ(std::u16string(name.c_str()), c.normal);
    }
    // Without a suffix of its own nothing is appended or cut.
    _piscHostNameSet(u"server2");
    char16_t* fqdn = piscFQDNGet(u"server1");
    EXPECT_EQ(std::u16string(fqdn), u"server1");
    pimFree(fqdn);
    char16_t name[] = u"server1.corp.example";
    piscNameNormalize(name);
    EXPECT_EQ(std::u16string(name), u"server1.corp.example");
}

TEST_F(Pisc, HostNameGetNeedsRoomForTheTerminator) {
    _piscHostNameSet(u"server2.corp.example");
    // The name has 20 characters and so needs 21 units. With room for 20 the result is an empty
    // string, not a shortened name.
    const size_t length = 20;
    char16_t buffer[32];
    // Filled with a visible character, so that the zero found in buffer[0] must have been written
    // by the call.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    piscHostNameGet(buffer, length);
    EXPECT_EQ(buffer[0], 0);
    piscHostNameGet(buffer, length + 1);
    EXPECT_EQ(std::u16string(buffer), u"server2.corp.example");
}

TEST_F(Pisc, OwnNameIsTheResolversOfficialName) {
    char host[257] = {};
    // One unit less than the array is offered; the last byte stays zero, so the name is terminated
    // even if it fills the rest.
    ASSERT_EQ(gethostname(host, 256), 0);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    ASSERT_EQ(getaddrinfo(host, nullptr, &hints, &result), 0);
    // The resolver may give no canonical name; the plain host name is then the expected one. Name
    // and address are copied out before the list is freed.
    std::u16string official = kr::fromOs(result->ai_canonname ? result->ai_canonname : host);
    uint32_t expected = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(result);

    char16_t name[piscHostNameSize];
    piscHostNameGet(name, piscHostNameSize);
    EXPECT_EQ(std::u16string(name), official);
    uint32_t address = 0;
    piscLocalAddressGet(&address);
    EXPECT_EQ(address, expected);
}

// The same fixture with a setting that replaces the resolver's answer: the own name becomes the
// fixed "LocalHost" and the own address the loopback one.
class PiscOnTheRoad : public Pisc {
protected:
    std::string settings() override { return "[OnTheRoad]\nLocalHost=1\n"; }
};

TEST_F(PiscOnTheRoad, UsesTheNameLocalHost) {
    char16_t name[piscHostNameSize];
    piscHostNameGet(name, piscHostNameSize);
    EXPECT_EQ(std::u16string(name), u"LocalHost");
    uint32_t address = 0;
    piscLocalAddressGet(&address);
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
}

}  // namespace

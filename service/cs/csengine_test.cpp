// Engine partnerships without a second server: protocol negotiation, the
// bandwidth throttle, the partner proof, and the file-transfer listener
// against connections made by the test on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/pi/pisc.h"
#include "service/cs/cs_internal.h"
#include "service/cs/csffx.h"
#include "service/cs/cspartnerkey.h"
#include "service/cs/csproto.h"
#include "service/cs/csthrottle.h"
#include "platform/text/krtext.h"
#include "tests/support/krbase_env.h"
#include "tests/support/oncrpc.h"

namespace {

using krtest::within;

using krtest::thrownBy;

// ---- Negotiation --------------------------------------------------------------------------

TEST(CsNegotiation, AgreesTheHighestCommonVersionOrFails) {
    krtest::BaseLibrary base;
    struct Case {
        KRcsProtocolInfoStruct offer;
        uint32_t agreed;  // at the offer's position
        // The code thrownBy is expected to give; 0 stands for nothing thrown, and agreed is
        // compared in that case alone.
        uint32_t failure;
    };
    // The JOB rows fix the ends of our own range: offers up to 3, 5 and 9 all settle on 3, while 1
    // to 1 lies wholly below the range and 4 to 4 wholly above it, so neither shares a version and
    // both throw.
    const Case cases[] = {
        {{KRcsPROT_JOB, 2, 3}, 3, 0},
        {{KRcsPROT_JOB, 1, 5}, 3, 0},
        {{KRcsPROT_JOB, 3, 9}, 3, 0},
        {{KRcsPROT_CSCM, 1, 3}, 3, 0},
        {{0, 1, 1}, 0, 0},   // unknown numbers agree 0 and do not fail
        {{17, 1, 1}, 0, 0},
        {{KRcsPROT_JOB, 1, 1}, 0, csErrorDecode},
        {{KRcsPROT_JOB, 4, 4}, 0, csErrorDecode},
    };
    for (const Case& c : cases) {
        // The 99 is a marker: an unknown protocol has to have 0 written at its position, and a
        // position left untouched would still show 99.
        uint32_t agreed = 99, versions[KRcsPROT_SIZEOFARRAY];
        const uint32_t code = thrownBy([&] { __csProtocolNegotiate(1, &c.offer, &agreed, versions); });
        EXPECT_EQ(code, c.failure) << c.offer.protocolNumber << " " << c.offer.lowVersion;
        if (c.failure == 0) {
            EXPECT_EQ(agreed, c.agreed) << c.offer.protocolNumber;
            // The agreed array goes by position in the offer, versions by protocol number. The
            // rows numbered 0 and 17 fall outside 1 to 16, so for them the agreed position alone
            // is checked.
            if (c.offer.protocolNumber >= 1 && c.offer.protocolNumber <= 16) {
                EXPECT_EQ(versions[c.offer.protocolNumber], c.agreed);
            }
        }
    }
    // The engine's own offer agrees with itself on every high version.
    uint32_t agreed[14], versions[KRcsPROT_SIZEOFARRAY];
    // The count of 14 has to match the length of agreed, as one result is written for each entry
    // of the offer.
    ASSERT_EQ(thrownBy([&] { __csProtocolNegotiate(14, csEngineOffer, agreed, versions); }), 0u);
    for (int i = 0; i < 14; ++i) EXPECT_EQ(agreed[i], csEngineOffer[i].highVersion) << i;
}

// ---- Throttle -----------------------------------------------------------------------------

TEST(CsThrottle, PacingTable) {
    krtest::BaseLibrary base;
    struct Case {
        uint32_t capacity, percent;
        uint32_t maxBuffer, transmitWindow, timeDelay, rate;
    };
    // Where the rate is not rounded up, the windows fit maxBuffer * 8 / 1024 * 1000 / rate: 2048
    // gives 16000 / 32 = 500, and 65536 gives 512000 / 10000 = 51 after truncation. The row 10, 1
    // has a raw rate of 0.1 that is raised to 1, and its window stands at 60000.
    const Case cases[] = {
        {64, 50, 2048, 500, 1, 32},
        {100000, 10, 65536, 51, 1, 10000},
        {10, 1, 1024, 60000, 1, 1},    // the rate is at least 1
        {256, 0, 4096, 125, 0, 256},   // percent 0: the whole capacity, no pause
        {64, 200, 2048, 250, 1, 64},   // above 100 counts as 100
        {0, 50, 1024, 0, 0, 0},        // no capacity: no limit
    };
    for (const Case& c : cases) {
        // The rate is worked out first because csThrottleCompute takes it as an argument beside
        // the percent and capacity it came from; both calls must get the same pair.
        const uint32_t rate = __csEffectiveRateGet(c.percent, c.capacity);
        const csThrottle t = csThrottleCompute(c.percent, c.capacity, rate);
        EXPECT_EQ(t.maxBuffer, c.maxBuffer) << c.capacity << "/" << c.percent;
        EXPECT_EQ(t.transmitWindow, c.transmitWindow) << c.capacity << "/" << c.percent;
        EXPECT_EQ(t.timeDelay, c.timeDelay) << c.capacity << "/" << c.percent;
        // Without a capacity the rate is left unchecked, so the 0 in that row's last column
        // asserts nothing.
        if (c.capacity != 0) {
            EXPECT_EQ(rate, c.rate) << c.capacity << "/" << c.percent;
        }
    }
    // A percent of all ones is a case of its own: it gives rate 0, where an ordinary value above
    // 100, such as the 200 in the table, counts as 100.
    EXPECT_EQ(__csEffectiveRateGet(0xFFFFFFFF, 64), 0u);
}

// The partner takes the pace of its fastest session; when that one ends,
// the next takes over; of two equal ones the earlier wins.
TEST(CsThrottle, TheFastestSessionDecides) {
    krtest::BaseLibrary base;
    csInit1();
    __csServerComm* sc = __csServerCommCreate();
    sc->bIsRumbold = 1;
    sc->bIsDisconnected = 0;
    // Sets sc->ffx, where the pace of the whole partnership is kept; the expectations below read
    // it from there.
    __csFFXCreate(sc);
    __csSCListAdd(sc);
    std::vector<KRcsHandle> sessions;
    for (int i = 0; i < 3; ++i) {
        KRcsHandle s = __csHandleCreate(sc);
        csUuidCreate(&s->sessionID);
        __csHandleLink(s, u"test");
        // This count is given back by the one csHandleDereference per session at the end, which is
        // why the pointers in the vector can still be used there after csHandleInvalidate.
        s->references = 1;
        __csHandleSlotAdd(s);
        sessions.push_back(s);
    }
    __csFastFile* f = sc->ffx;
    // The value before any session has set a bandwidth. It differs from the 1024 found once the
    // last session has gone.
    EXPECT_EQ(f->maxBuffer.load(), 0x10000u);

    // The arguments are percent, then capacity, the reverse of the column order in the table
    // above: 25, 1024 means 25 % of 1024, a rate of 256.
    ASSERT_EQ(thrownBy([&] {
        csHandleBandwidthSet(sessions[0], 50, 64);    // rate 32
        csHandleBandwidthSet(sessions[1], 100, 256);  // rate 256
        csHandleBandwidthSet(sessions[2], 25, 1024);  // rate 256, later
    }), 0u);
    // The rate cannot show which of the two equal sessions won; the buffer and window can. 100 %
    // of 256 gives 4096 and 125, while 25 % of 1024 gives 8192 and 250.
    EXPECT_EQ(f->currentNetUtil.load(), 256u);
    EXPECT_EQ(f->maxBuffer.load(), 4096u);  // 100 % of 256: the earlier of the two
    EXPECT_EQ(f->transmitWindow.load(), 125u);
    csHandleInvalidate(sessions[1], TRUE, u"test");
    EXPECT_EQ(f->currentNetUtil.load(), 256u);
    EXPECT_EQ(f->maxBuffer.load(), 8192u);  // 25 % of 1024
    EXPECT_EQ(f->transmitWindow.load(), 250u);
    csHandleInvalidate(sessions[2], TRUE, u"test");
    EXPECT_EQ(f->currentNetUtil.load(), 32u);
    EXPECT_EQ(f->maxBuffer.load(), 2048u);
    EXPECT_EQ(f->transmitWindow.load(), 500u);
    csHandleInvalidate(sessions[0], TRUE, u"test");
    // With no session left the pace is that of the table's row without capacity: buffer 1024 and
    // no delay.
    EXPECT_EQ(f->currentNetUtil.load(), 0u);
    EXPECT_EQ(f->maxBuffer.load(), 1024u);
    EXPECT_EQ(f->timeDelay.load(), 0u);
    for (KRcsHandle s : sessions) csHandleDereference(s, u"test");
    EXPECT_EQ(thrownBy([] { csDeInit1(); }), 0u);
}

// ---- Partner proof ------------------------------------------------------------------------

class CsPartnerKey : public ::testing::Test {
protected:
    void SetUp() override { base_ = std::make_unique<krtest::BaseLibrary>(); }
    // Writes the key file anew and then sets its mode with chmod, which the umask does not alter
    // and which also works on a file left by an earlier call.
    void key(const std::string& bytes, mode_t mode) {
        const std::string path = base_->root() + "/etc/partner.key";
        krtest::writeFile(path, bytes);
        ::chmod(path.c_str(), mode);
    }
    std::unique_ptr<krtest::BaseLibrary> base_;
    KRcsServerCommID id_{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
};

TEST_F(CsPartnerKey, TheProofBindsKeyIdAndName) {
    uint8_t proof[32];
    EXPECT_FALSE(csPartnerProofMake(id_, u"kra", proof));  // no key yet
    // Sixteen bytes is the shortest key accepted; the next test shows 15 refused.
    key("0123456789abcdef", 0600);
    ASSERT_TRUE(csPartnerProofMake(id_, u"kra", proof));
    EXPECT_TRUE(csPartnerProofCheck(id_, u"kra", proof));
    EXPECT_FALSE(csPartnerProofCheck(id_, u"krc", proof));
    KRcsServerCommID other = id_;
    // One flipped bit in the last byte of the id has to be enough to make the proof fail.
    other.Data4[7] ^= 1;
    EXPECT_FALSE(csPartnerProofCheck(other, u"kra", proof));
    // The key changes in its last byte while id, name and proof stay the same. The check must fail
    // at once, so it has to go by the file as it is now and not by a key remembered from the calls
    // above.
    key("0123456789abcdeX", 0600);
    EXPECT_FALSE(csPartnerProofCheck(id_, u"kra", proof));
}

TEST_F(CsPartnerKey, AnUnsafeOrShortKeyIsNotUsed) {
    struct Case {
        const char* what;
        std::string bytes;
        mode_t mode;
        bool usable;
    };
    // Each refused row departs from the first in one respect, a read bit for group, a read bit for
    // others, or one byte less, so a failure points at a single rule.
    const Case cases[] = {
        {"owner only", "0123456789abcdef", 0600, true},
        {"group may read", "0123456789abcdef", 0640, false},
        {"others may read", "0123456789abcdef", 0604, false},
        {"15 bytes", "0123456789abcde", 0600, false},
    };
    for (const Case& c : cases) {
        key(c.bytes, c.mode);
        EXPECT_EQ(csPartnerKeyPresent(), c.usable) << c.what;
    }
}

TEST(CsAddresses, LoopbackAndOwnAddressesAreLocal) {
    EXPECT_TRUE(csAddressIsLocal(htonl(INADDR_LOOPBACK)));
    EXPECT_TRUE(csAddressIsLocal(inet_addr("127.1.2.3")));
    EXPECT_FALSE(csAddressIsLocal(inet_addr("192.0.2.77")));  // documentation range, never assigned
}

// ---- The file-transfer listener -----------------------------------------------------------

std::vector<uint8_t> header(uint32_t signature, uint32_t type, uint32_t length) {
    std::vector<uint8_t> b;
    // Each word goes out lowest byte first whatever the host's own order, so a length of 0x14
    // becomes 14 00 00 00. The fourth word is zero and fills the header to 16 bytes.
    for (uint32_t w : {signature, type, length, 0u})
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return b;
}

// Runs the real listener on a free loopback port and plays the partner from the test's side. SetUp
// has the listener running before a test calls partner(), so the service's threads may look at a
// partnership as soon as it is listed.
class CsFFXListener : public ::testing::Test {
protected:
    void SetUp() override {
        // The port is picked before the base library is made because it goes into the
        // configuration text handed to it.
        port_ = krtest::loopbackFreePort();
        base_ = std::make_unique<krtest::BaseLibrary>("[Communications]\nFFXPort=" + std::to_string(port_) + "\n");
        csInit1();
        // The lambda captures nothing, so what it records has to go into static members.
        csHooks.tmErrorAll = [](const char16_t* partner, uint32_t code, __gseaEAInfoStruct*) {
            lostPartner_ = partner;
            lostCode_ = code;
        };
        const std::u16string port = kr::u16(std::to_string(port_));
        piscListen(port.c_str(), __csFileReceiveThread);
        // Set once piscListen has returned, so that TearDown stops a listener that was really
        // started.
        listening_ = true;
    }
    void TearDown() override {
        if (!base_) return;
        if (session_) {
            // A test may already have lost the session along with its connection, so it is
            // invalidated here just if its slot still holds it. The reference taken in partner()
            // is given back either way.
            if (__csHandleSlotFind(session_)) csHandleInvalidate(session_, TRUE, u"test");
            csHandleDereference(session_, u"test");
        }
        for (int fd : clients_) ::close(fd);
        if (listening_) piscListenStop(kr::u16(std::to_string(port_)).c_str());
        EXPECT_EQ(thrownBy([] { csDeInit1(); }), 0u);
        csHooks.tmErrorAll = nullptr;
    }
    // An engine partnership that we opened, at the partner address given,
    // with one session on it.
    __csServerComm* partner(const char* address) {
        __csServerComm* sc = __csServerCommCreate();
        sc->bIsRumbold = 1;
        sc->bIsOutbound = 1;
        sc->bIsDisconnected = 0;
        sc->partnerAddrs = inet_addr(address);
        sc->protocolVersions[KRcsPROT_CSCM] = 4;
        kr::u16copy(sc->partnerName, 128, u"partner");
        csUuidCreate(reinterpret_cast<_csGUID*>(&sc->id));
        // The id and the channel state are in place before the partnership is listed, since an
        // incoming connection is matched by id and then bound into sc->ffx.
        __csFFXCreate(sc);
        __csSCListAdd(sc);
        session_ = __csHandleCreate(sc);
        csUuidCreate(&session_->sessionID);
        session_->bIsOutbound = 1;
        __csHandleLink(session_, u"test");
        session_->references = 1;
        __csHandleSlotAdd(session_);
        return sc;
    }
    int connectAndSend(const std::vector<uint8_t>& bytes) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A fatal ASSERT cannot be used in a function that returns a value, so a failed connect or
        // send is recorded and the test goes on.
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        // The fixture owns the descriptor from here and closes it in TearDown; callers must not
        // close it themselves.
        clients_.push_back(fd);
        return fd;
    }
    // What arrives before the service closes the connection or `ms` pass;
    // `closed` tells which.
    static std::vector<uint8_t> readUntilClosed(int fd, int ms, bool* closed) {
        std::vector<uint8_t> got;
        *closed = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            // Waiting in slices of 20 ms lets the loop look at its deadline again; a timeout or an
            // interrupted poll just goes round once more.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            uint8_t buf[256];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero is an orderly end and a negative result an error such as a reset; both count as
            // closed, since a peer that closes with bytes still unread may reset the connection.
            if (n <= 0) {
                *closed = true;
                break;
            }
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    std::unique_ptr<krtest::BaseLibrary> base_;
    uint16_t port_ = 0;
    bool listening_ = false;
    KRcsHandle session_ = nullptr;
    std::vector<int> clients_;
    static inline std::u16string lostPartner_;
    static inline std::atomic<uint32_t> lostCode_{0};
};

TEST_F(CsFFXListener, ConnectionsThatNameNoPartnershipOfOursAreClosed) {
    // A partner elsewhere: our loopback connections are not from it.
    __csServerComm* sc = partner("192.0.2.77");
    // Well formed, but differing from the listed id in Data1, so the lookup is what has to refuse
    // it.
    KRcsServerCommID unknown = sc->id;
    unknown.Data1 ^= 0xFFFF;
    std::vector<uint8_t> reversedSignature = header(csFFXSignature, 0, csFFXControlBodySize);
    std::swap(reversedSignature[0], reversedSignature[3]);
    std::swap(reversedSignature[1], reversedSignature[2]);  // the bytes 66 69 6C 65
    // The body is supplied in full, so this packet is refused for its signature and not for
    // missing bytes.
    reversedSignature.resize(reversedSignature.size() + csFFXControlBodySize, 0);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"not a control packet first", header(csFFXSignature, __csPacketTypeCancel, 0)},
        {"the signature's bytes in the wrong order", reversedSignature},
        {"a body longer than the channel allows", header(csFFXSignature, 0, csFFXMaxBody + 1)},
        {"an unknown partnership", csFFXControlPacket(unknown, FALSE)},
        {"the partnership, from another address", csFFXControlPacket(sc->id, FALSE)},
    };
    for (const Case& c : cases) {
        const int fd = connectAndSend(c.bytes);
        bool closed = false;
        const std::vector<uint8_t> got = readUntilClosed(fd, 5000, &closed);
        EXPECT_TRUE(closed) << c.what;
        // A refused connection gets no acknowledgement, not even part of one.
        EXPECT_TRUE(got.empty()) << c.what;
    }
    pismMutexGuard guard(sc->SCMutex);
    // None of the refused connections may have been bound, nor may they have cost the real
    // partnership its session.
    EXPECT_EQ(sc->ffx->socketInbound, nullptr);
    EXPECT_TRUE(__csHandleSlotFind(session_));
}

TEST_F(CsFFXListener, ThePartnersConnectionIsBoundAndItsLossEndsTheSessions) {
    __csServerComm* sc = partner("127.0.0.1");
    const int fd = connectAndSend(csFFXControlPacket(sc->id, FALSE));
    bool closed = false;
    std::vector<uint8_t> ack;
    // At most 50 rounds of 100 ms, about 5 seconds. readUntilClosed uses up its whole time while
    // the connection stays open, so short rounds let the loop stop soon after the 36 bytes are
    // there.
    for (int i = 0; i < 50 && ack.size() < 36 && !closed; ++i) {
        const std::vector<uint8_t> more = readUntilClosed(fd, 100, &closed);
        ack.insert(ack.end(), more.begin(), more.end());
    }
    ASSERT_FALSE(closed);
    // The acknowledgement names the same partnership from our side.
    EXPECT_EQ(ack, csFFXControlPacket(sc->id, TRUE));
    // The service binds the socket on a thread of its own, so the state is polled. The guard lasts
    // for one look at a time, which leaves SCMutex free in between for that thread.
    EXPECT_TRUE(within(2000, [&] {
        pismMutexGuard guard(sc->SCMutex);
        return sc->ffx->socketInbound != nullptr;
    }));
    // Later control packets are counted and ignored.
    const std::vector<uint8_t> again = csFFXControlPacket(sc->id, FALSE);
    ::send(fd, again.data(), again.size(), MSG_NOSIGNAL);
    // The count of 2 is the packet that opened the connection and the one just sent.
    EXPECT_TRUE(within(2000, [&] {
        pismMutexGuard guard(sc->SCMutex);
        return sc->ffx->fileStats.noOfControl == 2;
    }));

    ::shutdown(fd, SHUT_RDWR);
    // The shutdown ended the connection in both directions but left the descriptor open for
    // TearDown to close. The session's slot has to empty without any call from the test.
    EXPECT_TRUE(within(5000, [&] { return !__csHandleSlotFind(session_); }));
    EXPECT_EQ(lostPartner_, u"partner");
    EXPECT_NE(lostCode_.load(), 0u);
}

}  // namespace

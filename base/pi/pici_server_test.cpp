// The remote console server, driven by a small terminal over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/gs/gsecipher.h"
#include "base/pi/piauth.h"
#include "base/pi/piauth_internal.h"
#include "base/pi/pici.h"
#include "base/pi/pici_internal.h"
#include <security/pam_appl.h>
#include "platform/text/krtext.h"
#include "tests/support/krbase_env.h"

namespace {

// One record as received. The fourth header byte is dropped, and length equals payload.size().
struct Record {
    uint8_t kind, length, screen;
    std::vector<uint8_t> payload;
};

// A minimal client on a plain socket. A failed connect is remembered rather than reported, so a
// test can also check that nobody listens.
class Terminal {
public:
    explicit Terminal(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Terminal() { close(fd_); }
    bool connected() const { return connected_; }

    void send(uint8_t kind, uint8_t screen, const std::vector<uint8_t>& payload) {
        // The length has one byte, and the server ends a connection whose record exceeds its
        // 256-byte buffer, so a payload may have at most 252 bytes.
        std::vector<uint8_t> r = {kind, static_cast<uint8_t>(payload.size()), screen, 0};
        r.insert(r.end(), payload.begin(), payload.end());
        sendRaw(r);
    }
    // MSG_NOSIGNAL turns a connection closed by the server into a failed assertion instead of a
    // SIGPIPE that would end the test program.
    void sendRaw(const std::vector<uint8_t>& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }

    // Records that arrive within `ms` of quiet.
    std::vector<Record> receive(int ms = 400) {
        std::vector<Record> out;
        // The limit on rounds ends the call even if output never pauses for `ms`.
        for (int rounds = 0; rounds < 100; ++rounds) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) break;
            uint8_t buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            pending_.insert(pending_.end(), buf, buf + n);
            // Cuts whole records off the front. An incomplete one stays in pending_ and is
            // finished by a later round or a later receive().
            while (pending_.size() >= 4 && pending_.size() >= 4u + pending_[1]) {
                Record r{pending_[0], pending_[1], pending_[2], {}};
                r.payload.assign(pending_.begin() + 4, pending_.begin() + 4 + r.length);
                pending_.erase(pending_.begin(), pending_.begin() + 4 + r.length);
                out.push_back(r);
            }
        }
        return out;
    }

private:
    int fd_;
    bool connected_ = false;
    std::vector<uint8_t> pending_;
};

// Builds the payload that logon() reads: user and domain as terminated UTF-16 with the low byte
// first, then the enciphered 32-byte password block.
std::vector<uint8_t> credentials(std::u16string user, std::u16string domain, std::u16string password) {
    std::vector<uint8_t> p;
    auto text = [&](const std::u16string& s) {
        for (char16_t c : s) {
            p.push_back(static_cast<uint8_t>(c & 0xFF));
            p.push_back(static_cast<uint8_t>(c >> 8));
        }
        p.push_back(0);
        p.push_back(0);
    };
    text(user);
    text(domain);
    uint8_t clear[32] = {}, block[32];
    // At most 15 units are copied, which leaves the last of the 16 zero as terminator. "secret"
    // fills bytes 0 to 11 of the block.
    for (size_t i = 0; i < password.size() && i < 15; ++i) {
        clear[2 * i] = static_cast<uint8_t>(password[i] & 0xFF);
        clear[2 * i + 1] = static_cast<uint8_t>(password[i] >> 8);
    }
    gsePasswordEnCipherJkt(clear, block);
    p.insert(p.end(), block, block + 32);
    return p;
}

// The terminal logs on as the user running the test, authorized through
// membership of that user's own group; only the password check is faked.
std::string userName() {
    passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

std::string groupName() {
    passwd* pw = getpwuid(getuid());
    group* gr = pw ? getgrgid(pw->pw_gid) : nullptr;
    return gr ? gr->gr_name : "";
}

std::u16string user16() { return kr::fromOs(userName()); }

int fakePam(const char* user, const char* password) {
    return std::string(user) == userName() && std::string(password) == "secret" ? PAM_SUCCESS : PAM_AUTH_ERR;
}

// Gives each test a server on its own port and replaces the password check, so the real password
// of the user is never needed. The check is put back before the base class tears down.
class ConsoleServer : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        _piAuthPasswordCheckSet(fakePam);
        piAuthLogonFailureOK(FALSE);
    }
    void TearDown() override {
        _piAuthPasswordCheckSet(nullptr);
        KrBaseTest::TearDown();
    }
    std::string settings() override {
        return "[Console Interface]\nServiceName=" + std::to_string(port()) + "\n[Authentication]\nNTGroup=" +
               groupName() + "\n";
    }
    // Derived from the process id so that test programs running side by side rarely meet: process
    // 45123 gets 20000 + 5123 = 25123. The range is 20000 to 39999.
    static uint16_t port() { return static_cast<uint16_t>(20000 + getpid() % 20000); }
};

size_t countKind(const std::vector<Record>& rs, uint8_t kind) {
    size_t n = 0;
    for (const auto& r : rs) n += r.kind == kind;
    return n;
}

TEST_F(ConsoleServer, NothingBeforeCredentialsThenTheScreenList) {
    Terminal t(port());
    ASSERT_TRUE(t.connected());
    t.send(__piciTagAttach, 0, {});
    t.send(__piciTagKeyPut, 0, {'x'});
    // Requests before logon are dropped without an error record, so silence is the expected
    // answer.
    EXPECT_TRUE(t.receive(300).empty());

    t.send(__piciTagCredentials, 0, credentials(user16(), u"", u"secret"));
    auto list = t.receive();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].kind, __piciTagScreenCreate);
    EXPECT_EQ(list[0].payload[0], 0);  // existing screen
    EXPECT_EQ(list[0].screen, 0);

    // Attach: the attribute first, then the replay.
    piciPrintf(nullptr, u"before attach\n");
    t.send(__piciTagAttach, 0, {});
    auto replay = t.receive();
    ASSERT_FALSE(replay.empty());
    EXPECT_EQ(replay[0].kind, __piciTagScreenAttributeSet);
    // The first payload byte is the screen's normal attribute, 0x30 for the default screen.
    EXPECT_EQ(replay[0].payload[0], 0x30);
    // A lower bound, because the replay may also hold output from before this test's own line.
    EXPECT_GE(countKind(replay, __piciTagCharPut), 1u);

    // Live output, and a screen made while logged on.
    piciPrintf(nullptr, u"live\n");
    __piciScreenHandle s = piciScreenCreate(u"Made Later");
    auto live = t.receive();
    EXPECT_GE(countKind(live, __piciTagCharPut), 1u);
    bool created = false;
    // A 1 in the first payload byte marks a screen just made, where the list after logon has 0.
    // The terminal is attached to screen 0 only, so this record reaches it as a broadcast.
    for (const auto& r : live) created |= r.kind == __piciTagScreenCreate && r.payload[0] == 1;
    EXPECT_TRUE(created);
    piciScreenDestroy(s);
    EXPECT_EQ(countKind(t.receive(), __piciTagScreenDestroy), 1u);
}

// A program that only calls a service starts the library without taking
// the console port, though its settings name one.
TEST_F(ConsoleServer, AProgramThatWantsNoServerLeavesThePortAlone) {
    // The fixture has already started the library with its server, so it must go down before the
    // setting can matter.
    LIBBaseDeinit();
    piciServerWantedSet(FALSE);
    ASSERT_EQ(LIBBaseInit(), TRUE);
    // The flag belongs to the whole process; left at FALSE it would keep the server from starting
    // in later tests.
    piciServerWantedSet(TRUE);
    EXPECT_FALSE(Terminal(port()).connected());
}

TEST_F(ConsoleServer, WrongPasswordGivesRejectedAuthError) {
    Terminal t(port());
    t.send(__piciTagCredentials, 0, credentials(user16(), u"", u"wrong"));
    auto rs = t.receive();
    // Exactly one record: the error arrives and no screen list follows it.
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].kind, __piciTagAuthError);
    EXPECT_EQ(rs[0].payload[0], 1);
    // The connection stays open: a second try may succeed.
    t.send(__piciTagCredentials, 0, credentials(user16(), u"", u"secret"));
    EXPECT_EQ(t.receive()[0].kind, __piciTagScreenCreate);
}

TEST_F(ConsoleServer, WatchOnlyMayAttachButNotType) {
    __piciScreenHandle s = piciScreenCreate(u"Typed");
    Terminal t(port());
    // The marker alone is enough over loopback; user and password are empty and not looked at.
    t.send(__piciTagCredentials, 0, credentials(u"", std::u16string(1, char16_t(0x7E3D)), u""));
    EXPECT_FALSE(t.receive().empty());
    t.send(__piciTagKeyPut, s->ScreenNumber, {'k'});
    // Serves as a pause. 300 ms is longer than the server's 100 ms wait, so the key has had time
    // to arrive if it were going to.
    t.receive(300);
    EXPECT_FALSE(piciKbHit(s));
    piciScreenDestroy(s);
}

TEST_F(ConsoleServer, KeysArriveAndSplitRecordsAreJoined) {
    __piciScreenHandle s = piciScreenCreate(u"Keys");
    Terminal t(port());
    t.send(__piciTagCredentials, 0, credentials(user16(), u"", u"secret"));
    t.receive();
    // One KEYPUT in two pieces, then two in one piece.
    t.sendRaw({__piciTagKeyPut, 1});
    // Longer than the server's 100 ms wait, so it should read the first two bytes alone, which is
    // less than a header.
    usleep(150000);
    // The first three bytes complete the record for 'a'; the other ten are two whole records. In
    // all 2 + 13 = 15 bytes make three records of 5.
    t.sendRaw({s->ScreenNumber, 0, 'a', __piciTagKeyPut, 1, s->ScreenNumber, 0, 'b', __piciTagKeyPut, 1,
               s->ScreenNumber, 0, 'c'});
    std::string got;
    for (int i = 0; i < 100 && got.size() < 3; ++i) {
        if (piciKbHit(s)) got += static_cast<char>(piciCharGet(s));
        else usleep(20000);
    }
    EXPECT_EQ(got, "abc");
    piciScreenDestroy(s);
}

// The hook runs on the connection's thread while the test reads the list from its own.
std::mutex endedLock;
std::vector<uint32_t> ended;
void endRecord(uint32_t connection) {
    std::lock_guard lock(endedLock);
    ended.push_back(connection);
}
size_t endedCount(uint32_t connection) {
    std::lock_guard lock(endedLock);
    return size_t(std::count(ended.begin(), ended.end(), connection));
}

// A module learns of a terminal's end once, by the number its keys carry.
TEST_F(ConsoleServer, ATerminalsEndReachesTheHooksOnce) {
    piciConnectionEndHookAdd(endRecord);
    // The second add must have no effect; otherwise the count at the end would be 2.
    piciConnectionEndHookAdd(endRecord);
    __piciScreenHandle s = piciScreenCreate(u"Ends");
    auto t = std::make_unique<Terminal>(port());
    t->send(__piciTagCredentials, 0, credentials(user16(), u"", u"secret"));
    t->receive();
    t->send(__piciTagKeyPut, s->ScreenNumber, {'e'});
    for (int i = 0; i < 100 && !piciKbHit(s); ++i) usleep(20000);
    ASSERT_EQ(piciCharGet(s), 'e');
    // Taken after the key has been read, this gives the serial of the connection that typed it.
    const uint32_t connection = piciKeyConnectionGet(s);
    ASSERT_NE(connection, 0u);
    EXPECT_TRUE(piciConnectionLive(connection));
    EXPECT_EQ(endedCount(connection), 0u);
    // Closes the socket, which the server notices on its own thread; the loop below allows it up
    // to 5 seconds.
    t.reset();
    for (int i = 0; i < 250 && endedCount(connection) == 0; ++i) usleep(20000);
    EXPECT_EQ(endedCount(connection), 1u);
    // The server removes the connection before it runs the hooks, so once the hook has been seen
    // this needs no further wait.
    EXPECT_FALSE(piciConnectionLive(connection));
    EXPECT_FALSE(piciConnectionLive(0));
    piciScreenDestroy(s);
}

// A screen takes ten connections. The attach beyond that gets no refusal record, just silence.
TEST_F(ConsoleServer, EleventhAttachIsIgnored) {
    std::vector<std::unique_ptr<Terminal>> ts;
    for (int i = 0; i < 11; ++i) {
        ts.push_back(std::make_unique<Terminal>(port()));
        ts.back()->send(__piciTagCredentials, 0, credentials(user16(), u"", u"secret"));
        // Reads away the screen list, so that whatever arrives after the attach can only be the
        // answer to it.
        ts.back()->receive(200);
        ts.back()->send(__piciTagAttach, 0, {});
    }
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(ts[i]->receive(200).empty()) << i;
    EXPECT_TRUE(ts[10]->receive(200).empty());
}

}  // namespace

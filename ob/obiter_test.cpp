// The known-server set, discovery answers and the log-on record, in a
// process of their own (no server).
#include "ob/obiter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "base/gs/gsecipher.h"
#include "base/pi/pie.h"
#include "ob/oblocal.h"
#include "ob/obrpc.h"
#include "ob/obsession.h"
#include "platform/msrpc/krmsrpc.h"
#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "tests/support/scratch.h"

namespace {

namespace reg = kr::reg;

// Exercises the iterator, its servers and their log-on without a real server. Each test starts the
// library over a fresh scratch directory that also holds the current user's registry, and stops it
// afterwards. Discovery answers are passed in as byte blocks or sent from a loopback socket,
// log-on questions are answered by a callback, and opening a session is replaced by a function
// that throws. Many checks rely on what earlier steps of the same test left behind, so the order
// of statements counts.
class ObIterator : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = krtest::freshDir("obiter");
        setenv("KR_ROOT", (dir_ + "/root").c_str(), 1);
        kr::rootSet(dir_ + "/root");
        reg::rootDirSet(reg::Root::CurrentUser, dir_ + "/user");
        // Constructing the iterator starts the library, so the root and registry directories have
        // to be set before it.
        it_ = std::make_unique<CObServerIterator>();
    }
    void TearDown() override {
        // The library stops first, while its directories still exist. A test that already reset
        // the pointer itself passes through here unharmed.
        it_.reset();
        reg::rootDirSet(reg::Root::CurrentUser, "");
        // With an error code remove_all does not throw, so a failed clean-up cannot break the
        // teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Display names in the order the servers were added. The iterator's lock is held from open to
    // close, so both have to run on this thread.
    std::vector<std::u16string> names() {
        std::vector<std::u16string> out;
        void* h = it_->SVFindOpen(0);
        while (CObServer* s = it_->SVFindNext(h)) out.push_back(s->m_DisplayName);
        it_->SVFindClose(h);
        return out;
    }
    std::string dir_;
    std::unique_ptr<CObServerIterator> it_;
};

// A status block: the head, the host name at 72, the catalog names after it.
std::vector<uint8_t> block(uint32_t version, const std::u16string& host, uint32_t items, uint32_t returned,
                           const std::vector<std::u16string>& catalog = {}) {
    std::vector<uint8_t> b(OB_DISCOVER_HEAD);
    auto put = [&](size_t at, uint32_t v) {
        // Words are written low byte first, whatever the machine's own order.
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    auto text = [&](const std::u16string& t) {
        for (char16_t c : t) b.insert(b.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
        b.insert(b.end(), {0, 0});
    };
    put(0, version);
    put(56, OB_DISCOVER_HEAD);
    put(60, items);
    put(64, returned);
    text(host);
    // The catalog offset is known only once the host name is in. For "hosta" that is 72 + 10 + 2 =
    // 84.
    put(68, static_cast<uint32_t>(b.size()));
    for (const auto& c : catalog) text(c);
    return b;
}

TEST_F(ObIterator, DiscoveryAnswersThatMakeAServer) {
    const auto good = block(1, u"hosta", 2, 1, {u"cat1"});
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t length;
        bool made;
    };
    auto noTerminator = block(1, u"hostb", 0, 0);
    // Cuts off the two zero bytes, so the host name runs right up to the end of the block, at 82
    // bytes instead of 84.
    noTerminator.resize(noTerminator.size() - 2);
    const Case cases[] = {
        {"71 bytes", good, 71, false},
        {"version 2", block(2, u"hostb", 0, 0), 0, false},
        {"more returned than items", block(1, u"hostb", 1, 2, {u"a", u"b"}), 0, false},
        {"a host name that does not end", noTerminator, 0, false},
        {"valid", good, 0, true},
    };
    // The count is checked after each case against one shared iterator, so the valid block has to
    // come last; the bad ones must each leave the set empty.
    for (const Case& c : cases) {
        // A length of 0 in the table stands for the whole block. The 71 of the first case is one
        // byte short of OB_DISCOVER_HEAD.
        const uint32_t length = c.length ? c.length : static_cast<uint32_t>(c.bytes.size());
        it_->DiscoverFound(0x0100007F, c.bytes.data(), length, 1);
        EXPECT_EQ(it_->ServerCount(), c.made ? 1u : 0u) << c.what;
    }
    void* h = it_->SVFindOpen(0);
    CObServer* s = it_->SVFindNext(h);
    // The server can still be used after the close: the iterator owns it and nothing here removes
    // it.
    it_->SVFindClose(h);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->m_HostName, u"hosta");
    EXPECT_TRUE(s->m_bDiscovered && s->m_bFound);
    EXPECT_EQ(s->m_pInfo->address, 0x0100007Fu);
    EXPECT_TRUE(s->m_pInfo->described);
    // Known by its address now: not asked again, only found.
    EXPECT_EQ(it_->IsNewAddress(0x0100007F), 0);
    EXPECT_EQ(it_->IsNewAddress(0x0200007F), 1);
    EXPECT_EQ(obDiscoverThreadLimit(5000), 16u);
    EXPECT_EQ(obDiscoverThreadLimit(4999), 10u);
}

TEST_F(ObIterator, ListedFoundAndRemovedServers) {
    // The first two names differ only in case and must share one server, which keeps the display
    // name of the first.
    it_->Initialize({u"alpha", u"ALPHA", u"beta"});
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"alpha", u"beta"}));
    auto found = block(1, u"gamma", 0, 0);
    it_->DiscoverFound(0x0300007F, found.data(), static_cast<uint32_t>(found.size()), 1);
    // An empty list takes the mark from alpha and beta, and as neither was found they are removed.
    // The server gamma was found and never listed, so it stays.
    it_->Initialize({});
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"gamma"}));
    // A non-zero filter yields nothing even though gamma is in the set; the close is still needed
    // to release the lock.
    void* h = it_->SVFindOpen(1);
    EXPECT_EQ(it_->SVFindNext(h), nullptr);
    it_->SVFindClose(h);
}

// What the callback is to answer (result, save), and the flags it saw when it was asked.
struct Answer {
    uint32_t result = 1;
    uint32_t save = 0;
    uint32_t flagsSeen = 0;
};

// Answers from inside the callback, before it returns. The flags are noted first and CredentialsGo
// comes last, once the fields are filled.
void answer(uintptr_t context, CObServer* server) {
    auto* a = reinterpret_cast<Answer*>(context);
    OBCredentialsInformationStruct* c = server->GetPtrCredentialsInformation();
    a->flagsSeen = c->AuthFlags;
    kr::u16copy(c->UserName, 256, u"ann");
    kr::u16copy(c->Domain, 16, u"dom");
    kr::u16copy(c->Password, 16, u"secret");
    c->Result = a->result;
    c->SaveFlags = a->save;
    server->CredentialsGo();
}

TEST_F(ObIterator, TheLogOnQuestionAndItsSaving) {
    CObServer* s = it_->NewCServer(u"kra", 0, 0, u"kra");
    char16_t user[257], domain[16];
    uint8_t password[32];
    // No callback: nothing can be asked.
    EXPECT_FALSE(s->GetCredentialsForCS(user, domain, password));

    Answer a;
    // Both save bits are set, so SaveCredentials has to write two keys: the server's own and the
    // default one, both opened below.
    a.save = OB_SAVE_SERVER | OB_SAVE_DEFAULT;
    it_->SetCredentialsCallback(answer, reinterpret_cast<uintptr_t>(&a));
    ASSERT_TRUE(s->GetCredentialsForCS(user, domain, password));
    EXPECT_EQ(a.flagsSeen, OB_AUTH_WAITING);
    EXPECT_EQ(std::u16string(user), u"ann");
    EXPECT_EQ(s->GetPtrCredentialsInformation()->Password[0], 0);  // the plain text is gone
    uint8_t expected[32];
    // The caller gets the password enciphered, so it is compared with the enciphered form of the
    // same text over all 32 bytes.
    objkPasswordEncipher(u"secret", expected);
    EXPECT_EQ(std::memcmp(password, expected, 32), 0);
    s->SaveCredentials();
    ObRegKey root, key;
    ASSERT_EQ(CObServer::OpenCredentialsRootKey(root), 0u);
    EXPECT_TRUE(ObRegKeyOpen(root, u"S-kra", key));
    EXPECT_TRUE(ObRegKeyOpen(root, u"Default", key));

    // A refusal by the server asks again with the reason.
    a.result = 0;
    EXPECT_EQ(s->ServerAuthError(0x9000083D, u"wrong password"), 0);
    EXPECT_EQ(a.flagsSeen, OB_AUTH_WAITING | OB_AUTH_REJECTED);

    // Another server finds the stored default first.
    CObServer* other = it_->NewCServer(u"krb", 0, 0, u"krb");
    // The callback still answers with result 0 here, so a success can only come from what was
    // stored, not from a new answer. The same holds for the last call on the first server.
    ASSERT_TRUE(other->GetCredentialsForCS(user, domain, password));
    EXPECT_EQ(other->GetPtrCredentialsInformation()->AuthFlags, OB_AUTH_FROM_DEFAULT_KEY);
    ASSERT_TRUE(s->GetCredentialsForCS(user, domain, password));
}

TEST_F(ObIterator, AnUnansweredQuestionEndsWithTheLibrary) {
    CObServer* s = it_->NewCServer(u"kra", 0, 0, u"kra");
    // This callback never calls CredentialsGo, so the question stays open until something else
    // ends it.
    it_->SetCredentialsCallback([](uintptr_t, CObServer*) {}, 0);
    auto asking = std::async(std::launch::async, [s] {
        char16_t user[257], domain[16];
        uint8_t password[32];
        return s->GetCredentialsForCS(user, domain, password);
    });
    // Waits up to 5 seconds (500 times 10 ms) for the other thread to be inside its question;
    // resetting sooner would not test the cancelling.
    for (int i = 0; i < 500 && s->GetPtrCredentialsInformation()->Waiting == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(s->GetPtrCredentialsInformation()->Waiting, 1u);
    // Destroying the iterator cancels the question, and the asking thread then returns false.
    it_.reset();
    EXPECT_FALSE(asking.get());
}

// A second Connect while another thread's log-on is pending waits for it
// to complete (pumping on the window thread), then opens for itself.
std::atomic<int> iterOpens{0};
// Set by the pump hook on its 20th call; it lets the first open finish.
std::atomic<bool> iterRelease{false};
// The first call holds its thread until released, or for about 5 seconds, so a missing release
// fails the test rather than hanging it. Every call ends in the same error, so no session comes of
// it.
KRcsHandle blockingOpen(const char16_t*) {
    if (++iterOpens == 1)
        for (int i = 0; i < 5000 && !iterRelease; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    THROW(0x90200E0C);
}

TEST_F(ObIterator, ConnectWaitsForAPendingLogOn) {
    CObServer* s = it_->NewCServer(u"kra", 0, 0, u"kra");
    obSessionOpenSeamSet(blockingOpen);
    auto first = std::async(std::launch::async, [s] {
        try {
            s->Connect();
        } catch (const CObKRException& e) {
            return e.GetErrorCode();
        }
        return 0u;
    });
    // The other thread must be inside its open before this one connects, or the two could change
    // roles.
    for (int i = 0; i < 500 && iterOpens == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(iterOpens.load(), 1);
    struct Pumps {
        int n = 0;
    } pumps;
    obRpcPumpHookSet(
        [](void* p) {
            // The first open ends only after 20 pumps, which proves that the waiting Connect below
            // keeps pumping.
            if (++static_cast<Pumps*>(p)->n == 20) iterRelease = true;
        },
        &pumps);
    uint32_t code = 0;
    try {
        s->Connect();
    } catch (const CObKRException& e) {
        code = e.GetErrorCode();
    }
    // The hook is taken away before its target, the local pumps, goes out of scope.
    obRpcPumpHookSet(nullptr, nullptr);
    obSessionOpenSeamSet(nullptr);
    EXPECT_EQ(first.get(), 0x90200E0Cu);
    EXPECT_EQ(code, 0x90200E0Cu);
    // Two opens: the second Connect did not take over the first one's failure but tried for
    // itself.
    EXPECT_EQ(iterOpens.load(), 2);
    EXPECT_GE(pumps.n, 20);
    EXPECT_EQ(obSessionListCount(), 0u);
}

// Discovery is a remote action: the program's guard may refuse it; with
// no server in the name service it starts no thread.
TEST_F(ObIterator, DiscoveryGuardedAndWithoutServers) {
    setenv("KR_MSRPC_NS", (dir_ + "/ns").c_str(), 1);
    {
        CObNetCalls hooks;
        // A guard that returns 0 refuses the action. It lives only in this block, so the second
        // Discover below runs without it.
        hooks.SetRpcCallbacks([](uintptr_t) { return 0; }, nullptr, 0);
        try {
            it_->Discover(100);
            ADD_FAILURE() << "a refused discovery ran";
        } catch (const CObLibException& e) {
            EXPECT_EQ(e.GetErrorCode(), OB_TEXT_BUSY);
        }
    }
    // Returns without using up the 5 seconds: with no candidates there is no context to wait for.
    it_->Discover(5000);
    EXPECT_EQ(it_->GetDiscoverThreadCount(), 0);
    EXPECT_EQ(it_->ServerCount(), 0u);
    unsetenv("KR_MSRPC_NS");
}

// A server of this build answers only its evaluation version: discovery
// asks the designed version, then that one, and takes the block whose
// version is the one asked. The server here is a datagram socket of the
// test that answers by hand.
TEST_F(ObIterator, DiscoveryAsksTheEvaluationVersionToo) {
    namespace msrpc = kr::msrpc;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The bind left the port at 0, so the system chose one; it is read back here for the exported
    // binding.
    socklen_t length = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
    // Ends the answering thread after 10 seconds if no request arrives.
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    setenv("KR_MSRPC_NS", (dir_ + "/ns").c_str(), 1);
    const msrpc::Binding binding{msrpc::Transport::Udp, "127.0.0.1", std::to_string(ntohs(a.sin_port))};
    ASSERT_EQ(msrpc::nsExport(msrpc::kEntryName, msrpc::kServiceInterface, std::span(&binding, 1)), 0);

    // Answers one request: its version, and the reply sent.
    auto answer = [&](bool withBlock) -> uint32_t {
        uint8_t in[2048];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // A version of 0 stands for no usable request and fails the comparisons at the end.
        if (n <= 0) return 0;
        msrpc::RequestHeader header;
        std::span<const uint8_t> payload;
        if (!msrpc::parseRequest(std::span<const uint8_t>(in, static_cast<size_t>(n)), header, payload) ||
            header.procedure != 1 || payload.size() != 8)
            return 0;
        const uint32_t version = payload[0] | payload[1] << 8 | payload[2] << 16 | uint32_t{payload[3]} << 24;
        // The reply starts with the block's length in four bytes; left at 0, it says there is no
        // block of that version.
        std::vector<uint8_t> reply(4, 0);
        if (withBlock) {
            const std::vector<uint8_t> b = block(version, u"evalhost", 0, 0);
            const uint32_t size = static_cast<uint32_t>(b.size());
            // For "evalhost" the block has 72 + 18 = 90 bytes, so the length bytes are 5A 00 00
            // 00.
            for (int i = 0; i < 4; ++i) reply[i] = static_cast<uint8_t>(size >> (8 * i));
            reply.insert(reply.end(), b.begin(), b.end());
        }
        const std::vector<uint8_t> frame = msrpc::encodeReply(0, reply);
        ::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        return version;
    };
    auto server = std::async(std::launch::async, [&] {
        // The first request is answered without a block, which makes discovery ask again with the
        // other version.
        const uint32_t first = answer(false);
        const uint32_t second = answer(true);
        return std::pair{first, second};
    });
    it_->Discover(10000);
    // The thread still reads from the socket until it is done, so its result is collected before
    // the close.
    const auto [first, second] = server.get();
    ::close(fd);
    unsetenv("KR_MSRPC_NS");
    EXPECT_EQ(first, OB_DISCOVER_VERSION);
    EXPECT_EQ(second, OB_DISCOVER_VERSION_EVAL);
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"evalhost"}));
    EXPECT_EQ(it_->GetDiscoverThreadCount(), 0);
}

}  // namespace

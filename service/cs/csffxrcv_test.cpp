// The receive side of the file-transfer channel: the test is the sending
// partner and writes packets on a connection to the channel's listener.
// Journals into the inbound folder, hostile names and preambles, whole
// objects with the store's failures and the sender's cancel, restores and
// their replies.
#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>

#include "service/cs/csffx_test_env.h"
#include "tests/support/krbase_env.h"

namespace {

using namespace ffxtest;
using krtest::thrownBy;

struct Names {
    std::u16string source, destination;
};

// The bytes of a packet's preamble as a sender builds them.
std::vector<uint8_t> preamble(uint32_t type, const __csObjectID& id, Names names = {}, uint64_t bytes = 0,
                              uint32_t user = 0) {
    __csFileDescriptor d;
    d.preamble.type = type;
    d.preamble.fileID = id;
    d.preamble.noOfBytes = static_cast<int64_t>(bytes);
    d.preamble.userUint = user;
    d.preamble.srcName = names.source.data();
    d.preamble.destName = names.destination.data();
    std::vector<uint8_t> p = csFFXPreambleBuild(d);
    d.preamble.srcName = d.preamble.destName = nullptr;
    return p;
}

std::vector<uint8_t> block(uint32_t kind, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b;
    put32(b, kind);
    put32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

std::vector<uint8_t> postamble(const __csObjectID& id) { return __csFFXPostambleCreate(id, KRcsSessionID{}); }

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A whole object as its sender writes it: preamble and one block per chunk.
std::vector<uint8_t> object(const __csObjectID& id, const std::u16string& destination, const std::string& content) {
    std::vector<uint8_t> p = preamble(__csPacketTypeFileFull, id, {u"C:\\src", destination}, 0, 7);
    for (const auto& chunk : packaged(content)) p = p + block(101, chunk);
    return p;
}

class CsFFXReceive : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = freePort();
        base_ = std::make_unique<krtest::BaseLibrary>("[Communications]\nFFXPort=" + std::to_string(port_) + "\n");
        csInit1();
        journalsInstall(base_->root() + "/jroot");
        storeInstall();
        csHooks.tmErrorAll = [](const char16_t*, uint32_t code, __gseaEAInfoStruct*) { lost_ = code; };
        lost_ = 0;
        piscListen(kr::u16(std::to_string(port_)).c_str(), __csFileReceiveThread);
        connect();
    }
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
        piscListenStop(kr::u16(std::to_string(port_)).c_str());
        partnerEnd(p_);
        EXPECT_EQ(thrownBy([] { csDeInit1(); }), 0u);
        hooksClear();
    }
    // A partner and a connection bound to it (acknowledged).
    void connect() {
        if (fd_ >= 0) ::close(fd_);
        partnerEnd(p_);
        p_ = partnerMake(u"krs", "127.0.0.1", TRUE, 4);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        send(csFFXControlPacket(p_.sc->id, FALSE));
        ASSERT_EQ(read(36).size(), 36u);
        ASSERT_TRUE(within(5000, [&] {
            pismMutexGuard guard(p_.sc->SCMutex);
            return p_.sc->ffx->socketInbound != nullptr;
        }));
    }
    void send(const std::vector<uint8_t>& b) { ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
    std::vector<uint8_t> read(size_t n, int ms = 5000) {
        std::vector<uint8_t> out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (out.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            std::vector<uint8_t> buf(n - out.size());
            const ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
            if (got <= 0) break;
            out.insert(out.end(), buf.begin(), buf.begin() + got);
        }
        return out;
    }
    // The connection was ended by the service (a reset when bytes were
    // left unread).
    bool closed(int ms = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        char c;
        return ::recv(fd_, &c, 1, 0) <= 0;
    }
    // Every packet before it has been handled once a marker has.
    bool inStep() {
        const int before = store().ripBegins;
        send(preamble(__csPacketTypeRIPBegin, {task(1), 999}, {u"C:\\rip", u""}));
        return within(5000, [&] {
            std::lock_guard<std::mutex> g(store().m);
            return store().ripBegins == before + 1;
        });
    }
    std::string inbound(const __jmJournalID& id) { return journals().inboundPath(id); }
    static std::u16string inboundName(const __jmJournalID& id) { return jmInboundFileName(u"E:\\other\\root\\", id); }
    std::vector<std::string> inboundFiles() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(journals().root + "/Inbound"))
            names.push_back(e.path().filename().string());
        return names;
    }

    std::unique_ptr<krtest::BaseLibrary> base_;
    uint16_t port_ = 0;
    Partner p_;
    int fd_ = -1;
    static inline std::atomic<uint32_t> lost_{0};
};

TEST_F(CsFFXReceive, AJournalIsWrittenIntoTheInboundFolderAndEndsOnce) {
    const __jmJournalID id{task(3), 17};
    const __csObjectID file{id.Task, id.JournalNumber};
    send(preamble(__csPacketTypePartialFileBegin, file, {u"C:\\jr\\Outbound\\Journal1", inboundName(id)}));
    const std::vector<uint8_t> first(100, 0xA5), second(50, 0x5A);
    send(preamble(__csPacketTypePartialFileSend, file, {}, 150) + block(101, first) + block(101, second) +
         postamble(file));
    send(preamble(__csPacketTypePartialFileSend, file, {}, 0) + postamble(file));
    send(preamble(__csPacketTypePartialFileEnd, file) + postamble(file));
    ASSERT_TRUE(journals().waitEnded(17, 5000));
    EXPECT_EQ(krtest::readFile(inbound(id)), std::string(100, '\xA5') + std::string(50, '\x5A'));
    {
        std::lock_guard<std::mutex> g(journals().m);
        EXPECT_EQ(journals().received[17], 150u);
        EXPECT_EQ(journals().log.front(), "begin 17");
    }
    // A cancel for a journal without a record is passed over; one with a
    // record closes it and tells the journal manager.
    send(preamble(__csPacketTypeCancel, file));
    const __jmJournalID other{task(3), 18};
    const __csObjectID otherFile{other.Task, other.JournalNumber};
    send(preamble(__csPacketTypePartialFileBegin, otherFile, {u"", inboundName(other)}));
    send(preamble(__csPacketTypeCancel, otherFile));
    EXPECT_TRUE(inStep());
    EXPECT_EQ(journals().count(journals().ended, 17), 1);
    EXPECT_EQ(journals().count(journals().canceled, 17), 0);
    EXPECT_EQ(journals().count(journals().canceled, 18), 1);
    EXPECT_EQ(p_.sc->ffx->destPartialList.size(), 0u);
}

TEST_F(CsFFXReceive, ANameThatIsNotTheJournalsOwnCreatesNothing) {
    const __jmJournalID id{task(4), 20};
    const std::u16string own = inboundName(id);
    std::u16string upper = own;
    for (char16_t& c : upper)
        if (c >= u'a' && c <= u'f') c = static_cast<char16_t>(c - u'a' + u'A');
    const __jmJournalID another{task(4), 21};
    const std::u16string cases[] = {
        u"..\\..\\etc\\x",
        u"C:\\etc\\passwd",
        upper,
        inboundName(another),
        own + u"\\x",
        u"",
    };
    const __csObjectID file{id.Task, id.JournalNumber};
    for (const std::u16string& name : cases) {
        store().taskErrors.clear();
        send(preamble(__csPacketTypePartialFileBegin, file, {u"C:\\j", name}));
        // The journal's bytes find no record: read to the end and reported.
        send(preamble(__csPacketTypePartialFileSend, file, {}, 10) + block(101, std::vector<uint8_t>(10, 1)) +
             postamble(file));
        EXPECT_TRUE(inStep()) << kr::toOs(name);
        EXPECT_EQ(store().errors(), std::vector<uint32_t>{csErrorJournalStore}) << kr::toOs(name);
        EXPECT_TRUE(inboundFiles().empty()) << kr::toOs(name);
    }
    EXPECT_TRUE(journals().log.empty());
    EXPECT_FALSE(std::filesystem::exists(journals().root + "/etc"));
}

TEST_F(CsFFXReceive, APreambleWhoseNamesDoNotFitEndsTheConnection) {
    const __csObjectID file{task(5), 1};
    auto raw = [&](const std::vector<uint8_t>& names) {
        std::vector<uint8_t> b = preamble(__csPacketTypeRIPBegin, file);
        b.resize(16 + 48);
        b.insert(b.end(), names.begin(), names.end());
        kr::le::put32(b.data() + 8, static_cast<uint32_t>(b.size() - 16));
        return b;
    };
    std::vector<uint8_t> unterminated = {'a', 0, 'b', 0};
    std::vector<uint8_t> tooLong;
    for (int i = 0; i < 260; ++i) tooLong.push_back('n'), tooLong.push_back(0);
    tooLong.insert(tooLong.end(), {0, 0, 0, 0});
    std::vector<uint8_t> longest;
    for (int i = 0; i < 259; ++i) longest.push_back('n'), longest.push_back(0);
    longest.insert(longest.end(), {0, 0, 0, 0});
    // 259 characters are a name.
    send(raw(longest));
    EXPECT_TRUE(inStep());
    for (const auto& names : {unterminated, tooLong}) {
        connect();
        lost_ = 0;
        send(raw(names));
        EXPECT_TRUE(closed());
        EXPECT_TRUE(within(5000, [] { return lost_ == csErrorProtocol; })) << std::hex << lost_;
    }
}

TEST_F(CsFFXReceive, APacketOfAnotherTaskTypeIsPassedOver) {
    __csObjectID holdfast{};
    holdfast.Task.TaskType = KRtmTaskTypeDS;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const std::vector<uint8_t> p = preamble(__csPacketTypeRIPBegin, holdfast, {u"C:\\x", u""});
    ::send(sv[1], p.data(), p.size(), 0);
    __piscHandleStruct handle{};
    handle.Socket = static_cast<uint32_t>(sv[0]);
    __csFilePreamble got;
    EXPECT_EQ(thrownBy([&] { __csFFXPreambleRead(&handle, &got); }), csErrorNotReplicationTask);
    ::close(sv[0]);
    ::close(sv[1]);

    send(p);
    EXPECT_TRUE(inStep());
    EXPECT_EQ(store().ripBegins, 1);
}

TEST_F(CsFFXReceive, AJournalWhoseBytesCannotBeWrittenIsReportedOncePerPacket) {
    const __jmJournalID id{task(6), 30};
    const __csObjectID file{id.Task, id.JournalNumber};
    send(preamble(__csPacketTypePartialFileBegin, file, {u"", inboundName(id)}));
    ASSERT_TRUE(inStep());
    {
        // The inbound file's descriptor becomes one that cannot be written.
        pismMutexGuard guard(p_.sc->SCMutex);
        ASSERT_EQ(p_.sc->ffx->destPartialList.size(), 1u);
        const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(readOnly, p_.sc->ffx->destPartialList.front()->hFile);
        ::close(readOnly);
    }
    for (int i = 0; i < 2; ++i)
        send(preamble(__csPacketTypePartialFileSend, file, {}, 20) + block(101, std::vector<uint8_t>(10, 2)) +
             block(101, std::vector<uint8_t>(10, 3)) + postamble(file));
    EXPECT_TRUE(inStep());
    EXPECT_EQ(store().errors(), (std::vector<uint32_t>{csErrorJournalStore, csErrorJournalStore}));
    EXPECT_EQ(journals().received.count(30), 0u);
}

TEST_F(CsFFXReceive, WholeObjectsKeepTheStreamInStepWhateverTheStoreDoes) {
    std::string content(0x28000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
    store().refuseCreate = {{u"C:\\refused", 0x9027192B}, {u"C:\\stopping", csErrorTaskCanceling}};
    store().failPut.insert(u"C:\\putfails");
    const __csObjectID file{task(7), 5};
    send(object(file, u"C:\\refused", content));
    send(object(file, u"C:\\stopping", content));
    send(object(file, u"C:\\putfails", content));
    // The sender cancels after its first chunk.
    send(preamble(__csPacketTypeFileFull, file, {u"C:\\src", u"C:\\canceled"}) +
         block(101, packaged(content)[0]) + block(100, {}));
    send(object(file, u"C:\\intact", content));
    ASSERT_TRUE(inStep());
    std::lock_guard<std::mutex> g(store().m);
    ASSERT_EQ(store().received.size(), 3u);
    EXPECT_EQ(store().received[0].destination, u"C:\\putfails");
    EXPECT_EQ(store().received[1].destination, u"C:\\canceled");
    EXPECT_TRUE(store().received[1].closed);
    EXPECT_EQ(store().received[2].destination, u"C:\\intact");
    EXPECT_EQ(store().received[2].flags, 7u);
    EXPECT_TRUE(store().received[2].ended);
    EXPECT_EQ(unpackaged(store().received[2].bytes), content);
    // The store hears of each object's end, a failed one's too, so that a
    // play waiting for it need not wait for ever.
    EXPECT_EQ(store().played, (std::vector<std::u16string>{u"C:\\putfails", u"C:\\intact"}));
    // The sender counts a refused object as sent, so the task hears of it
    // (named by its source); a task that is stopping is not told. A failed
    // put is the store's to report.
    EXPECT_EQ(store().taskErrors, std::vector<uint32_t>{0x9027192B});
    EXPECT_EQ(store().taskErrorFiles, std::vector<std::u16string>{u"C:\\src"});
}

TEST_F(CsFFXReceive, ABlockOf64KiBIsTakenAndOneByteMoreEndsTheConnection) {
    // One type-3 record that fills the block, then the end records.
    auto filled = [](uint32_t size) {
        std::vector<uint8_t> b;
        put32(b, 3);
        put32(b, size - 12 - 24);
        put32(b, 0);
        b.resize(size - 24, 'd');
        for (uint32_t type : {8u, 9u}) put32(b, type), put32(b, 0), put32(b, 0);
        return b;
    };
    const __csObjectID file{task(8), 6};
    send(preamble(__csPacketTypeFileFull, file, {u"", u"C:\\full"}) + block(101, filled(0x10000)));
    EXPECT_TRUE(inStep());
    EXPECT_TRUE(store().received.at(0).ended);
    send(preamble(__csPacketTypeFileFull, file, {u"", u"C:\\over"}) + block(101, filled(0x10001)));
    EXPECT_TRUE(closed());
    EXPECT_TRUE(within(5000, [] { return lost_ == csErrorProtocol; }));
}

TEST_F(CsFFXReceive, RestoresAreAnsweredBeforeTheirData) {
    const __csObjectID file{task(9), 7};
    auto restore = [&](const std::u16string& destination) {
        std::vector<uint8_t> p = preamble(__csPacketTypeRestore, file, {u"C:\\from", destination});
        return p;
    };
    store().restoreAnswer = FALSE;
    send(restore(u"C:\\refused"));
    EXPECT_EQ(read(8), (std::vector<uint8_t>{0x66, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(inStep());
    EXPECT_EQ(store().receivedCount(), 0u);

    store().restoreAnswer = TRUE;
    send(restore(u"C:\\restored"));
    EXPECT_EQ(read(8), (std::vector<uint8_t>{0x66, 0, 0, 0, 1, 0, 0, 0}));
    std::vector<uint8_t> data;
    for (const auto& chunk : packaged("restored data")) data = data + block(101, chunk);
    send(data);
    EXPECT_TRUE(inStep());
    {
        std::lock_guard<std::mutex> g(store().m);
        ASSERT_EQ(store().received.size(), 1u);
        EXPECT_EQ(store().received[0].source, u"C:\\restored");
        EXPECT_EQ(unpackaged(store().received[0].bytes), "restored data");
        EXPECT_EQ(store().playQueued, 0);  // restores are not played
        EXPECT_TRUE(store().taskErrors.empty());
    }

    // A destination on no volume of this server is reported to the task.
    store().restoreAnswer = FALSE;
    send(restore(u"Q:\\nowhere"));
    EXPECT_EQ(read(8).size(), 8u);
    EXPECT_TRUE(inStep());
    {
        std::lock_guard<std::mutex> g(store().m);
        EXPECT_EQ(store().taskErrors, std::vector<uint32_t>{csErrorRestoreDrive});
        EXPECT_EQ(store().taskErrorFiles, std::vector<std::u16string>{u"Q:\\nowhere"});
    }
}

// Content with its own pattern, so that a block out of order shows.
std::string patterned(size_t size, unsigned seed) {
    std::string c(size, '\0');
    for (size_t i = 0; i < size; ++i) c[i] = static_cast<char>((i * 131 + seed * 7 + i / 65536) % 251);
    return c;
}

// The first `count` blocks of an object's record stream.
std::vector<uint8_t> blocksOf(const std::string& content, size_t count = SIZE_MAX) {
    std::vector<uint8_t> out;
    const auto chunks = packaged(content);
    for (size_t i = 0; i < chunks.size() && i < count; ++i) out = out + block(101, chunks[i]);
    return out;
}

std::vector<uint8_t> restorePreamble(const __csObjectID& file, const std::u16string& destination) {
    return preamble(__csPacketTypeRestore, file, {u"C:\\from", destination});
}

// A restored object's blocks after its first are put into the store on the
// connection's put thread while the next ones are read. Whatever the store
// does, each object gets its blocks whole and in order and the connection
// stays in step; a put that reaches the partner (as a report to the task
// may) goes through while the receiver waits for the put thread.
TEST_F(CsFFXReceive, RestoresOfSeveralBlocksArriveWholeInOrderAndInStep) {
    const __csObjectID file{task(11), 8};
    const std::string small = patterned(0x28000, 1);       // 3 blocks
    const std::string large = patterned(40 * 0x10000, 2);  // 41: more than the put thread holds
    store().failPut.insert(u"C:\\putfails");
    store().duringPut = [sc = p_.sc] { pismMutexGuard guard(sc->SCMutex); };
    send(restorePreamble(file, u"C:\\putfails") + blocksOf(small));
    // The sender cancels after its second block.
    send(restorePreamble(file, u"C:\\canceled") + blocksOf(small, 2) + block(100, {}));
    send(restorePreamble(file, u"C:\\large") + blocksOf(large));
    send(restorePreamble(file, u"C:\\intact") + blocksOf(small));
    ASSERT_TRUE(inStep());
    const std::vector<uint8_t> go{0x66, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(read(32), go + go + go + go);
    std::lock_guard<std::mutex> g(store().m);
    ASSERT_EQ(store().received.size(), 4u);
    EXPECT_TRUE(store().received[0].bytes.empty());
    EXPECT_FALSE(store().received[0].ended);
    const auto& canceled = store().received[1];
    EXPECT_TRUE(canceled.closed);
    EXPECT_FALSE(canceled.ended);
    EXPECT_EQ(unpackaged(canceled.bytes), small.substr(0, 2 * (csFFXObjectChunk - 12)));
    for (size_t i : {2u, 3u}) {
        const auto& r = store().received[i];
        EXPECT_TRUE(r.ended) << i;
        EXPECT_FALSE(r.closed) << i;
        EXPECT_TRUE(unpackaged(r.bytes) == (i == 2 ? large : small)) << "object " << i << " differs";
    }
    EXPECT_EQ(store().playQueued, 0);
    EXPECT_TRUE(store().played.empty());
    // A failed put is the store's to report.
    EXPECT_TRUE(store().taskErrors.empty());
}

// The last blocks of a restored object may still be going into the store
// when the next restore is answered and created: the sender waits for that
// answer, and the next object's blocks are put after the last one's.
TEST_F(CsFFXReceive, TheNextRestoreIsAnsweredAndCreatedWhileTheLastBlocksAreStillPut) {
    const __csObjectID file{task(13), 10};
    const std::string content = patterned(3 * 0x10000, 4);  // 4 blocks: the put thread holds them
    std::atomic<int> puts{0};
    std::atomic<bool> release{false};
    // Every block of a restore is put by the put thread; it waits in the
    // second put.
    store().duringPut = [&puts, &release] {
        if (puts.fetch_add(1) == 0) return;
        for (int i = 0; i < 5000 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    send(restorePreamble(file, u"C:\\first") + blocksOf(content));
    send(restorePreamble(file, u"C:\\second"));
    const std::vector<uint8_t> go{0x66, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(read(16, 2000), go + go);
    EXPECT_TRUE(within(2000, [] {
        std::lock_guard<std::mutex> g(store().m);
        return store().received.size() == 2;
    }));
    {
        std::lock_guard<std::mutex> g(store().m);
        ASSERT_EQ(store().received.size(), 2u);
        EXPECT_FALSE(store().received[0].ended);
        EXPECT_TRUE(store().received[1].bytes.empty());
    }
    release = true;
    send(blocksOf(content));
    ASSERT_TRUE(inStep());
    std::lock_guard<std::mutex> g(store().m);
    store().duringPut = nullptr;
    ASSERT_EQ(store().received.size(), 2u);
    for (const auto& r : store().received) {
        EXPECT_TRUE(r.ended);
        EXPECT_TRUE(unpackaged(r.bytes) == content);
    }
}

// A whole object's blocks after its first go into the store behind the
// receiver too: a large file arrives whole and in order while the store's
// puts reach the partner, and the next packet is handled only once the
// object has ended and the store has heard so (the journal that places it
// comes next on the same connection).
TEST_F(CsFFXReceive, AWholeObjectOfManyBlocksEndsBeforeTheNextPacket) {
    const __csObjectID file{task(14), 11};
    const std::string large = patterned(40 * 0x10000, 5);  // 41 blocks: more than the put thread holds
    store().duringPut = [sc = p_.sc] {
        pismMutexGuard guard(sc->SCMutex);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    };
    static std::vector<std::pair<bool, size_t>> seen;  // at each marker: the last object ended, and played
    seen.clear();
    csHooks.ssntftRIPBegin = [](__csObjectIDStruct*, const char16_t*) {
        std::lock_guard<std::mutex> g(store().m);
        ++store().ripBegins;
        seen.emplace_back(!store().received.empty() && store().received.back().ended, store().played.size());
    };
    for (const char16_t* name : {u"C:\\big1", u"C:\\big2"}) {
        send(preamble(__csPacketTypeFileFull, file, {u"C:\\src", name}, 0, 7) + blocksOf(large));
        send(preamble(__csPacketTypeRIPBegin, {task(14), 999}, {u"C:\\rip", u""}));
    }
    ASSERT_TRUE(within(10000, [] {
        std::lock_guard<std::mutex> g(store().m);
        return store().ripBegins == 2;
    }));
    std::lock_guard<std::mutex> g(store().m);
    store().duringPut = nullptr;
    EXPECT_EQ(seen, (std::vector<std::pair<bool, size_t>>{{true, 1}, {true, 2}}));
    ASSERT_EQ(store().received.size(), 2u);
    for (const auto& r : store().received) {
        EXPECT_TRUE(r.ended);
        EXPECT_FALSE(r.closed);
        EXPECT_TRUE(unpackaged(r.bytes) == large) << "object differs";
    }
    EXPECT_EQ(store().played, (std::vector<std::u16string>{u"C:\\big1", u"C:\\big2"}));
}

// The cancel of a task begins while one of its whole objects is on its way
// in, after the object's first block (from then on the task is no longer
// found but by a look-up regardless of its cancel). The store frees the
// task's objects as soon as the task is no longer marked as serviced, so
// every put of the object, the receiver's and the put thread's, runs
// under the mark taken at its creation, to its last block, and the mark
// goes with the last put. Before, the blocks after the cancel's start were
// put unmarked, into an object the store could free meanwhile (a target
// whose job restarted died of a double free).
TEST_F(CsFFXReceive, AnObjectWhoseTaskBeginsToCancelIsPutUnderTheTasksMarkToItsEnd) {
    static std::atomic<bool> canceling{false};
    static std::atomic<int> marked{0}, puts{0}, unmarked{0};
    static int spec = 0;
    canceling = false;
    marked = puts = unmarked = 0;
    csHooks.tmPolicySpecGet = [](KRtmTaskIDStruct*) -> void* {
        if (canceling) THROW(0x90261B04);
        return &spec;
    };
    csHooks.tmPolicySpecGetRegardless = [](KRtmTaskIDStruct*) -> void* { return &spec; };
    csHooks.ssscftPolicyServicedSet = [](void* serviced, BOOLEAN on) {
        if (serviced == &spec) marked = on ? 1 : 0;
    };
    store().duringPut = [] {
        if (!marked) ++unmarked;
        if (puts.fetch_add(1) == 0) canceling = true;
    };
    const __csObjectID file{task(15), 12};
    const std::string content = patterned(6 * 0x10000, 6);  // 7 blocks
    send(preamble(__csPacketTypeFileFull, file, {u"C:\\src", u"C:\\canceled"}, 0, 7) + blocksOf(content));
    ASSERT_TRUE(inStep());
    std::lock_guard<std::mutex> g(store().m);
    store().duringPut = nullptr;
    ASSERT_EQ(store().received.size(), 1u);
    EXPECT_TRUE(store().received[0].ended);
    EXPECT_TRUE(unpackaged(store().received[0].bytes) == content) << "object differs";
    EXPECT_EQ(puts, static_cast<int>(packaged(content).size()));
    EXPECT_EQ(unmarked, 0) << "blocks put while the task was not marked as serviced";
    EXPECT_EQ(marked, 0) << "the mark outlived the object";
}

// A connection lost in the middle of a restored object: the blocks read
// before it are put, the connection ends, and the next connection of the
// partner restores again.
TEST_F(CsFFXReceive, AConnectionLostInsideARestoreEndsAfterItsPutsAndTheNextOneRestores) {
    const __csObjectID file{task(12), 9};
    const std::string content = patterned(5 * 0x10000, 3);
    send(restorePreamble(file, u"C:\\cut") + blocksOf(content, 3));
    EXPECT_EQ(read(8).size(), 8u);
    ASSERT_TRUE(within(5000, [&] {
        std::lock_guard<std::mutex> g(store().m);
        return !store().received.empty() && store().received[0].bytes.size() >= 3 * csFFXObjectChunk;
    }));
    ::shutdown(fd_, SHUT_RDWR);
    EXPECT_TRUE(within(5000, [] { return lost_ != 0; }));
    connect();
    send(restorePreamble(file, u"C:\\again") + blocksOf(content));
    ASSERT_TRUE(inStep());
    std::lock_guard<std::mutex> g(store().m);
    ASSERT_EQ(store().received.size(), 2u);
    EXPECT_EQ(unpackaged(store().received[0].bytes), content.substr(0, 3 * (csFFXObjectChunk - 12)));
    EXPECT_FALSE(store().received[0].ended);
    EXPECT_TRUE(store().received[1].ended);
    EXPECT_TRUE(unpackaged(store().received[1].bytes) == content);
}

TEST_F(CsFFXReceive, ARestoreCompleteIsAnsweredAndLoadsRestoredKeys) {
    struct Case {
        uint32_t jobType;
        const char16_t* redirection;
        uint32_t success;
        int keysLoaded;
    };
    const Case cases[] = {
        {7, u"", 1, 0},
        {11, u"", 1, 1},
        {11, u"", 0, 0},
        {11, u"C:\\elsewhere", 1, 0},
    };
    int completes = 0;
    for (const Case& c : cases) {
        store().params = {};
        store().params.jobtype = c.jobType;
        kr::u16copy(store().params.U.regRestore.RedirectionPath, 260, c.redirection);
        store().keysLoaded = 0;
        send(preamble(__csPacketTypeRestoreComplete, {task(10), 0}, {}, 0, c.success));
        EXPECT_EQ(read(8), (std::vector<uint8_t>{0x67, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(store().keysLoaded, c.keysLoaded) << c.jobType;
        EXPECT_EQ(store().taskCompletes, ++completes);
    }
}

}  // namespace

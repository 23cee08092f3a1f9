// The file-transfer channel end to end in one process: a partnership with
// itself through its own listener, both transmit threads and both receive
// routines. Journals arrive byte for byte, and a connection lost in the
// middle of a transfer tells every waiting sender and the tasks.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "service/cs/cscall.h"
#include "service/cs/csffx_test_env.h"
#include "tests/support/krbase_env.h"

namespace {

using namespace ffxtest;
using krtest::thrownBy;

// Each test gets a fresh port, library and partnership. The loss log alone is static, because the
// hook that fills it captures nothing and so can't reach a fixture object.
class CsFFXLoop : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = freePort();
        base_ = std::make_unique<krtest::BaseLibrary>("[Communications]\nFFXPort=" + std::to_string(port_) + "\n");
        csInit1();
        journalsInstall(base_->root() + "/jroot");
        storeInstall();
        // Reports can come from a channel thread while the test reads the list, so both sides take
        // lostMutex_. Each call adds an entry, which lets a test tell one report from two.
        csHooks.tmErrorAll = [](const char16_t* partner, uint32_t code, __gseaEAInfoStruct*) {
            std::lock_guard<std::mutex> g(lostMutex_);
            lost_.emplace_back(partner, code);
        };
        piscListen(kr::u16(std::to_string(port_)).c_str(), __csFileReceiveThread);
        pair_ = selfPairMake();
        ASSERT_TRUE(transmitStart(pair_.a));
        ASSERT_TRUE(transmitStart(pair_.b));
        // A test that sent earlier could meet a side whose receive thread isn't up yet, so both
        // directions have to be alive first.
        ASSERT_TRUE(within(5000, [&] { return pair_.a.sc->bIsReceiveThreadAlive && pair_.b.sc->bIsReceiveThreadAlive; }));
        dir_ = base_->root() + "/out";
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // Both partners end before their listener stops and the service is deinitialised, and the
        // hooks stay in place until all of that is over. The static loss log is emptied last;
        // otherwise the next test would count this one's reports.
        partnerEnd(pair_.a);
        partnerEnd(pair_.b);
        piscListenStop(kr::u16(std::to_string(port_)).c_str());
        EXPECT_EQ(thrownBy([] { csDeInit1(); }), 0u);
        hooksClear();
        std::lock_guard<std::mutex> g(lostMutex_);
        lost_.clear();
    }
    int lostCount(const std::u16string& partner) {
        std::lock_guard<std::mutex> g(lostMutex_);
        return static_cast<int>(std::count_if(lost_.begin(), lost_.end(), [&](auto& l) { return l.first == partner; }));
    }

    uint16_t port_ = 0;
    std::unique_ptr<krtest::BaseLibrary> base_;
    SelfPair pair_;
    std::string dir_;
    static inline std::mutex lostMutex_;
    static inline std::vector<std::pair<std::u16string, uint32_t>> lost_;
};

TEST_F(CsFFXLoop, JournalsArriveByteForByteAndEndOnce) {
    // The sizes sit on the edges of a 64 KiB block: nothing, one byte, exactly one block and one
    // byte more. With sends of 256 KiB, the empty journal gets a begin and an end with no send
    // between them, 65537 bytes go in one send, and the last size takes 40 full sends and one of
    // 17 bytes.
    const size_t sizes[] = {0, 1, 65536, 65537, 10 * 1024 * 1024 + 17};
    uint32_t number = 100;
    for (size_t size : sizes) {
        ++number;
        std::string content(size, '\0');
        // The journal's number shifts the pattern, so bytes that belong to another journal don't
        // pass for this one's.
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + number) >> 3);
        const std::string source = dir_ + "/Journal" + std::to_string(number);
        krtest::writeFile(source, content);
        const __jmJournalID id{task(40), number};
        const std::u16string destination = jmInboundFileName(u"D:\\target\\", id);
        KRcsHandle s = pair_.a.session;
        csFilePartialTransmitBegin(s, kr::fs::fromOs(source).c_str(), destination.c_str(), &id);
        // Sends of 256 KiB as the journal monitor hands them over.
        for (uint32_t offset = 0; offset < size; offset += 0x40000)
            csFilePartialTransmitSend(s, &id, nullptr, 0, offset,
                                      static_cast<uint32_t>(std::min<size_t>(0x40000, size - offset)));
        csFilePartialTransmitEnd(s, &id, nullptr, 0);
        ASSERT_TRUE(journals().waitEnded(number, 30000)) << size;
        EXPECT_TRUE(krtest::readFile(journals().inboundPath(id)) == content) << size;
        // The sender's notice comes on its own path and may trail the receiver's end, so it is
        // polled for instead of being checked at once.
        EXPECT_TRUE(within(5000, [&] { return journals().count(journals().sent, number) == 1; })) << size;
        EXPECT_EQ(journals().count(journals().ended, number), 1) << size;
        std::lock_guard<std::mutex> g(journals().m);
        EXPECT_EQ(journals().received[number], size);
    }
    // Side a sends and side b receives, so these are the two lists that held the journals'
    // records. A record left over here would mean an end that did not clean up.
    EXPECT_EQ(pair_.b.sc->ffx->destPartialList.size(), 0u);
    EXPECT_EQ(pair_.a.sc->ffx->srcPartialList.size(), 0u);
}

TEST_F(CsFFXLoop, AnObjectCrossesIntact) {
    std::string content(200000, '\0');
    // The period of 241 doesn't divide 65536, so blocks out of order show: the second 64 KiB
    // starts with 65536 % 241 = 225, not with 0.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 241);
    store().objects[3] = content;
    const __csObjectID file{task(41), 3};
    EXPECT_EQ(thrownBy([&] { csFileTransmit2(pair_.a.session, u"C:\\o", &file, FALSE, 0, nullptr, nullptr); }), 0u);
    ASSERT_TRUE(within(5000, [&] {
        std::lock_guard<std::mutex> g(store().m);
        return !store().received.empty() && store().received[0].ended;
    }));
    std::lock_guard<std::mutex> g(store().m);
    // The object travels in a packaged form, so the received bytes are unpacked before they are
    // compared with the source.
    EXPECT_EQ(unpackaged(store().received[0].bytes), content);
    EXPECT_EQ(store().received[0].source, u"C:\\o");
}

TEST_F(CsFFXLoop, ALostConnectionFailsTheWaitingSendersAndReleasesEachJournalOnce) {
    KRcsHandle s = pair_.a.session;
    const KRtmTaskIDStruct t = task(42);
    // Held, so that everything is still queued when the connection goes.
    csFileTaskPause(s, &t, 3);
    const std::string source = dir_ + "/Journal9";
    krtest::writeFile(source, std::string(1000, 'j'));
    // Both journals get a begin and a send, but only the first gets an end. That end is what makes
    // the drain report a journal as sent.
    const __jmJournalID ended{t, 9}, open{t, 10};
    for (const __jmJournalID* id : {&ended, &open}) {
        const std::u16string destination = jmInboundFileName(u"D:\\target\\", *id);
        csFilePartialTransmitBegin(s, kr::fs::fromOs(source).c_str(), destination.c_str(), id);
        csFilePartialTransmitSend(s, id, nullptr, 0, 0, 1000);
    }
    csFilePartialTransmitEnd(s, &ended, nullptr, 0);
    store().objects[1] = "object";
    store().objects[2] = "restored";
    const __csObjectID object{t, 1}, restored{t, 2}, marker{t, 3};
    std::vector<std::future<uint32_t>> waiting;
    // These calls return only when their request completes, so each waits on a thread of its own
    // and hands back the code it threw, or 0.
    waiting.push_back(std::async(std::launch::async, [&] {
        return thrownBy([&] { csFileTransmit2(s, u"C:\\o", &object, FALSE, 0, nullptr, nullptr); });
    }));
    waiting.push_back(std::async(std::launch::async, [&] {
        return thrownBy([&] { csFileRestore(s, &restored, u"C:\\r", u"C:\\r", 0, 0); });
    }));
    waiting.push_back(std::async(std::launch::async, [&] { return thrownBy([&] { csRIPBegin(s, u"C:\\d", &marker, 1); }); }));
    ASSERT_TRUE(within(5000, [&] {
        pismMutexGuard guard(pair_.a.sc->SCMutex);
        // Two begins, two sends and one end make five, and the three waiting requests make eight.
        // Breaking the connection before all are queued would leave a sender that the drain never
        // saw.
        return pair_.a.sc->ffx->fileList.size() == 8;
    }));

    // The connection A accepted from B breaks.
    csChannelInboundAbort(pair_.a.sc);
    for (auto& w : waiting) {
        const uint32_t code = w.get();
        EXPECT_TRUE(csErrorIsCommFailure(code)) << std::hex << code;
    }
    EXPECT_TRUE(within(5000, [&] { return !__csHandleSlotFind(s); }));
    // The drained end released journal 9. Journal 10 had only its begin and send in the queue, and
    // the drain completes those without a notice.
    EXPECT_EQ(journals().count(journals().sent, 9), 1);
    EXPECT_EQ(journals().count(journals().sent, 10), 0);
    // The journal without its end is released by the cancel that follows.
    EXPECT_EQ(thrownBy([&] { csFileCancel(s, &open); }), 0u);
    EXPECT_EQ(journals().count(journals().sent, 10), 1);
    EXPECT_TRUE(within(5000, [&] { return lostCount(u"kra-out") == 1; }));
    // The wait above is over at the first report, so a second one gets time to show itself before
    // the count is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(lostCount(u"kra-out"), 1);
}

}  // namespace

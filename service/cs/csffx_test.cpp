// The transmit side of the file-transfer channel, captured on the wire: a
// partner whose FFXPort is a listener of the test. Packets, merges of
// journal sends, cancels and pauses, whole objects, restores and markers,
// and the pacing of the throttle.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>

#include "base/prf/prf_test_env.h"
#include "service/cs/cscall.h"
#include "service/cs/csffx_internal.h"
#include "service/cs/csffx_test_env.h"
#include "service/cs/csthrottle.h"
#include "tests/support/krbase_env.h"

namespace {

using namespace ffxtest;
using krtest::thrownBy;

std::vector<uint8_t> bytesOf(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> b;
    for (uint32_t w : words) put32(b, w);
    return b;
}

std::vector<uint8_t> utf16z(std::u16string_view s) {
    std::vector<uint8_t> b;
    for (char16_t c : s) b.push_back(static_cast<uint8_t>(c)), b.push_back(static_cast<uint8_t>(c >> 8));
    b.push_back(0), b.push_back(0);
    return b;
}

TEST(CsFFXWire, RecordsAreLaidOutByteForByte) {
    // A restore with two empty names: 48 counted body bytes, 12 zero
    // bytes after the names.
    __csFileDescriptor d;
    d.preamble.type = __csPacketTypeRestore;
    d.preamble.fileID = {task(7), 3};
    d.preamble.sfType = 5;
    d.LastWrittenTime = csFileTimeFromUnix(1, 500);
    const std::vector<uint8_t> r = csFFXPreambleBuild(d);
    ASSERT_EQ(r.size(), 16u + 52u);
    EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 4), (std::vector<uint8_t>{0x65, 0x6C, 0x69, 0x66}));
    EXPECT_EQ(get32(r, 4), 7u);
    EXPECT_EQ(get32(r, 8), 52u);
    EXPECT_EQ(get32(r, 16 + 24), 5u);
    EXPECT_EQ(kr::le::get64(r.data() + 16 + 28), (11644473601ULL * 10000000ULL) + 5);
    EXPECT_EQ(std::vector<uint8_t>(r.end() - 16, r.end()), std::vector<uint8_t>(16, 0));

    // The common body: identity, count, user value, type, mark, parent, names.
    __csFileDescriptor c;
    c.preamble.type = __csPacketTypeFileFull;
    c.preamble.fileID = {task(7), 9};
    c.preamble.userUint = 0x21;
    c.preamble.sfType = 1;
    c.preamble.IsRIP = 1;
    c.preamble.ParentID = 44;
    std::u16string name = u"C:\\a";
    c.preamble.srcName = name.data();
    const std::vector<uint8_t> p = csFFXPreambleBuild(c);
    c.preamble.srcName = nullptr;
    ASSERT_EQ(p.size(), 64u + 10u + 2u);
    EXPECT_EQ(get32(p, 8), 48u + 12u);
    EXPECT_EQ(get32(p, 16), 1u);           // task type
    EXPECT_EQ(get32(p, 16 + 20), 9u);      // file number
    EXPECT_EQ(kr::le::get64(p.data() + 16 + 24), 0u);
    EXPECT_EQ(get32(p, 16 + 32), 0x21u);
    EXPECT_EQ(get32(p, 16 + 36), 1u);
    EXPECT_EQ(p[16 + 40], 1);
    EXPECT_EQ(get32(p, 16 + 44), 44u);
    std::vector<uint8_t> names = utf16z(u"C:\\a");
    names.insert(names.end(), {0, 0});
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 64, p.end()), names);

    const KRcsSessionID session{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    const std::vector<uint8_t> post = __csFFXPostambleCreate({task(7), 9}, session);
    ASSERT_EQ(post.size(), 48u);
    EXPECT_EQ(std::vector<uint8_t>(post.begin(), post.begin() + 4), (std::vector<uint8_t>{0x65, 0x6E, 0x6F, 0x64}));
    EXPECT_EQ(get32(post, 28), 0x11223344u);
    EXPECT_EQ(post[36], 1);
    EXPECT_EQ(get32(post, 44), 0u);
}

// A partner whose transmit thread connects to the test's listener.
class CsFFXTransmit : public PrfCountersOn {
protected:
    CsFFXTransmit() : PrfCountersOn(u"KRffx" + kr::u16(std::to_string(::getpid()))) {}
    std::string settings() override {
        return "[PerfMon]\nEnableCounters=1\n[Communications]\nFFXPort=" + std::to_string(capture_.port()) +
               "\nMaxPartialFileSendSize=65536\n";
    }
    void SetUp() override {
        PrfCountersOn::SetUp();
        csInit1();
        dir_ = root() + "/journals";
        journalsInstall(root() + "/jroot");
        storeInstall();
        std::filesystem::create_directories(dir_);
        p_ = partnerMake(u"krt", "127.0.0.1", TRUE, 3);
        csFFXTransmitThreadStart(p_.session);
        pismEventSet(p_.sc->ffx->fileTransmitEvent);
        ASSERT_TRUE(capture_.accept(10000));
        control_ = capture_.read(36);
    }
    void TearDown() override {
        csFFXClockSet(nullptr);
        partnerEnd(p_);
        capture_.close();
        EXPECT_EQ(thrownBy([] { csDeInit1(); }), 0u);
        hooksClear();
        PrfCountersOn::TearDown();
    }
    // A journal file of `size` bytes; its canonical path.
    std::u16string journalFile(const std::string& name, size_t size) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + 3);
        krtest::writeFile(dir_ + "/" + name, content);
        contents_[name] = content;
        return kr::fs::fromOs(dir_ + "/" + name);
    }
    static std::u16string inboundName(const __jmJournalID& id) { return jmInboundFileName(u"D:\\jr\\", id); }
    // Data blocks of a journal send up to `total` bytes; their sizes.
    std::vector<uint32_t> blocks(uint32_t total, std::string* data) {
        std::vector<uint32_t> sizes;
        uint32_t got = 0;
        while (got < total) {
            const std::vector<uint8_t> h = capture_.read(8);
            if (h.size() < 8 || get32(h, 0) != 101) break;
            const std::vector<uint8_t> b = capture_.read(get32(h, 4));
            data->append(b.begin(), b.end());
            sizes.push_back(get32(h, 4));
            got += get32(h, 4);
        }
        return sizes;
    }

    Capture capture_;
    std::string dir_;
    Partner p_;
    std::vector<uint8_t> control_;
    std::map<std::string, std::string> contents_;
};

TEST_F(CsFFXTransmit, TheControlPacketNamesThePartnership) {
    std::vector<uint8_t> expected = {0x65, 0x6C, 0x69, 0x66, 0, 0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> id = csFFXControlPacket(p_.sc->id, TRUE);
    expected.insert(expected.end(), id.begin() + 16, id.begin() + 32);
    expected.insert(expected.end(), {1, 0, 0, 0});
    EXPECT_EQ(control_, expected);
}

TEST_F(CsFFXTransmit, AJournalLeavesAsBeginSendsAndEnd) {
    const std::u16string path = journalFile("j1", 1000);
    const __jmJournalID id{task(7), 1};
    const std::u16string dest = inboundName(id);
    // Held while the requests queue, so that the two sends meet.
    const KRtmTaskIDStruct t = task(7);
    csFileTaskPause(p_.session, &t, 1);
    csFilePartialTransmitBegin(p_.session, path.c_str(), dest.c_str(), &id);
    csFilePartialTransmitSend(p_.session, &id, nullptr, 0, 0, 0);
    EXPECT_TRUE(capture_.quiet(200));
    csFileTaskResume(p_.session, &t, 1);

    const std::vector<uint8_t> begin = capture_.preamble();
    ASSERT_GE(begin.size(), 64u);
    EXPECT_EQ(get32(begin, 4), 1u);
    std::vector<uint8_t> names = utf16z(path);
    const std::vector<uint8_t> second = utf16z(dest);
    names.insert(names.end(), second.begin(), second.end());
    EXPECT_EQ(std::vector<uint8_t>(begin.begin() + 64, begin.end()), names);

    // A send of 0 bytes: the preamble, then straight the postamble.
    const std::vector<uint8_t> empty = capture_.preamble();
    EXPECT_EQ(get32(empty, 4), 2u);
    EXPECT_EQ(kr::le::get64(empty.data() + 16 + 24), 0u);
    const std::vector<uint8_t> post = capture_.read(48);
    EXPECT_EQ(get32(post, 0), csFFXPostambleSignature);
    EXPECT_EQ(get32(post, 4 + 20), 1u);

    // Two sends queued together leave as one packet with the newer one's
    // postamble (caller parts tell them apart).
    csFileTaskPause(p_.session, &t, 1);
    csFilePartialTransmitSend(p_.session, &id, "one", 3, 0, 100);
    csFilePartialTransmitSend(p_.session, &id, "two", 3, 100, 50);
    csFilePartialTransmitEnd(p_.session, &id, nullptr, 0);
    csFileTaskResume(p_.session, &t, 1);
    const std::vector<uint8_t> merged = capture_.preamble();
    EXPECT_EQ(get32(merged, 4), 2u);
    EXPECT_EQ(kr::le::get64(merged.data() + 16 + 24), 150u);
    std::string data;
    EXPECT_EQ(blocks(150, &data), (std::vector<uint32_t>{150}));
    EXPECT_EQ(data, contents_["j1"].substr(0, 150));
    const std::vector<uint8_t> mergedPost = capture_.read(48 + 3);
    EXPECT_EQ(get32(mergedPost, 44), 3u);
    EXPECT_EQ(std::string(mergedPost.begin() + 48, mergedPost.end()), "two");

    const std::vector<uint8_t> end = capture_.preamble();
    EXPECT_EQ(get32(end, 4), 3u);
    EXPECT_EQ(get32(capture_.read(48), 0), csFFXPostambleSignature);
    EXPECT_TRUE(within(5000, [&] { return journals().count(journals().sent, 1) == 1; }));
    EXPECT_EQ(journals().bytesSent, 150u);
    EXPECT_EQ(*__csGlobal.JournalOpenCount, 0u);
    EXPECT_EQ(*__csGlobal.JournalMemSize, 0u);
}

TEST_F(CsFFXTransmit, AJournalSendLeavesInWindowsStraightFromTheFile) {
    // MaxPartialFileSendSize is 64 KiB here: 200000 bytes are four
    // windows, each in blocks of at most 64 KiB.
    const std::u16string path = journalFile("j2", 200000);
    const __jmJournalID id{task(8), 2};
    const std::u16string dest = inboundName(id);
    csFilePartialTransmitBegin(p_.session, path.c_str(), dest.c_str(), &id);
    csFilePartialTransmitSend(p_.session, &id, nullptr, 0, 0, 200000);
    EXPECT_EQ(get32(capture_.preamble(), 4), 1u);
    EXPECT_EQ(kr::le::get64(capture_.preamble().data() + 16 + 24), 200000u);
    std::string data;
    EXPECT_EQ(blocks(200000, &data), (std::vector<uint32_t>{65536, 65536, 65536, 3392}));
    EXPECT_EQ(data, contents_["j2"]);
    EXPECT_EQ(get32(capture_.read(48), 0), csFFXPostambleSignature);

    // A send past the file's end reads nothing beyond it and sends
    // nothing at all: the next packet is the marker behind it.
    csFilePartialTransmitSend(p_.session, &id, nullptr, 0, 200000, 10);
    const __csObjectID marker{task(8), 77};
    EXPECT_EQ(thrownBy([&] { csRIPEnd(p_.session, &marker); }), 0u);
    EXPECT_EQ(get32(capture_.preamble(), 4), 11u);
}

// A journal's file goes back to the free pool, and is written again as
// another journal, once its end is sent, while its bytes may still wait in
// the connection: the peer must get the bytes as they were when sent.
TEST_F(CsFFXTransmit, AJournalsBytesAreTheFilesWhenSentNotWhenTheyLeave) {
    const std::u16string path = journalFile("j4", 100000);
    const __jmJournalID id{task(9), 4};
    const std::u16string dest = inboundName(id);
    csFilePartialTransmitBegin(p_.session, path.c_str(), dest.c_str(), &id);
    csFilePartialTransmitSend(p_.session, &id, nullptr, 0, 0, 100000);
    csFilePartialTransmitEnd(p_.session, &id, nullptr, 0);
    ASSERT_TRUE(within(5000, [&] { return journals().count(journals().sent, 4) == 1; }));
    {
        // Written again in place, as the free pool's next journal does.
        std::fstream reused(dir_ + "/j4", std::ios::binary | std::ios::in | std::ios::out);
        reused << std::string(100000, 'N');
    }
    EXPECT_EQ(get32(capture_.preamble(), 4), 1u);
    EXPECT_EQ(get32(capture_.preamble(), 4), 2u);
    std::string data;
    blocks(100000, &data);
    EXPECT_TRUE(data == contents_["j4"]) << "the bytes sent changed with the file";
}

TEST_F(CsFFXTransmit, ACancelGoesFirstAndTakesTheJournalsSendsWithIt) {
    const std::u16string path = journalFile("j3", 300);
    const __jmJournalID id{task(9), 3};
    const std::u16string dest = inboundName(id);
    csFilePartialTransmitBegin(p_.session, path.c_str(), dest.c_str(), &id);
    EXPECT_EQ(get32(capture_.preamble(), 4), 1u);
    const KRtmTaskIDStruct t = task(9);
    csFileTaskPause(p_.session, &t, 1);
    for (uint32_t i = 0; i < 3; ++i) csFilePartialTransmitSend(p_.session, &id, nullptr, 0, i * 100, 100);
    csFileCancel(p_.session, &id);
    const std::vector<uint8_t> cancel = capture_.preamble();
    EXPECT_EQ(get32(cancel, 4), 6u);
    EXPECT_TRUE(within(5000, [&] { return journals().count(journals().sent, 3) == 1; }));
    csFileTaskResume(p_.session, &t, 1);
    // Nothing of the journal follows: the next packet is a marker.
    const __csObjectID marker{task(9), 5};
    EXPECT_EQ(thrownBy([&] { csRIPEnd(p_.session, &marker); }), 0u);
    EXPECT_EQ(get32(capture_.preamble(), 4), 11u);
    // The journal has no record now.
    EXPECT_EQ(thrownBy([&] { csFilePartialTransmitSend(p_.session, &id, nullptr, 0, 300, 1); }), csErrorNoPartialFile);
    EXPECT_EQ(thrownBy([&] { csFileCancel(p_.session, &id); }), csErrorCancelNoPartial);
    EXPECT_EQ(journals().count(journals().sent, 3), 1);
}

TEST_F(CsFFXTransmit, ATaskPausedForJournalsHoldsThemWhileAnotherTasksObjectPasses) {
    const std::u16string path = journalFile("j4", 10);
    const __jmJournalID id{task(10), 4};
    const std::u16string dest = inboundName(id);
    const KRtmTaskIDStruct held = task(10);
    csFileTaskPause(p_.session, &held, 3);
    csFilePartialTransmitBegin(p_.session, path.c_str(), dest.c_str(), &id);
    store().objects[21] = "an object of another task";
    const __csObjectID object{task(11), 21};
    std::promise<uint32_t> done;
    csFileTransmit2(p_.session, u"C:\\o", &object, FALSE, 0,
                    [](void* context, uint32_t code, __gseaEAInfoStruct*) {
                        static_cast<std::promise<uint32_t>*>(context)->set_value(code);
                    },
                    &done);
    const std::vector<uint8_t> first = capture_.preamble();
    EXPECT_EQ(get32(first, 4), 4u);
    EXPECT_EQ(get32(first, 16 + 32), 0x21u);  // the store's flags
    EXPECT_EQ(done.get_future().get(), 0u);
    (void)capture_.read(8 + packaged(store().objects[21])[0].size());
    EXPECT_TRUE(capture_.quiet(200));
    // The journal hold ends; the object hold stays and holds no journal.
    csFileTaskResume(p_.session, &held, 1);
    EXPECT_EQ(get32(capture_.preamble(), 4), 1u);
    const __csObjectID marker{held, 22};
    auto call = std::async(std::launch::async, [&] { return thrownBy([&] { csRIPEnd(p_.session, &marker); }); });
    EXPECT_TRUE(capture_.quiet(200));
    csFileTaskResume(p_.session, &held, 2);
    EXPECT_EQ(get32(capture_.preamble(), 4), 11u);
    EXPECT_EQ(call.get(), 0u);

    // A Holdfast store task's identity carries undefined bytes beside its
    // policy: a resume with other such bytes releases the pause all the same.
    KRtmTaskIDStruct holdfast{};
    holdfast.TaskType = KRtmTaskTypeDS;
    holdfast.U.Holdfast.PolicyID = 5;
    holdfast.U.Holdfast.Unused[0] = 1;
    csFileTaskPause(p_.session, &holdfast, 2);
    const __csObjectID other{holdfast, 23};
    auto held2 = std::async(std::launch::async, [&] { return thrownBy([&] { csRIPEnd(p_.session, &other); }); });
    EXPECT_TRUE(capture_.quiet(200));
    holdfast.U.Holdfast.Unused[0] = 0x77;
    holdfast.U.Holdfast.Unused[2] = 0x99;
    csFileTaskResume(p_.session, &holdfast, 2);
    const std::vector<uint8_t> released = capture_.preamble();
    EXPECT_EQ(get32(released, 4), 11u);
    EXPECT_EQ(get32(released, 16 + 8), 0u);  // the undefined bytes never travel
    EXPECT_EQ(held2.get(), 0u);
}

TEST_F(CsFFXTransmit, AWholeObjectLeavesInChunksAndACancelledOneEndsWithTheCancelBlock) {
    std::string content(0x30000, 'x');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    store().objects[31] = content;
    store().objects[32] = content;
    store().cancelAt[32] = 1;
    const __csObjectID whole{task(12), 31}, canceled{task(12), 32};
    EXPECT_EQ(thrownBy([&] { csFileTransmit2(p_.session, u"C:\\whole", &whole, FALSE, 0, nullptr, nullptr); }), 0u);
    EXPECT_EQ(get32(capture_.preamble(), 4), 4u);
    std::vector<uint8_t> stream;
    for (const auto& chunk : packaged(content)) {
        const std::vector<uint8_t> h = capture_.read(8);
        EXPECT_EQ(get32(h, 0), 101u);
        EXPECT_EQ(get32(h, 4), chunk.size());
        const std::vector<uint8_t> b = capture_.read(get32(h, 4));
        stream.insert(stream.end(), b.begin(), b.end());
    }
    EXPECT_EQ(unpackaged(stream), content);
    EXPECT_EQ(journals().syncBytesSent, stream.size());

    EXPECT_EQ(thrownBy([&] { csFileTransmit2(p_.session, u"C:\\canceled", &canceled, FALSE, 0, nullptr, nullptr); }),
              0u);
    EXPECT_EQ(get32(capture_.preamble(), 4), 4u);
    const std::vector<uint8_t> h = capture_.read(8);
    (void)capture_.read(get32(h, 4));
    EXPECT_EQ(capture_.read(8), (std::vector<uint8_t>{0x64, 0, 0, 0, 0, 0, 0, 0}));

    // An object the store cannot open sends nothing.
    const __csObjectID missing{task(12), 33};
    uint32_t code = 0;
    std::u16string file;
    TRY {
        csFileTransmit2(p_.session, u"C:\\missing", &missing, FALSE, 0, nullptr, nullptr);
    } CATCH {
        code = CATCH_CODE;
        file = krtest::attachedText(KRgseaFileName);
    } END
    EXPECT_EQ(code, csErrorObjectOpen);
    EXPECT_EQ(file, u"C:\\missing");
    EXPECT_TRUE(capture_.quiet(200));
}

// An object of more blocks than the transmit thread sends together crosses
// block for block; a failure in the middle of a run still sends every block
// read before it, and then the cancel block.
TEST_F(CsFFXTransmit, AnObjectOfManyBlocksLeavesBlockForBlockAndAFailureEndsAfterTheGoodOnes) {
    std::string content(20 * 0x10000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7) % 253);
    const std::vector<std::vector<uint8_t>> chunks = packaged(content);
    ASSERT_GT(chunks.size(), 2 * csFFXRunBlocks);
    store().objects[34] = content;
    store().objects[35] = content;
    const size_t failAt = csFFXRunBlocks + 3;
    store().cancelAt[35] = failAt;
    const auto blocksRead = [&](size_t count) {
        std::vector<std::vector<uint8_t>> got;
        for (size_t i = 0; i < count; ++i) {
            const std::vector<uint8_t> h = capture_.read(8);
            if (h.size() != 8 || get32(h, 0) != 101u) break;
            got.push_back(capture_.read(get32(h, 4)));
        }
        return got;
    };

    const __csObjectID whole{task(12), 34}, failing{task(12), 35};
    EXPECT_EQ(thrownBy([&] { csFileTransmit2(p_.session, u"C:\\many", &whole, FALSE, 0, nullptr, nullptr); }), 0u);
    EXPECT_EQ(get32(capture_.preamble(), 4), 4u);
    EXPECT_EQ(blocksRead(chunks.size()), chunks);
    uint64_t bytes = 0;
    for (const auto& c : chunks) bytes += c.size();
    EXPECT_EQ(journals().syncBytesSent, bytes);

    EXPECT_EQ(thrownBy([&] { csFileTransmit2(p_.session, u"C:\\failing", &failing, FALSE, 0, nullptr, nullptr); }),
              0u);
    EXPECT_EQ(get32(capture_.preamble(), 4), 4u);
    EXPECT_EQ(blocksRead(failAt), std::vector<std::vector<uint8_t>>(chunks.begin(), chunks.begin() + failAt));
    EXPECT_EQ(capture_.read(8), (std::vector<uint8_t>{0x64, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(capture_.quiet(200));
}

// The blocks of an object are read ahead of the sends; a connection lost in
// the middle of an object fails the call, and the object is closed only
// once no read of it runs, and read no more after.
TEST_F(CsFFXTransmit, AnObjectWhoseConnectionIsLostIsClosedOnlyAfterItsLastRead) {
    std::string content(64 * 0x10000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 5) % 241);
    store().objects[36] = content;
    {
        std::lock_guard<std::mutex> g(store().m);
        store().duringGet = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    }
    const __csObjectID whole{task(12), 36};
    auto call = std::async(std::launch::async, [&] {
        return thrownBy([&] { csFileTransmit2(p_.session, u"C:\\lost", &whole, FALSE, 0, nullptr, nullptr); });
    });
    EXPECT_EQ(get32(capture_.preamble(), 4), 4u);
    const std::vector<uint8_t> h = capture_.read(8);
    EXPECT_EQ(get32(h, 0), 101u);
    capture_.close();
    const uint32_t code = call.get();
    EXPECT_TRUE(csErrorIsCommFailure(code)) << std::hex << code;
    std::lock_guard<std::mutex> g(store().m);
    EXPECT_EQ(store().closedEntries.size(), 1u);
    EXPECT_FALSE(store().closedWhileGetting);
    EXPECT_FALSE(store().getAfterClose);
}

TEST_F(CsFFXTransmit, RestoresWaitForTheReplyAndMarkersAreBarePreambles) {
    store().objects[41] = "restored";
    const __csObjectID file{task(13), 41};
    for (uint32_t go : {0u, 1u}) {
        auto call = std::async(std::launch::async, [&] {
            return thrownBy([&] { csFileRestore(p_.session, &file, u"", u"", 0x89ABCDEF, 0x01234567); });
        });
        const std::vector<uint8_t> r = capture_.preamble();
        EXPECT_EQ(get32(r, 4), 7u);
        EXPECT_EQ(get32(r, 8), 52u);
        EXPECT_EQ(kr::le::get64(r.data() + 16 + 28), 0x0123456789ABCDEFULL);
        capture_.write(bytesOf({102, go}));
        EXPECT_EQ(call.get(), 0u);
        if (go) {
            const std::vector<uint8_t> h = capture_.read(8);
            EXPECT_EQ(get32(h, 0), 101u);
            EXPECT_EQ(unpackaged(capture_.read(get32(h, 4))), "restored");
        } else {
            EXPECT_TRUE(capture_.quiet(200));
        }
    }
    EXPECT_EQ(store().restoreBytes, packaged("restored")[0].size());

    // An object that cannot be opened: nothing sent, the caller told.
    const __csObjectID missing{task(13), 42};
    EXPECT_EQ(thrownBy([&] { csFileRestore(p_.session, &missing, u"C:\\m", u"C:\\m", 0, 0); }), csErrorObjectOpen);
    EXPECT_TRUE(capture_.quiet(200));

    auto complete = std::async(std::launch::async, [&] {
        const KRtmTaskIDStruct t = task(13);
        BOOLEAN result = FALSE;
        const uint32_t code = thrownBy([&] { result = csRestoreComplete(p_.session, &t, TRUE); });
        return code == 0 && result == TRUE;
    });
    const std::vector<uint8_t> c = capture_.preamble();
    EXPECT_EQ(get32(c, 4), 8u);
    EXPECT_EQ(get32(c, 16 + 20), 0u);  // file number 0
    EXPECT_EQ(get32(c, 16 + 32), 1u);  // success
    capture_.write(bytesOf({103, 0}));
    EXPECT_TRUE(complete.get());

    const __csObjectID rip{task(13), 43};
    EXPECT_EQ(thrownBy([&] { csRIPBegin(p_.session, u"C:\\dir", &rip, 6); }), 0u);
    const std::vector<uint8_t> b = capture_.preamble();
    EXPECT_EQ(get32(b, 4), 10u);
    EXPECT_EQ(b[16 + 40], 1);
    EXPECT_EQ(get32(b, 16 + 44), 6u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 64, b.begin() + 64 + 14), utf16z(u"C:\\dir"));
    EXPECT_TRUE(capture_.quiet(100));
}

// Restores queued without waiting leave one after another, each after its
// reply, and each caller hears of its own end once its object has left:
// the one that could be sent with 0, the one that could not be opened with
// the error.
TEST_F(CsFFXTransmit, QueuedRestoresLeaveInTurnAndEachCallerHearsOfItsEnd) {
    store().objects[51] = "first";
    struct Ended {
        std::mutex m;
        std::vector<std::pair<uint32_t, uint32_t>> calls;  // (file, code)
    } ended;
    struct Call {
        Ended* ended;
        uint32_t file;
    };
    auto done = [](void* context, uint32_t code, __gseaEAInfoStruct*) {
        auto* c = static_cast<Call*>(context);
        std::lock_guard g(c->ended->m);
        c->ended->calls.push_back({c->file, code});
    };
    auto calls = [&] {
        std::lock_guard g(ended.m);
        return ended.calls;
    };
    Call first{&ended, 51}, missing{&ended, 52};
    const __csObjectID one{task(13), 51}, two{task(13), 52};
    EXPECT_EQ(thrownBy([&] { csFileRestore(p_.session, &one, u"", u"C:\\a", 0, 0, done, &first); }), 0u);
    EXPECT_EQ(thrownBy([&] { csFileRestore(p_.session, &two, u"", u"C:\\b", 0, 0, done, &missing); }), 0u);
    const std::vector<uint8_t> r = capture_.preamble();
    EXPECT_EQ(get32(r, 4), 7u);
    EXPECT_EQ(get32(r, 16 + 20), 51u);
    EXPECT_TRUE(capture_.quiet(100));  // nothing more before the reply
    EXPECT_TRUE(calls().empty());
    capture_.write(bytesOf({102, 1}));
    const std::vector<uint8_t> h = capture_.read(8);
    EXPECT_EQ(unpackaged(capture_.read(get32(h, 4))), "first");
    EXPECT_TRUE(capture_.quiet(200));  // the second could not be opened: nothing of it leaves
    for (int i = 0; i < 200 && calls().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls(), (std::vector<std::pair<uint32_t, uint32_t>>{{51, 0}, {52, csErrorObjectOpen}}));
}

TEST_F(CsFFXTransmit, ARestoreCompleteThatCannotBeSentFailsItsCaller) {
    capture_.close();
    const KRtmTaskIDStruct t = task(14);
    // The lost connection is found by the write or by the reply's read.
    const uint32_t code = thrownBy([&] { csRestoreComplete(p_.session, &t, TRUE); });
    EXPECT_NE(code, 0u);
    EXPECT_TRUE(csErrorIsCommFailure(code)) << std::hex << code;
}

// The throttle's pace with a clock of the test's: every piece of a 50 %
// share of 64 kbit/s is 2048 bytes and is brought to 500 ms; without a
// delay nothing sleeps, whatever the window says.
std::vector<uint32_t> sleeps;
uint32_t fakeTick() { return 1000; }
void fakeSleep(uint32_t ms) { sleeps.push_back(ms); }

TEST_F(CsFFXTransmit, PiecesArePacedByThePartnersThrottle) {
    const csFFXClock clock{fakeTick, fakeSleep};
    csFFXClockSet(&clock);
    csHandleBandwidthSet(p_.session, 50, 64);
    const std::u16string path = journalFile("j5", 10000);
    const __jmJournalID id{task(15), 5};
    const std::u16string dest = inboundName(id);
    sleeps.clear();
    csFilePartialTransmitBegin(p_.session, path.c_str(), dest.c_str(), &id);
    csFilePartialTransmitSend(p_.session, &id, nullptr, 0, 0, 5000);
    (void)capture_.preamble();
    (void)capture_.preamble();
    std::string data;
    EXPECT_EQ(blocks(5000, &data), (std::vector<uint32_t>{2048, 2048, 904}));
    (void)capture_.read(48);
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{500, 500, 500}));

    __csFastFile* f = p_.sc->ffx;
    f->timeDelay = 0;
    f->transmitWindow = 500;
    sleeps.clear();
    csFilePartialTransmitSend(p_.session, &id, nullptr, 0, 5000, 5000);
    (void)capture_.preamble();
    data.clear();
    EXPECT_EQ(blocks(5000, &data), (std::vector<uint32_t>{2048, 2048, 904}));
    (void)capture_.read(48);
    EXPECT_TRUE(sleeps.empty());
}

}  // namespace

// The file push and the test commands of the socket module.
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/cp/cp_standin.h"
#include "base/pi/pif.h"
#include "base/pi/pisc.h"
#include "base/pi/pisc_test_util.h"
#include "platform/fs/krfs.h"

namespace {

using namespace pisctest;
namespace stdfs = std::filesystem;

// Pushes files and bytes over loopback connections and checks what arrives. The test commands act
// as sender in some tests; in others, headers built by hand with header and trailer stand in for a
// peer and must be taken or refused with a given code. PiscFiles keeps the source files apart from
// dirOs_, where received files land. Receiving runs on another thread, so results are polled with
// eventually or awaited through `seen` before they are checked.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fixed seed gives the same bytes on every run, so a failing transfer can be repeated; each
// draw keeps only its low 8 bits.
std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

// Writes the low byte first whatever the host order: 0x12345678 becomes 78 56 34 12. The string
// must already reach to at + 4, as nothing here extends it.
void putLE32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// A header as a peer might send it; `name` fills the name field as given,
// without a terminator of its own when it takes all 260 units.
std::string header(uint32_t tag, std::u16string_view name, int32_t size) {
    // Zero filling ends a shorter name and clears the rest of its field.
    std::string h(piscFileHeaderSize, '\0');
    putLE32(h, 0, tag);
    // Longer names are cut: the last unit, 259, takes bytes 522 and 523, just before the size at
    // 524.
    for (size_t i = 0; i < name.size() && i < piscFileNameUnits; ++i) {
        h[4 + 2 * i] = static_cast<char>(name[i] & 0xFF);
        h[5 + 2 * i] = static_cast<char>(name[i] >> 8);
    }
    putLE32(h, 524, static_cast<uint32_t>(size));
    return h;
}

std::string trailer(uint32_t tag = piscFileTrailerTag) {
    std::string t(4, '\0');
    putLE32(t, 0, tag);
    return t;
}

// Source files live under a short folder of their own: the test commands
// take names of at most 100 characters.
class PiscFiles : public Pisc {
protected:
    void SetUp() override {
        Pisc::SetUp();
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char templ[] = "/tmp/pisc-src-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        srcOs_ = templ;
    }
    void TearDown() override {
        Pisc::TearDown();
        // With an error_code, a failed removal does not throw out of the teardown.
        std::error_code ec;
        stdfs::remove_all(srcOs_, ec);
    }
    std::string source(const std::string& name, const std::string& content) {
        std::string path = srcOs_ + "/" + name;
        krtest::writeFile(path, content);
        return path;
    }
    std::string srcOs_;
};

TEST_F(PiscFiles, FilesTravelThroughTheTestCommands) {
    const std::u16string service = number(freePort());
    // The third case lands in this subfolder of the receive folder.
    stdfs::create_directory(dirOs_ + "/sub");
    struct Case {
        std::string from, to, content;
        // Path beneath dirOs_ where the file is expected; `to` is the name as sent, with a
        // backslash as separator.
        std::string landed;
    } cases[] = {
        {"empty.bin", "empty.bin", "", "empty.bin"},
        {"big.bin", "big.bin", randomBytes(200003, 1), "big.bin"},  // several receive blocks
        {"small.txt", "sub\\small.txt", "hello", "sub/small.txt"},
    };
    // Taken before Listen, so the last check compares with this count and not with zero.
    const uint32_t before = listenerCount();
    cpStandInRun(u"pisc\\Listen", {{u"Service", service}});
    auto h = reinterpret_cast<void*>(
        cpStandInRun(u"pisc\\Connect", {{u"Address", std::u16string(u"127.0.0.1")}, {u"Service", service}}));
    ASSERT_NE(h, nullptr);
    for (const Case& c : cases) {
        std::string path = source(c.from, c.content);
        cpStandInRun(u"pisc\\FileTransmit", {{u"Connection", h},
                                             {u"SrcFileName", kr::fromOs(path)},
                                             {u"DestFileName", kr::u16(c.to)}});
    }
    cpStandInRun(u"pisc\\Close", {{u"Connection", h}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        std::string landed = dirOs_ + "/" + c.landed;
        // The exists test matters for empty.bin: readFile gives an empty string for a missing file
        // too, which would pass at once. Comparing the content keeps the poll going while a file
        // is only partly written.
        EXPECT_TRUE(eventually([&] { return stdfs::exists(landed) && readFile(landed) == c.content; }));
    }
    // The receiving thread ends with the connection and closes its handle.
    EXPECT_TRUE(eventually([] { return connectionCount() == 0; }));
    cpStandInRun(u"pisc\\ListenStop", {{u"Service", service}});
    EXPECT_EQ(listenerCount(), before);
}

TEST_F(PiscFiles, SendAndReceiveCommandsUseTheConnection) {
    RawServer server;
    auto h = reinterpret_cast<void*>(cpStandInRun(
        u"pisc\\Connect", {{u"Address", std::u16string(u"127.0.0.1")}, {u"Service", server.service()}}));
    Fd peer = server.accept();
    // Only a size is passed, and the peer must then read that many zero bytes.
    cpStandInRun(u"pisc\\Send", {{u"Connection", h}, {u"DataSize", uint64_t{10}}});
    EXPECT_EQ(rawRead(peer.fd, 10), std::string(10, '\0'));

    rawSend(peer.fd, "xyz", 3);
    uintptr_t got = 0;
    // Without waiting, a call may come before the three bytes have arrived and return 0, so it is
    // repeated. DataSize is an upper limit: 10 are asked for and 3 returned.
    EXPECT_TRUE(eventually([&] {
        got = cpStandInRun(u"pisc\\Receive",
                           {{u"Connection", h}, {u"DataSize", uint64_t{10}}, {u"WaitForData", uint64_t{FALSE}}});
        return got != 0;
    }));
    EXPECT_EQ(got, 3u);

    // Only handles of live connections are taken.
    int stranger = 0;
    Thrown t = thrownBy([&] { cpStandInRun(u"pisc\\Send", {{u"Connection", &stranger}, {u"DataSize", uint64_t{1}}}); });
    EXPECT_EQ(t.code, piscErrorLost);
    cpStandInRun(u"pisc\\Close", {{u"Connection", h}});
    EXPECT_EQ(connectionCount(), 0u);
    // h still holds the old address; a closed handle must be refused just like the stranger above.
    t = thrownBy([&] { cpStandInRun(u"pisc\\Close", {{u"Connection", h}}); });
    EXPECT_EQ(t.code, piscErrorLost);
}

TEST_F(PiscFiles, ReceivedHeadersAreCheckedAndNamesStayBeneathTheFolder) {
    const std::string outside = stdfs::path(dirOs_).parent_path().string();
    // Through this link a name can leave the receive folder without any dot-dot or leading slash.
    stdfs::create_directory_symlink(outside, dirOs_ + "/link");
    // Fills all 260 units, which leaves no room for a terminating zero.
    const std::u16string unterminated(piscFileNameUnits, u'a');
    const std::u16string absolute = kr::fromOs(outside + "/pisc-absolute.bin");
    struct Case {
        const char* what;
        std::string bytes;
        // 0 stands for a file received without error. ntError is compared only when it is not 0.
        uint32_t code;
        int32_t ntError;
    } cases[] = {
        {"valid", header(piscFileHeaderTag, u"ok.bin", 5) + "hello" + trailer(), 0, 0},
        {"wrong tag", header(0x12345678, u"tag.bin", 5) + "hello" + trailer(), piscErrorFileTag, 0},
        {"name without end", header(piscFileHeaderTag, unterminated, 5) + "hello" + trailer(), piscErrorFileTag, 0},
        {"negative size", header(piscFileHeaderTag, u"neg.bin", -1) + trailer(), piscErrorFileTag, 0},
        {"wrong trailer", header(piscFileHeaderTag, u"trail.bin", 5) + "hello" + trailer(0x11111111),
         piscErrorFileTag, 0},
        {"climbs out", header(piscFileHeaderTag, u"..\\pisc-escape.bin", 1) + "x" + trailer(), pifErrorOpen, EXDEV},
        {"dot-dot inside", header(piscFileHeaderTag, u"sub\\..\\dd.bin", 1) + "x" + trailer(), pifErrorOpen,
         EXDEV},
        {"absolute", header(piscFileHeaderTag, absolute, 1) + "x" + trailer(), pifErrorOpen, EXDEV},
        {"volume", header(piscFileHeaderTag, u"C:\\pisc-volume.bin", 1) + "x" + trailer(), pifErrorOpen, EXDEV},
        {"link out", header(piscFileHeaderTag, u"link\\pisc-link.bin", 1) + "x" + trailer(), pifErrorOpen, EXDEV},
    };
    const std::u16string service = number(freePort());
    piscListen(service.c_str(), receiveOnceRoutine);
    int count = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fd client = rawConnect(static_cast<uint16_t>(std::stoi(kr::toOs(service))));
        ASSERT_GE(client.fd, 0);
        rawSend(client.fd, c.bytes.data(), c.bytes.size());
        ::shutdown(client.fd, SHUT_WR);
        // The count runs over all cases, so each wait covers the connection just made and back()
        // below is its result.
        ASSERT_TRUE(seen.waitEnded(++count));
        std::lock_guard l(seen.m);
        EXPECT_EQ(seen.codes.back(), c.code) << std::hex << seen.codes.back();
        if (c.ntError) {
            EXPECT_EQ(seen.ntErrors.back(), c.ntError);
        }
    }
    EXPECT_EQ(seen.names[0], u"ok.bin");
    EXPECT_EQ(seen.sizes[0], 5);
    EXPECT_EQ(readFile(dirOs_ + "/ok.bin"), "hello");
    // An error code alone would not show that nothing was created before the refusal.
    for (const char* escaped : {"pisc-escape.bin", "pisc-absolute.bin", "pisc-link.bin"})
        EXPECT_FALSE(stdfs::exists(outside + "/" + escaped)) << escaped;
    // This name would resolve to a place inside the folder, yet its dot-dot is refused all the
    // same.
    EXPECT_FALSE(stdfs::exists(dirOs_ + "/dd.bin"));
    EXPECT_FALSE(stdfs::exists("/pisc-volume.bin"));
}

TEST_F(PiscFiles, TransmitRefusesWhatThePushFormatCannotCarry) {
    RawServer server;
    __piscHandle h = piscConnect(u"127.0.0.1", server.service().c_str());
    Fd peer = server.accept();
    const std::u16string src = kr::fromOs(source("a.bin", "abc"));
    const std::u16string missing = kr::fromOs(srcOs_ + "/missing.bin");
    const std::u16string folder = kr::fromOs(srcOs_);
    // One unit too many: with its terminating zero, a name can have at most 259.
    const std::u16string tooLong(piscFileNameUnits, u'n');
    struct Case {
        std::u16string source, destination;
        int32_t ntError;
        // A bad destination is reported as it was given, a bad source by its canonical path.
        std::u16string fileName;
    } cases[] = {
        {src, tooLong, ENAMETOOLONG, tooLong},
        {src, u"", EINVAL, u""},
        {missing, u"x.bin", ENOENT, kr::fs::canonical(missing)},
        {folder, u"x.bin", EINVAL, kr::fs::canonical(folder)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kr::toOs(c.source + u" -> " + c.destination));
        Thrown t = thrownBy([&] { piscFileTransmit(h, c.source.c_str(), c.destination.c_str()); });
        EXPECT_EQ(t.code, pifErrorOpen);
        EXPECT_EQ(t.ntError, c.ntError);
        EXPECT_EQ(t.fileName, c.fileName);
    }
    // Nothing went out for any of them.
    char byte;
    // -1 means that no byte is waiting and the connection is still open; a closed one would give
    // 0.
    EXPECT_EQ(::recv(peer.fd, &byte, 1, MSG_DONTWAIT), -1);
    piscClose(h);
}

}  // namespace

// The file-transfer channel between two test hosts: a server program in
// each (a child process in the host's network namespace, with its own root
// and FFXPort at its default) holds one end of an engine partnership made
// by hand, with the journal manager, tasks and store of the channel's
// tests behind its hooks. The test drives them line by line: kra sends
// journals as the journal manager hands them over, krb reports each end.
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "base/krle.h"
#include "base/pi/pici.h"
#include "base/pi/pilib.h"
#include "platform/root/krroot.h"
#include "service/cs/csffx_test_env.h"
#include "tests/support/child.h"
#include "tests/support/scratch.h"
#include "tests/support/testhost.h"

namespace {

using krtest::say;

constexpr uint32_t kSend = 0x40000;  // the journal manager's send size

// One line of the test's input; "" at its end or after a minute.
std::string lineRead(int in) {
    std::string line;
    char c = 0;
    while (true) {
        pollfd p{in, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0 || ::read(in, &c, 1) != 1) return "";
        if (c == '\n') return line;
        line += c;
    }
}

std::string content(size_t size, uint32_t number) {
    std::string c(size, '\0');
    for (size_t i = 0; i < size; ++i) c[i] = static_cast<char>((i * 131 + number) >> 3);
    return c;
}

std::string hex(const KRcsServerCommID& id) {
    const auto* b = reinterpret_cast<const uint8_t*>(&id);
    std::string out;
    char two[3];
    for (size_t i = 0; i < sizeof id; ++i) std::snprintf(two, sizeof two, "%02x", b[i]), out += two;
    return out;
}

KRcsServerCommID unhex(const std::string& text) {
    KRcsServerCommID id{};
    auto* b = reinterpret_cast<uint8_t*>(&id);
    for (size_t i = 0; i < sizeof id && 2 * i + 2 <= text.size(); ++i)
        b[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    return id;
}

// The server program of one host. The opening end (kra) makes the
// partnership and says its id; the accepting end reads it. Then, per line:
//   go                 start the transmit thread  -> "connected" | "failed"
//   journal N SIZE     write journal N, queue begin, sends, end -> "queued N PATH"
//   wait N             -> "ended N COUNT RECEIVED PATH" once N has ended
//   quit               everything down            -> "bye"
void server(FILE* out, int in, const std::string& netns, const std::string& root, const std::string& partnerAddress,
            bool opening) {
    const int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return say(out, "no host");
    ::close(ns);
    setenv("KR_ROOT", root.c_str(), 1);
    kr::rootSet(root);
    std::filesystem::create_directories(root + "/out");
    piciServerWantedSet(FALSE);
    if (!LIBBaseInit()) return say(out, "no base library");
    csInit1();
    ffxtest::journalsInstall(root + "/jroot");
    ffxtest::storeInstall();
    const std::u16string port = __csGlobal.settings.FFXPort;
    piscListen(port.c_str(), __csFileReceiveThread);
    ffxtest::Partner p;
    if (opening) {
        p = ffxtest::partnerMake(u"krb", partnerAddress.c_str(), TRUE, 4);
        say(out, "id " + hex(p.sc->id));
    } else {
        const KRcsServerCommID id = unhex(lineRead(in));
        p = ffxtest::partnerMake(u"kra", partnerAddress.c_str(), FALSE, 4, &id);
        say(out, "ready");
    }
    for (std::string line = lineRead(in); !line.empty() && line != "quit"; line = lineRead(in)) {
        std::istringstream words(line);
        std::string verb;
        uint32_t number = 0;
        uint64_t size = 0;
        words >> verb >> number >> size;
        const __jmJournalID id{ffxtest::task(60), number};
        if (verb == "go") {
            say(out, ffxtest::transmitStart(p) ? "connected" : "failed");
        } else if (verb == "journal") {
            const std::string source = root + "/out/Journal" + std::to_string(number);
            krtest::writeFile(source, content(size, number));
            const std::u16string destination = jmInboundFileName(u"D:\\target\\", id);
            csFilePartialTransmitBegin(p.session, kr::fs::fromOs(source).c_str(), destination.c_str(), &id);
            for (uint64_t offset = 0; offset < size; offset += kSend)
                csFilePartialTransmitSend(p.session, &id, nullptr, 0, static_cast<uint32_t>(offset),
                                          static_cast<uint32_t>(std::min<uint64_t>(kSend, size - offset)));
            csFilePartialTransmitEnd(p.session, &id, nullptr, 0);
            say(out, "queued " + std::to_string(number) + " " + source);
        } else if (verb == "wait") {
            ffxtest::Journals& j = ffxtest::journals();
            j.waitEnded(number, 30000);
            // A second end would follow the first at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            uint64_t received = 0;
            {
                std::lock_guard<std::mutex> g(j.m);
                received = j.received[number];
            }
            say(out, "ended " + std::to_string(number) + " " + std::to_string(j.count(j.ended, number)) + " " +
                         std::to_string(received) + " " + j.inboundPath(id));
        }
    }
    ffxtest::partnerEnd(p);
    piscListenStop(port.c_str());
    csDeInit1();
    LIBBaseDeinit();
    say(out, "bye");
}

class FfxHost : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = hosts_.up({"kra", "krb"}, false);
        if (!why.empty()) GTEST_SKIP() << why;
        const std::string addrA = hosts_.address("kra"), addrB = hosts_.address("krb");
        const std::string nsA = "/proc/" + hosts_.holder("kra") + "/ns/net";
        const std::string nsB = "/proc/" + hosts_.holder("krb") + "/ns/net";
        rootA_ = krtest::freshDir("ffx-kra");
        rootB_ = krtest::freshDir("ffx-krb");
        a_ = std::make_unique<krtest::Child>([&](FILE* out, int in) { server(out, in, nsA, rootA_, addrB, true); });
        b_ = std::make_unique<krtest::Child>([&](FILE* out, int in) { server(out, in, nsB, rootB_, addrA, false); });
        const std::string id = a_->line(10000);
        ASSERT_EQ(id.rfind("id ", 0), 0u) << id;
        id_ = id.substr(3);
        tell(*b_, id_);
        ASSERT_EQ(b_->line(10000), "ready");
        tell(*a_, "go");
        tell(*b_, "go");
        ASSERT_EQ(a_->line(15000), "connected");
        ASSERT_EQ(b_->line(15000), "connected");
    }
    void TearDown() override {
        for (krtest::Child* c : {a_.get(), b_.get()}) {
            if (!c) continue;
            tell(*c, "quit");
            EXPECT_EQ(c->line(10000), "bye");
            c->wait();
        }
        std::error_code ignored;
        std::filesystem::remove_all(rootA_, ignored);
        std::filesystem::remove_all(rootB_, ignored);
    }
    static void tell(krtest::Child& c, const std::string& line) {
        for (char ch : line + "\n") c.send(ch);
    }

    // Sends journal N of `size` bytes from kra and checks that krb ends it
    // once with every byte.
    void journalArrives(uint32_t number, uint64_t size) {
        tell(*a_, "journal " + std::to_string(number) + " " + std::to_string(size));
        const std::string queued = a_->line(30000);
        const std::string prefix = "queued " + std::to_string(number) + " ";
        ASSERT_EQ(queued.rfind(prefix, 0), 0u) << queued;
        const std::string source = queued.substr(prefix.size());

        tell(*b_, "wait " + std::to_string(number));
        std::istringstream ended(b_->line(40000));
        std::string word, inbound;
        uint32_t which = 0;
        int count = 0;
        uint64_t received = 0;
        ended >> word >> which >> count >> received >> inbound;
        ASSERT_EQ(word, "ended") << size;
        ASSERT_EQ(count, 1) << size;
        EXPECT_EQ(received, size);
        EXPECT_TRUE(krtest::readFile(inbound) == krtest::readFile(source)) << size;
        EXPECT_EQ(std::filesystem::file_size(inbound), size);
    }

    krtest::TestHosts hosts_;
    std::string id_;  // the partnership's id, as the servers said it
    std::string rootA_, rootB_;
    std::unique_ptr<krtest::Child> a_, b_;
};

TEST_F(FfxHost, JournalsArriveByteForByteAndEndOnce) {
    const uint64_t sizes[] = {0, 1, 65536, 65537, 10 * 1024 * 1024 + 17};
    uint32_t number = 200;
    for (uint64_t size : sizes) journalArrives(++number, size);
}

// A second connection from kra's address that names the partnership (as
// only the partner, or someone who knows its id, can) and then breaks the
// protocol with a name that never ends: it ends by itself, krb lives on,
// and the partnership's own channel still carries journals.
TEST_F(FfxHost, ASecondConnectionThatBreaksTheProtocolEndsAlone) {
    const std::string addrB = hosts_.address("krb");
    const KRcsServerCommID id = unhex(id_);
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(hosts_.inHost("kra", [&] {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(20481);
            to.sin_addr.s_addr = inet_addr(addrB.c_str());
            ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
            std::vector<uint8_t> bytes = csFFXControlPacket(id, TRUE);
            // A journal begin of task type 1 whose source name runs to the
            // end of the body without a terminator.
            std::vector<uint8_t> begin(csFFXHeaderSize + csFFXCommonBodyFixed + 64, 'x');
            kr::le::put32(begin.data(), csFFXSignature);
            kr::le::put32(begin.data() + 4, __csPacketTypePartialFileBegin);
            kr::le::put32(begin.data() + 8, static_cast<uint32_t>(begin.size() - csFFXHeaderSize));
            kr::le::put32(begin.data() + 12, 0);
            kr::le::put32(begin.data() + csFFXHeaderSize, KRtmTaskTypeRS);
            bytes.insert(bytes.end(), begin.begin(), begin.end());
            (void)::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            // Until krb ends the connection (bounded).
            char sink[256];
            pollfd p{s, POLLIN, 0};
            for (int i = 0; i < 100 && ::poll(&p, 1, 100) >= 0; ++i)
                if ((p.revents & (POLLIN | POLLHUP)) && ::recv(s, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
            ::close(s);
        }));
    }
    journalArrives(301, 65537);
}

}  // namespace

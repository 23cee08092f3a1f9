// The SMTP client against a real mail sink (aiosmtpd on loopback) and
// against a scripted listener for the replies a sink does not give:
// multi-line and split replies, a refused recipient, silence.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/pi/pisc.h"
#include "platform/eventlog/kreventlog.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "service/ds/dm/dsdm.h"
#include "service/ds/dm/dsdm_host.h"
#include "service/ec/am/ecam.h"
#include "service/ec/sm/ecsm.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/ws/wsconfig.h"
#include "tests/support/krbase_env.h"
#include "tests/support/mailsink.h"

using krtest::listenLoopback;
using krtest::MailSink;
using krtest::thrownBy;

namespace {

// One conversation on loopback: each reply is sent after the client's
// next line (the first at once); a reply's parts go in separate sends;
// a reply without parts is silence. The lines received are kept.
class ScriptedServer {
public:
    using Reply = std::vector<std::string>;
    // The listener is open and port_ is set before the thread starts, so address() can be used as
    // soon as the constructor returns.
    explicit ScriptedServer(std::vector<Reply> script) : script_(std::move(script)) {
        listener_ = listenLoopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedServer() {
        // run() looks at this flag between waits of 100 ms, so the join is short even if no client
        // ever came. The listener is closed only after the join because the thread may still be
        // polling it.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(listener_);
    }
    std::u16string address() const { return kr::fromOs("127.0.0.1:" + std::to_string(port_)); }
    int connections() const { return connections_; }
    // Once the client has closed the conversation.
    std::vector<std::string> lines() {
        // The join is what makes lines_ readable without a lock. It blocks until run() ends, so a
        // call while the client still holds the connection waits for the time limits in run().
        if (thread_.joinable()) thread_.join();
        return lines_;
    }

private:
    // Waits up to 100 ms for `fd` to be readable.
    static bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        // A closed connection counts as readable too; the recv that follows then returns 0 and
        // tells the caller.
        return poll(&p, 1, 100) > 0;
    }
    void run() {
        int c = -1;
        // 150 waits of 100 ms give a client 15 s to connect.
        for (int i = 0; i < 150 && !stop_ && c < 0; ++i)
            if (readable(listener_)) c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++connections_;
        std::string pending;
        // Step 0 sends the greeting unasked. Every later step first takes one entry into lines_,
        // so when step n sends its reply, lines_ holds at least n entries.
        for (size_t step = 0; step < script_.size() && !stop_; ++step) {
            // The client's next line (after DATA, its whole message up to
            // the line "."), waited for at most 15 s.
            const bool message = !lines_.empty() && lines_.back() == "DATA";
            // A command leaves this loop after one line. In a message the loop goes round for each
            // header and body line, drops it, and keeps only the final ".", so a whole mail adds a
            // single entry.
            while (step > 0) {
                size_t nl;
                // `pending` is searched before anything is received, since one recv can bring
                // several lines, as with a mail's text, and the rest must serve the next round.
                for (int i = 0; i < 150 && (nl = pending.find("\r\n")) == std::string::npos; ++i) {
                    if (stop_) break;
                    if (!readable(c)) continue;
                    char chunk[512];
                    const ssize_t n = recv(c, chunk, sizeof chunk, 0);
                    if (n <= 0) break;
                    pending.append(chunk, static_cast<size_t>(n));
                }
                // Still no full line: the client closed, kept silent or the server is stopping.
                // Nothing is stored, which the check after the loop notices.
                if ((nl = pending.find("\r\n")) == std::string::npos) break;
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 2);
                if (!message) {
                    lines_.push_back(line);
                    break;
                }
                if (line == ".") {
                    lines_.push_back(line);
                    break;
                }
            }
            // Fewer entries than steps means the awaited line never came, so the rest of the
            // script is dropped instead of being sent out of turn.
            if (step > 0 && lines_.size() < step) break;
            // A reply without parts sends nothing here and the script moves on to wait for the
            // next line.
            for (const std::string& part : script_[step]) {
                send(c, part.data(), part.size(), MSG_NOSIGNAL);
                // The pause makes it likely that the client receives the parts separately; sent
                // back to back they could arrive as one piece and the split would go untested.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        // Silent until the client closes (at most 15 s).
        for (int i = 0; i < 150 && !stop_; ++i) {
            // The connection is held open so that the client meets silence and not a close. What
            // arrives now is read only to notice the end and does not go into lines_.
            if (!readable(c)) continue;
            char chunk[512];
            const ssize_t n = recv(c, chunk, sizeof chunk, 0);
            if (n <= 0) break;
        }
        close(c);
    }

    std::vector<Reply> script_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // Atomic because a test may read it while the thread is still running.
    std::atomic<int> connections_{0};
    // Written by the thread alone and read by others only after the join in lines().
    std::vector<std::string> lines_;
    std::thread thread_;
};

std::vector<std::string> headerLines(const std::string& message, const std::string& name) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < message.size()) {
        size_t end = message.find('\n', start);
        if (end == std::string::npos) end = message.size();
        std::string line = message.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Without this stop a body line such as "To: x" would be counted as a header.
        if (line.empty()) break;  // the end of the header
        if (line.rfind(name, 0) == 0) out.push_back(line.substr(name.size()));
        start = end + 1;
    }
    return out;
}

class MailTest : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        // The dataset folders must exist and be registered before dsdmInitialize runs; they lie
        // under root(), so the base class is set up first.
        kr::reg::Hive hive(kr::reg::Root::LocalMachine);
        for (const char* v : {"ProtectedDatasetDirectory", "UnprotectedDatasetDirectory", "JournalRoot"}) {
            const std::string folder = root() + "/" + v;
            std::filesystem::create_directories(folder);
            ASSERT_EQ(hive.setValue(dsdmDefaultRootKey, kr::fromOs(v), kr::reg::Value::sz(kr::fromOs(folder)), true),
                      kr::reg::Status::Ok);
        }
        dsdmInitialize();
        wsConfigInitialize();
    }
    void TearDown() override {
        // Taken down in the reverse order of SetUp.
        wsConfigDeinitialize();
        dsdmDeinitialize();
        KrBaseTest::TearDown();
    }
    // Returns the code that ecamMailSend threw, 0 if it threw none. The vector comes by value
    // because the null that ends the recipient list is added to it here.
    static uint32_t mail(std::vector<const char16_t*> to, const char16_t* text = u"text\n") {
        to.push_back(nullptr);
        return thrownBy([&] { ecamMailSend(to.data(), u"Quillbank Alert From 'kra'", text); });
    }
};

TEST_F(MailTest, SettingsAreReadBackAndAnEmptyOneRemoved) {
    ecamSmtpConfigSet(u"ops@example.org", u"mail.example.org:2525");
    // ecamSmtpConfigGet takes no sizes, so both buffers must have room for ecamSmtpTextChars
    // characters.
    char16_t sender[ecamSmtpTextChars], service[ecamSmtpTextChars];
    ecamSmtpConfigGet(sender, service);
    EXPECT_EQ(std::u16string(sender), u"ops@example.org");
    EXPECT_EQ(std::u16string(service), u"mail.example.org:2525");
    ecamSmtpConfigSet(u"", u"");
    ecamSmtpConfigGet(sender, service);
    EXPECT_EQ(std::u16string(sender), u"");
    EXPECT_EQ(std::u16string(service), u"");
}

TEST_F(MailTest, DeliveredToTheSinkWithOneToLineAValidDateAndADotLine) {
    MailSink sink(root() + "/maildir");
    ASSERT_TRUE(sink.ready());
    ecamSmtpConfigSet(u"kr@example.org", sink.address().c_str());
    // The text covers the periods and the missing last line break: "." travels as ".." and "..two"
    // as "...two", and the sink takes the extra period off again. "last" gets the line end it
    // lacks, so the body read back ends in a line break.
    ASSERT_EQ(mail({u"a@example.org", u"b@example.org", u"c@example.org"}, u"first\n.\n..two\nlast"), 0u);
    const std::vector<std::string> got = sink.messages();
    // Three recipients still make one message, as they share one conversation.
    ASSERT_EQ(got.size(), 1u);
    const std::string& m = got[0];
    EXPECT_EQ(headerLines(m, "To: "), std::vector<std::string>{"a@example.org; b@example.org; c@example.org"});
    EXPECT_EQ(headerLines(m, "From: "), std::vector<std::string>{"kr@example.org"});
    EXPECT_EQ(headerLines(m, "Subject: "), std::vector<std::string>{"Quillbank Alert From 'kra'"});
    const std::vector<std::string> date = headerLines(m, "Date: ");
    ASSERT_EQ(date.size(), 1u);
    std::tm tm{};
    const char* end = strptime(date[0].c_str(), "%a, %d %b %Y %H:%M:%S %z", &tm);
    // A null `end` is a failed parse; a character left over means the date has more than the
    // format allows.
    EXPECT_TRUE(end && *end == 0) << date[0];
    const size_t body = m.find("\n\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(m.substr(body + 2), "first\n.\n..two\nlast\n");
}

TEST_F(MailTest, RepliesThatComeInPartsOrOverSeveralLines) {
    // Each reply tests one rule of replyWait. The "250-" lines must be passed over up to "250
    // HELP", "25" must be held until the rest of its line comes, and "not a reply" must not count
    // as an answer. A client that took a reply too early would read the remainder as the answer to
    // its next command.
    ScriptedServer server({{"220 ready\r\n"},
                           {"250-kra greets you\r\n250-SIZE 1000\r\n250 HELP\r\n"},
                           {"25", "0 sender ok\r\n"},
                           {"not a reply\r\n", "250 ok\r\n"},
                           {"354 go\r\n"},
                           {"250 queued\r\n"},
                           {"221 bye\r\n"}});
    ecamSmtpConfigSet(u"kr@example.org", server.address().c_str());
    EXPECT_EQ(mail({u"a@example.org"}), 0u);
    const std::vector<std::string> lines = server.lines();
    // HELO, MAIL, RCPT, DATA, the "." that stands for the whole message, and QUIT.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].rfind("HELO ", 0), 0u);
    EXPECT_EQ(lines[1], "MAIL FROM: <kr@example.org>");
    EXPECT_EQ(lines[2], "RCPT TO: <a@example.org>");
    EXPECT_EQ(lines[3], "DATA");
    EXPECT_EQ(lines[4], ".");
    EXPECT_EQ(lines[5], "QUIT");
}

TEST_F(MailTest, RefusedRecipientAndSilenceFail) {
    {
        ScriptedServer server({{"220 ready\r\n"}, {"250 hi\r\n"}, {"250 ok\r\n"}, {"550 no such user\r\n"}});
        ecamSmtpConfigSet(u"kr@example.org", server.address().c_str());
        krtest::ScreenCapture screen;
        EXPECT_EQ(mail({u"nobody@example.org", u"b@example.org"}), ecamErrorSmtpReply);
        // In this text "Reply" is the code the client expected and "Error" the one it received.
        EXPECT_NE(screen.text().find("SMTP protocol error received Reply = 250, Error = 550."), std::string::npos);
        // The connection was closed after the refusal: nothing more came.
        EXPECT_EQ(server.lines().size(), 3u);
    }
    {
        // The greeting is given, then HELO gets no answer. The client gives up after its 21
        // receives, so this part takes several seconds.
        ScriptedServer server({{"220 ready\r\n"}, {}});
        ecamSmtpConfigSet(u"kr@example.org", server.address().c_str());
        EXPECT_EQ(mail({u"a@example.org"}), ecamErrorSmtpNoReply);
    }
}

TEST_F(MailTest, MissingSettingsAndUnsafeAddressesAreRefusedBeforeConnecting) {
    // One listener serves all the cases, so a single connection from any of them would show in the
    // count at the end.
    ScriptedServer server({{"220 ready\r\n"}});
    struct Case {
        const char16_t* sender;
        const char16_t* service;
        std::vector<const char16_t*> to;
        uint32_t code;
    };
    // Kept in a variable because the cases hold pointers into it.
    const std::u16string address = server.address();
    // Each case spoils one thing and leaves the rest valid, so the code shows which check refused
    // it. The fifth has a good first recipient and a bad second: the whole mail is refused, not
    // just that address.
    const Case cases[] = {
        {u"kr@example.org", u"", {u"a@example.org"}, ecamErrorNoSmtpService},
        {u"", address.c_str(), {u"a@example.org"}, ecamErrorNoSmtpSender},
        {u"kr@example.org>\r\nRCPT TO: <x@evil", address.c_str(), {u"a@example.org"}, ecamErrorNoSmtpSender},
        {u"kr@example.org", address.c_str(), {}, ecamErrorNoRecipients},
        {u"kr@example.org", address.c_str(), {u"a@example.org", u"b@example.org\r\nDATA"}, ecamErrorNoRecipients},
        {u"kr@example.org", address.c_str(), {u"<a@example.org>"}, ecamErrorNoRecipients},
    };
    for (const Case& c : cases) {
        ecamSmtpConfigSet(c.sender, c.service);
        krtest::ScreenCapture screen;
        EXPECT_EQ(mail(c.to), c.code) << kr::toOs(c.sender);
        if (c.code == ecamErrorNoSmtpService) {
            EXPECT_NE(screen.text().find("Not sending mail.  The SmtpService name is NULL."), std::string::npos);
        }
    }
    EXPECT_EQ(server.connections(), 0);
}

}  // namespace

// An alert routed to mail reaches the sink; a mail that cannot go is
// written to the event log and recorded as the server's status.
TEST_F(MailTest, AnAlertIsMailedAndAFailedMailIsLoggedAndRecorded) {
    MailSink sink(root() + "/maildir");
    ASSERT_TRUE(sink.ready());
    // The status service is started before alert management and stopped after it.
    ecsmInitialize();
    ecamInitialize();
    ecamSmtpConfigSet(u"kr@example.org", sink.address().c_str());
    // The literal's own closing zero follows the written one, and the two together end the list.
    const char16_t list[] = u"a@example.org\0b@example.org\0";
    constexpr uint32_t kTestAlert = 0x90A4840D;
    // The zeros are the sizes, which ecamAlertConfigSet ignores. Only the low 14 bits of the alert
    // count, so the routing is stored under "Alert\1037".
    ecamAlertConfigSet(kTestAlert, 8, 0, list, 0, nullptr);
    // Attached before the status is set, so that the alert text can end in ": mailed".
    gseaAttachText(KRgseaStatusTest, u"mailed");
    ecsmStatusSet(nullptr, 0x9024210B, TRUE);
    const std::vector<std::string> got = sink.messages();
    ASSERT_EQ(got.size(), 1u);
    char16_t host[piscHostNameSize] = {};
    piscHostNameGet(host, piscHostNameSize);
    EXPECT_EQ(headerLines(got[0], "To: "), std::vector<std::string>{"a@example.org; b@example.org"});
    EXPECT_EQ(headerLines(got[0], "Subject: "), std::vector<std::string>{"Quillbank Alert From '" + kr::toOs(host) + "'"});
    // The leading quote closes the host name that alertMail puts in its first line, and "See "
    // opens the help line. The number after it is 1037 - 823 = 214; the test checks only the words
    // on either side.
    EXPECT_NE(got[0].find("'\n\nA test alert : A test status was set: mailed\n\n\nSee "), std::string::npos) << got[0];
    EXPECT_NE(got[0].find(" for alert help.\n"), std::string::npos) << got[0];

    // Without a service name ecamMailSend throws before it connects, which makes the second
    // alert's mail fail.
    ecamSmtpConfigSet(u"kr@example.org", u"");
    ecsmStatusSet(nullptr, 0x9024210B, TRUE);
    // The sink still holds the first mail and has received no other.
    EXPECT_EQ(sink.messages().size(), 1u);
    std::ifstream in(kr::evl::logFilePath());
    const std::string events((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(events.find("0xC000040C\tAn alert could not be mailed : "), std::string::npos) << events;
    // One record, from the second alert alone: the mail that was delivered left none.
    EXPECT_EQ(ecsmtest::storedCount(nullptr, ecamAlertMailFailed), 1u);
    ecamDeinitialize();
    ecsmDeinitialize();
}

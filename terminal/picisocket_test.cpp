// Screen records through a live connection: a scripted peer speaks the
// service's side on the terminal's listener.
#include "terminal/picisocket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QHostAddress>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPushButton>

#include "terminal/mainframe.h"
#include "terminal/piciwnd.h"
#include "terminal/pwdoc.h"
#include "terminal/termids.h"
#include "tests/support/srvterm_app.h"

namespace {

using krtest::record;
using krtest::screenCreate;
using krtest::ScriptedPeer;
using krtest::stringPut;
using krtest::waitFor;

// Fixture for tests that play the service: a peer connects to the terminal's listener, sends raw
// records and looks at the windows, messages, files and answering bytes that result.
class PiciSocketTest : public krtest::TerminalTest {
protected:
    // Starts the terminal and connects a peer to its listener.
    std::unique_ptr<ScriptedPeer> connectPeer() {
        // start() must have run before, since the listener's port is read here.
        auto peer = std::make_unique<ScriptedPeer>(app_->listener()->serverPort());
        const std::size_t before = app_->connections().size();
        EXPECT_TRUE(peer->connected());
        // Waits for the terminal's side as well, so that connections() already holds the new entry
        // when the test goes on.
        EXPECT_TRUE(waitFor([&] { return app_->connections().size() == before + 1; }));
        return peer;
    }
    QStringList titles() const {
        QStringList t;
        for (QMdiSubWindow* w : app_->mainFrame()->mdiArea()->subWindowList()) t << w->windowTitle();
        return t;
    }
    // Null when no window has the title, so wait conditions test the result before they read a
    // row.
    CPWFrame* frame(const QString& title) const {
        for (QMdiSubWindow* w : app_->mainFrame()->mdiArea()->subWindowList())
            if (w->windowTitle() == title) return qobject_cast<CPWFrame*>(w);
        return nullptr;
    }
    // The records of kind `tag` for `screen` that the terminal sent.
    static int sent(const QByteArray& bytes, uint8_t tag, uint8_t screen) {
        int n = 0;
        // Walks record by record: a 4-byte header with the tag at 0, the payload length at 1 and
        // the screen at 2, then the payload. A length of 252 moves on by 256 bytes; a header cut
        // off at the end is not read.
        for (qsizetype i = 0; i + 4 <= bytes.size(); i += 4 + static_cast<uint8_t>(bytes[i + 1]))
            n += static_cast<uint8_t>(bytes[i]) == tag && static_cast<uint8_t>(bytes[i + 2]) == screen;
        return n;
    }
    // Rows come padded with blanks, hence the trim.
    static QString row(CPWFrame* f, int r) {
        return QString::fromStdU16String(std::u16string(f->view()->control()->model().ScreenRow(r))).trimmed();
    }
};

TEST_F(PiciSocketTest, TheListenerTakesLoopbackPeersWithUniqueNames) {
    ASSERT_TRUE(start());
    EXPECT_EQ(app_->listener()->serverAddress(), QHostAddress(QHostAddress::LocalHost));
    auto first = connectPeer();
    auto second = connectPeer();
    ASSERT_EQ(app_->connections().size(), 2u);
    EXPECT_EQ(app_->connections()[0]->GetDisplayName(), QStringLiteral("127.0.0.1"));
    // Windows find their connection by name: the second gets its own.
    EXPECT_EQ(app_->connections()[1]->GetDisplayName(), QStringLiteral("127.0.0.1-2"));

    // A new screen opens a window by itself and attaches.
    first->send(screenCreate(5, QStringLiteral("Fake"), true));
    ASSERT_TRUE(waitFor([&] { return titles().contains(QStringLiteral("127.0.0.1/Fake")); }));
    // Four bytes are one record header, enough for sent() to count the attach.
    ASSERT_TRUE(first->receivedAtLeast(4));
    EXPECT_EQ(sent(first->received(), 0x80, 5), 1);
    // The streamed text is evaluated only when the check fails, so front() does not run on an
    // empty list.
    EXPECT_TRUE(seam_.messages.empty()) << seam_.messages.front().toStdString();
}

TEST_F(PiciSocketTest, RecordsReachTheirScreens) {
    seam_.saveFile = QString::fromStdString(dir_ + "/trace.txt");
    ASSERT_TRUE(start());
    auto peer = connectPeer();
    ASSERT_TRUE(app_->RunCommand(term::ID_TRACE_START));
    EXPECT_FALSE(app_->IsCommandEnabled(term::ID_TRACE_START)) << "one trace at a time";
    CPiciSocket* c = app_->connections().front();

    // One batch mixes good records with ones to be passed over: screen 5 announced twice, text for
    // screens 9 and 0 that do not exist, and a tag 12 that the trace calls unknown.
    peer->send(screenCreate(5, QStringLiteral("Fake"), true) + screenCreate(5, QStringLiteral("Again"), true) +
               screenCreate(6, QStringLiteral("Quiet"), false) + stringPut(5, 0x30, QStringLiteral("hello\r\n")) +
               stringPut(9, 7, QStringLiteral("nobody")) + record(12, 5, QByteArray(3, 'x')) +
               stringPut(5, 0x30, QStringLiteral("after")) + stringPut(0, 7, QStringLiteral("a\r\nb\\")));
    // "after" follows the duplicate, the stray text and the unknown tag, so seeing it in row 1
    // proves that none of them stopped the parsing.
    ASSERT_TRUE(waitFor([&] {
        CPWFrame* f = frame(QStringLiteral("127.0.0.1/Fake"));
        return f && row(f, 1) == QStringLiteral("after");
    }));
    CPWFrame* fake = frame(QStringLiteral("127.0.0.1/Fake"));
    EXPECT_EQ(row(fake, 0), QStringLiteral("hello"));
    // A duplicate announcement changes nothing; an old screen opens no window.
    EXPECT_EQ(c->GetScreens().size(), 2u);
    EXPECT_EQ(titles(), QStringList{QStringLiteral("127.0.0.1/Fake")});
    // Matches the one window and the two screens.
    EXPECT_EQ(app_->ScreenCounts(), std::make_pair(1, 2));

    // Show Windows opens the old one; closing it sends one detach.
    seam_.answers[132] = [](QDialog& d) {
        krtest::control<QPushButton>(d, 1007)->click();
        return d.result();
    };
    ASSERT_TRUE(app_->RunCommand(term::ID_SHOW_WINDOWS));
    ASSERT_TRUE(frame(QStringLiteral("127.0.0.1/Quiet")));
    // Both screens have a window now, and the command is disabled.
    EXPECT_FALSE(app_->IsCommandEnabled(term::ID_SHOW_WINDOWS));
    frame(QStringLiteral("127.0.0.1/Quiet"))->close();
    ASSERT_TRUE(waitFor([&] { return sent(peer->received(), 0x81, 6) > 0; }));
    EXPECT_EQ(sent(peer->received(), 0x80, 6), 1);

    // The service destroying a screen closes its window without a detach.
    peer->send(record(3, 5));
    ASSERT_TRUE(waitFor([&] { return titles().isEmpty(); }));
    // A wrongly sent detach could still be on its way; without the pause the zero below might be
    // read too early.
    QTest::qWait(100);
    EXPECT_EQ(sent(peer->received(), 0x81, 5), 0);
    EXPECT_EQ(sent(peer->received(), 0x81, 6), 1);
    EXPECT_EQ(c->GetScreens().size(), 1u);

    // A refusal without retry is shown, traced and ends the connection.
    peer->send(record(11, 0, QByteArray("\0\0", 2) + krtest::utf16(QStringLiteral("Go away"))));
    ASSERT_TRUE(waitFor([&] { return app_->connections().empty(); }));
    EXPECT_TRUE(seam_.said(QStringLiteral("Go away")));
    ASSERT_TRUE(app_->RunCommand(term::ID_TRACE_STOP));
    const std::string trace = krtest::readFile(dir_ + "/trace.txt");
    // Each line starts with screen, payload length and tag: "5.12.2" is screen 5, 12 bytes, tag 2.
    // "Fake" takes 8 bytes as UTF-16 and the other fields 4. The duplicate, the unknown tag and
    // the text for screen 0 are listed too, because Handle traces a record before it decides what
    // to do with it.
    for (const char* line : {"5.12.2-SCREATE \"Fake\" (New)\r\n", "5.14.2-SCREATE \"Again\" (New)\r\n",
                             "6.14.2-SCREATE \"Quiet\" \r\n", "5.3.12-UNKNOWN\r\n",
                             "0.14.5-STRINGPUT 0x7,\"a\\r\\nb\\\\\"\r\n", "5.0.3-SDESTROY\r\n",
                             "0.18.11-AUTHERROR Go away\r\n"})
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
}

TEST_F(PiciSocketTest, OpenAllWindowsOpensOldScreensToo) {
    setting(u"Settings", u"flags", kr::reg::Value::dword(1));
    ASSERT_TRUE(start());
    auto peer = connectPeer();
    // Announced as old, so only the openAllWindows() half of the condition in ScreenCreate can
    // open the window.
    peer->send(screenCreate(6, QStringLiteral("Quiet"), false));
    EXPECT_TRUE(waitFor([&] { return titles().contains(QStringLiteral("127.0.0.1/Quiet")); }));
}

TEST_F(PiciSocketTest, ScreenLogsStayInTheirConnectionsFolder) {
    ASSERT_TRUE(start());
    auto peer = connectPeer();
    // Screen names come from the peer and end up in file names. The slash in "../evil" becomes an
    // underscore, giving ".._evil.log", and ".." gets one in front, giving "_...log".
    peer->send(screenCreate(1, QStringLiteral("../evil"), true) + screenCreate(2, QStringLiteral(".."), true) +
               stringPut(1, 7, QStringLiteral("one\r\n")));
    ASSERT_TRUE(waitFor([&] { return titles().size() == 2; }));
    const std::string folder = logs() + "/127.0.0.1/";
    EXPECT_TRUE(waitFor([&] { return krtest::readFile(folder + ".._evil.log").find("one") != std::string::npos; }));
    EXPECT_TRUE(std::filesystem::exists(folder + "_...log"));
    // This is where "../evil" would land if the name were used as a path.
    EXPECT_FALSE(std::filesystem::exists(logs() + "/evil.log"));
}

TEST_F(PiciSocketTest, ALogThatCannotBeWrittenEndsTheConnection) {
    ASSERT_TRUE(start());
    std::filesystem::create_directories(logs() + "/127.0.0.1");
    // Opening /dev/full works but each write to it fails with "no space left", so the window still
    // opens and the failure comes with the first text.
    std::filesystem::create_symlink("/dev/full", logs() + "/127.0.0.1/Full.log");
    auto peer = connectPeer();
    peer->send(screenCreate(3, QStringLiteral("Full"), true));
    ASSERT_TRUE(waitFor([&] { return titles().size() == 1; }));
    peer->send(stringPut(3, 7, QStringLiteral("lost")));
    // The failed write travels back as false from ApplyRecord through Handle to OnReceive, which
    // ends the connection.
    ASSERT_TRUE(waitFor([&] { return app_->connections().empty(); }));
    EXPECT_TRUE(seam_.said(QStringLiteral("Can't write to log file '%1/127.0.0.1/Full.log' - disk is full")
                               .arg(QString::fromStdString(logs()))))
        << (seam_.messages.empty() ? "" : seam_.messages.front().toStdString());
    EXPECT_TRUE(seam_.said(QStringLiteral("Connection closed: 127.0.0.1")));
    // The window outlives its connection and shows that by the "(x)" in its title.
    EXPECT_EQ(titles(), QStringList{QStringLiteral("(x)127.0.0.1/Full")});
}

TEST_F(PiciSocketTest, CredentialsTooLargeAreNotSent) {
    ASSERT_TRUE(start());
    auto peer = connectPeer();
    CPiciSocket* c = app_->connections().front();
    const std::array<uint8_t, 32> block{};
    // One character more than fits: 109 take 218 bytes, two more than the 108 accepted below.
    EXPECT_FALSE(c->SendCredentials(QString(109, u'u'), QString(), block, true, false));
    EXPECT_TRUE(seam_.said(QStringLiteral("Credentials too large to send")));
    // Still false although true was passed, because a refused record leaves the flags alone.
    EXPECT_FALSE(c->saveForServer());
    EXPECT_TRUE(c->SendCredentials(QString(108, u'u'), QString(), block, false, false));
    // 108 characters are 216 bytes, the block is 32 and 4 more make the payload of 252; with the
    // 4-byte header that is 256.
    ASSERT_TRUE(peer->receivedAtLeast(256));
    EXPECT_EQ(static_cast<uint8_t>(peer->received()[0]), 0x83);
    EXPECT_EQ(static_cast<uint8_t>(peer->received()[1]), 252);
}

}  // namespace

// The application: command line, saved connections, naming, preferences,
// placement, status panes, refusals and the single instance.
#include "terminal/termapp.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QMdiArea>
#include <QTcpServer>
#include <QTcpSocket>

#include "terminal/mainframe.h"
#include "terminal/singleinstance.h"
#include "terminal/termids.h"
#include "tests/support/srvterm_app.h"

namespace {

using krtest::acceptAfter;
using krtest::control;
using krtest::waitFor;

// A service stand-in: accepts connections and records what arrives.
class FakeService : public QObject {
public:
    FakeService() {
        // Port 0 lets the system pick a free port, so tests do not collide on a fixed number;
        // port() reports the one chosen.
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the loop drains the queue.
            // peers_ and received_ grow together, which makes one index name the same connection
            // in both.
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                peers_.push_back(s);
                received_.emplace_back();
                const std::size_t i = peers_.size() - 1;
                // The handler captures the index and not a reference to the buffer, because a
                // later emplace_back may move the elements of received_.
                connect(s, &QTcpSocket::readyRead, this, [this, s, i] { received_[i] += s->readAll(); });
            }
        });
    }
    quint16 port() const { return server_.serverPort(); }
    QTcpSocket* peer(std::size_t i) { return i < peers_.size() ? peers_[i] : nullptr; }
    // Unlike peer(), this does not check its index. Wait until count() is above i before calling
    // it.
    const QByteArray& received(std::size_t i) { return received_[i]; }
    std::size_t count() const { return peers_.size(); }

private:
    QTcpServer server_;
    std::vector<QTcpSocket*> peers_;
    std::vector<QByteArray> received_;
};

// seam_ stands in for the user: answers holds what to do with a dialog, keyed by the dialog's
// number, while captions and messages collect what was shown. An answer stays in place until it is
// replaced, so a test can run several dialogs of one kind with it.
class TermApp : public krtest::TerminalTest {
protected:
    // Runs the connect command with the server and port typed.
    void connectTo(const QString& server, quint16 port) {
        // The answer is stored before the command runs, since the command opens the dialog. It
        // captures by value because it stays in seam_ after this call has returned, when
        // references to server and port would dangle.
        seam_.answers[130] = acceptAfter([=](QDialog& d) {
            control<QComboBox>(d, 1008)->setEditText(server);
            control<QLineEdit>(d, 1001)->setText(QString::number(port));
        });
        // A true result means that the command ran, not that the socket is connected. The outcome
        // arrives later through the event loop, so callers follow this with waitFor.
        ASSERT_TRUE(app_->RunCommand(term::ID_CONNECT));
    }
    QStringList names() const {
        QStringList n;
        // The names come in the order of connections(), so comparing the list checks each
        // connection's position as well as its name.
        for (CPiciSocket* c : app_->connections()) n << c->GetDisplayName();
        return n;
    }
};

TEST_F(TermApp, CommandLines) {
    ASSERT_TRUE(start());
    struct Case {
        const char* line;
        const char* error;  // nullptr: accepted
        const char* server;
        uint32_t port;
    };
    // The accepted rows show that the switch ignores case, may be shortened, and takes ':' or '='
    // with blanks around it. Words that are no switch are passed over, a missing port becomes
    // 20480, and the last switch wins: "/auto=other /A:last" gives "last".
    const Case cases[] = {
        {"/a:srv01", nullptr, "srv01", 20480},
        {"/AUTOCONNECT = srv01", nullptr, "srv01", 20480},
        {"/A:srv01:20490", nullptr, "srv01", 20490},
        {"  words /auto=other /A:last", nullptr, "last", 20480},
        {"/X:srv01", "Unknown switch", nullptr, 0},
        {"/", "Null switch", nullptr, 0},
        {"/A", "/AUTOCONNECT did not specify a server", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // All rows share one application and one seam, so messages of the row before must go or
        // the count of exactly one below would fail.
        seam_.messages.clear();
        const QString line = QString::fromLatin1(c.line);
        EXPECT_EQ(app_->ParseCommandLine(line), c.error == nullptr);
        if (c.error) {
            // This has to be an ASSERT, because the next line indexes the first message and must
            // not run on an empty list.
            ASSERT_EQ(seam_.messages.size(), 1u);
            EXPECT_EQ(seam_.messages[0], QStringLiteral("Error parsing command line: %1\nCmdline: %2\n\nSwitches: "
                                                         "/A[UTOCONNECT]:<servername>[:port]")
                                             .arg(QString::fromLatin1(c.error), line));
        } else {
            EXPECT_EQ(app_->autoConnectServer(), QString::fromLatin1(c.server));
            EXPECT_EQ(app_->autoConnectPort(), c.port);
        }
    }
}

TEST_F(TermApp, SavedConnectionsStopAtAMalformedEntry) {
    // Port 0 makes "b:0" malformed, and reading ends there. "c:20481" is dropped too although it
    // is well formed, which leaves one entry.
    setting(u"Settings", u"Connections", kr::reg::Value::sz(u"a:20480 b:0 c:20481"));
    ASSERT_TRUE(start());
    ASSERT_EQ(app_->savedConnections().size(), 1u);
    EXPECT_EQ(app_->savedConnections()[0].server, QStringLiteral("a"));
    EXPECT_EQ(app_->savedConnections()[0].port, 20480u);

    // A server saved in another case moves to the top as typed.
    setting(u"Settings", u"Connections", kr::reg::Value::sz(u"x:1 SRV01:20480"));
    // Reading again replaces the list in memory: "a" from the first reading is absent from the
    // text expected below.
    app_->ReadSettings();
    // "srv01" matches "SRV01" without regard to case, so the old entry goes and the new spelling
    // and port 20490 are put before "x:1".
    app_->RememberServer(QStringLiteral("srv01"), 20490);
    EXPECT_EQ(value(u"Software\\Korrind Systems\\srvterm\\Settings", u"Connections").text, u"srv01:20490 x:1");
}

TEST_F(TermApp, DisplayNamesAreUniqueAmongLiveConnections) {
    storeDefaultCredentials();
    FakeService service;
    ASSERT_TRUE(start());
    connectTo(QStringLiteral("localhost"), service.port());
    ASSERT_TRUE(waitFor([&] { return app_->connections().size() == 1; }));
    // The same server again gets a display name with the suffix -2, since the first connection
    // still holds the plain name.
    connectTo(QStringLiteral("localhost"), service.port());
    ASSERT_TRUE(waitFor([&] { return app_->connections().size() == 2; }));
    EXPECT_EQ(names(), (QStringList{QStringLiteral("localhost"), QStringLiteral("localhost-2")}));
    EXPECT_EQ(app_->mainFrame()->PaneTexts()[0], QStringLiteral("2 Connections"));
    // Stored credentials go without asking: user, domain, the block.
    ASSERT_TRUE(waitFor([&] { return service.count() == 2 && service.received(0).size() >= 4; }));
    // A plain char may be signed, in which case the byte 0x83 would compare as -125. The cast
    // makes it 131 on every platform.
    EXPECT_EQ(static_cast<uint8_t>(service.received(0)[0]), 0x83);
    EXPECT_TRUE(seam_.captions.size() == 2) << "only the two connect dialogs";

    // The far end closes here, so this goes through ConnectionClosed, which tells the user, and
    // not through the disconnect command.
    service.peer(0)->disconnectFromHost();
    ASSERT_TRUE(waitFor([&] { return app_->connections().size() == 1; }));
    EXPECT_TRUE(seam_.said(QStringLiteral("Connection closed: localhost")));
    connectTo(QStringLiteral("localhost"), service.port());
    ASSERT_TRUE(waitFor([&] { return app_->connections().size() == 2; }));
    // The name "localhost" became free when its connection ended and is given out again. The new
    // connection is appended, so it stands after "localhost-2".
    EXPECT_EQ(names(), (QStringList{QStringLiteral("localhost-2"), QStringLiteral("localhost")}));
    // Three connects to one server leave a single saved entry, because remembering a server
    // replaces its earlier entry.
    EXPECT_EQ(value(u"Software\\Korrind Systems\\srvterm\\Settings", u"Connections").text,
              u"localhost:" + kr::u16(std::to_string(service.port())));

    // A port nobody serves: "Can't connect", and nothing changes.
    QTcpServer closed;
    // Listening and closing again yields a port number that was free a moment ago, so a connect to
    // it is refused.
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 dead = closed.serverPort();
    closed.close();
    connectTo(QStringLiteral("127.0.0.1"), dead);
    ASSERT_TRUE(waitFor([&] { return seam_.said(QStringLiteral("Can't connect")); }));
    // A failed connect ends before the server is remembered or the connection listed, so the two
    // live connections and the one saved server remain.
    EXPECT_EQ(app_->connections().size(), 2u);
    EXPECT_EQ(app_->savedConnections().size(), 1u);
}

TEST_F(TermApp, RefusalsPromptForTheirOwnConnection) {
    FakeService service;
    ASSERT_TRUE(start());
    // No stored credentials: the prompt answers with what it shows.
    seam_.answers[136] = acceptAfter([](QDialog& d) { control<QLineEdit>(d, 1015)->setText(QStringLiteral("pw")); });
    connectTo(QStringLiteral("localhost"), service.port());
    ASSERT_TRUE(waitFor([&] { return app_->connections().size() == 1; }));
    // Both names reach the same service, but they are different server names to the terminal, so
    // the captions of their prompts can be told apart.
    connectTo(QStringLiteral("127.0.0.1"), service.port());
    ASSERT_TRUE(waitFor([&] { return app_->connections().size() == 2 && service.count() == 2; }));
    ASSERT_TRUE(waitFor([&] { return service.received(1).size() > 4; }));
    // The sizes of the first sends serve as a measure for the resends below. They do not depend on
    // the password, which travels as a block of 32 bytes whether "pw" or "again" was typed.
    const qsizetype firstSends[2] = {service.received(0).size(), service.received(1).size()};

    // The first two prompts also left captions. Clearing them lets the count of two below mean the
    // prompts after the refusals.
    seam_.captions.clear();
    auto refusal = [](const QString& text) {
        // The length 2 is given because the second byte is zero; without it the text would end
        // after the first byte.
        return krtest::record(11, 0, QByteArray("\1\0", 2) + krtest::utf16(text));
    };
    // The refusals are written in the reverse of the connecting order, so an answer that simply
    // went to the first or the latest connection would show up.
    service.peer(1)->write(refusal(QStringLiteral("second refused")));
    service.peer(0)->write(refusal(QStringLiteral("first refused")));
    std::vector<QString> users;
    seam_.answers[136] = acceptAfter([&](QDialog& d) {
        // The user field is read before anything is typed, so it shows what the prompt offers
        // after a refusal: the account's own name.
        users.push_back(control<QLineEdit>(d, 1013)->text());
        control<QLineEdit>(d, 1015)->setText(QStringLiteral("again"));
    });
    ASSERT_TRUE(waitFor([&] { return seam_.captions.size() == 2; }));
    // Each refusal is shown and answered on its own connection.
    EXPECT_TRUE(seam_.said(QStringLiteral("first refused")));
    EXPECT_TRUE(seam_.said(QStringLiteral("second refused")));
    // Either refusal may be handled first, so the last message decides which server to look for.
    // "first refused" was sent on peer 0, which belongs to the connect to localhost.
    const QString second = seam_.messages.back() == QStringLiteral("first refused") ? QStringLiteral("localhost")
                                                                                      : QStringLiteral("127.0.0.1");
    EXPECT_NE(seam_.captions[0], seam_.captions[1]);
    EXPECT_TRUE(std::count(seam_.captions.begin(), seam_.captions.end(),
                           QStringLiteral("Specify account for server '%1'").arg(second)) == 1);
    EXPECT_EQ(users, (std::vector<QString>{app_->userName(), app_->userName()}));
    ASSERT_TRUE(waitFor([&] {
        // Twice the first size on each side means that each connection sent its credentials once
        // more, and that neither got the other's.
        return service.received(0).size() == 2 * firstSends[0] && service.received(1).size() == 2 * firstSends[1];
    }));
    EXPECT_EQ(app_->connections().size(), 2u);
}

TEST_F(TermApp, PreferencesCheckTheLogFolder) {
    ASSERT_TRUE(start());
    const QString typed = QString::fromStdString(dir_ + "/other");
    std::filesystem::create_directories(dir_ + "/other");
    struct Case {
        QString text;
        QString message;  // empty: accepted
    };
    // The accepted row comes last on purpose: the checks after the loop read the folder which that
    // row stored.
    const Case cases[] = {
        {QString(), QStringLiteral("Please enter an existing directory")},
        {typed + QStringLiteral("/missing"),
         QStringLiteral("Can't create a file in directory '%1/missing' - No such file or directory").arg(typed)},
        {typed, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        seam_.messages.clear();
        int result = -1;
        // The dialog may refuse accept() when the folder fails its check, so the answer records
        // result() afterwards instead of assuming success. Both captured variables live until the
        // command has returned.
        seam_.answers[135] = [&](QDialog& d) {
            control<QLineEdit>(d, 1017)->setText(c.text);
            control<QCheckBox>(d, 1009)->setChecked(true);
            d.accept();
            return result = d.result();
        };
        ASSERT_TRUE(app_->RunCommand(term::ID_PREFERENCES));
        if (c.message.isEmpty()) {
            EXPECT_EQ(result, QDialog::Accepted);
        } else {
            EXPECT_NE(result, QDialog::Accepted);
            EXPECT_TRUE(seam_.said(c.message)) << (seam_.messages.empty() ? "" : seam_.messages[0].toStdString());
        }
    }
    // Stored as typed, used with a slash; the flags keep "open all".
    EXPECT_EQ(value(u"Software\\Korrind Systems\\srvterm\\Settings", u"LogDir").text, typed.toStdU16String());
    // The stored text has no slash at its end while logDir() has one, so file names can be
    // appended to it directly.
    EXPECT_EQ(app_->logDir(), typed + u'/');
    EXPECT_EQ(value(u"Software\\Korrind Systems\\srvterm\\Settings", u"flags").number, 1u);
    EXPECT_TRUE(app_->openAllWindows());

    // A font chosen in the dialog is written with the designed values.
    seam_.chooseFont = QFont(QStringLiteral("DejaVu Sans Mono"));
    // A pixel size of 15 is stored as the height -15, which is why the number read back is cast to
    // a signed type.
    seam_.chooseFont->setPixelSize(15);
    seam_.chooseFont->setItalic(true);
    seam_.answers[135] = acceptAfter([](QDialog& d) { control<QPushButton>(d, 1011)->click(); });
    ASSERT_TRUE(app_->RunCommand(term::ID_PREFERENCES));
    EXPECT_EQ(value(u"Software\\Korrind Systems\\srvterm\\Settings", u"FontFaceName").text, u"DejaVu Sans Mono");
    EXPECT_EQ(static_cast<int32_t>(value(u"Software\\Korrind Systems\\srvterm\\Settings", u"FontHeight").number), -15);
    EXPECT_EQ(value(u"Software\\Korrind Systems\\srvterm\\Settings", u"FontFamily").number, 49u);
    // The flags go from 1 to 3: choosing a font adds 2, and the 1 set with the check box earlier
    // is kept.
    EXPECT_EQ(value(u"Software\\Korrind Systems\\srvterm\\Settings", u"flags").number, 3u);
    EXPECT_TRUE(app_->ScreenFont().italic());
}

TEST_F(TermApp, AMaximizedPlacementComesBackMaximized) {
    // The four numbers are left, top, right and bottom, padded with zeros. 600 - 100 gives the
    // width 500, and 500 - 100 the height 400.
    setting(u"Window Size", u"Rect", kr::reg::Value::sz(u"0100 0100 0600 0500"));
    setting(u"Window Size", u"Maximized", kr::reg::Value::dword(1));
    ASSERT_TRUE(start());
    CMainFrame* frame = app_->mainFrame();
    EXPECT_TRUE(frame->isMaximized());
    EXPECT_EQ(frame->normalGeometry(), QRect(100, 100, 500, 400));
    frame->close();
    // Closing writes the placement. The normal rectangle is saved beside the maximized flag, not
    // the size of the maximized window, so restoring still works after the next start.
    EXPECT_EQ(value(u"Software\\Korrind Systems\\srvterm\\Window Size", u"Rect").text, u"0100 0100 0600 0500");
    EXPECT_EQ(value(u"Software\\Korrind Systems\\srvterm\\Window Size", u"Maximized").number, 1u);
    EXPECT_EQ(value(u"Software\\Korrind Systems\\srvterm\\Window Size", u"Iconic").number, 0u);
    EXPECT_EQ(value(u"Software\\Korrind Systems\\srvterm\\Window Size", u"ToolBarState").type, kr::reg::Type::Binary);
}

TEST_F(TermApp, RectangleNumbersOfFiveCharacters) {
    // "-1000" and "10000" are wider than the usual four characters, so the numbers cannot be cut
    // out at fixed positions.
    setting(u"Window Size", u"Rect", kr::reg::Value::sz(u"-1000 0010 10000 0500"));
    ASSERT_TRUE(start());
    // Right and bottom are stored as exclusive edges, but a QRect made from two points includes
    // its second corner. 10000 and 500 therefore become 9999 and 499.
    EXPECT_EQ(app_->mainFrame()->normalGeometry(), QRect(QPoint(-1000, 10), QPoint(9999, 499)));
}

TEST(TermPanes, Texts) {
    struct Clock {
        int hour, minute;
        const char* text;
    };
    // The rows sit at the edges: the hour 0 stays 0, 12 already counts as PM, and from 13 on 12 is
    // subtracted, so 23:09 reads "11:09 PM".
    for (const Clock& c : {Clock{0, 5, "0:05 AM"}, Clock{11, 59, "11:59 AM"}, Clock{12, 30, "12:30 PM"},
                           Clock{13, 0, "1:00 PM"}, Clock{23, 9, "11:09 PM"}})
        EXPECT_EQ(CMainFrame::ClockText(c.hour, c.minute), QString::fromLatin1(c.text));
    EXPECT_EQ(CMainFrame::ConnectionsText(0), QStringLiteral("0 Connections"));
    EXPECT_EQ(CMainFrame::ConnectionsText(1), QStringLiteral("1 Connection"));
    EXPECT_EQ(CMainFrame::ConnectionsText(2), QStringLiteral("2 Connections"));
    EXPECT_EQ(CMainFrame::ScreensText(2, 3), QStringLiteral("2 of 3 Screens displayed"));
}

TEST_F(TermApp, PanesCountConnectionsAndScreens) {
    ASSERT_TRUE(start());
    EXPECT_FALSE(app_->IsCommandEnabled(term::ID_TRACE_START)) << "no connection to trace";
    EXPECT_FALSE(app_->IsCommandEnabled(term::ID_DISCONNECT));
    krtest::ScriptedPeer one(app_->listener()->serverPort());
    krtest::ScriptedPeer two(app_->listener()->serverPort());
    ASSERT_TRUE(waitFor([&] { return app_->connections().size() == 2; }));
    // Screens A and B ask for a window and C does not, hence two of three displayed. C is what
    // later enables the command that shows windows.
    one.send(krtest::screenCreate(1, QStringLiteral("A"), true) + krtest::screenCreate(2, QStringLiteral("B"), true) +
             krtest::screenCreate(3, QStringLiteral("C"), false));
    ASSERT_TRUE(waitFor([&] { return app_->ScreenCounts() == std::make_pair(2, 3); }));
    app_->mainFrame()->UpdateUi();
    EXPECT_EQ(app_->mainFrame()->PaneTexts().mid(0, 2),
              (QStringList{QStringLiteral("2 Connections"), QStringLiteral("2 of 3 Screens displayed")}));
    EXPECT_TRUE(app_->IsCommandEnabled(term::ID_SHOW_WINDOWS));
    EXPECT_TRUE(app_->IsCommandEnabled(term::ID_MINIMIZE_ALL));
    EXPECT_FALSE(app_->IsCommandEnabled(term::ID_RESTORE_ALL));
    ASSERT_TRUE(app_->RunCommand(term::ID_MINIMIZE_ALL));
    EXPECT_TRUE(app_->IsCommandEnabled(term::ID_RESTORE_ALL));

    // The user's disconnect closes the connection's windows.
    seam_.answers[131] = acceptAfter([](QDialog& d) { control<QListWidget>(d, 1002)->item(0)->setSelected(true); });
    ASSERT_TRUE(app_->RunCommand(term::ID_DISCONNECT));
    EXPECT_EQ(app_->connections().size(), 1u);
    // The windows need not be gone when the command returns, so their end is waited for.
    ASSERT_TRUE(waitFor([&] { return app_->mainFrame()->mdiArea()->subWindowList().isEmpty(); }));
    seam_.messages.clear();
    // Screen C went with its connection and the other peer created no screen, so the command is
    // disabled and RunCommand returns false.
    ASSERT_FALSE(app_->RunCommand(term::ID_SHOW_WINDOWS)) << "nothing left to show";
}

TEST_F(TermApp, OneInstancePerSessionAndDisplay) {
    int forwarded = 0;
    CSingleInstance first(QStringLiteral("srvterm"), [&] { ++forwarded; });
    ASSERT_TRUE(first.Claim());
    CSingleInstance second(QStringLiteral("srvterm"), [] {});
    EXPECT_FALSE(second.Claim());
    // The second claim fails and notifies the first instance, whose callback raises the counter.
    // The notice needs the event loop, hence the wait.
    EXPECT_TRUE(waitFor([&] { return forwarded == 1; }));
}

}  // namespace

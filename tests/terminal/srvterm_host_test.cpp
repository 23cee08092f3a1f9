// End to end: the terminal in this process against the test host in a
// process of its own, on a loopback port.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QRegularExpression>

#include "base/gs/gsecipher.h"
#include "terminal/mainframe.h"
#include "terminal/piciwnd.h"
#include "terminal/pwdoc.h"
#include "terminal/termids.h"
#include "tests/support/srvterm_app.h"

namespace {

using krtest::acceptAfter;
using krtest::control;
using krtest::Host;
using krtest::waitFor;

class HostTest : public krtest::TerminalTest {
protected:
    void SetUp() override {
        TerminalTest::SetUp();
        hostRoot_ = krtest::freshRoot("termhost");
        port_ = krtest::testPort(23000, counter_++);
    }
    void TearDown() override {
        host_.reset();
        TerminalTest::TearDown();
        std::filesystem::remove_all(hostRoot_);
    }
    void startHost(bool consoleProgram) {
        host_ = std::make_unique<Host>(hostRoot_, port_, consoleProgram);
        ASSERT_TRUE(host_->ready());
    }
    QString autoConnect() const { return QStringLiteral("/A:127.0.0.1:%1").arg(port_); }
    CPWFrame* frame(const QString& title) const {
        for (QMdiSubWindow* w : app_->mainFrame()->mdiArea()->subWindowList())
            if (w->windowTitle() == title) return qobject_cast<CPWFrame*>(w);
        return nullptr;
    }
    static bool shows(CPWFrame* f, const QString& text) {
        if (!f || !f->view()->control()) return false;
        for (int r = 0; r < pici::kRows; ++r)
            if (QString::fromStdU16String(std::u16string(f->view()->control()->model().ScreenRow(r))).contains(text))
                return true;
        return false;
    }

    std::string hostRoot_;
    uint16_t port_ = 0;
    std::unique_ptr<Host> host_;
    static inline int counter_ = 0;
};

TEST_F(HostTest, WatchAndTypeIntoTheServicesScreens) {
    startHost(true);
    storeDefaultCredentials();
    ASSERT_TRUE(start(autoConnect()));
    ASSERT_TRUE(waitFor([&] { return app_->connections().size() == 1 && app_->ScreenCounts().second >= 2; }));
    EXPECT_TRUE(seam_.captions.empty()) << "stored credentials go without a prompt";
    app_->mainFrame()->UpdateUi();
    const int all = app_->ScreenCounts().second;
    EXPECT_EQ(app_->mainFrame()->PaneTexts().mid(0, 2),
              (QStringList{QStringLiteral("1 Connection"), QStringLiteral("0 of %1 Screens displayed").arg(all)}));

    QStringList offered;
    seam_.answers[132] = acceptAfter([&](QDialog& d) {
        auto* list = control<QListWidget>(d, 1003);
        for (int i = 0; i < list->count(); ++i) {
            offered << list->item(i)->text();
            list->item(i)->setSelected(list->item(i)->text() == QStringLiteral("127.0.0.1/Command"));
        }
    });
    ASSERT_TRUE(app_->RunCommand(term::ID_SHOW_WINDOWS));
    EXPECT_TRUE(offered.contains(QStringLiteral("127.0.0.1/Default Output"))) << offered.join(u',').toStdString();
    EXPECT_TRUE(offered.contains(QStringLiteral("127.0.0.1/Command")));
    CPWFrame* command = frame(QStringLiteral("127.0.0.1/Command"));
    ASSERT_TRUE(command);
    ASSERT_TRUE(waitFor([&] { return shows(command, QStringLiteral("Command (\\) >")); }));

    CPiciWnd* control = command->view()->control();
    QTest::keyClicks(control, QStringLiteral("pi\\ScreenCreate \"Probe\""));
    QTest::keyClick(control, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return shows(command, QStringLiteral("Unused return:")); }, 10000));
    ASSERT_TRUE(waitFor([&] { return frame(QStringLiteral("127.0.0.1/Probe")) != nullptr; }));

    const std::string log = krtest::readFile(logs() + "/127.0.0.1/Command.log");
    EXPECT_NE(log.find("Unused return:"), std::string::npos) << log;
    const QStringList lines = QString::fromStdString(log).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    const QRegularExpression stamp(QStringLiteral("^\\d\\d/\\d\\d_\\d\\d:\\d\\d:\\d\\d "));
    for (const QString& line : lines) EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();

    host_->stop();
    ASSERT_TRUE(waitFor([&] { return seam_.said(QStringLiteral("Connection closed: 127.0.0.1")); }));
    EXPECT_TRUE(app_->connections().empty());
    CPWFrame* gone = frame(QStringLiteral("(x)127.0.0.1/Command"));
    ASSERT_TRUE(gone);
    QTest::keyClick(gone->view()->control(), Qt::Key_A);
    EXPECT_EQ(seam_.beeps, 1);
    EXPECT_EQ(seam_.messages.back(), QStringLiteral("Service is disconnected"));
}

TEST_F(HostTest, ARefusedLogOnIsShownAndPromptedAgain) {
    startHost(false);
    std::vector<QString> users;
    seam_.answers[136] = [&](QDialog& d) {
        users.push_back(control<QLineEdit>(d, 1013)->text());
        if (users.size() > 1) return static_cast<int>(QDialog::Rejected);
        control<QLineEdit>(d, 1013)->setText(QStringLiteral("nosuchuser"));
        control<QLineEdit>(d, 1015)->setText(QStringLiteral("x"));
        control<QCheckBox>(d, 1010)->setChecked(true);
        d.accept();
        return d.result();
    };
    ASSERT_TRUE(start(autoConnect()));
    ASSERT_TRUE(waitFor([&] { return users.size() == 2; }, 15000));
    EXPECT_TRUE(seam_.said(QStringLiteral("The user name or password is incorrect")));
    EXPECT_EQ(users[1], QStringLiteral("nosuchuser"));
    EXPECT_EQ(seam_.captions.back(), QStringLiteral("Specify account for server '127.0.0.1'"));
    ASSERT_TRUE(waitFor([&] { return app_->connections().empty(); }));
    app_->mainFrame()->UpdateUi();
    EXPECT_EQ(app_->mainFrame()->PaneTexts()[0], QStringLiteral("0 Connections"));
    std::vector<std::u16string> keys;
    kr::reg::Hive(kr::reg::Root::CurrentUser).subkeys(u"Software\\Korrind Systems\\OB", keys);
    EXPECT_TRUE(keys.empty());
}

TEST_F(HostTest, TypedCredentialsAreStoredOnceAccepted) {
    startHost(true);
    const QString marker = QStringLiteral("Marker!pw7");
    seam_.answers[136] = acceptAfter([&](QDialog& d) {
        control<QLineEdit>(d, 1013)->setText(QStringLiteral("tester"));
        control<QLineEdit>(d, 1015)->setText(marker);
        control<QCheckBox>(d, 1010)->setChecked(true);
    });
    // Whatever the terminal writes on its standard error is kept.
    const std::string errors = dir_ + "/stderr";
    int saved = dup(2);
    int file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, 2);
    ASSERT_TRUE(start(autoConnect()));
    const bool listed = waitFor([&] { return app_->ScreenCounts().second >= 2; });
    dup2(saved, 2);
    close(saved);
    close(file);
    ASSERT_TRUE(listed);

    const std::u16string key = u"Software\\Korrind Systems\\OB\\S-127.0.0.1";
    EXPECT_EQ(value(key, u"Username").text, u"tester");
    kr::reg::Value password = value(key, u"Password");
    ASSERT_EQ(password.type, kr::reg::Type::Binary);
    uint8_t clear[32] = {};
    for (int i = 0; i < marker.size(); ++i) clear[2 * i] = static_cast<uint8_t>(marker[i].unicode());
    uint8_t expected[32];
    gsePasswordEnCipherJkt(clear, expected);
    EXPECT_EQ(password.bytes, std::vector<uint8_t>(expected, expected + 32));
    EXPECT_TRUE(value(u"Software\\Korrind Systems\\OB\\Default", u"Username").text.empty());

    kr::reg::Hive hive(kr::reg::Root::CurrentUser);
    struct stat st {};
    ASSERT_EQ(stat(hive.filePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(hive.dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The clear password is in no file the terminal wrote, nor on its output.
    const std::string utf8 = marker.toStdString();
    const QByteArray utf16 = krtest::utf16(marker, false);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
        if (!entry.is_regular_file()) continue;
        const std::string content = krtest::readFile(entry.path().string());
        EXPECT_EQ(content.find(utf8), std::string::npos) << entry.path();
        EXPECT_EQ(content.find(utf16.toStdString()), std::string::npos) << entry.path();
    }
}

TEST_F(HostTest, AutoConnectWaitsForTheServiceUntilCancelled) {
    storeDefaultCredentials();
    autoConnectMs_ = 200;
    ASSERT_TRUE(start(autoConnect()));
    ASSERT_TRUE(waitFor([&] { return app_->autoConnectDialog() && app_->mainFrame()->timerRunning(); }));
    QTest::qWait(600);
    EXPECT_TRUE(app_->autoConnectDialog()->isVisible());
    EXPECT_EQ(app_->autoConnectDialog()->windowTitle(), QStringLiteral("Auto connect"));
    EXPECT_TRUE(seam_.messages.empty());
    startHost(true);
    ASSERT_TRUE(waitFor([&] { return app_->connections().size() == 1; }, 10000));
    EXPECT_TRUE(waitFor([&] { return app_->autoConnectDialog() == nullptr; }));
    EXPECT_FALSE(app_->mainFrame()->timerRunning());

    // A second terminal against a port nobody serves: Cancel stops it.
    host_.reset();
    app_.reset();
    ASSERT_TRUE(start(autoConnect()));
    ASSERT_TRUE(waitFor([&] { return app_->autoConnectDialog() && app_->mainFrame()->timerRunning(); }));
    app_->autoConnectDialog()->reject();
    EXPECT_FALSE(app_->mainFrame()->timerRunning());
    EXPECT_TRUE(waitFor([&] { return app_->autoConnectDialog() == nullptr; }));
}

}  // namespace

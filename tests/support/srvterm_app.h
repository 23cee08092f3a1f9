// Test support: the terminal application in the test's own process, on
// the offscreen platform, with a scripted person (message boxes recorded,
// dialogs answered by template number), a scratch folder that holds the
// user's registry, runtime folder, root and logs, and a scripted peer
// that speaks the service's side of the screen protocol.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDialog>
#include <QTcpSocket>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "terminal/termapp.h"
#include "terminal/uiseam.h"
#include "tests/support/scriptedseam.h"
#include "tests/support/basehost.h"
#include "tests/support/qtapp.h"

namespace krtest {

// One application object for the test program.
inline QApplication& qtApp() { return krtest::qtApp("srvterm_test"); }

inline std::string readFile(const std::string& path) { return readFileOf(path); }

// Waits (bounded) while the event loop runs.
inline bool waitFor(const std::function<bool()>& condition, int ms = 5000) {
    return QTest::qWaitFor(condition, ms);
}

// A fresh scratch folder per test, the environment pointed at it, and the
// application started on demand.
class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        qtApp();
        dir_ = freshRoot("srvterm");
        for (const char* sub : {"config", "run", "root/etc", "logs"}) std::filesystem::create_directories(dir_ + "/" + sub);
        chmod((dir_ + "/run").c_str(), 0700);
        setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        setenv("KR_ROOT", (dir_ + "/root").c_str(), 1);
        kr::rootSet(dir_ + "/root");
        kr::reg::rootDirSet(kr::reg::Root::CurrentUser, "");
        SetUiSeam(&seam_);
        setting(u"Settings", u"LogDir", kr::reg::Value::sz(kr::u16(dir_ + "/logs")));
    }
    void TearDown() override {
        app_.reset();
        QTest::qWait(1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SetUiSeam(nullptr);
        std::filesystem::remove_all(dir_);
    }

    // Starts the application with the designed command line (listener on
    // any free port unless given).
    bool start(const QString& commandLine = {}, int listenPort = 0) {
        CTerminalOptions options;
        options.commandLine = commandLine;
        options.listenPort = listenPort;
        app_ = std::make_unique<CTerminalApp>(options);
        app_->SetAutoConnectInterval(autoConnectMs_);
        return app_->InitInstance();
    }
    // A value of the terminal's profile.
    void setting(std::u16string_view section, std::u16string_view name, const kr::reg::Value& value) {
        kr::reg::Hive hive(kr::reg::Root::CurrentUser);
        ASSERT_EQ(hive.setValue(u"Software\\Korrind Systems\\srvterm\\" + std::u16string(section), name, value, true),
                  kr::reg::Status::Ok);
    }
    kr::reg::Value value(std::u16string_view key, std::u16string_view name) {
        kr::reg::Value v;
        kr::reg::Hive(kr::reg::Root::CurrentUser).getValue(key, name, v);
        return v;
    }
    // Stored "Default" credentials that a console-program host accepts.
    void storeDefaultCredentials() {
        kr::reg::Hive hive(kr::reg::Root::CurrentUser);
        const std::u16string key = u"Software\\Korrind Systems\\OB\\Default";
        hive.setValue(key, u"Username", kr::reg::Value::sz(u"tester"), true);
        hive.setValue(key, u"Domain", kr::reg::Value::sz(u""), true);
        hive.setValue(key, u"Password", kr::reg::Value::sz(u"pw"), true);
    }
    std::string logs() const { return dir_ + "/logs"; }

    ScriptedSeam seam_;
    std::unique_ptr<CTerminalApp> app_;
    std::string dir_;
    int autoConnectMs_ = CTerminalApp::kAutoConnectMs;
};

// Record builders (little-endian, UTF-16LE texts with their 0).
inline QByteArray record(uint8_t tag, uint8_t screen, const QByteArray& payload = {}) {
    QByteArray r;
    r.append(static_cast<char>(tag));
    r.append(static_cast<char>(payload.size()));
    r.append(static_cast<char>(screen));
    r.append('\0');
    return r + payload;
}
inline QByteArray utf16(const QString& text, bool terminated = true) {
    QByteArray b;
    for (QChar c : text) {
        b.append(static_cast<char>(c.unicode() & 0xFF));
        b.append(static_cast<char>(c.unicode() >> 8));
    }
    if (terminated) b.append(2, '\0');
    return b;
}
inline QByteArray screenCreate(uint8_t screen, const QString& name, bool isNew) {
    return record(2, screen, QByteArray(1, isNew ? 1 : 0) + QByteArray(1, 0) + utf16(name));
}
inline QByteArray stringPut(uint8_t screen, uint8_t attribute, const QString& text) {
    return record(5, screen, QByteArray(1, static_cast<char>(attribute)) + QByteArray(1, 0) + utf16(text));
}

// The service's side of a connection to the terminal's listener.
class ScriptedPeer {
public:
    explicit ScriptedPeer(quint16 port) {
        socket_.connectToHost(QStringLiteral("127.0.0.1"), port);
        QObject::connect(&socket_, &QTcpSocket::readyRead, [this] { received_ += socket_.readAll(); });
    }
    bool connected() { return waitFor([this] { return socket_.state() == QAbstractSocket::ConnectedState; }); }
    void send(const QByteArray& bytes) {
        socket_.write(bytes);
        socket_.flush();
    }
    // Waits (bounded) until the terminal sent `count` bytes in all.
    bool receivedAtLeast(int count, int ms = 5000) { return waitFor([&] { return received_.size() >= count; }, ms); }
    const QByteArray& received() const { return received_; }
    void close() { socket_.disconnectFromHost(); }

private:
    QTcpSocket socket_;
    QByteArray received_;
};

}  // namespace krtest

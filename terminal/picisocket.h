// One connection of the terminal to a service's console port (or from a
// peer that connected to the terminal's listener), its screens, and the
// listening socket.
//
// Everything runs on the window thread: the socket's signals arrive as
// events, connecting is a continuation that never blocks the window, and
// sends are queued by the socket.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "terminal/picirecord.h"

class QFile;
class QTcpSocket;
class CPiciSocket;
class CPiciWnd;
class CPWDoc;
class CTerminalApp;

// A screen that the service announced on a connection.
struct CScreenRecord {
    CPiciSocket* connection = nullptr;  // cleared when the connection goes away
    uint8_t number = 0;
    QString name;
    CPWDoc* document = nullptr;  // the window that shows the screen
    CPiciWnd* control = nullptr;
};

// What opens a screen window: the connection's display name, the screen.
struct CScreenOpenRequest {
    QString displayName;
    QString screenName;
    uint8_t number = 0;
};

class CPiciSocket : public QObject {
    Q_OBJECT
public:
    // How long a connect may take before it gives up.
    static constexpr int kConnectTimeoutMs = 10000;

    // A new connection, or one the listener accepted.
    explicit CPiciSocket(CTerminalApp* app, QTcpSocket* accepted = nullptr);
    ~CPiciSocket() override;

    // Connects; `done` runs once with the outcome, from the event loop.
    void ConnectToHost(const QString& server, quint16 port, std::function<void(bool)> done);

    // Tears the connection down now (screens, windows, password copy,
    // socket) and deletes the object from the event loop.
    void Destroy();
    bool destroyed() const { return destroyed_; }

    CScreenRecord* FindScreen(uint8_t number) const;
    const std::vector<std::unique_ptr<CScreenRecord>>& GetScreens() const { return screens_; }

    void SetNames(const QString& displayName, const QString& serverName);
    const QString& GetDisplayName() const { return displayName_; }
    const QString& GetServerName() const { return serverName_; }
    QString PeerAddress() const;
    quint16 PeerPort() const;

    const QString& GetAuthMessage() const { return authMessage_; }
    bool GetRetry() const { return retry_; }
    void ClearAuthMessage() { authMessage_.clear(); }

    const QString& GetUser() const { return user_; }
    const QString& GetDomain() const { return domain_; }
    std::span<const uint8_t> GetPassword() const { return password_; }
    bool saveForServer() const { return saveForServer_; }
    bool saveAsDefault() const { return saveAsDefault_; }
    void ClearSaveFlags() { saveForServer_ = saveAsDefault_ = false; }

    void SetTrace(QFile* trace) { trace_ = trace; }
    void MarkClosing() { closing_ = true; }
    bool closing() const { return closing_; }
    const QString& GetErrorText() const { return errorText_; }
    // How long ago bytes last arrived (since the connection began when none).
    qint64 MillisecondsSinceReceive() const { return lastReceive_.elapsed(); }

    void SendAttach(uint8_t screen);
    void SendDetach(uint8_t screen);
    void SendKey(uint8_t screen, uint8_t key);
    // Sends the credentials record and keeps what it sent; false (after
    // "Credentials too large to send") when the record would not fit.
    bool SendCredentials(const QString& user, const QString& domain, std::span<const uint8_t> block,
                         bool saveForServer, bool saveAsDefault);

    // Parses received bytes as OnReceive does (tests feed records here).
    // False when a handler failed; the error text tells why.
    bool ReceiveBytes(std::span<const uint8_t> bytes);

private slots:
    void OnReceive();
    void OnClose();

private:
    bool Handle(const pici::Record& record);
    void ScreenCreate(const pici::Record& record);
    void ScreenDestroy(uint8_t number);
    void Send(std::span<const uint8_t> bytes);
    void Trace(const pici::Record& record);
    void WipePassword();

    CTerminalApp* app_;
    QTcpSocket* socket_;
    QTimer connectTimer_;
    pici::ReceiveBuffer buffer_;
    bool inReceive_ = false;
    bool destroyed_ = false;
    bool closing_ = false;
    QString displayName_;
    QString serverName_;
    std::vector<std::unique_ptr<CScreenRecord>> screens_;
    QString authMessage_;
    bool retry_ = false;
    QFile* trace_ = nullptr;
    bool saveForServer_ = false;
    bool saveAsDefault_ = false;
    QString user_;
    QString domain_;
    std::array<uint8_t, 32> password_{};
    QString errorText_;
    QElapsedTimer lastReceive_;
};

// The listening socket: peers that speak the service's side of the
// protocol connect here.
class CListen : public QTcpServer {
    Q_OBJECT
public:
    explicit CListen(CTerminalApp* app) : app_(app) {}

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    CTerminalApp* app_;
};

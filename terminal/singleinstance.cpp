/*
 * Keeps one copy of the program per user and display by means of a local socket. Claim first tries
 * to reach a running copy and hands over to it; if none answers, it listens itself and calls the
 * forward function for later starts.
 */
#include "terminal/singleinstance.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLocalSocket>

namespace {

constexpr int kWaitMs = 2000;

// Gives the display part of the socket name, with characters such as "/" and ":" replaced so that
// it stays one file name: platform "xcb" with ":0" gives "xcb-_0".
QString displayOf() {
    QString display = qEnvironmentVariable("WAYLAND_DISPLAY");
    if (display.isEmpty()) display = qEnvironmentVariable("DISPLAY");
    QString id = QGuiApplication::platformName() + u'-' + display;
    for (QChar& c : id)
        if (!c.isLetterOrNumber() && c != u'-' && c != u'.') c = u'_';
    return id;
}

}  // namespace

CSingleInstance::CSingleInstance(std::function<void()> forward) : forward_(std::move(forward)) {}

CSingleInstance::~CSingleInstance() = default;

QString CSingleInstance::SocketPath() {
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty()) dir = QDir::tempPath();
    return dir + QStringLiteral("/%1-%2-%3").arg(QCoreApplication::applicationName()).arg(getuid()).arg(displayOf());
}

bool CSingleInstance::Claim() {
    const QString path = SocketPath();
    QLocalSocket other;
    other.connectToServer(path);
    // Blocks for up to two seconds here and again for the write, so no event loop is needed yet.
    if (other.waitForConnected(kWaitMs)) {
        other.write("forward\n");
        other.waitForBytesWritten(kWaitMs);
        other.disconnectFromServer();
        return false;
    }
    // Nobody answers: a socket left by an ended run is taken over.
    QLocalServer::removeServer(path);
    server_ = std::make_unique<QLocalServer>();
    // Has to come before listen(), which creates the socket with these access rights.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) return true;  // still the only one we know of
    connect(server_.get(), &QLocalServer::newConnection, this, [this] {
        // One signal may stand for several waiting peers, so all are taken.
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                if (peer->readAll().startsWith("forward") && forward_) forward_();
                peer->disconnectFromServer();
            });
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        }
    });
    return true;
}

#include "terminal/singleinstance.h"

#include <unistd.h>

#include <QDir>
#include <QGuiApplication>
#include <QLocalSocket>

namespace {

constexpr int kWaitMs = 2000;

QString safe(QString id) {
    for (QChar& c : id)
        if (!c.isLetterOrNumber() && c != u'-' && c != u'.') c = u'_';
    return id;
}

QString displayOf() {
    QString display = qEnvironmentVariable("WAYLAND_DISPLAY");
    if (display.isEmpty()) display = qEnvironmentVariable("DISPLAY");
    return safe(QGuiApplication::platformName() + u'-' + display);
}

}  // namespace

CSingleInstance::CSingleInstance(QString name, std::function<void()> forward)
    : name_(std::move(name)), forward_(std::move(forward)) {}

CSingleInstance::~CSingleInstance() = default;

QString CSingleInstance::SocketPath(const QString& name) {
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty()) dir = QDir::tempPath();
    return dir + QStringLiteral("/%1-%2-%3").arg(safe(name)).arg(getuid()).arg(displayOf());
}

bool CSingleInstance::AskToComeForward(const QString& name) {
    QLocalSocket other;
    other.connectToServer(SocketPath(name));
    if (!other.waitForConnected(kWaitMs)) return false;
    other.write("forward\n");
    other.waitForBytesWritten(kWaitMs);
    other.disconnectFromServer();
    return true;
}

bool CSingleInstance::Claim() {
    const QString path = SocketPath(name_);
    if (AskToComeForward(name_)) return false;
    // Nobody answers: a socket left by an ended run is taken over.
    QLocalServer::removeServer(path);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) return true;  // still the only one we know of
    connect(server_.get(), &QLocalServer::newConnection, this, [this] {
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

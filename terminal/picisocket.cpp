/*
 * Runs one TCP connection whose other end announces numbered text screens, and keeps the list of
 * those screens. Received bytes go into buffer_, whose parse passes records to Handle; Handle
 * creates and removes screens itself and gives drawing records to the control of the screen they
 * name. False from Handle stops the parsing, and OnReceive then aborts the socket and reports
 * errorText_. A handler can lead to Destroy or to deletion of the object, so the receive loops
 * check a QPointer and destroyed_.
 */
#include "terminal/picisocket.h"

#include <string.h>

#include <QFile>
#include <QTcpSocket>

#include "terminal/piciwnd.h"
#include "terminal/pwdoc.h"
#include "terminal/termapp.h"
#include "terminal/termids.h"
#include "terminal/uiseam.h"

// An accepted socket is already connected, so its signals are wired here; a new one gets them in
// ConnectToHost after success, so a failed attempt does not reach OnClose.
CPiciSocket::CPiciSocket(CTerminalApp* app, QTcpSocket* accepted)
    : app_(app), socket_(accepted ? accepted : new QTcpSocket(this)) {
    socket_->setParent(this);
    connectTimer_.setSingleShot(true);
    lastReceive_.start();
    if (accepted) {
        connect(socket_, &QTcpSocket::readyRead, this, &CPiciSocket::OnReceive);
        connect(socket_, &QTcpSocket::disconnected, this, &CPiciSocket::OnClose);
    }
}

CPiciSocket::~CPiciSocket() { Destroy(); }

void CPiciSocket::ConnectToHost(const QString& server, quint16 port, std::function<void(bool)> done) {
    auto finish = std::make_shared<std::function<void(bool)>>(std::move(done));
    auto once = [this, finish](bool ok) {
        // Success, error and timeout share `finish`: the first empties it and later ones return
        // here. The callback is moved to a local first, so nothing that abort() or the callback
        // sets off can call it twice.
        if (!*finish) return;
        auto call = std::move(*finish);
        *finish = nullptr;
        connectTimer_.stop();
        disconnect(socket_, &QTcpSocket::connected, this, nullptr);
        disconnect(socket_, &QTcpSocket::errorOccurred, this, nullptr);
        if (ok) {
            connect(socket_, &QTcpSocket::readyRead, this, &CPiciSocket::OnReceive);
            connect(socket_, &QTcpSocket::disconnected, this, &CPiciSocket::OnClose);
        } else {
            socket_->abort();
        }
        call(ok);
    };
    connect(socket_, &QTcpSocket::connected, this, [once] { once(true); });
    connect(socket_, &QTcpSocket::errorOccurred, this, [once](QAbstractSocket::SocketError) { once(false); });
    connect(&connectTimer_, &QTimer::timeout, this, [once] { once(false); });
    connectTimer_.start(kConnectTimeoutMs);
    socket_->connectToHost(server, port);
}

void CPiciSocket::Destroy() {
    // The destructor calls this again after deleteLater has done its work; the flag, set first,
    // makes a second call do nothing.
    if (destroyed_) return;
    destroyed_ = true;
    connectTimer_.stop();
    // Cut before abort(), whose disconnected signal would otherwise run OnClose in the middle of
    // the teardown.
    socket_->disconnect(this);
    for (auto& screen : screens_) {
        screen->connection = nullptr;
        if (screen->document) screen->document->ConnectionGone(closing_);
    }
    screens_.clear();
    WipePassword();
    socket_->abort();
    deleteLater();
}

void CPiciSocket::WipePassword() { explicit_bzero(password_.data(), password_.size()); }

CScreenRecord* CPiciSocket::FindScreen(uint8_t number) const {
    for (const auto& s : screens_)
        if (s->number == number) return s.get();
    return nullptr;
}

void CPiciSocket::SetNames(const QString& displayName, const QString& serverName) {
    displayName_ = displayName;
    serverName_ = serverName;
}

QString CPiciSocket::PeerAddress() const { return socket_->peerAddress().toString(); }

quint16 CPiciSocket::PeerPort() const { return socket_->peerPort(); }

void CPiciSocket::Send(std::span<const uint8_t> bytes) {
    // Without a connection the record is dropped silently.
    if (destroyed_ || socket_->state() != QAbstractSocket::ConnectedState) return;
    socket_->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
}

void CPiciSocket::SendAttach(uint8_t screen) { Send(pici::AttachRecord(screen)); }

void CPiciSocket::SendDetach(uint8_t screen) { Send(pici::DetachRecord(screen)); }

void CPiciSocket::SendKey(uint8_t screen, uint8_t key) { Send(pici::KeyRecord(screen, key)); }

bool CPiciSocket::SendCredentials(const QString& user, const QString& domain, std::span<const uint8_t> block,
                                  bool saveForServer, bool saveAsDefault) {
    auto record = pici::CredentialsRecord(user.toStdU16String(), domain.toStdU16String(), block);
    // Refused before any member changes, so the earlier user, save flags and password copy stay.
    if (!record) {
        ShowMessage(QStringLiteral("Credentials too large to send"));
        return false;
    }
    WipePassword();
    saveForServer_ = saveForServer;
    saveAsDefault_ = saveAsDefault;
    user_ = user;
    domain_ = domain;
    // WipePassword has zeroed the array, so a block shorter than its 32 bytes leaves zeros at the
    // end and a longer one is cut.
    std::copy_n(block.begin(), std::min(block.size(), password_.size()), password_.begin());
    Send(*record);
    // The socket keeps its own copy of what it queued; this buffer still holds the block.
    explicit_bzero(record->data(), record->size());
    return true;
}

void CPiciSocket::OnReceive() {
    // A handler may run a nested event loop (a message box): the bytes
    // that arrive meanwhile wait for the outer loop below.
    if (inReceive_ || destroyed_) return;
    QPointer<CPiciSocket> self(this);
    inReceive_ = true;
    bool ok = true;
    while (ok && self && !destroyed_ && socket_->bytesAvailable() > 0) {
        std::span<uint8_t> room = buffer_.room();
        const qint64 n = socket_->read(reinterpret_cast<char*>(room.data()), static_cast<qint64>(room.size()));
        if (n < 0) {
            inReceive_ = false;
            socket_->abort();
            app_->ConnectionClosed(this);
            return;
        }
        buffer_.received(static_cast<std::size_t>(n));
        lastReceive_.restart();
        ok = buffer_.parse([&](const pici::Record& r) { return self && !destroyed_ && Handle(r); });
    }
    // Once the object is deleted no member may be touched, not even inReceive_.
    if (!self) return;
    inReceive_ = false;
    if (!ok && !destroyed_) {
        socket_->abort();
        if (!errorText_.isEmpty()) ShowMessage(errorText_);
        if (self) app_->ConnectionClosed(this);
    }
}

bool CPiciSocket::ReceiveBytes(std::span<const uint8_t> bytes) {
    QPointer<CPiciSocket> self(this);
    while (!bytes.empty()) {
        std::span<uint8_t> room = buffer_.room();
        const std::size_t n = std::min(room.size(), bytes.size());
        std::copy_n(bytes.begin(), n, room.begin());
        buffer_.received(n);
        bytes = bytes.subspan(n);
        if (!buffer_.parse([&](const pici::Record& r) { return self && !destroyed_ && Handle(r); })) return false;
        if (!self) return false;
    }
    return true;
}

void CPiciSocket::OnClose() {
    // What arrived before the end is still shown.
    OnReceive();
    if (!destroyed_) app_->ConnectionClosed(this);
}

void CPiciSocket::Trace(const pici::Record& record) {
    if (!trace_) return;
    const std::string line = pici::TraceLine(record);
    trace_->write(line.data(), static_cast<qint64>(line.size()));
    trace_->flush();
}

bool CPiciSocket::Handle(const pici::Record& r) {
    Trace(r);
    // An unsound record is skipped without ending the connection; the trace above still shows it.
    if (!r.sound()) return true;
    switch (r.tag) {
    case __piciTagScreenCreate: ScreenCreate(r); return true;
    case __piciTagScreenDestroy: ScreenDestroy(r.screen); return true;
    case __piciTagAuthError:
        retry_ = r.byte(0) != 0;
        authMessage_ = QString::fromStdU16String(r.text(pici::kTextOffset));
        app_->PostCommand(term::ID_AUTHERROR);
        return true;
    case __piciTagFlush:
        // A flush goes to each screen that has a control until one fails, whose error text becomes
        // the connection's.
        for (const auto& s : screens_)
            if (s->control && !s->control->ApplyRecord(r)) {
                errorText_ = s->control->errorText();
                return false;
            }
        return true;
    default: break;
    }
    if (r.tag > __piciTagInputCursorSet) return true;
    CScreenRecord* screen = FindScreen(r.screen);
    // Records for an unannounced screen, or for one without a window, are dropped.
    if (!screen || !screen->control) return true;
    if (!screen->control->ApplyRecord(r)) {
        errorText_ = screen->control->errorText();
        return false;
    }
    return true;
}

void CPiciSocket::ScreenCreate(const pici::Record& r) {
    if (FindScreen(r.screen)) return;
    auto screen = std::make_unique<CScreenRecord>();
    screen->connection = this;
    screen->number = r.screen;
    screen->name = QString::fromStdU16String(r.text(pici::kTextOffset));
    // Copied now, because `screen` is empty after the move below.
    const QString name = screen->name;
    screens_.push_back(std::move(screen));
    // The first screen announcement shows that the service took the
    // credentials last sent.
    if (saveForServer_ || saveAsDefault_) {
        app_->SaveCredentials(this);
        ClearSaveFlags();
    }
    // A non-zero first byte marks a new screen, which opens by itself; an old one opens only when
    // openAllWindows() is set.
    if (r.byte(0) != 0 || app_->openAllWindows()) app_->OpenScreenWindow(CScreenOpenRequest{displayName_, name, r.screen});
}

void CPiciSocket::ScreenDestroy(uint8_t number) {
    auto it = std::find_if(screens_.begin(), screens_.end(), [number](const auto& s) { return s->number == number; });
    if (it == screens_.end()) return;
    // Taken off the list and cut from the connection before Close runs: code reached from there
    // finds neither the screen by number nor a connection through the record, which itself stays
    // alive until this function ends.
    std::unique_ptr<CScreenRecord> screen = std::move(*it);
    screens_.erase(it);
    screen->connection = nullptr;
    if (screen->document) screen->document->Close();
}

void CListen::incomingConnection(qintptr descriptor) {
    // The base class wraps the descriptor in a socket and queues it as pending, so it must run
    // before AcceptConnection, which is handed only the listener.
    QTcpServer::incomingConnection(descriptor);
    app_->AcceptConnection(this);
}

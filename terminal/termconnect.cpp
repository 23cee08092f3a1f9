// Connections: connect, auto-connect, disconnect, show windows, the end of
// a connection, the listener and the saved connection list.
#include <QHostAddress>
#include <QMdiArea>
#include <QTcpSocket>

#include "terminal/mainframe.h"
#include "terminal/screenshot.h"
#include "terminal/termapp.h"
#include "terminal/termdialogs.h"
#include "terminal/termids.h"
#include "terminal/uiseam.h"

using namespace term;

namespace {

const QString kSettings = QStringLiteral("Settings");

}  // namespace

QString CTerminalApp::ShortServerName(const QString& typed) const {
    const int dot = static_cast<int>(typed.indexOf(u'.'));
    // Only the first dot splits the name. With the domain "corp", "srv.CORP" becomes "srv", while
    // "srv.corp.net" stays whole because "corp.net" is not the domain.
    if (dot >= 0 && typed.mid(dot + 1).compare(domain_, Qt::CaseInsensitive) == 0) return typed.left(dot);
    return typed;
}

// Gives the typed name when it is free, else the lowest free suffix from 2 up: with "a" and "a-2"
// live, the next is "a-3". The loop ends because the live connections are finite. Case counts in
// this comparison.
QString CTerminalApp::UniqueDisplayName(const QString& typed) const {
    auto taken = [this](const QString& name) {
        return std::any_of(connections_.begin(), connections_.end(),
                           [&](CPiciSocket* c) { return c->GetDisplayName() == name; });
    };
    if (!taken(typed)) return typed;
    for (int n = 2;; ++n) {
        QString name = QStringLiteral("%1-%2").arg(typed).arg(n);
        if (!taken(name)) return name;
    }
}

// The list runs from the latest server to the oldest. `server` must not refer to an entry of
// saved_, because the erase comes before the insert reads it.
void CTerminalApp::RememberServer(const QString& server, uint32_t port) {
    auto it = std::find_if(saved_.begin(), saved_.end(), [&](const CConnectionEntry& e) {
        return e.server.compare(server, Qt::CaseInsensitive) == 0;
    });
    if (it != saved_.end()) saved_.erase(it);
    saved_.insert(saved_.begin(), CConnectionEntry{server, port});
    WriteConnections();
}

void CTerminalApp::WriteConnections() {
    QStringList entries;
    // The whole list is written each time as one text, such as "a:20480 b:20481". The blank
    // separates entries and the colon sets off the port.
    for (const CConnectionEntry& e : saved_) entries << QStringLiteral("%1:%2").arg(e.server).arg(e.port);
    if (!profile_.WriteProfileString(kSettings, QStringLiteral("Connections"), entries.join(u' ')))
        ShowMessage(QStringLiteral("Could not write Connections in registry"), mainFrame_);
}

void CTerminalApp::OnConnect() {
    CConnectDlg dialog(saved_, mainFrame_);
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return;
    const QString server = dialog.server();
    const uint32_t port = dialog.portText().trimmed().toUInt();
    auto* connection = new CPiciSocket(this);
    // Until the callback runs, the socket is held in connecting_ and is absent from connections_,
    // so commands working on live connections do not see it.
    connecting_.push_back(connection);
    // The result comes after this method has returned, so the lambda keeps its own copies of the
    // server and port.
    connection->ConnectToHost(server, static_cast<quint16>(port), [this, connection, server, port](bool ok) {
        std::erase(connecting_, QPointer<CPiciSocket>(connection));
        if (!ok) {
            connection->Destroy();
            ShowMessage(QStringLiteral("Can't connect"), mainFrame_);
            return;
        }
        FinishConnect(connection, server, port);
    });
}

void CTerminalApp::FinishConnect(CPiciSocket* connection, const QString& server, uint32_t port) {
    // The server is remembered as soon as it has answered, so it stays in the saved list even when
    // the credentials are then refused by the user.
    RememberServer(server, port);
    const QString serverName = ShortServerName(server);
    connection->SetNames(UniqueDisplayName(server), serverName);
    CCredentials credentials;
    // Credentials are looked up by the short server name, not by the display name, whose suffix
    // would make a second connection to one server look like another server.
    if (!GetCredentials(serverName, credentials)) {
        connection->Destroy();
        if (screenshot_) screenshot_->Fail(QStringLiteral("no credentials for %1").arg(serverName));
        return;
    }
    // The connection is listed before anything is sent, because ConnectionClosed ignores a
    // connection that it does not find in the list.
    connections_.push_back(connection);
    connection->SendCredentials(credentials.user, credentials.domain, credentials.block, credentials.saveForServer,
                                credentials.saveAsDefault);
    if (mainFrame_) mainFrame_->UpdateUi();
}

void CTerminalApp::OnAutoConnect(bool first) {
    // The first call needs no timer. Later calls are timer ticks, and one that still arrives after
    // StopAutoConnect ends here.
    if (!first && !autoTimerRunning_) return;
    // A tick while an attempt is still connecting starts none.
    if (autoAttempt_) return;
    // The dialog is made once and stays up across the retries. Rejecting it stops the timer.
    if (!autoDialog_ && mainFrame_) {
        auto* dialog = new CAutoConnectDlg(autoServer_, mainFrame_);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        connect(dialog, &QDialog::rejected, this, [this] {
            StopAutoConnect();
            autoDialog_ = nullptr;
        });
        dialog->show();
        autoDialog_ = dialog;
    }
    auto* connection = new CPiciSocket(this);
    autoAttempt_ = connection;
    connecting_.push_back(connection);
    const QString server = autoServer_;
    const uint32_t port = autoPort_;
    connection->ConnectToHost(server, static_cast<quint16>(port), [this, connection, server, port](bool ok) {
        std::erase(connecting_, QPointer<CPiciSocket>(connection));
        // Cleared on success and failure alike; while it is set, ticks start no new attempt.
        autoAttempt_ = nullptr;
        if (ok) {
            // The dialog and the timer go before FinishConnect, which may ask for credentials.
            // Otherwise a tick during that prompt could start a second connection.
            DestroyAutoConnectDialog();
            StopAutoConnect();
            FinishConnect(connection, server, port);
            return;
        }
        connection->Destroy();
        // A screenshot run ends with an error at the first failure instead of retrying.
        if (screenshot_) {
            screenshot_->Fail(QStringLiteral("Can't connect to %1:%2").arg(server).arg(port));
            return;
        }
        // The first failure starts the timer, and it then keeps ticking at autoInterval_, 10000 ms
        // unless changed. Later failures find it running and leave here.
        if (autoTimerRunning_ || !mainFrame_) return;
        mainFrame_->SetTimerCommand(ID_AUTOCONNECT_RETRY);
        autoTimerRunning_ = mainFrame_->StartTimer(autoInterval_);
        if (!autoTimerRunning_) ShowMessage(QStringLiteral("Can't set timer - autoconnect will not work"), mainFrame_);
    });
}

void CTerminalApp::StopAutoConnect() {
    autoTimerRunning_ = false;
    if (mainFrame_) {
        mainFrame_->StopTimer();
        mainFrame_->SetTimerCommand(0);
    }
}

void CTerminalApp::DestroyAutoConnectDialog() {
    if (!autoDialog_) return;
    QDialog* dialog = autoDialog_;
    autoDialog_ = nullptr;
    // Closing a visible dialog emits rejected, which would run the handler for the user's cancel.
    // Cutting the link first keeps the two cases apart; the dialog deletes itself on close.
    dialog->disconnect(this);
    dialog->close();
}

void CTerminalApp::OnDisconnect() {
    QStringList names;
    for (CPiciSocket* c : connections_) names << c->GetDisplayName();
    CDisconnectDlg dialog(names, mainFrame_);
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return;
    for (const QString& name : dialog.selected()) {
        // The connection is looked up again by its unique name, because it may have ended while
        // the dialog was open. In that case the name is skipped.
        auto it = std::find_if(connections_.begin(), connections_.end(),
                               [&](CPiciSocket* c) { return c->GetDisplayName() == name; });
        if (it != connections_.end()) DropConnection(*it, true);
    }
}

void CTerminalApp::DropConnection(CPiciSocket* connection, bool closing) {
    // The order matters: once off the list, the connection no longer counts as live, so
    // ConnectionClosed would show no message for it. MarkClosing has to come before Destroy to
    // have the windows closed.
    std::erase(connections_, connection);
    if (closing) connection->MarkClosing();
    connection->Destroy();
    if (mainFrame_) mainFrame_->UpdateUi();
}

void CTerminalApp::OnShowWindows() {
    std::vector<CScreenOpenRequest> requests = ScreensWithoutWindow();
    if (requests.empty()) {
        ShowInformation(QStringLiteral("No new screens are available to be opened."), mainFrame_);
        return;
    }
    QStringList lines;
    for (const CScreenOpenRequest& r : requests) lines << QStringLiteral("%1/%2").arg(r.displayName, r.screenName);
    CChooseWindowsDlg dialog(lines, mainFrame_);
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return;
    // The chosen indexes fit `requests` because the lines were built from it one for one, in the
    // same order. The list must not be rebuilt after the dialog.
    for (int index : dialog.chosen()) OpenScreenWindow(requests[static_cast<std::size_t>(index)]);
}

void CTerminalApp::ConnectionClosed(CPiciSocket* connection) {
    auto it = std::find(connections_.begin(), connections_.end(), connection);
    // Connections that never got onto the list, or that DropConnection has already removed, end
    // here without a message.
    if (it == connections_.end()) return;
    connections_.erase(it);
    const QString name = connection->GetDisplayName();
    // The message may let other events run, during which the connection could be destroyed. So it
    // is off the list and its name copied beforehand, and the guard tells whether it still exists.
    QPointer<CPiciSocket> guard(connection);
    ShowInformation(QStringLiteral("Connection closed: %1").arg(name), mainFrame_);
    if (guard) connection->Destroy();
    if (mainFrame_) mainFrame_->UpdateUi();
}

bool CTerminalApp::StartListener() {
    // A screenshot run takes any free port, so it can work beside a running terminal. Otherwise an
    // option of 0 or more is used as given, and -1 falls back to kListenerPort.
    const quint16 port = static_cast<quint16>(options_.screenshot.isEmpty()
                                                  ? (options_.listenPort >= 0 ? options_.listenPort
                                                                              : QString::fromLatin1(kListenerPort).toInt())
                                                  : 0);
    listener_ = std::make_unique<CListen>(this);
    // Only this machine: nothing in the system opens connections to the
    // terminal, and a peer can open windows and write logs here.
    if (listener_->listen(QHostAddress::LocalHost, port)) return true;
    const QString message = listener_->serverError() == QAbstractSocket::AddressInUseError
                                ? QStringLiteral("The PICI port is already in use!")
                                : QStringLiteral("Listener socket create failed: %1").arg(listener_->serverError());
    ShowMessage(message, mainFrame_);
    // The error is read before this point because the reset destroys the listener. Afterwards
    // listener() returns null.
    listener_.reset();
    return false;
}

void CTerminalApp::AcceptConnection(CListen* listener) {
    // Takes all waiting peers at once. One without an address is dropped and the loop goes on with
    // the next.
    while (QTcpSocket* socket = listener->nextPendingConnection()) {
        const QString address = socket->peerAddress().toString();
        if (address.isEmpty()) {
            ShowMessage(QStringLiteral("Can't get peer name and port"), mainFrame_);
            socket->deleteLater();
            continue;
        }
        auto* connection = new CPiciSocket(this, socket);
        // Unique like a connect's: windows find their connection by name.
        connection->SetNames(UniqueDisplayName(address), ShortServerName(address));
        connections_.push_back(connection);
    }
    if (mainFrame_) mainFrame_->UpdateUi();
}

// Console credentials: the stored ones, the prompt, saving them once the
// service accepted them, and the service's refusals.
#include <QString>

#include "ob/obcred.h"
#include "platform/text/krfmt.h"
#include "terminal/mainframe.h"
#include "terminal/termapp.h"
#include "terminal/termdialogs.h"
#include "terminal/uiseam.h"

namespace {

// A missing key or unreadable values give false, which sends the caller on to its next source.
// User and domain are set only after a successful read, but the block is filled in place, so its
// bytes mean nothing after false.
bool readStored(const ObRegKey& root, const std::u16string& name, CCredentials& out) {
    ObRegKey key;
    if (!ObRegKeyOpen(root, name, key)) return false;
    std::u16string user, domain;
    if (!CObServer::ReadCredentialsValues(key, user, domain, out.block.data())) return false;
    out.user = QString::fromStdU16String(user);
    out.domain = QString::fromStdU16String(domain);
    return true;
}

// Writes one credentials key; false (after a debugger line) on failure.
bool writeKey(const ObRegKey& root, const std::u16string& name, CPiciSocket* connection) {
    ObRegKey key;
    if (uint32_t error = ObRegKeyCreate(root, name, key)) {
        kr::debugOutput(kr::format8("Can't write %s key, error %d\n", name, error));
        return false;
    }
    if (uint32_t error = CObServer::WriteCredentialsValues(key, connection->GetUser().toStdU16String(),
                                                           connection->GetDomain().toStdU16String(),
                                                           connection->GetPassword().data())) {
        kr::debugOutput(kr::format8("Can't write %s values, error %d\n", name, error));
        return false;
    }
    return true;
}

}  // namespace

// The first source that answers wins: the server's own key, then the default key, then the prompt.
// A root key that can't be opened skips both reads. False means that the prompt was cancelled.
bool CTerminalApp::GetCredentials(const QString& server, CCredentials& out) {
    // Stored credentials return without passing the dialog, so the flags are cleared here and a
    // stored set doesn't ask to be saved again.
    out.saveForServer = out.saveAsDefault = false;
    ObRegKey root;
    if (CObServer::OpenCredentialsRootKey(root) == 0 &&
        (readStored(root, ObServerCredentialsKeyName(server.toStdU16String()), out) ||
         readStored(root, OB_DEFAULT_CREDENTIALS_KEY, out)))
        return true;
    out.user = userName_;
    out.domain = domain_;
    return PromptCredentials(server, out);
}

// User and domain are the dialog's initial text on entry. On Cancel inOut keeps its values.
bool CTerminalApp::PromptCredentials(const QString& server, CCredentials& inOut) {
    CCredentialsDlg dialog(server, inOut.user, inOut.domain, mainFrame_);
    const bool accepted = UiSeam().RunDialog(dialog) == QDialog::Accepted;
    // The typed password never outlives the dialog, whatever the answer.
    std::array<uint8_t, 32> block{};
    dialog.TakePassword(block);
    if (!accepted) {
        explicit_bzero(block.data(), block.size());
        return false;
    }
    inOut.user = dialog.user();
    inOut.domain = dialog.domain();
    inOut.block = block;
    explicit_bzero(block.data(), block.size());
    inOut.saveForServer = dialog.saveForServer();
    inOut.saveAsDefault = dialog.saveAsDefault();
    return true;
}

void CTerminalApp::SaveCredentials(CPiciSocket* connection) {
    if (!connection->saveForServer() && !connection->saveAsDefault()) return;
    ObRegKey root;
    if (uint32_t error = CObServer::OpenCredentialsRootKey(root)) {
        kr::debugOutput(kr::format8("Can't get OB key: error %d\n", error));
        return;
    }
    // A failed write of the server's key ends the save, so the default key is not tried after it.
    if (connection->saveForServer() &&
        !writeKey(root, ObServerCredentialsKeyName(connection->GetServerName().toStdU16String()), connection))
        return;
    if (connection->saveAsDefault()) writeKey(root, OB_DEFAULT_CREDENTIALS_KEY, connection);
}

// Handles one refused connection per call, the first in list order with a message. Unless the
// socket goes away meanwhile, it ends with either new credentials sent or the connection dropped.
void CTerminalApp::OnAuthError() {
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [](CPiciSocket* c) { return !c->GetAuthMessage().isEmpty(); });
    if (it == connections_.end()) {
        ShowMessage(QStringLiteral("BUG: OnAuthErrorMsg called, but could not find a socket with an error"), mainFrame_);
        return;
    }
    // The message box and the prompt can run an event loop in which the socket is destroyed.
    // QPointer then turns null, so it is tested after each of them; the message and retry flag are
    // copied beforehand.
    QPointer<CPiciSocket> connection(*it);
    const QString message = connection->GetAuthMessage();
    const bool retry = connection->GetRetry();
    // Handled once: a later refusal of this connection is shown anew.
    connection->ClearAuthMessage();
    ShowMessage(message, mainFrame_);
    if (!connection) return;
    if (retry) {
        CCredentials credentials;
        credentials.user = connection->GetUser();
        credentials.domain = connection->GetDomain();
        // The pointer is tested after the prompt, since the prompt is what may outlast the socket.
        // A cancelled prompt falls through to the drop below.
        if (PromptCredentials(connection->GetServerName(), credentials) && connection) {
            connection->SendCredentials(credentials.user, credentials.domain, credentials.block,
                                        credentials.saveForServer, credentials.saveAsDefault);
            return;
        }
    }
    if (connection) DropConnection(connection, true);
}

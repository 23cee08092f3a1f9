// Connecting servers when they are needed, the answer to a server's
// request for credentials, and the test that keeps the console away from
// a server that is recovering its databases.
#include <QComboBox>
#include <QListWidget>
#include <QTimer>

#include <memory>

#include "ax/axlvw.h"
#include "console/frmauth.h"
#include "console/frmhelper.h"
#include "console/frmshell.h"
#include "console/helperlists.h"
#include "console/holdfast.h"
#include "terminal/uiseam.h"

namespace Holdfast {

namespace {

const QString kNotConnected = QStringLiteral(" (not connected)");

QString nameOf(const QObject& server) { return server.property("Name").toString(); }

void status(const QString& text) {
    if (frmShell* shell = frmShell::Instance()) shell->status(text);
}

// The name of a list entry without its mark; `marked` tells whether it
// had one.
QString entryName(const QString& text, bool& marked) {
    // The mark needs a name before it: "alpha (not connected)" gives p = 5 and "alpha", while a
    // text that starts with the mark is taken whole as a name.
    const qsizetype p = text.indexOf(kNotConnected);
    marked = p >= 1;
    return marked ? text.left(p) : text;
}

}  // namespace

bool ConnectServer(const QString& name) {
    CHelperLists& list = HelperLists();
    const int i = list.FindServer(name);
    // The object is the caller's, so it is deleted on every return; a negative index never reaches
    // Server.
    std::unique_ptr<QObject> server(i >= 0 ? list.Server(i) : nullptr);
    if (!server) {
        // A typed or stale name: there is nothing to connect.
        LogMsg(QStringLiteral("ConnectServer: no server ") + name);
        return false;
    }
    // Cleared first, so that an error seen at the end comes from this attempt and not an earlier
    // one.
    RPCErrorSeen = false;
    if (!server->property("IsConnected").toBool()) {
        status(QStringLiteral("Connecting to ") + name);
        QMetaObject::invokeMethod(server.get(), "Connect");
        status(QString());
    }
    // IsConnected is read again after the attempt, and a remote call that failed on the way makes
    // the answer false even if the server says it is connected.
    return server->property("IsConnected").toBool() && !RPCErrorSeen;
}

bool ConnectOnDemand(QObject* server) {
    if (!server) return false;
    if (server->property("IsConnected").toBool()) return true;
    if (server->property("HasTriedToConnect").toBool()) return false;
    // The connection goes through the list's own object of that name, not the one passed in; a
    // server that is not discovered is not tried.
    if (server->property("IsDiscovered").toBool()) return ConnectServer(nameOf(*server));
    return false;
}

bool ConnectListChoice(QListWidget* list) {
    QListWidgetItem* item = list->currentItem();
    if (!item) return false;
    bool marked = false;
    const QString name = entryName(item->text(), marked);
    if (ConnectServer(name)) return true;
    if (!marked) item->setText(name + kNotConnected);
    return false;
}

bool ConnectComboChoice(QComboBox* box) {
    bool marked = false;
    const QString name = entryName(box->currentText(), marked);
    if (ConnectServer(name)) return true;
    // An editable box can hold a typed name with no entry behind it (index -1), which leaves
    // nothing to mark.
    if (!marked && box->currentIndex() >= 0) box->setItemText(box->currentIndex(), name + kNotConnected);
    return false;
}

bool IsRecovering(QObject* server, bool quiet) {
    RPCErrorSeen = false;
    const int state = server->property("DatasetRecoveryState").toInt();
    // Reading the state can itself fail remotely; the server then counts as unusable, and no
    // message is shown even when quiet is false.
    if (RPCErrorSeen) return true;
    // Only state 1 passes. A property that is absent reads as 0 and so counts as recovering.
    if (state == 1) return false;
    if (!quiet)
        UiSeam().MessageBox(nullptr, nameOf(*server) + QStringLiteral(" is recovering its databases. Please try again later."),
                            QMessageBox::Warning);
    return true;
}

// Takes the causes in turn: a protocol mismatch, or a server that is not waiting for credentials,
// answers false without the log-on dialog; otherwise the dialog runs and its result is the answer.
bool CheckConnection(QObject* server) {
    LogMsg(QStringLiteral("CheckConnection"));
    const QString name = nameOf(*server);
    if (server->property("IsProtocolBad").toBool()) {
        UiSeam().MessageBox(nullptr,
                            QStringLiteral("Communication protocol for ") + name +
                                QStringLiteral(" doesn't match this program - can't connect."),
                            QMessageBox::Warning);
        status(QStringLiteral("RPC Protocol mismatch"));
        return false;
    }
    frmShell* shell = frmShell::Instance();
    status(QStringLiteral("No connection to ") + name);
    if (shell) shell->tmrTimer->stop();
    const QString reason = server->property("AuthError").toString();
    if ((server->property("AuthFlags").toInt() & 1) != 0 && !reason.isEmpty())
        UiSeam().MessageBox(nullptr, QStringLiteral("Server ") + name + QStringLiteral(": ") + reason, QMessageBox::Warning);
    if (!server->property("AuthWaiting").toBool()) return false;
    // The shell is the dialog's parent, so it is restored first to keep the dialog from being
    // hidden along with it.
    if (shell && shell->isMinimized()) shell->showNormal();
    status(QStringLiteral("Authentication required for ") + name);
    // Saved and put back, so that a request handled inside another one's dialog does not lose the
    // outer server.
    QObject* outer = AuthServer;
    AuthServer = server;
    // Starts as refused; a true left by an earlier dialog would otherwise count as this one's
    // consent.
    DialogOK = false;
    {
        frmAuth dialog(shell);
        UiSeam().RunDialog(dialog);
    }
    AuthServer = outer;
    ShowBusy(true);
    LogMsg(QStringLiteral("AuthGo"));
    // Set before AuthGo, which is called after a refusal too, so that the waiting server learns
    // the outcome either way.
    server->setProperty("AuthSupplied", DialogOK);
    QMetaObject::invokeMethod(server, "AuthGo");
    ShowBusy(false);
    return DialogOK;
}

}  // namespace Holdfast

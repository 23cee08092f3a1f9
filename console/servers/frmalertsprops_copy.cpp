// The copy of a whole alert routing from another server the console knows:
// the chooser, the connection, the two questions, the routes this server
// cannot use cleared from the source, and the copy written at once.
#include <QLabel>
#include <QMessageBox>

#include <memory>

#include "console/frmhelper.h"
#include "console/holdfast.h"
#include "console/servers/frmalertsprops.h"
#include "console/servers/frmserver.h"
#include "terminal/uiseam.h"

namespace {

// Each constant is a single bit, tested alike in PossibleRoutes and in an item's Redirections.
// Because the bits are distinct they can be added into one mask: 8 + 2 = 10 stands for both.
constexpr int kSNMP = 2;
constexpr int kMail = 8;

// The result starts as null, so a call that cannot be made also comes back as null. Callers put
// the item into a unique_ptr, so they own and delete it.
QObject* itemOf(QObject* config, int index) {
    QObject* item = nullptr;
    QMetaObject::invokeMethod(config, "AlertItem", Q_RETURN_ARG(QObject*, item), Q_ARG(int, index));
    return item;
}

QString nameOf(const QObject* server) { return server ? server->property("Name").toString() : QString(); }

// What the copy would bring that this server cannot use; empty when
// nothing.
QString unusable(bool mailHere, bool snmpHere, int mailUsers, int snmpUsers) {
    // Only whether a count is above zero matters. With neither route here, 3 mail users and 1 SNMP
    // user give the combined wording; 0 and 1 fall through to the SNMP wording.
    const bool snmpLost = !snmpHere && snmpUsers > 0;
    if (!mailHere) {
        if (mailUsers > 0 && snmpLost) return QStringLiteral("EMail and SNMP which are");
        if (mailUsers > 0) return QStringLiteral("EMail which is");
    }
    return snmpLost ? QStringLiteral("SNMP which is") : QString();
}

}  // namespace

void frmAlertsProps::cmdCopyAlerts_Click() {
    if (Holdfast::IsBusy()) return;
    // Both globals are cleared before the chooser runs, so an answer left by an earlier dialog
    // cannot pass for this one.
    Holdfast::ChosenServer.reset();
    Holdfast::DialogOK = false;
    {
        frmServer chooser(&frmHelper::Get());
        chooser.setWindowTitle(QStringLiteral("Copy Alert Configuration"));
        chooser.lblPrompt->setText(QStringLiteral("Select the system to copy from."));
        chooser.Form_Load();
        UiSeam().RunDialog(chooser);
    }
    activateWindow();
    if (!Holdfast::DialogOK) return;
    const Holdfast::ServerRef chosen = Holdfast::ChosenServer;
    if (!chosen) {
        UiSeam().MessageBox(this, QStringLiteral("No system was chosen"), QMessageBox::Warning);
        return;
    }
    Holdfast::SetBusy(this, true);
    // Every return below goes through release, otherwise the form would stay busy. A new early
    // exit has to do the same.
    auto release = [this] { Holdfast::SetBusy(this, false); };
    // The connection has to stand before the configuration of the chosen server is read below.
    if (!Holdfast::ConnectServer(nameOf(chosen.get())) || Holdfast::IsRecovering(chosen.get(), false)) return release();
    if (UiSeam().MessageBox(this,
                            QStringLiteral("You have chosen to copy alert routing configuration from ") + nameOf(chosen.get()) +
                                QStringLiteral(".\r\nThis operation cannot be undone."),
                            QMessageBox::Warning, QMessageBox::Ok | QMessageBox::Cancel,
                            QMessageBox::Ok) != QMessageBox::Ok)
        return release();
    const std::unique_ptr<QObject> source(chosen->property("AlertConfiguration").value<QObject*>());
    if (!source) return release();
    int mask = 0;
    const bool mailHere = (PossibleRoutes & kMail) != 0;
    const bool snmpHere = (PossibleRoutes & kSNMP) != 0;
    // When this server has both routes nothing has to be cleared: the counting and the second
    // question are skipped and mask stays 0.
    if (!(mailHere && snmpHere)) {
        const int count = source->property("AlertItemCount").toInt();
        if (count <= 0) return release();
        int mailUsers = 0, snmpUsers = 0;
        for (int i = 0; i < count; ++i) {
            const std::unique_ptr<QObject> item(itemOf(source.get(), i));
            // An item that cannot be fetched counts as having no routes. A value of 10 adds one to
            // both counters, a value of 2 only to snmpUsers.
            const int r = item ? item->property("Redirections").toInt() : 0;
            mailUsers += (r & kMail) != 0;
            snmpUsers += (r & kSNMP) != 0;
        }
        const QString wording = unusable(mailHere, snmpHere, mailUsers, snmpUsers);
        if (!wording.isEmpty()) {
            const QString here = nameOf(Holdfast::CurrentServer.get());
            if (UiSeam().MessageBox(this,
                                    QStringLiteral("Some of the copied redirections make use of ") + wording +
                                        QStringLiteral(" not available on server ") + here +
                                        QStringLiteral("\r\n\r\n    Choose OK to clear such settings after they are copied."
                                                       "\r\n    Choose CANCEL to cancel this copy operation."),
                                    QMessageBox::Warning, QMessageBox::Ok | QMessageBox::Cancel,
                                    QMessageBox::Ok) != QMessageBox::Ok)
                return release();
            // With mail missing and SNMP present the mask is 8 + 0 = 8, and an item holding 10
            // becomes 10 & ~8 = 2.
            mask = (mailHere ? 0 : kMail) + (snmpHere ? 0 : kSNMP);
            // A second pass, run only after the question is confirmed, so that cancelling leaves
            // the source's items as they were.
            for (int i = 0; i < count; ++i) {
                const std::unique_ptr<QObject> item(itemOf(source.get(), i));
                if (!item) continue;
                const int r = item->property("Redirections").toInt();
                if (r & mask) item->setProperty("Redirections", r & ~mask);
            }
        }
    }
    QObject* here = Holdfast::CurrentServer.get();
    const std::unique_ptr<QObject> config(here ? here->property("AlertConfiguration").value<QObject*>() : nullptr);
    // The source was cleared first, so CopyFrom already reads the reduced routes.
    if (config) QMetaObject::invokeMethod(config.get(), "CopyFrom", Q_ARG(QObject*, source.get()));
    // The console's copy of the other server's routing matches it again.
    if (mask != 0) QMetaObject::invokeMethod(source.get(), "Forget");
    // The list is filled again from the new routing before the dirty mark is removed; no edit is
    // then left for Apply.
    ShowAlertList();
    Holdfast::SetDirty(this, false);
    release();
}

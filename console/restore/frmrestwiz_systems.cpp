// The wizard's systems and storage servers (pages 1 to 3), what to
// restore, the selection window bound to the storage server's catalog,
// the job's rule set and the default job names.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPalette>
#include <QPushButton>
#include <QRadioButton>
#include <QCheckBox>

#include "ax/axlvw.h"
#include "ax/axsys.h"
#include "ax/axtvw.h"
#include "console/frmhelper.h"
#include "console/frmshell.h"
#include "console/helperlists.h"
#include "console/holdfast.h"
#include "console/policies/frmrules.h"
#include "console/policies/frmsizer.h"
#include "console/restore/frmrestwiz.h"
#include "console/restore/restoreforms.h"

namespace {

// A null server gives an empty name, so callers can build their texts without checking first.
QString nameOf(const QObject* server) { return server ? server->property("Name").toString() : QString(); }

// The text is dropped silently when the main window does not exist.
void status(const QString& text) {
    if (frmShell* shell = frmShell::Instance()) shell->status(text);
}

// Sets the Button colour as well as Base, because many Qt styles draw a combo box that cannot be
// edited in the button colour.
void paintBox(QWidget* box, bool enabled, const QWidget* form) {
    box->setEnabled(enabled);
    QPalette colours = box->palette();
    colours.setColor(QPalette::Base, enabled ? QColor(255, 255, 255) : form->palette().color(QPalette::Window));
    colours.setColor(QPalette::Button, enabled ? QColor(255, 255, 255) : form->palette().color(QPalette::Window));
    box->setPalette(colours);
}

}  // namespace

QString frmRestWiz::SystemName() const {
    const QList<QListWidgetItem*> items = lstTargets->selectedItems();
    return items.isEmpty() ? QString() : items.front()->text();
}

// Looks up the full name at the same row of lstFullnames, which runs parallel to lstTargets. Both
// the row and the selection are tested, since Qt can keep a current row while nothing is selected.
// Without a choice the result is empty.
QString frmRestWiz::SystemFullName() const {
    const int row = lstTargets->currentRow();
    return row >= 0 && row < lstFullnames->count() && !lstTargets->selectedItems().isEmpty() ? lstFullnames->item(row)->text()
                                                                                              : QString();
}

// Fills the list of systems with each storage server and, where it can be asked, the systems in
// its catalog. A system known to several storage servers appears once.
void frmRestWiz::GetServers() {
    CHelperLists& lists = HelperLists();
    const int count = lists.ServerCount();
    Holdfast::LogMsg(QStringLiteral("GetServers adding at least ") + QString::number(count));
    auto add = [this](const QString& name, const QString& fullName) {
        // Duplicates are judged by the full name, so two systems that share a short name but
        // differ in full name are both listed. A blank full name is skipped, which also covers a
        // CatalogServer call that filled in nothing.
        if (fullName.trimmed().isEmpty() || Holdfast::ListIndexOf(lstFullnames, fullName) != -1) return;
        Holdfast::LogMsg(QStringLiteral("Adding ") + name + QStringLiteral(" and ") + fullName);
        // Both lists grow together; adding to one alone would make SystemFullName return the name
        // of another system.
        lstFullnames->addItem(fullName);
        lstTargets->addItem(name);
    };
    for (int i = 0; i < count; ++i) {
        const std::unique_ptr<QObject> server(lists.Server(i));
        if (!server) continue;
        add(nameOf(server.get()), server->property("FullName").toString());
        // The server itself was added before this test, so one that cannot be reached is still
        // offered, just without the systems in its catalog.
        if (!EnsureConnected(server.get())) continue;
        const int systems = server->property("CatalogServerCount").toInt();
        for (int j = 0; j < systems; ++j) {
            QString fullName, shortName;
            QMetaObject::invokeMethod(server.get(), "CatalogServer", Q_ARG(int, j), Q_ARG(QString*, &fullName),
                                      Q_ARG(QString*, &shortName));
            add(shortName, fullName);
        }
    }
    if (lstTargets->count() == 1) lstTargets->setCurrentRow(0);
}

// Tells whether a server can be asked for its catalog, trying to connect if necessary. With
// SwitchFastRestore set it reports the present state and makes no attempt to connect.
bool frmRestWiz::EnsureConnected(QObject* server) {
    auto askable = [server] { return server->property("IsConnected").toBool() || server->property("IsDiscovered").toBool(); };
    if (Holdfast::SwitchFastRestore) return askable();
    if (!askable()) {
        status(QStringLiteral("Connecting to ") + nameOf(server));
        QMetaObject::invokeMethod(server, "Connect");
        status(QString());
    }
    // The state is read again, since it is what shows whether the connection attempt worked.
    return askable();
}

// Lists the storage servers that hold the chosen system's catalog, along with those that could not
// be connected and so could not be asked. The return value tells whether at least one holds it,
// which does not mean that StorageServer is set.
bool frmRestWiz::FindStorageServers() {
    lstHoldfasts->clear();
    bool found = false;
    CHelperLists& lists = HelperLists();
    const int count = lists.ServerCount();
    const QString fullName = SystemFullName();
    for (int i = 0; i < count; ++i) {
        QObject* server = lists.Server(i);
        if (!server) continue;
        std::unique_ptr<QObject> held(server);
        const QString name = nameOf(server);
        if (Holdfast::ConnectOnDemand(server)) {
            bool has = false;
            QMetaObject::invokeMethod(server, "GotCatalogOf", Q_RETURN_ARG(bool, has), Q_ARG(QString, fullName));
            if (has) {
                Holdfast::LogMsg(QStringLiteral("Found HX ") + name + QStringLiteral(" for ") + SystemName());
                lstHoldfasts->addItem(name);
                // Ownership passes to StorageServer here. A server that is not handed over is
                // released by held at the end of its turn in the loop.
                StorageServer.setListed(held.release());
                found = true;
            }
        } else {
            Holdfast::LogMsg(QStringLiteral("Add ") + name + QStringLiteral(" for now"));
            lstHoldfasts->addItem(name);
        }
    }
    // StorageServer is kept only when there is nothing to choose between. One match plus one
    // unreachable server makes two entries, so it is reset even though the result is true.
    if (lstHoldfasts->count() == 1 && found) {
        SetupRegistryOpt();
        // Clearing this flag makes SetupForScanning bind the tree and the file list again, this
        // time to the new server.
        FileViewPrepared = false;
    } else {
        StorageServer.reset();
    }
    return found;
}

// Mirrors the selected row into lstFullnames. The button is touched on page 1 alone, so a
// selection change made from another page does not alter it.
void frmRestWiz::lstTargets_Click() {
    const bool any = !lstTargets->selectedItems().isEmpty();
    if (CurPage == 1) cmdNav[2]->setEnabled(any);
    lstFullnames->setCurrentRow(any ? lstTargets->currentRow() : -1);
}

void frmRestWiz::lstHoldfasts_Click() {
    // A true result means the click is ignored, and it returns without the matching call that ends
    // the busy state.
    if (Holdfast::SetBusy(this, true)) return;
    if (Holdfast::ConnectListChoice(lstHoldfasts) && CheckStorageServer()) cmdNav[2]->setEnabled(true);
    Holdfast::SetBusy(this, false);
}

// Accepts the chosen storage server if it is still in the console's list and is not recovering.
// Otherwise the choice is cleared, so the user has to pick again.
bool frmRestWiz::CheckStorageServer() {
    const QList<QListWidgetItem*> items = lstHoldfasts->selectedItems();
    if (items.isEmpty()) return false;
    CHelperLists& lists = HelperLists();
    const int index = lists.FindServer(items.front()->text());
    const std::unique_ptr<QObject> server(index >= 0 ? lists.Server(index) : nullptr);
    if (server && !Holdfast::IsRecovering(server.get(), false)) return true;
    // Qt tracks the current row and the selection separately, so both are cleared.
    lstHoldfasts->setCurrentRow(-1);
    lstHoldfasts->clearSelection();
    return false;
}

// Offers just what the storage server holds for the chosen system: the Registry if it was backed
// up, and the volumes in its catalog. Without a storage server both calls are skipped, leaving the
// Registry and volume choices disabled.
void frmRestWiz::SetupRegistryOpt() {
    QObject* server = StorageServer.get();
    const QString fullName = SystemFullName();
    const QString storage = nameOf(server);
    bool registry = false;
    if (server) QMetaObject::invokeMethod(server, "GotRegistryOf", Q_RETURN_ARG(bool, registry), Q_ARG(QString, fullName));
    optRegistry->setEnabled(registry);
    lblNoRegistry->setVisible(!registry);
    if (!registry)
        lblNoRegistry->setText(QStringLiteral("(The Registry of ") + SystemName() +
                               QStringLiteral(" has not been backed up to the Backup Service of ") + storage + u')');
    cboDrive->clear();
    QString volumes;
    if (server) QMetaObject::invokeMethod(server, "CatalogVolumesOf", Q_RETURN_ARG(QString, volumes), Q_ARG(QString, fullName));
    // The volumes arrive as one string of two-character names, so "C:D:" gives "C:" and "D:". The
    // loop condition drops an odd character left at the end.
    for (qsizetype i = 0; i + 1 < volumes.size(); i += 2) cboDrive->addItem(volumes.mid(i, 2));
    optVolume->setEnabled(cboDrive->count() > 0);
    if (cboDrive->count() > 0) cboDrive->setCurrentIndex(0);
    // A choice that is no longer offered falls back to the selected files.
    if ((optVolume->isChecked() && !optVolume->isEnabled()) || (optRegistry->isChecked() && !optRegistry->isEnabled())) {
        optFiles->setChecked(true);
        optWhat_Click();
    }
    lblWhatToRestore->setText(QStringLiteral("What data from ") + SystemName() +
                              QStringLiteral(" do you want to restore from the Backup Service of ") + storage + u'?');
}

void frmRestWiz::optWhat_Click() { paintBox(cboDrive, optVolume->isChecked(), this); }

// Adapts the shared selection window to the current choice: the as-of controls show for a time
// slice and are hidden otherwise.
void frmRestWiz::PrepareSizer() {
    frmSizer* sizer = frmSizer::Get(this);
    const bool historic = optTimeSlice->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{sizer->chkRestoreDateTime, sizer->txtRestoreDateTime, sizer->cmdRestoreDateTime})
        w->setVisible(historic);
    QLabel* label = sizer->lblSelectFiles[1];
    // The full text is kept in the Tag and the label is rebuilt from it each time, so a shortened
    // label can be restored. For current data it is cut one character past the first full stop:
    // "Pick files. Set a date." becomes "Pick files. ".
    QString text = label->property("Tag").toString();
    if (optCurrent->isChecked()) {
        const qsizetype stop = text.indexOf(u'.');
        if (stop >= 0) text = text.left(stop + 2);
    }
    label->setText(text);
}

// Binds the tree and the file list to the storage server's catalog, once for each server. Later
// calls return at once until FileViewPrepared is cleared, which keeps the user's place in the
// tree.
void frmRestWiz::SetupForScanning() {
    if (FileViewPrepared) return;
    frmSizer* sizer = frmSizer::Get(this);
    const QDateTime asOf = RestoreForms::FromTag(sizer->txtRestoreDateTime->property("Tag").toString()).addSecs(59);
    const bool deleted = sizer->chkShowDeleted->isChecked();
    // The as-of time applies to a time slice with its box ticked and a tag that parses; in all
    // other cases -1.0 asks for current data.
    const double when = optTimeSlice->isChecked() && sizer->chkRestoreDateTime->isChecked() && asOf.isValid()
                            ? RestoreForms::ToDate(asOf)
                            : -1.0;
    QObject* storage = StorageServer.get();
    const QString fullName = SystemFullName();
    CAxTvw* tree = sizer->KRTree;
    // The old server is detached before the settings change, and the new one is attached once they
    // are in place. The path comes last, since it refers to the new server's catalog.
    tree->setHXServer(nullptr);
    tree->setServerName(QString());
    tree->setShowDeleted(deleted);
    tree->setAsOfTime(when);
    tree->setHXServer(storage);
    tree->setServerName(fullName);
    tree->setPath(SystemName());
    CAxLvw* files = sizer->KRFiles;
    files->setHXServer(nullptr);
    files->setServerName(QString());
    files->setShowDeleted(deleted);
    files->setAsOfTime(when);
    // The marks come from KRRules, the same source GetRuleset uses for selected files.
    if (frmRules* rules = frmRules::Instance()) {
        const std::unique_ptr<QObject> selection(rules->KRRules->Context());
        files->setContext(selection.get());
    }
    files->setHXServer(storage);
    files->setServerName(fullName);
    // The list opens at the tree's current node, so the tree has to be set up first.
    files->setPath(tree->NodePath());
    FileViewPrepared = true;
}

// Returns the rules that say what to restore, owned by the caller. Selected files use the rules of
// the rules window, or null if it does not exist; the other choices build a fresh set.
std::unique_ptr<QObject> frmRestWiz::GetRuleset() {
    if (optFiles->isChecked()) {
        frmRules* rules = frmRules::Instance();
        return std::unique_ptr<QObject>(rules ? rules->KRRules->Context() : nullptr);
    }
    std::unique_ptr<QObject> set(frmHelper::Get().KRSys->Ruleset());
    // Clearing first means the set holds nothing but the rules added below. For the Registry none
    // are added, and the set goes out empty.
    QMetaObject::invokeMethod(set.get(), "Clear");
    auto add = [&set](const QString& volume) {
        // Each rule covers a whole volume: "C:" becomes "C:\*".
        QMetaObject::invokeMethod(set.get(), "AddRule", Q_ARG(QString, volume + QStringLiteral("\\*")), Q_ARG(int, 1));
    };
    if (optVolume->isChecked()) add(cboDrive->currentText());
    else if (optAllFiles->isChecked())
        for (int i = 0; i < cboDrive->count(); ++i) add(cboDrive->itemText(i));
    return set;
}

// Proposes a job name that fits the current choice. A Tag that is not empty blocks this, so the
// name in the box is kept.
void frmRestWiz::SetDefaultName() {
    if (!txtName->property("Tag").toString().isEmpty()) return;
    const QString system = SystemName();
    QString name;
    if (optAllFiles->isChecked()) name = QStringLiteral("Restore all files and directories for ") + system;
    else if (optVolume->isChecked()) name = QStringLiteral("Restore volume ") + cboDrive->currentText() + QStringLiteral(" for ") + system;
    else if (optFiles->isChecked()) name = QStringLiteral("Restore one or more files for ") + system;
    else if (optRegistry->isChecked()) name = QStringLiteral("Restore Registry for ") + system;
    // setText signals the change at once, so the guard has to be up before the call and down right
    // after it.
    namingGuard_ = true;
    txtName->setText(name);
    namingGuard_ = false;
    txtName->setProperty("Tag", QString());
}

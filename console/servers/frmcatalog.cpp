/*
 * Lists the systems in the current server's catalog and deletes one volume or all volumes of the
 * system that was clicked. Form_Load fills the list and stores each full name in its entry; the
 * viewport's event filter turns mouse releases into lvwSystem_Click, which records SelectedSystem
 * and loads the volumes. EnableDeleteOptions keeps the two options and the volume box in step with
 * that choice. cmdOk_Click builds a path from this state, asks, and calls the server. The busy
 * flag blocks clicks, OK and Cancel while a server call runs, and the dirty flag decides whether
 * OK has anything to do.
 */
#include "console/servers/frmcatalog.h"

#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QTreeWidget>

#include "console/holdfast.h"
#include "console/policies/formbuild.h"
#include "console/policies/policyeditor.h"
#include "terminal/uiseam.h"

using FormBuild::label;
using FormBuild::named;

namespace {

const QString kPlacement = QStringLiteral("Catalog window");
constexpr int kKeyRole = Qt::UserRole;

QString serverName() {
    return Holdfast::CurrentServer ? Holdfast::CurrentServer->property("Name").toString() : QString();
}

// An option set on or off; off leaves its group with none selected.
void setOption(QRadioButton* option, bool on) {
    // An option already in the wanted state is left alone, so its group is not disturbed.
    if (option->isChecked() == on) return;
    if (on) {
        option->setChecked(true);
        return;
    }
    // Qt does not let the checked button of an exclusive group be unchecked, so exclusivity is
    // lifted for the change and put back afterwards.
    option->setAutoExclusive(false);
    option->setChecked(false);
    option->setAutoExclusive(true);
}

}  // namespace

frmCatalog::frmCatalog(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmCatalog"));
    setWindowTitle(QStringLiteral("Manage Catalog"));
    resize(420, 330);
    lblSystem = label(this, QStringLiteral("lblSystem"), QString(), QRect(12, 10, 396, 34));
    lvwSystem = named(new QTreeWidget(this), QStringLiteral("lvwSystem"));
    lvwSystem->setGeometry(12, 48, 396, 140);
    lvwSystem->setRootIsDecorated(false);
    lvwSystem->setHeaderLabels({QStringLiteral("Name")});
    Holdfast::FullRowSelect(lvwSystem);
    lblSystem->setBuddy(lvwSystem);
    fraDelete = named(new QGroupBox(QStringLiteral("Delete"), this), QStringLiteral("fraDelete"));
    fraDelete->setGeometry(12, 196, 396, 84);
    optDelete[0] = named(new QRadioButton(QStringLiteral("A &volume"), fraDelete), PolicyEditor::ArrayName(QStringLiteral("optDelete"), 0));
    optDelete[0]->setGeometry(12, 22, 110, 24);
    cboVolume = named(new QComboBox(fraDelete), QStringLiteral("cboVolume"));
    cboVolume->setGeometry(126, 22, 120, 24);
    optDelete[1] = named(new QRadioButton(QStringLiteral("&All volumes"), fraDelete), PolicyEditor::ArrayName(QStringLiteral("optDelete"), 1));
    optDelete[1]->setGeometry(12, 52, 200, 24);
    optDelete[0]->setChecked(true);
    optDelete[0]->setEnabled(false);
    optDelete[1]->setEnabled(false);
    cboVolume->setEnabled(false);
    cmdOk = named(new QPushButton(QStringLiteral("OK"), this), QStringLiteral("cmdOk"));
    cmdOk->setGeometry(236, 292, 80, 26);
    cmdOk->setDefault(true);
    cmdCancel = named(new QPushButton(QStringLiteral("Cancel"), this), QStringLiteral("cmdCancel"));
    cmdCancel->setGeometry(328, 292, 80, 26);
    cmdCancel->setAutoDefault(false);

    // The list reports every click, also one on no entry.
    lvwSystem->viewport()->installEventFilter(this);
    connect(cmdOk, &QPushButton::clicked, this, [this] { cmdOk_Click(); });
    connect(cmdCancel, &QPushButton::clicked, this, [this] { cmdCancel_Click(); });
    auto changed = [this] {
        // The signals connected below, activated and clicked, come from the user and not from
        // setCurrentIndex or setChecked, so filling the box in code does not mark the dialog
        // dirty.
        if (!Holdfast::IsBusy()) Holdfast::SetDirty(this, true);
    };
    connect(cboVolume, &QComboBox::activated, this, changed);
    for (QRadioButton* option : optDelete) connect(option, &QRadioButton::clicked, this, changed);
}

void frmCatalog::Show(QWidget* owner) {
    frmCatalog dialog(owner);
    dialog.Form_Load();
    UiSeam().RunDialog(dialog);
}

void frmCatalog::Form_Load() {
    Holdfast::CenterOnScreen(this);
    Holdfast::LoadPlacement(this, kPlacement);
    // No system is chosen yet, so everything in the Delete frame starts disabled.
    EnableDeleteOptions(false, 0);
    QObject* server = Holdfast::CurrentServer.get();
    const int count = server ? server->property("CatalogServerCount").toInt() : 0;
    QSet<QString> keys;
    // The fixed bound ends the loop even if the server reports an absurd count.
    for (int i = 0; i < count && i < 100000; ++i) {
        QString full, norm;
        // The server fills both strings through pointers: full becomes the hidden key used for
        // later calls, norm is the text the list shows.
        QMetaObject::invokeMethod(server, "CatalogServer", Q_ARG(int, i), Q_ARG(QString*, &full), Q_ARG(QString*, &norm));
        // A key the list already holds cannot be added: that entry is left
        // out.
        if (keys.contains(full)) continue;
        keys.insert(full);
        auto* entry = new QTreeWidgetItem(lvwSystem, {norm});
        entry->setData(0, kKeyRole, full);
    }
    lblSystem->setText(Holdfast::ReplaceWord(
        QStringLiteral("&Select the system whose volumes you want to delete from the Backup Service of XXX."), serverName(),
        QStringLiteral("XXX")));
    Holdfast::SetDirty(this, false);
}

// With volumes present, both options follow SystemChosen and the single volume becomes the preset.
// Without volumes only the option for all volumes can be used, and it is preset instead. With
// SystemChosen false everything is disabled. The box turns white only when it can be used.
void frmCatalog::EnableDeleteOptions(bool SystemChosen, int16_t VolumeCount) {
    const QColor window = palette().color(QPalette::Window);
    auto background = [this, window](bool white) {
        QPalette p = cboVolume->palette();
        // Base and Button are both set, because which of the two roles paints a combo box depends
        // on the style.
        p.setColor(QPalette::Base, white ? QColor(255, 255, 255) : window);
        p.setColor(QPalette::Button, white ? QColor(255, 255, 255) : window);
        cboVolume->setPalette(p);
    };
    if (VolumeCount > 0) {
        cboVolume->setEnabled(SystemChosen);
        background(SystemChosen);
        optDelete[0]->setEnabled(SystemChosen);
        setOption(optDelete[0], SystemChosen);
        optDelete[1]->setEnabled(SystemChosen);
    } else {
        cboVolume->setEnabled(false);
        background(false);
        optDelete[0]->setEnabled(false);
        optDelete[1]->setEnabled(SystemChosen);
        setOption(optDelete[1], SystemChosen);
    }
}

// A click on an entry replaces the whole selection state: the key, the options and the volume box.
// A null entry resets the key and the options.
void frmCatalog::lvwSystem_Click(QTreeWidgetItem* entry) {
    if (Holdfast::IsBusy()) return;
    if (!entry) {
        // Nothing is shown chosen now: OK must not delete the system
        // clicked before.
        EnableDeleteOptions(false, 0);
        SelectedSystem.clear();
        Holdfast::SetDirty(this, false);
        return;
    }
    SelectedSystem = entry->data(0, kKeyRole).toString();
    Holdfast::SetBusy(this, true);
    QString volumes;
    if (QObject* server = Holdfast::CurrentServer.get())
        QMetaObject::invokeMethod(server, "CatalogVolumesOf", Q_RETURN_ARG(QString, volumes), Q_ARG(QString, SelectedSystem));
    // EnableDeleteOptions only tests for more than zero, so the length of the string will do as
    // the count. The limit keeps the cast from wrapping: 40000 would turn into -25536 and look
    // like no volumes.
    EnableDeleteOptions(true, int16_t(qMin<qsizetype>(volumes.size(), 32767)));
    Holdfast::SetBusy(this, false);
    cboVolume->clear();
    // Volumes arrive as one string with two characters for each, so "C:D:" yields the entries "C:"
    // and "D:".
    for (qsizetype at = 0; at < volumes.size(); at += 2) cboVolume->addItem(volumes.mid(at, 2));
    optDelete[0]->setEnabled(cboVolume->count() > 0);
    if (cboVolume->count() > 0) cboVolume->setCurrentIndex(0);
    // Choosing a system is already a change: cmdOk_Click deletes nothing while the dialog is not
    // dirty.
    Holdfast::SetDirty(this, true);
}

bool frmCatalog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lvwSystem->viewport() && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // The watched object is the viewport, so the mouse position is already in the coordinates
        // itemAt expects. It returns null beside the entries, which lvwSystem_Click takes as no
        // choice.
        QTreeWidgetItem* entry = lvwSystem->itemAt(mouse->position().toPoint());
        if (entry) lvwSystem->setCurrentItem(entry);
        lvwSystem_Click(entry);
    }
    return QDialog::eventFilter(watched, event);
}

void frmCatalog::cmdOk_Click() {
    if (Holdfast::IsBusy()) return;
    // Without a change or a chosen system, OK just closes the dialog and the server is not called.
    if (!Holdfast::IsDirty(this) || SelectedSystem.isEmpty()) {
        QDialog::done(QDialog::Accepted);
        return;
    }
    QString entry = QStringLiteral("\\\\") + SelectedSystem + u'\\';
    if (optDelete[0]->isChecked()) entry += cboVolume->currentText() + u'\\';
    // The question shows the path only up to the colon, \\SRV1\C in that case, while the server
    // still receives the full entry.
    const qsizetype colon = entry.indexOf(u':');
    const QString shown = colon < 0 ? entry : entry.left(colon);
    const QString question = QStringLiteral("Are you sure you want to delete ") + shown +
                             QStringLiteral(" from the catalog of ") + serverName() + u'?';
    // Any answer but yes leaves the dialog open with the selection intact.
    if (Holdfast::MsgBox(this, question, 4 + 48) != Holdfast::kAnswerYes) return;
    Holdfast::SetBusy(this, true);
    if (QObject* server = Holdfast::CurrentServer.get())
        QMetaObject::invokeMethod(server, "CatalogDelete", Q_ARG(QString, entry));
    Holdfast::SetBusy(this, false);
    QDialog::done(QDialog::Accepted);
}

void frmCatalog::cmdCancel_Click() {
    if (Holdfast::IsBusy()) return;
    QDialog::done(QDialog::Rejected);
}

// Escape and the window's close button arrive here in Qt, so they obey the same busy check as the
// Cancel button.
void frmCatalog::reject() { cmdCancel_Click(); }

void frmCatalog::done(int result) {
    Holdfast::SavePlacement(this, kPlacement);
    QDialog::done(result);
}

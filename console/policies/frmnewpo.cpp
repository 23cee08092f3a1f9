/*
 * Passes a policy name and an enable choice through Holdfast's shared variables, since Show
 * returns nothing. Show keeps the window on the stack for one modal run and fills it before
 * running it. OK goes through Putinformation, which must accept the name before DialogOK is set.
 * OK, Cancel, Escape and the close box all end in done, where the placement is saved.
 */
#include "console/policies/frmnewpo.h"

#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "console/helperlists.h"
#include "console/holdfast.h"
#include "console/policies/formbuild.h"
#include "terminal/uiseam.h"

namespace {

const QString kWindowSetting = QStringLiteral("New script window");

}  // namespace

frmNewPO::frmNewPO(QWidget* owner) : QDialog(owner) {
    using FormBuild::named;
    setObjectName(QStringLiteral("frmNewPO"));
    setWindowTitle(QStringLiteral("New Script Policy"));
    resize(360, 132);
    Label1 = FormBuild::label(this, QStringLiteral("Label1"), QStringLiteral("&Enter the name for this new script policy:"),
                              QRect(10, 10, 340, 18));
    txtName = named(new QLineEdit(this), QStringLiteral("txtName"));
    txtName->setGeometry(10, 30, 340, 22);
    // The buddy makes the label's mnemonic, Alt+E, move the focus to the name box.
    Label1->setBuddy(txtName);
    chkEnable = named(new QCheckBox(QStringLiteral("Automatically enable the policy when completed"), this), QStringLiteral("chkEnable"));
    chkEnable->setGeometry(10, 60, 340, 22);
    cmdOK = named(new QPushButton(QStringLiteral("OK"), this), QStringLiteral("cmdOK"));
    cmdOK->setGeometry(170, 96, 86, 26);
    cmdOK->setDefault(true);
    cmdCancel = named(new QPushButton(QStringLiteral("Cancel"), this), QStringLiteral("cmdCancel"));
    cmdCancel->setGeometry(264, 96, 86, 26);
    cmdCancel->setAutoDefault(false);
    txtName->installEventFilter(this);
    connect(cmdOK, &QPushButton::clicked, this, &frmNewPO::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmNewPO::cmdCancel_Click);
}

void frmNewPO::Show(QWidget* owner) {
    frmNewPO window(owner);
    window.Form_Load();
    UiSeam().RunDialog(window);
}

void frmNewPO::Form_Load() {
    Holdfast::CenterInShell(this);
    Holdfast::LoadPlacement(this, kWindowSetting);
    GetInformation();
    Holdfast::SetDirty(this, false);
}

void frmNewPO::GetInformation() { txtName->setText(Holdfast::NewPolicyName); }

// The trimmed text goes back into the box first, so the user sees the name being judged: "
// Nightly " becomes "Nightly", and a box of blanks becomes empty and is refused. The shared
// variables are written after both checks pass, so a refused name leaves them as they were.
bool frmNewPO::Putinformation() {
    txtName->setText(txtName->text().trimmed());
    const QString name = txtName->text();
    if (name.isEmpty()) {
        Holdfast::MsgBox(this, QStringLiteral("Invalid script name."), 48);
        txtName->setFocus();
        return false;
    }
    if (HelperLists().FindPolicy(name) != -1) {
        Holdfast::MsgBox(this, QStringLiteral("A policy with name already exists; please select a unique name."), 0);
        txtName->setFocus();
        return false;
    }
    Holdfast::NewPolicyName = name;
    Holdfast::EnableNewPolicy = chkEnable->isChecked();
    return true;
}

void frmNewPO::cmdOK_Click() {
    if (Holdfast::IsBusy()) return;
    if (!Putinformation()) return;
    Holdfast::DialogOK = true;
    done(QDialog::Accepted);
}

// DialogOK is not written here, so it keeps the value it had before the dialog opened.
void frmNewPO::cmdCancel_Click() {
    if (Holdfast::IsBusy()) return;
    done(QDialog::Rejected);
}

bool frmNewPO::eventFilter(QObject* watched, QEvent* event) {
    if (watched == txtName && event->type() == QEvent::FocusIn) Holdfast::SelectAllText(txtName);
    // The event is passed on, so the box still handles its own focus change.
    return QDialog::eventFilter(watched, event);
}

void frmNewPO::done(int result) {
    Holdfast::SavePlacement(this, kWindowSetting);
    QDialog::done(result);
}

// Escape and the close box cancel.
void frmNewPO::reject() { cmdCancel_Click(); }

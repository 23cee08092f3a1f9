/*
 * Runs a small modal dialog that moves a policy's name into a text box and back. Form_Load fills
 * the box and then clears the dirty flag, each later change of text sets it, and cmdOK_Click
 * writes the name only if it is set. Both buttons, Escape and the close box end in done, which
 * saves the window's placement.
 */
#include "console/policies/frmrenamepolicy.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "console/holdfast.h"
#include "console/policies/formbuild.h"
#include "terminal/uiseam.h"

namespace {

const QString kWindowSetting = QStringLiteral("Rename policy window");

}  // namespace

frmRenamePolicy::frmRenamePolicy(QWidget* owner) : QDialog(owner) {
    using FormBuild::named;
    setObjectName(QStringLiteral("frmRenamePolicy"));
    setWindowTitle(QStringLiteral("Rename Policy"));
    resize(360, 104);
    Label1 = FormBuild::label(this, QStringLiteral("Label1"), QStringLiteral("&Enter the new policy name:"), QRect(10, 10, 340, 18));
    txtName = named(new QLineEdit(this), QStringLiteral("txtName"));
    txtName->setGeometry(10, 30, 340, 22);
    Label1->setBuddy(txtName);
    cmdOK = named(new QPushButton(QStringLiteral("OK"), this), QStringLiteral("cmdOK"));
    cmdOK->setGeometry(170, 68, 86, 26);
    cmdOK->setDefault(true);
    cmdCancel = named(new QPushButton(QStringLiteral("Cancel"), this), QStringLiteral("cmdCancel"));
    cmdCancel->setGeometry(264, 68, 86, 26);
    cmdCancel->setAutoDefault(false);
    txtName->installEventFilter(this);
    connect(txtName, &QLineEdit::textChanged, this, [this] { Holdfast::SetDirty(this, true); });
    connect(cmdOK, &QPushButton::clicked, this, &frmRenamePolicy::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmRenamePolicy::cmdCancel_Click);
}

void frmRenamePolicy::Show(QWidget* owner) {
    frmRenamePolicy window(owner);
    window.Form_Load();
    UiSeam().RunDialog(window);
}

void frmRenamePolicy::Form_Load() {
    Holdfast::CenterOnScreen(this);
    Holdfast::LoadPlacement(this, kWindowSetting);
    const QObject* policy = Holdfast::CurrentPolicy.get();
    txtName->setText(policy ? policy->property("Name").toString() : QString());
    // Must follow setText, which emits textChanged and so marks the dialog dirty; in the other
    // order OK would treat the loaded name as an edit.
    Holdfast::SetDirty(this, false);
}

void frmRenamePolicy::cmdOK_Click() {
    if (Holdfast::IsDirty(this)) {
        // Trimming serves only this test. A name of blanks alone is refused, and the dialog stays
        // open with the focus back in the box.
        if (txtName->text().trimmed().isEmpty()) {
            Holdfast::MsgBox(this, QStringLiteral("Please specify a name."), 48);
            txtName->setFocus();
            return;
        }
        // With no current policy the dialog still closes, but DialogOK is left untouched.
        if (QObject* policy = Holdfast::CurrentPolicy.get()) {
            policy->setProperty("Name", txtName->text());
            Holdfast::DialogOK = true;
        }
    }
    done(QDialog::Accepted);
}

void frmRenamePolicy::cmdCancel_Click() { done(QDialog::Rejected); }

bool frmRenamePolicy::eventFilter(QObject* watched, QEvent* event) {
    // The event is still passed on, so the box takes the focus as usual.
    if (watched == txtName && event->type() == QEvent::FocusIn) Holdfast::SelectAllText(txtName);
    return QDialog::eventFilter(watched, event);
}

void frmRenamePolicy::done(int result) {
    Holdfast::SavePlacement(this, kWindowSetting);
    QDialog::done(result);
}

// Escape and the close box cancel.
void frmRenamePolicy::reject() { cmdCancel_Click(); }

/*
 * Asks for an account and moves it between the dialog's boxes and the properties of the object in
 * Holdfast::AuthServer, which has to be set before the dialog is built. The constructor creates
 * the widgets, loads the values and clears the dirty mark last, so only later edits by the user
 * count as a change. OK writes the values back if the form is dirty and reports through
 * Holdfast::DialogOK; Cancel writes nothing.
 */
#include "console/frmauth.h"

#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "console/holdfast.h"

namespace {

// The client library's log-on flags.
constexpr int kAuthFromServer = 4;
constexpr int kAuthFromDefault = 8;
// Loading and saving use different bits of AuthFlags: 8 checks chkSaveDefault when the form loads,
// while leaving it checked on OK writes 2.
constexpr int kAuthSaveServer = 1;
constexpr int kAuthSaveDefault = 2;

// The parent owns the new box. The length limit also cuts text set by the program, not only what
// is typed.
QLineEdit* box(QWidget* parent, const char* name, int length) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setMaxLength(length);
    return edit;
}

}  // namespace

frmAuth::frmAuth(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmAuth"));
    setWindowTitle(QStringLiteral("User Authentication Required"));
    lblPrompt = new QLabel(this);
    lblPrompt->setObjectName(QStringLiteral("lblPrompt"));
    lblPrompt->setWordWrap(true);
    txtUser = box(this, "txtUser", 20);
    txtDomain = box(this, "txtDomain", 15);
    txtPW = box(this, "txtPW", 14);
    txtPW->setEchoMode(QLineEdit::Password);
    chkSave = new QCheckBox(QStringLiteral("Save for this &system"), this);
    chkSave->setObjectName(QStringLiteral("chkSave"));
    chkSaveDefault = new QCheckBox(QStringLiteral("Save as the default for &all systems"), this);
    chkSaveDefault->setObjectName(QStringLiteral("chkSaveDefault"));
    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setDefault(true);
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));

    auto* grid = new QGridLayout(this);
    grid->addWidget(lblPrompt, 0, 0, 1, 2);
    const struct {
        const char* text;
        QLineEdit* edit;
    } rows[] = {{"&User Name:", txtUser}, {"&Domain:", txtDomain}, {"&Password:", txtPW}};
    int row = 1;
    // The row counter moves on with the second widget, so the boxes take rows 1 to 3, the check
    // boxes 4 and 5 and the buttons 6. The buddy makes the label's access key jump to its box.
    for (const auto& r : rows) {
        auto* label = new QLabel(QString::fromLatin1(r.text), this);
        label->setBuddy(r.edit);
        grid->addWidget(label, row, 0);
        grid->addWidget(r.edit, row++, 1);
        r.edit->installEventFilter(this);
        // textEdited reports only the user's typing; values loaded with setText do not mark the
        // form dirty.
        connect(r.edit, &QLineEdit::textEdited, this, [this] { Holdfast::SetDirty(this, true); });
    }
    grid->addWidget(chkSave, row++, 0, 1, 2);
    grid->addWidget(chkSaveDefault, row++, 0, 1, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdCancel);
    grid->addLayout(buttons, row, 0, 1, 2);
    for (QCheckBox* check : {chkSave, chkSaveDefault})
        connect(check, &QCheckBox::clicked, this, [this] { Holdfast::SetDirty(this, true); });
    connect(cmdOK, &QPushButton::clicked, this, [this] { cmdOK_Click(); });
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);

    // Form_Load.
    Holdfast::CenterOnScreen(this);
    // Comes after the centring, so that a stored position wins.
    Holdfast::LoadPlacement(this, QStringLiteral("Auth Window"));
    GetInformation();
    Holdfast::SetDirty(this, false);
}

// Without a server the boxes stay empty. A property the server lacks reads as empty text or as 0.
void frmAuth::GetInformation() {
    QObject* server = Holdfast::AuthServer;
    if (!server) return;
    lblPrompt->setText(QStringLiteral("Please specify an account with BACKUP privilege for system ") +
                       server->property("Name").toString());
    txtUser->setText(server->property("AuthUser").toString());
    txtDomain->setText(server->property("AuthDomain").toString());
    txtPW->clear();  // a stored password is never shown
    const int flags = server->property("AuthFlags").toInt();
    chkSave->setChecked((flags & kAuthFromServer) != 0);
    chkSaveDefault->setChecked((flags & kAuthFromDefault) != 0);
}

// Writes all four properties together, including boxes the user left alone. With both check boxes
// set, AuthFlags becomes 1 + 2 = 3.
void frmAuth::Putinformation() {
    QObject* server = Holdfast::AuthServer;
    if (!server) return;
    server->setProperty("AuthUser", txtUser->text());
    server->setProperty("AuthDomain", txtDomain->text());
    server->setProperty("AuthPassword", txtPW->text());
    server->setProperty("AuthFlags", (chkSave->isChecked() ? kAuthSaveServer : 0) +
                                         (chkSaveDefault->isChecked() ? kAuthSaveDefault : 0));
}

void frmAuth::cmdOK_Click() {
    // OK without a change lets the library use the account it offered.
    if (Holdfast::IsDirty(this)) Putinformation();
    // Cancel does not touch this value, so a caller that relies on it has to clear it before
    // running the dialog.
    Holdfast::DialogOK = true;
    accept();
}

// Both accept() and reject() end here, so the placement is stored either way, and before the base
// class hides the window.
void frmAuth::done(int result) {
    Holdfast::SavePlacement(this, QStringLiteral("Auth Window"));
    QDialog::done(result);
}

bool frmAuth::eventFilter(QObject* watched, QEvent* event) {
    // Selecting the text on focus lets typing replace it. The event is still passed on.
    if (event->type() == QEvent::FocusIn)
        if (auto* edit = qobject_cast<QLineEdit*>(watched)) Holdfast::SelectAllText(edit);
    return QDialog::eventFilter(watched, event);
}

/*
 * Edits a list of recipients and, for mail, the sender name and SMTP host of the current server.
 * The recipients come in and go out through Holdfast::PauseWaitMode as one string separated by
 * semicolons, while the sender settings are read from and written to the server's SMTPConfig.
 * DoNetSend, doEmail and doSender pick the mode: which frames show and whether OK checks the mail
 * fields. Form_Load fills the fields and then clears the dirty flag; cmdOK_Click takes in a name
 * still being typed, checks, stores through Putinformation and closes. Closing by accept or reject
 * passes through done, which refuses while the dialog is busy.
 */
#include "console/servers/frmnames.h"

#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "console/frmpausewait.h"
#include "console/holdfast.h"
#include "terminal/uiseam.h"

namespace {

const QString kWindowSetting = QStringLiteral("Names window");
constexpr int kMargin = 8;
constexpr int kWidth = 400;

QPushButton* button(QWidget* parent, const char* name, const char* text, int help) {
    auto* b = new QPushButton(QString::fromLatin1(text), parent);
    b->setObjectName(QString::fromLatin1(name));
    // Without this, a push button in a dialog becomes the default when it gets the focus, which
    // would upset the switching between Add and OK in txtName_Change.
    b->setAutoDefault(false);
    // An id of 0 leaves the property unset.
    if (help) b->setProperty("WhatsThisHelpID", help);
    return b;
}

QLineEdit* box(QWidget* parent, const char* name, int help) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setProperty("WhatsThisHelpID", help);
    return edit;
}

QLabel* label(QWidget* parent, const char* name, const QString& text) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setWordWrap(true);
    return l;
}

void helpIds(QWidget* a, int ia, QWidget* b, int ib, QWidget* c, int ic, QWidget* d, int id) {
    a->setProperty("WhatsThisHelpID", ia);
    b->setProperty("WhatsThisHelpID", ib);
    c->setProperty("WhatsThisHelpID", ic);
    d->setProperty("WhatsThisHelpID", id);
}

}  // namespace

frmNames::frmNames(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmNames"));
    setWindowTitle(QStringLiteral("Mail/NetSend Recipients"));

    fraFrom = new QGroupBox(QStringLiteral("Send E-Mail from"), this);
    fraFrom->setObjectName(QStringLiteral("fraFrom"));
    lblFromPrompt = label(fraFrom, "lblFromPrompt",
                          QStringLiteral("Enter the e-mail address used as the From: name for sending WHAT via e-mail. "
                                         "For example: XXX@example.com"));
    txtUser = box(fraFrom, "txtUser", 10262);
    Label1 = label(fraFrom, "Label1",
                   QStringLiteral("Enter the FQDN or IP address of the SMTP service. For example: mail.example.com"));
    txtHost = box(fraFrom, "txtHost", 10264);
    auto* from = new QVBoxLayout(fraFrom);
    // The casts give the braced list one element type; a range-based for cannot deduce it from
    // mixed pointer types.
    for (QWidget* w : {static_cast<QWidget*>(lblFromPrompt), static_cast<QWidget*>(txtUser),
                       static_cast<QWidget*>(Label1), static_cast<QWidget*>(txtHost)})
        from->addWidget(w);

    fraTo = new QGroupBox(QStringLiteral("E-mail Alerts to"), this);
    fraTo->setObjectName(QStringLiteral("fraTo"));
    lblToPrompt = label(fraTo, "lblToPrompt", QString());
    lvwNames = new QTreeWidget(fraTo);
    lvwNames->setObjectName(QStringLiteral("lvwNames"));
    lvwNames->setRootIsDecorated(false);
    lvwNames->setProperty("WhatsThisHelpID", 10268);
    Holdfast::FullRowSelect(lvwNames);
    Holdfast::FlatHeader(lvwNames);
    lvwNames->setFixedHeight(110);
    cmdRemove = button(fraTo, "cmdRemove", "&Delete", 10269);
    cmdRemove->setEnabled(false);
    txtName = box(fraTo, "txtName", 10270);
    cmdAdd = button(fraTo, "cmdAdd", "&Add", 10271);
    // Add stays disabled until txtName_Change sees some text, Delete until a row is clicked.
    cmdAdd->setEnabled(false);
    auto* to = new QGridLayout(fraTo);
    to->addWidget(lblToPrompt, 0, 0, 1, 2);
    to->addWidget(lvwNames, 1, 0);
    to->addWidget(cmdRemove, 1, 1, Qt::AlignTop);
    to->addWidget(txtName, 2, 0);
    to->addWidget(cmdAdd, 2, 1);

    cmdOK = button(this, "cmdOK", "OK", 10272);
    cmdOK->setDefault(true);
    cmdCancel = button(this, "cmdCancel", "Cancel", 10273);

    connect(txtName, &QLineEdit::textChanged, this, [this] { txtName_Change(); });
    // textChanged also fires when code sets the text, so loading the fields marks the dialog dirty
    // until Form_Load clears the mark.
    for (QLineEdit* edit : {txtUser, txtHost})
        connect(edit, &QLineEdit::textChanged, this, [this] { Holdfast::SetDirty(this, true); });
    for (QLineEdit* edit : {txtName, txtUser, txtHost}) edit->installEventFilter(this);
    lvwNames->installEventFilter(this);
    connect(lvwNames, &QTreeWidget::itemClicked, this, [this] { cmdRemove->setEnabled(true); });
    connect(cmdAdd, &QPushButton::clicked, this, [this] { cmdAdd_Click(); });
    connect(cmdRemove, &QPushButton::clicked, this, [this] { cmdRemove_Click(); });
    connect(cmdOK, &QPushButton::clicked, this, [this] { cmdOK_Click(); });
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
}

frmNames::~frmNames() = default;

// The dirty mark is cleared last because GetInformation sets the sender fields, and their signals
// mark the dialog dirty. Cleared earlier, an untouched dialog would count as changed and OK would
// write to the server.
void frmNames::Form_Load() {
    Holdfast::CenterOnScreen(this);
    Holdfast::LoadPlacement(this, kWindowSetting);
    lblFromPrompt->setText(Holdfast::ReplaceWord(lblFromPrompt->text(), QStringLiteral("reports and alerts"), QStringLiteral("WHAT")));
    lblFromPrompt->setText(Holdfast::ReplaceWord(lblFromPrompt->text(), QStringLiteral("Quillbank"), QStringLiteral("XXX")));
    Holdfast::SetBusy(this, true);
    GetInformation();
    Holdfast::SetBusy(this, false);
    Holdfast::SetDirty(this, false);
}

void frmNames::GetInformation() {
    Holdfast::SplitToList(lvwNames, Holdfast::PauseWaitMode, QStringLiteral(";"));
    // Remembers whether there were recipients at the start, so that cmdOK_Click can tell an
    // emptied list from one that was empty all along.
    HadNames = lvwNames->topLevelItemCount() > 0;
    lvwNames->setHeaderLabels({QStringLiteral("Name")});
    // The width is given in twips: at 15 twips a pixel, 1900 becomes 126 pixels.
    lvwNames->setColumnWidth(0, 1900 / Holdfast::TwipsPerPixelX);
    QObject* server = Holdfast::CurrentServer.get();
    // Cleared just before the read, so that an error seen afterwards belongs to this read and not
    // to an earlier call.
    Holdfast::RPCErrorSeen = false;
    SmtpConfig.reset(server ? server->property("SMTPConfig").value<QObject*>() : nullptr);
    // A missing object and a failed call both count as unread. An object may exist after a failed
    // call, but its values are then not trusted for writing back.
    smtpUnread_ = !SmtpConfig || Holdfast::RPCErrorSeen;
    if (smtpUnread_) Holdfast::LogMsg(QStringLiteral("Names: the mail sender settings were not read"));
    txtUser->setText(SmtpConfig ? SmtpConfig->property("FromName").toString() : QString());
    // An empty sender gets a default address built from the server's HostName. As Form_Load clears
    // the dirty mark later, this default alone is not stored by OK.
    if (txtUser->text().isEmpty() && server)
        txtUser->setText(QStringLiteral("Quillbank@") + server->property("HostName").toString());
    txtHost->setText(SmtpConfig ? SmtpConfig->property("HostName").toString() : QString());
}

// The recipients are handed back first and in any case; only the sender settings depend on a
// successful read and a current server.
void frmNames::Putinformation() {
    Holdfast::PauseWaitMode = Holdfast::JoinList(lvwNames, QStringLiteral(";"));
    // Settings that were never read are not written over the server's.
    if (smtpUnread_ || !Holdfast::CurrentServer) return;
    SmtpConfig->setProperty("FromName", txtUser->text());
    SmtpConfig->setProperty("HostName", txtHost->text());
    // The two values are first set on the local object; assigning that object to the server's
    // property is what hands them over.
    Holdfast::CurrentServer->setProperty("SMTPConfig", QVariant::fromValue<QObject*>(SmtpConfig.get()));
}

// Only the recipient frame is shown. IsEmail false makes cmdOK_Click skip the questions about
// sender and SMTP host.
void frmNames::DoNetSend() {
    setWindowTitle(QStringLiteral("Alert NetSend Configuration"));
    IsEmail = false;
    lblToPrompt->setText(QStringLiteral("Enter the names of the users or systems to which you want to send the alert message."));
    fraTo->setTitle(QStringLiteral("Send Alerts To"));
    fraTo->setFlat(true);
    // A frame without border shows no caption.
    fraTo->setStyleSheet(QStringLiteral("QGroupBox#fraTo { border: 0; margin-top: 0; padding-top: 0; }"
                                        "QGroupBox#fraTo::title { color: transparent; }"));
    helpIds(lvwNames, 20013, txtName, 20014, cmdRemove, 20015, cmdAdd, 20016);
    layoutMode(false, true);
}

// Both frames are shown; forAlerts changes nothing but the help id of the list.
void frmNames::doEmail(bool forAlerts) {
    setWindowTitle(QStringLiteral("E-Mail Configuration"));
    IsEmail = true;
    helpIds(lvwNames, forAlerts ? 10268 : 20007, txtName, 10270, cmdRemove, 10269, cmdAdd, 10271);
    layoutMode(true, true);
}

// Only the sender frame is shown. The recipient list is hidden but not emptied: cmdOK_Click still
// counts its entries and Putinformation still joins them.
void frmNames::doSender() {
    setWindowTitle(QStringLiteral("E-Mail Configuration"));
    IsEmail = true;
    helpIds(lvwNames, 20007, txtName, 10270, cmdRemove, 10269, cmdAdd, 10271);
    layoutMode(true, false);
}

// The shown frames stacked from the top, OK and Cancel right below the
// lowest, and the window just high enough; Qt reports the frame geometry,
// so the inner height is all that is set.
void frmNames::layoutMode(bool from, bool to) {
    int y = kMargin;
    const int width = kWidth;
    for (auto [frame, shown] : {std::pair{fraFrom, from}, std::pair{fraTo, to}}) {
        frame->setVisible(shown);
        // A hidden frame is disabled as well, so its fields and shortcuts take no input.
        frame->setEnabled(shown);
        if (!shown) continue;
        const int wrapped = frame->heightForWidth(width);
        // The wrapped labels make the height depend on the width. heightForWidth returns -1 where
        // a layout has no such dependence, and the minimum hint then decides.
        const int height = std::max(wrapped, frame->minimumSizeHint().height());
        frame->setGeometry(kMargin, y, width, height);
        // One frame 200 high moves y from 8 to 216. With buttons of 80 by 26, Cancel then stands
        // at x 328, OK at x 240, and the window becomes 416 by 250.
        y += height + kMargin;
    }
    // Both buttons get the larger width and height of the two hints, so they are equal in size
    // whatever their captions.
    const QSize okSize = cmdOK->sizeHint().expandedTo(cmdCancel->sizeHint());
    cmdCancel->setGeometry(kMargin + width - okSize.width(), y, okSize.width(), okSize.height());
    cmdOK->setGeometry(kMargin + width - 2 * okSize.width() - kMargin, y, okSize.width(), okSize.height());
    setFixedSize(width + 2 * kMargin, y + okSize.height() + kMargin);
}

// Moves the default button with the text: while a name is being typed, Enter adds it; with the box
// empty or blank, Enter means OK.
void frmNames::txtName_Change() {
    const bool empty = txtName->text().trimmed().isEmpty();
    cmdAdd->setEnabled(!empty);
    cmdAdd->setDefault(!empty);
    cmdOK->setDefault(empty);
}

void frmNames::cmdAdd_Click() {
    txtName->setText(txtName->text().trimmed());
    const QString name = txtName->text();
    if (name.isEmpty()) return;
    // MatchFixedString ignores case in Qt, so "Smith" is refused when "smith" is already listed.
    if (!lvwNames->findItems(name, Qt::MatchFixedString).isEmpty()) {
        UiSeam().MessageBox(this, QStringLiteral("Server ") + name + QStringLiteral(" is already in the list."),
                            QMessageBox::NoIcon);
        // Tells cmdOK_Click that the name was a duplicate. The text stays in the box for
        // correction; an empty box is no refusal.
        AddRefused = true;
    } else {
        lvwNames->addTopLevelItem(new QTreeWidgetItem(QStringList{name}));
        Holdfast::SetDirty(this, true);
        txtName->clear();
    }
    txtName->setFocus();
}

void frmNames::cmdRemove_Click() {
    if (QTreeWidgetItem* row = lvwNames->currentItem(); row && row->isSelected()) {
        // Deleting a QTreeWidgetItem also takes it out of its tree.
        delete row;
        lvwNames->clearSelection();
        // Qt moves the current row to a neighbour after a removal. Clearing it means that another
        // press of Delete does not remove that neighbour too; a row has to be clicked again.
        lvwNames->setCurrentItem(nullptr);
        Holdfast::SetDirty(this, true);
    }
    cmdRemove->setEnabled(false);
}

void frmNames::cmdOK_Click() {
    if (Holdfast::IsBusy()) return;
    AddRefused = false;
    // A name typed but not yet added is taken in first, so OK does not lose it. If it is a
    // duplicate, the dialog stays open.
    cmdAdd_Click();
    if (AddRefused) return;
    // Without changes the dialog closes at once; neither DialogOK nor the server's settings are
    // touched.
    if (Holdfast::IsDirty(this)) {
        const bool listed = lvwNames->topLevelItemCount() > 0;
        // Sender and host are only needed when there is someone to mail to. A missing sender may
        // be confirmed with No, but a missing host stops OK.
        if (IsEmail && listed) {
            if (txtUser->text().trimmed().isEmpty() &&
                UiSeam().TitledMessageBox(this, QStringLiteral("Enter From?"), QStringLiteral("Do you wish to enter a From: name?"),
                                          QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
                                          QMessageBox::Yes) == QMessageBox::Yes) {
                txtUser->setFocus();
                return;
            }
            if (txtHost->text().trimmed().isEmpty()) {
                UiSeam().MessageBox(
                    this, QStringLiteral("To send e-mail you must enter a fully qualified domain name for the SMTP service"),
                    QMessageBox::NoIcon);
                txtHost->setFocus();
                return;
            }
        }
        // Removing the last name must count as a result too: two names before and none now gives
        // true, none before and none now gives false.
        Holdfast::DialogOK = listed || HadNames;
        Holdfast::SetBusy(this, true);
        Putinformation();
        // Busy has to end before accept below, because done refuses to close a busy dialog.
        Holdfast::SetBusy(this, false);
    }
    accept();
}

void frmNames::done(int result) {
    if (Holdfast::BusyCantUnload()) return;
    Holdfast::SavePlacement(this, kWindowSetting);
    QDialog::done(result);
}

bool frmNames::eventFilter(QObject* watched, QEvent* event) {
    // When the focus enters one of the text boxes, Delete is disabled until a row is clicked
    // again. The list itself is exempt, as its focus goes with choosing a row.
    if (event->type() == QEvent::FocusIn && watched != lvwNames) {
        cmdRemove->setEnabled(false);
        if (watched == txtUser || watched == txtHost) Holdfast::SelectAllText(static_cast<QLineEdit*>(watched));
    }
    if (watched == lvwNames && event->type() == QEvent::KeyRelease &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        cmdRemove_Click();
        // The key release is consumed here, so it does not travel on to keyReleaseEvent and
        // trigger a second removal.
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void frmNames::keyReleaseEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Delete) cmdRemove_Click();
    QDialog::keyReleaseEvent(event);
}

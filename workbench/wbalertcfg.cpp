/*
 * Lets the user choose how a server's alerts are redirected and to whom. The main dialog reads the
 * server's alert configuration and writes each edit into its items at once, but only OK calls
 * Save; the other ways out end in Forget. Its helper dialogs edit a recipient list, pick another
 * server to copy from, or set the mail sender, which is written straight to the server and does
 * not wait for the main OK. Server errors arrive as CObException and are reported; a dialog that
 * cannot load its data closes itself through the event queue.
 */
#include "workbench/wbalertcfg.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "ob/obalert.h"
#include "ob/obiter.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbwidgets.h"

namespace {

using wb::named;

constexpr int IDD_ALERT_CONFIG = 162;
constexpr int IDD_COPY_SETTINGS = 165;
constexpr int IDD_EMAIL_LIST = 166;
constexpr int IDD_NETSEND_LIST = 167;
constexpr int IDD_MAIL_SENDER = 218;
// Longest text accepted for either mail setting. It is also the index of the last array element
// used, which holds the closing zero.
constexpr int kSmtpChars = 127;

// Hands the OK button back through ok so that each dialog connects its own handler. The box's
// accepted signal is left unconnected, so OK closes a dialog only when that handler calls accept,
// and a failed save can keep it open.
QDialogButtonBox* alertOkCancel(QDialog* dialog, QPushButton** ok) {
    auto* box = new QDialogButtonBox(dialog);
    *ok = named(box->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole), 1);
    (*ok)->setDefault(true);
    named(box->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole), 2);
    return box;
}

// Puts one name on each line with no line end after the last; an empty list gives an empty text,
// which clears the label.
QString joined(const std::vector<std::u16string>& names) {
    QStringList parts;
    for (const std::u16string& n : names) parts << QString::fromStdU16String(n);
    return parts.join(QStringLiteral("\r\n"));
}

// The constructors call this before the dialog runs, when a direct reject would have no running
// dialog to end. Queued, it takes effect once the event loop is turning.
void closeLater(QDialog* dialog) { QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection); }

}  // namespace

// ---- Alert Configuration (162) ----

QString CDlgAlertConfig::ItemLine(uint32_t mask, const QString& description) {
    // The columns are mail, SNMP and net send, in the order of the check boxes below the list. A
    // mask with mail and net send set gives "x   o   x   " before the description. The event log
    // has no column.
    QString line = mask & OB_ALERT_MAIL ? QStringLiteral("x  ") : QStringLiteral("o  ");
    line += mask & OB_ALERT_SNMP ? QStringLiteral(" x  ") : QStringLiteral(" o  ");
    line += mask & OB_ALERT_NETSEND ? QStringLiteral(" x   ") : QStringLiteral(" o   ");
    return line + description;
}

QString CDlgAlertConfig::AvailabilityNote(uint32_t possible) {
    const uint32_t all = OB_ALERT_EVENTLOG | OB_ALERT_SNMP | OB_ALERT_NETSEND | OB_ALERT_MAIL;
    // The note stays empty when all four ways are possible. Without SNMP and mail it reads
    // "Redirection(s) not available: SNMP Email".
    if ((possible & all) == all) return {};
    QString note = QStringLiteral("Redirection(s) not available:");
    if (!(possible & OB_ALERT_SNMP)) note += QStringLiteral(" SNMP");
    if (!(possible & OB_ALERT_NETSEND)) note += QStringLiteral(" NetSend");
    if (!(possible & OB_ALERT_MAIL)) note += QStringLiteral(" Email");
    if (!(possible & OB_ALERT_EVENTLOG)) note += QStringLiteral(" EventLog");
    return note;
}

CDlgAlertConfig::CDlgAlertConfig(CObServer* server, QWidget* parent) : QDialog(parent), server_(server) {
    wb::SetTemplate(this, IDD_ALERT_CONFIG, QStringLiteral("Alert Configuration"));
    auto* layout = new QVBoxLayout(this);
    list_ = named(new QListWidget(this), 1094);
    layout->addWidget(list_);
    auto* boxes = new QHBoxLayout;
    snmp_ = named(new QCheckBox(QStringLiteral("&Generate SNMP Alert"), this), 1149);
    mail_ = named(new QCheckBox(QStringLiteral("&Send mail message"), this), 1150);
    netSend_ = named(new QCheckBox(QStringLiteral("&NET SEND Message"), this), 1151);
    for (QCheckBox* b : {mail_, snmp_, netSend_}) boxes->addWidget(b);
    boxes->addStretch();
    layout->addLayout(boxes);
    auto* groups = new QHBoxLayout;
    auto* mailGroup = new QGroupBox(QStringLiteral("Email list"), this);
    auto* mailLayout = new QVBoxLayout(mailGroup);
    mailNames_ = named(new QLabel(mailGroup), 1154);
    mailTo_ = named(new QPushButton(QStringLiteral("&Mail to..."), mailGroup), 1153);
    mailLayout->addWidget(mailNames_);
    mailLayout->addWidget(mailTo_);
    auto* netGroup = new QGroupBox(QStringLiteral("NET SEND list"), this);
    auto* netLayout = new QVBoxLayout(netGroup);
    netNames_ = named(new QLabel(netGroup), 1155);
    sendTo_ = named(new QPushButton(QStringLiteral("Send &To..."), netGroup), 1156);
    netLayout->addWidget(netNames_);
    netLayout->addWidget(sendTo_);
    groups->addWidget(mailGroup);
    groups->addWidget(netGroup);
    layout->addLayout(groups);
    auto* sender = named(new QPushButton(QStringLiteral("&Configure mail sender..."), this), 1157);
    auto* copy = named(new QPushButton(QStringLiteral("&Copy all redirection settings from server..."), this), 1152);
    layout->addWidget(sender);
    layout->addWidget(copy);
    note_ = named(new QLabel(this), 1084);
    layout->addWidget(note_);
    QDialogButtonBox* box = alertOkCancel(this, &ok_);
    layout->addWidget(box);
    connect(ok_, &QPushButton::clicked, this, &CDlgAlertConfig::OnOk);
    connect(box, &QDialogButtonBox::rejected, this, &CDlgAlertConfig::OnCancel);
    connect(list_, &QListWidget::currentRowChanged, this, &CDlgAlertConfig::OnSelChange);
    // clicked, unlike toggled, is not emitted by setChecked. OnSelChange can therefore show
    // another item's mask without OnToggle writing it back.
    connect(mail_, &QCheckBox::clicked, this, [this](bool on) { OnToggle(OB_ALERT_MAIL, on); });
    connect(snmp_, &QCheckBox::clicked, this, [this](bool on) { OnToggle(OB_ALERT_SNMP, on); });
    connect(netSend_, &QCheckBox::clicked, this, [this](bool on) { OnToggle(OB_ALERT_NETSEND, on); });
    connect(mailTo_, &QPushButton::clicked, this, &CDlgAlertConfig::OnMailTo);
    connect(sendTo_, &QPushButton::clicked, this, &CDlgAlertConfig::OnSendTo);
    connect(copy, &QPushButton::clicked, this, &CDlgAlertConfig::OnCopy);
    // This dialog works on the server, not on config_, so what it stores stays stored even if the
    // alert configuration is cancelled afterwards.
    connect(sender, &QPushButton::clicked, this, [this] {
        CDlgMailSender dialog(server_, this);
        UiSeam().RunDialog(dialog);
    });

    // The widgets and connections are complete before the first server call, because Fill uses
    // them and a failed read still leaves a dialog that must run briefly to be closed.
    try {
        config_ = server_->GetAlertConfiguration();
        note_->setText(AvailabilityNote(config_->GetPossibleRedirections()));
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        closeLater(this);
        return;
    }
    if (!Fill()) closeLater(this);
}

CDlgAlertConfig::~CDlgAlertConfig() {
    // Runs on each way out: after Save when OK was pressed, and a second time after OnCancel.
    // Forget has to bear both. The test covers a configuration that could not be read.
    if (config_) config_->Forget();
}

// Rebuilds the list from config_ and selects the first line. Returns false after reporting an
// error, and leaves it to the caller to close the dialog, since the constructor has to queue that
// while OnCopy can reject directly.
bool CDlgAlertConfig::Fill() {
    list_->clear();
    try {
        const int n = config_->GetNumberAlertItems();
        for (int i = 0; i < n; ++i) {
            CObAlertItem* item = config_->GetAlertItem(i);
            auto* line = new QListWidgetItem(
                ItemLine(item->GetRedirections(), QString::fromStdU16String(item->GetDescription())));
            // The line carries a plain pointer to an item obtained from config_, so it must not
            // outlive that item; OnCopy refills the list for this reason.
            line->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(item)));
            list_->addItem(line);
        }
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        return false;
    }
    if (list_->count() > 0) list_->setCurrentRow(0);
    // With an empty list no row becomes current and no signal comes, so this call is what clears
    // and disables the controls.
    OnSelChange();
    return true;
}

// Null when no line is current; the handlers test for it before they touch an item.
CObAlertItem* CDlgAlertConfig::selectedItem() const {
    QListWidgetItem* line = list_->currentItem();
    return line ? static_cast<CObAlertItem*>(line->data(Qt::UserRole).value<void*>()) : nullptr;
}

// Shows the current item's mask and recipients. Without an item the mask is 0 and both lists are
// empty, so the boxes are cleared and everything that edits an item is disabled.
void CDlgAlertConfig::OnSelChange() {
    CObAlertItem* item = selectedItem();
    const uint32_t mask = item ? item->GetRedirections() : 0;
    std::vector<std::u16string> mail, net;
    if (item) {
        item->GetMapiSendNames(mail);
        item->GetNetSendNames(net);
    }
    mailNames_->setText(joined(mail));
    netNames_->setText(joined(net));
    for (QWidget* w : std::initializer_list<QWidget*>{snmp_, mail_, netSend_, mailTo_, sendTo_})
        w->setEnabled(item != nullptr);
    snmp_->setChecked(mask & OB_ALERT_SNMP);
    netSend_->setChecked(mask & OB_ALERT_NETSEND);
    mail_->setChecked(mask & OB_ALERT_MAIL);
    // The names are greyed while their redirection is off but remain visible, and the buttons stay
    // usable, so a list can be prepared before its redirection is switched on.
    netNames_->setEnabled(mask & OB_ALERT_NETSEND);
    mailNames_->setEnabled(mask & OB_ALERT_MAIL);
}

// Only the text of the current line is replaced. Fill would show the same change but move the
// selection back to the first row.
void CDlgAlertConfig::rebuildSelectedLine() {
    QListWidgetItem* line = list_->currentItem();
    CObAlertItem* item = selectedItem();
    if (!line || !item) return;
    line->setText(ItemLine(item->GetRedirections(), QString::fromStdU16String(item->GetDescription())));
}

void CDlgAlertConfig::OnToggle(uint32_t bit, bool on) {
    CObAlertItem* item = selectedItem();
    if (!item) return;
    const uint32_t mask = item->GetRedirections();
    // Only the given bit changes: switching SNMP on for an item that has mail leaves both set, and
    // switching mail off again leaves SNMP alone.
    item->SetRedirections(on ? mask | bit : mask & ~bit);
    rebuildSelectedLine();
    if (bit == OB_ALERT_MAIL) mailNames_->setEnabled(on);
    if (bit == OB_ALERT_NETSEND) netNames_->setEnabled(on);
    ok_->setEnabled(true);
}

void CDlgAlertConfig::OnMailTo() {
    CObAlertItem* item = selectedItem();
    if (!item) return;
    // The dialog works on this local copy, so leaving it without OK changes nothing in the item.
    std::vector<std::u16string> names;
    item->GetMapiSendNames(names);
    CDlgEmailList dialog(names, this);
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return;
    item->SetMapiSendNames(names);
    // The list line shows the mask and description but no recipients, so only the label needs
    // refreshing.
    mailNames_->setText(joined(names));
}

// Works as OnMailTo does, for the net send names.
void CDlgAlertConfig::OnSendTo() {
    CObAlertItem* item = selectedItem();
    if (!item) return;
    std::vector<std::u16string> names;
    item->GetNetSendNames(names);
    CDlgNetSendList dialog(names, this);
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return;
    item->SetNetSendNames(names);
    netNames_->setText(joined(names));
}

void CDlgAlertConfig::OnCopy() {
    CObServer* from;
    {
        CDlgCopySettings dialog(server_, this);
        if (UiSeam().RunDialog(dialog) != QDialog::Accepted || !dialog.chosen()) return;
        // The pointer is taken before the block ends, because the dialog that holds it is
        // destroyed there, ahead of the copying and its message box.
        from = dialog.chosen();
    }
    try {
        // The copy goes into config_ and is saved only by OnOk, like edits made by hand.
        config_->CopyFrom(from->GetAlertConfiguration());
        UiSeam().MessageBox(this, QStringLiteral("Copied alert configuration from %1").arg(wb::ServerName(from)),
                            QMessageBox::Information);
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
    // Refilled after a failed copy too, so that the list shows what config_ now holds. The dialog
    // is already running here, so it can be rejected directly.
    if (!Fill()) reject();
}

void CDlgAlertConfig::OnOk() {
    try {
        config_->Save();
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        // The dialog stays open with the edits in place, so the user can try again or cancel.
        return;
    }
    accept();
}

void CDlgAlertConfig::OnCancel() {
    if (config_) config_->Forget();
    reject();
}

// ---- Email List (166) and NET SEND List (167) ----

std::vector<std::u16string> CDlgRecipientList::SplitNames(const QString& text) {
    // Pieces are trimmed and empty ones dropped, so blank lines and a final line end add no name.
    // For "ab", CR LF, CR LF, "cd" the cuts fall at 2 and 4, the next pieces start at 4 and 6, and
    // the result is ab and cd. Each CR must be followed by LF, because two characters are skipped.
    std::vector<std::u16string> names;
    qsizetype at = 0;
    for (;;) {
        const qsizetype cr = text.indexOf(u'\r', at);
        const QString piece = text.mid(at, cr < 0 ? -1 : cr - at).trimmed();
        if (!piece.isEmpty()) names.push_back(piece.toStdU16String());
        if (cr < 0) break;
        at = cr + 2;
    }
    return names;
}

// names_ refers to the caller's vector, which must outlive the dialog. It is read here and
// replaced only in OnOk, so a cancelled dialog leaves it as it was.
CDlgRecipientList::CDlgRecipientList(bool mail, std::vector<std::u16string>& names, QWidget* parent)
    : QDialog(parent), names_(names) {
    wb::SetTemplate(this, mail ? IDD_EMAIL_LIST : IDD_NETSEND_LIST,
                    mail ? QStringLiteral("Email List") : QStringLiteral("NET SEND List"));
    auto* layout = new QVBoxLayout(this);
    auto* why = new QLabel(mail ? QStringLiteral("Specify the list of EMAIL recipients, one per line\n"
                                                 "(e.g. operator@example.com)")
                                : QStringLiteral("Specify the list of NET SEND recipients, one per line.  Each item is "
                                                 "a NetBIOS name, except /USERS (all users connected to the server) "
                                                 "and /DOMAIN:name (all users in an NT domain)."),
                           this);
    why->setWordWrap(true);
    layout->addWidget(why);
    edit_ = named(new QPlainTextEdit(this), mail ? 1167 : 1168);
    QString text;
    for (const std::u16string& n : names_) text += QString::fromStdU16String(n) + QStringLiteral("\r\n");
    edit_->setPlainText(text);
    layout->addWidget(edit_);
    QPushButton* ok = nullptr;
    QDialogButtonBox* box = alertOkCancel(this, &ok);
    layout->addWidget(box);
    connect(ok, &QPushButton::clicked, this, &CDlgRecipientList::OnOk);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void CDlgRecipientList::OnOk() {
    // The edit keeps line ends as LF; the list is cut at CR LF.
    QString text = edit_->toPlainText();
    // Existing CR LF pairs are first reduced to LF; widening them directly would give CR CR LF.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\n', QStringLiteral("\r\n"));
    names_ = SplitNames(text);
    accept();
}

// ---- Copy settings from server (165) ----

CDlgCopySettings::CDlgCopySettings(CObServer* server, QWidget* parent) : QDialog(parent), server_(server) {
    wb::SetTemplate(this, IDD_COPY_SETTINGS, QStringLiteral("Copy settings from server"));
    auto* layout = new QVBoxLayout(this);
    auto* to = new QHBoxLayout;
    to->addWidget(new QLabel(QStringLiteral("Copy settings to:"), this));
    to->addWidget(named(new QLabel(wb::ServerName(server_), this), 1048));
    layout->addLayout(to);
    auto* group = new QGroupBox(QStringLiteral("Copy settings from"), this);
    auto* groupLayout = new QVBoxLayout(group);
    list_ = named(new QListWidget(group), 1000);
    // Sorting moves lines as they are added, so a row number says nothing about the server. Each
    // line carries its server pointer instead.
    list_->setSortingEnabled(true);
    groupLayout->addWidget(list_);
    layout->addWidget(group);
    QPushButton* ok = nullptr;
    QDialogButtonBox* box = alertOkCancel(this, &ok);
    layout->addWidget(box);
    connect(ok, &QPushButton::clicked, this, &CDlgCopySettings::OnOk);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);

    CObServerIterator* servers = server_->m_pOwner;
    void* handle = nullptr;
    try {
        handle = servers->SVFindOpen(0);
        while (CObServer* other = servers->SVFindNext(handle)) {
            // Copying a server's settings onto itself is not offered.
            if (other == server_) continue;
            auto* item = new QListWidgetItem(wb::ServerName(other));
            item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(other)));
            list_->addItem(item);
        }
        // The handle is set to null before the close runs, so if SVFindClose throws, the handler
        // below does not close the same handle again.
        servers->SVFindClose(std::exchange(handle, nullptr));
    } catch (const CObException& e) {
        if (handle) servers->SVFindClose(handle);
        CWorkbenchApp::ReportException(e);
    }
    // Servers found before an error are still offered; the dialog gives up only when there are
    // none.
    if (list_->count() == 0) {
        UiSeam().MessageBox(this, QStringLiteral("No other servers from which to copy settings"), QMessageBox::NoIcon);
        closeLater(this);
        return;
    }
    list_->setCurrentRow(0);
}

void CDlgCopySettings::OnOk() {
    QListWidgetItem* item = list_->currentItem();
    if (!item) return;
    // Set on OK alone; OnCopy tests both the dialog's result and this pointer.
    chosen_ = static_cast<CObServer*>(item->data(Qt::UserRole).value<void*>());
    accept();
}

// ---- Mail sender (218) ----

CDlgMailSender::CDlgMailSender(CObServer* server, QWidget* parent) : QDialog(parent), server_(server) {
    wb::SetTemplate(this, IDD_MAIL_SENDER, QStringLiteral("Mail sender"));
    auto* layout = new QVBoxLayout(this);
    auto* why = new QLabel(QStringLiteral("Please specify an SMTP service name and mail sender address.  Please be "
                                          "careful to specify a valid sender address, so that any rejected mail will "
                                          "appear in the sender's mailbox."),
                           this);
    why->setWordWrap(true);
    layout->addWidget(why);
    auto* grid = new QGridLayout;
    auto* serviceLabel = new QLabel(QStringLiteral("SMTP &Service:"), this);
    service_ = named(new QLineEdit(this), 1377);
    serviceLabel->setBuddy(service_);
    auto* senderLabel = new QLabel(QStringLiteral("Sender's EMAIL &Address:"), this);
    sender_ = named(new QLineEdit(this), 1378);
    senderLabel->setBuddy(sender_);
    grid->addWidget(serviceLabel, 0, 0);
    grid->addWidget(service_, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("(e.g. mail.example.com)"), this), 1, 1);
    grid->addWidget(senderLabel, 2, 0);
    grid->addWidget(sender_, 2, 1);
    grid->addWidget(new QLabel(QStringLiteral("(e.g. holdfast@example.com)"), this), 3, 1);
    layout->addLayout(grid);
    QPushButton* ok = nullptr;
    QDialogButtonBox* box = alertOkCancel(this, &ok);
    layout->addWidget(box);
    connect(ok, &QPushButton::clicked, this, &CDlgMailSender::OnOk);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);

    try {
        KRtiSMTPSettingsStruct settings{};
        server_->ReadSMTPSettings(&settings);
        // The texts are read up to a zero, so one is forced into the last place in case the server
        // filled the whole array.
        settings.ServiceName[kSmtpChars] = 0;
        settings.SenderName[kSmtpChars] = 0;
        service_->setText(QString::fromStdU16String(settings.ServiceName));
        sender_->setText(QString::fromStdU16String(settings.SenderName));
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        // Closing after a failed read keeps the empty fields from being offered for saving.
        closeLater(this);
    }
}

void CDlgMailSender::OnOk() {
    // Longer texts are refused rather than cut, so nothing stored differs
    // from what was typed.
    for (QLineEdit* edit : {service_, sender_}) {
        // The length counts UTF-16 units, the same units that are copied below: 127 pass and leave
        // the closing zero's place free, 128 are refused.
        if (edit->text().size() > kSmtpChars) {
            UiSeam().MessageBox(this, QStringLiteral("Enter no more than %1 characters.").arg(kSmtpChars));
            edit->setFocus();
            return;
        }
    }
    // Zeroed first because std::copy adds no terminator; the zeros left behind each text end it.
    KRtiSMTPSettingsStruct settings{};
    const std::u16string service = service_->text().toStdU16String();
    const std::u16string sender = sender_->text().toStdU16String();
    std::copy(service.begin(), service.end(), settings.ServiceName);
    std::copy(sender.begin(), sender.end(), settings.SenderName);
    settings.Reserved = 0;
    try {
        server_->WriteSMTPSettings(&settings);
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        // A failed write leaves the dialog open with what was typed.
        return;
    }
    accept();
}

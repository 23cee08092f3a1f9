/*
 * Edits a server's daily report settings in a property sheet of two pages and collects the contact
 * text for a report to Support. The pages share the sheet's configuration: each fills its controls
 * from it in OnInitDialog, checks and writes them back in OnKillActive, and sends it to the server
 * through the sheet's Save in OnApply. OnKillActive therefore has to run before OnApply, or old
 * values are sent. Small helpers convert between a minute of the day and a twelve-hour clock,
 * check the path and split the recipient list. The contact dialog writes its text into the sheet,
 * where the report view picks it up once the sheet is accepted.
 */
#include "workbench/wbreportcfg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "ob/obexception.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbalertcfg.h"
#include "workbench/wbapp.h"
#include "workbench/wbwidgets.h"

using wb::named;

namespace wb {

// Turns a minute of the day, 0 to 1439, into a twelve-hour clock time. Hours 0 and 12 both show as
// 12, so 0 gives 12:00 AM and 720 gives 12:00 PM, while 810 is hour 13 and gives 1:30 PM. A value
// of 1440 or more is replaced by 360, which shows as 6:00 AM.
ClockTime ClockFromRunMinute(uint32_t runMinute) {
    if (runMinute >= 1440) runMinute = 360;
    ClockTime t;
    const int hour = static_cast<int>(runMinute / 60);
    t.hour = hour % 12 == 0 ? 12 : hour % 12;
    t.minute = static_cast<int>(runMinute % 60);
    t.pm = runMinute >= 720;
    return t;
}

// The inverse of ClockFromRunMinute. Hour 12 counts as 0 before the half day is added: 12:05 AM
// gives 5, 12:00 PM gives 720 and 1:30 PM gives 30 + 60 * 13 = 810. An hour of 0, which the page
// accepts, means the same as 12. The arguments are not checked here, so the caller has to keep
// them in range.
uint32_t RunMinuteFromClock(int hour, int minute, bool pm) {
    return static_cast<uint32_t>(minute + 60 * ((hour == 12 ? 0 : hour) + (pm ? 12 : 0)));
}

// Returns the message to show, or a null string for a path that passes. The length test comes
// first, because the next ones index the first three characters. "C:" fails as too short, "C:\"
// gets through the drive test but is refused as a directory, and "C:\report.txt" passes. Only the
// form is looked at, not whether the folder exists.
QString ReportPathProblem(const QString& path) {
    if (path.isEmpty()) return QStringLiteral("Please supply a report path");
    if (path.size() < 3 || !path[0].isLetter() || path[0].unicode() > 127 || path[1] != u':' || path[2] != u'\\')
        return QStringLiteral("Path must start with '<drive-letter>:\\'");
    if (path.endsWith(u'\\')) return QStringLiteral("Please specify a filename, not just a directory");
    return {};
}

// Reads one recipient per line. Blanks, tabs and carriage returns are removed everywhere, even
// inside a line, and empty lines are skipped: "a b\r\n\r\nc" gives "ab" and "c". The length is
// measured after that, and one line that is too long refuses the whole text. Empty text gives an
// empty list, which differs from the refusal.
std::optional<std::vector<std::u16string>> ParseRecipients(const QString& text) {
    std::vector<std::u16string> out;
    QString squeezed = text;
    squeezed.remove(u' ').remove(u'\t').remove(u'\r');
    for (const QString& line : squeezed.split(u'\n', Qt::SkipEmptyParts)) {
        if (line.size() > kMaxAddress) return std::nullopt;
        out.push_back(line.toStdU16String());
    }
    return out;
}

}  // namespace wb

namespace {

// A number edit read back in its range; nothing after the range message.
std::optional<int> readRanged(QLineEdit* edit, int lo, int hi) {
    // Text that cannot be read as a number gets the same message as a number out of range. The
    // bounds are cast to unsigned for the comparison, so lo and hi must not be negative. The field
    // is focused and selected to let the user type over the wrong value.
    const std::optional<uint64_t> n = wb::ReadUnsigned(edit->text());
    if (!n || *n < static_cast<uint64_t>(lo) || *n > static_cast<uint64_t>(hi)) {
        ShowMessage(wb::RangeMessage(lo, hi), edit->window());
        edit->setFocus();
        edit->selectAll();
        return std::nullopt;
    }
    return static_cast<int>(*n);
}

}  // namespace

// ---- the sheet ----

// The sheet is known by its caption's string.
CPropsheetReport::CPropsheetReport(const QString& caption, CObServer* server_, QWidget* parent, CWorkbenchApp* app_)
    : CPropertySheet(5020, caption, parent), server(server_), app(app_) {
    AddPage(new CDlgPropReportSend(this));
    AddPage(new CDlgPropReportContents(this));
}

// Both pages call this from OnApply, but the configuration is stored as a whole, so only the
// active page sends it. Any other page reports success without a request. A failed store returns
// false.
bool CPropsheetReport::Save(CPropertyPage* page) {
    return page != GetActivePage() || CWorkbenchApp::Reported([this] { Store(); });
}

void CPropsheetReport::Store() {
    if (app) app->SetCurrentServer(server);
    server->ReportConfigSet(config);
}

// ---- "Send/Save" ----

CDlgPropReportSend::CDlgPropReportSend(CPropsheetReport* sheet)
    : CPropertyPage(kTemplate, QStringLiteral("Send/Save")), sheet_(sheet) {
    auto* layout = new QVBoxLayout(this);
    mail_ = named(new QCheckBox(QStringLiteral("E-mail daily status reports to"), this), 1150);
    addresses_ = named(new QPlainTextEdit(this), 1274);
    addresses_->setMaximumHeight(70);
    sender_ = named(new QPushButton(QStringLiteral("Edit &Sender..."), this), 1275);
    layout->addWidget(mail_);
    auto* mailRow = new QHBoxLayout;
    mailRow->addWidget(addresses_);
    mailRow->addWidget(sender_, 0, Qt::AlignTop);
    layout->addLayout(mailRow);

    save_ = named(new QCheckBox(QStringLiteral("Save daily status reports to"), this), 1143);
    pathLabel_ = named(new QLabel(QStringLiteral("Path:"), this), 1287);
    path_ = named(new QLineEdit(this), 1051);
    path_->setMaxLength(256);
    // The two radio buttons share this page as their parent, so Qt keeps them exclusive without a
    // button group.
    overwrite_ = named(new QRadioButton(QStringLiteral("Overwrite report each day"), this), 1277);
    addToBeginning_ = named(new QRadioButton(QStringLiteral("Add reports to beginning of file"), this), 1278);
    sizeLabel_ = named(new QLabel(QStringLiteral("Max file size before overwrite"), this), 1286);
    size_ = named(new QLineEdit(this), 1038);
    size_->setMaximumWidth(70);
    kb_ = named(new QLabel(QStringLiteral("KB"), this), 1288);
    layout->addWidget(save_);
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(pathLabel_);
    pathRow->addWidget(path_);
    layout->addLayout(pathRow);
    layout->addWidget(overwrite_);
    layout->addWidget(addToBeginning_);
    auto* sizeRow = new QHBoxLayout;
    sizeRow->addSpacing(20);
    sizeRow->addWidget(sizeLabel_);
    sizeRow->addWidget(size_);
    sizeRow->addWidget(kb_);
    sizeRow->addStretch();
    layout->addLayout(sizeRow);

    auto* when = new QGroupBox(QStringLiteral("E-mail/save reports"), this);
    auto* whenLayout = new QVBoxLayout(when);
    auto* timeRow = new QHBoxLayout;
    hour_ = named(new QLineEdit(when), 1281);
    minute_ = named(new QLineEdit(when), 1280);
    hour_->setMaximumWidth(36);
    minute_->setMaximumWidth(36);
    ampm_ = named(new QComboBox(when), 1279);
    ampm_->addItems({QStringLiteral("AM"), QStringLiteral("PM")});
    timeRow->addWidget(new QLabel(QStringLiteral("daily at"), when));
    timeRow->addWidget(hour_);
    timeRow->addWidget(new QLabel(QStringLiteral(":"), when));
    timeRow->addWidget(minute_);
    timeRow->addWidget(ampm_);
    timeRow->addStretch();
    whenLayout->addLayout(timeRow);
    exceptNormal_ = named(new QCheckBox(QStringLiteral("except when the system is functioning normally"), when), 1282);
    whenLayout->addWidget(exceptNormal_);
    layout->addWidget(when);
    layout->addStretch();

    // The clicked signal comes from the user and not from setChecked, so filling the page in
    // OnInitDialog does not mark it as modified. The same holds for textEdited and activated
    // below.
    for (QAbstractButton* b : {static_cast<QAbstractButton*>(mail_), static_cast<QAbstractButton*>(save_),
                               static_cast<QAbstractButton*>(overwrite_),
                               static_cast<QAbstractButton*>(addToBeginning_),
                               static_cast<QAbstractButton*>(exceptNormal_)})
        connect(b, &QAbstractButton::clicked, this, [this] {
            UpdateEnabling();
            SetModified();
        });
    for (QLineEdit* e : {path_, size_, hour_, minute_}) connect(e, &QLineEdit::textEdited, this, [this] { SetModified(); });
    connect(ampm_, &QComboBox::activated, this, [this] { SetModified(); });
    // Unlike the signals above, textChanged also fires when the code sets the text. The guard
    // ignores changes made before the sheet has an active page and this page is initialised; later
    // ones count as the user's edits.
    connect(addresses_, &QPlainTextEdit::textChanged, this, [this] {
        if (!sheet_->GetActivePage() || !initialised()) return;
        addressesEdited_ = true;
        SetModified();
    });
    connect(sender_, &QPushButton::clicked, this, [this] {
        CDlgMailSender dialog(sheet_->server, this);
        UiSeam().RunDialog(dialog);
    });
}

void CDlgPropReportSend::OnInitDialog() {
    const KRtiReportParametersStruct& p = sheet_->config.m_Parameters;
    // The path is measured within the bounds of its array, so one that fills the array without a
    // null is still read correctly.
    size_t n = 0;
    while (n < std::size(p.ReportPath) && p.ReportPath[n]) ++n;
    QString path = QString::fromUtf16(p.ReportPath, static_cast<qsizetype>(n));
    // A stored directory gets a file name, since OnKillActive would refuse a path ending in a
    // backslash: "C:\logs\" is shown as "C:\logs\report.txt".
    if (path.endsWith(u'\\')) path += QStringLiteral("report.txt");
    path_->setText(path);
    exceptNormal_->setChecked(p.Flags & wb::kReportOnlyWhenAbnormal);
    addToBeginning_->setChecked(p.Flags & wb::kReportAddToBeginning);
    overwrite_->setChecked(!(p.Flags & wb::kReportAddToBeginning));
    size_->setText(QString::number(p.MaxKBSave));
    const wb::ClockTime t = wb::ClockFromRunMinute(p.RunMinute);
    hour_->setText(QString::number(t.hour));
    // Two digits, so that five past the hour reads 05.
    minute_->setText(QString::asprintf("%02d", t.minute));
    ampm_->setCurrentIndex(t.pm ? 1 : 0);
    QStringList lines;
    for (const std::u16string& r : sheet_->config.m_Recipients) lines << QString::fromStdU16String(r);
    addresses_->setPlainText(lines.join(u'\n'));
    // Reset after the list has been filled, so that only edits from here on replace the stored
    // recipients.
    addressesEdited_ = false;
    // There is no flag for mailing: the box is ticked exactly when the configuration has
    // recipients. That is why OnKillActive empties the list when the box is off.
    mail_->setChecked(!sheet_->config.m_Recipients.empty());
    save_->setChecked(p.Flags & wb::kReportSave);
    UpdateEnabling();
}

void CDlgPropReportSend::UpdateEnabling() {
    const bool mail = mail_->isChecked(), save = save_->isChecked();
    addresses_->setEnabled(mail);
    sender_->setEnabled(mail);
    for (QWidget* w : {static_cast<QWidget*>(pathLabel_), static_cast<QWidget*>(path_),
                       static_cast<QWidget*>(overwrite_), static_cast<QWidget*>(addToBeginning_)})
        w->setEnabled(save);
    // The size limit applies only when reports are saved and added to the same file, so its
    // controls need both choices.
    const bool size = save && addToBeginning_->isChecked();
    for (QWidget* w : {static_cast<QWidget*>(sizeLabel_), static_cast<QWidget*>(size_), static_cast<QWidget*>(kb_)})
        w->setEnabled(size);
}

// Checks the controls, then writes them to the shared configuration. Every test that can refuse
// comes before the first write, so a return of false leaves the configuration as it was. Keep that
// order when adding a field.
bool CDlgPropReportSend::OnKillActive() {
    const std::optional<int> hour = readRanged(hour_, 0, 12);
    if (!hour) return false;
    const std::optional<int> minute = readRanged(minute_, 0, 59);
    if (!minute) return false;
    std::optional<int> size;
    if (addToBeginning_->isChecked()) {
        // The upper bound is the largest int, the type readRanged returns. With the overwrite
        // choice the size is not read, and MaxKBSave keeps its stored value.
        size = readRanged(size_, 0, 0x7FFFFFFF);
        if (!size) return false;
    }
    const QString path = path_->text();
    // The path is checked only when saving is on, but it is stored either way, so a path typed
    // earlier is kept while saving is off.
    if (save_->isChecked()) {
        if (const QString problem = wb::ReportPathProblem(path); !problem.isEmpty()) {
            ShowMessage(problem, this);
            path_->setFocus();
            return false;
        }
    }
    CObReportConfig& config = sheet_->config;
    if (!mail_->isChecked()) {
        // The change mark is set only if there was something to remove; an already empty list
        // stays unmarked.
        if (!config.m_Recipients.empty()) {
            config.m_Recipients.clear();
            config.m_bRecipientsChanged = 1;
        }
    } else if (addressesEdited_) {
        std::optional<std::vector<std::u16string>> recipients = wb::ParseRecipients(addresses_->toPlainText());
        if (!recipients) {
            ShowMessage(QStringLiteral("Email address too long"), this);
            addresses_->setFocus();
            return false;
        }
        config.m_Recipients = std::move(*recipients);
        config.m_bRecipientsChanged = 1;
    }
    KRtiReportParametersStruct& p = config.m_Parameters;
    p.RunMinute = wb::RunMinuteFromClock(*hour, *minute, ampm_->currentIndex() == 1);
    // Only this page's three bits are cleared before being set again. The detailed bit in the same
    // word belongs to the other page and must survive.
    p.Flags &= ~(wb::kReportOnlyWhenAbnormal | wb::kReportAddToBeginning | wb::kReportSave);
    if (exceptNormal_->isChecked()) p.Flags |= wb::kReportOnlyWhenAbnormal;
    if (addToBeginning_->isChecked()) {
        p.Flags |= wb::kReportAddToBeginning;
        // The size has a value here, because it was read under this same condition above.
        p.MaxKBSave = static_cast<uint32_t>(*size);
    }
    if (save_->isChecked()) p.Flags |= wb::kReportSave;
    const std::u16string wide = path.toStdU16String();
    // The array is cleared first and at most its length less one is copied, so the stored path
    // always ends in a null and nothing of a longer old path remains behind it.
    std::fill(std::begin(p.ReportPath), std::end(p.ReportPath), u'\0');
    std::copy_n(wide.begin(), std::min(wide.size(), std::size(p.ReportPath) - 1), p.ReportPath);
    return true;
}

bool CDlgPropReportSend::OnApply() { return sheet_->Save(this); }

// ---- "Contents" ----

CDlgPropReportContents::CDlgPropReportContents(CPropsheetReport* sheet)
    : CPropertyPage(kTemplate, QStringLiteral("Contents")), sheet_(sheet) {
    auto* layout = new QVBoxLayout(this);
    detailed_ = named(new QCheckBox(QStringLiteral("Include detailed information in the report"), this), 1283);
    layout->addWidget(detailed_);
    auto* sendFrom = named(new QPushButton(QStringLiteral("Setup \"Send From\"..."), this), 1284);
    auto* support = named(new QPushButton(QStringLiteral("Email report to Support"), this), 1285);
    auto* mailWhy = new QLabel(QStringLiteral("Reports are mailed from the sender set up here."), this);
    mailWhy->setWordWrap(true);
    layout->addWidget(mailWhy);
    layout->addWidget(sendFrom, 0, Qt::AlignLeft);
    auto* supportWhy = new QLabel(QStringLiteral("Sends a report with your contact information to Support now."),
                                  this);
    supportWhy->setWordWrap(true);
    layout->addWidget(supportWhy);
    layout->addWidget(support, 0, Qt::AlignLeft);
    layout->addStretch();
    connect(detailed_, &QCheckBox::clicked, this, [this] { SetModified(); });
    connect(sendFrom, &QPushButton::clicked, this, &CDlgPropReportContents::OnSendFrom);
    connect(support, &QPushButton::clicked, this, &CDlgPropReportContents::OnEmailSupport);
}

void CDlgPropReportContents::OnInitDialog() {
    detailed_->setChecked(sheet_->config.m_Parameters.Flags & wb::kReportDetailed);
}

bool CDlgPropReportContents::OnKillActive() {
    uint32_t& flags = sheet_->config.m_Parameters.Flags;
    // Changes just the detailed bit; the others in this word are written by the first page.
    flags = detailed_->isChecked() ? flags | wb::kReportDetailed : flags & ~wb::kReportDetailed;
    return true;
}

bool CDlgPropReportContents::OnApply() { return sheet_->Save(this); }

void CDlgPropReportContents::OnSendFrom() {
    // The alert configuration is fetched before the sender dialog opens. If that fails, the error
    // is reported and the dialog does not appear.
    try {
        if (sheet_->app) sheet_->app->SetCurrentServer(sheet_->server);
        sheet_->server->GetAlertConfiguration();
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        return;
    }
    CDlgMailSender dialog(sheet_->server, this);
    UiSeam().RunDialog(dialog);
}

void CDlgPropReportContents::OnEmailSupport() {
    CDlgReportContact contact(sheet_->contactText, sheet_->app, this);
    if (UiSeam().RunDialog(contact) != QDialog::Accepted) return;
    // The settings are taken over and stored before the report is asked for. This page is the
    // active one when its button is clicked, so Save really sends them. If the store fails, the
    // sheet stays open and sendToSupport stays unset.
    if (!OnKillActive() || !OnApply()) return;
    // Set before the sheet closes, because the report view looks at it as soon as the dialog
    // returns accepted. The report itself is run there, not here.
    sheet_->sendToSupport = 1;
    sheet_->accept();
}

// ---- "Report Contact Information" ----

CDlgReportContact::CDlgReportContact(QString& text, CWorkbenchApp* app, QWidget* parent)
    : QDialog(parent), text_(text), app_(app) {
    wb::SetTemplate(this, kTemplate, QStringLiteral("Report Contact Information"));
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    name_ = named(new QLineEdit(this), 1381);
    phone_ = named(new QLineEdit(this), 1382);
    pager_ = named(new QLineEdit(this), 1383);
    email_ = named(new QLineEdit(this), 1385);
    company_ = named(new QLineEdit(this), 1384);
    reason_ = named(new QPlainTextEdit(this), 1379);
    more_ = named(new QPlainTextEdit(this), 1380);
    reason_->setMaximumHeight(60);
    more_->setMaximumHeight(60);
    int row = 0;
    // The order of this table is the order of the rows on screen; each field was created
    // beforehand and is only placed here.
    for (auto [label, field] : {std::pair{"Contact name:", static_cast<QWidget*>(name_)},
                                std::pair{"Company:", static_cast<QWidget*>(company_)},
                                std::pair{"Email:", static_cast<QWidget*>(email_)},
                                std::pair{"Phone:", static_cast<QWidget*>(phone_)},
                                std::pair{"Pager:", static_cast<QWidget*>(pager_)},
                                std::pair{"Reason:", static_cast<QWidget*>(reason_)},
                                std::pair{"More information:", static_cast<QWidget*>(more_)}}) {
        grid->addWidget(new QLabel(QString::fromLatin1(label), this), row, 0, Qt::AlignTop);
        grid->addWidget(field, row++, 1);
    }
    layout->addLayout(grid);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("1"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    connect(buttons, &QDialogButtonBox::accepted, this, &CDlgReportContact::OnOk);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Contact details from earlier are filled in when there is an application object. The reason
    // and the further information are not kept, so they start empty each time.
    if (app_) {
        QString name, phone, pager, email, company;
        app_->GetContactInfo(name, phone, pager, email, company);
        name_->setText(name);
        phone_->setText(phone);
        pager_->setText(pager);
        email_->setText(email);
        company_->setText(company);
    }
}

// Builds one line per filled field, each ending in a carriage return and line feed, and leaves out
// empty ones. A name "Ann" and phone "555" alone give "Contact name: Ann\r\nPhone: 555\r\n", and
// no input gives an empty string. Each value goes into its own format before being appended, so a
// "%1" typed by the user is not replaced by a later value.
QString CDlgReportContact::ContactText(const QString& name, const QString& company, const QString& email,
                                       const QString& phone, const QString& pager, const QString& reason,
                                       const QString& more) {
    QString text;
    for (auto [format, value] : {std::pair{"Contact name: %1\r\n", &name}, std::pair{"Company name: %1\r\n", &company},
                                 std::pair{"Email: %1\r\n", &email}, std::pair{"Phone: %1\r\n", &phone},
                                 std::pair{"Pager: %1\r\n", &pager}, std::pair{"Reason: %1\r\n", &reason},
                                 std::pair{"MoreInfo: %1\r\n", &more}})
        if (!value->isEmpty()) text += QString::fromLatin1(format).arg(*value);
    return text;
}

void CDlgReportContact::OnOk() {
    // The text goes into the caller's string only on OK; a cancel leaves it unchanged.
    text_ = ContactText(name_->text(), company_->text(), email_->text(), phone_->text(), pager_->text(),
                        reason_->toPlainText(), more_->toPlainText());
    // The order of arguments differs from that of ContactText: phone and pager come before email
    // and company here. All are strings, so the compiler would not notice a swap.
    if (app_) app_->SetContactInfo(name_->text(), phone_->text(), pager_->text(), email_->text(), company_->text());
    accept();
}

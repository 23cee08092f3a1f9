/*
 * Edits a server's tape rotation in memory and writes it back in one call. The sheet owns the
 * legacy and offsite structures and the overwrite bits; each page copies them into its controls in
 * OnInitDialog and back in OnKillActive, and OnApply goes through the sheet's Save to Store. The
 * caller must set server and fill these fields before the pages open. The schedule dialog works on
 * its own copy of the days and quarter ends and writes them to both bins when OK is accepted, so
 * that Store then sends them along with the rest.
 */
#include "workbench/wbrotation.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "ob/obexception.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbwidgets.h"

using wb::named;

namespace wb {

// Meant for days 1 to 28, so 31 needs no case. The suffix goes by the whole number and not by its
// last digit: 11, 12 and 13 keep "th", while 21, 22 and 23 take "st", "nd" and "rd".
QString DayName(int day) {
    const char* suffix = "th";
    if (day == 1 || day == 21) suffix = "st";
    else if (day == 2 || day == 22) suffix = "nd";
    else if (day == 3 || day == 23) suffix = "rd";
    return QStringLiteral("%1%2 day").arg(day).arg(QLatin1String(suffix));
}

// The month indexes the table unchecked, so it must be 0 to 11.
QString MonthName(int month) {
    static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                          "July",    "August",   "September", "October", "November", "December"};
    return QString::fromLatin1(kMonths[month]);
}

QString ScheduleRowText(uint16_t day, int month, bool quarterEnd) {
    const QString name = day == kLastDay ? QStringLiteral("Last day") : DayName(day);
    return name + QStringLiteral(" of\t") + MonthName(month) + (quarterEnd ? QStringLiteral("\tQuarter") : QString());
}

// Tries a plain number first, then a prefix of "last day", then a prefix of a day name. "12" gives
// 12 at once; "2n" is no number and matches "2nd day", giving 2; "l" gives kLastDay. "29" is out
// of range and begins no name, so it gives nothing. An empty text is a prefix of "last day" and
// gives kLastDay.
std::optional<uint16_t> ParseDayText(const QString& text) {
    bool number = false;
    const int n = text.trimmed().toInt(&number);
    if (number && n >= 1 && n <= 28) return static_cast<uint16_t>(n);
    if (QStringLiteral("last day").startsWith(text, Qt::CaseInsensitive)) return kLastDay;
    for (int day = 1; day <= 28; ++day)
        if (DayName(day).startsWith(text, Qt::CaseInsensitive)) return static_cast<uint16_t>(day);
    return std::nullopt;
}

}  // namespace wb

namespace {

// Brings a stored day into the set the dialog can show: 0 becomes 1, 1 to 28 stay, and 29 or more
// becomes kLastDay, since not every month has those days. kLastDay itself is above 28 and so stays
// as it is.
uint16_t normalisedDay(uint16_t day) {
    if (day > 28) return wb::kLastDay;
    return day == 0 ? 1 : day;
}

// A count typed into a number edit; nothing (after the range message)
// for a negative or oversized count. A text that is no number is 0.
std::optional<uint32_t> readCount(QLineEdit* edit) {
    bool ok = false;
    // Read as 64 bits so that a count just beyond 32 bits, such as 4294967296, is still a number
    // and gets the range message.
    const qlonglong n = edit->text().trimmed().toLongLong(&ok);
    if (!ok) return 0;
    if (n < 0 || n > 0xFFFFFFFFLL) {
        ShowMessage(wb::RangeMessage(0, 0xFFFFFFFFu), edit->window());
        edit->setFocus();
        edit->selectAll();
        return std::nullopt;
    }
    return static_cast<uint32_t>(n);
}

}  // namespace

// ---- the sheet ----

// The sheet is known by its caption's string.
CPropsheetRotation::CPropsheetRotation(const QString& caption, QWidget* parent)
    : CPropertySheet(5002, caption, parent) {
    AddPage(new CDlgPropRotation(this));
    AddPage(new CDlgPropOverwrite(this));
}

// Both pages' OnApply come here. A page that is not the active one reports success without
// storing, so applying both pages writes to the server once.
bool CPropsheetRotation::Save(CPropertyPage* page) {
    return page != GetActivePage() || CWorkbenchApp::Reported([this] { Store(); });
}

void CPropsheetRotation::Store() {
    // The store goes ahead even without a workbench application, but server is used unchecked and
    // must be set by then.
    if (CWorkbenchApp* app = TheWorkbench()) app->SetCurrentServer(server);
    server->SetRotationInfo(&offsite, &legacy, overwrite);
}

// ---- "Tape generaion && rotation" ----

CDlgPropRotation::CDlgPropRotation(CPropsheetRotation* sheet)
    : CPropertyPage(kTemplate, QStringLiteral("Tape generaion && rotation")), sheet_(sheet) {
    auto* layout = new QVBoxLayout(this);
    legacyBox_ = named(new QCheckBox(QStringLiteral("Create Legacy (onsite) archival tapes"), this), 1222);
    rotate_ = named(new QRadioButton(QStringLiteral("Use tape rotation (grandfather/father/son)"), this), 1223);
    keepAll_ = named(new QRadioButton(QStringLiteral("Keep all legacy tapes in tape library and reuse oldest tape"), this), 1227);
    offsiteBox_ = named(new QCheckBox(QStringLiteral("Create Offsite archival tapes"), this), 1228);
    // The order matters: edits 0 to 2 are the legacy days, months and quarters, 3 to 5 the offsite
    // ones. OnInitDialog, OnKillActive and UpdateEnabling rely on these positions.
    const int ids[6] = {1224, 1225, 1226, 1229, 1230, 1236};
    for (int i = 0; i < 6; ++i) {
        numbers_[i] = named(new QLineEdit(this), ids[i]);
        numbers_[i]->setMaximumWidth(60);
        // textEdited comes from typing and not from setText, so filling the page does not mark it
        // as modified.
        connect(numbers_[i], &QLineEdit::textEdited, this, [this] { SetModified(); });
    }
    auto numberRow = [this](int first) {
        auto* grid = new QGridLayout;
        const char* labels[3] = {"Days:", "Months:", "Quarters:"};
        for (int i = 0; i < 3; ++i) {
            grid->addWidget(new QLabel(QString::fromLatin1(labels[i]), this), 0, 2 * i);
            grid->addWidget(numbers_[first + i], 0, 2 * i + 1);
        }
        return grid;
    };
    // Widgets added to a group's layout become children of that group. The two radio buttons thus
    // share a parent, which is what makes them exclude each other.
    auto* legacy = new QGroupBox(this);
    auto* legacyLayout = new QVBoxLayout(legacy);
    legacyLayout->addWidget(legacyBox_);
    legacyLayout->addWidget(rotate_);
    legacyLayout->addLayout(numberRow(0));
    legacyLayout->addWidget(keepAll_);
    layout->addWidget(legacy);
    auto* offsite = new QGroupBox(this);
    auto* offsiteLayout = new QVBoxLayout(offsite);
    offsiteLayout->addWidget(offsiteBox_);
    offsiteLayout->addLayout(numberRow(3));
    layout->addWidget(offsite);
    auto* advanced = named(new QPushButton(QStringLiteral("Advanced..."), this), 1180);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(advanced);
    layout->addLayout(row);
    layout->addWidget(new QLabel(QStringLiteral("Summary"), this));
    summary_ = named(new QLabel(this), 1235);
    layout->addWidget(summary_);
    layout->addStretch();
    // clicked is not emitted by setChecked, so loading the page neither marks it as modified nor
    // runs UpdateEnabling half way. The casts give the list a single element type.
    for (QAbstractButton* b : {static_cast<QAbstractButton*>(legacyBox_), static_cast<QAbstractButton*>(offsiteBox_),
                               static_cast<QAbstractButton*>(rotate_), static_cast<QAbstractButton*>(keepAll_)})
        connect(b, &QAbstractButton::clicked, this, [this] {
            UpdateEnabling();
            SetModified();
        });
    connect(advanced, &QPushButton::clicked, this, &CDlgPropRotation::OnAdvanced);
}

// Legacy ExpireType 0 means rotation, 1 keeping all tapes, and other values leave the box clear;
// rotation is then preselected for when the box is ticked. The direct call at the end is needed
// because setting the boxes here sends no clicked signal.
void CDlgPropRotation::OnInitDialog() {
    const KRpmmsRotationInfoStruct& l = sheet_->legacy.m_Info;
    const KRpmmsRotationInfoStruct& o = sheet_->offsite.m_Info;
    legacyBox_->setChecked(l.ExpireType == 0 || l.ExpireType == 1);
    rotate_->setChecked(l.ExpireType != 1);
    keepAll_->setChecked(l.ExpireType == 1);
    offsiteBox_->setChecked(o.ExpireType == 0);
    const uint32_t values[6] = {l.Daily, l.Monthly, l.Quarterly, o.Daily, o.Monthly, o.Quarterly};
    for (int i = 0; i < 6; ++i) numbers_[i]->setText(QString::number(values[i]));
    UpdateEnabling();
}

// Legacy counts are open only when legacy tapes are made and rotation is chosen; the offsite
// counts follow their own box alone.
void CDlgPropRotation::UpdateEnabling() {
    const bool legacy = legacyBox_->isChecked();
    rotate_->setEnabled(legacy);
    keepAll_->setEnabled(legacy);
    for (int i = 0; i < 3; ++i) numbers_[i]->setEnabled(legacy && rotate_->isChecked());
    for (int i = 3; i < 6; ++i) numbers_[i]->setEnabled(offsiteBox_->isChecked());
}

// All six counts are read before the first is stored, so a refused one keeps the user on the page
// with the sheet's structures unchanged. Disabled edits are read too, which keeps their counts.
bool CDlgPropRotation::OnKillActive() {
    uint32_t values[6];
    for (int i = 0; i < 6; ++i) {
        const std::optional<uint32_t> n = readCount(numbers_[i]);
        if (!n) return false;
        values[i] = *n;
    }
    KRpmmsRotationInfoStruct& l = sheet_->legacy.m_Info;
    KRpmmsRotationInfoStruct& o = sheet_->offsite.m_Info;
    l.Daily = values[0];
    l.Monthly = values[1];
    l.Quarterly = values[2];
    o.Daily = values[3];
    o.Monthly = values[4];
    o.Quarterly = values[5];
    // The clear box wins over the radio buttons: with "Keep all" chosen but the legacy box clear
    // the type is 2, not 1.
    l.ExpireType = !legacyBox_->isChecked() ? 2 : keepAll_->isChecked() ? 1 : 0;
    o.ExpireType = offsiteBox_->isChecked() ? 0 : 2;
    return true;
}

bool CDlgPropRotation::OnApply() { return sheet_->Save(this); }

void CDlgPropRotation::OnAdvanced() {
    // The dialog holds references to the sheet's own structures, so an accepted schedule is in the
    // sheet at once, though not yet on the server.
    CDlgRotationSchedule dialog(sheet_->legacy.m_Info, sheet_->offsite.m_Info, this);
    UiSeam().RunDialog(dialog);
}

// ---- "Overwrite" ----

CDlgPropOverwrite::CDlgPropOverwrite(CPropsheetRotation* sheet)
    : CPropertyPage(kTemplate, QStringLiteral("Overwrite")), sheet_(sheet) {
    auto* layout = new QVBoxLayout(this);
    unknown_ = named(new QCheckBox(QStringLiteral("Overwrite tapes from other/unknown Holdfast systems"), this), 1231);
    otherProducts_ = named(new QCheckBox(QStringLiteral("Overwrite tapes from other Backup products"), this), 1232);
    layout->addWidget(unknown_);
    layout->addWidget(otherProducts_);
    layout->addStretch();
    connect(unknown_, &QCheckBox::clicked, this, [this] { SetModified(); });
    connect(otherProducts_, &QCheckBox::clicked, this, [this] { SetModified(); });
}

void CDlgPropOverwrite::OnInitDialog() {
    unknown_->setChecked(sheet_->overwrite & 1);
    otherProducts_->setChecked(sheet_->overwrite & 2);
}

bool CDlgPropOverwrite::OnKillActive() {
    // The value is rebuilt from the two boxes alone: bit 1 for unknown systems, bit 2 for other
    // products, so both ticked give 3.
    sheet_->overwrite = (unknown_->isChecked() ? 1u : 0u) | (otherProducts_->isChecked() ? 2u : 0u);
    return true;
}

bool CDlgPropOverwrite::OnApply() { return sheet_->Save(this); }

// ---- "Tape Inventory Rotation Schedule" ----

CDlgRotationSchedule::CDlgRotationSchedule(KRpmmsRotationInfoStruct& legacy, KRpmmsRotationInfoStruct& offsite,
                                           QWidget* parent)
    : QDialog(parent), legacy_(legacy), offsite_(offsite) {
    wb::SetTemplate(this, kTemplate, QStringLiteral("Tape Inventory Rotation Schedule"));
    auto* layout = new QVBoxLayout(this);
    list_ = named(new QListWidget(this), 1237);
    edit_ = named(new QLineEdit(this), 1242);
    endOfQuarter_ = named(new QCheckBox(QStringLiteral("End of quarter"), this), 1243);
    layout->addWidget(list_);
    auto* row = new QHBoxLayout;
    row->addWidget(edit_);
    row->addWidget(endOfQuarter_);
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_ = buttons->button(QDialogButtonBox::Ok);
    ok_->setObjectName(QStringLiteral("1"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &CDlgRotationSchedule::OnOk);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // The shown schedule comes from the legacy bin alone. Stored quarter months count from 1 and
    // the arrays from 0, so a stored month of 3 marks index 2, March.
    for (int m = 0; m < 12; ++m) {
        days_[m] = normalisedDay(legacy_.Month[m].Day);
        for (const auto& q : legacy_.Quarter) quarterEnd_[m] = quarterEnd_[m] || q.Month == m + 1;
    }
    filling_ = true;
    for (int m = 0; m < 12; ++m) list_->addItem(wb::ScheduleRowText(days_[m], m, quarterEnd_[m]));
    filling_ = false;
    ok_->setEnabled(false);
    // Connected after the rows are in and OK is disabled, so that filling the list cannot reach
    // the handlers.
    connect(list_, &QListWidget::currentRowChanged, this, &CDlgRotationSchedule::OnSelect);
    connect(endOfQuarter_, &QCheckBox::clicked, this, &CDlgRotationSchedule::OnEndOfQuarter);
    connect(edit_, &QLineEdit::textChanged, this, &CDlgRotationSchedule::OnEditChanged);
    list_->setCurrentRow(0);
    // currentRowChanged is sent only when the row really changes; the direct call fills the edit
    // in either case, and a second run does no harm.
    OnSelect(0);
}

void CDlgRotationSchedule::OnSelect(int month) {
    // The list reports row -1 when nothing is current. While filling_ is set, row changes made by
    // the dialog itself are ignored.
    if (filling_ || month < 0 || month > 11) return;
    month_ = month;
    // Setting the edit's text sends textChanged; without the flag OnEditChanged would take it for
    // typing.
    filling_ = true;
    edit_->setText(days_[month] == wb::kLastDay ? QStringLiteral("last day") : wb::DayName(days_[month]));
    endOfQuarter_->setChecked(quarterEnd_[month]);
    filling_ = false;
}

void CDlgRotationSchedule::RebuildRow(int month) {
    // Taking the current row out moves the selection to a neighbour. Without the flag OnSelect
    // would switch month_ and replace the text the user is still typing.
    filling_ = true;
    // takeItem hands the item over to the caller, so it must be deleted here.
    delete list_->takeItem(month);
    list_->insertItem(month, wb::ScheduleRowText(days_[month], month, quarterEnd_[month]));
    list_->setCurrentRow(month);
    filling_ = false;
}

void CDlgRotationSchedule::OnEndOfQuarter() {
    quarterEnd_[month_] = !quarterEnd_[month_];
    RebuildRow(month_);
    ok_->setEnabled(true);
}

void CDlgRotationSchedule::OnEditChanged(const QString& text) {
    if (filling_) return;
    const std::optional<uint16_t> day = wb::ParseDayText(text);
    // Text that means no day leaves the last valid one in place. Typing "12t" over day 5 sets 1,
    // then 12, and the "t" changes nothing because "12th day" is still 12.
    if (!day || *day == days_[month_]) return;
    days_[month_] = *day;
    RebuildRow(month_);
    ok_->setEnabled(true);
}

void CDlgRotationSchedule::OnOk() {
    // Each marked month fills one Quarter entry below, so with exactly four marked q runs from 0
    // to 3 and no old entry is left over. On a wrong count the dialog stays open and both bins
    // keep their values.
    if (std::count(quarterEnd_.begin(), quarterEnd_.end(), true) != 4) {
        ShowMessage(QStringLiteral("Exactly four quarters must be specified"), this);
        return;
    }
    for (KRpmmsRotationInfoStruct* bin : {&legacy_, &offsite_}) {
        int q = 0;
        for (int m = 0; m < 12; ++m) {
            bin->Month[m].Day = days_[m];
            if (!quarterEnd_[m]) continue;
            // With March, June, September and December marked, Quarter[0] gets month 3 and
            // Quarter[3] month 12, each with the day chosen for that month.
            bin->Quarter[q].Month = static_cast<uint16_t>(m + 1);
            bin->Quarter[q].Day = days_[m];
            ++q;
        }
    }
    changed_ = true;
    accept();
}

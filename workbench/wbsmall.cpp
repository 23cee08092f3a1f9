/*
 * Builds four modal dialogs in code and checks typed values before they reach the opener. One
 * shared helper adds the buttons and wires Cancel, and each constructor connects OK to the handler
 * that decides whether to accept. A refused value shows a message and leaves the dialog open with
 * the caller's data unchanged; the store path alone is accepted unchecked. The import and janitor
 * dialogs write through a reference into the caller's record, which must outlive them, while the
 * time and the path are read from the dialog after OK.
 */
#include "workbench/wbsmall.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <cstring>

#include "terminal/uiseam.h"
#include "workbench/wbwidgets.h"

namespace {

using wb::named;

constexpr int IDD_AS_OF_TIME = 183;
constexpr int IDD_ENTER_STORE_PATH = 184;
constexpr int IDD_IMPORT_PARAMS = 181;
constexpr int IDD_JANITOR_PARAMS = 158;

// The box's accepted signal is left unconnected, so without the caller's own connection to the
// returned button OK would do nothing. As the default button it also answers Enter, which then
// runs the same checks as a click.
QPushButton* addOkCancel(QDialog* dialog, QVBoxLayout* layout) {
    auto* box = new QDialogButtonBox(dialog);
    QPushButton* ok = named(box->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole), 1);
    ok->setDefault(true);
    named(box->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole), 2);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(box);
    return ok;
}

// Reads a decimal number that may start with blanks at `at`, moving past
// it; false when no digit is there. Large values saturate so they stay
// out of every range checked.
bool readNumber(const std::u16string& s, size_t& at, long& value) {
    // The local index leaves `at` and `value` untouched on failure. In " 1/ 2" the first call
    // yields 1 and stops at the slash; blanks after the digits are not consumed, and a sign is no
    // digit.
    size_t i = at;
    while (i < s.size() && s[i] == u' ') ++i;
    if (i >= s.size() || s[i] < u'0' || s[i] > u'9') return false;
    long n = 0;
    // Capping after each digit keeps the intermediate at 10,000,009 or less, which fits even a
    // 32-bit long.
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) n = std::min(n * 10 + (s[i] - u'0'), 1000000L);
    at = i;
    value = n;
    return true;
}

}  // namespace

// ---- Select "As of" time (183) ----

QString CDlgAsOfTime::TimeText(time_t t) {
    QString text = wb::FormatLocal(t, "%m/%d/%Y %H:%M");
    // Hours have two digits, so 10:00 does not match, only midnight. ParseTime reads a missing
    // time as midnight, so the shortened text still gives the same moment.
    if (text.endsWith(QStringLiteral("00:00"))) text = wb::FormatLocal(t, "%m/%d/%Y");
    return text;
}

// Reads the date first if there is a slash, then treats what is left as the time. `out` is written
// only on success, so callers may rely on it just when the returned message is empty.
QString CDlgAsOfTime::ParseTime(const QString& text, time_t now, uint32_t& out) {
    if (text.isEmpty()) return QStringLiteral("Please enter a Date/time, or select 'The latest data protected'");
    struct tm today {};
    localtime_r(&now, &today);
    // Whatever the text leaves out keeps these defaults: today's date and midnight. "10:30" is
    // therefore today at 10:30, and "1/2" is 2 January of the current year at 00:00.
    long year = today.tm_year + 1900, month = today.tm_mon + 1, day = today.tm_mday, hour = 0, minute = 0;
    const std::u16string s = text.toStdU16String();
    size_t at = 0;
    if (s.find(u'/') != std::u16string::npos) {
        if (!readNumber(s, at, month) || at >= s.size() || s[at] != u'/') return QStringLiteral("mm/dd/yy not parsed.");
        if (month < 1 || month > 12) return QStringLiteral("month must be 1 to 12");
        ++at;
        if (!readNumber(s, at, day)) return QStringLiteral("mm/dd/yy not parsed");
        if (day < 1 || day > 31) return QStringLiteral("day must be 1 to 31");
        if (at < s.size() && s[at] != u'/' && s[at] != u' ') return QStringLiteral("mm/dd/yy not parsed");
        if (at < s.size() && s[at] == u'/') {
            ++at;
            if (!readNumber(s, at, year)) return QStringLiteral("mm/dd/yy not parsed");
            if (year > 2038) return QStringLiteral("year value too large");
            // Two-digit years take the clock's century: in 1999, 98 becomes 1998, but 05 becomes
            // 1905 and is refused below. The upper limit is tested before this step, the lower one
            // after it.
            if (year < 100) year += (today.tm_year + 1900) / 100 * 100;
            if (year < 1970) return QStringLiteral("year value too small");
            if (at < s.size() && s[at] != u' ') return QStringLiteral("mm/dd/yy not parsed");
        }
    }
    // The blank between date and time stays in `rest` and is skipped by readNumber. A trailing
    // blank without a time, as in "12/25/98 ", counts as junk.
    const std::u16string rest = s.substr(at);
    if (rest.find(u':') != std::u16string::npos) {
        size_t i = 0;
        if (!readNumber(rest, i, hour) || hour > 23 || i >= rest.size() || rest[i] != u':') {
            return QStringLiteral("hh:mm not parsed");
        }
        ++i;
        if (!readNumber(rest, i, minute) || minute > 59 || i != rest.size()) return QStringLiteral("hh:mm not parsed");
    } else if (!rest.empty()) {
        return QStringLiteral("Cannot parse time: Extra junk in string after time");
    }
    struct tm parts {};
    parts.tm_year = static_cast<int>(year - 1900);
    parts.tm_mon = static_cast<int>(month - 1);
    parts.tm_mday = static_cast<int>(day);
    parts.tm_hour = static_cast<int>(hour);
    parts.tm_min = static_cast<int>(minute);
    // A negative value makes mktime work out daylight saving time for that date. It also carries
    // excess days over, so 4/31 becomes 1 May, which is why the day check above need not know
    // month lengths.
    parts.tm_isdst = -1;
    const time_t t = mktime(&parts);
    // Local midnight of 1 January 1970 lies before the epoch east of it.
    if (t < 0) return QStringLiteral("year value too small");
    if (t > now) return QStringLiteral("Cannot specify a time in the future");
    out = static_cast<uint32_t>(t);
    return {};
}

CDlgAsOfTime::CDlgAsOfTime(uint32_t initial, bool allowLatest, QWidget* parent) : QDialog(parent), result_(initial) {
    wb::SetTemplate(this, IDD_AS_OF_TIME, QStringLiteral("Select \"As of\" time"));
    auto* layout = new QVBoxLayout(this);
    latest_ = named(new QRadioButton(QStringLiteral("Latest"), this), 1268);
    specify_ = named(new QRadioButton(QStringLiteral("&Specify (mm/dd/yy [hh:mm]):"), this), 1269);
    edit_ = named(new QLineEdit(this), 1204);
    auto* group = new QButtonGroup(this);
    group->addButton(latest_, 0);
    group->addButton(specify_, 1);
    layout->addWidget(latest_);
    layout->addWidget(specify_);
    layout->addWidget(edit_);
    QPushButton* ok = addOkCancel(this, layout);
    connect(ok, &QPushButton::clicked, this, &CDlgAsOfTime::OnOk);

    // With the latest disallowed, "Specify" is checked even though its button gets hidden, because
    // OnOk decides by the checked button.
    const bool specific = initial != kLatest || !allowLatest;
    // The text has no seconds, so pressing OK on an unedited time returns the start of its minute.
    // Its four-digit year avoids the century rule when parsed again.
    edit_->setText(TimeText(initial != kLatest ? static_cast<time_t>(initial) : time(nullptr)));
    (specific ? specify_ : latest_)->setChecked(true);
    edit_->setEnabled(specific);
    connect(latest_, &QRadioButton::clicked, this, [this] { edit_->setEnabled(false); });
    connect(specify_, &QRadioButton::clicked, this, [this] { edit_->setEnabled(true); });
    if (!allowLatest) {
        setWindowTitle(QStringLiteral("Select Time"));
        latest_->hide();
        specify_->hide();
        edit_->setFocus();
    }
}

void CDlgAsOfTime::OnOk() {
    if (latest_->isChecked()) {
        result_ = kLatest;
        accept();
        return;
    }
    uint32_t t = 0;
    const QString message = ParseTime(edit_->text(), time(nullptr), t);
    if (!message.isEmpty()) {
        UiSeam().MessageBox(this, message);
        return;
    }
    result_ = t;
    accept();
}

// ---- Enter storepath to delete (184) ----

CDlgEnterStorePath::CDlgEnterStorePath(QWidget* parent) : QDialog(parent) {
    wb::SetTemplate(this, IDD_ENTER_STORE_PATH, QStringLiteral("Enter storepath to delete"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(
        QStringLiteral("Enter volume or system to delete, as a system-rooted storepath, e.g. \\\\server1:"), this));
    edit_ = named(new QLineEdit(this), 1051);
    layout->addWidget(edit_);
    QPushButton* ok = addOkCancel(this, layout);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

// Reads the edit directly, so the text comes back exactly as typed, possibly empty.
QString CDlgEnterStorePath::path() const { return edit_->text(); }

// ---- Import Job Parameters (181) ----

CDlgImportParams::CDlgImportParams(KRpsImportParams& params, QWidget* parent) : QDialog(parent), params_(params) {
    wb::SetTemplate(this, IDD_IMPORT_PARAMS, QStringLiteral("Import Job Parameters"));
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    auto* nameLabel = new QLabel(QStringLiteral("Job &Name:"), this);
    name_ = named(new QLineEdit(this), 1263);
    nameLabel->setBuddy(name_);
    grid->addWidget(nameLabel, 0, 0);
    grid->addWidget(name_, 0, 1);
    auto* byTape = named(new QRadioButton(QStringLiteral("&Tape number:"), this), 1261);
    tape_ = named(new QLineEdit(QStringLiteral("1"), this), 1262);
    tape_->setEnabled(false);
    auto* wholeSet = named(new QRadioButton(QStringLiteral("&Dataset Recovery (whole set)"), this), 1267);
    grid->addWidget(byTape, 1, 0);
    grid->addWidget(tape_, 1, 1);
    grid->addWidget(wholeSet, 2, 0, 1, 2);
    layout->addLayout(grid);
    ok_ = addOkCancel(this, layout);
    ok_->setEnabled(false);
    connect(ok_, &QPushButton::clicked, this, &CDlgImportParams::OnOk);
    connect(name_, &QLineEdit::textChanged, this,
            [this](const QString& text) { ok_->setEnabled(radioChosen_ && !text.isEmpty()); });
    connect(byTape, &QRadioButton::clicked, this, [this] { choose(0); });
    connect(wholeSet, &QRadioButton::clicked, this, [this] { choose(1); });
}

// The name is set before the choice counts, so the first choice leaves
// OK as the name's change found it.
void CDlgImportParams::choose(int choice) {
    // On the first choice the text change below still sees `radioChosen_` false and OK stays off.
    // Choosing the other kind next changes the name again, now with the flag set, and OK comes on.
    const QString name = choice == 0 ? QStringLiteral("Import Tape") : QStringLiteral("Import for Dataset Recovery");
    // The edit reports a text set again unchanged as a change, too.
    if (name_->text() == name) ok_->setEnabled(radioChosen_ && !name.isEmpty());
    name_->setText(name);
    radioChosen_ = true;
    choice_ = choice;
    tape_->setEnabled(choice == 0);
}

void CDlgImportParams::OnOk() {
    // The number is checked for either choice, even while its field is disabled; the initial "1"
    // lets a whole-set import pass.
    const std::optional<uint64_t> tape = wb::ReadUnsigned(tape_->text());
    if (!tape || *tape < 1 || *tape > 65535) {
        UiSeam().MessageBox(this, tape ? wb::RangeMessage(1, 65535) : wb::UnsignedMessage());
        tape_->setFocus();
        return;
    }
    // Clearing comes after the check, so a refusal leaves the caller's record alone. A whole-set
    // import ends with TapeID 0.
    std::memset(&params_, 0, sizeof params_);
    if (choice_ == 0) {
        params_.Type = 1;
        params_.TapeID = static_cast<uint16_t>(*tape);
    } else if (choice_ == 1) {
        params_.Type = 2;
    }
    jobName_ = name_->text();
    accept();
}

// ---- Janitor Job Parameters (158) ----

CDlgJanitorParams::CDlgJanitorParams(KRpsJobParamsStruct& params, QWidget* parent) : QDialog(parent), params_(params) {
    wb::SetTemplate(this, IDD_JANITOR_PARAMS, QStringLiteral("Janitor Job Parameters"));
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    older_ = named(new QRadioButton(QStringLiteral("&Delete status older than"), this), 1137);
    days_ = named(new QLineEdit(this), 1136);
    row->addWidget(older_);
    row->addWidget(days_);
    row->addWidget(new QLabel(QStringLiteral("days"), this));
    layout->addLayout(row);
    keepAll_ = named(new QRadioButton(QStringLiteral("&Keep all status."), this), 1138);
    layout->addWidget(keepAll_);
    auto* group = new QButtonGroup(this);
    group->addButton(older_, 0);
    group->addButton(keepAll_, 1);
    ok_ = addOkCancel(this, layout);
    ok_->setEnabled(false);
    connect(ok_, &QPushButton::clicked, this, &CDlgJanitorParams::OnOk);

    // Zero stands for keeping all status. The edit then offers 90, disabled, ready for a switch to
    // deleting by age.
    const uint32_t kept = params_.U.janitor.DaysToKeepStatus;
    (kept != 0 ? older_ : keepAll_)->setChecked(true);
    days_->setText(QString::number(kept != 0 ? kept : 90));
    days_->setEnabled(kept != 0);
    // Connected after the initial text is set, so OK stays off until the user touches a control.
    connect(days_, &QLineEdit::textChanged, this, [this] { ok_->setEnabled(true); });
    connect(older_, &QRadioButton::clicked, this, [this] {
        ok_->setEnabled(true);
        days_->setEnabled(true);
    });
    connect(keepAll_, &QRadioButton::clicked, this, [this] {
        ok_->setEnabled(true);
        days_->setEnabled(false);
    });
}

void CDlgJanitorParams::OnOk() {
    const std::optional<uint64_t> days = wb::ReadUnsigned(days_->text());
    if (!days || *days < 1 || *days > 1000) {
        UiSeam().MessageBox(this, days ? wb::RangeMessage(1, 1000) : wb::UnsignedMessage());
        return;
    }
    // Only this field is written. A typed 0 was refused above, so 0 arises solely from the "Keep
    // all" button.
    params_.U.janitor.DaysToKeepStatus = keepAll_->isChecked() ? 0 : static_cast<uint32_t>(*days);
    accept();
}

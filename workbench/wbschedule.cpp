/*
 * Edits a week of on and off half hours as seven text fields, and converts between that text and a
 * flat array of stored marks. Marks become text through `LinesFromMarks` and `setLines`; after OK,
 * `lines` and `MarksFromLines` lead back. `MarksFromLines` does not check characters, so
 * `LinesValid` has to pass first, as `OnOk` ensures for the dialog's own text. Day 0 is Sunday in
 * the fields and the array alike.
 */
#include "workbench/wbschedule.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "terminal/uiseam.h"
#include "workbench/wbwidgets.h"

namespace {

constexpr int IDD_SCHEDULE = 145;

}  // namespace

// A mark is a character code, not a number: byte 48 shows as '0' and 49 as '1'. Days lie one after
// another, so Tuesday (day 2) at 1:30 (half hour 3) is at 2 * 48 + 3 = 99.
QStringList CDlgSchedule::LinesFromMarks(const uint8_t marks[kDays * kHalfHours]) {
    QStringList lines;
    for (int day = 0; day < kDays; ++day) {
        QString line;
        for (int i = 0; i < kHalfHours; ++i) line += QChar(marks[day * kHalfHours + i]);
        lines << line;
    }
    return lines;
}

// Missing lines or characters leave their marks as they were, so the array must already hold
// values unless the lines are complete. Surplus text is ignored.
void CDlgSchedule::MarksFromLines(const QStringList& lines, uint8_t marks[kDays * kHalfHours]) {
    for (int day = 0; day < kDays && day < lines.size(); ++day)
        for (int i = 0; i < kHalfHours && i < lines[day].size(); ++i)
            marks[day * kHalfHours + i] = static_cast<uint8_t>(lines[day][i].unicode() & 0xFF);
}

// The length tests come before the indexing they protect. A line of 47 characters fails; one of 50
// passes if its first 48 are good.
bool CDlgSchedule::LinesValid(const QStringList& lines) {
    if (lines.size() < kDays) return false;
    for (int day = 0; day < kDays; ++day) {
        if (lines[day].size() < kHalfHours) return false;
        for (int i = 0; i < kHalfHours; ++i)
            if (lines[day][i] != u'0' && lines[day][i] != u'1') return false;
    }
    return true;
}

CDlgSchedule::CDlgSchedule(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Schedule"));
    setProperty("templateId", IDD_SCHEDULE);
    setObjectName(QString::number(IDD_SCHEDULE));
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    auto* layout = new QVBoxLayout(this);
    auto* head = new QHBoxLayout;
    head->addWidget(new QLabel(QStringLiteral("Policy:"), this));
    policy_ = wb::named(new QLabel(this), 1068);
    head->addWidget(policy_, 1);
    layout->addLayout(head);
    layout->addWidget(new QLabel(QStringLiteral("Set 0 = off for that 1/2 hr, 1= on for that 1/2 hr"), this));
    auto* grid = new QGridLayout;
    // Each label takes four characters, or two hours, so in the fixed font it stands over its own
    // digit: "6a" begins at offset 12, the half hour starting at 6:00.
    auto* ruler = new QLabel(QStringLiteral("12a 2a  4a  6a  8a  10a 12p 2p  4p  6p  8p  10p"), this);
    ruler->setFont(fixed);
    grid->addWidget(ruler, 0, 1);
    static const char* const names[kDays] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    for (int day = 0; day < kDays; ++day) {
        grid->addWidget(new QLabel(QString::fromLatin1(names[day]), this), day + 1, 0);
        // The fields take consecutive ids, 1061 for Sunday to 1067 for Saturday.
        days_[day] = wb::named(new QLineEdit(this), 1061 + day);
        days_[day]->setFont(fixed);
        grid->addWidget(days_[day], day + 1, 1);
    }
    layout->addLayout(grid);
    auto* fill = new QHBoxLayout;
    auto* zeros = wb::named(new QPushButton(QStringLiteral("All 0's"), this), 1073);
    auto* ones = wb::named(new QPushButton(QStringLiteral("All 1's"), this), 1074);
    fill->addWidget(zeros);
    fill->addWidget(ones);
    fill->addStretch();
    layout->addLayout(fill);
    auto* box = new QDialogButtonBox(this);
    QPushButton* ok = wb::named(box->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole), 1);
    ok->setDefault(true);
    wb::named(box->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole), 2);
    layout->addWidget(box);
    // OK goes to `OnOk` and the box's `accepted` signal is left unconnected, so the dialog cannot
    // close by this button before the text is checked.
    connect(ok, &QPushButton::clicked, this, &CDlgSchedule::OnOk);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // The fill buttons change only the fields; Cancel still discards the result.
    connect(zeros, &QPushButton::clicked, this, [this] { setLines(QStringList(kDays, QString(kHalfHours, u'0'))); });
    connect(ones, &QPushButton::clicked, this, [this] { setLines(QStringList(kDays, QString(kHalfHours, u'1'))); });
}

void CDlgSchedule::setPolicyName(const QString& name) { policy_->setText(name); }

// Days without a line are cleared, and lines after the seventh are ignored.
void CDlgSchedule::setLines(const QStringList& lines) {
    for (int day = 0; day < kDays; ++day) days_[day]->setText(day < lines.size() ? lines[day] : QString());
}

QStringList CDlgSchedule::lines() const {
    QStringList result;
    for (QLineEdit* edit : days_) result << edit->text();
    return result;
}

void CDlgSchedule::OnOk() {
    if (!LinesValid(lines())) {
        UiSeam().MessageBox(this, QStringLiteral("Each time must have a '0' or a '1'"));
        return;
    }
    accept();
}

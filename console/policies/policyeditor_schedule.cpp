// The weekly schedule grid and the run-option controls both policy
// editors carry. The grid works in whole hours; a policy stores half
// hours, so loading reads the first half of each hour and storing writes
// the hour's mark into both halves.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include "ax/axsch.h"
#include "console/holdfast.h"
#include "console/policies/policyeditor.h"
#include "terminal/uiseam.h"

namespace PolicyEditor {

namespace {

// Moves a weekly schedule between its stored string and the KRSched grid, and the run choice
// between job type, interval and the optRun buttons. The grid's interval count ties the two
// together: -1 stands for a 7 x 24 schedule, under which run button 1 is not allowed.
// LoadRunOption sets the controls from a policy, and RunInterval and RunJobType read them back
// with the same meaning of interval: 0 for button 0, negative for button 1, minutes for button 2.
constexpr int kDays = 7;
constexpr int kHours = 24;

CAxSch* grid(QWidget* form) { return Control<CAxSch>(form, QStringLiteral("KRSched")); }

void setAllDays(QWidget* form, QChar mark) {
    CAxSch* sched = grid(form);
    // Each day takes a string of 24 equal marks, one per hour. The interval label is updated only
    // after the whole week is set, so it counts the finished grid.
    for (short day = 0; day < kDays; ++day) sched->setDaySchedule(day, QString(kHours, mark));
    sched->Refresh();
    ShowIntervals(form);
}

QRadioButton* runButton(QWidget* form, int index) { return Control<QRadioButton>(form, QStringLiteral("optRun"), index); }

// A locked combo box takes the form's window colour, so it looks like part of the background.
void colourCombo(QWidget* form, QComboBox* box, bool on) {
    QPalette palette = box->palette();
    palette.setColor(QPalette::Base, on ? QColor(255, 255, 255) : form->palette().color(QPalette::Window));
    palette.setColor(QPalette::Button, on ? QColor(255, 255, 255) : form->palette().color(QPalette::Window));
    box->setPalette(palette);
}

}  // namespace

void ClearSchedule(QWidget* form) { setAllDays(form, u'0'); }

void FillSchedule(QWidget* form) { setAllDays(form, u'1'); }

QString IntervalsText(int n) {
    return QStringLiteral("Intervals: ") + (n < 0 ? QStringLiteral("7 x 24") : QString::number(n) + QStringLiteral(" per week"));
}

void ShowIntervals(QWidget* form) {
    const int n = grid(form)->Intervals();
    Control<QLabel>(form, QStringLiteral("lblIntervals"))->setText(QStringLiteral("( ") + IntervalsText(n) + QStringLiteral(" )"));
    // The wizard's schedule page has no run options.
    try {
        runButton(form, 1)->setEnabled(n != -1);
    } catch (const std::runtime_error&) {
    }
}

// Refuses button 1 under a 7 x 24 schedule, judged by the shared SchedIntervals and not by the
// grid. A refusal returns before the period controls are touched. Otherwise they are enabled for
// button 2 alone.
bool CheckRunOption(QWidget* form, int index) {
    if (index == 1 && SchedIntervals == -1) {
        Holdfast::MsgBox(form, QStringLiteral("Not allowed with a 7 x 24 schedule"), 0);
        return false;
    }
    const bool cyclic = index == 2;
    Holdfast::EnableTextBox(form, Control<QLineEdit>(form, QStringLiteral("txtReschedule")), cyclic);
    auto* unit = Control<QComboBox>(form, QStringLiteral("cboReschedule"));
    unit->setEnabled(cyclic);
    colourCombo(form, unit, cyclic);
    return true;
}

// Returns the index of the button that fits the policy. Job types 3 and 10 give 1 for a negative
// interval, unless the schedule is 7 x 24, and otherwise 2; other types give 0. So type 10 with
// interval 60 gives 2, and type 3 with -1 and intervals of -1 also gives 2.
int LoadRunOption(QWidget* form, int16_t jobType, int32_t interval, int16_t intervals) {
    auto* period = Control<QLineEdit>(form, QStringLiteral("txtReschedule"));
    auto* unit = Control<QComboBox>(form, QStringLiteral("cboReschedule"));
    int k = 0;
    if (jobType == 3 || jobType == 10) {
        if (interval < 0 && intervals != -1) {
            k = 1;
        } else {
            k = 2;
            if (interval > 0) {
                // The conversion works on a copy because `interval` is tested again below.
                int32_t count = interval;
                unit->setCurrentIndex(Holdfast::MinutesToUnits(count));
                period->setText(QString::number(count));
            }
        }
    }
    // These two states agree with the choice of k: type 10 never yields 0, and 1 is chosen only
    // when intervals is not -1, so the chosen button is never one disabled here.
    runButton(form, 0)->setEnabled(jobType != 10);
    runButton(form, 1)->setEnabled(intervals != -1);
    // Choosing the button runs the host's click handler, which checks the
    // choice and enables or locks the period; a button already chosen
    // raises nothing, so the check is made here instead.
    QRadioButton* chosen = runButton(form, k);
    if (chosen->isChecked())
        CheckRunOption(form, k);
    else
        chosen->setChecked(true);
    // Gives the period a starting value when the policy has none, so choosing the cyclic button
    // later finds a usable number.
    if (interval == 0 || period->text().isEmpty()) {
        period->setText(QString::number(jobType == 10 ? 4 : 2));
        unit->setCurrentIndex(1);
    }
    return k;
}

// An empty result means the cyclic period is not a whole number of at least 1, and the caller must
// tell it apart from 0, which is a valid answer.
std::optional<int32_t> RunInterval(QWidget* form) {
    if (runButton(form, 0)->isChecked()) return 0;
    if (runButton(form, 1)->isChecked()) return -1;
    bool ok = false;
    const int32_t count = Control<QLineEdit>(form, QStringLiteral("txtReschedule"))->text().trimmed().toInt(&ok);
    if (!ok || count < 1) return std::nullopt;
    const int unit = Control<QComboBox>(form, QStringLiteral("cboReschedule"))->currentIndex();
    return Holdfast::UnitsToMinutes(count, int16_t(unit < 0 ? 0 : unit));
}

// Only types 2 and 3 depend on the buttons: button 0 gives 2, the others 3. Other types pass
// through unchanged.
int16_t RunJobType(QWidget* form, int16_t jobType) {
    if (jobType != 2 && jobType != 3) return jobType;
    if (runButton(form, 1)->isChecked()) return 3;
    if (runButton(form, 0)->isChecked()) return 2;
    return 3;
}

QString ScheduleFromGrid(QWidget* form) {
    const CAxSch* sched = grid(form);
    QString text;
    text.reserve(kScheduleLength);
    for (short day = 0; day < kDays; ++day) {
        const QString marks = sched->DaySchedule(day);
        for (int hour = 0; hour < kHours; ++hour) {
            // A day string shorter than 24 marks counts as off for the missing hours, so the
            // result always has 7 x 48 = 336 characters.
            const QChar mark = hour < marks.size() && marks[hour] == u'1' ? u'1' : u'0';
            text += mark;
            text += mark;
        }
    }
    return text;
}

bool GridFromSchedule(QWidget* form, const QString& schedule) {
    // Length and characters are checked before the grid is touched, so a refused schedule leaves
    // it unchanged.
    if (schedule.size() != kScheduleLength) return false;
    for (QChar c : schedule)
        if (c != u'0' && c != u'1') return false;
    CAxSch* sched = grid(form);
    for (short day = 0; day < kDays; ++day) {
        QString marks;
        // Each day takes 48 characters, two per hour: day 1, hour 3 reads index 48 + 6 = 54. An
        // hour stored as "10" shows as on and is written back by ScheduleFromGrid as "11".
        for (int hour = 0; hour < kHours; ++hour) marks += schedule[48 * day + 2 * hour];
        sched->setDaySchedule(day, marks);
    }
    sched->Refresh();
    return true;
}

}  // namespace PolicyEditor

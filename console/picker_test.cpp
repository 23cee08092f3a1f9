// The date and time picker on a caller's box: the two modes, the
// up-down steps with the day wrap, the month buttons, typed times, and
// Cancel or a press outside putting the box's value back.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "ax/axcal.h"
#include "console/consoletest.h"
#include "console/frmcalendar.h"

namespace {

// The tests drive the picker by calling its handlers directly and read the outcome from its
// controls, from the Tag of box_ and from Holdfast::DialogOK.
class PickerTest : public qbtest::ConsoleTest {
protected:
    // The Tag has to be set before the picker is built, because its form picks the mode: 84600,
    // seconds since midnight, opens the time alone, while 2026-01-15 22:40:00 also brings the
    // calendar.
    std::unique_ptr<frmCalendar> open(const QString& tag) {
        box_.setProperty("Tag", tag);
        Holdfast::ShowDateTime(&box_);
        return std::make_unique<frmCalendar>(&box_);
    }
    // The caret decides which part a step changes: 0 the hour, 3 the minute, 6 or 7 the AM/PM
    // half. The click handler is called by hand because moving the caret from code sends no mouse
    // click.
    static void caretAt(frmCalendar& picker, int p) {
        picker.txtTime->setCursorPosition(p);
        picker.txtTime_Click();
    }
    QString tag() const { return box_.property("Tag").toString(); }
    // Outlives the pickers, which are locals of the test bodies and hold this box by address.
    QLineEdit box_;
};

TEST_F(PickerTest, TimeOfDayStepsWrapIntoTheDay) {
    auto picker = open(QStringLiteral("84600"));
    // isHidden() tells the control's own state, so the check does not depend on the window being
    // on screen.
    EXPECT_TRUE(picker->KRCal->isHidden());
    EXPECT_TRUE(picker->cmdNow->isHidden());
    EXPECT_EQ(picker->txtTime->text(), QStringLiteral("11:30 PM"));
    EXPECT_EQ(picker->txtTime->selectedText(), QStringLiteral("11"));
    // The cases run in order on one picker, each starting from the time the last one left. The
    // first gives 84600 + 3600 = 88200, less a day of 86400, so 1800; an hour back from there
    // wraps to 84600 again. An AM/PM step moves by 43200: 84600 - 43200 = 41400.
    struct Case {
        int caret;
        int direction;
        const char* tag;
        const char* shown;
    } const cases[] = {
        {0, 1, "1800", "12:30 AM"},   {0, -1, "84600", "11:30 PM"}, {3, 1, "84660", "11:31 PM"},
        {3, -1, "84600", "11:30 PM"}, {6, -1, "41400", "11:30 AM"}, {7, 1, "84600", "11:30 PM"},
    };
    for (const Case& c : cases) {
        caretAt(*picker, c.caret);
        if (c.direction > 0) picker->updTime_UpClick();
        else picker->updTime_DownClick();
        EXPECT_EQ(picker->txtTime->property("Tag").toString(), QString::fromLatin1(c.tag)) << c.caret << c.direction;
        EXPECT_EQ(picker->txtTime->text(), QString::fromLatin1(c.shown));
        // The step is checked on txtTime's own Tag first; the box's Tag is compared after this
        // call.
        picker->updTime_Change();
        EXPECT_EQ(tag(), QString::fromLatin1(c.tag));
    }
    // Noon and twelve hours more: exactly a day, shown as midnight.
    picker->txtTime->setProperty("Tag", QStringLiteral("43200"));
    caretAt(*picker, 6);
    picker->updTime_UpClick();
    // 43200 + 43200 stays 86400 and is not folded to 0, unlike the 88200 above.
    EXPECT_EQ(picker->txtTime->property("Tag").toString(), QStringLiteral("86400"));
    EXPECT_EQ(picker->txtTime->text(), QStringLiteral("12:00 AM"));
}

TEST_F(PickerTest, TypedTimesAndCancel) {
    auto picker = open(QStringLiteral("3600"));
    picker->txtTime_GotFocus();
    picker->txtTime->setText(QStringLiteral("25:99"));
    // 25:99 is no time of day, so leaving the field brings back the last good value, 3600 seconds,
    // as 01:00 AM.
    picker->txtTime_LostFocus();
    EXPECT_EQ(picker->txtTime->text(), QStringLiteral("01:00 AM"));
    EXPECT_EQ(tag(), QStringLiteral("3600"));
    picker->txtTime_GotFocus();
    picker->txtTime->setText(QStringLiteral("02:15 PM"));
    picker->txtTime_LostFocus();
    // 14 * 3600 + 15 * 60 = 51300.
    EXPECT_EQ(tag(), QStringLiteral("51300"));
    picker->cmdCancel_Click();
    EXPECT_EQ(tag(), QStringLiteral("3600"));
    EXPECT_FALSE(Holdfast::DialogOK);
    // OK keeps the edit.
    picker = open(QStringLiteral("3600"));
    caretAt(*picker, 3);
    picker->updTime_UpClick();
    picker->cmdOk_Click();
    EXPECT_EQ(tag(), QStringLiteral("3660"));
    EXPECT_TRUE(Holdfast::DialogOK);
}

TEST_F(PickerTest, DateAndTimeMonthsAndAPressOutside) {
    auto picker = open(QStringLiteral("2026-01-15 22:40:00"));
    EXPECT_FALSE(picker->KRCal->isHidden());
    EXPECT_EQ(picker->lblMonth->text(), QStringLiteral("January 2026"));
    EXPECT_EQ(picker->txtTime->text(), QStringLiteral("10:40 PM"));
    picker->cmdBefore_Click();
    EXPECT_EQ(picker->lblMonth->text(), QStringLiteral("December 2025"));
    // Going back from January crosses the year; the day and the time are kept.
    EXPECT_EQ(tag(), QStringLiteral("2025-12-15 22:40:00"));
    // Two hours on: the day stays the calendar's.
    caretAt(*picker, 0);
    picker->updTime_UpClick();
    picker->updTime_UpClick();
    picker->updTime_Change();
    // 22:40 plus two hours passes midnight and gives 00:40 with the date unchanged.
    EXPECT_EQ(tag(), QStringLiteral("2025-12-15 00:40:00"));
    picker->cmdAfter_Click();
    picker->cmdAfter_Click();
    EXPECT_EQ(picker->lblMonth->text(), QStringLiteral("February 2026"));
    // A press left of the picker cancels: the value from the start.
    picker->Form_MouseDown(-30, 100);
    EXPECT_EQ(tag(), QStringLiteral("2026-01-15 22:40:00"));
    EXPECT_FALSE(Holdfast::DialogOK);
    EXPECT_FALSE(box_.text().isEmpty());
}

TEST_F(PickerTest, MonthButtonRepeatsFasterWhenDraggedOutwards) {
    auto picker = open(QStringLiteral("2026-03-01 08:00:00"));
    picker->MonthButton_MouseDown(picker->cmdBefore, 150, 150);
    EXPECT_TRUE(picker->tmrTimer->isActive());
    EXPECT_EQ(picker->tmrTimer->interval(), 500);
    picker->MonthButton_MouseMove(picker->cmdBefore, 200);  // inwards: unchanged
    EXPECT_EQ(picker->tmrTimer->interval(), 500);
    picker->MonthButton_MouseMove(picker->cmdBefore, -50);
    // The press was at 150, so -50 lies 200 outwards and the interval falls from 500 to 300. The
    // far drag to -2000 stops at 30.
    EXPECT_EQ(picker->tmrTimer->interval(), 300);
    picker->MonthButton_MouseMove(picker->cmdBefore, -2000);
    EXPECT_EQ(picker->tmrTimer->interval(), 30);
    // Called directly, so the test need not wait for the timer; one tick turns March into
    // February.
    picker->tmrTimer_Timer();
    EXPECT_EQ(picker->lblMonth->text(), QStringLiteral("February 2026"));
    picker->MonthButton_MouseUp();
    EXPECT_FALSE(picker->tmrTimer->isActive());
    EXPECT_EQ(picker->tmrTimer->interval(), 500);
}

}  // namespace

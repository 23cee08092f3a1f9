// The calendar control through its dispatch identities, its drawing
// (pixel probes on the rendered month), the mouse and the keyboard.
#include "axcal.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>

#include <memory>

#include "axdispatch.h"
#include "axtestkit.h"

using namespace ax;
using axtest::app;

namespace {

// Drives a real calendar control from outside and checks what it answers. Values go in and out
// through axDispatch by number, user input arrives as synthetic Qt events, and the drawing is read
// back as pixels of a rendered image. Each test builds its own control after app(), so no control
// state passes between them. The mouse and keyboard tests render before they rely on cells,
// because a click before the first drawing chooses nothing.
constexpr int kWeekDay = 3, kDays = 4, kMonth = 5, kYear = 6, kDay = 7, kDateTime = 8, kFigure = 9;

int get(CAxCal& c, int dispid) { return axDispatch(&c, dispid, AxGet).value.toInt(); }
// A failed assertion here returns from this helper only; the test goes on with its next line.
void put(CAxCal& c, int dispid, const QVariant& v) { ASSERT_EQ(axDispatch(&c, dispid, AxPut, {v}).hr, kAxOk); }

void sendKey(QWidget& w, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(&w, &press);
}

void click(QWidget& w, QPoint at) {
    QMouseEvent down(QEvent::MouseButtonPress, at, w.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &down);
    QMouseEvent up(QEvent::MouseButtonRelease, at, w.mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &up);
}

QPoint centre(const AxRect& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

TEST(AxCal, NewControlIsDecember1995) {
    app();
    CAxCal c;
    EXPECT_EQ(get(c, kMonth), 12);
    EXPECT_EQ(get(c, kYear), 1995);
    EXPECT_EQ(get(c, kDay), 27);
    EXPECT_EQ(get(c, kDays), 31);
    EXPECT_EQ(get(c, kWeekDay), 4);
    // Day 0 of this count is 30 December 1899: the Julian day of 27 December 1995 is 2450079, less
    // 2415019 gives 35060.
    EXPECT_EQ(axDispatch(&c, kDateTime, AxGet).value.toDouble(), double(QDate(1995, 12, 27).toJulianDay() - 2415019));
}

TEST(AxCal, MonthIsNormalisedAndTheMonthFigured) {
    app();
    struct Case {
        int year, month;        // put
        int wantMonth, wantYear, days, rows;
    };
    const Case cases[] = {
        {1999, 13, 1, 2000, 31, 7},  // January 2000 starts on a Saturday
        {1999, 0, 12, 1998, 31, 6},
        {1999, -12, 12, 1997, 31, 6},
        {1999, 27, 3, 2001, 31, 6},
        {2000, 2, 2, 2000, 29, 6},
        {1900, 2, 2, 1900, 28, 6},
        {2015, 2, 2, 2015, 28, 5},   // starts on a Sunday: four full weeks
        {2024, 4, 4, 2024, 30, 6},
    };
    for (const Case& k : cases) {
        CAxCal c;
        put(c, kDay, 1);
        // The year goes in before the month, because an out-of-range month carries into the year:
        // 1999 with month 27 becomes March 2001.
        put(c, kYear, k.year);
        put(c, kMonth, k.month);
        const std::string what = std::to_string(k.year) + "/" + std::to_string(k.month);
        EXPECT_EQ(get(c, kMonth), k.wantMonth) << what;
        EXPECT_EQ(get(c, kYear), k.wantYear) << what;
        EXPECT_EQ(get(c, kDays), k.days) << what;
        // Row 0 counts too. January 2000 has 6 blank cells and 31 days, 37 cells in 6 weeks, so 7
        // rows.
        EXPECT_EQ(c.RowCount(), k.rows) << what;
        // Qt counts Monday 1 to Sunday 7; the remainder by 7 plus 1 turns that into Sunday 1 to
        // Saturday 7.
        EXPECT_EQ(get(c, kWeekDay), QDate(k.wantYear, k.wantMonth, 1).dayOfWeek() % 7 + 1) << what;
    }
}

TEST(AxCal, DayIsNotClampedAndDateTimeRoundTrips) {
    app();
    CAxCal c;
    put(c, kDay, 31);
    put(c, kMonth, 2);
    EXPECT_EQ(get(c, kDay), 31);
    EXPECT_EQ(get(c, kWeekDay), CAxCal::kBadDate);
    EXPECT_EQ(axDispatch(&c, kDateTime, AxGet).value.toDouble(), 0.0);

    put(c, kDateTime, 36526.75); // 1 January 2000, 18:00
    EXPECT_EQ(get(c, kYear), 2000);
    EXPECT_EQ(get(c, kMonth), 1);
    EXPECT_EQ(get(c, kDay), 1);
    EXPECT_EQ(get(c, kWeekDay), 7);
    EXPECT_EQ(axDispatch(&c, kDateTime, AxGet).value.toDouble(), 36526.0);
    // The whole part counts back from 30 December 1899 and the fraction is dropped towards zero;
    // rounding down would give the 28th.
    put(c, kDateTime, -1.5); // 29 December 1899
    EXPECT_EQ(get(c, kYear), 1899);
    EXPECT_EQ(get(c, kDay), 29);

    // FigureWeekDay figures the given date without changing the chosen one.
    ASSERT_EQ(axDispatch(&c, kFigure, AxMethod, {4, 7, 1976}).hr, kAxOk);
    EXPECT_EQ(get(c, kWeekDay), 1);
    EXPECT_EQ(get(c, kDays), 31);
    EXPECT_EQ(get(c, kDay), 29);
}

TEST(AxCal, DrawingInvertsTheChosenDay) {
    app();
    // All three channels are equal, so the channel order of the colour put through dispatch cannot
    // matter.
    const QRgb back = qRgb(0xC0, 0xC0, 0xC0);
    CAxCal c;
    c.resize(210, 150);
    axDispatch(&c, -501, AxPut, {0xC0C0C0u});
    QImage img = axtest::render(c);
    EXPECT_TRUE(axtest::savePng(img, "calendar.png"));
    // December 1995 starts on a Friday: the 27th is Wednesday of row 5.
    ASSERT_EQ(c.FirstWeekDay(), 6);
    EXPECT_EQ(c.FocusColumn(), 3);
    EXPECT_EQ(c.FocusRow(), 5);
    const AxRect chosen = c.CellRect(3, 5), other = c.CellRect(2, 5);
    EXPECT_EQ(img.pixel(chosen.left + 1, chosen.top + 1), axtest::inverted(back));
    EXPECT_EQ(img.pixel(other.left + 1, other.top + 1), back);

    // A day past the month's end: nothing is inverted.
    put(c, kDay, 31);
    put(c, kMonth, 2);
    img = axtest::render(c);
    for (int row = 1; row < c.RowCount(); ++row)
        for (int column = 0; column < 7; ++column) {
            const AxRect cell = c.CellRect(column, row);
            EXPECT_EQ(img.pixel(cell.left + 1, cell.top + 1), back) << column << "," << row;
        }
}

TEST(AxCal, MouseChoosesTheDayOfTheCell) {
    app();
    CAxCal c;
    c.resize(210, 150);
    int clicks = 0;
    const int sink = axAddEventSink([&](QObject* src, const AxMember& ev, const QVariantList&) {
        clicks += src == &c && ev.dispid == -600;
    });
    click(c, {100, 70}); // before the first drawing: nothing chosen
    EXPECT_EQ(get(c, kDay), 27);
    EXPECT_EQ(clicks, 1);
    axtest::render(c);
    struct Case {
        int column, row, day;
    };
    // With the 1st in column 5 of row 1, a cell's day is 7 * (row - 1) + column - 4, held within 1
    // to 31: {0, 2} gives 3, {1, 6} gives 32 and so 31.
    const Case cases[] = {{3, 0, 1}, {5, 1, 1}, {0, 2, 3}, {6, 5, 30}, {1, 6, 31}, {6, 6, 31}};
    for (const Case& k : cases) {
        click(c, centre(c.CellRect(k.column, k.row)));
        EXPECT_EQ(get(c, kDay), k.day) << k.column << "," << k.row;
        axtest::render(c);
    }
    EXPECT_EQ(clicks, 7);
    EXPECT_TRUE(c.FocusShown());
    // The sink holds clicks and c by reference, so it must go before they do.
    axRemoveEventSink(sink);
}

TEST(AxCal, KeyboardMovesTheFocusAndSpaceChooses) {
    app();
    axtest::BeepCounter seam;
    CAxCal c;
    c.resize(210, 150);
    axtest::render(c);
    QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
    QApplication::sendEvent(&c, &in);
    ASSERT_TRUE(c.FocusShown());
    // From the 27th (column 3, row 5): down to row 6 and no further.
    sendKey(c, Qt::Key_Down);
    sendKey(c, Qt::Key_Down);
    EXPECT_EQ(seam.beeps, 1);
    EXPECT_EQ(c.FocusRow(), 6);
    for (int i = 0; i < 5; ++i)
        sendKey(c, Qt::Key_Left);
    EXPECT_EQ(c.FocusColumn(), 0);
    // Three steps reach column 0 and the last two presses beep, which adds 2 to the earlier 1.
    EXPECT_EQ(seam.beeps, 3);
    sendKey(c, Qt::Key_Right);
    sendKey(c, Qt::Key_Space);
    EXPECT_EQ(get(c, kDay), 31);
    axtest::render(c);
    for (int i = 0; i < 6; ++i)
        sendKey(c, Qt::Key_Up);
    // After the 31st was chosen the focus stands on its cell, column 0 of row 6; five steps up
    // reach row 1 and the sixth beeps.
    EXPECT_EQ(c.FocusRow(), 1);
    EXPECT_EQ(seam.beeps, 4);
    sendKey(c, Qt::Key_Space); // column 0 of row 1 lies before the 1st
    EXPECT_EQ(get(c, kDay), 1);
}

TEST(AxCal, CreatedByProgId) {
    app();
    std::unique_ptr<QObject> made(createControl("KR.AxCal.1"));
    ASSERT_NE(qobject_cast<CAxCal*>(made.get()), nullptr);
    // The ProgIDs of the other controls carry Ctrl before the number; this one's does not.
    EXPECT_EQ(createControl("KR.AxCalCtrl.1"), nullptr);
}

} // namespace

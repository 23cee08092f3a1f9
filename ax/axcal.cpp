/*
 * Draws one month as a grid and turns mouse presses and the focus cell into a chosen day. Changes
 * to the date end in recompute, which derives the first weekday, the number of days and the number
 * of rows. Draw then lays out the grid from these and stores its position and cell sizes, which
 * hit testing and CellRect rely on, so they mean nothing before the first drawing.
 */
#include "axcal.h"

#include <QDate>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPaintEvent>

#include <cmath>

#include "axdispatch.h"

using ax::AxRect;

namespace {

// Julian day of 30 December 1899, day 0 of the automation dates.
constexpr qint64 kDateZero = 2415019;

// 1 Sunday to 7 Saturday; the error value for a date that does not exist.
short weekDayOf(const QDate& date) { return date.isValid() ? short(date.dayOfWeek() % 7 + 1) : CAxCal::kBadDate; }

// Indexed by column, so the order must agree with weekDayOf, which counts Sunday as 1.
const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

} // namespace

CAxCal::CAxCal(QWidget* parent) : CAxFocusGrid(parent), backColour_(0x8000000Fu), foreColour_(0x80000012u) {
    setFocusPolicy(Qt::StrongFocus);
    // paintEvent covers the whole widget with its image, so Qt need not clear the background
    // first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFont(QFont("DejaVu Sans", 8));
    resize(180, 140);
    recompute();
}

// Derives its values from the arguments and does not store them as the date. A call with another
// date therefore changes the layout until the next recompute.
void CAxCal::FigureWeekDay(short d, short m, short y) {
    weekDay_ = weekDayOf(QDate(y, m, d));
    firstWeekDay_ = weekDayOf(QDate(y, m, 1));
    // The day before the first of the next month is the last of this one, which takes care of leap
    // years.
    const QDate next = m == 12 ? QDate(y + 1, 1, 1) : QDate(y, m + 1, 1);
    days_ = next.isValid() ? short(next.addDays(-1).day()) : kBadDate;
    // One row for the names and one for the first week, plus one for each later Sunday. December
    // 1995 starts on a Friday and has Sundays on 3, 10, 17, 24 and 31, which makes 7 rows. A month
    // that does not exist keeps 2, so Draw never divides by 0.
    rows_ = 2;
    int weekDay = firstWeekDay_;
    for (int day = 2; day <= days_; ++day)
        if (++weekDay > 7) {
            ++rows_;
            weekDay = 1;
        }
    focusToDay_ = true;
}

void CAxCal::setMonth(short month) {
    // Months outside 1 to 12 carry into the year: month 14 of 1995 becomes February 1996, and
    // month 0 becomes December 1994. The day is not adjusted, so 31 may be left in a shorter
    // month.
    int m = month, y = year_;
    while (m < 1)
        m += 12, --y;
    while (m > 12)
        m -= 12, ++y;
    month_ = short(m), year_ = short(y);
    recompute();
    update();
    modified_ = true;
}

void CAxCal::setYear(short year) {
    year_ = year;
    recompute();
    update();
    modified_ = true;
}

void CAxCal::setDay(short day) {
    day_ = day;
    recompute();
    modified_ = true;
}

double CAxCal::DateTime() const {
    // A day past the month's end has no date: the empty date stands for it.
    const QDate date(year_, month_, day_);
    // 27 December 1995 is Julian day 2450079 and gives 35060.
    return date.isValid() ? double(date.toJulianDay() - kDateZero) : 0.0;
}

void CAxCal::setDateTime(double value) {
    // Checked before the conversion below, because casting NaN or a huge double to an integer is
    // undefined.
    if (!std::isfinite(value) || std::fabs(value) > 3.0e6)
        return;
    // The fraction is the time of day and is dropped toward zero, which also suits negative dates:
    // -1.75 gives 29 December 1899.
    const QDate date = QDate::fromJulianDay(kDateZero + qint64(std::trunc(value)));
    if (!date.isValid() || date.year() < -32768 || date.year() > 32767)
        return;
    year_ = short(date.year()), month_ = short(date.month()), day_ = short(date.day());
    recompute();
    modified_ = true;
}

void CAxCal::setFont_(const QFont& f) {
    setFont(f);
    update();
}

void CAxCal::setBackColor(unsigned int colour) {
    backColour_ = colour;
    update();
}

void CAxCal::setForeColor(unsigned int colour) {
    foreColour_ = colour;
    update();
}

int CAxCal::DayOfCell(int column, int row) const {
    // The inverse of the index in Draw. In December 1995, with first weekday 6, column 3 of row 5
    // gives 35 - 6 + 3 - 5 = 27. Column 0 of row 1 gives -4 and becomes day 1.
    int day = 7 * row - firstWeekDay_ + column - 5;
    if (day < 1)
        day = 1;
    if (day > days_)
        day = days_;
    return day;
}

AxRect CAxCal::CellRect(int column, int row) const {
    AxRect r;
    r.left = grid_.left + column * cellWidth_;
    r.top = grid_.top + row * cellHeight_ + 1;
    r.right = r.left + cellWidth_ - (threeD_ ? 2 : 1);
    r.bottom = r.top + cellHeight_ - (threeD_ ? 4 : 3);
    return r;
}

void CAxCal::Draw(QPainter& p, const QRect& bounds) {
    const QColor savedText = ax::axSystemColour(8);
    // QRect's right and bottom are the last pixels inside, while AxRect's lie just past them,
    // hence the added 1.
    AxRect r{bounds.left(), bounds.top(), bounds.right() + 1, bounds.bottom() + 1};
    ax::axFill(p, r, ax::axColour(backColour_));
    p.setFont(font());
    const QFontMetrics fm(font(), p.device());
    const int w = fm.horizontalAdvance("00");

    cellWidth_ = r.width() / 7;
    cellHeight_ = r.height() / rows_;
    // Pixels left over by the division are split between both sides: a width of 180 gives cells of
    // 25 and a margin of 2.
    const int spareX = r.width() % 7 / 2, spareY = r.height() % rows_ / 2;
    grid_ = {r.left + spareX, r.top + spareY, r.right - spareX, r.bottom - spareY};
    if (cellWidth_ < 1 || cellHeight_ < 1) {
        // Zero sizes make mousePressEvent skip its divisions. Returning here also leaves
        // focusToDay_ set for a later drawing that has room.
        cellWidth_ = cellHeight_ = 0;
        return;
    }
    const int nameLength = cellWidth_ < 2 * w ? 1 : cellWidth_ >= 3 * w ? 3 : 2;
    auto textCell = [&](int column, int row) {
        return QRect(grid_.left + column * cellWidth_, grid_.top + row * cellHeight_ + 2, cellWidth_, cellHeight_);
    };

    AxRect dayCell;
    bool dayShown = false;
    // The 3D look draws everything twice, the second time one pixel further right and down; the
    // flat look runs the second pass only.
    for (int pass = threeD_ ? 0 : 1; pass < 2; ++pass) {
        p.setPen(pass == 0 ? ax::axSystemColour(20) : savedText);
        const QColor separator = pass == 0 ? ax::axSystemColour(20) : ax::axSystemColour(16);
        const int y = grid_.top + cellHeight_;
        ax::axFill(p, {grid_.left, y, grid_.right, y + 1}, separator);
        for (int c = 0; c < 7; ++c)
            p.drawText(textCell(c, 0), Qt::AlignHCenter | Qt::AlignTop,
                       QString::fromLatin1(kDayNames[c]).left(nameLength));
        // December of year 0 has no first weekday, yet gets 31 days from the following January, so
        // the day count alone would not keep it out.
        if (firstWeekDay_ >= 1)
            for (int day = 1; day <= days_; ++day) {
                const int index = day + firstWeekDay_ - 2;
                const QRect cell = textCell(index % 7, 1 + index / 7);
                p.drawText(cell, Qt::AlignHCenter | Qt::AlignTop, QString::number(day));
                if (day == day_) {
                    dayCell = {cell.left() + 1, cell.top() - 1, cell.left() + cellWidth_ - 1,
                               cell.top() - 1 + cellHeight_ - 1};
                    dayShown = true;
                }
            }
        // This runs after the last pass too, so CellRect and hit testing see the grid shifted by 2
        // pixels in 3D and by 1 otherwise.
        grid_.offset(1, 1);
    }
    if (dayShown) {
        // Inverted once, after both passes; doing it inside the loop would let the second pass
        // draw over it.
        ax::axInvert(p, dayCell);
        if (focusToDay_) {
            const int index = day_ + firstWeekDay_ - 2;
            focusColumn_ = index % 7, focusRow_ = 1 + index / 7;
        }
    }
    focusToDay_ = false;
    if (focusShown_)
        ax::axFocusRect(p, CellRect(focusColumn_, focusRow_));
}

void CAxCal::paintEvent(QPaintEvent*) {
    // Drawn into an opaque image so that inverting works on every device.
    QImage image(size(), QImage::Format_RGB32);
    {
        // The inner scope ends this painter before the image is drawn to the widget.
        QPainter ip(&image);
        Draw(ip, rect());
    }
    QPainter p(this);
    p.drawImage(0, 0, image);
}

void CAxCal::mousePressEvent(QMouseEvent* e) {
    const QPoint pos = e->position().toPoint();
    pressed_ = e->button() == Qt::LeftButton;
    if (pressed_ && cellWidth_ > 0 && cellHeight_ > 0 && grid_.contains(pos.x(), pos.y())) {
        focusShown_ = false;
        focusColumn_ = (pos.x() - grid_.left) / cellWidth_;
        focusRow_ = (pos.y() - grid_.top) / cellHeight_;
        // Row 0 is not excluded: a press on a day name is clamped to day 1.
        day_ = short(DayOfCell(focusColumn_, focusRow_));
        recompute();
        modified_ = true;
        update();
    }
}

void CAxCal::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton)
        return;
    // A click counts only if the left button went down here and came up inside the widget.
    if (pressed_ && isEnabled() && rect().contains(e->position().toPoint()))
        ax::axFire(this, -600);
    pressed_ = false;
    showFocusCell();
}

void CAxCal::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && isEnabled())
        ax::axFire(this, -601);
    // The second press of a double click chooses its day like the first.
    mousePressEvent(e);
}

ax::AxCellRange CAxCal::focusCells() const {
    // Row 0 holds the day names.
    return {0, 6, 1, rows_ - 1};
}

void CAxCal::pressFocusCell() {
    // An empty cell gives the nearest day of the month, and recompute then makes the next drawing
    // move the focus to that day.
    day_ = short(DayOfCell(focusColumn_, focusRow_));
    recompute();
    modified_ = true;
    update();
}

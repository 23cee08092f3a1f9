/*
 * Draws a week as a grid of seven day rows and 24, 48 or 96 time columns, and lets the user mark
 * cells by mouse or keyboard. The marks live in cells_, one byte per column with one bit per day,
 * Monday being bit 0. Draw works out the grid's place and cell size and stores them; CellRect and
 * hitTest depend on these, so hits are judged by the last drawing. Scripts read and write the
 * marks one day at a time as text of "0" and "1".
 */
#include "axsch.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPaintEvent>

#include <mutex>

#include "axdispatch.h"
#include "platform/profile/krprofile.h"
#include "platform/root/krroot.h"

using ax::AxRect;

namespace {

// The system's clock settings, read once per process from section "intl"
// of WIN.INI in the installation's settings folder.
struct ClockFormat {
    bool hours24 = false;
    bool leadingZero = false;
};

// The file is read once, and call_once keeps that true across threads. Missing entries default to
// 0: a 12-hour clock without leading zeros.
const ClockFormat& clockFormat() {
    static ClockFormat format;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string path = kr::rootPath() + "/etc/WIN.INI";
        format.hours24 = kr::profile::getInt(u"intl", u"iTime", 0, path) == 1;
        format.leadingZero = kr::profile::getInt(u"intl", u"iTLZero", 0, path) == 1;
    });
    return format;
}

// Days of the grid's rows, Monday first.
const char* const kDayNames[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Index 1 is Monday, row 0, and 7 is Sunday, row 6. Index 0 or less also gives Sunday, and 8 wraps
// to Monday.
int dayOfIndex(short index) {
    const int i = int(index) - 1;
    return i < 0 ? 6 : i % 7;
}

} // namespace

CAxSch::CAxSch(QWidget* parent)
    : CAxFocusGrid(parent), foreColour_(0x80000012u), backColour_(0x8000000Fu) {
    // Reads the clock settings now, so the first painting does not have to.
    clockFormat();
    setFocusPolicy(Qt::StrongFocus);
    // Qt may skip clearing the background because paintEvent covers the whole widget.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFont(QFont("DejaVu Sans", 8));
    resize(400, 140);
}

// Styles 0, 1 and 2 give columns of an hour, a half and a quarter; another value is kept but
// leaves the column count alone. Marks stay at their column: column 10 is 10:00 in style 0 and
// 5:00 in style 1.
void CAxSch::setStyle(short style) {
    style_ = style;
    if (style == 0)
        intervals_ = 24;
    else if (style == 1)
        intervals_ = 48;
    else if (style == 2)
        intervals_ = 96;
    update();
    markModified();
}

void CAxSch::setShowLabels(bool on) {
    showLabels_ = on;
    update();
    markModified();
}

void CAxSch::setThreeD(bool on) {
    threeD_ = on;
    update();
    markModified();
}

// Counts runs of marked cells, taking the week as a ring: with hourly columns, Sunday 23:00 and
// Monday 0:00 marked make one run. A full week has no start of a run and gives -1; an empty one
// gives 0.
short CAxSch::Intervals() const {
    const int total = 7 * intervals_;
    auto on = [&](int i) { return cellOn(i % intervals_, i / intervals_); };
    bool anyOff = false;
    int count = 0;
    for (int i = 0; i < total; ++i) {
        if (!on(i)) {
            anyOff = true;
            continue;
        }
        // A run is counted at its first cell. Adding total - 1 makes cell 0 look back at the last
        // cell, 167 for hourly columns, and not at -1.
        if (!on((i + total - 1) % total))
            ++count;
    }
    return anyOff ? short(count) : short(-1);
}

QString CAxSch::DaySchedule(short index) const {
    const int day = dayOfIndex(index);
    QString marks(intervals_, QChar('0'));
    for (int c = 0; c < intervals_; ++c)
        if (cellOn(c, day))
            marks[c] = QChar('1');
    return marks;
}

// Only "1" marks a cell. A short text clears the remaining columns, and characters past the last
// column are ignored.
void CAxSch::setDaySchedule(short index, const QString& marks) {
    const int day = dayOfIndex(index);
    const uint8_t bit = uint8_t(1u << day);
    for (int c = 0; c < intervals_; ++c) {
        if (c < marks.size() && marks[c] == QChar('1'))
            cells_[size_t(c)] |= bit;
        else
            cells_[size_t(c)] &= uint8_t(~bit);
    }
    markModified();
}

void CAxSch::setFont_(const QFont& f) {
    setFont(f);
    update();
}

void CAxSch::setBackColor(unsigned int colour) {
    backColour_ = colour;
    update();
}

// The mask drops the sign bit, so the handle is never negative as an int.
int CAxSch::hWnd() const { return int(quintptr(effectiveWinId()) & 0x7FFFFFFF); }

// On the 12-hour clock 0 and 24 give "12a", 12 gives "12p" and 13 gives "1p". On the 24-hour clock
// 24 shows as 0, since it labels the closing line.
QString CAxSch::HourLabel(int hour) {
    const ClockFormat& f = clockFormat();
    int shown = hour % 24;
    QString suffix;
    if (!f.hours24) {
        suffix = (hour % 24) < 12 ? "a" : "p";
        shown = hour % 12 == 0 ? 12 : hour % 12;
    }
    return (f.leadingZero ? QString::asprintf("%02d", shown) : QString::number(shown)) + suffix;
}

// Right and bottom are exclusive. grid_ starts just past the first lines, so with labels a flat
// cell 16 wide fills 15 pixels, and a 3D one 14 because its lines are doubled.
AxRect CAxSch::CellRect(int column, int day) const {
    AxRect r;
    r.left = grid_.left + column * cellWidth_;
    r.top = grid_.top + day * rowHeight_ + 1;
    if (showLabels_ && threeD_) {
        r.right = r.left + cellWidth_ - 2;
        r.bottom = r.top + rowHeight_ - 4;
    } else if (showLabels_) {
        r.right = r.left + cellWidth_ - 1;
        r.bottom = r.top + rowHeight_ - 3;
    } else {
        r.right = r.left + cellWidth_ - 1;
        r.bottom = r.top + rowHeight_ - 2;
    }
    return r;
}

void CAxSch::Draw(QPainter& p, const QRect& bounds) {
    // QRect's right and bottom are inclusive, AxRect's exclusive, hence the added 1.
    AxRect r{bounds.left(), bounds.top(), bounds.right() + 1, bounds.bottom() + 1};
    grid_ = r;
    // Zeroed first, so that if the space proves too small and Draw returns early, hitTest refuses
    // every position.
    hourWidth_ = rowHeight_ = cellWidth_ = 0;
    const QColor savedText = ax::axSystemColour(8);
    const QColor back = ax::axColour(backColour_);
    ax::axFill(p, r, back);
    p.setFont(font());
    const QFontMetrics fm(font(), p.device());
    const int labelWidth = fm.horizontalAdvance("Won");
    const int labelHeight = fm.height();

    if (showLabels_) {
        r = {r.left + 2, r.top + 2, r.right - 2, r.bottom - 2};
        // Room for day names on the left and hours on top; the strip on the right takes half of
        // the closing hour label, which is centred on the last line.
        r.left += labelWidth + 6;
        r.top += labelHeight + 2;
        r.right -= labelWidth / 3;
    }
    int hourWidth = r.width() / 24;
    const int rowHeight = r.height() / 7;
    int cellWidth = hourWidth;
    // Rounds the hour down to a multiple of its columns so that cells meet the hour lines: 15
    // becomes 14 with cells of 7 for half hours, or 12 with cells of 3 for quarters.
    if (style_ == 1) {
        hourWidth &= ~1;
        cellWidth = hourWidth / 2;
    } else if (style_ == 2) {
        hourWidth &= ~3;
        cellWidth = hourWidth / 4;
    }
    grid_ = r;
    if (hourWidth < 1 || rowHeight < 1)
        return;
    hourWidth_ = hourWidth, rowHeight_ = rowHeight, cellWidth_ = cellWidth;

    AxRect g{0, 0, 24 * hourWidth, 7 * rowHeight};
    // Centres what the divisions left over: a width of 370 holds 24 hours of 15, or 360, so the
    // grid moves right by 5.
    g.offset(r.left + (r.width() - g.width()) / 2, r.top + (r.height() - g.height()) / 2);
    const int dayLabelDrop = (rowHeight - labelHeight) / 2;
    // With narrow hours only even ones are labelled, so the texts do not run together.
    const bool narrow = hourWidth < (labelWidth * 3) / 4;

    // The 3D look draws everything twice, the second time one pixel down and right in other
    // colours; the flat look makes only the second pass.
    for (int pass = threeD_ ? 0 : 1; pass < 2; ++pass) {
        const QColor text = pass == 0 ? ax::axSystemColour(20) : savedText;
        const QColor lines = pass == 0 ? ax::axSystemColour(20) : ax::axSystemColour(16);
        p.setPen(text);
        int hour = 0;
        // Includes the right edge, so 25 lines are drawn and the last is hour 24.
        for (int x = g.left; x <= g.right; x += hourWidth, ++hour) {
            ax::axFill(p, {x, g.top, x + 1, g.bottom + 1}, lines);
            if (showLabels_ && (hour % 2 == 0 || !narrow))
                p.drawText(QRect(x - 500, g.top - 2 - 500, 1000, 500), Qt::AlignHCenter | Qt::AlignBottom,
                           HourLabel(hour));
        }
        // Short ticks at the half hour, kept clear of the row lines. Quarter-hour columns get no
        // ticks of their own.
        if (style_ != 0)
            for (int x = g.left + hourWidth / 2; x < g.right; x += hourWidth)
                for (int d = 0; d < 7; ++d) {
                    const int rowTop = g.top + d * rowHeight;
                    ax::axFill(p, {x, rowTop + 3, x + 1, rowTop + rowHeight - 2}, lines);
                }
        int line = 0;
        for (int y = g.top; y <= g.bottom; y += rowHeight, ++line) {
            ax::axFill(p, {g.left, y, g.right + 1, y + 1}, lines);
            if (showLabels_ && line < 7)
                p.drawText(QRect(g.left - 6 - 500, y + dayLabelDrop, 500, 500), Qt::AlignRight | Qt::AlignTop,
                           QString::fromLatin1(kDayNames[line]));
        }
        g.offset(1, 1);
    }
    // The offset after each pass has moved g just past the lines drawn last, which is where
    // CellRect expects the cells to start.
    grid_ = g;

    // Inverting comes after the grid, and the focus frame last so that a marked cell does not
    // invert it.
    for (int c = 0; c < intervals_; ++c)
        for (int d = 0; d < 7; ++d)
            if (cellOn(c, d))
                ax::axInvert(p, CellRect(c, d));
    if (focusShown_)
        ax::axFocusRect(p, CellRect(focusColumn_, focusRow_));
}

void CAxSch::paintEvent(QPaintEvent*) {
    // Drawn into an opaque image so that inverting works on every device.
    QImage image(size(), QImage::Format_RGB32);
    {
        // The inner block ends this painter before the image is copied to the widget.
        QPainter ip(&image);
        Draw(ip, rect());
    }
    QPainter p(this);
    p.drawImage(0, 0, image);
}

// The outputs are set only inside the grid. The closing range check matters because callers index
// cells_ with the column. With cells 7 wide, x 20 past the left edge is column 2.
bool CAxSch::hitTest(int x, int y, int* column, int* day) const {
    if (cellWidth_ < 1 || rowHeight_ < 1 || !grid_.contains(x, y))
        return false;
    *column = (x - grid_.left) / cellWidth_;
    *day = (y - grid_.top) / rowHeight_;
    return *column < intervals_ && *day < 7;
}

void CAxSch::setCell(int column, int day, bool on) {
    const uint8_t bit = uint8_t(1u << day);
    if (on)
        cells_[size_t(column)] |= bit;
    else
        cells_[size_t(column)] &= uint8_t(~bit);
    update();
}

void CAxSch::mousePressEvent(QMouseEvent* e) {
    int c = 0, d = 0;
    if (e->button() == Qt::LeftButton && hitTest(e->position().toPoint().x(), e->position().toPoint().y(), &c, &d)) {
        focusShown_ = false;
        focusColumn_ = c, focusRow_ = d;
        // Keeps the state before the click. The whole drag writes its opposite, so a stroke
        // started on an empty cell marks all it meets and does not toggle them one by one.
        paintValue_ = cellOn(c, d);
        setCell(c, d, !paintValue_);
        dragging_ = true;
    }
}

void CAxSch::mouseMoveEvent(QMouseEvent* e) {
    int c = 0, d = 0;
    const QPoint pos = e->position().toPoint();
    // Skips moves within the cell handled last, which saves needless repaints.
    if (dragging_ && (e->buttons() & Qt::LeftButton) && hitTest(pos.x(), pos.y(), &c, &d) &&
        (c != focusColumn_ || d != focusRow_)) {
        setCell(c, d, !paintValue_);
        focusColumn_ = c, focusRow_ = d;
    }
}

void CAxSch::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton)
        return;
    // The click event fires only if the button is released over the enabled control; the drag ends
    // either way.
    if (isEnabled() && rect().contains(e->position().toPoint()))
        ax::axFire(this, -600);
    dragging_ = false;
    showFocusCell();
    paintValue_ = false;
}

// Both ends are inclusive and follow the current column count.
ax::AxCellRange CAxSch::focusCells() const { return {0, intervals_ - 1, 0, 6}; }

// The keyboard's counterpart to a click: toggles the focus cell and fires the same event.
void CAxSch::pressFocusCell() {
    setCell(focusColumn_, focusRow_, !cellOn(focusColumn_, focusRow_));
    ax::axFire(this, -600);
}

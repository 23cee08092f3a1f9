// Named window settings: placements, column widths and width arrays, kept
// by the root control in the console's profile.
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QMdiSubWindow>
#include <QRegularExpression>
#include <QScreen>
#include <QTreeWidget>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ax/axlvw.h"
#include "ax/axsys.h"
#include "console/frmhelper.h"
#include "console/holdfast.h"

namespace Holdfast {

namespace {

// Drops text up to and including its first comma; leaves it as it is
// when there is none.
void dropField(QString& text) {
    const qsizetype comma = text.indexOf(u',');
    if (comma >= 0) text = text.mid(comma + 1);
}

int32_t clamp32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

int32_t toPixels(int32_t twips, int16_t perPixel) { return clamp32(RoundEven(double(twips) / perPixel)); }

}  // namespace

// Rounds halves to the even neighbour under the default rounding mode: 2.5 gives 2 and 3.5 gives
// 4. Infinity and NaN give 0, and the clamp keeps the value inside int64_t, where the cast is
// defined.
int64_t RoundEven(double value) {
    if (!std::isfinite(value)) return 0;
    return int64_t(std::nearbyint(std::clamp(value, -9.0e18, 9.0e18)));
}

// Reads the number at the start and ignores the rest: "12.5,40" gives 12.5, "abc" gives 0. The
// decimal sign is a point in every locale.
double LeadingNumber(const QString& text) {
    static const QRegularExpression number(
        QStringLiteral("^\\s*([+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?)"));
    const auto match = number.match(text);
    return match.hasMatch() ? match.captured(1).toDouble() : 0.0;
}

// Takes "left,top,width,height,state" in pixels and gives twips. At 15 twips per pixel
// "10,20,300,200,2" becomes 150, 300, 4500 and 3000, and returns 2. A state outside 0 to 2 counts
// as 0. When the commas run out, the last field is read again for those that remain.
int32_t ParsePlacement(const QString& text, int32_t& left, int32_t& top, int32_t& width, int32_t& height) {
    QString rest = text;
    left = clamp32(RoundEven(LeadingNumber(rest) * TwipsPerPixelX));
    dropField(rest);
    top = clamp32(RoundEven(LeadingNumber(rest) * TwipsPerPixelY));
    dropField(rest);
    width = clamp32(RoundEven(LeadingNumber(rest) * TwipsPerPixelX));
    dropField(rest);
    height = clamp32(RoundEven(LeadingNumber(rest) * TwipsPerPixelY));
    dropField(rest);
    int64_t state = RoundEven(LeadingNumber(rest));
    if (state < 0 || state > 2) state = 0;
    return int32_t(state);
}

QString PlacementText(const QWidget& window) {
    // A minimized or maximized window is stored with its normal geometry, so that the state does
    // not overwrite the place to return to.
    const QRect frame = window.isMinimized() || window.isMaximized() ? window.normalGeometry() : window.frameGeometry();
    const int state = window.isMinimized() ? 1 : window.isMaximized() ? 2 : 0;
    return QStringLiteral("%1,%2,%3,%4,%5").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height()).arg(state);
}

void LoadPlacement(QWidget* form, const QString& entry) {
    const QString text = frmHelper::Get().KRSys->StringSetting(entry);
    auto* child = qobject_cast<QMdiSubWindow*>(form->parentWidget());
    if (text.isEmpty()) {
        if (child) child->move(0, 0);
    } else {
        // Kept in 32 bits, but compared below in 64, because negating the lowest int32_t would
        // overflow.
        int32_t left = 0, top = 0, width = 0, height = 0;
        const int32_t state = ParsePlacement(text, left, top, width, height);
        // A window stored wholly left of or above the screen is not
        // restored at all.
        if (int64_t(left) < -int64_t(width) || int64_t(top) < -int64_t(height)) return;
        QWidget* window = child ? static_cast<QWidget*>(child) : form;
        if (state == 0) {
            const QPoint at(toPixels(left, TwipsPerPixelX), toPixels(top, TwipsPerPixelY));
            // Other forms get their position back but keep their own size.
            const bool sizable = qobject_cast<QMainWindow*>(form) || child || form->property("BorderStyle").toInt() == 2;
            window->move(at);
            if (sizable) {
                // The stored size is the frame's; the widget's own size
                // leaves the frame out.
                const QSize frame = window->frameGeometry().size() - window->size();
                window->resize(toPixels(width, TwipsPerPixelX) - frame.width(),
                               toPixels(height, TwipsPerPixelY) - frame.height());
            }
        } else if (state == 1) {
            // The flag is added to the present state, so other state flags survive.
            window->setWindowState(window->windowState() | Qt::WindowMinimized);
        } else {
            window->setWindowState(window->windowState() | Qt::WindowMaximized);
        }
    }
    const QFont console = frmHelper::Get().lblTahoma->font();
    for (QWidget* control : form->findChildren<QWidget*>()) control->setFont(console);
    for (QTreeWidget* list : form->findChildren<QTreeWidget*>()) {
        FullRowSelect(list);
        FlatHeader(list);
    }
}

void SavePlacement(QWidget* form, const QString& entry) {
    // Inside an MDI area it is the subwindow that moves, so its frame is the one stored, matching
    // LoadPlacement.
    QWidget* window = form->parentWidget() && qobject_cast<QMdiSubWindow*>(form->parentWidget()) ? form->parentWidget() : form;
    const QRect frame = window->frameGeometry();
    // LoadPlacement would refuse such a position, so nothing is written and the earlier entry
    // stays.
    if (frame.y() < -frame.height() || frame.x() < -frame.width()) return;
    frmHelper::Get().KRSys->setStringSetting(entry, PlacementText(*window));
}

void FullRowSelect(QTreeWidget* list) {
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setAllColumnsShowFocus(true);
}

void FlatHeader(QTreeWidget* list) { list->header()->setSectionsClickable(false); }

// Asks for up to ten widths and stops at the first negative one: 80, 120, -1 gives "80,120". No
// columns give an empty text.
QString ColumnWidthsText(const std::function<int(int)>& widthOf) {
    QString text;
    for (int i = 0; i < 10; ++i) {
        const int w = widthOf(i);
        if (w < 0) break;
        text += u',' + QString::number(w);
    }
    return text.mid(1);
}

// Calls set for each field in turn and stops at a negative width. "80,,60" sets 80, 0 and 60, as
// an empty field reads as 0. An empty text changes nothing, so the list keeps the widths it has.
void ApplyColumnWidths(const QString& text, const std::function<void(int, int)>& set) {
    if (text.isEmpty()) return;
    QString rest = text;
    // At most one pass per comma, and never past 32767 columns.
    for (int i = 0; i < 32767;) {
        const int64_t w = RoundEven(LeadingNumber(rest));
        if (w < 0) return;
        set(i++, clamp32(w));
        // Must come before dropField, which leaves text without a comma alone; the last width
        // would otherwise be set on column after column.
        if (!rest.contains(u',')) return;
        dropField(rest);
    }
}

void SaveColumnWidths(CAxLvw& list, const QString& entry) {
    const QString text = ColumnWidthsText([&](int i) { return list.ColumnWidth(short(i)); });
    frmHelper::Get().KRSys->setStringSetting(entry, text);
    LogMsg(entry + QStringLiteral(" - ") + text);
}

void LoadColumnWidths(CAxLvw& list, const QString& entry) {
    ApplyColumnWidths(frmHelper::Get().KRSys->StringSetting(entry),
                      [&](int i, int w) { list.setColumnWidth(short(i), w); });
}

// Reads at most ten widths, which leaves room in the eleven slots for the closing -1. "80,120"
// gives 80, 120, -1, and an empty text puts -1 first. Slots after the -1 keep their old values, so
// readers must stop there.
void WidthArrayFromText(const QString& text, std::array<int16_t, 11>& widths) {
    QString rest = text;
    size_t n = 0;
    while (!rest.isEmpty() && n < 10) {
        widths[n++] = int16_t(std::clamp<int64_t>(RoundEven(LeadingNumber(rest)), INT16_MIN, INT16_MAX));
        const qsizetype comma = rest.indexOf(u',');
        rest = comma < 0 ? QString() : rest.mid(comma + 1);
    }
    widths[n] = -1;
}

void LoadWidthArray(const QString& entry, std::array<int16_t, 11>& widths) {
    WidthArrayFromText(frmHelper::Get().KRSys->StringSetting(entry), widths);
}

}  // namespace Holdfast

// The list control's window events: mouse, tool tips, clicks, scrolling
// and keys, forwarded to the handler and fired as the control's events.
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QListView>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>
#include <QTreeView>

#include "axdispatch.h"
#include "axlvw.h"
#include "axlvwusage.h"

namespace {

// One value for every list control of the process (window thread only).
int lastHoveredRow = -1;

short buttonOf(Qt::MouseButton b) {
    switch (b) {
    case Qt::LeftButton: return 1;
    case Qt::RightButton: return 2;
    case Qt::MiddleButton: return 4;
    default: return 0;
    }
}

short shiftOf(Qt::KeyboardModifiers m) {
    return short((m & Qt::ShiftModifier ? 1 : 0) | (m & Qt::ControlModifier ? 2 : 0) | (m & Qt::AltModifier ? 4 : 0));
}

// The virtual-key codes the handlers test.
int virtualKey(const QKeyEvent* k) {
    const int key = k->key();
    if ((key >= Qt::Key_0 && key <= Qt::Key_9) || (key >= Qt::Key_A && key <= Qt::Key_Z))
        return key;
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return 0x70 + (key - Qt::Key_F1);
    switch (key) {
    case Qt::Key_Backspace: return 0x08;
    case Qt::Key_Tab: return 0x09;
    case Qt::Key_Return: case Qt::Key_Enter: return 0x0D;
    case Qt::Key_Escape: return 0x1B;
    case Qt::Key_Space: return 0x20;
    case Qt::Key_PageUp: return 0x21;
    case Qt::Key_PageDown: return 0x22;
    case Qt::Key_End: return 0x23;
    case Qt::Key_Home: return 0x24;
    case Qt::Key_Left: return 0x25;
    case Qt::Key_Up: return 0x26;
    case Qt::Key_Right: return 0x27;
    case Qt::Key_Down: return 0x28;
    case Qt::Key_Insert: return 0x2D;
    case Qt::Key_Delete: return 0x2E;
    default: return 0;
    }
}

} // namespace

int CAxLvw::LastHoveredRow() { return lastHoveredRow; }

// The scroll-bar codes of the designed notification: line up 0, line down
// 1, page up 2, page down 3, thumb track 5, top 6, bottom 7, end of
// scroll 8.
void CAxLvw::vScrolled(int action, int position) {
    static const std::pair<int, int> codes[] = {
        {QAbstractSlider::SliderSingleStepSub, 0}, {QAbstractSlider::SliderSingleStepAdd, 1},
        {QAbstractSlider::SliderPageStepSub, 2},   {QAbstractSlider::SliderPageStepAdd, 3},
        {QAbstractSlider::SliderMove, 5},          {QAbstractSlider::SliderToMinimum, 6},
        {QAbstractSlider::SliderToMaximum, 7},
    };
    if (!handler_ || busy_ || filling_)
        return;
    for (auto [a, code] : codes)
        if (a == action) {
            handler_->OnVScroll(code, position);
            // A step, a page or a jump ends the scroll at once; a drag
            // ends when the thumb is let go (thumbReleased).
            if (code != 5)
                handler_->OnVScroll(8, position);
        }
}

// The thumb let go: its position (4), then the end of the scroll (8).
void CAxLvw::thumbReleased(int position) {
    if (!handler_ || busy_ || filling_)
        return;
    handler_->OnVScroll(4, position);
    handler_->OnVScroll(8, position);
}

void CAxLvw::hover(const QPoint& pos, QWidget* view) {
    if (!handler_)
        return;
    const int column = handler_->GetToolTipColumn();
    int row = -1;
    if (column >= 0) {
        const QModelIndex at = static_cast<QAbstractItemView*>(view)->indexAt(pos);
        // Only the row's icon and label count, as the list view's hit test.
        if (at.isValid() && (view != report_ || at.column() == 0))
            row = at.row();
    }
    if (row == lastHoveredRow)
        return;
    lastHoveredRow = row;
    ax::axFire(this, 4, {row < 0 ? QString() : RowText(row, column, 2048)});
}

// The state image leads the row's decoration in the first column, after
// the view's small item margin.
void CAxLvw::noteClick(QAbstractItemView* view, const QMouseEvent* m) {
    const QPoint at = m->position().toPoint();
    const QModelIndex index = view->indexAt(at);
    clickShift_ = (m->modifiers() & Qt::ShiftModifier) != 0;
    clickOnState_ = false;
    if (!index.isValid() || RowState(index.row()) <= 0 || state_.isEmpty())
        return;
    const QRect first = view->visualRect(index.siblingAtColumn(0));
    const int margin = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    clickOnState_ = at.x() >= first.left() && at.x() < first.left() + margin + state_.front().width();
}

bool CAxLvw::eventFilter(QObject* watched, QEvent* event) {
    // Scrolling through the scroll bar itself is discarded while busy or
    // filling; otherwise its actions reach the handler (vScrolled).
    for (QAbstractItemView* v : {static_cast<QAbstractItemView*>(report_), static_cast<QAbstractItemView*>(list_)}) {
        if (watched != v->verticalScrollBar())
            continue;
        const QEvent::Type t = event->type();
        const bool scrolls = t == QEvent::MouseButtonPress || t == QEvent::MouseButtonDblClick ||
                             t == QEvent::MouseMove || t == QEvent::Wheel || t == QEvent::KeyPress;
        return scrolls && (busy_ || filling_);
    }
    QAbstractItemView* view = nullptr;
    bool onViewport = false;
    for (QAbstractItemView* v : {static_cast<QAbstractItemView*>(report_), static_cast<QAbstractItemView*>(list_)}) {
        if (watched == v)
            view = v;
        else if (watched == v->viewport())
            view = v, onViewport = true;
    }
    if (!view)
        return QWidget::eventFilter(watched, event);
    if (!onViewport) {
        if (event->type() != QEvent::KeyPress)
            return false;
        if (busy_ || filling_)
            return true;
        auto* k = static_cast<QKeyEvent*>(event);
        if (handler_)
            handler_->OnKeyDown(virtualKey(k), 1, k->isAutoRepeat() ? 0x4000 : 0);
        return false;
    }
    switch (event->type()) {
    case QEvent::MouseMove:
        hover(static_cast<QMouseEvent*>(event)->position().toPoint(), view);
        return false;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease: {
        auto* m = static_cast<QMouseEvent*>(event);
        const QPoint at = view->viewport()->mapTo(this, m->position().toPoint());
        const bool down = event->type() == QEvent::MouseButtonPress;
        ax::axFire(this, down ? -605 : -607, {buttonOf(m->button()), shiftOf(m->modifiers()), at.x(), at.y()});
        if (!down && handler_ && (m->button() == Qt::LeftButton || m->button() == Qt::RightButton)) {
            const int row = view->indexAt(m->position().toPoint()).row();
            noteClick(view, m);
            handler_->OnClick(row, m->button() == Qt::LeftButton ? -2 : -5);
            if (m->button() == Qt::LeftButton)
                ax::axFire(this, -600);
        }
        return false;
    }
    case QEvent::MouseButtonDblClick: {
        auto* m = static_cast<QMouseEvent*>(event);
        if (handler_) {
            noteClick(view, m);
            handler_->OnClick(view->indexAt(m->position().toPoint()).row(), -3);
        }
        ax::axFire(this, -601);
        return false;
    }
    case QEvent::ContextMenu:
        ax::axFire(this, 2);
        return true;
    case QEvent::Wheel:
        // The scroll bar's action tells the handler.
        return busy_ || filling_;
    default:
        return false;
    }
}

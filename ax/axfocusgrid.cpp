/*
 * Keeps one focus cell and whether it shows; a key, a focus change or a call of showFocusCell
 * alters them and asks for a repaint, while the derived control supplies the allowed cells and the
 * action for Space.
 */
#include "axfocusgrid.h"

#include <QFocusEvent>
#include <QKeyEvent>

#include "terminal/uiseam.h"

namespace {

bool isArrow(int key) {
    return key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down;
}

} // namespace

void CAxFocusGrid::showFocusCell() {
    if (focusShown_)
        return;
    focusShown_ = true;
    update();
}

void CAxFocusGrid::keyPressEvent(QKeyEvent* e) {
    if (!focusShown_)
        return QWidget::keyPressEvent(e);
    int c = focusColumn_, r = focusRow_;
    switch (e->key()) {
    case Qt::Key_Left: --c; break;
    case Qt::Key_Right: ++c; break;
    case Qt::Key_Up: --r; break;
    case Qt::Key_Down: ++r; break;
    case Qt::Key_Space: pressFocusCell(); return;
    default: return QWidget::keyPressEvent(e);
    }
    const ax::AxCellRange cells = focusCells();
    // Tested before it is stored, so a refused step leaves the focus cell where it was.
    if (c < cells.firstColumn || c > cells.lastColumn || r < cells.firstRow || r > cells.lastRow) {
        UiSeam().Beep(0, 0);
        return;
    }
    focusColumn_ = c, focusRow_ = r;
    update();
}

bool CAxFocusGrid::event(QEvent* e) {
    // Accepting the override makes Qt deliver the arrow to this widget as an ordinary key press,
    // which keyPressEvent then handles.
    if (e->type() == QEvent::ShortcutOverride && isArrow(static_cast<QKeyEvent*>(e)->key())) {
        e->accept();
        return true;
    }
    return QWidget::event(e);
}

void CAxFocusGrid::focusInEvent(QFocusEvent* e) {
    focusShown_ = true;
    update();
    QWidget::focusInEvent(e);
}

void CAxFocusGrid::focusOutEvent(QFocusEvent* e) {
    focusShown_ = false;
    update();
    QWidget::focusOutEvent(e);
}

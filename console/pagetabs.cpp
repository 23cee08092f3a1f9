/*
 * Stands between the user's input and QTabBar: a left press on another tab or a navigation key
 * reaches the base class only if allowed() agrees, and is otherwise accepted and dropped.
 */
#include "console/pagetabs.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

CPageTabs::CPageTabs(QWidget* parent) : QTabBar(parent) {
    setDrawBase(false);
    setExpanding(false);
}

// With no callback set, moves are permitted.
bool CPageTabs::allowed() { return !BeforeClick || BeforeClick(); }

void CPageTabs::mousePressEvent(QMouseEvent* event) {
    const int at = tabAt(event->position().toPoint());
    // tabAt() gives -1 off the tabs; such a press, or one on the current tab, moves nothing and
    // goes through unasked.
    if (event->button() == Qt::LeftButton && at >= 0 && at != currentIndex() && !allowed()) {
        event->accept();
        return;
    }
    QTabBar::mousePressEvent(event);
}

void CPageTabs::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Home:
        case Qt::Key_End:
            if (!allowed()) {
                event->accept();
                return;
            }
            break;
        default:
            break;
    }
    QTabBar::keyPressEvent(event);
}

// The wheel would move between pages without asking.
void CPageTabs::wheelEvent(QWheelEvent* event) { event->ignore(); }

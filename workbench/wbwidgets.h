// Small helpers of the workbench's windows.
#pragma once

#include <QApplication>
#include <QString>

namespace wb {

// Names a control by its designed identifier, so tests and dumps find it.
template <class T>
T* named(T* widget, int id) {
    widget->setObjectName(QString::number(id));
    return widget;
}

class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace wb

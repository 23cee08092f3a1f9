#include "workbench/wbhandles.h"

#include <QCoreApplication>

#include "terminal/handletable.h"

namespace wb {

namespace {

kr::HandleTable<QObject>& table() {
    static kr::HandleTable<QObject> t;
    return t;
}

}  // namespace

WindowHandle RegisterWindow(QObject* window) { return table().Add(window); }

void ClearWindow(WindowHandle handle) { table().Remove(handle); }

QObject* FindWindow(WindowHandle handle) { return table().Find(handle); }

bool PostToWindow(WindowHandle handle, std::function<void(QObject*)> work) {
    if (!FindWindow(handle)) return false;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    // The window is looked up again when the work runs: it may have gone
    // while the work waited in the queue.
    QMetaObject::invokeMethod(
        app,
        [handle, work = std::move(work)] {
            if (QObject* window = FindWindow(handle)) work(window);
        },
        Qt::QueuedConnection);
    return true;
}

}  // namespace wb

#include "workbench/wbhandles.h"

#include <QCoreApplication>

#include <mutex>
#include <unordered_map>

namespace wb {

namespace {

struct Table {
    std::mutex lock;
    std::unordered_map<WindowHandle, QObject*> windows;
    WindowHandle next = 1;
};

Table& table() {
    static Table t;
    return t;
}

}  // namespace

WindowHandle RegisterWindow(QObject* window) {
    Table& t = table();
    std::lock_guard guard(t.lock);
    const WindowHandle handle = t.next++;
    t.windows.emplace(handle, window);
    return handle;
}

void ClearWindow(WindowHandle handle) {
    Table& t = table();
    std::lock_guard guard(t.lock);
    t.windows.erase(handle);
}

QObject* FindWindow(WindowHandle handle) {
    Table& t = table();
    std::lock_guard guard(t.lock);
    const auto it = t.windows.find(handle);
    return it == t.windows.end() ? nullptr : it->second;
}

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

// The window handles that the library's notices are addressed to. A
// window that takes notices registers here and hands the library its
// handle instead of its address; a notice posted from any thread runs on
// the window thread only while the window is still registered, so a
// notice for a window that went (or is going) is dropped, never run on a
// deleted object. Handles are never reused.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <utility>

namespace wb {

using WindowHandle = uintptr_t;

// A new handle for a window (on the window thread); never 0.
WindowHandle RegisterWindow(QObject* window);
// The window goes: later and pending notices to the handle are dropped.
void ClearWindow(WindowHandle handle);
// The registered window of a handle, or null (on the window thread).
QObject* FindWindow(WindowHandle handle);
// From any thread: queues the work for the window thread; false when the
// handle is not registered (the notice is dropped at once).
bool PostToWindow(WindowHandle handle, std::function<void(QObject*)> work);

// PostToWindow for a window of a known class.
template <class Window, class F>
bool PostTo(WindowHandle handle, F&& work) {
    return PostToWindow(handle, [work = std::forward<F>(work)](QObject* window) mutable {
        work(static_cast<Window*>(window));
    });
}

}  // namespace wb

// The system control's guard on the client object library's remote-call
// layer: the before-call and after-call hooks for the calling (GUI)
// thread and the pump hook that keeps the GUI running during a call.
// Kept apart from Qt: the remote-call layer's header and Qt's keywords do
// not mix in one translation unit.
#pragma once

#include <cstdint>

// Replaces the hooks object by a new one registered for the calling
// thread, and sets the pump hook.
void axHooksInstall(int (*before)(uintptr_t), void (*after)(uintptr_t), void (*pump)(void*));
// Removes the hooks object and the pump hook.
void axHooksRemove();

// While held (per nesting), a remote call of the window thread waits
// without running the program's events. A window being torn down holds
// it: events run from inside a destructor can delete the very window
// that is going, a second time.
void axPumpHold();
void axPumpRelease();
bool axPumpHeld();

class AxPumpHolder {
public:
    AxPumpHolder() { axPumpHold(); }
    ~AxPumpHolder() { axPumpRelease(); }
    AxPumpHolder(const AxPumpHolder&) = delete;
    AxPumpHolder& operator=(const AxPumpHolder&) = delete;
};

#include "axhooks.h"

#include <memory>
#include <mutex>

#include "ob/obrpc.h"

namespace {
std::mutex lock;
std::unique_ptr<CObNetCalls> hooks;
// The pump runs on the window thread only, so the holds are that thread's.
int pumpHolds = 0;
} // namespace

void axPumpHold() { ++pumpHolds; }
void axPumpRelease() { --pumpHolds; }
bool axPumpHeld() { return pumpHolds > 0; }

void axHooksInstall(int (*before)(uintptr_t), void (*after)(uintptr_t), void (*pump)(void*)) {
    std::lock_guard g(lock);
    hooks.reset();
    hooks = std::make_unique<CObNetCalls>();
    hooks->SetRpcCallbacks(before, after, 0);
    obRpcPumpHookSet(pump, nullptr);
}

void axHooksRemove() {
    std::lock_guard g(lock);
    if (!hooks)
        return;
    hooks->SetRpcCallbacks(nullptr, nullptr, 0);
    hooks.reset();
    obRpcPumpHookSet(nullptr, nullptr);
}

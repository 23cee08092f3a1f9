// The workbench's side of the client object library's remote-call layer,
// kept apart from the GUI toolkit's headers (the layer's member names
// clash with the toolkit's keyword macros): the hook object that the
// library binds to the window thread, and the pump that runs the window's
// events while that thread waits inside the library.
#pragma once

#include <cstdint>
#include <memory>

class CObNetCalls;

class CWbNetHooks {
public:
    typedef int (*Before)(uintptr_t context);
    typedef void (*After)(uintptr_t context);

    // Binds the hooks to the calling thread (the window thread).
    CWbNetHooks();
    ~CWbNetHooks();
    CWbNetHooks(const CWbNetHooks&) = delete;
    CWbNetHooks& operator=(const CWbNetHooks&) = delete;

    void SetRpcCallbacks(Before before, After after, uintptr_t context);
    // What the window thread runs while it waits for a remote call; null
    // to just wait.
    static void SetPump(void (*pump)(void* context), void* context);

private:
    std::unique_ptr<CObNetCalls> calls_;
};

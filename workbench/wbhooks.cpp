/*
 * Hands the remote-call callbacks to an owned library object.
 */
#include "workbench/wbhooks.h"

#include "ob/obrpc.h"

CWbNetHooks::CWbNetHooks() : calls_(std::make_unique<CObNetCalls>()) {}

// Defined here because unique_ptr needs the complete CObNetCalls to delete it.
CWbNetHooks::~CWbNetHooks() = default;

void CWbNetHooks::SetRpcCallbacks(Before before, After after, uintptr_t context) {
    calls_->SetRpcCallbacks(before, after, context);
}

void CWbNetHooks::SetPump(void (*pump)(void* context), void* context) { obRpcPumpHookSet(pump, context); }

// The remote-call layer: every management procedure the library calls is
// carried by a jacket that packs its arguments into one of two client RPC
// slots and hands the slot to the slot's own thread, which runs the
// operation's worker (the call wrapper inside a TRY frame). The window
// thread (the one that started the layer) has its own slot and thread,
// "Client RPC Thread", and keeps its program responsive while a call is
// in flight through the pump hook the program registers; every other
// thread shares the slot of "RPC for background threads", one call at a
// time.
//
// Results: 0, or an error code with the error information in the
// caller's record. Two results come from the layer itself: 0x90200E1A
// when the layer is not running (never started, stopping or stopped: the
// call is not sent), and OB_TEXT_BUSY (40010, a text identity, never a
// server's code) for a window-thread call while the window slot carries
// one already (a call from inside the pump hook).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>

#include "base/gs/gsea.h"
#include "service/cs/cssession.h"

struct __obRpcSlotStruct;
typedef uint32_t (*obRpcWorker)(__obRpcSlotStruct* slot);

// A row of the remote operation table: the worker and the trace name.
struct __obRpcOperationStruct {
    obRpcWorker pfnWorker;
    const char16_t* Name;
};

inline constexpr uint32_t OB_RPC_ARGS = 9;
inline constexpr uint32_t OB_RPC_OPERATIONS = 88;

// A slot lives as long as the process: its signals are plain C++ so that
// they outlive every start and stop of the base library.
struct __obRpcSlotStruct {
    std::mutex signals;
    std::condition_variable wake;  // the thread waits for a stop or a request
    std::condition_variable done;  // the caller waits for the result
    bool bStop = false;            // set by the stop
    bool bRequest = false;         // set per request, cleared by the thread
    std::atomic<uint32_t> bEnded{1};  // 0 while the slot's thread runs
    KRcsHandle csHandle = nullptr;
    uint32_t Operation = 0;
    const __obRpcOperationStruct* pOperation = nullptr;
    __gseaInfo* pEASInfo = nullptr;
    // Non-null exactly while a request is in flight: the thread stores the
    // result through it, then clears it (release); callers load it with
    // acquire.
    std::atomic<uint32_t*> pResult{nullptr};
    // The arguments in the jacket's order; a narrow one in the low bits.
    uintptr_t Args[OB_RPC_ARGS] = {};
};

// ---- start and stop ----
// 0 on success; 1 when the backup privilege or the ONC RPC run time cannot
// be had; else the code thrown during the start, its error information in
// pEASInfo.
uint32_t obRpcStart(__gseaInfo* pEASInfo);
uint32_t obRpcStop(__gseaInfo* pEASInfo);
// True between a successful start and the beginning of the stop.
bool obRpcRunning();
// The backup privilege: on Linux a server knows a local console by its
// peer credentials, so there is nothing to enable; 0.
uint32_t obBackupPrivilegeEnable();

// ---- trace ----
void obRpcTraceSet(int on);
int obRpcTraceGet();

// ---- the window thread's pump ----
// Called on the window thread between the checks of a call in flight (at
// most 1 ms apart): it runs the program's pending events. It must leave a
// quit request of the program for the program's own loop (krax: Qt's
// processEvents, which never takes the quit out). Null: the window thread
// just waits.
typedef void (*obRpcPumpHook)(void* context);
void obRpcPumpHookSet(obRpcPumpHook hook, void* context);
// On the window thread: runs the pump hook once; elsewhere nothing. For
// the library's other waits on the window thread.
void obRpcPump();
bool obRpcIsWindowThread();

// ---- slots and dispatch ----
// The slot for the calling thread (the background slot under its mutex);
// null for the window thread while its slot carries a call.
__obRpcSlotStruct* obRpcSlotGet();
void obRpcSlotRelease();
// Runs the slot's request (Operation and Args set) and returns the
// worker's result; releases the background slot.
uint32_t obRpcDispatch(KRcsHandle csHandle, __obRpcSlotStruct* slot, __gseaInfo* pEASInfo);

// The table of remote operations, indexed by operation number.
extern const __obRpcOperationStruct obRpcOperationTable[OB_RPC_OPERATIONS];

// Packs a jacket's arguments and dispatches operation `operation`.
template <class... A>
uint32_t obRpcCall(uint32_t operation, KRcsHandle csHandle, __gseaInfo* pEASInfo, A... args);

// ---- the worker's wrapper call ----
// Runs `call` (the wrapper call) in the worker's TRY frame: 0, or the
// thrown code with the thread's error information copied to the slot's
// caller and cleared on this thread.
uint32_t obWorkerRun(__obRpcSlotStruct* slot, void (*call)(__obRpcSlotStruct* slot, void* context), void* context);
template <class F>
uint32_t obWorkerRunF(__obRpcSlotStruct* slot, F&& body) {
    return obWorkerRun(
        slot, [](__obRpcSlotStruct*, void* f) { (*static_cast<std::remove_reference_t<F>*>(f))(); }, &body);
}

// A stand-in for every worker's wrapper call, for tests of faults that a
// real server does not give at will (a blocked call, refusals in a row,
// lost sessions). It runs in the worker's frame before the wrapper and
// may throw; true when it stood in for the wrapper, false to let the
// wrapper run. Null (the default): the wrappers are called.
typedef bool (*obRpcTransportSeam)(__obRpcSlotStruct* slot);
void obRpcTransportSeamSet(obRpcTransportSeam seam);

// ---- hooks: the program's guard around every remote call ----
class CObNetCalls {
public:
    typedef int (*Before)(uintptr_t context);
    typedef void (*After)(uintptr_t context);
    // Registers the hook object for the calling thread.
    CObNetCalls();
    virtual ~CObNetCalls();
    CObNetCalls(const CObNetCalls&) = delete;
    CObNetCalls& operator=(const CObNetCalls&) = delete;
    void SetRpcCallbacks(Before before, After after, uintptr_t context);

    uint64_t ThreadID;
    Before pfnBefore = nullptr;
    After pfnAfter = nullptr;
    uintptr_t Context = 0;
};
// The first hook object of the calling thread decides; none (or one
// without functions): 1, and the after-call hook does nothing.
int obNetCallsBefore();
void obNetCallsAfter();

// ---- template definitions ----
namespace obrpc_detail {
template <class T>
uintptr_t word(T v) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<uintptr_t>(const_cast<std::remove_const_t<std::remove_pointer_t<T>>*>(v));
    else if constexpr (std::is_enum_v<T>)
        return static_cast<uintptr_t>(v);
    else
        return static_cast<uintptr_t>(v);
}
uint32_t refused(__gseaInfo* pEASInfo, uint32_t code);
}  // namespace obrpc_detail

template <class... A>
uint32_t obRpcCall(uint32_t operation, KRcsHandle csHandle, __gseaInfo* pEASInfo, A... args) {
    static_assert(sizeof...(A) <= OB_RPC_ARGS);
    if (!obRpcRunning()) return obrpc_detail::refused(pEASInfo, 0x90200E1A);
    __obRpcSlotStruct* slot = obRpcSlotGet();
    if (!slot) return obrpc_detail::refused(pEASInfo, 40010);
    slot->Operation = operation;
    const uintptr_t words[] = {obrpc_detail::word(args)..., 0};
    for (uint32_t i = 0; i < sizeof...(A); ++i) slot->Args[i] = words[i];
    return obRpcDispatch(csHandle, slot, pEASInfo);
}

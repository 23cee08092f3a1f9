// The client RPC threads, their slots and the dispatcher.
#include "ob/obrpc.h"

#include <ctime>
#include <mutex>
#include <vector>

#include "base/gs/gsecipher.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "ob/obexception.h"
#include "ob/oblocal.h"
#include "ob/obsession.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/cs/csopen.h"
#include "service/cs/tsclient.h"

namespace {

// Both slots and the background mutex are static for the life of the
// process, so that a call that meets a stop never touches a freed object.
__obRpcSlotStruct windowSlot;
__obRpcSlotStruct backgroundSlot;
// Held from obRpcSlotGet until obRpcDispatch has its result, so one background request at a time
// owns backgroundSlot. The window thread never takes it.
std::mutex backgroundMutex;

std::atomic<int> running{0};
std::atomic<uint64_t> windowThread{0};
std::atomic<uint32_t> traceOn{0};
std::atomic<obRpcPumpHook> pumpHook{nullptr};
std::atomic<void*> pumpContext{nullptr};
std::atomic<obRpcTransportSeam> transportSeam{nullptr};

constexpr auto kIdleWait = std::chrono::milliseconds(60000);

void traceLine(const __obRpcOperationStruct& row) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char at[16] = "??:??:??";
    if (localtime_r(&now, &local)) std::strftime(at, sizeof at, "%H:%M:%S", &local);
    kr::debugOutput(kr::format8("%s RPC: %s\n", at, kr::toOs(row.Name)));
}

// The slot's thread: serves one request at a time until the stop.
void obRpcThread(void* argument) {
    auto* slot = static_cast<__obRpcSlotStruct*>(argument);
    for (;;) {
        {
            // The lock covers the flags only. It is released before the worker runs, so slotStop
            // can set bStop and a caller can wait on `done` during a long call.
            std::unique_lock lock(slot->signals);
            // The time-out only waits again; a stop wins over a request.
            while (!slot->bStop && !slot->bRequest) slot->wake.wait_for(lock, kIdleWait);
            // A request that loses to the stop keeps its pResult non-null; obRpcDispatch then sees
            // bEnded and answers it itself.
            if (slot->bStop) break;
            slot->bRequest = false;
        }
        uint32_t* result = slot->pResult.load(std::memory_order_acquire);
        if (result == nullptr) continue;
        if (slot->Operation >= OB_RPC_OPERATIONS) {
            *result = 0x90200E15;
        } else {
            slot->pOperation = &obRpcOperationTable[slot->Operation];
            if (traceOn.load(std::memory_order_relaxed)) traceLine(*slot->pOperation);
            *result = slot->pOperation->pfnWorker(slot);
        }
        {
            // The result is written before this release store, and the caller reads it after an
            // acquire load finds null. Clearing under `signals` keeps the change from falling
            // between a caller's predicate check and its sleep, which would lose the notification.
            std::lock_guard lock(slot->signals);
            slot->pResult.store(nullptr, std::memory_order_release);
        }
        slot->done.notify_all();
    }
    slot->bEnded.store(1, std::memory_order_release);
    slot->done.notify_all();
}

// Needs a slot whose thread has ended. The flags are reset before the thread exists, and bEnded is
// cleared here rather than in the thread, so a request made before the thread first runs is queued
// instead of refused.
void slotStart(__obRpcSlotStruct& slot, const char16_t* name) {
    {
        std::lock_guard lock(slot.signals);
        slot.bStop = false;
        slot.bRequest = false;
    }
    slot.pResult.store(nullptr);
    slot.bEnded.store(0);
    pitThreadBegin(obRpcThread, 0, &slot, name);
}

// Waits until a running worker is finished, however long that takes, and runs no pump meanwhile. A
// slot that was never started has bEnded at 1, so the wait ends at once.
void slotStop(__obRpcSlotStruct& slot) {
    {
        std::lock_guard lock(slot.signals);
        slot.bStop = true;
    }
    slot.wake.notify_all();
    while (slot.bEnded.load(std::memory_order_acquire) == 0) pitDelay(1);
}

}  // namespace

uint32_t obBackupPrivilegeEnable() { return 0; }

bool obRpcRunning() { return running.load(std::memory_order_acquire) != 0; }

uint32_t obRpcStart(__gseaInfo* pEASInfo) {
    uint32_t result = 0;
    TRY {
        gsePasswordCipherInit();
        if (obBackupPrivilegeEnable() != 0) {
            result = 1;
        } else {
            csConsoleBuildSet(csCredentialsCallback);
            csInit1();
            obSessionListInit();
            if (!ts_rpc_init()) {
                result = 1;
            } else {
                windowThread = pitThreadIdGet();
                slotStart(windowSlot, u"Client RPC Thread");
                slotStart(backgroundSlot, u"RPC for background threads");
                // Set last: whoever reads 1 with acquire also sees windowThread and both started
                // slots.
                running.store(1, std::memory_order_release);
            }
        }
    } CATCH {
        result = CATCH_CODE;
        obEASInfoTake(pEASInfo);
    } END
    return result;
}

// Undoes obRpcStart in reverse order. The threads end first, so that no worker is running when the
// session list, the cs layer and the cipher are taken down.
uint32_t obRpcStop(__gseaInfo* pEASInfo) {
    // From here on jackets refuse at once; a call already handed to a
    // thread finishes, one not taken yet is answered 0x90200E1A.
    running.store(0, std::memory_order_release);
    uint32_t result = 0;
    TRY {
        slotStop(windowSlot);
        slotStop(backgroundSlot);
        obSessionListDeinit();
        // The console build has no servers and listeners to stop: the
        // second step of the layer's stop is the service's only.
        csDeInit1();
        gsePasswordCipherDeinit();
    } CATCH {
        result = CATCH_CODE;
        obEASInfoTake(pEASInfo);
    } END
    return result;
}

void obRpcTraceSet(int on) { traceOn.store(static_cast<uint32_t>(on), std::memory_order_relaxed); }
int obRpcTraceGet() { return static_cast<int>(traceOn.load(std::memory_order_relaxed)); }

void obRpcPumpHookSet(obRpcPumpHook hook, void* context) {
    pumpContext.store(context);
    pumpHook.store(hook);
}

bool obRpcIsWindowThread() { return windowThread.load() != 0 && pitThreadIdGet() == windowThread.load(); }

void obRpcPump() {
    if (!obRpcIsWindowThread()) return;
    if (obRpcPumpHook hook = pumpHook.load()) hook(pumpContext.load());
}

void obRpcTransportSeamSet(obRpcTransportSeam seam) { transportSeam.store(seam); }

__obRpcSlotStruct* obRpcSlotGet() {
    // The window thread takes no lock: waiting for its own slot would block the outer
    // obRpcDispatch further down its stack. It gets null instead, which obRpcCall turns into
    // 40010.
    if (pitThreadIdGet() == windowThread.load()) {
        // A call from inside the pump while the window slot carries one.
        if (windowSlot.pResult.load(std::memory_order_acquire) != nullptr) return nullptr;
        return &windowSlot;
    }
    backgroundMutex.lock();
    return &backgroundSlot;
}

void obRpcSlotRelease() { backgroundMutex.unlock(); }

uint32_t obRpcDispatch(KRcsHandle csHandle, __obRpcSlotStruct* slot, __gseaInfo* pEASInfo) {
    uint32_t result = 0;
    const bool window = slot == &windowSlot;
    // The stop may have ended the thread after obRpcCall saw the layer running.
    if (slot->bEnded.load(std::memory_order_acquire) != 0) {
        result = obrpc_detail::refused(pEASInfo, 0x90200E1A);
    } else {
        slot->csHandle = csHandle;
        slot->pEASInfo = pEASInfo;
        {
            std::lock_guard lock(slot->signals);
            slot->pResult.store(&result, std::memory_order_release);
            slot->bRequest = true;
        }
        slot->wake.notify_one();
        for (;;) {
            if (slot->pResult.load(std::memory_order_acquire) == nullptr) break;
            // The thread ended without taking the request: never served.
            if (slot->bEnded.load(std::memory_order_acquire) != 0) {
                // The thread may have served the request and ended between the two loads above.
                // The exchange tells: non-null means never taken, so refuse; null means the result
                // is already written and stands.
                if (slot->pResult.exchange(nullptr, std::memory_order_acq_rel) != nullptr)
                    result = obrpc_detail::refused(pEASInfo, 0x90200E1A);
                break;
            }
            if (window)
                if (obRpcPumpHook hook = pumpHook.load()) {
                    // Runs without `signals` held. A call the hook makes on this thread finds
                    // pResult non-null and is refused, so it cannot overwrite the slot.
                    hook(pumpContext.load());
                    if (slot->pResult.load(std::memory_order_acquire) == nullptr) break;
                }
            std::unique_lock lock(slot->signals);
            slot->done.wait_for(lock, std::chrono::milliseconds(1), [slot] {
                return slot->pResult.load(std::memory_order_acquire) == nullptr || slot->bEnded.load() != 0;
            });
        }
    }
    // Reached on the refused path too, so a background caller always unlocks what obRpcSlotGet
    // locked.
    if (!window) obRpcSlotRelease();
    return result;
}

uint32_t obrpc_detail::refused(__gseaInfo* pEASInfo, uint32_t code) {
    if (pEASInfo) obEASInfoInit(*pEASInfo);
    return code;
}

// An exception has to end here, because the slot's thread has no TRY frame of its own around the
// worker.
uint32_t obWorkerRun(__obRpcSlotStruct* slot, void (*call)(__obRpcSlotStruct* slot, void* context), void* context) {
    uint32_t result = 0;
    TRY {
        obRpcTransportSeam seam = transportSeam.load();
        if (seam == nullptr || !seam(slot)) call(slot, context);
    } CATCH {
        result = CATCH_CODE;
        obEASInfoTake(slot->pEASInfo);
    } END
    return result;
}

// ---- hooks ----

namespace {
std::mutex hooksMutex;
std::vector<CObNetCalls*> obNetCallsArray;

// The lock is released before the caller uses the pointer, so a hook object has to be destroyed on
// the thread that created it. Of two objects on one thread the older answers until it is
// destroyed, then the younger.
CObNetCalls* hookOfThisThread() {
    const uint64_t me = pitThreadIdGet();
    std::lock_guard lock(hooksMutex);
    for (CObNetCalls* h : obNetCallsArray)
        if (h->ThreadID == me) return h;
    return nullptr;
}
}  // namespace

CObNetCalls::CObNetCalls() : ThreadID(pitThreadIdGet()) {
    std::lock_guard lock(hooksMutex);
    obNetCallsArray.push_back(this);
}

CObNetCalls::~CObNetCalls() {
    std::lock_guard lock(hooksMutex);
    for (auto it = obNetCallsArray.begin(); it != obNetCallsArray.end(); ++it)
        if (*it == this) {
            obNetCallsArray.erase(it);
            break;
        }
}

void CObNetCalls::SetRpcCallbacks(Before before, After after, uintptr_t context) {
    pfnBefore = before;
    pfnAfter = after;
    Context = context;
}

// Zero tells the caller to drop the remote call: Connect and EnsureGlobalInfo then throw
// OB_TEXT_BUSY without running the after-call hook.
int obNetCallsBefore() {
    CObNetCalls* h = hookOfThisThread();
    return h && h->pfnBefore ? h->pfnBefore(h->Context) : 1;
}

void obNetCallsAfter() {
    CObNetCalls* h = hookOfThisThread();
    if (h && h->pfnAfter) h->pfnAfter(h->Context);
}

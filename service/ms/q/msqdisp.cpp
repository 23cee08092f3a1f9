// Deferred completions: the tape engines never run a caller's callback on
// their own thread. A finished request is copied, with its argument block,
// into 32 KiB elements of the dispatch list; the "ms q dispatch" thread
// runs the callbacks and frees the elements it has emptied.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/q/msq_internal.h"

namespace {

constexpr uint32_t kElementSize = 32768;
constexpr uint32_t kDispatchStack = 8 * 1024;
constexpr uint32_t kIdleWaitMs = 1000;
constexpr uint32_t kIdleStepMs = 50;
constexpr auto kSettleAtLeast = std::chrono::seconds(1);

std::atomic<void (*)()> settledHook{nullptr};

// Told when a completion is queued: the idle wait ends at once rather than
// holding every completion up to a second.
std::condition_variable added;
// This thread's open batches, and whether it queued a completion in them.
thread_local uint32_t batches = 0;
thread_local bool batchAdded = false;

// __msqDispatchFileObjectStruct: a record of the dispatch list, followed
// by the request's argument block. Records lie back to back, each rounded
// up to the record's alignment so the request in the next one is aligned.
struct DispatchRecord {
    uint16_t Length;
    uint8_t Processed;
    uint8_t Reserved[3];
    msAFO FileObject;
};
constexpr uint32_t kAlign = alignof(DispatchRecord);

uint32_t recordLength(uint32_t argumentSize) {
    const uint64_t raw = uint64_t(sizeof(DispatchRecord)) + argumentSize;
    return uint32_t((raw + kAlign - 1) / kAlign * kAlign);
}

}  // namespace

struct __msqDispatchElementStruct {
    std::unique_ptr<std::byte[]> Data = std::make_unique<std::byte[]>(kElementSize);
    uint32_t NumberOfFiles = 0;  // records not yet processed
    uint32_t DataSize = kElementSize;
    uint32_t BytesUsed = 0;
};

struct __msqDispatchListStruct {
    std::list<std::unique_ptr<__msqDispatchElementStruct>> Elements;
    // One processing at a time: the thread, or the forced pass at the stop.
    std::mutex Processing;
};

namespace {

DispatchRecord* recordAt(__msqDispatchElementStruct* e, uint32_t offset) {
    return reinterpret_cast<DispatchRecord*>(e->Data.get() + offset);
}

void callbackRun(DispatchRecord* r) {
    msAFO& request = r->FileObject;
    request.FuncArg = request.FuncArgSize ? reinterpret_cast<std::byte*>(r) + sizeof(DispatchRecord) : nullptr;
    if (!request.CompFunc) return;
    TRY {
        request.CompFunc(&request, request.Internal.Status);
    } CATCH {
        ms::errorPrint(u"__msqDispatchListProcess:  Callback function threw %x\n", CATCH_CODE);
    } END
}

// A completion not yet run; the caller holds DispatchMutex.
bool pending(_msMigrationHandle g) {
    for (const auto& e : g->DispatchList->Elements)
        if (e->NumberOfFiles != 0) return true;
    return false;
}

void settle() {
    void (*hook)() = settledHook.load();
    if (!hook) return;
    TRY {
        hook();
    } CATCH {
        ms::errorPrint(u"__msqDispatchListProcess: the completions' settling threw %x\n", CATCH_CODE);
    } END
}

void dispatchThread(void*) {
    _msMigrationHandle g = msGlobalFind();
    g->DispathThreadRunning.store(TRUE);
    bool unsettled = false;
    auto settled = std::chrono::steady_clock::now();
    while (!g->ShutDown.load()) {
        const bool ran = __msqDispatchListProcess(FALSE);
        unsettled = unsettled || ran;
        if (unsettled) {
            bool more = false;
            {
                std::lock_guard lock(g->DispatchMutex);
                more = pending(g);
            }
            const auto now = std::chrono::steady_clock::now();
            if (!more || now - settled >= kSettleAtLeast) {
                settle();
                unsettled = false;
                settled = now;
            }
        }
        if (!ran) {
            // Short steps, so the stop does not wait a whole second.
            std::unique_lock lock(g->DispatchMutex);
            for (uint32_t waited = 0; waited < kIdleWaitMs && !g->ShutDown.load() && !pending(g);
                 waited += kIdleStepMs)
                added.wait_for(lock, std::chrono::milliseconds(kIdleStepMs));
        }
    }
    g->DispathThreadRunning.store(FALSE);
}

}  // namespace

uint32_t msqDispatchArgumentMax() { return kElementSize - uint32_t(sizeof(DispatchRecord)); }

void msqDispatchSettledHookSet(void (*hook)()) { settledHook.store(hook); }

namespace {

// Copies one completion behind the last record (DispatchMutex held).
void appendLocked(_msMigrationHandle g, const msAFO& request, uint32_t length) {
    __msqDispatchListStruct* list = g->DispatchList;
    __msqDispatchElementStruct* e = g->AddElement;
    if (e->DataSize - e->BytesUsed < length) {
        list->Elements.push_back(std::make_unique<__msqDispatchElementStruct>());
        e = list->Elements.back().get();
        g->AddElement = e;
    }
    DispatchRecord* r = recordAt(e, e->BytesUsed);
    std::memset(static_cast<void*>(r), 0, length);
    r->Length = uint16_t(length);
    r->Processed = 0;
    r->FileObject = request;
    if (request.FuncArgSize && request.FuncArg)
        std::memcpy(reinterpret_cast<std::byte*>(r) + sizeof(DispatchRecord), request.FuncArg, request.FuncArgSize);
    e->NumberOfFiles += 1;
    e->BytesUsed += length;
}

// The dispatch thread told of what was added, now or when the thread's
// outermost batch ends.
void addedTell() {
    if (batches)
        batchAdded = true;
    else
        added.notify_one();
}

}  // namespace

void msqDispatchAdd(const msAFO& request) { msqDispatchAdd(std::span<const msAFO>(&request, 1)); }

void msqDispatchAdd(std::span<const msAFO> requests) {
    _msMigrationHandle g = msGlobalGet();
    // Those before a refused one go in, in order; the refused one and
    // those behind it stay with the caller.
    size_t fit = 0;
    while (fit < requests.size() && requests[fit].FuncArgSize <= msqDispatchArgumentMax()) ++fit;
    if (fit) {
        {
            std::lock_guard lock(g->DispatchMutex);
            for (size_t i = 0; i < fit; ++i) appendLocked(g, requests[i], recordLength(requests[i].FuncArgSize));
        }
        addedTell();
    }
    if (fit < requests.size()) THROW(msqErrorRequestTooLarge);
}

msqDispatchBatch::msqDispatchBatch() { ++batches; }

// The records went in under the dispatch mutex, before this: a dispatch
// thread that is not waiting now looks at them before its next wait.
msqDispatchBatch::~msqDispatchBatch() {
    if (--batches == 0 && std::exchange(batchAdded, false)) added.notify_one();
}

BOOLEAN __msqDispatchListProcess(BOOLEAN force) {
    _msMigrationHandle g = msGlobalGet();
    __msqDispatchListStruct* list = g->DispatchList;
    if (!list) return FALSE;
    std::lock_guard processing(list->Processing);
    BOOLEAN ran = FALSE;
    std::unique_lock lock(g->DispatchMutex);
    auto it = list->Elements.begin();
    while (it != list->Elements.end() && (force || !g->ShutDown.load())) {
        __msqDispatchElementStruct* e = it->get();
        // Records added to this element during the walk are run before the
        // next element's: completions run in the order they were queued.
        for (uint32_t offset = 0, used = e->BytesUsed; offset < used && (force || !g->ShutDown.load());
             used = e->BytesUsed) {
            lock.unlock();
            // Records below `used` were complete when it was read; only this
            // walk changes them now. They are uncounted together, under the
            // lock the adding thread takes for each record it adds.
            uint32_t done = 0;
            while (offset < used && (force || !g->ShutDown.load())) {
                DispatchRecord* r = recordAt(e, offset);
                offset += r->Length;
                if (r->Processed) continue;
                callbackRun(r);
                r->Processed = 1;
                ++done;
            }
            lock.lock();
            e->NumberOfFiles -= done;
            if (done) ran = TRUE;
        }
        if (e->NumberOfFiles == 0 && e != g->AddElement) {
            it = list->Elements.erase(it);
            continue;
        }
        if (e->NumberOfFiles == 0) e->BytesUsed = 0;
        ++it;
    }
    return ran;
}

namespace msq {

int32_t now() { return int32_t(std::time(nullptr)); }

void dispatchStart(_msMigrationHandle g) {
    {
        std::lock_guard lock(g->DispatchMutex);
        g->DispatchList = new __msqDispatchListStruct();
        g->DispatchList->Elements.push_back(std::make_unique<__msqDispatchElementStruct>());
        g->AddElement = g->DispatchList->Elements.back().get();
    }
    g->DispathThreadRunning.store(FALSE);
    pitThreadBegin(dispatchThread, kDispatchStack, nullptr, u"ms q dispatch");
    while (!g->DispathThreadRunning.load() && !g->ShutDown.load()) pitDelay(10);
}

void dispatchStop(_msMigrationHandle g) {
    if (!g->DispatchList) return;
    while (g->DispathThreadRunning.load()) pitDelay(100);
    {
        // Every completion still pending runs before the list goes.
        msMutexGuard lock(g);
        __msqDispatchListProcess(TRUE);
    }
    std::lock_guard lock(g->DispatchMutex);
    delete g->DispatchList;
    g->DispatchList = nullptr;
    g->AddElement = nullptr;
}

}  // namespace msq

// Dispatch of the management RPC program.
#include "service/cs/tsdispatch.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Takes one decoded RPC call header to its reply. ts_dispatch turns away numbers that numberValid
// refuses, then ts_dispatch_call finds the entry in a process-wide table and decodes the
// arguments, runs the server procedure, sends the reply and releases the memory, in that order.
// The table is read without a lock, so it must be set before requests arrive; out-parameter memory
// hangs on a thread-local pointer, so workers do not mix theirs.
constexpr uint32_t kSlots = tsProcedureLast - tsProcedureFirst + 1;
const tsProcedure* gTable[kSlots] = {};

// The memory of one call's out parameters.
class CallMemory {
public:
    ~CallMemory() {
        for (void* block : blocks_) std::free(block);
    }
    void* allocate(size_t size) {
        // The single-block cap is tested before the sum. A size of 0 still yields one byte, so
        // null means refusal or exhaustion.
        if (size > kTsxdrAllocCap || used_ + size > kBudget) return nullptr;
        void* block = std::calloc(1, size == 0 ? 1 : size);
        if (block == nullptr) return nullptr;
        blocks_.push_back(block);
        used_ += size;
        return block;
    }

private:
    static constexpr size_t kBudget = 64u << 20;
    std::vector<void*> blocks_;
    size_t used_ = 0;
};

thread_local CallMemory* tCallMemory = nullptr;

struct CallMemoryScope {
    CallMemory memory;
    // Initialised before the constructor body replaces the pointer, so a nested scope on the same
    // thread gives the outer one back.
    CallMemory* outer = tCallMemory;
    CallMemoryScope() { tCallMemory = &memory; }
    ~CallMemoryScope() { tCallMemory = outer; }
};

bool numberValid(uint32_t n) {
    if (n == 0) return true;
    if (n < tsProcedureFirst || n > tsProcedureLast) return false;
    return n != 2018 && n != 2028 && !(n >= 2054 && n <= 2058) && n != 2067;
}

xdrproc_t asRunTime(tsxdrproc_t routine) { return tsxdrRunTime(routine); }

}  // namespace

uint32_t ts_prognum_get() { return TS_PROGRAM; }

void tsDispatchTableSet(const tsProcedure* table, uint32_t count) {
    for (auto& slot : gTable) slot = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t n = table[i].number;
        // Keeps a pointer into the caller's array, which must outlive its use here. Number 2001
        // lands in slot 1; invalid numbers are dropped, and 0 is answered without an entry.
        if (numberValid(n) && n != 0) gTable[n - tsProcedureFirst] = &table[i];
    }
}

int ts_proc_valid(svc_req* request, SVCXPRT*, int query) {
    if (query != 1) return 0;
    return numberValid(request->rq_proc) ? 1 : 0;
}

void ts_dispatch(svc_req* request, SVCXPRT* transport) {
    if (ts_proc_valid(request, transport, 1))
        ts_dispatch_call(request, transport);
    else
        svcerr_noproc(transport);
}

void ts_dispatch_call(svc_req* request, SVCXPRT* transport) {
    const uint32_t n = request->rq_proc;
    if (n == 0) {
        svc_sendreply(transport, tsxdrRunTime(xdr_void), nullptr);
        return;
    }
    const tsProcedure* entry = gTable[n - tsProcedureFirst];
    if (entry == nullptr) {
        svcerr_noproc(transport);
        return;
    }
    // Per-request areas: concurrent requests share nothing.
    std::unique_ptr<uint8_t[]> args(new (std::nothrow) uint8_t[entry->argsSize]());
    std::unique_ptr<uint8_t[]> result(new (std::nothrow) uint8_t[entry->resSize]());
    if (!args || !result) {
        svcerr_systemerr(transport);
        return;
    }
    // Must live past svc_sendreply: the result record may point into these blocks, and they are
    // freed only when this scope ends.
    CallMemoryScope memory;
    if (!svc_getargs(transport, asRunTime(entry->argsRoutine), args.get())) {
        // What the partial decode allocated is released before the answer.
        svc_freeargs(transport, asRunTime(entry->argsRoutine), args.get());
        svcerr_decode(transport);
        return;
    }
    void* reply = entry->server(args.get(), result.get(), transport);
    if (reply != nullptr && !svc_sendreply(transport, asRunTime(entry->resRoutine), reply))
        svcerr_systemerr(transport);
    // Freeing walks only what decoding made; it cannot fail on it, so no
    // request can stop the server.
    if (!svc_freeargs(transport, asRunTime(entry->argsRoutine), args.get()))
        std::fputs("unable to free arguments\n", stderr);
}

void* tsCallMemAlloc(size_t size) { return tCallMemory != nullptr ? tCallMemory->allocate(size) : nullptr; }

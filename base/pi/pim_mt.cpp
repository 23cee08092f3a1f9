// The multi-thread heap: several sub-heaps with their own locks, one-block
// lookaside cells per size class and deferred frees, so that many threads
// allocate and free without queueing on one lock.
//
// On Linux every sub-heap draws its blocks from the C library's heap,
// which is thread-safe on its own; the sub-heap keeps the designed header
// in front of each block so that a block knows its sub-heap and class.
// The initial size has no effect here: the C library grows its arenas by
// itself.
#include "base/pi/pim_mt.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/prf/prf.h"

namespace {

enum { ctrAllocs, ctrFrees, ctrReAllocs, ctrHits, ctrDelayed, ctrCount };
// Counter pointers; null while nothing is counted: before pimmtInitialize,
// and while the counter block is not mapped (it then hands out one dummy
// slot for every counter, which nobody reads; counting into it would only
// make every thread write the same cache line).
std::atomic<uint32_t*> counters[ctrCount];

void count(int which) {
    if (uint32_t* c = counters[which].load(std::memory_order_relaxed))
        std::atomic_ref<uint32_t>(*c).fetch_add(1, std::memory_order_relaxed);
}

// The sub-heap the calling thread used last. A new thread starts at the
// next sub-heap in turn rather than at 0: threads that are served from the
// lookaside cells never meet a busy lock, so without this they would all
// stay on the first sub-heap and share its cells.
constexpr uint32_t kNoHeap = 0xFFFFFFFF;
// The library's thread-local values use the dynamic model: a performance
// monitor opens the counter provider, and with it this library, with
// dlopen, where the static TLS block has no room to spare. The build's TLS
// descriptors keep the access a call without __tls_get_addr's lookup.
thread_local uint32_t lastHeap = kNoHeap;
std::atomic<uint32_t> nextStart{0};

uint32_t startHeap(uint32_t heaps) {
    if (lastHeap < heaps) return lastHeap;
    if (lastHeap == kNoHeap) return nextStart.fetch_add(1, std::memory_order_relaxed) % heaps;
    return 0;
}

std::atomic<__pimmtHeapSet*> current{nullptr};
// Destroyed sets are kept: a late free of one of their blocks, or a
// thread still inside a call, reads the record. They stay reachable here.
__pimmtHeapSet* retired = nullptr;

bool owns(__pimmtHeapSet* set, __pimmtHeapSlot* slot) { return set && slot && slot->Set == set; }

void drainDeferred(__pimmtHeapSlot& slot) {
    __pimmtBlockHeader* list = slot.DeferredFree.exchange(nullptr, std::memory_order_acquire);
    while (list) {
        __pimmtBlockHeader* next = list->NextDeferred;
        std::free(list);
        list = next;
    }
}

void* blockFromLibrary(__pimmtBlockHeader* header, __pimmtHeapSlot* slot, uint32_t sizeClass) {
    header->Heap = slot;
    header->SizeClass = sizeClass;
    header->Reserved = 0;
    return header + 1;
}

}  // namespace

__pimmtHeapSet* pimmtHeapCreate(uint32_t options, size_t /*initialSize*/, uint32_t parallelism) {
    if (options & ~pimmtValidOptions) {
        errno = EINVAL;
        return nullptr;
    }
    if (parallelism == 0) parallelism = std::max(1u, std::thread::hardware_concurrency()) + 3;
    if (parallelism > pimmtMaxParallelism) {
        errno = EINVAL;
        return nullptr;
    }
    static_assert(sizeof(__pimmtHeapSet) <= __pimmtHeapSet::SlotsOffset);
    void* memory = std::aligned_alloc(alignof(__pimmtHeapSlot),
                                      __pimmtHeapSet::SlotsOffset + parallelism * sizeof(__pimmtHeapSlot));
    if (!memory) {
        errno = ENOMEM;
        return nullptr;
    }
    auto* set = new (memory) __pimmtHeapSet{};
    set->Options = options & pimmtOptionKept;
    __pimmtHeapSlot* slots = set->Slots();
    for (uint32_t i = 0; i < parallelism; ++i) {
        auto* slot = new (&slots[i]) __pimmtHeapSlot{};
        slot->Set = set;
        slot->Index = i;
    }
    set->NumberOfHeaps.store(parallelism, std::memory_order_release);
    return set;
}

void* pimmtHeapAlloc(__pimmtHeapSet* set, BOOLEAN zero, size_t size) {
    size_t rounded;
    uint32_t sizeClass;
    if (!set || !pimmtSizeClassGet(size, &rounded, &sizeClass)) return nullptr;
    const uint32_t heaps = set->NumberOfHeaps.load(std::memory_order_acquire);
    if (heaps == 0) return nullptr;
    const bool zeroed = zero || (set->Options & pimmtOptionZero);
    __pimmtHeapSlot* slots = set->Slots();
    const uint32_t start = startHeap(heaps);

    __pimmtHeapSlot* slot = nullptr;
    for (uint32_t i = 0; i < heaps && !slot; ++i) {
        __pimmtHeapSlot& s = slots[(start + i) % heaps];
        if (sizeClass != pimmtNoClass) {
            auto& cell = s.Lookaside[sizeClass];
            // Look before exchanging: an empty cell costs no cache-line write.
            if (cell.load(std::memory_order_relaxed)) {
                if (__pimmtBlockHeader* header = cell.exchange(nullptr, std::memory_order_acquire)) {
                    count(ctrHits);
                    if (zeroed) std::memset(header + 1, 0, rounded);
                    lastHeap = s.Index;
                    return header + 1;
                }
            }
        }
        if (s.Lock.try_lock()) slot = &s;
    }
    if (!slot) {
        // Every sub-heap of the ring is busy: queue on the usual one.
        slot = &slots[start];
        slot->Lock.lock();
    }
    std::lock_guard guard(slot->Lock, std::adopt_lock);
    drainDeferred(*slot);
    const size_t bytes = sizeof(__pimmtBlockHeader) + rounded;
    void* memory = zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
    if (!memory) return nullptr;
    lastHeap = slot->Index;
    return blockFromLibrary(static_cast<__pimmtBlockHeader*>(memory), slot, sizeClass);
}

void pimmtHeapFree(__pimmtHeapSet* set, void* block) {
    if (!block) return;
    __pimmtBlockHeader* header = pimmtHeaderOf(block);
    __pimmtHeapSlot* slot = header->Heap;
    if (!owns(set, slot)) {
        // A block of the C library's heap or of a destroyed set.
        std::free(header);
        return;
    }
    lastHeap = slot->Index;
    const uint32_t sizeClass = header->SizeClass;
    if (sizeClass != pimmtNoClass) {
        if (sizeClass >= pimmtClassCount) {
            pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        } else {
            __pimmtBlockHeader* empty = nullptr;
            if (slot->Lookaside[sizeClass].compare_exchange_strong(empty, header, std::memory_order_release,
                                                                  std::memory_order_relaxed))
                return;
        }
    }
    if (slot->Lock.try_lock()) {
        std::free(header);
        slot->Lock.unlock();
        return;
    }
    header->NextDeferred = slot->DeferredFree.load(std::memory_order_relaxed);
    while (!slot->DeferredFree.compare_exchange_weak(header->NextDeferred, header, std::memory_order_release,
                                                     std::memory_order_relaxed)) {
    }
    count(ctrDelayed);
}

void* pimmtHeapReAlloc(__pimmtHeapSet* set, void* block, size_t size) {
    size_t rounded;
    uint32_t sizeClass;
    if (!set || !block || !pimmtSizeClassGet(size, &rounded, &sizeClass)) return nullptr;
    __pimmtBlockHeader* header = pimmtHeaderOf(block);
    __pimmtHeapSlot* slot = header->Heap;
    const size_t bytes = sizeof(__pimmtBlockHeader) + rounded;
    if (!owns(set, slot)) {
        void* memory = std::realloc(header, bytes);
        return memory ? blockFromLibrary(static_cast<__pimmtBlockHeader*>(memory), nullptr, sizeClass) : nullptr;
    }
    std::lock_guard guard(slot->Lock);
    // On failure realloc leaves the old block as it was.
    void* memory = std::realloc(header, bytes);
    return memory ? blockFromLibrary(static_cast<__pimmtBlockHeader*>(memory), slot, sizeClass) : nullptr;
}

size_t pimmtHeapCompact(__pimmtHeapSet* set) {
    if (!set) return 0;
    const uint32_t heaps = set->NumberOfHeaps.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < heaps; ++i) {
        std::lock_guard guard(set->Slots()[i].Lock);
        drainDeferred(set->Slots()[i]);
    }
    // The sub-heaps share one platform heap: compact it once. It cannot
    // name its largest free block; the free bytes it holds bound that.
    malloc_trim(0);
    const size_t largest = mallinfo2().fordblks;
    if (largest == 0) pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
    return largest;
}

BOOLEAN pimmtHeapDestroy(__pimmtHeapSet* set) {
    if (!set) return FALSE;
    const uint32_t heaps = set->NumberOfHeaps.exchange(0, std::memory_order_acq_rel);
    __pimmtHeapSlot* slots = set->Slots();
    // The locks are taken and kept: a straggler waits instead of touching
    // a heap that is going away.
    for (uint32_t i = 0; i < heaps; ++i) slots[i].Lock.lock();
    for (uint32_t i = heaps; i-- > 0;) {
        for (auto& cell : slots[i].Lookaside) std::free(cell.exchange(nullptr, std::memory_order_acquire));
        drainDeferred(slots[i]);
    }
    set->Reserved[0] = reinterpret_cast<uintptr_t>(retired);
    retired = set;
    return TRUE;
}

// ---- The multi-thread allocator table ----

namespace {

void* mtAlloc(size_t size) {
    count(ctrAllocs);
    return pimmtHeapAlloc(current.load(std::memory_order_acquire), FALSE, size);
}

void* mtAllocEx(size_t size, BOOLEAN zero) {
    count(ctrAllocs);
    return pimmtHeapAlloc(current.load(std::memory_order_acquire), zero, size);
}

void mtFree(void* block) {
    count(ctrFrees);
    pimmtHeapFree(current.load(std::memory_order_acquire), block);
}

void* mtReAlloc(void* block, size_t size) {
    count(ctrReAllocs);
    return pimmtHeapReAlloc(current.load(std::memory_order_acquire), block, size);
}

void* mtCalloc(size_t count_, size_t size) {
    count(ctrAllocs);
    size_t total;
    if (__builtin_mul_overflow(count_, size, &total)) return nullptr;
    return pimmtHeapAlloc(current.load(std::memory_order_acquire), TRUE, total);
}

size_t mtCompact() { return pimmtHeapCompact(current.load(std::memory_order_acquire)); }

}  // namespace

const __pimAllocatorTable __pimmtTable = {mtAlloc, mtAllocEx, mtFree, mtReAlloc, mtCalloc, mtCompact};

__pimmtHeapSet* __pimmtHeapSetGet() { return current.load(std::memory_order_acquire); }

void __pimmtCountersSet(uint32_t* const pointers[5]) {
    for (int i = 0; i < ctrCount; ++i) counters[i].store(pointers[i], std::memory_order_relaxed);
}

void pimmtInitialize() {
    const bool mapped = prfIsMapped();
    for (int i = 0; i < ctrCount; ++i)
        counters[i].store(mapped ? prfGetCtr32(101 + static_cast<uint32_t>(i), 0) : nullptr, std::memory_order_relaxed);
    const auto parallelism = static_cast<uint32_t>(piiProfileIntGet(u"Memory Debug", u"MTParallelism", 0));
    const auto initialSize = static_cast<uint32_t>(piiProfileIntGet(u"Memory Debug", u"MTInitialSize", 0));
    const auto options = static_cast<uint32_t>(piiProfileIntGet(u"Memory Debug", u"MTOptions", 0));
    current.store(pimmtHeapCreate(options, initialSize, parallelism), std::memory_order_release);
}

void pimmtDeinitialize() {
    if (__pimmtHeapSet* set = current.exchange(nullptr, std::memory_order_acq_rel)) pimmtHeapDestroy(set);
}

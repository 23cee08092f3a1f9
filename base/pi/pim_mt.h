// Inside the memory family: the allocator table, the block header that
// every pim block carries, and the multi-thread heap set. Not for modules
// (they use pim.h); tests and the benchmark look inside through it.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "base/krtypes.h"

// The allocator table: set once by pimInitialize.
struct __pimAllocatorTable {
    void* (*Alloc)(size_t size);
    void* (*AllocEx)(size_t size, BOOLEAN zero);
    void (*Free)(void* block);  // null accepted
    void* (*ReAlloc)(void* block, size_t size);
    void* (*Calloc)(size_t count, size_t size);
    size_t (*Compact)();
};

constexpr uint32_t pimmtNoClass = 0xFFFFFFFF;
constexpr uint32_t pimmtClassCount = 128;
constexpr size_t pimmtLargestClassed = 1016;
constexpr uint32_t pimmtValidOptions = 0x100000FA;
constexpr uint32_t pimmtOptionZero = 0x00000008;
constexpr uint32_t pimmtOptionKept = 0x10000008;
// More sub-heaps than this is a broken setting, not a tuning.
constexpr uint32_t pimmtMaxParallelism = 1024;

struct __pimmtHeapSlot;

// Two words in front of every block: the owning sub-heap (null for a
// block of the C library's heap) and the size class. While a block waits
// on a deferred-free list, its first word links the list.
struct __pimmtBlockHeader {
    union {
        __pimmtHeapSlot* Heap;
        __pimmtBlockHeader* NextDeferred;
    };
    uint32_t SizeClass;
    uint32_t Reserved;
};
static_assert(sizeof(__pimmtBlockHeader) == 16, "the header keeps user blocks 16-byte aligned");
static_assert(alignof(std::max_align_t) >= 16, "the C library's blocks are 16-byte aligned");

inline __pimmtBlockHeader* pimmtHeaderOf(void* block) { return static_cast<__pimmtBlockHeader*>(block) - 1; }

// Rounded size and size class of a request; false when the request plus
// its header cannot be represented at all.
inline bool pimmtSizeClassGet(size_t size, size_t* rounded, uint32_t* sizeClass) {
    if (size > SIZE_MAX - 7 - sizeof(__pimmtBlockHeader)) return false;
    *rounded = (size + 7) & ~size_t(7);
    *sizeClass = *rounded <= pimmtLargestClassed ? static_cast<uint32_t>((size + 7) / 8) : pimmtNoClass;
    return true;
}

struct __pimmtHeapSet;

// One sub-heap. Its platform heap is the C library's heap; the slot keeps
// what makes it a heap of its own: the lock, the cells and the deferred
// frees.
struct alignas(64) __pimmtHeapSlot {
    __pimmtHeapSet* Set;  // the set the slot belongs to
    uint32_t Index;       // its place in the set, for the per-thread word
    std::atomic<__pimmtBlockHeader*> DeferredFree;
    std::mutex Lock;
    std::atomic<__pimmtBlockHeader*> Lookaside[pimmtClassCount];
};

struct __pimmtHeapSet {
    std::atomic<uint32_t> NumberOfHeaps;
    uint32_t Options;  // bits 0x00000008 and 0x10000000 of the caller's
    uintptr_t Reserved[2];
    // The slots follow the record, each on cache lines of its own.
    static constexpr size_t SlotsOffset =
        (sizeof(std::atomic<uint32_t>) + sizeof(uint32_t) + 2 * sizeof(uintptr_t) + 63) & ~size_t(63);
    __pimmtHeapSlot* Slots() {
        return reinterpret_cast<__pimmtHeapSlot*>(reinterpret_cast<char*>(this) + SlotsOffset);
    }
};

// Null with errno set (EINVAL for refused options or parallelism, ENOMEM).
__pimmtHeapSet* pimmtHeapCreate(uint32_t options, size_t initialSize, uint32_t parallelism);
void* pimmtHeapAlloc(__pimmtHeapSet* set, BOOLEAN zero, size_t size);
void pimmtHeapFree(__pimmtHeapSet* set, void* block);
void* pimmtHeapReAlloc(__pimmtHeapSet* set, void* block, size_t size);
size_t pimmtHeapCompact(__pimmtHeapSet* set);
BOOLEAN pimmtHeapDestroy(__pimmtHeapSet* set);

// Reads the settings, fetches the counters and builds the set that the
// multi-thread table works on; the set may be null (then every
// allocation fails).
void pimmtInitialize();
// Destroys the set built by pimmtInitialize.
void pimmtDeinitialize();

extern const __pimAllocatorTable __pimmtTable;
extern const __pimAllocatorTable __pimCTable;
// The set in use by the multi-thread table (null when none).
__pimmtHeapSet* __pimmtHeapSetGet();
// Points the five counters (allocs, frees, re-allocs, lookaside hits,
// delayed frees) elsewhere, null entries counting nothing; for tests.
void __pimmtCountersSet(uint32_t* const pointers[5]);

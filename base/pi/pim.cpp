// Memory of the C components. Every call goes through the allocator table
// chosen by pimInitialize. Until then (and after pimDeinitialize) the table
// is the C library's heap, so that code running before start-up or after
// shutdown can allocate and free safely.
//
// Every block, whichever table made it, carries the two-word header of the
// multi-thread heap; a block of the C library's heap has no sub-heap in
// it. Either table can therefore free or resize any block, even one made
// before the table was switched.
#include "base/pi/pim.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pim_mt.h"
#include "platform/shm/krshm.h"
#include "platform/text/krtext.h"

namespace {

// ---- The C library's table ----

void* cAllocEx(size_t size, BOOLEAN zero) {
    size_t rounded;
    uint32_t sizeClass;
    if (!pimmtSizeClassGet(size, &rounded, &sizeClass)) return nullptr;
    const size_t bytes = sizeof(__pimmtBlockHeader) + rounded;
    auto* header = static_cast<__pimmtBlockHeader*>(zero ? std::calloc(1, bytes) : std::malloc(bytes));
    if (!header) return nullptr;
    header->Heap = nullptr;
    header->SizeClass = sizeClass;
    header->Reserved = 0;
    return header + 1;
}

void* cAlloc(size_t size) { return cAllocEx(size, FALSE); }

void cFree(void* block) {
    // Blocks of a multi-thread set come from the same C library heap.
    if (block) std::free(pimmtHeaderOf(block));
}

void* cReAlloc(void* block, size_t size) {
    size_t rounded;
    uint32_t sizeClass;
    if (!block || !pimmtSizeClassGet(size, &rounded, &sizeClass)) return nullptr;
    auto* header =
        static_cast<__pimmtBlockHeader*>(std::realloc(pimmtHeaderOf(block), sizeof(__pimmtBlockHeader) + rounded));
    if (!header) return nullptr;
    header->Heap = nullptr;  // the C library's block from now on
    header->SizeClass = sizeClass;
    return header + 1;
}

void* cCalloc(size_t count, size_t size) {
    size_t total;
    if (__builtin_mul_overflow(count, size, &total)) return nullptr;
    return cAllocEx(total, TRUE);
}

size_t cCompact() { return 0; }

}  // namespace

const __pimAllocatorTable __pimCTable = {cAlloc, cAllocEx, cFree, cReAlloc, cCalloc, cCompact};

namespace {

std::atomic<const __pimAllocatorTable*> table{&__pimCTable};
std::mutex initMutex;
bool multiThread = false;
bool heapDebug = false;

const __pimAllocatorTable& use() { return *table.load(std::memory_order_acquire); }

[[noreturn]] void exhausted(size_t request, bool report) {
    gseaAttachNumber(KRgseaMemoryRequest, request > 0xFFFFFFFFu ? 0xFFFFFFFFu : request);
    if (report) pitBreakpointNT(__FILE__, __LINE__, pitBreakpointStackTrace);
    THROW(0x90000809);
}

}  // namespace

void* pimMalloc(size_t size) {
    void* block = use().Alloc(size);
    if (!block) exhausted(size, true);
    return block;
}

void* pimCalloc(size_t count, size_t size) {
    void* block = use().Calloc(count, size);
    if (!block) {
        size_t total;
        exhausted(__builtin_mul_overflow(count, size, &total) ? SIZE_MAX : total, true);
    }
    return block;
}

void* pimMallocEx(size_t size, BOOLEAN zero, uint32_t /*ownerTag*/) {
    void* block = use().AllocEx(size, zero);
    if (!block) exhausted(size, false);
    return block;
}

void* pimRealloc(void* block, size_t size) {
    if (!block) return pimMalloc(size);
    void* resized = use().ReAlloc(block, size);
    if (!resized) exhausted(size, true);
    return resized;
}

void pimFree(void* block) { use().Free(block); }

size_t pimHeapCompact() { return use().Compact(); }

uint32_t pimMemTest(const void* buffer, uint8_t byte, uint32_t length) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    uint32_t differ = 0;
    for (uint32_t i = 0; i < length; ++i) differ += p[i] != byte;
    return differ;
}

void pimInitialize() {
    std::lock_guard guard(initMutex);
    // A second start-up replaces what the first one built.
    if (table.load() == &__pimmtTable) {
        table.store(&__pimCTable, std::memory_order_release);
        pimmtDeinitialize();
    }
    multiThread = piiProfileIntGet(u"Memory Debug", u"MultiThread", 1) != 0;
    heapDebug = piiProfileIntGet(u"Memory Debug", u"HeapDebug", 0) != 0;
    if (multiThread) {
        pimmtInitialize();
        table.store(&__pimmtTable, std::memory_order_release);
    }
}

void pimDeinitialize() {
    std::lock_guard guard(initMutex);
    if (heapDebug || !multiThread) return;
    table.store(&__pimCTable, std::memory_order_release);
    pimmtDeinitialize();
}

// ---- Named shared memory ----

struct __pimNamedStruct {
    kr::shm::Region Section;  // the section and, once mapped, its view
};

__pimNamedHandle pimNamedAlloc(const char16_t* name, uint32_t size) {
    if (!name) {
        gseaAttachNumber(KRgseaMemoryRequest, size);
        gseaAttachNumber(KRgseaNTError, EINVAL);
        THROW(0x90000809);
    }
    kr::shm::Region section;
    const int err = section.create(kr::toOs(name), size);
    if (err != 0) {
        gseaAttachText(KRgseaMemoryName, name);
        gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(err));
        if (err == EEXIST) THROW(0x9000080A);
        gseaAttachNumber(KRgseaMemoryRequest, size);
        THROW(0x90000809);
    }
    auto* handle = new (std::nothrow) __pimNamedStruct{std::move(section)};
    if (!handle) {
        section.unlink();
        gseaAttachText(KRgseaMemoryName, name);
        gseaAttachNumber(KRgseaMemoryRequest, sizeof(__pimNamedStruct));
        THROW(0x90000809);
    }
    return handle;
}

void* pimNamedGet(__pimNamedHandle section) {
    const int err = section ? section->Section.map() : EBADF;
    if (err != 0) {
        gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(err));
        THROW(9999);
    }
    return section->Section.address();
}

void pimNamedFree(__pimNamedHandle section) {
    if (!section) return;
    // The name goes with its last handle, as a section's does: processes
    // that still have it mapped keep their view.
    section->Section.unlink();
    delete section;
}

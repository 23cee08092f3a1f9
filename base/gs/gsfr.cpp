#include "base/gs/gsfr.h"

#include <sys/mman.h>

#include <cstring>
#include <exception>

#include "base/gs/gsea.h"
#include "base/gs/gsfr_internal.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"

namespace {

constexpr uint32_t kNotARecord = 0x90010C03;
constexpr uint32_t kMaximumRecords = 0x90010C17;
constexpr uint32_t kNoMemory = 0x90000809;
constexpr uint32_t kTag = KR_TAG("gsfr");

typedef __gsfrRecordHeaderStruct Header;
typedef __gsfrBufferInfoStruct BufferInfo;

// Slots are rounded up so that every header, and the caller's record after
// it, stays aligned for pointers and 64-bit values.
constexpr size_t kAlign = alignof(void*) > alignof(uint64_t) ? alignof(void*) : alignof(uint64_t);
static_assert(sizeof(Header) % kAlign == 0);

size_t strideOf(__gsfrHandle pool) {
    return (sizeof(Header) + static_cast<size_t>(pool->BytesPerRecord) + kAlign - 1) / kAlign * kAlign;
}

void* dataOf(Header* header) { return reinterpret_cast<uint8_t*>(header) + sizeof(Header); }
Header* headerOf(void* data) { return reinterpret_cast<Header*>(static_cast<uint8_t*>(data) - sizeof(Header)); }

BufferInfo* firstBuffer(__gsfrHandle pool) {
    return static_cast<BufferInfo*>(gslListGetAbsolute(pool->Buffers, 0, 0));
}
BufferInfo* nextBuffer(__gsfrHandle pool, BufferInfo* info) {
    return static_cast<BufferInfo*>(gslListGetRelative(pool->Buffers, info, gslListRecordNext));
}

// Faults the whole pages of a new buffer in with one call: touched one by
// one, as the buffer is zeroed and chained, each page costs a trap of its
// own, and a growing pool's buffers are mostly fresh memory.
void prefault(uint8_t* block, size_t bytes) {
    const uintptr_t page = 4096;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(page - 1);
    // Only a hint: an older kernel refuses it, and the pages fault in as before.
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

// The slot number of `address` inside the buffer, or -1.
int64_t slotIn(__gsfrHandle pool, const BufferInfo* info, const void* address) {
    const auto at = reinterpret_cast<uintptr_t>(address);
    const auto first = reinterpret_cast<uintptr_t>(info->Records) + sizeof(Header);
    const size_t stride = strideOf(pool);
    if (at < first || (at - first) % stride != 0) return -1;
    const uint64_t slot = (at - first) / stride;
    return slot < info->NumberOfRecords ? static_cast<int64_t>(slot) : -1;
}

// The header of a record in use; anything else is refused, so that a
// record freed twice cannot be handed out twice later.
Header* usedHeader(__gsfrHandle pool, void* record) {
    if (!record) THROW(kNotARecord);
    Header* header = headerOf(record);
    const BufferInfo* info = header->ParentBuffer;
    if (!info || slotIn(pool, info, record) < 0) THROW(kNotARecord);
    const bool linked = header->Previous ? header->Previous->Next == header : info->RecordListUsed == header;
    if (!linked) THROW(kNotARecord);
    return header;
}

// Appends a buffer of `count` zero-filled slots, all free, chained in
// address order. On failure the pool is as it was.
BufferInfo* addBuffer(__gsfrHandle pool, uint32_t count) {
    if (count == 0 || static_cast<uint64_t>(pool->AllocateCount) + count > pool->AllocateMaximum)
        THROW(kMaximumRecords);
    const size_t stride = strideOf(pool);
    size_t bytes;
    if (__builtin_mul_overflow(static_cast<size_t>(count), stride, &bytes)) {
        gseaAttachNumber(KRgseaMemoryRequest, UINT32_MAX);
        THROW(kNoMemory);
    }
    auto* block = static_cast<uint8_t*>(pimMallocEx(bytes, FALSE, kTag));
    prefault(block, bytes);
    std::memset(block, 0, bytes);
    BufferInfo* info = nullptr;
    TRY {
        info = static_cast<BufferInfo*>(gslListAdd(pool->Buffers, gslPositionEnd, nullptr, sizeof(BufferInfo)));
    } CATCH {
        pimFree(block);
        THROW_LAST;
    } END
    info->NumberOfRecords = count;
    info->Records = block;
    Header* next = nullptr;
    for (size_t slot = count; slot-- > 0;) {
        auto* header = reinterpret_cast<Header*>(block + slot * stride);
        header->Next = next;
        header->ParentBuffer = info;
        next = header;
    }
    info->RecordListFree = next;
    pool->AllocateCount += count;
    return info;
}

void releaseBuffer(__gsfrHandle pool, BufferInfo* info) {
    if (pool->FirstWithRoom == info) pool->FirstWithRoom = nullptr;
    pool->AllocateCount -= info->NumberOfRecords;
    pimFree(info->Records);
    gslListDelete(pool->Buffers, info);
}

// Calls back for a record during destroy: its error is ignored.
void callBack(gsfrDestroyCallback callback, void* record) {
    TRY {
        try {
            callback(record);
        } catch (const std::exception&) {
            // As ignored as an error of the system.
        }
    } CATCH {
    } END
}

}  // namespace

__gsfrHandle gsfrCreate(uint32_t bytesPerRecord, uint32_t initialRecords, uint32_t incrementRecords,
                        uint32_t maximumRecords) {
    auto* pool = static_cast<__gsfrHandle>(pimMallocEx(sizeof(__gsfrHandleStruct), TRUE, kTag));
    pool->BytesPerRecord = bytesPerRecord;
    pool->AllocateIncrementCount = incrementRecords;
    pool->AllocateMaximum = maximumRecords;
    TRY {
        pool->Buffers = gslListCreate(nullptr, FALSE);
        addBuffer(pool, initialRecords ? initialRecords : incrementRecords);
    } CATCH {
        if (pool->Buffers) gslListDestroy(pool->Buffers);
        pimFree(pool);
        THROW_LAST;
    } END
    return pool;
}

void* gsfrNewRecordGet(__gsfrHandle pool) {
    BufferInfo* info = pool->FirstWithRoom ? pool->FirstWithRoom : firstBuffer(pool);
    while (info && !info->RecordListFree) info = nextBuffer(pool, info);
    if (!info) info = addBuffer(pool, pool->AllocateIncrementCount);
    pool->FirstWithRoom = info;

    Header* header = info->RecordListFree;
    info->RecordListFree = header->Next;
    header->Previous = nullptr;
    header->Next = info->RecordListUsed;
    if (header->Next) header->Next->Previous = header;
    info->RecordListUsed = header;
    return dataOf(header);
}

void gsfrRecordFree(__gsfrHandle pool, void* record) {
    Header* header = usedHeader(pool, record);
    BufferInfo* info = header->ParentBuffer;
    std::memset(record, 0, pool->BytesPerRecord);
    if (header->Previous)
        header->Previous->Next = header->Next;
    else
        info->RecordListUsed = header->Next;
    if (header->Next) header->Next->Previous = header->Previous;
    header->Previous = nullptr;
    header->Next = info->RecordListFree;
    info->RecordListFree = header;
    // The freed record's buffer may lie before the first known to have room.
    if (info != pool->FirstWithRoom) pool->FirstWithRoom = nullptr;

    if (info->RecordListUsed) return;
    // A buffer fallen wholly free goes back unless it is the only room.
    for (BufferInfo* other = firstBuffer(pool); other; other = nextBuffer(pool, other)) {
        if (other != info && other->RecordListFree) {
            releaseBuffer(pool, info);
            return;
        }
    }
}

void* gsfrRecordScan(__gsfrHandle pool, void* record) {
    BufferInfo* info;
    if (record) {
        Header* header = usedHeader(pool, record);
        if (header->Next) return dataOf(header->Next);
        info = nextBuffer(pool, header->ParentBuffer);
    } else {
        info = firstBuffer(pool);
    }
    for (; info; info = nextBuffer(pool, info))
        if (info->RecordListUsed) return dataOf(info->RecordListUsed);
    return nullptr;
}

void gsfrDestroy(__gsfrHandle pool, gsfrDestroyCallback callback) {
    if (!pool) return;
    TRY {
        while (BufferInfo* info = firstBuffer(pool)) {
            // Unlinked first: a callback that frees its record is refused
            // instead of releasing the buffer under the walk.
            Header* header = info->RecordListUsed;
            info->RecordListUsed = nullptr;
            while (header) {
                Header* next = header->Next;
                header->Previous = header->Next = nullptr;
                if (callback) callBack(callback, dataOf(header));
                header = next;
            }
            releaseBuffer(pool, info);
        }
        gslListDestroy(pool->Buffers);
    } CATCH {
        // What is left of the pool is lost; its header still goes.
    } END
    pimFree(pool);
}

void _gsfrRecordsCount(__gsfrHandle pool, uint32_t* freeRecords, uint32_t* usedRecords) {
    uint32_t freeCount = 0, usedCount = 0;
    for (BufferInfo* info = firstBuffer(pool); info; info = nextBuffer(pool, info)) {
        // Bounded by the buffer's size, so a damaged list cannot loop.
        uint32_t seen = 0;
        for (Header* h = info->RecordListFree; h && seen <= info->NumberOfRecords; h = h->Next, ++seen) ++freeCount;
        seen = 0;
        for (Header* h = info->RecordListUsed; h && seen <= info->NumberOfRecords; h = h->Next, ++seen) ++usedCount;
    }
    if (freeRecords) *freeRecords = freeCount;
    if (usedRecords) *usedRecords = usedCount;
}

bool _gsfrIsSlot(__gsfrHandle pool, const void* address) {
    for (BufferInfo* info = firstBuffer(pool); info; info = nextBuffer(pool, info))
        if (slotIn(pool, info, address) >= 0) return true;
    return false;
}

/*
 * Keeps arrays of equally sized records, each as a header plus one separate block of storage that
 * grows and shrinks in steps of the array's increment. Records stay packed: an insertion shifts
 * the later ones up and a deletion closes the gap, so valid numbers run from 0 to the count less
 * one. Adding, deleting, copying into or concatenating onto an array can move its storage or shift
 * its records, so a record pointer obtained earlier must not be used afterwards. Errors are
 * thrown, and counts change only after the steps that can throw. No lock is taken here.
 */
#include "base/gs/gsda.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"

namespace {

constexpr uint32_t kBadRecordType = 0x90010C05;
constexpr uint32_t kBadRecordNumber = 0x90010C06;
constexpr uint32_t kNoMemory = 0x90000809;
constexpr uint32_t kTag = KR_TAG("gsda");

// The number is attached first because THROW does not come back.
[[noreturn]] void badRecordNumber(uint32_t number) {
    gseaAttachNumber(KRgseaRecordNumber, number);
    THROW(kBadRecordNumber);
}

// Bytes of `records` records; a count beyond 32 bits is a request no heap
// can meet.
size_t bytesFor(uint64_t records, uint32_t recordSize) {
    if (records > UINT32_MAX) {
        gseaAttachNumber(KRgseaMemoryRequest, UINT32_MAX);
        THROW(kNoMemory);
    }
    // Widened before multiplying: 70000 records of 70000 bytes are 4.9 billion bytes, which would
    // wrap in 32 bits.
    return static_cast<size_t>(records) * recordSize;
}

// Returns a reference so that callers can assign the new address. The Generic view of Buffer is
// used whatever the record type is.
uint8_t*& storageOf(__gsdaArrayHandle array) { return array->Buffer.Generic.Data; }
uint32_t& countOf(__gsdaArrayHandle array) { return array->Buffer.Generic.UsedRecords; }

// Makes no range check. A number equal to the count is a legitimate argument: it gives the place
// where an appended record goes.
uint8_t* slotOf(__gsdaArrayHandle array, uint32_t number) {
    return storageOf(array) + static_cast<size_t>(number) * array->RecordSize;
}

// Resizes the storage; on failure the array is as it was.
void resize(__gsdaArrayHandle array, uint64_t records) {
    const size_t bytes = bytesFor(records, array->RecordSize);
    storageOf(array) = static_cast<uint8_t*>(pimRealloc(storageOf(array), bytes));
    array->AllocatedRecords = static_cast<uint32_t>(records);
}

// Lets a unique_ptr give back a pimMalloc block through pimFree, also when an exception passes.
struct PimFree {
    void operator()(void* block) const { pimFree(block); }
};

// Whether `bytes` bytes at `p` overlap the array's storage.
bool insideStorage(__gsdaArrayHandle array, const void* p, size_t bytes) {
    // Compared as integers, because ordering pointers into unrelated blocks has no defined result.
    const auto from = reinterpret_cast<uintptr_t>(p);
    const auto base = reinterpret_cast<uintptr_t>(storageOf(array));
    const size_t size = static_cast<size_t>(array->AllocatedRecords) * array->RecordSize;
    // Both ranges exclude their end, so blocks that merely touch do not overlap.
    return from < base + size && from + bytes > base;
}

}  // namespace

__gsdaArrayHandle gsdaArrayCreate(uint32_t recordSize, uint32_t initialRecords, uint32_t incrementRecords,
                                  gsdaRecordType recordType) {
    // The cast turns a negative value into a huge one, so a single comparison refuses both sides
    // of the range.
    if (static_cast<uint32_t>(recordType) > gsdaQCachePageList) THROW(kBadRecordType);
    auto* array = static_cast<__gsdaArrayHandle>(pimMallocEx(sizeof(__gsdaArrayHeader), TRUE, kTag));
    array->AllocateInitial = initialRecords;
    // At least 1: with 0 a full array could not grow, and gsdaArrayConcatenate would divide by
    // zero.
    array->AllocateIncrement = std::max<uint32_t>(incrementRecords, 1);
    array->AllocatedRecords = initialRecords;
    array->RecordType = recordType;
    array->RecordSize = recordSize;
    // The header would leak if the storage request failed, so it is freed and the same error
    // passed on.
    TRY {
        storageOf(array) = static_cast<uint8_t*>(pimMalloc(bytesFor(initialRecords, recordSize)));
    } CATCH {
        pimFree(array);
        THROW_LAST;
    } END
    return array;
}

void gsdaArrayDestroy(__gsdaArrayHandle array) {
    if (!array) return;
    // The storage goes first, since its address is in the header.
    pimFree(storageOf(array));
    pimFree(array);
}

void gsdaArrayDestroyNative(__gsdaArrayHandle array) {
    if (!array) return;
    // Both blocks go to the C heap, so this suits only arrays allocated there; those from
    // gsdaArrayCreate belong to gsdaArrayDestroy.
    std::free(storageOf(array));
    std::free(array);
}

void* gsdaRecordAdd(__gsdaArrayHandle array, uint32_t recordNumber, const void* record) {
    uint32_t& count = countOf(array);
    if (recordNumber == gsdaAppend) recordNumber = count;
    // A number equal to the count is allowed and appends; deleting and reading refuse it.
    if (recordNumber > count) badRecordNumber(recordNumber);

    // A record of the array itself moves with the storage: take it aside.
    std::unique_ptr<void, PimFree> aside;
    if (record && array->RecordSize && insideStorage(array, record, array->RecordSize)) {
        aside.reset(pimMalloc(array->RecordSize));
        std::memcpy(aside.get(), record, array->RecordSize);
        record = aside.get();
    }
    if (count >= array->AllocatedRecords)
        resize(array, static_cast<uint64_t>(array->AllocatedRecords) + array->AllocateIncrement);

    // Computed only now, as resize may have moved the storage. With 5 records, inserting at 2
    // moves records 2 to 4 up by one. A null `record` leaves the slot's old bytes for the caller
    // to fill.
    uint8_t* slot = slotOf(array, recordNumber);
    std::memmove(slot + array->RecordSize, slot, static_cast<size_t>(count - recordNumber) * array->RecordSize);
    if (record) std::memcpy(slot, record, array->RecordSize);
    ++count;
    return slot;
}

uint32_t gsdaRecordCountGet(__gsdaArrayHandle array) { return countOf(array); }

void gsdaRecordDelete(__gsdaArrayHandle array, uint32_t recordNumber) {
    uint32_t& count = countOf(array);
    if (recordNumber >= count) badRecordNumber(recordNumber);
    uint8_t* slot = slotOf(array, recordNumber);
    std::memmove(slot, slot + array->RecordSize, static_cast<size_t>(count - recordNumber - 1) * array->RecordSize);
    --count;

    // Shrinking waits until more than two increments are spare and then gives back one, so
    // alternating adds and deletes do not resize each time. With increment 10, initial size 10 and
    // 40 allocated, a count of 19 shrinks the array to 30.
    const uint64_t slack = static_cast<uint64_t>(count) + 2ull * array->AllocateIncrement;
    if (array->AllocatedRecords > slack && array->AllocatedRecords > array->AllocateInitial) {
        // The subtraction cannot wrap, because the allocation is above two increments here.
        const uint32_t smaller = std::max(array->AllocatedRecords - array->AllocateIncrement, array->AllocateInitial);
        TRY {
            resize(array, smaller);
        } CATCH {
            // The delete is done; the array just keeps its larger storage.
        } END
    }
}

void* gsdaRecordPointerGet(__gsdaArrayHandle array, uint32_t recordNumber) {
    if (recordNumber >= countOf(array)) badRecordNumber(recordNumber);
    return slotOf(array, recordNumber);
}

void gsdaArrayCopy(__gsdaArrayHandle target, __gsdaArrayHandle source) {
    if (target == source) return;
    // Computed before the target is touched, so a failure here leaves it unchanged.
    const size_t bytes = bytesFor(source->AllocatedRecords, source->RecordSize);
    // Storage counted in records of another size says nothing about its
    // bytes: such a target always takes the source's size.
    const bool takeSize =
        target->RecordSize != source->RecordSize || target->AllocatedRecords < source->AllocatedRecords ||
        (target->AllocatedRecords > static_cast<uint64_t>(countOf(source)) + 2ull * source->AllocateIncrement &&
         source->AllocatedRecords > source->AllocateInitial);
    if (takeSize) {
        storageOf(target) = static_cast<uint8_t*>(pimRealloc(storageOf(target), bytes));
        target->AllocatedRecords = source->AllocatedRecords;
    }
    target->AllocateIncrement = source->AllocateIncrement;
    target->AllocateInitial = source->AllocateInitial;
    target->RecordType = source->RecordType;
    target->RecordSize = source->RecordSize;
    countOf(target) = countOf(source);
    // Copies the whole allocation, not just the used records; the target has room for it in either
    // case above. The test avoids memcpy on pointers that may be null when there are no bytes.
    if (bytes) std::memcpy(storageOf(target), storageOf(source), bytes);
}

void gsdaArrayConcatenate(__gsdaArrayHandle target, __gsdaArrayHandle source) {
    // A differing type alone is reported but still appended; a differing size is reported and
    // nothing is added.
    if (target->RecordType != source->RecordType || target->RecordSize != source->RecordSize) {
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        // Records of another size would be cut or run past the storage.
        if (target->RecordSize != source->RecordSize) return;
    }
    // Both counts are read before anything changes, so an array appended to itself is doubled
    // exactly once.
    const uint32_t targetCount = countOf(target);
    const uint32_t sourceCount = countOf(source);
    const uint64_t combined = static_cast<uint64_t>(targetCount) + sourceCount;
    // Equality also grows, which leaves at least one free record. With 10 allocated, increment 4
    // and 17 combined, (17 - 10) / 4 + 1 = 2 steps give 18.
    if (target->AllocatedRecords <= combined) {
        const uint64_t steps = (combined - target->AllocatedRecords) / target->AllocateIncrement + 1;
        resize(target, target->AllocatedRecords + steps * target->AllocateIncrement);
    }
    // The source may be the target itself: its storage has just moved.
    std::memmove(slotOf(target, targetCount), storageOf(source), static_cast<size_t>(sourceCount) * source->RecordSize);
    // Fits 32 bits: the allocation is now larger than `combined`, and resize refuses anything
    // beyond that range.
    countOf(target) = static_cast<uint32_t>(combined);
}

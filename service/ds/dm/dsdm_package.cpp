// Packages of the current record: a chain of 4-byte headers, each followed
// by its data, closed by the end package. The changing routines move the
// tail of the chain and resize the record's package area, which may move
// the whole record; they return the address to go on with.
#include <algorithm>
#include <cstring>
#include <vector>

#include "service/ds/dm/dsdm_local.h"

namespace {

// Package data addresses and chain offsets differ by this amount: a package at offset 14 from
// DataArea has its data at 18.
constexpr uint32_t kHeader = sizeof(__dsdmPackageHeader);

// Sizes are not rounded, so a header can start at any byte address. It is copied out rather than
// read through a cast pointer, which could be misaligned.
__dsdmPackageHeader headerAt(const uint8_t* at) {
    __dsdmPackageHeader header;
    std::memcpy(&header, at, kHeader);
    return header;
}

void headerPut(uint8_t* at, uint32_t type, uint32_t size) {
    const __dsdmPackageHeader header = __dsdmPackageHeader::make(type, size);
    std::memcpy(at, &header, kHeader);
}

const uint8_t* headerOf(const void* data) { return static_cast<const uint8_t*>(data) - kHeader; }

[[noreturn]] void nullPackage() { dsdm::fail(dsdmErrorTooMany, u"(unknown)", u"package is NULL"); }

// Every changing routine gets its buffer here, so a read-locked or empty handle is refused before
// anything moves. A later resize can change the buffer's DataArea, so addresses must be taken from
// it again afterwards.
_dsbmBufferInfo* writeLocked(__dsdmDatasetHandle handle, const char16_t* text = u"dataset handle not write locked") {
    _dsdmDatasetSharedObject* shared = dsdm::sharedOf(handle);
    if (handle->CurrentLockStatus != WriteLocked || !handle->RecordBuffer) dsdm::fail(dsdmErrorHandle, shared, text);
    return handle->RecordBuffer;
}

// The count includes the end package's own header, which therefore starts at this value minus
// kHeader.
uint32_t packageBytes(_dsbmBufferInfo* buffer) { return dsdm::primaryOf(buffer).PackageByteCount; }

// The offset of the package whose data address is `data` (the end
// package included); anything else is refused.
uint32_t offsetOf(__dsdmDatasetHandle handle, _dsbmBufferInfo* buffer, const void* data) {
    // The address is compared with the area's bounds before anything is read through it, and the
    // walk then accepts only real package starts. With data sizes 10 and 20 the headers lie at 0,
    // 14 and 38, 42 bytes in all. Data offset 18 gives header 14 and matches; data offset 20 gives
    // 16, which the walk steps over from 14 to 38, so it is refused.
    const uint8_t* header = headerOf(data);
    const uint32_t bytes = packageBytes(buffer);
    if (header >= buffer->DataArea && header + kHeader <= buffer->DataArea + bytes) {
        const uint32_t wanted = uint32_t(header - buffer->DataArea);
        for (uint32_t at = 0; at + kHeader <= bytes && at <= wanted;) {
            if (at == wanted) return at;
            const __dsdmPackageHeader h = headerAt(buffer->DataArea + at);
            if (h.PackageType() == dsdmPackageLast) break;
            at += kHeader + h.PackageSize();
        }
    }
    dsdm::fail(dsdmErrorHandle, handle->SharedDatasetArea, u"package not in record");
}

// Room for `grow` more package bytes, else 0x90060A11.
void growCheck(__dsdmDatasetHandle handle, _dsbmBufferInfo* buffer, uint64_t grow) {
    // Keys and packages together must fit a 32-bit count. The sum is made in 64 bits so that it
    // cannot wrap and pass the test.
    const uint64_t total = uint64_t(dsdm::primaryOf(buffer).KeyByteCount) + packageBytes(buffer) + grow;
    if (total > 0xFFFFFFFFull) dsdm::fail(dsdmErrorHandle, handle->SharedDatasetArea, u"record too large");
}

void resize(__dsdmDatasetHandle handle, _dsbmBufferInfo* buffer, uint32_t packageBytes) {
    _dsbmBufferResize(handle->SharedDatasetArea, buffer, packageBytes);
}

// Reaching the end package is reported as null, so callers can use the result directly as a loop
// condition.
void* dataAt(_dsbmBufferInfo* buffer, uint32_t offset) {
    if (headerAt(buffer->DataArea + offset).PackageType() == dsdmPackageLast) return nullptr;
    return buffer->DataArea + offset + kHeader;
}

// Opens a gap of `bytes` at `offset`; returns the (possibly moved) area.
uint8_t* gapOpen(__dsdmDatasetHandle handle, _dsbmBufferInfo* buffer, uint32_t offset, uint32_t bytes) {
    // The old length is taken before the resize because it decides how much tail to move. The area
    // grows first, so the shifted tail has room: opening 12 bytes at offset 14 of 42 moves 28
    // bytes to offset 26. The caller must fill the gap.
    const uint32_t old = packageBytes(buffer);
    resize(handle, buffer, old + bytes);
    uint8_t* area = buffer->DataArea;
    std::memmove(area + offset + bytes, area + offset, old - offset);
    return area;
}

}  // namespace

uint32_t dsdmPackageCountGet(__dsdmDatasetHandle handle) {
    _dsbmBufferInfo* buffer = dsdm::currentRecord(handle, u"dataset handle unlocked");
    uint32_t count = 0;
    for (void* data = dataAt(buffer, 0); data; data = dsdmPackageDataPtrGetNext(data)) ++count;
    return count;
}

void* dsdmPackageDataPtrGet(__dsdmDatasetHandle handle) {
    return dataAt(dsdm::currentRecord(handle, u"dataset handle unlocked"), 0);
}

// Nothing here knows the record's length; the step relies on a valid data address and on the chain
// being closed by an end package. Addresses obtained before a change to the record must not be
// passed in.
void* dsdmPackageDataPtrGetNext(void* data) {
    if (!data) nullPackage();
    const uint8_t* next = static_cast<uint8_t*>(data) + headerAt(headerOf(data)).PackageSize();
    if (headerAt(next).PackageType() == dsdmPackageLast) return nullptr;
    return const_cast<uint8_t*>(next) + kHeader;
}

uint32_t dsdmPackageDataSizeGet(void* data) {
    if (!data) nullPackage();
    return headerAt(headerOf(data)).PackageSize();
}

dsdmPackageType dsdmPackageTypeGet(void* data) {
    if (!data) nullPackage();
    return dsdmPackageType(headerAt(headerOf(data)).PackageType());
}

uint32_t dsdmPackageSizeMaxGet() { return dsdmPackageSizeLimit; }

// The new package goes in front of `before`, or last when that is null. All checks precede the
// first change, so a refused request leaves the record as it was.
void* dsdmPackageAdd(__dsdmDatasetHandle handle, void* before, dsdmPackageType type, uint32_t size) {
    _dsdmFailureCheck();
    _dsbmBufferInfo* buffer = writeLocked(handle);
    if (size > dsdmPackageSizeLimit) {
        piciPrintf(nullptr, u"dsdmPackageAdd: Invalid request to add package of size %d\n", size);
        dsdm::fail(dsdmErrorHandle, handle->SharedDatasetArea, u"data package size too large");
    }
    // Type 0 is the end package: another one would cut the chain short.
    if (type == dsdmPackageLast || uint32_t(type) > 0xFF)
        dsdm::fail(dsdmErrorHandle, handle->SharedDatasetArea, u"invalid package type");
    // Appending means inserting at the end package's header, which the gap then pushes along so
    // that it still closes the chain.
    const uint32_t offset = before ? offsetOf(handle, buffer, before) : packageBytes(buffer) - kHeader;
    growCheck(handle, buffer, uint64_t(size) + kHeader);
    uint8_t* area = gapOpen(handle, buffer, offset, size + kHeader);
    headerPut(area + offset, type, size);
    std::memset(area + offset + kHeader, 0, size);
    _dsbmRecordModified(handle->SharedDatasetArea, buffer);
    return area + offset + kHeader;
}

void* dsdmPackagesInsert(__dsdmDatasetHandle handle, void* before, const void* bytes, uint32_t length) {
    _dsdmFailureCheck();
    _dsbmBufferInfo* buffer = writeLocked(handle);
    const uint32_t offset = before ? offsetOf(handle, buffer, before) : packageBytes(buffer) - kHeader;
    // Nothing to insert is no error: the result is the package already at that place, or null at
    // the end of the chain.
    if (length == 0) return dataAt(buffer, offset);
    if (!bytes) dsdm::fail(dsdmErrorHandle, handle->SharedDatasetArea, u"package bytes are NULL");
    // Whole packages only, none of them an end package.
    const auto* in = static_cast<const uint8_t*>(bytes);
    // The 64-bit position cannot wrap on large sizes in the input. The walk must land exactly on
    // `length`: one package of 10 data bytes ends at 14, so a length of 16 is refused, as is a
    // package reaching past the end.
    uint64_t at = 0;
    while (at + kHeader <= length) {
        const __dsdmPackageHeader h = headerAt(in + at);
        if (h.PackageType() == dsdmPackageLast) break;
        at += kHeader + h.PackageSize();
    }
    if (at != length) dsdm::fail(dsdmErrorHandle, handle->SharedDatasetArea, u"invalid package bytes");
    growCheck(handle, buffer, length);
    // Packages copied from this very record would move with it.
    std::vector<uint8_t> copy;
    // The overlap test spans the record's whole allocation from the key table on, not just its
    // package area.
    const uint8_t* area = buffer->KeyTable;
    if (in < area + buffer->BufferAllocatedSize && in + length > area) {
        copy.assign(in, in + length);
        in = copy.data();
    }
    uint8_t* out = gapOpen(handle, buffer, offset, length);
    std::memcpy(out + offset, in, length);
    _dsbmRecordModified(handle->SharedDatasetArea, buffer);
    return out + offset + kHeader;
}

// The result is the package that followed the deleted one, now at the same offset, or null if
// there was none, so a deleting loop goes on from it.
void* dsdmPackageDelete(__dsdmDatasetHandle handle, void* data) {
    _dsdmFailureCheck();
    _dsbmBufferInfo* buffer = writeLocked(handle);
    if (!data) dsdm::fail(dsdmErrorHandle, handle->SharedDatasetArea, u"Package ptr is NULL");
    const uint32_t offset = offsetOf(handle, buffer, data);
    uint8_t* area = buffer->DataArea;
    const __dsdmPackageHeader header = headerAt(area + offset);
    if (header.PackageType() == dsdmPackageLast) dsdm::fail(dsdmErrorHandle, handle->SharedDatasetArea, u"at last package");
    const uint32_t span = kHeader + header.PackageSize();
    const uint32_t old = packageBytes(buffer);
    // The tail closes up before the area shrinks, or its end would be cut off. Deleting the 24
    // bytes at offset 14 of 42 moves the 4-byte end package from 38 to 14 and leaves 18.
    std::memmove(area + offset, area + offset + span, old - offset - span);
    resize(handle, buffer, old - span);
    return dataAt(buffer, offset);
}

void* dsdmPackageResize(__dsdmDatasetHandle handle, void* data, uint32_t newSize) {
    _dsdmFailureCheck();
    _dsbmBufferInfo* buffer = writeLocked(handle, u"");
    if (!data) dsdm::fail(dsdmErrorHandle, handle->SharedDatasetArea, u"Package ptr is NULL");
    if (newSize > dsdmPackageSizeLimit) {
        piciPrintf(nullptr, u"dsdmPackageAdd: Invalid request to resize package to size %d\n", newSize);
        dsdm::fail(dsdmErrorHandle, handle->SharedDatasetArea, u"data package size too large");
    }
    const uint32_t offset = offsetOf(handle, buffer, data);
    const __dsdmPackageHeader header = headerAt(buffer->DataArea + offset);
    if (header.PackageType() == dsdmPackageLast) dsdm::fail(dsdmErrorHandle, handle->SharedDatasetArea, u"at last package");
    const uint32_t oldSize = header.PackageSize();
    if (newSize == oldSize) return data;
    const uint32_t old = packageBytes(buffer);
    // This is the offset of the following header, where the bytes to be moved begin.
    const uint32_t tail = offset + kHeader + oldSize;
    uint8_t* area = buffer->DataArea;
    // Growing resizes first to make room for the tail; shrinking moves the tail first so that it
    // is not cut off. Going from 20 to 30 bytes at offset 14 moves the end package from 38 to 48,
    // and the total from 42 to 52.
    if (newSize > oldSize) {
        growCheck(handle, buffer, newSize - oldSize);
        resize(handle, buffer, old + (newSize - oldSize));
        area = buffer->DataArea;
        std::memmove(area + offset + kHeader + newSize, area + tail, old - tail);
    } else {
        std::memmove(area + offset + kHeader + newSize, area + tail, old - tail);
        resize(handle, buffer, old - (oldSize - newSize));
        area = buffer->DataArea;
    }
    // The header still holds the old size until here; without the new one, a walk would miss the
    // moved tail.
    headerPut(area + offset, header.PackageType(), newSize);
    _dsbmRecordModified(handle->SharedDatasetArea, buffer);
    return area + offset + kHeader;
}

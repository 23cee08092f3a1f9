#include "base/gs/gscb.h"

#include <cstring>

#include "base/pi/pie.h"
#include "base/pi/pim.h"

namespace {

constexpr uint32_t kEmpty = 0x90010C15;
constexpr uint32_t kNoRoom = 0x90010C16;
constexpr uint8_t kWrapMarker = 0;

// Where a record of `need` bytes (length byte included) can go, or null.
uint8_t* placeFor(__gscbBuffer buffer, ptrdiff_t need) {
    if (buffer->Head < buffer->Tail) return buffer->Tail - buffer->Head > need ? buffer->Head : nullptr;
    if (buffer->End - buffer->Head > need) return buffer->Head;
    if (buffer->Tail - buffer->Base > need) return buffer->Base;
    return nullptr;
}

// The data of the record whose length byte is at `at` (a wrap marker sends
// the walk to Base), or null when `at` is where the next record goes.
uint8_t* recordAt(__gscbBuffer buffer, uint8_t* at, uint32_t* length) {
    if (at == buffer->End) at = buffer->Base;
    if (at != buffer->Head && *at == kWrapMarker) at = buffer->Base;
    if (at == buffer->Head) {
        if (length) *length = 0;
        return nullptr;
    }
    if (length) *length = *at;
    return at + 1;
}

}  // namespace

__gscbBuffer gscbNew(int32_t size) {
    auto* buffer = static_cast<__gscbBuffer>(pimMalloc(sizeof(__gscbBufferStruct)));
    TRY {
        // A negative size becomes a request no heap can meet: the memory error.
        buffer->Base = static_cast<uint8_t*>(pimMalloc(static_cast<size_t>(static_cast<int64_t>(size))));
    } CATCH {
        pimFree(buffer);
        THROW_LAST;
    } END
    buffer->BufferSize = size;
    buffer->End = buffer->Base + size;
    buffer->Head = buffer->Tail = buffer->Base;
    return buffer;
}

void gscbFree(__gscbBuffer buffer) {
    if (!buffer) return;
    pimFree(buffer->Base);
    pimFree(buffer);
}

void gscbDataAdd(__gscbBuffer buffer, const void* data, uint32_t length, BOOLEAN overwrite) {
    // A length byte of 0 would read as a wrap marker; one that cannot fit
    // the empty ring must not cost the records already queued.
    if (length == 0 || length > gscbRecordMaximum || static_cast<int64_t>(length) + 1 >= buffer->BufferSize)
        THROW(kNoRoom);
    const ptrdiff_t need = static_cast<ptrdiff_t>(length) + 1;
    uint8_t* at = placeFor(buffer, need);
    while (!at) {
        if (buffer->Head == buffer->Tail) {
            // An empty ring restarts at Base, where the record always fits.
            buffer->Head = buffer->Tail = buffer->Base;
            break;
        }
        if (!overwrite) THROW(kNoRoom);
        gscbDataRelease(buffer);
        at = placeFor(buffer, need);
    }
    if (buffer->End - buffer->Head <= need) {
        *buffer->Head = kWrapMarker;
        if (buffer->Head == buffer->Tail) buffer->Tail = buffer->Base;
        buffer->Head = buffer->Base;
    }
    // The data may come from the ring itself (a record just dropped): copy
    // before the length byte can land on it.
    std::memmove(buffer->Head + 1, data, length);
    *buffer->Head = static_cast<uint8_t>(length);
    buffer->Head += need;
    if (buffer->Head == buffer->End) buffer->Head = buffer->Base;
}

void* gscbDataGet(__gscbBuffer buffer, uint32_t* length) {
    if (buffer->Head == buffer->Tail) {
        if (length) *length = 0;
        return nullptr;
    }
    if (length) *length = *buffer->Tail;
    return buffer->Tail + 1;
}

void* gscbDataGetNext(__gscbBuffer buffer, const void* data, uint32_t* length) {
    const auto* given = static_cast<const uint8_t*>(data);
    if (!given || given <= buffer->Base || given >= buffer->End || given[-1] == kWrapMarker ||
        given[-1] > buffer->End - given) {
        // Not a record of this ring: reading on would leave its storage.
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        if (length) *length = 0;
        return nullptr;
    }
    const ptrdiff_t offset = given - buffer->Base;
    return recordAt(buffer, buffer->Base + offset + given[-1], length);
}

void gscbDataRelease(__gscbBuffer buffer) {
    if (buffer->Head == buffer->Tail) THROW(kEmpty);
    buffer->Tail += 1 + *buffer->Tail;
    if (buffer->Tail == buffer->End || (buffer->Tail != buffer->Head && *buffer->Tail == kWrapMarker))
        buffer->Tail = buffer->Base;
}

int32_t gscbUsedSpaceGet(__gscbBuffer buffer) {
    if (buffer->Head >= buffer->Tail) return static_cast<int32_t>(buffer->Head - buffer->Tail);
    return buffer->BufferSize - static_cast<int32_t>(buffer->Tail - buffer->Head);
}

int32_t gscbFreeSpaceGet(__gscbBuffer buffer) { return buffer->BufferSize - gscbUsedSpaceGet(buffer); }

BOOLEAN gscbRecordFits(__gscbBuffer buffer, uint32_t length) {
    if (length == 0 || length > gscbRecordMaximum) return FALSE;
    return placeFor(buffer, static_cast<ptrdiff_t>(length) + 1) ? TRUE : FALSE;
}

int32_t gscbAllocSizeGet(__gscbBuffer buffer) { return buffer->BufferSize; }

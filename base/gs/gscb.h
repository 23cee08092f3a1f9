// Circular buffers: a byte ring of variable-length records, oldest first.
//
// A record is one length byte (1 to 255) followed by its data. A length
// byte of 0 is a wrap marker: the records go on at Base. The buffer is
// empty exactly when Head equals Tail; writing always leaves a free byte
// before Tail and before End, so that a wrap marker always fits.
//
// The buffer takes no lock: its owner serialises every call.
#pragma once

#include "base/krtypes.h"

struct __gscbBufferStruct {
    uint8_t* Base;       // start of the ring storage
    uint8_t* End;        // Base + BufferSize
    int32_t BufferSize;  // bytes of storage
    uint8_t* Head;       // where the next record is written
    uint8_t* Tail;       // the oldest record
};
typedef __gscbBufferStruct* __gscbBuffer;

constexpr uint32_t gscbRecordMaximum = 255;

// A ring of `size` bytes (0 or more); negative sizes are refused with the
// memory error.
__gscbBuffer gscbNew(int32_t size);
void gscbFree(__gscbBuffer buffer);

// Appends a record of `length` bytes (1 to 255). When it does not fit:
// without overwrite 0x90010C16; with overwrite the oldest records are
// dropped until it does. A record that cannot fit even into the empty ring
// (length + 1 >= BufferSize) and a length outside 1 to 255 fail with
// 0x90010C16 and leave the ring as it was.
void gscbDataAdd(__gscbBuffer buffer, const void* data, uint32_t length, BOOLEAN overwrite);

// The oldest record's data address (null when empty); its length goes to
// `length` when that is not null.
void* gscbDataGet(__gscbBuffer buffer, uint32_t* length);
// The record after the one at `data`, or null after the newest.
void* gscbDataGetNext(__gscbBuffer buffer, const void* data, uint32_t* length);
// Drops the oldest record; 0x90010C15 when the ring is empty.
void gscbDataRelease(__gscbBuffer buffer);

// Bytes from Tail forward to Head; the unused piece behind a wrap marker
// counts as used.
int32_t gscbUsedSpaceGet(__gscbBuffer buffer);
int32_t gscbFreeSpaceGet(__gscbBuffer buffer);
// Whether a record of `length` bytes can be added now without overwriting.
// The free space can be split by the wrap, so this can be false while
// gscbFreeSpaceGet is larger than the record.
BOOLEAN gscbRecordFits(__gscbBuffer buffer, uint32_t length);
int32_t gscbAllocSizeGet(__gscbBuffer buffer);

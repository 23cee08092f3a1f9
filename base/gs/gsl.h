// Lists: doubly linked lists of variable-size records that the list
// allocates, owns and frees. Callers hold the address of a record's data;
// the record header lies just before it.
//
// A list may be synchronized (a recursive lock around every operation and
// an add event that wakes readers waiting for a record) and bounded (a
// semaphore that makes writers wait while the list is full). An
// unsynchronized list has no lock: its owner serialises all access.
//
// Positions count from 0 at the first record; -1 (all bits set) means the
// end: the last record for reading, append for adding.
#pragma once

#include "base/krtypes.h"
#include "base/pi/pism.h"

// "LIST" and "UNLK" in memory order.
constexpr uint32_t gslSignatureLinked = 0x5453494C;
constexpr uint32_t gslSignatureUnlinked = 0x4B4C4E55;
constexpr uint32_t gslPositionEnd = 0xFFFFFFFF;

struct __gslListRecord {
    uint32_t Signature;  // "LIST" linked, "UNLK" unlinked, 0 once freed
    __gslListRecord* PrevRecord;
    __gslListRecord* NextRecord;
    uint16_t RecordSize;  // data size the list allocated; 0 for an inserted record
};

struct __gslListHeader {
    __gslListRecord* FirstRecord;
    __gslListRecord* LastRecord;
    char16_t* ListName;                       // own copy; null when unnamed
    __pismEvent ListAddEvent;                 // synchronized lists only
    __pismMutex ListLockMutex;                // synchronized lists only
    __pismSemaphore ListMaxSizeSemaphore;     // bounded lists only
    uint32_t CountOfRecords;
};
typedef __gslListHeader* __gslListHandle;

enum gslListDirection { gslListRecordNext = 0, gslListRecordPrevious = 1 };

// A name is kept as the list's own copy (for displays and error
// information); the header of a named list lives on the heap like any
// other.
__gslListHandle gslListCreate(const char16_t* name, BOOLEAN synchronized);
__gslListHandle gslBoundedListCreate(const char16_t* name, BOOLEAN synchronized, uint32_t bound);

// Adds a record of `size` bytes (0 is taken as 1) before the record at
// `position`, copied from `data` or zero-filled when data is null. Returns
// the new record's data address. A bounded list waits for a free place.
void* gslListAdd(__gslListHandle list, uint32_t position, const void* data, uint16_t size);
// Links a record made by gslListRecordAllocate or taken out by
// gslListRemove ("UNLK", else 0x90010C03).
void* gslListInsert(__gslListHandle list, uint32_t position, void* data);
// An unlinked record whose data is not initialised.
void* gslListRecordAllocate(uint16_t size);

// The record at `position`, or null. With `wait` set, a synchronized list
// waits until a record is there; an unsynchronized list has nothing to
// wait on and returns null at once.
void* gslListGetAbsolute(__gslListHandle list, uint32_t position, uint32_t wait);
// The neighbour of a linked record, or null at either end. Any direction
// other than gslListRecordPrevious means next.
void* gslListGetRelative(__gslListHandle list, void* data, gslListDirection direction);

// Takes a record out of `source` and links it into `target` at
// `position`; the data address stays valid. The two locks are never held
// together.
void gslListMove(__gslListHandle source, void* data, __gslListHandle target, uint32_t position);
void gslListDelete(__gslListHandle list, void* data);
// Unlinks a record and hands it to the caller as "UNLK".
void gslListRemove(__gslListHandle list, void* data);
void gslListRemovedRecordFree(void* data);
// Frees every linked record and the list. Nothing may use the list during
// or after it.
void gslListDestroy(__gslListHandle list);

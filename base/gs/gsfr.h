// Record pools: fixed-size records handed out from buffers of many
// records. A pool grows by a set number of records up to a maximum, gives
// back a buffer that falls wholly free while another buffer has room, and
// can walk every record in use. Callers hold the address just after a
// record's header.
//
// The pool takes no lock: its owner serialises every call.
#pragma once

#include "base/gs/gsl.h"
#include "base/krtypes.h"

struct __gsfrBufferInfoStruct;

struct __gsfrRecordHeaderStruct {
    __gsfrRecordHeaderStruct* Previous;  // used list only; null while free
    __gsfrRecordHeaderStruct* Next;
    __gsfrBufferInfoStruct* ParentBuffer;
};

// One buffer of the pool: a record of the pool's Buffers list.
struct __gsfrBufferInfoStruct {
    __gsfrRecordHeaderStruct* RecordListFree;  // singly linked through Next
    __gsfrRecordHeaderStruct* RecordListUsed;  // doubly linked, newest first
    uint32_t NumberOfRecords;
    uint8_t* Records;  // the block of NumberOfRecords slots
};

struct __gsfrHandleStruct {
    uint32_t BytesPerRecord;
    uint32_t AllocateIncrementCount;  // records per added buffer
    uint32_t AllocateCount;           // records in all buffers
    uint32_t AllocateMaximum;         // 0xFFFFFFFF: no practical bound
    __gslListHandle Buffers;          // unsynchronized, oldest first
    // Every buffer before this one is full (null: not known), so that a
    // growing pool finds its room without walking the full buffers.
    __gsfrBufferInfoStruct* FirstWithRoom;
};
typedef __gsfrHandleStruct* __gsfrHandle;

constexpr uint32_t gsfrNoMaximum = 0xFFFFFFFF;

typedef void (*gsfrDestroyCallback)(void* record);

// Registers the pool's console commands (library start-up).
void gsfrInitialize();
void gsfrDeinitialize();

// A pool with a first buffer of `initialRecords` (0: the increment).
// 0x90010C17 when that buffer is empty or exceeds the maximum.
__gsfrHandle gsfrCreate(uint32_t bytesPerRecord, uint32_t initialRecords, uint32_t incrementRecords,
                        uint32_t maximumRecords);
// A zero-filled record; 0x90010C17 when a new buffer would exceed the
// maximum.
void* gsfrNewRecordGet(__gsfrHandle pool);
// Zeroes the record and makes it free again. An address that is not a
// record in use fails with 0x90010C03.
void gsfrRecordFree(__gsfrHandle pool, void* record);
// The used record after `record` (null: the first), or null at the end.
// Within a buffer the newest comes first.
void* gsfrRecordScan(__gsfrHandle pool, void* record);
// Calls `callback` (when given) for every record in use, then frees the
// pool. Errors of the callback are ignored.
void gsfrDestroy(__gsfrHandle pool, gsfrDestroyCallback callback);

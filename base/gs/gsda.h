// Dynamic record arrays: a contiguous, growable array of fixed-size
// records addressed by number. Storage grows and shrinks in whole
// increments; a record's address is valid only until the next add, delete,
// copy or concatenate into the array (the storage may move).
//
// The array takes no lock: its owner serialises every call.
#pragma once

#include "base/krtypes.h"

// The record type only chooses the typed view of the storage for displays;
// every operation treats all types alike.
enum gsdaRecordTypeEnum : uint32_t {
    gsdaGeneric = 0,
    gsdaMessageBuffer = 1,
    gsdaQCacheIndex = 2,
    gsdaQCachePageList = 3,
};
typedef gsdaRecordTypeEnum gsdaRecordType;

// Records of the modules that keep them in arrays.
struct __rummMessageQueueEntryStruct;
struct __ruqmQCacheIndexEntryStruct;
struct __ruqmPageStruct;

// Every view starts with the record count, so UsedRecords reads the same
// through any of them.
union __gsdaArrayRecord {
    struct {
        uint32_t UsedRecords;
        uint8_t* Data;
    } Generic;
    struct {
        uint32_t UsedRecords;
        __rummMessageQueueEntryStruct* MessageBuffer;
    } MessageBuffer;
    struct {
        uint32_t UsedRecords;
        __ruqmQCacheIndexEntryStruct* QCacheIndex;
    } QCacheIndex;
    struct {
        uint32_t UsedRecords;
        __ruqmPageStruct** QCachePageList;
    } QCachePageList;
};

struct __gsdaArrayHeader {
    uint32_t AllocateInitial;    // never shrinks below
    uint32_t AllocateIncrement;  // records per resize, at least 1
    uint32_t AllocatedRecords;   // records the storage holds
    gsdaRecordType RecordType;
    uint32_t RecordSize;         // bytes per record
    uint8_t Reserved[4];
    __gsdaArrayRecord Buffer;
};
typedef __gsdaArrayHeader* __gsdaArrayHandle;

constexpr uint32_t gsdaAppend = 0xFFFFFFFF;

// A record type outside 0 to 3 fails with 0x90010C05. An increment of 0 is
// taken as 1, so that a full array can always grow.
__gsdaArrayHandle gsdaArrayCreate(uint32_t recordSize, uint32_t initialRecords, uint32_t incrementRecords,
                                  gsdaRecordType recordType);
void gsdaArrayDestroy(__gsdaArrayHandle array);
// For arrays whose header and storage came from the C library's heap.
void gsdaArrayDestroyNative(__gsdaArrayHandle array);

// Inserts a record before `recordNumber` (gsdaAppend or the count append),
// copied from `record` when that is not null. A number beyond the count
// fails with 0x90010C06 (RecordNumber attached). `record` may point into
// the array itself.
void* gsdaRecordAdd(__gsdaArrayHandle array, uint32_t recordNumber, const void* record);
uint32_t gsdaRecordCountGet(__gsdaArrayHandle array);
// 0x90010C06 (RecordNumber attached) at or beyond the count.
void gsdaRecordDelete(__gsdaArrayHandle array, uint32_t recordNumber);
void* gsdaRecordPointerGet(__gsdaArrayHandle array, uint32_t recordNumber);

// The target becomes a copy of the source (sizes, counts and records).
void gsdaArrayCopy(__gsdaArrayHandle target, __gsdaArrayHandle source);
// Appends the source's records to the target. Arrays of different record
// types or sizes are an assertion; with different sizes nothing is copied.
void gsdaArrayConcatenate(__gsdaArrayHandle target, __gsdaArrayHandle source);

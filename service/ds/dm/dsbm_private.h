// Helpers shared by the cluster manager (dsrm*.cpp) and the buffer manager
// (dsbm*.cpp): error reports in the record database's style, locks with a
// named reason, record areas, cluster tables and the key area walk.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/pi/pidt.h"

#include "service/ds/dm/dsdm_internal.h"

// The dataset's path as it is attached to errors.
std::u16string_view _dsbmName(const _dsdmDatasetSharedObject* shared);

// Corruption: attaches DatasetName and `text` (when not empty), enters
// failure mode with `failureCode` and throws 0x90060A09.
[[noreturn]] void _dsbmCorrupt(const _dsdmDatasetSharedObject* shared, std::u16string_view text,
                               uint32_t failureCode = dsdmErrorCorrupt);

// Takes `lock` within `ms` (a negative value waits without limit); a
// failure attaches DatasetName and `what` as DatasetText and is rethrown.
void _dsbmLockTake(const _dsdmDatasetSharedObject* shared, __pismLock lock, pismLockType type, uint32_t ms,
                   const char16_t* what);
void _dsbmLockFree(__pismLock lock);

// Adds to a performance counter the dataset may not have.
inline void _dsbmCount(uint32_t* counter, uint32_t bytes) {
    if (counter) *counter += bytes;
}

// The cluster table of a slot, emptied (or created with `initial` records).
void _dsbmClusterTableReset(_dsbmBufferInfo* buffer, uint32_t initial);
uint32_t* _dsbmClusterTableAt(_dsbmBufferInfo* buffer, uint32_t index);
// These run for every slot of every search of the buffers: the count is
// read from the array header in place, not through a library call.
inline uint32_t _dsbmClusterCount(const _dsbmBufferInfo* buffer) {
    return buffer->ClusterTable ? buffer->ClusterTable->Buffer.Generic.UsedRecords : 0;
}
// A slot holds a record: it has a cluster table and a size (a slot
// without either is free).
inline bool _dsbmSlotUsed(const _dsbmBufferInfo* buffer) {
    return buffer->BufferDataSize != 0 && buffer->ClusterTable != nullptr;
}

// The digest of a key value that the buffers' searches compare first:
// the number of a number key, a hash of a string key's characters. A
// string of more than `keySize` bytes with its zero (it cannot be a
// stored key) gives false.
bool _dsbmKeyDigest(uint32_t keyType, const void* value, uint32_t keySize, uint32_t* digest);
// Sets the slot's SearchNumber and SearchKey from its record.
void _dsbmSearchSet(_dsdmDatasetSharedObject* shared, _dsbmBufferInfo* buffer);
// The slot index (see _dsbmSlotIndex): made for the dataset's slots when
// it opens; a slot enters when it takes a record (_dsbmSearchSet) and
// leaves when it is given to another or its record is deleted.
void _dsbmIndexInit(_dsdmDatasetSharedObject* shared);
void _dsbmIndexRemove(_dsdmDatasetSharedObject* shared, _dsbmBufferInfo* buffer);
inline uint32_t _dsbmIndexBucket(const _dsdmDatasetSharedObject* shared, uint32_t value) {
    // Record numbers come in runs and digests of numbers are the numbers:
    // a multiplicative hash spreads both.
    return (value * 2654435761u >> 7) & shared->SlotIndex.Mask;
}
// The record of a used slot: its first cluster.
inline uint32_t _dsbmRecordNumber(_dsbmBufferInfo* buffer) {
    if (_dsbmClusterCount(buffer) == 0) return *_dsbmClusterTableAt(buffer, 0);  // throws as the array does
    uint32_t number;
    std::memcpy(&number, buffer->ClusterTable->Buffer.Generic.Data, sizeof number);
    return number;
}

// The clock of the slots' access times (pidtClockGet's hundredths), read
// again only when the system's coarse clock has moved on (a few ms): a
// record is released for every record located, and the time is only
// compared in hundredths.
pidtClock _dsbmClock();

// The record area of a slot: given up, or (re)allocated to `bytes`.
void _dsbmAreaFree(_dsbmBufferInfo* buffer);
// Sizes beyond 32 bits fail as an allocation does.
void _dsbmAreaAllocate(_dsbmBufferInfo* buffer, uint64_t bytes);
// Frees the area and the cluster table: the slot is free.
void _dsbmSlotForget(_dsbmBufferInfo* buffer);

// Bytes a key value takes in a key area (a string with its zero
// character); 0 when a string key does not end within `limit` bytes.
uint32_t _dsbmKeyBytes(uint32_t keyType, const void* value, uint32_t limit);

// Address of key `keyNumber` inside the record's key area. The area is
// checked on the way: a key type other than string or number, or a key
// that runs past the area, is corruption.
const uint8_t* _dsbmKeyAt(const _dsdmDatasetSharedObject* shared, const _dsbmBufferInfo* buffer,
                          uint16_t keyNumber);
// The same address without a throw: null when the area is not sound
// (then _dsbmKeyAt names the fault).
const uint8_t* _dsbmKeyAtQuiet(const _dsdmDatasetSharedObject* shared, const _dsbmBufferInfo* buffer,
                               uint16_t keyNumber);
// The stored key at `at` (found by the walk) equals `value`.
bool _dsbmKeyEqualsAt(uint32_t keyType, const uint8_t* at, const void* value);
// Key `keyNumber` of the record equals `value`.
bool _dsbmKeyEquals(const _dsdmDatasetSharedObject* shared, const _dsbmBufferInfo* buffer, uint16_t keyNumber,
                    const void* value);

// Clusters of a payload of `bytes` in a dataset of cluster size `cluster`
// (at least one).
inline uint64_t _dsbmClustersFor(uint64_t bytes, uint32_t cluster) {
    const uint64_t piece = cluster - dsrmClusterHeaderBytes;
    return bytes == 0 ? 1 : (bytes + piece - 1) / piece;
}

// Waits while no file-layer transaction is open (the protect window, the
// moment between a commit and the next begin), telling the default screen
// about long waits in the words of `routine`.
void _dsrmBracketWait(const char16_t* routine);
// Wakes the waiters of _dsrmBracketWait; called after TActionInProgress
// was set.
void _dsrmBracketSignal();

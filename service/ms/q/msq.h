// The tape queue system: the queue types with their arbitration values
// (msqarb.cpp), and the tape queues as the media database uses them, not
// built yet: seams (msq_seam.cpp) that answer "no queue" and record the
// rest.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/ms/ms/ms.h"

// KRmsqQueueType; the name of a type is the name of the thread that serves
// a queue of it.
enum : uint32_t {
    msqQueueTypeUserInventory = 0,
    msqQueueTypeDSSRecovery = 1,
    msqQueueTypeCatalogRecovery = 2,
    msqQueueTypeHSM = 3,
    msqQueueTypeUserRestore = 4,
    msqQueueTypeHighActive = 5,
    msqQueueTypeHighOffsite = 6,
    msqQueueTypeActive = 7,
    msqQueueTypeOffsite = 8,
    msqQueueTypeCompaction = 9,
    msqQueueTypeMigrateIn = 10,
    msqQueueTypeEOMCompare = 11,
    msqQueueTypeIntInventory = 12,
    msqQueueTypeRecommitActive = 13,
    msqQueueTypeRecommitOffsite = 14,
    msqQueueTypeNone = 32767,
};
// The service-thread name of a queue type (null for none).
const char16_t* msqQueueTypeName(uint32_t type);
// File queues of these types hold writes to tape.
BOOLEAN msqQueueTypeIsWrite(uint32_t type);
// Reads of these types bring object data back into the disk cache.
BOOLEAN msqQueueTypeIsCacheRead(uint32_t type);

// Start of the queue system (under the media-services mutex): the
// arbitration values from the registry ("msARBVAL<n><NAME>") over the
// defaults, "UNUSEDMAX", and the msq\ commands.
void msqInitialize();
void msqDeinitialize();
// The write side's values, elevated ("msARBELEVATEVAL") or normal.
void msqArbitrationValuesLoad(BOOLEAN elevated);
// Switches the HSM type between its normal and elevated values once the
// oldest HSM request has waited HSMElevateDelay seconds.
void msqArbitrationElevationCheck();
// The compiled-in values of a queue type.
__msqArbValueStruct msqArbitrationDefault(uint32_t type);

// mssMigrationOperation.
enum : uint32_t {
    mssMigrationOperationHSMRestore = 1,
    mssMigrationOperationUserRestore = 2,
    mssMigrationOperationMigrateIn = 3,
    mssMigrationOperationMigrateActive = 4,
    mssMigrationOperationMigrateOffsite = 5,
    mssMigrationOperationMigrateHighActive = 6,
    mssMigrationOperationMigrateHighOffsite = 7,
    mssMigrationOperationMigrateRecommitActive = 8,
    mssMigrationOperationMigrateRecommitOffsite = 9,
};
// Writes to the offsite tapes: the odd operations from 5 on.
inline bool mssOperationOffsite(uint32_t op) { return op >= 5 && op <= 9 && op % 2 == 1; }
inline constexpr uint32_t msqAnyMediaSet = 0xFFFFFFFF;
inline constexpr uint32_t msqAnyOperation = 0xFFFFFFFF;
// Jukebox action types.
enum : uint32_t { msqJukeBoxActionInventory = 0, msqJukeBoxActionIntInventory = 12 };

struct __msqTapeQueueStruct;
typedef __msqTapeQueueStruct* msqTapeQueueHandle;
struct __msqJukeBoxQueueStruct;
typedef __msqJukeBoxQueueStruct* msqJukeBoxQueueHandle;

// The queue of a tape (any media set or operation with the "any" values).
msqTapeQueueHandle msqTapeQueueFind(uint16_t tape, uint32_t mediaSetId, uint32_t operation);
// Whether a drive serves the queue.
BOOLEAN msqTapeQueueBeingServiced(msqTapeQueueHandle queue);
msqTapeQueueHandle msqTapeQueueCreate(msqJukeBoxQueueHandle set, uint16_t tape, uint32_t mediaSetId,
                                      uint32_t operation);
void msqTapeQueueWritesMove(msqTapeQueueHandle from, msqTapeQueueHandle to);
// The queue set of a jukebox (none: the tapes outside every library).
msqJukeBoxQueueHandle msqJukeBoxQueueFind(_msJBHandle jukebox);
void msqJukeBoxActionAdd(msqJukeBoxQueueHandle set, uint32_t type, uint32_t slot, void (*callback)(void*));

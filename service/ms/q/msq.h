// The tape queues as the media database uses them. Not built yet: seams
// (msq_seam.cpp) that answer "no queue" and record the rest.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/ms/ms/ms.h"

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

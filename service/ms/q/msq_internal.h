// What the parts of the queue system share inside service/ms/q: the
// element queue record, the dispatch list, and the queue system's start
// and stop steps that msqInitialize and msqDeinitialize run.
#pragma once

#include <climits>
#include <cstdint>
#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <memory>
#include <vector>

#include "service/ms/q/msq.h"

struct __msqTapeQueueStruct;
struct __msqJukeBoxQueueInfoStruct;

// A jukebox action waiting in its element queue; the argument block is the
// caller's, held by reference.
struct _msqJukeBoxActionInfoStruct {
    __msqElementQueueInfoStruct* ElementQueue = nullptr;
    int32_t EntryTime = 0;
    int32_t StartServiceW = 0;  // 0 while queued
    void (*CompFunc)(_msJBHandle, uint32_t, uint32_t, void*, uint32_t) = nullptr;
    uint32_t CompFuncArgSize = 0;
    void* CompFuncArg = nullptr;
    uint16_t SlotNumber = 0;  // 0xFFFF: the whole library
};

// Work of one kind and one queue type that needs one tape (or, for
// jukebox actions, one library).
struct __msqElementQueueInfoStruct {
    uint32_t Type = msqQueueTypeNone;  // KRmsqQueueType
    uint32_t EltType = _msqEltQueueTypeNone;
    uint32_t TotalElements = 0;   // including removed ones not yet compacted
    uint32_t ActiveElements = 0;  // not yet removed
    int32_t StartServiceW = 0;
    int32_t StartIdle = 0;  // first seen idle while holding a drive; 0 when not
    int32_t OldestElement = INT_MAX;
    int32_t CriticalTime = 0;
    _msDevHandle ServiceDevice = nullptr;
    __msqElementQueueInfoStruct* NextInService = nullptr;
    __msqTapeQueueStruct* TapeQueue = nullptr;
    __msqJukeBoxQueueInfoStruct* JukeBoxQueue = nullptr;  // jukebox actions only
    void* AddQueue = nullptr;
    uint32_t OpType = __msqRWOpTypeRead;
    int32_t SuspendCount = 0;
    BOOLEAN Critical = FALSE;
    BOOLEAN CriticalAlertSent = FALSE;
    BOOLEAN VirtEntries = FALSE;
    BOOLEAN BeingServiced = FALSE;
    BOOLEAN ElementsAdded = FALSE;
    // The jukebox actions of a jukebox-action queue, in entry order.
    std::list<std::unique_ptr<_msqJukeBoxActionInfoStruct>> Actions;
};

struct __msqElementQueueListStruct {
    std::list<std::unique_ptr<__msqElementQueueInfoStruct>> Queues;
};

// One per library, and one for the tapes that are in no library (JukeBox
// null): its tape queues and its jukebox-action queues, and the
// arbitrator thread that gives the library's drives to them.
struct __msqJukeBoxQueueInfoStruct {
    _msJBHandle JukeBox = nullptr;
    std::u16string Name;
    msqElementQueueList ListOfActions = nullptr;  // made on the first action
    std::recursive_mutex ListMutex;
    __msqElementQueueInfoStruct* BeingServiced = nullptr;  // the action queue served now
    std::atomic<BOOLEAN> ShutDown{FALSE};
    std::atomic<BOOLEAN> ThreadStarted{FALSE};
    std::atomic<BOOLEAN> ThreadDead{FALSE};
};

struct __msqJukeBoxQueueListStruct {
    std::list<std::unique_ptr<__msqJukeBoxQueueInfoStruct>> Queues;
};

namespace msq {

// The jukebox queues' start and stop: the list, and at the stop every
// queue's work failed, its arbitrator and every service thread ended.
void jukeBoxQueuesStart(_msMigrationHandle g);
void jukeBoxQueuesStop(_msMigrationHandle g);

// The dispatch list's start (its first element and the "ms q dispatch"
// thread) and stop (the thread ended, the last completions run).
void dispatchStart(_msMigrationHandle g);
void dispatchStop(_msMigrationHandle g);
// Whether a tape queue's work is suspended (no tape queue: no).
bool tapeQueueSuspended(__msqTapeQueueStruct* tapeQueue);
// Seconds since the epoch, as the queues keep times.
int32_t now();

}  // namespace msq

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
#include "service/ms/s/mss.h"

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

// A tape action waiting in its element queue.
struct _msqTapeActionInfoStruct {
    __msqElementQueueInfoStruct* ElementQueue = nullptr;
    int32_t EntryTime = 0;
    int32_t StartServiceW = 0;  // 0 while queued
    msqTapeObjActionFunc ObjActionFunc = nullptr;
    msqTapeReadErrorFunc ReadErrorFunc = nullptr;
    msqTapeActionCompFunc CompFunc = nullptr;
    uint32_t RequestId = 0;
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
    // The tape actions of a tape-action queue, in entry order.
    std::list<std::unique_ptr<_msqTapeActionInfoStruct>> TapeActions;
};

struct __msqElementQueueListStruct {
    std::list<std::unique_ptr<__msqElementQueueInfoStruct>> Queues;
};

// All queued work that needs one tape (or the next free tape of a media
// set): one element queue per queue type and kind.
struct __msqTapeQueueStruct {
    __msqJukeBoxQueueInfoStruct* JukeBoxQueue = nullptr;
    std::unique_ptr<__msqElementQueueListStruct> ListOfElements = std::make_unique<__msqElementQueueListStruct>();
    std::recursive_mutex ListMutex;
    BOOLEAN LoadTapeAlertInst = FALSE;
    BOOLEAN CritTapeAlertInst = FALSE;
    uint32_t TotalElements = 0;  // active elements of all its element queues
    uint16_t UnusedCount = 0;    // arbitration walks seen without work
    BOOLEAN Suspended = FALSE;   // on the queue without a library
    BOOLEAN BeingServiced = FALSE;
    uint16_t TapeId = 0xFFFF;    // 0xFFFF: the next free tape of a media set
    mssUndefinedTapeInfo Undefined{};
};

// One per library, and one for the tapes that are in no library (JukeBox
// null): its tape queues and its jukebox-action queues, and the
// arbitrator thread that gives the library's drives to them.
struct __msqJukeBoxQueueInfoStruct {
    _msJBHandle JukeBox = nullptr;
    std::u16string Name;
    msqElementQueueList ListOfActions = nullptr;  // made on the first action
    std::list<std::unique_ptr<__msqTapeQueueStruct>> TapeQueues;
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
// Whether an element queue has waited long enough to be given a drive
// (its criticality checked on the way).
bool ready(_msMigrationHandle g, msqElementQueueHandle queue);
// Whether a tape queue's work is suspended (no tape queue: no).
bool tapeQueueSuspended(__msqTapeQueueStruct* tapeQueue);
// The walk of a jukebox queue's tape queues in an arbitration pass (the
// media-services mutex held): queues follow their tape to its library,
// idle ones go after UnusedMax walks, tape alerts are raised; the best
// element queue for the drive (none: the walk only).
msqElementQueueHandle tapeQueueBest(msqJukeBoxQueueHandle queue, _msDevHandle drive);
// Frees every tape queue of a jukebox queue (the stop).
void tapeQueuesDestroy(msqJukeBoxQueueHandle queue);
// The tape-action queues of a jukebox queue's tape queues.
void tapeActionQueuesCollect(msqJukeBoxQueueHandle queue, std::vector<msqElementQueueHandle>& out);
// Seconds since the epoch, as the queues keep times.
int32_t now();

}  // namespace msq

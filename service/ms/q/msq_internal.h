// What the parts of the queue system share inside service/ms/q: the
// element queue record, the dispatch list, and the queue system's start
// and stop steps that msqInitialize and msqDeinitialize run.
#pragma once

#include <climits>
#include <cstdint>
#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <memory>
#include <vector>

#include "service/ms/q/msq.h"
#include "service/ms/s/mss.h"

struct __msqTapeQueueStruct;
struct __msqJukeBoxQueueInfoStruct;

// A temporary file of request records read and written through one 16 KiB
// window. The file lives in the service's temporary folder, open only to
// this service; it is closed and removed when the record goes.
struct __msqVirtFileStruct {
    std::u16string VirtFileName;
    std::unique_ptr<uint8_t[]> VirtCache;
    uint32_t VirtOffset = 0;  // file offset of the window
    uint16_t VirtSize = 0;
    uint16_t VirtBytesUsed = 0;
    int32_t VirtFile = -1;
    bool VirtCacheDirty = false;
    uint32_t FileEnd = 0;  // bytes written to the file itself
};
struct VirtFileDestroy {
    void operator()(__msqVirtFileStruct* file) const { __msqVirtFileDestroy(file); }
};
typedef std::unique_ptr<__msqVirtFileStruct, VirtFileDestroy> msqVirtFilePtr;

// One buffer of a file queue's index: RAM records of ElementSize bytes
// back to back; the locked snapshot lies in the first buffer only.
struct __msqFileQueueInfoStruct {
    uint32_t DataSize = 0;
    uint16_t KeySize = 0;
    uint16_t ElementSize = 0;  // KeySize + 11
    uint32_t Elements = 0;        // still counted in this buffer
    uint32_t LockedElements = 0;  // of the snapshot, not yet given back
    msqRAMRecordSortFunc SortFunc = nullptr;
    std::unique_ptr<uint8_t[]> List;
    uint32_t ListSize = 0;
    uint32_t ListBytesUsed = 0;
    uint32_t ListBytesLocked = 0;
    uint32_t FirstLockedElement = 0;
    uint32_t LastLockedElement = 0;
    uint32_t LastCompareElement = msqCompareMarkNone;
    // Counted in the service's FileQueues (fileBufferAdded) until freed.
    bool Counted = false;
    __msqFileQueueInfoStruct() = default;
    ~__msqFileQueueInfoStruct();
    __msqFileQueueInfoStruct(const __msqFileQueueInfoStruct&) = delete;
    __msqFileQueueInfoStruct& operator=(const __msqFileQueueInfoStruct&) = delete;
};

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
    // The index buffers of a file queue; the last one receives new
    // elements (AddQueue).
    std::list<std::unique_ptr<__msqFileQueueInfoStruct>> Buffers;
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
    // Guards the file queues' RAM and disk records and the virtual files.
    std::mutex DataMutex;
    // Made with the first request of their kind, so that a tape queue of
    // tape actions alone holds no files.
    msqVirtFilePtr ReadOpsFile;
    msqVirtFilePtr WriteOpsFile;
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
// Whether a stronger request waits for the drive or its library.
bool changeWaiting(_msDevHandle drive);
// Whether a tape queue's work is suspended (no tape queue: no).
bool tapeQueueSuspended(__msqTapeQueueStruct* tapeQueue);
// The walk of a jukebox queue's tape queues in an arbitration pass (the
// media-services mutex held): queues follow their tape to its library,
// idle ones go after UnusedMax walks, tape alerts are raised; the best
// element queue for the drive (none: the walk only).
msqElementQueueHandle tapeQueueBest(msqJukeBoxQueueHandle queue, _msDevHandle drive);
// The preferred element queue of a tape, with the alerts and the giving
// up of a current tape of the tapes in no library (the tape queue's list
// lock and the media-services mutex held).
msqElementQueueHandle tapeQueueElementBest(_msMigrationHandle g, msqTapeQueueHandle tapeQueue);
// Frees every tape queue of a jukebox queue (the stop).
void tapeQueuesDestroy(msqJukeBoxQueueHandle queue);
// The tape-action queues of a jukebox queue's tape queues.
void tapeActionQueuesCollect(msqJukeBoxQueueHandle queue, std::vector<msqElementQueueHandle>& out);
// Seconds since the epoch, as the queues keep times.
int32_t now();

// The FileQueues count of the service and its FileQueueAlert: a buffer
// made (the alert set at 100 while a current tape of the media set is not
// ready in a library) and freed (cleared below 100).
void fileBufferAdded(__msqFileQueueInfoStruct* buffer);
// Removes every not yet removed element of a file queue matching the
// request (all: every one) with the status, completions called at once;
// TRUE when a matching element was left because an engine works on it.
// The media-services mutex is held.
BOOLEAN fileObjectsRemove(msqElementQueueHandle queue, uint32_t status, BOOLEAN all, uint32_t requestId);
// Calls `visit` with every request of a file queue not yet removed, in
// queue order, under its tape queue's list and data locks.
void fileRequestsVisit(msqElementQueueHandle queue, const std::function<void(const msAFO&)>& visit);
// Moves the records of a file queue from its tape queue's file to
// another tape queue's file (both list locks held).
void fileQueueRecordsMove(msqElementQueueHandle queue, msqTapeQueueHandle to);

}  // namespace msq

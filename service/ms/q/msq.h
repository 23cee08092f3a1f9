// The tape queue system: the queue types with their arbitration values
// (msqarb.cpp), the request record msAFO, element queues (msqelt.cpp), the
// dispatch list that runs completions on the "ms q dispatch" thread
// (msqdisp.cpp), the tape queues (msqtq.cpp) and the file queues of
// requests with their virtual temp files (msqfq.cpp, msqvf.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/krtypes.h"
#include "service/ms/ms/ms.h"
#include "service/tm/tmid.h"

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

// ---- The request record ------------------------------------------------------------------

struct msAFOStruct;
typedef msAFOStruct msAFO;
struct __msqElementQueueInfoStruct;
typedef __msqElementQueueInfoStruct* msqElementQueueHandle;

// Asked before an object is read; FALSE (or a throw) skips it.
typedef BOOLEAN (*msAFOValidateFunc)(msAFO* request, msqElementQueueHandle queue);
// Handed each piece of object data the read engine reads.
typedef void (*msAFOProcessFunc)(msAFO* request, void* data, uint32_t* status, uint32_t* action, void* runningStatus);
// Told, with the writer's drive, that the tape ended (or failed) under a
// request already started on it: the request stays queued and is written
// again; the drive lets a caller ask which of its bytes are on tape
// (mssObjectTapePositionCheck).
typedef void (*msAFOErrorFunc)(msAFO* request, uint32_t status, _msDevHandle drive);
// Called once when the request leaves its queue, with its final status.
typedef void (*msAFOCompFunc)(msAFO* request, uint32_t status);

// Where an object lies on tape.
struct msFileStampStruct {
    uint32_t StartingTransferBuffer;
    uint32_t BlockNumber;
    uint16_t Tape;
    uint16_t BufferOffset;
};
// One window of an object's bytes handed to a ProcessFunc (its `data`
// argument): read from, or filled, piece by piece.
struct msObjectData {
    uint8_t* Buffer;
    uintptr_t Context;  // the callback's own word: 0 at an object's start
    uint32_t BytesAvail;
    uint32_t BytesUsed;
    uint32_t DataType;  // the tape's KRmsMediaDataType
    BOOLEAN Recovered;
    uint32_t ConfirmationNumber;
    msFileStampStruct FileStamp;
    uint32_t BlockSize;
};
struct msAFOInternalStruct {
    int32_t MigReqTime;  // time queued
    uint32_t EndingTransferBuffer;
    uint32_t Status;  // the final status handed to CompFunc
};
struct msCatalogIdStruct {
    uint32_t CatalogNumber;
    uint32_t RecordNumber;
};
// One object to move to or from tape. Queue records copy it whole, so its
// size and every size derived from it are this build's, never a fixed
// count of bytes: the callbacks, FuncArg and TaskID are native pointers.
struct msAFOStruct {
    uint32_t RequestId;
    msFileStampStruct FileStamp;
    uint32_t FileSize;
    msAFOValidateFunc ValidateFunc;
    msAFOProcessFunc ProcessFunc;
    msAFOErrorFunc ErrorFunc;
    msAFOCompFunc CompFunc;
    uint32_t FuncArgSize;
    // The caller's argument block; queueing copies FuncArgSize bytes of it
    // and points this field at the copy whenever the record is handed out.
    void* FuncArg;
    uint32_t Operation;  // mssMigrationOperation
    msAFOInternalStruct Internal;
    msCatalogIdStruct CatalogId;
    uint32_t InstanceStamp;
    void* TaskID;
    uint8_t BeingProcessed;
    uint8_t Compare;
};

// ---- Element queues ------------------------------------------------------------------------

// _msqElementQueueType: the kind of work an element queue holds.
enum : uint32_t {
    _msqEltQueueTypeNone = 0,
    _msqEltQueueTypeJukeBoxAction = 1,
    _msqEltQueueTypeTapeAction = 2,
    _msqEltQueueTypeFileQueue = 3,
};
// __msqRWOpType.
enum : uint32_t { __msqRWOpTypeRead = 0, __msqRWOpTypeWrite = 1 };
// _msqElementProcessControl.
enum : uint32_t { _msqElementProcessControlSuspend = 0, _msqElementProcessControlResume = 1 };

inline constexpr uint32_t msqErrorRequestRemoved = 0x90092742;
inline constexpr uint32_t msqErrorNoElementQueue = 0x9009273E;
// A request whose record would not fit one dispatch element or one window
// of its queue's temporary file.
inline constexpr uint32_t msqErrorRequestTooLarge = 0x900927C1;

struct __msqElementQueueListStruct;
typedef __msqElementQueueListStruct* msqElementQueueList;

msqElementQueueList msqElementQueueListCreate();
// Appends an empty element queue of the type and kind to the list.
msqElementQueueHandle msqElementQueueCreate(msqElementQueueList list, uint32_t type, uint32_t kind);
// The first element queue of the type in the list, or null.
msqElementQueueHandle msqElementQueueFind(msqElementQueueList list, uint32_t type);
// Frees every element queue of the list with its elements, then the list.
void msqElementQueuesDestroy(msqElementQueueList list);
// Suspend +1, resume -1; the queue is not served while its count is above
// 0. A count that reaches 2 or -2 is a caller's fault: it is reported and
// kept.
void msqElementQueueSuspendCountAdjust(msqElementQueueHandle queue, uint32_t control);
int32_t msqElementQueueSuspendCountGet(msqElementQueueHandle queue);

// ---- Deferred completions ----------------------------------------------------------------

// Queues the completion of a request that left its queue: CompFunc runs
// later on the dispatch thread with a copy of the request, its argument
// block and Internal.Status. Throws msqErrorRequestTooLarge when the
// record would not fit one 32 KiB element.
void msqDispatchAdd(const msAFO& request);
// Queues the completions in order under one hold of the dispatch list's
// mutex. A request that would not fit an element is refused as above:
// those before it are queued, it and those behind it are not.
void msqDispatchAdd(std::span<const msAFO> requests);
// While one lives on a thread, that thread's completions wake the dispatch
// thread once, when the last one ends, instead of once each: a writer that
// completes the objects of a buffer together pays for one wake-up.
class msqDispatchBatch {
public:
    msqDispatchBatch();
    ~msqDispatchBatch();
    msqDispatchBatch(const msqDispatchBatch&) = delete;
    msqDispatchBatch& operator=(const msqDispatchBatch&) = delete;
};
// Runs the pending completions (all of them when forced, else until media
// services shut down); TRUE when a callback ran.
BOOLEAN __msqDispatchListProcess(BOOLEAN force);
// The largest argument block a queued request may carry.
uint32_t msqDispatchArgumentMax();
// Called on the dispatch thread once the completions it ran leave none
// pending, and at least once a second while they keep coming: the owner
// of what the completions count as done makes it durable there, for the
// lot at once. nullptr: none.
void msqDispatchSettledHookSet(void (*hook)());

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
struct __msqFileQueueInfoStruct;
struct __msqVirtFileStruct;
struct _msqTapeActionInfoStruct;
typedef _msqTapeActionInfoStruct* msqTapeActionHandle;
// The tape action's work on each object, a read error of a compaction or
// catalog recovery (tape, block, 0xFFFFFFFF, status), and its end (tape,
// status).
typedef void (*msqTapeObjActionFunc)(void* argument);
typedef void (*msqTapeReadErrorFunc)(uint16_t tape, uint32_t block, uint32_t reserved, uint32_t status);
typedef void (*msqTapeActionCompFunc)(uint16_t tape, uint32_t status);
struct __msqJukeBoxQueueInfoStruct;
typedef __msqJukeBoxQueueInfoStruct* msqJukeBoxQueueHandle;
typedef __msqJukeBoxQueueInfoStruct* __msqJukeBoxQueue;
struct _msqJukeBoxActionInfoStruct;
typedef _msqJukeBoxActionInfoStruct* msqJukeBoxActionHandle;

// The queue of a tape (any media set or operation with the "any" values).
msqTapeQueueHandle msqTapeQueueFind(uint16_t tape, uint32_t mediaSetId, uint32_t operation);
// Whether a drive serves the queue.
BOOLEAN msqTapeQueueBeingServiced(msqTapeQueueHandle queue);
msqTapeQueueHandle msqTapeQueueCreate(msqJukeBoxQueueHandle set, uint16_t tape, uint32_t mediaSetId,
                                      uint32_t operation);
// Hands all write work of one tape to another tape queue.
void msqTapeQueueWritesMove(msqTapeQueueHandle from, msqTapeQueueHandle to);
// Moves a tape queue to the end of another jukebox queue's list;
// 0x90092740 while a drive serves it.
void msqTapeQueueMove(msqJukeBoxQueueHandle to, msqTapeQueueHandle queue);
// Keeps a tape queue's work from the drives (0x9009273d while a drive
// serves it), and back.
void msqTapeQueueSuspend(msqTapeQueueHandle queue);
void msqTapeQueueResume(msqTapeQueueHandle queue);
// Frees a tape queue with its element queues (both alerts cleared).
void msqTapeQueueDestroy(msqTapeQueueHandle queue);
// Fails all queued work of a tape with the status and frees its queue.
void msqTapeQueueRemove(uint16_t tape, uint32_t status);
// Clears a tape queue's load-tape and critical-tape alerts (the tape
// arrived).
void msqTapeQueueAlertsClear(uint16_t tape);
BOOLEAN msqTapeQueueLoadAlertGet(msqTapeQueueHandle queue);
BOOLEAN msqTapeQueueCriticalAlertGet(msqTapeQueueHandle queue);
inline constexpr uint32_t msqErrorQueueServed = 0x90092740;
inline constexpr uint32_t msqErrorQueueSuspendServed = 0x9009273D;

// Queues a tape action of a queue type on a tape queue.
msqTapeActionHandle msqTapeActionAdd(msqTapeQueueHandle queue, uint32_t type, msqTapeObjActionFunc objAction,
                                     msqTapeReadErrorFunc readError, msqTapeActionCompFunc completion,
                                     uint32_t requestId);
// The action after `current` (null: the first) of the preferred action
// queue of the tape; null when none is left.
msqTapeActionHandle msqTapeActionNext(msqTapeQueueHandle queue, msqTapeActionHandle current, uint32_t* type);
// Ends an action: a compaction's or catalog recovery's failure for an
// unavailable or unreadable tape reports the unread range once; then its
// completion; then it leaves its queue.
void msqTapeActionComplete(msqTapeActionHandle action, uint32_t status);
// Fails every action of an action queue that no drive works on.
void msqTapeActionsFail(msqElementQueueHandle queue, uint32_t status);

// ---- File queues ---------------------------------------------------------------------------

// Compares two RAM records (qsort's contract) for the engines' order.
typedef int (*msqRAMRecordSortFunc)(const void* a, const void* b);
inline constexpr uint32_t msqCompareMarkNone = 0xFFFFFFFE;
inline constexpr uint32_t msqErrorIndexBeyondEnd = 0x9009273F;
// msqFileQueueScan: the end of the snapshot.
inline constexpr int32_t msqScanEnd = -2;
// A RAM record: Offset u32 (bit 31 removed, bit 30 deleted, the rest the
// disk record's offset), EntryTime i32, DataSize u16, the key, a spare
// byte.
inline constexpr uint32_t msqRAMRecordKeyOffset = 10;
inline constexpr uint32_t msqRAMRecordOverhead = 11;
inline constexpr uint32_t msqRecordRemoved = 0x80000000;
inline constexpr uint32_t msqRecordDeleted = 0x40000000;
// A disk record: Length u16, reserved u16, Type u32, the request, the
// argument block.
inline constexpr uint32_t msqDiskRecordHeader = 8;
inline constexpr uint32_t msqVirtWindowSize = 16384;

// Makes the file queue of the type on the tape queue (an existing one is
// given back); keys of keySize bytes, ordered by sort at each lock.
msqElementQueueHandle msqFileQueueCreate(msqTapeQueueHandle tapeQueue, uint32_t type, uint16_t keySize,
                                         msqRAMRecordSortFunc sort);
// Queues a request with a copy of its argument block and its key;
// 0x9009273e without a file queue of the type, msqErrorRequestTooLarge
// when its record would not fit one window or one dispatch element.
void msqFileObjectAdd(msqTapeQueueHandle tapeQueue, uint32_t type, const msAFO* request, const void* key);
// Takes the snapshot (sorted) the engine walks; an existing one stays.
msqElementQueueHandle msqFileQueueLock(msqTapeQueueHandle tapeQueue, uint32_t type);
// The index after `last` (-1: the first) to process, or msqScanEnd.
int32_t msqFileQueueScan(msqElementQueueHandle queue, BOOLEAN compare, int32_t last);
// Copies the request and its argument block into `buffer` (FuncArg
// pointing behind the request); markProcessing also marks the stored
// request BeingProcessed. A buffer smaller than the element's data size
// is refused.
void msqFileObjectGet(msqTapeQueueHandle tapeQueue, msqElementQueueHandle queue, int32_t index, msAFO* buffer,
                      uint32_t bufferSize, BOOLEAN markProcessing);
// Requests taken from a snapshot together: Object[i] is the request of
// element Index[i], its argument block behind it (FuncArg points there).
// The storage is kept from one take to the next.
class msqObjectRun {
public:
    std::vector<int32_t> Index;
    std::vector<msAFO*> Object;
    size_t size() const { return Index.size(); }
    void clear();

private:
    friend uint32_t msqFileObjectsGet(msqTapeQueueHandle, msqElementQueueHandle, BOOLEAN, int32_t, uint32_t, BOOLEAN,
                                      msqObjectRun&);
    void* room(size_t bytes);
    std::vector<std::max_align_t> store_;
    size_t used_ = 0;
};
// Takes up to `max` elements of the snapshot after `last` (-1: from the
// first), in msqFileQueueScan's order, under one hold of the queue's
// locks, each copied as msqFileObjectGet does (markProcessing marks each).
// The count taken; 0 at the end of the snapshot.
uint32_t msqFileObjectsGet(msqTapeQueueHandle tapeQueue, msqElementQueueHandle queue, BOOLEAN compare, int32_t last,
                           uint32_t max, BOOLEAN markProcessing, msqObjectRun& run);
// An element processed, its final request and status.
struct msqObjectDone {
    int32_t Index;
    uint32_t Status;
    const msAFO* Object;
};
// Removes processed elements of the snapshot under one hold of the
// queue's locks, as msqFileObjectPut of the final request and then
// _msqFileObjectRemove (completion on the dispatch thread) would, one
// after the other; a request whose argument block changed size is refused
// as msqFileObjectPut refuses it.
void msqFileObjectsDone(msqTapeQueueHandle tapeQueue, msqElementQueueHandle queue, const msqObjectDone* done,
                        size_t count);
// Stores the buffer's request and argument block back (same size).
void msqFileObjectPut(msqTapeQueueHandle tapeQueue, msqElementQueueHandle queue, int32_t index, const msAFO* buffer);
// Removes one element with its final status: its completion runs here
// (callNow) or on the dispatch thread. A second removal does nothing.
void _msqFileObjectRemove(msqTapeQueueHandle tapeQueue, msqElementQueueHandle queue, int32_t index, uint32_t status,
                          BOOLEAN callNow);
// Removes every element of the request (all: every element) with the
// status, completions at once; TRUE when one was left being processed.
BOOLEAN msqFileObjectsRemove(msqElementQueueHandle queue, uint32_t status, BOOLEAN all, uint32_t requestId);
// 0x9009273f when the index is outside the snapshot.
void msqFileQueueCompareMarkSet(msqTapeQueueHandle tapeQueue, msqElementQueueHandle queue, int32_t index);
BOOLEAN msqFileObjectIsLocked(msqTapeQueueHandle tapeQueue, msqElementQueueHandle queue, int32_t index);
// Gives the processed part of the snapshot back and compacts the index.
void msqFileQueueUnlock(msqElementQueueHandle queue);
void msqFileQueueActiveCountGet(msqTapeQueueHandle tapeQueue, uint32_t type, uint32_t* count);
// The RAM record and the buffer of an element; 0x9009273f beyond the
// last element.
const uint8_t* msqRAMRecordGet(msqElementQueueHandle queue, int32_t index);
__msqFileQueueInfoStruct* msqFileQueueBufferFind(msqElementQueueHandle queue, int32_t index);
uint16_t msqFileObjectDataSizeGet(msqElementQueueHandle queue, int32_t index);
const uint8_t* msqFileObjectKeyGet(msqElementQueueHandle queue, int32_t index);
// Moves a file queue to the queue of another (or the undefined) tape;
// 0x9009273e when it is not a file queue, 0x90092740 while an engine
// holds it.
void msqFileQueueMove(msqTapeQueueHandle tapeQueue, uint16_t tape, uint32_t mediaSetId, uint32_t type,
                      uint32_t operation);
// Moves the written, not yet compared run of a write queue (its snapshot
// up to the compare mark) to the tape's EOM compare queue, in tape order.
void msqEOMCompareMove(msqTapeQueueHandle tapeQueue, uint32_t type);
// Removes every request of the queue type from the file queues with the
// status (the rotation settings dropped the type).
void _msqTypeRemove(uint32_t type, uint32_t status);

// The virtual temp file: records appended, rewritten and read through
// one 16 KiB window; offsets carry the flags of bits 30 and 31.
__msqVirtFileStruct* msqVirtFileCreate();
void __msqVirtFileDestroy(__msqVirtFileStruct* file);
uint32_t msqVirtFileAppend(__msqVirtFileStruct* file, const void* record, uint16_t length);
void msqVirtFileRewrite(__msqVirtFileStruct* file, uint32_t offset, const void* record, uint16_t length);
// The record at the offset, valid until the window next moves.
const uint8_t* msqVirtFileRead(__msqVirtFileStruct* file, uint32_t offset);

// ---- Tape lists of the tape-actions view ------------------------------------------------

// The tape's queue when it holds an element queue of the type.
msqTapeQueueHandle msqTapeQueueTypeFind(uint16_t tape, uint32_t type);
// The next suspended tape queue of a jukebox queue after `after` (null:
// the first).
msqTapeQueueHandle msqTapeQueueSuspendedNext(msqJukeBoxQueueHandle queue, msqTapeQueueHandle after);
// _msqTapeListElementStruct.
struct msqTapeListElement {
    uint16_t TapeId;
    msqTapeQueueHandle TapeQueue;
    BOOLEAN UserRestore;
    BOOLEAN HSMRestore;
    BOOLEAN TapeInAutoloader;  // its meaning per list
    int32_t OldestElement;
};
// The media records of the defined tapes waiting outside every library,
// in the order their work would be served.
std::vector<KRmsMediaStruct> _msqRequestedListCreate();
// Tapes with restore work (HSM or user): those on line first, each group
// oldest first.
std::vector<msqTapeListElement> msqRestoreTapeListCreate();
// Tapes with catalog-recovery work: those outside every library first
// (flag set), each group oldest first.
std::vector<msqTapeListElement> msqImportTapeListCreate();
// An entry of the user-restore task list. The identity is a copy: the
// request's own pointer may go with the request once the list is built.
struct msqTaskListElement {
    KRtmTaskIDStruct TaskID;
    char16_t PolicyName[260];  // empty when the task is gone
};
// The tasks whose user restores wait for a tape, in the order of their
// first request, each with its policy's name.
std::vector<msqTaskListElement> msqUserRestoreTaskListCreate(msqTapeQueueHandle tapeQueue);

// mssRequestStopType: which queues a request's removal looks at.
enum : uint32_t {
    mssRequestStopTypeRestore = 1,     // file queues of types 3 and 4
    mssRequestStopTypeBackup = 2,      // file queues of types 5 to 8
    mssRequestStopTypeRecommit = 3,    // file queues of types 13 and 14
    mssRequestStopTypeTapeStream = 4,  // every tape-action queue
    mssRequestStopTypeAny = 5,         // every queue of a tape
};
// Removes every queued request and tape action of the request from the
// queues of the kind with 0x90092742. Work being processed is waited for
// in 100 ms passes (the media-services mutex let go meanwhile) and
// removed once it is done.
void _msqRequestRemove(uint32_t requestId, uint32_t kind);

// ---- Jukebox queues ------------------------------------------------------------------------

// The jukebox queue of a library (null: the tapes in no library), made
// with its arbitrator thread "msq arbitrator" when there is none yet.
msqJukeBoxQueueHandle msqJukeBoxQueueCreate(const char16_t* name, _msJBHandle jukebox);
msqJukeBoxQueueHandle msqJukeBoxQueueFind(_msJBHandle jukebox);
// Ends the arbitrator, waits until no drive serves the queue's actions,
// and frees the queue.
void msqJukeBoxQueueDestroy(msqJukeBoxQueueHandle queue);
_msJBHandle msqJukeBoxQueueJukeBoxGet(msqJukeBoxQueueHandle queue);

// Called with (library, queue type, argument size, argument, status) when
// the action is done or failed.
typedef void (*msqJukeBoxActionCompFunc)(_msJBHandle jukebox, uint32_t type, uint32_t argumentSize, void* argument,
                                         uint32_t status);
// Queues a jukebox action of a type (UserInventory, DSSRecovery,
// IntInventory) for a slot (0xFFFF: the whole library). An action without
// a callback for a slot that already waits is not queued twice.
void msqJukeBoxActionAdd(msqJukeBoxQueueHandle queue, uint32_t type, uint16_t slot, msqJukeBoxActionCompFunc callback,
                         uint32_t argumentSize, void* argument);
// The action after `current` (null: the first) of the preferred action
// queue; null when none is left.
msqJukeBoxActionHandle msqJukeBoxActionNext(msqJukeBoxQueueHandle queue, msqJukeBoxActionHandle current,
                                            uint32_t* type, uint16_t* slot);
// Runs the action's callback and takes it off its queue.
void msqJukeBoxActionComplete(msqJukeBoxActionHandle action, uint32_t status);
msqElementQueueHandle msqJukeBoxActionQueueGet(msqJukeBoxActionHandle action);
// Marks an action taken by a drive (an abort leaves it to that drive's
// service), or back in the queue.
void msqJukeBoxActionServiceSet(msqJukeBoxActionHandle action, BOOLEAN inService);
// Fails every action of an action queue that no drive works on.
void msqJukeBoxActionsFail(msqElementQueueHandle queue, uint32_t status);

// ---- Arbitration --------------------------------------------------------------------------

// Which of two element queues (either may be null) should have a drive.
msqElementQueueHandle msqElementQueuePrefer(msqElementQueueHandle a, msqElementQueueHandle b);
// Updates and returns the queue's Critical flag.
BOOLEAN msqElementQueueCriticalCheck(msqElementQueueHandle queue);
void msqElementQueueServiceStart(msqElementQueueHandle queue, _msDevHandle drive);
// Asks the drive's service to finish `stopItems` items and take the next
// element queue of the same tape.
void msqDeviceSwitch(_msDevHandle drive, uint16_t stopItems);
// The service's choice of the next element queue of the tape in the drive
// (its CurQueue): TRUE with work in the drive's ElementQueue; FALSE when
// the drive is to stop (no queue left, idle beyond the type's
// KeepLoadedTime, stopped, or a stronger request waits). Idle, it waits in
// 1000 ms steps. With `idleEnd`, a queue whose type keeps its tape in the
// drive and that has been idle beyond its KeepLoadedTime (counted from no
// earlier than when it took the drive) also answers FALSE, with *idleEnd
// TRUE and the drive left as it is: the caller ends what it owes the tape
// at the end of a session (the datasets after a write) and asks again.
BOOLEAN msqDeviceQueueSelect(_msDevHandle drive, BOOLEAN* idleEnd = nullptr);
// Whether that choice, made now, would keep the drive on its ElementQueue
// with work in it (the drive Running, no change waiting, the queue not
// suspended and still the tape's preferred one); changes nothing and
// never waits. FALSE without a CurQueue.
BOOLEAN msqDeviceQueueStays(_msDevHandle drive);
// One arbitration pass over a library's drives.
void msqArbitrate(msqJukeBoxQueueHandle queue);
// The disk cache is at high water: served reads into the cache (and
// compactions) leave their drives, writes to the offsite set waiting for
// one become critical. While HighWater stays set the arbitration passes
// such reads over.
void msqCacheHighWaterApply();
// Fails the queued work of every type above `type` (msqQueueTypeNone:
// all of it) with 0x90092742, forcing served queues off their drives.
void msqQueuesAbortAbove(uint32_t type);
// How many queue service threads are running.
uint32_t msqServiceThreadsCount();

// What the arbitrator hands a new queue service thread: read by the thread
// until it sets ServiceThreadRunning, the arbitrator's own afterwards.
struct __msqServiceStruct {
    _msDevHandle ServiceDevice = nullptr;
    msqElementQueueHandle QueueToService = nullptr;
    msqElementQueueHandle QueueToBump = nullptr;
    std::atomic<BOOLEAN> ServiceThreadRunning{FALSE};
};
// The body of a queue service thread (its argument a __msqServiceStruct):
// the queue served on the drive, which is given back at the end.
void __msqQueueServiceThread(void* record);

// The tape access engine of a drive: the pool of transfer buffers that a
// producer (the drive's queue service thread) and the tape thread hand to
// each other, and the write sessions that stream queued objects to the
// mounted tape inside those buffers.
//
// The engine's per-drive state hangs off the drive record (drive->AE); it
// lives from _msaeDeviceInit, when the drive is verified, to
// _msaeDeviceDeinit. Every buffer is on exactly one of the three lists;
// CurFreeBuff and CurFullBuff point at a buffer without taking it off its
// list.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <vector>

#include "platform/sms/krsms.h"
#include "service/ms/fid/msfid.h"
#include "service/ms/ms/ms.h"
#include "service/ms/q/msq.h"

// ---- Codes ---------------------------------------------------------------------------------

inline constexpr uint32_t msaeErrorPending = 0x9009273A;      // the tape thread failed, or the session did not open
inline constexpr uint32_t msaeErrorStopped = 0x90092726;      // the drive stopped while a device call was pending
inline constexpr uint32_t msaeErrorSessionHeader = 0x9009272C;
inline constexpr uint32_t msaeErrorTrailer = 0x9009272E;
inline constexpr uint32_t msaeErrorRecordHeader = 0x90092730;
inline constexpr uint32_t msaeErrorFieldPut = 0x90092733;
inline constexpr uint32_t msaeErrorNotValid = 0x90092746;
inline constexpr uint32_t msaeErrorObjectStopped = 0x90092793;
// The base library's time-out: the tape thread waited too long for work.
inline constexpr uint32_t msaeErrorTimeOut = 0x9000080F;
// The read side.
inline constexpr uint32_t msaeErrorRecordSize = 0x9009274F;    // a record shorter than its data section says
inline constexpr uint32_t msaeErrorDataEnded = 0x90092751;     // told to ProcessFunc: the object's data ended
inline constexpr uint32_t msaeErrorLocationEnd = 0x90092752;   // a seek to a location at the end
inline constexpr uint32_t msaeErrorStreamStopped = 0x9009275B;
inline constexpr uint32_t msaeErrorRewind = 0x90092722;
inline constexpr uint32_t msaeErrorFirstBuffer = 0x90092731;
// A callback that wants the object passed over.
inline constexpr uint32_t msaeErrorSkipObject = 0x90000803;

// _msXferBuffDataTypeEnum.
enum : uint32_t { _msXferBuffDataTypeCache = 0, _msXferBuffDataTypeIS = 1 };
// _msXferBuffFlagEnum, and the flag of a session's last buffer.
enum : uint32_t { _msXferBuffFlagNormal = 0, _msXferBuffFlagPause = 1, _msXferBuffFlagLast = 0x7FFF };

// msObjAction: what a ProcessFunc answers.
enum : uint32_t {
    msObjActionSkip = 0,
    msObjActionRestore = 1,
    msObjActionMoreData = 2,
    msObjActionStop = 3,
    msObjActionNotFound = 4,
    msObjActionComplete = 5,
    msObjActionNewObject = 6,
};


// ---- Transfer buffers -----------------------------------------------------------------------

struct _msXferBufferInfoStruct {
    uint32_t Size = 0;          // BLKSPERBUFF x BLOCKSIZE
    uint32_t TBBytesAvail = 0;  // free (writing) or unread (reading) from XferBufPos
    uint32_t Status = 0;
    uint32_t DataType = _msXferBuffDataTypeCache;
    NWSMSD_CONTROL_BLOCK* ControlBlock = nullptr;
    uint8_t* XferBufPos = nullptr;
    uint32_t Flag = _msXferBuffFlagNormal;
    uint32_t SkippedBlocks = 0;
    uint32_t BlockNumber = 0xFFFFFFFF;
    uint16_t TapeId = 0xFFFF;
    uint16_t Reserved = 0xFFFF;
    uint8_t* Buffer = nullptr;
    // What the pointers above point into.
    std::unique_ptr<uint8_t[]> Data;
    NWSMSD_CONTROL_BLOCK Control{};
    // Reading: the tape block at which the transfer buffer begins.
    uint32_t TapeBlock = 0;
};
typedef _msXferBufferInfoStruct* _msXferBuffer;

// A synchronised list of buffers: taking from an empty list waits.
class msaeBufferList {
public:
    void pushBack(_msXferBuffer buffer);
    // The first buffer, left on the list; waits in steps of `stepMs` while
    // the list is empty and `keepWaiting` says so (null when it gave up).
    template <class Pred>
    _msXferBuffer front(uint32_t stepMs, Pred keepWaiting) {
        std::unique_lock l(m_);
        while (items_.empty()) {
            if (!keepWaiting()) return nullptr;
            cv_.wait_for(l, std::chrono::milliseconds(stepMs));
        }
        return items_.front();
    }
    // Wakes every thread waiting in front(): it looks at its reason to
    // wait again at once instead of at the end of its step.
    void wake();
    // Takes the buffer off the list; FALSE when it is not there.
    BOOLEAN remove(_msXferBuffer buffer);
    BOOLEAN empty();
    size_t size();
    std::vector<_msXferBuffer> takeAll();
    // Looks, without the lock, for up to `us` microseconds for a buffer
    // on the list: a thread that would sleep for a buffer the other side
    // is about to hand over spares both sides the sleep and the wake-up.
    bool soonHas(uint32_t us) const;

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<_msXferBuffer> items_;
    // items_.size(), for soonHas, size and empty. A line of its own: the
    // side that looks for a buffer reads it in a loop, and would otherwise
    // pull the line of the list's other fields from the side that changes
    // them at every step of a hand-over.
    alignas(64) std::atomic<size_t> count_{0};
};

// The settings that size the pool and bound the sessions.
struct msaeSettings {
    uint32_t BufCount;       // BUFCOUNT
    uint32_t BlockSize;      // BLOCKSIZE
    uint32_t BlksPerBuff;    // BLKSPERBUFF
    uint32_t MaxWriteBlocks; // MAXWRITEBLOCKS; 0xFFFFFFFF: none
    uint16_t BackBuffers;    // BACKBUFFERS
    uint32_t BuffersToRead;  // BUFFERSTOREAD
};
// Read from the registry with their defaults; BLKSPERBUFF x BLOCKSIZE is
// kept within 65536 (positions in a buffer are 16-bit), BUFCOUNT at 2 or
// more (the producer and the tape thread each hold one).
msaeSettings msaeSettingsRead();

// The engine state of one drive.
struct _msaeDeviceStateStruct {
    std::recursive_mutex AccessQueueMutex;
    NWSM_SESSION_INFO SessionInfo{};
    NWSMSD_TRANSFER_BUF_INFO TransferBuffInfo{};
    NWSM_RECORD_HEADER_INFO RecHeader{};
    std::vector<std::unique_ptr<_msXferBufferInfoStruct>> Pool;
    msaeBufferList FreeBuffList;
    msaeBufferList FullBuffList;
    msaeBufferList StagingList;
    _msXferBuffer CurFreeBuff = nullptr;
    _msXferBuffer CurFullBuff = nullptr;
    uint32_t BufferSize = 0;    // bytes per buffer
    uint32_t BufferBlocks = 0;  // blocks of the drive's size the pool holds
    uint32_t MaxWriteBlocks = 0xFFFFFFFF;
    std::unique_ptr<std::counting_semaphore<(1 << 20)>> RunSemHandle;
    std::atomic<uint32_t> BlockNumber{0};  // where the tape thread is
    uint32_t CurObjBlkNum = 0;             // where the producer is
    uint32_t ReadErrorStart = 0;
    uint32_t ReadErrorEnd = 0;
    uint32_t TBuffSeqNo = 0;
    std::atomic<uint32_t> PendingError{0};
    uint32_t DataType = _msXferBuffDataTypeCache;
    uint64_t hSession = 0;
    uint16_t RecXferBuff = 0;
    uint16_t RecOffset = 0;
    uint64_t LastStatusUpdate = 0;
    // The write session's file queue, and its packed objects waiting for
    // the buffer that holds their end (snapshot index, that buffer's
    // sequence number), in queue order.
    msqTapeQueueHandle WriteTapeQueue = nullptr;
    msqElementQueueHandle WriteQueue = nullptr;
    std::deque<std::pair<int32_t, uint32_t>> Packed;
    // The sequence number of the last buffer the tape thread wrote in this
    // session (0: none yet); the packer completes the objects it ends.
    std::atomic<uint32_t> WrittenSequence{0};
    // The packer's batch of completions: the objects of several written
    // buffers wake the dispatch thread once. Ended by the packer before it
    // sleeps for a free buffer and when the session ends.
    std::optional<msqDispatchBatch> Completions;
    uint32_t CompletionBuffers = 0;
    // Reading: the body of the record whose header RecHeader holds (in
    // CurFullBuff), the data type the consumer wants, the seeks made.
    uint8_t* RecBody = nullptr;
    uint32_t WantedType = _msXferBuffDataTypeCache;
    uint32_t SkipCarry = 0;
    // Held by the read thread around each read: a consumer that has set
    // ThreadState to Pause and then taken it knows the tape is its own.
    std::mutex ReadLock;
    const char16_t* ReaderName = u"mase queue read";
    std::atomic<uint32_t> Seeks{0};
    std::atomic<uint32_t> Progress{0};  // a stream's last percentage
    // Told of the ThreadState changes made through msae::threadStateSet:
    // a side waiting for the other's state wakes when it changes instead
    // of at its next poll.
    std::mutex StateMutex;
    std::condition_variable StateChanged;
};
typedef _msaeDeviceStateStruct* _msaeDeviceState;

// ---- Interface -------------------------------------------------------------------------------

// Builds and frees the engine state and the pool of a drive.
void _msaeDeviceInit(_msDevHandle drive);
void _msaeDeviceDeinit(_msDevHandle drive);

void __msaeBuffersCreate(_msDevHandle drive);
void __msaeBuffersDestroy(_msDevHandle drive);
// Every buffer back on FreeBuffList; no current buffers.
void __msaeBuffersReset(_msDevHandle drive);
// The first buffer of the list (waiting while the tape thread runs and
// has not failed); with `checkPending` a pending error of the tape thread
// throws 0x9009273A first. `prepare` readies it for writing.
_msXferBuffer __msaeBufferGet(_msDevHandle drive, msaeBufferList& list, BOOLEAN prepare, BOOLEAN checkPending);
void __msaeBufferMove(msaeBufferList& from, _msXferBuffer buffer, msaeBufferList& to);
BOOLEAN __msaeBufferListEmpty(msaeBufferList& list);
// The block number and tape identifier in the buffer's application area.
void __msaeApplicationDataPut(_msDevHandle drive, _msXferBuffer buffer);
// The producer's buffer is full: hand it to the tape thread, take the next.
void __msaeBufferSwitch(_msDevHandle drive);
// Hands over a partly filled buffer: the session's last (`last`) or a
// pause; waits until the tape thread has exited or paused.
void __msaeBufferFlush(_msDevHandle drive, BOOLEAN last);
// Waits (10 ms polls) while `status` holds `pending`; a stopped drive or a
// reservation change stores 0x90092726 and returns.
void _msaeCompletionWait(_msDevHandle drive, std::atomic<uint32_t>& status, uint32_t pending);
// TRUE when the drive is stopped, shut down, switched or asked to give way.
BOOLEAN __msaeDriveStopping(_msDevHandle drive, BOOLEAN switched);

// The drive's service loop over the element queues of its tape; after
// writes, the datasets follow in a session of their own.
void _msaeQueueService(_msDevHandle drive);
// What a write owes its tape at the end: the tape's record marked written
// and its on-line copy stored, then the server's datasets in a session of
// their own (nothing but the mark while media services shut down).
void _msaeDatasetsWrite(_msDevHandle drive);

// ---- Write engine ------------------------------------------------------------------------------

void __msaeSessionHeaderWrite(_msDevHandle drive, const char16_t* description);
void __msaeSessionTrailerWrite(_msDevHandle drive);
void __msaeSessionClose(_msDevHandle drive);
// One field as _msfidFieldPut puts it; 0x90092733 when it does not fit.
void _msaeNextFieldPut(uint32_t fid, uint32_t length, const void* data, uint8_t** position, uint32_t* room,
                       uint16_t* total);
// Streams the drive's current write queue (drive->CurQueue, type
// CurQueueType) to its tape in one session.
void __msaeMigrateOut(_msDevHandle drive);
// The server's datasets in a session of their own after the objects.
void __msaeISDataSetsBackup(_msDevHandle drive);
void _msaeDeviceThreadStop(_msDevHandle drive);
// Starts the queue service thread of `record` (named after the type of the
// queue it serves) and returns once the thread has started.
void _msaeQueueThreadStart(__msqServiceStruct* record);
// The current stream ends after `count` more objects.
void _msaeDeviceSwitch(_msDevHandle drive, uint16_t count);
// The order functions of read queues (block, then offset) and write
// queues (equal catalog ids: the newer entry first).
int __msaeMigrateInKeyCompare(const void* a, const void* b);
int __msaeMigrateOutKeyCompare(const void* a, const void* b);

// ---- Read engine ---------------------------------------------------------------------------------

// A tape stream's callback for every object on the tape (data as a
// ProcessFunc gets them; the action as in msObjAction).
typedef void (*msObjActionFunc)(msObjectData* data, uint32_t* status, uint32_t* action, void* argument,
                                void* runningStatus);
// A region of the tape that could not be read; last 0xFFFFFFFF: to the end.
typedef void (*msReadErrorFunc)(uint16_t tape, uint32_t first, uint32_t last, uint32_t code);
// Whether the dataset session at a location is the one wanted.
struct msTapeLocationObject;
typedef BOOLEAN (*msDatasetValidationFunc)(const msTapeLocationObject* location);

// One raw read of `size` bytes into `into` (the control block filled for
// it); the call's result or its completion status.
uint32_t __msaeBufferReadOne(_msDevHandle drive, NWSMSD_CONTROL_BLOCK* control, uint8_t* into, uint32_t size);
// Finds the transfer buffer in the first `bytes` of raw data: the block
// index of its header (moved to the start of the buffer) or -1 when the
// data hold none; session headers passed set DataType, every block
// passed counts in SkippedBlocks. A header whose sizes do not fit the
// buffer leaves Status 0x90092725.
int32_t __msaeBufferParse(_msDevHandle drive, _msXferBuffer buffer, uint32_t bytes);
// The block number and tape identifier of the buffer's application area
// (all ones when the area is missing).
void __msaeApplicationDataGet(_msDevHandle drive, _msXferBuffer buffer);
// The read thread (started by the read set-up's users).
void _msaeDataRead(void* drive);
// The read set-up: semaphore, buffers; the reader started at `name`.
void _msaeISDataSetsRecovery(_msDevHandle drive);
void __msaeReadStart(_msDevHandle drive, const char16_t* name);
void __msaeReadStop(_msDevHandle drive);
// The next full buffer of the wanted data type for the consumer; a buffer
// whose Status is set stops the reader and throws its code.
_msXferBuffer __msaeBufferNextGet(_msDevHandle drive);
// The record header at the consumer's position (into RecHeader).
void __msaeRecordGet(_msDevHandle drive);
// Past the current record and its continuations, to the next header.
void __msaeRecordSkip(_msDevHandle drive);
// The data length of the data section at `section` (0 when malformed);
// 0x9009274F when the record is too short for it.
uint32_t __msaeCatalogDataSizeGet(const uint8_t* section, uint32_t recordSize);
// Hands the current object to `call`(context, data, status, action)
// section by section, as __msaeObjectReadData describes; returns the last
// action.
typedef void (*msaeSectionFunc)(void* context, msObjectData* data, uint32_t* status, uint32_t* action);
uint32_t __msaeObjectWalk(_msDevHandle drive, msObjectData* data, uint32_t* status, msaeSectionFunc call,
                          void* context);
uint32_t __msaeObjectReadData(_msDevHandle drive, msObjectData* data, msAFO* object, uint32_t* status);
// Positions to a location (Beginning, Absolute; End throws 0x90092752).
void __msaeLocationSeek(_msDevHandle drive, const msTapeLocationObject* location);
// Finds the object's buffer again after a failure, reading up to
// BUFFERSTOREAD buffers from BACKBUFFERS buffers back.
void __msaeReadErrorRecover(_msDevHandle drive, const msAFO* object);
// Reads the drive's current read queue (or compare pass).
void __msaeReadQueueProcess(_msDevHandle drive);
void _msaeReadQueueRun(_msDevHandle drive);
// Reads a tape from `location` to its end, every object to `action`.
void _msaeTapeStream(_msDevHandle drive, msTapeLocationObject* location, msObjActionFunc action, void* argument,
                     msReadErrorFunc readError, uint32_t* result);

// ---- Datasets on tape -------------------------------------------------------------------------------

// Finds the dataset sessions of the tape in the drive (full: from the
// start, through the tape's location list; quick: the last session) and
// recovers the first one `validate` accepts.
void _msaeDSSScan(_msDevHandle drive, BOOLEAN full, msDatasetValidationFunc validate);
// Reads back the datasets of the session at `location` (0x90092731 when
// its first buffer cannot be read).
void _msaeDSSRecovery(_msDevHandle drive, const msTapeLocationObject* location);
// Settles a full scan from the list file `fd` when it can (TRUE); else
// leaves the tape and the file where the scan is to go on.
BOOLEAN __msaeLocationDiskListGet(_msDevHandle drive, int fd, msDatasetValidationFunc validate);

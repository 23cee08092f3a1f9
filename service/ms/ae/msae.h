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
    // Takes the buffer off the list; FALSE when it is not there.
    BOOLEAN remove(_msXferBuffer buffer);
    BOOLEAN empty();
    size_t size();
    std::vector<_msXferBuffer> takeAll();

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<_msXferBuffer> items_;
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
// The current stream ends after `count` more objects.
void _msaeDeviceSwitch(_msDevHandle drive, uint16_t count);
// The order functions of read queues (block, then offset) and write
// queues (equal catalog ids: the newer entry first).
int __msaeMigrateInKeyCompare(const void* a, const void* b);
int __msaeMigrateOutKeyCompare(const void* a, const void* b);

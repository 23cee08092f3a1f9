// The file-transfer channel between engine partners (FFXPort): the
// partner's file-transfer state with its queue of transmit requests, the
// wire records of the channel, the transmit thread that opens the outbound
// connection and serves the queue, and the receive routine that the
// listener runs for every accepted connection.
//
// Wire (all little-endian): every packet begins with a 16-byte preamble
// header {signature 0x66696C65, type, body length, reserved}; a control
// packet's body is 20 bytes {the partnership's 16-byte id, the sender's
// bIsOutbound byte, 3 zero bytes}; the common body is {fileID (24 bytes),
// noOfBytes (64-bit), userUint, sfType, IsRIP and 3 zero bytes, ParentID,
// source name, destination name}, the restore body {fileID, sfType,
// LastWrittenTime (FILETIME), the two names, 12 zero bytes}. Names are
// NUL-terminated UTF-16 of at most 259 characters. Data travels in blocks
// {kind, length} (101 data of at most 0x10000 bytes, 100 cancel); journal
// packets end with a 48-byte postamble {0x646F6E65, fileID, sessionID,
// caller part length}. The receiver answers a restore with {102, go
// ahead} and a restore complete with {103, 0}.
//
// Lock order: the partner's SCMutex guards the queue, the journal records,
// the pause list and the counters of packets; it is released for every
// socket read and write and for every call into the journal manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pisc.h"
#include "base/pi/pism.h"
#include "service/cs/csffxget.h"
#include "service/cs/csffxput.h"
#include "service/cs/cssession.h"
#include "service/jm/jmfile.h"

constexpr uint32_t csFFXSignature = 0x66696C65;           // "file"
constexpr uint32_t csFFXPostambleSignature = 0x646F6E65;  // "done"
constexpr uint32_t csFFXHeaderSize = 16;
constexpr uint32_t csFFXControlBodySize = 20;
constexpr uint32_t csFFXCommonBodyFixed = 48;   // the common body before the names
constexpr uint32_t csFFXRestoreNamesAt = 36;    // the restore body's names
constexpr uint32_t csFFXMaxBody = 0x10000;
constexpr uint32_t csFFXMaxBlock = 0x10000;     // data bytes of one block
constexpr uint32_t csFFXDataHeaderSize = 8;
constexpr uint32_t csFFXPostambleSize = 48;
constexpr uint32_t csFFXMaxName = 259;          // characters, without the terminator
constexpr uint32_t csFFXObjectChunk = 0xFFF8;   // what one ObjectDataGet fills
constexpr uint32_t csFFXSocketPiece = 0x20000;  // largest single socket write

// Error codes of the channel (besides those of cs.h).
enum : uint32_t {
    csErrorNoPartialFile = 0x90200E09,      // no record for a journal packet
    csErrorCancelNoPartial = 0x90200E0A,    // a cancel for a journal without a record
    csErrorJournalFile = 0x90200E0E,        // a journal file cannot be opened or created
    csErrorJournalMapping = 0x90200E0F,
    csErrorJournalWindow = 0x90200E10,      // a window of a journal file cannot be read
    csErrorJournalStore = 0x90200E11,       // the bytes of a journal packet were not stored
    csErrorTransferCanceled = 0x90200E27,
    csErrorObjectOpen = 0x90200E2D,         // the store could not open the object
    csErrorObjectUnavailable = 0x902F250D,  // the object is not available for transfer
    csErrorNotReplicationTask = 0x90261B05,
    csErrorTaskGone = 0x90261B03,
    csErrorTaskCanceling = 0x90261B04,
    csErrorRestoreDrive = 0x90271964,       // a restore's destination is on no volume of ours
};

enum __csPacketType : uint32_t {
    __csPacketTypeControl = 0,
    __csPacketTypePartialFileBegin = 1,
    __csPacketTypePartialFileSend = 2,
    __csPacketTypePartialFileEnd = 3,
    __csPacketTypeFileFull = 4,
    __csPacketTypeDirCreate = 5,
    __csPacketTypeCancel = 6,
    __csPacketTypeRestore = 7,
    __csPacketTypeRestoreComplete = 8,
    __csPacketTypeRestoreResponse = 9,
    __csPacketTypeRIPBegin = 10,
    __csPacketTypeRIPEnd = 11,
};

enum __csHeaderType : uint32_t {
    __csHeaderCancel = 100,
    __csHeaderData = 101,
    __csHeaderRestoreReply = 102,
    __csHeaderRestoreCompleteReply = 103,
};

// The 8 bytes in front of each data block and of each reply.
struct __csFileDataHeader {
    uint32_t type;    // __csHeaderType
    uint32_t length;  // data bytes (101), the reply value (102), 0 otherwise
};

struct __csFileStats {
    uint32_t noOfControl, noOfPartialFileBegin, noOfPartialFileSend, noOfPartialFileEnd, noOfFull, noOfDir, noOfCancel,
        noOfRestores;
};

// A received or queued preamble, in memory. The names are owned (malloc)
// and freed by csFFXPreambleFree.
struct __csFilePreamble {
    uint32_t type = 0;
    __csObjectID fileID{};
    KRcsSessionID sessionID{};
    BOOLEAN bIsOutbound = 0;
    char16_t* srcName = nullptr;
    char16_t* destName = nullptr;
    int64_t noOfBytes = 0;
    uint32_t userUint = 0;
    uint32_t sfType = 0;
    BOOLEAN IsRIP = 0;
    BOOLEAN IsRestore = 0;
    uint32_t ParentID = 0;
    uint64_t LastWrittenTime = 0;  // FILETIME
};

// How an asynchronous sender of an object hears of its end.
typedef void (*csFFXCompletionCallback)(void* context, uint32_t code, __gseaEAInfoStruct* information);

// One queued transmit request.
struct __csFileDescriptor {
    __csFilePreamble preamble;
    std::vector<uint8_t> postamble;  // empty: none; journal send and end carry one
    uint32_t offset = 0;             // journal offset of a send
    int64_t noOfBytes = 0;           // byte count of a send
    uint32_t nFileSizeHigh = 0, nFileSizeLow = 0;
    BOOLEAN cancelPending = 0;
    BOOLEAN inProcess = 0;
    __pismEvent reqCompleteEvent = nullptr;  // a synchronous caller's
    csFFXCompletionCallback xmtCallBack = nullptr;
    void* xmtCallBackContext = nullptr;
    uint64_t LastWrittenTime = 0;
    uint64_t bytesUnreported = 0;  // sent by the transmit thread, not yet told to the task
};

// One journal in transfer, on either side.
struct __csPartialFile {
    __jmJournalID fileID{};
    char16_t srcFile[260] = {};
    char16_t destFile[260] = {};
    uint64_t prevOffset = 0;     // where the next send starts (source) or the next bytes go (target)
    uint64_t prevNoOfBytes = 0;  // bytes sent or received so far
    int hFile = -1;
    uint32_t fileViewSize = 0;   // KiB of the window in flight (source)
    BOOLEAN actionPending = 0;   // a send is using the record
    BOOLEAN markedForDelete = 0;
};

// A task whose transfers are held.
struct __csPauseEntry {
    KRtmTaskIDStruct task;
    uint32_t journalHolds;  // holds types 1 to 3
    uint32_t objectHolds;   // holds types 4, 5, 7, 10 and 11
};

// The file-transfer state of an engine partner.
struct __csFastFile {
    __piscHandle socketOutbound = nullptr;  // to the partner's FFXPort (transmit side)
    __piscHandle socketInbound = nullptr;   // the partner's connection to us (receive side)
    uint32_t receiveThreadID = 0;
    uint32_t transmitThreadID = 0;
    // The bandwidth throttle's output (single words, read without a lock).
    std::atomic<uint32_t> currentNetUtil{0};
    std::atomic<uint32_t> timeDelay{0};
    std::atomic<uint32_t> maxBuffer{0x10000};
    std::atomic<uint32_t> transmitWindow{0};
    csFFXRun xmtRun;  // a run of object blocks read on the transmit thread while it runs
    std::unique_ptr<csFFXGetPipe> xmtPipe;  // from the first object sent in runs while it runs
    std::vector<uint8_t> xmtPending;  // written, not sent yet (transmit thread only)
    std::vector<uint8_t> rcvBuffer;  // 64 KiB while a connection is bound
    std::unique_ptr<csFFXPutPipe> rcvPipe;  // from the first object of several blocks while bound
    std::list<__csFileDescriptor*> fileList;       // the transmit queue
    std::list<__csPartialFile*> srcPartialList;    // journals being sent
    std::list<__csPartialFile*> destPartialList;   // journals being received
    std::vector<__csPauseEntry> pauseTaskList;
    __pismEvent fileTransmitEvent = nullptr;  // auto-reset
    __pismEvent fileReceiveEvent = nullptr;   // manual-reset, signalled
    // The synchronous result slot: 0xFFFFFFFF when empty.
    std::atomic<uint32_t> syncErrorCode{0xFFFFFFFF};
    __gseaEAInfoStruct easInfo{};
    __pismMutex syncSlotMutex = nullptr;  // fills and empties the slot as one step
    __csFileStats fileStats{};
    std::atomic<uint8_t> transmitStarted{0};
};

// The clock and the sleep of the transmit side's pacing (tests put their
// own in place; null puts the system's back).
struct csFFXClock {
    uint32_t (*tick)();           // milliseconds, wrapping
    void (*sleep)(uint32_t ms);
};
void csFFXClockSet(const csFFXClock* clock);

// ---- Transmit entry points -----------------------------------------------------------------
// Each validates the session and queues one request for the partner's
// transmit thread; the synchronous ones wait for it and throw its error.
void csFileTransmit2(KRcsHandle session, const char16_t* objectName, const __csObjectID* fileID, BOOLEAN rip,
                     uint32_t parentID, csFFXCompletionCallback callback, void* context);
void csFilePartialTransmitBegin(KRcsHandle session, const char16_t* sourcePath, const char16_t* destinationPath,
                                const __jmJournalID* journal);
void csFilePartialTransmitSend(KRcsHandle session, const __jmJournalID* journal, const void* postamble,
                               uint32_t postambleLength, uint32_t offset, uint32_t length);
void csFilePartialTransmitEnd(KRcsHandle session, const __jmJournalID* journal, const void* postamble,
                              uint32_t postambleLength);
void csFileCancel(KRcsHandle session, const __jmJournalID* journal);
// flags: 1 journals, 2 objects.
void csFileTaskPause(KRcsHandle session, const KRtmTaskIDStruct* task, uint32_t flags);
void csFileTaskResume(KRcsHandle session, const KRtmTaskIDStruct* task, uint32_t flags);
// With a callback the restore is only queued: the callback hears of its
// end (on the transmit thread, or on the thread that finds the partner
// lost); a failure to queue it throws and the callback is never called.
void csFileRestore(KRcsHandle session, const __csObjectID* fileID, const char16_t* sourceName,
                   const char16_t* destinationName, uint32_t lastWrittenLow, uint32_t lastWrittenHigh,
                   csFFXCompletionCallback callback = nullptr, void* context = nullptr);
BOOLEAN csRestoreComplete(KRcsHandle session, const KRtmTaskIDStruct* task, BOOLEAN success);
void csRIPBegin(KRcsHandle session, const char16_t* objectPath, const __csObjectID* fileID, uint32_t ripNumber);
void csRIPEnd(KRcsHandle session, const __csObjectID* fileID);
void csFullFilesTaskCancel(KRcsHandle session, const KRtmTaskIDStruct* task);
void csFileTaskCancel(KRcsHandle session, const KRtmTaskIDStruct* task);

// A FILETIME from Unix seconds and nanoseconds.
uint64_t csFileTimeFromUnix(int64_t seconds, uint32_t nanoseconds);

// ---- State ---------------------------------------------------------------------------------
void __csFFXCreate(__csServerComm* partner);
void __csFFXDestroy(__csServerComm* partner);

// ---- Wire ----------------------------------------------------------------------------------
// The 36 bytes of a control packet.
std::vector<uint8_t> csFFXControlPacket(const KRcsServerCommID& id, BOOLEAN bIsOutbound);
// The bytes of the preamble of a queued request (not control).
std::vector<uint8_t> csFFXPreambleBuild(const __csFileDescriptor& descriptor);
// A postamble for the file and the session, with no caller part.
std::vector<uint8_t> __csFFXPostambleCreate(const __csObjectID& fileID, const KRcsSessionID& session);
void __csFFXDataHeaderSet(uint32_t kind, uint32_t value, uint8_t out[csFFXDataHeaderSize]);
__csFileDataHeader csFFXDataHeaderGet(const uint8_t in[csFFXDataHeaderSize]);
// Reads exactly `length` bytes (at most 0x10000: 0x90200E05 otherwise), with
// the partner's SCMutex released while it waits when a partner is given.
// `due`: the bytes answer what was just sent, or continue a packet under
// way, and are watched for a moment before the thread sleeps for them.
void __csFFXSocketRead(__csServerComm* partner, __piscHandle socket, void* buffer, uint32_t* length,
                       bool due = false);
// Writes on the partner's outbound connection, SCMutex released while it
// sends.
void __csFFXSocketWrite(__csServerComm* partner, const void* buffer, uint32_t length);
// Writes gather and leave in sends of about 64 KiB; the transmit thread
// sends what gathered (csFFXXmtFlush) before it waits for work, reads
// from its partner or pauses for the throttle.
void csFFXXmtFlush(__csServerComm* partner);
// Writes `head` and then `length` bytes of the open file from `offset`,
// read from the file now, SCMutex released meanwhile.
void __csFFXSocketFileWrite(__csServerComm* partner, const void* head, uint32_t headLength, int file, uint64_t offset,
                            uint32_t length);
// Reads one preamble: header, body, names (allocated; freed by
// csFFXPreambleFree). The file identity of every packet but control names
// a replication task (0x90261B05 otherwise) and arrives with the job role
// flipped to the receiver's half. A name that does not end within the body
// or is longer than 259 characters is a protocol error (0x90200E05).
void __csFFXPreambleRead(__piscHandle socket, __csFilePreamble* out);
void csFFXPreambleFree(__csFilePreamble* preamble);

// ---- Threads -------------------------------------------------------------------------------
// Starts "CS FFX Transmit Thread" for the session's partner (once per
// partner).
void csFFXTransmitThreadStart(KRcsHandle session);
// The listener's connection routine on FFXPort.
void __csFileReceiveThread(void* connection);
// Reads and handles one packet of a bound connection; 0, or the error that
// ends the connection (a communications failure or a protocol error).
uint32_t csFFXPacketReceive(__csServerComm* partner, __piscHandle socket);
// Completes every queued request of a partner whose connection is lost
// with the error that ended it (journals are released to the journal
// manager) and drops every journal record.
void __csFFXReqEventDrain(__csServerComm* partner, uint32_t code);

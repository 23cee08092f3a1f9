// The file-transfer channel between engine partners (FFXPort): the
// partner's file-transfer state, the wire records of the channel, the
// transmit thread that opens the outbound connection, and the receive
// routine that the listener runs for every accepted connection.
//
// Wire (all little-endian): every packet begins with a 16-byte preamble
// header {signature 0x66696C65, type, body length, reserved}; a control
// packet's body is 20 bytes {the partnership's 16-byte id, the sender's
// bIsOutbound byte, 3 zero bytes}.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pisc.h"
#include "base/pi/pism.h"
#include "service/cs/cssession.h"

constexpr uint32_t csFFXSignature = 0x66696C65;     // "file"
constexpr uint32_t csFFXPostambleSignature = 0x646F6E65;  // "done"
constexpr uint32_t csFFXHeaderSize = 16;
constexpr uint32_t csFFXControlBodySize = 20;
constexpr uint32_t csFFXMaxBody = 0x10000;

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

struct __csFileStats {
    uint32_t noOfControl, noOfPartialFileBegin, noOfPartialFileSend, noOfPartialFileEnd, noOfFull, noOfDir, noOfCancel,
        noOfRestores;
};

// A received or queued preamble, in memory.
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
    uint64_t LastWrittenTime = 0;
};

struct __csFileDescriptor;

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
    std::vector<uint8_t> xmtBuffer;  // 64 KiB while the transmit thread runs
    std::vector<uint8_t> rcvBuffer;  // 64 KiB while a connection is bound
    std::deque<__csFileDescriptor*> fileList;  // the transmit queue, under the partner's SCMutex
    __pismEvent fileTransmitEvent = nullptr;   // auto-reset
    __pismEvent fileReceiveEvent = nullptr;    // manual-reset, signalled
    std::atomic<uint32_t> syncErrorCode{0xFFFFFFFF};
    __gseaEAInfoStruct easInfo{};
    __csFileStats fileStats{};
    std::atomic<uint8_t> transmitStarted{0};
};

// ---- State ---------------------------------------------------------------------------------
void __csFFXCreate(__csServerComm* partner);
void __csFFXDestroy(__csServerComm* partner);

// ---- Wire ----------------------------------------------------------------------------------
// The 36 bytes of a control packet.
std::vector<uint8_t> csFFXControlPacket(const KRcsServerCommID& id, BOOLEAN bIsOutbound);
// Reads exactly `length` bytes (at most 0x10000: 0x90200E05 otherwise), with
// the partner's SCMutex released while it waits when a partner is given.
void __csFFXSocketRead(__csServerComm* partner, __piscHandle socket, void* buffer, uint32_t* length);
// Writes on the partner's outbound connection, SCMutex released meanwhile.
void __csFFXSocketWrite(__csServerComm* partner, const void* buffer, uint32_t length);
// Reads one preamble: header, body, names (allocated; freed by
// csFFXPreambleFree). The file identity of every packet but control names
// a replication task (0x90261B05 otherwise) and arrives with the job role
// flipped to the receiver's half.
void __csFFXPreambleRead(__piscHandle socket, __csFilePreamble* out);
void csFFXPreambleFree(__csFilePreamble* preamble);

// ---- Threads -------------------------------------------------------------------------------
// Starts "CS FFX Transmit Thread" for the session's partner (once per
// partner); the thread holds a partner reference until it ends.
void csFFXTransmitThreadStart(KRcsHandle session);
// The listener's connection routine on FFXPort.
void __csFileReceiveThread(void* connection);
// Completes or drops every queued request and journal record of a partner
// whose connection is lost.
void __csFFXReqEventDrain(__csServerComm* partner);

// Handlers of the packet types that carry journals, objects and restores
// (1 to 11 but control), filled by the file-transfer work; a type without
// a handler is a protocol error.
typedef void (*csFFXReceiveHandler)(__csServerComm* partner, __csFilePreamble* preamble);
extern csFFXReceiveHandler csFFXReceiveHandlers[12];

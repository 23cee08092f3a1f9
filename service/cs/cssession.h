// Sessions and partners: one partner record for every party this process
// talks to, one session record for every open session with it, the set of
// valid sessions (the slot list), memory that other modules hang on a
// session, and the teardown of a lost partner.
//
// Lock order, outermost first: the creation mutexes, then csSCMutex or one
// partner's SCMutex (never both), then the slot-list mutex. A partner's
// OutboundRPC mutex is held across an outgoing call and never taken under
// csSCMutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pism.h"
#include "service/cs/csrecords.h"

struct __csServerComm;
struct __csFastFile;
struct __csNotificationDesc;
struct __jmJournalID;
struct sfStoreTableStruct;
struct _ssscftFOTEntryStruct;
struct __csObjectIDStruct;

// Identities of the memory other modules attach to a session.
enum __csCallerMemoryID : uint32_t {
    __csCallerMemoryID_ti = 0,
    __csCallerMemoryID_jc = 1,
    __csCallerMemoryID_im = 2,
    __csCallerMemoryID_ob = 3,
    __csCallerMemoryID_rc = 4,
    __csCallerMemoryID_js = 5,
    __csCallerMemoryID_cs = 6,
};
// "ti" ... "cs", "BogusID" for any other value.
const char16_t* __csCallerMemoryName(uint32_t id);

typedef void (*__csMemDestroyCallback)(void* memory);

struct __csCallerMemory {
    uint32_t callerMemoryID;
    void* callerMemory;
    __csMemDestroyCallback csMemDestroyCallback;
};

constexpr uint32_t csSessionSignature = 0x63736373;  // "scsc"
constexpr uint32_t csSessionFreed = 0x8C9C8787;
constexpr uint32_t csPartnerSignature = 0x73637878;  // "xxcs"

// The session record. Its first five fields are the handle record that
// travels with every call (the base), so a session is its own handle
// record on the wire.
struct KRcsHandleStruct : __csHandleRecord {
    uint32_t signature = 0;
    __csServerComm* serverComm = nullptr;
    std::vector<__csCallerMemory> callerMemoryList;  // attachment order
    uint16_t rpcRetryCount = 0;
    std::atomic<uint8_t> bInCallbacks{0};
    std::atomic<uint32_t> references{0};
    uint32_t percentOfBandwidth = 0;
    uint32_t bandwidthCapacity = 0;
    uint32_t effectiveRate = 0;
};
typedef KRcsHandleStruct* KRcsHandle;

// The partner record.
struct __csServerComm {
    char16_t partnerName[128] = {};
    uint32_t partnerAddrs = 0;  // network byte order
    uint32_t signature = 0;
    __pismMutex SCMutex = nullptr;
    std::vector<KRcsHandleStruct*> csList;  // insertion order
    uint32_t hOutboundBinding = 0;         // a client transport number, 0 = none
    KRcsServerCommID id{};
    std::atomic<uint8_t> bIsDisconnected{1};
    std::atomic<uint8_t> bIsOutbound{0};
    std::atomic<uint8_t> bIsRumbold{0};
    std::atomic<uint8_t> bIsTransmitThreadAlive{0};
    std::atomic<uint8_t> bIsReceiveThreadAlive{0};
    std::atomic<uint8_t> bIsNotThreadAlive{0};
    std::atomic<uint32_t> bMarkedForDeletion{0};
    std::atomic<uint32_t> references{0};
    __pismMutex OutboundRPC = nullptr;
    uint32_t protocolVersions[17] = {};
    KRcsCredentialsStruct credentials{};
    __pismEvent initComplete = nullptr;
    __csFastFile* ffx = nullptr;             // file-transfer state of an engine partner
    __csNotificationDesc* notDesc = nullptr;  // notification channel of a UI partner
    char16_t adminPort[16] = {};  // the partner's notification port, from its handshake reply
    uint32_t transmitThreadID = 0;
    uint32_t receiveThreadID = 0;
    uint32_t notificationThreadID = 0;
};

// The identity of one file of a task on the file-transfer channel (the
// store operations name the record by its tag).
struct __csObjectIDStruct {
    KRtmTaskIDStruct Task;
    uint32_t FileID;
};
typedef __csObjectIDStruct __csObjectID;
static_assert(sizeof(__csObjectID) == 24);

// ---- Session records -------------------------------------------------------------------
KRcsHandle __csHandleCreate(__csServerComm* partner);
void __csHandleSlotAdd(KRcsHandle session);
BOOLEAN __csHandleSlotRemove(KRcsHandle session);
BOOLEAN __csHandleSlotFind(KRcsHandle session);
// The same for an address typed at the console (cpArgGetAddress).
BOOLEAN __csHandleIsLive(const void* address);
void __csValidate(KRcsHandle session);
void __csValidateForRPC(KRcsHandle session);
void __csValidateForReferences(KRcsHandle session);
BOOLEAN csHandleReference(KRcsHandle session, const char16_t* caller);
void csHandleDereference(KRcsHandle session, const char16_t* caller);
BOOLEAN csHandleInvalidate(KRcsHandle session, BOOLEAN noSessionEnd, const char16_t* caller);
BOOLEAN csHandleInvalidateEx(KRcsHandle session, BOOLEAN noSessionEnd, const char16_t* caller);
void csHandleClose(KRcsHandle session, BOOLEAN noSessionEnd);
BOOLEAN csHandleMemorySet(KRcsHandle session, uint32_t id, __csMemDestroyCallback callback, void* memory);
void csHandleMemoryUnset(KRcsHandle session, uint32_t id);
void* csHandleMemoryGet(KRcsHandle session, uint32_t id);
// The local session that answers an incoming handle record: same identity,
// opposite direction. Null when none.
KRcsHandle csSessionToCSHandle(const __csHandleRecord* incoming, uint32_t incomingIsOutbound);
// The same lookup and a reference on the session, as one step with respect
// to the session's destruction. Null when none is valid.
KRcsHandle csSessionToCSHandleReferenced(const __csHandleRecord* incoming, uint32_t incomingIsOutbound,
                                         const char16_t* caller);

// ---- Partner records ------------------------------------------------------------------
__csServerComm* __csServerCommCreate();
void __csServerCommDestroy(__csServerComm* partner, BOOLEAN inList);
void __csSCReference(__csServerComm* partner, const char16_t* caller);
void __csSCDereference(__csServerComm* partner, const char16_t* caller);
BOOLEAN __csSCReferenceForRundown(__csServerComm* partner, const char16_t* caller);
__csServerComm* __csSCGetByName(const char16_t* name, BOOLEAN engine, BOOLEAN outbound);
__csServerComm* __csSCGetByAddr(const char16_t* name, uint32_t address, BOOLEAN engine, BOOLEAN outbound,
                                BOOLEAN* disconnected);
// The same for a partnership of one console: the address and the
// partner-record id both match (several consoles may share an address).
__csServerComm* __csSCGetByAddrID(const char16_t* name, uint32_t address, const KRcsServerCommID* id,
                                  BOOLEAN engine, BOOLEAN outbound, BOOLEAN* disconnected);
__csServerComm* __csSCGetByID(const KRcsServerCommID* id, BOOLEAN otherEndOpened);
void __csSessionDestroyNotification(__csServerComm* partner);
void __csHandleRundown(__csServerComm* partner);
void __csThreadCleanup(__csServerComm* partner);
// Breaks the partner's inbound channel (the file-transfer inbound socket of
// an engine partner, the notification connection of a UI partner), so that
// its receive thread notices the loss and tears the partner down.
void csChannelInboundAbort(__csServerComm* partner);
// Adds a partner to csSCList (the handshake of a new partnership does).
void __csSCListAdd(__csServerComm* partner);
// Appends a session to its partner's list and takes the partner reference
// the session holds.
void __csHandleLink(KRcsHandle session, const char16_t* caller);

// ---- Accessors ---------------------------------------------------------------------------
void csHandleUserNameGet(KRcsHandle session, char16_t* buffer, uint32_t capacity);
uint32_t csHandlePartnerAddrGet(KRcsHandle session);
uint32_t csHandleRemoteAddrGet(KRcsHandle session);
uint32_t csHandleProtocolVersionGet(KRcsHandle session, uint32_t protocol);
// The version of `protocol` that a task's other half speaks: its partner
// session's, this engine's own when both halves run here, 0 without either.
uint32_t csTaskProtocolVersionGet(KRcsHandle partner, bool localHalves, uint32_t protocol);
void csObjectIDMake(void* policySpecification, uint32_t fileNumber, __csObjectID* out);
BOOLEAN csObjectIDEqual(const __csObjectID* a, const __csObjectID* b);
BOOLEAN csObjectIDTaskMatch(const KRtmTaskIDStruct* task, const __csObjectID* object);
void csPolicyMutexWait();
void csPolicyMutexSignal();

// A new random (version 4) identifier from the kernel's generator;
// 0x90200E19 with NTError when none can be had.
void csUuidCreate(_csGUID* out);
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
std::u16string csUuidText(const _csGUID& id);
// The 16 bytes of a GUID in its memory layout, as the channels carry it:
// Data1, Data2, Data3 little-endian, then Data4.
void csGuidPut(uint8_t* out, const _csGUID& id);
_csGUID csGuidGet(const uint8_t* in);

// ---- Hooks into modules of later subsystems ---------------------------------------------
// The task manager and the journal manager fill these when they start
// (tests put fakes in their place). Until then task identities are equal
// when the part their type carries is, a policy specification has no task
// identity, and the file-transfer channel has no task, store or journal to
// tell: a call whose hook is empty is left out, and a lookup whose hook is
// empty finds nothing.
struct csTaskHooks {
    BOOLEAN (*tmTaskIDCompare)(KRtmTaskIDStruct* a, KRtmTaskIDStruct* b) = nullptr;  // TRUE when equal
    const KRtmTaskIDStruct* (*policyTaskID)(void* policySpecification) = nullptr;
    // Reports an error to every task of a partner (a lost connection).
    void (*tmErrorAll)(const char16_t* partnerName, uint32_t code, __gseaEAInfoStruct* information) = nullptr;

    // Tasks as the file-transfer channel sees them.
    void (*tmError)(KRtmTaskIDStruct* task, uint32_t code, __gseaEAInfoStruct* information) = nullptr;
    BOOLEAN (*tmIsCanceled)(KRtmTaskIDStruct* task) = nullptr;
    // The task's policy specification; failures are thrown (0x90261B03 no task).
    void* (*tmPolicySpecGet)(KRtmTaskIDStruct* task) = nullptr;
    void* (*tmPolicySpecGetRegardless)(KRtmTaskIDStruct* task) = nullptr;
    sfStoreTableStruct* (*policyStoreTable)(void* policySpecification) = nullptr;
    const KRpsJobParamsStruct* (*policyJobParams)(void* policySpecification) = nullptr;
    // Calls the specification's TaskCompleteFunc with its own task identity.
    void (*policyTaskComplete)(void* policySpecification) = nullptr;

    // Journals: the source's transmit side, then the target's inbound side
    // (identities as the target sees the task).
    void (*jmJournalSentNotify)(const __jmJournalID* journal, const void* postamble) = nullptr;
    void (*jmJournalBytesSentNotify)(KRtmTaskIDStruct* task, uint32_t bytes) = nullptr;
    void (*jmSyncBytesSentNotify)(KRtmTaskIDStruct* task, uint32_t bytes) = nullptr;
    std::u16string (*jmInboundJournalPathGet)(const __jmJournalID* journal) = nullptr;
    void (*jmJournalInboundBeginRemote)(const char16_t* fileName, const __jmJournalID* journal) = nullptr;
    void (*jmJournalPartialReceiveNotify)(uint32_t bytes, const __jmJournalID* journal) = nullptr;
    void (*jmJournalEndNotify)(const __jmJournalID* journal, uint32_t reserved) = nullptr;
    void (*jmJournalCancelNotify)(const __jmJournalID* journal) = nullptr;

    // Fast Object Transfer, restores and registry restores.
    void (*ssscftPolicyServicedSet)(void* policySpecification, BOOLEAN serviced) = nullptr;
    void (*ssscftXfrCompletePlay)(_ssscftFOTEntryStruct* entry) = nullptr;
    BOOLEAN (*ssscftFOTObjectScan)(const void* buffer, uint32_t length) = nullptr;
    void (*ssntftRIPBegin)(__csObjectIDStruct* file, const char16_t* objectPath) = nullptr;
    void (*ssntftXfrCompleteNotify)(__csObjectIDStruct* file) = nullptr;
    void (*rgLoadKeys)(void* policySpecification) = nullptr;
    void (*rmroTransferBytesAdd)(__csObjectIDStruct* file, uint32_t bytes) = nullptr;
};
extern csTaskHooks csHooks;

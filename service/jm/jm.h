// The journal manager: outbound journals on a task's source half, which
// the monitor streams to the target while they grow; inbound journals on
// the target half, received, mapped and queued for the process threads;
// the pause of a source's transmission at its target's request; and the
// journal manager's part of every replication task's specification.
//
// Records and the module record are in jmrec.h, the file format in
// jmfile.h. Traces go to the screen "Journal Management".
#pragma once

#include <cstdint>
#include <string>

#include "base/gs/gsea.h"
#include "base/gs/gsl.h"
#include "base/krtypes.h"
#include "base/pi/pidt.h"
#include "base/pi/pism.h"
#include "service/jm/jmfile.h"
#include "service/tm/tmid.h"

struct __tmpmPolicySpecStruct;
struct __jmJournalHandleStruct;
typedef __jmJournalHandleStruct* __jmJournalHandle;
struct _jmInboundJournalStruct;
typedef _jmInboundJournalStruct* _jmInboundJournal;
struct KRcsHandleStruct;
typedef KRcsHandleStruct* KRcsHandle;

// Error and status codes of the journal manager.
enum : uint32_t {
    jmErrorOpen = 0x90281D01,
    jmErrorMapping = 0x90281D02,
    jmErrorView = 0x90281D03,
    jmErrorVersionQuery = 0x90281D04,
    jmErrorListEmpty = 0x90281D05,
    jmErrorNotInList = 0x90281D07,
    jmErrorUnmap = 0x90281D09,
    jmErrorMappingClose = 0x90281D0A,
    jmErrorNothingToDo = 0x90281D0D,
    jmErrorDiskFull = 0x90281D0E,
    jmStatusRate = 0x98281D0F,
    jmErrorDiskQuery = 0x90281D10,
    jmErrorNoDrive = 0x90281D11,
    jmErrorDiskTooSmall = 0x90281D12,
    jmStatusDiskResumed = 0x90281D16,
    jmErrorFolder = 0x90281D17,
    jmStatusBelowLowWater = 0x90281D18,
    jmErrorWrite = 0x90281D1A,
    jmStatusSourcePaused = 0x90281D21,
    jmStatusXmitResumed = 0x90281D22,
    jmStatusPaused = 0x90281D23,
    jmStatusResumed = 0x90281D24,
    jmStatusDiskPaused = 0x90281D25,
    jmReasonGroupedRestore = 0x90281D28,
    jmReasonScriptJob = 0x90281D29,
    jmJobStateSourcePaused = 0x90281D2A,
    jmJobStateRunning = 0x90281D2B,
};

// Outbound journal kinds.
enum jmJournalType : uint32_t { __jmFreeJournal = 0, jmDynamicJournal = 1, jmSyncJournal = 2 };

// Store pause types: a task's is its store tag's (1 NT, 2 Holdfast).
enum __jmPauseType : uint32_t { __jmPauseTypeNTStore = 1, __jmPauseTypeHoldfastStore = 2 };

// The owner's journal change callback: the journal has grown past its size
// limit; the owner moves to a new journal and releases this one.
typedef void (*jmJournalChangeFunc)(__tmpmPolicySpecStruct* spec, __jmJournalHandle handle);

// The source half's part of the task memory. Flags and counts that several
// threads change are touched only through atomic operations.
struct _jmOutboundMemory {
    __gslListHandle SyncJournalList;     // handle pointers, oldest first
    __gslListHandle DynamicJournalList;  // handle pointers, oldest first
    BOOLEAN BeingProcessed;              // the monitor works on the task
    BOOLEAN ProcessingError;             // the monitor no longer serves the task
    BOOLEAN XmitPaused;                  // held at the target's request
    uint32_t OutstandingJournals;        // got and not yet sent
    __pismMutex NextSyncJournalNumberMutex;
    uint32_t NextSyncJournalNumber;  // from 0x80000000
    __pismMutex NextDynamicJournalNumberMutex;
    uint32_t NextDynamicJournalNumber;  // from 1
    pidtTime TimeSlotStart;
    uint32_t TimeSlotLength;  // seconds
    __pismMutex BytesSentMutex;
    uint64_t BytesSent;
    uint64_t LastReportedRate;  // all bits set at the start
};

// The target half's part: the inbound journal records of each kind in
// arrival order, and the flags of receipt, play and pauses.
struct _jmInboundMemory {
    __gslListHandle SyncJournalList;  // _jmInboundJournal pointers
    __pismMutex SyncJournalListMutex;
    __gslListHandle DynamicJournalList;
    __pismMutex DynamicJournalListMutex;
    BOOLEAN BeingServiced;               // a process thread works on the task
    BOOLEAN ServiceAgain;                // queued again while being serviced
    BOOLEAN PlayError;
    BOOLEAN InboundNotifyBeingServiced;  // a receive notice works on the task
    BOOLEAN LastDynamicJournalPlayed;
    BOOLEAN LastSyncJournalPlayed;
    BOOLEAN CompleteReported;
    BOOLEAN DiskSpacePauseReported;
    BOOLEAN ScriptJobPauseReported;
    BOOLEAN GroupedRestorePauseReported;
    uint32_t MappedInboundDynamicJournals;
    BOOLEAN ObjectsReserved;
    void* PrescanJournal;   // element of DynamicJournalList
    void* ScanAheadJournal;  // element of DynamicJournalList
    uint32_t ScanAheadOffset;
    __pismMutex SafePauseMutex;
    int32_t PauseCount;
    __pismMutex GroupedRestoreMutex;
    BOOLEAN GroupedRestorePaused;
    pidtTime LastPlayTime;
    // Prescanned, prescan refused, dynamic played, sync played, dynamic
    // failed, sync failed, safe points, accelerated ranges, accelerated
    // chains, entries scanned ahead, journals scanned ahead, resets.
    uint32_t Statistics[12];
};

// The journal manager's part of a replication task's specification: the
// outbound form on a source half, the inbound form on a target half.
struct _jmPolicySpecMemory {
    BOOLEAN Initialized;
    BOOLEAN SourceMachine;
    _jmOutboundMemory Out;
    _jmInboundMemory In;
    BOOLEAN DebugMonitorActive;
    BOOLEAN DebugMonitorShuttingDown;
};

// --- Module and task memory ----------------------------------------------------
// Row "jm" (between "tmpm" and "cm").
void jmInitialize();
void jmDeinitialize();
void _jmPolicyMemInitialize(_jmPolicySpecMemory* memory, BOOLEAN sourceMachine);
void _jmPolicyMemDeinitialize(_jmPolicySpecMemory* memory, BOOLEAN sourceMachine);
void jmStop(__tmpmPolicySpecStruct* spec);
void jmCancel(__tmpmPolicySpecStruct* spec);
void jmDestLogReady(__tmpmPolicySpecStruct* spec);
BOOLEAN jmPauseActive(uint32_t pauseType);
// Whether journal play for a new job into that store type is held.
BOOLEAN jmJournalPauseActive(uint32_t storeTag, const char16_t* sourceName);
BOOLEAN jmJournalIDCompare(const __jmJournalID* a, const __jmJournalID* b);
BOOLEAN jmTaskIDMatches(KRtmTaskID task, const __jmJournalID* journal);

// --- Outbound journals (source) ------------------------------------------------------
__jmJournalHandle jmJournalFileGet(__tmpmPolicySpecStruct* spec, uint32_t journalType, jmJournalChangeFunc callback);
void jmJournalFileRelease(__jmJournalHandle handle, BOOLEAN lastJournal);
void jmJournalEntryWrite(__jmJournalHandle handle, uint32_t type, uint32_t length1, uint32_t length2,
                         const void* data1, const void* data2);
void __jmJournalEntryMappedWrite(__jmJournalHandle handle, uint32_t type, uint32_t length1, uint32_t length2,
                                 const void* data1, const void* data2);
// The transfer layer sent the journal's end or cancel, or drained it.
void jmJournalSentNotify(const __jmJournalID* journal, const void* postamble);
void jmJournalBytesSentNotify(KRtmTaskID task, uint32_t bytes);
void jmSyncBytesSentNotify(KRtmTaskID task, uint32_t bytes);
void jmMonitorWake();
uint32_t jmOutboundJournalCountGet(__tmpmPolicySpecStruct* spec);

// --- Inbound journals (target); identities as the target sees the task ---------------
void jmJournalInboundBeginRemote(const char16_t* fileName, const __jmJournalID* journal);
void jmJournalInboundBegin(const char16_t* fileName, const __jmJournalID* journal, __jmJournalHandle outbound);
void jmJournalPartialReceiveNotify(uint32_t bytes, const __jmJournalID* journal);
void jmJournalEndNotify(const __jmJournalID* journal, uint32_t reserved);
void jmJournalCancelNotify(const __jmJournalID* journal);
void jmInboundPlayMe(__tmpmPolicySpecStruct* spec);
// The inbound file of a journal: the journal root, "Inbound\" and the 48
// digits of the identity as its source sees it. The file-transfer
// receiver creates this file; the name a source sends is not used.
std::u16string jmInboundJournalPathGet(const __jmJournalID* journal);

// --- Transmit pause (source side of the target's requests) ---------------------------
// TRUE when the task (the local half) was already paused.
BOOLEAN jmJournalLocalPause(KRtmTaskID task);
void _jmJournalXmitPause_s(KRcsHandle session, const KRtmTaskIDStruct* task);
void _jmJournalXmitResume_s(KRcsHandle session, const KRtmTaskIDStruct* task);
void _jmJournalXmitPauseReason_s(KRcsHandle session, const KRtmTaskIDStruct* task, uint32_t code,
                                 const __gseaEAInfoStruct* errorInfo);
void _jmJobStateUpdate_s(KRcsHandle session, uint32_t code, const KRtmTaskIDStruct* task);
void _jmJournalXmitResume1_s(KRcsHandle session, const KRtmTaskIDStruct* task, uint8_t stillPaused);
void _jmRemoteUptimeGet_s(KRcsHandle session, uint64_t* clock);

// --- Pauses of the target ------------------------------------------------------------
void jmDiskSpacePause();
void jmDiskSpaceResume();
void jmScriptJobPause(__gseaInfo* errorInfo);
void jmScriptJobResume();

// --- The file-transfer layer --------------------------------------------------------
// The transmit side's entry points that the journal manager calls. The
// file-transfer module fills the table at its start-up; until then a task
// that needs another server cannot get a journal, and self-replication
// runs on its own.
struct jmFileTransferHooks {
    void (*csFilePartialTransmitBegin)(KRcsHandle session, const char16_t* sourcePath,
                                       const char16_t* destinationPath, const __jmJournalID* journal);
    void (*csFilePartialTransmitSend)(KRcsHandle session, const __jmJournalID* journal, const void* postamble,
                                      uint32_t postambleLength, uint32_t offset, uint32_t length);
    void (*csFilePartialTransmitEnd)(KRcsHandle session, const __jmJournalID* journal, const void* postamble,
                                     uint32_t postambleLength);
    void (*csFileCancel)(KRcsHandle session, const __jmJournalID* journal);
    // flags: 1 journals, 2 objects
    void (*csFileTaskPause)(KRcsHandle session, const KRtmTaskIDStruct* task, uint32_t flags);
    void (*csFileTaskResume)(KRcsHandle session, const KRtmTaskIDStruct* task, uint32_t flags);
};
// Null empties the table.
void jmFileTransferHooksSet(const jmFileTransferHooks* hooks);

// The journal manager: outbound journals on a task's source half, which
// the monitor streams to the target while they grow; inbound journals on
// the target half, received, mapped and queued for the process threads;
// the pause of a source's transmission at its target's request; and the
// journal manager's part of every replication task's specification.
//
// Records and the module record are in jmrec.h, the file format in
// jmfile.h. Traces go to the screen "Journal Management".
#pragma once

#include <span>
#include <cstdint>
#include <string>

#include "base/gs/gsea.h"
#include "base/gs/gsfr.h"
#include "base/gs/gsl.h"
#include "base/krtypes.h"
#include "base/pi/pidt.h"
#include "base/pi/pism.h"
#include "service/gs/gsh.h"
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
    jmErrorJournalNotInList = 0x90281D1C,
    jmErrorNoOpenSummary = 0x90281D1D,
    jmErrorPrescanKind = 0x90281D1E,
    jmErrorCallbackPending = 0x90281D1F,
    jmStatusSourcePaused = 0x90281D21,
    jmStatusXmitResumed = 0x90281D22,
    jmStatusPaused = 0x90281D23,
    jmStatusResumed = 0x90281D24,
    jmStatusDiskPaused = 0x90281D25,
    jmReasonGroupedRestore = 0x90281D28,
    jmReasonScriptJob = 0x90281D29,
    jmJobStateSourcePaused = 0x90281D2A,
    jmJobStateRunning = 0x90281D2B,
    jmErrorNoTimeStamp = 0x90281D2C,
};

// What the store's classification of a data entry says to the prescan.
enum jmPrescanKind : uint32_t {
    jmPrescanOther = 0,
    jmPrescanOpen = 1,
    jmPrescanClose = 2,
    jmPrescanSoftClose = 3,
    jmPrescanFileOp = 4,
    jmPrescanRenameClose = 5,
    jmPrescanOpenAndClose = 6,
    jmPrescanTranMarker = 7,
    jmPrescanSyncDone = 8,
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

// An entry of an inbound journal, and its time on this server's 64-bit
// millisecond clock.
struct _jmEntryAddress {
    _jmInboundJournalStruct* Journal;  // null: no entry
    uint32_t Offset;
};
struct _jmEntryAddressAndTime {
    _jmEntryAddress Address;
    uint64_t EntryTime;
};

// The prescan's summary of one object with unplayed entries, found
// through the task's summary index by its FileID (the 32-bit handle of
// the object's open-file-table entry).
struct _jmSummaryEntry {
    uint32_t FileID;
    BOOLEAN IsOpen;
    _jmEntryAddressAndTime OpenEntry;  // the oldest unplayed entry
    _jmEntryAddressAndTime LastEntry;  // the newest prescanned entry
    _jmEntryAddressAndTime BestEntry;  // followed by the longest quiet time
    uint64_t BestEntryQTime;
};

// Called once the task is paused at a transaction-safe point.
typedef void (*jmSafePauseCallback)(KRtmTaskID task, BOOLEAN paused);

// The task's play statistics, by index.
enum : uint32_t {
    jmStatPrescanned = 0,
    jmStatPrescanRefused,
    jmStatDynamicPlayed,
    jmStatSyncPlayed,
    jmStatDynamicFailed,
    jmStatSyncFailed,
    jmStatSafePoints,
    jmStatAcceleratedRanges,
    jmStatAcceleratedChains,
    jmStatScanAheadEntries,
    jmStatScanAheadJournals,
    jmStatScanAheadResets,
};

// The target half's part: the inbound journal records of each kind in
// arrival order, the prescan's summaries and play range, and the flags of
// receipt, play and pauses.
struct _jmInboundMemory {
    __gslListHandle SyncJournalList;  // _jmInboundJournal pointers
    __pismMutex SyncJournalListMutex;
    __gslListHandle DynamicJournalList;
    __pismMutex DynamicJournalListMutex;
    BOOLEAN BeingServiced;               // a process thread works on the task
    BOOLEAN ServiceAgain;                // queued again while being serviced
    BOOLEAN PlayError;
    BOOLEAN InboundNotifyBeingServiced;  // a receive notice works on the task
    // Its memory is being released: the task is queued for play no more.
    BOOLEAN Retiring;
    BOOLEAN LastDynamicJournalPlayed;
    BOOLEAN LastSyncJournalPlayed;
    BOOLEAN CompleteReported;
    BOOLEAN DiskSpacePauseReported;
    BOOLEAN ScriptJobPauseReported;
    BOOLEAN GroupedRestorePauseReported;
    uint32_t MappedInboundDynamicJournals;
    __gsfrHandle SummaryPool;   // _jmSummaryEntry records
    __gshHandle SummaryIndex;   // FileID -> _jmSummaryEntry*
    BOOLEAN LastDynamicEntryPrescanned;
    uint32_t OpenCount;         // objects open at the prescan's point (grouped)
    BOOLEAN ReadyToPlay;
    _jmEntryAddressAndTime OldestUnplayedEntry;
    _jmEntryAddressAndTime NewestUnplayedEntry;
    _jmEntryAddress PlayFrom;
    _jmEntryAddress PlayTo;  // played inclusively
    __pismMutex SafePauseMutex;
    int32_t PauseCount;
    BOOLEAN ObjectsReserved;
    void* PrescanJournal;    // element of DynamicJournalList
    void* ScanAheadJournal;  // element of DynamicJournalList
    uint32_t ScanAheadOffset;
    _jmSummaryEntry* SafeFileSummaryEntry;
    _jmSummaryEntry* ObjectCursor;
    _jmSummaryEntry* NextOldestSummaryEntry;
    _jmEntryAddressAndTime NextOldestEntry;
    jmSafePauseCallback SafePauseCallback;
    KRtmTaskIDStruct SafePauseTaskID;
    pidtTime LastPlayTime;
    BOOLEAN DeltaKnown;
    int64_t Delta;  // local clock minus the source's, ms
    __pismMutex GroupedRestoreMutex;
    BOOLEAN GroupedRestorePaused;
    BOOLEAN AcceleratedPlay;
    BOOLEAN XActionSafeReported;
    BOOLEAN SafeFileReleasable;
    uint32_t Statistics[12];  // jmStat...
    // The summaries are claimed by a display (jm\StatsDisplay).
    BOOLEAN SummaryListBusy;
    BOOLEAN SyncDonePrescanned;  // the synchronization-complete entry is prescanned
    // The per-task index of the next dynamic journal: a chain link names a
    // journal by it (an index, never an address, fits its 32 bits).
    uint32_t NextJournalIndex;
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
// A refusal (the journal disk above its high-water mark: jmErrorDiskFull
// with the server and drive attached; a file that cannot be made) is thrown
// to the caller's frame; a caller without one gets nullptr once the error
// has been reported.
__jmJournalHandle jmJournalFileGet(__tmpmPolicySpecStruct* spec, uint32_t journalType, jmJournalChangeFunc callback);
void jmJournalFileRelease(__jmJournalHandle handle, BOOLEAN lastJournal);
void jmJournalEntryWrite(__jmJournalHandle handle, uint32_t type, uint32_t length1, uint32_t length2,
                         const void* data1, const void* data2);
void __jmJournalEntryMappedWrite(__jmJournalHandle handle, uint32_t type, uint32_t length1, uint32_t length2,
                                 const void* data1, const void* data2);
// Entries of one type that follow each other in a sync journal, written as
// jmJournalEntryWrite writes each but in one write, the write position
// moved past them once: each is `Length` bytes of `Data` behind its header.
struct jmEntryPiece {
    uint32_t Length;
    const void* Data;
};
void jmJournalEntriesWrite(__jmJournalHandle handle, uint32_t type, std::span<const jmEntryPiece> entries);
// An entry that makes the one of its kind before it meaningless: when that
// one is the last entry written and is not handed over yet, its bytes are
// overwritten with this one's (the same length) instead of adding a second
// entry; otherwise it is written as jmJournalEntryWrite writes it.
void jmJournalSupersedingEntryWrite(__jmJournalHandle handle, uint32_t type, uint32_t length, const void* data);
// The transfer layer sent the journal's end or cancel, or drained it.
void jmJournalSentNotify(const __jmJournalID* journal, const void* postamble);
void jmJournalBytesSentNotify(KRtmTaskID task, uint32_t bytes);
void jmSyncBytesSentNotify(KRtmTaskID task, uint32_t bytes);
void jmMonitorWake();
// The entry just written is one the partner waits for (a transferred
// object's group is complete): the monitor hands it over now rather than
// at its next pass, unless it was woken for an earlier one that it has not
// handed over yet (those written meanwhile go with it).
void jmJournalHandOverSoon(__jmJournalHandle handle);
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
// The Holdfast store's disk cache above and below its high-water mark.
void jmHoldfastPause2();
void jmHoldfastResume2();
// TRUE only when the same callback was already pending; another pending
// callback throws 0x90281D1F.
BOOLEAN jmTransactionallySafeGroupedPause(KRtmTaskID task, jmSafePauseCallback callback);
// Returns once the task is paused at a transaction-safe point: TRUE, or
// FALSE when its play failed.
BOOLEAN jmTransactionallySafeDynamicPause(KRtmTaskID task);
void jmTransactionallySafeResume(KRtmTaskID task);
// A restore reads from the Holdfast store: grouped play of the platform
// pair's Holdfast store tasks is held until the last resume.
void jmPlayToHxStorePause(uint32_t platformPairID);
void jmPlayToHxStoreResume(uint32_t platformPairID);
// The disk cache's space changed: every Holdfast store task scans ahead
// from the start again.
void jmScanAheadReset();

// --- Play (target) --------------------------------------------------------------------
// Seconds since 1970 of an entry time of the journal's source clock.
pidtTime jmEntryTimeToDateTime(uint64_t entryTime, _jmInboundJournalStruct* journal);
// The objects of the prepared play range, for the store's reservations:
// FALSE when there is none (more). With deleteClosed the summary of the
// previous object, which must be closed, is freed.
BOOLEAN jmJournalObjectFindFirst(__tmpmPolicySpecStruct* spec, uint32_t* object);
BOOLEAN jmJournalObjectFindNext(__tmpmPolicySpecStruct* spec, uint32_t* object, BOOLEAN deleteClosed);

// --- The file-transfer layer --------------------------------------------------------
// The transmit side's entry points that the journal manager calls.
// jmInitialize fills the table with the file-transfer channel's (and the
// channel's hooks with the inbound notices); without it a task that needs
// another server cannot get a journal, and self-replication runs on its
// own.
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
// The table as set (empty fields: not there).
const jmFileTransferHooks& jmFileTransferHooksGet();

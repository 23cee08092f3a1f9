// The journal manager's records: one outbound journal handle, one inbound
// journal, and the module record with the "Journal Management" settings.
//
// On Linux an outbound journal file is mapped directly (no mapping
// object): each view is an mmap of the file, MAP_SHARED, and the file is
// first extended with fallocate to the length that the view needs, so that
// a full disk is an error (0x90281D0E) rather than a fault on first touch.
// An inbound journal's view is two windows of the file read with pread;
// the file stays as it arrived.
#pragma once

#include <cstdint>

#include "base/gs/gsl.h"
#include "base/krtypes.h"
#include "base/pi/pici.h"
#include "base/pi/pidt.h"
#include "base/pi/pism.h"
#include "service/jm/jm.h"
#include "service/jm/jmfile.h"

struct jmChainLinks;

// One outbound journal file (Outbound\Journal<hex>).
struct __jmJournalHandleStruct {
    char16_t FileName[260];  // canonical path
    __pismMutex FileMutex;   // write position, views and flags
    int32_t FileHandle;      // -1 while closed
    uint8_t* HeaderView;     // 4096 bytes at offset 0
    uint8_t* Header;         // HeaderView + 16: the jmJournalHeader bytes
    uint8_t* ReadView;       // the monitor's read window, or null
    uint32_t ReadViewMappedOffset;
    uint32_t JournalType;    // jmJournalType
    uint32_t JournalNumber;  // local number: the name and the header's MagicNumber
    uint32_t CurrentLength;  // the file's mapped length
    uint32_t LastSentOffset;  // 0xFFFFFFFF while free
    __jmJournalID DestJournalID;
    BOOLEAN CloseFastFileXfer;  // released: ended once everything is handed over
    BOOLEAN bDestroy;           // deleted instead of kept when freed
    BOOLEAN bFFXEndSent;
    BOOLEAN Canceled;
    BOOLEAN ErrorDuringResize;  // every later write, release and send is skipped
    uint32_t UsageCount;        // the owner, plus the inbound side in self-replication
    jmJournalChangeFunc CleanupFunc;
    BOOLEAN HandOverWoken;  // the monitor was woken for an entry it has not handed over yet
    // Where the last entry written by jmJournalSupersedingEntryWrite begins
    // and where it ends (0 and 0: none); another write after it moves the
    // write position past its end.
    uint32_t SupersedableAt, SupersedableEnd;
};

// One inbound journal of a target task.
struct _jmInboundJournalStruct {
    __jmJournalID JournalID;  // as the target sees the task
    int32_t FileHandle;       // -1 while closed
    uint8_t* FileView;        // the view: windows of the file's bytes, read as needed, or null
    __pismMutex FileViewMutex;
    uint32_t ViewSize;        // ahead of FileSize, grown in steps as bytes arrive
    uint32_t OffsetPlayed;
    uint32_t OffsetPreScanned;
    uint32_t FileSize;  // bytes received; only these are read
    char16_t FileName[260];
    pidtTime DateTime;
    uint64_t TimeStamp;
    BOOLEAN CloseReceived;
    BOOLEAN BeingServiced;
    BOOLEAN ErrorWhilePlaying;
    BOOLEAN LastJournal;
    uint32_t NumberOfJournalEntries;
    uint32_t NumberOfPlayedJournalEntries;
    pidtTime TimeLastAccessed;
    BOOLEAN UnmapAllowed;
    void* ListRecord;                  // its element of DynamicJournalList
    __jmJournalHandle OutboundHandle;  // the same file's outbound handle in self-replication
    uint32_t Index;  // a dynamic journal's index in its task (from 1), named by chain links
    jmChainLinks* Links;  // the prescan's chain links of its entries (UGFC), or null
    uint32_t WindowOffset[2];  // the file's bytes that the view's windows hold
    uint32_t WindowLength[2];
    uint8_t WindowLast;  // the window read from last
};

// One platform pair whose grouped play into the Holdfast store is paused.
struct __jmPausedHXGroupedDestJob {
    uint32_t PlatformPairID;
    uint32_t PausesOutstanding;
};

// The module record. Fields that several threads change are touched only
// through atomic operations.
struct _jmGlobalsStruct {
    __piciScreenHandle JournalScreen;
    BOOLEAN Initialized;
    BOOLEAN ShuttingDown;
    int32_t ScriptJobPauseRequested;
    int32_t AboveHighWaterMark;
    uint32_t JournalTestThreadDelay;  // ms, the poll of every wait
    uint64_t DiskHighWaterBytes;
    uint64_t DiskLowWaterBytes;
    BOOLEAN DestroyJournals;
    uint32_t MaxInitialFreeSpace;
    BOOLEAN ErrorInjectArray[5];  // jmInject...
    __gslListHandle InboundPolicyList;  // specifications waiting for play
    __pismMutex InboundPolicyListMutex;
    __gslListHandle HXStorePauseList;
    __pismMutex HXStorePauseListMutex;
    uint32_t InboundPolicyRetryDelay;
    uint32_t MaxInJournalBufferSize;
    uint32_t JournalProcessThreadsActive;
    uint64_t AcceleratedPlayJournalAgeInMs;
    uint64_t MinimumWriteInactivityTimeInMs;
    uint64_t MinimumLastJournalInactivityTimeInMs;
    uint32_t SummaryListInitRecordCount;
    uint32_t SummaryListIncrementRecordCount;
    int32_t MaxMappedInboundJournals;
    uint16_t SummaryListKeysPerBucket;
    BOOLEAN HXStorePlayEnabled;
    BOOLEAN ScanAheadEnabled;
    uint32_t ScanAheadOneShotMaxJournals;
    uint32_t ScanAheadMultipleMaxJournals;
    __pismMutex ScriptJobPauseMutex;
    __pismMutex JournalListMutex;
    __gslListHandle JournalList;  // every outbound handle, free or in use
    __gslListHandle OutboundPolicyList;  // the source halves' task memories
    __pismMutex OutboundPolicyListMutex;
    __pismMutex NextJournalNumberMutex;
    uint32_t NextJournalNumber;
    char16_t JournalPath[260];  // the journal root with its trailing backslash
    char16_t JournalBaseFileName[260];
    char16_t JournalDiskPath[260];  // "C:\"
    uint32_t BuildNumber;
    __pismEvent MonitorThreadEvent;
    uint32_t MonitorThreadSleepTime;
    uint32_t JournalMonitorThreadsActive;
    uint32_t WatchGeneration;  // moved on when the journal watch must look again
    uint32_t JournalWatchThreadsActive;
    uint32_t OutboundMemoryMappedWindowSize;
    uint32_t ReadViewMappedSectionSize;
    uint32_t MaxOutJournalFileSize;
    uint32_t MaxOutJrnlsInOneCall;
    uint32_t MaxFreeJournals;
    uint32_t nFreeJournals;
    uint32_t BytesPreProcessQuota;
    uint32_t CheckInboundJournalsIntervalInMs;
    uint32_t TimeSinceInboundJournalCheckInMs;
    __pismMutex InboundOutboundSharedMutex;
    uint32_t* pPrfJnlCount;         // 1201
    uint32_t* pPrfJnlOpenCount;     // 1202
    uint32_t* pPrfJnlViewSize;      // 1203
    uint32_t* pPrfJnlFreeCount;     // 1204
    uint32_t* pPrfJnlOutstanding;   // 1205
    uint32_t* pPrfJnlScanAhead;     // 1206
    uint32_t* pPrfJnlOutDynCount;   // 1207
    uint32_t* pPrfJnlDynSafePlays;  // 1208
    uint32_t* pPrfJnlDynAccelPlays;  // 1209
    uint32_t* pPrfJnlOutSynCount;   // 1210
    uint32_t* pPrfJnlPrescanned;    // 1211
    uint32_t DebugJournalEntryNumber;
    BOOLEAN UseStorePlay;
    BOOLEAN UseStorePrePlay;
    BOOLEAN DenyReservation;
    uint32_t StorePlayDelay;
    BOOLEAN SyncPlayStatus;
    BOOLEAN DynPlayStatus;
    uint32_t WatermarkOverride;
    BOOLEAN InsertTransactionMarker;
};
extern _jmGlobalsStruct _jmGlobals;

// Error injection of the diagnostic commands and tests: the next resize
// of an outbound journal fails.
enum : uint32_t { jmInjectResize = 0 };

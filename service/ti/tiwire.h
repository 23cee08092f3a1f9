// What the administration procedures and a console share beyond the
// management program's records: the interface check value of the server
// description, the notification events a console receives in batches,
// and the entries of a store scan. Every number on these wires is
// little-endian; texts are UTF-16 with a terminator. Offsets are from the
// start of the record.
#pragma once

#include <cstdint>

// KRtiGlobalInfo.lRpcChecksum: the management program (300488) and its
// version (2) of this build. A console refuses a server whose value is
// not its own.
inline constexpr uint32_t tiRpcChecksum = (300488u << 8) | 2u;
inline constexpr char16_t tiVersionText[] = u"V2.2.1 Build 1545-0";

// ---- Notification events ---------------------------------------------------------------
// Every event record starts with KRtiEventHeader: nBytes (the record's
// length, header included; the next record starts there), then type. A
// receiver skips a type it does not know by its nBytes.
inline constexpr uint32_t tiEventHeaderSize = 8;

enum KRtiEventType : uint32_t {
    KRtiEventPPState = 1,                // 20: idPP, State, IPAddr
    KRtiEventJobNew = 2,                 // rounded: JobID, State, jobParams, TimeStarted, three names
    KRtiEventJobState = 3,               // 32: JobID, State
    KRtiEventJobGone = 4,                // 32: JobID, State
    KRtiEventMainStatus = 5,             // 24 + status records of the main status
    KRtiEventAlert = 6,                  // never sent
    KRtiEventRunningStatus = 7,          // 24 + all running status records
    KRtiEventPPNew = 8,                  // 316: the platform pair
    KRtiEventPPGone = 9,                 // 12: idPP
    KRtiEventReportReady = 10,           // 9: bSuccess
    KRtiEventHistoricScanProgress = 11,  // 12: nItemsScanned
    KRtiEventInstanceReport = 12,        // 12 + 4n: nInstances, n times
    KRtiEventDRScanProgress = 13,        // 16: nSlotsScanned, nSlotsTotal
    KRtiEventDRTapeProgress = 14,        // 16: TapeId (16 bits), Stage at 12
    KRtiEventDRRestoreComplete = 15,     // 9: bSuccess
    KRtiEventLibraryStatusUpdate = 16,   // 16: idLibrary, Status
    KRtiEventDRStateChange = 17,         // 12: State
    KRtiEventCatalogAdd = 18,            // 264: Server (128 characters)
    KRtiEventCatalogDelete = 19,         // 264: Server
    KRtiEventLibMainStatus = 20,         // 16: Status
    KRtiEventTapeDetails = 21,           // rounded: Status, nItems, the tape detail items
};

// Event 2: the job name stands at 8 + 840, each following name on the
// next multiple of 8 counted from offset 8.
inline constexpr uint32_t tiJobNewTimeStarted = 844;
inline constexpr uint32_t tiJobNewNames = 840;  // from offset 8
inline constexpr uint32_t tiJobNewParams = 28;
inline constexpr uint32_t tiJobParamsSize = 816;
// Event 8: the platform pair as it is stored (308 bytes).
inline constexpr uint32_t tiPPRecordSize = 308;
// Events 5 and 7: the job identity at 8, the status records at 24.
inline constexpr uint32_t tiStatusEventHead = 24;
inline constexpr uint32_t tiMainStatusEventSize = 2104;
inline constexpr uint32_t tiRunningStatusEventSize = 32768;
// Event 12 holds at most this many instance times; -1 ends a scan.
inline constexpr uint32_t tiInstanceTimesMax = 50;
// Event 21: Status at 8, nItems at 12, the items from 16. An item is 32
// bytes, or runs to the end of its texts (rounded to 8) with a running
// status at 32 (RunningStatusOffset 32): ProcessedObjectOffset (64) at
// 32, KBProcessedForObject at 36, Action at 40, Type at 44; a file
// then has Grouped (one byte) at 48, PolicyNameOffset at 52,
// SubObjectsProcessed at 56 and TotalSubObjectsProcessed at 60, a stream
// KBProcessedForTape at 48 and TotalKBToBeProcessedForTape at 52; the
// object name at 64, a file's policy name on the next multiple of 8.
inline constexpr uint32_t tiTapeDetailsHead = 16;
inline constexpr uint32_t tiTapeItemHead = 32;
inline constexpr uint32_t tiTapeItemRunning = 64;

// A batch on the notification channel holds whole events and is never
// longer than a console reads at once (csNotifyBatchMax).
inline constexpr uint32_t tiBatchMax = 65536;

// ---- Store scans -------------------------------------------------------------------------
// KRtiStoreEntry: nBytes (32 + 2 x NameLength, rounded to 8), Flags at 4,
// FileSize at 8 (64 bits), LastWriteTime at 16 (FILETIME), the store path
// Type at 24, NameLength (16 bits, with the terminator) at 28,
// MaximumLength at 30, the name at 32.
inline constexpr uint32_t tiStoreEntryHead = 32;
// A store scan reads another entry only while this much of the caller's
// buffer remains; a smaller buffer is refused.
inline constexpr uint32_t tiStoreEntryRoom = 300;
// KRtiStoreEnum flags.
inline constexpr uint32_t tiStoreFiles = 0x1;
inline constexpr uint32_t tiStoreDirectories = 0x2;
inline constexpr uint32_t tiStoreDeleted = 0x4;

constexpr uint32_t tiRound8(uint32_t n) { return (n + 7u) & ~7u; }

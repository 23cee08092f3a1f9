// The journal writer's state: the device, its 64 journal contexts, queue
// items and event items. Shared by the library's files (and by the file
// tracking that the daemon adds to the library); hosts use krjnl.h.
//
// Locks, outermost first (a thread holds them only in this order):
//   ControlLock (enable and disable; never held by a library thread)
//   DeviceLock (Enabled, the settings, the pended event-notify request)
//   a journal's ContextLock (a requester issuing a command to its writer)
//   FileRecordsLock (records, masks, stream names)
//   RulesLock (the compiled rules; shared to match)
//   SetsLock (which journals are in use, their destinations and siblings)
//   JournalStreamsLock (the journals' current files)
//   a journal's Sync (its command, queue, pending request and Busy)
//   EventLock (the event queue)
// A writer thread never takes a ContextLock or the DeviceLock: requesters
// hold them while they wait for the writer. Nor does a requester while it
// writes its own item into an idle journal (Busy): it stands in for the
// writer thread, which waits for it.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "driver/krjnl.h"

struct __oqQualHandleStruct;

inline constexpr uint32_t KR_JNL_DEVICE_EXTENSION_SIZE = 34048;
inline constexpr uint32_t KR_JNL_WINDOW = 256 * 1024;
inline constexpr uint32_t KR_JNL_BLOCK = 8192;
inline constexpr uint32_t KR_JNL_HEADER_VIEW = 572;
inline constexpr uint32_t KR_JNL_WRITE_CHUNK = 8128;
inline constexpr uint32_t KR_JNL_EVENTS_WAITING = 256;  // at most one more waits
inline constexpr uint32_t KR_JNL_VERSION = 7, KR_JNL_OS_VERSION = 1381, KR_JNL_MAGIC = 552;
inline constexpr uint32_t KR_JNL_DEFAULT_UNITS = 12;

// Queue item flags.
inline constexpr uint32_t KR_JNL_ITEM_LAST_OPEN = 1u << 29;
inline constexpr uint32_t KR_JNL_ITEM_NAME = 1u << 30;

// A request that stays pending until the device completes it.
struct KR_JNL_PENDING_REQUEST {
    KrJnlHandle Handle = 0;
    uint64_t RequestId = 0;
    uint32_t OutputLength = 0;
    std::vector<uint8_t> SystemBuffer;
    KrJnlRequestComplete Complete;
    std::atomic<bool> Cancelled{false};
};
using KrJnlPending = std::unique_ptr<KR_JNL_PENDING_REQUEST>;
// An answer: output as buffered I/O gives it (none for a failure).
KR_JNL_IO_RESULT KrJnlResult(const std::vector<uint8_t>& buffer, uint32_t outputLength, NTSTATUS status,
                             uint32_t information);
// Completes a pending request.
void KrJnlPendingComplete(KrJnlPending request, NTSTATUS status, uint32_t information);

// One operation on its way through the journals of its mask. What the
// writers need is taken by value when the operation is queued, so an item
// never depends on a record that may be deleted meanwhile.
struct KR_JNL_QUEUE_ITEM {
    KR_JNL_IRP* Irp = nullptr;
    uint32_t Flags = 0;
    KR_JNL_FILE_RECORD* Record = nullptr;  // read only by the hand-over's multiple-policy check
    KR_JNLSET Mask = 0;                    // journals still to see it, the current one included
    KR_JNLSET RenameInto = 0;              // journals that cover only a rename's new name
    uint32_t FileID = 0;
    KR_JNL_STREAM_CONTEXT StreamContext;
    bool DeletePending = false;
    std::u16string Name;     // the file's current name (a rename's old name)
    std::u16string NewName;  // a rename's new name
};

struct KR_JNL_EVENT_ITEM {
    uint32_t Type = 0;
    KR_JNLSET Sets = 0;
    std::u16string Name;  // Length = 2 x its characters
};

// A journal file as its writer keeps it: the descriptor, the header page
// (mapped for as long as the file is current, so that WritePosition is a
// store), how much of the file fallocate has given it, and the write
// position (a file offset). Entries are built in a batch and reach the
// file with one pwritev; WritePosition in the header follows each batch.
struct KR_JNL_FILE_VIEW {
    int File = -1;
    uint8_t* HeaderView = nullptr;
    uint32_t SectionUnits = KR_JNL_DEFAULT_UNITS;
    uint64_t SectionSize = uint64_t{KR_JNL_DEFAULT_UNITS} * KR_JNL_WINDOW;
    uint32_t WritePosition = 0;  // after the entries built so far
    KR_JNL_STREAM_CONTEXT Stream;
    std::chrono::steady_clock::time_point LastWake;  // of the service's journal watch
};

// Entries built but not yet written: contiguous bytes from Offset, some
// made here (Own), some the operation's own data (stable until written).
struct KR_JNL_BATCH {
    struct Piece {
        const uint8_t* Foreign = nullptr;  // null: Length bytes of Own from OwnAt
        uint32_t OwnAt = 0;
        uint32_t Length = 0;
    };
    uint64_t Offset = 0;
    uint32_t Length = 0;
    uint32_t Pad = 0;  // zero bytes the open entry still needs after its data
    std::vector<uint8_t> Own;
    std::vector<Piece> Pieces;
    std::vector<struct iovec> Vectors;
};

// A writer: writes the entry of one item into its journal. STATUS_SUCCESS,
// or STATUS_INSUFFICIENT_RESOURCES when no space could be reserved.
struct KR_JNL_CONTEXT;
using KrJnlWriter = NTSTATUS (*)(KR_JNL_CONTEXT* context, KR_JNL_QUEUE_ITEM* item);

struct KR_JNL_CONTEXT {
    KR_JNL_DEVICE_EXTENSION* Device = nullptr;
    KR_JNLSET OwnBit = 0;
    uint32_t Index = 0;
    std::thread Writer;
    std::mutex ContextLock;

    // Under Sync.
    std::mutex Sync;
    std::condition_variable Wake;      // command, queue, timer, stop
    std::condition_variable Done;      // the command's result
    uint32_t Command = 0;              // 0 none, 1 close, 2 switch
    int NewFile = -1;
    KrJnlPending NewRequest;
    bool CommandDone = false;
    NTSTATUS CommandResult = 0;
    std::deque<KR_JNL_QUEUE_ITEM*> Queue;
    // Someone writes into the journal: its writer thread, or a requester
    // that found the journal idle and writes its own item (in both cases
    // the only one touching the file, the batch and the write position).
    bool Busy = false;
    // The writer thread has work but waits for a requester's Busy to end:
    // only then does the requester's end wake it.
    bool WriterWaitsForBusy = false;
    // Busy is kept for this file object: its cleanup's entries wait in the
    // batch for its close (0: none). Written under Sync; the file object's
    // own thread may read it without.
    std::atomic<uint64_t> HeldFor{0};
    KrJnlPending Pending;              // the journal-file request of the current file
    std::chrono::steady_clock::time_point Deadline;
    bool Stop = false;

    // Under the device's SetsLock; InUse is also read without it.
    std::atomic<bool> InUse{false};
    bool OftWritten = false;
    uint32_t DestStore = 0, DestIPAddrs = 0;
    std::atomic<KR_JNLSET> Siblings{0};
    uint32_t Generation = 0;           // of the set in use (or of the last one)
    uint32_t JournalSetId = 0;

    // The writer's own (seeded at set creation while the journal is free).
    uint32_t LastTick = 0, WrapCount = 0;
    uint32_t JournalTimer = 0;
    uint32_t HighWaterMark = 0;
    KR_JNL_FILE_VIEW View;             // the current journal file
    KR_JNL_BATCH Batch;                // its entries not yet written
    KR_JNL_STREAM_CONTEXT JournalStream;  // its stream, under the device's JournalStreamsLock
    std::atomic<bool> FailPending{false};  // close as after a write failure
    std::atomic<uint32_t> BytesProcessed[KR_JNL_MAJORS] = {};
    std::atomic<uint32_t> IrpsProcessed[KR_JNL_MAJORS] = {};
};

struct KR_JNL_RULES_ENTRY {
    __oqQualHandleStruct* Compiled = nullptr;
};

struct KR_JNL_HANDLE_INFO {
    uint32_t ProcessId = 0;
};

struct KR_JNL_DEVICE_EXTENSION {
    uint32_t Size = KR_JNL_DEVICE_EXTENSION_SIZE;
    KR_JNL_HOST Host;
    std::atomic<int32_t> OpenCount{0};
    std::mutex ControlLock;
    std::mutex DeviceLock;
    std::atomic<bool> Enabled{false};
    // The settings: changed under DeviceLock, read by the writers without it.
    std::atomic<uint32_t> HighWaterMark{0}, JournalTimer{0};
    std::atomic<uint32_t> AllocationUnitsOpen{KR_JNL_DEFAULT_UNITS}, AllocationUnitsGrow{KR_JNL_DEFAULT_UNITS};

    // Events.
    std::mutex EventLock;
    std::condition_variable EventAvailable;
    std::deque<KR_JNL_EVENT_ITEM> Events;
    int32_t EventCount = 0;

    // The notifier (under DeviceLock).
    KrJnlPending EventRequest;
    std::condition_variable NotifierWake;
    bool NotifierWakeSignalled = false;
    std::condition_variable NotifierStopped;
    bool NotifierRunning = false;
    std::thread Notifier;

    KR_JNL_CONTEXT Journals[KR_JNL_JOURNALS];
    std::mutex SetsLock;
    uint32_t SetsInUse = 0;
    KrJnlWriter Writers[KR_JNL_MAJORS] = {};

    // Control processes and handles.
    std::atomic<uint32_t> PrimaryProcess{0}, SecondaryProcess{0};
    std::atomic<int32_t> PrimaryReferences{0};
    std::mutex HandlesLock;
    std::map<KrJnlHandle, KR_JNL_HANDLE_INFO> Handles;
    KrJnlHandle NextHandle = 1;

    // File tracking.
    std::mutex FileRecordsLock;
    std::map<uint64_t, std::unique_ptr<KR_JNL_VOLUME_RECORD>> Volumes;
    std::map<uint64_t, std::unique_ptr<KR_JNL_FILE_RECORD>> Files;
    std::map<KR_JNL_STREAM_CONTEXT, std::unique_ptr<KR_JNL_STREAM_RECORD>> Streams;

    // The journals' own files, which are never journalled.
    std::shared_mutex JournalStreamsLock;
    uint32_t JournalFilesOpen = 0;

    // Rules of the sets, by journal.
    std::shared_mutex RulesLock;
    KR_JNL_RULES_ENTRY Rules[KR_JNL_JOURNALS];
    uint32_t RulesCount = 0;

    // Suspect processes: command names, and the key they are read from.
    std::shared_mutex SuspectsLock;
    std::vector<std::string> Suspects;
    std::u16string RegistryPath;

    KR_JNL_DEVICE_EXTENSION* Self = this;
};

// --- Between the library's files --------------------------------------------
[[noreturn]] void KrJnlStop(KR_JNL_DEVICE_EXTENSION* device, uint32_t code);

// Streams (krjnl_track.cpp; under the file-record lock): the stream of a
// context, made (no references yet) when missing; and its removal once it
// has no reference left.
KR_JNL_STREAM_RECORD* KrJnlStreamRecordGet(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_STREAM_CONTEXT streamContext);
void KrJnlStreamRecordUnused(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_STREAM_RECORD* stream);
// The rest of an attach: references, masks and counts.
void KrJnlStreamRecordJoin(KR_JNL_FILE_RECORD* record, KR_JNL_STREAM_RECORD* stream);

// Byte-range locks and share access (krjnl_lock.cpp).
struct KR_JNL_BYTE_RANGE {
    uint64_t Offset = 0, Length = 0;
    uint64_t FileObject = 0;
    uint32_t ProcessId = 0, Key = 0;
    bool Exclusive = false;
};
struct KR_JNL_FILE_LOCK {
    std::vector<KR_JNL_BYTE_RANGE> Granted;
    std::deque<KR_JNL_IRP*> Waiting;  // lock requests that wait for a range
};
// An open's share bits: read, write and delete access, shared read,
// write and delete.
void KrJnlShareBits(uint32_t access, uint16_t share, uint8_t bits[6]);
// Checks an open's bits against the share state; with `update` a
// compatible open is entered in it.
NTSTATUS KrJnlShareCheck(KR_JNL_SHARE_ACCESS& state, const uint8_t bits[6], bool update);
void KrJnlShareRemove(KR_JNL_SHARE_ACCESS& state, const uint8_t bits[6]);
// At the cleanup of a file object: its locks for `processId` go, and its
// waiting requests are cancelled. The caller completes the IRPs returned
// once it let go of the stream's lock.
std::vector<KR_JNL_IRP*> KrJnlFileLockRelease(KR_JNL_STREAM_RECORD* stream, uint64_t fileObject, uint32_t processId);
// The file record of an operation: FileRecord, else the record of its
// FileObject (kept in FileRecord).
KR_JNL_FILE_RECORD* KrJnlIrpRecord(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_IRP* irp);
// Completes an operation that the callbacks own.
void KrJnlIrpComplete(KR_JNL_IRP* irp, NTSTATUS status);

// Journal sets (krjnl_set.cpp).
NTSTATUS KrJnlSetCreate(KR_JNL_DEVICE_EXTENSION* device, const KR_JNL_INPUT_SET_INFO& info,
                        std::span<const uint8_t> rules, KR_JNL_SET_INFO* out);
void KrJnlSetFree(KR_JNL_CONTEXT* context);
// The journal of a set identity, or null when it names none.
KR_JNL_CONTEXT* KrJnlSetContextGet(KR_JNL_DEVICE_EXTENSION* device, uint32_t journalSetId);
void KrJnlMultiplePolicyCheck(KR_JNL_CONTEXT* context, KR_JNL_QUEUE_ITEM* item);
void KrJnlRulesFreeAll(KR_JNL_DEVICE_EXTENSION* device);

// Queues (krjnl_queue.cpp).
NTSTATUS KrJnlIrpQueue(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_IRP* irp, KR_JNLSET mask, KR_JNL_FILE_RECORD* record,
                       KR_JNL_QUEUE_ITEM* item = nullptr);
NTSTATUS KrJnlIrpQueueNext(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_QUEUE_ITEM* item, KR_JNLSET mask);
// After a journal wrote or declined the item: on to the next journal, or done.
void KrJnlIrpHandOver(KR_JNL_CONTEXT* context, KR_JNL_QUEUE_ITEM* item);
// A marker or request of the driver's own (240, 241, 243, 244); `done`
// runs once no journal is left to write it (not when the answer is a
// failure).
NTSTATUS KrJnlPseudoQueue(KR_JNL_DEVICE_EXTENSION* device, uint8_t major, KR_JNLSET mask, std::u16string_view name,
                          std::function<void()> done = {});
// Journals that cannot be sure to hold a change: closed as after a write
// failure, with one journal-error event for all of them.
void KrJnlJournalsFail(KR_JNL_DEVICE_EXTENSION* device, KR_JNLSET mask);
// Test hook: the next `count` queue-item allocations fail.
void _KrJnlAllocationFailuresSet(uint32_t count);
bool _KrJnlAllocationFails();

// Writer threads (krjnl_writer.cpp).
NTSTATUS KrJnlWriterStart(KR_JNL_CONTEXT* context);
void KrJnlWriterStopAll(KR_JNL_DEVICE_EXTENSION* device);
void KrJnlWriterThread(KR_JNL_CONTEXT* context);
// Issues a command under the caller's hold of the context lock and waits.
NTSTATUS KrJnlCommand(KR_JNL_CONTEXT* context, uint32_t command, int file = -1, KrJnlPending request = nullptr);
// Offers an item to a journal: true when the journal was idle and the
// caller now writes the item itself (KrJnlItemWriteHere); false when it
// was queued behind what the journal already has.
bool KrJnlItemOffer(KR_JNL_CONTEXT* context, KR_JNL_QUEUE_ITEM* item);
// Writes an offered item's entry and lets the journal go.
void KrJnlItemWriteHere(KR_JNL_CONTEXT* context, KR_JNL_QUEUE_ITEM* item);
NTSTATUS KrJnlJournalFileCancel(KR_JNL_CONTEXT* context, KrJnlHandle handle, uint64_t requestId);
// Room for an entry of `length` bytes in the current block (a skip entry
// fills the rest of the block first when needed), at the end of the
// batch; false when none could be had (the file is then closed). The
// entry's bytes follow with KrJnlEntryPut, `length` in all.
bool KrJnlEntryReserve(KR_JNL_CONTEXT* context, uint32_t length);
// Bytes of the entry being built: copied, or referred to when `stable`
// (they stay as they are until the batch is written).
void KrJnlEntryPut(KR_JNL_CONTEXT* context, std::span<const uint8_t> bytes, bool stable = false);
// Writes the batch and then the header's WritePosition; false when the
// file refused it (the file is then closed).
bool KrJnlBatchWrite(KR_JNL_CONTEXT* context);
uint64_t KrJnlTimeStamp(KR_JNL_CONTEXT* context);
bool KrJnlHasFile(const KR_JNL_CONTEXT* context);

// Entry writers (krjnl_entry.cpp).
void KrJnlWritersInit(KR_JNL_DEVICE_EXTENSION* device);
KrJnlWriter KrJnlWriterFor(KR_JNL_DEVICE_EXTENSION* device, uint8_t major);
NTSTATUS KrJnlOftEntryWrite(KR_JNL_CONTEXT* context, const KR_JNL_FILE_RECORD* record);

// Events (krjnl_event.cpp).
void KrJnlEventPost(KR_JNL_DEVICE_EXTENSION* device, uint32_t type, std::u16string_view name, KR_JNLSET mask);
NTSTATUS KrJnlEventGet(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_PENDING_REQUEST* request, uint32_t* length);
void KrJnlEventThread(KR_JNL_DEVICE_EXTENSION* device);
void KrJnlEventsDiscard(KR_JNL_DEVICE_EXTENSION* device);
void KrJnlNotifierWake(KR_JNL_DEVICE_EXTENSION* device);

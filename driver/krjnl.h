// The journal writer: journal sets, capture of file operations into the
// journals of the sets that cover them, writer threads over mapped
// journal files, events for the service, and the device requests, as a
// library. A host (the kr-jnl daemon, or the in-process test host of
// krjnl_host.h) owns the device, carries the service's requests to it and
// calls it before and after each file operation; the library itself opens
// no socket and mounts nothing.
//
// The device (interface 1)
//   KrJnlDeviceCreate makes one device with its 64 journals. A handle is
//   opened with the opener's process id (the control-process identity) and
//   every request goes through KrJnlDeviceControl, which answers at once
//   with {status, information, output}. Two requests stay pending
//   (IOCTL_KRJNL_JOURNAL_FILE and IOCTL_KRJNL_EVENT_NOTIFY): they answer
//   STATUS_PENDING and complete later, exactly once, through the request's
//   Complete callback - possibly before KrJnlDeviceControl has returned.
//   KrJnlDeviceCancel cancels a pending request by its id; closing a
//   handle cancels the handle's pending requests first.
//
//   Output is buffered as on the designed device: the input is copied into
//   a buffer of max(input, output length) zero-filled bytes, the request
//   writes over it, and the caller receives the first min(information,
//   output length) bytes - none when the status is a failure (0xC...).
//
//   The journal file of IOCTL_KRJNL_JOURNAL_FILE arrives as a descriptor:
//   it must be a regular file open for reading and writing that starts
//   with the service's header entry. The journal keeps a duplicate; the
//   caller keeps (and closes) its own descriptor whatever the answer.
//
// Operations (interface 2)
//   KR_JNL_IRP stands for one file operation as the filter saw it. After
//   the file system completed it the host calls KrJnlPostOperation. An
//   answer of STATUS_MORE_PROCESSING_REQUIRED means "held": the library
//   owns the operation until the last journal of its mask has written (or
//   declined) its entry and then calls its Completion once: on a library
//   thread, or, when every journal of its mask was idle and the caller
//   wrote the entries itself, on the caller's thread before
//   KrJnlPostOperation returns. Any other answer means the operation was
//   not captured: the host completes it itself and Completion is never
//   called.
//   A held operation, its Data and its file record must stay alive until
//   Completion runs; the host sends no cleanup or close for a file object
//   while an operation of that file object is held. Once Completion has
//   started the library no longer touches the operation: the host may free
//   it as soon as Completion signals.
//
// Callbacks (request completions, operation completions, the fatal-fault
// hook) run on library threads with no library lock held; they must not
// wait for the device (hand the work to another thread instead).
//
// Records of file tracking (volume, file and stream records and their
// tables) are kept here and read by set creation, capture and the
// open-file table; the host maintains them through the table operations
// below and the file-record lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/krtypes.h"
#include "driver/krjnlio.h"

struct KR_JNL_DEVICE_EXTENSION;  // the device state (krjnl_internal.h)
typedef uint64_t KrJnlHandle;

// The identity of a stream (the designed file-system stream context): the
// device and inode of the file that holds the data. The journal's own
// file is recognised by it, so hosts must name streams this way.
struct KR_JNL_STREAM_CONTEXT {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    auto operator<=>(const KR_JNL_STREAM_CONTEXT&) const = default;
    explicit operator bool() const { return Device || Inode; }
};

// --- Stop codes: internal faults after which the library never goes on ---
inline constexpr uint32_t KR_JNL_STOP_FLUSH_AT_CLOSE = 0xA0040072;     // stream released while the driver flushes it
inline constexpr uint32_t KR_JNL_STOP_BAD_MAJOR = 0xA0130197;          // queued major above 27, not 240 to 244
inline constexpr uint32_t KR_JNL_STOP_BAD_REQUEST = 0xA0110A57;        // object request other than 241 or 244
inline constexpr uint32_t KR_JNL_STOP_BAD_DEVICE = 0xA0110873;         // event fetch on a damaged device state
inline constexpr uint32_t KR_JNL_STOP_WRITE_FILL = 0xA012021B;         // fault while a write's entry is filled
inline constexpr uint32_t KR_JNL_STOP_HAND_OVER = 0xA0110798;          // fault while an operation goes to a journal

// What the host gives the device.
struct KR_JNL_HOST {
    // Called with a stop code; must not return (the daemon writes an
    // event-log entry and aborts with a core dump). Should it return, or be
    // empty, the library aborts.
    std::function<void(uint32_t code)> FatalFault;
    // The stream context of a drive-form path for IOCTL_KRJNL_IS_WRITE_OPENED
    // (the path as it came, terminator cut). Empty: the path goes through
    // the volume table (platform/fs) and the file's device and inode are
    // the context. A failure returns its status.
    std::function<NTSTATUS(std::u16string_view path, KR_JNL_STREAM_CONTEXT* streamContext)> StreamContextGet;
    // IOCTL_KRJNL_SUSPECTS_RELOAD; empty: success. A host that keeps the
    // designed registry value reloads with KrJnlSuspectsLoad.
    std::function<NTSTATUS()> SuspectsReload;
    // A journal file the host will not have written (one it journals, or
    // one whose writes would wait for the host itself): the request fails
    // with STATUS_INVALID_PARAMETER. Empty: none is refused.
    std::function<bool(int fd)> JournalFileRefused;
};

// --- The device ----------------------------------------------------------------
KR_JNL_DEVICE_EXTENSION* KrJnlDeviceCreate(KR_JNL_HOST host);
// Disables journaling, cancels what is pending, ends the threads (queued
// operations are still handed through and completed) and frees the device.
void KrJnlDeviceDestroy(KR_JNL_DEVICE_EXTENSION* device);

// A handle for process `processId`.
KrJnlHandle KrJnlDeviceOpen(KR_JNL_DEVICE_EXTENSION* device, uint32_t processId);
// Cancels the handle's pending requests, then closes it (the last close,
// or the primary's last, disables journaling).
void KrJnlDeviceClose(KR_JNL_DEVICE_EXTENSION* device, KrJnlHandle handle);

struct KR_JNL_IO_RESULT {
    NTSTATUS Status = 0;
    uint32_t Information = 0;
    std::vector<uint8_t> Output;
};
using KrJnlRequestComplete = std::function<void(const KR_JNL_IO_RESULT&)>;

struct KR_JNL_DEVICE_REQUEST {
    uint32_t Code = 0;
    std::span<const uint8_t> Input;
    uint32_t OutputLength = 0;
    int JournalFile = -1;            // IOCTL_KRJNL_JOURNAL_FILE only
    uint64_t RequestId = 0;          // names a pending request for KrJnlDeviceCancel
    KrJnlRequestComplete Complete;   // the later answer of a STATUS_PENDING request
};
KR_JNL_IO_RESULT KrJnlDeviceControl(KR_JNL_DEVICE_EXTENSION* device, KrJnlHandle handle,
                                    KR_JNL_DEVICE_REQUEST request);
// Cancels the handle's pending request `requestId`: it completes with
// STATUS_CANCELLED. STATUS_NOT_FOUND when there is none.
NTSTATUS KrJnlDeviceCancel(KR_JNL_DEVICE_EXTENSION* device, KrJnlHandle handle, uint64_t requestId);

// The registered control processes (lock bypass): opens by them skip the
// share-access and byte-range checks and are not journalled unless marked.
BOOLEAN KrJnlIsControlProcess(KR_JNL_DEVICE_EXTENSION* device, uint32_t processId);

// --- File tracking records ---------------------------------------------------
inline constexpr uint32_t KR_JNL_VOLUME_SIGNATURE = 0x716CFA0D;
inline constexpr uint32_t KR_JNL_FILE_SIGNATURE = 0xAC9764B5;
inline constexpr uint32_t KR_JNL_STREAM_SIGNATURE = 0xD1C9A5F0;

// File record flags.
inline constexpr uint32_t KR_JNL_FILE_MARKED_OPEN = 1u << 0;
inline constexpr uint32_t KR_JNL_FILE_OPEN_FOR_CHANGE = 1u << 1;
inline constexpr uint32_t KR_JNL_FILE_DIRECTORY = 1u << 2;
inline constexpr uint32_t KR_JNL_FILE_NAME_WITH_CLEANUP = 1u << 3;  // and, after the cleanup, cleanup done
inline constexpr uint32_t KR_JNL_FILE_NOT_CAPTURED = 1u << 4;
inline constexpr uint32_t KR_JNL_FILE_RENAME_ADDS = 1u << 5;
inline constexpr uint32_t KR_JNL_FILE_RENAME_REMOVES = 1u << 6;
inline constexpr uint32_t KR_JNL_FILE_SUSPECT = 1u << 7;

// Stream record flags.
inline constexpr uint32_t KR_JNL_STREAM_MODIFIED = 1u << 26;
inline constexpr uint32_t KR_JNL_STREAM_SUSPECT_WRITE = 1u << 27;
inline constexpr uint32_t KR_JNL_STREAM_DELETE_ON_CLOSE = 1u << 28;
inline constexpr uint32_t KR_JNL_STREAM_FLUSHING = 1u << 29;
inline constexpr uint32_t KR_JNL_STREAM_REPORTED = 1u << 30;
inline constexpr uint32_t KR_JNL_STREAM_MAPPED_WRITE = 1u << 31;

struct KR_JNL_VOLUME_RECORD {
    uint32_t Signature = KR_JNL_VOLUME_SIGNATURE;
    uint64_t VolumeDevice = 0;  // key
    uint8_t Valid = 0;
    uint8_t Kind = 0;
    char16_t DriveLetter = 0;
    uint32_t NameLength = 0;
};

// The share state of a stream (the system's share-access structure): how
// many opens there are, how many of them read, write or delete, and how
// many of them share each.
struct KR_JNL_SHARE_ACCESS {
    uint32_t OpenCount = 0, Readers = 0, Writers = 0, Deleters = 0;
    uint32_t SharedRead = 0, SharedWrite = 0, SharedDelete = 0;
};
struct KR_JNL_FILE_LOCK;  // a stream's byte-range locks (krjnl_lock.cpp)

struct KR_JNL_STREAM_RECORD {
    uint32_t Signature = KR_JNL_STREAM_SIGNATURE;
    KR_JNL_STREAM_CONTEXT StreamContext;  // key
    std::atomic<int32_t> RefCount{0};
    std::atomic<int32_t> OpenWriteCount{0};
    std::atomic<uint32_t> Flags{0};
    uint32_t FileID = 0;
    std::u16string Name;         // after the latest rename; under the file-record lock
    std::shared_mutex Lock;      // Share and FileLock; taken after the file-record lock, never before it
    KR_JNL_SHARE_ACCESS Share;
    std::unique_ptr<KR_JNL_FILE_LOCK> FileLock;  // made at the first lock the driver keeps
    std::atomic<KR_JNLSET> Mask{0};
    KR_JNL_STREAM_RECORD();
    ~KR_JNL_STREAM_RECORD();
};

struct KR_JNL_FILE_RECORD {
    uint32_t Signature = KR_JNL_FILE_SIGNATURE;
    uint16_t ShareAccess = 0;
    // The open's read, write and delete access and its shared read, write
    // and delete, as entered in the stream's share state (ShareRecorded).
    uint8_t SavedShare[6] = {};
    bool ShareRecorded = false;
    std::u16string Name;         // long-form full name; set once, before the record is shared
    KR_JNL_STREAM_RECORD* Stream = nullptr;
    uint64_t FileObject = 0;     // key
    KR_JNL_VOLUME_RECORD* Volume = nullptr;
    std::atomic<uint32_t> Flags{0};
    uint32_t Saved = 0;          // attributes of a set-basic-information; after the pre-close, the FileID
    std::atomic<KR_JNLSET> Mask{0};
    std::atomic<KR_JNLSET> RenameMask{0};
    // The file object's own state.
    std::atomic<bool> DeletePending{false};
    std::atomic<bool> CleanupComplete{false};
    std::u16string RenameName;   // the new name between the pre- and post-rename
};

// The file-record lock: held (never while a stream's Lock is wanted) for
// every lookup, insert and delete of a file record and for changes of the
// masks and names of records and streams.
std::unique_lock<std::mutex> KrJnlFileRecordsLock(KR_JNL_DEVICE_EXTENSION* device);

// Table operations; the caller holds the file-record lock.
KR_JNL_VOLUME_RECORD* KrJnlVolumeRecordInsert(KR_JNL_DEVICE_EXTENSION* device, uint64_t volumeDevice);
KR_JNL_VOLUME_RECORD* KrJnlVolumeRecordLookup(KR_JNL_DEVICE_EXTENSION* device, uint64_t volumeDevice);
// A new zeroed record keyed by `fileObject` (null when the key is taken).
KR_JNL_FILE_RECORD* KrJnlFileRecordInsert(KR_JNL_DEVICE_EXTENSION* device, uint64_t fileObject);
KR_JNL_FILE_RECORD* KrJnlFileRecordLookup(KR_JNL_DEVICE_EXTENSION* device, uint64_t fileObject);
void KrJnlFileRecordDelete(KR_JNL_DEVICE_EXTENSION* device, uint64_t fileObject);
KR_JNL_STREAM_RECORD* KrJnlStreamRecordLookup(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_STREAM_CONTEXT streamContext);
// Attaches the record to the stream of `streamContext`, made when missing
// (FileID new, mask = the record's): RefCount grows, the record's mask
// joins the stream's, an open for change counts in OpenWriteCount, and a
// delete-on-close stream makes the record not captured.
KR_JNL_STREAM_RECORD* KrJnlStreamRecordAttach(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_FILE_RECORD* record,
                                              KR_JNL_STREAM_CONTEXT streamContext);
// The pre-close: the stream's mask and FileID stay with the record, the
// record leaves the stream, and the stream goes with its last record.
void KrJnlStreamRecordDetach(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_FILE_RECORD* record);

// A stream's FileID: bit 31 set, the rest a CRC-32 of the tick count and
// the context.
uint32_t KrJnlFileIdCreate(KR_JNL_STREAM_CONTEXT streamContext);

// The journals whose rules cover `path` (drive form; a ":stream" is cut,
// a path with '*' or '?' is covered by none). TRUE when not empty.
BOOLEAN KrJnlPathJournalsGet(KR_JNL_DEVICE_EXTENSION* device, std::u16string_view path, BOOLEAN directory,
                             KR_JNLSET* mask);

// --- Operations ------------------------------------------------------------
// Major functions and the driver's pseudo-operations.
inline constexpr uint8_t IRP_MJ_CREATE = 0, IRP_MJ_CLOSE = 2, IRP_MJ_READ = 3, IRP_MJ_WRITE = 4,
                         IRP_MJ_SET_INFORMATION = 6, IRP_MJ_SET_EA = 8, IRP_MJ_FLUSH_BUFFERS = 9,
                         IRP_MJ_FILE_SYSTEM_CONTROL = 13, IRP_MJ_LOCK_CONTROL = 17, IRP_MJ_CLEANUP = 18,
                         IRP_MJ_SET_SECURITY = 21, IRP_MJ_MAXIMUM_FUNCTION = 27;
inline constexpr uint8_t KR_JNL_MJ_TRANSACTION_MARKER = 240, KR_JNL_MJ_REPROTECT_REQUEST = 241,
                         KR_JNL_MJ_SYNC_COMPLETE = 243, KR_JNL_MJ_DELETE_REQUEST = 244;
inline constexpr uint8_t IRP_MN_MDL = 2, IRP_MN_COMPLETE_MDL = 6;
inline constexpr uint8_t IRP_MN_LOCK = 1, IRP_MN_UNLOCK_SINGLE = 2, IRP_MN_UNLOCK_ALL = 3, IRP_MN_UNLOCK_ALL_BY_KEY = 4;
inline constexpr uint32_t IRP_PAGING_IO = 0x2;
// Stack flags: of a create, of a lock request, and the case-sensitive bit.
inline constexpr uint8_t SL_OPEN_PAGING_FILE = 0x02, SL_OPEN_TARGET_DIRECTORY = 0x04;
inline constexpr uint8_t SL_FAIL_IMMEDIATELY = 0x01, SL_EXCLUSIVE_LOCK = 0x02;
inline constexpr uint8_t SL_CASE_SENSITIVE = 0x80;
inline constexpr uint32_t FSCTL_SET_COMPRESSION = 0x9C040, FSCTL_REQUEST_OPLOCK_LEVEL_2 = 0x90004;
// Access rights a create asks for (after the generic rights are mapped).
inline constexpr uint32_t FILE_READ_DATA = 0x1, FILE_LIST_DIRECTORY = 0x1, FILE_READ_EA = 0x8, FILE_EXECUTE = 0x20,
                          FILE_READ_ATTRIBUTES = 0x80, FILE_WRITE_ATTRIBUTES = 0x100, READ_CONTROL = 0x20000,
                          WRITE_DAC = 0x40000, WRITE_OWNER = 0x80000, ACCESS_SYSTEM_SECURITY = 0x1000000;
inline constexpr uint32_t FILE_OPEN_BY_FILE_ID = 0x2000;
// Shared access of a create (FILE_SHARE_READ | WRITE | DELETE).
inline constexpr uint16_t FILE_SHARE_READ = 1, FILE_SHARE_WRITE = 2, FILE_SHARE_DELETE = 4, FILE_SHARE_ALL = 7;
// The allocation size that marks an open of a control process as one to
// journal all the same.
inline constexpr int64_t KR_JNL_MARKED_OPEN = static_cast<int64_t>(0x8765432100000000ull);

// One file operation (the designed IRP at its filter's stack location).
// Parameters by major: create {SecurityContext, Options, FileAttributes |
// ShareAccess << 16, EaLength}; write {Length, Key, ByteOffset low, high};
// set information {Length, FileInformationClass, FileObject,
// ReplaceIfExists | AdvanceOnly << 8}; file-system control
// {OutputBufferLength, InputBufferLength, FsControlCode, Type3InputBuffer};
// set security {SecurityInformation, SecurityDescriptor}. Words that held
// addresses are written as zero. A rename's FileObject word says whether
// the request names the new name's folder: 0, the new name is a leaf in
// the file's own folder; otherwise RootDirectoryName (when the buffer's
// RootDirectory is not 0) or a full name in the buffer ("\??\C:\dir\x",
// "\DosDevices\C:\dir\x", or "\dir\x" on the file's own drive).
struct KR_JNL_IRP {
    uint8_t MajorFunction = 0;
    uint8_t MinorFunction = 0;
    uint8_t Flags = 0;     // the stack location's flags
    uint8_t Control = 0;   // the stack location's control byte
    uint32_t Parameters[4] = {};
    uint32_t IrpFlags = 0;  // IRP_PAGING_IO, ...; a write's entry carries them
    uint32_t RequestorProcessId = 0;
    // The file object the operation is on: the key of its file record. The
    // filter's callbacks find the record by it when FileRecord is null.
    uint64_t FileObject = 0;
    KR_JNL_FILE_RECORD* FileRecord = nullptr;
    // Write: the bytes; set information: the caller's buffer (a rename's is
    // FILE_RENAME_INFORMATION {ReplaceIfExists u8, 3 reserved,
    // RootDirectory u32, FileNameLength u32, FileName}); file-system
    // control: the input; set security: the descriptor.
    std::span<uint8_t> Data;
    // Create.
    int64_t AllocationSize = 0;
    uint32_t DesiredAccess = 0;
    std::span<const uint8_t> SecurityDescriptor;
    std::span<const uint8_t> QualityOfService;
    std::span<const uint8_t> ExtendedAttributes;
    // Create, for the filter's callbacks: the volume (the key of its record),
    // the full name in drive form ("" for an open by file identity), and the
    // stream the file system opened (set by the host after the backing call).
    uint64_t Volume = 0;
    std::u16string FileName;
    KR_JNL_STREAM_CONTEXT StreamContext;
    // Lock control: the range's length (its offset and key are in
    // Parameters as for a write).
    uint64_t LockLength = 0;
    // Sends an operation of the driver's own down to the file system (the
    // flush before the last writer's cleanup; a lock request and its
    // unlock) and answers its status. Empty: there is nothing to send and
    // the file system grants it.
    std::function<NTSTATUS(KR_JNL_IRP&)> Lower;
    // A rename relative to a root directory: that directory's full name.
    std::u16string RootDirectoryName;
    // The final status and information (a create's result: superseded 0,
    // opened 1, created 2, overwritten 3, ...).
    NTSTATUS Status = 0;
    uint64_t Information = 0;
    std::function<void(KR_JNL_IRP&)> Completion;
    // What only an entry needs (a create's security, a cleanup's times),
    // read by the host when a journal takes the change: a change no
    // journal covers spares the reads. Called once, before the entry is
    // made, in the thread that posts the operation.
    std::function<void(KR_JNL_IRP&)> Fill;
    // Cleanup: the host posts the close of the same file object straight
    // after it and then calls KrJnlBatchRelease. The cleanup's entries may
    // wait in their journals for the close's, and both reach the file in
    // one write.
    bool CloseFollows = false;
};

// Before the file system sees a set-information: a rename's new full name
// and the journals that cover it. STATUS_SUCCESS or
// STATUS_INSUFFICIENT_RESOURCES (the rename is then refused).
NTSTATUS KrJnlPreSetInformation(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_IRP* irp);
// After the file system completed the operation: capture (held:
// STATUS_MORE_PROCESSING_REQUIRED) or not (STATUS_SUCCESS). For a cleanup
// the host has released the file object's byte-range locks; this call
// does the rest of the cleanup's bookkeeping. For a close the host called
// KrJnlStreamRecordDetach first; this call deletes the file record.
NTSTATUS KrJnlPostOperation(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_IRP* irp);
// After the close of a file object whose cleanup said CloseFollows: what
// of its cleanup still waits in a journal is written, and the journals it
// held are free again (the close, when a journal took it, did so already).
void KrJnlBatchRelease(KR_JNL_DEVICE_EXTENSION* device, uint64_t fileObject);

// --- The filter's callback table -----------------------------------------------
// The table the journal writer hands the file-system filter: slot k (0 to
// 27) is the pre-operation callback of major function k, slot 28 + k its
// post-operation callback, slot 56 the volume callback, slot 57 the query
// callback; empty slots are null.
//
// The filter calls a pre-operation callback before it passes an operation
// to the file system: STATUS_SUCCESS passes it on; STATUS_PENDING means the
// journal writer owns it and completes it through its Completion (possibly
// before the callback returned; the filter does not pass it on); any other
// status fails the operation without passing it on.
// A post-operation callback runs after the file system completed the
// operation (final status and information in the IRP): STATUS_SUCCESS lets
// the completion go on; STATUS_MORE_PROCESSING_REQUIRED holds it (as for
// KrJnlPostOperation). The post-create may also answer a failure: the open
// must be undone (the filter closes what the file system opened) and the
// create fails with that status.
using KrJnlOperationCallback = NTSTATUS (*)(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_IRP* irp);
// A volume appeared (name: its canonical root, e.g. "C:\srv\data") or lost
// its name (empty name). Answers whether it is tracked and valid.
using KrJnlVolumeCallback = BOOLEAN (*)(KR_JNL_DEVICE_EXTENSION* device, uint64_t volume, uint8_t kind,
                                        std::u16string_view name);
using KrJnlQueryCallback = BOOLEAN (*)(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_IRP* irp);

inline constexpr uint32_t KR_JNL_CALLBACK_SLOTS = 58, KR_JNL_POST_SLOT = 28, KR_JNL_VOLUME_SLOT = 56,
                          KR_JNL_QUERY_SLOT = 57;
struct KR_JNL_CALLBACK_TABLE {
    KrJnlOperationCallback Operation[2 * KR_JNL_MAJORS] = {};  // pre 0..27, post 28..55
    KrJnlVolumeCallback VolumeNotify = nullptr;                 // slot 56
    KrJnlQueryCallback FileOfInterest = nullptr;                // slot 57
};
static_assert(sizeof(KR_JNL_CALLBACK_TABLE) == KR_JNL_CALLBACK_SLOTS * sizeof(void*));
// Fills the table: the designed callbacks in their slots, null elsewhere.
void KrJnlCallbackTableFill(KR_JNL_CALLBACK_TABLE* table);

// The callbacks (also reachable through the table).
NTSTATUS KrJnlPreCreate(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_IRP* irp);
NTSTATUS KrJnlPostCreate(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_IRP* irp);
NTSTATUS KrJnlPreClose(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_IRP* irp);
NTSTATUS KrJnlPreReadWrite(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_IRP* irp);
NTSTATUS KrJnlPreFsControl(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_IRP* irp);
NTSTATUS KrJnlPreLockControl(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_IRP* irp);
NTSTATUS KrJnlPreCleanup(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_IRP* irp);
NTSTATUS KrJnlPostCleanup(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_IRP* irp);
BOOLEAN KrJnlVolumeNotify(KR_JNL_DEVICE_EXTENSION* device, uint64_t volume, uint8_t kind, std::u16string_view name);
BOOLEAN KrJnlFileOfInterest(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_IRP* irp);

// A re-protect (KR_JNL_MJ_REPROTECT_REQUEST) or delete-object request for
// `name`, queued to the journals whose rules cover it; `done` runs once
// the last of them wrote it (at once when none covers it).
NTSTATUS KrJnlObjectRequestQueue(KR_JNL_DEVICE_EXTENSION* device, uint8_t major, std::u16string_view name,
                                 std::function<void()> done);
// A change the host made but cannot report (what it needed to capture it
// failed after the file system did it): the journals whose rules cover
// `name` close as after a failed write, with one journal-error event, so
// that the service synchronizes them again instead of missing the change.
void KrJnlCaptureLost(KR_JNL_DEVICE_EXTENSION* device, std::u16string_view name, BOOLEAN directory);

// --- Suspect processes ---------------------------------------------------------
// The registry key (machine hive) whose "Parameters" subkey holds the
// multi-string SuspectProcessList; the device keeps a copy.
void KrJnlRegistryPathSet(KR_JNL_DEVICE_EXTENSION* device, std::u16string_view key);
// Reads the list again: STATUS_INVALID_PARAMETER without a key or for a
// value that is not a multi-string; a missing key or value (or no
// strings) is an empty list.
NTSTATUS KrJnlSuspectsLoad(KR_JNL_DEVICE_EXTENSION* device);
// The process's command name (/proc/<pid>/comm, as the kernel cuts it) is
// in the list, compared without regard to case.
BOOLEAN KrJnlIsSuspectProcess(KR_JNL_DEVICE_EXTENSION* device, uint32_t processId);

// Fast Object Transfer: whole objects (a file with its named streams, a
// folder) packaged into records that fill a sender's buffers and
// unpackaged on the receiving side, one entry per object in a per-task
// queue that throttles the sender between two water marks.
//
// Record format (little-endian, no padding): Type u32, Length u32 (data
// bytes after the name), NameLength u32 (bytes of the UTF-16 name with its
// terminator, 0: none), the name, the data. Types: 1 properties (Length
// 48), 2 security (the security blob), 3 default-stream data (":"), 4
// named-stream data (":<attribute>"), 8 end of stream, 9 end of object.
//
// Received files are written under a staging name and moved into place
// only when the journal play takes the completed entry, so that a failed
// or cancelled transfer never costs the replica its last good copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/krtypes.h"
#include "base/pi/pism.h"
#include "service/cs/csrecords.h"
#include "service/store/sf/sfrec.h"

struct __tmpmPolicySpecStruct;
struct _ssscftFOTEntryStruct;  // one object in transfer

// The queue and its counters, part of a task's store-common memory.
struct _ssscftTaskMemory {
    BOOLEAN Initialized;
    __pismMutex FOTQMutex;
    void* FOTQList;  // the queue (ssscftq.cpp)
    uint32_t FOTRIPParentFileID;
    uint64_t FOTBytesTransferred;
    __pismMutex FOTBytesTransferredMutex;
    BOOLEAN FOTIsPaused;
    BOOLEAN FOTIsSource;
    BOOLEAN FOTGroupAwaited;  // atomic: the play waits for an object to arrive
    BOOLEAN FOTPolicyIsBeingServiced;  // atomic
};

void _ssscftTaskMemInitialize(_ssscftTaskMemory* memory);
void _ssscftTaskMemDeinitialize(_ssscftTaskMemory* memory);

enum sfFOTProcessingStatus : uint32_t { sfFOTProcessingStatusMoreData = 1, sfFOTProcessingStatusEnd = 2 };
enum sfTransferType : uint32_t {
    sfTTypeFile = 0,
    sfTTypeDirectory = 1,
    sfTTypeDirectoryContents = 2,
    sfTTypeContentsOnly = 3,
    sfTTypeVolumeRoot = 4,
    sfTTypeHive = 5,
};
enum __ssscftState : uint32_t {
    __ssscftStateNone = 0,
    __ssscftStateInvalid = 1,
    __ssscftStateXfrInProcess = 2,
    __ssscftStatePropertiesComplete = 3,
    __ssscftStateSecurityComplete = 4,
    __ssscftStateDataComplete = 5,
    __ssscftStateXfrComplete = 6,
    __ssscftStateRIPBegin = 7,
};

enum : uint32_t {
    ssscftErrorOpen = 0x902F2504,
    ssscftErrorRead = 0x902F2505,
    ssscftErrorWrite = 0x902F2506,
    ssscftErrorSecurity = 0x902F2507,
    ssscftErrorProperties = 0x902F2508,
    ssscftErrorRIPParent = 0x902F2509,
    ssscftErrorRecord = 0x902F250C,
    ssscftErrorNotAvailable = 0x902F250D,
    ssscftErrorNotReplication = 0x90261B05,
};

inline constexpr uint32_t ssscftRecordHead = 12;
inline constexpr uint32_t ssscftPropertiesLength = 48;
inline constexpr uint32_t ssscftFlagCompressed = 0x40000000;

struct ssscftStream {
    int64_t Length;
    std::u16string StreamName;
};

struct _ssscftFOTEntryStruct {
    uint32_t State = __ssscftStateNone;
    uint32_t StartTime = 0;
    uint32_t ObjectType = sfTTypeFile;
    KRtmTaskIDStruct ObjectTask{};
    uint32_t ObjectFileID = 0;  // set by ssscftEntryFileIDSet: the queue is indexed by it
    BOOLEAN IsRestore = FALSE;
    BOOLEAN ShowStatus = FALSE;
    BOOLEAN ForPackaging = FALSE;
    BOOLEAN ForUnPackaging = FALSE;
    BOOLEAN RebootRequired = FALSE;
    uint32_t Flags = 0;
    __tmpmPolicySpecStruct* Policy = nullptr;
    std::u16string SrcPath;
    std::u16string DestPath;      // the staging name of a received file
    std::u16string StagedStream;  // the stream being written (":" or ":<attribute>")
    std::u16string StagedPath;    // a restore's copy until it is in place (deleted with the entry)
    std::vector<ssscftStream> StreamList;
    std::vector<_ssscftFOTEntryStruct*> BranchList;
    BOOLEAN HasBranchList = FALSE;
    // Sent with a journal entry (a group), which finds it by its path; the
    // synchronization's own objects, found by their identity, never are:
    // a file the synchronization sends and a rename sends again may share
    // a path while both are queued.
    BOOLEAN Grouped = FALSE;
    KRsfPropertiesPackage Properties{};
    std::vector<uint8_t> Security;
    BOOLEAN HasSecurity = FALSE;
    uint64_t PrevNoOfBytes = 0;
    int hExisting = -1;
    int ObjectHandle = -1;  // the open stream (a named stream: the file, written through its attribute)
    // A received default stream's last bytes, not written yet: they end at
    // PrevNoOfBytes and begin at a multiple of the store's write size.
    std::vector<uint8_t> WriteBehind;
    std::vector<uint8_t> StreamData;  // a named stream's bytes until its end
    uint32_t ErrorCode = 0;
    uint32_t RenameCount = 0;
    // The object failed and none of its records is still to come: whoever
    // waits for it takes the failure instead (it was reported to the task).
    std::atomic<bool> Abandoned{false};
    // A received object's receiver still works on the entry (until it calls
    // ssscftXfrCompletePlay): the play does not find it complete before,
    // since it may release it at once.
    std::atomic<bool> ReceiverHolds{false};
};
typedef _ssscftFOTEntryStruct* ssscftEntry;

// A store that writes a received object straight into a file of its own
// (the Holdfast store's protection slots) in place of a staging name: the
// file made for an object arriving for a task, and given back when the
// object is not kept. Without one for the task's store tag, received files
// are staged and unlinked when not kept.
struct ssscftReceivedFileOps {
    std::u16string (*FileMake)(__tmpmPolicySpecStruct* spec, const char16_t* source);
    void (*FileGiveBack)(const std::u16string& path);
};
// Null removes the store tag's.
void ssscftReceivedFileOpsSet(uint32_t storeTag, const ssscftReceivedFileOps* ops);
const ssscftReceivedFileOps* ssscftReceivedFileOpsGet(__tmpmPolicySpecStruct* spec);
// The received file of a replicated entry that is not kept: given back to
// its store (the entry forgets it), or unlinked.
void ssscftReceivedFileDrop(ssscftEntry entry);

// --- The queue (store-common) ------------------------------------------------------
// A zeroed entry appended to the task's queue (counter 1101 counts it); the
// caller applies the high-water mark.
ssscftEntry __ssscftEntryCreate(_ssscftTaskMemory* memory);
// Frees the entry (its open handles, a staged copy it still owns, its
// branch entries) and takes it off the queue; TRUE when it was queued.
BOOLEAN __ssscftEntryRemove(_ssscftTaskMemory* memory, ssscftEntry entry);
uint32_t ssscftQueueLength(_ssscftTaskMemory* memory);
// The first entry; the completed entry of a file identity, or of a source
// path, that its receiver is done with. Null for none.
ssscftEntry ssscftFirstEntryGet(__tmpmPolicySpecStruct* spec);
// Every queued entry, in queue order, as it is now (a caller that holds
// the queue's mutex sees it unchanged while it walks them).
std::vector<ssscftEntry> ssscftEntriesGet(__tmpmPolicySpecStruct* spec);
_ssscftFOTEntryStruct* ssscftCompletedEntryFind(__tmpmPolicySpecStruct* spec, uint32_t fileID);
// The group of a source path that the play can take: completed (its
// receiver done with it), or also abandoned (Ended). Null for none.
_ssscftFOTEntryStruct* ssscftCompletedEntryByPath(__tmpmPolicySpecStruct* spec, const char16_t* path);
ssscftEntry ssscftEndedEntryByPath(__tmpmPolicySpecStruct* spec, const char16_t* path);
// Takes the abandoned entry (failed, nothing more of it to come) of a file
// identity, or with `path` of the group of that source path, off the queue: of the
// callers that look for one entry only one gets it, and frees it
// (__ssscftEntryFree). Null for none.
ssscftEntry ssscftAbandonedEntryTake(__tmpmPolicySpecStruct* spec, uint32_t fileID, const char16_t* path = nullptr);
// Frees an entry taken off the queue (its handles, a staged copy it still
// owns, its branch entries).
void __ssscftEntryFree(ssscftEntry entry);
// The queued entry of a file identity in any state, or null; of several
// sharing it, the first in queue order.
ssscftEntry ssscftEntryByFileID(__tmpmPolicySpecStruct* spec, uint32_t fileID);
// Gives an entry its file identity (queued or not).
void ssscftEntryFileIDSet(_ssscftTaskMemory* memory, ssscftEntry entry, uint32_t fileID);
uint32_t ssscftEntryObjectTypeGet(_ssscftFOTEntryStruct* entry);
BOOLEAN ssscftFOTQIsIdle(__tmpmPolicySpecStruct* spec);
// TRUE when the buffer holds the end of an object; FALSE when it ends
// first or holds a record of an unknown type.
BOOLEAN ssscftFOTObjectScan(const void* buffer, uint32_t length);
void ssscftPolicyServicedSet(__tmpmPolicySpecStruct* spec, BOOLEAN serviced);
// The receiver is done with the entry of an object that has ended: the
// play may take it from here, so the receiver touches it no more. Queues
// the task for play when it is complete, or hands a failed object to the
// play that waits for it (the NT store once it has started; ntds_seam.cpp).
void ssscftXfrCompletePlay(_ssscftFOTEntryStruct* entry);
BOOLEAN ssscftPolicyServicedGet(__tmpmPolicySpecStruct* spec);
uint64_t ssscftBytesTransferredGet(__tmpmPolicySpecStruct* spec);
void ssscftBytesTransferredAdd(__tmpmPolicySpecStruct* spec, uint64_t bytes);
// The "Fast Object Transfer" settings (HighWater 250, LowWater 50).
void ssscftSettingsRead();
uint32_t ssscftHighWaterGet();
uint32_t ssscftLowWaterGet();

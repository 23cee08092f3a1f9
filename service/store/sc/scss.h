// Synchronization entries (journal entry type 6): their format, their play
// on the target against the open file table, the time barrier that holds
// dynamic entries while objects are open for synchronization, and the
// object region descriptors (ORDA) with which two servers compare an
// object region by region.
//
// Format of an entry's data (after the 16-byte journal entry header),
// little-endian: FileID u32 at 0, EntryTime u64 at 8, EntryType u32 at 16,
// 24 bytes of parameters at 24 (by type), EntryData at 48. Names are UTF-16
// with their terminator, their lengths in bytes. In every stream entry
// FileID is the object's identity and StreamID the stream's: the object's
// again for the default stream (":"), a fresh one for a named stream,
// which is an extended attribute of the file (":user.name").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/krtypes.h"
#include "service/jm/jmfile.h"
#include "service/store/sc/sssc.h"
#include "service/store/sf/sf.h"

struct __tmpmPolicySpecStruct;
struct _jmInboundJournalStruct;

enum _scssEntryType : uint32_t {
    _scssObjectOpen = 0x80000000,
    _scssObjectClose = 0x80000001,
    _scssObjectMetaData = 0x80000002,
    _scssObjectOpenStream = 0x80000003,
    _scssObjectStreamRegion = 0x80000004,
    _scssObjectStreamSetSize = 0x80000005,
    _scssObjectCloseStream = 0x80000006,
    _scssObjectDeleteStream = 0x80000007,
    _scssObjectDelete = 0x80000008,
    _scssObjectTransfered = 0x80000009,
    _scssSyncPhaseComplete = 0x8000000A,
    _scssNULLEntry = 0x8000000B,
};

inline constexpr uint32_t scssEntryHeadSize = 48;  // FileID .. Parameters
inline constexpr uint32_t scssMetaDataHeadSize = 52;

// Error codes of the synchronization play and the region descriptors.
enum : uint32_t {
    scssErrorNameLength = 0x90271939,
    scssErrorORDAOpen = 0x9027193E,
    scssErrorStreamOpen = 0x90271941,
    scssErrorStreamNotOpen = 0x90271942,
    scssErrorSeek = 0x90271943,
    scssErrorWrite = 0x90271944,
    scssErrorSetSize = 0x90271946,
    scssErrorGone = 0x90271948,
    scssErrorRead = 0x90271949,
    scssErrorStreamName = 0x9027194A,
    scssErrorAttributes = 0x9027194F,
    scssErrorCancelled = 0x90271950,
    scssErrorFullTransfer = 0x9027195E,
    scssErrorNotInOFT = 0x902F2503,
};

// One entry, decoded and checked: every name and data part lies inside
// the entry's Size.
struct scssSyncEntry {
    uint32_t FileID;
    uint64_t EntryTime;
    uint32_t EntryType;   // _scssEntryType
    uint8_t IsDirectory;  // open
    uint32_t StreamCount; // open
    uint8_t NotSent;      // close
    uint32_t StreamID;    // stream entries
    int64_t RegionOffset; // region
    int64_t Length;       // set size
    std::u16string Name;  // the object's (open, delete) or the stream's (open-stream, delete-stream)
    const uint8_t* Data;  // region bytes or the metadata record
    uint32_t DataLength;
};

// The metadata record: Attributes u32 at 0, CreationTime at 4 (FILETIME),
// FileSize i64 at 16, LastAccessTime at 24, LastModifiedTime at 32,
// LastChangedTime at 40, SecuritySize u32 at 48, the security blob at 52.
struct scssMetaData {
    uint32_t Attributes;
    uint64_t CreationTime;
    int64_t FileSize;
    uint64_t LastAccessTime;
    uint64_t LastModifiedTime;
    uint64_t LastChangedTime;
    const uint8_t* Security;
    uint32_t SecuritySize;
};

// FALSE when the entry is not a type-6 entry whose fields all lie inside
// its Size. An EntryType above _scssNULLEntry decodes with its head only.
BOOLEAN scssSyncEntryDecode(const jmEntryView& entry, scssSyncEntry* out);
BOOLEAN scssMetaDataDecode(const uint8_t* record, uint32_t length, scssMetaData* out);
// The data of an entry (what follows the 16-byte journal entry header),
// for the writers of synchronization journals and for tests.
std::string scssSyncEntryData(const scssSyncEntry& entry);
std::string scssMetaDataEncode(const scssMetaData& metaData);

// --- Play ---------------------------------------------------------------------------
BOOLEAN _scssSyncEntryPlay(__tmpmPolicySpecStruct* spec, const jmEntryView* entry, _jmInboundJournalStruct* journal);
// The common part of the store types' open and close handlers: `mappedName`
// is the object's name on this server.
__ssscOpenFileTableEntry _scssObjectOpenEntryProcess(__tmpmPolicySpecStruct* spec, uint32_t fileID,
                                                     const char16_t* name, BOOLEAN isDirectory, uint64_t entryTime,
                                                     const char16_t* mappedName);
void _scssObjectCloseEntryProcess(__tmpmPolicySpecStruct* spec, uint32_t fileID, uint64_t entryTime);
BOOLEAN _scssObjectOpenStreamEntryProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry);
BOOLEAN _scssObjectStreamRegionEntryProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry);
BOOLEAN _scssObjectStreamSetSizeEntryProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry);
// The barrier: TRUE when a dynamic entry of this time may be played.
BOOLEAN _scssCanWePlayDynamicEntry(__tmpmPolicySpecStruct* spec, uint64_t entryTime);
// The next synchronization identity of a source task (1 after 0x7FFFFFFF).
uint32_t _scssNextSyncFileIDGet(__tmpmPolicySpecStruct* spec);
// A stream name that a peer may send: ":" and an attribute name without
// separators, ':' or "..", at most 255 bytes.
BOOLEAN scssStreamNameValid(std::u16string_view name);

// Reads or writes `count` bytes at `offset` in pieces of at most
// OrdaReadWriteBufferSize; `done` receives the bytes moved. FALSE on a
// failure (the thread's last error and errno are the file layer's).
BOOLEAN __scssReadFile(ssscFileHandle handle, void* buffer, uint32_t count, uint64_t offset, uint32_t* done);
BOOLEAN __scssWriteFile(ssscFileHandle handle, const void* buffer, uint32_t count, uint64_t offset, uint32_t* done);

// --- Region descriptors ---------------------------------------------------------------
enum _scssORDAObjectHandleType : uint32_t { _scssORDAHandleTypeHXStore = 1, _scssORDAHandleTypeNTStore = 2 };

// Store slot 13 of both store types: fills `orda` with one region array
// per stream of the object (growing its stream array) and returns it.
KRsfORDA ntssORDABuild(__tmpmPolicySpecStruct* spec, KRsfStorePath container, sfFindResults* object, KRsfORDA orda,
                       sfRegionStruct* region);

// The streams of a file through the file layer (class 22): the default
// stream ":" first, then ":name" for each extended attribute; a folder has
// the default stream alone, of length 0. A negative status on failure.
struct scStream {
    std::u16string Name;
    uint64_t Length;
};
int32_t scStreamListGet(const char16_t* path, BOOLEAN isContainer, std::vector<scStream>* streams);

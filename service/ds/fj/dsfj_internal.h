// The file layer's private records, shared by its source files.
#pragma once

#include <array>
#include <atomic>
#include <list>
#include <map>
#include <memory_resource>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "service/ds/fj/dsfj.h"

struct __dsfjGroupedWriteEntryStruct {
    uint32_t Offset = 0;
    uint32_t Bytes = 0;
    const uint8_t* Buffer = nullptr;  // the caller's bytes
    std::array<uint8_t, 36> BufferedData{};
    bool UseBufferedData = false;
};

// Half-open byte ranges [first, second), sorted and disjoint.
using dsfjRanges = std::vector<std::pair<uint32_t, uint32_t>>;

// Writes of a journalled file that wait for the sync of the journal
// entries that protect them: disjoint runs of bytes by offset, a later
// write replacing what it covers of earlier ones, touching runs joined.
//
// A flush leaves a run for each record it wrote, thousands of them before
// they are written: the runs and their nodes come from an arena that grows
// while they wait and is given back whole once they are written (clear),
// instead of two allocations and two frees per run. The arena's blocks
// come from dsfjPendingBlocks(), which keeps them for the next fill.
std::pmr::memory_resource* dsfjPendingBlocks();

class dsfjPendingWrites {
public:
    using Run = std::pmr::vector<uint8_t>;
    using Runs = std::pmr::map<uint32_t, Run>;
    void add(uint32_t offset, const uint8_t* bytes, uint32_t count);
    // Copies the waiting bytes that fall in [offset, offset + count) over
    // `buffer`, which holds those bytes as the file has them.
    void overlay(uint32_t offset, uint8_t* buffer, uint32_t count) const;
    bool empty() const { return runs_.empty(); }
    size_t bytes() const { return bytes_; }
    // One past the last waiting byte (0 when none waits).
    uint64_t end() const;
    const Runs& runs() const { return runs_; }
    void clear() {
        runs_.clear();
        arena_.release();
        bytes_ = 0;
    }

private:
    // The runs' bytes are at most the layer's limit of waiting writes; a
    // run that grows or swallows another leaves its old bytes in the arena
    // until the clear.
    std::pmr::monotonic_buffer_resource arena_{16384, dsfjPendingBlocks()};
    Runs runs_{&arena_};
    size_t bytes_ = 0;
};

// Files are addressed with 32 bits: one mapping of that length covers
// whatever a file grows to, without being made again.
inline constexpr size_t dsfjMapLength = size_t{1} << 32;

struct __dsfjManagedListEntryStruct {
    int FileHandle = -1;
    // Read-only mapping of the open file (or null: reads by pread), and
    // the bytes the file has on the disk (not its pending writes): only
    // these may be read through the mapping.
    const uint8_t* Map = nullptr;
    uint64_t DiskSize = 0;
    // How far each 2 MiB piece of the mapping has been populated (grown
    // as the file is read there).
    std::vector<uint32_t> MapPopulated;
    uint32_t FileSize = 0;
    uint32_t FileOffset = 0;
    __dsfjManagedStatusEnum ManagedStatus = MSError;
    std::u16string FileName;   // canonical form, as journalled
    std::string OsName;        // the Linux path
    std::u16string SavedName;  // saved copy of a deleted file, or empty
    dsfjRanges JournaledRanges;
    uint32_t FileSizeAtXactionStart = 0;
    std::vector<__dsfjGroupedWriteEntryStruct> GroupedWriteEntries;
    dsfjPendingWrites Pending;
    bool SizeInJournal = false;
    bool GroupWriteStarted = false;
    bool DirtyFlag = false;
    __dsfjManagedFileTypeEnum FileType = FileTypeUnknown;
    uint32_t AllocationSize = 0;
    // Used only by the console commands' journal scans.
    uint32_t TestSize = 0;
    bool TestSeen = false;
    bool TestDelete = false;
    bool TestCreate = false;
};

struct __dsfjGlobalStruct {
    dsfjIo DefaultIo;
    dsfjIo* Io = &DefaultIo;
    bool Up = false;
    int JournalHandle = -1;
    uint32_t VolumeSectorSize = 512;
    uint32_t JournalEntrySize = 0;      // E
    uint32_t JournalEntryDataSize = 0;  // D
    uint32_t JournalInitialSize = 0;
    uint32_t JournalOffsetNextEntry = 0;
    uint32_t JournalOffsetLastEntry = 0;
    uint32_t JournalCurrentSize = 0;
    uint32_t JournalExtendSize = 0;
    uint32_t TransactionID = 0;
    uint32_t IoTimeout = 30000;
    // Journal entries are assembled here and appended a buffer at a time
    // (GroupBufferSize bytes, whole entries, at least one).
    std::vector<uint8_t> GroupBuffer;
    // Entries were appended since the journal was last synced.
    bool JournalUnsynced = false;
    // The journal's bytes below this offset have had their write-out
    // started (dsfjIo::writeback).
    uint32_t JournalWrittenBack = 0;
    size_t PendingBytes = 0;  // of every file's pending writes
    // Where neighbouring pending runs are joined into one write: kept, so
    // that each join neither allocates nor zero-fills fresh pages.
    std::vector<uint8_t> JoinBuffer;
    // Two locks, taken in this order. Every call that changes the files,
    // the journal or the list of files holds ChangeAccess throughout, so
    // that a commit excludes every writer from its first write to its
    // last sync. JournalAccess guards what reads use and change (statuses,
    // positions, sizes, mappings, pending writes, the list): reads take it
    // alone, and a changer gives it up while it waits on the disk
    // (dsfjReadersLet), so that reads never wait for a sync.
    std::mutex ChangeAccess;
    std::mutex JournalAccess;
    std::list<std::unique_ptr<__dsfjManagedListEntryStruct>> ManagedFileList;
    // Entries dropped from the list stay allocated (as MSError) so that a
    // handle a caller still holds is refused instead of dangling.
    std::list<std::unique_ptr<__dsfjManagedListEntryStruct>> Retired;
    std::u16string JournalDirectory;
    std::u16string JournalFullPath;
    std::vector<std::string> DatasetRootsOs;
    std::set<std::string> DirtyDirectories;  // to sync before the commit record
    std::atomic<bool> FailureFlag{false};
    std::atomic<bool> SimulateDiskFull{false};
};

extern __dsfjGlobalStruct dsfjGlobal;

// Held by every call that changes something: ChangeAccess, then
// JournalAccess.
class dsfjChangeLock {
public:
    dsfjChangeLock() : change_(dsfjGlobal.ChangeAccess), state_(dsfjGlobal.JournalAccess) {}

private:
    std::lock_guard<std::mutex> change_, state_;
};

// Lets reads in while a holder of dsfjChangeLock waits on the disk: gives
// up JournalAccess for its scope and takes it again at the end, an error
// included. Inside, the holder changes nothing that reads use (sizes,
// pending writes, statuses, handles, the list of files) and uses nothing
// that reads change (positions, the mapping's populated pieces).
class dsfjReadersLet {
public:
    dsfjReadersLet() { dsfjGlobal.JournalAccess.unlock(); }
    ~dsfjReadersLet() { dsfjGlobal.JournalAccess.lock(); }
    dsfjReadersLet(const dsfjReadersLet&) = delete;
    dsfjReadersLet& operator=(const dsfjReadersLet&) = delete;
};

// --- Helpers shared by the source files ------------------------------------
// True when `h` is an entry the layer handed out and still keeps (a
// retired one included); the caller holds JournalAccess.
bool _dsfjHandleKnownLocked(__dsfjHandle h);
[[noreturn]] void _dsfjFail(uint32_t code, int error, std::u16string_view fileName);
// The Linux folder of a path and its last component.
std::string _dsfjParentOs(const std::string& osPath);
// fsync of a folder; errors are returned, not thrown.
int _dsfjDirectorySync(dsfjIo* io, const std::string& osDir);
// Where `osPath` lies beneath one of `roots`: the root's index and the
// relative rest; -1 when it lies beneath none.
int _dsfjRootFind(const std::vector<std::string>& roots, const std::string& osPath,
                  std::string* relative);
// Reads or writes all bytes with the layer's time-out rule (one retry
// after a time-out). Returns 0 or an errno; a short read is zero-filled.
int _dsfjIoRead(dsfjIo* io, int fd, void* buffer, uint32_t bytes, uint64_t offset);
int _dsfjIoWrite(dsfjIo* io, int fd, const void* buffer, uint32_t bytes, uint64_t offset);

// Little-endian fields of the journal's entries.
inline void _dsfjPut32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t _dsfjGet32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// zlib's crc32(crc, bytes, count), computed by ISA-L.
uint32_t _dsfjCrc32(uint32_t crc, const uint8_t* bytes, size_t count);
// Completes a version-2 entry of `entrySize` bytes at `out` whose data
// area already holds its data (the rest of the slot zero): prefix, suffix
// and checksum.
void _dsfjEntrySeal(uint8_t* out, uint32_t entrySize, std::u16string_view name, uint32_t type,
                    uint32_t transactionId, uint32_t dataFileOffset, uint32_t dataSize, uint32_t fileSize);

// Replays `journalOs` (the layer's roots and I/O); throws on failure.
void _dsfjReplay(const std::string& journalOs, const std::u16string& journalName);
// Removes every saved copy ("<name>-DELnnn") in the dataset folders (not
// in folders beneath them).
// Only for the start, once no journal needs them any more: a crash can
// leave copies behind that no journal names (a copy made but not yet
// journalled, copies of a transaction whose commit record was written).
void _dsfjSavedCopiesRemove();
// True for a name that the layer gives saved copies.
bool _dsfjSavedCopyName(std::string_view name);

// The record database's file layer and its undo journal.
//
// Every file of the record database is read and written through this
// layer. Before bytes of a file that existed at the start of the current
// transaction are overwritten, their old contents go to the journal
// `JOURNAL.DAT`; growth, creation and deletion are journalled too. A commit
// makes the data files durable and then marks the journal empty; the next
// start undoes an unfinished transaction from the journal.
//
// Durability (Linux): a journalled file's writes wait in memory (its
// pending writes, which its reads see) until the journal entries that
// protect them are synced; they go to the file at the commit, when the
// file is closed, or earlier when too many wait. So the entries of a whole
// transaction reach the disk with one sync, and always before the data
// they protect. The write-out of a large transaction's entries, and of
// waiting writes once they reach their file, is started at once (a hint to
// the system), so that the syncs that follow find little left to write.
// Data files are synced before the commit record; folders
// are synced after a create, rename or unlink; restored files are synced
// before the journal is removed after a replay. Saved copies of deleted
// files are removed and the journal is cut back only after the commit
// record is on the disk. The commit record is the first slot's 8-byte
// suffix alone (type NONE, the new transaction id): it lies inside one
// sector, so a crash cannot leave half of it.
//
// Torn entries: an entry of several sectors can reach the disk in part
// when the power goes while it is written. This layer writes entries of
// version 2, whose data area ends with a CRC-32 of the whole entry; the
// replay of such a journal ends the transaction at the first entry that
// does not check (torn, or left from an earlier transaction): no data
// write had started behind it, because data waits for the entries' sync.
// Journals of version 1 (no checksum) are still replayed as before.
//
// The journal's first slots are made as NONE entries; the slots it grows
// by later are zero bytes, which the replay reads as the end of the
// transaction like a NONE entry (their suffix is NONE), so growing costs
// no write of the new slots, only the sync of the journal's new size.
//
// A start makes its new journal under the name "JOURNAL.DAT_New" and
// renames it to "JOURNAL.DAT" once it is whole and synced.
//
// Every start removes the saved copies ("<name>-DELnnn") in the dataset
// folders (not in folders beneath them) once the replay has succeeded: a crash between a copy
// and its journal entry, or between the commit record and the removal,
// leaves copies that no journal names any more.
//
// A ".DSS" file that the replay restores is cut back to the length that
// its restored dataset header gives (80 + clusters x cluster size) when
// it is longer; a ".DSS" file without a valid header keeps its size and
// is reported.
//
// Replay confines every path that the journal names beneath one of the
// dataset folders given at start; a journal that names anything else is
// refused. A replay that fails keeps the journal as "JOURNAL.DAT_Saved",
// and no later start goes on while that file exists: an operator either
// deletes it (giving up the undo) or renames it back to "JOURNAL.DAT" to
// retry the replay.
//
// All I/O goes through a small backend (dsfjIo) so that tests can inject
// time-outs and writes that never reached the disk.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/krtypes.h"

// --- Error codes ----------------------------------------------------------
inline constexpr uint32_t dsErrorFJFailure = 0x90060A12;
inline constexpr uint32_t dsErrorFJAccess = 0x90060A13;
inline constexpr uint32_t dsErrorFJPrevious = 0x90060A14;
inline constexpr uint32_t dsErrorFJFlush = 0x90060A15;
inline constexpr uint32_t dsErrorFJRead = 0x90060A16;
inline constexpr uint32_t dsErrorFJWrite = 0x90060A17;
inline constexpr uint32_t dsErrorFJDelete = 0x90060A18;
inline constexpr uint32_t dsErrorFJCopy = 0x90060A19;
inline constexpr uint32_t dsErrorFJHandle = 0x90060A1A;
inline constexpr uint32_t dsErrorFJSectorSize = 0x90060A1B;
inline constexpr uint32_t dsErrorFJVersion = 0x90060A1C;
inline constexpr uint32_t dsErrorFJReplay = 0x90060A1D;
// Codes of the platform file layer that this layer reports.
inline constexpr uint32_t dsfjErrorOpen = 0x90000803;
inline constexpr uint32_t dsfjErrorClose = 0x90000806;
inline constexpr uint32_t dsfjErrorMove = 0x9000080B;
inline constexpr uint32_t dsfjErrorJournalFile = 0x90000842;

// --- Journal entry layout (little-endian) -----------------------------------
inline constexpr uint32_t dsfjPrefixBytes = 540;
inline constexpr uint32_t dsfjSuffixBytes = 8;
inline constexpr uint32_t dsfjNameChars = 260;
inline constexpr uint32_t dsfjEntryVersion = 1;         // no checksum
inline constexpr uint32_t dsfjEntryVersionChecked = 2;  // what this layer writes
// A version-2 entry gives the last four bytes of its data area to the
// CRC-32 (zlib's) of the whole entry, taken with those four bytes zero.
inline constexpr uint32_t dsfjChecksumBytes = 4;

enum __dsfjJournalEntryTypeEnum : uint32_t {
    JournalEntryNONE = 0,
    JournalEntryOVERWRITE = 1,
    JournalEntrySIZE = 2,
    JournalEntryCREATE = 3,
    JournalEntryDELETE = 4,
};

struct __dsfjJournalEntryPrefix {
    uint32_t EntrySize = 0;
    uint32_t EntryVersion = dsfjEntryVersion;
    uint32_t DataFileOffset = 0;
    uint32_t DataSize = 0;
    uint32_t FileSize = 0;
    char16_t FileName[dsfjNameChars] = {};
};

struct __dsfjJournalEntrySuffix {
    uint32_t EntryType = JournalEntryNONE;
    uint32_t TransactionID = 0;
};

// One decoded journal entry.
struct dsfjJournalEntry {
    __dsfjJournalEntryPrefix Prefix;
    std::vector<uint8_t> Data;  // the data area: D bytes, D - 4 in version 2
    __dsfjJournalEntrySuffix Suffix;
};

// Bytes of data an entry of `entrySize` bytes and `version` carries.
uint32_t dsfjEntryDataBytes(uint32_t entrySize, uint32_t version);
// E bytes: prefix, the data area (Data padded or cut to it), suffix; a
// version-2 entry gets its checksum.
std::vector<uint8_t> dsfjEntryEncode(const dsfjJournalEntry& entry, uint32_t entrySize);
// False when `bytes` is not one whole entry of its own EntrySize.
bool dsfjEntryDecode(const uint8_t* bytes, size_t size, dsfjJournalEntry* entry);
// The CRC-32 that a version-2 entry of `size` bytes carries or should.
uint32_t dsfjEntryChecksum(const uint8_t* bytes, size_t size);
// True for a whole version-2 entry whose checksum holds.
bool dsfjEntryChecked(const uint8_t* bytes, size_t size);

// --- Dataset header -------------------------------------------------------------
// The 80-byte header at the start of a ".DSS" file, as far as the replay
// reads it: check fields at 0 and 76, cluster count at 16, cluster size
// at 28. A consistent file is 80 + count x size bytes long.
inline constexpr uint32_t dsfjDatasetHeaderBytes = 80;
inline constexpr uint32_t dsfjDatasetCheckfield = 0x1A2B3C4D;
// False when the header's check fields are wrong, its cluster size is not
// above 32 bytes or the length does not fit 32 bits.
bool dsfjDatasetEnd(const uint8_t header[dsfjDatasetHeaderBytes], uint64_t* end);

// --- I/O backend ----------------------------------------------------------
// POSIX conventions: -1 (or a negative size) and errno on failure. The
// default backend calls the system; tests derive from it.
class dsfjIo {
public:
    virtual ~dsfjIo() = default;
    virtual int open(const std::string& path, int flags, mode_t mode);
    // `relative` beneath the folder `root` (no escape, no outside links).
    virtual int openBeneath(const std::string& root, const std::string& relative, int flags,
                            mode_t mode);
    virtual ssize_t pread(int fd, void* buffer, size_t bytes, off_t offset);
    // A read-only shared mapping of `length` bytes of the file (it may be
    // shorter: only its bytes are touched), or null, in which case the
    // layer reads with pread. Reads of mapped files cost no system call;
    // an I/O error under a mapping ends the process (SIGBUS) where pread
    // would report it.
    virtual const uint8_t* map(int fd, size_t length);
    virtual void unmap(const uint8_t* at, size_t length);
    virtual ssize_t pwrite(int fd, const void* buffer, size_t bytes, off_t offset);
    virtual int datasync(int fd);
    // Starts the write-out of the file's changed pages in [offset, offset +
    // bytes) without waiting for it, so that a later sync finds less left
    // to write. Only a hint: it neither fails nor promises anything.
    virtual void writeback(int fd, off_t offset, off_t bytes);
    virtual int truncate(int fd, off_t size);
    // Makes the file at least `offset + bytes` long, the new bytes zero,
    // with their space taken on the disk where the file system can.
    virtual int allocate(int fd, off_t offset, off_t bytes);
    virtual off_t size(int fd);
    virtual int close(int fd);
    virtual int unlinkAt(int dirFd, const std::string& name);
    virtual int renameAt(int oldDirFd, const std::string& oldName, int newDirFd,
                         const std::string& newName);
};

// --- Managed files -----------------------------------------------------------
enum __dsfjManagedStatusEnum : uint32_t {
    MSError = 0,
    MSExistsOpen = 1,
    MSNewOpen = 2,
    MSExistsClosed = 3,
    MSNewClosed = 4,
    MSDeletedClosed = 5,
};

enum __dsfjManagedFileTypeEnum : uint32_t {
    FileTypeDSS = 0,
    FileTypeIndex = 1,
    FileTypeUnknown = 2,
};

struct __dsfjManagedListEntryStruct;
typedef __dsfjManagedListEntryStruct* __dsfjHandle;

// Where the layer keeps its journal and which folders hold its files.
// Paths in canonical or Linux form.
struct dsfjFolders {
    std::u16string JournalRoot;
    std::vector<std::u16string> DatasetDirectories;
};

// Start-up: replays an unfinished journal, then creates a fresh one.
// `io` (kept, not owned; null for the system) must outlive the layer.
// Settings come from the section "File Journal" of the settings file.
void dsfjInitializeAt(const dsfjFolders& folders, dsfjIo* io = nullptr);
// Shutdown: flushes, removes the journal unless in failure mode.
void dsfjDeinitialize();
// Drops the layer's state as a killed process would: descriptors are
// closed, nothing is flushed, committed or removed. For tests of crashes.
void dsfjAbandon();

__dsfjHandle dsfjOpen(const char16_t* path, BOOLEAN create);
void CloseFile(__dsfjHandle handle);
void dsfjPositionSet(__dsfjHandle handle, uint32_t offset);
void dsfjRead(__dsfjHandle handle, void* buffer, uint32_t bytes);
// dsfjPositionSet and dsfjRead in one step.
void dsfjReadAt(__dsfjHandle handle, uint32_t offset, void* buffer, uint32_t bytes);
// Scattered bytes of one file, each piece as dsfjReadAt, under one hold of
// the layer; the position ends after the last piece.
struct dsfjReadPiece {
    uint32_t offset;
    void* buffer;
    uint32_t bytes;
};
void dsfjReadPieces(__dsfjHandle handle, const dsfjReadPiece* pieces, size_t count);
void dsfjWrite(__dsfjHandle handle, const void* buffer, uint32_t bytes);
// A write group's pieces reach the file (or its pending writes) together
// at dsfjGroupWriteEnd, neighbouring pieces in one write; until then the
// caller keeps their bytes (those added with `copy` excepted) and the
// file's reads are refused. A cancel drops them.
void dsfjGroupWriteBegin(__dsfjHandle handle);
void dsfjGroupWriteAdd(__dsfjHandle handle, const void* bytes, uint32_t count, BOOLEAN copy);
void dsfjGroupWriteEnd(__dsfjHandle handle);
void dsfjGroupWriteCancel(__dsfjHandle handle);
// Deletes a file beneath a dataset folder; unless the transaction created
// it, the file is saved and journalled, known to the layer or not.
void dsfjUnlink(const char16_t* path);
void dsfjRename(const char16_t* oldPath, const char16_t* newPath);
void dsfjCopy(const char16_t* source, const char16_t* destination);
void dsfjCommit();
// Writes what waits for the journal's sync (after that sync) without a
// commit, so that the files hold every change made so far; in failure
// mode it does nothing. For a flusher that could not commit.
void dsfjPendingWrite();
void dsfjFailureSet();
uint32_t dsfjJournalSizeGet();
__dsfjHandle dsfjManagedFileFind(const char16_t* path);
uint32_t dsfjFileSizeGet(__dsfjHandle handle);
void dsfjTruncate(__dsfjHandle handle, uint32_t size);
void dsfjDiskFullSimulate(uint32_t full);

// Registers the console commands of the group "dsfj" (the layer's own and
// those over test files). Called once by the record database's start-up.
void dsfjCommandRegister();

// The journal's path and entry size (E) while the layer is up; for tests.
std::u16string dsfjJournalPathGet();
uint32_t dsfjJournalEntrySizeGet();

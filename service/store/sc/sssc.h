// Store-common: the part of every task's policy specification that both
// store types share, the open file table (OFT) of a target task with its
// stream entries and Holdfast object handles, and the table of folders a
// source task has scanned.
//
// Every OFT entry has a 32-bit handle, unique in the process, that stands
// for the entry wherever a 32-bit identity of it is kept (the journal
// manager's prescan summary); scOFTEntryFromHandle finds the entry again.
//
// Names compare exactly: the name table keys are exact (two files that
// differ only in case are two entries), and so are the scanned-folder
// trees.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/gs/gsl.h"
#include "base/krtypes.h"
#include "base/pi/pici.h"
#include "base/pi/pism.h"
#include "service/gs/gsh.h"
#include "service/store/sc/ssscft.h"
#include "service/store/sc/ssscnt.h"
#include "service/store/sf/sfrec.h"
#include "service/vm/vmao.h"

struct __tmpmPolicySpecStruct;

// OFTState bits the common code sets or tests.
enum : uint32_t {
    ssscOFTHoldfastExisted = 0x01,
    ssscOFTStream = 0x08,
    ssscOFTDirectory = 0x10,
    ssscOFTAttributesNormal = 0x20,
    ssscOFTHoldfastDynamic = 0x40,
    ssscOFTRemoveAtRelease = 0x80,
    ssscOFTFile = 0x100,
    ssscOFTHoldfastDynamicClosed = 0x400,
    ssscOFTReservedForPlay = 0x10000,
    ssscOFTHeld = 0x80000,
    ssscOFTHoldfastClosed = 0x100000,
    ssscOFTReservationPassed = 0x200000,
    ssscOFTPrescanOpen = 0x400000,
    ssscOFTHandleUncounted = 0x01000000,
    ssscOFTKindMask = 0x110,
    ssscOFTCloseMask = 0xFE48FFBF,
};

struct __ssscOpenFileTableEntryStruct {
    uint32_t DynamicFileID;  // bit 31 set; 0 = none
    uint32_t SyncFileID;     // bit 31 clear; 0 = none
    uint32_t PrePlayFileID;
    ssscFileHandle SyncFileHandle;
    ssscFileHandle DynamicFileHandle;
    _vmObjectHandle VMHandle;
    uint32_t OFTState;
    __tmpmPolicySpecStruct* PolicySpec;
    uint16_t ReferenceCount;
    uint16_t OpenWriteCount;
    uint16_t TransactionOpenCount;
    uint16_t NumStreams;
    uint16_t VMReferenceCount;
    uint16_t CreateDisposition;
    __gslListHandle StreamList;  // records hold stream entry pointers
    uint32_t DesiredAccess;
    uint32_t CreateOptions;
    uint32_t EntryPlayedTime;
    uint64_t SyncOpenTimeStamp;  // 0x7FFFFFFFFFFFFFFF when closed
    __ssscOpenFileTableEntryStruct* DefaultFile;
    KRsfPropertiesPackage FileProperties;
    KRsfStorePath FileName;   // volume-rooted on the source; a stream's with ':' and its name
    char16_t* SecondName;     // a stream: ':' and its name; a file: its name on this server
    uint32_t Handle;          // the entry's 32-bit identity
};
typedef __ssscOpenFileTableEntryStruct* __ssscOpenFileTableEntry;

// A node of a scanned-folder tree: a folder component, its children's
// splay tree and the time it was recorded as scanned.
struct __ssscDirScannedTableEntryStruct {
    char16_t* ContainerName;
    __ssscDirScannedTableEntryStruct* RootLink;  // root of the children tree
    uint64_t ScanTime;                           // 0 = not yet
    __ssscDirScannedTableEntryStruct* Parent;    // a root's Parent is itself
    __ssscDirScannedTableEntryStruct* LeftChild;
    __ssscDirScannedTableEntryStruct* RightChild;
};
typedef __ssscDirScannedTableEntryStruct* __ssscDirScannedTableEntry;

struct _ssscSourceInfo {
    uint32_t NextSyncFileID;
    __pismMutex NextSyncFileIDMutex;
    __pismMutex JournalHandleMutex;
    __ssscDirScannedTableEntry DirScannedTable[26];  // one tree per drive letter
    __pismMutex DirScannedTableMutex;
};

struct _ssscDestInfo {
    BOOLEAN LastSyncEntryPlayed;   // the synchronization's last entry is played
    BOOLEAN SyncPhaseIsComplete;
    BOOLEAN JMPlayActive;          // an entry is being played
    uint64_t SyncDynamicTimeStamp;  // dynamic entries older than it may play
    __pismMutex SyncDynamicTimeMutex;
    __pismMutex OpenFileListMutex;
    __pismMutex OpenFileResLockMutex;  // Holdfast store tasks
    __gshHandle OpenFileIDTable;        // u32 identity -> entry
    __gshHandle PrePlayFileIDTable;     // u32 prescan identity -> entry
    __gshHandle OpenFileNameTable;      // name (exact) -> entry
    __gslListHandle OpenFileList;  // the entries themselves, newest first
    __gslListHandle VMReleaseRequests;  // Holdfast store tasks
    uint32_t EntryPlayedTime;  // seconds since 1970 of the last entry played
    void* dynContext;  // the journal being played, of each kind
    void* synContext;
    // Replica paths of files the play had to make because the source opened
    // a file the synchronization had not placed yet, each with the last
    // close times held back from it (empty: none yet) (NT store play; made
    // on first use, under OpenFileListMutex).
    std::map<std::u16string, std::vector<uint8_t>>* StandIns;
    // Replica paths the synchronization placed while it runs, each with the
    // time the source's read of it began (NT store play; the latest few
    // thousand, under OpenFileListMutex). Looked up by whole path only:
    // hashed, since a deep tree's paths share long beginnings that every
    // compare of an ordered map walks again.
    std::unordered_map<std::u16string, uint64_t>* SyncPlaced;
    size_t SyncPlacedTrimAt;  // the size at which it is trimmed next (0: the usual)
    // The SyncOpenTimeStamp of every listed entry with a SyncFileID (made on
    // first use, under OpenFileListMutex): every close of the play asks for
    // the oldest open read, and a first synchronization leaves thousands of
    // entries in the list that a walk would pass over each time.
    std::multiset<uint64_t>* SyncOpenTimes;
};

union _ssscTaskInfo {
    _ssscSourceInfo Source;
    _ssscDestInfo Dest;
};

struct _ssscPolicySpecificMem {
    _ssscftTaskMemory FOT;
    BOOLEAN SourceMachine;
    BOOLEAN HoldfastStore;
    _ssscTaskInfo Info;
};

struct __ssscGlobals {
    __piciScreenHandle DynamicScreen;  // "Store Common (Dynamic)"
    __piciScreenHandle SyncScreen;     // "Store Common (Sync)"
    uint32_t* OFTEntries;              // counter 204
    uint32_t* Counter201;
    uint32_t* Counter202;
    uint32_t* Counter203;
    uint32_t* ScannedFolders;          // counter 205
    uint32_t OrdaReadWriteBufferSize;  // "NT Store Sync Support"
};
extern __ssscGlobals ssscGlobals;

inline constexpr uint32_t ssscErrorFileInfo = 0x9027190A;
inline constexpr uint64_t ssscSyncOpenClosed = 0x7FFFFFFFFFFFFFFFull;

// Start-up (screens, counters, settings) and shutdown of the store-common
// code; the store front runs them.
void ssscInitialize();
void ssscDeinitialize();

// The store-common memory of a task, and the slot-0 and slot-1 routines
// that both store types call first.
_ssscPolicySpecificMem* ssscPolicyMemGet(__tmpmPolicySpecStruct* spec);
void ssscPolicyMemInit(__tmpmPolicySpecStruct* spec, BOOLEAN sourceMachine);
void ssscPolicyMemDeinit(__tmpmPolicySpecStruct* spec, BOOLEAN sourceMachine);

// --- The open file table ----------------------------------------------
// A zeroed entry for `name` (volume-rooted). A ':' at character 2 or later
// makes it a stream entry. A negative identity is dynamic, a positive one
// synchronization.
__ssscOpenFileTableEntry scOFTEntryCreate(__tmpmPolicySpecStruct* spec, const char16_t* name, uint32_t state,
                                          int32_t identity);
__ssscOpenFileTableEntry scOFTStreamEntryCreate(__tmpmPolicySpecStruct* spec, const char16_t* fileName,
                                                const char16_t* streamName, uint32_t state, int32_t identity);
// Lists the entry (a stream on its file's entry, made when missing) and
// enters its names and identities in the tables.
void scOFTEntryInsert(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry, const char16_t* localName);
__ssscOpenFileTableEntry scOFTEntryByName(__tmpmPolicySpecStruct* spec, const char16_t* name);
// The entry of a name and, for a stream, the entry of its file.
__ssscOpenFileTableEntry scOFTEntryByNameForPrescan(__tmpmPolicySpecStruct* spec, const char16_t* name,
                                                    __ssscOpenFileTableEntry* fileEntry);
__ssscOpenFileTableEntry scOFTEntryByID(__tmpmPolicySpecStruct* spec, uint32_t identity);
__ssscOpenFileTableEntry scOFTEntryByPrePlayID(__tmpmPolicySpecStruct* spec, uint32_t identity);
// The entry of a handle, or null (also when it belongs to another task
// than `spec`, when one is given).
__ssscOpenFileTableEntry scOFTEntryFromHandle(__tmpmPolicySpecStruct* spec, uint32_t handle);
// Takes an identity off the entry and removes the entry when nothing holds
// it any more (a stream's file entry too, when that is left empty).
void _ssscOFTEntryRemove(__tmpmPolicySpecStruct* spec, uint32_t identity, __ssscOpenFileTableEntry entry);
// Counts an entry's SyncOpenTimeStamp in or out of its task's record of
// them, when the entry has a SyncFileID (the caller holds
// OpenFileListMutex; for the table's own changes of the entry).
void scOFTSyncOpenCount(__ssscOpenFileTableEntry entry, bool in);
// Sets an entry's SyncOpenTimeStamp (takes OpenFileListMutex).
void scOFTSyncOpenTimeSet(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry, uint64_t stamp);
// The oldest SyncOpenTimeStamp of the entries with a SyncFileID, or
// nothing when none has one (takes OpenFileListMutex).
std::optional<uint64_t> scOFTSyncOpenOldest(__tmpmPolicySpecStruct* spec);
// Closes the entry's file handles and its Holdfast handle, frees its names.
void scOFTEntryHandlesClose(__ssscOpenFileTableEntry entry);

// The system name of a task's objects in the Holdfast store: its source.
const char16_t* ssscSystemNameGet(__tmpmPolicySpecStruct* spec);

// Holdfast object handles of entries.
void _ssscVMObjectHandleGet(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry, BOOLEAN count);
void _ssscVMObjectHandleClose(__ssscOpenFileTableEntry entry, BOOLEAN decrement, BOOLEAN force);
void _ssscVMObjectHandleCloseAlways(__ssscOpenFileTableEntry entry);

// FALSE for Windows errors 2, 3, 5 and 267 (the object is gone or out of
// reach); any other failure throws ssscErrorFileInfo with NTError.
BOOLEAN scFileInfoGet(const char16_t* path, KRsfPropertiesPackage* properties);

// --- Scanned folders (source) ----------------------------------------------
// `listedFrom`: when the folder's listing began (0: now); a change after it
// may or may not be in the listing.
void scDirScannedAdd(__tmpmPolicySpecStruct* spec, KRsfStorePath path, uint64_t listedFrom = 0);
// TRUE with the node of the path's parent folder when every component is
// recorded.
BOOLEAN scDirScannedFind(__tmpmPolicySpecStruct* spec, KRsfStorePath path, __ssscDirScannedTableEntry* node);

// The name splay tree of one folder level.
void ssscSplayInsert(__ssscDirScannedTableEntry parent, __ssscDirScannedTableEntry node);
// The node of `name` below a root link, splayed to the root; on a miss the
// last node visited is splayed there and null is returned.
__ssscDirScannedTableEntry ssscSplayFind(__ssscDirScannedTableEntry* rootLink, const char16_t* name);
// Frees the node, everything recorded below it and its subtrees, and
// unlinks it from its splay parent (the owner of a root clears its link).
// Iterative: a tree may be a long chain.
void ssscSplayFree(__ssscDirScannedTableEntry node);

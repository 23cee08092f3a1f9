// The play of journal entries that both store types share: the dispatch
// behind store slots 20 to 25 (version check, entry types, counters 201
// to 203, reservations around a play range), the prescan and play of the
// driver's dynamic entries through the open file table, and the table of
// handlers through which each store type does its own part.
//
// A handler answers TRUE when the entry is done and FALSE for "not yet"
// (the journal manager offers the entry again); failures are thrown.
// Entries reach the handlers as the journal codec's checked views; every
// field a handler reads beyond the codec's checks is read through it too.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/krtypes.h"
#include "base/pi/pidt.h"
#include "service/jm/jmfile.h"
#include "service/store/sc/sssc.h"
#include "service/store/sf/sf.h"

struct __tmpmPolicySpecStruct;
struct _jmInboundJournalStruct;
struct scssSyncEntry;  // a decoded synchronization entry (scss.h)

// Error codes of the common play.
enum : uint32_t {
    scErrorOrphanIO = 0x9027191B,
    scErrorOrphanSetInfo = 0x90271920,
    scErrorMismatch = 0x90271955,
    scErrorRenameOpenForSync = 0x90271965,
    scErrorHoldfastSource = 0x902F2501,
};

// An open file-table entry's identity in the dynamic journals (bit 31 set).
inline constexpr uint32_t scDynamicIDBit = 0x80000000;

// What a store type does itself. A dynamic handler receives the entry and
// gives back the open-file-table entry it worked on (or null), whose
// played time the common code then sets. An empty handler plays the entry
// with nothing to do.
struct scStoreTypeOpsStruct {
    typedef BOOLEAN (*DynamicHandler)(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                      __ssscOpenFileTableEntry* worked);
    typedef BOOLEAN (*SyncHandler)(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry);
    // Type 3 and the major functions of type 4.
    DynamicHandler OFTEntryProcess;
    DynamicHandler CreateFileIRPProcess;     // 0
    DynamicHandler CloseFileIRPProcess;      // 2
    DynamicHandler WriteIRPProcess;          // 4
    DynamicHandler SetFileInfoIRPProcess;    // 6
    DynamicHandler FlushBuffersIRPProcess;   // 9
    DynamicHandler FsCtrlIRPProcess;         // 13
    DynamicHandler CleanupIRPProcess;        // 18
    DynamicHandler SetSecurityIRPProcess;    // 21
    DynamicHandler PostRenameHelperProcess;  // 254, minor function 2
    DynamicHandler CloseFileTimesProcess;    // 255
    DynamicHandler ReProtectRequestProcess;  // type 8
    DynamicHandler DelObjectRequestProcess;  // type 10
    // A run of writes (two or more) of one object at adjacent offsets, each
    // the entry after the one before in play order, written in one call.
    // Null: each goes to WriteIRPProcess.
    typedef BOOLEAN (*WriteRunHandler)(__tmpmPolicySpecStruct* spec, const jmEntryView* entries, uint32_t count,
                                       __ssscOpenFileTableEntry* worked);
    WriteRunHandler WriteRunProcess;
    // After every entry (or run of writes) played (dynamic or
    // synchronization).
    void (*PlayEnd)(__tmpmPolicySpecStruct* spec);
    // Synchronization entries of the object itself; the open handler maps
    // the name and calls _scssObjectOpenEntryProcess, the close handler
    // _scssObjectCloseEntryProcess.
    SyncHandler ObjectOpenProcess;
    SyncHandler ObjectCloseProcess;
    SyncHandler ObjectMetaDataProcess;
    SyncHandler ObjectDeleteProcess;
    SyncHandler ObjectTransferredProcess;
    // After the synchronization's last entry is played.
    SyncHandler SyncPhaseCompleteProcess;
    // The reservation of an object for play: `newObject` is the entry's
    // 0x200000 mark, `hold` keeps it reserved (0x80000).
    BOOLEAN (*ObjectReserve)(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry, BOOLEAN newObject,
                             BOOLEAN hold);
    void (*ObjectRelease)(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry);
    // The five object operations of the region-descriptor build. An object
    // handle begins with its _scssORDAObjectHandleType.
    void* (*ORDAObjectOpen)(__tmpmPolicySpecStruct* spec, KRsfStorePath container, const sfFindResults* object);
    // The object's path on this server (canonical); FALSE: none.
    BOOLEAN (*ORDAObjectPathGet)(void* handle, std::u16string* path);
    uint32_t (*ORDAObjectAttributesGet)(void* handle);  // all ones: gone
    // The object's metadata block (pimMalloc; the caller frees it).
    uint8_t* (*ORDAObjectMetaDataGet)(void* handle, uint64_t streamLength, uint32_t* size);
    void (*ORDAObjectClose)(void* handle);
};
typedef const scStoreTypeOpsStruct* scStoreTypeOps;

// The handlers of a store tag (1 NT, 2 Holdfast); until a store type has
// landed its own are seams. Set replaces them (tests; null restores).
scStoreTypeOps scStoreTypeOpsGet(uint32_t storeTag);
scStoreTypeOps scStoreTypeOpsSet(uint32_t storeTag, scStoreTypeOps ops);

// What the common play asks of the journal manager, which fills the table
// at its start (empty: nothing to walk, times of 0).
struct scJournalHooksStruct {
    BOOLEAN (*ObjectFindFirst)(__tmpmPolicySpecStruct* spec, uint32_t* object);
    BOOLEAN (*ObjectFindNext)(__tmpmPolicySpecStruct* spec, uint32_t* object, BOOLEAN deleteClosed);
    pidtTime (*EntryTimeToDateTime)(uint64_t entryTime, _jmInboundJournalStruct* journal);
};
void scJournalHooksSet(const scJournalHooksStruct* hooks);
pidtTime scEntryTimeToDateTime(uint64_t entryTime, void* journal);

// "Store Common" setting OrphanIORestart (read at the store-common start).
void scPlaySettingsRead();

// --- Store slots 20 to 25, the same routines for both store types ------------------
BOOLEAN scdmJournalEntryPreprocess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry);
BOOLEAN scdmJournalEntryPlay(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                             _jmInboundJournalStruct* journal);
// A run of writes of one object at adjacent offsets (the journal manager
// gathers it): the number of its first entries played, 0 when the first
// cannot be played yet. Entries the store may not play yet end the run.
uint32_t scdmJournalWriteRunPlay(__tmpmPolicySpecStruct* spec, const jmEntryView* entries, uint32_t count,
                                 _jmInboundJournalStruct* journal);
BOOLEAN scdmJournalEntryPrePlay(__tmpmPolicySpecStruct* spec, const jmEntryView* entry, uint32_t* classification,
                                uint32_t* object);
BOOLEAN scdmObjectsReserve(__tmpmPolicySpecStruct* spec);
void scdmObjectsRelease(__tmpmPolicySpecStruct* spec);
void scdmTaskXActionSafe(__tmpmPolicySpecStruct* spec);
// The scan-ahead of a Holdfast store task: the object of an open-file-table
// record or a create is brought back from tape ahead of play.
void scdmScanAheadEntryProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry);

// --- Dynamic entries ----------------------------------------------------------------
// The prescan's bookkeeping: `object` receives the handle of the object's
// (file) entry, or 0.
BOOLEAN PrePlay(__tmpmPolicySpecStruct* spec, const jmEntryView* entry, uint32_t* classification, uint32_t* object);
BOOLEAN _scdsDynamicEntryPlay(__tmpmPolicySpecStruct* spec, const jmEntryView* entry, _jmInboundJournalStruct* journal);
uint32_t _scdsWriteRunPlay(__tmpmPolicySpecStruct* spec, const jmEntryView* entries, uint32_t count,
                           _jmInboundJournalStruct* journal);

// --- The open file table as the play changes it ----------------------------------
// The stream entries of a file entry (callers hold the table's mutex).
std::vector<__ssscOpenFileTableEntry> scOFTStreams(__ssscOpenFileTableEntry file);
void scOFTEntryRename(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry, const char16_t* newName);
void scOFTPrePlayIDsClear(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry file);
BOOLEAN scOFTStreamsCoverFile(__ssscOpenFileTableEntry file);
// The prescan's form: prescan identities and open counts move to the
// stream entries of the same names under the new file.
void scOFTStreamsMovePrescan(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry from,
                             __ssscOpenFileTableEntry to);
// The play's form: identities, counts, access, options and handles move.
void scOFTStreamsMove(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry from, __ssscOpenFileTableEntry to);
// Gives an entry a dynamic (bit 31 set) or synchronization identity and
// enters it in the identity table; the clear takes that identity away
// without removing the entry.
void scOFTEntryIDSet(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry, uint32_t identity);
void scOFTEntryIDClear(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry, uint32_t identity);
// The entry's prescan identity (0: none) in the prescan's table.
void scOFTPrePlayIDSet(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry, uint32_t identity);
// Taking an object for writing: the store type's reservation of the
// entry's file.
BOOLEAN scOFTObjectTake(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry);
void scOFTObjectRelease(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry);

// --- Reading a dynamic entry's data (the store types' handlers) -----------------
// The data area and the data behind it, as the codec checked them.
struct scDynamicData {
    KR_JNL_DATA_AREA Area{};
    const uint8_t* Data = nullptr;
    uint32_t Length = 0;
};
// Refuses an entry whose data does not hold together: 0x90281D08 with
// UINT32 = its type.
[[noreturn]] void scEntryBad(const jmEntryView& entry);
// The entry's data area and data (a type-4 entry), else scEntryBad.
scDynamicData scDynamicOf(const jmEntryView& entry);
// A terminated UTF-16 text at `at` within the data; `next` (optional)
// receives the offset after its terminator. One that runs past the data
// refuses the entry.
std::u16string scEntryTextAt(const jmEntryView& entry, const scDynamicData& d, uint32_t at, uint32_t* next = nullptr);
// The pieces of a run of writes (WriteRunProcess): one per entry, in
// order, with the object's id and the run's first offset. False when the
// run holds a paged write (each is then played on its own: it is cut at
// the end of file); an entry that does not follow the one before refuses
// the run.
struct scWriteRun {
    std::vector<struct iovec> Parts;
    uint32_t FileID = 0;
    uint64_t Offset = 0;
};
bool scWriteRunGet(const jmEntryView* entries, uint32_t count, scWriteRun* run);
// Set zero data on a file the play holds open: zeros written from `from`
// up to `to` in pieces of at most 1 MiB; the first failure's status.
namespace kr::nt {
class File;
}
int32_t scZeroDataWrite(kr::nt::File* file, uint64_t from, uint64_t to);

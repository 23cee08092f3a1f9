// Store-common: start-up, the store-common task memory and the open file
// table.
#include "service/store/sc/sssc.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pim.h"
#include "base/pi/pis.h"
#include "base/prf/prf.h"
#include "platform/text/krtext.h"
#include "service/store/sc/scplay.h"
#include "service/tm/tmpm.h"

// Maintains a target task's open entries, which can be reached by name, by synchronization or
// dynamic identity, and by prescan identity. The three hash tables store 32-bit handles, not
// pointers, and a process-wide map turns a handle into its entry, so a released handle resolves to
// null. ssscPolicyMemInit has to run before the table is used; an entry is then created, inserted,
// looked up and finally removed once nothing holds it. The task's OpenFileListMutex guards its
// list, tables and open times. The handle map has its own mutex, which may be taken while
// OpenFileListMutex is held.
__ssscGlobals ssscGlobals{};

namespace {

// Takes the counts while a counter pointer is null, so entryNew and entryFree need no test of
// their own.
uint32_t dummyCounter = 0;
uint32_t& counter(uint32_t* c) { return c ? *c : dummyCounter; }

// --- Entry handles -----------------------------------------------------------

std::mutex handlesMutex;
// Callers hold handlesMutex while they use the map.
std::unordered_map<uint32_t, __ssscOpenFileTableEntry>& handles() {
    static std::unordered_map<uint32_t, __ssscOpenFileTableEntry> all;
    return all;
}
uint32_t nextHandle = 0;

uint32_t handleAssign(__ssscOpenFileTableEntry entry) {
    std::lock_guard lock(handlesMutex);
    // Skips 0 when the counter wraps after 0xFFFFFFFF, and skips handles still in use, so a
    // long-lived entry keeps its number to itself.
    do ++nextHandle;
    while (nextHandle == 0 || handles().count(nextHandle));
    handles()[nextHandle] = entry;
    return nextHandle;
}

void handleRelease(uint32_t handle) {
    std::lock_guard lock(handlesMutex);
    handles().erase(handle);
}

// --- Helpers ---------------------------------------------------------------------

_ssscDestInfo& dest(__tmpmPolicySpecStruct* spec) { return ssscPolicyMemGet(spec)->Info.Dest; }

// The copy belongs to the caller and is released with textFree. ":s" takes 3 units, 6 bytes, with
// the terminator.
char16_t* textDup(std::u16string_view text) {
    auto* p = static_cast<char16_t*>(pimMalloc((text.size() + 1) * sizeof(char16_t)));
    std::copy(text.begin(), text.end(), p);
    p[text.size()] = 0;
    return p;
}

// Clears the caller's pointer too: entryFree runs after scOFTEntryHandlesClose during task
// shutdown and must not free the same text again.
void textFree(char16_t*& text) {
    pimFree(text);
    text = nullptr;
}

// Resolves a table value, which is a 4-byte handle; null data means the key was not found. No task
// is passed for checking because the tables already belong to one task.
__ssscOpenFileTableEntry entryFromData(void* data) {
    if (!data) return nullptr;
    uint32_t handle;
    std::memcpy(&handle, data, 4);
    return scOFTEntryFromHandle(nullptr, handle);
}

__ssscOpenFileTableEntry entryNew(__tmpmPolicySpecStruct* spec, std::u16string_view fileName,
                                  std::u16string_view streamName, uint32_t state, int32_t identity) {
    // Allocated as a list record, so that gslListInsert can link the entry itself. It therefore
    // has to be freed with gslListRemovedRecordFree.
    auto* e = static_cast<__ssscOpenFileTableEntry>(gslListRecordAllocate(sizeof(__ssscOpenFileTableEntryStruct)));
    std::memset(e, 0, sizeof *e);
    e->PolicySpec = spec;
    e->OFTState = state;
    // Sorts after real open times, so an entry that is not open does not pass for the oldest open
    // read.
    e->SyncOpenTimeStamp = ssscSyncOpenClosed;
    try {
        // Room for the stream's full name, which the insert appends.
        const std::u16string file(fileName);
        e->FileName = sfspStorePathAlloc(static_cast<uint32_t>(fileName.size() + streamName.size() + 2));
        // For a stream this is still the bare file name. insertLocked needs it in that form to
        // find the file's entry.
        sfspStorePathSet(e->FileName, NTVolumeRooted, file.c_str());
        if (!streamName.empty()) {
            // Replaces the file and directory bits with the stream bit: state 0x100 becomes 0x08.
            e->OFTState = (state & ~ssscOFTKindMask) | ssscOFTStream;
            e->SecondName = textDup(streamName);
        }
    } catch (...) {
        // textDup is the last step that can throw here, so SecondName needs no release, and no
        // handle or count has been taken yet.
        if (e->FileName) sfspStorePathFree(e->FileName);
        gslListRemovedRecordFree(e);
        throw;
    }
    // The sign picks the field: -5 is stored as DynamicFileID 0xFFFFFFFB, 7 as SyncFileID 7.
    // Identity 0 leaves both at 0, meaning none.
    if (identity < 0) e->DynamicFileID = static_cast<uint32_t>(identity);
    else e->SyncFileID = static_cast<uint32_t>(identity);
    e->Handle = handleAssign(e);
    ++counter(ssscGlobals.OFTEntries);
    return e;
}

// Identity 0 means none and must not become a key, or entries without an identity would collide on
// it.
void idAdd(__gshHandle table, uint32_t id, uint32_t handle) {
    if (id) gshKeyAdd(table, &id, &handle);
}
void idDelete(__gshHandle table, uint32_t id) {
    if (id && gshKeyExists(table, &id)) gshKeyDelete(table, &id);
}

// Inserts under OpenFileListMutex (held by the caller).
void insertLocked(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e) {
    _ssscDestInfo& d = dest(spec);
    if (e->OFTState & ssscOFTStream) {
        // Has to come before the stream name is appended, while FileName still names the file
        // alone.
        __ssscOpenFileTableEntry file = entryFromData(gshKeyFind(d.OpenFileNameTable, e->FileName->Name));
        if (!file) {
            // A placeholder without state or identity. It lacks the stream bit, so the recursive
            // insert goes one level deep.
            file = entryNew(spec, e->FileName->Name, u"", 0, 0);
            insertLocked(spec, file);
        }
        if (!file->StreamList) file->StreamList = gslListCreate(nullptr, FALSE);
        // Copies the pointer into a new record, whereas OpenFileList links the entry itself. The
        // stream can thus be in both lists.
        gslListAdd(file->StreamList, gslPositionEnd, &e, sizeof e);
        e->DefaultFile = file;
        ++file->NumStreams;
        // Turns "a.txt" into "a.txt:s", the key under which the stream is entered next.
        sfspStreamNameAppend(e->FileName, e->SecondName);
    }
    gshKeyAdd(d.OpenFileNameTable, e->FileName->Name, &e->Handle);
    gslListInsert(d.OpenFileList, 0, e);
    scOFTSyncOpenCount(e, true);
    // Adds one for each identity that is set; an entry is expected to carry at most one of the
    // three.
    if ((e->SyncFileID != 0) + (e->DynamicFileID != 0) + (e->PrePlayFileID != 0) > 1)
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
    idAdd(d.OpenFileIDTable, e->SyncFileID ? e->SyncFileID : e->DynamicFileID, e->Handle);
    idAdd(d.PrePlayFileIDTable, e->PrePlayFileID, e->Handle);
}

// Deletes the record that points to the stream, not the stream's entry. Returns false when the
// file has no list or the stream is not on it.
bool streamDetach(__ssscOpenFileTableEntry file, __ssscOpenFileTableEntry stream) {
    if (!file || !file->StreamList) return false;
    for (void* r = gslListGetAbsolute(file->StreamList, 0, 0); r; r = gslListGetRelative(file->StreamList, r, gslListRecordNext)) {
        __ssscOpenFileTableEntry s;
        std::memcpy(&s, r, sizeof s);
        if (s == stream) {
            gslListDelete(file->StreamList, r);
            --file->NumStreams;
            return true;
        }
    }
    return false;
}

// PrePlayFileID and ReferenceCount do not keep an entry here; removeLocked checks a file's
// ReferenceCount separately.
bool removable(const __ssscOpenFileTableEntryStruct* e) {
    return !e->TransactionOpenCount && !e->NumStreams && !e->SyncFileID && !e->DynamicFileID;
}

// Frees an entry that is no longer listed anywhere.
void entryFree(__ssscOpenFileTableEntry e) {
    if (e->FileName) sfspStorePathFree(e->FileName);
    textFree(e->SecondName);
    if (e->StreamList) gslListDestroy(e->StreamList);
    // Released before the memory, so that a lookup by handle cannot return a freed entry.
    handleRelease(e->Handle);
    gslListRemovedRecordFree(e);
    --counter(ssscGlobals.OFTEntries);
}

void removeLocked(__tmpmPolicySpecStruct* spec, uint32_t identity, __ssscOpenFileTableEntry e) {
    _ssscDestInfo& d = dest(spec);
    __ssscOpenFileTableEntry file = nullptr;
    if ((e->OFTState & ssscOFTStream) && e->DefaultFile && !e->TransactionOpenCount) {
        // Kept in a local because the stream's entry may be freed before its file is examined
        // below.
        file = e->DefaultFile;
        if (!streamDetach(file, e)) pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        e->DefaultFile = nullptr;
    }
    if (identity && (identity == e->DynamicFileID || identity == e->SyncFileID)) {
        // Must precede the clearing of SyncFileID: scOFTSyncOpenCount ignores entries without one,
        // and the stamp would stay in the set.
        if (identity == e->SyncFileID) scOFTSyncOpenCount(e, false);
        idDelete(d.OpenFileIDTable, identity);
        (identity == e->DynamicFileID ? e->DynamicFileID : e->SyncFileID) = 0;
    }
    if (removable(e)) {
        // An entry still open for prescan or holding an object handle is reported and stays
        // listed.
        if ((e->OFTState & ssscOFTPrescanOpen) || e->VMHandle) {
            pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        } else {
            if (piciVolumeLevelGet() >= 2)
                piciPrintf(ssscGlobals.DynamicScreen, u"  _ssscOFTEntryRemove: OFT = 0x%0X\n", e->Handle);
            // Unlinks without freeing. The name and prescan keys are read from the entry next, so
            // entryFree comes last.
            gslListRemove(d.OpenFileList, e);
            gshKeyDelete(d.OpenFileNameTable, e->FileName->Name);
            idDelete(d.PrePlayFileIDTable, e->PrePlayFileID);
            entryFree(e);
        }
    }
    // A file entry left without streams, references or reservation goes too.
    if (file && !(file->OFTState & (ssscOFTHeld | ssscOFTPrescanOpen)) && !file->NumStreams &&
        !file->ReferenceCount && removable(file) && !file->VMHandle)
        removeLocked(spec, 0, file);
}

}  // namespace

// --- Start-up ------------------------------------------------------------------------

void ssscInitialize() {
    ssscGlobals.DynamicScreen = piciScreenCreate(u"Store Common (Dynamic)");
    ssscGlobals.SyncScreen = piciScreenCreate(u"Store Common (Sync)");
    // Fetched before any entry is made, so that the additions and subtractions for an entry reach
    // the same counter.
    ssscGlobals.OFTEntries = prfGetCtr32(204, 0);
    ssscGlobals.Counter201 = prfGetCtr32(201, 0);
    ssscGlobals.Counter202 = prfGetCtr32(202, 0);
    ssscGlobals.Counter203 = prfGetCtr32(203, 0);
    ssscGlobals.ScannedFolders = prfGetCtr32(205, 0);
    const int32_t piece = piiProfileIntGet(u"NT Store Sync Support", u"OrdaReadWriteBufferSize", 0x10000);
    // Zero or a negative setting falls back to 65536 bytes; cast directly, -1 would become
    // 4294967295.
    ssscGlobals.OrdaReadWriteBufferSize = piece > 0 ? static_cast<uint32_t>(piece) : 0x10000;
    scPlaySettingsRead();
    ssscftSettingsRead();
}

void ssscDeinitialize() {
    if (ssscGlobals.DynamicScreen) piciScreenDestroy(ssscGlobals.DynamicScreen);
    if (ssscGlobals.SyncScreen) piciScreenDestroy(ssscGlobals.SyncScreen);
    ssscGlobals.DynamicScreen = ssscGlobals.SyncScreen = nullptr;
}

// --- Task memory ---------------------------------------------------------------------

_ssscPolicySpecificMem* ssscPolicyMemGet(__tmpmPolicySpecStruct* spec) {
    // Points into the specification itself, so the caller must not free it.
    return &spec->ComponentMemory.Replication.StoreMemory.Common;
}

void ssscPolicyMemInit(__tmpmPolicySpecStruct* spec, BOOLEAN sourceMachine) {
    _ssscPolicySpecificMem* m = ssscPolicyMemGet(spec);
    // Leaves the pointers null, which the make-on-first-use members and the shutdown code rely on.
    std::memset(m, 0, sizeof *m);
    m->SourceMachine = sourceMachine;
    m->HoldfastStore = spec->StoreTag == sfHXFileStore;
    // Source and Dest share a union, so SourceMachine decides which half is valid. dest() does not
    // check this.
    if (sourceMachine) {
        _ssscSourceInfo& s = m->Info.Source;
        s.NextSyncFileIDMutex = pismMutexOpen(nullptr, FALSE);
        s.JournalHandleMutex = pismMutexOpen(nullptr, FALSE);
        s.DirScannedTableMutex = pismMutexOpen(nullptr, FALSE);
    } else {
        _ssscDestInfo& d = m->Info.Dest;
        d.OpenFileList = gslListCreate(nullptr, FALSE);
        d.OpenFileListMutex = pismMutexOpen(nullptr, FALSE);
        if (m->HoldfastStore) {
            d.OpenFileResLockMutex = pismMutexOpen(nullptr, FALSE);
            d.VMReleaseRequests = gslListCreate(nullptr, FALSE);
        }
        d.OpenFileIDTable = gshNew(TypeUINT32, 4, 4, 8, StoreTypeRAM, nullptr);
        d.PrePlayFileIDTable = gshNew(TypeUINT32, 4, 4, 8, StoreTypeRAM, nullptr);
        d.OpenFileNameTable = gshNew(TypeREFSTREXACT, 0, 4, 8, StoreTypeRAM, nullptr);
        d.SyncDynamicTimeMutex = pismMutexOpen(nullptr, FALSE);
    }
    _ssscftTaskMemInitialize(&m->FOT);
    m->FOT.FOTIsSource = sourceMachine;
}

void ssscPolicyMemDeinit(__tmpmPolicySpecStruct* spec, BOOLEAN sourceMachine) {
    _ssscPolicySpecificMem* m = ssscPolicyMemGet(spec);
    _ssscftTaskMemDeinitialize(&m->FOT);
    // Accepts members that were never opened, such as OpenFileResLockMutex of a task that is not a
    // Holdfast store task.
    auto mutexClose = [](__pismMutex& mutex) {
        if (mutex) pismMutexClose(mutex);
        mutex = nullptr;
    };
    if (sourceMachine) {
        _ssscSourceInfo& s = m->Info.Source;
        mutexClose(s.NextSyncFileIDMutex);
        mutexClose(s.JournalHandleMutex);
        // ssscSplayFree leaves the link to a root alone, so it is cleared here.
        for (auto& tree : s.DirScannedTable) {
            if (tree) ssscSplayFree(tree);
            tree = nullptr;
        }
        mutexClose(s.DirScannedTableMutex);
        // Going on would read the source's memory as the target half of the union.
        return;
    }
    _ssscDestInfo& d = m->Info.Dest;
    if (d.OpenFileList) {
        // Takes the first record until none is left, whatever identities or counts the entries
        // still have. Streams are not detached, since their files go in the same loop.
        while (void* r = gslListGetAbsolute(d.OpenFileList, 0, 0)) {
            auto* e = static_cast<__ssscOpenFileTableEntry>(r);
            gslListRemove(d.OpenFileList, e);
            scOFTEntryHandlesClose(e);
            entryFree(e);
        }
        gslListDestroy(d.OpenFileList);
    }
    // The tables still hold handles of the freed entries, but those handles are already released.
    for (__gshHandle* t : {&d.OpenFileIDTable, &d.PrePlayFileIDTable, &d.OpenFileNameTable}) {
        if (*t) gshFree(*t);
        *t = nullptr;
    }
    if (d.VMReleaseRequests) gslListDestroy(d.VMReleaseRequests);
    d.OpenFileList = d.VMReleaseRequests = nullptr;
    // These three are made on first use and may be null, which delete accepts.
    delete d.StandIns;
    d.StandIns = nullptr;
    delete d.SyncPlaced;
    d.SyncPlaced = nullptr;
    d.SyncPlacedTrimAt = 0;
    delete d.SyncOpenTimes;
    d.SyncOpenTimes = nullptr;
    // Closed last, after the data they guard is gone.
    mutexClose(d.OpenFileListMutex);
    mutexClose(d.OpenFileResLockMutex);
    mutexClose(d.SyncDynamicTimeMutex);
}

// --- The open file table ---------------------------------------------------------------

__ssscOpenFileTableEntry scOFTEntryCreate(__tmpmPolicySpecStruct* spec, const char16_t* name, uint32_t state,
                                          int32_t identity) {
    std::u16string_view n = name ? name : u"";
    const std::size_t colon = n.rfind(u':');
    // The limit keeps a drive's colon out: "C:\a.txt" has it at 1 and stays a file, while
    // "C:\a.txt:s" has its last one at 8 and splits into "C:\a.txt" and ":s".
    if (colon != std::u16string_view::npos && colon >= 2)
        return entryNew(spec, n.substr(0, colon), n.substr(colon), state, identity);
    return entryNew(spec, n, u"", state, identity);
}

__ssscOpenFileTableEntry scOFTStreamEntryCreate(__tmpmPolicySpecStruct* spec, const char16_t* fileName,
                                                const char16_t* streamName, uint32_t state, int32_t identity) {
    std::u16string stream = streamName ? streamName : u"";
    // "s" becomes ":s". An empty or null name becomes ":", which is not empty, so entryNew still
    // makes a stream entry.
    if (stream.empty() || stream[0] != u':') stream.insert(0, 1, u':');
    return entryNew(spec, fileName ? fileName : u"", stream, state, identity);
}

void scOFTEntryInsert(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e, const char16_t* localName) {
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    insertLocked(spec, e);
    if (localName) {
        // A stream's SecondName holds its stream name, so the local name goes to its file.
        // DefaultFile is known because insertLocked has just set it.
        __ssscOpenFileTableEntry file = e->DefaultFile ? e->DefaultFile : e;
        textFree(file->SecondName);
        file->SecondName = textDup(localName);
    }
}

__ssscOpenFileTableEntry scOFTEntryByName(__tmpmPolicySpecStruct* spec, const char16_t* name) {
    // The mutex covers the lookup, not the caller's later use of the entry.
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    return entryFromData(gshKeyFind(dest(spec).OpenFileNameTable, name));
}

__ssscOpenFileTableEntry scOFTEntryByNameForPrescan(__tmpmPolicySpecStruct* spec, const char16_t* name,
                                                    __ssscOpenFileTableEntry* fileEntry) {
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    __ssscOpenFileTableEntry e = entryFromData(gshKeyFind(dest(spec).OpenFileNameTable, name));
    // For a file both results are the same entry; on a miss both are null.
    if (fileEntry) *fileEntry = e && e->DefaultFile ? e->DefaultFile : e;
    return e;
}

__ssscOpenFileTableEntry scOFTEntryByID(__tmpmPolicySpecStruct* spec, uint32_t identity) {
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    // Synchronization and dynamic identities can share this table because bit 31 tells them apart.
    return entryFromData(gshKeyFind(dest(spec).OpenFileIDTable, &identity));
}

__ssscOpenFileTableEntry scOFTEntryByPrePlayID(__tmpmPolicySpecStruct* spec, uint32_t identity) {
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    return entryFromData(gshKeyFind(dest(spec).PrePlayFileIDTable, &identity));
}

__ssscOpenFileTableEntry scOFTEntryFromHandle(__tmpmPolicySpecStruct* spec, uint32_t handle) {
    std::lock_guard lock(handlesMutex);
    auto it = handles().find(handle);
    if (it == handles().end() || (spec && it->second->PolicySpec != spec)) return nullptr;
    return it->second;
}

void _ssscOFTEntryRemove(__tmpmPolicySpecStruct* spec, uint32_t identity, __ssscOpenFileTableEntry entry) {
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    removeLocked(spec, identity, entry);
}

void scOFTSyncOpenCount(__ssscOpenFileTableEntry e, bool in) {
    // The identity must be set both when counting in and when counting out, or the call does
    // nothing.
    if (!e->SyncFileID) return;
    // A reference to the pointer, so that a set made here is kept in the task's memory.
    std::multiset<uint64_t>*& times = dest(e->PolicySpec).SyncOpenTimes;
    if (in) {
        if (!times) times = new std::multiset<uint64_t>;
        times->insert(e->SyncOpenTimeStamp);
        return;
    }
    const auto it = times ? times->find(e->SyncOpenTimeStamp) : std::multiset<uint64_t>::iterator{};
    if (!times || it == times->end()) {
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        return;
    }
    // Erases by iterator to drop one stamp. Erasing by value would also drop the equal stamps of
    // other entries.
    times->erase(it);
}

void scOFTSyncOpenTimeSet(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e, uint64_t stamp) {
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    // The old stamp is the search key, so it has to be counted out before it is overwritten.
    scOFTSyncOpenCount(e, false);
    e->SyncOpenTimeStamp = stamp;
    scOFTSyncOpenCount(e, true);
}

std::optional<uint64_t> scOFTSyncOpenOldest(__tmpmPolicySpecStruct* spec) {
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    const std::multiset<uint64_t>* times = dest(spec).SyncOpenTimes;
    if (!times || times->empty()) return std::nullopt;
    // The set is ordered, so the first is the smallest. When entries are listed but none is open,
    // this is ssscSyncOpenClosed, not nullopt.
    return *times->begin();
}

void scOFTEntryHandlesClose(__ssscOpenFileTableEntry e) {
    // A stream borrows its file's object handle, so only a file entry may close it. Worked out
    // before the handles are cleared.
    const bool holdfastFile = e->VMHandle && !(e->OFTState & ssscOFTStream);
    if (e->DynamicFileHandle) {
        // Needs the object handle, so it comes before vmaoObjectClose below.
        if (holdfastFile && e->EntryPlayedTime) vmaoObjectTransactionSafe(e->VMHandle, e->EntryPlayedTime);
        ssscNtClose(e->DynamicFileHandle);
        e->DynamicFileHandle = nullptr;
    }
    if (e->SyncFileHandle) ssscNtClose(e->SyncFileHandle);
    e->SyncFileHandle = nullptr;
    if (e->OFTState & ssscOFTStream) {
        textFree(e->SecondName);
        e->VMHandle = nullptr;  // the file's handle, closed with the file
    } else if (holdfastFile) {
        e->OFTState |= ssscOFTHoldfastClosed;
        vmaoObjectClose(e->VMHandle);
        e->VMHandle = nullptr;
        // The mask also clears ssscOFTHoldfastClosed, so that bit is set just for the duration of
        // vmaoObjectClose. ssscOFTHeld and ssscOFTPrescanOpen survive.
        e->OFTState &= ssscOFTCloseMask;
        e->VMReferenceCount = 0;
        textFree(e->SecondName);
    }
    if (e->FileName) sfspStorePathFree(e->FileName);
    // Tells entryFree that the name is gone. removeLocked needs the name to delete its key, so an
    // entry closed this way must be unlisted by other means.
    e->FileName = nullptr;
}

BOOLEAN scFileInfoGet(const char16_t* path, KRsfPropertiesPackage* p) {
    uint32_t attributes = 0;
    uint64_t times[4] = {};
    if (ssscNtGetFileInformation(path, &attributes, &times[0], &times[1], &times[2], &times[3])) {
        // A null p makes this a plain test for existence. On failure p is left untouched.
        if (p) {
            std::memset(p, 0, sizeof *p);
            p->Attributes = attributes;
            pidtFILETIME* out[] = {&p->CreationTime, &p->LastAccessedTime, &p->LastWrittenTime, &p->ChangedTime};
            // Splits each 64-bit time into low and high halves: 0x200000001 gives low 1 and high
            // 2. The order of out must match that of times.
            for (int i = 0; i < 4; ++i) *out[i] = {static_cast<uint32_t>(times[i]), static_cast<uint32_t>(times[i] >> 32)};
        }
        return TRUE;
    }
    const uint32_t error = ssscLastErrorGet();
    // File not found, path not found, access denied and invalid directory name are ordinary
    // answers here, not failures.
    if (error == 2 || error == 3 || error == 5 || error == 267) return FALSE;
    gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(kr::nt::lastErrno()));
    gseaAttachText(KRgseaFileName, path ? path : u"");
    THROW(ssscErrorFileInfo);
}

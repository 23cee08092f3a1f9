// The replay of dynamic journal entries onto replica files.
#include "service/store/nt/ntdsplay.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pie.h"
#include "platform/fs/krfs.h"
#include "platform/fs/krnt.h"
#include "service/store/nt/nt_internal.h"
#include "service/store/nt/ntdsfile.h"
#include "service/store/nt/ntfot.h"
#include "service/store/nt/ntms.h"
#include "service/store/nt/ntss.h"
#include "service/store/sc/scplay.h"
#include "service/store/sc/ssscnt.h"

using namespace ntinternal;
using namespace kr::nt;

namespace {

constexpr uint32_t kFullAccess = 0xC10D0000, kFullNoDelete = 0xC10C0000, kReadAttributes = 0x810C0100;

_ssscDestInfo& dest(__tmpmPolicySpecStruct* spec) { return ssscPolicyMemGet(spec)->Info.Dest; }

// A replica file that the play had to make because the source opened, as
// an existing file, one the synchronization has not placed yet holds only
// what the journal wrote into it. With the source's times it would look
// to the synchronization's comparison (sizes and times) like the source's
// file and never be sent, so until the file is placed its close times are
// held back. Callers hold the table's mutex.
using StandIns = std::map<std::u16string, std::vector<uint8_t>>;

void standInSet(__tmpmPolicySpecStruct* spec, const std::u16string& path, bool standIn) {
    StandIns*& standIns = dest(spec).StandIns;
    if (standIn && !dest(spec).LastSyncEntryPlayed) {
        if (!standIns) standIns = new StandIns;
        (*standIns)[path].clear();
    } else if (standIns) {
        standIns->erase(path);
    }
}

// Takes the marks of a replica path and of the paths below it out of the
// table.
StandIns standInsTake(__tmpmPolicySpecStruct* spec, const std::u16string& path) {
    StandIns taken;
    StandIns* standIns = dest(spec).StandIns;
    if (!standIns) return taken;
    for (auto i = standIns->lower_bound(path); i != standIns->end() && i->first.starts_with(path);) {
        if (i->first.size() == path.size() || i->first[path.size()] == u'\\') taken.insert(standIns->extract(i++));
        else ++i;
    }
    return taken;
}

// The marks follow a renamed replica (a folder's, those below it); those
// of what the rename replaced go.
void standInsRename(__tmpmPolicySpecStruct* spec, const std::u16string& from, const std::u16string& to) {
    standInsTake(spec, to);
    for (auto& [path, times] : standInsTake(spec, from))
        (*dest(spec).StandIns)[to + path.substr(from.size())] = std::move(times);
}

// Close times on an opened replica file; one that is gone has none to set.
void closeTimesSet(NTSTATUS s, File* h, const std::u16string& path, const uint8_t* basic) {
    if (!NT_SUCCESS(s)) {
        dsTrace(3, u"__ntdsCloseFileTimesProcess: CreateFile FAILED!!  %s, error = %x\n", path, statusToDosError(s));
        return;
    }
    IoStatus io;
    s = setInformation(h, basic, kBasicInformationSize, FileBasicInformation, &io);
    if (!NT_SUCCESS(s))
        dsPrint(u"__ntdsCloseFileTimesProcess: SetFileTime FAILED!!  %s, error = %x\n", path, statusToDosError(s));
    close(h);
}

// Once the synchronization's last entry is played no file is waited for:
// a stand-in the synchronization never sent (the source made it after its
// folder's scan) is the source's file, and takes the close times held
// back from it.
void standInsRelease(__tmpmPolicySpecStruct* spec) {
    std::unique_ptr<StandIns> standIns(std::exchange(dest(spec).StandIns, nullptr));
    if (!standIns) return;
    for (const auto& [path, times] : *standIns) {
        if (times.empty()) continue;
        File* h = nullptr;
        IoStatus io;
        const NTSTATUS s = createFile(&h, 0x100100, path, nullptr, 0, 7, FILE_OPEN, FILE_OPEN_FOR_BACKUP_INTENT, &io);
        closeTimesSet(s, h, path, times.data());
    }
}

// The close times held back from a stand-in (null: the path is none).
std::vector<uint8_t>* standInHeld(__tmpmPolicySpecStruct* spec, const std::u16string& path) {
    if (dest(spec).LastSyncEntryPlayed) standInsRelease(spec);
    StandIns* standIns = dest(spec).StandIns;
    if (!standIns) return nullptr;
    const auto i = standIns->find(path);
    return i == standIns->end() ? nullptr : &i->second;
}

BOOLEAN syncPhaseCompleteProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry*) {
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    standInsRelease(spec);
    return TRUE;
}

// The replica of a source path and the root it must stay beneath.
struct Replica {
    std::u16string Path, Root;
};
Replica replicaOf(__tmpmPolicySpecStruct* spec, const std::u16string& source) {
    Replica r;
    r.Path = ntmsReplicaPathGet(spec, source, &r.Root);
    return r;
}

// Opens a replica beneath its root (made when missing).
NTSTATUS replicaCreate(const Replica& r, uint32_t access, uint32_t disposition, uint32_t options, File** handle,
                       IoStatus* io) {
    File* root = nullptr;
    IoStatus rio;
    NTSTATUS s = createFile(&root, 0x80000000, r.Root, nullptr, 0, 7, FILE_OPEN, FILE_DIRECTORY_FILE, &rio);
    if (!NT_SUCCESS(s)) {
        _ntdsObjectPathCreate((r.Root + u"x").c_str(), FALSE);
        s = createFile(&root, 0x80000000, r.Root, nullptr, 0, 7, FILE_OPEN, FILE_DIRECTORY_FILE, &rio);
        if (!NT_SUCCESS(s)) return s;
    }
    const std::u16string relative = r.Path.substr(std::min(r.Path.size(), r.Root.size()));
    s = createFile(handle, access, relative, root, FILE_ATTRIBUTE_NORMAL, 7, disposition,
                   (options & 0xFFFF & ~FILE_DELETE_ON_CLOSE) | FILE_OPEN_FOR_BACKUP_INTENT, io);
    close(root);
    return s;
}

// The source path of an entry ("" for none).
std::u16string sourceName(__ssscOpenFileTableEntry e) {
    return e && e->FileName ? std::u16string(e->FileName->Name) : std::u16string();
}

// The replica path of an entry, from its source name (the prescan makes
// entries without one of their own).
std::u16string replicaName(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e) {
    return e && e->FileName ? ntmsReplicaPathGet(spec, e->FileName->Name) : std::u16string();
}

void handleClose(__ssscOpenFileTableEntry e) {
    if (e->DynamicFileHandle) close(e->DynamicFileHandle);
    e->DynamicFileHandle = nullptr;
}

void closePrematurely(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e);

// The table's entries as they are now (the caller holds the table's mutex).
std::vector<__ssscOpenFileTableEntry> tableEntries(__tmpmPolicySpecStruct* spec) {
    std::vector<__ssscOpenFileTableEntry> out;
    __gslListHandle list = dest(spec).OpenFileList;
    if (!list) return out;
    for (void* r = gslListGetAbsolute(list, 0, 0); r; r = gslListGetRelative(list, r, gslListRecordNext))
        out.push_back(static_cast<__ssscOpenFileTableEntry>(r));
    return out;
}

// The entries with an open handle of a source path's file and of its
// streams (the caller holds the table's mutex). A file's stream entries are
// all on its own list: every placement asks, and the table holds every
// object in flight.
std::vector<__ssscOpenFileTableEntry> nameEntriesOpen(__tmpmPolicySpecStruct* spec, std::u16string source) {
    const std::size_t colon = source.find(u':', 2);
    if (colon != std::u16string::npos) source.resize(colon);
    std::vector<__ssscOpenFileTableEntry> out;
    __ssscOpenFileTableEntry file = scOFTEntryByName(spec, source.c_str());
    if (!file) return out;
    for (__ssscOpenFileTableEntry e : scOFTStreams(file))
        if (e->DynamicFileHandle) out.push_back(e);
    if (file->DynamicFileHandle) out.push_back(file);
    return out;
}

// _ntdsOFTNameEntriesClose: the open handles of a source path's entry and
// of its stream entries, except those of identity `keep` (0: none kept),
// so that nothing writes on through them once the object is replaced or
// gone.
void nameEntriesClose(__tmpmPolicySpecStruct* spec, uint32_t keep, const std::u16string& source) {
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    // A close may delete the file and close its streams' handles already.
    for (__ssscOpenFileTableEntry e : nameEntriesOpen(spec, source))
        if (e->DynamicFileHandle && (!keep || e->DynamicFileID != keep)) closePrematurely(spec, e);
}

// _ntdsOpenFilesInDirClose: every open handle below a source folder.
void openFilesInDirClose(__tmpmPolicySpecStruct* spec, std::u16string folder) {
    dsTrace(2, u"_ntdsOpenFilesInDirClose: processing directory %s\n", folder);
    if (folder.empty() || folder.back() != u'\\') folder.push_back(u'\\');
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    for (__ssscOpenFileTableEntry e : tableEntries(spec))
        if (e->DynamicFileHandle && e->FileName && std::u16string_view(e->FileName->Name).starts_with(folder))
            closePrematurely(spec, e);
}

// Deletes the replica of a source object (a folder with its branch) after
// closing the table's handles on it (those of identity `keep` aside).
void replicaDelete(__tmpmPolicySpecStruct* spec, const std::u16string& source, const std::u16string& path,
                   const char16_t* label, uint32_t keep = 0) {
    struct stat st{};
    if (path.empty() || ::lstat(kr::fs::toOs(path).c_str(), &st) != 0) return;
    {
        pismMutexGuard guard(dest(spec).OpenFileListMutex);
        standInsTake(spec, path);
    }
    if (S_ISDIR(st.st_mode)) {
        openFilesInDirClose(spec, source);
        _ntssBranchDelete(path.c_str());
        return;
    }
    nameEntriesClose(spec, keep, source);
    if (!_ntdsFileDelete(path.c_str(), __ntdsGlobals.DynamicScreen, label)) {
        gseaAttachNumber(KRgseaNTError, ntdsLastErrorGet());
        gseaAttachText(KRgseaFileName, path);
        THROW(ntdsErrorDelete);
    }
}

// An entry the play holds is only detached from its identity; any other
// leaves the table once nothing else keeps it.
void entryRemove(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e) {
    if (e->OFTState & ssscOFTHeld) scOFTEntryIDClear(spec, e, e->DynamicFileID);
    else _ssscOFTEntryRemove(spec, e->DynamicFileID, e);
}

void closePrematurely(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e) {
    const std::u16string replica = replicaName(spec, e);
    dsTrace(2, u"__ntdsCloseOFTEntryPrematurely: Closing %s, OFT = %x\n", replica, e->Handle);
    handleClose(e);
    e->OFTState |= ntdsOFTClosedPrematurely;
    if (e->OFTState & ntdsOFTDeleteOnClose)
        replicaDelete(spec, sourceName(e), replica, u"__ntdsCloseOFTEntryPrematurely", e->DynamicFileID);
    e->OFTState &= ~(ntdsOFTCreated | ntdsOFTWriteAccess | ntdsOFTDeleteOnClose);
}

// A write the replica's volume has no room for leaves a copy that is
// neither the old file nor the new one: it goes, the file's later entries
// find it closed, the task hears of it, and the play goes on with what
// follows; a later synchronization brings the file over.
void writeNoRoom(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e) {
    const std::u16string replica = replicaName(spec, e);
    dsPrint(u"Disk FULL error writing: %s\n", replica);
    handleClose(e);
    e->OFTState = (e->OFTState | ntdsOFTClosedPrematurely) & ~(ntdsOFTCreated | ntdsOFTWriteAccess);
    ::unlink(kr::fs::toOs(replica).c_str());
    ntfotObjectLeftOut(spec, ntdsErrorDiskFull, ENOSPC, replica, u"was removed from");
}

[[noreturn]] void failOn(__ssscOpenFileTableEntry e, NTSTATUS s, uint32_t code) {
    gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(s));
    if (e && e->FileName) gseaAttachText(KRgseaFileName, e->FileName->Name);
    THROW(code);
}

// The common start of the handlers on an open file: the entry with its
// handle, or null when the entry is done without one (an orphan skipped,
// or a handle closed already: `closed` is logged; without it the caller
// gets the entry and decides).
__ssscOpenFileTableEntry openFileEntry(__tmpmPolicySpecStruct* spec, uint32_t fileID, const char16_t* missing,
                                       uint32_t orphanCode, const char16_t* closed, __ssscOpenFileTableEntry* worked) {
    __ssscOpenFileTableEntry e = scOFTEntryByID(spec, fileID);
    if (!e) {
        dsPrint(missing);
        if (__ntdsGlobals.OrphanIORestart) THROW(orphanCode);
        return nullptr;
    }
    *worked = e;
    if (!e->DynamicFileHandle && closed) {
        dsTrace(1, closed);
        return nullptr;
    }
    return e;
}

// The object received for `source` (and the objects of its branch) moved
// into place; FALSE while it has not arrived. One that failed on the way is
// let go (the task heard of it). `sameObject`: the received object is the
// one the table's handles on its path are open on (a reprotect), not
// another that replaces it.
BOOLEAN transferPlace(__tmpmPolicySpecStruct* spec, const std::u16string& source, BOOLEAN sameObject,
                      const char16_t* where) {
    ssscftEntry t = ssscftCompletedEntryByPath(spec, source.c_str());
    if (!t) {
        const BOOLEAN released = ntfotAbandonedRelease(spec, 0, source.c_str(), where);
        ntfotObjectAwaited(spec, !released);
        return released;
    }
    ntfotObjectAwaited(spec, false);
    ntdsStagedObjectPlace(spec, t, source, sameObject);
    for (ssscftEntry b : t->BranchList)
        if (b->State == __ssscftStateXfrComplete) ntdsStagedObjectPlace(spec, b, b->SrcPath, sameObject);
    ssscftObjectClose(t);
    return TRUE;
}

// Opens again on their replica files the handles of entries closed for a
// placement, with their marks.
void handlesReopen(__tmpmPolicySpecStruct* spec, const std::vector<__ssscOpenFileTableEntry>& reopen) {
    for (__ssscOpenFileTableEntry e : reopen) {
        const Replica er = replicaOf(spec, sourceName(e));
        dsTrace(2, u"__ntdsReOpenOFTEntry: File %s, Desired access = 0x%x\n", er.Path, kFullNoDelete);
        File* h = nullptr;
        IoStatus io;
        NTSTATUS s = replicaCreate(er, kFullNoDelete, FILE_OPEN, e->CreateOptions, &h, &io);
        const bool readOnly = s == STATUS_ACCESS_DENIED;
        if (readOnly) s = replicaCreate(er, kReadAttributes, FILE_OPEN, e->CreateOptions, &h, &io);
        if (NT_SUCCESS(s)) {
            e->DynamicFileHandle = h;
            if (readOnly) e->OFTState &= ~ntdsOFTWriteAccess;
        } else if (s == STATUS_OBJECT_NAME_NOT_FOUND || s == STATUS_OBJECT_PATH_NOT_FOUND) {
            e->OFTState = (e->OFTState | ntdsOFTClosedPrematurely) & ~(ntdsOFTCreated | ntdsOFTWriteAccess);
        } else {
            dsPrint(u"ntdsStagedObjectPlace: reopen FAILED! %s Error code %x\n", er.Path, static_cast<uint32_t>(s));
            failOn(e, s, ntdsErrorOpen);
        }
    }
}

// TRUE when the synchronization placed the replica path from a read of the
// source that began after `time`.
bool syncPlacedAfter(__tmpmPolicySpecStruct* spec, const std::u16string& replicaPath, uint64_t time) {
    const std::unordered_map<std::u16string, uint64_t>* placed = dest(spec).SyncPlaced;
    if (!placed) return false;
    const auto i = placed->find(replicaPath);
    return i != placed->end() && i->second > time;
}

}  // namespace

void ntdsStandInSynchronized(__tmpmPolicySpecStruct* spec, const std::u16string& replicaPath) {
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    standInSet(spec, replicaPath, false);
}

void ntdsStagedObjectPlace(__tmpmPolicySpecStruct* spec, ssscftEntry t, const std::u16string& source,
                           BOOLEAN sameObject) {
    const Replica r = replicaOf(spec, source);
    if (!sameObject) {
        nameEntriesClose(spec, 0, source);
        ssscftStagedObjectPlace(t, r.Path);
        pismMutexGuard guard(dest(spec).OpenFileListMutex);
        standInSet(spec, r.Path, false);
        return;
    }
    // A handle left open on the replaced file would take the source's later
    // writes to an unlinked inode: the handles go before the placement and
    // come back on the placed file, with their marks, within one hold of
    // the table so that no operation comes between.
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    const std::vector<__ssscOpenFileTableEntry> reopen = nameEntriesOpen(spec, source);
    for (__ssscOpenFileTableEntry e : reopen) handleClose(e);
    ssscftStagedObjectPlace(t, r.Path);
    standInSet(spec, r.Path, false);
    handlesReopen(spec, reopen);
}

void ntdsSyncPlacedRecord(__tmpmPolicySpecStruct* spec, const std::u16string& replicaPath, uint64_t readFrom) {
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    std::unordered_map<std::u16string, uint64_t>*& placed = dest(spec).SyncPlaced;
    if (!placed) placed = new std::unordered_map<std::u16string, uint64_t>;
    (*placed)[replicaPath] = readFrom;
    // The play follows the synchronization closely: the older half goes
    // when the record is full.
    constexpr size_t kept = 8192;
    size_t& trimAt = dest(spec).SyncPlacedTrimAt;
    if (placed->size() <= std::max(kept, trimAt)) return;
    std::vector<uint64_t> times;
    times.reserve(placed->size());
    for (const auto& [path, time] : *placed) times.push_back(time);
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    const uint64_t median = times[times.size() / 2];
    std::erase_if(*placed, [&](const auto& p) { return p.second < median; });
    // Paths read from one moment are all kept, so a record where most share
    // the median time trims little; it is not walked again until it has
    // doubled, or every later placement would walk it.
    trimAt = 2 * placed->size();
}

BOOLEAN __ntdsCreateFileIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                   __ssscOpenFileTableEntry* worked) {
    KR_CREATE_DATA_DESCRIPTION c{};
    std::u16string source;
    if (!jmCreateDataGet(*entry, c, &source)) scEntryBad(*entry);
    const scDynamicData d = scDynamicOf(*entry);
    const uint32_t options = d.Area.Parameters[1] & 0xFFFFC7, disposition = d.Area.Parameters[1] >> 24;
    const Replica r = replicaOf(spec, source);
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    __ssscOpenFileTableEntry e = scOFTEntryByID(spec, d.Area.FileID);
    bool inserted = true;
    if (e) {
        ++e->ReferenceCount;
        ++e->OpenWriteCount;
        if (e->DynamicFileHandle) {
            // A further open of an open file: only its delete-on-close counts.
            if (options & FILE_DELETE_ON_CLOSE) e->OFTState |= ntdsOFTDeleteOnClose;
            *worked = e;
            return TRUE;
        }
        e->OFTState &= ~ntdsOFTClosedPrematurely;
    } else {
        e = scOFTEntryByName(spec, source.c_str());
        if (!e) {
            const uint32_t kind = (options & FILE_DIRECTORY_FILE) ? uint32_t{ssscOFTDirectory}
                                  : (options & FILE_NON_DIRECTORY_FILE) ? uint32_t{ssscOFTFile} : 0u;
            e = scOFTEntryCreate(spec, source.c_str(), kind, 0);
            inserted = false;
        } else {
            // The name's entry takes this identity (and loses another one).
            if (e->DynamicFileID && e->DynamicFileID != d.Area.FileID) scOFTEntryIDClear(spec, e, e->DynamicFileID);
            scOFTEntryIDSet(spec, e, d.Area.FileID);
            e->OFTState &= ~ssscOFTRemoveAtRelease;
        }
        e->ReferenceCount = 1;
        e->OpenWriteCount = 1;
    }
    dsTrace(2, u"Opening file %s (%x)\n    Ref count = %d, Write count = %d\n", r.Path, d.Area.FileID,
            e->ReferenceCount, e->OpenWriteCount);
    File* h = nullptr;
    IoStatus io;
    uint32_t disp = disposition;
    NTSTATUS s = replicaCreate(r, kFullAccess, disp, options, &h, &io);
    for (int attempt = 0; !NT_SUCCESS(s) && attempt < 3; ++attempt) {
        dsTrace(2, u"First attempt open failed, error code = %x\n", static_cast<uint32_t>(s));
        if (disp != FILE_OVERWRITE_IF) disp = FILE_OPEN_IF;
        if (s == STATUS_OBJECT_PATH_NOT_FOUND) {
            dsTrace(1, u"Could not open file %s, creating its path\n", r.Path);
            if (!_ntdsObjectPathCreate(r.Path.c_str(), FALSE)) {
                gseaAttachText(KRgseaPathName, r.Path);
                THROW(ntmsErrorPathCreate);
            }
        } else if (s == STATUS_ACCESS_DENIED) {
            dsTrace(1, u"Open target read-only: %s, resetting attributes\n", r.Path);
            _ntdsFileAttributesSet(r.Path.c_str(), FILE_ATTRIBUTE_NORMAL);
        } else if (s == STATUS_SHARING_VIOLATION) {
            dsTrace(1, u"SHARING VIOLATION -- retrying...\n");
            for (int i = 0; i < 20 && s == STATUS_SHARING_VIOLATION; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                s = replicaCreate(r, kFullAccess, disp, options, &h, &io);
            }
            break;
        } else if (s == STATUS_NOT_A_DIRECTORY || s == STATUS_OBJECT_NAME_COLLISION) {
            dsTrace(1, u"Opening directory collides with file: %s\n", r.Path);
            replicaDelete(spec, source, r.Path, u"__ntdsCreateFileIRPProcess", d.Area.FileID);
        } else if (s == STATUS_FILE_IS_A_DIRECTORY) {
            dsTrace(1, u"Opening directory as a file: %s\n", r.Path);
            s = replicaCreate(r, kFullAccess, disp, (options & ~FILE_NON_DIRECTORY_FILE) | FILE_DIRECTORY_FILE, &h, &io);
            continue;
        }
        // Every other status gets its second attempt too, with open-if: a
        // file the synchronization has not placed yet is opened empty, and
        // the synchronization's transfer replaces it.
        s = replicaCreate(r, kFullAccess, disp, options, &h, &io);
    }
    if (!NT_SUCCESS(s)) {
        dsPrint(u"Open file IRP access FAILED!  %s Error code %x.\n", r.Path, static_cast<uint32_t>(s));
        if (!inserted) scOFTEntryHandlesClose(e), _ssscOFTEntryRemove(spec, 0, e);
        gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(s));
        gseaAttachText(KRgseaFileName, r.Path);
        THROW(ntdsErrorOpen);
    }
    dsTrace(2, u"Successfully %s file %s\n", io.Information == FILE_CREATED ? u"created" : u"opened", r.Path);
    // What an open that keeps the file's data made is a stand-in; one that
    // truncates or creates makes the whole file.
    if (disposition == FILE_OPEN || disposition == FILE_OPEN_IF) {
        if (io.Information == FILE_CREATED) standInSet(spec, r.Path, true);
    } else {
        standInSet(spec, r.Path, false);
    }
    e->DynamicFileHandle = h;
    e->OFTState = (e->OFTState & ~ntdsOFTCreated) | (io.Information == FILE_CREATED ? ntdsOFTCreated : 0) |
                  ntdsOFTWriteAccess | ((options & FILE_DELETE_ON_CLOSE) ? ntdsOFTDeleteOnClose : 0);
    e->DesiredAccess = c.DesiredAccess;
    e->CreateDisposition = static_cast<uint16_t>(disposition);
    e->CreateOptions = d.Area.Parameters[1] & 0xFFFF;
    if (!inserted) {
        scOFTEntryInsert(spec, e, r.Path.c_str());
        scOFTEntryIDSet(spec, e, d.Area.FileID);
    }
    *worked = e;
    return TRUE;
}

BOOLEAN __ntdsCloseFileIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                  __ssscOpenFileTableEntry* worked) {
    const scDynamicData d = scDynamicOf(*entry);
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    __ssscOpenFileTableEntry e = scOFTEntryByID(spec, d.Area.FileID);
    if (!e) {
        dsTrace(2, u"Got a close dynamic journal entry for a file we do not have open\n");
        return TRUE;
    }
    if (e->ReferenceCount) --e->ReferenceCount;
    if (!e->ReferenceCount) {
        handleClose(e);
        e->OFTState &= ~(ntdsOFTCreated | ntdsOFTWriteAccess | ntdsOFTDeleteOnClose);
        entryRemove(spec, e);
        return TRUE;
    }
    *worked = e;
    return TRUE;
}

BOOLEAN __ntdsCleanupIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                __ssscOpenFileTableEntry* worked) {
    const scDynamicData d = scDynamicOf(*entry);
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    __ssscOpenFileTableEntry e = scOFTEntryByID(spec, d.Area.FileID);
    if (!e) {
        dsTrace(2, u"Got a cleanup dynamic journal entry for a file we do not have open\n");
        return TRUE;
    }
    e->OFTState &= ~ntdsOFTCreated;
    if (e->OpenWriteCount && --e->OpenWriteCount == 0 && e->DynamicFileHandle) {
        handleClose(e);
        // Only the mark says the source deleted the file; the journal
        // writer's last-open and close-times bits sit above it.
        if ((d.Area.ContextArg & jmContextMarked) || (e->OFTState & ntdsOFTDeleteOnClose)) {
            replicaDelete(spec, sourceName(e), replicaName(spec, e), u"__ntdsCleanupIRPProcess", e->DynamicFileID);
            e->OFTState &= ~ntdsOFTDeleteOnClose;
        }
        e->OFTState &= ~ntdsOFTWriteAccess;
    }
    *worked = e;
    return TRUE;
}

namespace {

// The file a write goes to, with its handle; null when the write is done
// without one (an orphan skipped, or the file closed already).
__ssscOpenFileTableEntry writeTarget(__tmpmPolicySpecStruct* spec, uint32_t fileID, bool paged,
                                     __ssscOpenFileTableEntry* worked) {
    __ssscOpenFileTableEntry e = openFileEntry(spec, fileID,
                                               u"Got a write dynamic journal entry for a file we do not have open\n",
                                               ntdsErrorOrphanWrite, nullptr, worked);
    if (e && !e->DynamicFileHandle) {
        dsTrace(1, u"Got %s Write to closed file: %s\n", paged ? u"Paged" : u"Sequential", e->FileName->Name);
        return nullptr;
    }
    return e;
}

// A full disk removes the replica file (reported); any other failure
// fails the play.
void writeEnd(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e, NTSTATUS s) {
    if (s == STATUS_DISK_FULL) return writeNoRoom(spec, e);
    if (!NT_SUCCESS(s)) {
        dsPrint(u"Write FAILED! %s Error code %x\n", e->FileName->Name, static_cast<uint32_t>(s));
        failOn(e, s, ntdsErrorWrite);
    }
    e->OFTState &= ~ntdsOFTCreated;
}

}  // namespace

BOOLEAN __ntdsWriteIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                              __ssscOpenFileTableEntry* worked) {
    const scDynamicData d = scDynamicOf(*entry);
    const uint32_t length = d.Area.Parameters[0];
    const uint64_t offset = d.Area.Parameters[2] | (uint64_t{d.Area.Parameters[3]} << 32);
    if (length > d.Length) scEntryBad(*entry);
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    const bool paged = d.Area.ContextArg & jmContextPagingIO;
    __ssscOpenFileTableEntry e = writeTarget(spec, d.Area.FileID, paged, worked);
    if (!e) return TRUE;
    uint32_t count = length;
    if (paged) {
        uint8_t standard[kStandardInformationSize];
        IoStatus io;
        if (NT_SUCCESS(queryInformation(e->DynamicFileHandle, standard, sizeof standard, FileStandardInformation, &io))) {
            const uint64_t eof = kr::le::get64(standard + 8);
            if (offset + length > eof) {
                if (offset >= eof) {
                    dsTrace(2, u"Paged write beyond end-of-file. EOF = %I64d, Offset = %I64d, Len = %d\n", eof, offset,
                            length);
                    return TRUE;
                }
                count = static_cast<uint32_t>(eof - offset);
            }
        }
    }
    IoStatus io;
    writeEnd(spec, e, writeFile(e->DynamicFileHandle, d.Data, count, offset, &io));
    return TRUE;
}

BOOLEAN __ntdsWriteRunProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entries, uint32_t count,
                              __ssscOpenFileTableEntry* worked) {
    scWriteRun run;
    if (!scWriteRunGet(entries, count, &run)) {
        for (uint32_t k = 0; k < count; ++k) __ntdsWriteIRPProcess(spec, &entries[k], worked);
        return TRUE;
    }
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    __ssscOpenFileTableEntry e = writeTarget(spec, run.FileID, false, worked);
    if (!e) return TRUE;
    IoStatus io;
    writeEnd(spec, e, writeFileGather(e->DynamicFileHandle, run.Parts.data(), count, run.Offset, &io));
    return TRUE;
}

BOOLEAN __ntdsSetSecurityIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                    __ssscOpenFileTableEntry* worked) {
    const scDynamicData d = scDynamicOf(*entry);
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    __ssscOpenFileTableEntry e = openFileEntry(
        spec, d.Area.FileID, u"Got a set security information dynamic journal entry for a file we do not have open\n",
        ntdsErrorOrphanSecurity, u"Got SetSecurity IRP for an entry alread closed\n", worked);
    if (!e) return TRUE;
    const NTSTATUS s = setSecurity(e->DynamicFileHandle, d.Area.Parameters[0], d.Data, d.Length);
    if (!NT_SUCCESS(s)) {
        dsPrint(u"Set Security Info FAILED! %s Error code %x\n", e->FileName->Name, static_cast<uint32_t>(s));
        failOn(e, s, ntdsErrorSetSecurity);
    }
    dsTrace(3, u"Set Security Info succeeded\n");
    return TRUE;
}

BOOLEAN __ntdsFlushBuffersIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                     __ssscOpenFileTableEntry* worked) {
    const scDynamicData d = scDynamicOf(*entry);
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    __ssscOpenFileTableEntry e = openFileEntry(
        spec, d.Area.FileID, u"Got a flush buffers dynamic journal entry for a file we do not have open\n",
        ntdsErrorOrphanFlush, u"Got flush buffers for an entry we already closed\n", worked);
    if (!e) return TRUE;
    IoStatus io;
    const NTSTATUS s = flushFile(e->DynamicFileHandle, &io);
    if (!NT_SUCCESS(s)) {
        dsPrint(u"Flush buffers FAILED! %s Error code %x\n", e->FileName->Name, static_cast<uint32_t>(s));
        failOn(e, s, ntdsErrorFlush);
    }
    return TRUE;
}

BOOLEAN __ntdsFsCtrlIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                               __ssscOpenFileTableEntry* worked) {
    const scDynamicData d = scDynamicOf(*entry);
    const uint32_t code = d.Area.Parameters[2], inputLength = d.Area.Parameters[1];
    if (inputLength > d.Length) scEntryBad(*entry);
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    __ssscOpenFileTableEntry e = openFileEntry(
        spec, d.Area.FileID, u"Got a FsCtrl dynamic journal entry for a file we do not have open\n",
        ntdsErrorOrphanFsCtrl, u"Got FsCtrl for an entry we already closed\n", worked);
    if (!e) return TRUE;
    NTSTATUS s = STATUS_SUCCESS;
    IoStatus io;
    if (code == 0x9C040 && inputLength >= 2) {
        // Set compression: the compressed attribute of the file layer.
        uint8_t basic[kBasicInformationSize] = {};
        kr::le::put32(basic + 32, kr::le::get16(d.Data) ? FILE_ATTRIBUTE_COMPRESSED : FILE_ATTRIBUTE_NORMAL);
        s = setInformation(e->DynamicFileHandle, basic, sizeof basic, FileBasicInformation, &io);
    } else if (code == 0x980C8 && inputLength >= 16) {
        // Set zero data: a hole from the first offset to the second.
        const uint64_t from = kr::le::get64(d.Data), to = kr::le::get64(d.Data + 8);
        s = scZeroDataWrite(e->DynamicFileHandle, from, to);
    } else if (code != 0x900C4) {
        // Only the codes above change a replica; a peer names no other.
        dsTrace(1, u"FSCTL 0x%x skipped: %s\n", code, e->FileName->Name);
        return TRUE;
    }
    if (!NT_SUCCESS(s)) {
        dsPrint(u"FSCTL FAILED! %s, Error code = %d\n", e->FileName->Name, statusToDosError(s));
        failOn(e, s, ntdsErrorFsCtrl);
    }
    dsTrace(3, u"FsCtrl succeeded\n");
    return TRUE;
}

namespace {

// A rename on the replica of the file the table entry `e` (null: none) is
// open on; `worked` gets the entry that carries the new name.
BOOLEAN renameApply(__tmpmPolicySpecStruct* spec, const scDynamicData& d,
                    __ssscOpenFileTableEntry e, const std::u16string& oldPath, const std::u16string& newPath,
                    bool replace, __ssscOpenFileTableEntry* worked) {
    if (!e) return TRUE;
    *worked = e;
    if (spec->QualHandle && !oqPathQualify(spec->QualHandle, nullptr, newPath.c_str(), nullptr, nullptr)) {
        const std::u16string old = replicaName(spec, e);
        dsPrint(u"Renamed %s out of policy, deleting %s\n", newPath, old);
        closePrematurely(spec, e);
        e->ReferenceCount = e->OpenWriteCount = 0;
        replicaDelete(spec, sourceName(e), old, u"__ntdsSetFileInfoIRPProcess",
                      e->DynamicFileID);
        *worked = nullptr;
        entryRemove(spec, e);
        return TRUE;
    }
    if ((e->OFTState & ntdsOFTCreated) && (d.Area.ContextArg & jmContextScanned) && !ssscftFOTQIsIdle(spec)) {
        dsPrint(u"***Rename of ephemeral file: %s\n", oldPath);
        THROW(ntdsErrorEphemeralRename);
    }
    const Replica to = replicaOf(spec, newPath);
    const std::u16string from = replicaOf(spec, oldPath).Path;
    // The play follows the synchronization at a distance: it may have placed
    // the new name from a read of the source made after this rename. That
    // copy is the file the rename made, and what the old name holds (a
    // stand-in, an older copy) goes: the copy moves to the old name so that
    // the rename below brings it back with the table's marks, and the
    // handle open on the old file is opened again on it.
    const bool placedAfter =
        syncPlacedAfter(spec, to.Path, d.Area.Time) && !syncPlacedAfter(spec, from, d.Area.Time);
    const bool hadHandle = e->DynamicFileHandle != nullptr;
    if (placedAfter) {
        dsTrace(1, u"%s was placed after its rename from %s: its copy stays\n", to.Path, from);
        handleClose(e);
        (void)ntdsProtectedRename(to.Path, from, TRUE);
    }
    const auto settle = [&](__ssscOpenFileTableEntry carrier) {
        if (!placedAfter) return;
        standInSet(spec, to.Path, false);
        if (hadHandle && carrier && !carrier->DynamicFileHandle) handlesReopen(spec, {carrier});
    };
    dsTrace(2, u"Renaming: %s --> %s\n", from, to.Path);
    int error = ntdsProtectedRename(from, to.Path, replace ? TRUE : FALSE);
    if (error == ENOENT) {
        dsTrace(1, u"Creating path for rename target: %s\n", to.Path);
        if (!_ntdsObjectPathCreate(to.Path.c_str(), FALSE)) {
            gseaAttachText(KRgseaPathName, to.Path);
            THROW(ntmsErrorPathCreate);
        }
        error = ntdsProtectedRename(from, to.Path, replace ? TRUE : FALSE);
    }
    if (error == EEXIST || error == ENOTEMPTY || error == EISDIR) {
        dsTrace(1, u"Rename target exists: %s\n", to.Path);
        replicaDelete(spec, newPath, to.Path, u"DeleteRenameTarget", d.Area.FileID);
        error = ntdsProtectedRename(from, to.Path, TRUE);
    }
    // A rename under way while the job started: the open-file-table record
    // named the file by its new name already and opened its replica there,
    // ahead of the rename's own entry. Nothing is left to move.
    if (error == ENOENT && e->FileName && newPath == e->FileName->Name && !placedAfter) {
        dsTrace(1, u"%s already has its new name: rename from %s done\n", newPath, oldPath);
        *worked = e;
        return TRUE;
    }
    if (error) {
        dsPrint(u"After processing status condition, rename FAILED!  Error code %x\n", error);
        gseaAttachNumber(KRgseaNTError, static_cast<uint64_t>(error));
        gseaAttachText(KRgseaFileName, oldPath);
        THROW(ntdsErrorRename);
    }
    standInsRename(spec, from, to.Path);
    // The entry carries the new name. An entry that the new name has
    // already (kept by the prescan) takes over this one's state.
    __ssscOpenFileTableEntry target = scOFTEntryByName(spec, newPath.c_str());
    if (target && target != e) {
        constexpr uint32_t kept = ssscOFTHeld | ssscOFTReservedForPlay | ssscOFTPrescanOpen;
        handleClose(target);
        if (target->DynamicFileID) scOFTEntryIDClear(spec, target, target->DynamicFileID);
        const uint32_t id = e->DynamicFileID;
        scOFTEntryIDClear(spec, e, id);
        target->ReferenceCount = e->ReferenceCount;
        target->OpenWriteCount = e->OpenWriteCount;
        target->DesiredAccess = e->DesiredAccess;
        target->CreateDisposition = e->CreateDisposition;
        target->CreateOptions = e->CreateOptions;
        target->DynamicFileHandle = e->DynamicFileHandle;
        target->OFTState = (target->OFTState & kept) | (e->OFTState & ~kept & ~ntdsOFTClosedPrematurely);
        scOFTStreamsMove(spec, e, target);
        e->DynamicFileHandle = nullptr;
        e->ReferenceCount = e->OpenWriteCount = 0;
        e->OFTState &= ~(ntdsOFTCreated | ntdsOFTWriteAccess | ntdsOFTDeleteOnClose | ntdsOFTClosedPrematurely);
        scOFTEntryIDSet(spec, target, id);
        if (!(e->OFTState & ssscOFTHeld)) _ssscOFTEntryRemove(spec, 0, e);
        settle(target);
        *worked = target;
        return TRUE;
    }
    scOFTEntryRename(spec, e, newPath.c_str());
    e->OFTState &= ~ntdsOFTClosedPrematurely;
    settle(e);
    *worked = e;
    return TRUE;
}

}  // namespace

BOOLEAN __ntdsSetFileInfoIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                    __ssscOpenFileTableEntry* worked) {
    const scDynamicData d = scDynamicOf(*entry);
    const uint32_t cls = d.Area.Parameters[1], length = d.Area.Parameters[0];
    const bool replace = (d.Area.Parameters[3] & 0xFF) != 0, advanceOnly = ((d.Area.Parameters[3] >> 8) & 0xFF) != 0;
    if (length > d.Length) scEntryBad(*entry);
    dsTrace(2, u"Processing set file information type %s\n", ssscSetInfoClassNameGet(cls));
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    __ssscOpenFileTableEntry e = scOFTEntryByID(spec, d.Area.FileID);
    if (cls == FileRenameInformation) {
        uint32_t next = 0;
        const std::u16string oldPath = scEntryTextAt(*entry, d, 0, &next);
        const std::u16string newPath = scEntryTextAt(*entry, d, next, nullptr);
        const bool intoPolicy = (d.Area.ContextArg & jmContextMarked) != 0;
        if (intoPolicy) {
            dsTrace(1, u"__ntdsSetFileInfoIRPProcess: Rename into policy of: %s\n", newPath);
            return transferPlace(spec, newPath, FALSE, u"__ntdsSetFileInfoIRPProcess");
        }
        // The object the source sent with a rename the synchronization never
        // saw goes over what the rename leaves (a stand-in, or nothing); the
        // entry waits for it before it changes anything, so that it can be
        // played again.
        if (d.Area.ContextArg & jmContextResent) {
            const bool arrived = ssscftEndedEntryByPath(spec, newPath.c_str()) != nullptr;
            ntfotObjectAwaited(spec, !arrived);
            if (!arrived) return FALSE;
            __ssscOpenFileTableEntry renamed = nullptr;
            const BOOLEAN done = renameApply(spec, d, e, oldPath, newPath, replace, &renamed);
            transferPlace(spec, newPath, TRUE, u"__ntdsSetFileInfoIRPProcess");
            *worked = renamed;
            return done;
        }
        return renameApply(spec, d, e, oldPath, newPath, replace, worked);
    }
    if (cls == FileBasicInformation && (!e || !e->DynamicFileHandle)) {
        // By path: the times of a file that is not open here.
        if (length < kBasicInformationSize) scEntryBad(*entry);
        const std::u16string source = scEntryTextAt(*entry, d, kBasicInformationSize, nullptr);
        const Replica r = replicaOf(spec, source);
        File* h = nullptr;
        IoStatus io;
        NTSTATUS s = replicaCreate(r, 0x100100, FILE_OPEN, 0, &h, &io);
        if (s == STATUS_OBJECT_NAME_NOT_FOUND || s == STATUS_OBJECT_PATH_NOT_FOUND) return TRUE;
        if (NT_SUCCESS(s)) {
            s = setInformation(h, d.Data, kBasicInformationSize, FileBasicInformation, &io);
            close(h);
        }
        if (!NT_SUCCESS(s)) {
            dsPrint(u"__ntdsFileBasicInformationSet: SetInformationFile failed on: %s\n", r.Path);
            failOn(e, s, ntdsErrorSetInfo);
        }
        return TRUE;
    }
    if (!e) {
        dsPrint(u"Got SetFileInformation(%s) IRP for a file we do not have open\n", ssscSetInfoClassNameGet(cls));
        if (__ntdsGlobals.OrphanIORestart) THROW(ntdsErrorOrphanSetInfo);
        return TRUE;
    }
    *worked = e;
    if (!e->DynamicFileHandle) {
        if (cls != FileEndOfFileInformation)
            dsTrace(1, u"Got SetFileInformation(%s) IRP for an entry already closed\n", ssscSetInfoClassNameGet(cls));
        return TRUE;
    }
    if (cls == FileDispositionInformation) {
        const bool del = length >= 1 && d.Data[0];
        if (del) e->OFTState |= ntdsOFTDeleteOnClose;
        else e->OFTState &= ~ntdsOFTDeleteOnClose;
        // A named stream has no replica file to delete at cleanup: its
        // handle removes it when it closes.
        if (e->OFTState & ssscOFTStream) {
            IoStatus io;
            const uint8_t disposition[1] = {static_cast<uint8_t>(del ? 1 : 0)};
            const NTSTATUS s = setInformation(e->DynamicFileHandle, disposition, 1, FileDispositionInformation, &io);
            if (!NT_SUCCESS(s)) failOn(e, s, ntdsErrorSetInfo);
        }
        dsTrace(3, u"Got FileDispostion %s request for %s\n", del ? u"Delete" : u"Reset", e->FileName->Name);
        return TRUE;
    }
    if (cls == FileEndOfFileInformation && advanceOnly) return TRUE;
    if (cls != FileBasicInformation && cls != FileAllocationInformation && cls != FileEndOfFileInformation) {
        dsTrace(1, u"Set file information class %d skipped: %s\n", cls, e->FileName->Name);
        return TRUE;
    }
    const uint32_t size = cls == FileBasicInformation ? kBasicInformationSize : 8;
    if (length < size) scEntryBad(*entry);
    IoStatus io;
    NTSTATUS s = setInformation(e->DynamicFileHandle, d.Data, size, cls, &io);
    if (cls == FileAllocationInformation && s == STATUS_INVALID_PARAMETER) s = STATUS_SUCCESS;
    if (!NT_SUCCESS(s)) {
        dsPrint(u"Set file information FAILED! %s Error code %x\n", e->FileName->Name, static_cast<uint32_t>(s));
        failOn(e, s, ntdsErrorSetInfo);
    }
    dsTrace(3, u"Set file information succeeded\n");
    return TRUE;
}

BOOLEAN __ntdsCloseFileTimesProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                    __ssscOpenFileTableEntry* worked) {
    const scDynamicData d = scDynamicOf(*entry);
    *worked = nullptr;
    const uint32_t infoLength = d.Area.Parameters[0];
    if (infoLength != kBasicInformationSize || d.Length < infoLength) scEntryBad(*entry);
    std::u16string source = scEntryTextAt(*entry, d, infoLength, nullptr);
    const bool set = kr::le::get64(d.Data + 16) != 0;
    Replica r;
    {
        pismMutexGuard guard(dest(spec).OpenFileListMutex);
        // The entry comes before the file's close, and its name may be the
        // one the file had before a rename played already (the journal
        // writer named the closing handle while the rename was on its way):
        // the file is the one its identity opened, as it is called now.
        const std::u16string opened = sourceName(scOFTEntryByID(spec, d.Area.FileID));
        if (!opened.empty() && opened != source) {
            dsTrace(2, u"__ntdsCloseFileTimesProcess: %s is %s now\n", source, opened);
            source = opened;
        }
        r = replicaOf(spec, source);
        dsTrace(2, u"__ntdsCloseFileTimesProcess: %s - %s\n", set ? u"Setting" : u"Skipping", r.Path);
        if (!set) return TRUE;
        if (std::vector<uint8_t>* held = standInHeld(spec, r.Path)) {
            dsTrace(2, u"__ntdsCloseFileTimesProcess: %s not placed yet, its times wait\n", r.Path);
            held->assign(d.Data, d.Data + kBasicInformationSize);
            return TRUE;
        }
    }
    File* h = nullptr;
    IoStatus io;
    const NTSTATUS s = replicaCreate(r, 0x100100, FILE_OPEN, 0, &h, &io);
    closeTimesSet(s, h, r.Path, d.Data);
    return TRUE;
}

BOOLEAN ntdsOFTEntryProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry, __ssscOpenFileTableEntry* worked) {
    KR_JNL_OFT_ENTRY rec{};
    std::u16string source;
    if (!jmOFTEntryGet(*entry, rec, &source)) scEntryBad(*entry);
    dsTrace(2, u"ntdsOFTEntryProcess: %s (%x)\n", source, rec.FileID);
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    if (__ssscOpenFileTableEntry e = scOFTEntryByID(spec, rec.FileID)) {
        if (source != e->FileName->Name) {
            dsPrint(u"ntdsOFTEntryProcess: *** FOFT Name mismatch ***\n    %s\n    %s\n", source, e->FileName->Name);
            gseaAttachText(KRgseaFileName, source);
            THROW(ntdsErrorMismatch);
        }
        ++e->ReferenceCount;
        *worked = e;
        return TRUE;
    }
    const Replica r = replicaOf(spec, source);
    __ssscOpenFileTableEntry e = scOFTEntryByName(spec, source.c_str());
    if (e && e->DynamicFileID && e->DynamicFileID != rec.FileID) {
        dsPrint(u"ntdsOFTEntryProcess: *** FOFT FileID mismatch ***\n    %s\n", source);
        gseaAttachText(KRgseaFileName, source);
        THROW(ntdsErrorMismatch);
    }
    const bool fresh = !e;
    if (fresh) e = scOFTEntryCreate(spec, source.c_str(), rec.IsDirectory ? ssscOFTDirectory : ssscOFTFile, 0);
    e->ReferenceCount = static_cast<uint16_t>(rec.RefCount ? rec.RefCount : 1);
    e->OpenWriteCount = static_cast<uint16_t>(rec.OpenWriteCount);
    if (rec.OpenWriteCount && !rec.IsDirectory) {
        File* h = nullptr;
        IoStatus io;
        NTSTATUS s = replicaCreate(r, kFullNoDelete, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE, &h, &io);
        if (s == STATUS_OBJECT_PATH_NOT_FOUND && _ntdsObjectPathCreate(r.Path.c_str(), FALSE))
            s = replicaCreate(r, kFullNoDelete, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE, &h, &io);
        if (s == STATUS_FILE_IS_A_DIRECTORY) {
            dsTrace(1, u"ntdsOFTEntryProcess: Removing directory: %s\n", r.Path);
            _ntssBranchDelete(r.Path.c_str());
            s = replicaCreate(r, kFullNoDelete, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE, &h, &io);
        }
        if (s == STATUS_ACCESS_DENIED) s = replicaCreate(r, kReadAttributes, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &h, &io);
        if (!NT_SUCCESS(s)) {
            dsPrint(u"ntdsOFTEntryProcess: Could not open file: %s, error = %x\n", r.Path, static_cast<uint32_t>(s));
            if (fresh) _ssscOFTEntryRemove(spec, 0, e);
            gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(s));
            gseaAttachText(KRgseaFileName, r.Path);
            THROW(ntdsErrorOpen);
        }
        e->DynamicFileHandle = h;
        e->OFTState |= ntdsOFTWriteAccess | (io.Information == FILE_CREATED ? ntdsOFTCreated : 0);
        // A file open on the source when the job started that the replica
        // lacks holds only what the journal writes into it from now on.
        if (io.Information == FILE_CREATED) standInSet(spec, r.Path, true);
    }
    if (rec.DeletePending || rec.DeleteOnClose) e->OFTState |= ntdsOFTDeleteOnClose;
    e->DesiredAccess = kFullNoDelete;
    e->CreateDisposition = FILE_OPEN;
    if (fresh) scOFTEntryInsert(spec, e, r.Path.c_str());
    scOFTEntryIDSet(spec, e, rec.FileID);
    *worked = e;
    return TRUE;
}

BOOLEAN _ntdsReProtectRequestProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                     __ssscOpenFileTableEntry* worked) {
    KR_JNL_REQUEST rec{};
    std::u16string source;
    if (!jmRequestEntryGet(*entry, rec, &source)) scEntryBad(*entry);
    *worked = nullptr;
    dsTrace(1, u"_ntdsReProtectRequestProcess: %s\n", source);
    if (rec.FileNameLength == 0) return TRUE;
    return transferPlace(spec, source, TRUE, u"_ntdsReProtectRequestProcess");
}

BOOLEAN _ntdsDelObjectRequestProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                     __ssscOpenFileTableEntry* worked) {
    KR_JNL_REQUEST rec{};
    std::u16string source;
    if (!jmRequestEntryGet(*entry, rec, &source)) scEntryBad(*entry);
    *worked = nullptr;
    dsTrace(1, u"_ntdsDelObjectRequestProcess: %s\n", source);
    replicaDelete(spec, source, replicaOf(spec, source).Path, u"_ntdsDelObjectRequestProcess");
    return TRUE;
}

const scStoreTypeOpsStruct* ntdsReplayHandlersGet() {
    static const scStoreTypeOpsStruct ops = [] {
        scStoreTypeOpsStruct o = *ntdsPlayHandlersGet();  // the reservations
        o.OFTEntryProcess = ntdsOFTEntryProcess;
        o.CreateFileIRPProcess = __ntdsCreateFileIRPProcess;
        o.CloseFileIRPProcess = __ntdsCloseFileIRPProcess;
        o.WriteIRPProcess = __ntdsWriteIRPProcess;
        o.WriteRunProcess = __ntdsWriteRunProcess;
        o.SetFileInfoIRPProcess = __ntdsSetFileInfoIRPProcess;
        o.FlushBuffersIRPProcess = __ntdsFlushBuffersIRPProcess;
        o.FsCtrlIRPProcess = __ntdsFsCtrlIRPProcess;
        o.CleanupIRPProcess = __ntdsCleanupIRPProcess;
        o.SetSecurityIRPProcess = __ntdsSetSecurityIRPProcess;
        o.CloseFileTimesProcess = __ntdsCloseFileTimesProcess;
        o.ReProtectRequestProcess = _ntdsReProtectRequestProcess;
        o.DelObjectRequestProcess = _ntdsDelObjectRequestProcess;
        o.ObjectOpenProcess = ntssOpenEntryProcess;
        o.ObjectCloseProcess = ntssCloseEntryProcess;
        o.ObjectMetaDataProcess = _ntssObjectMetaDataProcess;
        o.ObjectDeleteProcess = _ntssObjectDeleteEntryProcess;
        o.ObjectTransferredProcess = ntssTransferredEntryProcess;
        o.SyncPhaseCompleteProcess = syncPhaseCompleteProcess;
        o.ORDAObjectOpen = ntssORDAObjectOpen;
        o.ORDAObjectPathGet = ntssORDAObjectPathGet;
        o.ORDAObjectAttributesGet = ntssORDAObjectAttributesGet;
        o.ORDAObjectMetaDataGet = ntssORDAObjectMetaDataGet;
        o.ORDAObjectClose = ntssORDAObjectClose;
        return o;
    }();
    return &ops;
}

ntdsHandler ntdsHandlerGet(const jmEntryView& entry) {
    switch (entry.Type) {
    case jmEntryTypeDynamicOpenFileTable: return ntdsOFTEntryProcess;
    case 8: return _ntdsReProtectRequestProcess;
    case 10: return _ntdsDelObjectRequestProcess;
    case jmEntryTypeNTDynamic: break;
    default: return nullptr;
    }
    if (entry.Size < 34) return nullptr;
    switch (entry.Bytes[32]) {
    case 0: return __ntdsCreateFileIRPProcess;
    case 2: return __ntdsCloseFileIRPProcess;
    case 4: return __ntdsWriteIRPProcess;
    case 6: return __ntdsSetFileInfoIRPProcess;
    case 9: return __ntdsFlushBuffersIRPProcess;
    case 13: return __ntdsFsCtrlIRPProcess;
    case 18: return __ntdsCleanupIRPProcess;
    case 21: return __ntdsSetSecurityIRPProcess;
    case 255: return __ntdsCloseFileTimesProcess;
    default: return nullptr;
    }
}

BOOLEAN ntdsEntryPlay(__tmpmPolicySpecStruct* spec, const jmEntryView& entry, __ssscOpenFileTableEntry* worked) {
    *worked = nullptr;
    ntdsHandler h = ntdsHandlerGet(entry);
    return h ? h(spec, &entry, worked) : TRUE;
}

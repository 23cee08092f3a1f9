// Objects the source sends whole into a Holdfast task: each arrives in a
// new protection slot's file of its own (never a staging copy), which
// becomes the object's disk-cache location once the play takes the
// completed transfer; a transfer that fails or is not kept gives its slot
// back. The play takes them at the synchronization's object-transferred
// entry, at a rename into the policy, at a rename sent again with its
// object and at a reprotect request.
#include "service/store/hx/hxxfer.h"

#include <string>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pit.h"
#include "platform/fs/krfs.h"
#include "platform/fs/krnt.h"
#include "service/jm/jmfile.h"
#include "service/store/hx/hx.h"
#include "service/store/hx/hxds.h"
#include "service/store/hx/hxdsplay.h"
#include "service/store/hx/hxss.h"
#include "service/store/nt/ntds.h"
#include "service/store/sc/scplay.h"
#include "service/store/sc/scss.h"
#include "service/store/sc/sssc.h"
#include "service/store/sf/sfsp.h"
#include "service/tm/tmpm.h"
#include "service/vm/vmao.h"
#include "service/vm/vmvi.h"

#include <sys/stat.h>

namespace {

constexpr uint32_t kStoredMark = 0x8000;         // the transfer's object is in Holdfast
constexpr uint32_t kStreamData = 0x20000000;     // the transfer carried named streams

template <class... A>
void say(__piciScreenHandle s, uint32_t level, std::u16string_view format, const A&... args) {
    if (s && piciVolumeLevelGet() >= level) piciPrintf(s, format, args...);
}

_ssscDestInfo& dest(__tmpmPolicySpecStruct* spec) { return ssscPolicyMemGet(spec)->Info.Dest; }

// The context is a parameter because the play's entries are timed by dynContext and the
// synchronization's by synContext. Times at or before zero become stamp 0 instead of wrapping to a
// late one.
uint32_t stampOf(uint64_t time, void* context) {
    const pidtTime t = scEntryTimeToDateTime(time, context);
    return t > 0 ? uint32_t(t) : 0;
}

__ssscOpenFileTableEntry fileOf(__ssscOpenFileTableEntry e) { return e->DefaultFile ? e->DefaultFile : e; }

bool containerKind(uint32_t type) {
    return type == sfTTypeDirectory || type == sfTTypeDirectoryContents || type == sfTTypeVolumeRoot;
}

// The temporary path object is released whether or not the lookup succeeds.
vmStorageLocation locationOf(const std::u16string& path) {
    KRsfStorePath p = sfspStorePathCreate(NTVolumeRooted, path.c_str(), nullptr, nullptr);
    vmStorageLocation l{};
    TRY { l = vmviLocationGetFromPath(p); }
    CATCH {
        sfspStorePathFree(p);
        THROW_LAST;
    }
    END
    sfspStorePathFree(p);
    return l;
}

void slotGiveBack(const std::u16string& path) {
    const vmStorageLocation l = locationOf(path);
    vmviDiskCacheLocationRemove(&l);
}

std::u16string slotMake(__tmpmPolicySpecStruct*, const char16_t* source) {
    char16_t path[1024];
    _hxssCacheSlotPathGet(source, std::size(path), path);
    return path;
}

// Registered by address in hxxferInitialize, so it must exist for as long as the registration
// does; hence a constant of the file.
const ssscftReceivedFileOps receivedSlots{slotMake, slotGiveBack};

// Keeps the directory and file flags exclusive: setting one always clears the other.
void kindSet(__ssscOpenFileTableEntry e, uint32_t transferType) {
    if (containerKind(transferType)) e->OFTState = (e->OFTState | ssscOFTDirectory) & ~ssscOFTFile;
    else e->OFTState = (e->OFTState | ssscOFTFile) & ~ssscOFTDirectory;
}

// The table's entry of a transferred object's path: found, or made
// un-opened (removed again once its object is stored).
__ssscOpenFileTableEntry entryByPath(__tmpmPolicySpecStruct* spec, const std::u16string& path, uint32_t type) {
    // One lock covers both the search and the insertion, so two callers cannot each add an entry
    // for the same path.
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    __ssscOpenFileTableEntry e = scOFTEntryByName(spec, path.c_str());
    if (!e) {
        e = scOFTEntryCreate(spec, path.c_str(), ssscOFTRemoveAtRelease, 0);
        // Only a new entry gets its kind here; an existing one keeps what it has, and callers that
        // need the transfer's kind set it themselves.
        kindSet(e, type);
        scOFTEntryInsert(spec, e, nullptr);
    }
    return e;
}

void unopenedDrop(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e) {
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    // Entries that were not made for a transfer, or that are held by now, stay, so this may be
    // called for any entry that entryByPath returned.
    if (!(e->OFTState & ssscOFTRemoveAtRelease) || (e->OFTState & ssscOFTHeld)) return;
    _hxdsReleaseListRemove(spec, e);
    _ssscVMObjectHandleCloseAlways(e);
    _ssscOFTEntryRemove(spec, e->DynamicFileID, e);
}

// The transfer's object (and, for a folder, the records of its contents)
// into Holdfast; FALSE while a reservation is pending (the next offer
// resumes where this one stopped).
BOOLEAN transferStore(__tmpmPolicySpecStruct* spec, ssscftEntry t, __ssscOpenFileTableEntry e, uint32_t stamp) {
    // The mark lets a repeated call skip what is already done. If the second of three branches is
    // pending, the next call passes over the object and the first branch and resumes at the
    // second.
    if (!(t->Flags & kStoredMark)) {
        if (e->DynamicFileHandle) pitBreakpoint(pitBreakpointNoStackTrace);
        kindSet(e, t->ObjectType);
        // Copied beforehand because the transfer's path is cleared below, while the notification
        // still needs it.
        const std::u16string received = t->DestPath;
        if (!__hxdsTransferredObjectStore(spec, t, e, stamp)) return FALSE;
        // The path is still set only if the slot was attached to the object; for a folder without
        // named streams the store has removed the slot and cleared the path itself.
        if (!t->DestPath.empty()) {
            t->DestPath.clear();  // the object's own from here
            _hxdsCacheFileNameChangeNotify(e, received.c_str());
        }
        t->Flags |= kStoredMark;
    }
    for (ssscftEntry b : t->BranchList) {
        // A branch that has not completed its transfer is passed over and does not hold up the
        // group.
        if ((b->Flags & kStoredMark) || b->State != __ssscftStateXfrComplete) continue;
        __ssscOpenFileTableEntry be = entryByPath(spec, b->SrcPath, b->ObjectType);
        // The folder's stamp is used for its contents as well. When this is pending, the branch's
        // entry stays in the table and is found by its path next time.
        if (!__hxdsTransferredObjectStore(spec, b, be, stamp)) return FALSE;
        b->DestPath.clear();
        b->Flags |= kStoredMark;
        unopenedDrop(spec, be);
    }
    return TRUE;
}

// The completed group of a path, or FALSE to wait for it; an abandoned one
// (reported when it failed) lets the play go on without it.
ssscftEntry groupOf(__tmpmPolicySpecStruct* spec, const std::u16string& path, const char16_t* where, BOOLEAN* done) {
    // Three outcomes: an entry to store; null with *done TRUE, where the play goes on without the
    // object; and null with *done FALSE, where the play has to wait. Each one also updates whether
    // the task is awaiting an object.
    ssscftEntry t = ssscftCompletedEntryByPath(spec, path.c_str());
    if (t) {
        ntdsObjectAwaited(spec, false);
        return t;
    }
    *done = ntdsAbandonedRelease(spec, 0, path.c_str(), where);
    ntdsObjectAwaited(spec, !*done);
    return nullptr;
}

// A completed group stored under its path's own entry (found, or made
// un-opened and dropped again once stored).
BOOLEAN pathStore(__tmpmPolicySpecStruct* spec, ssscftEntry t, const std::u16string& path, uint64_t time) {
    __ssscOpenFileTableEntry e = entryByPath(spec, path, t->ObjectType);
    // An entry that already existed may be of the other kind, so the transfer's type is applied to
    // it as well.
    kindSet(e, t->ObjectType);
    // On FALSE the entry is kept, so the next offer continues with the same one.
    if (!transferStore(spec, t, e, stampOf(time, dest(spec).dynContext))) return FALSE;
    unopenedDrop(spec, e);
    return TRUE;
}

}  // namespace

void hxxferInitialize() { ssscftReceivedFileOpsSet(sfHXFileStore, &receivedSlots); }
void hxxferDeinitialize() { ssscftReceivedFileOpsSet(sfHXFileStore, nullptr); }

void _hxdsCacheFileNameChangeNotify(__ssscOpenFileTableEntry e, const char16_t* path) {
    // An open handle still refers to the previous file. The size is taken over before the close,
    // while the handle can still be used.
    if (e->DynamicFileHandle) {
        say(hxdsScreenGet(), 3, u"_hxdsCacheFileNameChangeNotify: Closing handle for: %s (%x)\n",
            e->FileName ? e->FileName->Name : u"", e->DynamicFileID);
        _hxdsFileSizeUpdate(e);
        kr::nt::close(e->DynamicFileHandle);
        e->DynamicFileHandle = nullptr;
        e->OFTState |= ssscOFTHoldfastDynamicClosed;
    }
    e->OFTState &= ~(hxdsOFTCreated | hxdsOFTWriteAccess | hxdsOFTDeleteOnClose);
    // Only an entry that already had a second name gets the new one. The old string is freed
    // before the copy, so path must not point into it.
    if (e->SecondName) {
        pimFree(e->SecondName);
        const size_t n = std::char_traits<char16_t>::length(path) + 1;
        e->SecondName = static_cast<char16_t*>(pimMalloc(n * 2));
        std::char_traits<char16_t>::copy(e->SecondName, path, n);
    }
}

BOOLEAN __hxdsTransferredObjectStore(__tmpmPolicySpecStruct* spec, ssscftEntry t, __ssscOpenFileTableEntry e,
                                     uint32_t stamp) {
    __ssscOpenFileTableEntry file = fileOf(e);
    // A transfer can arrive for an object that nobody has open; the handle taken for it is marked
    // as uncounted.
    if (!file->VMHandle) {
        _ssscVMObjectHandleGet(spec, file, FALSE);
        file->OFTState |= ssscOFTHandleUncounted;
    }
    // Reserved before anything is changed, so a pending reservation leaves both the object and the
    // transfer as they were.
    if (!_hxdsObjectReserve(spec, file, TRUE, FALSE)) return FALSE;
    file->OFTState &= ~ssscOFTReservationPassed;
    // Works on a copy; the adjustments below do not reach the transfer's own properties.
    KRsfPropertiesPackage p = t->Properties;
    if (!t->DestPath.empty()) {
        const vmStorageLocation l = locationOf(t->DestPath);
        // A file keeps its slot even when it is empty. Any other object needs one only for named
        // streams; otherwise the slot is removed, and the cleared path tells transferStore that
        // nothing is left to hand over.
        if (t->ObjectType == sfTTypeFile || (t->Flags & kStreamData)) {
            vmaoObjectStorageLocationAdd(file->VMHandle, &l, TRUE);
            if (t->Flags & kStreamData) p.StoreInfo |= 0x4;
        } else {
            vmviDiskCacheLocationRemove(&l);
            t->DestPath.clear();
        }
    }
    // 0x80 may only stand alone, so 0x81 is stored as 0x01.
    if (p.Attributes != 0x80) p.Attributes &= ~0x80u;
    vmaoObjectDataSet(file->VMHandle, &p, t->HasSecurity ? t->Security.data() : nullptr,
                      t->HasSecurity ? uint32_t(t->Security.size()) : 0);
    file->OFTState &= ~(hxdsOFTCreated | ssscOFTHoldfastDynamic);
    vmaoObjectModifiedSet(file->VMHandle);
    // Comes last, once the location and the properties are in place, and dates the change with the
    // caller's stamp.
    vmaoObjectTransactionSafe(file->VMHandle, stamp);
    return TRUE;
}

BOOLEAN _hxdsRenameIntoPolicyPlay(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e, const char16_t* path,
                                  uint64_t time) {
    BOOLEAN done = FALSE;
    ssscftEntry t = groupOf(spec, path, u"_hxdsRenameIntoPolicyPlay", &done);
    if (!t) return done;
    // The transfer is released only after it has been stored completely; until then each call
    // finds it again by its path.
    if (!transferStore(spec, t, e, stampOf(time, dest(spec).dynContext))) return FALSE;
    ntdsTransferRelease(t);
    return TRUE;
}

BOOLEAN _hxdsResentObjectArrived(__tmpmPolicySpecStruct* spec, const char16_t* path) {
    // Only looks and updates the awaited state; the transfer is neither stored nor released here.
    const bool arrived = ssscftEndedEntryByPath(spec, path) != nullptr;
    ntdsObjectAwaited(spec, !arrived);
    return arrived;
}

BOOLEAN _hxdsRenameResentStore(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e, const char16_t* path,
                               uint64_t time, BOOLEAN keep) {
    // With an entry, the object is stored under it; without one, under the path's own entry. If it
    // is not to be kept, the transfer is still waited for, but then released without being stored.
    if (e && keep) return _hxdsRenameIntoPolicyPlay(spec, e, path, time);
    BOOLEAN done = FALSE;
    ssscftEntry t = groupOf(spec, path, u"_hxdsSetFileInfoIRPProcess", &done);
    if (!t) return done;
    if (keep && !pathStore(spec, t, path, time)) return FALSE;
    ntdsTransferRelease(t);
    return TRUE;
}

BOOLEAN _hxdsReProtectRequestProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                     __ssscOpenFileTableEntry* worked) {
    KR_JNL_REQUEST rec{};
    std::u16string source;
    if (!jmRequestEntryGet(*entry, rec, &source)) scEntryBad(*entry);
    *worked = nullptr;
    say(hxdsScreenGet(), 2, u"_hxdsReProtectRequestProcess: %s\n", source);
    // A request without a file name counts as done, since there is no transfer to wait for.
    if (rec.FileNameLength == 0) return TRUE;
    BOOLEAN done = FALSE;
    ssscftEntry t = groupOf(spec, source, u"_hxdsReProtectRequestProcess", &done);
    if (!t) return done;
    // The object is dated with the time of the request, not with that of its arrival.
    if (!pathStore(spec, t, source, rec.RequestTime)) return FALSE;
    ntdsTransferRelease(t);
    return TRUE;
}

BOOLEAN _hxssObjectTransferedProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry) {
    ssscftEntry t = ssscftCompletedEntryFind(spec, entry->FileID);
    // An object that failed on the way was reported to the task when it
    // failed; its slot went back and the store keeps what it had.
    if (!t) return ntdsAbandonedRelease(spec, entry->FileID, nullptr, u"_hxssObjectTransferedProcess");
    __ssscOpenFileTableEntry e = nullptr;
    {
        pismMutexGuard guard(dest(spec).OpenFileListMutex);
        // The identity must still be in the table here, unlike in the path-based cases above,
        // which make an entry when they find none.
        e = scOFTEntryByID(spec, entry->FileID);
        if (!e) {
            pitBreakpoint(pitBreakpointNoStackTrace);
            gseaAttachNumber(KRgseaUINT32, entry->FileID);
            THROW(hxssErrorNotInTable);
        }
    }
    // Comes before any change, so that the entry can be offered again while the reservation is
    // pending.
    if (!scOFTObjectTake(spec, e)) return FALSE;
    __ssscOpenFileTableEntry file = fileOf(e);
    const std::u16string name = file->FileName ? file->FileName->Name : u"";
    KRsfPropertiesPackage p = t->Properties;
    // Unlike in __hxdsTransferredObjectStore, an empty file counts as having no data: its slot is
    // removed, its cache is purged, and the size stays 0.
    const bool data = (t->Flags & kStreamData) || (!containerKind(t->ObjectType) && p.DefaultStreamSize != 0);
    if (!t->DestPath.empty()) {
        const vmStorageLocation l = locationOf(t->DestPath);
        if (data) {
            pismMutexGuard guard(dest(spec).OpenFileListMutex);
            // An entry with a dynamic identity may have the previous cache file open, so it is
            // switched to the new file before the slot is attached.
            if (file->DynamicFileID) _hxdsCacheFileNameChangeNotify(file, t->DestPath.c_str());
        }
        if (data) {
            vmaoObjectStorageLocationAdd(file->VMHandle, &l, TRUE);
            if (t->Flags & kStreamData) p.StoreInfo |= 0x4;
        } else {
            vmviDiskCacheLocationRemove(&l);
            t->DestPath.clear();
        }
    }
    if (!data) vmaoObjectCachePurge(file->VMHandle);
    int64_t size = 0;
    struct stat st{};
    // The size on disk overrules the announced one: if 1000 was announced and the file holds 800,
    // 800 is stored. Containers, and objects without a slot, get 0. This has to run before the
    // path is cleared below.
    if (!containerKind(t->ObjectType) && !t->DestPath.empty() && ::stat(kr::fs::toOs(t->DestPath).c_str(), &st) == 0)
        size = st.st_size;
    if (size != p.DefaultStreamSize) {
        say(hxssScreenGet(), 1, u"_hxssObjectTransferedProcess: File size mis-match %I64d/%I64d for %s",
            p.DefaultStreamSize, size, name);
        p.DefaultStreamSize = size;
    }
    t->DestPath.clear();  // the object's own from here
    if (p.Attributes != 0x80) p.Attributes &= ~0x80u;
    vmaoObjectDataSet(file->VMHandle, &p, t->HasSecurity ? t->Security.data() : nullptr,
                      t->HasSecurity ? uint32_t(t->Security.size()) : 0);
    file->OFTState &= ~ssscOFTHoldfastDynamic;
    vmaoObjectModifiedSet(file->VMHandle);
    // Synchronization entries are timed by synContext; the path-based stores above use dynContext.
    vmaoObjectTransactionSafe(file->VMHandle, stampOf(entry->EntryTime, dest(spec).synContext));
    // Only now, with the slot's path already cleared, so that the release no longer refers to a
    // slot the object owns.
    ntdsTransferRelease(t);
    return TRUE;
}

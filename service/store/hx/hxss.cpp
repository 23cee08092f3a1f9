// The Holdfast store's part of a task's synchronization: the entries of an
// object's open, close and metadata played onto its Holdfast object, the
// cache file a received object is written into, and the region analysis's
// access to an object (its slot file, attributes and metadata).
#include "service/store/hx/hxss.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pit.h"
#include "service/jm/jm.h"
#include "service/store/hx/hx.h"
#include "service/store/hx/hxds.h"
#include "service/store/hx/hxdsplay.h"
#include "service/store/sc/scplay.h"
#include "service/store/sc/scss.h"
#include "service/store/sc/sssc.h"
#include "service/store/sf/sfsp.h"
#include "service/tm/tmpm.h"
#include "service/vm/vmao.h"
#include "service/vm/vmvi.h"

namespace {

template <class... A>
void say(uint32_t level, std::u16string_view format, const A&... args) {
    if (__piciScreenHandle s = hxssScreenGet(); s && piciVolumeLevelGet() >= level) piciPrintf(s, format, args...);
}

_ssscDestInfo& dest(__tmpmPolicySpecStruct* spec) { return ssscPolicyMemGet(spec)->Info.Dest; }

// Times at or before zero become stamp 0; a plain cast would turn -1 into 4294967295, a stamp far
// in the future.
uint32_t stampOf(__tmpmPolicySpecStruct* spec, uint64_t time) {
    const pidtTime t = scEntryTimeToDateTime(time, dest(spec).synContext);
    return t > 0 ? uint32_t(t) : 0;
}

// An entry with a DefaultFile shares that entry's Holdfast object. The handle, its reference count
// and the state flags that go with it are therefore read and set on the entry returned here.
__ssscOpenFileTableEntry fileOf(__ssscOpenFileTableEntry e) { return e->DefaultFile ? e->DefaultFile : e; }

// The table's entry of a synchronization identity; one the table lacks
// where it must hold it is a fault.
__ssscOpenFileTableEntry entryOf(__tmpmPolicySpecStruct* spec, uint32_t id) {
    // The callers hold OpenFileListMutex around this lookup.
    __ssscOpenFileTableEntry e = scOFTEntryByID(spec, id);
    if (e) return e;
    pitBreakpoint(pitBreakpointNoStackTrace);
    gseaAttachNumber(KRgseaUINT32, id);
    THROW(hxssErrorNotInTable);
}

// A registry backup is filed without the six characters its source adds.
std::u16string objectName(const std::u16string& name) {
    // Both marks must be present. For example, "RegistryA$KRRegistryBackup$123456" becomes
    // "RegistryA$KRRegistryBackup$". Open and delete both map names this way, so a delete finds
    // the entry that an open made.
    if (name.size() > 6 && name.starts_with(u"Registry") && name.find(u"$KRRegistryBackup$") != std::u16string::npos)
        return name.substr(0, name.size() - 6);
    return name;
}

// What the region analysis holds as its void* handle: made by _hxssORDAObjectOpen, read by the
// getters and freed by _hxssORDAObjectClose.
struct ORDARecord {
    uint32_t Type = _scssORDAHandleTypeHXStore;
    std::u16string Path;
    _vmObjectHandle Handle = nullptr;
};

}  // namespace

BOOLEAN _hxssObjectOpenProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry) {
    const std::u16string name = objectName(entry->Name);
    __ssscOpenFileTableEntry e =
        _scssObjectOpenEntryProcess(spec, entry->FileID, name.c_str(), entry->IsDirectory, entry->EntryTime, nullptr);
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    __ssscOpenFileTableEntry file = fileOf(e);
    // An object that already has a handle is shared: this open only adds a reference. Otherwise a
    // handle is obtained for the entry.
    if (file->VMHandle) {
        ++file->VMReferenceCount;
        // A delete or a stored transfer may have taken the handle without an open and marked it
        // uncounted; from this open on it is counted.
        file->OFTState &= ~ssscOFTHandleUncounted;
        if (!e->VMHandle) e->VMHandle = file->VMHandle;
    } else {
        _ssscVMObjectHandleGet(spec, e, TRUE);
    }
    return TRUE;
}

BOOLEAN _hxssObjectCloseProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry) {
    {
        // The handle is given up while the identity still resolves in the table. The mutex is
        // released before the general close processing below.
        pismMutexGuard guard(dest(spec).OpenFileListMutex);
        _ssscVMObjectHandleClose(entryOf(spec, entry->FileID), TRUE, FALSE);
    }
    _scssObjectCloseEntryProcess(spec, entry->FileID, entry->EntryTime);
    return TRUE;
}

BOOLEAN _hxssObjectMetaDataProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry) {
    __ssscOpenFileTableEntry e = nullptr;
    {
        pismMutexGuard guard(dest(spec).OpenFileListMutex);
        e = entryOf(spec, entry->FileID);
    }
    // While the reservation is pending nothing of the entry has been applied, so the same entry
    // can be offered again.
    if (!scOFTObjectTake(spec, e)) return FALSE;
    scssMetaData m{};
    if (!scssMetaDataDecode(entry->Data, entry->DataLength, &m)) {
        gseaAttachNumber(KRgseaUINT32, 6);
        THROW(jmErrorBadEntry);
    }
    __ssscOpenFileTableEntry file = fileOf(e);
    KRsfPropertiesPackage p{};
    // 0x80 is valid only on its own: 0xA0 is stored as 0x20, while a plain 0x80 stays.
    p.Attributes = m.Attributes == 0x80 ? m.Attributes : m.Attributes & ~0x80u;
    const auto put = [](pidtFILETIME& t, uint64_t v) {
        t.dwLowDateTime = uint32_t(v);
        t.dwHighDateTime = uint32_t(v >> 32);
    };
    put(p.CreationTime, m.CreationTime);
    put(p.LastAccessedTime, m.LastAccessTime);
    put(p.LastWrittenTime, m.LastModifiedTime);
    put(p.ChangedTime, m.LastChangedTime);
    p.DefaultStreamSize = m.FileSize;
    say(2, u"_hxssObjectMetaDataProcess: %s\n", file->FileName ? file->FileName->Name : u"");
    vmaoObjectDataSet(file->VMHandle, &p, m.SecuritySize ? m.Security : nullptr, m.SecuritySize);
    file->OFTState &= ~ssscOFTHoldfastDynamic;
    // The stamp is the entry's time and not the moment of the play, and it is given only after the
    // new data has been set.
    vmaoObjectTransactionSafe(file->VMHandle, stampOf(spec, entry->EntryTime));
    return TRUE;
}

BOOLEAN _hxssObjectDeleteProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry) {
    __ssscOpenFileTableEntry e = nullptr;
    {
        pismMutexGuard guard(dest(spec).OpenFileListMutex);
        e = scOFTEntryByID(spec, entry->FileID);
        // An unknown identity is looked up by name. An entry found that way first loses the
        // identity it still carries; if there is none, an entry is made just for this delete and
        // marked for removal afterwards.
        if (!e) {
            const std::u16string name = objectName(entry->Name);
            e = scOFTEntryByName(spec, name.c_str());
            if (e && e->SyncFileID) {
                pitBreakpoint(pitBreakpointNoStackTrace);
                scOFTEntryIDClear(spec, e, e->SyncFileID);
            }
            if (!e) {
                e = scOFTEntryCreate(spec, name.c_str(), ssscOFTRemoveAtRelease, 0);
                scOFTEntryInsert(spec, e, nullptr);
            }
            // Binds the identity at once, so that a repeated call after a pending reservation
            // finds this entry by its identity and does not make another.
            scOFTEntryIDSet(spec, e, entry->FileID);
        }
        __ssscOpenFileTableEntry file = fileOf(e);
        // The delete works through an object handle. One taken here belongs to no open, hence the
        // uncounted mark.
        if (!file->VMHandle) {
            _ssscVMObjectHandleGet(spec, file, FALSE);
            file->OFTState |= ssscOFTHandleUncounted;
        }
    }
    __ssscOpenFileTableEntry file = fileOf(e);
    // Runs without the mutex, since the guard above has ended. FALSE leaves the entry and its
    // handle in place for the next offer.
    if (!_hxdsObjectReserve(spec, file, TRUE, FALSE)) return FALSE;
    say(2, u"_hxssObjectDeleteProcess: %s\n", file->FileName ? file->FileName->Name : u"");
    vmaoObjectDelete(file->VMHandle, stampOf(spec, entry->EntryTime));
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    // An entry without an open behind it goes entirely: off the release list, its handle closed,
    // and out of the table last, because the earlier steps still use it. Any other entry stays and
    // only loses this identity.
    if (e->OFTState & ssscOFTRemoveAtRelease) {
        if (e->DynamicFileHandle) pitBreakpoint(pitBreakpointNoStackTrace);
        _hxdsReleaseListRemove(spec, file);
        _ssscVMObjectHandleCloseAlways(e);
        _ssscOFTEntryRemove(spec, entry->FileID, e);
    } else {
        scOFTEntryIDClear(spec, e, entry->FileID);
    }
    return TRUE;
}

// Creates the slot and returns its path. On success the slot belongs to the caller, who must
// either attach it to an object or remove it.
void _hxssCacheSlotPathGet(const char16_t*, uint32_t size, char16_t* out) {
    const vmStorageLocation location = vmviDiskCacheLocationMake(dcProtectionSlot, __cmCatalogID{}, FALSE);
    KRsfStorePath path = vmviDiskCacheLocationPathGet(&location, nullptr);
    const std::u16string text = path->Name;
    sfspStorePathFree(path);
    // The terminator needs room too: a path of 259 characters takes a size of 260. The new slot is
    // removed before the error, since nobody else would know its path.
    if (text.size() + 1 > size) {
        vmviDiskCacheLocationRemove(&location);
        gseaAttachNumber(KRgseaUINT32, size);
        THROW(hxssErrorPathBuffer);
    }
    std::char_traits<char16_t>::copy(out, text.c_str(), text.size() + 1);
}

void* _hxssORDAObjectOpen(__tmpmPolicySpecStruct* spec, KRsfStorePath container, const sfFindResults* object) {
    std::u16string path;
    if (const char16_t* volumePath = container ? sfspVolumePathGet(container) : nullptr) path = volumePath;
    if (!path.empty() && path.back() != u'\\') path += u'\\';
    const KRsfStorePathStruct& leaf = object->LongName;
    // NameLength counts the terminator, so "a.txt" with a length of 6 adds 5 characters. The test
    // for 0 keeps the subtraction from wrapping.
    path.append(leaf.Name, leaf.NameLength ? leaf.NameLength - 1 : 0);

    auto* r = new ORDARecord;
    r->Path = path;
    KRsfStorePath storePath = sfspStorePathCreate(NTSystemRooted, path.c_str(), ssscSystemNameGet(spec), nullptr);
    // On a failed open, both the path and the record are released before the error goes on.
    TRY {
        r->Handle = vmaoObjectOpenByPath(storePath, &spec->TaskParams.TaskID, vmObjectTypeUnknown, FALSE, nullptr);
    } CATCH {
        sfspStorePathFree(storePath);
        delete r;
        THROW_LAST;
    } END
    sfspStorePathFree(storePath);
    // Another user of the object (a tape copy, a restore) is waited for a
    // while; an object that stays taken is left out of this analysis.
    const sshxSettingsStruct& s = sshxSettingsGet();
    uint32_t waited = 0;
    // Each round first tries without waiting, then waits for one OLMReservationWaitTime. With a
    // wait of 5000 and a maximum of 12000, the total goes 5000, 10000, 15000; after one more
    // immediate try the object is given up. A cancelled task is noticed only between waits.
    while (!vmaoReserve(r->Handle, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr)) {
        if (spec->CurrentStatus == tmpmPolicyStatusCanceling || waited >= s.OLMWaitMaxTime) {
            vmaoObjectClose(r->Handle);
            delete r;
            return nullptr;
        }
        say(1, u"_hxssORDAObjectOpen: Waiting for reservation(%d/%d) on: %s\n", int32_t(waited / 1000), 0, path);
        if (vmaoReserve(r->Handle, vmReserveTypeModify, FALSE, s.OLMReservationWaitTime, nullptr, nullptr, nullptr,
                        nullptr))
            break;
        waited += s.OLMReservationWaitTime;
    }
    // The object is open and reserved for modification; the caller ends this with
    // _hxssORDAObjectClose.
    return r;
}

BOOLEAN _hxssORDAObjectPathGet(void* handle, std::u16string* path) {
    auto* r = static_cast<ORDARecord*>(handle);
    const __dcCacheSlot slot = vmaoObjectCacheSlotPathGet(r->Handle, nullptr);
    // The path object is temporary: its text is copied out before it is freed.
    KRsfStorePath p = dcCacheSlotStorePathGet(slot, nullptr, nullptr);
    *path = p->Name;
    sfspStorePathFree(p);
    return TRUE;
}

namespace {

KRsfPropertiesPackage propertiesOf(ORDARecord* r, std::vector<uint8_t>* security) {
    // The security vector may be null when only the properties are wanted.
    KRsfPropertiesPackage p{};
    vmaoObjectPropertiesGet(r->Handle, &p, security);
    return p;
}

// The reverse of the split in _hxssObjectMetaDataProcess: a high part of 1 and a low part of 2
// give 0x100000002.
uint64_t fileTime(const pidtFILETIME& t) { return uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime; }

}  // namespace

uint32_t _hxssORDAObjectAttributesGet(void* handle) {
    return propertiesOf(static_cast<ORDARecord*>(handle), nullptr).Attributes;
}

uint8_t* _hxssORDAObjectMetaDataGet(void* handle, uint64_t, uint32_t* size) {
    std::vector<uint8_t> security;
    const KRsfPropertiesPackage p = propertiesOf(static_cast<ORDARecord*>(handle), &security);
    scssMetaData m{};
    m.Attributes = p.Attributes;
    m.CreationTime = fileTime(p.CreationTime);
    m.FileSize = p.DefaultStreamSize;
    m.LastAccessTime = fileTime(p.LastAccessedTime);
    m.LastModifiedTime = fileTime(p.LastWrittenTime);
    m.LastChangedTime = fileTime(p.ChangedTime);
    // Points into the local vector, so the encoding has to happen before this function returns.
    m.Security = security.data();
    m.SecuritySize = uint32_t(security.size());
    const std::string block = scssMetaDataEncode(m);
    // The block is handed over in pimMalloc memory, and the caller frees it with pimFree.
    auto* copy = static_cast<uint8_t*>(pimMalloc(block.size()));
    std::copy(block.begin(), block.end(), copy);
    *size = uint32_t(block.size());
    return copy;
}

void _hxssORDAObjectClose(void* handle) {
    auto* r = static_cast<ORDARecord*>(handle);
    vmaoObjectClose(r->Handle);
    delete r;
}

// Renames and deletes of Holdfast objects, and the type conflicts of a
// get by path (a file where a folder is wanted, or the other way round).
//
// A container's children are found in the catalog and in the object list:
// until an instance is stored on tape, a new object lives only in the list
// and the catalog's scan (which shows instances) does not see it.
#include <algorithm>
#include <cstring>
#include <optional>

#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/vm/vm.h"
#include "service/vm/vmao_internal.h"
#include "service/vm/vmop.h"

using namespace vm;

namespace {

// Moves objects to new paths and deletes them, working through folders level by level with
// childrenEach. The two entry points at the end check the stamp and the caller's reservation, then
// call objectRename or objectDelete, which check neither and so can work on children nobody has
// reserved. A rename opens the destination, renames the children into it, moves the data with
// dataMove under both mutexes and ends by deleting the source. conflictResolve uses the same
// delete to clear away an object of the wrong kind. objectRename and objectDelete lock objects
// themselves, so their callers let go of the Mutex first.
void stampCheck(uint32_t stamp) {
    if (stamp == cmStampLatest) {
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        THROW(vmErrorNoSuchInstance);
    }
}

// Looks at the type only, so a placeholder slot counts as well; code that needs real data must
// also test vmLocationPlaceholder.
bool hasCache(const _vmaoObject* o) { return o->StorageLocation.Type == vmStorageLocationDiskCache; }

// Either sign is enough: an object opened as a folder may have no properties yet, and a folder
// opened without a kind shows it only in its instance.
bool isContainer(const _vmaoObject* o) { return o->OpenType == vmObjectTypeContainer || o->CurrentInstance.IsContainer; }

// The comparison is by order, so reservation types above Modify count too; an entry that is not
// yet granted does not.
bool modifyHeld(const _vmaoObject* o) {
    const __vmaoReserveItem* e = o->GrantedReserveEntry;
    return e && e->Granted && e->Type >= vmReserveTypeModify;
}

// The direct children of a container: the catalog's and the listed ones.
std::vector<__cmCatalogID> childrenOf(_vmaoObject* parent) {
    std::vector<__cmCatalogID> ids;
    {
        // The block ends the catalog handle's life before the object list is locked below.
        CatalogHandle h;
        // Declared outside the TRY so that a failure in mid-scan can still close it; it stays null
        // when the open itself fails. cmErrorNoInstance only means the catalog adds no more
        // children, and the listed ones are still collected.
        __cmCatalogScanHandle scan = nullptr;
        TRY {
            scan = cmCatalogScanOpen(h.get(), parent->CatalogID.CatalogNumber, parent->CatalogID.RecordNumber, nullptr,
                                     cmStampLatest, 0);
            __cmCatalogID child;
            while (cmCatalogScanNext(scan, &child, nullptr, nullptr)) ids.push_back(child);
        } CATCH {
            if (scan) cmCatalogScanClose(scan);
            if (CATCH_CODE != cmErrorNoInstance) THROW_LAST;
            scan = nullptr;
        } END
        if (scan) cmCatalogScanClose(scan);
    }
    AoGlobals& g = ao();
    std::lock_guard list(g.ObjectListMutex);
    // The closing backslash keeps siblings out: for a parent \\SRV\C:\d, the key \\SRV\C:\d2 does
    // not match. \\SRV\C:\d\sub does, while \\SRV\C:\d\sub\b has a further backslash and is left
    // for the round that handles sub.
    const std::u16string prefix = parent->Key + u'\\';
    for (const auto& [key, o] : g.ByPath)
        if (key.size() > prefix.size() && key.starts_with(prefix) &&
            key.find(u'\\', prefix.size()) == std::u16string::npos) {
            // A child known to both the catalog and the list is kept once, compared by id, or it
            // would be visited twice.
            const auto& wanted = o->CatalogID;
            const auto same = [&](const __cmCatalogID& id) { return idKey(id) == idKey(wanted); };
            if (std::none_of(ids.begin(), ids.end(), same)) ids.push_back(o->CatalogID);
        }
    // Only ids leave here, so the list lock is gone before the caller opens the children.
    return ids;
}

// The child's policy when it has none: its parent's.
void policyInherit(_vmaoObject* child, const _vmaoObject& parent) {
    // A policy of the child's own wins, and a parent without one changes nothing.
    if (child->HasPolicy || !parent.HasPolicy) return;
    child->PolicyID = parent.PolicyID;
    child->HasPolicy = true;
}

// Gives "a" for \\SRV\C:\d\a, the whole name when there is no backslash, and an empty string for a
// missing path or a name ending in a backslash. childRename skips an empty leaf.
std::u16string leafOf(const _vmaoObject* o) {
    const std::u16string_view path = o->Path ? o->Path->Name : u"";
    const std::size_t at = path.rfind(u'\\');
    return std::u16string(at == path.npos ? path : path.substr(at + 1));
}

// Every child opened by id in turn (the handle pins it while f runs).
template <class F>
void childrenEach(_vmaoObject* parent, F f) {
    // The ids are collected before the first call of f, so f may rename or delete children without
    // disturbing the loop. The first failure ends it, and the children after that one are not
    // visited.
    for (const __cmCatalogID& id : childrenOf(parent)) {
        _vmObjectHandle child = vmaoObjectOpenByID(id);
        TRY {
            f(child->Object);
        } CATCH {
            vmaoObjectClose(child);
            THROW_LAST;
        } END
        vmaoObjectClose(child);
    }
}

// The source's Empty and tape locations of its latest catalog instance.
void latestLocationsCopy(const _vmaoObject* s, Items& items, bool* tape) {
    CatalogHandle h;
    __cmObjectHandle object = cmObjectOpen(h.get(), s->CatalogID.CatalogNumber, s->CatalogID.RecordNumber, FALSE);
    // A source without an instance is no error: the caller then finds tape still false. Other
    // failures go on to the caller once the object is closed.
    TRY {
        cmInstanceStamp stamp = cmStampLatest;
        BOOLEAN c = FALSE, d = FALSE;
        cmObjectInstanceSelect(object, &stamp, FALSE, &c, &d);
        cmObjectDataItem item;
        cmInstanceStamp at = 0;
        cmObjectDataRewind(object);
        while (cmObjectDataNext(object, &item, &at)) {
            // Disk cache locations are left out on purpose, because a slot changes owner in
            // slotHandOver and not by copying its item. An Empty location is copied but does not
            // count as tape.
            if (item.Type != cmObjectDataTypeVmStorageLocation) continue;
            const vmStorageLocation l = locationRead(item);
            const bool onTape = l.Type == vmStorageLocationOnlineTape || l.Type == vmStorageLocationOffSiteTape;
            if (onTape || l.Type == vmStorageLocationEmpty) items.add(l);
            if (onTape) *tape = true;
        }
    } CATCH {
        cmObjectClose(object);
        if (CATCH_CODE != cmErrorNoInstance) THROW_LAST;
        return;
    } END
    cmObjectClose(object);
}

// The destination's catalog instance of a stored source's rename.
void renamedInstanceWrite(_vmaoObject* s, _vmaoObject* d) {
    const __vmaoObjectInstance& di = d->CurrentInstance;
    // Properties and security go in the persistent list; the quality mark and the locations go in
    // the instance's own list.
    Items persistent, instance;
    persistent.add(cmObjectDataTypeVmProperties, di.Properties, sizeof di.Properties);
    if (!di.Security.empty()) persistent.add(cmObjectDataTypeVmSecurityData, di.Security.data(), di.Security.size());
    if (d->IsGrouped) qualityItem(instance, vmQualityDataSuspect);
    bool tape = false;
    latestLocationsCopy(s, instance, &tape);
    // Worth a message only: the instance is written even without a tape location.
    if (!tape)
        piciPrintf(vmScreenGet(), u"vm RenameData has destination 0x%X/0x%X instance with no tape locations\n",
                   d->CatalogID.CatalogNumber, d->CatalogID.RecordNumber);
    CatalogHandle h;
    cmObjectInstanceAdd(h.get(), d->CatalogID.CatalogNumber, d->CatalogID.RecordNumber, di.InstanceStamp,
                        di.IsContainer, persistent.get(), instance.get(), FALSE);
    // From here on the destination counts as stored, since a mark other than cmStampLatest is what
    // the code tests for that.
    d->LastInstanceMark = di.InstanceStamp;
    d->CmObjectType = di.IsContainer ? vmObjectTypeContainer : vmObjectTypeOrdinary;
}

// The source's own cache slot goes over to the destination, recorded in
// its open segment (the destination's instance is not stored yet).
void slotHandOver(_vmaoObject* s, _vmaoObject* d) {
    // Copied first, because the source's own location is reset below before the destination takes
    // it over.
    const vmStorageLocation location = s->StorageLocation;
    bool removed = false;
    TRY {
        removed = vmcuStorageLocationRemove(s->CatalogID, cmStampLatest, &location) != FALSE;
    } CATCH {
    } END
    s->StorageLocation.Type = vmStorageLocationNone;
    // The source gives up the slot even when the removal failed or threw. In that case the
    // destination gets none, so the slot never has two objects claiming it.
    s->HaveCacheID = false;
    if (!removed) return;
    uint32_t fileID = 0;
    dcCatalogIDAssign(location.Value1, d->CatalogID.CatalogNumber, d->CatalogID.RecordNumber, TRUE, &fileID);
    d->CacheInstanceID = fileID;
    d->HaveCacheID = true;
    d->StorageLocation = location;
    d->IsProtectSlot = s->IsProtectSlot;
    // The size comes from the destination's properties, so dataMove must have copied them before
    // it calls this.
    dcCacheSlotStatusSet(location.Value1, dcStatusNotSafe, props::get64(d->CurrentInstance, props::DefaultStreamSize));
    d->DiskCacheStatus = dcStatusNotSafe;
    // Recorded under cmStampLatest and not under the instance's stamp; CacheSlotAtLatest remembers
    // that.
    vmcuStorageLocationAdd(d->CatalogID, cmStampLatest, &location);
    d->CacheSlotAtLatest = true;
}

// The rename-destination item on the source's latest catalog instance.
void renameDestinationRecord(_vmaoObject* s, _vmaoObject* d) {
    const std::u16string_view name = d->Path->Name;
    // Three 32-bit numbers, then the name in UTF-16 with a closing zero. For \\SRV\C:\new, 12
    // characters long, that is 12 + 2 * 13 = 38 bytes. The loop below writes only the 12
    // characters; the last two bytes are the zeros the vector starts with.
    std::vector<uint8_t> data(12 + 2 * (name.size() + 1));
    kr::le::put32(data.data(), d->CatalogID.CatalogNumber);
    kr::le::put32(data.data() + 4, d->CatalogID.RecordNumber);
    kr::le::put32(data.data() + 8, d->CurrentInstance.InstanceStamp);
    for (std::size_t i = 0; i < name.size(); ++i) kr::le::put16(data.data() + 12 + 2 * i, name[i]);
    Items instance;
    instance.add(cmObjectDataTypeVmRenameDestination, data.data(), data.size());
    CatalogHandle h;
    // The source must be stored, as its LastInstanceMark is used as the stamp. dataMove calls this
    // only for the no-cache type, which requires that.
    cmObjectInstanceAdd(h.get(), s->CatalogID.CatalogNumber, s->CatalogID.RecordNumber, s->LastInstanceMark,
                        s->CurrentInstance.IsContainer, nullptr, instance.get(), FALSE);
}

// Moves the source's current instance to the destination (both mutexes
// held) and gives the destination's notify type.
vmObjectNotifyType dataMove(_vmaoObject* s, _vmaoObject* d, uint32_t stamp) {
    __vmaoObjectInstance& si = s->CurrentInstance;
    __vmaoObjectInstance& di = d->CurrentInstance;
    // cmStampLatest as the mark means that the catalog holds no instance of the object.
    const bool stored = s->LastInstanceMark != cmStampLatest;
    // Stops before anything has moved when the destination is reserved for Modify while the source
    // is stored, has no cache slot and is not reserved itself. Setting ThrowOnRenameCorruption to
    // 0 lets the rename go on after the message.
    if (modifyHeld(d) && stored && !si.IsEmpty && !si.IsDeleted && !hasCache(s) && !modifyHeld(s)) {
        piciPrintf(vmScreenGet(), u"vm Rename destination 0x%X/0x%X current reserved for modify\n",
                   d->CatalogID.CatalogNumber, d->CatalogID.RecordNumber);
        breakSetting(u"BreakOnRenameCorruption");
        if (piiProfileIntGet(u"Holdfast Manager", u"ThrowOnRenameCorruption", 1) != 0) THROW(vmErrorRenameReserved);
    }
    // Kept in a local because the source's flags are cleared below, and the later choices still
    // depend on them.
    const uint8_t modified = si.ModifiedFlags;
    di.InstanceStamp = si.InstanceStamp;
    std::memcpy(di.Properties, si.Properties, sizeof di.Properties);
    di.Security = std::move(si.Security);
    di.RenameDest = std::move(si.RenameDest);
    di.IsContainer = si.IsContainer;
    di.IsEmpty = si.IsEmpty;
    di.ModifiedFlags = modified;
    undelete(d);
    d->PolicyID = s->PolicyID;
    d->HasPolicy = s->HasPolicy;
    d->IsGrouped = s->IsGrouped;
    // A moved-from container has no guaranteed content, so both are emptied explicitly.
    si.Security.clear();
    si.RenameDest.clear();
    si.ModifiedFlags = 0;
    cachePullForward(d, true, false);
    bool noCache = false;
    // Unmodified data gets a new stamp made from the rename's; modified data keeps the stamp it
    // brought along.
    if (!modified) {
        di.InstanceStamp = uniqueStamp(d, stamp);
        noCache = !slotBelongs(s) && !si.IsEmpty && stored;
    }
    vmObjectNotifyType type = vmObjectNotifyTypeDynamic;
    // A file written but never stored takes this branch: it is marked as modified under its new
    // name and its notify type stays Dynamic. A stored, unmodified one takes the other branch and
    // gets its catalog instance at once, with the source's tape locations.
    if (modified || !stored) {
        di.ModifiedFlags |= vmModifiedProperties | (di.Security.empty() ? 0 : vmModifiedSecurity);
    } else {
        type = noCache ? vmObjectNotifyTypeRenamedNoCache : vmObjectNotifyTypeRenamed;
        renamedInstanceWrite(s, d);
    }
    // Read and cleared first. An unmodified source whose slot was recorded at the latest stamp
    // keeps that slot; otherwise a real slot goes over to the destination, and a placeholder stays
    // behind.
    const bool atLatest = s->CacheSlotAtLatest;
    s->CacheSlotAtLatest = false;
    if (!modified && atLatest && hasCache(s))
        cachePullForward(s, true, false);
    else if (hasCache(s) && !(s->StorageLocation.Flags & vmLocationPlaceholder))
        slotHandOver(s, d);
    // With no slot to bring along, the destination gets a placeholder, recorded at its real stamp
    // because its instance has just been written. Only when that placeholder was made does the
    // source note where it went.
    if (type == vmObjectNotifyTypeRenamedNoCache && placeholderSlot(d, vmLocationRenamePlaceholder)) {
        vmcuStorageLocationAdd(d->CatalogID, di.InstanceStamp, &d->StorageLocation);
        renameDestinationRecord(s, d);
    }
    return type;
}

// Records the object deleted in the catalog at its current stamp
// (o->Mutex held): an instance of the old kind marked deleted; without a
// kind given, the kind of the catalog's name entry. The name entry follows
// the latest instance, so without this an object that never had an
// instance of its own would come back live after a restart.
void catalogDeletedWrite(_vmaoObject* o, std::optional<bool> wasContainer) {
    const uint32_t stamp = o->CurrentInstance.InstanceStamp;
    CatalogHandle ch;
    cmObjectUndeleteSet(o->CatalogID, FALSE);
    // Given a kind, an instance of that kind is added first and then deleted at the same stamp, so
    // the catalog shows what the object was.
    if (wasContainer)
        cmObjectInstanceAdd(ch.get(), o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber, stamp,
                            *wasContainer ? TRUE : FALSE, nullptr, nullptr, FALSE);
    cmObjectDelete(ch.get(), o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber, stamp, nullptr, nullptr, FALSE);
    // Tells later code that the deletion is already in the catalog; conflictResolve compares these
    // two fields before writing it again.
    o->LastInstanceMark = stamp;
    o->CmObjectType = vmObjectTypeDeleted;
}

// Declared ahead because childRename and objectRename call each other, going down one folder level
// each time.
_vmObjectHandle objectRename(_vmaoObject* s, const KRsfStorePathStruct* to, uint32_t stamp);

// Renames a child of a renamed container into the destination `to`.
void childRename(_vmaoObject* parent, _vmaoObject* child, const KRsfStorePathStruct* to, uint32_t stamp) {
    bool go = false;
    std::u16string leaf;
    {
        std::lock_guard lock(child->Mutex);
        currentInstanceValidate(child);
        policyInherit(child, *parent);
        const __vmaoObjectInstance& ci = child->CurrentInstance;
        // Leaves out deleted children and files that were neither stored nor modified, which have
        // nothing to move. Such a file is still deleted with the rest when objectRename deletes
        // the source folder.
        go = !ci.IsDeleted && (child->LastInstanceMark != cmStampLatest || ci.ModifiedFlags || isContainer(child));
        leaf = leafOf(child);
    }
    if (!go || leaf.empty()) return;
    // The 2 covers the separator and the closing zero: \\SRV\C:\e with leaf a gives 10 + 1 + 2 =
    // 13 characters.
    KRsfStorePath path = sfspStorePathAlloc(uint32_t(std::char_traits<char16_t>::length(to->Name) + leaf.size() + 2));
    TRY {
        sfspStorePathJoin(path, to, leaf.c_str());
        vmaoObjectClose(objectRename(child, path, stamp));
    } CATCH {
        sfspStorePathFree(path);
        THROW_LAST;
    } END
    sfspStorePathFree(path);
}

_vmObjectHandle objectRename(_vmaoObject* s, const KRsfStorePathStruct* to, uint32_t stamp) {
    // Copied under the source's lock, which is let go before the destination is opened.
    bool deleted = false, container = false;
    KRtmTaskIDStruct policy{};
    bool hasPolicy = false;
    {
        std::lock_guard lock(s->Mutex);
        currentInstanceValidate(s);
        deleted = s->CurrentInstance.IsDeleted != 0;
        container = isContainer(s);
        policy = s->PolicyID;
        hasPolicy = s->HasPolicy;
    }
    // Refused before the destination is opened, so a failed attempt leaves nothing at the new
    // path.
    if (deleted) {
        piciPrintf(vmScreenGet(), u"vmcu Attempt to rename deleted object 0x%X/0x%X\n", s->CatalogID.CatalogNumber,
                   s->CatalogID.RecordNumber);
        breakSetting(u"BreakOnRenameDeleted");
        gseaAttachText(KRgseaPathName, s->Path ? s->Path->Name : u"");
        gseaAttachText(KRgseaFileName, to->Name);
        THROW(vmErrorRenameDeleted);
    }
    // Asked for only with folders: a folder already at the destination is deleted with its
    // contents before the children move in, so the two trees do not mix.
    uint8_t existed = 0;
    _vmObjectHandle dh = vmaoObjectOpenByPath(to, hasPolicy ? &policy : nullptr,
                                              container ? vmObjectTypeContainer : vmObjectTypeOrdinary, FALSE,
                                              container ? &existed : nullptr);
    _vmaoObject* d = dh->Object;
    // The order matters. The children move first, and the source is deleted last because that
    // delete takes everything still below it. Both object mutexes are taken while the list mutex
    // is held, so two renames locking the same pair the other way round cannot block each other.
    // On failure the handle is closed here; on success it belongs to the caller.
    TRY {
        {
            std::lock_guard lock(d->Mutex);
            currentInstanceValidate(d);
            modificationStart(d);
            undelete(d);
        }
        if (container && existed) objectDelete(d, stamp);
        if (container) childrenEach(s, [&](_vmaoObject* child) { childRename(s, child, to, stamp); });
        vmObjectNotifyType type;
        {
            std::unique_lock list(ao().ObjectListMutex);
            std::unique_lock sl(s->Mutex), dl(d->Mutex);
            list.unlock();
            type = dataMove(s, d, stamp);
            slotFreesRun(s, sl);
            slotFreesRun(d, dl);
        }
        notifyStep(d, type);
        objectDelete(s, stamp);
    } CATCH {
        vmaoObjectClose(dh);
        THROW_LAST;
    } END
    return dh;
}

}  // namespace

namespace vm {

void objectDelete(_vmaoObject* o, uint32_t stamp) {
    bool container = false;
    {
        std::lock_guard lock(o->Mutex);
        currentInstanceValidate(o);
        // A repeated delete ends here, so the stamp stays as it was and no second notification
        // goes out.
        if (o->CurrentInstance.IsDeleted) return;
        modificationStart(o);
        o->CurrentInstance.IsDeleted = 1;
        container = isContainer(o);
    }
    if (container) {
        // The children go first, without the folder's lock held. If one fails, the folder's
        // deleted mark is taken back, but children already deleted stay deleted.
        TRY {
            childrenEach(o, [&](_vmaoObject* child) {
                {
                    std::lock_guard lock(child->Mutex);
                    policyInherit(child, *o);
                }
                objectDelete(child, stamp);
            });
        } CATCH {
            std::lock_guard lock(o->Mutex);
            o->CurrentInstance.IsDeleted = 0;
            THROW_LAST;
        } END
    }
    {
        std::lock_guard lock(o->Mutex);
        o->CurrentInstance.InstanceStamp = uniqueStamp(o, stamp);
        // The kind is the catalog entry's: an object opened without one has
        // taken the ordinary kind in memory. Stamp 0 (an entry without a
        // time) is none the catalog can hold.
        if (o->LastInstanceMark == cmStampLatest && o->CurrentInstance.InstanceStamp != 0)
            catalogDeletedWrite(o, std::nullopt);
        // The slot the deleted instance keeps: its own when it has one (its
        // data may still be an older instance's), else a placeholder.
        if (!hasCache(o)) {
            // A placeholder is optional: a failure to make one is swallowed and the delete still
            // completes.
            bool made = false;
            TRY {
                made = placeholderSlot(o, 0);
            } CATCH {
            } END
            if (made) {
                o->CacheSlotAtLatest = true;
                vmcuStorageLocationAdd(o->CatalogID, cmStampLatest, &o->StorageLocation);
            }
        }
    }
    // Called after the block above has released the object's lock.
    notifyStep(o, vmObjectNotifyTypeDeleted);
}

__cmCatalogID conflictResolve(const KRsfStorePathStruct* path, vmObjectType type, uint32_t code) {
    const bool wantContainer = type == vmObjectTypeContainer || type == vmObjectTypeNonDeletedContainer;
    // The path itself holds the other kind, so that object is opened as what it is, deleted at the
    // current time and switched to the wanted kind. Other codes are taken up with the parent
    // folder instead.
    if (code == cmErrorTypeConflict) {
        _vmObjectHandle h = vmaoObjectOpenByPath(
            path, nullptr, wantContainer ? vmObjectTypeNonDeletedOrdinary : vmObjectTypeNonDeletedContainer, FALSE,
            nullptr);
        _vmaoObject* o = h->Object;
        TRY {
            objectDelete(o, uint32_t(pidtTimeGet(nullptr)));
            std::lock_guard lock(o->Mutex);
            o->OpenType = wantContainer ? vmObjectTypeContainer : vmObjectTypeOrdinary;
            // The deleted instance keeps the old kind (the delete itself has
            // written it when the object had no catalog instance before).
            if (o->LastInstanceMark != o->CurrentInstance.InstanceStamp || o->CmObjectType != vmObjectTypeDeleted)
                catalogDeletedWrite(o, !wantContainer);
            if (piciVolumeLevelGet() > 1)
                piciPrintf(vmScreenGet(), u"vm Deleting object 0x%X/0x%X from conflict\n", o->CatalogID.CatalogNumber,
                           o->CatalogID.RecordNumber);
        } CATCH {
            vmaoObjectClose(h);
            THROW_LAST;
        } END
        vmaoObjectClose(h);
    } else {
        const std::u16string_view name = path->Name;
        const std::size_t cut = name.rfind(u'\\');
        // For \\SRV\C:\x\in the cut is 10 and the parent is \\SRV\C:\x. For C:\x the cut is 2,
        // which leaves no parent to open, so the original error goes back to the caller.
        if (cut == name.npos || cut < 3) THROW(code);
        const std::u16string parentName(name.substr(0, cut));
        KRsfStorePath parent = sfspStorePathCreate(NTSystemRooted, parentName.c_str(), nullptr, nullptr);
        // The handle is closed at once; what counts is that the parent could be opened as a live
        // folder.
        TRY {
            vmaoObjectClose(vmaoObjectOpenByPath(parent, nullptr, vmObjectTypeNonDeletedContainer, FALSE, nullptr));
        } CATCH {
            sfspStorePathFree(parent);
            THROW_LAST;
        } END
        sfspStorePathFree(parent);
    }
    CatalogHandle h;
    __cmCatalogID volume;
    // The catalog is asked again for the id after the changes above. The relative path is owned
    // here and freed on both ways out.
    KRsfStorePath rel = vmopPathToCatalogPath(h.get(), path, FALSE, &volume);
    __cmCatalogID id;
    TRY {
        id = cmCatalogIDGet(h.get(), volume, rel->Name,
                            wantContainer ? cmIDGetTypeNonDeletedContainer : cmIDGetTypeNonDeletedObject);
    } CATCH {
        sfspStorePathFree(rel);
        THROW_LAST;
    } END
    sfspStorePathFree(rel);
    // List mutex first, then the object's, the same order as in objectRename. An object in memory
    // under this id has its current instance marked as no longer valid.
    std::lock_guard list(ao().ObjectListMutex);
    auto found = ao().ByID.find(idKey(id));
    if (found != ao().ByID.end()) {
        std::lock_guard lock(found->second->Mutex);
        found->second->CurrentInstanceValid = false;
    }
    return id;
}

}  // namespace vm

void vmaoObjectRename(_vmObjectHandle handle, const KRsfStorePathStruct* newPath, uint32_t stamp,
                      _vmObjectHandle* renamed) {
    stampCheck(stamp);
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    bool same = false;
    {
        std::lock_guard lock(o->Mutex);
        reservedCheck(handle, true);
        // Case is ignored, so \\srv\c:\NEW is the same name as \\SRV\C:\new. The caller then gets
        // another handle to the same object, and nothing is renamed or deleted.
        same = kr::u16iequal(o->Path->Name, newPath->Name);
    }
    _vmObjectHandle to = same ? vmaoObjectOpenByID(o->CatalogID) : objectRename(o, newPath, stamp);
    // The caller who asked for the new handle must close it; otherwise it is closed here.
    if (renamed)
        *renamed = to;
    else
        vmaoObjectClose(to);
}

void vmaoObjectDelete(_vmObjectHandle handle, uint32_t stamp) {
    stampCheck(stamp);
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    {
        std::lock_guard lock(o->Mutex);
        reservedCheck(handle, true);
    }
    // Runs after the lock is released, since objectDelete takes it again. Deleting an object that
    // is already deleted returns without an error.
    objectDelete(o, stamp);
}

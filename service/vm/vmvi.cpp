// Version and instance iteration: scans of objects as of a view time,
// one object's instances from newest to oldest, the storage locations of
// an instance, and the path and slot helpers around them.
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "base/krle.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/vm/vm.h"
#include "service/vm/vmao_internal.h"
#include "service/vm/vmop.h"
#include "service/vm/vmvi.h"

using namespace vm;

// Each scan handle carries one object at a time. vmviScanOpen walks a catalog scan, while
// vmviScanOpenByID yields one given object. vmviScanNext resets the handle and calls build, which
// tries the listed object in memory, then the grouped-store record, then the catalog. The result
// points into the handle's own buffers, so it lasts only until the next step, an older instance or
// the close. vmviInstancePrior and vmviScanNextStorageLocation carry on from the object last
// built. The handle's fields have no lock; liveMutex guards only the set of open handle addresses.
struct __vmviScanHandleStruct {
    __cmCatalogScanHandle CatalogScanHandle = nullptr;
    __cmHandle CatalogHandle = nullptr;
    cmInstanceStamp ViewTime = cmStampLatest;
    uint32_t ScanOptions = 0;
    __cmObjectHandle CatalogObject = nullptr;
    // How many catalog locations of this instance vmviScanNextStorageLocation has given so far.
    // Each call starts again at the first item and skips this many.
    uint32_t InstanceDataIndex = 0;
    // Set once the location held in memory has been given, so that later calls go on to the
    // catalog's locations.
    bool InstanceLocated = false;
    vmviScanObjectData ObjectData{};
    bool HaveData = false;
    // These back the Security and RenamedDest pointers in ObjectData and must not change while a
    // caller still uses that data.
    std::vector<uint8_t> SecurityBuffer, RenameBuffer;
    KRsfPropertiesPackage PropertiesBuffer{};
    vmStorageLocation ScannedLocation{};
    bool FromMemory = false;  // the data is the listed object's, newer than the catalog
    bool ByID = false, ByIDDone = false;
    __cmCatalogID Current{};
    // Goes false when a catalog scan runs out; vmviScanObjectDataGet then returns null and
    // vmviInstancePrior returns FALSE.
    bool HaveCurrent = false;
    cmInstanceStamp Stamp = cmStampLatest;  // the stamp asked for the current object
};

namespace {

std::mutex liveMutex;
std::unordered_set<const void*> live;

constexpr uint32_t kNoInstance = cmErrorNoInstance;

// This is a range test, so a quality code numbered between the two ends counts as bad too.
bool isBadQuality(uint32_t q) { return q >= vmQualityDataSuspect && q <= vmQualityIncomplete; }

// Drops all that belongs to the object just shown but keeps Current, Stamp and the scan options,
// so the same object can be built again. The path is freed first because clearing ObjectData loses
// the only pointer to it.
void dataReset(__vmviScanHandle h) {
    if (h->ObjectData.Path) sfspStorePathFree(h->ObjectData.Path);
    h->ObjectData = {};
    h->SecurityBuffer.clear();
    h->RenameBuffer.clear();
    h->PropertiesBuffer = {};
    h->ScannedLocation = {};
    h->FromMemory = false;
    h->InstanceDataIndex = 0;
    h->InstanceLocated = false;
    h->HaveData = false;
    // The field is null before the close runs, so a later reset cannot close the same object
    // twice.
    if (h->CatalogObject) cmObjectClose(std::exchange(h->CatalogObject, nullptr));
}

// The last component of a path ("\\SRV\C:" gives "C:"). A volume's path
// may end with the backslash of its root folder ("\\SRV\C:\"), which
// names no component of its own.
KRsfStorePath leafOf(const KRsfStorePathStruct* full) {
    std::u16string_view name(full->Name);
    // Without this, "\\SRV\C:\" would be cut after its last backslash and give an empty leaf; with
    // it the name becomes "\\SRV\C:" and the leaf "C:".
    if (name.size() > 1 && name.back() == u'\\') name.remove_suffix(1);
    const std::size_t cut = name.rfind(u'\\');
    const std::u16string leaf(cut == std::u16string_view::npos ? name : name.substr(cut + 1));
    return sfspStorePathCreate(NTLeafName, leaf.c_str(), nullptr, nullptr);
}

// Either branch stores a path that the handle owns and dataReset frees, so callers still free
// their own `full`. The old Path is overwritten unfreed: call this once after each reset.
void pathSet(__vmviScanHandle h, const KRsfStorePathStruct* full) {
    h->ObjectData.Path = (h->ScanOptions & vmviAbsolutePathing) ? sfspStorePathDup(full) : leafOf(full);
}

// The must-sync check of a disk-cache location while the disk cache's
// start-up verification has not run.
void mustSyncCheck(__vmviScanHandle h, const vmStorageLocation& l) {
    // The result is a flag in the properties, so there is nothing to do when the scan did not ask
    // for vmviProperties.
    if (!h->ObjectData.Properties || !dcCacheVerifyPending()) return;
    if (l.Type != vmStorageLocationDiskCache || (l.Flags & vmLocationRenamePlaceholder)) return;
    bool must = false;
    TRY {
        if (dcCacheSlotTypeGet(l.Value1) == dcProtectionSlot) {
            const dcCacheSlotStatus status = dcCacheSlotStatusGet(l.Value1, TRUE);
            // The first three statuses are enough by themselves. dcStatusPendingOffsite counts
            // only if the location is no placeholder and the slot does not validate for this
            // object. An error in any of these lookups is taken as "no must-sync" and does not
            // stop the scan.
            must = status == dcStatusUnknown || status == dcStatusNotSafe || status == dcStatusGroupedPendingOffsite ||
                   (status == dcStatusPendingOffsite && !(l.Flags & vmLocationPlaceholder) &&
                    !dcCacheSlotValidate(l.Value1, h->ObjectData.CatalogID));
        }
    } CATCH {
        must = false;
    } END
    if (!must) return;
    // Properties points at the handle's PropertiesBuffer, so the flag marks only this scan's copy
    // and not the object in memory.
    h->ObjectData.Properties->StoreInfo |= props::MustSync;
    if (piciVolumeLevelGet() > 1)
        piciPrintf(vmScreenGet(), u"vmvi Indicating MustSync for 0x%X/0x%X\n", h->ObjectData.CatalogID.CatalogNumber,
                   h->ObjectData.CatalogID.RecordNumber);
}

// What build does next: Used ends the search, NotListed lets it try the next source, and the other
// two go straight to the catalog. ToCatalogDeleted also has the result marked deleted, whichever
// older instance is then shown.
enum class Memory { Used, NotListed, ToCatalog, ToCatalogDeleted };

// Steps 1 and 2 on an object's current instance (`lastMark` the
// catalog's record of it), when it is current at the stamp. The location
// to check for must-sync, once no lock is held, is the handle's
// ScannedLocation.
Memory fromInstance(__vmviScanHandle h, const __vmaoObjectInstance& ci, uint32_t lastMark, bool container,
                    const KRsfStorePathStruct* path, const vmStorageLocation& location, cmInstanceStamp stamp) {
    // True when the instance in memory is the very one the catalog recorded last. Only then does
    // its stamp say whether it was current at an older view time: with lastMark 50, stamp 60 can
    // use it, but stamp 40 must look further.
    const bool recorded = lastMark != cmStampLatest && ci.InstanceStamp == lastMark;
    if (!(stamp == cmStampLatest || (recorded && lastMark <= stamp))) return Memory::NotListed;
    const uint32_t opts = h->ScanOptions;
    const bool unmodified = ci.ModifiedFlags == 0;
    // The caller wants deleted objects shown by their last live instance. Memory holds only the
    // deletion, so fromCatalog has to step back to what came before it.
    if (ci.IsDeleted && unmodified && (opts & vmviIncludeDeleted) && !(opts & vmviAsIs)) return Memory::ToCatalogDeleted;
    // The catalog may hold an older good instance. A modified instance is not sent there: it is
    // used with its bad quality, and vmviScanNext then skips it unless vmviAsIs is set.
    if (unmodified && ci.InstanceQuality != vmQualityGood && !(opts & vmviAsIs)) return Memory::ToCatalog;
    // Neither recorded nor changed, so there is no content to give. vmviScanNext turns this error
    // into vmviScanStatusNextObject; containers pass because they are shown without instances.
    if (lastMark == cmStampLatest && unmodified && !container) THROW(vmErrorNothingToShow);
    vmviScanObjectData& d = h->ObjectData;
    // A real stamp is given only when the catalog has this same instance; anything newer is
    // reported as cmStampLatest. FromMemory below is derived from this, so it stays false for data
    // copied from memory that the catalog already records.
    d.Instance = ci.InstanceStamp != lastMark || lastMark == cmStampLatest ? cmStampLatest : ci.InstanceStamp;
    if (opts & vmviProperties) {
        std::memcpy(&h->PropertiesBuffer, ci.Properties + props::Attributes, sizeof h->PropertiesBuffer);
        d.Properties = &h->PropertiesBuffer;
    }
    // The first four bytes are not passed on, so an entry of four bytes or fewer leaves Security
    // null.
    if ((opts & vmviSecurity) && ci.Security.size() > 4) {
        h->SecurityBuffer.assign(ci.Security.begin() + 4, ci.Security.end());
        d.Security = h->SecurityBuffer.data();
        d.SecurityLength = uint32_t(h->SecurityBuffer.size());
    }
    if ((opts & vmviRenameData) && !ci.RenameDest.empty()) {
        h->RenameBuffer = ci.RenameDest;
        d.RenamedDest = h->RenameBuffer.data();
        d.RenamedDestLength = uint32_t(h->RenameBuffer.size());
    }
    d.Quality = ci.InstanceQuality;
    d.IsContainer = container ? 1 : 0;
    d.IsDeleted = ci.IsDeleted;
    pathSet(h, path);
    h->FromMemory = d.Instance == cmStampLatest;
    // Other location types are not kept, which is why later code tests ScannedLocation.Type to
    // learn whether memory gave a usable location.
    if (location.Type == vmStorageLocationDiskCache) h->ScannedLocation = location;
    return Memory::Used;
}

// Step 1: the listed object.
Memory fromMemory(__vmviScanHandle h, __cmCatalogID id, cmInstanceStamp stamp) {
    AoGlobals& g = ao();
    std::unique_lock<std::mutex> lock;
    _vmaoObject* o = nullptr;
    {
        std::lock_guard list(g.ObjectListMutex);
        auto found = g.ByID.find(idKey(id));
        if (found == g.ByID.end() || !found->second->Path) return Memory::NotListed;
        o = found->second;
        // The object's lock is taken while the list lock is still held, so the object cannot leave
        // the list in between. The order is list first, then object, as in vmviObjectPathGet and
        // vmviScanOpen; the reverse order could deadlock with them.
        lock = std::unique_lock(o->Mutex);
    }
    currentInstanceValidate(o);
    const Memory m = fromInstance(h, o->CurrentInstance, o->LastInstanceMark,
                                  o->CurrentInstance.IsContainer || o->OpenType == vmObjectTypeContainer, o->Path,
                                  o->StorageLocation, stamp);
    // Released before mustSyncCheck, which calls into the disk cache and needs only the handle's
    // copy of the location.
    lock.unlock();
    if (m == Memory::Used && h->ScannedLocation.Type == vmStorageLocationDiskCache) mustSyncCheck(h, h->ScannedLocation);
    return m;
}

// Step 2: the grouped-store record of an object that is not listed (a
// pruned object whose changes the catalog does not have yet).
Memory fromGrouped(__vmviScanHandle h, __cmCatalogID id, cmInstanceStamp stamp) {
    __vmaoObjectInstance ci;
    vmStorageLocation location{};
    uint32_t lastMark = cmStampLatest;
    // The record is copied into locals, so no object lock is needed from here on.
    if (!groupedPeek(id, ci, location, lastMark)) return Memory::NotListed;
    KRsfStorePath path = vmopCatalogIDToStorePath(id);
    Memory m = Memory::NotListed;
    TRY {
        m = fromInstance(h, ci, lastMark, ci.IsContainer != 0, path, location, stamp);
    } CATCH {
        sfspStorePathFree(path);
        THROW_LAST;
    } END
    sfspStorePathFree(path);
    if (m == Memory::Used && h->ScannedLocation.Type == vmStorageLocationDiskCache) mustSyncCheck(h, h->ScannedLocation);
    return m;
}

// Step 3: the catalog, at the latest instance at or before the stamp.
void fromCatalog(__vmviScanHandle h, __cmCatalogID id, cmInstanceStamp stamp, bool markDeleted) {
    const uint32_t opts = h->ScanOptions;
    vmviScanObjectData& d = h->ObjectData;
    // Kept in the handle at once, so that if a later step throws, the next dataReset still closes
    // it.
    h->CatalogObject = cmObjectOpen(h->CatalogHandle, id.CatalogNumber, id.RecordNumber, FALSE);
    __cmObjectHandle object = h->CatalogObject;
    BOOLEAN container = FALSE, deleted = FALSE;
    cmInstanceStamp s = cmStampLatest;
    // This first selection only finds out whether the object has any instance at all; `s` staying
    // at cmStampLatest means it has none.
    cmObjectInstanceSelect(object, &s, TRUE, &container, &deleted);
    if (s == cmStampLatest) {
        // No instance: a container is shown as it is (deleted when its
        // name entry or memory says so), anything else has nothing to show.
        if (!container) THROW(vmErrorNothingToShow);
        d.Instance = cmStampLatest;
        d.IsContainer = 1;
        d.IsDeleted = deleted || markDeleted;
        KRsfStorePath full = vmopCatalogIDToStorePath(id);
        pathSet(h, full);
        sfspStorePathFree(full);
        return;
    }
    // `s` goes in as the wanted time and comes back as the instance chosen. If none is that old,
    // the error reaches vmviScanNext, which moves on to the next object.
    s = stamp;
    cmObjectInstanceSelect(object, &s, FALSE, &container, &deleted);
    const bool passDeleted = (opts & vmviIncludeDeleted) && !(opts & vmviAsIs);
    uint32_t quality = vmQualityGood;
    // Steps back until an instance can be shown. With 50 deleted, 40 of bad quality and 30 good, a
    // scan with vmviIncludeDeleted passes 50, noting the deletion, rejects 40 and ends with
    // Instance 30 and IsDeleted set. Without that option a deleted instance is not passed over
    // here, and vmviScanNext drops it later.
    for (;;) {
        while (deleted && passDeleted) {
            markDeleted = true;
            if (!cmObjectInstancePreviousGet(object, &s, &container, &deleted)) THROW(vmErrorNoSuchInstance);
        }
        quality = vmQualityGood;
        cmObjectDataItem item;
        cmInstanceStamp at = 0;
        cmObjectDataRewind(object);
        // One bad quality record is enough: a good one read after it does not clear it, and of
        // several bad ones the last read is reported.
        while (cmObjectDataNext(object, &item, &at))
            if (item.Type == cmObjectDataTypeVmQualityInfo && item.Size >= 4) {
                const uint32_t q = kr::le::get32(static_cast<const uint8_t*>(item.DataPtr));
                if (isBadQuality(q)) quality = q;
            }
        if (!isBadQuality(quality) || (opts & vmviAsIs)) break;
        // Working on copies keeps s, container and deleted describing the present instance if
        // there is no older one.
        cmInstanceStamp older = s;
        BOOLEAN c = FALSE, dl = FALSE;
        if (!cmObjectInstancePreviousGet(object, &older, &c, &dl)) {
            // Nothing older: the bad instance is what there is.
            cmInstanceStamp back = s;
            // The properties, security and location reads below follow the object's selection, so
            // the instance is selected again after the failed step back.
            cmObjectInstanceSelect(object, &back, FALSE, &container, &deleted);
            break;
        }
        s = older;
        container = c;
        deleted = dl;
    }
    d.Instance = s;
    d.IsContainer = container;
    d.IsDeleted = deleted || markDeleted;
    d.Quality = quality;
    cmObjectDataItem item;
    if (opts & vmviProperties) {
        // cmErrorNoData only means that this instance has no properties; the pointer stays null
        // and the build goes on. Other errors are passed up.
        TRY {
            cmObjectDataGet(object, cmObjectDataTypeVmProperties, &item, nullptr);
            if (item.Size >= 56) {
                std::memcpy(&h->PropertiesBuffer, static_cast<const uint8_t*>(item.DataPtr) + props::Attributes,
                            sizeof h->PropertiesBuffer);
                d.Properties = &h->PropertiesBuffer;
            }
        } CATCH {
            if (CATCH_CODE != cmErrorNoData) THROW_LAST;
        } END
    }
    if (opts & vmviSecurity) {
        TRY {
            cmObjectDataGet(object, cmObjectDataTypeVmSecurityData, &item, nullptr);
            if (item.Size > 4) {
                const auto* b = static_cast<const uint8_t*>(item.DataPtr);
                h->SecurityBuffer.assign(b + 4, b + item.Size);
                d.Security = h->SecurityBuffer.data();
                d.SecurityLength = uint32_t(h->SecurityBuffer.size());
            }
        } CATCH {
            if (CATCH_CODE != cmErrorNoData) THROW_LAST;
        } END
    }
    KRsfStorePath full = vmopCatalogIDToStorePath(id);
    pathSet(h, full);
    sfspStorePathFree(full);
    cmInstanceStamp at = 0;
    // The quality loop has already read through these items, so reading must start again from the
    // first.
    cmObjectDataRewind(object);
    while (cmObjectDataNext(object, &item, &at)) {
        if (item.Type == cmObjectDataTypeVmRenameDestination && (opts & vmviRenameData)) {
            const auto* b = static_cast<const uint8_t*>(item.DataPtr);
            h->RenameBuffer.assign(b, b + item.Size);
            d.RenamedDest = h->RenameBuffer.data();
            d.RenamedDestLength = uint32_t(h->RenameBuffer.size());
            break;
        }
        if (item.Type == cmObjectDataTypeVmStorageLocation) mustSyncCheck(h, locationRead(item));
    }
}

// Current and Stamp are set before any source is tried, so if one throws, HaveCurrent is true with
// HaveData false and vmviScanObjectDataGet will build again. allowMemory is false for older
// instances, because memory and the grouped store hold just the current one.
void build(__vmviScanHandle h, __cmCatalogID id, cmInstanceStamp stamp, bool allowMemory) {
    dataReset(h);
    h->Current = id;
    h->HaveCurrent = true;
    h->Stamp = stamp;
    h->ObjectData.CatalogID = id;
    Memory m = allowMemory ? fromMemory(h, id, stamp) : Memory::NotListed;
    if (m == Memory::NotListed && allowMemory) m = fromGrouped(h, id, stamp);
    if (m != Memory::Used) fromCatalog(h, id, stamp, m == Memory::ToCatalogDeleted);
    h->HaveData = true;
}

// The catalog object and the scan are closed before the catalog handle they were opened on is
// released. The live set is not touched here: vmviScanClose must have removed the address already.
void handleFree(__vmviScanHandle h) {
    dataReset(h);
    if (h->CatalogScanHandle) cmCatalogScanClose(h->CatalogScanHandle);
    if (h->CatalogHandle) vmcuCatalogHandleRelease(h->CatalogHandle);
    delete h;
}

__vmviScanHandle handleNew(uint32_t options, cmInstanceStamp viewTime) {
    auto* h = new __vmviScanHandleStruct;
    h->ScanOptions = options;
    h->ViewTime = viewTime;
    h->CatalogHandle = vmcuCatalogHandleGet();
    return h;
}

// Called last in both open functions, so a handle whose open failed was never listed and can be
// freed directly.
void handleLive(__vmviScanHandle h) {
    std::lock_guard lock(liveMutex);
    live.insert(h);
}

}  // namespace

// The address is only looked up, not read through, so a pointer to a handle already closed can be
// asked about.
BOOLEAN vmviScanHandleLive(const void* address) {
    std::lock_guard lock(liveMutex);
    return live.count(address) ? TRUE : FALSE;
}

__cmCatalogID vmviPathToCatalogID(const KRsfStorePathStruct* path) {
    {
        // Listed objects are found by path without the catalog. The block ends the list lock
        // before the slower catalog lookup starts.
        std::lock_guard list(ao().ObjectListMutex);
        auto found = ao().ByPath.find(pathKey(path->Name));
        if (found != ao().ByPath.end()) return found->second->CatalogID;
    }
    CatalogHandle h;
    __cmCatalogID volume;
    KRsfStorePath rel = vmopPathToCatalogPath(h.get(), path, TRUE, &volume);
    __cmCatalogID id;
    TRY {
        id = cmCatalogIDGet(h.get(), volume, rel->Name, cmIDGetTypeExistingObject);
    } CATCH {
        sfspStorePathFree(rel);
        THROW_LAST;
    } END
    sfspStorePathFree(rel);
    return id;
}

KRsfStorePath vmviObjectPathGet(__cmCatalogID id) {
    {
        std::lock_guard list(ao().ObjectListMutex);
        auto found = ao().ByID.find(idKey(id));
        if (found != ao().ByID.end()) {
            std::lock_guard lock(found->second->Mutex);
            // Copied under the object's lock, so the caller owns a path that later changes to the
            // object do not affect. A listed object without a path falls through to the catalog.
            if (found->second->Path) return sfspStorePathDup(found->second->Path);
        }
    }
    return vmopCatalogIDToStorePath(id);
}

__vmviScanHandle vmviScanOpen(const KRsfStorePathStruct* start, uint32_t options, oqQualHandle qualification,
                              cmInstanceStamp viewTime) {
    const __cmCatalogID id = vmviPathToCatalogID(start);
    // A deleted start object is refused before the scan opens, since memory may know of a deletion
    // that the catalog does not have yet.
    if (!(options & vmviIncludeDeleted)) {
        std::unique_lock<std::mutex> lock;
        _vmaoObject* o = nullptr;
        {
            std::lock_guard list(ao().ObjectListMutex);
            auto found = ao().ByID.find(idKey(id));
            if (found != ao().ByID.end()) {
                o = found->second;
                lock = std::unique_lock(o->Mutex);
            }
        }
        // With a deletion recorded at 50, a view time of 60 is refused, but 40 is allowed because
        // the object still existed then. A deletion not yet recorded has no usable stamp and
        // counts only for a view of cmStampLatest.
        const auto refuseDeleted = [&](const __vmaoObjectInstance& ci, uint32_t lastMark) {
            const bool recorded = lastMark != cmStampLatest && ci.InstanceStamp == lastMark;
            if (ci.IsDeleted && (viewTime == cmStampLatest || (recorded && ci.InstanceStamp <= viewTime)))
                THROW(kNoInstance);
        };
        if (o && o->Path) {
            currentInstanceValidate(o);
            refuseDeleted(o->CurrentInstance, o->LastInstanceMark);
        } else if (!o) {
            __vmaoObjectInstance ci;
            vmStorageLocation location{};
            uint32_t lastMark = cmStampLatest;
            if (groupedPeek(id, ci, location, lastMark)) refuseDeleted(ci, lastMark);
        }
    }
    __vmviScanHandle h = handleNew(options, viewTime);
    TRY {
        h->CatalogScanHandle =
            cmCatalogScanOpen(h->CatalogHandle, id.CatalogNumber, id.RecordNumber, qualification, viewTime, options);
    } CATCH {
        handleFree(h);
        THROW_LAST;
    } END
    handleLive(h);
    return h;
}

// The catalog is not asked here, so an id it does not know shows up only when the data is first
// built. HaveCurrent is set at once, so vmviScanObjectDataGet and vmviInstancePrior work without a
// vmviScanNext first.
__vmviScanHandle vmviScanOpenByID(__cmCatalogID id, cmInstanceStamp stamp, uint32_t options) {
    __vmviScanHandle h = handleNew(options, stamp);
    h->ByID = true;
    h->Current = id;
    h->HaveCurrent = true;
    h->Stamp = stamp;
    handleLive(h);
    return h;
}

void vmviScanClose(__vmviScanHandle h) {
    if (!h) return;
    {
        std::lock_guard lock(liveMutex);
        // Removed before the memory is freed, so vmviScanHandleLive cannot answer TRUE for a
        // handle that is being torn down.
        live.erase(h);
    }
    handleFree(h);
}

// Scanning can go on afterwards: vmviScanNextStorageLocation opens the catalog object again when
// it finds none.
void vmviScanDetach(__vmviScanHandle h) {
    // The data is the handle's own copy already: only the catalog object goes.
    if (h->CatalogObject) cmObjectClose(std::exchange(h->CatalogObject, nullptr));
}

// NextObject means this object has nothing to show and the caller should call again; Continue
// means the time budget ran out. `data` is null for every status but Success, and the data of the
// call before is gone on entry.
vmviScanStatus vmviScanNext(__vmviScanHandle h, vmviScanObjectData** data, cmInstanceStamp* stamp, uint32_t* budget) {
    if (data) *data = nullptr;
    dataReset(h);
    __cmCatalogID id{};
    if (h->ByID) {
        if (h->ByIDDone) return vmviScanStatusNoMoreObjects;
        h->ByIDDone = true;
        id = h->Current;
    } else {
        bool more = false;
        bool timedOut = false;
        TRY {
            more = cmCatalogScanNext(h->CatalogScanHandle, &id, nullptr, budget) != FALSE;
        } CATCH {
            if (CATCH_CODE != cmErrorTimeBudget) THROW_LAST;
            timedOut = true;
        } END
        if (timedOut) return vmviScanStatusContinue;
        if (!more) {
            h->HaveCurrent = false;
            return vmviScanStatusNoMoreObjects;
        }
    }
    vmviScanStatus status = vmviScanStatusSuccess;
    TRY {
        build(h, id, h->ByID ? h->Stamp : h->ViewTime, true);
    } CATCH {
        const uint32_t code = CATCH_CODE;
        if (code == cmErrorNoInstance || code == vmErrorNoSuchInstance || code == vmErrorNothingToShow)
            status = vmviScanStatusNextObject;
        else if (code == cmErrorTimeBudget)
            status = vmviScanStatusContinue;
        else
            THROW_LAST;
    } END
    if (status != vmviScanStatusSuccess) {
        // Drops whatever was filled in before the failure, including an open catalog object.
        dataReset(h);
        return status;
    }
    const vmviScanObjectData& d = h->ObjectData;
    // Deletion and quality are known only after the build, so they are tested here. The skipped
    // object stays built in the handle, and vmviScanObjectDataGet would still return it.
    if (d.IsDeleted && !(h->ScanOptions & vmviIncludeDeleted)) return vmviScanStatusNextObject;
    if (d.Quality != vmQualityGood && !(h->ScanOptions & vmviAsIs)) {
        if (piciVolumeLevelGet() > 1)
            piciPrintf(vmScreenGet(), u"vmvi Skipping 0x%X/0x%X instance=0x%X with quality=%d\n",
                       d.CatalogID.CatalogNumber, d.CatalogID.RecordNumber, d.Instance, d.Quality);
        return vmviScanStatusNextObject;
    }
    if (data) *data = &h->ObjectData;
    if (stamp) *stamp = d.Instance;
    return vmviScanStatusSuccess;
}

vmviScanObjectData* vmviScanNextObject(__vmviScanHandle h) {
    vmviScanObjectData* data = nullptr;
    for (;;) {
        const vmviScanStatus status = vmviScanNext(h, &data, nullptr);
        if (status == vmviScanStatusSuccess) return data;
        // NextObject and Continue both just loop, so the caller sees either an object or the end
        // of the scan.
        if (status == vmviScanStatusNoMoreObjects) return nullptr;
    }
}

vmviScanObjectData* vmviScanObjectDataGet(__vmviScanHandle h) {
    if (!h->HaveCurrent) return nullptr;
    // Errors that vmviScanNext would turn into a status reach the caller from here as they are.
    if (!h->HaveData) build(h, h->Current, h->Stamp, true);
    return &h->ObjectData;
}

BOOLEAN vmviInstancePrior(__vmviScanHandle h, cmInstanceStamp* stamp) {
    if (!h->HaveCurrent) return FALSE;
    if (!h->HaveData) build(h, h->Current, h->Stamp, true);
    // Copied out because the build further down resets the handle and would wipe them.
    const __cmCatalogID id = h->Current;
    const cmInstanceStamp from = h->ObjectData.Instance;
    const bool fromMemory = h->FromMemory;
    const uint32_t opts = h->ScanOptions;
    // The scan's own hold on the record goes first: a second read hold
    // asked by the thread that keeps the first would queue behind a writer
    // waiting for that same record, which waits for the first.
    if (h->CatalogObject) cmObjectClose(std::exchange(h->CatalogObject, nullptr));
    CatalogHandle ch;
    __cmObjectHandle object = cmObjectOpen(ch.get(), id.CatalogNumber, id.RecordNumber, FALSE);
    cmInstanceStamp s = cmStampLatest;
    bool found = false;
    TRY {
        BOOLEAN c = FALSE, d = FALSE;
        if (fromMemory || from == cmStampLatest) {
            // From memory (or a container without instances): the catalog's latest.
            TRY {
                cmObjectInstanceSelect(object, &s, FALSE, &c, &d);
                found = true;
            } CATCH {
                if (CATCH_CODE != cmErrorNoInstance) THROW_LAST;
            } END
        } else {
            // Selects the instance now shown, then steps one back: with 30, 40 and 50 recorded and
            // 50 shown, this gives 40. Data newer than the catalog takes the branch above instead
            // and gets 50.
            s = from;
            cmObjectInstanceSelect(object, &s, FALSE, &c, &d);
            found = cmObjectInstancePreviousGet(object, &s, &c, &d) != FALSE;
        }
        while (found && d && (opts & vmviIncludeDeleted) && !(opts & vmviAsIs))
            found = cmObjectInstancePreviousGet(object, &s, &c, &d) != FALSE;
    } CATCH {
        cmObjectClose(object);
        THROW_LAST;
    } END
    cmObjectClose(object);
    // With nothing older, the handle keeps the data it had, so the caller can go on using it.
    if (!found) return FALSE;
    build(h, id, s, false);
    // Taken from the built data and not from `s`, because fromCatalog may step back further: if 40
    // has bad quality and 30 is good, 30 is reported.
    if (stamp) *stamp = h->ObjectData.Instance;
    return TRUE;
}

BOOLEAN vmviScanNextStorageLocation(__vmviScanHandle h, vmStorageLocation* location) {
    if (!h->HaveData) return FALSE;
    if (h->FromMemory && !h->InstanceLocated) {
        // The first call answers from memory, with an empty location when memory has none in the
        // disk cache. Calls after it add the locations of the catalog's latest instance.
        h->InstanceLocated = true;
        *location = h->ScannedLocation.Type == vmStorageLocationDiskCache
                        ? h->ScannedLocation
                        : vmStorageLocation{vmStorageLocationEmpty, 0, 0, 0, 0};
        return TRUE;
    }
    if (!h->CatalogObject)
        h->CatalogObject = cmObjectOpen(h->CatalogHandle, h->Current.CatalogNumber, h->Current.RecordNumber, FALSE);
    __cmObjectHandle object = h->CatalogObject;
    cmInstanceStamp s = h->ObjectData.Instance;
    BOOLEAN c = FALSE, d = FALSE;
    bool selected = true;
    TRY {
        cmObjectInstanceSelect(object, &s, s == cmStampLatest, &c, &d);
    } CATCH {
        if (CATCH_CODE != cmErrorNoInstance) THROW_LAST;
        selected = false;
    } END
    if (!selected) return FALSE;
    cmObjectDataItem item;
    cmInstanceStamp at = 0;
    uint32_t index = 0;
    cmObjectDataRewind(object);
    while (cmObjectDataNext(object, &item, &at)) {
        if (item.Type != cmObjectDataTypeVmStorageLocation) continue;
        const vmStorageLocation l = locationRead(item);
        // The location memory gave first is not given twice.
        if (h->FromMemory && h->ScannedLocation.Type == vmStorageLocationDiskCache &&
            l.Type == vmStorageLocationDiskCache && l.Value1 == h->ScannedLocation.Value1)
            continue;
        // With InstanceDataIndex at 2, the first two locations are passed over, the third is
        // returned and the count becomes 3. A location dropped as a duplicate above is not
        // counted, so the count stays in step between calls.
        if (index++ < h->InstanceDataIndex) continue;
        ++h->InstanceDataIndex;
        *location = l;
        return TRUE;
    }
    return FALSE;
}

// A new slot starts as unknown when grouped and not safe otherwise. mustSyncCheck treats both as
// must-sync for a protection slot until the status changes.
vmStorageLocation vmviDiskCacheLocationMake(dcCacheSlotType type, __cmCatalogID id, BOOLEAN grouped) {
    const __dcCacheSlot slot =
        dcCacheSlotAllocate(type, id.CatalogNumber, id.RecordNumber, grouped ? dcStatusUnknown : dcStatusNotSafe);
    return {vmStorageLocationDiskCache, 0, slot, 0, 0};
}

void vmviDiskCacheLocationRemove(const vmStorageLocation* location) {
    if (location->Type != vmStorageLocationDiskCache) return;
    __cmCatalogID owner{};
    // The slot's owner is read back from the cache and handed to the purge; a slot that reports no
    // owner is left alone.
    if (dcCacheSlotOwnerGet(location->Value1, &owner)) dcCacheSlotPurge(location->Value1, owner);
}

KRsfStorePath vmviDiskCacheLocationPathGet(const vmStorageLocation* location, BOOLEAN* exists) {
    if (location->Type != vmStorageLocationDiskCache) THROW(vmErrorNoCacheLocation);
    BOOLEAN missing = FALSE;
    KRsfStorePath path = dcCacheSlotStorePathGet(location->Value1, &missing, nullptr);
    // The cache reports whether the file is missing, so the answer is turned round; `exists` may
    // be null.
    if (exists) *exists = missing ? FALSE : TRUE;
    return path;
}

// The reverse of vmviDiskCacheLocationPathGet: the slot found for the path goes into Value1, where
// the other disk-cache helpers read it.
vmStorageLocation vmviLocationGetFromPath(const KRsfStorePathStruct* path) {
    return {vmStorageLocationDiskCache, 0, dcCacheSlotFromPath(path), 0, 0};
}

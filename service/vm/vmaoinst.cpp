// Instances: the current instance as the catalog holds it and as the
// store changes it, the chain of older instances still to be stored, new
// properties and security, sync, the protection manager's steps (to be
// stored, stored, not stored, quality, suspect locations), the
// transaction-safe point and the contents validation.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <set>

#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/pm/mom/pmmom.h"
#include "service/vm/vm.h"
#include "service/vm/vmao_internal.h"

using namespace vm;
using kr::le::get16;
using kr::le::get32;

// Moves an object's instance state between memory and its catalog record. The steps run under the
// object's mutex on a CurrentInstance that currentInstanceValidate fills once from the catalog. A
// change goes through modificationStart first, which pushes an instance already waiting to be
// stored onto Older, and then sets ModifiedFlags. vmaoObjectToBeStoredSet gives the current
// instance its stamp; instanceStored later finds it by that stamp, writes the flagged items and
// raises LastInstanceMark, the newest stamp known to the catalog. Cache slots given up on the way
// are queued in SlotFrees, which the callers drain through slotFreesRun.
static_assert(sizeof(KRsfPropertiesPackage) == 48);

namespace vm::props {

// The offset counts from the start of the raw Properties block, whose first four bytes are the
// version number, so the fields handed to clients begin at Attributes and not at 0.
uint32_t get32(const __vmaoObjectInstance& i, uint32_t at) { return kr::le::get32(i.Properties + at); }
uint64_t get64(const __vmaoObjectInstance& i, uint32_t at) { return kr::le::get64(i.Properties + at); }
void put32(__vmaoObjectInstance& i, uint32_t at, uint32_t v) { kr::le::put32(i.Properties + at, v); }
// Both tests must agree: an object whose default stream has size 0 still counts as not empty while
// its NotEmpty bit is set.
bool empty(const __vmaoObjectInstance& i) { return !(get32(i, StoreInfo) & NotEmpty) && get64(i, DefaultStreamSize) == 0; }

}  // namespace vm::props

namespace vm {

// The stored form is 16 bytes: type and flags as 16-bit values, then three 32-bit values. A
// shorter item is not read at all and yields a default-constructed location. locationWrite must
// keep the same layout.
vmStorageLocation locationRead(const cmObjectDataItem& item) {
    vmStorageLocation l;
    if (item.Size < 16) return l;
    const auto* b = static_cast<const uint8_t*>(item.DataPtr);
    l.Type = get16(b);
    l.Flags = get16(b + 2);
    l.Value1 = get32(b + 4);
    l.Value2 = get32(b + 8);
    l.Value3 = get32(b + 12);
    return l;
}

// The caller's buffer must have room for 16 bytes; no length is passed or checked.
void locationWrite(const vmStorageLocation& l, uint8_t* b) {
    kr::le::put16(b, l.Type);
    kr::le::put16(b + 2, l.Flags);
    kr::le::put32(b + 4, l.Value1);
    kr::le::put32(b + 8, l.Value2);
    kr::le::put32(b + 12, l.Value3);
}

// The setting defaults to 0, so a mismatch stops in the debugger only where the profile turns that
// key on.
void breakSetting(const char16_t* key) {
    if (piiProfileIntGet(u"Holdfast Manager", key, 0) != 0) pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
}

// The item is 8 bytes long with the quality in the first four and zeros in the rest; catalogLoad
// needs at least those four to accept it.
void qualityItem(Items& items, uint32_t quality) {
    uint8_t q[8] = {};
    kr::le::put32(q, quality);
    items.add(cmObjectDataTypeVmQualityInfo, q, sizeof q);
}

}  // namespace vm

namespace {

// The items of the selected instance, with the stamp they belong to.
template <class F>
void itemsWalk(__cmObjectHandle object, F f) {
    // The walk has no early exit: f sees each item of a nonzero type, so a caller that wants just
    // the first match has to keep its own flag.
    cmObjectDataItem item;
    cmInstanceStamp stamp = 0;
    cmObjectDataRewind(object);
    while (cmObjectDataNext(object, &item, &stamp))
        if (item.Type != 0) f(item, stamp);
}

// Fills Properties and Security from the selected instance, so the caller must have made its
// selection first. A missing item is normal and leaves zeros or an empty vector; a version other
// than 1 throws vmErrorVersion, and other catalog errors pass through. A properties item shorter
// than the block leaves the tail zero, because the block is cleared before the copy.
void propertiesRead(__cmObjectHandle object, __vmaoObjectInstance& ci) {
    std::memset(ci.Properties, 0, sizeof ci.Properties);
    cmObjectDataItem item;
    TRY {
        cmObjectDataGet(object, cmObjectDataTypeVmProperties, &item, nullptr);
        if (item.Size < 4 || get32(static_cast<const uint8_t*>(item.DataPtr)) != 1) THROW(vmErrorVersion);
        std::memcpy(ci.Properties, item.DataPtr, std::min<uint32_t>(item.Size, sizeof ci.Properties));
    } CATCH {
        if (CATCH_CODE != cmErrorNoData) THROW_LAST;
    } END
    kr::le::put32(ci.Properties, 1);
    // Cleared before the read, so that an object without security data does not keep the bytes of
    // an earlier load. The vector holds the item as stored, including its 4-byte version, which is
    // why readers skip the first four bytes.
    ci.Security.clear();
    TRY {
        cmObjectDataGet(object, cmObjectDataTypeVmSecurityData, &item, nullptr);
        if (item.Size < 4 || get32(static_cast<const uint8_t*>(item.DataPtr)) != 1) THROW(vmErrorVersion);
        const auto* b = static_cast<const uint8_t*>(item.DataPtr);
        ci.Security.assign(b, b + item.Size);
    } CATCH {
        if (CATCH_CODE != cmErrorNoData) THROW_LAST;
    } END
}

// Rebuilds the object's state from the catalog in three passes: the object-level view, the latest
// instance itself, then older instances as far as needed. Throws cmErrorNoInstance when there is
// none, which currentInstanceValidate treats as a normal outcome.
void catalogLoad(_vmaoObject* o, __cmObjectHandle object) {
    __vmaoObjectInstance& ci = o->CurrentInstance;
    cmInstanceStamp stamp = cmStampLatest;
    BOOLEAN container = FALSE, deleted = FALSE;
    // The stamp is passed in as cmStampLatest and comes back as that of the newest instance. If it
    // comes back unchanged, the object has no instance.
    cmObjectInstanceSelect(object, &stamp, TRUE, &container, &deleted);
    if (stamp == cmStampLatest) {
        // No instance: the kind is the name entry's, which the object-level
        // view gives. A folder opened without a kind (a delete request's
        // open) must stay a folder, or its children outlive its delete.
        if (container && (o->OpenType == vmObjectTypeNone || o->OpenType == vmObjectTypeUnknown))
            o->OpenType = vmObjectTypeContainer;
        THROW(cmErrorNoInstance);
    }
    ci.InstanceStamp = stamp;
    ci.IsContainer = container;
    ci.IsDeleted = deleted;
    ci.InstanceQuality = 0;
    ci.RenameDest.clear();
    // uniqueStamp, the to-be-stored step and the stored step all compare against this mark to tell
    // whether a stamp is newer than what the catalog holds.
    o->LastInstanceMark = stamp;
    propertiesRead(object, ci);
    // The storage locations, newest instance first.
    o->CmObjectType = 0;
    // These start afresh because the walks below only ever add to them: a location left from an
    // earlier load would win over the one the catalog now names.
    o->StorageLocation = {};
    o->CacheSlotAtLatest = false;
    ci.IsEmpty = 0;
    bool tapeSeen = false, priorSet = false;
    // Stamps already visited. A previous instance that comes round again ends the walk, so it
    // cannot loop.
    std::set<uint32_t> walked;
    // The flag marks the passes that describe the current instance. Emptiness, quality and rename
    // destination are taken from those alone; older instances contribute storage locations and the
    // prior size.
    auto walkInstance = [&](bool current) {
        itemsWalk(object, [&](const cmObjectDataItem& it, cmInstanceStamp at) {
            if (it.Type == cmObjectDataTypeVmStorageLocation) {
                const vmStorageLocation l = locationRead(it);
                if (current && l.Type == vmStorageLocationEmpty) ci.IsEmpty = 1;
                // An item stamped cmStampLatest sits in the open segment. Without this flag
                // vmaoObjectToBeStoredSet assumes the slot belongs to an older instance and pulls
                // it forward.
                if (l.Type == vmStorageLocationDiskCache && at == cmStampLatest) o->CacheSlotAtLatest = true;
                const bool tape = l.Type == vmStorageLocationOnlineTape || l.Type == vmStorageLocationOffSiteTape;
                // The first disk cache slot met wins and replaces a tape location; online tape is
                // taken only while nothing is known. With tape in the newest instance and a slot
                // in the one before, the slot is the result. With two slots, the newer one stays.
                // Off-site tape is never taken here.
                if ((l.Type == vmStorageLocationDiskCache && o->StorageLocation.Type != vmStorageLocationDiskCache) ||
                    (l.Type == vmStorageLocationOnlineTape && o->StorageLocation.Type == vmStorageLocationNone))
                    o->StorageLocation = l;
                // The prior size comes from the newest instance that has an online tape copy. The
                // attempt is made once: even if the properties are missing or too short, older
                // instances are not asked.
                if (l.Type == vmStorageLocationOnlineTape && !priorSet) {
                    cmObjectDataItem props;
                    TRY {
                        cmObjectDataGet(object, cmObjectDataTypeVmProperties, &props, nullptr);
                        if (props.Size >= 56)
                            o->PriorOnlineSize = kr::le::get64(static_cast<uint8_t*>(props.DataPtr) + props::DefaultStreamSize);
                    } CATCH {
                    } END
                    priorSet = true;
                }
                if (tape) tapeSeen = true;
            } else if (it.Type == cmObjectDataTypeVmQualityInfo && current && it.Size >= 4) {
                // Unavailable is not kept as the instance's quality; it makes the object be
                // treated as a new file until vmaoObjectToBeStoredSet clears that again.
                const uint32_t quality = get32(static_cast<const uint8_t*>(it.DataPtr));
                if (quality == vmQualityUnavailable)
                    o->TreatAsNewFile = true;
                else
                    ci.InstanceQuality = quality;
            } else if (it.Type == cmObjectDataTypeVmRenameDestination && current && ci.RenameDest.empty()) {
                // Only the first rename record is kept. The object-level view is walked before the
                // latest instance, so a record in the open segment takes precedence.
                const auto* b = static_cast<const uint8_t*>(it.DataPtr);
                ci.RenameDest.assign(b, b + it.Size);
            }
        });
    };
    walkInstance(true);
    // The object-level view shows the open segment's items when it has
    // any: the latest instance's own come next.
    {
        // A copy goes into the select, since it writes the stamp it settles on and the original is
        // still needed to start the walk back.
        cmInstanceStamp latest = stamp;
        BOOLEAN c = FALSE, d = FALSE;
        cmObjectInstanceSelect(object, &latest, FALSE, &c, &d);
        walkInstance(true);
    }
    walked.insert(stamp);
    cmInstanceStamp older = stamp;
    // Goes back only until a tape copy of either kind and a disk cache slot have both been seen.
    // An object that lacks one of them is walked to its oldest instance.
    while (!(tapeSeen && o->StorageLocation.Type == vmStorageLocationDiskCache)) {
        cmInstanceStamp s = older;
        BOOLEAN c = FALSE, d = FALSE;
        if (!cmObjectInstancePreviousGet(object, &s, &c, &d) || walked.count(s)) break;
        walked.insert(s);
        older = s;
        walkInstance(false);
    }
    // A kind the opener already asked for is kept; only an open without a kind takes it from the
    // catalog.
    if (o->OpenType == vmObjectTypeNone || o->OpenType == vmObjectTypeUnknown)
        o->OpenType = ci.IsContainer ? vmObjectTypeContainer : vmObjectTypeOrdinary;
    // This is the catalog's own view, separate from OpenType, and deletion outranks the container
    // kind. undelete relies on it to know whether the catalog, and not just memory, holds a
    // delete.
    o->CmObjectType = ci.IsDeleted ? vmObjectTypeDeleted : ci.IsContainer ? vmObjectTypeContainer : vmObjectTypeOrdinary;
    counterAdd(perf().ObjectFromCatalogCount, 1);
}

const char16_t* handleTask(_vmObjectHandle) { return u""; }

// The low 32 bits of the pointer, enough to tell handles apart in trace lines but not usable to
// get back to the handle.
uint32_t handleNumber(_vmObjectHandle h) { return uint32_t(reinterpret_cast<uintptr_t>(h)); }

// The instance with the stamp: the last of equal stamps in the chain
// (current first, then the older ones, newest first). -1: the current
// one; -2: none; else the index in Older.
int instanceFind(_vmaoObject* o, uint32_t stamp) {
    // The search does not stop at a hit. With the current stamp 7 and older stamps 7 and 5,
    // looking for 7 gives index 0 and not -1, so the instance pushed earlier is settled before the
    // current one.
    int found = o->CurrentInstance.InstanceStamp == stamp ? -1 : -2;
    for (std::size_t i = 0; i < o->Older.size(); ++i)
        if (o->Older[i]->InstanceStamp == stamp) found = int(i);
    return found;
}

// A cache slot is identified by its number in Value1 alone, other types by all three values. Flags
// are left out on purpose of the match: a location already marked suspect still equals the
// unmarked one a caller passes in.
bool locationMatch(const vmStorageLocation& a, const vmStorageLocation& b) {
    if (a.Type != b.Type) return false;
    if (a.Type == vmStorageLocationDiskCache) return a.Value1 == b.Value1;
    return a.Value1 == b.Value1 && a.Value2 == b.Value2 && a.Value3 == b.Value3;
}

// Walks the instance `stamp` (0xFFFFFFFF: the object-level view, then the
// latest instance; with `any` every instance) and calls f(item) until it
// returns true.
template <class F>
bool locationsWalk(__cmObjectHandle object, cmInstanceStamp stamp, bool any, F f) {
    // The callback runs while the catalog cursor stands on the item it is given, and the walk ends
    // as soon as it returns true. vmcuStorageLocationRemove depends on both to delete the item it
    // matched.
    auto walk = [&]() {
        cmObjectDataItem item;
        cmInstanceStamp at = 0;
        cmObjectDataRewind(object);
        while (cmObjectDataNext(object, &item, &at))
            if (item.Type == cmObjectDataTypeVmStorageLocation && f(locationRead(item))) return true;
        return false;
    };
    BOOLEAN c = FALSE, d = FALSE;
    if (stamp == cmStampLatest) {
        cmInstanceStamp s = cmStampLatest;
        TRY {
            cmObjectInstanceSelect(object, &s, TRUE, &c, &d);
        } CATCH {
            if (CATCH_CODE != cmErrorNoInstance) THROW_LAST;
            return false;
        } END
        if (walk()) return true;
        // A stamp still at cmStampLatest after the select means there is just the open segment,
        // which has now been searched.
        if (s == cmStampLatest) return false;
        cmInstanceStamp latest = s;
        cmObjectInstanceSelect(object, &latest, FALSE, &c, &d);
        if (walk()) return true;
        if (!any) return false;
        while (cmObjectInstancePreviousGet(object, &latest, &c, &d))
            if (walk()) return true;
        return false;
    }
    // For a given stamp the match must be exact: if the select settles on a different instance,
    // the answer is false and that instance's items are not searched.
    cmInstanceStamp s = stamp;
    TRY {
        cmObjectInstanceSelect(object, &s, FALSE, &c, &d);
    } CATCH {
        if (CATCH_CODE != cmErrorNoInstance) THROW_LAST;
        return false;
    } END
    if (s != stamp) return false;
    return walk();
}

}  // namespace

// --- Catalog helpers ----------------------------------------------------------------------

BOOLEAN vmcuStorageLocationFind(__cmCatalogID id, cmInstanceStamp stamp, const vmStorageLocation* location) {
    // With cmStampLatest this looks at the open segment and the latest instance but not at older
    // ones, unlike vmcuStorageLocationRemove, which then goes through all of them.
    CatalogHandle h;
    __cmObjectHandle object = cmObjectOpen(h.get(), id.CatalogNumber, id.RecordNumber, FALSE);
    bool found = false;
    TRY {
        found = locationsWalk(object, stamp, false, [&](const vmStorageLocation& l) { return locationMatch(l, *location); });
    } CATCH {
        cmObjectClose(object);
        THROW_LAST;
    } END
    cmObjectClose(object);
    return found ? TRUE : FALSE;
}

// Deletes at most one matching location per call and tells whether it found one. With
// cmStampLatest the search covers every instance, newest first, so the newest match goes. A miss
// is reported on the screen only for cache slots.
BOOLEAN vmcuStorageLocationRemove(__cmCatalogID id, cmInstanceStamp stamp, const vmStorageLocation* location) {
    CatalogHandle h;
    __cmObjectHandle object = cmObjectOpen(h.get(), id.CatalogNumber, id.RecordNumber, TRUE);
    bool found = false;
    TRY {
        found = locationsWalk(object, stamp, stamp == cmStampLatest, [&](const vmStorageLocation& l) {
            if (!locationMatch(l, *location)) return false;
            cmObjectDataDelete(object);
            return true;
        });
    } CATCH {
        cmObjectClose(object);
        THROW_LAST;
    } END
    cmObjectClose(object);
    if (!found && location->Type == vmStorageLocationDiskCache)
        piciPrintf(vmScreenGet(), u"Failed to remove cache slot %d from 0x%X/0x%X\n", location->Value1, id.CatalogNumber,
                   id.RecordNumber);
    return found ? TRUE : FALSE;
}

// The location goes in as an instance item with no persistent items, so this call supplies no
// properties or security for the stamp.
void vmcuStorageLocationAdd(__cmCatalogID id, cmInstanceStamp stamp, const vmStorageLocation* location) {
    CatalogHandle h;
    Items items;
    items.add(*location);
    cmObjectInstanceAdd(h.get(), id.CatalogNumber, id.RecordNumber, stamp, FALSE, nullptr, items.get(), FALSE);
}

// Finds the newest disk cache slot at or before *stamp and returns a copy that the caller releases
// with vmcuDiskCacheLocationFree. *stamp is then set to the instance that holds the slot, or stays
// cmStampLatest for the open segment. Mode 1 looks at the first view only. A zero ID, no slot, or
// a catalog error gives null; errors are printed and not thrown.
vmStorageLocation* vmcuDiskCacheLocationGet(__cmCatalogID id, uint32_t mode, cmInstanceStamp* stamp) {
    if (id.CatalogNumber == 0 && id.RecordNumber == 0) return nullptr;
    vmStorageLocation* result = nullptr;
    TRY {
        CatalogHandle h;
        __cmObjectHandle object = cmObjectOpen(h.get(), id.CatalogNumber, id.RecordNumber, FALSE);
        TRY {
            auto look = [&](cmInstanceStamp at) {
                // itemsWalk cannot be stopped, so this flag keeps a second slot in the same
                // instance from replacing, and leaking, the first result.
                bool have = false;
                itemsWalk(object, [&](const cmObjectDataItem& it, cmInstanceStamp) {
                    if (have || it.Type != cmObjectDataTypeVmStorageLocation) return;
                    const vmStorageLocation l = locationRead(it);
                    if (l.Type == vmStorageLocationDiskCache) {
                        result = new vmStorageLocation(l);
                        *stamp = at;
                        have = true;
                    }
                });
                return have;
            };
            BOOLEAN c = FALSE, d = FALSE;
            cmInstanceStamp s = *stamp;
            bool done = false;
            if (s == cmStampLatest) {
                // The open segment (the latest data, not yet an instance)
                // first, then the latest instance.
                cmObjectInstanceSelect(object, &s, TRUE, &c, &d);
                // Three reasons to stop here: the open segment has a slot, the caller wants no
                // further search, or the unchanged stamp shows that no instance exists to go on
                // to.
                done = look(cmStampLatest) || mode == 1 || s == cmStampLatest;
                if (!done) {
                    cmObjectInstanceSelect(object, &s, FALSE, &c, &d);
                    done = look(s);
                }
            } else {
                cmObjectInstanceSelect(object, &s, FALSE, &c, &d);
                done = look(s) || mode == 1;
            }
            while (!done && cmObjectInstancePreviousGet(object, &s, &c, &d)) done = look(s);
        } CATCH {
            cmObjectClose(object);
            THROW_LAST;
        } END
        cmObjectClose(object);
    } CATCH {
        piciPrintf(vmScreenGet(), u"vm Error on vmcuDiskCacheLocationGet for 0x%X/0x%X error=0x%08X\n", id.CatalogNumber,
                   id.RecordNumber, CATCH_CODE);
        delete result;
        result = nullptr;
    } END
    return result;
}

// Null is accepted, so the result of vmcuDiskCacheLocationGet can be passed on without a test.
void vmcuDiskCacheLocationFree(vmStorageLocation* location) { delete location; }

// Purges a cache slot after asking the catalog whether the object still refers to it. The search
// covers the open segment and all instances, because an old instance may still name a slot the
// latest one has left.
void vmcuCacheSlotInUseCheck(__dcCacheSlot slot, __cmCatalogID id) {
    bool owned = false;
    TRY {
        CatalogHandle h;
        __cmObjectHandle object = cmObjectOpen(h.get(), id.CatalogNumber, id.RecordNumber, FALSE);
        TRY {
            const vmStorageLocation wanted{vmStorageLocationDiskCache, 0, slot, 0, 0};
            owned = locationsWalk(object, cmStampLatest, true,
                                  [&](const vmStorageLocation& l) { return locationMatch(l, wanted); });
        } CATCH {
            cmObjectClose(object);
            THROW_LAST;
        } END
        cmObjectClose(object);
        if (owned && piciVolumeLevelGet() > 1)
            piciPrintf(vmScreenGet(), u"vm ID=0x%X/0x%X owns disk cache 0x%X\n", id.CatalogNumber, id.RecordNumber, slot);
    } CATCH {
        piciPrintf(vmScreenGet(), u"vm Error on vmcuCheckCacheSlotOwner for 0x%X/0x%X error=0x%08X cache slot=0x%X\n",
                   id.CatalogNumber, id.RecordNumber, CATCH_CODE, slot);
        owned = false;
    } END
    if (owned) {
        // The slot is still named by the object, so it stays; purging it would leave a catalog
        // location that points at nothing.
        piciPrintf(vmScreenGet(), u"Attempt to remove cache slot %d from 0x%X/0x%X denied by VM\n", slot, id.CatalogNumber,
                   id.RecordNumber);
        return;
    }
    dcCacheSlotPurge(slot, id);
}

// --- Instance steps (the object's mutex held) -----------------------------------------------

namespace vm {

namespace {

// No instance: version-1 properties, the kind still unknown.
void noInstance(_vmaoObject* o) {
    kr::le::put32(o->CurrentInstance.Properties, 1);
    o->LastInstanceMark = cmStampLatest;
    // Only None turns into Unknown. A container kind that catalogLoad set just before it threw is
    // therefore kept, and Unknown still lets a later load fill in the real kind.
    if (o->OpenType == vmObjectTypeNone) o->OpenType = vmObjectTypeUnknown;
}

}  // namespace

// Makes CurrentInstance usable and must run before any code reads it. The flag makes repeat calls
// cheap. Otherwise the state comes from groupedLoad if that succeeds, from defaults for a fresh
// object, or from the catalog. An object without instances ends up valid; any other catalog error
// is printed and rethrown with the flag still false, so the next call tries again.
void currentInstanceValidate(_vmaoObject* o, bool fresh) {
    counterAdd(perf().ValidateRate, 1);
    if (o->CurrentInstanceValid) {
        counterAdd(perf().ObjectValidCount, 1);
        return;
    }
    if (groupedLoad(o)) return;
    // Nothing is known about the slot's status yet. The invalid value differs from the statuses
    // modificationStart compares it with, so the first change sends the status to the cache.
    o->DiskCacheStatus = dcStatusInvalid;
    // The caller knows the object is new, so the catalog need not be opened at all.
    if (fresh) {
        noInstance(o);
        o->CurrentInstanceValid = true;
        return;
    }
    CatalogHandle h;
    // Set to null again after the close in the CATCH block, so the common close below does not
    // close the object a second time when there was no instance.
    __cmObjectHandle object = nullptr;
    TRY {
        object = cmObjectOpen(h.get(), o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber, FALSE);
        catalogLoad(o, object);
    } CATCH {
        const uint32_t code = CATCH_CODE;
        if (object) cmObjectClose(object);
        object = nullptr;
        if (code != cmErrorNoInstance) {
            piciPrintf(vmScreenGet(), u"_vmaoObjectCurrentInstanceValidate THROW 0x%x\n", code);
            THROW_LAST;
        }
        noInstance(o);
    } END
    if (object) cmObjectClose(object);
    o->CurrentInstanceValid = true;
}

// Replaces the properties and security in memory with those of the catalog, which is how unstored
// modifications are thrown away. Stamp, location and flags are left alone; the caller clears
// ModifiedFlags itself. Without an instance the select error is swallowed and the read decides.
void catalogPropertiesReload(_vmaoObject* o) {
    CatalogHandle h;
    __cmObjectHandle object = cmObjectOpen(h.get(), o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber, FALSE);
    TRY {
        cmInstanceStamp s = cmStampLatest;
        BOOLEAN c = FALSE, d = FALSE;
        TRY {
            cmObjectInstanceSelect(object, &s, TRUE, &c, &d);
        } CATCH {
            if (CATCH_CODE != cmErrorNoInstance) THROW_LAST;
        } END
        propertiesRead(object, o->CurrentInstance);
    } CATCH {
        cmObjectClose(object);
        THROW_LAST;
    } END
    cmObjectClose(object);
}

// Tells whether changes made before a delete must be stored as an instance of their own. True for
// grouped objects, and, with FixupEmptyBeforeDeleted on, for an object that is not empty yet has
// no cache slot of its own. On false, vmaoObjectToBeStoredSet drops the changes and only the
// delete is stored.
bool deleteNeedsOwnInstance(_vmaoObject* o) {
    return o->IsGrouped || (!slotBelongs(o) && !props::empty(o->CurrentInstance) && ao().FixupEmptyBeforeDeleted);
}

// Needs a granted reservation on the handle; for a change its type must also rank at
// vmReserveTypeModify or above, so the order of the reserve types matters. It reads the handle
// alone and does not wait for a reservation.
void reservedCheck(_vmObjectHandle handle, bool modify) {
    __vmaoReserveItem* e = handle->ReserveEntry;
    if (!e || !e->Granted || (modify && e->Type < vmReserveTypeModify)) {
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        THROW(vmErrorObjectNotReserved);
    }
}

namespace {

// Sets the waiting instance aside so the current one can change. It goes to the front because
// Older runs from newest to oldest: with 5 current and 4 in the chain, Older becomes 5, 4. Both
// copies still carry stamp 5 until the caller gives the current one a new stamp.
void instancePush(_vmaoObject* o) {
    __vmaoObjectInstance& ci = o->CurrentInstance;
    // A copy with its own security data and rename record: the pushed
    // instance and the current one each own theirs.
    o->Older.insert(o->Older.begin(), std::make_unique<__vmaoObjectInstance>(ci));
    // The pending changes now belong to the pushed copy, which writes them when it is stored.
    // Leaving the flags set here would write the same items again with the next instance.
    ci.ModifiedFlags = 0;
    ci.InstanceQuality = 0;
    ci.RenameDest.clear();
    groupedDrop(o->CatalogID);
    o->ToBeStored = false;
    ++counters().InstancePushed;
    if (piciVolumeLevelGet() > 1)
        piciPrintf(vmScreenGet(), u"Instance Pushed for 0x%X/0x%X instance = 0x%08X.\n", o->CatalogID.CatalogNumber,
                   o->CatalogID.RecordNumber, o->Older.front()->InstanceStamp);
}

}  // namespace

// Must be called before CurrentInstance is altered. If the instance is waiting to be stored, this
// is the last moment at which its contents can still be copied; a later call would push the new
// data under the old stamp.
void modificationStart(_vmaoObject* o) {
    if (o->ToBeStored) instancePush(o);
    if (o->OpenType == vmObjectTypeContainer) {
        o->CurrentInstance.IsContainer = 1;
    } else {
        // Every kind other than container becomes ordinary here, including an unknown one, so from
        // the first change on the object has a definite kind.
        o->CurrentInstance.IsContainer = 0;
        o->OpenType = vmObjectTypeOrdinary;
    }
    if (o->StorageLocation.Type == vmStorageLocationDiskCache) {
        // The slot loses its safe status before the change is made, so data that is not yet stored
        // is not taken for protected. Grouped objects get the unknown status instead.
        const dcCacheSlotStatus status = o->IsGrouped ? dcStatusUnknown : dcStatusNotSafe;
        // Skipped when the status already stands, which spares a cache call on repeated changes.
        if (o->DiskCacheStatus != status) {
            dcCacheSlotStatusSet(o->StorageLocation.Value1, status,
                                 props::get64(o->CurrentInstance, props::DefaultStreamSize));
            o->DiskCacheStatus = status;
        }
    }
}

// Returns a stamp greater than any the catalog is known to hold. With the mark at 100, a request
// for 150 stays 150, while 100 or 90 becomes 101. cmStampLatest, or an object without a mark,
// passes unchanged.
uint32_t uniqueStamp(_vmaoObject* o, uint32_t stamp) {
    if (stamp == cmStampLatest || o->LastInstanceMark == cmStampLatest || stamp > o->LastInstanceMark) return stamp;
    stamp = o->LastInstanceMark + 1;
    if (piciVolumeLevelGet() > 1)
        piciPrintf(vmScreenGet(), u"Making unique instance for 0x%X/0x%X instance = 0x%08X.\n", o->CatalogID.CatalogNumber,
                   o->CatalogID.RecordNumber, stamp);
    return stamp;
}

void undelete(_vmaoObject* o) {
    __vmaoObjectInstance& ci = o->CurrentInstance;
    // The catalog is told only if it holds the delete itself. A delete that was never stored
    // exists in memory alone, and clearing the flag is enough.
    if (ci.IsDeleted && o->CmObjectType == vmObjectTypeDeleted) cmObjectUndeleteSet(o->CatalogID, TRUE);
    ci.IsDeleted = 0;
}

// Follows a change of data: a stamp still equal to the stored instance's moves past it, so the new
// data cannot overwrite that instance. New data also starts with good quality, whatever the old
// instance had.
void newDataStamp(_vmaoObject* o) {
    o->CurrentInstance.InstanceStamp = uniqueStamp(o, o->CurrentInstance.InstanceStamp);
    o->CurrentInstance.InstanceQuality = vmQualityGood;
}

// Compares an instance's properties, security and cache file and returns 0 or a code. The checks
// run in the order 5, 3, 4, 1, 2 and a later finding overwrites an earlier one: missing security
// (4) together with a wrong file size (1) returns 1, though both are printed.
uint32_t contentsValidate(_vmaoObject* o) {
    if (!ao().ValidateObjectContents) return 0;
    __vmaoObjectInstance& ci = o->CurrentInstance;
    const uint32_t attributes = props::get32(ci, props::Attributes);
    // Objects marked for sync are expected to disagree with their cache file, and deleted or
    // unchanged ones have no new contents to check.
    if ((props::get32(ci, props::StoreInfo) & props::MustSync) || ci.IsDeleted || !ci.ModifiedFlags) return 0;
    const uint32_t c = o->CatalogID.CatalogNumber, r = o->CatalogID.RecordNumber;
    uint32_t code = 0;
    // Bit 0x10 is the directory attribute, which a container has to carry.
    if (ci.IsContainer && !(attributes & 0x10)) {
        code = 5;
        piciPrintf(vmScreenGet(), u"vm object with non-directory attributes for container 0x%X/0x%X.\n", c, r);
        breakSetting(u"BreakOnAttributeMismatch");
    }
    const uint64_t size = props::get64(ci, props::DefaultStreamSize);
    if (props::get64(ci, props::CreationTime) == 0 && props::get64(ci, props::LastAccessedTime) == 0 &&
        props::get64(ci, props::LastWrittenTime) == 0 && props::get64(ci, props::ChangedTime) == 0) {
        // All four times at zero is an error only together with zero size and zero attributes;
        // otherwise it is merely mentioned at a higher message level.
        if (size == 0 && attributes == 0) {
            code = 3;
            piciPrintf(vmScreenGet(), u"vm object with NULL properties 0x%X/0x%X.\n", c, r);
            breakSetting(u"BreakOnUninitializedProperties");
        } else if (piciVolumeLevelGet() > 1) {
            piciPrintf(vmScreenGet(), u"vm object with uninitialized time and date properties 0x%X/0x%X.\n", c, r);
        }
    }
    if (ci.Security.empty()) {
        code = 4;
        piciPrintf(vmScreenGet(), u"vm object with no security for object 0x%X/0x%X.\n", c, r);
        breakSetting(u"BreakOnUninitializedSecurity");
    }
    // Stays false both when there is no cache slot and when its file cannot be opened; either way
    // a non-empty object has no data behind it and gets code 2 below.
    bool haveFile = false;
    if (o->StorageLocation.Type == vmStorageLocationDiskCache) {
        const int fd = dcCacheSlotFileOpen(o->StorageLocation.Value1, O_RDONLY);
        if (fd >= 0) {
            haveFile = true;
            struct stat st {};
            if (::fstat(fd, &st) == 0 && uint64_t(st.st_size) != size) {
                code = 1;
                piciPrintf(vmScreenGet(), u"vm object with property size, cache slot size mismatch 0x%X/0x%X.\n", c, r);
                breakSetting(u"BreakOnSizeMismatch");
            }
            ::close(fd);
        }
    }
    if (!haveFile && !props::empty(ci)) {
        code = 2;
        piciPrintf(vmScreenGet(), u"vm object with property size and no disk cache 0x%X/0x%X.\n", c, r);
        breakSetting(u"BreakOnUnexpectedEmpty");
    }
    return code;
}

}  // namespace vm

// --- Properties, security, sync ------------------------------------------------------------

cmInstanceStamp vmaoObjectPropertiesGet(_vmObjectHandle handle, KRsfPropertiesPackage* properties,
                                        std::vector<uint8_t>* security) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    std::lock_guard lock(o->Mutex);
    reservedCheck(handle, false);
    currentInstanceValidate(o);
    const __vmaoObjectInstance& ci = o->CurrentInstance;
    // Copies the 48 bytes from Attributes on, leaving out the version in front of them. The size
    // check at the top of the file guards this copy.
    if (properties) std::memcpy(properties, ci.Properties + props::Attributes, sizeof *properties);
    if (security) {
        security->clear();
        // The stored version header is internal and is stripped; a vector of four bytes or fewer
        // holds no descriptor and gives an empty result.
        if (ci.Security.size() > 4) security->assign(ci.Security.begin() + 4, ci.Security.end());
    }
    return ci.InstanceStamp;
}

void vmaoObjectSizesGet(_vmObjectHandle handle, uint64_t* prior, uint64_t* current) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    std::lock_guard lock(o->Mutex);
    reservedCheck(handle, false);
    currentInstanceValidate(o);
    // Either the size in the newest instance with an online tape copy, as loaded, or the size in
    // force at the last vmaoObjectDataSet call.
    if (prior) *prior = o->PriorOnlineSize;
    if (current) *current = props::get64(o->CurrentInstance, props::DefaultStreamSize);
}

namespace {

// The format must take three values in this order: catalog number, record number and the tape
// request error. It does not return.
void restoreErrorThrow(_vmaoObject* o, const char16_t* format) {
    piciPrintf(vmScreenGet(), format, o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber, o->TapeRequestError);
    if (o->Path) gseaAttachText(KRgseaPathName, o->Path->Name);
    THROW(vmErrorHSMRestoreError);
}

}  // namespace

// Takes over new properties and security, either of which may be null, and makes a new instance
// only if something relevant differs. The order is fixed: compare, modificationStart, write, set
// the flag, and once at the end a new stamp for both changes together.
void vmaoObjectDataSet(_vmObjectHandle handle, const KRsfPropertiesPackage* properties, const void* security,
                       uint32_t securityLength) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    bool changed = false;
    {
        std::unique_lock lock(o->Mutex);
        reservedCheck(handle, true);
        currentInstanceValidate(o);
        // After a failed tape request the object accepts no new properties or security; the error
        // goes back to the caller before anything is touched.
        if (o->TapeRequestError)
            restoreErrorThrow(o, u"__vmaoObjectDataSet THROWING vmErrorHSMRestoreError: Object 0x%X/0x%X MS error = "
                                 u"0x%08X.\n");
        __vmaoObjectInstance& ci = o->CurrentInstance;
        // Taken before the new size is written, and on every call, even one that turns out to
        // change nothing.
        o->PriorOnlineSize = props::get64(ci, props::DefaultStreamSize);
        if (properties) {
            uint8_t given[48];
            std::memcpy(given, properties, sizeof given);
            const uint8_t* now = ci.Properties + props::Attributes;
            auto differs = [&](uint32_t at, uint32_t width) {
                // Both buffers begin at Attributes while the offsets count from the start of the
                // whole block, hence the subtraction.
                return std::memcmp(given + at - props::Attributes, now + at - props::Attributes, width) != 0;
            };
            // Access time and change time are not compared, so a difference in those alone makes
            // no new instance. If another field differs, the whole package is copied and they come
            // along. A deleted instance always counts as changed, since setting its properties
            // revives it.
            if (differs(props::Attributes, 4) || differs(props::StoreInfo, 4) || differs(props::CreationTime, 8) ||
                differs(props::LastWrittenTime, 8) || differs(props::DefaultStreamSize, 8) || ci.IsDeleted) {
                modificationStart(o);
                // The sync mark belongs to this service and outlives the copy: if the old
                // StoreInfo had the bit and the given one does not, it is set again on the next
                // line.
                const uint32_t mustSync = props::get32(ci, props::StoreInfo) & props::MustSync;
                std::memcpy(ci.Properties + props::Attributes, given, sizeof given);
                props::put32(ci, props::StoreInfo, props::get32(ci, props::StoreInfo) | mustSync);
                ci.ModifiedFlags |= vmModifiedProperties;
                changed = true;
            }
        }
        if (security) {
            const auto* b = static_cast<const uint8_t*>(security);
            // The kept vector is four bytes longer than the caller's data because of the version
            // header, so lengths and contents are compared past it.
            const bool same = ci.Security.size() == std::size_t(securityLength) + 4 &&
                              std::memcmp(ci.Security.data() + 4, b, securityLength) == 0;
            if (!same) {
                // If the properties changed as well, this second call does not push again, because
                // the first push cleared ToBeStored.
                modificationStart(o);
                ci.Security.assign(4, 0);
                kr::le::put32(ci.Security.data(), 1);
                ci.Security.insert(ci.Security.end(), b, b + securityLength);
                ci.ModifiedFlags |= vmModifiedSecurity;
                changed = true;
            }
        }
        if (changed) {
            cachePullForward(o, false, false);
            undelete(o);
            newDataStamp(o);
        }
        slotFreesRun(o, lock);
    }
    // Sent after the block has released the object's mutex, so the notification runs without it.
    if (changed) notifyStep(o, vmObjectNotifyTypeDynamic);
}

// Sets the MustSync bit, which says that properties and data may disagree. With commit the
// properties go to the catalog at once; without it they are flagged and written when the instance
// is stored.
void vmaoObjectSync(_vmObjectHandle handle, BOOLEAN commit) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    std::lock_guard lock(o->Mutex);
    currentInstanceValidate(o);
    modificationStart(o);
    if (piciVolumeLevelGet() > 1)
        piciPrintf(vmScreenGet(), u"Sync required for 0x%X/0x%X Commit=%s\n", o->CatalogID.CatalogNumber,
                   o->CatalogID.RecordNumber, commit ? u"TRUE" : u"FALSE");
    __vmaoObjectInstance& ci = o->CurrentInstance;
    const uint32_t storeInfo = props::get32(ci, props::StoreInfo);
    // Nothing is left to do when the bit is already set and no property change is pending;
    // otherwise even a set bit has to reach the catalog.
    if (!(storeInfo & props::MustSync) || (ci.ModifiedFlags & vmModifiedProperties)) {
        props::put32(ci, props::StoreInfo, storeInfo | props::MustSync);
        if (commit) {
            CatalogHandle h;
            Items items;
            items.add(cmObjectDataTypeVmProperties, ci.Properties, sizeof ci.Properties);
            // Written under the existing mark and not under a new stamp, so committing the bit
            // does not create a new instance.
            cmObjectInstanceAdd(h.get(), o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber, o->LastInstanceMark,
                                ci.IsContainer, items.get(), nullptr, FALSE);
            ci.ModifiedFlags &= uint8_t(~vmModifiedProperties);
        } else {
            ci.ModifiedFlags |= vmModifiedProperties;
        }
    }
}

// Returns TRUE if the cache file still fits the recorded size, or if the object is deleted. A
// different size, or a non-empty object without a readable file, marks the object for sync and
// returns FALSE.
BOOLEAN vmaoObjectCacheChangeCheck(_vmObjectHandle handle) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    bool differs = false;
    {
        std::lock_guard lock(o->Mutex);
        reservedCheck(handle, false);
        currentInstanceValidate(o);
        const __vmaoObjectInstance& ci = o->CurrentInstance;
        if (ci.IsDeleted) return TRUE;
        const uint64_t size = props::get64(ci, props::DefaultStreamSize);
        bool haveFile = false;
        if (o->StorageLocation.Type == vmStorageLocationDiskCache) {
            const int fd = dcCacheSlotFileOpen(o->StorageLocation.Value1, O_RDONLY);
            if (fd >= 0) {
                haveFile = true;
                struct stat st {};
                if (::fstat(fd, &st) == 0 && uint64_t(st.st_size) != size) differs = true;
                ::close(fd);
            }
        }
        if (!haveFile && !props::empty(ci)) differs = true;
    }
    // vmaoObjectSync takes the object's mutex itself, so the block above has to end before this
    // call.
    if (differs) vmaoObjectSync(handle, TRUE);
    return differs ? FALSE : TRUE;
}

// --- The protection manager's steps ------------------------------------------------------------

void vmaoObjectToBeStoredSet(_vmObjectHandle handle, cmInstanceStamp stamp, vmInstanceQuality quality,
                             BOOLEAN keepFlag) {
    // Announces that the current instance will be stored under the given stamp. From here on
    // ToBeStored makes the next change push this instance aside, so what is stored later is what
    // stood at this moment.
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    std::unique_lock lock(o->Mutex);
    reservedCheck(handle, false);
    currentInstanceValidate(o);
    const uint32_t c = o->CatalogID.CatalogNumber, r = o->CatalogID.RecordNumber;
    if (piciVolumeLevelGet() > 1)
        piciPrintf(vmScreenGet(), u"vm(%08X[%s]:%08X) To-Be-Stored 0x%X/0x%X = 0x%08X.\n", handleNumber(handle),
                   handleTask(handle), pitThreadIdGet(), c, r, stamp);
    __vmaoObjectInstance& ci = o->CurrentInstance;
    ci.InstanceStamp = stamp;
    o->ToBeStored = true;
    // With the mark at 100, stamp 120 is newer and the contents are settled below; stamp 100 names
    // an instance the catalog already has, and its emptiness and slot are left as they are.
    const bool newer = o->LastInstanceMark == cmStampLatest || stamp > o->LastInstanceMark;
    if (newer && !keepFlag) {
        if (ci.IsDeleted && ci.ModifiedFlags) {
            // Changes made just before a delete are dropped unless they need an instance of their
            // own. The flags must be cleared, or instanceStored would write an instance for the
            // changes ahead of the delete.
            if (!deleteNeedsOwnInstance(o)) {
                ci.ModifiedFlags = 0;
                if (piciVolumeLevelGet() > 0 && !o->IsGrouped)
                    piciPrintf(vmScreenGet(),
                               u"vm discarding modifications prior to delete on object 0x%X/0x%X, Instance=0x%X\n", c,
                               r, stamp);
                // With the flags cleared, the altered values in memory would no longer match the
                // catalog, so the stored ones are read back.
                catalogPropertiesReload(o);
            }
        }
        if (props::empty(ci)) {
            ci.IsEmpty = 1;
            // An instance that is about to be stored as empty while it has a cache slot of its own
            // is contradictory, so it is reported; storing goes on.
            if (ao().ValidateObjectContents && (!ci.IsDeleted || ci.ModifiedFlags) && slotBelongs(o)) {
                piciPrintf(vmScreenGet(),
                           u"WARNING! Object 0x%X/0x%X instance 0x%X to be stored as Empty, properties indicate file "
                           u"not empty.\n",
                           c, r, stamp);
                breakSetting(u"BreakOnUnexpectedEmpty");
            }
        } else {
            ci.IsEmpty = 0;
        }
        // The known slot came from an older instance. It is brought forward so that the instance
        // about to be stored has its data in the cache; deleted and empty instances have none to
        // bring.
        if (o->StorageLocation.Type == vmStorageLocationDiskCache && !o->CacheSlotAtLatest && !ci.IsDeleted &&
            !ci.IsEmpty) {
            if (piciVolumeLevelGet() > 0)
                piciPrintf(vmScreenGet(), u"vm pulling cache forward during ToBeStored for 0x%X/0x%X\n", c, r);
            cachePullForward(o, false, false);
        }
    }
    o->LastNotifyDynamic = false;
    o->TreatAsNewFile = false;
    ci.InstanceQuality = quality;
    slotFreesRun(o, lock);
}

namespace {

// Text for trace lines only: everything except off-site tape reads as Active, including a cache
// slot.
const char16_t* locationWord(const vmStorageLocation* l) {
    if (!l) return u"None";
    return l->Type == vmStorageLocationOffSiteTape ? u"Offsite" : u"Active";
}

// Records in the catalog that the instance with this stamp has been stored at the location, which
// may be null. An instance with changes, or one that is not deleted, is written first and a delete
// follows as a separate step. Finally the cache slot of the current instance is marked or given
// up. The stamp must name the current instance or one in Older.
void instanceStored(_vmaoObject* o, cmInstanceStamp stamp, const vmStorageLocation* location,
                    dcCacheSlotStatus newStatus, bool commit) {
    const __cmCatalogID id = o->CatalogID;
    const uint32_t c = id.CatalogNumber, r = id.RecordNumber;
    const int at = instanceFind(o, stamp);
    if (at == -2) {
        piciPrintf(vmScreenGet(),
                   u"__vmaoObjectInstanceStored THROWING vmErrorNoSuchInstance: Object 0x%X/0x%X being stored with "
                   u"unknown instance=0x%08X.\n",
                   c, r, stamp);
        THROW(vmErrorNoSuchInstance);
    }
    const bool older = at >= 0;
    // Owns an older instance after it leaves the chain and keeps it alive to the end of the
    // function, since inst refers to it.
    std::unique_ptr<__vmaoObjectInstance> unlinked;
    vmStorageLocation cacheLocation{};
    if (older) {
        unlinked = std::move(o->Older[std::size_t(at)]);
        o->Older.erase(o->Older.begin() + at);
    } else {
        // Remembered now because placeholderSlot may put a different slot into StorageLocation
        // before the cache step at the end.
        if (o->StorageLocation.Type == vmStorageLocationDiskCache) cacheLocation = o->StorageLocation;
        groupedDrop(id);
        o->ToBeStored = false;
    }
    __vmaoObjectInstance& inst = older ? *unlinked : o->CurrentInstance;
    TRY {
        CatalogHandle h;
        o->CmObjectType = inst.IsDeleted ? vmObjectTypeDeleted : inst.IsContainer ? vmObjectTypeContainer : vmObjectTypeOrdinary;
        cmObjectUndeleteSet(id, FALSE);
        const bool newerThanCatalog = o->LastInstanceMark == cmStampLatest || stamp > o->LastInstanceMark;
        if (ao().ValidateObjectContents && newerThanCatalog && location && location->Type == vmStorageLocationOffSiteTape)
            piciPrintf(vmScreenGet(), u"WARNING! Object 0x%X/0x%X instance %X being stored with only offsite tape location\n",
                       c, r, stamp);
        bool wrote = false;
        auto markSet = [&](cmInstanceStamp s) {
            // Storing the current instance under a new stamp closes the open segment, so its slot
            // is no longer at the latest position.
            if (s != o->LastInstanceMark && !older) o->CacheSlotAtLatest = false;
            // The mark only rises: with the mark at 100, storing an older instance 90 leaves it at
            // 100.
            if (o->LastInstanceMark == cmStampLatest || s > o->LastInstanceMark) o->LastInstanceMark = s;
        };
        if (inst.ModifiedFlags || !inst.IsDeleted) {
            // On commit, the instance the catalog knows under the mark is moved to the new stamp
            // first, so the items added below join it instead of forming a second instance.
            if (commit && stamp != o->LastInstanceMark && o->LastInstanceMark != cmStampLatest && newerThanCatalog)
                cmObjectInstanceStampSet(h.get(), c, r, o->LastInstanceMark, stamp);
            // Properties and security are written only if flagged as modified, while location,
            // empty marker and quality describe this one instance.
            Items persistent, instance;
            if (inst.ModifiedFlags & vmModifiedProperties)
                persistent.add(cmObjectDataTypeVmProperties, inst.Properties, sizeof inst.Properties);
            if ((inst.ModifiedFlags & vmModifiedSecurity) && !inst.Security.empty())
                persistent.add(cmObjectDataTypeVmSecurityData, inst.Security.data(), inst.Security.size());
            if (location) instance.add(*location);
            // The empty marker is what sets IsEmpty again on the next catalogLoad. It is left out
            // when the instance went to off-site tape alone or is not newer than the catalog.
            if (inst.IsEmpty && newerThanCatalog && (!location || location->Type != vmStorageLocationOffSiteTape)) {
                instance.add(vmStorageLocation{vmStorageLocationEmpty, 0, 0, 0, 0});
                if (!older) {
                    // The placeholder slot is an extra: if it cannot be made, the instance is
                    // stored without it. Older instances get none, because the slot would become
                    // the object's current location.
                    bool made = false;
                    TRY {
                        made = placeholderSlot(o, 0);
                    } CATCH {
                        made = false;
                    } END
                    if (made) instance.add(o->StorageLocation);
                }
            }
            if (inst.InstanceQuality != vmQualityGood) {
                if (piciVolumeLevelGet() > 1)
                    piciPrintf(vmScreenGet(), u"Setting 0x%X/0x%X instance 0x%08X quality to %d\n", c, r, stamp,
                               inst.InstanceQuality);
                qualityItem(instance, inst.InstanceQuality);
            }
            cmObjectInstanceAdd(h.get(), c, r, stamp, inst.IsContainer, persistent.get(), instance.get(), FALSE);
            // Cleared only after the catalog has accepted the items; if the call throws, the
            // changes stay flagged.
            inst.ModifiedFlags = 0;
            markSet(stamp);
            wrote = true;
        }
        if (inst.IsDeleted && location) {
            // An off-site copy only adds a location. The delete itself is recorded when the
            // instance is stored anywhere else.
            if (location->Type == vmStorageLocationOffSiteTape) {
                vmcuStorageLocationAdd(id, stamp, location);
            } else {
                // If changes were written under the stamp, the delete needs the next one: with
                // stamp 200, the data is instance 200 and the delete 201, and the mark ends at
                // 201. Without changes the delete takes 200 itself and carries the location, which
                // otherwise already went in with the data.
                const cmInstanceStamp deleteStamp = wrote ? stamp + 1 : stamp;
                Items instance;
                if (!wrote) {
                    bool made = false;
                    if (!older) {
                        TRY {
                            made = placeholderSlot(o, 0);
                        } CATCH {
                            made = false;
                        } END
                    }
                    if (made) instance.add(o->StorageLocation);
                    instance.add(*location);
                }
                cmObjectDelete(h.get(), c, r, deleteStamp, nullptr, instance.get(), FALSE);
                markSet(deleteStamp);
            }
        }
        ++counters().InstanceStored;
        // The cache slot of a stored current instance.
        if (!older && cacheLocation.Type == vmStorageLocationDiskCache) {
            const __dcCacheSlot slot = cacheLocation.Value1;
            const bool unmodified = o->CurrentInstance.ModifiedFlags == 0;
            if (newStatus == dcStatusSafe && o->CurrentInstanceValid) {
                const dcCacheSlotType type = dcCacheSlotTypeGet(slot);
                // Only a slot that belongs to the object and is not a compaction slot may stay as
                // its safe copy. Any other has done its work once the instance is stored and is
                // given up below.
                if (type != dcCompactionSlot && slotBelongs(o)) {
                    if (type == dcProtectionBeingCompactedSlot) dcCacheSlotTypeSet(slot, dcProtectionSlot);
                    if (unmodified) {
                        dcCacheSlotStatusSet(slot, dcStatusSafe);
                        o->DiskCacheStatus = dcStatusSafe;
                    }
                } else {
                    if (piciVolumeLevelGet() > 1)
                        piciPrintf(vmScreenGet(), u"Removing compaction or placeholder slot 0x%X from 0x%X/0x%X\n", slot,
                                   c, r);
                    // The object forgets the slot before the catalog entry is removed, so later
                    // steps no longer use it.
                    o->StorageLocation.Type = vmStorageLocationNone;
                    o->HaveCacheID = false;
                    // The slot is queued for freeing only if its catalog entry was really found
                    // and removed. The freeing itself is left to the caller's slotFreesRun.
                    if (vmcuStorageLocationRemove(id, cmStampLatest, &cacheLocation)) o->SlotFrees.push_back(slot);
                }
            } else if (unmodified && o->StorageLocation.Type == vmStorageLocationDiskCache) {
                dcCacheSlotStatusSet(slot, newStatus);
                o->DiskCacheStatus = newStatus;
            }
        }
    } CATCH {
        piciPrintf(vmScreenGet(), u"vmaoObjectInstanceStored CATCH Block 0x%X/0x%X error=%d\n", c, r, CATCH_CODE);
        THROW_LAST;
    } END
}

}  // namespace

void vmaoObjectInstanceStoredByHandle(_vmObjectHandle handle, cmInstanceStamp stamp,
                                      const vmStorageLocation* location, dcCacheSlotStatus newStatus,
                                      BOOLEAN commit) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    std::unique_lock lock(o->Mutex);
    reservedCheck(handle, false);
    currentInstanceValidate(o);
    if (piciVolumeLevelGet() > 1)
        piciPrintf(vmScreenGet(), u"vm(%08X[%s]:%08X) InstanceStored 0x%X/0x%X = 0x%08X to %s %d\n",
                   handleNumber(handle), handleTask(handle), pitThreadIdGet(), o->CatalogID.CatalogNumber,
                   o->CatalogID.RecordNumber, stamp, locationWord(location), newStatus);
    // slotFreesRun is called on both paths, because instanceStored may have queued a slot before
    // it threw.
    TRY {
        instanceStored(o, stamp, location, newStatus, commit != FALSE);
    } CATCH {
        slotFreesRun(o, lock);
        THROW_LAST;
    } END
    slotFreesRun(o, lock);
}

void vmaoInstanceStored(__cmCatalogID id, cmInstanceStamp stamp, const vmStorageLocation* location,
                        dcCacheSlotStatus newStatus) {
    if (piciVolumeLevelGet() > 1)
        piciPrintf(vmScreenGet(), u"vm(None:%08X) InstanceStored 0x%X/0x%X = 0x%08X to %s %d\n", pitThreadIdGet(),
                   id.CatalogNumber, id.RecordNumber, stamp, locationWord(location), newStatus);
    _vmObjectHandle handle = nullptr;
    {
        std::lock_guard list(ao().ObjectListMutex);
        // An object that is not in the list has no state in memory to bring up to date, so the
        // call ends here. The list mutex is released before the open below.
        if (!ao().ByID.count(idKey(id))) return;
    }
    // The handle keeps the object alive during the step and is closed on success and failure
    // alike. It carries no reservation, so reservedCheck is not called on this path.
    handle = vmaoObjectOpenByID(id);
    TRY {
        _vmaoObject* o = handle->Object;
        std::unique_lock lock(o->Mutex);
        currentInstanceValidate(o);
        TRY {
            instanceStored(o, stamp, location, newStatus, false);
        } CATCH {
            slotFreesRun(o, lock);
            THROW_LAST;
        } END
        slotFreesRun(o, lock);
    } CATCH {
        vmaoObjectClose(handle);
        THROW_LAST;
    } END
    vmaoObjectClose(handle);
}

// Takes back an announced store. A stamp that names neither the current instance nor one in Older
// throws vmErrorNoSuchInstance.
void vmaoObjectInstanceNotStored(_vmObjectHandle handle, cmInstanceStamp stamp) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    std::lock_guard lock(o->Mutex);
    reservedCheck(handle, false);
    currentInstanceValidate(o);
    const int at = instanceFind(o, stamp);
    if (at == -2) {
        piciPrintf(vmScreenGet(), u"Object 0x%X/0x%X not stored with unknown instance=0x%08X.\n",
                   o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber, stamp);
        THROW(vmErrorNoSuchInstance);
    }
    if (at == -1) {
        // The current instance keeps its ModifiedFlags, so its changes are written with the next
        // store, and further changes no longer push it aside.
        o->ToBeStored = false;
        return;
    }
    // Its changes pass to the newer neighbour.
    __vmaoObjectInstance& newer = at == 0 ? o->CurrentInstance : *o->Older[std::size_t(at) - 1];
    // Only the flags need to move, since each newer instance began as a full copy and already
    // holds the values. With 30 and 20 in Older, dropping 20 flags 30; dropping 30 flags the
    // current instance.
    newer.ModifiedFlags |= o->Older[std::size_t(at)]->ModifiedFlags;
    o->Older.erase(o->Older.begin() + at);
}

void vmaoObjectInstanceQualitySet(_vmObjectHandle handle, cmInstanceStamp stamp, vmInstanceQuality quality) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    std::lock_guard lock(o->Mutex);
    reservedCheck(handle, false);
    currentInstanceValidate(o);
    // Only a stored instance can be graded afterwards: with the mark at 100, stamp 90 is accepted
    // and 150 is refused, as is any stamp while the object has no mark.
    if (stamp == cmStampLatest || o->LastInstanceMark == cmStampLatest || stamp > o->LastInstanceMark) {
        piciPrintf(vmScreenGet(), u"Object 0x%X/0x%X set quality with invalid instance=0x%08X.\n",
                   o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber, stamp);
        THROW(vmErrorNoSuchInstance);
    }
    CatalogHandle h;
    __cmObjectHandle object = cmObjectOpen(h.get(), o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber, TRUE);
    TRY {
        cmInstanceStamp s = stamp;
        BOOLEAN c = FALSE, d = FALSE;
        cmObjectInstanceSelect(object, &s, FALSE, &c, &d);
        if (s == stamp) {
            cmObjectDataItem item;
            cmInstanceStamp at = 0;
            cmObjectDataRewind(object);
            while (cmObjectDataNext(object, &item, &at))
                if (item.Type == cmObjectDataTypeVmQualityInfo) {
                    // The old quality item goes first, so the instance never carries two.
                    cmObjectDataDelete(object);
                    break;
                }
        }
    } CATCH {
        cmObjectClose(object);
        THROW_LAST;
    } END
    cmObjectClose(object);
    // Good quality is recorded by the absence of an item, so for it the removal above is all that
    // is needed.
    if (quality != vmQualityGood) {
        Items items;
        qualityItem(items, quality);
        cmObjectInstanceAdd(h.get(), o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber, stamp, FALSE, nullptr,
                            items.get(), FALSE);
    }
    // The copy in memory follows only if it is the very instance that was graded: the newest one
    // stored, with no changes made since.
    if (stamp == o->LastInstanceMark && !o->CurrentInstance.ModifiedFlags) o->CurrentInstance.InstanceQuality = quality;
}

void vmaoStorageLocationSuspect(_vmObjectHandle handle, cmInstanceStamp stamp, const vmStorageLocation* location) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    std::lock_guard lock(o->Mutex);
    reservedCheck(handle, false);
    // A location the catalog does not hold is not added, so a late report about a copy that has
    // since been removed does not bring it back.
    if (!vmcuStorageLocationRemove(o->CatalogID, stamp, location)) return;
    // The catalog entry is replaced rather than edited: the old one is removed, and a copy with
    // the suspect flag goes in under the same stamp.
    vmStorageLocation suspect = *location;
    suspect.Flags |= vmLocationSuspect;
    vmcuStorageLocationAdd(o->CatalogID, stamp, &suspect);
    if (o->StorageLocation.Type == location->Type && locationMatch(o->StorageLocation, *location))
        o->StorageLocation.Flags |= vmLocationSuspect;
}

// Tells the protection manager that the object's changes are complete. Pending changes first get a
// stamp of their own; without changes the existing stamp is reported.
void vmaoObjectTransactionSafe(_vmObjectHandle handle, uint32_t stamp) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    __cmCatalogID id;
    KRtmTaskIDStruct policy{};
    bool hasPolicy = false;
    uint32_t current = 0;
    {
        std::lock_guard lock(o->Mutex);
        reservedCheck(handle, true);
        currentInstanceValidate(o);
        if (o->CurrentInstance.ModifiedFlags) {
            // Pushes an instance that is still waiting to be stored, so the new stamp does not
            // overwrite the one it is to be found by.
            modificationStart(o);
            o->InstanceSupplied = true;
            // With the mark at 100, a supplied stamp of 100 becomes 101, and that value is what
            // the protection manager gets, not the caller's.
            o->CurrentInstance.InstanceStamp = uniqueStamp(o, stamp);
        }
        id = o->CatalogID;
        policy = o->PolicyID;
        hasPolicy = o->HasPolicy;
        current = o->CurrentInstance.InstanceStamp;
    }
    // Called with copies taken under the mutex, so ID, policy and stamp belong together although
    // the mutex is no longer held. An object without a policy passes null.
    pmmomObjectXActionSafe(id.CatalogNumber, id.RecordNumber, hasPolicy ? &policy : nullptr, current);
}

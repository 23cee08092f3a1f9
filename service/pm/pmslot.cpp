// The protection manager's check of one disk-cache slot for the disk
// cache's verification: does the slot hold the object's newest disk-cache
// copy? Slots that no instance should keep are given back.
#include "base/krle.h"
#include "base/pi/pie.h"
#include "service/pm/mom/pmmom_internal.h"
#include "service/pm/pm.h"
#include "service/vm/vmao.h"

namespace {

// The version manager's "volume not in the map" and "object removed".
constexpr uint32_t kUnknownVolume = 0x90322A03;
// Handled apart from the unknown volume: that one leads to the in-use check, this one to removing
// the slot from the object itself.
constexpr uint32_t kObjectRemoved = 0x90322A0C;

// A location item as the catalog keeps it (vmStorageLocation, 16 bytes
// little-endian).
bool locationOf(const cmObjectDataItem& item, vmStorageLocation* out) {
    // On FALSE nothing has been written to out. For a disk-cache location Value1 is the slot
    // number, which slotFind compares.
    if (item.Type != cmObjectDataTypeVmStorageLocation || item.Size < 16 || !item.DataPtr) return false;
    const auto* b = static_cast<const uint8_t*>(item.DataPtr);
    out->Type = kr::le::get16(b);
    out->Flags = kr::le::get16(b + 2);
    out->Value1 = kr::le::get32(b + 4);
    out->Value2 = kr::le::get32(b + 8);
    out->Value3 = kr::le::get32(b + 12);
    return true;
}

// None means no location matched, and also keeps the search in slotFind going. Newest and Older
// differ by whether another disk-cache location was passed first; Invalid and Dropped mark slots
// to be given back.
enum class Slot { None, Newest, Older, Invalid, Dropped };

struct Found {
    Slot Verdict = Slot::None;
    vmStorageLocation Location{};
    cmInstanceStamp Stamp = 0;
    BOOLEAN Deleted = FALSE;
};

// Walks the disk-cache locations from the newest down to the one that
// names the slot (any slot with kAnySlot). A location of the open segment
// (the object's own data, kept outside the instances) belongs to the
// current instance.
constexpr __dcCacheSlot kAnySlot = 0xFFFFFFFF;

// Notes the current instance, whether it is a deletion and whether an instance lies before it. It
// then scans the open segment, the latest instance and each earlier one in turn, and stops at the
// first match. Both handles are closed on success and on error.
Found slotFind(__dcCacheSlot slot, __cmCatalogID id) {
    Found f;
    __cmHandle catalog = cmCatalogHandleOpen();
    __cmObjectHandle object = nullptr;
    TRY {
        object = cmObjectOpen(catalog, id.CatalogNumber, id.RecordNumber, FALSE);
        cmInstanceStamp current = cmStampLatest;
        BOOLEAN container = FALSE, deleted = FALSE;
        cmObjectInstanceSelect(object, &current, FALSE, &container, &deleted);
        f.Deleted = deleted;
        cmInstanceStamp prior = current;
        BOOLEAN c = FALSE, d = FALSE;
        const bool hasPrior = cmObjectInstancePreviousGet(object, &prior, &c, &d) != FALSE;
        bool newest = true;
        cmInstanceStamp at = cmStampLatest;
        cmObjectInstanceSelect(object, &at, TRUE, &c, &d);
        bool more = true, openSegment = true;
        while (more && f.Verdict == Slot::None) {
            cmObjectDataItem item;
            cmInstanceStamp itemStamp = 0;
            // Each newly selected segment or instance is read from its first item.
            cmObjectDataRewind(object);
            while (f.Verdict == Slot::None && cmObjectDataNext(object, &item, &itemStamp)) {
                vmStorageLocation l;
                if (!locationOf(item, &l) || l.Type != vmStorageLocationDiskCache) continue;
                // Passing another slot's location means a newer copy exists. With locations 7 and
                // then 4, slot 7 is Newest and slot 4 is Older; kAnySlot takes the first one and
                // is not Older.
                if (slot != kAnySlot && l.Value1 != slot) {
                    newest = false;
                    continue;
                }
                f.Location = l;
                f.Stamp = openSegment ? current : at;
                // A placeholder is not checked against the disk cache, and a compaction slot
                // passes even when it does not validate for this id.
                const bool invalid = !(l.Flags & vmLocationPlaceholder) && !dcCacheSlotValidate(l.Value1, id) &&
                                     dcCacheSlotTypeGet(l.Value1) != dcCompactionSlot;
                // Invalid goes before Dropped, which needs a current instance that is a deletion
                // with nothing before it.
                if (invalid)
                    f.Verdict = Slot::Invalid;
                else if (deleted && !hasPrior)
                    f.Verdict = Slot::Dropped;
                else
                    f.Verdict = newest ? Slot::Newest : Slot::Older;
            }
            // After the open segment the search starts again at the latest instance proper; from
            // then on it steps back one instance a round until none is left.
            if (openSegment) {
                openSegment = false;
                at = cmStampLatest;
                cmObjectInstanceSelect(object, &at, FALSE, &c, &d);
            } else {
                more = cmObjectInstancePreviousGet(object, &at, &c, &d) != FALSE;
            }
        }
    } CATCH {
        if (object) cmObjectClose(object);
        cmCatalogHandleClose(catalog);
        THROW_LAST;
    } END
    cmObjectClose(object);
    cmCatalogHandleClose(catalog);
    return f;
}

}  // namespace

// When the reservation is not had, step is skipped without an error, so callers cannot count on it
// having run. An error from step still closes the handle before it goes on.
void _pmModifyNow(__cmCatalogID id, const std::function<void(_vmObjectHandle)>& step) {
    _vmObjectHandle h = vmaoObjectOpenByID(id);
    TRY {
        if (vmaoReserve(h, vmReserveTypeModifyNew, FALSE, 0, nullptr, nullptr, nullptr, nullptr)) step(h);
    } CATCH {
        vmaoObjectClose(h);
        THROW_LAST;
    } END
    vmaoObjectClose(h);
}

// Takes the first disk-cache location found, whatever its verdict, so an invalid or dropped slot's
// stamp is returned as well.
uint32_t _pmCacheLocationStampGet(__cmCatalogID id) {
    uint32_t stamp = cmStampLatest;
    TRY {
        const Found f = slotFind(kAnySlot, id);
        if (f.Verdict != Slot::None) stamp = f.Stamp;
    } CATCH {
        __pmmomLog(1, u"_pmCacheLocationStampGet caught error 0x%x for 0x%x/0x%x\n", CATCH_CODE, id.CatalogNumber,
                   id.RecordNumber);
    } END
    return stamp;
}

// Looks the slot up with slotFind, then answers or gives the slot back. `deleted` is set as soon
// as the lookup succeeds; `noCache` and `stamp` only for a Newest or Older slot.
BOOLEAN _pmCacheSlotValidate(__dcCacheSlot slot, __cmCatalogID id, BOOLEAN* noCache, uint32_t* stamp,
                             BOOLEAN* deleted) {
    // An id of 0/0 names no object to look up, so only the in-use check is left.
    if (id.CatalogNumber == 0 && id.RecordNumber == 0) {
        vmcuCacheSlotInUseCheck(slot, id);
        return FALSE;
    }
    Found f;
    bool inUseCheck = false;
    TRY {
        f = slotFind(slot, id);
        if (deleted) *deleted = f.Deleted;
    } CATCH {
        const uint32_t code = CATCH_CODE;
        if (code == cmErrorNoInstance || code == cmErrorNotFound || code == cmErrorNoItem ||
            code == kUnknownVolume) {
            // Only noted here; the check runs after END, outside the error handler.
            inUseCheck = true;
        } else if (code == kObjectRemoved) {
            // The slot is removed only if the properties, read again under the reservation, still
            // come back with cmStampLatest.
            _pmModifyNow(id, [](_vmObjectHandle h) {
                KRsfPropertiesPackage p{};
                if (vmaoObjectPropertiesGet(h, &p, nullptr) == cmStampLatest) vmaoObjectCacheSlotRemove(h);
            });
            return FALSE;
        } else {
            pitBreakpoint(pitBreakpointStackTrace);
            __pmmomLog(0, u"_pmCacheSlotValidate: cache slot %d catalog id %x\n", slot, id.RecordNumber);
            THROW_LAST;
        }
    } END
    if (inUseCheck || f.Verdict == Slot::None) {
        vmcuCacheSlotInUseCheck(slot, id);
        return FALSE;
    }
    if (f.Verdict == Slot::Invalid || f.Verdict == Slot::Dropped) {
        const Slot verdict = f.Verdict;
        // A Dropped slot is removed outright. For an Invalid one the slot's status decides:
        // dcStatusSafe goes to vmaoObjectCacheSlotRemoveIfInvalid, any other status to
        // vmaoObjectSync. The answer is FALSE even if no reservation was had.
        _pmModifyNow(id, [&](_vmObjectHandle h) {
            if (verdict == Slot::Dropped)
                vmaoObjectCacheSlotRemove(h);
            else if (dcCacheSlotStatusGet(slot, FALSE) == dcStatusSafe)
                vmaoObjectCacheSlotRemoveIfInvalid(h);
            else
                vmaoObjectSync(h, FALSE);
        });
        return FALSE;
    }
    // An Older slot gets its flag and stamp too, although the answer is FALSE.
    if (noCache) *noCache = (f.Location.Flags & vmLocationRenamePlaceholder) ? TRUE : FALSE;
    if (stamp) *stamp = f.Stamp;
    return f.Verdict == Slot::Newest ? TRUE : FALSE;
}

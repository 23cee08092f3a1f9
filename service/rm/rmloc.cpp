// Where to read an object instance from: its disk-cache copy or one of its
// tape copies.
#include "base/pi/pie.h"
#include "service/dc/dc.h"
#include "service/rm/rm_internal.h"

namespace {

// The media services' on-line state of tapes is not built yet: no tape is
// on line.
BOOLEAN noTapeOnline(uint16_t) { return FALSE; }

bool isTape(uint16_t type) { return type == vmStorageLocationOnlineTape || type == vmStorageLocationOffSiteTape; }
// An Empty location ranks with the disk cache because it needs no tape either: the transfer takes
// both types and passes the store a null cache path for Empty.
bool isCache(uint16_t type) { return type == vmStorageLocationDiskCache || type == vmStorageLocationEmpty; }
bool suspect(const vmStorageLocation& l) { return (l.Flags & vmLocationSuspect) != 0; }
uint16_t tapeId(const vmStorageLocation& l) { return uint16_t(l.Value3); }

// A slot purged since the location was recorded has no record left to read:
// it does not validate either.
bool slotValid(uint32_t slot, const __cmCatalogID& owner) {
    BOOLEAN valid = FALSE;
    TRY {
        valid = dcCacheSlotValidate(slot, owner);
    } CATCH {
        valid = FALSE;
    } END
    return valid;
}

}  // namespace

// Called without a null check, so whoever replaces it must leave a valid function here.
BOOLEAN (*rmTapeOnlineCheck)(uint16_t tapeId) = noTapeOnline;

BOOLEAN rmroLocationIsOnline(const vmStorageLocation& location) {
    // Anything that is not a tape counts as on line, so the hook only sees tape ids.
    if (!isTape(location.Type)) return TRUE;
    return rmTapeOnlineCheck(tapeId(location));
}

BOOLEAN rmroLocationIsBetter(const vmStorageLocation* current, const vmStorageLocation& candidate) {
    if (!current || current->Type == vmStorageLocationNone) return candidate.Type != vmStorageLocationNone;
    const bool tapeFirst = rmGlobals().bTapeBeforeDisk;
    const bool candOnline = rmroLocationIsOnline(candidate), curOnline = rmroLocationIsOnline(*current);
    const bool curSuspect = suspect(*current), candSuspect = suspect(candidate);
    switch (current->Type) {
        case vmStorageLocationDiskCache:
        case vmStorageLocationEmpty:
            // One cache entry never displaces another; only a preference for tape lets a later
            // location win here.
            return !isCache(candidate.Type) && tapeFirst;
        case vmStorageLocationOnlineTape:
            if (isCache(candidate.Type)) return !tapeFirst;
            // A suspect tape gives way before ids are compared: with both tapes off line, clean
            // online-type tape 5 replaces suspect tape 9.
            if (curSuspect && !candSuspect && (candOnline || (candidate.Type == vmStorageLocationOnlineTape && !curOnline)))
                return TRUE;
            if (candOnline && !curOnline) return TRUE;
            // Between otherwise equal tapes the higher id wins in either scan order: 7 replaces 5,
            // and 5 does not replace 7. Equal ids keep the earlier one.
            return candidate.Type == vmStorageLocationOnlineTape && tapeId(candidate) > tapeId(*current);
        case vmStorageLocationOffSiteTape:
            if (isCache(candidate.Type)) return !tapeFirst;
            // When the off-site copy is not on line, an online-type tape wins even if it is
            // suspect or off line itself.
            if (candidate.Type == vmStorageLocationOnlineTape && ((!candSuspect && candOnline) || !curOnline))
                return TRUE;
            if (!curOnline && candOnline) return TRUE;
            if (curSuspect && !candSuspect && (candOnline || !curOnline)) return TRUE;
            return candidate.Type == vmStorageLocationOffSiteTape && tapeId(candidate) > tapeId(*current);
        default:
            rmAssert();
            return FALSE;
    }
}

vmStorageLocation rmroLocationBestFind(__vmviScanHandle scan, bool tapeOnly,
                                       std::vector<_rmroObjectLocationStruct>* list) {
    vmStorageLocation best{};
    vmviScanObjectData* data = vmviScanObjectDataGet(scan);
    vmStorageLocation l;
    while (vmviScanNextStorageLocation(scan, &l)) {
        // A cache copy needs the object's catalog ID to be validated, so without scan data it is
        // passed over. Empty entries skip this check.
        if (l.Type == vmStorageLocationDiskCache &&
            ((l.Flags & vmLocationPlaceholder) || !data || !slotValid(l.Value1, data->CatalogID)))
            continue;
        if (tapeOnly && !isTape(l.Type)) continue;
        if (list && l.Type != vmStorageLocationNone) list->push_back({l, FALSE});
        if (rmroLocationIsBetter(&best, l)) best = l;
        // With disk preferred nothing can beat a cache entry, so the scan may stop. A caller that
        // wants the list needs the remaining locations too.
        if (!list && isCache(best.Type) && !rmGlobals().bTapeBeforeDisk) break;
    }
    return best;
}

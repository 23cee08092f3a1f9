// Media compaction's repairs: objects whose copies lay in damaged regions
// of the compaction tape after the read, the one-time repair of objects
// whose only tape copies lie before the compaction position, and the
// steps they share with the read (reservations, new compaction slots,
// resends, the list of systems that lost data).
#include <algorithm>
#include <cwctype>
#include <utility>
#include <vector>

#include "base/gs/gswm.h"
#include "base/pi/pie.h"
#include "service/js/jspm.h"
#include "service/pm/mom/pmmom.h"
#include "service/pm/ms/pmms_internal.h"
#include "service/vm/vmvi.h"

namespace {

// Ten minutes, 600,000 ms. It applies to each reservation, not to the object: a live object that
// is damaged, has lost copies and is cached is reserved three times in turn, so it can hold up the
// walk for up to three waits.
constexpr uint32_t kRepairWaitMs = 10 * 60 * 1000;
// The fixup returns at once when the media set's level is above 2, so storing 3 is what makes it a
// one-time repair.
constexpr uint8_t kFixupDone = 3;

// The tape id is the low 16 bits of Value3: 0x00050012 gives tape 0x12. The block number is in
// Value2.
uint16_t tapeOf(const vmStorageLocation& l) { return uint16_t(l.Value3 & 0xFFFF); }

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has.
bool sameNoCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               return std::towupper(wint_t(x)) == std::towupper(wint_t(y));
           });
}

// One object of a catalog-wide scan: its newest instance first.
struct ObjectInstances {
    __cmCatalogID Id{};
    struct Instance {
        uint32_t Stamp;
        bool Deleted;
        std::vector<vmStorageLocation> Locations;
    };
    // Empty when the scan yields nothing for the id, so callers test it before they take front().
    std::vector<Instance> Instances;
    // The newest instance's data is in the disk cache (a location the
    // object keeps itself is not among the catalog's).
    bool Cached = false;
};

// Starts at the latest instance and steps back with vmviInstancePrior, so index 0 is the newest.
// Deleted instances are included, because a deletion can itself be the instance that needs a new
// tape copy.
ObjectInstances instancesOf(__cmCatalogID id) {
    ObjectInstances o;
    o.Id = id;
    __vmviScanHandle scan = vmviScanOpenByID(id, cmStampLatest, vmviIncludeDeleted | vmviAsIs);
    TRY {
        for (const vmviScanObjectData* d = vmviScanObjectDataGet(scan); d; d = vmviScanObjectDataGet(scan)) {
            // The scan lists locations for the instance it stands on, so they are all copied
            // before the step to the prior one.
            ObjectInstances::Instance i{d->Instance, d->IsDeleted != 0, {}};
            vmStorageLocation l{};
            while (vmviScanNextStorageLocation(scan, &l)) i.Locations.push_back(l);
            o.Instances.push_back(std::move(i));
            if (!vmviInstancePrior(scan, nullptr)) break;
        }
    } CATCH {
        vmviScanClose(scan);
        THROW_LAST;
    } END
    vmviScanClose(scan);
    // This lookup is separate from the scan and only asks whether a cache location exists; the
    // returned location is freed straight away.
    cmInstanceStamp latest = cmStampLatest;
    if (vmStorageLocation* l = vmcuDiskCacheLocationGet(id, 1, &latest)) {
        o.Cached = true;
        vmcuDiskCacheLocationFree(l);
    }
    return o;
}

// Every object of the catalog, `each` on it, until shut-down.
template <class F>
void catalogWalk(F each) {
    // The walk owns root and scan and frees both when `each` throws, which also ends the walk for
    // the remaining objects. Shut-down ends it by a normal return, so a caller that must know
    // whether the walk was complete has to test ShutDown itself.
    KRsfStorePath root = sfspStorePathCreate(NTSystemRooted, u"", nullptr, nullptr);
    __vmviScanHandle scan = nullptr;
    TRY {
        scan = vmviScanOpen(root, vmviIncludeDeleted | vmviAsIs | sfGetAllObjects, nullptr, cmStampLatest);
        while (!__pmmsGlobal.MC.ShutDown) {
            const vmviScanObjectData* d = vmviScanNextObject(scan);
            if (!d) break;
            if (d->IsContainer) continue;
            each(d->CatalogID);
        }
    } CATCH {
        if (scan) vmviScanClose(scan);
        sfspStorePathFree(root);
        THROW_LAST;
    } END
    vmviScanClose(scan);
    sfspStorePathFree(root);
}

bool onlineTape(const vmStorageLocation& l) { return l.Type == vmStorageLocationOnlineTape; }

// Without a list the name goes to the shared SystemArray.
void systemOfIdAdd(__cmCatalogID id, std::vector<std::u16string>* list = nullptr) {
    _vmObjectHandle h = vmaoObjectOpenByID(id);
    TRY { __pmmsSystemAdd(h, list); }
    CATCH {
        vmaoObjectCloseQuiet(h);
        THROW_LAST;
    } END
    vmaoObjectClose(h);
}

// Step 4 of the repair for an object that is not deleted.
void repairLive(const ObjectInstances& o, bool damaged, bool cached,
                const std::vector<std::pair<uint32_t, vmStorageLocation>>& lost) {
    const __cmCatalogID id = o.Id;
    // The resend opens, reserves and closes its own handle, so it is finished before this function
    // opens the object for the other two steps.
    if (damaged) {
        __pmmsLog(2, u"marking object 0x%x/0x%x for resend \n", id.CatalogNumber, id.RecordNumber);
        __pmmsMediaCompactFileResend(id);
    }
    // Lost copies in older instances alone (damaged is false) still go on, to be marked suspect
    // without a resend.
    if (lost.empty() && !(damaged && cached)) return;
    _vmObjectHandle h = vmaoObjectOpenByID(id);
    TRY {
        if (!lost.empty()) {
            __pmmsLog(2, u"marking object 0x%x/0x%x storage location as bad \n", id.CatalogNumber, id.RecordNumber);
            if (__pmmsReserveModifyNew(h, id, kRepairWaitMs)) {
                // Each location is paired with the stamp of its instance, as one object can have
                // lost copies in several instances.
                for (const auto& [stamp, l] : lost) {
                    vmaoStorageLocationSuspect(h, stamp, &l);
                    __pmmsLog(2, u"Instance is %x, Tape %lu Block %lu\n", stamp, uint32_t(tapeOf(l)), l.Value2);
                }
                // Released here because the cache step below takes a reservation of its own. The
                // two steps are independent: a refusal of one is logged and the other is still
                // tried.
                vmaoRelease(h);
            } else {
                __pmmsLog(1, u"Error Process: 0x%x/0x%x reservation was not granted for suspect updates!\n",
                          id.CatalogNumber, id.RecordNumber);
            }
        }
        if (damaged && cached) {
            __pmmsLog(2, u"marking object 0x%x/0x%x disk as no longer valid \n", id.CatalogNumber, id.RecordNumber);
            if (__pmmsReserveModifyNew(h, id, kRepairWaitMs)) {
                vmaoObjectCacheStatusSet(h, dcStatusNotSafe);
                vmaoRelease(h);
            } else {
                __pmmsLog(1, u"Error Process: 0x%x/0x%x reservation was not granted for setting cache status!\n",
                          id.CatalogNumber, id.RecordNumber);
            }
        }
    } CATCH {
        vmaoObjectCloseQuiet(h);
        THROW_LAST;
    } END
    vmaoObjectClose(h);
}

// Steps 2 to 4 for one object.
void repairObject(__cmCatalogID id) {
    // Collects every online tape copy that lies in a damaged range, then chooses between
    // recommitting a deletion and repairing a file.
    const ObjectInstances o = instancesOf(id);
    if (o.Instances.empty()) return;
    const auto& newest = o.Instances.front();
    const bool cached = o.Cached;
    bool newestLost = false, olderLost = false;
    std::vector<std::pair<uint32_t, vmStorageLocation>> lost;
    for (size_t k = 0; k < o.Instances.size(); ++k) {
        for (const vmStorageLocation& l : o.Instances[k].Locations) {
            if (onlineTape(l) && __pmmsMediaCompactLocationInError(tapeOf(l), l.Value2)) {
                lost.emplace_back(o.Instances[k].Stamp, l);
                (k == 0 ? newestLost : olderLost) = true;
            }
        }
    }
    const bool newestOnTape = std::any_of(newest.Locations.begin(), newest.Locations.end(), onlineTape);
    // A deletion without an online tape copy counts as damaged when an older instance lost one.
    // Example: instance 0 deleted with no locations, instance 1 in a damaged range: newestLost is
    // false, olderLost true, damaged true. If instance 0 is a live file with a good copy, damaged
    // stays false and only the old location is marked.
    const bool damaged = newestLost || (newest.Deleted && !newestOnTape && olderLost);
    if (newestLost) systemOfIdAdd(id);
    // There is no file to send again for a deletion, so its catalog entry is written to tape anew.
    if (damaged && newest.Deleted) {
        __pmmsLog(2, u"Error Process: 0x%x/0x%x is deleted, recommit catalog!\n", id.CatalogNumber, id.RecordNumber);
        __pmmsDeletedRecommit(id, newest.Stamp, kRepairWaitMs, u"Error Process");
        return;
    }
    // A deleted object can get here too, when damaged is false; then only its lost locations are
    // marked.
    repairLive(o, damaged, cached, lost);
}

// Whether an object's current instance has a copy the compaction keeps:
// in the cache, or on line on a tape after the first active one, or on it
// beyond the compaction's position.
bool fixupNeeded(const ObjectInstances& o, uint16_t first, uint32_t position) {
    const __cmCatalogID id = o.Id;
    // Record numbers 0 and 1 and catalog number 0 are left out of the fixup.
    if (o.Instances.empty() || o.Cached || id.CatalogNumber == 0 || id.RecordNumber <= 1) return false;
    for (const vmStorageLocation& l : o.Instances.front().Locations) {
        if (l.Type == vmStorageLocationDiskCache) return false;
        // With first 5 and position 1000, a copy on tape 6 or on tape 5 at block 1200 is kept,
        // while tape 4, or tape 5 at block 1000 or below, is not. Only online copies count, so an
        // object with nothing but offsite copies needs the fixup.
        if (onlineTape(l) && (tapeOf(l) > first || (tapeOf(l) == first && l.Value2 > position))) return false;
    }
    return true;
}

// With no active tape, first stays msTapeIdNone and position is 0.
void fixupPlace(uint16_t* first, uint32_t* position) {
    *first = msTapeIdNone;
    mssMediaSetActiveTapeGet(mssMediaSetScan(nullptr), first, nullptr);
    *position = *first != msTapeIdNone ? mssTapeLocationGet(*first) : 0;
}

}  // namespace

BOOLEAN __pmmsObjectListed(__cmCatalogID id) { return pmmomObjectListed(id.CatalogNumber, id.RecordNumber); }

BOOLEAN __pmmsReserveModifyNew(_vmObjectHandle h, __cmCatalogID id, uint32_t waitMs) {
    // A listed object is refused at once, without waiting. FALSE therefore means either listed or
    // not granted in time.
    if (__pmmsObjectListed(id)) return FALSE;
    return vmaoReserve(h, vmReserveTypeModifyNew, FALSE, waitMs, nullptr, nullptr, nullptr, nullptr);
}

// The caller must hold the reservation. If attaching the slot or setting the status throws, the
// new slot is removed before the error goes on.
vmStorageLocation __pmmsCompactLocationAdd(_vmObjectHandle h, __cmCatalogID id) {
    vmStorageLocation l = vmviDiskCacheLocationMake(dcCompactionSlot, id, FALSE);
    TRY {
        vmaoObjectStorageLocationAdd(h, &l, FALSE);
        vmaoObjectCacheStatusSet(h, dcStatusNotSafe);
    } CATCH {
        vmviDiskCacheLocationRemove(&l);
        THROW_LAST;
    } END
    return l;
}

void __pmmsSystemAdd(_vmObjectHandle h, std::vector<std::u16string>* list) {
    KRsfStorePath path = vmaoObjectPathGet(h);
    char16_t system[256] = {};
    TRY { sfspSystemNameGet(path, system, 256); }
    CATCH {
        sfspStorePathFree(path);
        THROW_LAST;
    } END
    sfspStorePathFree(path);
    if (!system[0]) return;
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    // Declared outside the branch so that the lock on the shared list lasts through both the
    // search and the insert. A caller's own list is not locked.
    std::unique_lock<std::mutex> lock;
    if (!list) {
        lock = std::unique_lock(mc.SystemMutex);
        list = &mc.SystemArray;
    }
    for (const std::u16string& s : *list)
        if (sameNoCase(s, system)) return;
    list->emplace_back(system);
}

// The reservation comes first, then the new compaction slot, then the queue entry carrying the
// deletion's stamp. When refused, nothing is changed or queued, and the log tells whether the
// object was listed.
void __pmmsDeletedRecommit(__cmCatalogID id, uint32_t stamp, uint32_t waitMs, const char16_t* prefix) {
    _vmObjectHandle h = vmaoObjectOpenByID(id);
    TRY {
        if (__pmmsReserveModifyNew(h, id, waitMs)) {
            __pmmsLog(2, u"%s: Reprotecting the deleted object\n", prefix);
            __pmmsCompactLocationAdd(h, id);
            __pmmsMediaCompactObjectQueue(id, mssMigrationOperationMigrateRecommitActive, stamp);
        } else {
            __pmmsLog(1, u"%s: 0x%x/0x%x reservation was not granted! In MOL = %u\n", prefix, id.CatalogNumber,
                      id.RecordNumber, uint32_t(__pmmsObjectListed(id)));
        }
    } CATCH {
        vmaoObjectCloseQuiet(h);
        THROW_LAST;
    } END
    vmaoObjectClose(h);
}

// Returns nothing: a refused reservation is only logged, and the caller goes on as if the resend
// had been marked.
void __pmmsMediaCompactFileResend(__cmCatalogID id) {
    _vmObjectHandle h = vmaoObjectOpenByID(id);
    TRY {
        if (__pmmsReserveModifyNew(h, id, kRepairWaitMs)) {
            vmaoObjectSync(h, TRUE);
            vmaoRelease(h);
        } else {
            __pmmsLog(1, u"__pmmsMediaCompactFileResend: 0x%x/0x%x reservation was not granted!\n", id.CatalogNumber,
                      id.RecordNumber);
        }
    } CATCH {
        vmaoObjectCloseQuiet(h);
        THROW_LAST;
    } END
    vmaoObjectClose(h);
}

// Steps 2 to 5 of the error processing, once ErrorArray holds the ranges.
void __pmmsMediaCompactRepair() {
    // Without damaged ranges the walk over the whole catalog is spared.
    if (__pmmsGlobal.MC.ErrorArray.empty()) return;
    TRY { catalogWalk(repairObject); }
    CATCH {
        __pmmsLog(1, u"Error process func caught error %x\n", CATCH_CODE);
        THROW_LAST;
    } END
}

// The tape and position are taken once, before the walk, and hold for every object. The level is
// written only after a complete walk and the restart of the protects; after a shut-down or an
// error it stays as it was, and the next call starts from the beginning. Errors are logged and not
// passed on.
void __pmmsMediaCompactFixup(void*) {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    TRY {
        const msMediaSetHandle set = mssMediaSetScan(nullptr);
        if (!set || set->FixupLevel > 2) return;
        uint16_t first = 0;
        uint32_t position = 0;
        fixupPlace(&first, &position);
        std::vector<std::u16string> systems;
        catalogWalk([&](__cmCatalogID id) {
            const ObjectInstances o = instancesOf(id);
            if (!fixupNeeded(o, first, position)) return;
            if (o.Instances.front().Deleted) {
                __pmmsLog(2, u"Fixup: 0x%x/0x%x is deleted, recommit catalog!\n", id.CatalogNumber, id.RecordNumber);
                __pmmsDeletedRecommit(id, o.Instances.front().Stamp, kRepairWaitMs, u"Fixup");
                return;
            }
            // These systems go to a list local to this run, not to SystemArray, and each has its
            // protects restarted once after the walk.
            systemOfIdAdd(id, &systems);
            __pmmsLog(2, u"Fixup marking object 0x%x/0x%x for resend \n", id.CatalogNumber, id.RecordNumber);
            __pmmsMediaCompactFileResend(id);
        });
        if (mc.ShutDown) return;
        for (const std::u16string& s : systems) jspmRestartAllProtects(s.c_str());
        mssMediaSetScan(nullptr)->FixupLevel = kFixupDone;
        mssMediaSetWrite();
    } CATCH {
        __pmmsLog(1, u"Error process func caught error %x\n", CATCH_CODE);
    } END
}

// The fixup for a single object, handling deletions only: a live object is left alone even if its
// copies lie before the position. It neither tests nor changes FixupLevel.
void pmmsMediaCompactObjectFixup(__cmCatalogID id) {
    TRY {
        uint16_t first = 0;
        uint32_t position = 0;
        fixupPlace(&first, &position);
        const ObjectInstances o = instancesOf(id);
        if (!o.Instances.empty() && o.Instances.front().Deleted && fixupNeeded(o, first, position)) {
            __pmmsLog(2, u"Fixup: 0x%x/0x%x is deleted, recommit catalog!\n", id.CatalogNumber, id.RecordNumber);
            __pmmsDeletedRecommit(id, o.Instances.front().Stamp, kRepairWaitMs, u"Fixup");
        }
    } CATCH {
        __pmmsLog(1, u"object fixup caught error %x\n", CATCH_CODE);
    } END
}

// Media compaction of objects: media services' read thread hands every
// object of the compaction tape to the stream's process callback, which
// decides whether the instance found there is still wanted and has it
// written to tape again: from the disk cache when its data is there,
// otherwise restored from the tape being read into a new compaction slot.
#include <algorithm>
#include <cstring>
#include <cwctype>
#include <string>
#include <utility>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/krle.h"
#include "service/ec/sm/ecsm.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ms/ms.h"
#include "service/pm/ms/pmms_internal.h"
#include "service/store/sc/ssscft.h"
#include "service/vm/vmvi.h"

namespace {

constexpr uint32_t kNameBytes = 8192;
constexpr uint32_t kStorePutMore = 1, kStorePutDone = 2;
// Renames followed at most (a chain longer than this is not ours).
constexpr int kRenameDepth = 64;

__pmmsMediaCompactProcessInfo& progressInfo() { return __pmmsGlobal.MC.ProcessInfo; }

// Errors that skip the object: the catalog's and the version manager's
// "no such object, instance or volume".
bool skips(uint32_t code) {
    return code == 0x90302801 || code == 0x90302804 || code == 0x90302808 || code == vmErrorNothingToShow ||
           code == 0x90322A03;
}

bool sameNameNoCase(const char16_t* a, const char16_t* b) {
    for (;; ++a, ++b) {
        if (std::towupper(wint_t(*a)) != std::towupper(wint_t(*b))) return false;
        if (!*a) return true;
    }
}

struct Path {
    KRsfStorePath p = nullptr;
    ~Path() {
        if (p) sfspStorePathFree(p);
    }
};

struct Scan {
    __vmviScanHandle h = nullptr;
    ~Scan() {
        if (h) vmviScanClose(h);
    }
};

// One instance as the walk sees it.
struct Instance {
    uint32_t Stamp = 0;
    bool Deleted = false;
    std::vector<vmStorageLocation> Locations;
    std::vector<uint8_t> Rename;
};

Instance instanceOf(__vmviScanHandle scan, const vmviScanObjectData* d) {
    Instance i;
    i.Stamp = d->Instance;
    i.Deleted = d->IsDeleted != 0;
    if (d->RenamedDest && d->RenamedDestLength)
        i.Rename.assign(static_cast<const uint8_t*>(d->RenamedDest),
                        static_cast<const uint8_t*>(d->RenamedDest) + d->RenamedDestLength);
    vmStorageLocation l{};
    while (vmviScanNextStorageLocation(scan, &l)) i.Locations.push_back(l);
    return i;
}

bool hasTapeCopy(const Instance& i) {
    for (const vmStorageLocation& l : i.Locations)
        if (l.Type == vmStorageLocationOnlineTape || l.Type == vmStorageLocationOffSiteTape) return true;
    return false;
}

bool onlineAt(const Instance& i, const msFileStampStruct& stamp) {
    for (const vmStorageLocation& l : i.Locations)
        if (l.Type == vmStorageLocationOnlineTape && std::memcmp(&l.Value1, &stamp, sizeof stamp) == 0) return true;
    return false;
}

// The object's instances from the current one back to the one with
// `stamp` (all of them when none has it); the first is the current one
// (stamp 0xFFFFFFFF when only memory has it).
std::vector<Instance> instancesTo(__cmCatalogID id, uint32_t stamp) {
    std::vector<Instance> out;
    Scan scan{vmviScanOpenByID(id, cmStampLatest, vmviIncludeDeleted | vmviAsIs | vmviRenameData)};
    const vmviScanObjectData* d = vmviScanObjectDataGet(scan.h);
    while (d) {
        out.push_back(instanceOf(scan.h, d));
        if (out.back().Stamp == stamp) break;
        if (!vmviInstancePrior(scan.h, nullptr)) break;
        d = vmviScanObjectDataGet(scan.h);
    }
    return out;
}

// The object's data copied from the tape into a new compaction slot: the
// slot and the store's entry writing its file.
void restoreStart(__cmCatalogID id) {
    __pmmsMediaCompactProcessInfo& p = progressInfo();
    p.RecommitTheFile = TRUE;
    p.RestoringData = TRUE;
    p.NewLocation = vmviDiskCacheLocationMake(dcCompactionSlot, id, FALSE);
    p.FOTPath = vmviDiskCacheLocationPathGet(&p.NewLocation, nullptr);
    p.FOTObjectHandle = sfStoreTableGet(sfHXFileStore)->ObjectCreateForPackaging(sfTTypeFile, p.FOTPath);
}

// The cache file still has the size recorded for it; otherwise its
// system sends it again.
BOOLEAN objectCheck(_vmObjectHandle h) {
    if (vmaoObjectCacheChangeCheck(h)) return TRUE;
    Path path{vmaoObjectPathGet(h)};
    __pmmsSystemAdd(h);
    __pmmsLog(2, u"VM says %s is bad.  Adding the sytem to the list.\n", path.p->Name);
    return FALSE;
}

// The object's cache slot moved to its latest instance, so that what is
// cached goes to tape with it. Only when the object is free now: the tape
// read does not wait for a skipped object, and a failure leaves it as it was.
void cacheSlotToLatest(_vmObjectHandle h) {
    TRY {
        if (vmaoReserve(h, vmReserveTypeModifyNew, FALSE, 0, nullptr, nullptr, nullptr, nullptr))
            vmaoObjectCacheSlotToLatest(h);
    } CATCH {
        __pmmsLog(1, u"Compact: Moving the cache slot to the latest instance caught error %x\n", CATCH_CODE);
    } END
    vmaoObjectCloseQuiet(h);
}

// Opens and reserves the object as the read may: a listed object is
// skipped (its cache slot moved to its latest instance), one in use stops
// the read. TRUE with `*out` the reserved object.
uint32_t reserveForRead(__cmCatalogID id, _vmObjectHandle* out, const char16_t* inUse) {
    _vmObjectHandle h = vmaoObjectOpenByID(id);
    if (__pmmsObjectListed(id)) {
        __pmmsLog(2, u"Compact: In a MOL so skipping\n");
        cacheSlotToLatest(h);
        return msObjActionSkip;
    }
    BOOLEAN granted = FALSE;
    TRY { granted = vmaoReserve(h, vmReserveTypeModifyNew, FALSE, __pmmsGlobal.MC.StreamReserveWaitMs, nullptr, nullptr, nullptr, nullptr); }
    CATCH {
        vmaoObjectCloseQuiet(h);
        THROW_LAST;
    } END
    if (!granted) {
        __pmmsLog(1, inUse);
        vmaoObjectClose(h);
        return msObjActionStop;
    }
    *out = h;
    return msObjActionMoreData;
}

// Re-protect: from the cache when the data is there, else restored from
// this tape. MoreData when the file is to be written again.
uint32_t reprotect(_vmObjectHandle h, __cmCatalogID id) {
    __pmmsMediaCompactProcessInfo& p = progressInfo();
    if (__pmmsObjectListed(id)) return msObjActionSkip;
    bool inCache = true;
    __dcCacheSlot slot = 0;
    TRY { slot = vmaoObjectCacheSlotPathGet(h, nullptr); }
    CATCH {
        if (CATCH_CODE != vmErrorNoCacheLocation) THROW_LAST;
        inCache = false;
    } END
    if (inCache) {
        if (!objectCheck(h)) {
            __pmmsLog(2, u"Reprotect object is not valid in VM, skipping it.\n");
            return msObjActionSkip;
        }
        dcCacheSlotTypeSet(slot, dcProtectionBeingCompactedSlot);
        vmaoObjectCacheStatusSet(h, dcStatusNotSafe);
        p.RecommitTheFile = TRUE;
        __pmmsLog(2, u"Reprotect object in cache queing it to tape.\n");
        return msObjActionMoreData;
    }
    __pmmsLog(2, u"reprotect object not in cache so restoring it.\n");
    restoreStart(id);
    return msObjActionMoreData;
}

// The rename information: destination catalog id, its instance and path.
struct RenameInfo {
    __cmCatalogID Id{};
    uint32_t Stamp = 0;
};
bool renameParse(const std::vector<uint8_t>& b, RenameInfo* out) {
    if (b.size() < 12) return false;
    out->Id = {kr::le::get32(b.data()), kr::le::get32(b.data() + 4)};
    out->Stamp = kr::le::get32(b.data() + 8);
    return true;
}

// Follows renames of renamed-to objects to the last destination.
RenameInfo __pmmsRenameChainFind(RenameInfo at, int depth) {
    Path path{vmviObjectPathGet(at.Id)};
    __pmmsLog(2, u"Finding rename chain for object %s\n", path.p->Name);
    if (depth >= kRenameDepth) return at;
    const std::vector<Instance> current = instancesTo(at.Id, cmStampLatest);
    RenameInfo next;
    if (!current.empty() && renameParse(current.front().Rename, &next) &&
        (next.Id.CatalogNumber != at.Id.CatalogNumber || next.Id.RecordNumber != at.Id.RecordNumber))
        return __pmmsRenameChainFind(next, depth + 1);
    return at;
}

uint32_t renameHandle(const std::vector<uint8_t>& data, const msFileStampStruct& stamp) {
    __pmmsMediaCompactProcessInfo& p = progressInfo();
    RenameInfo first;
    if (!renameParse(data, &first)) return msObjActionSkip;
    {
        Path path{vmviObjectPathGet(first.Id)};
        __pmmsLog(2, u"Processing rename for object %s\n", path.p->Name);
    }
    const RenameInfo chain = __pmmsRenameChainFind(first, 0);
    const std::vector<Instance> dest = instancesTo(chain.Id, cmStampLatest);
    if (dest.empty()) return msObjActionSkip;
    const uint32_t current = dest.front().Stamp;
    if (current != chain.Stamp) {
        if (!onlineAt(dest.front(), stamp)) {
            __pmmsLog(2, u"Rename skipping because instance different tape = %x obj = %x\n", chain.Stamp, current);
            return msObjActionSkip;
        }
        __pmmsLog(2, u"Rename found the tape location even though the instances differ 0x%x/0x%x.\n", chain.Stamp,
                  current);
    }
    _vmObjectHandle h = nullptr;
    const uint32_t r =
        reserveForRead(chain.Id, &h, u"Rename: In use so we are stopping processing and will come back\n");
    if (r != msObjActionMoreData) return r;
    uint32_t result = msObjActionSkip;
    TRY {
        BOOLEAN placeholder = FALSE;
        __dcCacheSlot slot = 0;
        bool inCache = true;
        TRY { slot = vmaoObjectCacheSlotPathGet(h, &placeholder); }
        CATCH {
            if (CATCH_CODE != vmErrorNoCacheLocation) THROW_LAST;
            inCache = false;
        } END
        if (inCache && !placeholder) {
            dcCacheSlotTypeSet(slot, dcProtectionBeingCompactedSlot);
            vmaoObjectCacheStatusSet(h, dcStatusNotSafe);
            if (objectCheck(h)) {
                __pmmsMediaCompactObjectQueue(chain.Id, mssMigrationOperationMigrateRecommitActive, current);
                __pmmsLog(2, u"Rename dest object in cache queing it to tape.\n");
            } else {
                __pmmsLog(2, u"Rename dest object is bad. Continuing\n");
            }
        } else {
            __pmmsLog(2, inCache ? u"Rename - Place holder slot, threat as if not in cache\n"
                                 : u"Rename dest object not in cache so restoring it.\n");
            p.ObjectHeader.CatalogID = chain.Id;
            p.ObjectHeader.InstanceTime = current;
            restoreStart(chain.Id);
            p.VMObjectHandle = std::exchange(h, nullptr);
            result = msObjActionMoreData;
        }
    } CATCH {
        vmaoObjectCloseQuiet(h);
        THROW_LAST;
    } END
    vmaoObjectCloseQuiet(h);
    return result;
}

// The deletion that is the object's current instance written to tape.
uint32_t deletedReprotect(__cmCatalogID id, uint32_t stamp, const char16_t* message) {
    _vmObjectHandle h = nullptr;
    const uint32_t r =
        reserveForRead(id, &h, u"Compact: In use so we are stopping processing and will come back\n");
    if (r != msObjActionMoreData) return r;
    __pmmsLog(2, message);
    TRY {
        __pmmsCompactLocationAdd(h, id);
        __pmmsMediaCompactObjectQueue(id, mssMigrationOperationMigrateRecommitActive, stamp);
    } CATCH {
        vmaoObjectCloseQuiet(h);
        THROW_LAST;
    } END
    vmaoObjectClose(h);
    return msObjActionSkip;
}

// Step 5 of the read: the decision on the object whose header was read.
uint32_t decide(msObjectData* data) {
    __pmmsMediaCompactProcessInfo& p = progressInfo();
    _pmdrObjectHeader& header = p.ObjectHeader;
    if (header.NameCut) return msObjActionSkip;
    __cmCatalogID id = header.CatalogID;
    if (!data->Recovered) {
        Path path{vmviObjectPathGet(id)};
        if (!sameNameNoCase(path.p->Name, header.Name)) {
            __pmmsLog(2, u"Compact: Skipping because name did not match name from id - %s \n", header.Name);
            return msObjActionSkip;
        }
    } else {
        Path path{sfspStorePathCreate(NTSystemRooted, header.Name, nullptr, nullptr)};
        id = vmviPathToCatalogID(path.p);
        header.CatalogID = id;
    }
    __pmmsLog(2, u"Compact: Processing file %s\n", header.Name);
    // The walk from the current instance back to the tape's. An object whose
    // current instance is held only in memory (stamp -1) has no current
    // instance yet: its walk starts at the newest recorded one, and the tape's
    // instance is never the latest.
    const std::vector<Instance> walk = instancesTo(id, header.InstanceTime);
    const bool noCurrent = !walk.empty() && walk.front().Stamp == cmStampLatest;
    const size_t newest = noCurrent ? 1 : 0;
    if (walk.size() <= newest || walk.back().Stamp != header.InstanceTime) {
        __pmmsLog(2, u"Compact: The instance was not in the catalog - %x\n", header.InstanceTime);
        return msObjActionSkip;
    }
    const size_t at = walk.size() - 1;
    const Instance& found = walk.back();
    const Instance& current = walk.front();
    const bool deletionNotOnTape = walk[newest].Deleted && !hasTapeCopy(walk[newest]);
    const bool tapeFound = onlineAt(found, data->FileStamp);
    if (tapeFound) {
        __pmmsLog(2, u"Compact: Tape location found\n");
        if (!found.Rename.empty() && renameHandle(found.Rename, data->FileStamp) == msObjActionStop) return msObjActionStop;
        // A restore the rename started reads this object's data.
        if (p.RestoringData) return msObjActionMoreData;
    }
    if (!tapeFound) {
        __pmmsLog(2, u"Compact: The tape was not found in the catalog\n");
        return msObjActionSkip;
    }
    if (!noCurrent && at == 0) {
        __pmmsLog(2, u"Compact: This is the latest instance!\n");
        _vmObjectHandle h = nullptr;
        const uint32_t r =
            reserveForRead(id, &h, u"Compact: In use so we are stopping processing and will come back\n");
        if (r != msObjActionMoreData) return r;
        uint32_t result = msObjActionSkip;
        TRY {
            if (!found.Deleted) {
                __pmmsLog(2, u"Compact: Reprotecting the object\n");
                result = reprotect(h, id);
            } else {
                __pmmsLog(2, u"Compact: Reprotecting the deleted object\n");
                __pmmsCompactLocationAdd(h, id);
                __pmmsMediaCompactObjectQueue(id, mssMigrationOperationMigrateRecommitActive, found.Stamp);
            }
        } CATCH {
            vmaoObjectCloseQuiet(h);
            THROW_LAST;
        } END
        if (p.RestoringData)
            p.VMObjectHandle = h;
        else
            vmaoObjectClose(h);
        return result;
    }
    if (!noCurrent && deletionNotOnTape && at == 1)
        return deletedReprotect(id, current.Stamp,
                                u"Compact: Reprotecting the deleted object ( No storage locations )\n");
    __pmmsLog(2, u"Compact: This is not the latest instance of the object Tape - %x Latest %x\n", found.Stamp,
              current.Stamp);
    // The tape's instance is the one the latest (in memory) grows from: the
    // cached data goes with the latest, which tape protection will write.
    if (noCurrent && (at == newest || (deletionNotOnTape && at == newest + 1)))
        cacheSlotToLatest(vmaoObjectOpenByID(id));
    return msObjActionSkip;
}

// The window's bytes into the new cache file; Complete once the object's
// data is whole.
uint32_t restorePut(msObjectData* data, msTapeActionRunningStatus* progress) {
    __pmmsMediaCompactProcessInfo& p = progressInfo();
    if (progress) progress->Action = msObjActionRestore;
    const sfStoreTableStruct* store = sfStoreTableGet(sfHXFileStore);
    uint32_t put = kStorePutMore;
    if (data->BytesAvail) {
        store->ObjectDataPutForPackaging(p.FOTObjectHandle, data->Buffer, data->BytesAvail, &put);
        p.KBytes += (data->BytesAvail + 1023) / 1024;
        data->Buffer += data->BytesAvail;
        data->BytesUsed += data->BytesAvail;
        data->BytesAvail = 0;
    }
    if (put == kStorePutMore) return msObjActionMoreData;
    if (put != kStorePutDone) THROW(put);
    store->ObjectCloseForPackaging(std::exchange(p.FOTObjectHandle, nullptr));
    const __cmCatalogID id = p.ObjectHeader.CatalogID;
    _vmObjectHandle h = p.VMObjectHandle;
    vmaoObjectStorageLocationAdd(h, &p.NewLocation, FALSE);
    p.NewLocation = {};  // the object's now
    vmaoObjectCacheStatusSet(h, dcStatusNotSafe);
    const BOOLEAN good = objectCheck(h);
    vmaoObjectClose(std::exchange(p.VMObjectHandle, nullptr));
    if (good) {
        __pmmsLog(2, u"Compact: Queueing the file for protection to tape\n");
        __pmmsMediaCompactObjectQueue(id, mssMigrationOperationMigrateRecommitActive, p.ObjectHeader.InstanceTime);
    } else {
        __pmmsLog(1, u"Compact: Object will not be queued to tape\n");
    }
    return msObjActionComplete;
}

void progressShow(msObjectData* data, msTapeActionRunningStatus* progress) {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    const uint64_t kb = uint64_t(data->BlockSize / 1024) * data->FileStamp.BlockNumber;
    const uint32_t percent = uint32_t(std::min<uint64_t>(100, kb * 100 / std::max<uint32_t>(mc.TotalKBOnTape, 1)));
    if (percent > mc.PercentComplete) {
        mc.PercentComplete = percent;
        gseaAttachNumber(KRgseaPercentComplete, percent);
        ecsmStatusSet(&mc.CompactionJob, pmmsStatusCompactProgress, FALSE);
    }
    if (progress) {
        progress->Type = 1;  // stream
        progress->KBProcessedForTape = uint32_t(kb);
        progress->TotalKBToBeProcessedForTape = mc.TotalKBOnTape;
    }
}

}  // namespace

void __pmmsMediaCompactProcessReset() {
    __pmmsMediaCompactProcessInfo& p = progressInfo();
    if (p.FOTObjectHandle) {
        TRY { sfStoreTableGet(sfHXFileStore)->ObjectCloseForPackaging(p.FOTObjectHandle); }
        CATCH {} END
    }
    if (p.FOTPath) sfspStorePathFree(p.FOTPath);
    // A slot made for a restore that did not finish is nobody's.
    if (p.NewLocation.Type != vmStorageLocationNone) {
        TRY { vmviDiskCacheLocationRemove(&p.NewLocation); }
        CATCH {} END
    }
    vmaoObjectCloseQuiet(p.VMObjectHandle);
    p.FOTObjectHandle = nullptr;
    p.FOTPath = nullptr;
    p.VMObjectHandle = nullptr;
    p.NewLocation = {};
    p.HeaderRead = p.CatalogDataSkipped = p.DecisionMade = p.RestoringData = p.RecommitTheFile = FALSE;
    p.KBytes = 0;
    p.FileName.assign(kNameBytes / 2, u'\0');
    p.ObjectHeader = {};
    p.ObjectHeader.Name = p.FileName.data();
    p.ObjectHeader.NameCharsAvail = kNameBytes;
}

void __pmmsMediaCompactStreamProcess(msObjectData* data, uint32_t* status, uint32_t* action, void*, void* running) {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    __pmmsMediaCompactProcessInfo& p = progressInfo();
    auto* progress = static_cast<msTapeActionRunningStatus*>(running);
    if (!p.ObjectHeader.Name) __pmmsMediaCompactProcessReset();
    if (*status != 0 || mc.ShutDown) {
        if (!p.HeaderRead) {
            TRY { pmdrObjectHeaderRead(&p.ObjectHeader, *status ? *status : 1, data); }
            CATCH {} END
        }
        __pmmsMediaCompactProcessReset();
        *action = mc.ShutDown ? msObjActionStop : msObjActionSkip;
        return;
    }
    TRY {
        progressShow(data, progress);
        if (!p.DecisionMade) {
            if (progress) progress->Action = msObjActionSkip;
            if (__pmmsMediaCompactCacheCheck()) {
                __pmmsLog(1, u"Compact: The cache is full so we are stopping processing and will come back\n");
                __pmmsMediaCompactProcessReset();
                *action = msObjActionStop;
                return;
            }
        } else if (progress && progress->Action != msObjActionRestore) {
            progress->Action = msObjActionSkip;
        }
        if (!p.HeaderRead) {
            if (!data->Buffer || data->BytesAvail == 0) {
                if (!data->Context) {
                    __pmmsLog(2, u"Compact: No data to process\n");
                    *action = msObjActionSkip;
                    __pmmsMediaCompactProcessReset();
                } else {
                    __pmmsLog(2, u"Compact: No data to process when there should have been more\n");
                    *action = msObjActionMoreData;
                }
                return;
            }
            if (!pmdrObjectHeaderRead(&p.ObjectHeader, 0, data)) {
                __pmmsLog(2, u"Compact: Need more data for the header\n");
                *action = msObjActionMoreData;
                return;
            }
            p.HeaderRead = TRUE;
            if (progress) {
                const size_t n = std::min<size_t>(std::char_traits<char16_t>::length(p.ObjectHeader.Name), 99);
                std::copy(p.ObjectHeader.Name, p.ObjectHeader.Name + n, progress->ProcessedObject);
                progress->ProcessedObject[n] = 0;
            }
        }
        uint32_t result = msObjActionSkip;
        if (!p.DecisionMade) {
            result = decide(data);
            if (result == msObjActionStop) {
                __pmmsMediaCompactProcessReset();
                *action = msObjActionStop;
                return;
            }
            p.DecisionMade = TRUE;
        } else {
            result = p.RecommitTheFile ? msObjActionMoreData : msObjActionSkip;
        }
        if (result != msObjActionSkip) {
            if (!p.CatalogDataSkipped) {
                if (!pmdrCatalogDataRead(&p.ObjectHeader, 0, nullptr, nullptr, data)) {
                    __pmmsLog(2, u"Compact: Need another buffer to skip catalog data\n");
                    *action = msObjActionMoreData;
                    return;
                }
                p.CatalogDataSkipped = TRUE;
                if (p.RestoringData) {
                    __pmmsLog(2, u"Compact: Recommit the file!\n");
                    __pmmsLog(2, u"Compact: Restoring the data for the file!\n");
                }
            }
            if (p.RestoringData) {
                result = restorePut(data, progress);
            } else {
                __pmmsLog(2, u"Compact: Queueing the file for protection to tape\n");
                __pmmsMediaCompactObjectQueue(p.ObjectHeader.CatalogID, mssMigrationOperationMigrateRecommitActive,
                                              p.ObjectHeader.InstanceTime);
                result = msObjActionComplete;
            }
        }
        *action = result;
        if (result == msObjActionSkip || result == msObjActionComplete) __pmmsMediaCompactProcessReset();
        __pmmsLog(2, u"MediaCompactStreamProcess returning status of %d\n", result);
    } CATCH {
        const uint32_t code = CATCH_CODE;
        __pmmsMediaCompactProcessReset();
        __pmmsLog(1, u"Caught error %x\n", code);
        if (!skips(code)) THROW_LAST;
        *action = msObjActionSkip;
    } END
}

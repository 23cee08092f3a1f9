// The grouped store: records that a prune takes out of the object list
// while their newest state is not in the catalog yet (changes not written,
// an instance waiting for tape) are kept in the temporary dataset
// "GroupedStore" until the object is used again, or its instance is pushed
// or stored. The dataset exists only while it holds records; it never
// outlives a run, so it is deleted at start and at stop.
//
// One package of type 52 per record: the object's fields at fixed offsets,
// the current instance as 80 bytes with its pointer slots 0, then the
// security data and the rename-destination record. Whether security data
// is present follows from the package's size.
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/krle.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "service/ds/dm/dsdm.h"
#include "service/vm/vm.h"
#include "service/vm/vmao.h"
#include "service/vm/vmao_internal.h"

namespace {

using kr::le::get32;
using kr::le::get64;
using kr::le::put32;
using kr::le::put64;

constexpr char16_t kDataset[] = u"GroupedStore";
// The fixed part ends at 148: the instance starts at 56 and takes 80 bytes, which leads to 136;
// the instance mark and the rename size take 4 bytes each, and four single-byte fields fill 144 to
// 147.
constexpr uint32_t kHeader = 148, kInstanceAt = 56;

struct Globals {
    std::mutex mutex;  // the dataset, the index and the count
    __dsdmDatasetHandle dataset = nullptr;
    // The upper half of a key is the catalog number, which groupedCatalogRemove relies on.
    std::unordered_map<uint64_t, uint32_t> byID;  // GroupedStoreByID: record numbers
    // Atomic so that callers can see an empty store without taking the mutex.
    std::atomic<uint32_t> count{0};               // GroupedStoreCount
};
Globals g;

// Errors are swallowed because this also runs when there may be no dataset to delete, as before a
// create or at a reset.
void datasetDelete() {
    TRY {
        dsdmDatasetDelete(kDataset, FALSE);
    } CATCH {
    } END
}

// The dataset once its last record is gone (the mutex held).
void closeIfEmpty() {
    // Emptiness is judged by the index, so callers must erase their entry first.
    if (!g.byID.empty() || !g.dataset) return;
    // The handle is cleared before the close runs, so a close that throws does not leave a stale
    // handle behind.
    dsdmDatasetClose(std::exchange(g.dataset, nullptr));
    datasetDelete();
}

void recordDelete(uint32_t number) {
    dsdmRecordLocateByRecordNumber(g.dataset, number);
    dsdmRecordDelete(g.dataset);
}

// Drops the index entry and the record of `found` (the mutex held).
void dropEntry(std::unordered_map<uint64_t, uint32_t>::iterator found) {
    // The number is copied first because the erase invalidates `found`. The index entry goes
    // before the record, so when the record's deletion fails the object is still no longer found;
    // the failure is only printed.
    const uint32_t number = found->second;
    g.byID.erase(found);
    --g.count;
    vm::counterAdd(vm::perf().GroupStoreCount, -1);
    TRY {
        recordDelete(number);
    } CATCH {
        piciPrintf(vmScreenGet(), u"GroupedStore: record %d not deleted: 0x%x\n", number, CATCH_CODE);
    } END
}

std::vector<uint8_t> package(const _vmaoObject* o) {
    const __vmaoObjectInstance& ci = o->CurrentInstance;
    // The vector starts zeroed, so whatever is not written below (Next, the pointer slots, the
    // policy of an object without one) reads as 0.
    std::vector<uint8_t> p(kHeader + ci.Security.size() + ci.RenameDest.size());
    uint8_t* b = p.data();
    put32(b, o->CatalogID.CatalogNumber);
    put32(b + 4, o->CatalogID.RecordNumber);
    // The policy has the 20 bytes from 8 up to the location at 28.
    if (o->HasPolicy) std::memcpy(b + 8, &o->PolicyID, sizeof o->PolicyID);
    vm::locationWrite(o->StorageLocation, b + 28);
    put64(b + 48, o->PriorOnlineSize);
    // The instance: Next 0, stamp, properties, the two pointer slots 0,
    // quality and the four marks.
    uint8_t* i = b + kInstanceAt;
    put32(i + 4, ci.InstanceStamp);
    std::memcpy(i + 8, ci.Properties, sizeof ci.Properties);
    put32(i + 72, ci.InstanceQuality);
    i[76] = ci.IsContainer;
    i[77] = ci.IsDeleted;
    i[78] = ci.IsEmpty;
    i[79] = ci.ModifiedFlags;
    put32(b + 136, o->LastInstanceMark);
    // Only the rename size is stored; readers derive the security size from it and the package's
    // total.
    put32(b + 140, uint32_t(ci.RenameDest.size()));
    b[144] = o->CmObjectType;
    b[145] = o->HasPolicy ? 1 : 0;
    b[146] = o->ToBeStored ? 1 : 0;
    b[147] = o->CacheSlotAtLatest ? 1 : 0;
    if (!ci.Security.empty()) std::memcpy(b + kHeader, ci.Security.data(), ci.Security.size());
    if (!ci.RenameDest.empty())
        std::memcpy(b + kHeader + ci.Security.size(), ci.RenameDest.data(), ci.RenameDest.size());
    return p;
}

// The package of the record `number`, checked to be the object's: its
// header whole, its rename data within it.
std::vector<uint8_t> packageRead(uint32_t number, __cmCatalogID id) {
    dsdmRecordLocateByRecordNumber(g.dataset, number);
    // Stays empty when the record has no package or one of another type, and the size check below
    // then throws. The bytes are copied out because the record is released before they are used.
    std::vector<uint8_t> p;
    TRY {
        void* data = dsdmPackageDataPtrGet(g.dataset);
        if (data && dsdmPackageTypeGet(data) == dsdmPackageActiveObjectOverflow) {
            const auto* b = static_cast<const uint8_t*>(data);
            p.assign(b, b + dsdmPackageDataSizeGet(data));
        }
    } CATCH {
        dsdmRecordRelease(g.dataset);
        THROW_LAST;
    } END
    dsdmRecordRelease(g.dataset);
    // The size test comes first so that the header reads stay in bounds. The last test keeps the
    // subtraction in instanceRead from wrapping: a package of 200 bytes can hold at most 52 bytes
    // of rename data.
    if (p.size() < kHeader || get32(p.data()) != id.CatalogNumber || get32(p.data() + 4) != id.RecordNumber ||
        get32(p.data() + 140) > p.size() - kHeader)
        THROW(vmErrorVersion);
    return p;
}

// Expects a package that packageRead has checked; it tests no bounds itself.
void instanceRead(const std::vector<uint8_t>& p, __vmaoObjectInstance& ci) {
    const uint8_t* i = p.data() + kInstanceAt;
    ci.InstanceStamp = get32(i + 4);
    std::memcpy(ci.Properties, i + 8, sizeof ci.Properties);
    ci.InstanceQuality = get32(i + 72);
    ci.IsContainer = i[76];
    ci.IsDeleted = i[77];
    ci.IsEmpty = i[78];
    ci.ModifiedFlags = i[79];
    // For a package of 300 bytes with 52 of rename data, security is 300 - 148 - 52 = 100 bytes,
    // at 148 to 247, and the rename data fills the rest.
    const std::size_t rename = get32(p.data() + 140), security = p.size() - kHeader - rename;
    ci.Security.assign(p.begin() + kHeader, p.begin() + long(kHeader + security));
    ci.RenameDest.assign(p.end() - long(rename), p.end());
}

}  // namespace

namespace vm {

bool groupedSave(_vmaoObject* o) {
    // The package has room for the current instance only, so an object that still has older ones
    // is refused.
    if (!o->Older.empty()) {
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        return false;
    }
    std::lock_guard lock(g.mutex);
    const uint64_t key = idKey(o->CatalogID);
    // An existing record is left as it is, not overwritten.
    if (g.byID.count(key)) {
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        return false;
    }
    const std::vector<uint8_t> p = package(o);
    // Tells the handler whether there is a new record to take back. The count is raised only after
    // the block, so a failure has no count to undo.
    bool created = false;
    TRY {
        if (!g.dataset) {
            // A leftover dataset of the same name is removed before the create.
            datasetDelete();
            dsdmDatasetCreate(kDataset, FALSE, 512, 1024, {});
            ++counters().GroupedStoreCreateCount;
            g.dataset = dsdmDatasetOpen(kDataset, FALSE, 512);
        }
        dsdmRecordNew(g.dataset);
        created = true;
        g.byID[key] = dsdmRecordNumberGet(g.dataset);
        void* data = dsdmPackageAdd(g.dataset, nullptr, dsdmPackageActiveObjectOverflow, uint32_t(p.size()));
        std::memcpy(data, p.data(), p.size());
        dsdmRecordRelease(g.dataset);
    } CATCH {
        piciPrintf(vmScreenGet(), u"GroupedStore: 0x%X/0x%X not saved: 0x%x\n", o->CatalogID.CatalogNumber,
                   o->CatalogID.RecordNumber, CATCH_CODE);
        TRY {
            if (created && g.dataset->RecordBuffer) dsdmRecordDelete(g.dataset);
        } CATCH {
        } END
        g.byID.erase(key);
        closeIfEmpty();
        return false;
    } END
    const uint32_t now = ++g.count;
    counterAdd(perf().GroupStoreCount, 1);
    counterAdd(perf().GroupStoreSaveRate, 1);
    uint32_t max = counters().GroupedStoreCountMax;
    // A failed exchange reloads `max`. With now 7 and max 5, if another thread has meanwhile
    // stored 9, the loop ends and 9 stays.
    while (now > max && !counters().GroupedStoreCountMax.compare_exchange_weak(max, now)) {
    }
    return true;
}

// Moves the record back into the object: the entry is dropped only after the fields are copied, so
// a throw from packageRead leaves both the record and the object unchanged.
bool groupedLoad(_vmaoObject* o) {
    if (!g.count) return false;
    std::lock_guard lock(g.mutex);
    auto found = g.byID.find(idKey(o->CatalogID));
    if (found == g.byID.end()) return false;
    const std::vector<uint8_t> p = packageRead(found->second, o->CatalogID);
    const uint8_t* b = p.data();
    instanceRead(p, o->CurrentInstance);
    o->PriorOnlineSize = get64(b + 48);
    const cmObjectDataItem location{cmObjectDataTypeVmStorageLocation, 16, const_cast<uint8_t*>(b + 28)};
    o->StorageLocation = locationRead(location);
    o->LastInstanceMark = get32(b + 136);
    o->CmObjectType = b[144];
    o->ToBeStored = b[146] != 0;
    o->CacheSlotAtLatest = b[147] != 0;
    // The cache status is not part of the package, so no earlier value may be kept.
    o->DiskCacheStatus = dcStatusInvalid;
    if (o->OpenType == vmObjectTypeNone || o->OpenType == vmObjectTypeUnknown)
        o->OpenType = o->CurrentInstance.IsContainer ? vmObjectTypeContainer : vmObjectTypeOrdinary;
    // A policy the object already has wins over the stored one. If taskGrouped throws, the policy
    // stays set and IsGrouped keeps its value.
    if (!o->HasPolicy && b[145]) {
        std::memcpy(&o->PolicyID, b + 8, sizeof o->PolicyID);
        o->HasPolicy = true;
        TRY {
            o->IsGrouped = taskGrouped(&o->PolicyID);
        } CATCH {
            piciPrintf(vmScreenGet(), u"vm Warning: %08X THROWN while trying to reload policyspec on 0x%X/0x%X\n",
                       CATCH_CODE, o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber);
        } END
    }
    counterAdd(perf().ObjectFromGroupStoreCount, 1);
    counterAdd(perf().GroupStoreLoadRate, 1);
    dropEntry(found);
    closeIfEmpty();
    o->CurrentInstanceValid = true;
    return true;
}

// Copies the state out but leaves the record in place, unlike groupedLoad. On false the output
// arguments are untouched.
bool groupedPeek(__cmCatalogID id, __vmaoObjectInstance& instance, vmStorageLocation& location, uint32_t& lastMark) {
    if (!g.count) return false;
    std::lock_guard lock(g.mutex);
    auto found = g.byID.find(idKey(id));
    if (found == g.byID.end()) return false;
    const std::vector<uint8_t> p = packageRead(found->second, id);
    instanceRead(p, instance);
    location = locationRead({cmObjectDataTypeVmStorageLocation, 16, const_cast<uint8_t*>(p.data() + 28)});
    lastMark = get32(p.data() + 136);
    return true;
}

// Discards the record without reading it; an unknown ID is ignored.
void groupedDrop(__cmCatalogID id) {
    if (!g.count) return;
    std::lock_guard lock(g.mutex);
    auto found = g.byID.find(idKey(id));
    if (found == g.byID.end()) return;
    dropEntry(found);
    closeIfEmpty();
}

void groupedCatalogRemove(uint32_t catalogNumber) {
    if (!g.count) return;
    std::lock_guard lock(g.mutex);
    for (auto it = g.byID.begin(); it != g.byID.end();) {
        // Taken before the drop, which invalidates only the erased iterator.
        auto next = std::next(it);
        // A key of 0x0000000500000012 belongs to catalog 5.
        if (uint32_t(it->first >> 32) == catalogNumber) dropEntry(it);
        it = next;
    }
    closeIfEmpty();
}

// Empties the store at once by deleting the dataset, without deleting records singly.
void groupedReset() {
    std::lock_guard lock(g.mutex);
    if (g.dataset) dsdmDatasetClose(std::exchange(g.dataset, nullptr));
    // The exchange returns the old count while zeroing it, so with 3 records the performance
    // counter drops by 3.
    counterAdd(perf().GroupStoreCount, -int32_t(g.count.exchange(0)));
    g.byID.clear();
    datasetDelete();
}

}  // namespace vm

uint32_t vmaoGroupedStoreCountGet() { return g.count; }

// Reports a record without removing it; of the security and rename data it gives only the sizes.
std::optional<_vmaoGroupedOverflowData> vmaoGroupedDataGet(__cmCatalogID id) {
    std::lock_guard lock(g.mutex);
    auto found = g.byID.find(vm::idKey(id));
    if (found == g.byID.end()) return std::nullopt;
    const std::vector<uint8_t> p = packageRead(found->second, id);
    const uint8_t* b = p.data();
    _vmaoGroupedOverflowData d{};
    d.CatalogID = id;
    // Copied even when no policy was saved; the bytes are then 0 and PolicyValid is 0.
    std::memcpy(&d.PolicyStruct, b + 8, sizeof d.PolicyStruct);
    const cmObjectDataItem location{cmObjectDataTypeVmStorageLocation, 16, const_cast<uint8_t*>(b + 28)};
    d.StorageLocation = vm::locationRead(location);
    d.PriorOnlineSize = get64(b + 48);
    const uint8_t* i = b + kInstanceAt;
    d.InstanceStamp = get32(i + 4);
    std::memcpy(&d.Properties, i + 16, sizeof d.Properties);
    d.InstanceQuality = get32(i + 72);
    d.IsContainer = i[76];
    d.IsDeleted = i[77];
    d.IsEmpty = i[78];
    d.ModifiedFlags = i[79];
    d.LastInstanceMark = get32(b + 136);
    d.RenameDestDataSize = get32(b + 140);
    // Cannot wrap, since packageRead has checked the rename size against the package.
    d.SecurityDataSize = uint32_t(p.size() - kHeader - d.RenameDestDataSize);
    d.CmObjectType = b[144];
    d.PolicyValid = b[145];
    d.ToBeStored = b[146];
    d.CacheSlotAtLatest = b[147];
    return d;
}

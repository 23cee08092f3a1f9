// Recovery data: the records that go to tape beside an object's data, and
// their way back into the catalog; and where an object's tape copy is.
//
// The list handed to the tape writer owns copies of everything it points
// at (the catalog record included), so the writer may hold it across its
// buffer waits without keeping the object or a catalog object open.
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "service/cs/csrecords.h"
#include "service/ms/ms/ms.h"
#include "service/vm/vm.h"
#include "service/vm/vmao_internal.h"
#include "service/vm/vmop.h"
#include "service/vm/vmvi.h"

using namespace vm;

namespace {

constexpr uint32_t kInstanceInfoSize = 12, kPropertiesSize = 56, kLocationSize = 16;

// One list: its pieces and the bytes they point into (a record's header
// and payload side by side, so each record is two pieces).
struct RecoveryList {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint32_t, uint32_t>> spans;  // offset and size of each piece
    std::vector<vmCatalogRecoveryDataItem> items;

    void record(uint32_t type, const void* payload, uint32_t size) {
        const std::size_t at = bytes.size();
        bytes.resize(at + 8 + size);
        kr::le::put32(&bytes[at], type);
        kr::le::put32(&bytes[at + 4], size);
        if (size) std::memcpy(&bytes[at + 8], payload, size);
        spans.push_back({uint32_t(at), 8});
        spans.push_back({uint32_t(at + 8), size});
    }
    void instanceInfo(uint32_t stamp, uint8_t isContainer, uint8_t isDeleted) {
        uint8_t b[kInstanceInfoSize] = {};
        kr::le::put32(b, 1);
        kr::le::put32(b + 4, stamp);
        b[8] = isContainer;
        b[9] = isDeleted;
        record(_vmRecoveryDataTypeInstanceInfo, b, sizeof b);
    }
    // The pieces, once the bytes no longer move.
    vmCatalogRecoveryDataItem* close() {
        for (const auto& [at, size] : spans) items.push_back({size, bytes.data() + at});
        items.push_back({0, nullptr});
        return items.data();
    }
};

// Lists handed out, by their first piece.
std::mutex listsMutex;
std::unordered_map<const void*, std::unique_ptr<RecoveryList>> lists;

// A closed catalog object's record image, copied (empty when the catalog
// has no instance of the object yet).
std::vector<uint8_t> recordImage(_vmaoObject* o) {
    if (o->LastInstanceMark == cmStampLatest) return {};
    CatalogHandle h;
    __cmObjectHandle object = cmObjectOpen(h.get(), o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber, FALSE);
    std::vector<uint8_t> image;
    TRY {
        const void* start = nullptr;
        uint32_t size = 0;
        cmObjectRecordImageGet(object, &start, &size);
        const auto* b = static_cast<const uint8_t*>(start);
        image.assign(b, b + size);
    } CATCH {
        cmObjectClose(object);
        THROW_LAST;
    } END
    cmObjectClose(object);
    return image;
}

}  // namespace

vmCatalogRecoveryDataItem* vmaoRecoveryDataGet(_vmObjectHandle handle) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    auto list = std::make_unique<RecoveryList>();
    {
        std::lock_guard lock(o->Mutex);
        currentInstanceValidate(o);
        const __vmaoObjectInstance& ci = o->CurrentInstance;
        // A delete that needs an instance of its own goes as the modified
        // instance, then a closing deleted one a stamp later.
        const bool closing = ci.IsDeleted && ci.ModifiedFlags && deleteNeedsOwnInstance(o);
        const uint8_t deleted = ci.IsDeleted && !closing ? 1 : 0;
        list->instanceInfo(ci.InstanceStamp, ci.IsContainer, deleted);
        if (!deleted) {
            if (ci.ModifiedFlags & vmModifiedProperties)
                list->record(_vmRecoveryDataTypeProperties, ci.Properties, sizeof ci.Properties);
            if ((ci.ModifiedFlags & vmModifiedSecurity) && !ci.Security.empty())
                list->record(_vmRecoveryDataTypeSecurityData, ci.Security.data(), uint32_t(ci.Security.size()));
            if (props::empty(ci)) {
                uint8_t b[kLocationSize];
                locationWrite(vmStorageLocation{vmStorageLocationEmpty, 0, 0, 0, 0}, b);
                list->record(_vmRecoveryDataTypeStorageLocation, b, sizeof b);
            }
        }
        const std::vector<uint8_t> image = recordImage(o);
        if (!image.empty()) list->record(_vmRecoveryDataTypeRecordData, image.data(), uint32_t(image.size()));
        if (closing) list->instanceInfo(ci.InstanceStamp + 1, ci.IsContainer, 1);
    }
    vmCatalogRecoveryDataItem* items = list->close();
    std::lock_guard lock(listsMutex);
    lists.emplace(items, std::move(list));
    return items;
}

void vmaoRecoveryDataFree(_vmObjectHandle, vmCatalogRecoveryDataItem* items) {
    std::unique_ptr<RecoveryList> gone;
    std::lock_guard lock(listsMutex);
    auto found = lists.find(items);
    if (found == lists.end()) return;
    gone = std::move(found->second);
    lists.erase(found);
}

namespace {

struct Group {
    uint32_t isContainer = 0, isDeleted = 0;
    const uint8_t* properties = nullptr;
    const uint8_t* security = nullptr;
    uint32_t securitySize = 0;
    std::vector<vmStorageLocation> locations;
    const uint8_t* record = nullptr;
    uint32_t recordSize = 0;
};

[[noreturn]] void malformed() { THROW(vmErrorRecoveryData); }

uint32_t versionOf(const uint8_t* p) { return kr::le::get32(p); }

// Every group of the buffer, each record checked against the bytes left
// and what its type holds: nothing is merged from a buffer that fails.
std::vector<Group> groupsRead(const uint8_t* b, uint32_t length) {
    std::vector<Group> groups;
    uint32_t at = 0;
    while (length - at >= 12) {
        const uint32_t type = kr::le::get32(b + at), size = kr::le::get32(b + at + 4);
        if (size > length - at - 8) malformed();
        const uint8_t* p = b + at + 8;
        if (type != _vmRecoveryDataTypeInstanceInfo && groups.empty()) malformed();
        switch (type) {
        case _vmRecoveryDataTypeInstanceInfo:
            if (size < kInstanceInfoSize || versionOf(p) != 1) malformed();
            groups.emplace_back();
            groups.back().isContainer = p[8];
            groups.back().isDeleted = p[9];
            break;
        case _vmRecoveryDataTypeProperties:
            if (size < kPropertiesSize || versionOf(p) != 1) malformed();
            groups.back().properties = p;
            break;
        case _vmRecoveryDataTypeSecurityData:
            // The descriptor is the rest of the record; a catalog item holds
            // no more than cmObjectDataSizeMax.
            if (size < 4 || size > cmObjectDataSizeMax || versionOf(p) != 1) malformed();
            groups.back().security = p;
            groups.back().securitySize = size;
            break;
        case _vmRecoveryDataTypeRecordData:
            groups.back().record = p;
            groups.back().recordSize = size;
            break;
        case _vmRecoveryDataTypeStorageLocation:
            if (size < kLocationSize) malformed();
            groups.back().locations.push_back({kr::le::get16(p), kr::le::get16(p + 2), kr::le::get32(p + 4),
                                               kr::le::get32(p + 8), kr::le::get32(p + 12)});
            break;
        default:
            malformed();
        }
        at += 8 + size;
    }
    return groups;
}

void groupMerge(__cmHandle h, __cmCatalogID base, const char16_t* relative, const Group& g, uint32_t stamp,
                const vmStorageLocation* tape, uint32_t quality) {
    Items persistent, instance;
    if (stamp != cmStampLatest) {
        if (g.properties) persistent.add(cmObjectDataTypeVmProperties, g.properties, kPropertiesSize);
        if (g.security) persistent.add(cmObjectDataTypeVmSecurityData, g.security, g.securitySize);
        if (tape) instance.add(*tape);
        for (const vmStorageLocation& l : g.locations) instance.add(l);
        if (quality) qualityItem(instance, quality);
    }
    const cmIDGetType type = g.isContainer ? cmIDGetTypeUnknownContainer : cmIDGetTypeUnknownObject;
    const BOOLEAN container = g.isContainer ? TRUE : FALSE;
    if (g.record) {
        cmObjectRecoveryMerge(h, base, relative, type, stamp, container, g.isDeleted ? TRUE : FALSE, persistent.get(),
                              instance.get(), g.record, g.recordSize);
        return;
    }
    // A group without the catalog record (the closing instance of a
    // delete): its instance alone, as the merge files it after the record.
    if (stamp == cmStampLatest) return;
    const __cmCatalogID id = cmCatalogIDGet(h, base, relative, type);
    cmObjectInstanceAdd(h, id.CatalogNumber, id.RecordNumber, stamp, container, persistent.get(), instance.get(), TRUE);
    if (g.isDeleted) cmObjectDelete(h, id.CatalogNumber, id.RecordNumber, stamp, nullptr, nullptr, FALSE);
}

}  // namespace

void vmaoRecoveryDataMerge(const KRsfStorePathStruct* path, const void* buffer, uint32_t length, uint32_t stamp,
                           const vmStorageLocation* location, uint32_t quality) {
    _vmObjectHandle listed = nullptr;
    KRsfStorePath relative = nullptr;
    TRY {
        const std::vector<Group> groups = groupsRead(static_cast<const uint8_t*>(buffer), buffer ? length : 0);
        CatalogHandle h;
        __cmCatalogID base;
        listed = listedOpenByPath(path);
        if (listed)
            vmaoObjectCatalogIDGet(listed, &base);
        else
            relative = vmopPathToCatalogPath(h.get(), path, FALSE, &base);
        for (std::size_t i = 0; i < groups.size(); ++i) {
            const uint32_t at = stamp == cmStampLatest ? stamp : stamp + uint32_t(i);
            groupMerge(h.get(), base, relative ? relative->Name : u"", groups[i], at, i == 0 ? location : nullptr,
                       quality);
        }
        if (listed) {
            _vmaoObject* o = vmaoHandleValidate(listed, FALSE);
            std::lock_guard lock(o->Mutex);
            catalogPropertiesReload(o);
        }
    } CATCH {
        piciPrintf(vmScreenGet(), u"vmaoRecoveryDataMerge CATCH 0x%08X\n", CATCH_CODE);
        if (relative) sfspStorePathFree(relative);
        if (listed) vmaoObjectClose(listed);
        THROW_LAST;
    } END
    if (relative) sfspStorePathFree(relative);
    if (listed) vmaoObjectClose(listed);
}

uint32_t vmaoObjectTapeStateGet(_vmObjectHandle handle) {
    __cmCatalogID id;
    vmaoObjectCatalogIDGet(handle, &id);
    __vmviScanHandle scan = vmviScanOpenByID(id, cmStampLatest, 0);
    uint32_t state = 2;
    TRY {
        vmStorageLocation l{};
        const bool any = vmviScanObjectDataGet(scan) != nullptr;
        while (any && state != 1 && vmviScanNextStorageLocation(scan, &l)) {
            if (l.Type != vmStorageLocationOnlineTape && l.Type != vmStorageLocationOffSiteTape) continue;
            if (!vmcuHooks.mssOLMFind) continue;
            KRmsOLMStruct olm{};
            _msJukeBoxStruct* jukebox = nullptr;
            const uint32_t found = vmcuHooks.mssOLMFind(uint16_t(l.Value3), &olm, &jukebox);
            // A medium on its way out of the library counts as not there;
            // an active tape is non-removable, an offsite one being written
            // removable, and both stay.
            if (!jukebox || olm.RemoveStatus == msOLMRemoveStatusRemove) continue;
            if (found == 1) state = 1;
            if (found == 0) state = 0;
        }
    } CATCH {
        vmviScanClose(scan);
        THROW_LAST;
    } END
    vmviScanClose(scan);
    return state;
}

// The catalog-system list as consoles read it, its load at start, and
// the deletion of a system's or a volume's catalog by an administrator.
#include <functional>
#include <string>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "platform/text/krtext.h"
#include "service/cs/csprocs.h"
#include "service/js/jspm.h"
#include "service/ti/ti_internal.h"
#include "service/ti/tibrowse.h"
#include "service/ti/tievent.h"
#include "service/ti/tiwire.h"
#include "service/vm/vm.h"
#include "service/vm/vmti.h"
#include "service/vm/vmvi.h"

namespace {

// Frees its path on leaving scope, so an early exit needs no cleanup. A copy would free the same
// pointer twice; pass p on, not the struct.
struct PathOwner {
    KRsfStorePath p;
    ~PathOwner() {
        if (p) sfspStorePathFree(p);
    }
};

// Every object at the catalog's top level: the systems with data.
void topLevelScan(const std::function<void(std::u16string_view)>& found) {
    // Declared before the scan because locals are destroyed in reverse: the scan closes first,
    // then its root path is freed.
    PathOwner root{sfspStorePathCreate(NTSystemRooted, u"", nullptr, nullptr)};
    struct Scan {
        __vmviScanHandle h;
        ~Scan() { vmviScanClose(h); }
    } scan{vmviScanOpen(root.p, vmviIncludeDeleted, nullptr, cmStampLatest)};
    // The view points into the scan's own object, so a callback copies whatever it keeps, as the
    // load does.
    while (vmviScanObjectData* d = vmviScanNextObject(scan.h))
        if (d->Path) found(std::u16string_view(d->Path->Name, kr::u16nlen(d->Path->Name, d->Path->MaximumLength)));
}

bool catalogHas(std::u16string_view server) {
    bool any = false;
    // The callback cannot stop the scan; after a first match it merely skips the comparison.
    topLevelScan([&](std::u16string_view name) { any = any || __tiCatalogSameSystem(name, server); });
    return any;
}

bool registryKept(std::u16string_view server) {
    // For ALPHA the path checked is \\ALPHA\Registry.
    PathOwner p{sfspStorePathCreate(NTSystemRooted, (u"\\\\" + std::u16string(server) + u"\\Registry").c_str(),
                                    nullptr, nullptr)};
    return vmaoPathAccessCheck(p.p) != FALSE;
}

void KRtiCatalogServersGet_s(KRcsHandle session, uint32_t size, uint32_t* count, uint32_t* bytes, uint8_t* buffer) {
    *count = 0;
    *bytes = 0;
    tiServerRoleCheck(tiRoleStorageServer | tiRoleNotDRMode);
    {
        tiSessionRecord record(session);
        // Set before the list is read, so a system added after the reading is queued as an event
        // instead of missed. One added in between may show up in both.
        record->bCatalogNotify = true;
    }
    std::lock_guard lock(__tiGlobal.MutexListSystems);
    uint32_t at = 0;
    const auto put = [&](std::u16string_view text) {
        for (char16_t c : text) {
            buffer[at++] = static_cast<uint8_t>(c);
            buffer[at++] = static_cast<uint8_t>(c >> 8);
        }
        buffer[at++] = 0;
        buffer[at++] = 0;
    };
    uint32_t n = 0;
    for (const __tiHXProtectedSystem& s : __tiGlobal.ListSystems) {
        // Room is asked for the name, its terminator and the closing empty name: ALPHA at offset 0
        // needs 2 * 6 + 2 = 14 bytes. The 64-bit sum cannot wrap.
        if (uint64_t{at} + 2 * (s.SystemName.size() + 1) + 2 > size) THROW(tiErrorBufferSize);
        put(s.SystemName);
        ++n;
    }
    // Decides only for an empty list, which still takes 2 bytes; after any name the loop has
    // already reserved them. The closing name counts in bytes, not in count.
    if (uint64_t{at} + 2 > size) THROW(tiErrorBufferSize);
    put(u"");
    *count = n;
    *bytes = at;
}

void KRtiIsRegistryAvailableForRestore_s(KRcsHandle, const char16_t* system, uint8_t* flag) {
    *flag = 0;
    tiServerRoleCheck(tiRoleStorageServer | tiRoleNotDRMode);
    const std::u16string_view name = system ? ti::fieldText(system, tiCatalogServerMax + 1) : std::u16string_view();
    std::lock_guard lock(__tiGlobal.MutexListSystems);
    // An unknown system leaves the flag at 0, the same answer as a known one without a registry.
    if (const __tiHXProtectedSystem* s = __tiCatalogSystemFind(name)) *flag = s->bHasRegistry ? 1 : 0;
}

void KRtiCatalogDelete_s(KRcsHandle session, const KRsfStorePathStruct* path) {
    tiServerRoleCheck(tiRoleStorageServer | tiRoleNotDRMode);
    const std::u16string user = tiUserName(session);
    if (!path) THROW(tiErrorCatalogPath);
    const std::u16string name(ti::fieldText(path->Name, KRsfStorePathWireChars));
    tiPrint(0, u"Catalog delete request for '%s', user='%s'\n", name, user);
    // \\ALPHA\C:\dir splits into server ALPHA and component C:; \\ALPHA alone leaves the component
    // empty, meaning the whole system.
    const tiCatalogPath split = __tiStorePathSplit(path);
    if (split.Server.empty()) THROW(tiErrorNoServerName);
    // Asked before anything is removed, so a refusal leaves catalog and list as they were.
    if (jspmVolumeInUse(split.Server.c_str(), split.Component.c_str())) THROW(tiErrorVolumeInUse);
    PathOwner copy{sfspStorePathCreate(path->Type, name.c_str(), nullptr, nullptr)};
    vmCatalogRemove(copy.p);

    gseaAttachText(KRgseaServerName, split.Server);
    gseaAttachText(KRgseaVolumeName, split.Component.empty() ? std::u16string(u"*") : split.Component);
    tiChangeRecord(user, tiStatusCatalogDelete);

    const bool remains = catalogHas(split.Server);
    {
        std::lock_guard lock(__tiGlobal.MutexListSystems);
        auto& list = __tiGlobal.ListSystems;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (!__tiCatalogSameSystem(it->SystemName, split.Server)) continue;
            if (!remains) {
                // Copied because erase destroys the entry holding the text. The event thus carries
                // the list's spelling, not the request's.
                const std::u16string name = it->SystemName;
                list.erase(it);
                // Takes the notify and event mutexes while the list mutex is held; other code must
                // keep that order.
                __tiCatalogEventQueue(KRtiEventCatalogDelete, name);
            } else if (__tiCatalogIsRegistry(split.Component)) {
                it->bHasRegistry = false;
            }
            // Also needed after erase, which leaves the iterator invalid for another step.
            break;
        }
    }
    tiPrint(0, u"Catalog delete request for '%s' completed successfully\n", name);
}

}  // namespace

void __tiProtectedSystemsLoad() {
    std::lock_guard lock(__tiGlobal.MutexListSystems);
    // A failure is only logged: names gathered so far stay listed, and those not yet checked keep
    // bHasRegistry false.
    TRY {
        topLevelScan([](std::u16string_view name) {
            // The lookup takes no lock itself and relies on the one held here. It ignores case, so
            // a second spelling adds no entry.
            if (!name.empty() && !__tiCatalogSystemFind(name))
                __tiGlobal.ListSystems.push_back({std::u16string(name.substr(0, tiCatalogServerMax)), false});
        });
        for (__tiHXProtectedSystem& s : __tiGlobal.ListSystems) s.bHasRegistry = registryKept(s.SystemName);
    } CATCH {
        tiErrorPrint(u"__tiProtectedSystemsLoad", CATCH_CODE);
    } END
}

void __tiCatalogEntriesSet(bool on) {
    csModuleEntryTable& t = csModuleEntries;
    tiEntrySet(t.KRtiCatalogServersGet_s, KRtiCatalogServersGet_s, on);
    tiEntrySet(t.KRtiIsRegistryAvailableForRestore_s, KRtiIsRegistryAvailableForRestore_s, on);
    tiEntrySet(t.KRtiCatalogDelete_s, KRtiCatalogDelete_s, on);
}

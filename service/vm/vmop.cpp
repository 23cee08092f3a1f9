// The volume map (vmop.h).
#include "service/vm/vmop.h"

#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/ds/dm/dsdm.h"
#include "service/vm/vm.h"
#include "service/vm/vmao.h"
#include "service/vm/vmti.h"

namespace {

using kr::le::get32;
using kr::le::put16;
using kr::le::put32;

struct Entry {
    __cmCatalogID id;
    uint32_t systemNameLength = 0;
    std::u16string sourcePath;  // "SERVER\VOLUME", upper case
    std::u16string volumeName;  // "CDrive00001"
    uint32_t recordNumber = 0;
};

// g.mutex serialises changes to the dataset and the map, while indexLock guards entries and the
// three lookup maps. Where both are held, mutex is taken first; keep that order or two threads can
// block each other.
struct Globals {
    std::recursive_mutex mutex;  // VolumeMapMutex: the dataset and new volumes
    std::shared_mutex indexLock;
    __dsdmDatasetHandle dataset = nullptr;
    // A list, because the maps below keep pointers to its elements, and these stay valid while
    // other elements are added or removed.
    std::list<Entry> entries;
    std::unordered_map<uint64_t, Entry*> byID;
    std::unordered_map<std::u16string, Entry*> bySource;
    std::unordered_map<std::u16string, Entry*> byCatalog;
};
Globals g;

uint64_t idKey(__cmCatalogID id) { return uint64_t(id.CatalogNumber) << 32 | id.RecordNumber; }

std::u16string upper(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) c = kr::u16upper(c);
    return out;
}

struct Split {
    std::u16string server, volume, rest;
};

// "\\server\volume\rest": each part may be empty.
Split split(std::u16string_view text) {
    // The leading pair of backslashes is optional, so catalog paths can be split too.
    // "\\SRV1\C:\dir\f" gives "SRV1", "C:" and "dir\f"; "SRV1" alone leaves volume and rest empty.
    if (text.size() >= 2 && text[0] == u'\\' && text[1] == u'\\') text.remove_prefix(2);
    Split s;
    std::size_t at = text.find(u'\\');
    s.server = text.substr(0, at);
    if (at == std::u16string_view::npos) return s;
    text.remove_prefix(at + 1);
    at = text.find(u'\\');
    s.volume = text.substr(0, at);
    if (at != std::u16string_view::npos) s.rest = text.substr(at + 1);
    return s;
}

// One record of the map, parsed; false when it is no map record (wrong
// package, or lengths that do not fit the package).
bool recordParse(__dsdmDatasetHandle h, Entry* e) {
    void* p = dsdmPackageDataPtrGet(h);
    if (!p) return false;
    const auto* b = static_cast<const uint8_t*>(p);
    const uint32_t size = dsdmPackageDataSizeGet(p);
    const uint32_t type = dsdmPackageTypeGet(p);
    e->recordNumber = dsdmRecordNumberGet(h);
    // Fails unless the whole string fits the package, ends in a zero and has no zero before that.
    // 2ull makes the sum 64-bit, so a huge length cannot wrap round and pass the size test.
    auto text = [&](uint32_t offset, uint32_t chars, std::u16string* out) {
        // `chars` units, the last of them the terminator.
        if (chars == 0 || offset + 2ull * chars > size) return false;
        out->clear();
        for (uint32_t i = 0; i + 1 < chars; ++i) {
            const char16_t c = char16_t(kr::le::get16(b + offset + 2 * i));
            if (c == 0) return false;
            out->push_back(c);
        }
        return kr::le::get16(b + offset + 2 * (chars - 1)) == 0;
    };
    // After 24 bytes of header the volume name comes first, then the source path. With
    // "CDrive00001" (12 units with its zero) and "SRV1\C:" (8 units), the path starts at 24 + 24 =
    // 48 and the package needs 64 bytes.
    if (type == dsdmPackageVolumeMapping) {
        if (size < 24 || get32(b) != 1) return false;
        e->id = {get32(b + 4), get32(b + 8)};
        const uint32_t source = get32(b + 12), system = get32(b + 16), volume = get32(b + 20);
        if (source > 0xFFFF || volume > 0xFFFF) return false;
        if (!text(24, volume, &e->volumeName) || !text(24 + 2 * volume, source, &e->sourcePath)) return false;
        e->systemNameLength = system;
    } else if (type == dsdmPackageGeneric) {
        // The older form has a 12-byte header and only a source path, so 14 bytes is the least:
        // the header and a terminator. The volume name is built from the record number, 7 giving
        // "Volume00007".
        if (size < 14) return false;
        e->id = {get32(b), get32(b + 4)};
        e->systemNameLength = get32(b + 8);
        // Stops at a zero or at the end of the package. With no zero found, chars + 1 units no
        // longer fit and text() refuses the record.
        uint32_t chars = 0;
        while (12 + 2 * (chars + 1) <= size && kr::le::get16(b + 12 + 2 * chars) != 0) ++chars;
        if (!text(12, chars + 1, &e->sourcePath)) return false;
        e->volumeName = kr::format(u"%s%05u", u"Volume", e->recordNumber);
        if (piciVolumeLevelGet() > 1)
            piciPrintf(nullptr, u"%s (0x%X/0x%X) using old volume mapping\n", e->volumeName, e->id.CatalogNumber,
                       e->id.RecordNumber);
    } else {
        return false;
    }
    // The stored server length must agree with the first backslash, since containerPath cuts the
    // server out by that length. "SRV1\C:" passes only with 4; an empty server or a path without a
    // backslash is refused.
    const std::size_t slash = e->sourcePath.find(u'\\');
    if (slash == std::u16string::npos || slash == 0 || e->systemNameLength != slash || e->volumeName.empty())
        return false;
    return true;
}

void indexAdd(const Entry& e) {
    std::unique_lock lock(g.indexLock);
    g.entries.push_back(e);
    Entry* stored = &g.entries.back();
    g.byID[idKey(e.id)] = stored;
    g.bySource[upper(e.sourcePath)] = stored;
    g.byCatalog[upper(e.volumeName)] = stored;
}

// __vmopVolumeMapRemove.
void indexRemove(__cmCatalogID id) {
    std::unique_lock lock(g.indexLock);
    auto found = g.byID.find(idKey(id));
    if (found == g.byID.end()) return;
    Entry* e = found->second;
    // The keys are computed from the entry itself, so the list element must go last. remove_if
    // compares addresses, so exactly this element is dropped.
    g.bySource.erase(upper(e->sourcePath));
    g.byCatalog.erase(upper(e->volumeName));
    g.byID.erase(found);
    g.entries.remove_if([e](const Entry& x) { return &x == e; });
}

bool entryBySource(const std::u16string& key, Entry* out) {
    // The key must already be upper case. The entry is copied out under the lock, so the caller
    // can use it after another thread has removed the original.
    std::shared_lock lock(g.indexLock);
    auto found = g.bySource.find(key);
    if (found == g.bySource.end()) return false;
    *out = *found->second;
    return true;
}

// The catalog path of an entry's container below the Holdfast root.
std::u16string containerPath(const Entry& e) {
    return e.sourcePath.substr(0, e.systemNameLength) + u"\\" + e.volumeName;
}

// A handle passed in is borrowed and left open; for null the class opens its own and closes it at
// the end of the scope. Copying is off because two owners would close one handle twice.
class Handle {
public:
    explicit Handle(__cmHandle given) : h_(given ? given : cmCatalogHandleOpen()), own_(!given) {}
    ~Handle() {
        if (own_) cmCatalogHandleClose(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    __cmHandle get() const { return h_; }

private:
    __cmHandle h_;
    bool own_;
};

void recordDelete(__dsdmDatasetHandle dataset, uint32_t number) {
    __dsdmDatasetHandle h = dsdmDatasetDup(dataset);
    TRY {
        dsdmRecordLocateByRecordNumber(h, number);
        dsdmRecordDelete(h);
    } CATCH {
        dsdmDatasetClose(h);
        THROW_LAST;
    } END
    dsdmDatasetClose(h);
}

// Whether a record is what the catalog holds: the id of its container.
// cmErrorNoInstance when the container is not there.
__cmCatalogID catalogIDOf(__cmHandle handle, const Entry& e) {
    const std::u16string path = containerPath(e);
    return cmCatalogIDGet(handle, vmHoldfastRootIDGet(), path.c_str(), cmIDGetTypeExistingObject);
}

// Runs inside __vmopInitialize, under g.mutex. Records that do not parse or whose container is
// gone are deleted, an id mismatch aborts the start, and the rest are indexed once per id.
void load() {
    Handle handle(nullptr);
    __dsdmDatasetHandle h = dsdmDatasetDup(g.dataset);
    uint32_t last = 0;
    TRY {
        while (dsdmRecordLocateNextByRecordNumber(h, last)) {
            last = dsdmRecordNumberGet(h);
            Entry e;
            if (!recordParse(h, &e)) {
                piciPrintf(nullptr, u"__vmopInitialize: record %d of '%s' is no volume map record, removed\n", last,
                           vmopVolumeMapDataset);
                dsdmRecordDelete(h);
                continue;
            }
            dsdmRecordRelease(h);
            __cmCatalogID id;
            bool present = true;
            // Only cmErrorNoInstance counts as a missing container. Other errors stop the load,
            // otherwise a passing catalog failure would cost the map record.
            TRY {
                id = catalogIDOf(handle.get(), e);
            } CATCH {
                if (CATCH_CODE != cmErrorNoInstance) THROW_LAST;
                present = false;
            } END
            if (!present) {
                piciPrintf(nullptr, u"Removing any existing fragment of catalog 0x%X/0x%X\n", e.id.CatalogNumber,
                           e.id.RecordNumber);
                TRY {
                    cmCatalogDelete(handle.get(), e.id);
                } CATCH {
                } END
                recordDelete(g.dataset, last);
                continue;
            }
            if (!(id == e.id)) {
                piciPrintf(nullptr, u"Volume map (0x%X/0x%X) and catalog ID (0x%X/0x%X) mismatch !\n",
                           e.id.CatalogNumber, e.id.RecordNumber, id.CatalogNumber, id.RecordNumber);
                THROW(vmErrorMismatch);
            }
            bool known = false;
            {
                std::shared_lock lock(g.indexLock);
                known = g.byID.count(idKey(e.id)) != 0;
            }
            if (!known) indexAdd(e);
        }
    } CATCH {
        dsdmDatasetClose(h);
        THROW_LAST;
    } END
    dsdmDatasetClose(h);
}

// A new volume: a map record, its container (a new catalog) and the
// indexes, all or nothing.
Entry volumeAdd(__cmHandle handle, const KRsfStorePathStruct* path, const Split& s, const std::u16string& key) {
    Entry e;
    const uint32_t token = cmCatalogTransactionBegin();
    __dsdmDatasetHandle h = dsdmDatasetDup(g.dataset);
    bool created = false;
    // The order follows the data: the record number goes into the volume name, the name into the
    // container path, and the container's id into the package. For record 12, "C:" becomes
    // "CDrive00012" and "DATA" becomes "Volume00012", so equal drive letters on two servers still
    // get different names, as byCatalog requires.
    TRY {
        dsdmRecordNew(h);
        created = true;
        e.recordNumber = dsdmRecordNumberGet(h);
        const std::u16string server = upper(s.server);
        const std::u16string volume = key.substr(server.size() + 1);
        e.volumeName = volume.size() >= 2 && volume[1] == u':'
                           ? kr::format(u"%cDrive%05u", volume[0], e.recordNumber)
                           : kr::format(u"%s%05u", u"Volume", e.recordNumber);
        e.sourcePath = key;
        e.systemNameLength = uint32_t(server.size());
        e.id = cmCatalogIDGet(handle, vmHoldfastRootIDGet(), containerPath(e).c_str(), cmIDGetTypeCreateDataset);
        const uint32_t volumeChars = uint32_t(e.volumeName.size() + 1), sourceChars = uint32_t(key.size() + 1);
        auto* p = static_cast<uint8_t*>(
            dsdmPackageAdd(h, nullptr, dsdmPackageVolumeMapping, 24 + 2 * (volumeChars + sourceChars)));
        put32(p, 1);
        put32(p + 4, e.id.CatalogNumber);
        put32(p + 8, e.id.RecordNumber);
        put32(p + 12, sourceChars);
        put32(p + 16, e.systemNameLength);
        put32(p + 20, volumeChars);
        for (std::size_t i = 0; i < e.volumeName.size(); ++i) put16(p + 24 + 2 * i, e.volumeName[i]);
        for (std::size_t i = 0; i < key.size(); ++i) put16(p + 24 + 2 * (volumeChars + i), key[i]);
        dsdmRecordRelease(h);
        indexAdd(e);
        if (piciVolumeLevelGet() > 1)
            piciPrintf(nullptr, u"Volume Map Add %s = %s (0x%X/0x%X)\n", key, e.volumeName, e.id.CatalogNumber,
                       e.id.RecordNumber);
        tiCatalogServerAdd(path);
    } CATCH {
        indexRemove(e.id);
        if (created) {
            // With a RecordBuffer the new record is still held by h and is deleted through it;
            // after the release it has to be found again by number. An error here is swallowed so
            // that the dataset handle and the transaction are still closed.
            TRY {
                if (h->RecordBuffer)
                    dsdmRecordDelete(h);
                else
                    recordDelete(g.dataset, e.recordNumber);
            } CATCH {
            } END
        }
        dsdmDatasetClose(h);
        cmCatalogTransactionEnd(token);
        THROW_LAST;
    } END
    dsdmDatasetClose(h);
    cmCatalogTransactionEnd(token);
    return e;
}

void notStarted() {
    if (!g.dataset) THROW(vmErrorUnknownVolume);
}

}  // namespace

void __vmopInitialize(BOOLEAN rootExisted) {
    std::lock_guard lock(g.mutex);
    // With a newly created root, no record of an old map can match a container below it, so the
    // dataset is dropped first. A failure, such as no dataset to delete, is ignored.
    if (!rootExisted) {
        TRY {
            dsdmDatasetDelete(vmopVolumeMapDataset, TRUE);
        } CATCH {
        } END
    }
    TRY {
        dsdmDatasetCreate(vmopVolumeMapDataset, TRUE, 512, 256, {});
    } CATCH {
        piciPrintf(nullptr, u"__vmopInitialize: '%s' dataset already exists, continuing...\n", vmopVolumeMapDataset);
    } END
    g.dataset = dsdmDatasetOpen(vmopVolumeMapDataset, TRUE, 512);
    // A failed load drops the partly filled index too. __vmopDeinitialize locks g.mutex again on
    // this thread, which needs the mutex to be recursive.
    TRY {
        load();
    } CATCH {
        __vmopDeinitialize();
        THROW_LAST;
    } END
}

void __vmopDeinitialize() {
    std::lock_guard lock(g.mutex);
    // Null makes notStarted throw from here on. After a failed load this method runs a second time
    // from vmDeinitialize and finds nothing to close.
    if (g.dataset) dsdmDatasetClose(std::exchange(g.dataset, nullptr));
    std::unique_lock index(g.indexLock);
    g.byID.clear();
    g.bySource.clear();
    g.byCatalog.clear();
    g.entries.clear();
}

// Splits a store path in two: *id receives the container of the volume, or of the server when no
// volume is named, and the result is the remainder as a relative path. "\\srv1\c:\dir\f" yields
// the id for "SRV1\C:" and "dir\f". With lookupOnly nothing is created and an unknown volume
// throws.
KRsfStorePath vmopPathToCatalogPath(__cmHandle handle, const KRsfStorePathStruct* path, BOOLEAN lookupOnly,
                                    __cmCatalogID* id) {
    notStarted();
    const Split s = split(std::u16string_view(path->Name));
    Handle h(handle);
    if (!s.volume.empty()) {
        const std::u16string key = upper(s.server + u"\\" + s.volume);
        Entry e;
        if (!entryBySource(key, &e)) {
            if (lookupOnly) {
                gseaAttachText(KRgseaPathName, path->Name);
                THROW(vmErrorUnknownVolume);
            }
            // The first look runs without g.mutex, so another thread may have added the volume
            // meanwhile. Looking again under the mutex keeps a second record from being made.
            std::lock_guard lock(g.mutex);
            if (!entryBySource(key, &e)) e = volumeAdd(h.get(), path, s, key);
        }
        *id = e.id;
    } else {
        const std::u16string server = upper(s.server);
        *id = cmCatalogIDGet(h.get(), vmHoldfastRootIDGet(), server.c_str(),
                             lookupOnly ? cmIDGetTypeExistingObject : cmIDGetTypeCreateContainer);
    }
    return sfspStorePathCreate(NTRelative, s.rest.c_str(), nullptr, nullptr);
}

// The way back from a catalog path: "SRV1\CDrive00001\dir" becomes "\\SRV1\C:\dir". The volume
// name alone picks the entry; the server in the result comes from the entry's source path. A
// server without a volume is not looked up.
KRsfStorePath vmopCatalogPathToStorePath(const char16_t* catalogPath) {
    const Split s = split(catalogPath ? catalogPath : u"");
    if (s.volume.empty()) return sfspStorePathCreate(NTSystemRooted, (u"\\\\" + s.server).c_str(), nullptr, nullptr);
    std::u16string source;
    {
        std::shared_lock lock(g.indexLock);
        auto found = g.byCatalog.find(upper(s.volume));
        if (found != g.byCatalog.end()) source = found->second->sourcePath;
    }
    if (source.empty()) {
        gseaAttachText(KRgseaPathName, catalogPath);
        THROW(vmErrorUnknownVolume);
    }
    std::u16string text = u"\\\\" + source;
    if (!s.rest.empty()) text += u"\\" + s.rest;
    return sfspStorePathCreate(NTSystemRooted, text.c_str(), nullptr, nullptr);
}

KRsfStorePath vmopCatalogIDToStorePath(__cmCatalogID id) {
    {
        // If the id is a volume's own container, the index answers at once. Other ids have to be
        // opened to learn their catalog path, which is then translated.
        std::shared_lock lock(g.indexLock);
        auto found = g.byID.find(idKey(id));
        if (found != g.byID.end()) {
            const std::u16string text = u"\\\\" + found->second->sourcePath;
            return sfspStorePathCreate(NTSystemRooted, text.c_str(), nullptr, nullptr);
        }
    }
    __cmHandle handle = cmCatalogHandleOpen();
    __cmObjectHandle o = nullptr;
    KRsfStorePath catalog = nullptr;
    KRsfStorePath out = nullptr;
    TRY {
        o = cmObjectOpen(handle, id.CatalogNumber, id.RecordNumber, FALSE);
        catalog = cmObjectStorePathGet(o, {});
        out = vmopCatalogPathToStorePath(catalog->Name);
    } CATCH {
        if (catalog) sfspStorePathFree(catalog);
        if (o) cmObjectClose(o);
        cmCatalogHandleClose(handle);
        THROW_LAST;
    } END
    sfspStorePathFree(catalog);
    cmObjectClose(o);
    cmCatalogHandleClose(handle);
    return out;
}

uint8_t vmopSourcePathSet(__cmCatalogID id, KRsfStorePath path) {
    std::shared_lock lock(g.indexLock);
    auto found = g.byID.find(idKey(id));
    if (found == g.byID.end()) return 0;
    const std::u16string text = u"\\\\" + found->second->sourcePath;
    sfspStorePathSet(path, NTSystemRooted, text.c_str());
    return 1;
}

namespace {

// A volume's catalog, its map record and its index entries.
void volumeRemove(__cmHandle handle, const Entry& e) {
    // The index entry goes last: if an earlier step throws, the volume can still be found by its
    // path. If the process ends after the catalog is gone but before the record is, the next load
    // finds no container and removes the record.
    vmaoCatalogObjectsRemove(e.id.CatalogNumber);
    cmCatalogDelete(handle, e.id);
    recordDelete(g.dataset, e.recordNumber);
    indexRemove(e.id);
}

}  // namespace

void vmopCatalogDelete(const KRsfStorePathStruct* path) {
    notStarted();
    if (piciVolumeLevelGet() > 0) piciPrintf(nullptr, u"vmopCatalogDelete of %s\n", path->Name);
    const Split s = split(std::u16string_view(path->Name));
    // Only "\\SRV1\C:" or "\\SRV1" is accepted, one volume or a server with its volumes; a path
    // further down is refused.
    if (!s.rest.empty()) {
        gseaAttachText(KRgseaPathName, path->Name);
        THROW(vmErrorBelowVolume);
    }
    std::lock_guard lock(g.mutex);
    Handle handle(nullptr);
    const std::u16string server = upper(s.server);
    if (!s.volume.empty()) {
        Entry e;
        if (!entryBySource(upper(s.server + u"\\" + s.volume), &e)) {
            gseaAttachText(KRgseaPathName, path->Name);
            THROW(vmErrorUnknownVolume);
        }
        volumeRemove(handle.get(), e);
    }
    // For a server path this lookup comes before any deletion, so an unknown server throws with
    // nothing changed.
    const __cmCatalogID serverID =
        cmCatalogIDGet(handle.get(), vmHoldfastRootIDGet(), server.c_str(), cmIDGetTypeExistingObject);
    if (s.volume.empty()) {
        // The entries are copied first because volumeRemove takes indexLock exclusively and erases
        // from g.entries; calling it inside the loop would block on the lock held here.
        std::vector<Entry> volumes;
        {
            std::shared_lock index(g.indexLock);
            for (const Entry& e : g.entries)
                if (upper(e.sourcePath.substr(0, e.systemNameLength)) == server) volumes.push_back(e);
        }
        for (const Entry& e : volumes) volumeRemove(handle.get(), e);
    }
    // A server container left without children goes too.
    __cmCatalogScanHandle scan = cmCatalogScanOpen(handle.get(), serverID.CatalogNumber, serverID.RecordNumber,
                                                   nullptr, cmStampLatest, cmScanIncludeDeleted);
    __cmCatalogID child;
    BOOLEAN any = FALSE;
    TRY {
        any = cmCatalogScanNext(scan, &child, nullptr, nullptr);
    } CATCH {
        cmCatalogScanClose(scan);
        THROW_LAST;
    } END
    cmCatalogScanClose(scan);
    // Children that are only marked deleted count as well, because of cmScanIncludeDeleted, and
    // keep the server container.
    if (any) return;
    cmInstanceStamp stamp = 0;
    {
        __cmObjectHandle o = cmObjectOpen(handle.get(), serverID.CatalogNumber, serverID.RecordNumber, FALSE);
        cmInstanceStamp latest = cmStampLatest;
        BOOLEAN container = FALSE, deleted = FALSE;
        cmObjectInstanceSelect(o, &latest, TRUE, &container, &deleted);
        // The deletion is stamped later than the newest instance: 1000 gives 1001. If the select
        // leaves cmStampLatest in place there is no number to go by, and the current time plus one
        // is used.
        stamp = latest == cmStampLatest ? uint32_t(pidtTimeGet(nullptr)) + 1 : latest + 1;
        cmObjectClose(o);
    }
    cmObjectDelete(handle.get(), serverID.CatalogNumber, serverID.RecordNumber, stamp, nullptr, nullptr, FALSE);
    cmObjectRemove(handle.get(), serverID.CatalogNumber, serverID.RecordNumber, FALSE);
}

// Reads the dataset instead of the index, and unlike load it deletes nothing. An error for one
// volume is printed by the inner CATCH and the walk goes on.
void vmopVolumeMapDump(__piciScreenHandle screen) {
    std::lock_guard lock(g.mutex);
    notStarted();
    Handle handle(nullptr);
    __dsdmDatasetHandle h = dsdmDatasetDup(g.dataset);
    uint32_t last = 0;
    TRY {
        while (dsdmRecordLocateNextByRecordNumber(h, last)) {
            last = dsdmRecordNumberGet(h);
            Entry e;
            const bool parsed = recordParse(h, &e);
            dsdmRecordRelease(h);
            if (!parsed) {
                piciPrintf(screen, u"Record %d is no volume map record\n", last);
                continue;
            }
            // vmopVolumeMapValidate: the record against the catalog.
            TRY {
                const __cmCatalogID id = catalogIDOf(handle.get(), e);
                if (!(id == e.id)) {
                    gseaAttachNumber(KRgseaCatalogNumber, id.CatalogNumber);
                    THROW(vmErrorMismatch);
                }
                piciPrintf(screen, u"%s  CatID:{%d, %d}\n", e.volumeName, id.CatalogNumber, id.RecordNumber);
            } CATCH {
                gseaErrorStringPrint(e.volumeName.c_str(), CATCH_CODE, nullptr, screen);
            } END
        }
    } CATCH {
        dsdmDatasetClose(h);
        THROW_LAST;
    } END
    dsdmDatasetClose(h);
}

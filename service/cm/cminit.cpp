// The catalog manager's start and stop, its root items, catalog handles,
// the creation, deletion and removal of catalogs, catalog transactions and
// the undelete list.
#include <cstring>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pii.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/cm/cm_internal.h"
#include "service/cm/cmnl.h"

using namespace cm;
using kr::le::put32;

namespace cm {

// Built on first use, and shared by the whole catalog manager.
Globals& globals() {
    static Globals g;
    return g;
}

void Ds::close() {
    // The member is cleared before the dataset is closed, so closing again does nothing.
    if (h_) dsdmDatasetClose(std::exchange(h_, nullptr));
}

void assertReport(const char* file, int line) { pitBreakpointNT(file, line, pitBreakpointNoStackTrace); }

// The comparison is strict: level(1) holds from volume level 2 upwards.
bool level(uint32_t above) { return piciVolumeLevelGet() > above; }

void attachID(__cmCatalogID id) {
    gseaAttachNumber(KRgseaCatalogNumber, id.CatalogNumber);
    gseaAttachNumber(KRgseaCatalogRecord, id.RecordNumber);
}

// Puts the record database into failure mode and throws the same code. Callers note the failure,
// leave their CATCH block and call this afterwards.
[[noreturn]] void failureMode(uint32_t code, uint32_t catalogNumber) {
    gseaAttachNumber(KRgseaCatalogNumber, catalogNumber);
    dsdmFailureSet(code);
    THROW(code);
}

[[noreturn]] void failureModeID(uint32_t code, __cmCatalogID id) {
    attachID(id);
    dsdmFailureSet(code);
    THROW(code);
}

[[noreturn]] void throwPath(uint32_t code, std::u16string_view path) {
    gseaAttachText(KRgseaPathName, path);
    THROW(code);
}

// Splits at the last backslash: "a\b\c" gives "a\b" and "c", while "c" gives an empty parent,
// which stands for the catalog's root.
std::pair<std::u16string, std::u16string> splitParent(std::u16string_view path) {
    const std::size_t at = path.rfind(u'\\');
    if (at == std::u16string_view::npos) return {u"", std::u16string(path)};
    return {std::u16string(path.substr(0, at)), std::u16string(path.substr(at + 1))};
}

// An empty side brings no backslash with it, so joining to the empty root path of catalog 0 leaves
// the other side unchanged.
std::u16string joinPath(std::u16string_view a, std::u16string_view b) {
    if (a.empty()) return std::u16string(b);
    if (b.empty()) return std::u16string(a);
    std::u16string out(a);
    if (out.back() != u'\\') out += u'\\';
    out += b;
    return out;
}

std::u16string upper(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) c = kr::u16upper(c);
    return out;
}

bool equalsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (kr::u16upper(a[i]) != kr::u16upper(b[i])) return false;
    return true;
}

std::vector<Pkg> packagesOf(__dsdmDatasetHandle h) {
    std::vector<Pkg> out;
    packagesOf(h, out);
    return out;
}

// Lists a record's packages in chain order, each with its type, its size and the offset of its
// data from the first package's data. A null record gives an empty list. The walk relies on the
// chain ending in a dsdmPackageLast header.
void packagesOf(__dsdmDatasetHandle h, std::vector<Pkg>& out) {
    // Room for a record of a few versions at once, not a reallocation
    // every few packages; and the chain is read through its package
    // headers in place, not with three calls for every package.
    out.clear();
    out.reserve(32);
    uint8_t* first = recordData(h);
    for (uint8_t* p = first; p;) {
        __dsdmPackageHeader head;
        // The header lies directly in front of the data, and it is copied out because its address
        // need not be aligned for the struct.
        std::memcpy(&head, p - sizeof head, sizeof head);
        out.push_back({head.PackageType(), uint32_t(p - first), head.PackageSize()});
        // The next header starts where this data ends. If the first package has 40 bytes, the
        // second one's offset is 40 plus the size of a header.
        uint8_t* next = p + head.PackageSize();
        std::memcpy(&head, next, sizeof head);
        p = head.PackageType() == dsdmPackageLast ? nullptr : next + sizeof head;
    }
}

// Stops at a zero character or at the end of the bytes, so text without a terminator is not read
// past its package. An odd last byte is ignored: 5 bytes give at most two characters.
std::u16string textAt(const uint8_t* p, uint32_t bytes) {
    std::u16string out;
    for (uint32_t i = 0; i + 1 < bytes; i += 2) {
        const char16_t c = char16_t(kr::le::get16(p + i));
        if (c == 0) break;
        out.push_back(c);
    }
    return out;
}

}  // namespace cm

// The number is written in hex and padded to four digits, so catalog 26 has "CatOb001a"; a larger
// number simply takes more digits.
std::u16string cmObjectDatasetName(uint32_t n) { return kr::format(u"CatOb%04x", n); }
std::u16string cmPathDatasetName(uint32_t n) { return kr::format(u"CatPI%04x", n); }

BOOLEAN cmCatalogIDEqual(const __cmCatalogID& a, const __cmCatalogID& b) { return a == b ? TRUE : FALSE; }

__piciScreenHandle cmScreenGet() { return globals().screen; }

namespace {

// The 44 package of a record: version 2, no instance, the path.
void objectInfoAdd(__dsdmDatasetHandle h, std::u16string_view path) {
    // 16 bytes come before the text, then two for each character and two for the terminator: the
    // path "ab" takes 22 bytes.
    auto* p = static_cast<uint8_t*>(
        dsdmPackageAdd(h, nullptr, dsdmPackageObjectInfo, uint32_t(16 + 2 * (path.size() + 1))));
    put32(p, kDataVersion);
    for (std::size_t i = 0; i < path.size(); ++i) kr::le::put16(p + 16 + 2 * i, path[i]);
}

// rootItemGet reads the parent id back from offsets 4 and 8 and requires 12 bytes, so the two must
// change together.
void containerInfoAdd(__dsdmDatasetHandle h, __cmCatalogID id) {
    auto* p = static_cast<uint8_t*>(dsdmPackageAdd(h, nullptr, dsdmPackageContainerInfo, 12));
    put32(p, kDataVersion);
    put32(p + 4, id.CatalogNumber);
    put32(p + 8, id.RecordNumber);
}

// Record 1 of a new object dataset: the catalog's root path and parent.
void rootRecordWrite(__dsdmDatasetHandle ob, std::u16string_view rootPath, __cmCatalogID parent) {
    // This has to be the first record written to the dataset, because rootItemGet looks for it
    // under number 1. It also expects the object info package ahead of the container info.
    dsdmRecordNew(ob);
    objectInfoAdd(ob, rootPath);
    containerInfoAdd(ob, parent);
    CM_ASSERT(dsdmRecordNumberGet(ob) == 1);
    dsdmRecordRelease(ob);
}

// Hands the error back as a code so that the caller can sort the cases and throw outside a CATCH
// block. On failure the handle is left as it was.
bool openFails(const std::u16string& name, __dsdmDatasetHandle* out, uint32_t* code) {
    *code = 0;
    TRY {
        *out = dsdmDatasetOpen(name.c_str(), FALSE, 512);
    } CATCH {
        *code = CATCH_CODE;
    } END
    return *code != 0;
}

void pathDatasetCreate(uint32_t n) {
    dsdmDatasetCreate(cmPathDatasetName(n).c_str(), FALSE, 512, 4096, {{dsdmKeyCHARPZ, uint16_t(kKeyBytes)}});
}
// Uses the configured cluster size, so globals().clusterSize must be set before the first call.
void objectDatasetCreate(uint32_t n) {
    dsdmDatasetCreate(cmObjectDatasetName(n).c_str(), FALSE, 512, globals().clusterSize, {});
}

// Deletes whatever is left of catalog N's datasets (a crash between their
// creation and the commit of the records naming them leaves them behind).
void datasetsDelete(uint32_t n) {
    // Each delete has its own TRY, so that a missing path dataset does not keep the object dataset
    // from being deleted. Errors are dropped, as there may be nothing to delete.
    for (const std::u16string& name : {cmPathDatasetName(n), cmObjectDatasetName(n)}) {
        TRY {
            dsdmDatasetDelete(name.c_str(), FALSE);
        } CATCH {
        } END
    }
}

// Records 1 to 3 of catalog 0 and the path-index record of its root.
void firstStartRecords() {
    // The order of creation fixes the record numbers: the root record is 1, the root container
    // gets cmRootRecord, and the placeholder gets 3.
    Globals& g = globals();
    const uint32_t token = cmCatalogTransactionBegin();
    TRY {
        rootRecordWrite(g.ob0, u"", {});
        Ds ob(dsdmDatasetDup(g.ob0));
        const uint32_t root = objectRecordCreate(0, u"");
        CM_ASSERT(root == cmRootRecord);
        pathRecordCreate(0, u"", {0, cmRootRecord});
        const uint32_t placeholder = objectRecordCreate(0, kPlaceholderPath);
        CM_ASSERT(placeholder == 3);
    } CATCH {
        cmCatalogTransactionEnd(token);
        THROW_LAST;
    } END
    cmCatalogTransactionEnd(token);
}

// Opens catalog 0's two datasets or creates them on a first start. Whether the path dataset was
// there decides which it is, and the object dataset has to agree.
void cmInitializeDatasets() {
    Globals& g = globals();
    piciPrintf(g.screen, u"__cmInitialize: Initializing CM...\n");
    g.counterPI = dsdmCounterInstanceAdd(u"CatalogPI");
    g.counterOB = dsdmCounterInstanceAdd(u"CatalogOB");

    bool firstStart = false;
    uint32_t code = 0;
    if (openFails(cmPathDatasetName(0), &g.pi0, &code)) {
        // This one code leads to creation. Any other means that the dataset could not be opened
        // for another reason, and making a new one would be wrong.
        if (code != 0x90000803) {
            assertReport(__FILE__, __LINE__);
            THROW(code);
        }
        pathDatasetCreate(0);
        g.pi0 = dsdmDatasetOpen(cmPathDatasetName(0).c_str(), FALSE, 512);
        firstStart = true;
    }
    dsdmDatasetCounterInstanceSet(g.pi0, g.counterPI);

    // Read before the object dataset of catalog 0 may be created below, which takes its cluster
    // size from here.
    g.clusterSize = uint32_t(piiProfileIntGet(u"Catalog Manager", u"ObjectDataSetClusterSize", 1024));
    const bool missing = openFails(cmObjectDatasetName(0), &g.ob0, &code);
    // One dataset present without the other is refused, not repaired: an object dataset next to a
    // path dataset just created, or a path dataset whose object dataset is missing.
    if (missing != firstStart || (missing && code != 0x90000803)) {
        if (!missing) dsdmDatasetClose(std::exchange(g.ob0, nullptr));
        // Clearing the handles matters because cmInitialize answers the throw with cmDeinitialize,
        // which closes whatever is still set.
        dsdmDatasetClose(std::exchange(g.pi0, nullptr));
        gseaAttachNumber(KRgseaCatalogNumber, 0);
        THROW(cmErrorFailure);
    }
    if (missing) {
        objectDatasetCreate(0);
        g.ob0 = dsdmDatasetOpen(cmObjectDatasetName(0).c_str(), FALSE, 512);
    }
    dsdmDatasetCounterInstanceSet(g.ob0, g.counterOB);
    // Datasets made by a first start that ended before its records were
    // committed are empty: the first start's records are still due.
    if (!firstStart && dsdmRecordCountGet(g.ob0) == 0 && !pathRecordExists(0, u"")) firstStart = true;
    if (firstStart) firstStartRecords();
}

}  // namespace

// --- Root items -------------------------------------------------------------------------

namespace {

// Opens catalog n on first use and keeps its handles, root path and parent for later calls. The
// caller must hold the globals' mutex, and the reference must not be used once rootForget or
// cmDeinitialize has erased the item. A failed open leaves nothing in the map.
RootItem& rootItemGet(uint32_t n) {
    Globals& g = globals();
    auto found = g.roots.find(n);
    if (found != g.roots.end()) return found->second;
    RootItem item;
    item.id = {n, cmRootRecord};
    uint32_t code = 0;
    TRY {
        item.ob = dsdmDatasetOpen(cmObjectDatasetName(n).c_str(), FALSE, 512);
        dsdmDatasetCounterInstanceSet(item.ob, g.counterOB);
        item.pi = dsdmDatasetOpen(cmPathDatasetName(n).c_str(), FALSE, 512);
        dsdmDatasetCounterInstanceSet(item.pi, g.counterPI);
        Ds ob(dsdmDatasetDup(item.ob));
        dsdmRecordLocateByRecordNumber(ob.get(), 1);
        const std::vector<Pkg> pkgs = packagesOf(ob.get());
        if (pkgs.size() < 2 || pkgs[0].type != dsdmPackageObjectInfo || pkgs[1].type != dsdmPackageContainerInfo ||
            pkgs[1].size < 12) {
            // Record 1 must begin with the two packages that rootRecordWrite adds, in that order,
            // and the second must be long enough to hold the parent id.
            assertReport(__FILE__, __LINE__);
            gseaAttachNumber(KRgseaCatalogNumber, n);
            THROW(cmErrorCorrupt);
        }
        const uint8_t* data = recordData(ob.get());
        item.rootPath = textAt(data + 16, pkgs[0].size > 16 ? pkgs[0].size - 16 : 0);
        const uint8_t* ci = data + pkgs[1].off;
        item.parent = {kr::le::get32(ci + 4), kr::le::get32(ci + 8)};
    } CATCH {
        code = CATCH_CODE;
    } END
    if (code) {
        // The item does not close its handles by itself. The object dataset may be open already
        // when the path dataset fails to open, so each is checked and closed here.
        if (item.ob) dsdmDatasetClose(item.ob);
        if (item.pi) dsdmDatasetClose(item.pi);
        // cmCatalogExists relies on this translation: cmErrorNotFound is the one code it takes to
        // mean that there is no such catalog.
        if (code == 0x90000803) {
            gseaAttachNumber(KRgseaCatalogNumber, n);
            THROW(cmErrorNotFound);
        }
        THROW(code);
    }
    return g.roots.emplace(n, std::move(item)).first->second;
}

}  // namespace

namespace cm {

// The lock covers the lookup and the duplication together, so rootForget cannot close the kept
// handle between the two. The duplicate belongs to the caller.
Ds piDup(uint32_t n) {
    std::lock_guard lock(globals().mutex);
    return Ds(dsdmDatasetDup(rootItemGet(n).pi));
}

Ds obDup(uint32_t n) {
    std::lock_guard lock(globals().mutex);
    return Ds(dsdmDatasetDup(rootItemGet(n).ob));
}

// Returns a copy without the dataset handles, so it can be used after the lock is released and
// even after the item is forgotten. datasetRemove depends on that.
RootItem rootInfo(uint32_t n) {
    std::lock_guard lock(globals().mutex);
    const RootItem& item = rootItemGet(n);
    RootItem copy;
    copy.id = item.id;
    copy.rootPath = item.rootPath;
    copy.parent = item.parent;
    return copy;
}

// Closes the kept handles of a catalog, which datasetRemove does before it deletes the datasets. A
// catalog that is not in the map is ignored.
void rootForget(uint32_t n) {
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    auto found = g.roots.find(n);
    if (found == g.roots.end()) return;
    dsdmDatasetClose(found->second.ob);
    dsdmDatasetClose(found->second.pi);
    g.roots.erase(found);
}

// datasetCreate draws catalog numbers from this same dataset. The result is an upper bound for a
// scan, not a count, since numbers below it may belong to deleted catalogs.
uint32_t highestCatalog() { return dsdmDatasetReadLock(globals().pi0); }

}  // namespace cm

uint32_t cmCatalogNumberHighGet() { return highestCatalog(); }

BOOLEAN cmCatalogExists(uint32_t n) {
    // The check opens the catalog and leaves it in the map if it exists. An error other than
    // cmErrorNotFound, such as a corrupt root record, is passed on and not taken for absence.
    BOOLEAN exists = TRUE;
    TRY {
        rootInfo(n);
    } CATCH {
        if (CATCH_CODE != cmErrorNotFound) THROW_LAST;
        exists = FALSE;
    } END
    return exists;
}

std::u16string __cmDSRootPathGet(uint32_t n) { return rootInfo(n).rootPath; }

BOOLEAN __cmDSCatalogIsRoot(__cmCatalogID id) {
    // The zero id counts as a root without a lookup; any other id needs both the root record
    // number and an existing catalog.
    if (id == __cmCatalogID{}) return TRUE;
    return id.RecordNumber == cmRootRecord && cmCatalogExists(id.CatalogNumber) ? TRUE : FALSE;
}

// --- Module ------------------------------------------------------------------------------

void cmInitialize() {
    Globals& g = globals();
    g.state = StateInitializing;
    g.screen = piciScreenCreate(u"Catalog Management");
    piciScreenAttributeSet(g.screen, 23, 23);
    // If either step throws, cmDeinitialize releases whatever had been set up before the error
    // goes on to the caller.
    TRY {
        cmInitializeDatasets();
        cmCommandRegister();
    } CATCH {
        cmDeinitialize();
        THROW_LAST;
    } END
    piciPrintf(nullptr, u"Catalog Management Initialized\n");
    g.state = StateInitialized;
}

// Each resource is tested before its release, so this also works after a start that stopped
// halfway. Datasets are closed before the counter instances set on them are removed. Catalog
// handles still open are deleted here, so callers must not use or close them afterwards.
void cmDeinitialize() {
    Globals& g = globals();
    cmTestDeinit();
    g.state |= StateShuttingDown;
    std::lock_guard lock(g.mutex);
    if (g.pi0) dsdmDatasetClose(std::exchange(g.pi0, nullptr));
    if (g.ob0) dsdmDatasetClose(std::exchange(g.ob0, nullptr));
    for (auto& [n, item] : g.roots) {
        dsdmDatasetClose(item.ob);
        dsdmDatasetClose(item.pi);
    }
    g.roots.clear();
    for (__cmContext* c : g.handles) delete c;
    g.handles.clear();
    if (g.counterPI >= 0) dsdmCounterInstanceRemove(std::exchange(g.counterPI, -1));
    if (g.counterOB >= 0) dsdmCounterInstanceRemove(std::exchange(g.counterOB, -1));
    if (g.screen) piciScreenDestroy(std::exchange(g.screen, nullptr));
    {
        std::lock_guard undelete(g.undeleteMutex);
        g.undelete.clear();
    }
    g.state = 0;
}

// --- Catalog handles ---------------------------------------------------------------------

__cmHandle cmCatalogHandleOpen() {
    Globals& g = globals();
    auto* c = new __cmContext;
    std::lock_guard lock(g.mutex);
    // The set lets cmCatalogHandleClose recognise a handle that is still open, and lets
    // cmDeinitialize delete those left over.
    g.handles.insert(c);
    return c;
}

void cmCatalogHandleClose(__cmHandle handle) {
    if (!handle) return;
    Globals& g = globals();
    {
        std::lock_guard lock(g.mutex);
        // Whoever erases the handle from the set deletes it. Closing a handle twice is reported
        // and returns before the delete.
        if (g.handles.erase(handle) == 0) {
            assertReport(__FILE__, __LINE__);
            return;
        }
    }
    delete handle;
}

// --- Transactions and the undelete list --------------------------------------------------

namespace {
// Depth is counted for each thread, so nested transactions share the session of the outermost one.
thread_local uint32_t transactionDepth = 0;
}

// When datasetCreate runs inside a transaction of cmCatalogIDGet, the depth goes from 1 to 2 and
// back, and the session ends with the outer call. Each Begin needs an End on the same thread, on
// error paths too, or the depth stays above zero and the session remains open.
uint32_t cmCatalogTransactionBegin() {
    if (transactionDepth == 0) dsdmTransactionSessionBegin();
    ++transactionDepth;
    return kTransactionToken;
}

void cmCatalogTransactionEnd(uint32_t token) {
    CM_ASSERT(token == kTransactionToken && transactionDepth > 0);
    // Without this return, an End too many would wrap the unsigned depth round to its largest
    // value.
    if (transactionDepth == 0) return;
    if (--transactionDepth == 0) dsdmTransactionSessionEnd();
}

namespace {
// Catalog number in the upper half, record number in the lower: {2, 5} gives 0x200000005. The cast
// has to come before the shift, which would otherwise be done in 32 bits.
uint64_t key(__cmCatalogID id) { return uint64_t(id.CatalogNumber) << 32 | id.RecordNumber; }
}  // namespace

// The mark is kept in memory and goes when the manager stops. Setting it twice still takes just
// one clearing.
void cmObjectUndeleteSet(__cmCatalogID id, BOOLEAN set) {
    Globals& g = globals();
    std::lock_guard lock(g.undeleteMutex);
    if (set)
        g.undelete.insert(key(id));
    else
        g.undelete.erase(key(id));
}

BOOLEAN cmObjectUndeleteCheck(__cmCatalogID id) {
    Globals& g = globals();
    std::lock_guard lock(g.undeleteMutex);
    return g.undelete.count(key(id)) ? TRUE : FALSE;
}

// --- Catalog creation, deletion and removal ----------------------------------------------

namespace cm {

// Makes the two datasets of a new catalog and the records its root needs. The name in the parent
// catalog is not entered here; leafResolve does that with the id returned. An error in any step
// ends in failure mode with cmErrorFailure.
__cmCatalogID datasetCreate(__cmCatalogID parentContainer, std::u16string_view rootPath) {
    Globals& g = globals();
    const uint32_t token = cmCatalogTransactionBegin();
    uint32_t n = 0;
    bool failed = false;
    TRY {
        n = dsdmUniqueNumberGet(g.pi0);
        datasetsDelete(n);
        pathDatasetCreate(n);
        objectDatasetCreate(n);
        {
            Ds ob(dsdmDatasetOpen(cmObjectDatasetName(n).c_str(), FALSE, 512));
            rootRecordWrite(ob.get(), rootPath, parentContainer);
        }
        CM_ASSERT(objectRecordCreate(n, u"") == cmRootRecord);
        pathRecordCreate(n, u"", {n, cmRootRecord});
    } CATCH {
        failed = true;
    } END
    cmCatalogTransactionEnd(token);
    // Comes after the transaction has ended. If no number could be drawn, n is still 0 and the
    // error names catalog 0.
    if (failed) failureMode(cmErrorFailure, n);
    return {n, cmRootRecord};
}

// Takes a catalog out of its parent first and deletes its datasets last, after the parent's
// transaction has ended. Catalogs below it are left to cmCatalogDelete.
void datasetRemove(uint32_t n) {
    RootItem item;
    TRY {
        item = rootInfo(n);
    } CATCH {
        if (CATCH_CODE == cmErrorNotFound) gseaAttachNumber(KRgseaCatalogNumber, n);
        THROW_LAST;
    } END
    piciPrintf(globals().screen, u"__cmDSDatasetRemove: Catalog Number = 0d0%d Path = %s\n", n, item.rootPath);
    // The kept handles must be closed before the datasets are deleted. The item used from here on
    // is a copy, so it outlives this call.
    rootForget(n);
    const uint32_t parent = item.parent.CatalogNumber;
    // The parent may be gone already: cmCatalogDelete removes a catalog before those below it.
    // There is then no entry left to remove, and the datasets are deleted directly.
    if (parent != n && cmCatalogExists(parent)) {
        // The boundary record and the entry are keyed by the root path
        // relative to the parent catalog's root.
        const std::u16string parentRoot = parent == 0 ? u"" : rootInfo(parent).rootPath;
        // With the parent's root "vol" and this catalog's root "vol\a", the key is "a". Below
        // catalog 0, whose root path is empty, the whole path is the key.
        std::u16string relative = item.rootPath;
        if (!parentRoot.empty() && relative.size() > parentRoot.size() &&
            relative.compare(0, parentRoot.size(), parentRoot) == 0 && relative[parentRoot.size()] == u'\\')
            relative = relative.substr(parentRoot.size() + 1);
        const uint32_t token = cmCatalogTransactionBegin();
        uint32_t code = 0;
        TRY {
            if (pathRecordExists(parent, relative)) pathRecordDelete(parent, relative);
            pathNameRemove(relative, parent, cmRootRecord);
        } CATCH {
            code = CATCH_CODE;
        } END
        cmCatalogTransactionEnd(token);
        // Reported as cmErrorNotFound whatever the cause, and before the datasets are deleted.
        // cmCatalogDelete reacts to that code by deleting them itself, then passes the error on.
        if (code) {
            gseaAttachNumber(KRgseaCatalogNumber, n);
            THROW(cmErrorNotFound);
        }
    }
    dsdmDatasetDelete(cmPathDatasetName(n).c_str(), FALSE);
    dsdmDatasetDelete(cmObjectDatasetName(n).c_str(), FALSE);
}

}  // namespace cm

void cmCatalogDelete(__cmHandle, __cmCatalogID id) {
    // Takes the id of a catalog's root; catalog 0 and ids of other records are refused.
    if (id.CatalogNumber == 0 || id.RecordNumber != cmRootRecord) {
        attachID(id);
        THROW(cmErrorNotFound);
    }
    Globals& g = globals();
    // Held for the whole deletion, while rootInfo, rootForget and the recursive call lock it again
    // on the same thread, so the mutex has to be a recursive one.
    std::lock_guard lock(g.mutex);
    const uint32_t n = id.CatalogNumber;
    TRY {
        datasetRemove(n);
    } CATCH {
        if (CATCH_CODE != cmErrorNotFound) THROW_LAST;
        datasetsDelete(n);
        THROW_LAST;
    } END
    // Catalogs below it, found by their parent ids, go the same way.
    for (;;) {
        // The scan starts afresh after each child, because the recursion may have removed further
        // catalogs. With 3 below 2 and 4 below 3, deleting 2 finds 3, whose own call removes 4,
        // and the next scan finds nothing.
        const uint32_t high = highestCatalog();
        uint32_t child = 0;
        for (uint32_t c = 1; c <= high && !child; ++c) {
            if (c == n || !cmCatalogExists(c)) continue;
            if (rootInfo(c).parent.CatalogNumber == n) child = c;
        }
        if (!child) break;
        cmCatalogDelete(nullptr, {child, cmRootRecord});
    }
}

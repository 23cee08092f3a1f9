// Catalog scans: a depth-first walk in name order below a container, or
// every object record of every catalog. Between calls a scan holds no
// record lock (a few names are read ahead, walked while nothing changed
// their dataset); a container whose records changed meanwhile is found again
// and the walk resumes after the last name it returned.
#include <atomic>
#include <chrono>
#include <memory>

#include "base/gs/gsea.h"
#include "service/cm/cmobj_internal.h"
#include "service/vm/vm.h"
#include "service/vm/vmop.h"

using namespace cm;

namespace {

// Names of a container read ahead in one attach of its record.
struct Ahead {
    std::u16string name;
    __cmCatalogID id;
    bool container = false;
    bool deleted = false;
};

// How many names of one record one attach reads ahead: an attach and a
// detach cost a locate by number and its locks, more than a name does.
// They are walked without the record while its dataset's change count
// stands still (nothing changed it); else only after the record is
// attached again with its stamp unchanged.
constexpr std::size_t kReadAhead = 32;

struct Element {
    __cmDSPathContext path;
    __cmCatalogID id;
    std::u16string savedStackPath;
    bool hasSaved = false;
    bool located = false;
    std::u16string lastName;
    bool hasLast = false;
    // Names read ahead: [next, count) of `ahead` wait to be walked, the
    // strings kept for the next fill; all from the record the path is on,
    // read while the dataset's change count was `changes`.
    std::vector<Ahead> ahead;
    std::size_t next = 0, count = 0;
    uint32_t changes = 0;
    bool waiting() const { return next < count; }
};

using Clock = std::chrono::steady_clock;

}  // namespace

struct __cmCatalogScanContext {
    __cmHandle handle = nullptr;
    std::vector<std::unique_ptr<Element>> stack;
    std::u16string stackPath;
    oqQualHandle qualification = nullptr;
    uint32_t viewTime = cmStampLatest;
    uint32_t options = 0;
    std::atomic<bool> cancelled{false};
    bool allObjects = false;
    __cmCatalogID cursor;  // all-objects: the last record returned
    Clock::time_point lastCheck;
    int64_t slackNs = 0;
};

namespace {

constexpr char16_t kHiddenVolume[] = u"Registry";

bool holdfastRootIs(__cmCatalogID id) {
    const __cmCatalogID root = vmHoldfastRootIDGet();
    return !(root == __cmCatalogID{}) && root == id;
}

// Budget check: the time since the previous check comes off the budget.
void budgetCheck(__cmCatalogScanContext* s, uint32_t* budget) {
    if (!budget) return;
    const Clock::time_point now = Clock::now();
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - s->lastCheck).count();
    const int64_t left = int64_t(*budget) * 1000000 + s->slackNs;
    if (left < elapsed) THROW(cmErrorTimeBudget);
    const int64_t rest = left - elapsed;
    *budget = uint32_t(rest / 1000000);
    s->slackNs = rest % 1000000;
    s->lastCheck = now;
}

// The volume-rooted form ("C:\a\b") of a catalog path below catalog 0's
// root (a leading "Holdfast\" removed); empty when the volume map has no
// such volume.
std::u16string volumePathOf(std::u16string catalogPath) {
    if (catalogPath.size() >= 9 && equalsNoCase(std::u16string_view(catalogPath).substr(0, 9), u"Holdfast\\"))
        catalogPath = catalogPath.substr(9);
    std::u16string out;
    TRY {
        KRsfStorePath p = vmopCatalogPathToStorePath(catalogPath.c_str());
        const char16_t* v = sfspVolumePathGet(p);
        if (v) out = v;
        sfspStorePathFree(p);
    } CATCH {
    } END
    return out;
}

// Whether a path qualifies, and whether a container qualifies only as a
// parent of what does.
bool qualifies(oqQualHandle q, const std::u16string& volumePath, bool container, bool* parentOnly) {
    *parentOnly = false;
    if (!q) return true;
    if (volumePath.empty()) return false;
    if (container) {
        const oqContainerState state = oqPathStateGet(q, nullptr, volumePath.c_str(), nullptr, nullptr);
        *parentOnly = state == oqStatePartiallyIncluded;
        return state == oqStateFullyIncluded || state == oqStatePartiallyIncluded;
    }
    return oqPathQualify(q, nullptr, volumePath.c_str(), nullptr, nullptr) != FALSE;
}

void push(__cmCatalogScanContext* s, const std::u16string& name, __cmCatalogID child) {
    Element& current = *s->stack.back();
    pathDetach(current.path);
    auto e = std::make_unique<Element>();
    e->id = child;
    if (child.CatalogNumber != current.path.CatalogNumber) {
        current.savedStackPath = s->stackPath;
        current.hasSaved = true;
        s->stackPath.clear();
    } else {
        s->stackPath = joinPath(s->stackPath, name);
    }
    s->stack.push_back(std::move(e));
}

void pop(__cmCatalogScanContext* s) {
    s->stack.pop_back();
    const std::size_t at = s->stackPath.rfind(u'\\');
    s->stackPath = at == std::u16string::npos ? std::u16string() : s->stackPath.substr(0, at);
    if (!s->stack.empty() && s->stack.back()->hasSaved) {
        s->stackPath = s->stack.back()->savedStackPath;
        s->stack.back()->hasSaved = false;
    }
}

// Locates the top element's container and resumes after its last name.
bool elementLocate(__cmCatalogScanContext* s, Element& e) {
    e.next = e.count = 0;
    if (!pathLocate(e.path, e.id.CatalogNumber, s->stackPath, nullptr)) return false;
    if (e.hasLast) {
        if (pathNameFind(e.path, e.lastName, nullptr, nullptr, nullptr)) ++e.path.NameIndex;
    } else {
        pathNameRewind(e.path);
    }
    e.located = true;
    return true;
}

// Step 9: the child's instance at the view time.
enum class ViewResult { Use, Skip, WalkOnly };
ViewResult viewTimeApply(__cmCatalogScanContext* s, __cmCatalogID id, bool* container, bool* deleted) {
    __cmObjectHandle o = cmObjectOpen(s->handle, id.CatalogNumber, id.RecordNumber, FALSE);
    ViewResult result = ViewResult::Use;
    TRY {
        cmInstanceStamp stamp = s->viewTime;
        BOOLEAN c = FALSE, d = FALSE;
        cmObjectInstanceSelect(o, &stamp, FALSE, &c, &d);
        *container = c;
        *deleted = d;
    } CATCH {
        if (CATCH_CODE != cmErrorNoInstance) {
            cmObjectClose(o);
            assertReport(__FILE__, __LINE__);
            THROW_LAST;
        }
        if (s->options & cmScanUseContainerTime) {
            result = ViewResult::Skip;
        } else if (pathRecordExists(id.CatalogNumber, objectPathOf(o))) {
            *container = true;
            *deleted = false;
            result = ViewResult::WalkOnly;
        } else {
            result = ViewResult::Skip;
        }
    } END
    cmObjectClose(o);
    return result;
}

bool pathScanNext(__cmCatalogScanContext* s, __cmCatalogID* out, BOOLEAN* moved, uint32_t* budget) {
    for (;;) {
        budgetCheck(s, budget);
        if (s->stack.empty()) return false;
        if (s->cancelled) THROW(cmErrorCanceled);
        Element& top = *s->stack.back();
        const bool current = top.waiting() && dsdmDatasetChangeCountGet(top.path.base.get()) == top.changes;
        if (!current) {
            if (!top.located) {
                *moved = TRUE;
                if (!elementLocate(s, top)) {
                    pop(s);
                    continue;
                }
            } else if (!pathAttach(top.path)) {
                pathClose(top.path);
                top.located = false;
                top.next = top.count = 0;
                continue;
            }
            // Attached, nothing can change the record: the count read now
            // covers what is read until the detach.
            top.changes = dsdmDatasetChangeCountGet(top.path.base.get());
            if (!top.waiting()) {
                top.next = top.count = 0;
                if (top.ahead.size() < kReadAhead) top.ahead.resize(kReadAhead);
                // The first name may be in the next record, the rest in the same one.
                for (; top.count < kReadAhead; ++top.count) {
                    Ahead& a = top.ahead[top.count];
                    if (!pathNameNext(top.path, &a.name, &a.id, &a.container, &a.deleted, top.count == 0)) break;
                }
            }
            pathDetach(top.path);
            if (top.count == 0) {
                pop(s);
                *moved = TRUE;
                continue;
            }
        }
        const Ahead& a = top.ahead[top.next++];
        const std::u16string& name = a.name;
        __cmCatalogID id = a.id;
        bool container = a.container, deleted = a.deleted;
        top.lastName = name;
        top.hasLast = true;
        if (holdfastRootIs(id)) continue;

        const uint32_t catalog = top.path.CatalogNumber;
        const bool childIsRoot = id.CatalogNumber != catalog;
        const bool containerIsRoot = s->stackPath.empty();
        std::u16string volumePath;
        if (childIsRoot || containerIsRoot || s->qualification) {
            const std::u16string root = catalog == 0 ? std::u16string() : rootInfo(catalog).rootPath;
            volumePath = volumePathOf(joinPath(joinPath(root, s->stackPath), name));
        }
        bool parentOnly = false;
        if (id.CatalogNumber != 0 && s->qualification && !qualifies(s->qualification, volumePath, container, &parentOnly))
            continue;
        if (childIsRoot && catalog == 0 && containerIsRoot && !(s->options & cmScanHiddenVolumes) &&
            equalsNoCase(name, kHiddenVolume))
            continue;
        bool walkOnly = parentOnly && (s->options & cmScanIgnoreParentContainers);
        if (s->viewTime != cmStampLatest && catalog != 0) {
            const ViewResult v = viewTimeApply(s, id, &container, &deleted);
            if (v == ViewResult::Skip) continue;
            if (v == ViewResult::WalkOnly) walkOnly = true;
        }
        if (deleted && !(s->options & cmScanIncludeDeleted) && !cmObjectUndeleteCheck(id)) continue;
        if (s->options & (cmScanContainersOnly | cmScanNonContainersOnly | cmScanSubcontainers)) {
            if (container) {
                if (s->options & cmScanSubcontainers) push(s, name, id);
                if (s->options & cmScanNonContainersOnly) continue;
            } else if (s->options & cmScanContainersOnly) {
                continue;
            }
        }
        if (walkOnly) continue;
        *out = id;
        return true;
    }
}

// The first existing catalog from `from` on; false when none is left.
bool catalogNext(uint32_t from, uint32_t* found) {
    const uint32_t high = cmCatalogNumberHighGet();
    for (uint32_t n = from; n <= high; ++n) {
        TRY {
            rootInfo(n);
            *found = n;
            return true;
        } CATCH {
            if (CATCH_CODE != cmErrorNotFound) {
                assertReport(__FILE__, __LINE__);
                THROW_LAST;
            }
        } END
    }
    return false;
}

bool allScanNext(__cmCatalogScanContext* s, __cmCatalogID* out) {
    if (s->cancelled) THROW(cmErrorCanceled);
    while (!(s->cursor == __cmCatalogID{})) {
        const uint32_t n = s->cursor.CatalogNumber;
        Ds h = obDup(n);
        if (!dsdmRecordLocateNextByRecordNumber(h.get(), s->cursor.RecordNumber)) {
            uint32_t next = 0;
            s->cursor = catalogNext(n + 1, &next) ? __cmCatalogID{next, 1} : __cmCatalogID{};
            continue;
        }
        const uint32_t r = dsdmRecordNumberGet(h.get());
        s->cursor.RecordNumber = r;
        const __cmCatalogID id{n, r};
        if (n == 0 && (r == cmRootRecord || r == 3 || holdfastRootIs(id))) continue;
        if (!s->qualification) return *out = id, true;
        if (n == 0) continue;
        const std::u16string objectPath = objectPathRead(h.get());
        h.release();
        const std::u16string path = joinPath(rootInfo(n).rootPath, objectPath);
        bool parentOnly = false;
        const bool container = pathRecordExists(n, objectPath);
        if (!qualifies(s->qualification, volumePathOf(path), container, &parentOnly)) continue;
        if (parentOnly && (s->options & cmScanIgnoreParentContainers)) continue;
        *out = id;
        return true;
    }
    return false;
}

}  // namespace

__cmCatalogScanHandle cmCatalogScanOpen(__cmHandle handle, uint32_t catalogNumber, uint32_t recordNumber,
                                        oqQualHandle qualification, cmInstanceStamp viewTime, uint32_t options) {
    if (recordNumber == 0) recordNumber = cmRootRecord;
    const bool all = options & cmScanAllObjects;
    if (!all && (options & cmScanUseContainerTime) && catalogNumber != 0) {
        __cmObjectHandle o = cmObjectOpen(handle, catalogNumber, recordNumber, FALSE);
        TRY {
            // A container the catalog knows by its name only (a volume's
            // root, a folder no instance of its own was recorded for) has
            // no instance that could place it in time: it is there. Judged
            // by an instance it does not have, it was missing at every
            // time, and a synchronization into the store sent everything
            // again and never removed what the source no longer has.
            const bool nameOnly = layoutOf(o).marks.empty() && pathRecordExists(catalogNumber, objectPathOf(o));
            if (!nameOnly) {
                cmInstanceStamp stamp = viewTime;
                BOOLEAN container = FALSE, deleted = FALSE;
                cmObjectInstanceSelect(o, &stamp, FALSE, &container, &deleted);
                if ((deleted && !(options & cmScanIncludeDeleted) &&
                     !cmObjectUndeleteCheck({catalogNumber, recordNumber})) ||
                    !container)
                    THROW(cmErrorNoInstance);
            }
        } CATCH {
            cmObjectClose(o);
            THROW_LAST;
        } END
        cmObjectClose(o);
    }
    auto s = std::make_unique<__cmCatalogScanContext>();
    s->handle = handle;
    s->qualification = qualification;
    s->viewTime = viewTime;
    s->options = options;
    if ((options & cmScanContainersOnly) && (options & cmScanNonContainersOnly))
        s->options &= ~(cmScanContainersOnly | cmScanNonContainersOnly);
    s->allObjects = all;
    if (!all) {
        KRsfStorePath p = __cmObjectPathGet(catalogNumber, recordNumber);
        s->stackPath = p->Name;
        sfspStorePathFree(p);
        if (level(1)) piciPrintf(globals().screen, u"cmCatalogScanOpen: Begin scan of %s\n", s->stackPath);
        auto e = std::make_unique<Element>();
        e->id = {catalogNumber, recordNumber};
        s->stack.push_back(std::move(e));
    } else {
        if (level(1)) piciPrintf(globals().screen, u"cmCatalogScanOpen: Begining sfGetAllObjects scan...\n");
        uint32_t first = 0;
        if (!catalogNext(0, &first)) THROW(cmErrorNoInstance);
        s->cursor = {first, 1};
    }
    return s.release();
}

BOOLEAN cmCatalogScanNext(__cmCatalogScanHandle scan, __cmCatalogID* id, BOOLEAN* moved, uint32_t* budget) {
    BOOLEAN movedLocal = FALSE;
    BOOLEAN* m = moved ? moved : &movedLocal;
    *m = FALSE;
    // Only a budget needs the clock: a listing reads it for every name.
    if (budget) scan->lastCheck = Clock::now();
    scan->slackNs = 0;
    bool result = false;
    TRY {
        result = scan->allObjects ? allScanNext(scan, id) : pathScanNext(scan, id, m, budget);
    } CATCH {
        const uint32_t code = CATCH_CODE;
        if (code != cmErrorCanceled && code != cmErrorTimeBudget) assertReport(__FILE__, __LINE__);
        if (!scan->stack.empty()) {
            Element& top = *scan->stack.back();
            pathClose(top.path);
            // Found again and walked on after the last name taken.
            top.located = false;
            top.next = top.count = 0;
        }
        THROW_LAST;
    } END
    return result ? TRUE : FALSE;
}

void cmCatalogScanCancel(__cmCatalogScanHandle scan) {
    scan->cancelled = true;
    if (scan->allObjects)
        piciPrintf(globals().screen, u"cmCatalogScanCancel: Canceling sfGetAllObjects Scan at Catalog ID %d, %d\n",
                   scan->cursor.CatalogNumber, scan->cursor.RecordNumber);
    else
        piciPrintf(globals().screen, u"cmCatalogScanCancel: Canceling Scan at Catalog Relative Path: %s\n",
                   scan->stackPath);
}

void cmCatalogScanClose(__cmCatalogScanHandle scan) {
    if (!scan) return;
    if (level(1)) {
        if (scan->allObjects)
            piciPrintf(globals().screen, u"cmCatalogScanClose: Ending sfGetAllObjects scan\n");
        else
            piciPrintf(globals().screen, u"cmCatalogScanClose: Ending scan of %s\n", scan->stackPath);
    }
    while (!scan->stack.empty()) scan->stack.pop_back();
    delete scan;
}

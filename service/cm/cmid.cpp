// Resolution of a path into a catalog id, creating what the get type asks
// for, and the paths of objects relative to a base.
//
// A resolution first runs without writing anything; only when it must
// create or revive does it run again inside a catalog transaction, with
// the records it changes write-locked. Every key the creating run will
// need is checked before it writes.
#include <cstring>

#include "base/gs/gsea.h"
#include "service/cm/cmobj_internal.h"

using namespace cm;

// Resolves an id to its path by way of a store path that this function owns: the text is copied
// out before the store path is freed, so the returned string stays valid.
std::u16string cm::objectPathOfID(__cmCatalogID id) {
    KRsfStorePath p = __cmObjectPathGet(id.CatalogNumber, id.RecordNumber);
    std::u16string out(p->Name);
    sfspStorePathFree(p);
    return out;
}

namespace {

// NeedWrite comes from a run with Request::write off, before that run has changed anything;
// cmCatalogIDGet answers it with a second run inside a transaction. NotFound is the answer for get
// type 0, which creates nothing.
enum class Outcome { Found, NotFound, NeedWrite };

// Passed to resolve by value, so that the recursion for a parent and a change of catalog can
// adjust their own copy without disturbing the caller's.
struct Request {
    bool write = false;
    int64_t maxKey = 0;  // the longest key the request creates, in the current catalog's terms
    std::u16string requested;  // the path asked for, named by a refusal
    cmIDGetOutcome* outcome = nullptr;  // of the requested path's own name, not of its parents'
};

// Creating a container also creates a path record keyed by the container's own path, while an
// object needs a path record for its parent alone. cmCatalogIDGet uses this to choose which length
// to measure against the key limit.
bool isContainerType(uint32_t type) { return type == 2 || type == 3 || type == 5 || type == 7; }

// A path from a journal or a peer becomes names: no empty, "." or ".."
// component.
bool componentsValid(std::u16string_view path) {
    // Both "a\\b" (doubled backslash) and a leading backslash produce an empty part and are
    // refused. An empty path would be refused as well, so the caller tests for that first, after
    // taking off one trailing backslash.
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(u'\\', start);
        const std::u16string_view part = path.substr(start, end == std::u16string_view::npos ? path.npos : end - start);
        if (part.empty() || part == u"." || part == u"..") return false;
        if (end == std::u16string_view::npos) return true;
        start = end + 1;
    }
}

// Catalog 0 is the top of the tree and its root path is empty, so it needs no lookup.
std::u16string rootPathOf(uint32_t catalog) { return catalog == 0 ? std::u16string() : rootInfo(catalog).rootPath; }

void keyCheck(const Request& r) {
    // The length is signed because crossing into another catalog subtracts from it. For an object
    // "d\x" where "d" is another catalog's root, the parent's length 1 less the 2 dropped
    // characters gives -1, which passes; an unsigned value would wrap and be refused.
    if (r.maxKey > int64_t(kKeyCharacters)) throwPath(cmErrorKeyTooLong, r.requested);
}

Outcome resolve(Request r, __cmCatalogID base, std::u16string rel, uint32_t type, __cmCatalogID* out);

// Step 4: the parent is located in `c`; find, create or revive the leaf.
Outcome leafResolve(const Request& r, __cmDSPathContext& c, uint32_t catalog, const std::u16string& working,
                    const std::u16string& leaf, uint32_t type, __cmCatalogID* out) {
    __cmCatalogID id;
    bool container = false, deleted = false;
    bool found = pathNameFind(c, leaf, &id, &container, &deleted);
    // These types bring a deleted entry back to life. Type 2 does so just where the deleted entry
    // was an object, which then becomes a container; types 0, 1, 4 and 5 get a deleted entry's id
    // as it stands.
    const bool revivable = type == 6 || type == 7 || type == 3;
    if (type != 0 && (!found || (deleted && (type == 2 || revivable)))) {
        keyCheck(r);
        if (!r.write) return Outcome::NeedWrite;
        // The first look was made without the write lock, so another thread may have added or
        // changed the name since. The name is looked up again under the lock, and the decisions
        // below rest on that second look.
        pathBaseWriteLock(c);
        found = pathNameFind(c, leaf, &id, &container, &deleted);
        pathExtWriteLock(c);
    }
    bool revive = false;
    if (r.outcome) *r.outcome = cmIDGetFound;
    // A live entry must match the kind asked for: types 1 and 6 refuse a container, types 2, 3 and
    // 7 refuse an object, and types 0, 4 and 5 take either. When this run was resolving a parent,
    // the caller turns the conflict into cmErrorParentMissing.
    if (found && !deleted) {
        if ((container && (type == 1 || type == 6)) || (!container && (type == 2 || type == 3 || type == 7))) {
            attachID(id);
            gseaAttachText(KRgseaPathName, working);
            THROW(cmErrorTypeConflict);
        }
        *out = id;
        return Outcome::Found;
    }
    if (found) {
        revive = revivable || (type == 2 && !container);
        if (!revive) {
            *out = id;
            return Outcome::Found;
        }
    }
    if (type == 0) {
        *out = {};
        return Outcome::NotFound;
    }
    if (type > 7) THROW(cmErrorNotFound);
    const bool objectType = type == 1 || type == 4 || type == 6;
    const bool dataset = type == 3;
    bool failed = false;
    // The write locks are taken before this block, so a stamp or cluster error from them reaches
    // the retry loop of cmCatalogIDGet with its own code. In here a write may be half done:
    // cmErrorFailure passes on, as datasetCreate has then entered failure mode already, and any
    // other code ends as cmErrorCorrupt.
    TRY {
        if (dataset) {
            // A catalog's root path is kept in full from the top, not relative to its parent
            // catalog. With the current root "vol" and the working path "a\b", the new catalog
            // gets the root path "vol\a\b".
            const std::u16string baseRoot = rootPathOf(catalog);
            const std::u16string rootPath = baseRoot.size() < 2 ? working : joinPath(baseRoot, working);
            id = datasetCreate(c.containerID, rootPath);
            // The name now leads to the new catalog's root, not to a record of this catalog. A
            // deleted entry is rewritten in place to point there, since adding the name again
            // would duplicate it.
            if (revive) {
                pathEntryFlagsSet(c, 4);
                pathEntryValueSet(c, id.CatalogNumber);
            } else {
                pathNameAdd(c, leaf, id, true);
            }
            // A path record may still exist under this path from before the deletion, so it is
            // created just where there is none.
            if (!pathRecordExists(catalog, working)) pathRecordCreate(catalog, working, id);
        } else if (revive) {
            // A revived entry keeps the id found above: no object record is created, and ids
            // handed out earlier go on naming the same record.
            pathEntryFlagsSet(c, objectType ? 0 : 1);
            if (!objectType && !pathRecordExists(catalog, working)) pathRecordCreate(catalog, working, id);
        } else {
            // The object record comes first because its number is the id that the name entry and
            // the path record both store.
            id = {catalog, objectRecordCreate(catalog, working)};
            pathNameAdd(c, leaf, id, !objectType);
            if (!objectType) pathRecordCreate(catalog, working, id);
        }
    } CATCH {
        const uint32_t code = CATCH_CODE;
        if (code == cmErrorFailure) THROW_LAST;
        piciPrintf(globals().screen,
                   objectType ? u"__cmDSCatalogIDGet: __cmDSPathNameAdd THROW on %d, %d\n"
                              : u"__cmDSCatalogIDGet: __cmDSPathNameAdd or __cmDSPathAdd THROW on %d, %d\n",
                   id.CatalogNumber, id.RecordNumber);
        failed = true;
    } END
    // Failure mode is entered once out of the CATCH block: a throw from
    // inside it is an assertion of the error layer.
    if (failed) failureModeID(cmErrorCorrupt, id);
    // Written once the records are in place, over the cmIDGetFound set earlier, so a failed
    // creation is not reported as one that happened.
    if (r.outcome) *r.outcome = revive ? cmIDGetRevived : cmIDGetCreated;
    if (level(1)) {
        if (dataset)
            piciPrintf(globals().screen, u"__cmDSCatalogIDGet: %s Dataset: ID = %d,%d Path = %s\n",
                       revive ? u"Changed from deleted to" : u"Creating", id.CatalogNumber, id.RecordNumber, working);
        else if (objectType)
            piciPrintf(globals().screen, u"__cmDSCatalogIDGet: %s ID = %d,%d Path = %s\n",
                       revive ? u"Changed from deleted to file:" : u"Creating Object:", id.CatalogNumber,
                       id.RecordNumber, working);
        else
            piciPrintf(globals().screen, u"__cmDSCatalogIDGet: %s Container: ID = %d,%d Path = %s\n",
                       revive ? u"Changed from deleted to" : u"Creating", id.CatalogNumber, id.RecordNumber, working);
    }
    *out = id;
    return Outcome::Found;
}

// Turns base and path into a working path relative to one catalog's root, then repeats: if the
// parent's path record is here, leafResolve finishes; otherwise the parent is resolved
// recursively, and the next round goes on in the parent's catalog. For "vol\a\b" with "vol" the
// root of catalog 5, the parent resolves to an id in catalog 5, and the second round looks for
// "a\b" there.
Outcome resolve(Request r, __cmCatalogID base, std::u16string rel, uint32_t type, __cmCatalogID* out) {
    if (!rel.empty() && rel.back() == u'\\') rel.pop_back();
    // An empty path names the base itself, which is returned without being looked up.
    if (rel.empty()) {
        if (r.outcome) *r.outcome = cmIDGetFound;
        *out = base;
        return Outcome::Found;
    }
    // The zero id stands for the root of catalog 0. Keys in a catalog are relative to its root, so
    // a root base adds nothing in front of the path.
    const bool baseIsRoot = base == __cmCatalogID{} || base.RecordNumber == cmRootRecord;
    std::u16string working;
    if (baseIsRoot) {
        working = rel;
    } else {
        std::u16string basePath;
        // Whatever stops the base's path from being read is reported as the base not being found,
        // with its id attached.
        bool missing = false;
        TRY {
            basePath = objectPathOfID(base);
        } CATCH {
            missing = true;
        } END
        if (missing) {
            attachID(base);
            THROW(cmErrorNotFound);
        }
        working = joinPath(basePath, rel);
    }
    uint32_t catalog = base.CatalogNumber;
    // A further round follows a change of catalog or a parent that has just been created. The
    // bound stops a path whose parent keeps resolving but is never located; it ends in
    // cmErrorParentMissing.
    for (int round = 0; round < 16; ++round) {
        auto [parent, leaf] = splitParent(working);
        __cmDSPathContext c;
        __cmCatalogID container;
        // A path record whose container lies in another catalog marks a boundary: the names below
        // it are kept over there, so the leaf must not be looked up here.
        if (pathLocate(c, catalog, parent, &container) && container.CatalogNumber == catalog)
            return leafResolve(r, c, catalog, working, leaf, type, out);
        pathClose(c);
        // Each catalog is created with a path record for its root, the empty path. Its absence
        // cannot be cured by creating a parent, and going on would recurse without end.
        if (parent.empty()) {
            gseaAttachNumber(KRgseaCatalogNumber, catalog);
            THROW(cmErrorPathRecord);
        }
        // Step 5: the parent first.
        const uint32_t parentType = type == 0 ? 0 : type <= 5 ? 2 : 7;
        // The parent is resolved from this catalog's root because the working path is relative to
        // it. Its type follows the request: 0 stays 0, types 1 to 5 ask for a container without
        // reviving a deleted one, and types 6 and 7 revive deleted containers all the way up.
        const __cmCatalogID catalogRoot = catalog == 0 ? __cmCatalogID{} : __cmCatalogID{catalog, cmRootRecord};
        __cmCatalogID parentID;
        Outcome o = Outcome::NotFound;
        bool conflict = false;
        Request parentRequest = r;
        parentRequest.outcome = nullptr;
        TRY {
            o = resolve(parentRequest, catalogRoot, parent, parentType, &parentID);
        } CATCH {
            if (CATCH_CODE != cmErrorTypeConflict) THROW_LAST;
            conflict = true;
        } END
        if (conflict) THROW(cmErrorParentMissing);
        // The reading run stops at the first parent that has to be created; the creating run
        // starts again from the top.
        if (o == Outcome::NeedWrite) return o;
        if (o == Outcome::NotFound) {
            CM_ASSERT(type == 0);
            *out = {};
            return o;
        }
        if (parentID.CatalogNumber != catalog) {
            if (level(1))
                piciPrintf(globals().screen,
                           u"__cmDSCatalogIDGet: Changing Catalogs:  The parent ID = %d, %d - The child ID = %d, %d\n",
                           catalog, base.RecordNumber, parentID.CatalogNumber, parentID.RecordNumber);
            // The front of the path that names the other catalog's root.
            const std::u16string baseRoot = rootPathOf(catalog);
            // Expresses the other catalog's root relative to this one. With this root "vol" and
            // the other "vol\a", front becomes "a"; the working path "a\b\c" then drops 2
            // characters and goes on as "b\c".
            std::u16string front = rootPathOf(parentID.CatalogNumber);
            if (!baseRoot.empty()) {
                if (front.size() <= baseRoot.size() || front.compare(0, baseRoot.size(), baseRoot) != 0)
                    THROW(cmErrorPathRecord);
                front = front.substr(baseRoot.size() + 1);
            }
            // The backslash right after the front is required, so that "ab\c" is not taken to lie
            // below "a".
            if (working.size() <= front.size() || working.compare(0, front.size(), front) != 0 ||
                working[front.size()] != u'\\')
                THROW(cmErrorPathRecord);
            const std::size_t dropped = front.size() + 1;
            working = working.substr(dropped);
            // Keys in the other catalog start at its own root, so the longest key shrinks by the
            // same number of characters as the path.
            r.maxKey -= int64_t(dropped);
            catalog = parentID.CatalogNumber;
            base = {catalog, cmRootRecord};
            continue;
        }
        if (level(1))
            piciPrintf(globals().screen,
                       u"__cmDSCatalogIDGet: Previously nonexistent container created by another thread, or type "
                       u"conflict exists: ResurseID = %d, %d\n",
                       parentID.CatalogNumber, parentID.RecordNumber);
    }
    THROW(cmErrorParentMissing);
}

}  // namespace

__cmCatalogID cmCatalogIDGet(__cmHandle, __cmCatalogID base, const char16_t* path, cmIDGetType type,
                             cmIDGetOutcome* outcome) {
    // The cast turns a negative value into a large one, so it is refused here too.
    if (uint32_t(type) > 7) THROW(cmErrorNotFound);
    std::u16string rel(path ? path : u"");
    if (!rel.empty() && rel.back() == u'\\') rel.pop_back();
    if (!rel.empty() && !componentsValid(rel)) {
        if (type == cmIDGetTypeExistingObject) {
            gseaAttachText(KRgseaPathName, rel);
            THROW(cmErrorNoInstance);
        }
        throwPath(cmErrorNotFound, rel);
    }
    // The longest key this request creates: its own path for a container,
    // else its parent's (measured again once the working path is known).
    auto requestFor = [&](bool write) {
        Request r;
        r.write = write;
        r.requested = rel;
        r.outcome = outcome;
        std::u16string working = rel;
        // Measures the path from the catalog's root, as the keys are. For "a\b\c" a container type
        // gives 5 characters and an object type 3, the length of "a\b".
        if (!(base == __cmCatalogID{}) && base.RecordNumber != cmRootRecord && !rel.empty())
            working = joinPath(objectPathOfID(base), rel);
        r.maxKey = isContainerType(type) ? int64_t(working.size()) : int64_t(splitParent(working).first.size());
        return r;
    };
    __cmCatalogID id;
    Outcome o = resolve(requestFor(false), base, rel, type, &id);
    // Errors other than a stamp or free-cluster error end the loop at once. Those two are retried
    // while attempt is below 8, so the creating run takes place at most nine times.
    for (int attempt = 0; o == Outcome::NeedWrite; ++attempt) {
        const uint32_t token = cmCatalogTransactionBegin();
        bool retry = false;
        TRY {
            o = resolve(requestFor(true), base, rel, type, &id);
        } CATCH {
            const uint32_t code = CATCH_CODE;
            cmCatalogTransactionEnd(token);
            // Another thread changed a record between the read and the write
            // lock: the whole resolution runs again.
            if ((code == dsdmErrorStamp || code == dsdmErrorFreeCluster) && attempt < 8)
                retry = true;
            else
                THROW_LAST;
        } END
        if (retry) {
            o = Outcome::NeedWrite;
            continue;
        }
        cmCatalogTransactionEnd(token);
        // leafResolve returns NeedWrite just where the request has write off, so a creating run
        // cannot ask for another one.
        CM_ASSERT(o != Outcome::NeedWrite);
        if (o == Outcome::NeedWrite) THROW(cmErrorParentMissing);
    }
    if (o == Outcome::NotFound) {
        if (type == cmIDGetTypeExistingObject) {
            gseaAttachText(KRgseaPathName, rel);
            THROW(cmErrorNoInstance);
        }
        CM_ASSERT(false);
    }
    return id;
}

// --- Paths of objects ------------------------------------------------------------------------

namespace {

constexpr std::u16string_view kHoldfast = u"Holdfast";

// A leading word "Holdfast" with its backslash removed.
bool holdfastStrip(std::u16string& path, bool ignoreCase) {
    // "Holdfast\a" becomes "a" and "Holdfast" alone becomes empty, both with true; "Holdfasts\a"
    // is left alone because no backslash follows the word.
    if (path.size() < kHoldfast.size()) return false;
    const std::u16string_view head(path.data(), kHoldfast.size());
    if (!(ignoreCase ? equalsNoCase(head, kHoldfast) : head == kHoldfast)) return false;
    if (path.size() == kHoldfast.size()) {
        path.clear();
        return true;
    }
    if (path[kHoldfast.size()] != u'\\') return false;
    path = path.substr(kHoldfast.size() + 1);
    return true;
}

KRsfStorePath storePath(uint32_t type, std::u16string_view text) {
    // A view need not end in a zero, while the call below takes a terminated string.
    const std::u16string t(text);
    return sfspStorePathCreate(type, t.c_str(), nullptr, nullptr);
}

// `full` without the first n characters (and the backslash after them).
std::u16string below(const std::u16string& full, std::size_t n) {
    // For "a\b\c" and n = 3 this gives "c". n must not exceed the length of the text, which the
    // callers check beforehand.
    if (n == 0) return full;
    std::u16string rest = full.substr(n);
    if (!rest.empty() && rest.front() == u'\\') rest.erase(0, 1);
    return rest;
}

}  // namespace

KRsfStorePath cmObjectStorePathGet(__cmObjectHandle object, __cmCatalogID base) {
    const __cmCatalogID id = object->CatalogID;
    std::u16string path = objectPathOf(object);
    // For an object of catalog 0 the base plays no part. "Holdfast\vol\f" turns into a
    // system-rooted path of two backslashes and "vol\f"; any other path is returned as a relative
    // one.
    if (id.CatalogNumber == 0) {
        if (holdfastStrip(path, false)) return storePath(NTSystemRooted, u"\\\\" + path);
        return storePath(NTRelative, path);
    }
    const bool baseIsRootZero = base == __cmCatalogID{} || (base.CatalogNumber == 0 && base.RecordNumber == cmRootRecord);
    if (base.CatalogNumber == id.CatalogNumber && !baseIsRootZero) {
        const std::u16string basePath = base.RecordNumber == cmRootRecord ? u"" : objectPathOfID(base);
        // A base path as long as the object's or longer cannot be a container above it, so it is
        // refused before the prefix is cut off.
        if (!basePath.empty() && basePath.size() >= path.size()) {
            attachID(base);
            THROW(cmErrorNotFound);
        }
        return storePath(NTRelative, below(path, basePath.size()));
    }
    std::u16string root = rootInfo(id.CatalogNumber).rootPath;
    // Any base in catalog 0, not just its root, gives a system-rooted path for an object of
    // another catalog.
    if (base.CatalogNumber == 0) {
        holdfastStrip(root, true);
        return storePath(NTSystemRooted, u"\\\\" + joinPath(root, path));
    }
    // Object and base are in different catalogs, so their paths compare only once each has its
    // catalog's root in front. Object "b\f" under root "vol\a", seen from the root of the catalog
    // at "vol", gives "a\b\f".
    const std::u16string full = joinPath(root, path);
    const std::u16string baseFull = joinPath(
        rootInfo(base.CatalogNumber).rootPath, base.RecordNumber == cmRootRecord ? u"" : objectPathOfID(base));
    if (baseFull.size() > full.size()) {
        attachID(base);
        THROW(cmErrorNotFound);
    }
    return storePath(NTRelative, below(full, baseFull.size()));
}

void cmObjectLeafNameGet(__cmObjectHandle object, KRsfStorePath path) {
    const std::u16string full = objectPathOf(object);
    // A path without a backslash is its own leaf name.
    const std::size_t at = full.rfind(u'\\');
    const std::u16string leaf = at == std::u16string::npos ? full : full.substr(at + 1);
    sfspStorePathSet(path, NTLeafName, leaf.c_str());
}

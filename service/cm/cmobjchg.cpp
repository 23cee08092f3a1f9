// Changes of objects: instances added, marked deleted, removed and
// re-stamped, items added, and whole objects removed.
#include <cstring>
#include <memory>

#include "base/gs/gsea.h"
#include "service/cm/cmobj_internal.h"

using namespace cm;
using kr::le::get16;
using kr::le::put16;
using kr::le::put32;

namespace {

// The context is closed through cmObjectClose whenever an Object is reset or leaves its scope;
// unique_ptr skips the call for null, so an Object whose open threw needs no care.
struct ObjectCloser {
    void operator()(__cmObjectContext* o) const { cmObjectClose(o); }
};
using Object = std::unique_ptr<__cmObjectContext, ObjectCloser>;

// The final TRUE asks for an object open for modification. The changes below depend on it:
// instanceMarkAdd and dataAdd throw cmErrorNotModify unless the record is write locked.
Object openForModify(__cmHandle handle, uint32_t n, uint32_t r) { return Object(cmObjectOpen(handle, n, r, TRUE)); }

// The text must hold exactly one conversion, for the 32-bit error code.
void errorLine(const char16_t* text, uint32_t code) { piciPrintf(globals().screen, text, code); }

// An item withdrawn from the open segment: its type and bytes.
struct Withdrawn {
    uint32_t type;
    // A copy, not a pointer into the record: the packages added between withdrawal and replacement
    // may move the record's data.
    std::vector<uint8_t> bytes;
};

// __cmOpenDataDetach: the open segment's instance items are copied out and
// their Type set to 0 in place.
std::vector<Withdrawn> openDataDetach(__cmObjectContext* o) {
    // The open segment is what lies behind the last mark. With marks at packages 2 and 5 it starts
    // at 6; without marks it starts at 1, as package 0 is never an instance item. Locating the
    // latest instance here changes the context's selection, so the caller must locate its own
    // stamp again afterwards.
    std::vector<Withdrawn> out;
    instanceLocate(o, cmStampLatest, true, true);
    const Layout l = layoutOf(o);
    const std::size_t begin = l.marks.empty() ? 1 : l.marks.back() + 1;
    uint8_t* data = recordData(o->ds.get());
    for (std::size_t i = begin; i < l.pkgs.size(); ++i) {
        // A package shorter than an item's head is skipped, which also keeps the subtraction of
        // kItemHead below from wrapping.
        if (l.pkgs[i].type != dsdmPackageInstanceObjectData || l.pkgs[i].size < kItemHead) continue;
        uint8_t* p = data + l.pkgs[i].off;
        // The size in the item's head is cut to what the package really holds, so the copy cannot
        // run past the package.
        const uint32_t type = get16(p), size = std::min<uint32_t>(get16(p + 2), l.pkgs[i].size - kItemHead);
        // Type 0 marks an item withdrawn earlier; taking it again would bring dead data back.
        if (type == 0) continue;
        if (level(1)) {
            piciPrintf(globals().screen, u"Removing latest Instance Data Type %d  size = %d\n", type, size);
            cmTestHexDump(globals().screen, p + 4, int32_t(size));
        }
        out.push_back({type, std::vector<uint8_t>(p + 4, p + 4 + size)});
        // The package stays in place with its size, so the offsets in the layout copy hold for the
        // rest of the loop.
        put16(p, 0);
    }
    return out;
}

// Adds the withdrawn items again behind the newest mark, in their old order. An empty list returns
// early and leaves the context's selection as it was.
void openDataReplace(__cmObjectContext* o, const std::vector<Withdrawn>& items) {
    if (items.empty()) return;
    instanceLocate(o, cmStampLatest, true, true);
    // With no mark selected dataAdd passes a null place, which puts each package at the end of the
    // record and so in the open segment.
    o->InstanceMark = -1;
    for (const Withdrawn& w : items) {
        if (level(1)) {
            piciPrintf(globals().screen, u"Replacing latest Instance Data Type %d  size = %d\n", w.type,
                       uint32_t(w.bytes.size()));
            cmTestHexDump(globals().screen, w.bytes.data(), int32_t(w.bytes.size()));
        }
        cmObjectDataItem item{w.type, uint32_t(w.bytes.size()), const_cast<uint8_t*>(w.bytes.data())};
        dataAdd(o, dsdmPackageInstanceObjectData, item);
    }
}

// Algorithms 1 and 2: the items (and, unless the stamp is the latest, the
// instance) added with `type` as the new mark's type.
void instanceAddOrDelete(__cmHandle handle, uint32_t n, uint32_t r, uint32_t stamp, uint32_t type,
                         const cmObjectDataItem* persistent, const cmObjectDataItem* instance, BOOLEAN keepOpenData,
                         bool deleting) {
    // Both lists are checked before the object is opened, so a throw from here leaves nothing to
    // close or undo.
    itemsCheck(persistent, true);
    itemsCheck(instance, false);
    Object o;
    // Declared outside the TRY so that the CATCH can still put the items back.
    std::vector<Withdrawn> withdrawn;
    // Set just before the first change. A delete that fails after this point ends in failure mode;
    // one that fails earlier, and an add that fails at any point, throws the error on to the
    // caller.
    bool adding = false;
    bool fatal = false;
    TRY {
        o = openForModify(handle, n, r);
        if (deleting && level(1))
            piciPrintf(globals().screen, u"cmObjectDeleted: Deleting ID %d, %d at Time: 0x%x- Path: %s\n", n, r,
                       stamp, objectPathOf(o.get()));
        instanceLocate(o.get(), stamp, false, stamp != cmStampLatest);
        if (stamp != cmStampLatest && (deleting || !instanceExists(o.get(), stamp))) {
            // A new mark at the end of the record would take the items of the open segment into
            // its own instance. Withdrawing them first and adding them behind the mark keeps them
            // open. A stamp that already exists gets no new mark, so nothing is withdrawn.
            if (keepOpenData && !instanceExists(o.get(), stamp)) {
                withdrawn = openDataDetach(o.get());
                instanceLocate(o.get(), stamp, false, true);
            }
            adding = true;
            // A delete comes here even when the stamp exists, because the existing mark must then
            // take on the deleted type. An add to an existing stamp skips this and only adds its
            // items.
            instanceMarkAdd(o.get(), stamp, type);
        }
        adding = true;
        for (const cmObjectDataItem* i = instance; i && i->Type; ++i) dataAdd(o.get(), dsdmPackageInstanceObjectData, *i);
        for (const cmObjectDataItem* i = persistent; i && i->Type; ++i)
            dataAdd(o.get(), dsdmPackagePersistentObjectData, *i);
        openDataReplace(o.get(), withdrawn);
    } CATCH {
        const uint32_t code = CATCH_CODE;
        if (deleting) {
            errorLine(adding ? u"cmObjectDelete: Fatal THROW KRerror = 0x%x\n" : u"cmObjectDelete: THROW KRerror = 0x%x\n",
                      code);
        } else {
            errorLine(u"cmObjectInstanceAdd: THROW KRerror = 0x%x\n", code);
        }
        if (o && !withdrawn.empty() && o->ds.writeLocked()) {
            // The withdrawn items have Type 0 in the record, so they are put back while it is
            // still write locked. A second failure is swallowed here; the first has already been
            // printed.
            TRY {
                openDataReplace(o.get(), withdrawn);
            } CATCH {
            } END
        }
        o.reset();
        if (!(deleting && adding)) THROW_LAST;
        fatal = true;
    } END
    // Failure mode is entered once out of the CATCH block: a throw from
    // inside it is an assertion of the error layer.
    if (fatal) failureMode(cmErrorFailure, n);
}

}  // namespace

namespace cm {

// Needs instanceLocate to have run for this stamp: the mark it selected either carries the stamp,
// and then only its type is rewritten, or tells where the new mark goes. On return the mark for
// `stamp` is the selected one, and the parent's entry has been updated if the latest instance
// changed in a way it shows.
void instanceMarkAdd(__cmObjectContext* o, uint32_t stamp, uint32_t type) {
    // Neither value can be carried by a mark; cmStampLatest asks for the open end of the record.
    if (stamp == 0 || stamp == cmStampLatest) THROW(cmErrorStamp);
    if (!o->ds.writeLocked()) THROW(cmErrorNotModify);
    // The context's own layout: walked again (below) once the mark is in.
    const Layout& l = layoutOf(o);
    std::size_t selected = 0;
    bool changed = false, isNew = false;
    uint32_t newType = type;
    if (o->InstanceMark >= 0 && std::size_t(o->InstanceMark) < l.marks.size() &&
        markAt(o, l, std::size_t(o->InstanceMark)).time == stamp) {
        selected = std::size_t(o->InstanceMark);
        const uint32_t old = markAt(o, l, selected).type;
        // Deleting adds its bit to the old type, so the mark still tells ordinary from container.
        // Any other type replaces the old one, which also takes the deleted bit away. Deleting
        // twice gives the same value and counts as no change.
        newType = type == __cmInstanceTypeDeleted ? old | __cmInstanceTypeDeleted : type;
        changed = newType != old;
        if (changed) markTypeSet(o, l, selected, newType);
    } else {
        // From here a throw may leave the record half changed, so it is not passed on: the flag
        // carries it out of the CATCH block to failureModeID.
        bool failed = false;
        TRY {
            const std::size_t marks = l.marks.size();
            std::size_t before;  // index into pkgs of the package the mark goes before
            std::size_t markIndex;
            if (marks == 0) {
                // The first mark goes right behind package 0, and items already in the open
                // segment stay behind it, still open.
                before = 1;
                markIndex = 0;
            } else if (o->InstanceMark >= 0 && std::size_t(o->InstanceMark) + 1 < marks) {
                // The mark goes directly behind the selected one, ahead of the next instance's
                // items, which stay with their own mark. With marks at packages 2 and 4 and the
                // first selected, the new mark becomes package 3 and index 1, and the old second
                // mark becomes index 2.
                before = l.marks[o->InstanceMark] + 1;
                markIndex = std::size_t(o->InstanceMark) + 1;
            } else if (o->InstanceMark >= 0 || o->InstanceTime != 0) {
                // The mark goes to the end of the record and closes the open segment: items behind
                // the last mark now belong to it.
                before = l.pkgs.size();
                markIndex = marks;
            } else {
                // With neither a mark nor a time selected, the new mark goes ahead of all others
                // and becomes index 0.
                before = 1;
                markIndex = 0;
            }
            if (type == __cmInstanceTypeDeleted) {
                // A deleted mark also records what was deleted. The kind comes from the mark
                // before it or, for a first mark, from the flags entryFlagsGet returns.
                uint32_t kind = 0;
                if (markIndex > 0) {
                    kind = markAt(o, l, markIndex - 1).type;
                } else {
                    bool container = false, deleted = false;
                    entryFlagsGet(o, &container, &deleted);
                    kind = container ? __cmInstanceTypeContainer : __cmInstanceTypeOrdinary;
                }
                // The mask keeps only the two kind bits of the earlier type.
                newType = __cmInstanceTypeDeleted | (kind & (__cmInstanceTypeOrdinary | __cmInstanceTypeContainer));
            }
            void* at = before < l.pkgs.size() ? dataOf(o->ds.get(), l.pkgs[before].off) : nullptr;
            auto* p = static_cast<uint8_t*>(dsdmPackageAdd(o->ds.get(), at, dsdmPackageObjectInstanceMark, kMarkSize));
            layoutDrop(o);
            put32(p + 4, stamp);
            put32(p + 8, newType);
            offsetsRewrite(o);
            selected = markIndex;
            isNew = true;
        } CATCH {
            piciPrintf(globals().screen, u"__cmObjectInstanceAdd: Unexpected THROW from Object DS update: %s\n",
                       gseaErrorStringGet(CATCH_CODE, nullptr));
            failed = true;
        } END
        if (failed) failureModeID(cmErrorCorrupt, o->CatalogID);
        // Refills the layout that `l` refers to, so that the test for the latest mark and the look
        // at the mark before it count the new mark.
        layoutOf(o);
    }
    CM_ASSERT((newType & 6) != 6);
    // The new selection steers the dataAdd calls that follow: they put their items before this
    // mark, which makes them part of its instance.
    o->InstanceMark = int32_t(selected);
    o->InstanceTime = stamp;
    const bool latest = selected + 1 == l.marks.size();
    // A change to an older instance is not visible in the parent's entry, and the root record is
    // left out as well.
    if (!latest || o->CatalogID.RecordNumber == cmRootRecord) return;
    // The parent's entry follows the latest instance: a new mark that
    // differs from the one before it, or a changed mark, updates it.
    const bool differs = selected == 0 || ((markAt(o, l, selected - 1).type ^ newType) & 5) != 0;
    // A new mark is compared with its predecessor by bits 1 and 4 of the type alone, and a new
    // first mark always goes on to the update. Returning early spares locating and locking the
    // parent's record.
    if (isNew ? !differs : !changed) return;
    // The mark is already in the record, so if the parent's entry cannot follow, the two disagree;
    // that is treated as corruption and not thrown to the caller.
    bool failed = false;
    TRY {
        bool container = newType & __cmInstanceTypeContainer, deleted = newType & __cmInstanceTypeDeleted;
        objectPathFlagsSet(o->CatalogID, objectPathOf(o), true, &container, &deleted);
    } CATCH {
        piciPrintf(globals().screen, u"__cmObjectInstanceAdd: Unexpected THROW from PI update: %s\n",
                   gseaErrorStringGet(CATCH_CODE, nullptr));
        failed = true;
    } END
    if (failed) failureModeID(cmErrorCorrupt, o->CatalogID);
}

// The item goes directly before the selected mark, or at the record's end when none is selected.
// With an item at package 1 and the selected mark at 2, the new item becomes 2 and the mark 3, so
// repeated calls keep their order. The cached layout is dropped right after the package is added,
// since its offsets no longer fit.
void dataAdd(__cmObjectContext* o, uint32_t packageType, const cmObjectDataItem& item) {
    if (!o->ds.writeLocked()) THROW(cmErrorNotModify);
    TRY {
        const Layout& l = layoutOf(o);
        void* at = nullptr;
        if (o->InstanceMark >= 0 && std::size_t(o->InstanceMark) < l.marks.size())
            at = dataOf(o->ds.get(), l.pkgs[l.marks[o->InstanceMark]].off);
        auto* p = static_cast<uint8_t*>(dsdmPackageAdd(o->ds.get(), at, dsdmPackageType(packageType), kItemHead + item.Size));
        layoutDrop(o);
        put16(p, uint16_t(item.Type));
        put16(p + 2, uint16_t(item.Size));
        if (item.Size) std::memcpy(p + 4, item.DataPtr, item.Size);
        offsetsRewrite(o);
    } CATCH {
        piciPrintf(globals().screen, u"__cmObjectDataAdd: Unexpected THROW: %s\n", gseaErrorStringGet(CATCH_CODE, nullptr));
        THROW_LAST;
    } END
}

}  // namespace cm

void cmObjectInstanceAdd(__cmHandle handle, uint32_t n, uint32_t r, cmInstanceStamp stamp, BOOLEAN isContainer,
                         const cmObjectDataItem* persistent, const cmObjectDataItem* instance, BOOLEAN keepOpenData) {
    instanceAddOrDelete(handle, n, r, stamp, isContainer ? __cmInstanceTypeContainer : __cmInstanceTypeOrdinary,
                        persistent, instance, keepOpenData, false);
}

void cmObjectDelete(__cmHandle handle, uint32_t n, uint32_t r, cmInstanceStamp stamp, const cmObjectDataItem* persistent,
                    const cmObjectDataItem* instance, BOOLEAN keepOpenData) {
    instanceAddOrDelete(handle, n, r, stamp, __cmInstanceTypeDeleted, persistent, instance, keepOpenData, true);
}

// An instance reaches from the package behind the previous mark to its own mark. With marks at
// packages 2 and 5, removing the second deletes 3 to 5; removing the first deletes 1 and 2 and
// leaves package 0. Afterwards the mark that moved into the freed index is selected, or none if
// the last one went.
void cmObjectInstanceRemove(__cmHandle handle, uint32_t n, uint32_t r, cmInstanceStamp stamp) {
    if (stamp == 0 || stamp == cmStampLatest) {
        assertReport(__FILE__, __LINE__);
        THROW(cmErrorStamp);
    }
    Object o;
    // `changing` is set just before the first package is deleted: earlier errors are thrown to the
    // caller, later ones lead to failure mode.
    bool changing = false, fatal = false;
    TRY {
        o = openForModify(handle, n, r);
        // Only the instance that carries the stamp goes; a stamp nobody
        // carries changes nothing.
        if (!instanceExists(o.get(), stamp) || !instanceLocate(o.get(), stamp, false, false)) {
            attachID({n, r});
            THROW(cmErrorNoInstance);
        }
        const Layout l = layoutOf(o.get());
        const std::size_t mark = std::size_t(o->InstanceMark);
        const bool wasLatest = mark + 1 == l.marks.size();
        const std::size_t first = mark == 0 ? 1 : l.marks[mark - 1] + 1;
        changing = true;
        void* at = dataOf(o->ds.get(), l.pkgs[first].off);
        for (std::size_t i = first; i <= l.marks[mark]; ++i) at = dsdmPackageDelete(o->ds.get(), at);
        layoutDrop(o.get());
        offsetsRewrite(o.get());
        const Layout left = layoutOf(o.get());
        o->InstanceMark = mark < left.marks.size() ? int32_t(mark) : -1;
        o->InstanceTime = mark < left.marks.size() ? markAt(o.get(), left, mark).time : 0;
        if (wasLatest && !left.marks.empty() && r != cmRootRecord) {
            // With the latest instance gone the one before it becomes the latest, so the parent's
            // entry takes its flags. When no mark is left the entry stays as it is.
            const uint32_t type = markAt(o.get(), left, left.marks.size() - 1).type;
            bool container = type & __cmInstanceTypeContainer, deleted = type & __cmInstanceTypeDeleted;
            objectPathFlagsSet(o->CatalogID, objectPathOf(o.get()), true, &container, &deleted);
        }
    } CATCH {
        const uint32_t code = CATCH_CODE;
        if (code != cmErrorNoInstance) errorLine(u"cmObjectInstanceRemove: THROW KRerror = 0x%x\n", code);
        o.reset();
        if (!changing) THROW_LAST;
        fatal = true;
    } END
    if (fatal) failureMode(cmErrorFailure, n);
}

// Relies on the marks being in ascending order. With stamps 10, 20 and 30, changing 20 to 25
// works. Changing it to 35 fails because 30 would then be out of order, to 10 because that stamp
// is taken, and to 5 because the scan stops at 10 before it has found 20.
void cmObjectInstanceStampSet(__cmHandle handle, uint32_t n, uint32_t r, cmInstanceStamp stamp,
                              cmInstanceStamp newStamp) {
    TRY {
        Object o = openForModify(handle, n, r);
        if (newStamp == 0 || newStamp == cmStampLatest) THROW(cmErrorStamp);
        const Layout l = layoutOf(o.get());
        std::ptrdiff_t found = -1;
        for (std::size_t i = 0; i < l.marks.size(); ++i) {
            const uint32_t t = markAt(o.get(), l, i).time;
            if (found < 0 && t == stamp) {
                // The mark's own stamp is not compared with the new one, so setting the same stamp
                // again is accepted.
                found = std::ptrdiff_t(i);
                continue;
            }
            // All later marks are greater still, so nothing behind this one can conflict.
            if (t > newStamp) break;
            // The order of the instances must not change, and no two
            // instances may carry one stamp.
            if (found >= 0 || t == newStamp) THROW(cmErrorStamp);
        }
        if (found < 0) THROW(cmErrorStamp);
        put32(recordData(o->ds.get()) + l.pkgs[l.marks[found]].off + 4, newStamp);
    } CATCH {
        errorLine(u"cmObjectInstanceAdd: THROW KRerror = 0x%x\n", CATCH_CODE);
        THROW_LAST;
    } END
}

// The parent's entry is found by path, so the path is read from the object before anything is
// removed. Then a container's path record goes first, the name in the parent second and the
// object's record last.
void cmObjectRemove(__cmHandle handle, uint32_t n, uint32_t r, BOOLEAN force) {
    // The low records up to cmRootRecord, and record 3 of catalog 0, cannot be removed, even with
    // `force`.
    if (r <= cmRootRecord || (n == 0 && r == 3)) {
        attachID({n, r});
        THROW(cmErrorNotFound);
    }
    std::u16string path;
    {
        // Opened without modification and closed at the end of this block, before the transaction
        // begins; the object is opened again for the delete itself.
        Object o(cmObjectOpen(handle, n, r, FALSE));
        path = objectPathOf(o.get());
        if (!force) {
            instanceLocate(o.get(), cmStampLatest, true, true);
            const Layout l = layoutOf(o.get());
            // Without `force` the latest instance must be marked deleted. An object that has no
            // mark at all is refused too.
            if (l.marks.empty() || !(markAt(o.get(), l, l.marks.size() - 1).type & __cmInstanceTypeDeleted)) {
                attachID({n, r});
                THROW(cmErrorNotDeleted);
            }
        }
    }
    if (level(1)) piciPrintf(globals().screen, u"cmObjectRemove: Removing ID %d, %d - Path: %s\n", n, r, path);
    const uint32_t token = cmCatalogTransactionBegin();
    // Set once the checks have passed: a container that is not empty is reported by a throw with
    // nothing changed, while an error during the deletes leads to failure mode.
    bool changing = false, fatal = false;
    TRY {
        const bool container = pathRecordExists(n, path);
        if (container) {
            __cmDSPathContext c;
            pathLocate(c, n, path, nullptr);
            pathNameRewind(c);
            // One name is enough to refuse, and names marked deleted count too, since the flags
            // are not asked for.
            if (pathNameNext(c, nullptr, nullptr, nullptr, nullptr)) {
                attachID({n, r});
                THROW(cmErrorNotEmpty);
            }
        }
        changing = true;
        if (container) pathRecordDelete(n, path);
        pathNameRemove(path, n, r);
        Object o = openForModify(handle, n, r);
        dsdmRecordDelete(o->ds.get());
    } CATCH {
        cmCatalogTransactionEnd(token);
        if (!changing) THROW_LAST;
        fatal = true;
    } END
    if (fatal) failureMode(cmErrorFailure, n);
    cmCatalogTransactionEnd(token);
}

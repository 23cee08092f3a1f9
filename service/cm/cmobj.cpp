// Object contexts: opening an object record, choosing one of its
// instances by the selection rules, and reading the data items in effect
// for it.
#include <cstring>

#include "base/gs/gsea.h"
#include "platform/text/krfmt.h"
#include "service/cm/cmobj_internal.h"

using namespace cm;
using kr::le::get16;
using kr::le::get32;
using kr::le::put16;
using kr::le::put32;

namespace cm {

// The cached layout is reused only while both the record's address and its load serial match the
// last walk. A package added or deleted in place may change neither, so code that does so must
// call layoutDrop.
const Layout& layoutOf(__cmObjectContext* o) {
    const uint8_t* data = recordData(o->ds.get());
    const uint64_t serial = dsdmRecordLoadSerialGet(o->ds.get());
    if (o->layoutData && o->layoutData == data && o->layoutSerial == serial) return o->layout;
    // Cleared before the rebuild, so that a throw below leaves no key matching a layout that
    // failed its checks; the next call then walks the record again.
    o->layoutData = nullptr;
    Layout& l = o->layout;
    packagesOf(o->ds.get(), l.pkgs);
    l.marks.clear();
    l.marks.reserve(8);
    for (std::size_t i = 0; i < l.pkgs.size(); ++i)
        if (l.pkgs[i].type == dsdmPackageObjectInstanceMark) l.marks.push_back(i);
    // Later code relies on this check: offsetsRewrite writes at byte 4 of the first package
    // without testing its size, and collect skips package 0 as the object info.
    if (l.pkgs.empty() || l.pkgs[0].type != dsdmPackageObjectInfo || l.pkgs[0].size < 16) {
        attachID(o->CatalogID);
        THROW(cmErrorCorrupt);
    }
    // markAt and markTypeSet touch bytes 0 to 11 of a mark without a check of their own, so a
    // shorter one has to be refused here.
    for (std::size_t m : l.marks)
        if (l.pkgs[m].size < kMarkSize) {
            attachID(o->CatalogID);
            THROW(cmErrorCorrupt);
        }
    o->layoutData = data;
    o->layoutSerial = serial;
    return l;
}

// Clears just the key. The vectors keep their old contents until the next layoutOf, so a reference
// taken earlier still shows the old offsets.
void layoutDrop(__cmObjectContext* o) { o->layoutData = nullptr; }

// Here mark counts marks, not packages, and must be below l.marks.size(). The values come from the
// record itself, so l must describe the record as it lies now.
Mark markAt(__cmObjectContext* o, const Layout& l, std::size_t mark) {
    const uint8_t* p = recordData(o->ds.get()) + l.pkgs[l.marks[mark]].off;
    return {get32(p), get32(p + 4), get32(p + 8)};
}

// Overwrites four bytes in place. No package moves or changes size, so the layout and the stored
// offsets stay valid.
void markTypeSet(__cmObjectContext* o, const Layout& l, std::size_t mark, uint32_t type) {
    put32(recordData(o->ds.get()) + l.pkgs[l.marks[mark]].off + 8, type);
}

// Needs the write lock and a layout walked after the last package change. With marks at offsets
// 100, 180 and 300 the stored distances become 0, 80 and 120, and the first package gets 300 as
// the latest; without marks it gets 0.
void offsetsRewrite(__cmObjectContext* o) {
    const Layout& l = layoutOf(o);
    uint8_t* data = recordData(o->ds.get());
    uint32_t previous = 0;
    for (std::size_t i = 0; i < l.marks.size(); ++i) {
        const uint32_t off = l.pkgs[l.marks[i]].off;
        const uint32_t prev = i == 0 ? 0 : off - previous;
        if (get32(data + off) != prev) put32(data + off, prev);
        previous = off;
    }
    const uint32_t latest = l.marks.empty() ? 0 : l.pkgs[l.marks.back()].off;
    if (get32(data + 4) != latest) put32(data + 4, latest);
}

bool instanceExists(__cmObjectContext* o, uint32_t stamp) {
    const Layout& l = layoutOf(o);
    for (std::size_t i = 0; i < l.marks.size(); ++i)
        if (markAt(o, l, i).time == stamp) return true;
    return false;
}

// Pointers and layout references taken before this call must be fetched again after it, unless the
// lock was already held.
void writeLock(__cmObjectContext* o) {
    if (o->ds.writeLocked()) return;
    // Between the read lock given up and the write lock taken another
    // writer may change the record.
    layoutDrop(o);
    dsdmTransactionBegin(TRUE, o->ds.get());
    o->ObjectOpenForModify = true;
}

std::u16string objectPathOf(__cmObjectContext* o) { return objectPathRead(o->ds.get()); }

std::u16string objectPathRead(__dsdmDatasetHandle h) {
    void* p = dsdmPackageDataPtrGet(h);
    if (!p || dsdmPackageTypeGet(p) != dsdmPackageObjectInfo) THROW(cmErrorCorrupt);
    const uint32_t size = dsdmPackageDataSizeGet(p);
    // The text begins after the 16-byte head, so a package of exactly 16 bytes or less means an
    // empty path.
    return size > 16 ? textAt(static_cast<uint8_t*>(p) + 16, size - 16) : std::u16string();
}

uint32_t objectRecordCreate(uint32_t catalogNumber, std::u16string_view path) {
    Ds h = obDup(catalogNumber);
    dsdmRecordNew(h.get());
    // Room for the head, two bytes per character and a closing zero: a path of 3 characters takes
    // 16 + 2 * 4 = 24 bytes.
    auto* p = static_cast<uint8_t*>(
        dsdmPackageAdd(h.get(), nullptr, dsdmPackageObjectInfo, uint32_t(16 + 2 * (path.size() + 1))));
    put32(p, kDataVersion);
    for (std::size_t i = 0; i < path.size(); ++i) put16(p + 16 + 2 * i, path[i]);
    const uint32_t number = dsdmRecordNumberGet(h.get());
    h.release();
    return number;
}

void entryFlagsGet(__cmObjectContext* o, bool* isContainer, bool* isDeleted) {
    const std::u16string path = objectPathOf(o);
    // The root has no entry in a parent to ask, so it counts as a container that is not deleted.
    if (path.empty() || o->CatalogID.RecordNumber == cmRootRecord) {
        *isContainer = true;
        *isDeleted = false;
        return;
    }
    objectPathFlagsSet(o->CatalogID, path, false, isContainer, isDeleted);
}

}  // namespace cm

namespace {

// The items of segment `seg` (the marks' count names the open segment):
// its instance-data items, and the persistent items in effect from it
// back to the first segment.
void collect(__cmObjectContext* o, const Layout& l, std::size_t seg, bool objectLevel) {
    const uint8_t* data = recordData(o->ds.get());
    const std::size_t marks = l.marks.size();
    // A mark closes its segment: the items of an instance lie before its mark. With marks at
    // packages 2 and 5 of 7, the segments are [1,2), [3,5) and the open one [6,7). Package 0 is
    // the object info, hence the start at 1.
    auto bounds = [&](std::size_t s) {
        const std::size_t begin = s == 0 ? 1 : l.marks[s - 1] + 1;
        const std::size_t end = s < marks ? l.marks[s] : l.pkgs.size();
        return std::pair{begin, end};
    };
    // The open segment has no mark yet, so its items carry cmStampLatest.
    auto stampOf = [&](std::size_t s) { return s < marks ? markAt(o, l, s).time : cmStampLatest; };
    auto instanceItemsOf = [&](std::size_t s) {
        std::vector<uint32_t> out;
        auto [b, e] = bounds(s);
        for (std::size_t i = b; i < e; ++i)
            if (l.pkgs[i].type == dsdmPackageInstanceObjectData) out.push_back(l.pkgs[i].off);
        return out;
    };
    o->instanceItems = instanceItemsOf(seg);
    o->InstanceDataTime = stampOf(seg);
    // An object-level view whose open segment holds no instance items shows those of the last
    // marked instance, with that instance's stamp. Persistent items need no such step, as the walk
    // below goes back through the older segments anyway.
    if (objectLevel && o->instanceItems.empty() && seg == marks && marks > 0) {
        o->instanceItems = instanceItemsOf(marks - 1);
        o->InstanceDataTime = stampOf(marks - 1);
    }
    o->instanceNext = 0;
    o->instanceLast = -1;
    o->segment = int32_t(seg);
    o->objectLevel = objectLevel;
    for (auto& p : o->PersistentData) p = {};
    std::size_t found = 0;
    // Runs from seg down to 0; the decrement inside the test keeps the unsigned counter from
    // wrapping. It stops early once types 1 to cmObjectDataTypeLast - 1 each have a slot, but a
    // segment once begun is read to its end.
    for (std::size_t s = seg + 1; s-- > 0 && found < cmObjectDataTypeLast - 1;) {
        auto [b, e] = bounds(s);
        for (std::size_t i = b; i < e; ++i) {
            if (l.pkgs[i].type != dsdmPackagePersistentObjectData || l.pkgs[i].size < kItemHead) continue;
            const uint32_t type = get16(data + l.pkgs[i].off);
            // Type 0 marks a withdrawn item; the upper limit keeps the index inside
            // PersistentData.
            if (type == 0 || type >= cmObjectDataTypeLast) continue;
            auto& slot = o->PersistentData[type];
            // Newer segments are read first, so a filled slot with another stamp wins over this
            // item. Within one segment the stamps are equal and the later item replaces the
            // earlier. With type 2 set at 100 and type 3 at 200, selecting 200 yields both,
            // stamped 100 and 200.
            if (slot.off >= 0 && slot.stamp != stampOf(s)) continue;  // a newer segment has it
            if (slot.off < 0) ++found;
            slot = {int64_t(l.pkgs[i].off), stampOf(s)};
        }
    }
}

void flagsOf(__cmObjectContext* o, BOOLEAN* isContainer, BOOLEAN* isDeleted) {
    bool container = false, deleted = false;
    const Layout l = layoutOf(o);
    // The selected mark decides, else the latest one. The entry in the parent is asked only when
    // the record has no marks.
    if (o->InstanceMark >= 0 || !l.marks.empty()) {
        const std::size_t mark = o->InstanceMark >= 0 ? std::size_t(o->InstanceMark) : l.marks.size() - 1;
        const uint32_t type = markAt(o, l, mark).type;
        container = type & __cmInstanceTypeContainer;
        deleted = type & __cmInstanceTypeDeleted;
    } else {
        entryFlagsGet(o, &container, &deleted);
    }
    if (isContainer) *isContainer = container ? TRUE : FALSE;
    if (isDeleted) *isDeleted = deleted ? TRUE : FALSE;
}

}  // namespace

namespace cm {

// Marks must ascend by stamp. With marks 100, 200 and 300, stamp 150 gives 100 if older is set and
// 200 if not; 50 with older, or 350 without it, gives false; 350 with older gives 300. Stamp 0
// gives the first mark.
bool instanceLocate(__cmObjectContext* o, uint32_t stamp, bool objectLevel, bool older) {
    const Layout& l = layoutOf(o);
    // The previous selection is dropped before the search, so after a false return there are no
    // items left to read and segment is -1.
    for (auto& p : o->PersistentData) p = {};
    o->instanceItems.clear();
    o->instanceNext = 0;
    o->instanceLast = -1;
    o->segment = -1;
    const std::size_t marks = l.marks.size();
    // The object-level view succeeds even without marks. InstanceMark stays -1 because the open
    // segment has none, while InstanceTime reports the latest mark's stamp if there is one.
    if (stamp == cmStampLatest && objectLevel) {
        o->InstanceMark = -1;
        o->InstanceTime = marks ? markAt(o, l, marks - 1).time : cmStampLatest;
        collect(o, l, marks, true);
        return true;
    }
    if (marks == 0) {
        o->InstanceMark = -1;
        o->InstanceTime = stamp;
        return false;
    }
    std::size_t chosen = 0;
    if (stamp == cmStampLatest) {
        chosen = marks - 1;
    } else if (stamp != 0) {
        // A stamp at or after the selected one cannot lie before the selected mark, so the search
        // may start there; otherwise it starts at the first mark.
        std::size_t start = o->InstanceMark >= 0 && std::size_t(o->InstanceMark) < marks && stamp >= o->InstanceTime
                                ? std::size_t(o->InstanceMark)
                                : 0;
        bool taken = false;
        for (std::size_t i = start; i < marks && !taken; ++i) {
            const uint32_t t = markAt(o, l, i).time;
            if (t == stamp) {
                chosen = i;
                taken = true;
            } else if (t > stamp) {
                if (!older) {
                    chosen = i;
                } else if (i == 0) {
                    o->InstanceMark = -1;
                    o->InstanceTime = 0;
                    return false;
                } else {
                    chosen = i - 1;
                }
                taken = true;
            }
        }
        if (!taken) {
            if (!older) {
                o->InstanceMark = -1;
                o->InstanceTime = stamp;
                return false;
            }
            chosen = marks - 1;
        }
    }
    // A request for the latest leaves no mark selected, although the items come from the last one.
    // cmObjectInstanceNextGet then finds nothing newer, and cmObjectInstancePreviousGet counts
    // back from the last mark.
    o->InstanceMark = stamp == cmStampLatest ? -1 : int32_t(chosen);
    o->InstanceTime = markAt(o, l, chosen).time;
    collect(o, l, chosen, false);
    return true;
}

void itemsCheck(const cmObjectDataItem* items, bool persistent) {
    for (; items && items->Type != 0; ++items) {
        // A null list passes, as does an empty item without data. The type has to fit the 16-bit
        // field that itemRead reads back, and a persistent type has to be a valid index into
        // PersistentData.
        if (items->Size > cmObjectDataSizeMax || (items->Size && !items->DataPtr) || items->Type > 0xFFFF ||
            (persistent && items->Type >= cmObjectDataTypeLast)) {
            gseaAttachNumber(KRgseaBytes, items->Size);
            THROW(cmErrorItemSize);
        }
    }
}

}  // namespace cm

// --- Open and close ----------------------------------------------------------------------

__cmObjectHandle cmObjectOpen(__cmHandle handle, uint32_t catalogNumber, uint32_t recordNumber, BOOLEAN modify) {
    // The context belongs to this function until it is returned, so the outer catch must delete
    // it; after that cmObjectClose does.
    auto* o = new __cmObjectContext;
    o->owner = handle;
    o->CatalogID = {catalogNumber, recordNumber};
    TRY {
        if (recordNumber == 0) THROW(cmErrorNotFound);
        o->ds = obDup(catalogNumber);
        bool missing = false;
        TRY {
            dsdmRecordLocateByRecordNumber(o->ds.get(), recordNumber);
        } CATCH {
            if (!notFound(CATCH_CODE)) THROW_LAST;
            missing = true;
        } END
        if (missing) THROW(cmErrorNotFound);
        if (modify) {
            // Taken before the first layoutOf, so unlike writeLock there is no cached layout to
            // drop.
            dsdmTransactionBegin(TRUE, o->ds.get());
            o->ObjectOpenForModify = true;
            if (level(2))
                piciPrintf(globals().screen, u"__cmDSObjectOpen: Opening %d, %d - *MODIFY INTENT*\n", catalogNumber,
                           recordNumber);
        } else if (level(2)) {
            piciPrintf(globals().screen, u"__cmDSObjectOpen: Opening %d, %d\n", catalogNumber, recordNumber);
        }
        const Layout& l = layoutOf(o);
        if (!l.marks.empty()) {
            // This selects the latest mark but collects no items. Until instanceLocate has run,
            // cmObjectDataNext returns FALSE and cmObjectDataGet throws cmErrorNoData.
            o->InstanceMark = int32_t(l.marks.size() - 1);
            o->InstanceTime = markAt(o, l, l.marks.size() - 1).time;
        }
    } CATCH {
        const uint32_t code = CATCH_CODE;
        piciPrintf(globals().screen, u"__cmDSObjectOpen: THROWing error 0x%x - Object: id = %d,%d\n", code,
                   catalogNumber, recordNumber);
        delete o;
        attachID({catalogNumber, recordNumber});
        THROW_LAST;
    } END
    return o;
}

void cmObjectClose(__cmObjectHandle object) {
    if (!object) return;
    if (level(2) && object->ds)
        piciPrintf(globals().screen, u"__cmDSObjectClose: Closing DS handle: %x\n",
                   uint32_t(reinterpret_cast<uintptr_t>(object->ds.get())));
    delete object;
}

__cmCatalogID cmObjectIDGet(__cmObjectHandle object) { return object->CatalogID; }

// --- Instances ----------------------------------------------------------------------------

void cmObjectInstanceSelect(__cmObjectHandle object, cmInstanceStamp* stamp, BOOLEAN objectLevel,
                            BOOLEAN* isContainer, BOOLEAN* isDeleted) {
    // On success the caller's stamp is replaced by that of the instance found, so 250 may come
    // back as 200. On failure it is left as it was, but the earlier selection is gone.
    if (!instanceLocate(object, *stamp, objectLevel, true)) {
        attachID(object->CatalogID);
        THROW(cmErrorNoInstance);
    }
    *stamp = object->InstanceTime;
    flagsOf(object, isContainer, isDeleted);
}

BOOLEAN cmObjectInstanceNextGet(__cmObjectHandle object, cmInstanceStamp* stamp, BOOLEAN* isContainer,
                                BOOLEAN* isDeleted) {
    const Layout l = layoutOf(object);
    if (l.marks.empty()) return FALSE;
    std::size_t current = l.marks.size() - 1;
    if (object->InstanceMark >= 0) current = std::size_t(object->InstanceMark);
    // An object-level view or a selection of "the latest" has no newer one.
    if (object->InstanceMark < 0 || current + 1 >= l.marks.size()) return FALSE;
    const uint32_t next = markAt(object, l, current + 1).time;
    // The stamp was just read from the next mark, so the search finds it exactly and older plays
    // no part.
    instanceLocate(object, next, false, false);
    if (stamp) *stamp = object->InstanceTime;
    flagsOf(object, isContainer, isDeleted);
    return TRUE;
}

BOOLEAN cmObjectInstancePreviousGet(__cmObjectHandle object, cmInstanceStamp* stamp, BOOLEAN* isContainer,
                                    BOOLEAN* isDeleted) {
    const Layout l = layoutOf(object);
    if (l.marks.empty()) return FALSE;
    // With none selected, the latest is the current one.
    const std::size_t current = object->InstanceMark >= 0 ? std::size_t(object->InstanceMark) : l.marks.size() - 1;
    // The first instance has no predecessor, and the selection stays unchanged. Starting from an
    // object-level view of marks 100 and 200, the first step yields 100, because 200 already
    // counts as current.
    if (current == 0) return FALSE;
    const uint32_t previous = markAt(object, l, current - 1).time;
    object->InstanceMark = -1;
    instanceLocate(object, previous, false, true);
    if (stamp) *stamp = object->InstanceTime;
    flagsOf(object, isContainer, isDeleted);
    return TRUE;
}

// --- Data items ----------------------------------------------------------------------------

namespace {

void itemRead(__cmObjectContext* o, uint32_t off, cmObjectDataItem* item) {
    uint8_t* p = recordData(o->ds.get()) + off;
    const uint32_t packageSize = dsdmPackageDataSizeGet(p);
    item->Type = packageSize >= kItemHead ? get16(p) : 0;
    const uint32_t size = packageSize >= kItemHead ? get16(p + 2) : 0;
    // The stored size is capped by what the package can hold: in a package of 8 bytes a stored
    // size of 3 is reported as 2. A package too short for the head yields Type 0 and Size 0.
    item->Size = std::min<uint32_t>(size, packageSize >= kItemHead ? packageSize - kItemHead : 0);
    // Data starts right after the two 16-bit fields, while kItemHead also counts two spare bytes
    // behind the data. The pointer leads into the record; nothing is copied.
    item->DataPtr = p + 4;
}

}  // namespace

BOOLEAN cmObjectDataNext(__cmObjectHandle object, cmObjectDataItem* item, cmInstanceStamp* stamp) {
    if (object->instanceNext >= object->instanceItems.size()) return FALSE;
    const uint32_t off = object->instanceItems[object->instanceNext++];
    // cmObjectDataInvalidate and cmObjectDataDelete act on this item. Withdrawn instance items are
    // returned too, with Type 0.
    object->instanceLast = off;
    itemRead(object, off, item);
    if (stamp) *stamp = object->InstanceDataTime;
    return TRUE;
}

void cmObjectDataRewind(__cmObjectHandle object) {
    object->instanceNext = 0;
    // After a rewind an item must be fetched again before it can be withdrawn or deleted.
    object->instanceLast = -1;
}

void cmObjectDataGet(__cmObjectHandle object, uint32_t type, cmObjectDataItem* item, cmInstanceStamp* stamp) {
    if (type == 0 || type >= cmObjectDataTypeLast) {
        assertReport(__FILE__, __LINE__);
        THROW(cmErrorNoData);
    }
    const auto& slot = object->PersistentData[type];
    if (slot.off < 0) THROW(cmErrorNoData);
    itemRead(object, uint32_t(slot.off), item);
    if (stamp) *stamp = slot.stamp;
}

void cmObjectDataInvalidate(__cmObjectHandle object) {
    if (object->instanceLast < 0) THROW(cmErrorNoItem);
    writeLock(object);
    // Only the type is zeroed; the package keeps its place and size, so offsets, marks and the
    // collected items remain valid.
    put16(recordData(object->ds.get()) + object->instanceLast, 0);
}

void cmObjectDataDelete(__cmObjectHandle object) {
    if (object->instanceLast < 0) THROW(cmErrorNoItem);
    writeLock(object);
    dsdmPackageDelete(object->ds.get(), dataOf(object->ds.get(), uint32_t(object->instanceLast)));
    // Must come before offsetsRewrite, which would otherwise take package offsets from before the
    // deletion out of the cache.
    layoutDrop(object);
    offsetsRewrite(object);
    // The items are collected again; the walk goes on after the deleted one.
    const std::size_t next = object->instanceNext > 0 ? object->instanceNext - 1 : 0;
    const Layout l = layoutOf(object);
    const std::size_t seg = std::min<std::size_t>(std::size_t(std::max(object->segment, 0)), l.marks.size());
    // This also resets instanceLast, so another deletion needs a new cmObjectDataNext first.
    collect(object, l, seg, object->objectLevel);
    object->instanceNext = std::min(next, object->instanceItems.size());
}

void cmObjectRecordImageGet(__cmObjectHandle object, const void** start, uint32_t* size) {
    const Layout l = layoutOf(object);
    // The image begins 4 bytes before the first package's data, to take in its header, and ends 4
    // bytes past the last package. A lone package of 24 bytes gives 4 + 24 + 4 = 32. The caller
    // gets a pointer into the record, not a copy.
    uint8_t* first = recordData(object->ds.get());
    const Pkg& last = l.pkgs.back();
    *start = first - 4;
    *size = last.off + last.size + 4 + 4;
}

// Needs no object context: it locates the record through its own duplicate handle. A missing
// record becomes cmErrorNotFound with the ID attached; other errors pass through unchanged.
KRsfStorePath __cmObjectPathGet(uint32_t catalogNumber, uint32_t recordNumber) {
    Ds h = obDup(catalogNumber);
    bool missing = false;
    TRY {
        dsdmRecordLocateByRecordNumber(h.get(), recordNumber);
    } CATCH {
        if (!notFound(CATCH_CODE)) THROW_LAST;
        missing = true;
    } END
    if (missing) {
        attachID({catalogNumber, recordNumber});
        THROW(cmErrorNotFound);
    }
    const std::u16string path = objectPathRead(h.get());
    return sfspStorePathCreate(NTRelative, path.c_str(), nullptr, nullptr);
}

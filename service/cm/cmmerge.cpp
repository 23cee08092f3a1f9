// The merge of an object's saved record (an image that came back from
// tape) into the catalog. The image is checked whole before anything is
// written.
#include <cstring>

#include "base/gs/gsea.h"
#include "service/cm/cmobj_internal.h"

using namespace cm;
using kr::le::get16;
using kr::le::get32;

namespace {

struct SavedItem {
    uint32_t type;
    std::vector<uint8_t> bytes;
};

// The items that stand before one instance mark, with that mark's stamp and type. Only the last
// segment is left unmarked: it holds what no mark closes and keeps cmStampLatest.
struct Segment {
    uint32_t stamp = cmStampLatest;  // the open segment's
    uint32_t markType = 0;
    bool marked = false;
    std::vector<SavedItem> persistent, instance;
};

[[noreturn]] void malformed() { THROW(cmErrorImage); }

// The image's segments; cmErrorImage for anything the record format does
// not allow.
std::vector<Segment> imageParse(const void* image, uint32_t size) {
    const auto* b = static_cast<const uint8_t*>(image);
    if (!b) malformed();
    std::vector<Segment> out(1);
    uint32_t at = 0;
    bool first = true, ended = false;
    while (at + 4 <= size) {
        const uint32_t header = get32(b + at);
        const uint32_t type = header & 0xFF, length = header >> 8;
        if (type == 0) {
            ended = true;
            break;
        }
        // Summed in 64 bits, since a 24-bit length added to a high offset could wrap in 32 bits
        // and pass.
        if (uint64_t(at) + 4 + length > size) malformed();
        const uint8_t* data = b + at + 4;
        // One test for two rules: the first record must be the object info, and no later record
        // may be one.
        if (first != (type == dsdmPackageObjectInfo)) malformed();
        if (first && length < 16) malformed();
        first = false;
        if (type == dsdmPackagePersistentObjectData || type == dsdmPackageInstanceObjectData) {
            if (length < kItemHead || get16(data + 2) + kItemHead != length || get16(data) >= cmObjectDataTypeLast)
                malformed();
            const uint32_t itemType = get16(data), itemSize = get16(data + 2);
            // The size test guards the read of the payload's first 16-bit value. Items of type 0
            // and storage locations with the value 2 are valid in an image but are not carried
            // into the catalog.
            const bool diskCache = itemType == cmObjectDataTypeVmStorageLocation && itemSize >= 2 && get16(data + 4) == 2;
            if (itemType != 0 && !diskCache) {
                SavedItem i{itemType, std::vector<uint8_t>(data + 4, data + 4 + itemSize)};
                (type == dsdmPackagePersistentObjectData ? out.back().persistent : out.back().instance)
                    .push_back(std::move(i));
            }
        } else if (type == dsdmPackageObjectInstanceMark) {
            if (length != kMarkSize) malformed();
            // A mark follows the items it closes, so it stamps the segment at the back and then
            // opens a new one. The records item, mark, item give two segments: a marked one and an
            // open one, with one item each.
            out.back().stamp = get32(data + 4);
            out.back().markType = get32(data + 8);
            out.back().marked = true;
            out.emplace_back();
        } else if (type != dsdmPackageObjectInfo) {
            malformed();
        }
        at += 4 + length;
    }
    // An image without records fails here, as first is still true. Without an end record the
    // records must fill size exactly; after an end record the remaining bytes are ignored.
    if (first || (!ended && at != size)) malformed();
    return out;
}

std::vector<cmObjectDataItem> itemsOf(std::vector<SavedItem>& saved) {
    std::vector<cmObjectDataItem> out;
    // The list borrows the bytes held in saved, which must outlive it unchanged. The empty item
    // ends the list, so an empty segment yields the terminator alone.
    for (SavedItem& s : saved) out.push_back({s.type, uint32_t(s.bytes.size()), s.bytes.data()});
    out.push_back({});
    return out;
}

// Drops the items the catalog object already holds in the instance of
// `stamp` (or in its open segment).
void dropHeld(__cmHandle handle, __cmCatalogID id, Segment& seg) {
    __cmObjectHandle o = cmObjectOpen(handle, id.CatalogNumber, id.RecordNumber, FALSE);
    TRY {
        const bool exact = seg.stamp == cmStampLatest || instanceExists(o, seg.stamp);
        if (exact) {
            const Layout l = layoutOf(o);
            // Narrows [begin, end) to the packages of one segment, leaving out package 0. With six
            // packages and marks at 2 and 4, the second mark's stamp gives [3, 4); cmStampLatest
            // stops at no mark and gives [5, 6), what follows the last one.
            std::size_t begin = 1, end = l.pkgs.size();
            for (std::size_t m = 0; m < l.marks.size(); ++m) {
                if (seg.stamp != cmStampLatest && markAt(o, l, m).time == seg.stamp) {
                    end = l.marks[m];
                    break;
                }
                begin = l.marks[m] + 1;
            }
            const uint8_t* data = recordData(o->ds.get());
            // Package type, item type, size and all bytes must agree. An item of a held type with
            // other bytes is not dropped and gets added.
            auto held = [&](uint32_t packageType, const SavedItem& s) {
                for (std::size_t i = begin; i < end; ++i) {
                    const Pkg& p = l.pkgs[i];
                    if (p.type != packageType || p.size < kItemHead) continue;
                    const uint8_t* d = data + p.off;
                    if (get16(d) == s.type && get16(d + 2) == s.bytes.size() &&
                        std::memcmp(d + 4, s.bytes.data(), s.bytes.size()) == 0)
                        return true;
                }
                return false;
            };
            std::erase_if(seg.persistent, [&](const SavedItem& s) { return held(dsdmPackagePersistentObjectData, s); });
            std::erase_if(seg.instance, [&](const SavedItem& s) { return held(dsdmPackageInstanceObjectData, s); });
        }
    } CATCH {
        cmObjectClose(o);
        THROW_LAST;
    } END
    cmObjectClose(o);
}

bool hasInstance(__cmHandle handle, __cmCatalogID id, uint32_t stamp) {
    __cmObjectHandle o = cmObjectOpen(handle, id.CatalogNumber, id.RecordNumber, FALSE);
    bool exists = false;
    TRY {
        exists = instanceExists(o, stamp);
    } CATCH {
        cmObjectClose(o);
        THROW_LAST;
    } END
    cmObjectClose(o);
    return exists;
}

// __cmRecoveryParentCreate: the parent of `path` as a container.
void recoveryParentCreate(__cmHandle handle, __cmCatalogID base, const std::u16string& path) {
    const std::u16string parent = splitParent(path).first;
    if (parent.empty()) return;
    uint32_t code = 0;
    TRY {
        cmCatalogIDGet(handle, base, parent.c_str(), cmIDGetTypeCreateContainer);
    } CATCH {
        code = CATCH_CODE;
    } END
    if (code == cmErrorParentMissing) {
        // Works upwards until a parent can be created or the path has none left, then repeats the
        // call for this level. An error from the repeated call goes to the caller.
        recoveryParentCreate(handle, base, parent);
        cmCatalogIDGet(handle, base, parent.c_str(), cmIDGetTypeCreateContainer);
    } else if (code == cmErrorTypeConflict) {
        // The parent is an ordinary object: it gets a path-index record.
        const __cmCatalogID id = cmCatalogIDGet(handle, base, parent.c_str(), cmIDGetTypeExistingObject);
        pathRecordCreate(id.CatalogNumber, objectPathOfID(id), id);
    } else if (code) {
        THROW(code);
    }
}

}  // namespace

// Adds the image's segments in image order, then the caller's own items under `stamp`, and returns
// the object's id. The caller's two lists are checked before the catalog is touched, like the
// image.
__cmCatalogID cmObjectRecoveryMerge(__cmHandle handle, __cmCatalogID base, const char16_t* path, cmIDGetType type,
                                    cmInstanceStamp stamp, BOOLEAN isContainer, BOOLEAN isDeleted,
                                    const cmObjectDataItem* persistent, const cmObjectDataItem* instance,
                                    const void* savedRecord, uint32_t savedRecordSize) {
    std::vector<Segment> segments = imageParse(savedRecord, savedRecordSize);
    itemsCheck(persistent, true);
    itemsCheck(instance, false);
    const std::u16string p(path ? path : u"");
    __cmCatalogID id;
    uint32_t code = 0;
    TRY {
        id = cmCatalogIDGet(handle, base, p.c_str(), type);
    } CATCH {
        code = CATCH_CODE;
        if (code != cmErrorParentMissing) THROW_LAST;
    } END
    if (code == cmErrorParentMissing) {
        // Only a missing parent is handled; any other error was thrown on above. The id is asked
        // for again because the first call gave none.
        recoveryParentCreate(handle, base, p);
        id = cmCatalogIDGet(handle, base, p.c_str(), type);
    }
    for (Segment& seg : segments) {
        // A marked segment goes on even without items, because the instance itself has to be
        // recorded.
        if (!seg.marked && seg.persistent.empty() && seg.instance.empty()) continue;
        dropHeld(handle, id, seg);
        // dropHeld may have emptied the open segment, as when the same image is merged twice.
        if (!seg.marked && seg.persistent.empty() && seg.instance.empty()) continue;
        const std::vector<cmObjectDataItem> pi = itemsOf(seg.persistent), ii = itemsOf(seg.instance);
        cmObjectInstanceAdd(handle, id.CatalogNumber, id.RecordNumber, seg.stamp,
                            (seg.markType & __cmInstanceTypeContainer) ? TRUE : FALSE, pi.data(), ii.data(), TRUE);
        if (seg.marked && (seg.markType & __cmInstanceTypeDeleted))
            cmObjectDelete(handle, id.CatalogNumber, id.RecordNumber, seg.stamp, nullptr, nullptr, FALSE);
    }
    cmObjectInstanceAdd(handle, id.CatalogNumber, id.RecordNumber, stamp, isContainer, persistent, instance, TRUE);
    // The deletion needs an instance with a stamp of its own, so it is left out for cmStampLatest
    // and when the catalog object has no instance of that stamp.
    if (isDeleted && stamp != cmStampLatest && hasInstance(handle, id, stamp))
        cmObjectDelete(handle, id.CatalogNumber, id.RecordNumber, stamp, nullptr, nullptr, FALSE);
    return id;
}

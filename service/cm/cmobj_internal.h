// The object context and its record layout, shared by the object
// operations (cmobj.cpp), their changes (cmobjchg.cpp) and the merge of a
// saved record (cmmerge.cpp).
#pragma once

#include <vector>

#include "service/cm/cm_internal.h"

namespace cm {

// The packages of an object record and the indexes of its marks.
struct Layout {
    std::vector<Pkg> pkgs;
    std::vector<std::size_t> marks;  // indexes into pkgs of the 47 packages
};

struct Mark {
    uint32_t prev;
    uint32_t time;
    uint32_t type;
};

inline constexpr uint32_t kMarkSize = 12;
inline constexpr uint32_t kItemHead = 6;

}  // namespace cm

struct __cmObjectContext {
    __cmHandle owner = nullptr;
    __cmCatalogID CatalogID;
    cm::Ds ds;
    uint32_t InstanceTime = 0;
    int32_t InstanceMark = -1;  // index into the marks, -1 for none
    struct Persistent {
        int64_t off = -1;
        uint32_t stamp = 0;
    } PersistentData[cmObjectDataTypeLast];
    std::vector<uint32_t> instanceItems;  // offsets of the segment's 46 packages
    std::size_t instanceNext = 0;
    int64_t instanceLast = -1;  // the item last returned
    uint32_t InstanceDataTime = 0;
    int32_t segment = -1;      // the segment collected (marks count = open segment)
    bool objectLevel = false;  // collected as the object-level view
    bool ObjectOpenForModify = false;
    // The record's layout as last walked: a change of one object walks it
    // several times. It stays while the record lies where it lay then and
    // was not read again; every change of its packages through this
    // context, and the move to a write lock, drop it (layoutDrop).
    cm::Layout layout;
    const uint8_t* layoutData = nullptr;  // null: none
    uint64_t layoutSerial = 0;
};

namespace cm {

// Valid until the next change of the record's packages (see layoutDrop):
// a caller that changes them while it needs the old layout keeps a copy.
const Layout& layoutOf(__cmObjectContext* o);
void layoutDrop(__cmObjectContext* o);
Mark markAt(__cmObjectContext* o, const Layout& l, std::size_t mark);
void markTypeSet(__cmObjectContext* o, const Layout& l, std::size_t mark, uint32_t type);
// Rewrites every mark's InstanceMarkPrevOffset and the 44 package's
// InstanceMarkLatestOffset from where the packages lie now.
void offsetsRewrite(__cmObjectContext* o);
// __cmObjectInstanceLocate: the selection rules.
bool instanceLocate(__cmObjectContext* o, uint32_t stamp, bool objectLevel, bool older);
// Whether a mark carries exactly `stamp`.
bool instanceExists(__cmObjectContext* o, uint32_t stamp);
void writeLock(__cmObjectContext* o);
// The object's own path (its 44 package).
std::u16string objectPathOf(__cmObjectContext* o);
// The (container, deleted) pair of the object's entry in its parent.
void entryFlagsGet(__cmObjectContext* o, bool* isContainer, bool* isDeleted);
void itemsCheck(const cmObjectDataItem* items, bool persistent);
// __cmObjectInstanceAdd and __cmObjectDataAdd.
void instanceMarkAdd(__cmObjectContext* o, uint32_t stamp, uint32_t type);
void dataAdd(__cmObjectContext* o, uint32_t packageType, const cmObjectDataItem& item);

}  // namespace cm

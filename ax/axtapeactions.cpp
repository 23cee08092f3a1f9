/*
 * Orders pending tape actions and decides which slot a selected insert goes to, working only on
 * the list and records passed in. Entries are matched by library name, slot number and type, and a
 * nonzero m_Word2 marks a selected one. axJoinOnlineTapes appends without sorting, so a caller
 * that needs the order runs axSortTapeActions afterwards; axFixTapeActions sorts by itself once
 * the slots are settled.
 */
#include "axtapeactions.h"

#include <algorithm>
#include <iterator>

#include "ob/obtape.h"
#include "platform/text/krtext.h"

namespace {

constexpr uint32_t kActInsert = 1, kActRemove = 2;


bool isSelected(const CObTapeAction& a) { return a.m_Word2 != 0; }

// A slot that will be free, by library name.
struct AxFreeSlot {
    std::u16string library;
    uint32_t slot;
};

// Libraries are compared by name, not by pointer, so entries holding separate objects for one
// library still match. Null entries are skipped.
bool listHolds(const AxTapeActionList& list, const std::u16string& library, uint32_t slot, uint32_t type,
           bool selectedOnly) {
    return std::any_of(list.begin(), list.end(), [&](const auto& e) {
        return e && e->m_Type == type && e->m_Slot == slot && (!selectedOnly || isSelected(*e)) &&
               axTapeActionLibrary(*e) == library;
    });
}

} // namespace

std::u16string axLibraryName(const CObLibrary* library) {
    if (!library)
        return {};
    const auto& name = library->m_Record.Name;
    return std::u16string(name, kr::u16nlen(name, std::size(name)));
}

std::u16string axTapeActionLibrary(const CObTapeAction& action) { return axLibraryName(action.m_pLibrary.get()); }

void axSortTapeActions(AxTapeActionList& list) {
    // The comparator dereferences both entries, so the list must hold no null pointer here.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        const std::u16string an = axTapeActionLibrary(*a), bn = axTapeActionLibrary(*b);
        if (an != bn)
            return an < bn;
        if (a->m_Slot != b->m_Slot)
            return a->m_Slot < b->m_Slot;
        return a->m_Type == kActRemove && b->m_Type != kActRemove;
    });
}

void axJoinOnlineTapes(AxTapeActionList& list, const std::vector<CObTape>& online, std::size_t capacity) {
    for (const CObTape& tape : online) {
        if (list.size() >= capacity)
            return;
        if (tape.m_Record.Media.DataType == kAxEmptySlot)
            continue;
        // Unselected removes count too, so a record repeating a slot joined earlier in this loop
        // adds nothing.
        if (listHolds(list, axLibraryName(tape.m_pLibrary.get()), tape.m_Record.HomeSlotNumber, kActRemove, false))
            continue;
        auto action = std::make_unique<CObTapeAction>(tape);
        action->m_Word2 = 0;
        list.push_back(std::move(action));
    }
}

void axFixTapeActions(AxTapeActionList& list, const std::vector<CObTape>& online) {
    std::vector<AxFreeSlot> free;
    for (const CObTape& tape : online) {
        const std::u16string library = axLibraryName(tape.m_pLibrary.get());
        const uint32_t slot = tape.m_Record.HomeSlotNumber;
        if (tape.m_Record.Media.DataType == kAxEmptySlot && !listHolds(list, library, slot, kActRemove, false))
            free.push_back({library, slot});
    }
    // A slot emptied by a selected remove is offered only when no selected insert already names
    // it; such an insert keeps it in the loop below.
    for (const auto& e : list)
        if (e && e->m_Type == kActRemove && isSelected(*e) &&
            !listHolds(list, axTapeActionLibrary(*e), e->m_Slot, kActInsert, true))
            free.push_back({axTapeActionLibrary(*e), e->m_Slot});

    for (const auto& e : list) {
        if (!e || e->m_Type != kActInsert || !isSelected(*e))
            continue;
        const std::u16string library = axTapeActionLibrary(*e);
        if (listHolds(list, library, e->m_Slot, kActRemove, true))
            continue;
        auto pick = std::find_if(free.begin(), free.end(), [&](const AxFreeSlot& f) { return f.library == library; });
        if (pick == free.end())
            pick = free.begin();
        if (pick == free.end())
            continue;
        // Only the number changes, so after the fallback pick the action still names its own
        // library. Erasing the entry keeps the next insert from getting it too: of two inserts at
        // slot 0 with only slot 3 free, the first gets 3 and the second stays at 0.
        e->m_Slot = pick->slot;
        free.erase(pick);
    }
    axSortTapeActions(list);
}

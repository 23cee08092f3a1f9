// The name directory block (cmnl.h).
#include "service/cm/cmnl.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/krle.h"
#include "base/pi/pie.h"

namespace {

using kr::le::get16;
using kr::le::get32;
using kr::le::put16;
using kr::le::put32;

// Name offsets share a 32-bit word with the flags, so they have 24 bits. They count 16-bit units,
// not bytes.
constexpr uint32_t kNameOffsetMask = 0x00FFFFFF;

// A decoded copy of the block's first 16 bytes. Changes to it reach the block only through
// headerPut, which writes count and allocated as 16 bits; the code that raises allocated therefore
// caps it at 0xFFFF.
struct Header {
    uint32_t count, allocated, base, namesSize, namesAllocated;
};

uint8_t* bytes(void* block) { return static_cast<uint8_t*>(block); }
const uint8_t* bytes(const void* block) { return static_cast<const uint8_t*>(block); }

Header headerGet(const void* block) {
    const uint8_t* b = bytes(block);
    return {get16(b), get16(b + 2), get32(b + 4), get32(b + 8), get32(b + 12)};
}
void headerPut(void* block, const Header& h) {
    uint8_t* b = bytes(block);
    put16(b, uint16_t(h.count));
    put16(b + 2, uint16_t(h.allocated));
    put32(b + 4, h.base);
    put32(b + 8, h.namesSize);
    put32(b + 12, h.namesAllocated);
}

uint8_t* itemAt(void* block, uint32_t index) {
    return bytes(block) + cmNameListHeaderSize + cmNameListItemSize * index;
}
const uint8_t* itemAt(const void* block, uint32_t index) {
    return bytes(block) + cmNameListHeaderSize + cmNameListItemSize * index;
}
uint32_t nameOffsetOf(const void* block, uint32_t index) { return get32(itemAt(block, index)) & kNameOffsetMask; }

// The name at character `offset` of the names area, up to its terminator
// or the end of the used area.
std::u16string_view nameAt(const void* block, const Header& h, uint32_t offset, std::u16string& scratch) {
    const uint8_t* area = bytes(block) + h.base;
    scratch.clear();
    for (uint32_t i = offset; i < h.namesSize; ++i) {
        const char16_t c = char16_t(get16(area + 2 * i));
        if (c == 0) break;
        scratch.push_back(c);
    }
    // The view points into scratch and holds only until scratch is next changed.
    return scratch;
}

// Ordinal order of the 16-bit units; a name that is a prefix of the other
// sorts first.
int compare(const void* block, const Header& h, uint32_t index, std::u16string_view name) {
    const uint8_t* area = bytes(block) + h.base;
    uint32_t at = nameOffsetOf(block, index);
    for (std::size_t i = 0;; ++i, ++at) {
        // The end of either name reads as 0, which makes a prefix sort first: the entry "ab"
        // against "abc" ends with 0 - 0x63, a negative result. Equal names meet at 0 on both sides
        // and give 0.
        const char16_t c = at < h.namesSize ? char16_t(get16(area + 2 * at)) : char16_t(0);
        const char16_t n = i < name.size() ? name[i] : char16_t(0);
        if (c != n || c == 0) return int(c) - int(n);
    }
}

[[noreturn]] void fail(uint32_t code) {
    pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
    THROW(code);
}

// For the accessors that report a bad index and return a default value, where fail would throw.
bool assertIndex(bool ok) {
    if (!ok) pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
    return ok;
}

// A NUL inside a name would end it early when it is read back from the names area. Both cases give
// the no-room code.
void nameCheck(std::u16string_view name) {
    if (name.empty() || name.find(u'\0') != std::u16string_view::npos) fail(cmErrorNameListNoRoom);
}

// The names of the entries in entry order, densely.
std::vector<char16_t> denseNames(const void* block, const Header& h, std::vector<uint32_t>& offsets) {
    std::vector<char16_t> out;
    std::u16string scratch;
    offsets.resize(h.count);
    for (uint32_t i = 0; i < h.count; ++i) {
        // Offsets count units from the start of the new area, terminators included: "ab" and "c"
        // get 0 and 3, and the result has 5 units. Holes vanish because only names that entries
        // point to are copied.
        offsets[i] = uint32_t(out.size());
        std::u16string_view n = nameAt(block, h, nameOffsetOf(block, i), scratch);
        out.insert(out.end(), n.begin(), n.end());
        out.push_back(0);
    }
    return out;
}

// Keeps the slots when enough are free and never lowers their number. With 5 entries in 6 slots, 2
// extra entries give 7 slots; in 8 slots they change nothing.
uint32_t compactedAllocation(const Header& h, uint32_t extraEntries) {
    return h.allocated - h.count < extraEntries ? std::min<uint32_t>(h.count + extraEntries, 0xFFFF) : h.allocated;
}

}  // namespace

BOOLEAN __cmNameListCheck(const void* block, uint32_t size) {
    if (!block || size < cmNameListHeaderSize) return FALSE;
    const Header h = headerGet(block);
    // The sums are made in 64 bits so that large header values cannot wrap and seem to fit.
    const uint64_t entriesEnd = cmNameListHeaderSize + uint64_t(cmNameListItemSize) * h.allocated;
    if (h.count > h.allocated || h.base != entriesEnd) return FALSE;
    if (h.namesSize > h.namesAllocated || h.base + 2 * uint64_t(h.namesAllocated) > size) return FALSE;
    for (uint32_t i = 0; i < h.count; ++i)
        if (nameOffsetOf(block, i) >= h.namesSize) return FALSE;
    return TRUE;
}

// Clears the header alone. With no slots allocated, Insert refuses the block until Layout has run.
void __cmNameListInit(void* block) { std::memset(block, 0, cmNameListHeaderSize); }

void __cmNameListLayout(void* block, uint32_t size) {
    Header h = headerGet(block);
    const uint64_t used = cmNameListHeaderSize + uint64_t(cmNameListItemSize) * h.count + 2ull * h.namesSize;
    if (size < used) fail(cmErrorNameListNoRoom);
    // Each 24 spare bytes give one new slot of 8 bytes and leave 16 for names. An empty block of
    // 40 bytes has 24 to spare: 1 slot, base 24 and room for 8 units.
    const uint32_t extra = std::min<uint64_t>((size - used) / 24, cmNameListMaxNewSlots);
    const uint32_t allocated = std::min<uint32_t>(h.count + extra, 0xFFFF);
    const uint32_t base = cmNameListHeaderSize + cmNameListItemSize * allocated;
    // The old and new names areas can overlap, hence memmove. It uses the old base, so it must run
    // before the header is rewritten.
    if (base != h.base && h.namesSize != 0)
        std::memmove(bytes(block) + base, bytes(block) + h.base, 2 * size_t(h.namesSize));
    h.allocated = allocated;
    h.base = base;
    h.namesAllocated = (size - base) / 2;
    headerPut(block, h);
}

BOOLEAN __cmNameListFind(const void* block, std::u16string_view name, uint32_t* value, uint8_t* flags,
                         uint32_t* index) {
    if (name.empty()) pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
    const Header h = headerGet(block);
    // The first entry whose name is not below the name searched.
    uint32_t low = 0, high = h.count;
    // Entries before low sort below the name, and those from high on do not. When they meet, low
    // is the match or the insertion point, and equals count if all names are smaller.
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        if (compare(block, h, mid, name) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    const bool found = low < h.count && compare(block, h, low, name) == 0;
    if (index) *index = low;
    if (found) {
        const uint32_t word = get32(itemAt(block, low));
        if (flags) *flags = uint8_t(word >> 24);
        if (value) *value = get32(itemAt(block, low) + 4);
    }
    return found ? TRUE : FALSE;
}

// The extra unit is the terminator. With 8 units allocated and 3 used, a name of 4 fits and one of
// 5 does not. The last test keeps offsets within their 24 bits.
BOOLEAN __cmNameListRoomFor(const void* block, std::size_t length) {
    const Header h = headerGet(block);
    return h.count < h.allocated && uint64_t(h.namesAllocated) - h.namesSize >= length + 1 &&
                   h.namesSize + length + 1 <= kNameOffsetMask
               ? TRUE
               : FALSE;
}

// All checks come before the first write, so a refused call changes nothing. The order of the
// entries is not checked: index must come from a Find of the same name, or later searches go
// wrong.
void __cmNameListInsert(void* block, uint32_t index, std::u16string_view name, uint32_t value, uint8_t flags) {
    nameCheck(name);
    Header h = headerGet(block);
    if (!assertIndex(index <= h.count)) fail(cmErrorNameListIndex);
    if (!__cmNameListRoomFor(block, name.size())) fail(cmErrorNameListNoRoom);
    uint8_t* area = bytes(block) + h.base;
    for (std::size_t i = 0; i < name.size(); ++i) put16(area + 2 * (h.namesSize + i), name[i]);
    put16(area + 2 * (h.namesSize + name.size()), 0);
    // Opens a gap at index; the free slot that RoomFor found takes the last entry. At index ==
    // count nothing moves.
    std::memmove(itemAt(block, index + 1), itemAt(block, index), cmNameListItemSize * size_t(h.count - index));
    put32(itemAt(block, index), (h.namesSize & kNameOffsetMask) | uint32_t(flags) << 24);
    put32(itemAt(block, index) + 4, value);
    h.namesSize += uint32_t(name.size()) + 1;
    h.count += 1;
    headerPut(block, h);
}

uint32_t __cmNameListDelete(void* block, uint32_t index) {
    Header h = headerGet(block);
    if (index >= h.count) fail(cmErrorNameListIndex);
    std::u16string scratch;
    const uint32_t offset = nameOffsetOf(block, index);
    const uint32_t length = uint32_t(nameAt(block, h, offset, scratch).size());
    // Only the name at the end of the used area gives its units back. With "bb" at 0 and "cc" at
    // 3, 6 units are used: deleting "cc" leaves 3, while deleting "bb" leaves a hole that
    // namesSize still counts.
    if (offset + length + 1 == h.namesSize)
        h.namesSize -= length + 1;
    else
        put16(bytes(block) + h.base + 2 * offset, 0);
    std::memmove(itemAt(block, index), itemAt(block, index + 1), cmNameListItemSize * size_t(h.count - index - 1));
    h.count -= 1;
    headerPut(block, h);
    return h.count;
}

void __cmNameListFlagsSet(void* block, uint32_t index, uint8_t flags) {
    if (index >= headerGet(block).count) fail(cmErrorNameListIndex);
    const uint32_t word = get32(itemAt(block, index));
    put32(itemAt(block, index), (word & kNameOffsetMask) | uint32_t(flags) << 24);
}

uint32_t __cmNameListCountGet(const void* block) { return headerGet(block).count; }

std::u16string __cmNameListNameGet(const void* block, uint32_t index) {
    const Header h = headerGet(block);
    if (!assertIndex(index < h.count)) return {};
    std::u16string scratch;
    return std::u16string(nameAt(block, h, nameOffsetOf(block, index), scratch));
}

// On a bad index the result is 0 and *flags is not written.
uint32_t __cmNameListValueGet(const void* block, uint32_t index, uint8_t* flags) {
    if (!assertIndex(index < headerGet(block).count)) return 0;
    if (flags) *flags = uint8_t(get32(itemAt(block, index)) >> 24);
    return get32(itemAt(block, index) + 4);
}

void __cmNameListValueSet(void* block, uint32_t index, uint32_t value) {
    if (!assertIndex(index < headerGet(block).count)) return;
    put32(itemAt(block, index) + 4, value);
}

uint32_t __cmNameListAddSize(const void* block) {
    const Header h = headerGet(block);
    // 528 is the 16-byte header plus 512 bytes for a name of 255 units and its terminator. The
    // last 8 pay for a new slot when none is free.
    return 2 * h.namesSize + cmNameListItemSize * h.allocated + 528 + (h.count == h.allocated ? 8 : 0);
}

// Repeats the arithmetic of __cmNameListCompact without writing; the two must change together, or
// the owner provides too few bytes.
uint32_t __cmNameListCompactSize(const void* block, uint32_t extraEntries, uint32_t extraNameBytes) {
    const Header h = headerGet(block);
    std::vector<uint32_t> offsets;
    const uint32_t dense = uint32_t(denseNames(block, h, offsets).size());
    const uint32_t allocated = compactedAllocation(h, extraEntries);
    const uint32_t namesAllocated = extraNameBytes ? dense + extraNameBytes / 2 : std::max(h.namesAllocated, dense);
    return cmNameListHeaderSize + cmNameListItemSize * allocated + 2 * namesAllocated;
}

uint32_t __cmNameListCompact(void* block, uint32_t extraEntries, uint32_t extraNameBytes) {
    Header h = headerGet(block);
    std::vector<uint32_t> offsets;
    // The names are copied out before anything is written, because added slots move the base up
    // over the old names area.
    const std::vector<char16_t> names = denseNames(block, h, offsets);
    for (uint32_t i = 0; i < h.count; ++i) {
        const uint32_t word = get32(itemAt(block, i));
        put32(itemAt(block, i), (offsets[i] & kNameOffsetMask) | (word & ~kNameOffsetMask));
    }
    h.namesSize = uint32_t(names.size());
    h.allocated = compactedAllocation(h, extraEntries);
    h.base = cmNameListHeaderSize + cmNameListItemSize * h.allocated;
    // A block laid out with fewer characters than the dense names keeps
    // room for them (only a block that was never laid out can be so).
    h.namesAllocated = extraNameBytes ? h.namesSize + extraNameBytes / 2 : std::max(h.namesAllocated, h.namesSize);
    uint8_t* area = bytes(block) + h.base;
    for (std::size_t i = 0; i < names.size(); ++i) put16(area + 2 * i, names[i]);
    headerPut(block, h);
    return h.base + 2 * h.namesAllocated;
}

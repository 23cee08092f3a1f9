// The collect pass: which objects a value name selects, how large their
// copies are, and the copy itself.
//
// The block is shared with other processes, so it is read as data that
// anyone may have written: the layout of this build says where every
// record, counter block and name slot is, an instance name is measured
// within its slot, and every structural field of the copy (lengths,
// counts, offsets) is written from the layout rather than copied.
#include <algorithm>
#include <cstring>
#include <vector>

#include "prfinfo/krprfinfo.h"
#include "prfinfo/prfprovider.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace {

constexpr uint32_t kNoUniqueId = UINT32_MAX;  // an instance known by its name

struct Slot {
    const uint8_t* Definition;
    const uint8_t* Counters;
    const uint8_t* Name;
    uint32_t NameChars;  // within the slot, at most its length less one
    bool Named;

    // The name, its 0 and the padding that keeps the next record on a
    // 4-byte boundary.
    uint32_t nameBytes() const { return Named ? 2 * (NameChars - NameChars % 2 + 2) : 0; }
};

bool inUse(const uint8_t* obj, const _prfObjectLayout& o, uint32_t k) { return _prfGet16(obj + o.nameSlot(k)) != 0; }

Slot slotAt(const uint8_t* obj, const _prfObjectLayout& o, uint32_t k) {
    Slot s{obj + o.instanceDefinition(k), obj + o.counterBlock(k), obj + o.nameSlot(k), 0, false};
    const uint32_t most = o.NameLength > 0 ? o.NameLength - 1 : 0;
    while (s.NameChars < most && _prfGet16(s.Name + 2 * s.NameChars) != 0) ++s.NameChars;
    s.Named = _prfGet32(s.Definition + _prfIdUniqueID) == kNoUniqueId;
    return s;
}

std::vector<Slot> slotsInUse(const uint8_t* block, const _prfObjectLayout& o) {
    std::vector<Slot> slots;
    const uint8_t* obj = block + o.Offset;
    for (uint32_t k = 0; k < o.slots(); ++k)
        if (inUse(obj, o, k)) slots.push_back(slotAt(obj, o, k));
    return slots;
}

std::size_t indexOf(const _prfLayout& layout, const _prfObjectLayout* o) {
    return static_cast<std::size_t>(o - layout.Objects.data());
}

std::vector<bool> select(const _prfLayout& layout, const uint8_t* block, uint32_t firstCounter,
                         std::u16string_view valueName) {
    std::vector<bool> chosen(layout.Objects.size(), false);
    if (kr::u16iequal(valueName, u"Global")) {
        chosen.assign(chosen.size(), true);
    } else {
        std::u16string text = u" ";
        text += valueName;
        text += u" ";
        for (std::size_t j = 0; j < chosen.size(); ++j) {
            const uint32_t nameIndex = firstCounter + 2 * layout.Objects[j].Entry;
            chosen[j] = text.find(kr::format(u" %u ", nameIndex)) != std::u16string::npos;
        }
    }
    // The parents of instances in use, and theirs in turn, each once.
    std::vector<std::size_t> pending;
    for (std::size_t j = 0; j < chosen.size(); ++j)
        if (chosen[j]) pending.push_back(j);
    while (!pending.empty()) {
        const _prfObjectLayout& o = layout.Objects[pending.back()];
        pending.pop_back();
        for (const Slot& s : slotsInUse(block, o)) {
            const uint32_t parentId = _prfGet32(s.Definition + _prfIdParentObjectTitleIndex);
            const _prfObjectLayout* parent = parentId ? layout.objectById(parentId) : nullptr;
            if (!parent || chosen[indexOf(layout, parent)]) continue;
            chosen[indexOf(layout, parent)] = true;
            pending.push_back(indexOf(layout, parent));
        }
    }
    return chosen;
}

uint64_t copySize(const _prfObjectLayout& o, const std::vector<Slot>& slots) {
    uint64_t size = o.definitionLength();
    if (o.MaxInstances < 0) return size + o.counterBlockLength();
    for (const Slot& s : slots) size += _prfInstanceDefSize + s.nameBytes() + o.counterBlockLength();
    return size;
}

uint8_t* copyCounters(uint8_t* to, const uint8_t* from, const _prfObjectLayout& o) {
    std::memcpy(to, from, o.counterBlockLength());
    _prfPut32(to, o.counterBlockLength());
    return to + o.counterBlockLength();
}

// The parent's name index and the number of its slots in use among slots
// 1 to the stored parent instance; 0 and 0 without a known parent.
void rewriteParent(uint8_t* def, const _prfLayout& layout, const uint8_t* block, uint32_t firstCounter) {
    const uint32_t parentId = _prfGet32(def + _prfIdParentObjectTitleIndex);
    const _prfObjectLayout* parent = parentId ? layout.objectById(parentId) : nullptr;
    uint32_t index = 0, instance = 0;
    if (parent) {
        index = firstCounter + 2 * parent->Entry;
        const uint32_t stored = _prfGet32(def + _prfIdParentObjectInstance);
        const uint32_t last = std::min<uint64_t>(stored, parent->slots() > 0 ? parent->slots() - 1 : 0);
        for (uint32_t k = 1; k <= last; ++k) instance += inUse(block + parent->Offset, *parent, k) ? 1 : 0;
    }
    _prfPut32(def + _prfIdParentObjectTitleIndex, index);
    _prfPut32(def + _prfIdParentObjectInstance, instance);
}

uint8_t* copyObject(uint8_t* to, const _prfLayout& layout, const uint8_t* block, uint32_t firstCounter,
                    const _prfObjectLayout& o, const std::vector<Slot>& slots, uint32_t size) {
    const uint8_t* obj = block + o.Offset;
    std::memcpy(to, obj, o.definitionLength());
    _prfPut32(to + _prfOtTotalByteLength, size);
    _prfPut32(to + _prfOtDefinitionLength, o.definitionLength());
    _prfPut32(to + _prfOtHeaderLength, _prfObjectTypeSize);
    _prfPut32(to + _prfOtNumCounters, o.NumCounters);
    _prfPut32(to + _prfOtNumInstances, o.MaxInstances < 0 ? UINT32_MAX : uint32_t(slots.size()));
    for (uint32_t i = 0; i < o.NumCounters; ++i) {
        uint8_t* def = to + _prfObjectTypeSize + _prfCounterDefSize * i;
        _prfPut32(def + _prfCdByteLength, _prfCounterDefSize);
        _prfPut32(def + _prfCdCounterSize, 8);
        _prfPut32(def + _prfCdCounterOffset, 4 + 8 * i);
    }
    uint8_t* at = to + o.definitionLength();
    if (o.MaxInstances < 0) return copyCounters(at, obj + o.counterBlock(0), o);
    for (const Slot& s : slots) {
        std::memcpy(at, s.Definition, _prfInstanceDefSize);
        _prfPut32(at + _prfIdByteLength, _prfInstanceDefSize + s.nameBytes());
        rewriteParent(at, layout, block, firstCounter);
        _prfPut32(at + _prfIdNameOffset, s.Named ? _prfInstanceDefSize : 0);
        _prfPut32(at + _prfIdNameLength, s.Named ? 2 * (s.NameChars + 1) : 0);
        at += _prfInstanceDefSize;
        std::memset(at, 0, s.nameBytes());
        if (s.Named) std::memcpy(at, s.Name, 2 * std::size_t(s.NameChars));
        at += s.nameBytes();
        at = copyCounters(at, s.Counters, o);
    }
    return at;
}

}  // namespace

_prfCollectResult _prfCollectCopy(const _prfLayout& layout, const uint8_t* block, uint32_t firstCounter,
                                  std::u16string_view valueName, uint8_t* out, uint64_t capacity) {
    const std::vector<bool> chosen = select(layout, block, firstCounter, valueName);
    std::vector<std::vector<Slot>> slots(layout.Objects.size());
    std::vector<uint32_t> sizes(layout.Objects.size(), 0);
    uint64_t total = 0;
    for (std::size_t j = 0; j < chosen.size(); ++j) {
        if (!chosen[j]) continue;
        slots[j] = slotsInUse(block, layout.Objects[j]);
        sizes[j] = static_cast<uint32_t>(copySize(layout.Objects[j], slots[j]));
        total += sizes[j];
    }
    if (total > capacity) return {ERROR_MORE_DATA, 0, 0};
    _prfCollectResult result{0, 0, 0};
    uint8_t* at = out;
    for (std::size_t j = 0; j < chosen.size(); ++j) {
        if (!chosen[j]) continue;
        at = copyObject(at, layout, block, firstCounter, layout.Objects[j], slots[j], sizes[j]);
        result.Bytes += sizes[j];
        ++result.Objects;
    }
    return result;
}

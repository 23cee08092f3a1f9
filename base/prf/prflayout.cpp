// The block layout computed from the definition table, and the writing of
// a new block's definitions.
//
// Objects follow one another in table order without gaps. An object with
// c counters starts with its object type record (64 bytes) and c counter
// definitions (40 bytes each); then either one counter block (a 32-bit
// length, then c 8-byte slots), or for m instances with names of n
// characters: m instance definitions (24 bytes each), m counter blocks,
// m name slots of n UTF-16 characters.
#include <cstring>

#include "base/prf/prf_internal.h"

_prfLayout _prfLayoutBuild(const prfDataEntry* table) {
    _prfLayout layout;
    layout.Table = table;
    uint32_t offset = 0;
    auto close = [&] {
        if (layout.Objects.empty()) return;
        _prfObjectLayout& o = layout.Objects.back();
        o.Offset = offset;
        o.Size = o.MaxInstances < 0
                     ? o.definitionLength() + o.counterBlockLength()
                     : o.definitionLength() + o.slots() * (_prfInstanceDefSize + o.counterBlockLength() + 2 * o.NameLength);
        offset += o.Size;
    };
    // The default counter's position needs the object's counters; resolve
    // it after the walk.
    std::vector<int32_t> defaultIds;
    uint32_t k = 0;
    for (; table[k].Kind != prfEntryEnd; ++k) {
        const prfDataEntry& e = table[k];
        if (e.Kind == prfEntryObject) {
            close();
            layout.Objects.push_back({k, e.Id, k + 1, 0, -1, e.MaxInstances, e.NameLength, 0, 0});
            defaultIds.push_back(e.DefaultCounter);
        } else if (e.Kind == prfEntryCounter && !layout.Objects.empty()) {
            ++layout.Objects.back().NumCounters;
        }
    }
    close();
    layout.Entries = k;
    layout.BlockSize = offset;
    for (std::size_t j = 0; j < layout.Objects.size(); ++j) {
        _prfObjectLayout& o = layout.Objects[j];
        for (uint32_t i = 0; i < o.NumCounters; ++i)
            if (defaultIds[j] >= 0 && table[o.FirstCounter + i].Id == uint32_t(defaultIds[j])) o.DefaultCounter = int32_t(i);
    }
    return layout;
}

const _prfLayout& _prfLayoutGet() {
    static const _prfLayout layout = _prfLayoutBuild(_prfDataTable);
    return layout;
}

const _prfObjectLayout* _prfLayout::objectById(uint32_t id) const {
    for (const _prfObjectLayout& o : Objects)
        if (o.Id == id) return &o;
    return nullptr;
}

const _prfObjectLayout* _prfLayout::counterById(uint32_t id, uint32_t* position) const {
    for (const _prfObjectLayout& o : Objects)
        for (uint32_t i = 0; i < o.NumCounters; ++i)
            if (Table[o.FirstCounter + i].Id == id) {
                *position = i;
                return &o;
            }
    return nullptr;
}

void _prfBlockLayOut(const _prfLayout& layout, uint8_t* block, uint32_t firstCounter, uint32_t firstHelp) {
    const prfDataEntry* table = layout.Table;
    for (const _prfObjectLayout& o : layout.Objects) {
        uint8_t* obj = block + o.Offset;
        _prfPut32(obj + _prfOtTotalByteLength, 0);
        _prfPut32(obj + _prfOtDefinitionLength, o.definitionLength());
        _prfPut32(obj + _prfOtHeaderLength, _prfObjectTypeSize);
        _prfPut32(obj + _prfOtObjectNameTitleIndex, firstCounter + 2 * o.Entry);
        _prfPut32(obj + _prfOtObjectHelpTitleIndex, firstHelp + 2 * o.Entry);
        _prfPut32(obj + _prfOtDetailLevel, prfDetailNovice);
        _prfPut32(obj + _prfOtNumCounters, o.NumCounters);
        _prfPut32(obj + _prfOtDefaultCounter, uint32_t(o.DefaultCounter));
        _prfPut32(obj + _prfOtNumInstances, uint32_t(o.MaxInstances));
        for (uint32_t i = 0; i < o.NumCounters; ++i) {
            const uint32_t entry = o.FirstCounter + i;
            uint8_t* def = obj + _prfObjectTypeSize + _prfCounterDefSize * i;
            _prfPut32(def + _prfCdByteLength, _prfCounterDefSize);
            _prfPut32(def + _prfCdCounterNameTitleIndex, firstCounter + 2 * entry);
            _prfPut32(def + _prfCdCounterHelpTitleIndex, firstHelp + 2 * entry);
            _prfPut32(def + _prfCdDefaultScale, uint32_t(table[entry].DefaultScale));
            _prfPut32(def + _prfCdDetailLevel, prfDetailNovice);
            _prfPut32(def + _prfCdCounterType, table[entry].CounterType);
            _prfPut32(def + _prfCdCounterSize, 8);
            _prfPut32(def + _prfCdCounterOffset, 4 + 8 * i);
        }
        const uint32_t blocks = o.MaxInstances < 0 ? 1 : o.slots();
        for (uint32_t k = 0; k < blocks; ++k) _prfPut32(obj + o.counterBlock(k), o.counterBlockLength());
    }
}

// What a provider's Collect returned, as a performance monitor reads it:
// objects in the performance library's data format, decoded with every
// length and offset checked against the bytes returned, and named from the
// performance library's text table.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/krregistry.h"

namespace kr::prfread {

struct CollectedCounter {
    uint32_t NameIndex;
    uint32_t Type;
    uint32_t Size;    // 4 or 8 bytes
    uint32_t Offset;  // within a counter block
};

struct CollectedInstance {
    std::u16string Name;  // empty for an instance known by its unique ID
    uint32_t UniqueId;
    uint32_t ParentIndex;  // name index of the parent object, 0 for none
    uint32_t ParentInstance;
    std::vector<uint64_t> Values;
};

struct CollectedObject {
    uint32_t NameIndex;
    uint32_t TotalBytes;
    int32_t DefaultCounter;
    int32_t NumInstances;  // -1 for an object without instances
    std::vector<CollectedCounter> Counters;
    std::vector<uint64_t> Values;  // an object without instances
    std::vector<CollectedInstance> Instances;
};

// Decodes `objects` objects that fill `data` exactly; false with `detail`
// telling the first length or offset that does not fit.
bool decodeCollected(std::span<const uint8_t> data, uint32_t objects, std::vector<CollectedObject>& out,
                     std::string& detail);

// The performance library's names: "Counter" of its "009" text table, by
// index. Empty when there is none.
std::map<uint32_t, std::u16string> titleNames(const kr::reg::Hive& hive);

// The collect as krprfread prints it (UTF-8 lines): a summary line
// `Collect "VALUE": N objects, B bytes`, then per object its name ("#index"
// when the table has none), its name index, its counters and instances.
std::string formatCollected(std::u16string_view value, uint32_t bytes, const std::vector<CollectedObject>& objects,
                            const std::map<uint32_t, std::u16string>& names);

}  // namespace kr::prfread

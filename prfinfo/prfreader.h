// Reading a service's counter block from another process: a copy taken
// under the block's shared lock, decoded against this build's counter
// definitions. The block comes from another process, so a copy that does
// not match the definitions in every length, count and offset is refused
// rather than read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kr::prfread {

struct Counter {
    uint32_t Id;
    std::u16string Name;
    uint32_t NameIndex;  // title indices as the block carries them
    uint32_t HelpIndex;
    uint32_t Type;
    int32_t Scale;
};

struct Instance {
    uint32_t Slot;
    uint32_t UniqueId;    // 0xFFFFFFFF for an instance added by name
    std::u16string Name;  // empty for an instance added by ID
    std::vector<uint64_t> Values;
};

struct Object {
    uint32_t Id;
    std::u16string Name;
    uint32_t NameIndex;
    uint32_t HelpIndex;
    int32_t DefaultCounter;  // position among the counters, -1 for none
    int32_t MaxInstances;    // -1 for an object without instances
    std::vector<Counter> Counters;
    std::vector<uint64_t> Values;      // an object without instances
    std::vector<Instance> Instances;   // the slots in use, in slot order
};

struct Snapshot {
    std::u16string Service;
    uint32_t OwnerPid = 0;  // the process that made the block
    uint32_t BlockSize = 0;
    std::vector<Object> Objects;
};

// Attaches the service's block by name and copies it under the shared
// lock. 0 or an errno value: ENOENT when the service has no block, EPROTO
// when the block is not laid out as this build lays it out.
int take(std::u16string_view service, std::vector<uint8_t>& copy, uint32_t* ownerPid);

// Decodes a copy; false with `detail` telling the first mismatch.
bool decode(std::span<const uint8_t> copy, Snapshot& out, std::string& detail);

// take and decode; 0, an errno value from take, or EPROTO with `detail`.
int read(std::u16string_view service, Snapshot& out, std::string& detail);

// The snapshot as krprfread prints it (UTF-8 lines).
std::string format(const Snapshot& snapshot);

}  // namespace kr::prfread

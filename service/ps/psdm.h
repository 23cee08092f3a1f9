// Drive mappings of a platform pair: where on this target server the data
// of each source volume, and the source's registry, are kept. The same
// bytes travel in the administration procedures and are stored with the
// pair; strings follow the head anywhere inside the buffer, each entry an
// offset from the buffer's start (0 = no mapping). All numbers are
// little-endian; the records below give the head's layout for the console.
#pragma once

#include <cstdint>

inline constexpr uint32_t psMappingEntries = 28;       // A..Z, the registry, one spare
inline constexpr uint32_t psMappingRegistryEntry = 26;
inline constexpr uint32_t psMappingVolumeEntries = 26;
inline constexpr uint32_t psMappingsHeadBytes = 116;

struct KRpsDriveMappings {
    int32_t timUpdated;                   // seconds since 1970 of the last store
    uint32_t DestPath[psMappingEntries];  // offsets of NUL-terminated UTF-16 destinations
};
static_assert(sizeof(KRpsDriveMappings) == psMappingsHeadBytes);

// The conflict report: at each entry, the offset of the name of a pair
// whose mappings overlap it; names from offset 116 on.
struct KRpsDriveMappingConflict {
    uint32_t nBytes;                    // bytes used, at least 116
    uint32_t Server[psMappingEntries];  // offsets of NUL-terminated UTF-16 pair names
};
static_assert(sizeof(KRpsDriveMappingConflict) == psMappingsHeadBytes);

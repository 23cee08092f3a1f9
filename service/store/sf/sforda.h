// Object region descriptor arrays (ORDA) and region buffers: the digest of
// one object on one side (a region size and a CRC-32 per region for each
// data stream, and a checksum of its metadata), and the large read
// buffers the region work uses. The record travels by the management
// program (csrecords.h).
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/cs/csrecords.h"

inline constexpr uint32_t sfORDAVersion1 = 1;
inline constexpr uint32_t sfORDANameCharacters = 260;

// Error codes of the allocation.
enum : uint32_t {
    sfErrorRegionRecord = 0x902A1807,
    sfErrorRegionCommit = 0x902A1808,
    sfErrorRegionRelease = 0x902A1809,
    sfErrorRegionResize = 0x902A180A,
    sfErrorORDARDA = 0x902A180B,
    sfErrorORDAChecksums = 0x902A180C,
    sfErrorORDARecord = 0x902A180D,
    sfErrorORDAStreams = 0x902A180E,
    sfErrorORDARealloc = 0x902A180F,
    sfErrorORDAName = 0x90271939,
};

// A region buffer: read-write memory of AllocatedSizeInBytes.
struct sfRegionStruct {
    uint32_t AllocatedSizeInBytes;
    uint8_t* Buffer;
};
typedef sfRegionStruct* sfRegion;

// A zeroed ORDA of version 1 with DefaultStreamCount streams, each with a
// 260-character name and room for MaxStreamRegionDescriptorArraySize
// checksums.
KRsfORDA sfORDAAlloc();
// Grows the stream array to at least `streams` elements.
void sfORDAStreamRealloc(KRsfORDA orda, uint32_t streams);
void sfORDAFree(KRsfORDA orda);
// The number of checksums an element has room for.
uint32_t sfORDAChecksumRoom();

sfRegion sfRegionBufferAlloc();  // MinimumRegionSize bytes
void __sfRegionBufferResize(sfRegion region, uint32_t size);
void sfRegionBufferGrow(sfRegion region, uint32_t size);
void sfRegionBufferTrim(sfRegion region);
void sfRegionBufferRelease(sfRegion region);
// The region size of a stream of `length` bytes: at most
// MaxStreamRegionDescriptorArraySize / 4 (+ 1) regions, at least
// MinimumRegionSize, a multiple of RegionSizeMultiple.
uint64_t sfRegionSizeCompute(uint64_t length);

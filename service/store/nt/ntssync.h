// The region comparison of one object on the source: its streams read
// region by region against the target's region descriptors (ORDA), and
// what differs written as one group of synchronization entries: open,
// per changed or new stream open-stream, regions, (size), close-stream,
// per vanished stream delete-stream, then metadata and close.
//
// The entries go to a sink: the task's synchronization journal in the
// service, a recorder in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/krtypes.h"
#include "service/cs/csrecords.h"
#include "service/store/sf/sfrec.h"

inline constexpr uint32_t ntssErrorORDAVersion = 0x90271952;  // or an unsound ORDA
inline constexpr uint32_t ntssErrorStreamOpen = 0x9027194B;
inline constexpr uint32_t ntssErrorStreamRead = 0x9027194C;
inline constexpr uint32_t ntssErrorCancelled = 0x90271950;
inline constexpr uint32_t ntssORDANameCharacters = 260;

// Where the entries of one object's comparison go.
class ntssSyncSink {
public:
    virtual ~ntssSyncSink() = default;
    // The open entry; returns the object's synchronization file identity.
    virtual uint32_t Open(BOOLEAN isDirectory, const std::u16string& path, uint32_t streamCount) = 0;
    // A new synchronization file identity (for a named stream).
    virtual uint32_t NewId() = 0;
    virtual void StreamOpen(uint32_t fileId, uint32_t streamId, const std::u16string& name) = 0;
    virtual void StreamRegion(uint32_t fileId, uint32_t streamId, uint64_t offset, const uint8_t* bytes,
                              uint32_t length) = 0;
    virtual void StreamSize(uint32_t fileId, uint32_t streamId, uint64_t length) = 0;
    virtual void StreamClose(uint32_t fileId, uint32_t streamId) = 0;
    virtual void StreamDelete(uint32_t fileId, const std::u16string& name) = 0;
    // The metadata entry of the object (its default stream's length given).
    virtual void MetaData(uint32_t fileId, const std::u16string& path, uint64_t length) = 0;
    virtual void Close(uint32_t fileId, BOOLEAN notSent) = 0;
    virtual BOOLEAN Cancelling() = 0;
    // The task's outbound journals waiting to be sent.
    virtual uint32_t OutboundJournalsWaiting() = 0;
    // The region size of a stream the target does not have.
    virtual uint64_t RegionSizeFor(uint64_t length) = 0;
};

// "JournalsOutHighWater", "JournalsOutLowWater", "JournalsOutDelay" (ms).
struct ntssFlowControl {
    uint32_t HighWater = 40;
    uint32_t LowWater = 10;
    uint32_t Delay = 2000;
};

// One local stream: ":" the data of the file, ":<attribute>" a named one.
struct ntssLocalStream {
    std::u16string Name;
    uint64_t Length;
};

// Checks a received ORDA before anything reads it: version 1, used
// streams within the allocated ones, each stream's regions within its
// array, a region size above 0, names terminated within 260 characters.
// Throws ntssErrorORDAVersion with the version as UINT32.
void ntssORDACheck(const KRsfORDAStruct* orda);

// The most data bytes of one stream-region entry: a journal entry is at
// most 64 KiB, its two headers (16 and 48 bytes) included.
inline constexpr uint32_t ntssRegionRunMost = 65536 - 64;

// Compares the object at `path` (canonical) with the target's ORDA and
// writes the group of entries. The streams are listed default first, then
// in the ordinal order of their names. Nothing is written when the object
// no longer exists.
//
// The differing bytes of adjacent regions go in region entries of up to
// ntssRegionRunMost bytes each (a larger region goes in several).
// `targetLength`, the target's data stream length as its listing gave it,
// lets the comparison see what the target holds of its last, partial
// region: when those bytes are unchanged, only the rest of that region is
// sent; and a data stream that did not get shorter needs no size entry
// (its last region written sets its length).
void ntssObjectCompare(const std::u16string& path, BOOLEAN isDirectory, const std::vector<ntssLocalStream>& streams,
                       const KRsfORDAStruct* remote, ntssSyncSink& sink, const ntssFlowControl& flow,
                       std::vector<uint8_t>& region, uint64_t targetLength = sfLengthUnknown);

// Test support of the region comparison: a sink that records the entries
// as text, and the region descriptors the target would send for given bytes.
#pragma once

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "base/pi/pis.h"
#include "platform/text/krtext.h"
#include "service/store/nt/ntssync.h"

namespace ntsstest {

// 64 bytes more than ntssRegionRunMost, so one wholly differing region takes two region entries.
inline constexpr uint32_t kRegion = 65536;

// The entries as text: "open 1", "sopen 1 1 :", "region 1 0x10000 5", ...
class Recorder : public ntssSyncSink {
public:
    std::vector<std::string> entries;
    std::atomic<uint32_t> waiting{0};
    std::atomic<bool> cancel{false};
    // Open() and NewId() draw from this one counter, so in a fresh recorder the object is 1 and
    // named streams follow from 2.
    uint32_t next = 1;
    uint32_t Open(BOOLEAN, const std::u16string&, uint32_t count) override {
        entries.push_back("open " + std::to_string(count));
        return next++;
    }
    uint32_t NewId() override { return next++; }
    void StreamOpen(uint32_t, uint32_t id, const std::u16string& name) override {
        entries.push_back("sopen " + std::to_string(id) + " " + kr::toOs(name));
    }
    void StreamRegion(uint32_t, uint32_t id, uint64_t offset, const uint8_t*, uint32_t length) override {
        // Offset and length are in decimal. The bytes themselves are not recorded, so tests see
        // where data goes, not what it holds.
        entries.push_back("region " + std::to_string(id) + " " + std::to_string(offset) + " " + std::to_string(length));
    }
    void StreamSize(uint32_t, uint32_t id, uint64_t length) override {
        entries.push_back("size " + std::to_string(id) + " " + std::to_string(length));
    }
    void StreamClose(uint32_t, uint32_t id) override { entries.push_back("sclose " + std::to_string(id)); }
    void StreamDelete(uint32_t, const std::u16string& name) override { entries.push_back("sdelete " + kr::toOs(name)); }
    void MetaData(uint32_t, const std::u16string&, uint64_t length) override {
        entries.push_back("meta " + std::to_string(length));
    }
    void Close(uint32_t, BOOLEAN notSent) override { entries.push_back(notSent ? "close notsent" : "close"); }
    BOOLEAN Cancelling() override { return cancel ? TRUE : FALSE; }
    uint32_t OutboundJournalsWaiting() override {
        // Each look drains one journal, as the transmit side would.
        const uint32_t w = waiting;
        // The caller gets the count from before this look; at zero it stays zero.
        if (w) waiting = w - 1;
        return w;
    }
    // The same for any length, and independent of Orda::region.
    uint64_t RegionSizeFor(uint64_t) override { return kRegion; }
};

// A target ORDA made from bytes the way the target describes a stream.
struct Orda {
    // One size for all streams; set it before the first add().
    uint32_t region = kRegion;
    KRsfORDAStruct orda{};
    std::vector<KRsfStreamInfoStruct> infos;
    std::vector<KRsfStreamRDAStruct> rdas;
    std::vector<std::vector<uint32_t>> sums;
    // Owns the text that infos points into, as sums owns the checksums. Growing these vectors can
    // move that storage, so pointers are taken only in get().
    std::vector<std::u16string> names;
    // Add streams in the comparison's order: ":" first, then by ordinal name.
    void add(const std::u16string& name, const std::string& bytes) {
        names.push_back(name);
        std::vector<uint32_t> s;
        // The last region may be short: 196708 bytes give four checksums, the last over 100 bytes.
        // Empty bytes give none.
        for (std::size_t at = 0; at < bytes.size(); at += region)
            s.push_back(pickGenCRC32(bytes.data() + at, uint32_t(std::min<std::size_t>(region, bytes.size() - at))));
        sums.push_back(s);
    }
    // Rebuilds the whole descriptor on each call. The result holds until the next add() or the end
    // of this object.
    const KRsfORDAStruct* get() {
        infos.resize(names.size());
        rdas.resize(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            rdas[i] = {uint32_t(sums[i].size()), sums[i].data()};
            // Claims 260 characters allocated, so a shorter name passes ntssORDACheck, which also
            // reads the terminator that the string keeps after its text.
            infos[i] = {260, uint32_t(names[i].size()), region, names[i].data(), &rdas[i]};
        }
        orda = {1, 0, uint32_t(names.size()), uint32_t(names.size()), 0, infos.data()};
        return &orda;
    }
};

}  // namespace ntsstest

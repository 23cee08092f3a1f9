// Checksum, name order and merge decisions of the synchronization stages.
#include "service/sm/smanalysis.h"

#include "base/krle.h"
#include "base/pi/pis.h"
#include "service/store/sf/sf.h"

namespace {

// Condenses a store entry into a running CRC and picks the merge action for a source and a target
// entry. Numbers are put into little-endian bytes before the table-driven register sees them, so
// the checksum does not depend on the machine's byte order. The decision goes by name order first,
// then by a full comparison, and asks for region analysis last. No state is kept between calls.
uint32_t crcAdd(uint32_t crc, const uint8_t* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ __pickCr3tab[(crc ^ bytes[i]) & 0xFF];
    return crc;
}

uint32_t crcAdd64(uint32_t crc, uint64_t value) {
    uint8_t b[8];
    kr::le::put64(b, value);
    return crcAdd(crc, b, sizeof b);
}

uint32_t crcAdd32(uint32_t crc, uint32_t value) {
    uint8_t b[4];
    kr::le::put32(b, value);
    return crcAdd(crc, b, sizeof b);
}

uint64_t fileTime(const pidtFILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

bool container(const sfFindResults* r) { return (r->Flags & sfFindContainer) != 0; }

}  // namespace

uint32_t __smQCacheEntryChecksumAdd(uint32_t crc, const sfFindResults* entry, BOOLEAN useChangeTime) {
    if (!container(entry)) {
        crc = crcAdd64(crc, fileTime(entry->LastWriteTime));
        if (useChangeTime) crc = crcAdd64(crc, fileTime(entry->ChangeTime));
        crc = crcAdd64(crc, entry->Size);
    }
    // Bits outside the masks do not count: attributes 0x80 and 0xA0 both give 0, while 0x880 gives
    // 0x800.
    crc = crcAdd32(crc, entry->Flags & 0x81u);
    crc = crcAdd32(crc, entry->Attributes & 0x817u);
    crc = crcAdd32(crc, entry->SecInfoChecksum);
    const KRsfStorePathStruct& name = entry->LongName;
    // NameLength includes the terminator, so its two zero bytes are summed as well.
    for (uint32_t i = 0; i < name.NameLength; ++i) {
        const uint8_t b[2] = {uint8_t(name.Name[i] & 0xFF), uint8_t(name.Name[i] >> 8)};
        crc = crcAdd(crc, b, 2);
    }
    return crc;
}

int __smQCacheEntryNameCompare(const void* a, const void* b) {
    return sfspStorePathCompare(&static_cast<const sfFindResults*>(a)->LongName,
                                &static_cast<const sfFindResults*>(b)->LongName);
}

BOOLEAN __smoaRegionAnalysisWorthwhile(const sfFindResults* source, const sfFindResults* target,
                                       const smoaRegionSettings& settings) {
    if (settings.Always) return TRUE;
    if (settings.Never) return FALSE;
    // Leaving here also keeps the division below from meeting a source size of zero.
    if (source->Size <= settings.MinSize) return FALSE;
    const uint64_t change = source->Size > target->Size ? source->Size - target->Size : target->Size - source->Size;
    // The division rounds down: 2000000 against 1500000 bytes gives exactly 25, and 25.9 per cent
    // would also count as 25.
    return change * 100 / source->Size <= settings.MaxPerCent ? TRUE : FALSE;
}

smoaAction __smoaActionDecide(const sfFindResults* source, const sfFindResults* target, BOOLEAN useChangeTime,
                              const smoaRegionSettings& settings, __piciScreenHandle screen) {
    if (!target) return smoaTransferMissing;
    if (!source) return smoaDelete;
    const int order = __smQCacheEntryNameCompare(source, target);
    if (order < 0) return smoaTransferMissing;
    if (order > 0) return smoaDelete;
    if (sfFindResultsCompare(source, target, useChangeTime, screen)) return smoaAdvanceBoth;
    if (container(source) && container(target)) return smoaTransferFolder;
    if (container(source) || container(target)) return smoaTransferCollision;
    // A target with sfFindStoreInfo is sent whole even when Always is set, because the flag is
    // tested first.
    if (!(target->Flags & sfFindStoreInfo) && __smoaRegionAnalysisWorthwhile(source, target, settings))
        return smoaRegionAnalysis;
    return smoaTransfer;
}

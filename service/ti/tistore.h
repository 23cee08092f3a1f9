// Store scans of the administration procedures: the scan kept under an
// enumeration handle of type 0, and the first batch of a scan of either
// store.
#pragma once

#include <cstdint>

#include "service/cs/cssession.h"
#include "service/store/sf/sf.h"
#include "service/ti/tienum.h"

// A store scan's path that no store can scan (none given).
inline constexpr uint32_t tiErrorScanPath = 0x90211012;

// The handle record of a store scan (__tiEnumScan): its store tag and the
// store's find.
class tiStoreScan : public tiEnumScan {
public:
    tiStoreScan(uint32_t store, sfFindHandle find) : Store(store), FH(find) {}
    const uint32_t Store;  // KRsfStoreTag
    sfFindHandle FH;
};

// The first batch of a scan of the store with that tag (1 the NT file
// store, 2 the Holdfast store at `viewTime`, 0xFFFFFFFF the latest):
// flags bit 0 files, bit 1 folders, bit 2 deleted ones too; at most
// `count` entries into `buffer` while 300 of its bytes remain. Returns
// the scan's handle, or 0 when it ended. Throws 0x90211003 for flags of
// neither, 0x90211002 for a buffer under 300 bytes.
uint32_t __tiStoreEnum(KRcsHandle session, uint32_t store, const KRsfStorePathStruct* path, uint32_t flags,
                       uint32_t viewTime, uint32_t count, uint32_t bufferSize, uint8_t* option, uint32_t* bytes,
                       uint32_t* entries, uint8_t* buffer);

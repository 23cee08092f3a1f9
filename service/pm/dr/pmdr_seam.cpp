// Dataset recovery, seam: no recovery runs.
#include <string>

#include "service/im/imseam.h"
#include "service/pm/dr/pmdr.h"

// The answer is the value a test stored under this name, or pmdrNotInDRMode when there is none. A
// dataset passed in is reset as well, so the caller never reads what it held before.
KRpmdrDatasetRecoveryState pmdrStateGet(KRpmdrDatasetObjectStruct* dataset) {
    imSeamCall("pmdrStateGet");
    if (dataset) *dataset = KRpmdrDatasetObjectStruct{};
    return static_cast<KRpmdrDatasetRecoveryState>(imSeamValueGet("pmdrStateGet", pmdrNotInDRMode));
}

void pmdrScanCancel() { imSeamCall("pmdrScanCancel"); }

BOOLEAN pmdrScanComplete() { return imSeamValueGet("pmdrScanComplete", 0) ? TRUE : FALSE; }

// The completion function is dropped and never called, so only the recorded type shows that a
// restore was asked for.
void pmdrDatasetsRestoreStart(uint32_t type, pmdrDatasetRecoveryCompleteFunc, uint32_t) {
    imSeamCall("pmdrDatasetsRestoreStart " + std::to_string(type));
}

// As many copies as a test sets for "pmdrDatasetScanNext": tape 100 + i
// at time 1000 + i.
struct __pmdrDatasetObjectScan {
    uint32_t NextIndex = 0;
    // Handed out by address and overwritten by the next call; it dies with the scan.
    KRpmdrDatasetObjectStruct LastObject{};
};

pmdrDatasetScanHandle pmdrDatasetScanOpen() {
    imSeamCall("pmdrDatasetScanOpen");
    return new __pmdrDatasetObjectScan;
}

KRpmdrDatasetObjectStruct* pmdrDatasetScanNext(pmdrDatasetScanHandle scan) {
    // With the value set to 2 the scan gives 100/1000, 101/1001 and then null; unset, it gives
    // null at once.
    if (scan->NextIndex >= imSeamValueGet("pmdrDatasetScanNext", 0)) return nullptr;
    scan->LastObject.TapeId = static_cast<uint16_t>(100 + scan->NextIndex);
    scan->LastObject.Time = 1000 + scan->NextIndex;
    ++scan->NextIndex;
    return &scan->LastObject;
}

void pmdrDatasetScanClose(pmdrDatasetScanHandle scan) {
    imSeamCall("pmdrDatasetScanClose");
    delete scan;
}

void pmdrDatasetRestoreSpecific(const KRpmdrDatasetObjectStruct* dataset) {
    imSeamCall("pmdrDatasetRestoreSpecific " + std::to_string(dataset->TapeId) + " " + std::to_string(dataset->Time));
}

// Dataset recovery, seam: no recovery runs.
#include "service/im/imseam.h"
#include "service/pm/dr/pmdr.h"

KRpmdrDatasetRecoveryState pmdrStateGet(KRpmdrDatasetObjectStruct* dataset) {
    imSeamCall("pmdrStateGet");
    if (dataset) *dataset = KRpmdrDatasetObjectStruct{};
    return static_cast<KRpmdrDatasetRecoveryState>(imSeamValueGet("pmdrStateGet", pmdrNotInDRMode));
}

void pmdrScanCancel() { imSeamCall("pmdrScanCancel"); }

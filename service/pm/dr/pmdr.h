// Dataset recovery of the protection manager, as the administration
// procedures use it. Not built yet: seams (pmdr_seam.cpp).
#pragma once

#include <cstdint>

#include "service/cs/csrecords.h"

// KRpmdrDatasetRecoveryState.
enum : uint32_t {
    pmdrNotInDRMode = 1,
    pmdrNotRunningRestore = 2,
    pmdrScanningFast = 3,
    pmdrScanningSlow = 4,
    pmdrScanningExhaustive = 5,
    pmdrDeleting = 6,
    pmdrRestoring = 7,
};
typedef uint32_t KRpmdrDatasetRecoveryState;

// The recovery state and the dataset copy being restored.
KRpmdrDatasetRecoveryState pmdrStateGet(KRpmdrDatasetObjectStruct* dataset);
// Cancels a running dataset scan and waits for its end.
void pmdrScanCancel();

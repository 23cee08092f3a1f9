// Alert management, seam: the store of alerts.
#include "service/ec/am/ecam.h"
#include "service/im/imseam.h"

uint32_t ecamAlertCountGet() {
    imSeamCall("ecamAlertCountGet");
    return static_cast<uint32_t>(imSeamValueGet("ecamAlertCountGet", 0));
}

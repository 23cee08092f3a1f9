// Administration interface, seam: the role check refuses only what every
// server refuses, the disaster-recovery start mode to a caller that asks
// for normal mode. Apart from the notifications (ti_seam.cpp) because it
// reads the run mode of the process entry.
#include <string>

#include "base/pi/pie.h"
#include "service/im/imglobal.h"
#include "service/im/imseam.h"
#include "service/ti/ti.h"

void tiServerRoleCheck(uint32_t mask) {
    imSeamCall("tiServerRoleCheck " + std::to_string(mask));
    if ((mask & tiRoleNotDRMode) && (imRunModeGet() & imRunModeDisasterRecovery)) THROW(tiErrorDRMode);
}

// The role check as a seam that records its calls, for the tests of the
// modules that ask it (krtiseam): it refuses only the disaster-recovery
// start mode to a caller that asks for normal mode.
#include <string>

#include "base/pi/pie.h"
#include "service/im/imglobal.h"
#include "service/im/imseam.h"
#include "service/ti/ti.h"

void tiServerRoleCheck(uint32_t mask) {
    imSeamCall("tiServerRoleCheck " + std::to_string(mask));
    if ((mask & tiRoleNotDRMode) && (imRunModeGet() & imRunModeDisasterRecovery)) THROW(tiErrorDRMode);
}

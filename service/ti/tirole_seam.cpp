// The role check as a seam that records its calls, for the tests of the
// modules that ask it (krtiseam): it refuses only the disaster-recovery
// start mode to a caller that asks for normal mode. It reads the run mode
// the process entry holds, as the tests link no host record.
#include <string>

#include "base/pi/pie.h"
#include "service/im/im.h"
#include "service/im/imglobal.h"
#include "service/im/imseam.h"
#include "service/ti/ti.h"

void tiServerRoleCheck(uint32_t mask) {
    imSeamCall("tiServerRoleCheck " + std::to_string(mask));
    if ((mask & tiRoleNotDRMode) && (imRunModeValueGet() & imRunModeDisasterRecovery)) THROW(tiErrorDRMode);
}

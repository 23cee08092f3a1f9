// Tape protection's start and stop, seam, for programs that link the
// protection manager's row without tape protection. A member of its own:
// such programs may stub the queueing calls of pmtp_seam.cpp themselves.
#include "service/im/imseam.h"
#include "service/pm/tp/pmtp.h"

void pmtpInitialize() { imSeamCall("pmtpInitialize"); }
void pmtpDeinitialize() { imSeamCall("pmtpDeinitialize"); }

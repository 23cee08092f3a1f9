// Suspect objects' start and stop, seam, for programs that link the
// modified-object manager without them (krpmsc). A member of its own: such
// programs may stub the suspect calls of pmmomsuspect_seam.cpp themselves.
#include "service/im/imseam.h"
#include "service/pm/mom/pmmom_internal.h"

void __pmmomSuspectObjectInit() { imSeamCall("__pmmomSuspectObjectInit"); }
void __pmmomSuspectObjectDeinit() { imSeamCall("__pmmomSuspectObjectDeinit"); }

// Message manager, seam: the task manager's own tests record the order of
// its calls here.
#include "service/im/imseam.h"
#include "service/ru/rumm.h"

void rummPolicyMemInitialize(__rummPolicyInfo*, BOOLEAN) { imSeamCall("rummPolicyMemInitialize"); }
void rummPolicyMemDeinitialize(__rummPolicyInfo*) { imSeamCall("rummPolicyMemDeinitialize"); }

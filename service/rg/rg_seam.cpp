// The transfer queue's side of registry restores, seam.
#include "service/im/imseam.h"
#include "service/rg/rg.h"

void rgLoadKeys(__tmpmPolicySpecStruct*) { imSeamCall("rgLoadKeys"); }

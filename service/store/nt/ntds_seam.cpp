// NT store data source, seam.
#include "service/im/imseam.h"
#include "service/store/nt/ntds.h"

void _ntdsTransactionMarkerSet(__tmpmPolicySpecStruct*) { imSeamCall("_ntdsTransactionMarkerSet"); }

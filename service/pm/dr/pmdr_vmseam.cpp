// The version manager's recovery data, seam: no catalog data, so a
// header carries the object's identity and path alone.
#include "service/im/imseam.h"
#include "service/pm/dr/pmdr.h"

pmdrRecoveryPiece* pmdrRecoveryDataGet(_vmObjectHandle) {
    imSeamCall("pmdrRecoveryDataGet");
    return new pmdrRecoveryPiece[1]{{0, nullptr}};
}

void pmdrRecoveryDataFree(_vmObjectHandle, pmdrRecoveryPiece* pieces) { delete[] pieces; }

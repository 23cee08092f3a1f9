// Registry protection, seam.
#include "base/pi/pie.h"
#include "service/im/imseam.h"
#include "service/rg/rg.h"

void rgPolicyMemInitialize(__rgTaskMemory* memory, BOOLEAN) {
    imSeamCall("rgPolicyMemInitialize");
    *memory = {};
}
void rgPolicyMemFree(__rgTaskMemory*) { imSeamCall("rgPolicyMemFree"); }
void rgProtectStart(__tmpmPolicySpecStruct*) {
    imSeamCall("rgProtectStart");
    THROW(rgErrorNotAvailable);
}
void rgProtectStop(__tmpmPolicySpecStruct* spec) {
    imSeamCall("rgProtectStop");
    rgProtectCancel(spec);
}
void rgProtectCancel(__tmpmPolicySpecStruct*) { imSeamCall("rgProtectCancel"); }
void rgLoadKeys(__tmpmPolicySpecStruct*) { imSeamCall("rgLoadKeys"); }

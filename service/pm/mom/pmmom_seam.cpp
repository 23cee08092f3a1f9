// Modified-object manager, seam, for programs that do not link the
// protection manager (krpm); a program that does finds it there first.
#include "service/im/imseam.h"
#include "service/pm/mom/pmmom.h"

void pmmomTaskCreateNotify(__tmpmPolicySpecStruct*) { imSeamCall("pmmomTaskCreateNotify"); }
void pmmomTaskEventNotify(KRtmTaskID, uint32_t event) { imSeamCall("pmmomTaskEventNotify " + std::to_string(event)); }
void pmmomTaskMemoryCancel(__tmpmPolicySpecStruct*) { imSeamCall("pmmomTaskMemoryCancel"); }
BOOLEAN pmmomTaskMOLEmpty(KRtmTaskID) {
    imSeamCall("pmmomTaskMOLEmpty");
    return imSeamValueGet("pmmomTaskMOLEmpty", TRUE) ? TRUE : FALSE;
}
BOOLEAN pmmomObjectListed(uint32_t, uint32_t) { return FALSE; }
void pmmomTaskXActionSafe(const void*, uint32_t time) { imSeamCall("pmmomTaskXActionSafe " + std::to_string(time)); }
void pmmomObjectXActionSafe(uint32_t catalogNumber, uint32_t recordNumber, KRtmTaskID, uint32_t stamp) {
    imSeamCall("pmmomObjectXActionSafe " + std::to_string(catalogNumber) + "/" + std::to_string(recordNumber) + " " +
               std::to_string(stamp));
}

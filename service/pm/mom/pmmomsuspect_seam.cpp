// Suspect objects, seam: what the modified-object manager and tape
// protection hand them.
#include <string>

#include "service/im/imseam.h"
#include "service/pm/mom/pmmom_internal.h"

void _pmmomSuspectSyncComplete(KRtmTaskID) { imSeamCall("_pmmomSuspectSyncComplete"); }
void _pmmomSuspectObjectAdd(uint32_t catalogNumber, uint32_t recordNumber, uint32_t, uint32_t stamp) {
    imSeamCall("_pmmomSuspectObjectAdd " + std::to_string(catalogNumber) + "/" + std::to_string(recordNumber) + " " +
               std::to_string(stamp));
}

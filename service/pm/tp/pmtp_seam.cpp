// Tape protection, seam: what the modified-object manager hands it, for
// programs that link the manager without it.
#include <string>

#include "service/im/imseam.h"
#include "service/pm/mom/pmmom_internal.h"

void _pmtpObjectQueue(KRtmTaskID, __cmCatalogID id, BOOLEAN isHighActive, uint32_t) {
    imSeamCall("_pmtpObjectQueue " + std::to_string(id.CatalogNumber) + "/" + std::to_string(id.RecordNumber) +
               (isHighActive ? " high" : ""));
}
void _pmtpTaskRequestsRemove(KRtmTaskID) { imSeamCall("_pmtpTaskRequestsRemove"); }

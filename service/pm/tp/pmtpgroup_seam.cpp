// Group tape requests, seam: the grouped task's queueing.
#include <string>

#include "service/im/imseam.h"
#include "service/pm/mom/pmmom_internal.h"

void _pmtpGroupQueue(KRtmTaskID, BOOLEAN isHighActive) {
    imSeamCall(std::string("_pmtpGroupQueue") + (isHighActive ? " high" : ""));
}

// Job services, scheduler, seam: records the call.
#include <string>

#include "service/im/imseam.h"
#include "service/js/jssm.h"

void jssmScheduleChangeNotify(uint32_t idSched) { imSeamCall("jssmScheduleChangeNotify " + std::to_string(idSched)); }

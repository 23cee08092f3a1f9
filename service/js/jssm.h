// Job services, scheduler: the entry that policy services call when a
// schedule record changes.
//
// The module is not built yet: jssm_seam.cpp records each call
// (service/im/imseam.h).
#pragma once

#include <cstdint>

// Reads the schedule again if the scheduler holds it.
void jssmScheduleChangeNotify(uint32_t idSched);

// Stand-in for the counter block: one static dummy counter for everybody.
#include "base/prf/prf.h"

namespace {
uint64_t dummyCounter;
}

uint32_t* prfGetCtr32(uint32_t, uint32_t) { return reinterpret_cast<uint32_t*>(&dummyCounter); }
uint64_t* prfGetCtr64(uint32_t, uint32_t) { return &dummyCounter; }

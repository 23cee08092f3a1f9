// Performance counters of the service, as modules see them.
//
// Until the counter block exists every counter is the one static dummy
// that the block hands out while it is not mapped; the interface is the
// final one.
#pragma once

#include "base/krtypes.h"

// The address of a counter's 8-byte slot, used as a 32-bit counter. The
// instance slot is ignored for objects without instances. Never null.
uint32_t* prfGetCtr32(uint32_t counterId, uint32_t instanceSlot);
uint64_t* prfGetCtr64(uint32_t counterId, uint32_t instanceSlot);

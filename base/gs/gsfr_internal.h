// Record pools: what the pool's console commands use beyond the interface.
#pragma once

#include "base/gs/gsfr.h"

// Free and used records counted along the buffers' lists.
void _gsfrRecordsCount(__gsfrHandle pool, uint32_t* freeRecords, uint32_t* usedRecords);

// Whether `address` is the data address of one of the pool's slots (free
// or used). Looks only at the buffers' bounds, never at the address.
bool _gsfrIsSlot(__gsfrHandle pool, const void* address);

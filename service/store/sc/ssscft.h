// Fast Object Transfer as the store-common memory holds it: its part of a
// task's store memory. Not built yet: seams (ssscft_seam.cpp).
#pragma once

#include "base/krtypes.h"

struct _ssscftTaskMemory {
    BOOLEAN Initialized;
};

void _ssscftTaskMemInitialize(_ssscftTaskMemory* memory);
void _ssscftTaskMemDeinitialize(_ssscftTaskMemory* memory);

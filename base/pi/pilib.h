// Start-up and shutdown of the base library. The host calls LIBBaseInit
// once before any other call of the library and LIBBaseDeinit once after
// all its own modules have stopped.
#pragma once

#include "base/krtypes.h"

// TRUE when every step succeeded; on FALSE the host does not go on.
BOOLEAN LIBBaseInit();
void LIBBaseDeinit();

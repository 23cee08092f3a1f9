// The NT store's path mapping as the finds use it (the mapping module
// itself arrives with the NT store's transfer side; until then a seam,
// ntms_seam.cpp, copies paths unchanged).
#pragma once

#include <cstdint>

#include "base/krtypes.h"

inline constexpr uint32_t ntmsErrorPathTooLong = 0x9027192F;

// The source path mapped through the mapping object into `buffer` of
// `size` bytes when `map` is TRUE and an object is given (TRUE), else
// copied unchanged (FALSE). A path that does not fit throws
// ntmsErrorPathTooLong.
BOOLEAN ntmsPathMapIf(char16_t* buffer, uint32_t size, const char16_t* source, BOOLEAN map, void* mappingObject);

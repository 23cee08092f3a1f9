// The generated part of the type dictionary: the records, enumerations
// and typedefs of the headers listed in base/cp/tsxr_headers.cmake, with
// the compiler's sizes and offsets (the build runs castxml and
// base/cp/tsxr_gen.py).
#pragma once

#include <cstdint>

#include "base/cp/tsxr.h"

// Adds the generated types to the built-in ones and sorts the dictionary.
void tsxrGeneratedInstall();

// The generated head array, in generation order, and its length.
const __tsxrEntry* const* tsxrGeneratedHeads(uint32_t* count);

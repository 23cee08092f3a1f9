// Internals of the process entry that the table runner uses.
#pragma once

#include <cstdint>

#include "service/im/im.h"

// The table that shutdown runs (none until a start-up table has run whole).
void imCurrentTableSet(const __imInitEntry* table, uint32_t rows);
void imRunModeValueSet(uint32_t mode);

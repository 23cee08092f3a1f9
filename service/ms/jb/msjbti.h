// What jukebox operations tell the administration procedures: a library's
// status changed (tiLibraryStatusNotify, the administration module's; a
// recorded seam until that module lands, msjbti_seam.cpp).
#pragma once

#include <cstdint>

#include "service/cs/csrecords.h"

void tiLibraryStatusNotify(const KRmsJukeBoxStruct* jukebox, uint32_t status);

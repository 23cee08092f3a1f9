// The process entry's state for the host tests (imhost_test_entry.cpp):
// the run mode the program would have read from the registry at its start.
#pragma once

#include <cstdint>

void imTestRunModeSet(uint32_t mode);

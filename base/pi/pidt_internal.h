// Internal hooks of the time services, for tests only.
#pragma once

#include <cstdint>

// The millisecond tick count behind pidtClockGet, pidtClock64Get and
// pidt64BitTimeGet. Tests install their own source to drive the 32-bit
// wrap; null restores the boot clock. Either way the wrap tracking starts
// afresh from one read of the new source.
typedef uint32_t (*__pidtTickSource)();
void _pidtTickSourceSet(__pidtTickSource source);

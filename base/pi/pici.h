// Console screens: the named screens that modules print to.
//
// Until the console screens and the remote console server exist, printing
// writes the text to standard error; the interface is the final one.
#pragma once

#include <string>
#include <string_view>

#include "base/krtypes.h"
#include "platform/text/krfmt.h"

struct __piciScreen;
// Null is "Default Output" (screen 0).
typedef __piciScreen* __piciScreenHandle;

// Writes already formatted text to a screen. Never throws.
void _piciWrite(__piciScreenHandle screen, std::u16string_view text);

// Formats with the system's formatter and prints. Never throws, never
// filters: callers test piciVolumeLevelGet first.
template <class... A>
void piciPrintf(__piciScreenHandle screen, std::u16string_view format, const A&... args) {
    try {
        _piciWrite(screen, kr::format(format, args...));
    } catch (const std::bad_alloc&) {
        // Printing must not fail its caller; the line is lost.
    }
}

// The console's verbosity level: 0 off, 1 low (default), 2 medium, 3 high.
uint32_t piciVolumeLevelGet();
void piciVolumeLevelSet(uint32_t level);

// Stand-in for the console screens until they exist: every screen prints
// to standard error.
#include <atomic>
#include <exception>

#include "base/pi/pici.h"
#include "platform/text/krtext.h"

namespace {
std::atomic<uint32_t> volumeLevel{1};
}

void _piciWrite(__piciScreenHandle, std::u16string_view text) {
    try {
        kr::debugOutput(kr::toOs(text));
    } catch (const std::exception&) {
        // Never throws, never fails its caller.
    }
}

uint32_t piciVolumeLevelGet() { return volumeLevel.load(); }
void piciVolumeLevelSet(uint32_t level) { volumeLevel.store(level); }

// Helpers shared by the file functions (pif.cpp) and the file searches
// (pid.cpp); not part of the library's interface.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "base/gs/gsea.h"
#include "base/pi/pidt.h"
#include "platform/fs/krfs.h"

namespace pifdetail {

// A null path names nothing: the system call then fails with ENOENT.
inline std::u16string_view view(const char16_t* text) {
    return text ? std::u16string_view(text) : std::u16string_view();
}

// Seconds since 1970 as a pidtTime (32-bit): times outside its range are
// clamped rather than wrapped into a wrong date.
inline pidtTime toPidtTime(int64_t seconds) {
    if (seconds > std::numeric_limits<pidtTime>::max()) return std::numeric_limits<pidtTime>::max();
    if (seconds < std::numeric_limits<pidtTime>::min()) return std::numeric_limits<pidtTime>::min();
    return static_cast<pidtTime>(seconds);
}

inline void attachError(int error) {
    gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(error));
}

inline void attachPath(std::u16string_view path, gseaFlag flag = gseaReplace) {
    gseaAttachText(KRgseaFileName, kr::fs::canonical(path), flag);
}

}  // namespace pifdetail

// What the test drivers (csuiclient, obclient) print with: one line per
// result, flushed at once so that a test reading the pipe sees it, codes
// in fixed-width hex, and texts folded onto their line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace krdriver {

inline void line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

inline std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// Line breaks and tabs as spaces, without trailing spaces.
inline std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace krdriver

// The start of a fuzz program that needs only the base library: a scratch
// installation root of its own and the base library started on it; both
// go when the program ends.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/pi/pilib.h"
#include "platform/root/krroot.h"

namespace krfuzz {

inline void baseStart(const char* program) {
    static std::string root = "/tmp/kr-" + std::string(program) + "-XXXXXX";
    if (!mkdtemp(root.data())) {
        std::perror(program);
        std::abort();
    }
    setenv("KR_ROOT", root.c_str(), 1);
    kr::rootSet(root.c_str());
    if (LIBBaseInit() != TRUE) {
        std::fprintf(stderr, "%s: LIBBaseInit failed\n", program);
        std::abort();
    }
    std::atexit([] {
        LIBBaseDeinit();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    });
}

}  // namespace krfuzz

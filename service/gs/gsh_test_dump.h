// For tests: a table's dump as the dump commands print it, the directory
// and then each bucket once (cells sharing a bucket lie side by side).
#pragma once

#include <cstdint>
#include <string>

#include "service/gs/gsh.h"
#include "tests/support/krbase_env.h"

inline std::string gshDumpText(__gshHandle h) {
    krtest::ScreenCapture capture;
    __gshDirectoryDump(nullptr, h);
    for (uint32_t c = 0; c < h->Directory.size(); ++c)
        if (c == 0 || h->Directory[c] != h->Directory[c - 1]) __gshBucketDump(nullptr, h, c);
    return capture.text();
}

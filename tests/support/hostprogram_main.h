// Test support, the program side of tests/support/hostprogram.h: the
// answers go to the standard output the test gave (what the libraries
// print goes to standard error), the base library starts on the root of
// the first argument, and each request line is served until "quit".
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>

#include "base/pi/pie.h"
#include "base/pi/pilib.h"
#include "platform/root/krroot.h"

namespace krtest {

inline FILE*& hostAnswers() {
    static FILE* answers = stdout;
    return answers;
}

// One answer line, at once.
inline void hostSay(const std::string& line) {
    std::fprintf(hostAnswers(), "%s\n", line.c_str());
    std::fflush(hostAnswers());
}

inline std::string hostHex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", v);
    return text;
}

// argv: program ROOT and `extraArgs` more. `start` and `stop` run around
// the requests; `serve` answers one and returns false at "quit".
inline int hostProgramMain(int argc, char** argv, int extraArgs, const char* usage, const std::function<void()>& start,
                           const std::function<bool(const std::string&)>& serve, const std::function<void()>& stop) {
    if (argc != 2 + extraArgs) {
        std::cerr << usage << "\n";
        return 2;
    }
    hostAnswers() = fdopen(dup(1), "w");
    dup2(2, 1);
    setenv("KR_ROOT", argv[1], 1);
    kr::rootSet(argv[1]);
    if (!LIBBaseInit()) {
        hostSay("no base library");
        return 1;
    }
    bool started = false;
    TRY {
        start();
        started = true;
    } CATCH {
        hostSay("failed " + hostHex(CATCH_CODE));
    } END
    if (!started) return 1;
    hostSay("ready");
    for (std::string line; std::getline(std::cin, line) && serve(line);) {
    }
    stop();
    LIBBaseDeinit();
    hostSay("bye");
    return 0;
}

}  // namespace krtest

// Test support, the program side of tests/support/hostprogram.h: the
// answers go to the standard output the test gave (what the libraries
// print goes to standard error), the base library starts on the root of
// the first argument, and each request line is served until "quit": its
// first word names it, a failure is answered "failed CODE" and a word the
// program does not know "unknown WORD".
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>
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

// A hexadecimal number of a request (job numbers and codes are written so).
inline uint32_t hostHexRead(std::istream& words) {
    uint32_t v = 0;
    words >> std::hex >> v >> std::dec;
    return v;
}

// One request: `serve` gets its first word and the rest and answers;
// false when it does not know the word.
using HostRequest = std::function<bool(const std::string& verb, std::istringstream& words)>;

// argv: program ROOT and `extraArgs` more. `start` and `stop` run around
// the requests.
inline int hostProgramMain(int argc, char** argv, int extraArgs, const char* usage, const std::function<void()>& start,
                           const HostRequest& serve, const std::function<void()>& stop) {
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
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        if (verb == "quit") break;
        TRY {
            if (!serve(verb, words)) hostSay("unknown " + verb);
        } CATCH {
            hostSay("failed " + hostHex(CATCH_CODE));
        } END
    }
    stop();
    LIBBaseDeinit();
    hostSay("bye");
    return 0;
}

}  // namespace krtest

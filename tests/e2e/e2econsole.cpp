// e2econsole: a service's command screen typed into from a shell script
// (pair.sh), as an operator at the service's console would.
//
//   e2econsole PORT [--until TEXT] [--seconds N] LINE
//
// Types LINE on the command screen of the service listening on loopback
// PORT and prints what it printed. With --until, types it again (a quarter
// of a second apart, at most N seconds, 30 by default) until the output
// holds TEXT. Exit status 0; 1 when the output shows a script error ("**")
// or never held TEXT, or the line never came back to the prompt; 2 for bad
// arguments or no console.
#include <chrono>
#include <cstdio>
#include <string>

#include "tests/support/console.h"

int main(int argc, char** argv) {
    std::string until, line;
    int seconds = 30, port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--until" && i + 1 < argc) {
            until = argv[++i];
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (port == 0) {
            port = std::atoi(a.c_str());
        } else if (line.empty()) {
            line = a;
        } else {
            port = -1;
        }
    }
    if (port <= 0 || port > 65535 || line.empty() || seconds <= 0) {
        std::fprintf(stderr, "usage: e2econsole PORT [--until TEXT] [--seconds N] LINE\n");
        return 2;
    }
    krtest::Console console(static_cast<uint16_t>(port));
    if (!console.open()) {
        std::fprintf(stderr, "e2econsole: no command screen on port %d\n", port);
        return 2;
    }
    const std::string out = until.empty() ? console.type(line, seconds * 1000)
                                          : krtest::typeUntil(console, line, until, seconds * 1000);
    std::fputs(out.c_str(), stdout);
    // A line the console still waits on (an argument it asks for) never
    // came back to the prompt: not done.
    if (until.empty() && !console.prompted()) return 1;
    if (krtest::has(out, "**")) return 1;
    return until.empty() || krtest::has(out, until) ? 0 : 1;
}

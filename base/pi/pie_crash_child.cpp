// A program that installs the unhandled-fault hook and then faults as its
// argument says; the crash-report test runs it.
#include <cstring>

#include "base/pi/pie.h"

namespace {
volatile int zero = 0;
}

int main(int argc, char** argv) {
    piUnhandledExceptionFilterSet();
    const char* mode = argc > 1 ? argv[1] : "segv";
    if (std::strcmp(mode, "divide") == 0) return 10 / zero;
    if (std::strcmp(mode, "break") == 0) {
        pitDebugBreak();
        return 0;
    }
    volatile int* nowhere = nullptr;
    return *nowhere;
}

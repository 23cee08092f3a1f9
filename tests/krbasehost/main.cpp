// krbasehost [--root DIR] [--console-program]: starts the base library
// (console screens, the command processor and the remote console server on
// the "Console Interface" ServiceName port) and runs until SIGINT or
// SIGTERM. --console-program turns logon checking off as a service run as
// a console program does (honoured for terminals on this machine only).
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/pi/piauth.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pilib.h"
#include "platform/root/krroot.h"

int main(int argc, char** argv) {
    bool consoleProgram = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            kr::rootSet(argv[++i]);
        } else if (std::strcmp(argv[i], "--console-program") == 0) {
            consoleProgram = true;
        } else {
            std::fprintf(stderr, "usage: krbasehost [--root DIR] [--console-program]\n");
            return 2;
        }
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Every thread inherits the mask, so only sigwait sees the stop.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    pitProductNameSet(u"krbasehost");
    piUnhandledExceptionFilterSet();
    if (!LIBBaseInit()) {
        std::fprintf(stderr, "krbasehost: library init failed\n");
        LIBBaseDeinit();
        return 1;
    }
    piAuthLogonFailureOK(consoleProgram ? TRUE : FALSE);
    piciPrintf(nullptr, u"krbasehost running under %s\n", kr::rootPath());
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    LIBBaseDeinit();
    return 0;
}

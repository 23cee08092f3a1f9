// krbasehost [--root DIR]: starts the base library (console screens and
// the remote console server on the "Console Interface" ServiceName port)
// and runs until SIGINT or SIGTERM.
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
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            kr::rootSet(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: krbasehost [--root DIR]\n");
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
    piciPrintf(nullptr, u"krbasehost running under %s\n", kr::rootPath());
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    LIBBaseDeinit();
    return 0;
}

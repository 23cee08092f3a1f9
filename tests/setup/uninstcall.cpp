// uninstcall: the uninstall library's exports called as a package's
// maintainer script would, one step per argument, each printing its
// result as "STEP = N"; message boxes are printed as "box TYPE: TEXT"
// lines and answered by the switch given (--yes or --no; --nobox leaves
// the library its own box). A "-a" among the arguments is the silent mode.
// Waits of the service functions last a fifth of their time, or
// KR_UNINST_WAIT_MS milliseconds each.
//
//   uninstcall [--yes|--no|--nobox] [-a] STEP...
//   STEP: init | uninit | running NAME | ensure NAME | netenum DOMAIN FILE
//         (an empty DOMAIN or FILE is none) | connect | disconnect
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/text/krtext.h"
#include "setup/uninst.h"

namespace {

int answer = uninstIdYes;

int box(const char16_t* caption, const char16_t* text, uint32_t type) {
    std::printf("box 0x%x %s: %s\n", type, kr::toOs(caption).c_str(), kr::toOs(text).c_str());
    if ((type & 0xF) != uninstMbYesNo) return uninstIdOk;
    return answer;
}

void shortWait(uint32_t seconds) {
    const char* ms = std::getenv("KR_UNINST_WAIT_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms ? std::atoi(ms) : int(seconds) * 200));
}

}  // namespace

int main(int argc, char** argv) {
    uninstMessageBoxSet(box);
    uninstSleepHookSet(shortWait);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto arg = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "uninstcall: %s needs an argument\n", a.c_str());
                std::exit(2);
            }
            return *argv[++i] ? argv[i] : nullptr;
        };
        int rc = 0;
        if (a == "--yes") {
            answer = uninstIdYes;
            continue;
        } else if (a == "--no") {
            answer = uninstIdNo;
            continue;
        } else if (a == "--nobox") {
            uninstMessageBoxSet(nullptr);
            continue;
        } else if (a == "-a") {
            continue;
        } else if (a == "init") {
            rc = UninstInitialize(nullptr, nullptr, nullptr);
        } else if (a == "uninit") {
            rc = UninstUnInitialize(nullptr, nullptr, nullptr);
        } else if (a == "running") {
            rc = inIsServiceRunning(arg());
        } else if (a == "ensure") {
            rc = inEnsureServiceNotRunning(arg());
        } else if (a == "netenum") {
            const char* domain = arg();
            rc = wnNetEnum(domain, arg());
        } else if (a == "connect") {
            rc = wnConnectAsAdmin("server", "user", "secret");
        } else if (a == "disconnect") {
            rc = wnDisconnect("server");
        } else {
            std::fprintf(stderr, "uninstcall: unknown step %s\n", a.c_str());
            return 2;
        }
        std::printf("%s = %d\n", a.c_str(), rc);
        std::fflush(stdout);
    }
    return 0;
}

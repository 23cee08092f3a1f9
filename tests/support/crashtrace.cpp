// Test support, linked into every test program: a program that faults
// prints its call stack, resolved to functions and lines, on stderr
// before it ends, so that a fault seen once under load in a CI run can be
// traced without the build tree. The handler is not async-signal-safe
// (it resolves names through addr2line); the program is ending anyway.
// Sanitizer builds keep their own, better reports.
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
void onFault(int sig) {
    ::signal(sig, SIG_DFL);
    std::fprintf(stderr, "\n*** test program fault (signal %d), call stack:\n", sig);
    std::fflush(stderr);
    void* frames[64];
    const int n = backtrace(frames, 64);
    for (int i = 0; i < n; ++i) {
        Dl_info info{};
        // A return address points past its call: step back into it.
        const auto pc = reinterpret_cast<uintptr_t>(frames[i]) - (i > 0 ? 1 : 0);
        if (!::dladdr(reinterpret_cast<void*>(pc), &info) || !info.dli_fname) {
            std::fprintf(stderr, "  #%d %p\n", i, frames[i]);
            continue;
        }
        const uintptr_t offset = pc - reinterpret_cast<uintptr_t>(info.dli_fbase);
        std::fprintf(stderr, "  #%d %s+0x%lx: ", i, info.dli_fname, static_cast<unsigned long>(offset));
        std::fflush(stderr);
        char command[4200];
        std::snprintf(command, sizeof command, "addr2line -f -C -p -e '%s' 0x%lx 1>&2", info.dli_fname,
                      static_cast<unsigned long>(offset));
        if (std::system(command) != 0) std::fprintf(stderr, "\n");
    }
    std::fflush(stderr);
    ::raise(sig);
}

struct Install {
    Install() {
        // backtrace loads its unwinder on first use; a fault handler must
        // not be the first to do so.
        void* warm[1];
        backtrace(warm, 1);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, onFault);
    }
} install;
#endif

}  // namespace

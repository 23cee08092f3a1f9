// Console commands of the thread family.
#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cp/cp.h"
#include "base/pi/pie_internal.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"

std::vector<std::pair<__pitThreadId, std::u16string>> _pitThreadListGet();
bool _pitThreadHandleGet(__pitThreadId thread, pthread_t* handle);

namespace {

// Both display commands end here. The list arrives by value, so sorting reorders only this copy;
// unsorted output keeps the order _pitThreadListGet gave.
uintptr_t threadDisplay(__piciScreenHandle screen, bool sorted) {
    auto list = _pitThreadListGet();
    if (sorted) std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (const auto& [id, name] : list) piciPrintf(screen, u"0x%lx: %s\n", id, name);
    return 0;
}

CP_COMMAND(threadDisplayCommand, u"pi\\ThreadDisplay:VOID",
           u"ThreadDisplay: Displays threads started by pitThreadBegin\n",
           u"This test displays the threads started by pitThreadBegin\n") {
    return threadDisplay(screen, false);
}

CP_COMMAND(sortThreadDisplayCommand, u"pi\\SortThreadDisplay:VOID",
           u"SortThreadDisplay: Displays threads started by pitThreadBegin\n",
           u"This test displays the threads started by pitThreadBegin, sorted by thread id\n") {
    return threadDisplay(screen, true);
}

CP_COMMAND(threadIdGetCommand, u"pi\\ThreadIdGet:UINT32", u"ThreadIdGet: Return the current thread ID\n",
           u"This test command will return the current thread ID\n") {
    return pitThreadIdGet();
}

// ---- pi\Stack: the target thread reports its own frames from a signal ----

struct StackCapture {
    // The handler sets this last, after the plain fields below; they may be read only once it is
    // true.
    std::atomic<bool> done{false};
    uintptr_t pc = 0;
    uintptr_t frames[12] = {};
    // Entry i is the frame pointer that belongs to frames[i]; frameText finds the stack words to
    // print through it.
    uintptr_t framePointers[12] = {};
    size_t count = 0;
};

// One capture record for the process: a late signal from a timed-out
// request can only write into it, never into a dead stack frame.
StackCapture capture;
// Gate for the handler: a signal that arrives while no request is waiting returns at once.
std::atomic<bool> captureWanted{false};
// Requests share the one record, so each holds this from the reset until its last frame is
// printed.
std::mutex stackMutex;
std::once_flag handlerOnce;

// A function, because SIGRTMIN is a call into the C library and not a compile-time constant.
int stackSignal() { return SIGRTMIN + 1; }

// Runs on the target thread, on top of whatever it was doing, so it takes no lock and allocates
// nothing itself. It follows the chain of saved RBP values; code built without frame pointers cuts
// the chain short or leads it astray.
void captureHandler(int, siginfo_t*, void* raw) {
    if (!captureWanted.load()) return;
    StackCapture* c = &capture;
    auto* uc = static_cast<ucontext_t*>(raw);
    c->pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    auto fp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
    c->frames[0] = c->pc;
    c->framePointers[0] = fp;
    size_t n = 1;
    while (n < 12 && fp && fp % 8 == 0) {
        // At the frame pointer lie the caller's saved RBP (words[0]) and, 8 bytes higher, the
        // return address (words[1]). _pieSafeRead ends the walk when RBP holds no readable
        // address.
        uintptr_t words[2];
        if (!_pieSafeRead(reinterpret_cast<void*>(fp), words, sizeof words)) break;
        if (words[1] == 0) break;
        c->frames[n] = words[1];
        c->framePointers[n] = words[0];
        ++n;
        // The stack grows downwards, so a caller's frame lies higher. A saved pointer at or below
        // the current one could make the walk circle; the return address just stored is still
        // kept.
        if (words[0] <= fp) break;
        fp = words[0];
    }
    c->count = n;
    c->done.store(true);
}

std::u16string frameText(uintptr_t address, uintptr_t framePointer) {
    std::u16string args;
    uintptr_t words[3];
    // Adding 16 skips the saved RBP and the return address. The three words above are shown by
    // their low 32 bits; on x86-64 the first arguments travel in registers, so these need not be
    // the function's arguments.
    if (framePointer && _pieSafeRead(reinterpret_cast<void*>(framePointer + 16), words, sizeof words))
        args = kr::format(u"(%08x, %08x, %08x) ", static_cast<uint32_t>(words[0]), static_cast<uint32_t>(words[1]),
                          static_cast<uint32_t>(words[2]));
    Dl_info info{};
    // An address in no loaded module is printed as bare hex, without the argument words.
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0) return kr::format(u"%08x", address);
    if (info.dli_sname) {
        int status = 0;
        // Yields a malloc'ed buffer, or null for a name that is not mangled, such as a C
        // function's; the raw symbol is used then. The text is copied before the buffer is freed.
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::u16string name = kr::fromOs(status == 0 && demangled ? demangled : info.dli_sname);
        std::free(demangled);
        if (name.size() > 256) name.resize(256);
        // The offset is hexadecimal: address 0x1024 in a symbol starting at 0x1000 ends in "+24".
        return kr::format(u"%s%s+%x", name, args, address - reinterpret_cast<uintptr_t>(info.dli_saddr));
    }
    std::u16string module = kr::fromOs(info.dli_fname ? info.dli_fname : "");
    return kr::format(u"%s! %08x%s", module, address, args);
}

void stackShow(__piciScreenHandle screen, __pitThreadId tid) {
    pthread_t handle;
    if (!_pitThreadHandleGet(tid, &handle)) {
        piciPrintf(screen, u"Thread %d (0x%x) not found in our list\n", tid, tid);
        return;
    }
    std::call_once(handlerOnce, [] {
        struct sigaction sa{};
        sa.sa_sigaction = captureHandler;
        // SA_SIGINFO passes the register context the handler reads; SA_RESTART resumes restartable
        // system calls the signal interrupts in the target.
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(stackSignal(), &sa, nullptr);
    });
    std::lock_guard lock(stackMutex);
    // Reset before the gate opens and the signal goes out, or the wait below could take the
    // previous request's result for its own.
    capture.done.store(false);
    capture.count = 0;
    captureWanted.store(true);
    // The error comes back as the return value, not in errno.
    int rc = pthread_kill(handle, stackSignal());
    if (rc != 0) {
        captureWanted.store(false);
        piciPrintf(screen, u"--> Can't suspend thread: NT error %d\n", rc);
        return;
    }
    // Polls up to 2000 times with 1 ms sleeps, so about two seconds at least before giving up, for
    // instance on a thread that blocks the signal.
    for (int i = 0; i < 2000 && !capture.done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    captureWanted.store(false);
    if (!capture.done.load()) {
        piciPrintf(screen, u"--> Can't get thread context, NT error %d\n", ETIMEDOUT);
        return;
    }
    for (size_t i = 0; i < capture.count; ++i)
        piciPrintf(screen, u"%s\n", frameText(capture.frames[i], capture.framePointers[i]));
}

CP_COMMAND(stackCommand, u"pi\\Stack:VOID <Tid:UINT32>", u"Stack: Show call stack of a thread\n",
           u"This test command will show the call stack of a thread\n") {
    uint32_t tid = 0;
    cpArgGetUINT32(shell, u"Tid", &tid);
    stackShow(screen, tid);
    return 0;
}

}  // namespace

void pitCommandRegister() {
    cpCommandRegister(threadDisplayCommand);
    cpCommandRegister(sortThreadDisplayCommand);
    cpCommandRegister(threadIdGetCommand);
    cpCommandRegister(stackCommand);
}

// The unhandled-fault hook: a processor fault (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, and SIGTRAP from a debug break with no debugger) appends a crash
// report to the program's path + ".RPT", reports the fault of a library
// thread, and then goes on to the handler that was installed before
// (normally the default action, which ends the process).
//
// Everything up to the report is async-signal-safe: the report is built
// with the small formatter below and written with write(2).
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>
#include <ctime>
#include <string>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pie_internal.h"
#include "base/pi/pisr.h"
#include "platform/eventlog/kreventlog.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

char reportPath[4096];
char programPath[4096];
long zoneOffset = 0;  // seconds east of UTC at installation
struct sigaction previous[kSignalCount];
std::atomic<bool> installed{false};
std::atomic<bool> reportInProgress{false};

// Read by the fault handler. Every thread of ours sets it when it starts
// (_pieThreadFaultNameSet), so its storage exists before a fault can read
// it and the handler's read never allocates, with the dynamic TLS model
// too.
thread_local const char16_t* faultThreadName = nullptr;

// ---- a signal-safe text builder ----

class Text {
public:
    Text& put(const char* s) {
        while (*s && len_ < sizeof(buf_) - 1) buf_[len_++] = *s++;
        return *this;
    }
    Text& hex(uint64_t v, int digits) {
        char tmp[17];
        for (int i = digits - 1; i >= 0; --i) {
            tmp[i] = "0123456789ABCDEF"[v & 0xF];
            v >>= 4;
        }
        tmp[digits] = 0;
        return put(tmp);
    }
    Text& dec(uint64_t v, int width = 0) {
        char tmp[21];
        int i = 20;
        tmp[i] = 0;
        do {
            tmp[--i] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v && i > 0);
        while (20 - i < width && i > 0) tmp[--i] = '0';
        return put(tmp + i);
    }
    const char* data() const { return buf_; }
    size_t size() const { return len_; }

private:
    char buf_[8192];
    size_t len_ = 0;
};

void writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

struct FaultName {
    uint32_t code;
    const char* name;
};
constexpr FaultName kFaultNames[] = {
    {0x80000001, "GUARD_PAGE"}, {0x80000002, "DATATYPE_MISALIGNMENT"}, {0x80000003, "BREAKPOINT"},
    {0x80000004, "SINGLE_STEP"}, {0xC0000005, "ACCESS_VIOLATION"}, {0xC0000006, "IN_PAGE_ERROR"},
    {0xC0000008, "INVALID_HANDLE"}, {0xC000001D, "ILLEGAL_INSTRUCTION"}, {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"}, {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"}, {0xC000008D, "FLT_DENORMAL_OPERAND"},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO"}, {0xC000008F, "FLT_INEXACT_RESULT"}, {0xC0000090, "FLT_INVALID_OPERATION"},
    {0xC0000091, "FLT_OVERFLOW"}, {0xC0000092, "FLT_STACK_CHECK"}, {0xC0000093, "FLT_UNDERFLOW"},
    {0xC0000094, "INT_DIVIDE_BY_ZERO"}, {0xC0000095, "INT_OVERFLOW"}, {0xC0000096, "PRIV_INSTRUCTION"},
    {0xC00000FD, "STACK_OVERFLOW"},
};

// The designed fault code of a signal.
uint32_t faultCode(int sig, const siginfo_t* info) {
    switch (sig) {
    case SIGSEGV: return 0xC0000005;
    case SIGBUS: return info->si_code == BUS_ADRALN ? 0x80000002 : 0xC0000006;
    case SIGILL: return info->si_code == ILL_PRVOPC ? 0xC0000096 : 0xC000001D;
    case SIGTRAP: return 0x80000003;
    case SIGFPE:
        switch (info->si_code) {
        case FPE_INTDIV: return 0xC0000094;
        case FPE_INTOVF: return 0xC0000095;
        case FPE_FLTDIV: return 0xC000008E;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        case FPE_FLTSUB: return 0xC000008C;
        default: return 0xC0000090;
        }
    default: return 0xC0000025;
    }
}

const char* faultName(uint32_t code) {
    for (const auto& f : kFaultNames)
        if (f.code == code) return f.name;
    return "UNKNOWN";
}

// The loaded module holding an address, the number of its load segment
// (from 1) and the offset in it.
struct Logical {
    uintptr_t address;
    int section = 0;
    uintptr_t offset = 0;
    const char* module = "";
};

int findModule(dl_phdr_info* info, size_t, void* data) {
    auto* l = static_cast<Logical*>(data);
    int section = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        ++section;
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (l->address >= start && l->address < start + ph.p_memsz) {
            l->section = section;
            l->offset = l->address - start;
            l->module = (info->dlpi_name && *info->dlpi_name) ? info->dlpi_name : programPath;
            return 1;
        }
    }
    return 0;
}

Logical logical(uintptr_t address) {
    Logical l{address};
    dl_iterate_phdr(findModule, &l);
    return l;
}

void putDateTime(Text& t) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t secs = now.tv_sec + zoneOffset;
    int64_t days = secs / 86400;
    int64_t rem = secs % 86400;
    if (rem < 0) { rem += 86400; --days; }
    // Civil date from days since 1970 (proleptic Gregorian).
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t doe = days - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    t.put("Date: ").dec(static_cast<uint64_t>(m), 2).put("/").dec(static_cast<uint64_t>(d), 2).put("/")
        .dec(static_cast<uint64_t>(y % 100), 2);
    t.put(" Time: ").dec(static_cast<uint64_t>(rem / 3600), 2).put(":").dec(static_cast<uint64_t>(rem / 60 % 60), 2)
        .put(":").dec(static_cast<uint64_t>(rem % 60), 2).put("\n");
}

void writeReport(int sig, siginfo_t* info, ucontext_t* uc) {
    int fd = ::open(reportPath, O_WRONLY | O_CREAT | O_APPEND | O_SYNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    Text t;
    uint32_t code = faultCode(sig, info);
    const greg_t* r = uc->uc_mcontext.gregs;
    auto rip = static_cast<uintptr_t>(r[REG_RIP]);
    Logical where = logical(rip);
    t.put("//==============================================================\n");
    putDateTime(t);
    t.put("Exception code: ").hex(code, 8).put(" ").put(faultName(code)).put("\n");
    t.put("Fault address: ").hex(rip, 16).put(" ").hex(static_cast<uint64_t>(where.section), 2).put(":")
        .hex(where.offset, 16).put(" ").put(where.module).put("\n");
    if (sig == SIGSEGV || sig == SIGBUS)
        t.put("Data address: ").hex(reinterpret_cast<uintptr_t>(info->si_addr), 16).put("\n");
    t.put("\nRegisters\n");
    struct { const char* name; int reg; } regs[] = {
        {"RAX", REG_RAX}, {"RBX", REG_RBX}, {"RCX", REG_RCX}, {"RDX", REG_RDX}, {"RSI", REG_RSI},
        {"RDI", REG_RDI}, {"R8", REG_R8}, {"R9", REG_R9}, {"R10", REG_R10}, {"R11", REG_R11},
        {"R12", REG_R12}, {"R13", REG_R13}, {"R14", REG_R14}, {"R15", REG_R15},
    };
    for (const auto& reg : regs) t.put(reg.name).put(":").hex(static_cast<uint64_t>(r[reg.reg]), 16).put("\n");
    auto csgsfs = static_cast<uint64_t>(r[REG_CSGSFS]);
    t.put("CS:RIP:").hex(csgsfs & 0xFFFF, 4).put(":").hex(rip, 16).put("\n");
    t.put("SS:RSP:").hex((csgsfs >> 48) & 0xFFFF, 4).put(":").hex(static_cast<uint64_t>(r[REG_RSP]), 16)
        .put(" RBP:").hex(static_cast<uint64_t>(r[REG_RBP]), 16).put("\n");
    t.put("FS:").hex((csgsfs >> 32) & 0xFFFF, 4).put(" GS:").hex((csgsfs >> 16) & 0xFFFF, 4).put("\n");
    t.put("Flags:").hex(static_cast<uint64_t>(r[REG_EFL]), 8).put("\n");

    t.put("\nCall stack:\n");
    t.put("Address           Frame             Logical addr        Module\n");
    uintptr_t pc = rip;
    auto fp = static_cast<uintptr_t>(r[REG_RBP]);
    for (int i = 0; i < 64 && pc; ++i) {
        Logical l = logical(pc);
        t.put("").hex(pc, 16).put("  ").hex(fp, 16).put("  ").hex(static_cast<uint64_t>(l.section), 4).put(":")
            .hex(l.offset, 16).put(" ").put(l.module).put("\n");
        uintptr_t words[2];
        if (fp == 0 || fp % 8 != 0 || !_pieSafeRead(reinterpret_cast<void*>(fp), words, sizeof words)) break;
        if (words[0] <= fp) break;  // frames must move up the stack
        pc = words[1];
        fp = words[0];
    }
    t.put("\n");
    writeAll(fd, t.data(), t.size());
    ::close(fd);
}

// The fault of a library thread: an event-log entry and a restart
// request. This part is not signal-safe; an alarm ends the process if it
// hangs on a lock that the faulting thread held.
void threadFaultReport(uint32_t code, uintptr_t address, uintptr_t frame) {
    const char16_t* name = faultThreadName;
    if (!name) return;
    ::alarm(10);
    kr::evl::Source source = kr::evl::registerSource(pitProductNameGet());
    if (source) {
        gseaAttachNumber(KRgseaNTError, code);
        gseaAttachText(KRgseaThreadName, name);
        gseaAttachNumber(KRgseaExceptionAddress, static_cast<uint32_t>(address));
        std::u16string text = gseaErrorStringGet(0x90000847, nullptr);
        text += u"\r\n\r\n";
        uintptr_t frames[12] = {};
        size_t n = _pieFrameWalk(reinterpret_cast<void*>(frame), frames, 12);
        for (size_t i = 0; i < n; ++i)
            text += kr::format(u"%u - %x\r\n", static_cast<uint32_t>(i + 1), frames[i]);
        std::u16string_view strings[] = {text};
        kr::evl::report(source, kr::evl::Error, 0, 0xC000040F, strings);
        kr::evl::deregisterSource(source);
    }
    pisrServiceRestart();
}

void faultHandler(int sig, siginfo_t* info, void* raw) {
    auto* uc = static_cast<ucontext_t*>(raw);
    int index = 0;
    while (index < kSignalCount && kSignals[index] != sig) ++index;
    if (!reportInProgress.exchange(true)) {
        if (reportPath[0]) writeReport(sig, info, uc);
        try {
            threadFaultReport(faultCode(sig, info), static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]),
                              static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]));
        } catch (...) {
            // The process is ending; nothing may leave a signal handler.
        }
    }
    // Hand the fault to whoever was there before us.
    const struct sigaction& prev = previous[index < kSignalCount ? index : 0];
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
        prev.sa_sigaction(sig, info, raw);
        return;
    }
    if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
        return;
    }
    signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

bool _pieSafeRead(const void* address, void* out, size_t size) {
    iovec local{out, size};
    iovec remote{const_cast<void*>(address), size};
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

size_t _pieFrameWalk(const void* frame, uintptr_t* out, size_t max) {
    auto fp = reinterpret_cast<uintptr_t>(frame);
    size_t n = 0;
    for (size_t guard = 0; guard < 64 && n < max; ++guard) {
        uintptr_t words[2];
        if (fp == 0 || fp % 8 != 0 || !_pieSafeRead(reinterpret_cast<void*>(fp), words, sizeof words)) break;
        if (words[1] != 0) out[n++] = words[1];
        if (words[0] <= fp) break;
        fp = words[0];
    }
    return n;
}

void _pieThreadFaultNameSet(const char16_t* name) { faultThreadName = name; }

namespace {
// An alternate signal stack per thread, released when the thread ends.
struct AltStack {
    char* memory = nullptr;
    ~AltStack() {
        if (!memory) return;
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        sigaltstack(&ss, nullptr);
        delete[] memory;
    }
};
thread_local AltStack altStack;
}  // namespace

void _pieAltStackSetup() {
    // Each thread needs its own alternate stack so that a stack overflow
    // can still be reported.
    if (altStack.memory) return;
    constexpr size_t size = 64 * 1024;
    altStack.memory = new (std::nothrow) char[size];
    if (!altStack.memory) return;
    stack_t ss{};
    ss.ss_sp = altStack.memory;
    ss.ss_size = size;
    sigaltstack(&ss, nullptr);
}

const char* _pieCrashReportPathGet() { return reportPath; }

void piUnhandledExceptionFilterSet() {
    if (installed.exchange(true)) return;
    ssize_t n = ::readlink("/proc/self/exe", programPath, sizeof programPath - 1);
    if (n > 0 && static_cast<size_t>(n) + 5 < sizeof reportPath) {
        programPath[n] = 0;
        // Linux programs have no extension: the report sits beside the
        // program with ".RPT" appended.
        std::memcpy(reportPath, programPath, static_cast<size_t>(n));
        std::memcpy(reportPath + n, ".RPT", 5);
    }
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) zoneOffset = local.tm_gmtoff;
    _pieAltStackSetup();
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction sa{};
        sa.sa_sigaction = faultHandler;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(kSignals[i], &sa, &previous[i]);
    }
}

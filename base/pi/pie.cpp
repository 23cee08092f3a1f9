// Error frames, throwing and the assertion routine.
#include "base/pi/pie.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/gs/gsea.h"
#include "base/gs/gsea_internal.h"
#include "base/pi/pici.h"
#include "base/pi/pidt.h"
#include "base/pi/pie_internal.h"
#include "base/pi/pielog.h"
#include "base/pi/pii.h"
#include "platform/eventlog/kreventlog.h"
#include "platform/root/krroot.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

extern char** environ;

namespace {

thread_local __pieErrorHandler tlsFrame = nullptr;
thread_local uint16_t tlsCatchLevel = 0;

// Breakpoint settings; the defaults hold until the library reads them.
std::atomic<int> doEventLog{1};
std::atomic<int> doBreakpoint{0};
std::atomic<int> doCoreDump{0};
std::atomic<pidtTime> lastCoreDump{0};

// A nested call on the same thread is the recursion the flag guards
// against; other threads asserting at the same time are not.
thread_local bool breakpointInProgress = false;

std::atomic<const char16_t*> productName{nullptr};

// The designed assertion text and the entry's identity.
constexpr uint32_t kAssertionText = 0xB0808404;
constexpr uint32_t kAssertionEvent = 0xC0000404;

}  // namespace

__pieErrorHandler pieThreadErrorFrameGet() { return tlsFrame; }
void pieThreadErrorFrameSet(__pieErrorHandler frame) { tlsFrame = frame; }
uint16_t pieCurrentCatchLevelGet() { return tlsCatchLevel; }
void pieCurrentCatchLevelSet(uint16_t level) { tlsCatchLevel = level; }

BOOLEAN pieAllowEASAttach() {
    if (tlsCatchLevel == 0) return TRUE;
    return (tlsFrame && tlsFrame->NestedLevel <= tlsCatchLevel) ? TRUE : FALSE;
}

BOOLEAN __pieAllowThrow(__pieErrorHandler frame) {
    if (tlsCatchLevel == 0) return TRUE;
    return frame->NestedLevel == tlsCatchLevel ? FALSE : TRUE;
}

void pieInitialize() {
    // The innermost frame and the catch level are thread_local values of
    // the library: nothing to allocate.
}

// ---- the frame object ----

__pieFrame::__pieFrame() : uncaught_(std::uncaught_exceptions()) {
    Last = tlsFrame;
    ErrorCode = 0;
    NestedLevel = static_cast<uint16_t>(Last ? Last->NestedLevel + 1 : 1);
    Reserved = 0;
    tlsFrame = this;
}

__pieFrame::~__pieFrame() {
    if (ended_) return;
    if (std::uncaught_exceptions() > uncaught_) {
        // Unwound by an error bound for an outer frame: keep its
        // information, just step out.
        tlsFrame = Last;
        return;
    }
    End();
}

bool __pieFrame::Catch(const __pieThrowSignal& signal) {
    if (signal.Target != this) return false;
    if (pieAllowEASAttach()) tlsCatchLevel = NestedLevel;
    return true;
}

void __pieFrame::End() {
    if (ended_) return;
    ended_ = true;
    __pieErrorHandler last = Last;
    if (pieAllowEASAttach()) {
        tlsCatchLevel = 0;
        gseaInfoClear();
    }
    tlsFrame = last;
}

// ---- throwing ----

namespace {

void attachThrowSite(uint32_t code, int line, const char* file) {
    pidtTime now = pidtTimeGet(nullptr);
    gseaInfoAttach(KRgseaErrorTime, &now, gseaReplace);
    auto line16 = static_cast<int16_t>(line & 0xFFFF);
    gseaInfoAttach(KRgseaLineNumber, &line16, gseaReplace);
    gseaAttachText(KRgseaModuleName, kr::fromOs(file ? file : ""));
    gseaEASValidate(code, nullptr);
}

[[noreturn]] void throwTo(__pieErrorHandler frame) { throw __pieThrowSignal{frame}; }

}  // namespace

void __pieErrorThrow(uint32_t code, int line, const char* file) {
    __pieErrorHandler frame = tlsFrame;
    if (!frame) {
        // No frame at all: nobody can take the error. Report it, then let
        // it travel; the C++ run time ends the process if nothing does.
        if (gseaThreadEASInfoGet()->AttachedBufferSize != 0) attachThrowSite(code, line, file);
        gseaInfoDump(code, nullptr, nullptr);
        __pieUnhandledException();
        throwTo(nullptr);
    }
    if (__pieAllowThrow(frame)) {
        frame->ErrorCode = code;
        if (pieAllowEASAttach()) attachThrowSite(code, line, file);
        throwTo(frame);
    }
    // A THROW from the running CATCH block of the frame itself.
    gseaErrorStringPrint(u"** ATTEMPTING TO THROW WITHIN A CATCH BLOCK", code, nullptr, nullptr);
    gseaInfoDump(code, nullptr, nullptr);
    pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
    __pieErrorHandler outer = frame->Last;
    if (!outer) {
        __pieUnhandledException();
        throwTo(nullptr);
    }
    outer->ErrorCode = code;
    tlsFrame = outer;
    throwTo(outer);
}

void __pieErrorThrowLast() {
    __pieErrorHandler frame = tlsFrame;
    if (!frame || !frame->Last) {
        __pieUnhandledException();
        return;
    }
    __pieErrorHandler outer = frame->Last;
    if (__pieAllowThrow(outer)) {
        outer->ErrorCode = frame->ErrorCode;
        tlsFrame = outer;
        throwTo(outer);
    }
    // The frame was opened inside the running CATCH block of its outer
    // frame: skip that frame.
    gseaErrorStringPrint(u"** ATTEMPT TO THROW_LAST TO ACTIVE CATCH BLOCK", frame->ErrorCode, nullptr, nullptr);
    gseaInfoDump(frame->ErrorCode, nullptr, nullptr);
    pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
    __pieErrorHandler beyond = outer->Last;
    if (!beyond) {
        __pieUnhandledException();
        return;
    }
    beyond->ErrorCode = outer->ErrorCode;
    tlsFrame = beyond;
    throwTo(beyond);
}

void __pieUnhandledException() { pitBreakpointNT(__FILE__, __LINE__, pitBreakpointStackTrace); }

// ---- product name and settings ----

void pitProductNameSet(const char16_t* name) { productName.store(name); }

const char16_t* pitProductNameGet() {
    const char16_t* name = productName.load();
    return name ? name : u"krbase";
}

void _pieBreakpointSettingsRead() {
    doEventLog = piiProfileIntGet(u"Error Management", u"DoEventLog", 1);
    doBreakpoint = piiProfileIntGet(u"Error Management", u"DoBreakpoint", 0);
    doCoreDump = piiProfileIntGet(u"Error Management", u"DoCoreDump", 0);
}

bool pieErrorEventLog(uint32_t code, std::u16string_view more) {
    try {
        kr::evl::Source source = kr::evl::registerSource(pitProductNameGet());
        if (!source) return false;
        const std::u16string text = gseaErrorStringGet(code, nullptr) + std::u16string(more);
        const std::u16string_view strings[] = {text};
        const bool written = kr::evl::report(source, kr::evl::Error, 0, code, strings);
        kr::evl::deregisterSource(source);
        return written;
    } catch (const std::bad_alloc&) {
        return false;  // out of memory: the entry is lost
    }
}

// ---- the assertion routine ----

void pitDebugBreak() {
    // The breakpoint instruction itself: a debugger stops right here, and
    // without one the fault hook reports this frame and its callers (the
    // frame address is taken so that the routine keeps a frame to walk).
#if defined(__x86_64__) || defined(__i386__)
    void* volatile frame = __builtin_frame_address(0);
    (void)frame;
    __asm__ volatile("int3");
#else
    ::raise(SIGTRAP);
#endif
}

int _pitNTCoreDumpSave() {
    // The post-mortem dump tool here is gcore; it writes beside the logs.
    std::string pid = std::to_string(::getpid());
    std::string prefix = kr::rootSub("log") + "/core";
    const char* argv[] = {"gcore", "-o", prefix.c_str(), pid.c_str(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t child = 0;
    int rc = posix_spawnp(&child, "gcore", nullptr, &attr, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // Without a dump tool a debug break would end the process on every
        // assertion; say so instead.
        kr::debugOutput(kr::format8("pitBreakpointNT: cannot start gcore (error %d)\n", rc));
        return rc;
    }
    // Let the tool attach; it is reaped so that it leaves no zombie.
    ::sleep(5);
    std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
    return 0;
}

namespace {

[[gnu::noinline]] void writeAssertionEntry(const char* file, int line) {
    kr::evl::Source source = kr::evl::registerSource(pitProductNameGet());
    if (!source) {
        pitDebugBreak();
        return;
    }
    std::u16string fileText = kr::fromOs(file ? file : "");
    auto line16 = static_cast<int16_t>(line & 0xFFFF);
    __gseaInfo* threadBuffer = gseaThreadEASInfoGet();
    __gseaInfo local;
    __gseaInfo* buffer = threadBuffer;
    if (threadBuffer->AttachedBufferSize == 0) {
        // A thread without error information still gets its entry.
        _gseaBufferInit(&local);
        buffer = &local;
    }
    _gseaInfoAttachTo(buffer, KRgseaFileName, fileText.c_str(), gseaReplace);
    _gseaInfoAttachTo(buffer, KRgseaLineNumber, &line16, gseaReplace);

    std::u16string text = gseaInfoFormat(gseaErrorFormatStringGet(kAssertionText), kAssertionText, buffer);
    text += u"\r\n\r\n";
    // The first return address leads back into pitBreakpointNT; the list
    // starts with its caller.
    uintptr_t frames[13] = {};
    size_t n = _pieFrameWalk(__builtin_frame_address(0), frames, 13);
    for (size_t i = 1; i < n; ++i) text += kr::format(u"%u - %x\r\n", static_cast<uint32_t>(i), frames[i]);
    std::u16string_view strings[] = {text};
    kr::evl::report(source, kr::evl::Error, 0, kAssertionEvent, strings);
    kr::evl::deregisterSource(source);
}

}  // namespace

void pitBreakpointNT(const char* file, int line, pitBreakpointType type) {
    if (breakpointInProgress) pitDebugBreak();
    breakpointInProgress = true;
    struct Reset {
        ~Reset() { breakpointInProgress = false; }
    } reset;

    if (doBreakpoint && type == pitBreakpointNoStackTrace) pitDebugBreak();
    if (doEventLog) {
        try {
            writeAssertionEntry(file, line);
        } catch (const std::exception&) {
            // Out of memory while reporting: the entry is lost, the caller
            // goes on.
        }
    }
    if (doCoreDump) {
        pidtTime now = pidtTimeGet(nullptr);
        pidtTime last = lastCoreDump.load();
        if (last + 300 < now && lastCoreDump.compare_exchange_strong(last, now)) _pitNTCoreDumpSave();
    }
    if (doBreakpoint && type != pitBreakpointNoStackTrace) pitDebugBreak();
}

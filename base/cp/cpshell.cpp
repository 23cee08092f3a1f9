// Shells: the processor's start-up and shutdown stages with the
// [cpControl] settings, the shell thread, dependent and launch shells.
//
// Every shell thread is counted in a small registry so that shutdown can
// ask the shells to end and wait for them (bounded) before it frees the
// tables, variable stacks and p-code store that they use.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "base/cp/cpsh.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pis.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"

// Registration hooks of the intrinsic statements, the control commands
// and the command library; each is optional so that the processor runs
// with whatever part of the language is built.
void _cpstRegister() __attribute__((weak));
void _cpctRegister() __attribute__((weak));
void _cpclRegister() __attribute__((weak));

namespace {

// The shells' stacks are far above the designed 64000 / 32768 bytes: the
// compiler's nesting guards keep a reserve that small stacks cannot hold.
constexpr uint32_t shellStackSize = 512 * 1024;
constexpr auto shutdownWait = std::chrono::seconds(30);

// The lock guards the set and the changes of ShellCount. The two differ for a moment at a shell's
// end: it leaves the set before its record is freed, and the count after that.
struct Registry {
    std::mutex lock;
    std::condition_variable ended;
    std::set<__cpShellData*> running;
};
// The static is built on first use, which C++ makes safe between threads, so no start-up stage has
// to create it.
Registry& registry() {
    static Registry r;
    return r;
}

// Protection is closed exactly once, by whoever sees no shell left first.
std::atomic<bool> protectionOpen{false};
// The last shell and both shutdown stages can get here. The exchange lets one caller through, and
// the global is cleared before the mutex it named is closed.
void protectionClose() {
    if (protectionOpen.exchange(false) && __cpGlobal.Protection) {
        __pismMutex m = __cpGlobal.Protection;
        __cpGlobal.Protection = nullptr;
        pismMutexClose(m);
    }
}

// Returns the key's text from [cpControl], or "NotPresent" when the key is missing. The buffer is
// zero-filled and one character longer than the size passed on, so a terminator is found even if
// the text fills it.
std::u16string setting(const char16_t* key) {
    std::u16string buffer(cpTextLength + 1, u'\0');
    piiProfileStringGet(u"cpControl", key, u"NotPresent", buffer.data(), cpTextLength);
    return std::u16string(buffer.c_str());
}
bool present(const std::u16string& value) { return !kr::u16iequal(value, u"NotPresent"); }

// A missing key keeps the built-in value. Of the texts that are present, just ON in any letter
// case sets the flag: LoadEcho=YES turns it off.
void flagRead(const char16_t* key, BOOLEAN* flag) {
    std::u16string v = setting(key);
    if (present(v)) *flag = kr::u16iequal(v, u"ON") ? TRUE : FALSE;
}

// Text other than YES, NO or BREAK gives the caller's fallback. With AllowableWarn as fallback,
// WARN needs no branch of its own: ArgTypeAllow=WARN replaces the default of AllowableBreak this
// way.
void allowRead(const char16_t* key, __cpAllowable* allow, __cpAllowable otherwise) {
    std::u16string v = setting(key);
    if (!present(v)) return;
    if (kr::u16iequal(v, u"YES"))
        *allow = AllowableYes;
    else if (kr::u16iequal(v, u"NO"))
        *allow = AllowableNo;
    else if (kr::u16iequal(v, u"BREAK"))
        *allow = AllowableBreak;
    else
        *allow = otherwise;
}

// Stack sizes outside 1 .. 100000 entries are refused: the stacks are
// allocated whole for every shell.
void sizeRead(const char16_t* key, int32_t* size) {
    std::u16string v = setting(key);
    if (!present(v)) return;
    uint32_t n = pisAToL(v.c_str());
    if (n < 1 || n > 100000) {
        _cpWarning(nullptr, u"[cpControl] %s=%s refused - %d kept", key, v, *size);
        return;
    }
    *size = static_cast<int32_t>(n);
}

// Overrides the defaults in __cpGlobal. It must run before the variable stacks and the first shell
// are created, because _cpShellCreate takes its stack sizes from here.
void controlsRead() {
    flagRead(u"ArgumentTrace", &__cpGlobal.IfArgumentTrace);
    flagRead(u"GenPCodeTrace", &__cpGlobal.IfGenPCodeTrace);
    flagRead(u"ExePCodeTrace", &__cpGlobal.IfExePCodeTrace);
    flagRead(u"OperandTrace", &__cpGlobal.IfOperandTrace);
    flagRead(u"VariableTrace", &__cpGlobal.IfVariableTrace);
    flagRead(u"LoadEcho", &__cpGlobal.IfLoadEcho);
    flagRead(u"COMMANDEcho", &__cpGlobal.IfCOMMANDEcho);
    flagRead(u"PSTMTEcho", &__cpGlobal.IfSTMTEcho);
    flagRead(u"ReturnEcho", &__cpGlobal.IfReturnEcho);
    flagRead(u"ThrowEcho", &__cpGlobal.IfThrowEcho);
    // Base 0 lets the prefix choose the number base: 0x100 is read as 256, 010 as 8. Text that is
    // no number gives 0.
    if (std::u16string v = setting(u"OUTPUTBytes"); present(v))
        __cpGlobal.OUTPUTBytes = static_cast<uint32_t>(std::strtoul(kr::toOs(v).c_str(), nullptr, 0));
    // Unlike the flags above, this setting is switched on by TRUE, not ON.
    if (std::u16string v = setting(u"OUTPUTCHARAsText"); present(v))
        __cpGlobal.OUTPUTCHARAsText = kr::u16iequal(v, u"TRUE") ? TRUE : FALSE;
    allowRead(u"RedefineVariableAllow", &__cpGlobal.RedefineVariableAllow, AllowableWarn);
    allowRead(u"RedefineCommandAllow", &__cpGlobal.RedefineCommandAllow, AllowableWarn);
    allowRead(u"HideArgumentAllow", &__cpGlobal.HideArgumentAllow, AllowableWarn);
    allowRead(u"HideVariableAllow", &__cpGlobal.HideVariableAllow, AllowableWarn);
    allowRead(u"StructCommandAllow", &__cpGlobal.StructCommandAllow, AllowableWarn);
    allowRead(u"StructArgumentAllow", &__cpGlobal.StructArgumentAllow, AllowableWarn);
    allowRead(u"PrecisionLossAllow", &__cpGlobal.PrecisionLossAllow, AllowableWarn);
    allowRead(u"ArgUndefinedAllow", &__cpGlobal.ArgUndefinedAllow, AllowableWarn);
    allowRead(u"ArgTypeAllow", &__cpGlobal.ArgTypeAllow, AllowableWarn);
    allowRead(u"ArgPrecisionAllow", &__cpGlobal.ArgPrecisionAllow, AllowableWarn);
    allowRead(u"SyntaxTypeToVOIDPAllow", &__cpGlobal.SyntaxTypeToVOIDPAllow, AllowableYes);
    sizeRead(u"OperandStack", &__cpGlobal.StackSizeOperand);
    sizeRead(u"ArugmentStack", &__cpGlobal.StackSizeArgument);
    sizeRead(u"SharedVariables", &__cpGlobal.StackSizeSharedVariables);
    sizeRead(u"ShellVariables", &__cpGlobal.StackSizeShellVariables);
    sizeRead(u"LocalVariables", &__cpGlobal.StackSizeLocalVariables);
}

// Leaves the registry before the record is freed (shutdown walks it),
// and is counted out after.
void shellLeave(__cpShellData* shell) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.running.erase(shell);
    // The comparison keeps the pointer to the main shell when a dependent or launch shell ends.
    if (__cpGlobal.MainShell == shell) __cpGlobal.MainShell = nullptr;
}

// Takes no shell because the record is already freed by now. With two shells running, the first to
// end brings the count to 1 and closes nothing. While the state is still full, even a count of 0
// leaves Protection open, since new shells may still start.
void shellEnded() {
    Registry& r = registry();
    bool last = false;
    {
        std::lock_guard guard(r.lock);
        last = --__cpGlobal.ShellCount < 1 && __cpGlobal.InitState != cpInitStateFull;
    }
    if (last) protectionClose();
    r.ended.notify_all();
}

}  // namespace

// Owns the record from here on: it sets up input and screen, runs statements until the input ends
// or the shell exits, then frees the shell. What is thrown on the way is caught, because a shell
// that skipped the steps at the end would stay counted and hold up shutdown for the full wait.
void _cpShellThread(void* argument) {
    auto* shell = static_cast<__cpShellData*>(argument);
    bool thrown = false;
    TRY {
        _cpslKeyboardStart(shell);
        shell->Screen = piciScreenCreate(shell->ShellName);
        piciPrintf(shell->Screen, u"Quillbank Service Command Processor version %s\n\n", u"4.20");
        if (shell->InputSource == InputSourceKeyboard && !kr::u16iequal(shell->ShellName, u"Command"))
            piciScreenDisplay(shell->Screen);
        _cpSourceProcess(shell, 0);
    }
    CATCH {
        thrown = true;
    }
    END
    if (!thrown && shell->Screen) {
        // A throw from destroying the screen is swallowed so that the shell still gets counted
        // out.
        TRY {
            piciScreenDestroy(shell->Screen);
        }
        CATCH {
        }
        END
    }
    _cpslClose(shell);
    shellLeave(shell);
    _cpShellDestroy(shell);
    // Must come last: once the count reaches 0, cpDeinitPartial may free the tables that
    // _cpShellDestroy still works with.
    shellEnded();
}

// Everything the thread reads is set in the record before the thread begins. On success the thread
// owns the record and may already have freed it, so it must not be touched after the start. TRUE
// means that the thread was started, not that its line has run.
BOOLEAN _cpShellStart(const char16_t* name, const char16_t* group, const char16_t* forcedLine, cpShellKind kind) {
    if (__cpGlobal.InitState != cpInitStateFull || !name || !name[0]) return FALSE;
    __cpShellData* shell = _cpShellCreate(name, group ? group : u"\\");
    if (!shell) return FALSE;
    _cpFieldSet(shell->ForcedLine, forcedLine ? forcedLine : u"");
    shell->IfMain = kind == cpShellMain ? TRUE : FALSE;
    shell->InputSource = kind == cpShellLaunch ? InputSourceLaunch : InputSourceKeyboard;
    if (kind == cpShellMain) __cpGlobal.MainShell = shell;
    Registry& r = registry();
    {
        // Registered and counted before the thread exists; otherwise a quick shell could count
        // itself out first, or shutdown could miss it.
        std::lock_guard guard(r.lock);
        r.running.insert(shell);
        ++__cpGlobal.ShellCount;
    }
    const char16_t* threadName = kind == cpShellMain ? u"Cmd Processor" : kind == cpShellLaunch ? u"cp launch"
                                                                                              : u"cp dependent";
    bool started = false;
    TRY {
        pitThreadBegin(_cpShellThread, shellStackSize, shell, threadName);
        started = true;
    }
    CATCH {
    }
    END
    if (!started) {
        {
            // No thread took over the record, so the registration is undone here and the record
            // freed by its creator.
            std::lock_guard guard(r.lock);
            r.running.erase(shell);
            --__cpGlobal.ShellCount;
        }
        if (kind == cpShellMain) __cpGlobal.MainShell = nullptr;
        _cpShellDestroy(shell);
        return FALSE;
    }
    return TRUE;
}

BOOLEAN cpCommandLaunch(const char16_t* commandLine, const char16_t* shellName) {
    std::u16string line = commandLine ? commandLine : u"";
    // The limit leaves room for a terminator: with cpTextLength at 512, a line of 511 characters
    // passes and one of 512 is refused.
    if (line.size() >= static_cast<std::size_t>(cpTextLength)) {
        _cpError(nullptr, u"Launch command line longer than %d characters refused", cpTextLength - 1);
        return FALSE;
    }
    _cpShellStart(shellName, u"\\", line.c_str(), cpShellLaunch);
    return FALSE;
}

void cpInitPartial() {
    __cpGlobal.InitState = cpInitStatePartial;
    // The inner handler takes C++ allocation failures, the outer one the library's own throws.
    // Either sets the state to none, which makes cpInitFull return at once.
    TRY {
        try {
            _cpcdGroupFind(u"");  // creates the command table and the group list
            if (!__cpGlobal.VariableList) __cpGlobal.VariableList = new __cpvdList;
            _cpGlobalPCode();
            // An undefined weak function has a null address, so the test tells whether the part is
            // linked in.
            if (_cpstRegister) _cpstRegister();
            if (_cpctRegister) _cpctRegister();
            if (_cpclRegister) _cpclRegister();
        } catch (const std::bad_alloc&) {
            __cpGlobal.InitState = cpInitStateNone;
        }
    }
    CATCH {
        __cpGlobal.InitState = cpInitStateNone;
    }
    END
}

void cpInitFull() {
    if (__cpGlobal.InitState != cpInitStatePartial) return;
    TRY {
        try {
            controlsRead();
            _cpvdInitialize();
            __cpGlobal.Protection = pismMutexOpen(nullptr, FALSE);
            protectionOpen = true;
            // The state must be full before the main shell is started, because _cpShellStart
            // refuses in any other state.
            __cpGlobal.InitState = cpInitStateFull;
            if (!_cpShellStart(u"Command", u"\\", u"", cpShellMain)) __cpGlobal.InitState = cpInitStateNone;
        } catch (const std::bad_alloc&) {
            __cpGlobal.InitState = cpInitStateNone;
        }
    }
    CATCH {
        __cpGlobal.InitState = cpInitStateNone;
    }
    END
}

void cpDeinitFull() {
    if (__cpGlobal.InitState != cpInitStateFull) return;
    Registry& r = registry();
    bool none = false;
    {
        std::lock_guard guard(r.lock);
        // Changed under the lock that shellEnded holds for its test. The last shell is either
        // counted out before this, and none becomes true here, or after it, and then it sees the
        // new state and closes Protection itself.
        __cpGlobal.InitState = cpInitStatePartial;
        // A shell reading its keyboard ends when the console goes down.
        for (__cpShellData* shell : r.running) shell->IfExit = TRUE;
        none = __cpGlobal.ShellCount < 1;
    }
    if (none) protectionClose();
}

void cpDeinitPartial() {
    if (__cpGlobal.InitState == cpInitStateNone) return;
    Registry& r = registry();
    bool stopped = false;
    {
        std::unique_lock guard(r.lock);
        // Asks again, so this stage also ends the shells when cpDeinitFull was not called before
        // it.
        for (__cpShellData* shell : r.running) shell->IfExit = TRUE;
        // The wait gives up the lock while it sleeps, so that shells can count themselves out. It
        // returns at once if the count is already 0, and false if shells are left after 30
        // seconds.
        stopped = r.ended.wait_for(guard, shutdownWait, [] { return __cpGlobal.ShellCount < 1; });
    }
    __cpGlobal.InitState = cpInitStateNone;
    if (!stopped) {
        // Freeing what a running shell still uses would crash it: leave it.
        _cpError(nullptr, u"%d command processor shells did not end - their tables are kept", __cpGlobal.ShellCount);
        return;
    }
    protectionClose();
    __cpGlobal.MainShell = nullptr;
    _cpcdPCodeCommandsDrop();
    _cpvdDeinitialize();
    // Also clears the global pointer, so the next cpInitPartial creates a fresh store.
    _cpGlobalPCodeDestroy();
    _cpvdReleaseAll();
}

// The command processor's interface for modules: command handlers and
// their registration, and the typed getters of a command's arguments.
//
// Tests run a registered command with named arguments through
// cp_standin.h.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <unordered_set>

#include "base/krtypes.h"
#include "base/pi/pici.h"

struct __cpShellData;
typedef __cpShellData* __cpHandle;

enum cpOperationEnum {
    Execute = 0,
    Syntax = 1,
    HelpShort = 2,
    HelpLong = 3,
    ScanDetect = 4,
    ScanBeforeElement = 5,
    ScanAfterElement = 6,
    ScanError = 7,
    ScanComplete = 8,
};

// Returns a pointer-sized value whose meaning depends on the operation
// (the declaration string for Syntax, the return value for Execute).
typedef uintptr_t (*cpCallback)(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle shell);

enum __cpCommandType {
    CommandCallback = 0,
    CommandPCode = 1,
    CommandScanAware = 2,
    CommandAwareCallback = 3,
};

void __cpcdCommandRegister(__cpHandle shell, cpCallback handler, __cpCommandType type, void* pcode,
                           const char16_t* file, int line);

// Every operation of a handler but Execute: the declaration for Syntax,
// the one-line summary for HelpShort, the long help lines for HelpLong,
// 0 for the rest.
uintptr_t cpCommandDescribe(__piciScreenHandle screen, cpOperationEnum operation, const char16_t* syntax,
                            const char16_t* helpShort, std::initializer_list<const char16_t*> helpLong);

// A command handler whose Execute body follows the macro:
//   CP_COMMAND(cmdX, u"grp\\X:VOID <N:UINT32>", u"X: does x\n", u"long help\n", ...) { ...; return 0; }
// The body sees `screen` and `shell`.
#define CP_COMMAND(fn, syntax, helpShort, ...) \
    __CP_COMMAND(fn, cpCommandDescribe(screen, operation, syntax, helpShort, {__VA_ARGS__}))

// The handler around an Execute body; `describe` answers the other
// operations.
#define __CP_COMMAND(fn, describe)                                                                   \
    static uintptr_t fn##Execute(__piciScreenHandle screen, __cpHandle shell);                       \
    uintptr_t fn(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle shell) {           \
        if (operation != Execute) return describe;                                                   \
        return fn##Execute(screen, shell);                                                           \
    }                                                                                                \
    static uintptr_t fn##Execute([[maybe_unused]] __piciScreenHandle screen, [[maybe_unused]] __cpHandle shell)

// The usual registration of a module's own command.
#define cpCommandRegister(handler) \
    __cpcdCommandRegister(nullptr, (handler), CommandCallback, nullptr, u"" __FILE__, __LINE__)

// Typed argument getters: TRUE when `out` received a usable value.
BOOLEAN __cpasArgVGetBOOLEAN(__cpHandle shell, const char16_t* name, int index, BOOLEAN* out,
                             const char16_t* file, int line);
BOOLEAN __cpasArgVGetCHARPZ(__cpHandle shell, const char16_t* name, int index, char16_t* out,
                            uint32_t size, const char16_t* file, int line);
BOOLEAN __cpasArgVGetINT16(__cpHandle shell, const char16_t* name, int index, int16_t* out,
                           const char16_t* file, int line);
BOOLEAN __cpasArgVGetINT32(__cpHandle shell, const char16_t* name, int index, int32_t* out,
                           const char16_t* file, int line);
BOOLEAN __cpasArgVGetUINT16(__cpHandle shell, const char16_t* name, int index, uint16_t* out,
                            const char16_t* file, int line);
BOOLEAN __cpasArgVGetUINT32(__cpHandle shell, const char16_t* name, int index, uint32_t* out,
                            const char16_t* file, int line);
BOOLEAN __cpasArgVGetVOIDP(__cpHandle shell, const char16_t* name, int index, void** out,
                           const char16_t* file, int line);

#define cpArgGetBOOLEAN(shell, name, out) __cpasArgVGetBOOLEAN(shell, name, 0, out, u"" __FILE__, __LINE__)
#define cpArgGetCHARPZ(shell, name, out, size) \
    __cpasArgVGetCHARPZ(shell, name, 0, out, size, u"" __FILE__, __LINE__)
#define cpArgGetINT16(shell, name, out) __cpasArgVGetINT16(shell, name, 0, out, u"" __FILE__, __LINE__)
#define cpArgGetINT32(shell, name, out) __cpasArgVGetINT32(shell, name, 0, out, u"" __FILE__, __LINE__)
#define cpArgGetUINT16(shell, name, out) __cpasArgVGetUINT16(shell, name, 0, out, u"" __FILE__, __LINE__)
#define cpArgGetUINT32(shell, name, out) __cpasArgVGetUINT32(shell, name, 0, out, u"" __FILE__, __LINE__)
#define cpArgGetVOIDP(shell, name, out) __cpasArgVGetVOIDP(shell, name, 0, out, u"" __FILE__, __LINE__)

// The highest index of the named argument in the running command's
// arguments, or -1.
int __cpasArgLastIndex(__cpHandle shell, const char16_t* name, const char16_t* file, int line);

// Managed memory: blocks that the command processor tracks and releases
// at library shutdown; freeing a block that is not managed does nothing.
void* _cpvdMalloc(uint32_t size);
void _cpvdFree(void* block);
// The bytes from `address` to the end of the managed block that holds it;
// 0 when no managed block holds it.
uint64_t cpManagedBytesFrom(const void* address);

// Addresses typed at the console. A command that reads or writes through
// an address it is given takes it with cpArgGetAddress, never as a bare
// VOIDP: any number can be typed there, and a wrong one would end the
// service. The address is accepted when `size` bytes from it lie inside
// one block the command processor handed out (cp\MALLOC, the clib
// allocators, string constants, variables' storage; `size` 0 accepts no
// block), or when `isLive`, the module's lookup of its own live handles
// (null: none), knows it. Anything else, null included, writes an error
// that names the argument, the address and `what` the module expected,
// and gives FALSE with `out` null.
typedef BOOLEAN (*cpLiveHandleCheck)(const void* address);

// The handles a module's commands gave the console and not yet took back:
// the lookup behind a module's cpLiveHandleCheck.
class cpHandleSet {
public:
    void add(const void* handle) {  // may throw std::bad_alloc
        std::lock_guard guard(lock_);
        handles_.insert(handle);
    }
    bool has(const void* handle) const {
        std::lock_guard guard(lock_);
        return handles_.count(handle) != 0;
    }
    // Takes the handle out and runs `f` in the same lock (so that a command
    // that holds the handle through whileHeld finishes first); false, and
    // `f` not run, when it was not in the set.
    template <class F>
    bool remove(const void* handle, F f) {
        std::lock_guard guard(lock_);
        if (handles_.erase(handle) == 0) return false;
        f();
        return true;
    }
    bool remove(const void* handle) {
        return remove(handle, [] {});
    }
    // Runs `f` in the set's lock while the handle is in it; false when not.
    template <class F>
    bool whileHeld(const void* handle, F f) const {
        std::lock_guard guard(lock_);
        if (handles_.count(handle) == 0) return false;
        f();
        return true;
    }

private:
    mutable std::mutex lock_;
    std::unordered_set<const void*> handles_;
};
BOOLEAN __cpasArgVGetAddress(__cpHandle shell, const char16_t* name, int index, uint64_t size,
                             cpLiveHandleCheck isLive, const char16_t* what, void** out, const char16_t* file,
                             int line);
#define cpArgGetAddress(shell, name, size, isLive, what, out) \
    __cpasArgVGetAddress(shell, name, 0, size, isLive, what, out, u"" __FILE__, __LINE__)

// Starts a launch shell "ShellName" that runs one command line (at most
// 511 characters; a longer line is refused) on a screen of its own and
// ends. Always FALSE.
BOOLEAN cpCommandLaunch(const char16_t* commandLine, const char16_t* shellName);

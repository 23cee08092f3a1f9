// Shared pieces of the file layer's console commands.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "base/cp/cp.h"
#include "base/pi/pici.h"
#include "service/ds/fj/dsfj.h"

namespace dsfjcmd {

inline uintptr_t text(const char16_t* declaration) { return reinterpret_cast<uintptr_t>(declaration); }
inline uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Prints the summary line or the long help (one line per call).
inline void help(__piciScreenHandle screen, cpOperationEnum operation, const char16_t* summary,
                 std::initializer_list<const char16_t*> lines) {
    if (operation == HelpShort) {
        piciPrintf(screen, u"%s", summary);
        return;
    }
    piciPrintf(screen, u"%s", summary);
    for (const char16_t* line : lines) piciPrintf(screen, u"%s", line);
}

// A managed file handle typed at the console: used only when the layer
// handed it out and still keeps it; otherwise a line and null.
__dsfjHandle handleGet(__piciScreenHandle screen, __cpHandle shell, const char16_t* name, int index = 0);

// A path argument; false when it is missing or empty.
inline constexpr uint32_t kPathChars = 1024;
bool pathGet(__cpHandle shell, const char16_t* name, char16_t (&out)[kPathChars]);

// The bytes that the current transaction's entries take in the journal.
uint32_t journalOffsetNextEntry();

// Registration of the test-file commands (in their own source file).
void testFileCommandsRegister();

}  // namespace dsfjcmd

// Declares a handler: the switch over the operations, then the body of
// Execute follows the macro and ends with the function's closing brace.
#define DSFJ_COMMAND(fn, decl, summary, ...)                                       \
    uintptr_t fn(__piciScreenHandle screen, cpOperationEnum operation, [[maybe_unused]] __cpHandle shell) { \
        switch (operation) {                                                       \
            case Syntax:                                                           \
                return dsfjcmd::text(decl);                                        \
            case HelpShort:                                                        \
            case HelpLong:                                                         \
                dsfjcmd::help(screen, operation, summary, {__VA_ARGS__});          \
                return 0;                                                          \
            case Execute:                                                          \
                break;                                                             \
            default:                                                               \
                return 0;                                                          \
        }

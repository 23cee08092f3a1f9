// Shared pieces of the file layer's console commands.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "base/cp/cp.h"
#include "base/pi/pici.h"
#include "service/ds/fj/dsfj.h"

namespace dsfjcmd {

inline uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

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

// A handler whose long help starts with its summary line; the body of
// Execute follows in braces (CP_COMMAND, base/cp/cp.h).
#define DSFJ_COMMAND(fn, decl, summary, ...) CP_COMMAND(fn, decl, summary, summary, __VA_ARGS__)

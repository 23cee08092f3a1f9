// The service host: what the process entry, the module tables, the host
// record and the host commands share.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/krtypes.h"

// One row of a module table. Start-up routines throw on failure; either
// routine may be missing (null).
struct __imInitEntry {
    void (*pInitRoutine)();
    void (*pDeinitRoutine)();
    const char16_t* pszName;
};

inline constexpr uint32_t imFullTableSize = 36;
inline constexpr uint32_t imDisasterRecoveryTableSize = 8;
inline constexpr uint32_t imPostRecoveryTableSize = 30;
extern const __imInitEntry imFullTable[imFullTableSize];
extern const __imInitEntry imDisasterRecoveryTable[imDisasterRecoveryTableSize];
extern const __imInitEntry imPostRecoveryTable[imPostRecoveryTableSize];

// TRUE when every start-up routine returned; FALSE after a failure, with the
// started rows shut down again (silently, in reverse).
BOOLEAN imInitTableRun(const __imInitEntry* table, uint32_t rows);
// Runs the shutdown routines in reverse order; never fails.
void imDeinitTableRun(const __imInitEntry* table, uint32_t rows);
// The post-recovery table after a completed disaster-recovery restore.
void imNormalModeStart();

// The stop event: manual reset, never cleared. Any thread may set it.
void imStopEventSet();
BOOLEAN imStopEventIsSet();
void imStopEventWait();

// Process state kept by the process entry.
BOOLEAN imStandaloneGet();            // TRUE with -noservice
uint32_t imStartupErrorGet();         // the start-up error code (0 = none)
void imStartupErrorSet(uint32_t code);
// The text of the error that failed the start, shown with the exit code.
void imStartupErrorTextSet(std::u16string_view text);
uint32_t imRunModeValueGet();         // RunMode as read at start-up
const char16_t* imServiceNameGet();   // "Quillbank"
const char16_t* imRootKeyNameGet();   // "Software\\Korrind Systems\\Quillbank\\2.0"

// The operating-system check of the row "im": on Linux only the install
// library's validation (kruninst, loaded by name when present). Throws.
void imOSVersionCheck();

// Host record and commands (imglobal*, imcmd*).
void imInitialize();
void imDeinitialize();
void imCommandsRegister();
void imShutdownRequest(uint32_t code);
[[noreturn]] void imPanicRestart();

// The command processor's interface for modules: command handlers and
// their registration, and the typed getters of a command's arguments.
//
// Until the command processor exists, registration records the commands
// in a table that a small stand-in runner executes with named arguments
// (see cp_standin.h); the interface below is the final one.
#pragma once

#include <cstdint>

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

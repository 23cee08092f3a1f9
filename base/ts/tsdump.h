// Memory dumps of the trace module: a region printed on a console screen
// as hexadecimal, or as hexadecimal beside the printable characters.
//
// Both take the same arguments, so that a caller (the command processor's
// value dumps) can pass either as a callback. Exactly count x size bytes
// from `address` are read.
#pragma once

#include "base/krtypes.h"
#include "base/pi/pici.h"

// Style flag: print to the screen (the only output there is).
constexpr uint32_t tsDumpToScreen = 2;

// name: shown in the heading; indent: put before every line (null is
// empty); the four trailing values are passed as 0 and select nothing.
typedef void (*tsDumpRoutine)(const char16_t* name, const void* address, uint32_t elementCount,
                              uint32_t elementSize, uint32_t style, __piciScreenHandle screen,
                              const char16_t* indent, uint32_t reserved1, uint32_t reserved2,
                              uint32_t reserved3, uint32_t reserved4);

void tsHexDump(const char16_t* name, const void* address, uint32_t elementCount, uint32_t elementSize,
               uint32_t style, __piciScreenHandle screen, const char16_t* indent, uint32_t reserved1 = 0,
               uint32_t reserved2 = 0, uint32_t reserved3 = 0, uint32_t reserved4 = 0);

void tsMixedDump(const char16_t* name, const void* address, uint32_t elementCount, uint32_t elementSize,
                 uint32_t style, __piciScreenHandle screen, const char16_t* indent, uint32_t reserved1 = 0,
                 uint32_t reserved2 = 0, uint32_t reserved3 = 0, uint32_t reserved4 = 0);

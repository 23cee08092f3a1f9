// CRC-32, random numbers and the few string functions of the system.
#pragma once

#include "base/krtypes.h"

// C linkage: the install-side libraries export both under these names.
extern "C" {
extern const uint32_t __pickCr3tab[256];
uint32_t pickGenCRC32(const void* buffer, uint32_t length);
}
uint32_t piRandomNumGetWithMax(uint32_t* seed, uint32_t maximum);

// Results are allocated with pimMalloc; the caller frees them with pimFree.
char* pisUnicodeToAnsi(const char16_t* text);
char16_t* pisAnsiToUnicode(const char* text);
uint32_t pisAToL(const char16_t* text);
char16_t* pisStrDup(const char16_t* text);

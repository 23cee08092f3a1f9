// The settings file QBSVC.INI and other INI files. Reads never fail (a
// missing file, section or key gives the caller's default); a failed
// write throws 0x90000805.
#pragma once

#include "base/krtypes.h"

uint32_t piiProfileStringGet(const char16_t* section, const char16_t* key, const char16_t* defaultText,
                             char16_t* buffer, uint32_t size);
int32_t piiProfileIntGet(const char16_t* section, const char16_t* key, int32_t defaultValue);
int32_t piiProfileStringWrite(const char16_t* section, const char16_t* key, const char16_t* value);

// The same on a named INI file: a name without a folder lives in the
// settings folder ($KR_ROOT/etc), like the settings file itself.
uint32_t piiPrivateProfileStringGet(const char16_t* section, const char16_t* key, const char16_t* defaultText,
                                    char16_t* buffer, uint32_t size, const char16_t* fileName);
int32_t piiPrivateProfileIntGet(const char16_t* section, const char16_t* key, int32_t defaultValue,
                                const char16_t* fileName);
int32_t piiPrivateProfileStringWrite(const char16_t* section, const char16_t* key, const char16_t* value,
                                     const char16_t* fileName);

// The library's own texts by identifier (40000 is the settings file's
// name); empty when unknown.
uint32_t __libStringLoad(uint32_t id, char16_t* buffer, uint32_t size);

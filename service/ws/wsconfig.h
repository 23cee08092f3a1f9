// Configuration values: named DWORD, string and multi-string values kept in
// the record database's dataset "Config", so that they change together
// with the service's records and survive restarts.
//
// The dataset lives in the protected dataset folder and holds one record;
// every value is one package of type dsdmPackageConfigParameter in it,
// laid out little-endian:
//
//   offset  size  field
//        0   256  the name, UTF-16 with its terminator (at most 127 characters)
//      256     4  the type (wsValueTypeEnum: TypeDWord, TypeString or TypeMultiString)
//      260     4  the number of a TypeDWord value
//      264     4  n, the bytes of a string value, terminators included
//      268     n  the characters of a string value
//
// A TypeDWord package is 272 bytes, a string package 272 + n. Names
// compare exactly (case matters). Packages read back are checked before
// use; one that is damaged is passed over as if it were not there.
//
// One mutex serialises every read and write; a write holds it across its
// transaction.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/ws/wsreg.h"

inline constexpr char16_t wsConfigDatasetName[] = u"Config";

inline constexpr uint32_t wsConfigNameBytes = 256;
inline constexpr uint32_t wsConfigNameChars = wsConfigNameBytes / 2 - 1;  // without the terminator
inline constexpr uint32_t wsConfigOffsetType = 256;
inline constexpr uint32_t wsConfigOffsetNumber = 260;
inline constexpr uint32_t wsConfigOffsetBytes = 264;
inline constexpr uint32_t wsConfigOffsetData = 268;
inline constexpr uint32_t wsConfigDWordPackageBytes = 272;
inline constexpr uint32_t wsConfigStringPackageBytes = 272;  // plus the string's bytes

// The module row "wsConfig": opens the dataset (creating it when it does
// not exist) and registers ws\ConfigDisplay. Never throws: without a usable
// dataset the module runs without one (reads give their defaults, writes
// do nothing).
void wsConfigInitialize();
void wsConfigDeinitialize();

// Copies the value into `buffer`; `size` in: room in bytes, out: bytes
// copied (a TypeDWord value gives 4, a string value min(stored, room)).
// When there is no dataset, no such value or the read fails, the default
// is copied instead (at most the room) and `size` says how much. Never
// throws.
void wsConfigValueGet(const char16_t* name, void* buffer, uint32_t* size, const void* def, uint32_t defSize);

// The value in new memory (pimMalloc; the caller frees it with pimFree),
// followed by four zero bytes that `size` does not count, so that a
// string read this way always ends. A missing name gives null and 0;
// without a dataset both outputs are left as they are. Throws memory
// errors.
void wsConfigValueGetAlloc(const char16_t* name, void** out, uint32_t* size);

// Stores a value: `value` points to the 32-bit number (TypeDWord), the
// string (TypeString) or the multi-string (TypeMultiString: strings each
// with its terminator, ended by an empty one). An empty string or an empty
// multi-string removes the value. A value of another type is replaced
// whatever the new type. Without a dataset nothing happens. Throws the
// record database's errors, and 0x90060A11 for a missing or over-long name,
// a missing value or another type; the dataset is then unchanged.
void wsConfigValueSet(const char16_t* name, wsValueTypeEnum type, const void* value);

// Registry helpers of the workstation layer: typed reads and writes of
// values under HKEY_LOCAL_MACHINE, key creation, copy and deletion, and a
// handle that walks one value or every value and subkey of a key.
//
// Key paths are relative to HKEY_LOCAL_MACHINE, which is the machine hive
// of platform/registry ($KR_ROOT/registry). Every failure throws, with
// `NTError` (an errno) and `RegistryKey` or `RegistryValue` attached.
#pragma once

#include <cstdint>

#include "base/krtypes.h"

enum wsValueTypeEnum : uint32_t {
    TypeDWord = 0,
    TypeString = 1,
    TypeMultiString = 2,
    TypeBinary = 3,
    TypeNone = 4,
};

enum wsMultiOptionEnum : uint32_t {
    MultiAdd = 0,
    MultiRemove = 1,
    MultiReplace = 2,
    MultiUnused = 3,
};

inline constexpr uint32_t wsErrorKeyOpen = 0x90291601;
inline constexpr uint32_t wsErrorValueRead = 0x90291602;
inline constexpr uint32_t wsErrorValueWrite = 0x90291603;
inline constexpr uint32_t wsErrorValueType = 0x90291605;

// Results of wsRegHandleNext, with the registry's own numbers.
inline constexpr uint32_t wsRegItemOk = 0;
inline constexpr uint32_t wsRegFileNotFound = 2;      // the key went away
inline constexpr uint32_t wsRegMoreData = 234;        // data above 2000 bytes
inline constexpr uint32_t wsRegNoMoreItems = 259;

// Room of the copy and multi-string work areas.
inline constexpr uint32_t wsRegDataMax = 2000;
inline constexpr uint32_t wsRegPathMax = 500;  // characters, terminator included

struct wsRegHandleStruct {
    char16_t Key[wsRegPathMax];
    char16_t Value[wsRegPathMax];  // name of the current value or subkey
    uint32_t ValueSize;            // bytes of the current value's data
    BOOLEAN IsSubKey;
    union {
        struct {
            uint32_t Type;  // registry type number (REG_SZ 1, REG_DWORD 4, ...)
            uint8_t Data[wsRegDataMax];
        } Val;
        struct {
            char16_t Class[251];
            uint64_t LastWriteTime;
        } SubKey;
        uint8_t Raw[2008];
    } ValueOrKey;
    BOOLEAN SingleValueOnly;
    BOOLEAN SingleValueDone;
    uint32_t Index;
    BOOLEAN EnumValues;
    // The store keeps no open keys: every call looks the key up by its
    // path, so the handle carries no key object.
};
typedef wsRegHandleStruct* wsRegHandle;

// Reads the value's data (registry byte layout) into `buffer`; `size` in:
// room in bytes, out: bytes stored.
void wsRegValueGet(const char16_t* key, const char16_t* value, void* buffer, uint32_t* size);
// The same into new memory (pimMalloc; the caller frees it with pimFree).
void wsRegValueGetAlloc(const char16_t* key, const char16_t* value, void** out, uint32_t* size);
// Never throws: any failure copies the default and sets `size` to its size.
void wsRegValueGetDefault(const char16_t* key, const char16_t* value, void* buffer, uint32_t* size,
                          const void* def, uint32_t defSize);
// A REG_EXPAND_SZ value with its environment variables expanded.
void wsRegValueGetExpanded(const char16_t* key, const char16_t* value, void* buffer, uint32_t* size);
// Writes a value, creating the key path. `data` by type: TypeDWord the
// number (size 4); TypeString the address of a string pointer; TypeBinary
// the address of a byte pointer (size bytes); TypeNone unused;
// TypeMultiString an array of `size` string pointers.
void wsRegValueSet(const char16_t* key, const char16_t* value, wsValueTypeEnum type, wsMultiOptionEnum option,
                   const void* data, uint32_t size);
void wsRegKeyCreate(const char16_t* key);
void wsRegValueCopy(const char16_t* srcKey, const char16_t* srcValue, const char16_t* dstKey,
                    const char16_t* dstValue);
void wsRegKeyCopy(const char16_t* srcKey, const char16_t* dstKey, BOOLEAN recursive);
// Deletes one value (value not null) or the key (with its subtree when
// recursive).
void wsRegDelete(const char16_t* key, const char16_t* value, BOOLEAN recursive);

// key null = HKEY_LOCAL_MACHINE itself; value null = enumerate everything.
wsRegHandle wsRegHandleOpen(const char16_t* key, const char16_t* value);
uint32_t wsRegHandleNext(wsRegHandle handle);
void wsRegHandleClose(wsRegHandle handle);

// The type dictionary: the C types that the command processor knows by
// name (base types, its own value types and every record, enumeration and
// typedef of the system's modules), as constant records.
//
// A type's entry is a run of __tsxrEntry records from a head record to an
// EntryEnd record. The dictionary proper is an array of head pointers,
// sorted by name at start-up; anonymous types are reached only through
// member records.
//
// The 22 built-in types are defined here. The system's own types come
// from the generated dictionary, which hands its head array to
// tsxrDictionaryInstall(); its member records point at the built-in heads
// below for members of a base type.
#pragma once

#include <cstdint>

#include "base/krtypes.h"

enum __tsxrEntryType : uint32_t {
    EntryDefinition = 0,
    EntryTypedef = 1,
    EntryMap = 2,
    EntryStructStart = 3,
    EntryStructEnd = 4,
    EntryUnionStart = 5,
    EntryUnionEnd = 6,
    EntryInstance = 7,
    EntryBitField = 8,
    EntryDereference = 9,
    EntryFunction = 10,
    EntryEnd = 11,
};

// Type codes (`Type`). 0x0100 is the unsigned bit; codes from 0x8001 are
// the command processor's own types. As a lookup kind, tsxrKindAny means
// any kind.
enum : uint32_t {
    tsxrTypeVoid = 0x0001,
    tsxrTypeChar = 0x0002,
    tsxrTypeShort = 0x0004,
    tsxrTypeInt = 0x0008,
    tsxrTypeLong = 0x0010,
    tsxrTypeFloat = 0x0020,
    tsxrTypeDouble = 0x0040,
    tsxrTypeLongDouble = 0x0050,
    tsxrTypeUnsigned = 0x0100,
    tsxrTypeUnsignedChar = 0x0102,
    tsxrTypeUnsignedShort = 0x0104,
    tsxrTypeUnsignedInt = 0x0108,
    tsxrTypeUnsignedLong = 0x0110,
    tsxrTypeStruct = 0x0200,
    tsxrTypeUnion = 0x0400,
    tsxrTypeEnum = 0x0800,
    tsxrTypeInt64 = 0x1000,
    tsxrTypeUnsignedInt64 = 0x1100,
    tsxrTypeBOOLEAN = 0x8001,
    tsxrTypeCHARPZ = 0x8002,
    tsxrTypeCHARZ = 0x8003,
    tsxrTypeINT8 = 0x8004,
    tsxrTypeINT16 = 0x8005,
    tsxrTypeINT32 = 0x8006,
    tsxrTypeUINT8 = 0x8007,
    tsxrTypeUINT16 = 0x8008,
    tsxrTypeUINT32 = 0x8009,
    tsxrTypeUINT64 = 0x800A,
    tsxrTypeVOIDP = 0x800B,
    tsxrKindAny = 0x8000,
};

// Declarator codes (`DereferenceType`), read a nibble at a time from the
// lowest (outermost): 1 pointer, 3 function, 4 array. 0xF marks a
// declarator too complex to handle.
enum : uint32_t {
    tsxrDerefNone = 0x0,
    tsxrDerefPointer = 0x1,
    tsxrDerefFunction = 0x3,
    tsxrDerefArray = 0x4,
    tsxrDerefTooComplex = 0xF,
    tsxrDerefPointerPointer = 0x11,
    tsxrDerefArrayOfPointers = 0x14,
    tsxrDerefFunctionPointer = 0x31,
    tsxrDerefArray2 = 0x44,
    tsxrDerefFunctionPointerPointer = 0x131,
};

// One dictionary record. In memory the offset and the pointers are wide
// (the generated records of a 64-bit build describe 64-bit layouts).
struct __tsxrEntry {
    __tsxrEntryType EntryType;
    const char16_t* Name;               // type, tag or member name; null for a typedef's member record
    uint32_t Type;                      // type code
    uint32_t DereferenceType;           // declarator code
    const char16_t* DereferenceDetail;  // array dimensions ("86", "10 514"), or null
    uint32_t Offset;                    // member offset in its struct or union
    uint32_t Bias;                      // 0
    uint32_t Size;                      // type size, or member size (whole array)
    const void* Pointer;                // typedef head: target head; enum head: value table; member: its type's head
};

// One enumerator; a table ends with a null Identifier.
struct __tsxrEnumValue {
    const char16_t* Identifier;
    int32_t Value;
};

// The built-in entries (head, one instance record, end), in the designed
// order. Sizes of CHARPZ and VOIDP are the build's pointer size.
extern const __tsxrEntry tsxrBase_void[3];
extern const __tsxrEntry tsxrBase_char[3];
extern const __tsxrEntry tsxrBase_short[3];
extern const __tsxrEntry tsxrBase_int[3];
extern const __tsxrEntry tsxrBase_long[3];
extern const __tsxrEntry tsxrBase_unsignedchar[3];
extern const __tsxrEntry tsxrBase_unsignedshort[3];
extern const __tsxrEntry tsxrBase_unsignedint[3];
extern const __tsxrEntry tsxrBase_unsignedlong[3];
extern const __tsxrEntry tsxrBase___int64[3];
extern const __tsxrEntry tsxrBase_unsigned__int64[3];
extern const __tsxrEntry tsxrBase_BOOLEAN[3];
extern const __tsxrEntry tsxrBase_CHARPZ[3];
extern const __tsxrEntry tsxrBase_CHARZ[3];
extern const __tsxrEntry tsxrBase_INT8[3];
extern const __tsxrEntry tsxrBase_INT16[3];
extern const __tsxrEntry tsxrBase_INT32[3];
extern const __tsxrEntry tsxrBase_UINT8[3];
extern const __tsxrEntry tsxrBase_UINT16[3];
extern const __tsxrEntry tsxrBase_UINT32[3];
extern const __tsxrEntry tsxrBase_UINT64[3];
extern const __tsxrEntry tsxrBase_VOIDP[3];

// The built-in head for a base type code (char ... VOIDP), or null.
const __tsxrEntry* tsxrBuiltin(uint32_t typeCode);

// Adds the generated (or a test's) head array to the built-ins and sorts
// the whole dictionary by name. Replaces any array installed before. The
// heads must stay valid until the next install or tsxrReset.
void tsxrDictionaryInstall(const __tsxrEntry* const* heads, uint32_t count);
// Back to the built-in types only.
void tsxrReset();

// Sorts the dictionary (start-up); install sorts as well.
void tsxrSort();

// The head of the type `name` (case-insensitive) that suits `kind`
// (tsxrKindAny, tsxrTypeStruct, tsxrTypeUnion or tsxrTypeEnum), or null.
const __tsxrEntry* tsxrLookup(const char16_t* name, uint32_t kind = tsxrKindAny);

// The sorted heads, for listings.
uint32_t tsxrCount();
const __tsxrEntry* tsxrAt(uint32_t position);

// Follows typedef heads to the definition head (null when none is reached).
const __tsxrEntry* tsxrDefinitionOf(const __tsxrEntry* entry);

// The member `name` (case-insensitive) of a struct or union definition:
// an EntryInstance or EntryMap record, or null.
const __tsxrEntry* tsxrMemberFind(const __tsxrEntry* definition, const char16_t* name);

// The size in bytes of one pointer in the build.
constexpr uint32_t tsxrPointerSize = sizeof(void*);

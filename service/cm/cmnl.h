// The name directory block: the sorted list of leaf names (with a flags
// byte and a 32-bit value each) that a path-index record keeps in one
// package, read and changed in place inside the record buffer.
//
// Layout, little-endian, at the start of the package data:
//   0 u16 ItemCount, 2 u16 ItemCountAllocated, 4 u32 NamesBase,
//   8 u32 NamesSize, 12 u32 NamesSizeAllocated (both in 16-bit units),
//   16 the entries (8 bytes: NameOffset in bits 0-23 and Flags in bits
//   24-31 of one u32, then Value), then at NamesBase the names area of
//   NUL-terminated UTF-16 names in insertion order, with holes left by
//   deleted names until the block is compacted.
//
// Names compare as the ordinal order of their 16-bit units: Linux names
// are case-sensitive, so "a.txt" and "A.txt" are two entries.
//
// Every operation trusts a block that __cmNameListCheck accepted; the
// owner checks a block read from a dataset before it hands it here. A
// failed operation leaves the block as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/krtypes.h"

inline constexpr uint32_t cmErrorNameListNoRoom = 0x90302803;
inline constexpr uint32_t cmErrorNameListIndex = 0x9030280F;

inline constexpr uint32_t cmNameListHeaderSize = 16;
inline constexpr uint32_t cmNameListItemSize = 8;
inline constexpr uint32_t cmNameListMaxNewSlots = 400;

// Whether `size` bytes hold a consistent block: header, entries inside
// the block, every name offset inside the used names area.
BOOLEAN __cmNameListCheck(const void* block, uint32_t size);

void __cmNameListInit(void* block);
// Lays the block out for a package of `size` bytes (0x90302803 when what is
// in use does not fit).
void __cmNameListLayout(void* block, uint32_t size);
// Found: the entry's index, value and flags. Not found: the index at which
// the name must be inserted (the first entry whose name is greater).
BOOLEAN __cmNameListFind(const void* block, std::u16string_view name, uint32_t* value, uint8_t* flags,
                         uint32_t* index);
void __cmNameListInsert(void* block, uint32_t index, std::u16string_view name, uint32_t value, uint8_t flags);
uint32_t __cmNameListDelete(void* block, uint32_t index);
void __cmNameListFlagsSet(void* block, uint32_t index, uint8_t flags);
uint32_t __cmNameListCountGet(const void* block);
std::u16string __cmNameListNameGet(const void* block, uint32_t index);
uint32_t __cmNameListValueGet(const void* block, uint32_t index, uint8_t* flags);
void __cmNameListValueSet(void* block, uint32_t index, uint32_t value);
// Bytes the block needs to take one more entry with a name of up to 255
// characters.
uint32_t __cmNameListAddSize(const void* block);
// Whether Insert of a name of `length` characters finds a free slot and
// room for its characters and terminator.
BOOLEAN __cmNameListRoomFor(const void* block, std::size_t length);
// The size Compact would return; the package must have at least
// max(that, its current size) bytes before Compact runs.
uint32_t __cmNameListCompactSize(const void* block, uint32_t extraEntries, uint32_t extraNameBytes);
// Rewrites the names densely in entry order and returns the byte size the
// package must be given; the owner then resizes it and calls Layout.
uint32_t __cmNameListCompact(void* block, uint32_t extraEntries, uint32_t extraNameBytes);

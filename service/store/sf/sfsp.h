// Store paths: the typed, counted UTF-16 path that every store operation
// takes, and the small library of operations on it.
//
// A store path is one block: an 8-byte head (Type, NameLength,
// MaximumLength) and MaximumLength characters. NameLength counts the
// characters of the name with its terminator. Where a store path is part
// of another record (a find result, a rule) its characters follow its head
// directly, so sizes are computed with sfspRecordSize, never with sizeof.
//
// Names that identify files compare exactly, code unit by code unit: two
// names that differ only in case are two files. A canonical volume letter
// is always upper case, so volume-rooted paths still compare as designed.
//
// Failures throw; a name that does not fit its record throws
// sfspErrorNameTooLong (0x902A1811) and leaves the record as it was (a join
// may already have copied its base).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/krtypes.h"
#include "service/cs/csrecords.h"

enum KRsfStorePathType : uint32_t {
    NTSystemRooted = 0,  // "\\" system name "\" then a volume-rooted path
    NTVolumeRooted = 1,  // "X:\..."
    NTRelative = 2,
    NTLeafName = 3,
};

// The record is the management program's (csrecords.h): Type, NameLength
// (characters with the terminator), MaximumLength (capacity), Name. Its
// Name field is as large as the wire allows; a record made here holds
// MaximumLength characters, and nothing reads or writes beyond them.
typedef KRsfStorePathStruct* KRsfStorePath;

inline constexpr uint32_t sfspErrorNameTooLong = 0x902A1811;
inline constexpr uint32_t sfspHeadSize = 8;
inline constexpr uint32_t sfspMaximumCharacters = 0xFFFF;

// Bytes of a store path record with room for `characters` characters.
constexpr std::size_t sfspRecordSize(std::size_t characters) { return sfspHeadSize + 2 * characters; }
static_assert(offsetof(KRsfStorePathStruct, Name) == sfspHeadSize);

// A new path (existing null: allocated with MaximumLength = NameLength) or
// the existing record refilled. At least one of path and systemName.
KRsfStorePath sfspStorePathCreate(uint32_t type, const char16_t* path, const char16_t* systemName,
                                  KRsfStorePath existing);
// destination = base (with a backslash unless it ends with one) + relative.
void sfspStorePathJoin(KRsfStorePath destination, const KRsfStorePathStruct* base, const char16_t* relative);
KRsfStorePath sfspStorePathDup(const KRsfStorePathStruct* path);
void sfspStorePathFree(KRsfStorePath path);
// An empty NTRelative path with room for `capacity` characters.
KRsfStorePath sfspStorePathAlloc(uint32_t capacity);
void sfspStorePathSet(KRsfStorePath path, uint32_t type, const char16_t* name);
// Appends a backslash (unless the name is empty or ends with one) and the
// component.
void sfspStorePathAppend(KRsfStorePath path, const char16_t* component);
// Appends ':' unless the stream name begins with one, then the stream name.
void sfspStreamNameAppend(KRsfStorePath path, const char16_t* streamName);

// The characters after the last backslash, or the whole name.
char16_t* sfspLeafNameGet(KRsfStorePath path);
// Cuts the leaf off (the last backslash becomes the terminator) and
// returns it; without a backslash the name is left whole and returned.
char16_t* sfspParentSplit(KRsfStorePath path);

// Exact comparison: the difference of the first differing code units, or
// at A's terminator.
int sfspStorePathCompare(const KRsfStorePathStruct* a, const KRsfStorePathStruct* b);
// Upper-cases the name in place (ASCII and Latin-1 letters), for the
// callers that compare names of servers or volumes.
void sfspStorePathUpper(KRsfStorePath path);

// The volume-rooted part: the whole name for every type but NTSystemRooted,
// else what follows the backslash behind the system name; null when
// nothing does.
char16_t* sfspVolumePathGet(KRsfStorePath path);
// The volume-rooted part from its first backslash on, or null.
char16_t* sfspVolumeRelativePathGet(KRsfStorePath path);
// TRUE only for "X:\" (the volume-relative part is exactly "\").
BOOLEAN sfspIsVolumeRoot(KRsfStorePath path);
// The system name of a system-rooted path into `buffer`; a name of
// `capacity` characters or more throws sfspErrorNameTooLong.
void sfspSystemNameGet(KRsfStorePath path, char16_t* buffer, uint32_t capacity);
// A display copy into `buffer` of `capacity` characters: the whole name
// when it fits, else its head, "..." and its tail (a buffer of fewer than
// 8 characters gets the head alone). Always terminated when capacity > 0.
void sfspStorePathAbbreviate(const KRsfStorePathStruct* path, char16_t* buffer, uint32_t capacity);
// Appends a backslash to the text in a field of `capacity` characters
// unless it already ends with one; returns the new length. No room throws
// sfspErrorNameTooLong.
uint32_t sfspBackslashAppend(char16_t* text, uint32_t capacity);

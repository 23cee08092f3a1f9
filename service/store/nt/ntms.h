// The NT store's path mapping and staging: the mapping object that turns a
// source server's path into its replica path on this server, the staging
// names under which received objects wait before they are moved into place,
// the removal of staging folders left by an earlier run, the listing of an
// object's data streams and the parts a security blob carries.
//
// A mapped path is always one the mapping object names: with a mapping
// object a path that no pair covers, or one with "." or ".." components,
// is refused (0x9027192B with PathName), so a peer cannot make the replay
// write outside the destinations of its pairs. The destination root of the
// pair that mapped a path is handed out too, so that callers can open the
// path beneath it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/krtypes.h"
#include "service/cs/csrecords.h"

struct __tmpmPolicySpecStruct;

inline constexpr uint32_t ntmsErrorPathCreate = 0x9027192B;  // also: a path that may not be mapped
inline constexpr uint32_t ntmsErrorBufferTooSmall = 0x9027192F;
inline constexpr uint32_t ntmsErrorRedirection = 0x90271964;
inline constexpr uint32_t ntmsMappingSlots = 52;

struct ntmsPathSlot {
    uint32_t Length = 0;  // characters
    std::u16string Path;  // volume-rooted, ending in a backslash
};

struct ntmsMappingObject {
    std::u16string SystemPrefix;  // "\\server\" of the destination, or empty
    uint32_t SystemPrefixLength = 0;
    uint32_t RootLength = 0;
    std::u16string Root;  // a registry mapping's single root, or empty
    BOOLEAN HasRoot = FALSE;
    uint32_t PathCount = 0;
    ntmsPathSlot Paths[ntmsMappingSlots];
};

// Store slots MappingObjectCreate and MappingObjectDestroy.
void* ntmsMappingObjectCreate(KRpsStorepathMappingTableStruct* table);
void ntmsMappingObjectDestroy(void* mappingObject);

// `buffer` of `size` bytes receives the mapped path with its terminator.
// TRUE: a pair (or the registry root) mapped it; FALSE: no mapping object,
// the path was copied. Throws 0x9027192F when the result does not fit and
// 0x9027192B for a path the mapping object does not cover.
BOOLEAN ntmsPathMap(char16_t* buffer, uint32_t size, const char16_t* source, const ntmsMappingObject* object);
BOOLEAN ntmsPathMapIf(char16_t* buffer, uint32_t size, const char16_t* source, BOOLEAN map,
                      const ntmsMappingObject* object);
// The same, as a string, with the destination prefix that mapped it (the
// pair's destination or the registry root; empty when nothing mapped).
BOOLEAN ntmsPathMapText(std::u16string_view source, const ntmsMappingObject* object, std::u16string* mapped,
                        std::u16string* root);

// A new staging name for the object `source` names; the characters
// written (without the terminator).
uint32_t ntmsStagingNameMake(char16_t* buffer, uint32_t size, const char16_t* source,
                             const ntmsMappingObject* object);
// Removes the staging folders of every volume the fixed-volume table marks
// 2; errors are swallowed.
void ntmsStagingAreasRemove();
// The folder of staged objects ("$KRStagingArea$").
inline constexpr std::u16string_view ntmsStagingFolder = u"$KRStagingArea$";

// One data stream: ":" the default stream, ":<attribute>" a named one.
struct _ntStreamListEntry {
    int64_t Length = 0;
    std::u16string StreamName;
};
// The streams of `path` (canonical): ":" first (a folder's length is 0),
// then one per named stream in the file system's order. 0 or the failing
// native status; the list is filled only on success.
int32_t _ntFileStreamListGet(const char16_t* path, BOOLEAN isContainer, std::vector<_ntStreamListEntry>* list);

// Which parts a security blob carries: owner 1, group 2, DACL 4 (mode and
// ACLs); never SACL. 0 for a blob too short to say.
uint32_t ntSecurityInformationGet(const void* descriptor, uint32_t length);

// The task's mapping object, or null.
const ntmsMappingObject* ntmsTaskMappingGet(__tmpmPolicySpecStruct* spec);
// The replica path of a source path of the task: mapped through its mapping
// object, or (without one) the path itself when the task's rules qualify
// it. Throws 0x9027192B with PathName otherwise. `root` (may be null) gets
// the destination root the path must stay beneath.
std::u16string ntmsReplicaPathGet(__tmpmPolicySpecStruct* spec, std::u16string_view source,
                                  std::u16string* root = nullptr);
// The staging name counter (tests).
void ntmsStagingCounterReset();

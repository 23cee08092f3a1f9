// The volume map: which source volume each catalog volume container stands
// for. Objects reach the Holdfast store under store paths of their source
// servers ("\\SRV\C:\a\b"); the catalog files them below the Holdfast root
// under a container for the server ("SRV") and one per volume, named after
// the volume kind and the map record's number ("CDrive00001",
// "Volume00002"), each volume the root of a catalog of its own.
//
// Server and volume names compare without case: the map's keys are the
// upper-cased "SERVER\VOLUME", and the containers are named from them, so
// "\\srv\c:" and "\\SRV\C:" reach one container. What follows the volume
// is kept exactly as written.
//
// The map lives in the protected dataset "VolumeMap", one record per
// volume (package 51; package 20 records of older maps are read), and in
// three in-memory indexes (by catalog id, by source, by catalog volume
// name). VolumeMapMutex serialises the dataset and the creation of new
// volumes; the indexes have a lock of their own that is never held across
// record-database calls, so translations never wait for a creation.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "base/pi/pici.h"
#include "service/cm/cm.h"
#include "service/store/sf/sfsp.h"

inline constexpr uint32_t vmErrorMismatch = 0x90322A02;       // map record contradicts the catalog
inline constexpr uint32_t vmErrorUnknownVolume = 0x90322A03;  // volume not in the map
inline constexpr uint32_t vmErrorBelowVolume = 0x90322A08;    // removal below volume level

inline constexpr char16_t vmopVolumeMapDataset[] = u"VolumeMap";

void __vmopInitialize(BOOLEAN rootExisted);
void __vmopDeinitialize();

// The path below the volume (NTRelative, allocated) of a system-rooted
// store path, and in `id` the catalog id it lies under (the volume's
// container, or the server's when the path names no volume). Unless
// lookupOnly, a new volume is added to the map (its container created);
// with lookupOnly an unknown volume is 0x90322a03. A null handle: the call
// uses a catalog handle of its own.
KRsfStorePath vmopPathToCatalogPath(__cmHandle handle, const KRsfStorePathStruct* path, BOOLEAN lookupOnly,
                                    __cmCatalogID* id);
// "SRV\CDrive00001\a" (or with two leading backslashes) to "\\SRV\C:\a".
KRsfStorePath vmopCatalogPathToStorePath(const char16_t* catalogPath);
// The store path of a catalog object below the Holdfast root.
KRsfStorePath vmopCatalogIDToStorePath(__cmCatalogID id);
// When `id` is a volume container, sets `path` to its source ("\\SRV\C:")
// and returns 1.
uint8_t vmopSourcePathSet(__cmCatalogID id, KRsfStorePath path);
void vmopCatalogDelete(const KRsfStorePathStruct* path);
// Prints every record of the map, each checked against the catalog.
void vmopVolumeMapDump(__piciScreenHandle screen);

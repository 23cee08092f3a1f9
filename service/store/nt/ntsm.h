// The NT store's finds: the fixed volumes of this server, or the entries
// of one folder, that a task's rules qualify, each as one find result.
// They fill the store table's slots FindOpen to FindClose.
//
// On Linux:
//   - A volume is a letter of the volume table that the host's volume
//     table (wsFixedVolumesGet) marks as a fixed file system; removable,
//     network and pseudo file systems hold no volume. Volumes come in
//     letter order (Sorted TRUE).
//   - A folder is read with getdents64, 8,192 bytes a read. Directory
//     order is not name order, so a folder scan reports Sorted FALSE.
//   - Only regular files and folders are results. Symbolic links, FIFOs,
//     sockets and devices are passed over; a hard-linked file is a result
//     under each of its names.
//   - The security checksum (option 0x80) covers the security blob and the
//     object's streams (extended attributes, names and values): on Linux
//     setting an attribute does not change the write time, so without them
//     a changed stream would look unchanged.
//   - A folder that may not be opened: a scan of the replica (mapped,
//     option 0x80000000) shows it empty; a scan of this server's own tree
//     throws ntsmErrorFolderOpen with NTError, so that its replica is
//     reported rather than emptied.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/store/sf/sf.h"

// Options the NT store acts on beyond the named ones of sfrec.h.
inline constexpr uint32_t ntsmFindOpenForWriteMark = 0x8;
inline constexpr uint32_t ntsmFindShortNames = 0x20;  // not supported: a caller fault
inline constexpr uint32_t ntsmFindSecurityChecksum = 0x80;
inline constexpr uint32_t ntsmFindMapScanPath = 0x80000000;

inline constexpr uint32_t ntsmErrorFolderOpen = 0x9027190A;     // NTError
inline constexpr uint32_t ntsmErrorFolderRead = 0x9027190B;     // NTError
inline constexpr uint32_t ntsmErrorSecurityRead = 0x9027190D;   // NTError, PathName
inline constexpr uint32_t ntsmErrorBufferSize = 0x9027190E;     // Bytes
inline constexpr uint32_t ntsmErrorScanPathType = 0x9027190F;
inline constexpr uint32_t ntsmErrorVolumeInfo = 0x90271910;     // PathName, NTError
inline constexpr uint32_t ntsmErrorVolumeList = 0x90271911;     // NTError
inline constexpr uint32_t ntsmErrorFolderMissing = 0x90271912;

// Bytes a folder read asks for.
inline constexpr uint32_t ntsmFindBufferSize = 8192;

sfFindHandle ntsmFindOpen(KRsfStorePath scanPath, oqQualHandle qual, sfFindOptions options, uint32_t viewTime,
                          BOOLEAN* sorted, sfPolicySpec spec);
BOOLEAN ntsmFindFirst(sfFindHandle find, sfFindResults* result, uint32_t size, uint32_t* used, uint32_t* flags);
BOOLEAN ntsmFindNext(sfFindHandle find, sfFindResults* result, uint32_t size, uint32_t* used, uint32_t* flags);
void ntsmFindDetach(sfFindHandle find);
void ntsmFindClose(sfFindHandle find);

// Puts the five find slots into a store table.
void ntsmFindSlotsSet(sfStoreTable table);

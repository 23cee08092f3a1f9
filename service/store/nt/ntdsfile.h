// The file routines that the replay, the transfers and the synchronization
// support share: deleting replica files and folders, making missing parent
// folders, clearing the flags that keep the service itself from changing a
// file, and renaming with those flags out of the way.
//
// Paths are canonical replica paths. Windows errors (2, 3, 5, ...) are left
// as the thread's last error (ssscLastErrorGet) for the callers' messages.
//
// "Normal attributes" on Linux: the immutable and append-only flags
// (FS_IOC_SETFLAGS) cleared; they are what refuses root a change.
#pragma once

#include <cstdint>
#include <string>

#include "base/krtypes.h"
#include "base/pi/pici.h"

inline constexpr uint32_t ntdsErrorDelete = 0x9027192C;

// TRUE when the file was deleted or was not there (errors 2 and 3). Access
// denied is a failure.
BOOLEAN _ntdsFileDelete(const char16_t* path, __piciScreenHandle screen, const char16_t* label);
// Removes an empty folder; a folder that stays non-empty is retried at most
// 20 times, 500 ms apart. TRUE when removed or not there.
BOOLEAN _ntdsDirectoryRemove(const char16_t* path, __piciScreenHandle screen, const char16_t* label);
// Makes the missing parent folders of `path`. FALSE when the parent is a
// volume root or a folder could not be made. With `journalRequest` each
// folder made is announced to the journal writer for reprotection.
BOOLEAN _ntdsObjectPathCreate(const char16_t* path, BOOLEAN journalRequest);
// Clears the immutable and append-only flags ("normal attributes"); the
// stream suffix of a path is ignored. TRUE when the flags are clear.
BOOLEAN _ntdsFileAttributesSet(const char16_t* path, uint32_t attributes);
// Deletes a folder with everything below it.
void _ntssBranchDelete(const char16_t* path);

// The immutable and append-only flags of a path (0 when it has none or the
// file system keeps none), and putting them back.
uint32_t ntdsProtectFlagsGet(const std::string& osPath);
void ntdsProtectFlagsSet(const std::string& osPath, uint32_t flags);
// Renames `from` to `to` (canonical) with renameat2; `replace` FALSE adds
// RENAME_NOREPLACE. On EPERM/EACCES the flags of the file and of both
// folders are cleared for the rename and put back after it. 0 or errno.
int ntdsProtectedRename(const std::u16string& from, const std::u16string& to, BOOLEAN replace);
// The Windows error of an errno, as the file layer reports it.
uint32_t ntdsWindowsError(int error);
// The Windows error the last failing routine of this file left.
uint32_t ntdsLastErrorGet();
// The common code's delete: a replica file, or a stream of one (a path with
// a stream suffix) through the file layer. Failures are logged.
void ntdsStreamOrFileDelete(const char16_t* path, const char16_t* label);

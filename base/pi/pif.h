// Files: thin wrappers over the C run time's file functions that throw
// instead of returning errors, path queries, copy, move, folder creation
// and unique temporary files.
//
// Every failing call attaches NTError (errno) and, where a path is given,
// FileName (the path in canonical form) to the thread's error information
// and throws one of the codes below. Paths are in canonical or Linux form
// and go through the platform file layer (platform/fs/krfs.h).
//
// Descriptors are POSIX file descriptors, opened close-on-exec; streams
// are the C library's FILE records. Offsets, lengths and sizes are 64-bit
// so that large files report true values.
#pragma once

#include <cstdio>
#include <string>

#include "base/krtypes.h"
#include "base/pi/pidt.h"

typedef int32_t __pifFHandle;

// Open flags. The values are the designed ones; pif.cpp maps each onto
// its POSIX flag (text and binary are the same thing here).
enum : uint32_t {
    pifFileModeReadOnly = 0,
    pifFileModeWriteOnly = 1,
    pifFileModeReadWrite = 2,
    pifFileModeAppend = 8,
    pifFileModeCreate = 256,
    pifFileModeTruncate = 512,
    pifFileModeExists = 1024,  // with Create: fail when the file exists
    pifFileModeText = 16384,
    pifFileModeBinary = 32768,
};
typedef uint32_t pifFileMode;

// Permission of a created file (and of pifChMod): a file is always
// readable; without pifWriteAccess it is read-only.
enum : uint32_t {
    pifReadAccess = 256,
    pifWriteAccess = 128,
};
typedef uint32_t pifFileAccess;

enum pifFileLocation : int32_t {
    pifFileBeginning = 0,
    pifFileCurrent = 1,
    pifFileEnd = 2,
};

// Share flags of pifSOpen. Linux has no share modes: they are accepted and
// have no effect.
enum : uint16_t {
    pifShareDenyReadWrite = 0x10,
    pifShareDenyWrite = 0x20,
    pifShareDenyRead = 0x30,
    pifShareDenyNone = 0x40,
};

// Attributes of a find-data record.
enum : uint32_t {
    pifAttribNormal = 0x00,
    pifAttribReadOnly = 0x01,   // no write permission for anybody
    pifAttribHidden = 0x02,     // the name begins with "."
    pifAttribSubDir = 0x10,     // a folder (never set for a symbolic link)
    pifAttribReparse = 0x400,   // a symbolic link
};

// One entry of a file search.
struct __pifFindData {
    uint32_t attrib;
    pidtTime time_create;  // birth time where the file system keeps one
    pidtTime time_access;
    pidtTime time_write;
    uint64_t size;         // 0 for folders
    char16_t name[260];    // the entry's name in canonical form
};

constexpr uint32_t pifMaxTransfer = 65535;  // per pifRead/pifWrite call

// Error codes of the file functions.
enum : uint32_t {
    pifErrorSeek = 0x90000802,
    pifErrorOpen = 0x90000803,
    pifErrorCreate = 0x90000804,
    pifErrorAccess = 0x90000805,
    pifErrorClose = 0x90000806,
    pifErrorRead = 0x90000807,
    pifErrorWrite = 0x90000808,
    pifErrorRename = 0x9000080B,
    pifErrorMkDir = 0x9000081E,
    pifErrorRmDir = 0x9000081F,
    pifErrorFlush = 0x90000820,
    pifErrorNotFound = 0x90000821,
    pifErrorDirExists = 0x90000822,
    pifErrorMoveMkDir = 0x90000823,
    pifErrorEndOfFile = 0x9000082A,
    pifErrorShortRead = 0x9000082B,
    pifErrorShortWrite = 0x9000082C,
    pifErrorSizeOpen = 0x90000842,
    pifErrorTempName = 0x90000846,
    pifErrorNotAvailable = 9999,
};

// --- Wrappers ----------------------------------------------------------
__pifFHandle pifOpen(const char16_t* path, pifFileMode mode, pifFileAccess access);
__pifFHandle pifSOpen(const char16_t* path, pifFileMode mode, uint16_t share, pifFileAccess access);
__pifFHandle pifCreate(const char16_t* path, pifFileAccess access);
int32_t pifClose(__pifFHandle handle);

// Counts above pifMaxTransfer are refused (0x90000807 / 0x90000808 with
// NTError EINVAL): the 16-bit result could not tell how much moved.
uint16_t pifRead(__pifFHandle handle, void* buffer, uint32_t count);
uint16_t pifReadUnderrun(__pifFHandle handle, void* buffer, uint32_t count);
uint16_t pifWrite(__pifFHandle handle, const void* buffer, uint32_t count);
// pifReadUnderrun and pifWrite at `offset`, one call each and the file
// position left where it was: a caller that keeps its own offsets saves
// the seek before every transfer.
uint16_t pifReadUnderrunAt(__pifFHandle handle, void* buffer, uint32_t count, int64_t offset);
uint16_t pifWriteAt(__pifFHandle handle, const void* buffer, uint32_t count, int64_t offset);

int64_t pifLSeek(__pifFHandle handle, int64_t offset, pifFileLocation origin);
int32_t pifEof(__pifFHandle handle);
int64_t pifFileLength(__pifFHandle handle);
int32_t pifChSize(__pifFHandle handle, int64_t size);
int32_t pifCommit(__pifFHandle handle);
int32_t pifChMod(const char16_t* path, pifFileAccess access);
int32_t pifUnlink(const char16_t* path);
// Does not replace an existing destination. Moves a file across file
// systems by copying it, as the C run time's rename does across drives.
int32_t pifRename(const char16_t* oldPath, const char16_t* newPath);

// Mode text: "r", "w" or "a", then any of "+", "b", "t", "x"; the run
// time's own letters "c", "n", "N", "S", "R", "T", "D" are accepted and
// ignored. Anything else is refused with EINVAL.
FILE* pifFOpen(const char16_t* path, const char16_t* mode);
void pifFClose(FILE* stream);
int32_t pifFSeek(FILE* stream, int64_t offset, int32_t origin);
int64_t pifFTell(FILE* stream);
// Counts above pifMaxTransfer are refused like pifWrite's.
uint16_t pifFWrite(const void* buffer, size_t size, size_t count, FILE* stream);
int32_t pifFFlush(FILE* stream);
int32_t pifFEof(FILE* stream);
int32_t pifFError(FILE* stream);
int32_t pifRmDir(const char16_t* path);

// File searches. The pattern's last component may hold "*" and "?"
// (matched case-sensitively; a final ".*" also matches names without a
// dot, so "*.*" matches everything). "." and ".." are never reported.
int32_t pifFindFirst(const char16_t* pattern, __pifFindData* data);
int32_t pifFindNext(int32_t search, __pifFindData* data);
int32_t pifFindClose(int32_t search);

// --- Path queries ------------------------------------------------------
pidtTime pifFileModTimeGet(const char16_t* path);
pidtTime pifFileCreateTimeGet(const char16_t* path);
BOOLEAN pifDirectoryCheck(const char16_t* path);
void pifFileSizeGet(const char16_t* path, uint64_t* size);
// Not available here: throws 9999 with NTError ENOTSUP.
[[noreturn]] void pifChangeAttributes();
BOOLEAN pifFileCompressedCheck();

// --- Copy, move and folders --------------------------------------------
// Creates the folder and every missing parent (mode 0777 less the umask);
// an existing folder throws 0x90000822.
int32_t pifMkDir(const char16_t* path);
// Copies the bytes only; a copy onto the source itself is refused.
void pifCopy(const char16_t* source, const char16_t* destination);
// Creates the destination's folder when needed, then renames. A
// destination without a folder part is renamed where it is.
void pifMove(const char16_t* source, const char16_t* destination);

// --- Temporary files ---------------------------------------------------
// The folder starts as "Uninitialized" (relative to the current folder);
// pifTempNamePathSet takes a canonical or Linux path of any length.
void pifTempNamePathSet(const char16_t* folder);
std::u16string pifTempNamePathGet();
// Creates a new empty file "<folder>\KRD<hex>.TMP" and returns its name,
// also copied into `buffer` (of `size` units) when one is given. A buffer
// too small for the name is an error (the file is removed again).
std::u16string pifTempName(char16_t* buffer = nullptr, size_t size = 260);
// The system's temporary folder (TMPDIR, else /tmp; "." when none), with no
// trailing separator. A buffer too small for it receives an empty text.
std::u16string pifTempPathGet(char16_t* buffer = nullptr, size_t size = 260);
void pifTempFilesRemove();

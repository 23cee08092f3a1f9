// The stores' native file interface: thin wrappers over the native file
// layer of platform/fs (krnt.h) that build native path names, add the
// options every store call needs, turn statuses into Windows errors for
// the by-path calls, and name IRP major functions and information classes
// for log messages.
//
// Nothing here throws: the handle calls return native statuses (negative
// for failures); the by-path calls return FALSE (or all ones) and leave
// the Windows error of the status as the thread's last error
// (ssscLastErrorGet) and its errno for NTError (kr::nt::lastErrno).
//
// Departures from the designed native calls: writes, information and
// security calls take our handle type; a security descriptor is the blob
// of krnt.h and is passed with its length (the decoder checks every
// length); an event is a base-library event; I/O is synchronous.
#pragma once

#include <cstdint>
#include <string>

#include "base/krtypes.h"
#include "base/pi/pism.h"
#include "platform/fs/krnt.h"
#include "service/store/sf/sfrec.h"

typedef kr::nt::File* ssscFileHandle;
typedef kr::nt::NTSTATUS NTSTATUS;
typedef kr::nt::IoStatus ssscIoStatus;

inline constexpr uint32_t ssscSynchronize = 0x100000;      // added to every access
inline constexpr uint32_t ssscBackupIntent = 0x4000;       // added to every create or open
inline constexpr uint32_t ssscSynchronousIo = 0x20;        // added to every open
inline constexpr uint32_t ssscShareAll = 7;

// "\DosDevices\" + path: n characters give n + 12.
std::u16string ssscNativePathMake(const char16_t* path);

NTSTATUS ssscNtCreateFile(ssscFileHandle* handle, uint32_t desiredAccess, const char16_t* path, ssscIoStatus* io,
                          uint32_t fileAttributes, uint32_t shareAccess, uint32_t disposition, uint32_t options);
// Opens `name` relative to the folder `root` and beneath it: the form for
// every name that comes from outside.
NTSTATUS ssscNtCreateFileRelative(ssscFileHandle* handle, uint32_t desiredAccess, const char16_t* name,
                                  ssscFileHandle root, ssscIoStatus* io, uint32_t fileAttributes,
                                  uint32_t shareAccess, uint32_t disposition, uint32_t options);
NTSTATUS ssscNtOpenFile(ssscFileHandle* handle, uint32_t desiredAccess, const char16_t* path, ssscIoStatus* io,
                        uint32_t options);
NTSTATUS ssscNtWriteFile(ssscFileHandle handle, ssscIoStatus* io, const void* buffer, uint32_t length,
                         uint64_t offset);
// `parts` written one after the other from `offset` (a run of adjacent
// writes in one call).
NTSTATUS ssscNtWriteFileGather(ssscFileHandle handle, ssscIoStatus* io, const struct iovec* parts, uint32_t count,
                               uint64_t offset);
NTSTATUS ssscNtClose(ssscFileHandle handle);
NTSTATUS ssscNtCreateEvent(__pismEvent* event);
NTSTATUS ssscNtQueryInformationFile(ssscFileHandle handle, ssscIoStatus* io, void* buffer, uint32_t length,
                                    uint32_t informationClass);
NTSTATUS ssscNtSetInformationFile(ssscFileHandle handle, ssscIoStatus* io, const void* buffer, uint32_t length,
                                  uint32_t informationClass);
NTSTATUS ssscNtQuerySecurityObject(ssscFileHandle handle, uint32_t parts, void* descriptor, uint32_t length,
                                   uint32_t* needed);
NTSTATUS ssscNtSetSecurityObject(ssscFileHandle handle, uint32_t parts, const void* descriptor, uint32_t length);
NTSTATUS ssscNtFlushBuffersFile(ssscFileHandle handle, ssscIoStatus* io);
NTSTATUS ssscNtQueryDirectoryFile(ssscFileHandle handle, ssscIoStatus* io, void* buffer, uint32_t length,
                                  uint32_t informationClass, BOOLEAN returnSingleEntry, const char16_t* pattern);

// By path.
BOOLEAN ssscNtGetFileSecurity(const char16_t* path, uint32_t parts, void* descriptor, uint32_t length,
                              uint32_t* needed);
BOOLEAN ssscNtSetFileSecurity(const char16_t* path, uint32_t parts, const void* descriptor, uint32_t length);
// The attributes, or 0xFFFFFFFF.
uint32_t ssscNtGetFileAttributes(const char16_t* path);
// Any out value may be null.
BOOLEAN ssscNtGetFileInformation(const char16_t* path, uint32_t* attributes, uint64_t* creation, uint64_t* access,
                                 uint64_t* write, uint64_t* change);
BOOLEAN ssscNtGetFileProperties(ssscFileHandle handle, KRsfPropertiesPackage* properties);

uint32_t ssscRtlNtStatusToDosError(NTSTATUS status);
// The Windows error the last failing by-path call left.
uint32_t ssscLastErrorGet();

// Names for log messages.
const char16_t* ssscIrpNameGet(uint32_t majorFunction);
const char16_t* ssscSetInfoClassNameGet(uint32_t informationClass);

// A walk over a path's components in place: each call ends the next
// component with a terminator, having put back the backslash cut for the
// previous one, and returns it; null at the end, with the path whole again.
// Empty components are skipped.
struct ssscPathCursor {
    char16_t* Next;  // where the next component begins (the path at the start)
    char16_t* Cut;   // the backslash replaced by a terminator, or null
};
char16_t* ssscPathComponentNext(ssscPathCursor* cursor);

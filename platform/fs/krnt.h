// File operations with the semantics of the designed native file
// interface, on Linux: the stores' replay, the journal writer and the
// transfers share this layer. It throws nothing: every call returns a
// native status (negative values are failures) and, where it came from a
// system call, the errno stays readable through lastErrno() so that
// callers can attach it as NTError.
//
// Paths are canonical ("C:\dir\file", an optional "\DosDevices\" in front)
// and go through the volume table (krfs.h). A path that comes from outside
// is opened relative to a folder handle and beneath it (createFile with a
// root: no "..", no absolute path, no link that leads out).
//
// How the designed notions land on Linux:
//   - Dispositions 0..5 become O_CREAT / O_EXCL / O_TRUNC; the directory
//     option (0x1) makes or opens a folder, the non-directory option (0x40)
//     refuses one; delete-on-close (0x1000, or class 13) unlinks the file
//     at the last close of any handle of it. I/O is synchronous, so
//     STATUS_PENDING never arises.
//   - A ':' after the volume's colon starts a stream name: streams are
//     extended attributes of the "user." and "trusted." namespaces
//     ("C:\f:user.comment", ":$DATA" optional), escaped like file names.
//     A stream handle works on an in-memory copy of the value, written back
//     at flush and close; a value above the file system's limit fails with
//     STATUS_EA_TOO_LARGE.
//   - Attributes: 0x10 folder, 0x800 compressed (FS_COMPR_FL), else 0x80;
//     setting them changes compression only. Times are FILETIME (100 ns
//     since 1601); last access and last write can be set (0 and -1 leave
//     one unchanged), creation (btime, 0 when unknown) and change (ctime)
//     are read only.
//   - A security descriptor is a blob (below): owner, group, mode and the
//     POSIX ACLs.
//   - Information classes: query 4, 5 and 22; set 4, 10 (rename, refusing
//     to replace unless asked), 13, 19 and 20; directory queries in class 1.
//     Any other class gives STATUS_INVALID_INFO_CLASS.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kr::nt {

using NTSTATUS = int32_t;
constexpr NTSTATUS status(uint32_t v) { return static_cast<NTSTATUS>(v); }

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_PENDING = 0x103;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = status(0x80000005);
inline constexpr NTSTATUS STATUS_NO_MORE_FILES = status(0x80000006);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = status(0xC0000001);
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = status(0xC0000003);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = status(0xC0000004);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = status(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = status(0xC000000D);
inline constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = status(0xC0000016);
inline constexpr NTSTATUS STATUS_NO_SUCH_FILE = status(0xC000000F);
inline constexpr NTSTATUS STATUS_END_OF_FILE = status(0xC0000011);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = status(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = status(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = status(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = status(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = status(0xC0000035);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = status(0xC000003A);
inline constexpr NTSTATUS STATUS_SHARING_VIOLATION = status(0xC0000043);
inline constexpr NTSTATUS STATUS_EA_TOO_LARGE = status(0xC0000050);
inline constexpr NTSTATUS STATUS_FILE_LOCK_CONFLICT = status(0xC0000054);
inline constexpr NTSTATUS STATUS_LOCK_NOT_GRANTED = status(0xC0000055);
inline constexpr NTSTATUS STATUS_INVALID_SECURITY_DESCR = status(0xC0000079);
inline constexpr NTSTATUS STATUS_RANGE_NOT_LOCKED = status(0xC000007E);
inline constexpr NTSTATUS STATUS_DISK_FULL = status(0xC000007F);
inline constexpr NTSTATUS STATUS_ARRAY_BOUNDS_EXCEEDED = status(0xC000008C);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = status(0xC000009A);
inline constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = status(0xC00000A2);
inline constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = status(0xC00000BA);
inline constexpr NTSTATUS STATUS_OPLOCK_NOT_GRANTED = status(0xC00000E2);
inline constexpr NTSTATUS STATUS_DIRECTORY_NOT_EMPTY = status(0xC0000101);
inline constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = status(0xC0000103);
inline constexpr NTSTATUS STATUS_CANCELLED = status(0xC0000120);
inline constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = status(0xC0000206);
inline constexpr NTSTATUS STATUS_NOT_FOUND = status(0xC0000225);

// Failures have both top bits set; warnings (0x8...) and success do not.
constexpr bool NT_ERROR(NTSTATUS s) { return (static_cast<uint32_t>(s) >> 30) == 3; }
constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

// Access bits that ask for writing; everything else opens for reading.
inline constexpr uint32_t FILE_WRITE_DATA = 0x2, FILE_APPEND_DATA = 0x4, FILE_WRITE_EA = 0x10, DELETE = 0x10000,
                          GENERIC_ALL = 0x10000000, GENERIC_WRITE = 0x40000000, SYNCHRONIZE = 0x100000;
// Dispositions.
inline constexpr uint32_t FILE_SUPERSEDE = 0, FILE_OPEN = 1, FILE_CREATE = 2, FILE_OPEN_IF = 3, FILE_OVERWRITE = 4,
                          FILE_OVERWRITE_IF = 5;
// Options.
inline constexpr uint32_t FILE_DIRECTORY_FILE = 0x1, FILE_SYNCHRONOUS_IO_NONALERT = 0x20,
                          FILE_NON_DIRECTORY_FILE = 0x40, FILE_DELETE_ON_CLOSE = 0x1000,
                          FILE_OPEN_FOR_BACKUP_INTENT = 0x4000;
// Results of a create (IoStatus.Information).
inline constexpr uint64_t FILE_SUPERSEDED = 0, FILE_OPENED = 1, FILE_CREATED = 2, FILE_OVERWRITTEN = 3;
// Attributes.
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10, FILE_ATTRIBUTE_NORMAL = 0x80,
                          FILE_ATTRIBUTE_COMPRESSED = 0x800;
// Information classes.
inline constexpr uint32_t FileDirectoryInformation = 1, FileBasicInformation = 4, FileStandardInformation = 5,
                          FileRenameInformation = 10, FileDispositionInformation = 13,
                          FileAllocationInformation = 19, FileEndOfFileInformation = 20,
                          FileStreamInformation = 22;
// Parts of a security descriptor (SECURITY_INFORMATION).
inline constexpr uint32_t OWNER_SECURITY_INFORMATION = 1, GROUP_SECURITY_INFORMATION = 2,
                          DACL_SECURITY_INFORMATION = 4;

// Layouts (little-endian):
//   FileBasicInformation, 40 bytes: CreationTime, LastAccessTime,
//     LastWriteTime, ChangeTime (i64 each), FileAttributes u32, 4 reserved.
//   FileStandardInformation, 24 bytes: AllocationSize i64, EndOfFile i64,
//     NumberOfLinks u32, DeletePending u8, Directory u8, 2 reserved.
//   FileRenameInformation: ReplaceIfExists u8, 3 reserved, RootDirectory
//     u32 (0), FileNameLength u32 (bytes), FileName (a canonical path).
//   FileDispositionInformation: DeleteFile u8.
//   FileAllocationInformation, FileEndOfFileInformation: i64.
//   FileStreamInformation, per stream, 8-byte aligned: NextEntryOffset
//     u32, StreamNameLength u32 (bytes), StreamSize i64,
//     StreamAllocationSize i64, StreamName ("::$DATA" for the data of a
//     file, ":<attribute>:$DATA" for the others).
//   FileDirectoryInformation, per entry, 8-byte aligned: NextEntryOffset
//     u32, FileIndex u32, CreationTime, LastAccessTime, LastWriteTime,
//     ChangeTime, EndOfFile, AllocationSize (i64 each), FileAttributes u32,
//     FileNameLength u32 (bytes), FileName (one canonical component).
inline constexpr uint32_t kBasicInformationSize = 40, kStandardInformationSize = 24, kRenameHeadSize = 12,
                          kStreamRecordHead = 24, kDirectoryRecordHead = 64;

// The security blob: Version u32 (1), Parts u32 (SECURITY_INFORMATION
// bits present: 1 owner, 2 group, 4 mode and ACLs), Uid u32, Gid u32,
// Mode u32 (permissions with setuid, setgid, sticky), AccessAclLength u32,
// DefaultAclLength u32, then the raw values of system.posix_acl_access
// and system.posix_acl_default.
inline constexpr uint32_t kSecurityBlobVersion = 1, kSecurityBlobHead = 28;

struct IoStatus {
    NTSTATUS Status = STATUS_SUCCESS;
    uint64_t Information = 0;
};

class File;  // an open handle

// The errno behind the calling thread's last failing status (0 when the
// status did not come from a system call).
int lastErrno();
// The Windows error of a status (the designed RtlNtStatusToDosError).
uint32_t statusToDosError(NTSTATUS status);
// The status and Windows error of an errno value, as the layer reports it
// (ENOENT and ENOTDIR need the context that open supplies itself).
NTSTATUS statusFromErrno(int error);

// Opens or creates `path` (canonical; relative to `root` and confined
// beneath it when a root is given). `io` receives the status and, on
// success, what happened (FILE_OPENED, FILE_CREATED ...). A file it
// creates gets the permissions `createMode` less the umask; a folder gets
// them with a search bit beside each read bit (0666 gives 0777, 0600 gives
// 0700). Files made on behalf of users keep the default; the service's
// private files ask for 0600.
inline constexpr uint32_t kCreateModeDefault = 0666;
NTSTATUS createFile(File** handle, uint32_t desiredAccess, std::u16string_view path, File* root,
                    uint32_t attributes, uint32_t shareAccess, uint32_t disposition, uint32_t options,
                    IoStatus* io, uint32_t createMode = kCreateModeDefault);
NTSTATUS close(File* handle);
NTSTATUS readFile(File* handle, void* buffer, uint32_t length, uint64_t offset, IoStatus* io);
NTSTATUS writeFile(File* handle, const void* buffer, uint32_t length, uint64_t offset, IoStatus* io);
// The buffers `parts` written one after the other from `offset`, in as few
// calls as the system takes (a run of adjacent writes played at once).
NTSTATUS writeFileGather(File* handle, const struct iovec* parts, uint32_t count, uint64_t offset, IoStatus* io);
NTSTATUS flushFile(File* handle, IoStatus* io);
NTSTATUS queryInformation(File* handle, void* buffer, uint32_t length, uint32_t informationClass, IoStatus* io);
NTSTATUS setInformation(File* handle, const void* buffer, uint32_t length, uint32_t informationClass,
                        IoStatus* io);
// The next records of a folder handle (class 1 only); the first call
// starts at the folder's first entry. STATUS_NO_MORE_FILES at the end.
NTSTATUS queryDirectory(File* handle, void* buffer, uint32_t length, uint32_t informationClass,
                        bool returnSingleEntry, std::u16string_view pattern, IoStatus* io);
// The blob of the parts asked for; STATUS_BUFFER_TOO_SMALL with `needed`
// when it does not fit.
NTSTATUS querySecurity(File* handle, uint32_t parts, void* buffer, uint32_t length, uint32_t* needed);
// The blob of the parts asked for, of an open descriptor.
NTSTATUS securityBlobGet(int fd, uint32_t parts, std::string& blob);
// The basic information (kBasicInformationSize bytes: the creation, last
// access, last write and change times, then the attributes) of an open
// descriptor.
NTSTATUS basicInformationGet(int fd, uint8_t* out);
// Sets the basic information of an open descriptor as FileBasicInformation
// does: the last access and last write times (0: unchanged) and, when the
// attributes are not 0, the compression flag.
NTSTATUS basicInformationSet(int fd, const uint8_t* in);
// Sets or clears the compression flag of an open descriptor; file systems
// without it are left as they are.
void compressionSet(int fd, bool compressed);
// Applies the parts that are both asked for and present in the blob;
// a blob whose lengths do not add up is STATUS_INVALID_SECURITY_DESCR.
NTSTATUS setSecurity(File* handle, uint32_t parts, const void* blob, uint32_t length);
// The same on an open descriptor.
NTSTATUS securitySet(int fd, uint32_t parts, const void* blob, uint32_t length);

// FILETIME <-> Unix time.
uint64_t fileTimeFromUnix(int64_t seconds, uint32_t nanoseconds);
void fileTimeToUnix(uint64_t fileTime, int64_t* seconds, uint32_t* nanoseconds);

}  // namespace kr::nt

// Statuses: the one table from errno to native status and Windows error.
#include <cerrno>

#include "platform/fs/krnt_internal.h"

namespace kr::nt {

namespace {

// Translates errno values to native statuses and those to Windows error numbers, and remembers the
// errno behind the last outcome. A call ends through fail() for a system error or through result()
// for any other status, and lastErrno() then tells the two apart. The remembered value is per
// thread, so it must be read on the thread that made the call, before its next one.
thread_local int lastError = 0;

struct ErrnoRow {
    int error;
    NTSTATUS status;
};

// ENOENT and ENOTDIR are mapped here in their plain form; open refines
// them by looking at the name's parent and at the named object.
constexpr ErrnoRow kErrnoRows[] = {
    {ENOENT, STATUS_OBJECT_NAME_NOT_FOUND},    {ENOTDIR, STATUS_OBJECT_PATH_NOT_FOUND},
    {EACCES, STATUS_ACCESS_DENIED},            {EPERM, STATUS_ACCESS_DENIED},
    {EEXIST, STATUS_OBJECT_NAME_COLLISION},    {ENOSPC, STATUS_DISK_FULL},
    {EDQUOT, STATUS_DISK_FULL},                {ENOTEMPTY, STATUS_DIRECTORY_NOT_EMPTY},
    {EISDIR, STATUS_FILE_IS_A_DIRECTORY},      {ENAMETOOLONG, STATUS_OBJECT_NAME_INVALID},
    {EXDEV, STATUS_OBJECT_NAME_INVALID},       {ELOOP, STATUS_OBJECT_NAME_INVALID},
    {EROFS, STATUS_MEDIA_WRITE_PROTECTED},     {EBUSY, STATUS_SHARING_VIOLATION},
    {ETXTBSY, STATUS_SHARING_VIOLATION},       {ENODATA, STATUS_OBJECT_NAME_NOT_FOUND},
    {E2BIG, STATUS_EA_TOO_LARGE},
};

struct StatusRow {
    NTSTATUS status;
    uint32_t error;
};

constexpr StatusRow kStatusRows[] = {
    {STATUS_SUCCESS, 0},
    {STATUS_BUFFER_OVERFLOW, 234},          // ERROR_MORE_DATA
    {STATUS_NO_MORE_FILES, 18},             // ERROR_NO_MORE_FILES
    {STATUS_INVALID_INFO_CLASS, 87},        // ERROR_INVALID_PARAMETER
    {STATUS_INFO_LENGTH_MISMATCH, 24},      // ERROR_BAD_LENGTH
    {STATUS_INVALID_HANDLE, 6},
    {STATUS_INVALID_PARAMETER, 87},
    {STATUS_NO_SUCH_FILE, 2},
    {STATUS_END_OF_FILE, 38},               // ERROR_HANDLE_EOF
    {STATUS_ACCESS_DENIED, 5},
    {STATUS_BUFFER_TOO_SMALL, 122},         // ERROR_INSUFFICIENT_BUFFER
    {STATUS_OBJECT_NAME_INVALID, 123},      // ERROR_INVALID_NAME
    {STATUS_OBJECT_NAME_NOT_FOUND, 2},      // ERROR_FILE_NOT_FOUND
    {STATUS_OBJECT_NAME_COLLISION, 183},    // ERROR_ALREADY_EXISTS
    {STATUS_OBJECT_PATH_NOT_FOUND, 3},      // ERROR_PATH_NOT_FOUND
    {STATUS_SHARING_VIOLATION, 32},
    {STATUS_EA_TOO_LARGE, 255},             // ERROR_EA_LIST_INCONSISTENT
    {STATUS_INVALID_SECURITY_DESCR, 1338},
    {STATUS_DISK_FULL, 112},
    {STATUS_MEDIA_WRITE_PROTECTED, 19},     // ERROR_WRITE_PROTECT
    {STATUS_FILE_IS_A_DIRECTORY, 5},
    {STATUS_DIRECTORY_NOT_EMPTY, 145},
    {STATUS_NOT_A_DIRECTORY, 267},          // ERROR_DIRECTORY
    {STATUS_UNSUCCESSFUL, 31},              // ERROR_GEN_FAILURE
};

}  // namespace

int lastErrno() { return lastError; }

// Several errnos share a status, so the way back is not unique; lastErrno() keeps the exact one.
// An errno without a row, such as EIO, becomes STATUS_UNSUCCESSFUL.
NTSTATUS statusFromErrno(int error) {
    for (const ErrnoRow& row : kErrnoRows)
        if (row.error == error) return row.status;
    return STATUS_UNSUCCESSFUL;
}

uint32_t statusToDosError(NTSTATUS status) {
    for (const StatusRow& row : kStatusRows)
        if (row.status == status) return row.error;
    // A status without a row counts as success when it is not negative; otherwise it gets 31, the
    // number STATUS_UNSUCCESSFUL has.
    return status >= 0 ? 0 : 31;
}

NTSTATUS fail(int error) {
    lastError = error;
    return statusFromErrno(error);
}

// Clears the errno even for a failing status, so an older system error is not taken for the cause
// of this one.
NTSTATUS result(NTSTATUS status) {
    lastError = 0;
    return status;
}

}  // namespace kr::nt

// Internals of the native file layer shared by its sources.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/fs/krnt.h"

namespace kr::nt {

class File {
public:
    int fd = -1;               // the file or folder itself (a stream's file for a stream)
    bool directory = false;
    bool writable = false;
    dev_t dev = 0;
    ino_t ino = 0;
    // A stream: the attribute's name and an in-memory copy of its value.
    bool stream = false;
    std::string attribute;
    std::string value;
    bool dirty = false;
    bool streamDelete = false;
    // A folder listing in progress.
    DIR* listing = nullptr;
    bool listed = false;                 // a record was returned
    std::optional<std::string> pending;  // a name read but not yet returned
};

// The caller's status block, or one of the call's own when the caller gave
// none, with Information cleared; done() stores and returns the status.
class Io {
public:
    explicit Io(IoStatus* io) : io_(io ? io : &local_) { io_->Information = 0; }
    Io(const Io&) = delete;
    Io& operator=(const Io&) = delete;
    NTSTATUS done(NTSTATUS status) { return io_->Status = status; }
    IoStatus* operator->() { return io_; }

private:
    IoStatus local_;
    IoStatus* io_;
};

// Records the status of a failed system call: the errno for lastErrno()
// and its status.
NTSTATUS fail(int error);
// A status that did not come from errno (lastErrno() becomes 0).
NTSTATUS result(NTSTATUS status);

// Times, attributes and sizes of an open file or of a name in a folder.
struct Facts {
    uint64_t creation = 0, access = 0, write = 0, change = 0;
    uint32_t attributes = FILE_ATTRIBUTE_NORMAL;
    uint64_t size = 0, allocation = 0;
    uint32_t links = 0;
    bool directory = false;
};
// 0 or an errno.
int factsOf(int dirFd, const char* name, int flags, Facts& facts);

// The handle counts and pending deletes per file (dev, inode).
void inodeOpened(File* file);
// Whether the handle was the last one of a file whose delete is pending.
bool inodeClosedLast(File* file);
void inodeDeleteSet(File* file, bool deletePending);
bool inodeDeletePending(const File* file);

// The current Linux path of an open descriptor ("" when gone).
std::string pathOf(int fd);

}  // namespace kr::nt

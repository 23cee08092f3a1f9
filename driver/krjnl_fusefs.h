// Between the filter's files: its state, its inodes and the operations it
// reports to the journal writer.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "driver/krjnl_fuse.h"
#include "platform/fs/krnt.h"

namespace krjnl_fuse {

// A backing file, held by an O_PATH descriptor; the FUSE inode number is
// its address. Order is held from a change of the file until the change
// is queued to its first journal, so each journal sees the file's changes
// in the order they were made.
struct Inode {
    int Fd = -1;
    dev_t Dev = 0;
    ino_t Ino = 0;
    uint64_t Lookups = 0;
    bool Directory = false;
    std::mutex Order;
};

struct Filter {
    KR_JNL_DEVICE_EXTENSION* Device = nullptr;
    const KR_JNL_CALLBACK_TABLE* Table = nullptr;
    KRJNL_FILTER_OPTIONS Options;
    Inode Root;
    std::mutex InodesLock;
    std::map<std::pair<dev_t, ino_t>, std::unique_ptr<Inode>> Inodes;
    fuse_session* Session = nullptr;
    std::thread Loop;
    std::atomic<uint64_t> NextFileObject{0x10000};
    uint64_t fileObject();
};

// An open file of the mount (the file handle FUSE keeps).
struct Handle {
    int Fd = -1;
    Inode* In = nullptr;
    DIR* Dir = nullptr;
    struct Open* Tracking = nullptr;
};

extern const fuse_lowlevel_ops kFilterOperations;

Inode* inodeOf(Filter* f, fuse_ino_t ino);
std::string procPath(int fd);
std::u16string nameOf(const Inode* in);
std::u16string childName(const Inode* parent, const char* name);
int lookupAt(Filter* f, Inode* parent, const char* name, fuse_entry_param* e);
void forgetOne(Filter* f, fuse_ino_t ino, uint64_t n);
uint32_t requester(fuse_req_t req);
int errnoOf(kr::nt::NTSTATUS s);
uint32_t accessOf(int flags);
uint32_t dispositionOf(int flags);

// One operation through the callback table, waited for when held. The
// completion signals through a state of its own, which outlives the call
// when the completion runs late.
struct Call {
    KR_JNL_IRP Irp;
    struct State {
        std::mutex M;
        std::condition_variable C;
        bool Done = false;
        void signal() {
            std::lock_guard lock(M);
            Done = true;
            C.notify_all();
        }
    };
    std::shared_ptr<State> Signal = std::make_shared<State>();
    // The pre-operation callback (a pending answer is waited for).
    kr::nt::NTSTATUS pre(Filter* f);
    // The post-operation callback; `order` is let go once the operation
    // reached its first journal, and the call returns after the last.
    kr::nt::NTSTATUS post(Filter* f, std::unique_lock<std::mutex>* order);
    void wait();
};

// A file object as the journal writer tracks it: the create, the
// operations on it, and its cleanup and close.
struct Open {
    Open(Filter* f, fuse_req_t req, uint32_t pid);
    Filter* F;
    fuse_req_t Req;
    uint32_t Pid;
    uint64_t FileObject = 0;
    bool Tracked = false;
    bool Directory = false;
    int Error = 0;
    Call Create;
    std::string Security;

    void prepare(std::u16string name, uint32_t access, uint32_t disposition, bool directory);
    // The pre-create; a failure refuses the open.
    kr::nt::NTSTATUS before();
    // After the backing call (error 0: done; st and fd of the file).
    kr::nt::NTSTATUS after(int error, const struct stat* st, int fd, std::unique_lock<std::mutex>* order);
    // One operation on the file object around `backing` (an errno, 0 on
    // success; kept in Error), which may set the operation's data after
    // the change.
    kr::nt::NTSTATUS operation(uint8_t major, std::span<uint8_t> data, uint32_t p0, uint32_t p1, uint32_t p2,
                               uint32_t p3, std::unique_lock<std::mutex>* order,
                               const std::function<int(KR_JNL_IRP&)>& backing, std::u16string rootName = {});
    // Cleanup and close; `fd` (when given) is the file's descriptor, whose
    // times the cleanup carries.
    void close(bool deletePending = false, int fd = -1);
};

}  // namespace krjnl_fuse

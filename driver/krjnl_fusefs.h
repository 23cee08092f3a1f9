// Between the filter's files: its state, its nodes and the operations it
// reports to the journal writer.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "driver/krjnl_fuse.h"
#include "platform/fs/krnt.h"

namespace krjnl_fuse {

// A backing file as the kernel knows it (the FUSE inode number is its
// address). It holds no descriptor: it keeps the file's handle
// (name_to_handle_at) to open it again, and its parent and leaf, which
// give its name without asking the kernel. Order is held from a change
// of the file until the change reached its first journal, so each
// journal sees the file's changes in the order they were made.
struct Inode {
    dev_t Dev = 0;
    ino_t Ino = 0;
    bool Directory = false;
    // The file's handle; empty where the file system gives none (the file
    // is then opened again by its parent and leaf).
    std::string FileHandle;
    int HandleType = 0;
    int MountId = 0;
    // Under the filter's NodesLock.
    uint64_t Lookups = 0;    // the kernel's
    uint32_t Refs = 0;       // nodes named beneath it, and requests using it as a parent
    Inode* Parent = nullptr; // null: the root, or no name known (removed)
    std::string Leaf;
    bool InTable = false;
    // Under the filter's CacheLock: a cached O_PATH descriptor, pinned
    // while requests use it, on the list of recently used ones otherwise.
    int Fd = -1;
    uint32_t Pins = 0;
    // Released by the kernel and the table while a request still had it
    // pinned (a request may answer before it lets go): the last unpin
    // frees it.
    bool Gone = false;
    Inode* Newer = nullptr;
    Inode* Older = nullptr;
    std::mutex Order;
    // Whether the file has a set-id bit a write by another user takes away,
    // as the daemon last saw its mode (true until it looked: ask the file).
    std::atomic<bool> SetIds{true};
    void modeSeen(mode_t mode) {
        SetIds.store(S_ISREG(mode) && ((mode & S_ISUID) || (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)),
                     std::memory_order_relaxed);
    }
};

struct NodeKey {
    dev_t Dev;
    ino_t Ino;
    bool operator==(const NodeKey&) const = default;
};
struct NodeKeyHash {
    size_t operator()(const NodeKey& k) const { return std::hash<uint64_t>{}(uint64_t(k.Ino) * 0x9E3779B97F4A7C15ull ^ k.Dev); }
};

struct Filter {
    KR_JNL_DEVICE_EXTENSION* Device = nullptr;
    const KR_JNL_CALLBACK_TABLE* Table = nullptr;
    KRJNL_FILTER_OPTIONS Options;
    Inode Root;  // its descriptor is the backing folder's, held for the mount's life
    std::mutex NodesLock;
    std::unordered_map<NodeKey, Inode*, NodeKeyHash> Nodes;
    std::unordered_set<Inode*> Orphans;  // out of the table: their number went to a newer file
    // Recently used descriptors, newest first, none pinned.
    std::mutex CacheLock;
    Inode* Newest = nullptr;
    Inode* Oldest = nullptr;
    size_t Cached = 0;
    // A descriptor on each mount a handle came from (open_by_handle_at).
    std::mutex MountsLock;
    std::map<int, int> Mounts;
    std::atomic<bool> HandlesRefused{false};  // no right to open by handle: by name only
    fuse_session* Session = nullptr;
    std::thread Loop;
    int Stop = -1;  // an eventfd: the serving threads end
    std::atomic<uint64_t> NextFileObject{0x10000};
    uint64_t fileObject();
};

// An open file of the mount (the file handle FUSE keeps).
struct Handle {
    int Fd = -1;
    Inode* In = nullptr;
    DIR* Dir = nullptr;
    struct Open* Tracking = nullptr;
    bool Direct = false;  // its writes skip the kernel's page cache
};

extern const fuse_lowlevel_ops kFilterOperations;

// Serves the mount until it ends (krjnl_fuseloop.cpp).
void serveMount(Filter* f);
// A serving thread is about to wait for a journal: when no other reader
// waits at the device, the watcher becomes one now rather than a tick later
// (the kernel may have sent this program's next request already: a
// release is answered after its close returns).
void serveWaitBegins();

// --- Nodes (krjnl_nodes.cpp) -------------------------------------------------------
Inode* inodeOf(Filter* f, fuse_ino_t ino);
std::string procPath(int fd);
// The node's name in canonical form; empty when none is known.
std::u16string nameOf(Filter* f, const Inode* in);
std::u16string childName(Filter* f, const Inode* parent, const char* name);
// Looks `name` up beneath `parent`: the node with one more lookup.
int lookupAt(Filter* f, Inode* parent, const char* name, fuse_entry_param* e);
// The node of a file just made (or opened) as `name` beneath `parent`, from
// its open descriptor `fd` and status `st`, with one more lookup; `fd`
// stays the caller's. Spares the lookup's second open of the file.
void createdAt(Filter* f, Inode* parent, const char* name, int fd, const struct stat& st, fuse_entry_param* e);
void forgetOne(Filter* f, fuse_ino_t ino, uint64_t n);
// After a rename of `name` in `parent` to `newName` in `newParent`:
// `moved` (the renamed node) takes the new name, and `replaced` (the
// node the new name had, if any) loses it.
void renamed(Filter* f, Inode* moved, Inode* parent, const char* name, Inode* newParent, const char* newName,
             const struct stat* replaced);
// After an unlink or rmdir of `name` in `parent`.
void removed(Filter* f, Inode* in, Inode* parent, const char* name);
// The root's file system as one that handles are opened on.
void nodesStart(Filter* f);
// Frees every node (the loop has ended).
void nodesFree(Filter* f);

// The node's O_PATH descriptor for the length of a request: cached, or
// opened (and cached, within the limits). Error() is an errno when none
// could be had.
class NodeFd {
public:
    NodeFd(Filter* f, Inode* in);
    ~NodeFd();
    NodeFd(const NodeFd&) = delete;
    NodeFd& operator=(const NodeFd&) = delete;
    int get() const { return fd_; }
    int error() const { return error_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    Filter* f_;
    Inode* in_;
    int fd_ = -1;
    int error_ = 0;
    bool pinned_ = false;
};

// The node's file opened with `flags` (not O_PATH), by its handle where
// it has one: a descriptor, or -1 with errno set.
int openNode(Filter* f, Inode* in, int flags);

// Descriptors the filters keep beyond a request (open files and folders,
// the node cache) count against a budget, so that the daemon keeps a
// reserve for its device socket and journals. For an open file take()
// makes room in the cache when needed and, when the budget is spent,
// reports the exhaustion (once until the filters hold fewer again);
// false then. The cache itself takes only what is free.
bool descriptorTake(Filter* f, bool report);
void descriptorGive();
// The system refused the daemon a descriptor (EMFILE, ENFILE) it needed to
// serve the programs: the budget follows the limit as it is now, the cache
// of `f` gives back what is beyond it, and the exhaustion is reported as
// when the budget is spent.
void descriptorsRefused(Filter* f);

// The thread that sent the request, as its process (Tgid).
uint32_t requester(fuse_req_t req);
// A thread's process (Tgid); the thread itself when it is gone.
uint32_t processOf(pid_t thread);
int errnoOf(kr::nt::NTSTATUS s);
uint32_t accessOf(int flags);
uint32_t dispositionOf(int flags);
// A change that was made but cannot be reported: the journals that cover
// `name` close as after a failed write, so that the gap is known.
void lost(Filter* f, const std::u16string& name, bool directory);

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

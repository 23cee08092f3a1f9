// The filter's nodes: a table of the files the kernel looked up, each
// known by its handle and by its parent and leaf, and a bounded cache of
// O_PATH descriptors of the recently used ones. No node holds a
// descriptor of its own, so the daemon's descriptors do not grow with the
// number of files in the protected folders; a tree of millions of files
// costs a few hundred bytes per node the kernel keeps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "driver/krjnl_fusefs.h"
#include "platform/fs/krfs.h"

using namespace krjnl_fuse;

namespace {

constexpr int kPathFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// The budget of kept descriptors, for every filter of the daemon.
std::atomic<uint64_t> held{0};
std::atomic<uint64_t> budget{UINT64_MAX};
std::function<uint64_t()> budgetOf;  // from the process's limit as it is now
std::function<void()> exhaustedReport;
std::atomic<bool> exhausted{false};

// The limit can be changed from outside while the daemon runs: asked
// again whenever the budget was spent or the system refused a descriptor.
void budgetRenew() {
    if (budgetOf) budget = budgetOf();
}

void exhaustionReport() {
    if (!exhausted.exchange(true) && exhaustedReport) exhaustedReport();
}

// Room for a file handle of any size.
struct HandleBuffer {
    alignas(file_handle) unsigned char Bytes[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
    file_handle* get() { return reinterpret_cast<file_handle*>(Bytes); }
};

// A file's handle, taken from a descriptor of it (empty where the file
// system gives none).
struct TakenHandle {
    std::string Bytes;
    int Type = 0;
    int Mount = 0;
};
TakenHandle handleTake(int fd) {
    TakenHandle out;
    HandleBuffer h;
    file_handle* fh = h.get();
    fh->handle_bytes = MAX_HANDLE_SZ;
    if (::name_to_handle_at(fd, "", fh, &out.Mount, AT_EMPTY_PATH) == 0) {
        out.Bytes.assign(reinterpret_cast<const char*>(fh->f_handle), fh->handle_bytes);
        out.Type = fh->handle_type;
    }
    return out;
}

// --- The cache (under CacheLock) ------------------------------------------------------

void unlink(Filter* f, Inode* in) {
    (in->Newer ? in->Newer->Older : f->Newest) = in->Older;
    (in->Older ? in->Older->Newer : f->Oldest) = in->Newer;
    in->Newer = in->Older = nullptr;
    --f->Cached;
}

void pushNewest(Filter* f, Inode* in) {
    in->Older = f->Newest;
    in->Newer = nullptr;
    (f->Newest ? f->Newest->Newer : f->Oldest) = in;
    f->Newest = in;
    ++f->Cached;
}

// The oldest unpinned descriptors beyond `keep` leave the cache; the
// caller closes them once it let go of the lock.
void trim(Filter* f, size_t keep, std::vector<int>& closing) {
    while (f->Cached > keep && f->Oldest) {
        Inode* in = f->Oldest;
        unlink(f, in);
        closing.push_back(in->Fd);
        in->Fd = -1;
    }
}

void closeAll(const std::vector<int>& fds) {
    for (int fd : fds) {
        ::close(fd);
        descriptorGive();
    }
}

// --- The table (under NodesLock) ------------------------------------------------------

// A node the kernel and the other nodes no longer use goes, and with it
// the hold it had on its parent.
void release(Filter* f, Inode* in) {
    while (in && in != &f->Root && in->Lookups == 0 && in->Refs == 0) {
        Inode* parent = in->Parent;
        if (in->InTable)
            f->Nodes.erase({in->Dev, in->Ino});
        else
            f->Orphans.erase(in);
        bool pinned = false;
        {
            std::lock_guard cache(f->CacheLock);
            if (in->Pins > 0) {
                in->Gone = pinned = true;
            } else if (in->Fd >= 0) {
                unlink(f, in);
                ::close(in->Fd);
                descriptorGive();
            }
        }
        if (!pinned) delete in;
        if (parent) --parent->Refs;
        in = parent;
    }
}

void nameSet(Filter* f, Inode* in, Inode* parent, std::string leaf) {
    if (in->Parent != parent) {
        if (parent) ++parent->Refs;
        Inode* old = in->Parent;
        in->Parent = parent;
        if (old) {
            --old->Refs;
            release(f, old);
        }
    }
    in->Leaf = std::move(leaf);
}

bool namedAt(const Inode* in, const Inode* parent, const char* leaf) {
    return in->Parent == parent && in->Leaf == leaf;
}

// The cache gives back what the filters hold beyond the budget, one at
// least; false when it had none to give.
bool budgetReturn(Filter* f) {
    std::vector<int> closing;
    {
        std::lock_guard cache(f->CacheLock);
        const uint64_t n = held.load(), b = budget.load();
        const uint64_t over = n >= b ? n - b + 1 : 1;
        trim(f, f->Cached > over ? f->Cached - over : 0, closing);
    }
    closeAll(closing);
    return !closing.empty();
}

}  // namespace

void KrJnlFilterDescriptorsSet(std::function<uint64_t()> descriptors, std::function<void()> exhaustion) {
    budgetOf = std::move(descriptors);
    exhaustedReport = std::move(exhaustion);
    budgetRenew();
}

namespace krjnl_fuse {

bool descriptorTake(Filter* f, bool report) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        uint64_t n = held.load();
        while (n < budget)
            if (held.compare_exchange_weak(n, n + 1)) return true;
        if (attempt == 0) {
            budgetRenew();
            continue;
        }
        if (!report || !budgetReturn(f)) break;
    }
    if (report) exhaustionReport();
    return false;
}

void descriptorsRefused(Filter* f) {
    budgetRenew();
    if (held >= budget) budgetReturn(f);
    exhaustionReport();
}

void descriptorGive() {
    // Reported again once the filters are back below nine tenths.
    if (held.fetch_sub(1) - 1 < budget / 10 * 9) exhausted = false;
}

Inode* inodeOf(Filter* f, fuse_ino_t ino) {
    return ino == FUSE_ROOT_ID ? &f->Root : reinterpret_cast<Inode*>(ino);
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::u16string nameOf(Filter* f, const Inode* in) {
    std::vector<const std::string*> leaves;
    std::string path = f->Options.Folder;
    {
        std::lock_guard lock(f->NodesLock);
        for (const Inode* at = in; at != &f->Root; at = at->Parent) {
            if (!at) return {};  // removed: no name
            leaves.push_back(&at->Leaf);
        }
        for (auto it = leaves.rbegin(); it != leaves.rend(); ++it) {
            if (path.back() != '/') path += '/';
            path += **it;
        }
    }
    return kr::fs::fromOs(path);
}

std::u16string childName(Filter* f, const Inode* parent, const char* name) {
    std::u16string base = nameOf(f, parent);
    if (base.empty()) return base;
    if (base.back() != u'\\') base += u'\\';
    return base + kr::fs::nameFromOs(name);
}

NodeFd::NodeFd(Filter* f, Inode* in) : f_(f), in_(in) {
    if (in == &f->Root) {
        fd_ = f->Root.Fd;
        return;
    }
    {
        std::lock_guard cache(f->CacheLock);
        if (in->Fd >= 0) {
            if (in->Pins++ == 0) unlink(f, in);
            fd_ = in->Fd;
            pinned_ = true;
            return;
        }
    }
    fd_ = openNode(f, in, kPathFlags);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    if (!descriptorTake(f, false)) return;  // used for this request only
    std::vector<int> closing;
    {
        std::lock_guard cache(f->CacheLock);
        if (in->Fd < 0) {
            in->Fd = fd_;
        } else {  // another request cached one meanwhile
            closing.push_back(fd_);
            fd_ = in->Fd;
            if (in->Pins == 0) unlink(f, in);
        }
        ++in->Pins;
        pinned_ = true;
    }
    closeAll(closing);
}

NodeFd::~NodeFd() {
    if (in_ == &f_->Root || fd_ < 0) return;
    if (!pinned_) {
        ::close(fd_);
        return;
    }
    std::vector<int> closing;
    bool gone = false;
    {
        std::lock_guard cache(f_->CacheLock);
        if (--in_->Pins == 0) {
            if (in_->Gone) {
                gone = true;
                closing.push_back(in_->Fd);
            } else {
                pushNewest(f_, in_);
                trim(f_, f_->Options.DescriptorCache, closing);
            }
        }
    }
    closeAll(closing);
    if (gone) delete in_;
}

int openNode(Filter* f, Inode* in, int flags) {
    if (in == &f->Root) return ::openat(f->Root.Fd, ".", (flags & ~O_NOFOLLOW) | O_CLOEXEC);
    if (!in->FileHandle.empty()) {
        int mount = -1;
        {
            std::lock_guard lock(f->MountsLock);
            if (auto it = f->Mounts.find(in->MountId); it != f->Mounts.end()) mount = it->second;
        }
        if (mount >= 0 && !f->HandlesRefused) {
            HandleBuffer h;
            file_handle* fh = h.get();
            fh->handle_bytes = static_cast<unsigned>(in->FileHandle.size());
            fh->handle_type = in->HandleType;
            std::memcpy(fh->f_handle, in->FileHandle.data(), in->FileHandle.size());
            const int fd = ::open_by_handle_at(mount, fh, flags | O_CLOEXEC);
            // A stale handle is a file that is gone; other refusals try
            // the name (without the right to open by handle, always).
            if (fd >= 0 || errno == ESTALE || errno == EMFILE || errno == ENFILE) return fd;
            if (errno == EPERM) f->HandlesRefused = true;
        }
    }
    // By its parent and leaf, and only when that name still holds the file.
    Inode* parent = nullptr;
    std::string leaf;
    {
        std::lock_guard lock(f->NodesLock);
        parent = in->Parent;
        leaf = in->Leaf;
        if (parent) ++parent->Refs;
    }
    if (!parent) {
        errno = ESTALE;
        return -1;
    }
    int fd = -1;
    {
        NodeFd at(f, parent);
        if (at) {
            fd = ::openat(at.get(), leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
            struct stat st{};
            if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_dev != in->Dev || st.st_ino != in->Ino)) {
                ::close(fd);
                fd = -1;
                errno = ESTALE;
            }
        } else {
            errno = at.error();
        }
    }
    const int e = errno;
    {
        std::lock_guard lock(f->NodesLock);
        --parent->Refs;
        release(f, parent);
    }
    errno = e;
    return fd;
}

namespace {

// The node of the file open as `fd` (with `st` its status) under `name`
// beneath `parent`, with one more lookup. `keep`: fd is an O_PATH
// descriptor the node may cache (closed otherwise); else it stays the
// caller's.
void enter(Filter* f, Inode* parent, const char* name, int fd, const struct stat& st, bool keep,
           fuse_entry_param* e) {
    TakenHandle fresh = handleTake(fd);
    Inode* in = nullptr;
    {
        std::lock_guard lock(f->NodesLock);
        auto [it, added] = f->Nodes.try_emplace({st.st_dev, st.st_ino}, nullptr);
        // The same inode number with another handle is another file (the
        // number was used again): the old node lives on for the kernel's
        // lookups, out of the table.
        if (!added && !fresh.Bytes.empty() && it->second->FileHandle != fresh.Bytes) {
            it->second->InTable = false;
            f->Orphans.insert(it->second);
            added = true;
        }
        if (added) {
            in = new Inode;
            in->Dev = st.st_dev;
            in->Ino = st.st_ino;
            in->Directory = S_ISDIR(st.st_mode);
            in->FileHandle = std::move(fresh.Bytes);
            in->HandleType = fresh.Type;
            in->MountId = fresh.Mount;
            in->InTable = true;
            it->second = in;
        }
        in = it->second;
        ++in->Lookups;
        nameSet(f, in, parent, name);
    }
    // A file made in a folder is on the folder's mount, known already: only
    // a lookup may add one (with an O_PATH descriptor, not an open file's).
    if (keep && !in->FileHandle.empty()) {
        std::lock_guard lock(f->MountsLock);
        if (!f->Mounts.count(in->MountId)) {
            const int mount = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (mount >= 0) f->Mounts[in->MountId] = mount;
        }
    }
    // The kernel asks about a node it looked up next: its descriptor is
    // kept while the budget allows.
    std::vector<int> closing;
    if (keep && descriptorTake(f, false)) {
        std::lock_guard cache(f->CacheLock);
        if (in->Fd < 0) {
            in->Fd = fd;
            pushNewest(f, in);
            trim(f, f->Options.DescriptorCache, closing);
        } else {
            closing.push_back(fd);
        }
    } else if (keep) {
        ::close(fd);
    }
    closeAll(closing);
    std::memset(e, 0, sizeof *e);
    e->ino = reinterpret_cast<fuse_ino_t>(in);
    in->modeSeen(st.st_mode);
    e->attr = st;
    e->attr_timeout = 1.0;
    e->entry_timeout = 1.0;
}

}  // namespace

int lookupAt(Filter* f, Inode* parent, const char* name, fuse_entry_param* e) {
    std::memset(e, 0, sizeof *e);
    int fd = -1;
    {
        NodeFd at(f, parent);
        if (!at) return at.error();
        fd = ::openat(at.get(), name, kPathFlags);
    }
    if (fd < 0) return errno;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int e2 = errno;
        ::close(fd);
        return e2;
    }
    enter(f, parent, name, fd, st, true, e);
    return 0;
}

void createdAt(Filter* f, Inode* parent, const char* name, int fd, const struct stat& st, fuse_entry_param* e) {
    enter(f, parent, name, fd, st, false, e);
}

void forgetOne(Filter* f, fuse_ino_t ino, uint64_t n) {
    Inode* in = inodeOf(f, ino);
    if (in == &f->Root) return;
    std::lock_guard lock(f->NodesLock);
    in->Lookups -= std::min(in->Lookups, n);
    release(f, in);
}

void renamed(Filter* f, Inode* moved, Inode* parent, const char* name, Inode* newParent, const char* newName,
             const struct stat* replaced) {
    std::lock_guard lock(f->NodesLock);
    if (replaced) {
        auto it = f->Nodes.find({replaced->st_dev, replaced->st_ino});
        if (it != f->Nodes.end() && it->second != moved && namedAt(it->second, newParent, newName))
            nameSet(f, it->second, nullptr, {});
    }
    if (namedAt(moved, parent, name)) nameSet(f, moved, newParent, newName);
}

void removed(Filter* f, Inode* in, Inode* parent, const char* name) {
    std::lock_guard lock(f->NodesLock);
    if (namedAt(in, parent, name)) nameSet(f, in, nullptr, {});
}

void nodesStart(Filter* f) {
    const TakenHandle root = handleTake(f->Root.Fd);
    if (root.Bytes.empty()) return;
    const int mount = ::fcntl(f->Root.Fd, F_DUPFD_CLOEXEC, 0);
    std::lock_guard lock(f->MountsLock);
    if (mount >= 0) f->Mounts[root.Mount] = mount;
}

void nodesFree(Filter* f) {
    std::lock_guard lock(f->NodesLock);
    std::vector<Inode*> all(f->Orphans.begin(), f->Orphans.end());
    for (auto& [key, in] : f->Nodes) all.push_back(in);
    f->Nodes.clear();
    f->Orphans.clear();
    for (Inode* in : all) {
        if (in->Fd >= 0) {
            ::close(in->Fd);
            descriptorGive();
        }
        delete in;
    }
    f->Newest = f->Oldest = nullptr;
    f->Cached = 0;
    for (auto& [id, fd] : f->Mounts) ::close(fd);
    f->Mounts.clear();
}

}  // namespace krjnl_fuse

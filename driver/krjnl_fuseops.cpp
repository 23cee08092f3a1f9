// The filter's FUSE requests: each one done on the backing folder and
// reported as the journal writer expects it. Requests without an open file
// (truncate, chmod, utimensat, rename, unlink, rmdir) are reported as an
// open for change, the change, a cleanup and a close.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "driver/krjnl_fusefs.h"
#include "platform/fs/krfs.h"

using namespace kr::nt;
using namespace krjnl_fuse;

namespace {

constexpr uint32_t kEndOfFile = 20, kBasic = 4, kRename = 10, kDisposition = 13;
constexpr uint32_t kAllParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
constexpr double kTimeout = 1.0;

Filter* filterOf(fuse_req_t req) { return static_cast<Filter*>(fuse_req_userdata(req)); }
Handle* handleOf(const fuse_file_info* fi) { return fi ? reinterpret_cast<Handle*>(fi->fh) : nullptr; }

// Every answer a program gets passes here: a refusal for want of a
// descriptor of the daemon's (its limit may have been lowered while it
// runs) is said as when the budget is spent.
void replyError(fuse_req_t req, int error) {
    if (error == EMFILE || error == ENFILE) descriptorsRefused(filterOf(req));
    fuse_reply_err(req, error);
}

// New files belong to the caller, as if made on the folder itself. A
// caller with the daemon's own ids (most often root) changes nothing.
struct CallerIds {
    explicit CallerIds(fuse_req_t req) {
        const fuse_ctx* c = fuse_req_ctx(req);
        if (c->uid == own().Uid && c->gid == own().Gid) return;
        changed_ = true;
        ::setfsgid(c->gid);
        ::setfsuid(c->uid);
    }
    ~CallerIds() {
        if (!changed_) return;
        ::setfsuid(own().Uid);
        ::setfsgid(own().Gid);
    }
    CallerIds(const CallerIds&) = delete;
    CallerIds& operator=(const CallerIds&) = delete;

private:
    struct Ids {
        uid_t Uid;
        gid_t Gid;
    };
    // The daemon's own ids never change: asked once.
    static const Ids& own() {
        static const Ids ids{::geteuid(), ::getegid()};
        return ids;
    }
    bool changed_ = false;
};

int statOf(const NodeFd& fd, struct stat* st) {
    if (!fd) return fd.error();
    return ::fstatat(fd.get(), "", st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int statOf(Filter* f, Inode* in, struct stat* st) { return statOf(NodeFd(f, in), st); }

uint64_t fileTime(const timespec& t) {
    return (static_cast<uint64_t>(t.tv_sec) + 11644473600ull) * 10000000ull + static_cast<uint64_t>(t.tv_nsec) / 100;
}

// The file's security blob, read after a change (regular files and
// folders only: opening anything else could have effects of its own).
int securityRead(Filter* f, Inode* in, std::string& blob) {
    struct stat st{};
    if (int e = statOf(f, in, &st)) return e;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return EOPNOTSUPP;
    const int fd = openNode(f, in, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno;
    const NTSTATUS s = kr::nt::securityBlobGet(fd, kAllParts, blob);
    ::close(fd);
    return s == STATUS_SUCCESS ? 0 : EIO;
}

// A synthetic open of an existing file for a change without an open file.
std::unique_ptr<Open> changeOpen(Filter* f, fuse_req_t req, Inode* in, std::u16string name, uint32_t access,
                                 const KR_JNL_STREAM_CONTEXT* stream = nullptr) {
    auto o = std::make_unique<Open>(f, req, requester(req));
    o->prepare(std::move(name), access | SYNCHRONIZE, FILE_OPEN, in->Directory);
    if (o->before() != STATUS_SUCCESS) return nullptr;
    std::unique_lock order(in->Order);
    struct stat st{};
    statOf(f, in, &st);
    if (stream) {
        st.st_dev = static_cast<dev_t>(stream->Device);
        st.st_ino = static_cast<ino_t>(stream->Inode);
    }
    o->Create.Irp.Information = FILE_OPENED;
    if (o->after(0, &st, -1, &order) != STATUS_SUCCESS) return nullptr;
    return o;
}

// A named stream (an attribute of the file layer's): its own identity.
KR_JNL_STREAM_CONTEXT streamOf(const Inode* in, const char* name) {
    return {~static_cast<uint64_t>(in->Dev), static_cast<uint64_t>(in->Ino) ^ (std::hash<std::string>{}(name) << 1)};
}

bool namedStream(const char* name) {
    return std::strncmp(name, "user.", 5) == 0 || std::strncmp(name, "trusted.", 8) == 0;
}
bool aclAttribute(const char* name) { return std::strncmp(name, "system.posix_acl_", 17) == 0; }

std::vector<uint8_t> le64(uint64_t v) {
    std::vector<uint8_t> b(8);
    kr::le::put64(b.data(), v);
    return b;
}

// Objects no entry can describe: the target fetches them whole.
void reprotect(Filter* f, const std::u16string& name) {
    Call done;
    if (KrJnlObjectRequestQueue(f->Device, KR_JNL_MJ_REPROTECT_REQUEST, name,
                                [state = done.Signal] { state->signal(); }) == STATUS_SUCCESS)
        done.wait();
}

void replyEntry(fuse_req_t req, Filter* f, Inode* parent, const char* name) {
    fuse_entry_param e;
    if (int err = lookupAt(f, parent, name, &e)) {
        replyError(req, err);
        return;
    }
    fuse_reply_entry(req, &e);
}

// --- Requests ------------------------------------------------------------------------

void opInit(void*, fuse_conn_info* conn) {
    // Every write reaches the daemon, in order.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Filter* f = filterOf(req);
    fuse_entry_param e;
    const int error = lookupAt(f, inodeOf(f, parent), name, &e);
    // A name that is not there is remembered as long as one that is: the
    // kernel forgets it itself when a file of that name is made here.
    if (error == ENOENT) {
        e.ino = 0;
        e.entry_timeout = kTimeout;
        return (void)fuse_reply_entry(req, &e);
    }
    if (error) return (void)replyError(req, error);
    fuse_reply_entry(req, &e);
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t n) {
    forgetOne(filterOf(req), ino, n);
    fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) forgetOne(filterOf(req), forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    struct stat st{};
    Handle* h = handleOf(fi);
    if (h && !h->Dir && h->Fd >= 0) {
        if (::fstat(h->Fd, &st) != 0) return (void)replyError(req, errno);
    } else if (int e = statOf(filterOf(req), inodeOf(filterOf(req), ino), &st)) {
        return (void)replyError(req, e);
    }
    inodeOf(filterOf(req), ino)->modeSeen(st.st_mode);
    fuse_reply_attr(req, &st, kTimeout);
}

void opReadlink(fuse_req_t req, fuse_ino_t ino) {
    char buf[PATH_MAX + 1];
    NodeFd fd(filterOf(req), inodeOf(filterOf(req), ino));
    if (!fd) return (void)replyError(req, fd.error());
    const ssize_t n = ::readlinkat(fd.get(), "", buf, PATH_MAX);
    if (n < 0) return (void)replyError(req, errno);
    buf[n] = 0;
    fuse_reply_readlink(req, buf);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
    Filter* f = filterOf(req);
    Inode* in = inodeOf(f, ino);
    Handle* h = handleOf(fi);
    const bool security = toSet & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID);
    const bool size = toSet & FUSE_SET_ATTR_SIZE;
    const bool mtime = toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW);
    const bool atime = toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW);
    Open* o = h ? h->Tracking : nullptr;
    std::unique_ptr<Open> synthetic;
    // A change of the access time alone is not journalled: no open either.
    if (!o && (security || size || mtime)) {
        const uint32_t access = (security ? WRITE_DAC | WRITE_OWNER : 0) | (size ? FILE_WRITE_DATA : 0) |
                                (mtime ? FILE_WRITE_ATTRIBUTES : 0);
        synthetic = changeOpen(f, req, in, nameOf(f, in), access);
        if (!synthetic) return (void)replyError(req, ENOMEM);
        o = synthetic.get();
    }
    int error = 0;
    auto run = [&](uint8_t major, std::span<uint8_t> data, uint32_t p0, uint32_t p1,
                   const std::function<int(KR_JNL_IRP&)>& backing) {
        if (error) return;
        if (!o) {
            KR_JNL_IRP unused;
            error = backing(unused);
            return;
        }
        std::unique_lock order(in->Order);
        o->operation(major, data, p0, p1, 0, 0, &order, backing);
        error = o->Error;
    };
    // Without an open file the change goes through the node's descriptor.
    NodeFd fd(f, in);
    const std::string path = fd ? procPath(fd.get()) : std::string();
    std::string blob;
    if (security)
        run(IRP_MJ_SET_SECURITY, {}, kAllParts, 0, [&](KR_JNL_IRP& irp) {
            if (!fd) return fd.error();
            if ((toSet & FUSE_SET_ATTR_MODE) && ::fchmodat(AT_FDCWD, path.c_str(), attr->st_mode, 0) != 0)
                return errno;
            const uid_t uid = (toSet & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
            const gid_t gid = (toSet & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
            if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
                ::fchownat(fd.get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
                return errno;
            if (securityRead(f, in, blob) == 0)
                irp.Data = {reinterpret_cast<uint8_t*>(blob.data()), blob.size()};
            return 0;
        });
    std::vector<uint8_t> eof = le64(static_cast<uint64_t>(attr->st_size));
    if (size)
        run(IRP_MJ_SET_INFORMATION, eof, 8, kEndOfFile, [&](KR_JNL_IRP&) {
            if (!h && !fd) return fd.error();
            const int r = h ? ::ftruncate(h->Fd, attr->st_size) : ::truncate(path.c_str(), attr->st_size);
            return r == 0 ? 0 : errno;
        });
    std::vector<uint8_t> basic(40);
    if (mtime || atime)
        run(IRP_MJ_SET_INFORMATION, basic, 40, kBasic, [&](KR_JNL_IRP&) {
            timespec ts[2];
            ts[0].tv_nsec = UTIME_OMIT;
            ts[1].tv_nsec = UTIME_OMIT;
            if (toSet & FUSE_SET_ATTR_ATIME) ts[0] = attr->st_atim;
            if (toSet & FUSE_SET_ATTR_ATIME_NOW) ts[0].tv_nsec = UTIME_NOW;
            if (toSet & FUSE_SET_ATTR_MTIME) ts[1] = attr->st_mtim;
            if (toSet & FUSE_SET_ATTR_MTIME_NOW) ts[1].tv_nsec = UTIME_NOW;
            if (!h && !fd) return fd.error();
            const int r = h ? ::futimens(h->Fd, ts) : ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
            if (r != 0) return errno;
            // What the file now says; a time left alone stays 0.
            struct stat st{};
            statOf(fd, &st);
            if (atime) kr::le::put64(basic.data() + 8, fileTime(st.st_atim));
            if (mtime) kr::le::put64(basic.data() + 16, fileTime(st.st_mtim));
            return 0;
        });
    // The cleanup carries the file's times as the change left them: the
    // service may read the name again only after a rename took it away,
    // and a truncate's new modification time would then never arrive.
    if (synthetic) {
        std::lock_guard order(in->Order);
        synthetic->close(false, fd ? fd.get() : -1);
    }
    if (error) return (void)replyError(req, error);
    opGetattr(req, ino, fi);
}

// Opens (or creates) the file of `in`, or `name` beneath `parent`.
void openFile(fuse_req_t req, Inode* parent, const char* name, Inode* in, fuse_file_info* fi, mode_t mode) {
    Filter* f = filterOf(req);
    const bool create = parent != nullptr;
    const int flags = fi->flags | (create ? O_CREAT : 0);
    // The file's descriptor is one the daemon keeps: refused before the
    // file is touched when the budget is spent.
    if (!descriptorTake(f, true)) return (void)replyError(req, EMFILE);
    auto o = std::make_unique<Open>(f, req, requester(req));
    const std::u16string fileName = create ? childName(f, parent, name) : nameOf(f, in);
    o->prepare(fileName, accessOf(flags), dispositionOf(flags), false);
    if (NTSTATUS s = o->before(); s != STATUS_SUCCESS) {
        descriptorGive();
        return (void)replyError(req, errnoOf(s));
    }
    // The kernel gives each write its offset: appends included.
    const int backing = (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND)) | O_CLOEXEC;
    int fd = -1;
    uint64_t information = (flags & O_TRUNC) ? FILE_OVERWRITTEN : FILE_OPENED;
    fuse_entry_param e{};
    if (create) {
        NodeFd at(f, parent);
        CallerIds ids(req);
        if (!at) {
            errno = at.error();
        } else {
            fd = ::openat(at.get(), name, backing | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
            if (fd >= 0)
                information = FILE_CREATED;
            else if (errno == EEXIST && !(flags & O_EXCL))
                fd = ::openat(at.get(), name, backing | O_NOFOLLOW);
        }
    } else {
        fd = openNode(f, in, backing);
    }
    int error = fd < 0 ? errno : 0;
    struct stat st{};
    if (!error && ::fstat(fd, &st) != 0) error = errno;
    if (!error && create) {
        createdAt(f, parent, name, fd, st, &e);
        in = inodeOf(f, e.ino);
    }
    if (!error) in->modeSeen(st.st_mode);
    // Made, but what follows failed: the journals cannot say so.
    if (error && information == FILE_CREATED) lost(f, fileName, false);
    o->Create.Irp.Information = information;
    NTSTATUS s;
    {
        std::unique_lock order(in ? in->Order : f->Root.Order, std::defer_lock);
        if (!error) order.lock();
        s = o->after(error, &st, fd, &order);
    }
    if (!error && s != STATUS_SUCCESS) error = errnoOf(s);
    if (error) {
        if (fd >= 0) ::close(fd);
        descriptorGive();
        if (e.ino) forgetOne(f, e.ino, 1);
        return (void)replyError(req, error);
    }
    auto* h = new Handle;
    h->Fd = fd;
    h->In = in;
    h->Tracking = o->Tracked ? o.release() : nullptr;
    fi->fh = reinterpret_cast<uint64_t>(h);
    fi->keep_cache = 0;
    // A file open for writing only can never be mapped, and this open
    // reads nothing: its writes skip the page cache, which spares the
    // kernel's question for the file's capability attribute before each
    // write (one round trip to the daemon per written file). Every write
    // still comes here in order.
    h->Direct = (flags & O_ACCMODE) == O_WRONLY;
    fi->direct_io = h->Direct;
    if (create)
        fuse_reply_create(req, &e, fi);
    else
        fuse_reply_open(req, fi);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    openFile(req, nullptr, nullptr, inodeOf(filterOf(req), ino), fi, 0);
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    openFile(req, inodeOf(filterOf(req), parent), name, nullptr, fi, mode);
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    std::vector<char> buf(size);
    const ssize_t n = ::pread(handleOf(fi)->Fd, buf.data(), size, off);
    if (n < 0) return (void)replyError(req, errno);
    fuse_reply_buf(req, buf.data(), static_cast<size_t>(n));
}

// A write past the page cache also passes by the kernel's taking away of
// the set-id bits from a file written by someone without the right to
// keep them: taken here (the daemon's own writes keep them), as a change
// of the file's security. The node's mode as last seen (at its open, and
// after every change of it through the mount) spares most writes a stat.
int setIdsDrop(fuse_req_t req, Filter* f, Handle* h) {
    if (fuse_req_ctx(req)->uid == 0 || !h->In->SetIds.load(std::memory_order_relaxed)) return 0;
    struct stat st{};
    if (::fstat(h->Fd, &st) != 0) return errno;
    h->In->modeSeen(st.st_mode);
    mode_t drop = st.st_mode & S_ISUID;
    if ((st.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) drop |= S_ISGID;
    if (!S_ISREG(st.st_mode) || !drop) return 0;
    std::string blob;
    auto change = [&](KR_JNL_IRP& irp) {
        if (::fchmod(h->Fd, st.st_mode & 07777 & ~drop) != 0) return errno;
        h->In->modeSeen(st.st_mode & ~drop);
        if (securityRead(f, h->In, blob) == 0) irp.Data = {reinterpret_cast<uint8_t*>(blob.data()), blob.size()};
        return 0;
    };
    if (!h->Tracking) {
        KR_JNL_IRP unused;
        return change(unused);
    }
    std::unique_lock order(h->In->Order);
    h->Tracking->operation(IRP_MJ_SET_SECURITY, {}, kAllParts, 0, 0, 0, &order, change);
    return h->Tracking->Error;
}

void opWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    Filter* f = filterOf(req);
    Handle* h = handleOf(fi);
    if (h->Direct)
        if (int e = setIdsDrop(req, f, h)) return (void)replyError(req, e);
    Open* o = h->Tracking;
    const bool page = fi->writepage;
    Call c;
    c.Irp.MajorFunction = IRP_MJ_WRITE;
    c.Irp.RequestorProcessId = page || !o ? 0 : o->Pid;  // write-back has no requester
    c.Irp.Parameters[0] = static_cast<uint32_t>(size);
    c.Irp.Parameters[2] = static_cast<uint32_t>(off);
    c.Irp.Parameters[3] = static_cast<uint32_t>(static_cast<uint64_t>(off) >> 32);
    c.Irp.IrpFlags = page ? IRP_PAGING_IO : 0;
    c.Irp.Data = {reinterpret_cast<uint8_t*>(const_cast<char*>(buf)), size};
    if (o) {
        c.Irp.FileObject = o->FileObject;
        if (NTSTATUS s = c.pre(f); s != STATUS_SUCCESS) return (void)replyError(req, errnoOf(s));
        if (page) {
            // Pages of a shared writable mapping: the stream is mapped for
            // write, so its paging writes are changes.
            Call mapped;
            mapped.Irp.MajorFunction = IRP_MJ_WRITE;
            mapped.Irp.MinorFunction = IRP_MN_MDL;
            mapped.Irp.FileObject = o->FileObject;
            mapped.post(f, nullptr);
        }
    }
    std::unique_lock order(h->In->Order);
    const ssize_t n = ::pwrite(h->Fd, buf, size, off);
    const int error = n < 0 ? errno : 0;
    c.Irp.Status = error ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    c.Irp.Information = error ? 0 : static_cast<uint64_t>(n);
    if (o && n >= 0) c.Irp.Parameters[0] = static_cast<uint32_t>(n);
    if (o) c.post(f, &order);
    if (error) return (void)replyError(req, error);
    fuse_reply_write(req, static_cast<size_t>(n));
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    Handle* h = handleOf(fi);
    if (Open* o = h->Tracking) {
        // The release comes after close() returned: a change by name made
        // at once (a truncate) must not fall between the cleanup's read of
        // the times and its entry, or the journal ends with older times.
        std::lock_guard order(h->In->Order);
        o->close(false, h->Fd);
        delete o;
    }
    ::close(h->Fd);
    descriptorGive();
    delete h;
    fuse_reply_err(req, 0);
}

void opFsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
    Handle* h = handleOf(fi);
    const int fd = h->Dir ? ::dirfd(h->Dir) : h->Fd;
    int error = (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : errno;
    // A barrier: answered once every change before it is in the journals.
    if (!error && h->Tracking) {
        std::unique_lock order(h->In->Order);
        h->Tracking->operation(IRP_MJ_FLUSH_BUFFERS, {}, 0, 0, 0, 0, &order, {});
    }
    replyError(req, error);
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    // A listing is left alone.
    Filter* f = filterOf(req);
    if (!descriptorTake(f, true)) return (void)replyError(req, EMFILE);
    const int fd = openNode(f, inodeOf(f, ino), O_RDONLY | O_DIRECTORY);
    auto* h = fd < 0 ? nullptr : new Handle;
    if (h) h->Dir = ::fdopendir(fd);
    if (!h || !h->Dir) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        delete h;
        descriptorGive();
        return (void)replyError(req, e);
    }
    h->In = inodeOf(filterOf(req), ino);
    fi->fh = reinterpret_cast<uint64_t>(h);
    fuse_reply_open(req, fi);
}

void opReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    Handle* h = handleOf(fi);
    std::vector<char> buf(size);
    size_t used = 0;
    ::seekdir(h->Dir, off);
    for (;;) {
        errno = 0;
        const long at = ::telldir(h->Dir);
        dirent* d = ::readdir(h->Dir);
        if (!d) break;
        struct stat st{};
        st.st_ino = d->d_ino;
        st.st_mode = static_cast<mode_t>(d->d_type) << 12;
        const size_t n = fuse_add_direntry(req, buf.data() + used, size - used, d->d_name, &st, ::telldir(h->Dir));
        if (n > size - used) {
            ::seekdir(h->Dir, at);
            break;
        }
        used += n;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    Handle* h = handleOf(fi);
    ::closedir(h->Dir);
    descriptorGive();
    delete h;
    fuse_reply_err(req, 0);
}

void opStatfs(fuse_req_t req, fuse_ino_t ino) {
    struct statvfs sv{};
    NodeFd fd(filterOf(req), inodeOf(filterOf(req), ino));
    if (!fd) return (void)replyError(req, fd.error());
    if (::fstatvfs(fd.get(), &sv) != 0) return (void)replyError(req, errno);
    fuse_reply_statfs(req, &sv);
}

// Creates a folder or a regular file that no open file follows: a create,
// a cleanup and a close.
void makeNode(fuse_req_t req, fuse_ino_t parentIno, const char* name, mode_t mode, bool directory, dev_t rdev) {
    Filter* f = filterOf(req);
    Inode* parent = inodeOf(f, parentIno);
    const bool regular = directory || S_ISREG(mode) || (mode & S_IFMT) == 0;
    int error = 0;
    if (!regular) {
        {
            NodeFd at(f, parent);
            CallerIds ids(req);
            if (!at)
                error = at.error();
            else if (::mknodat(at.get(), name, mode, rdev) != 0)
                error = errno;
        }
        if (error) return (void)replyError(req, error);
        reprotect(f, childName(f, parent, name));
        return replyEntry(req, f, parent, name);
    }
    const std::u16string fileName = childName(f, parent, name);
    Open o(f, req, requester(req));
    o.prepare(fileName, (directory ? FILE_LIST_DIRECTORY : FILE_WRITE_DATA) | SYNCHRONIZE, FILE_CREATE, directory);
    if (NTSTATUS s = o.before(); s != STATUS_SUCCESS) return (void)replyError(req, errnoOf(s));
    bool made = false;
    {
        NodeFd at(f, parent);
        CallerIds ids(req);
        if (!at)
            error = at.error();
        else if ((directory ? ::mkdirat(at.get(), name, mode) : ::mknodat(at.get(), name, mode | S_IFREG, 0)) != 0)
            error = errno;
        made = !error;
    }
    fuse_entry_param e{};
    if (!error) error = lookupAt(f, parent, name, &e);
    o.Create.Irp.Information = FILE_CREATED;
    if (error) {
        if (made) lost(f, fileName, directory);  // made, and the journals cannot say so
        o.after(error, nullptr, -1, nullptr);
        return (void)replyError(req, error);
    }
    Inode* in = inodeOf(f, e.ino);
    // Its security goes with the create.
    const int fd = openNode(f, in, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) lost(f, fileName, directory);
    {
        std::unique_lock order(in->Order);
        o.after(0, &e.attr, fd, &order);
    }
    if (fd >= 0) ::close(fd);
    o.close();
    fuse_reply_entry(req, &e);
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
    makeNode(req, parent, name, mode, false, rdev);
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    makeNode(req, parent, name, mode, true, 0);
}

void opSymlink(fuse_req_t req, const char* link, fuse_ino_t parentIno, const char* name) {
    Filter* f = filterOf(req);
    Inode* parent = inodeOf(f, parentIno);
    {
        NodeFd at(f, parent);
        if (!at) return (void)replyError(req, at.error());
        CallerIds ids(req);
        if (::symlinkat(link, at.get(), name) != 0) return (void)replyError(req, errno);
    }
    reprotect(f, childName(f, parent, name));
    replyEntry(req, f, parent, name);
}

void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t parentIno, const char* name) {
    Filter* f = filterOf(req);
    Inode* parent = inodeOf(f, parentIno);
    {
        NodeFd from(f, inodeOf(f, ino)), at(f, parent);
        if (!from || !at) return (void)replyError(req, from ? at.error() : from.error());
        if (::linkat(AT_FDCWD, procPath(from.get()).c_str(), at.get(), name, AT_SYMLINK_FOLLOW) != 0)
            return (void)replyError(req, errno);
    }
    reprotect(f, childName(f, parent, name));
    replyEntry(req, f, parent, name);
}

// Unlink and rmdir: a delete, and a cleanup of a file that is delete
// pending; descriptors still open on the file write no close times.
void removeName(fuse_req_t req, fuse_ino_t parentIno, const char* name, bool directory) {
    Filter* f = filterOf(req);
    Inode* parent = inodeOf(f, parentIno);
    fuse_entry_param e;
    if (int error = lookupAt(f, parent, name, &e)) return (void)replyError(req, error);
    Inode* in = inodeOf(f, e.ino);
    auto o = changeOpen(f, req, in, childName(f, parent, name), DELETE);
    if (!o) {
        forgetOne(f, e.ino, 1);
        return (void)replyError(req, ENOMEM);
    }
    uint8_t disposition[1] = {1};
    {
        // The file's own descriptor, taken while it has its name, tells
        // afterwards whether a link is left.
        NodeFd at(f, parent), self(f, in);
        std::unique_lock order(in->Order);
        o->operation(IRP_MJ_SET_INFORMATION, disposition, 1, kDisposition, 0, 0, &order, [&](KR_JNL_IRP&) {
            if (!at) return at.error();
            if (::unlinkat(at.get(), name, directory ? AT_REMOVEDIR : 0) != 0) return errno;
            removed(f, in, parent, name);
            struct stat st{};
            if (statOf(self, &st) == 0 && st.st_nlink == 0) {
                auto files = KrJnlFileRecordsLock(f->Device);
                if (KR_JNL_STREAM_RECORD* s = KrJnlStreamRecordLookup(
                        f->Device, {static_cast<uint64_t>(in->Dev), static_cast<uint64_t>(in->Ino)}))
                    s->Flags |= KR_JNL_STREAM_DELETE_ON_CLOSE;
            }
            return 0;
        });
    }
    const int error = o->Error;
    o->close(error == 0);
    forgetOne(f, e.ino, 1);
    replyError(req, error);
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) { removeName(req, parent, name, false); }
void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { removeName(req, parent, name, true); }

void opRename(fuse_req_t req, fuse_ino_t parentIno, const char* name, fuse_ino_t newParentIno, const char* newName,
              unsigned int flags) {
    // No entry can say that two names swapped or that a whiteout stays.
    if (flags & (RENAME_EXCHANGE | RENAME_WHITEOUT)) return (void)replyError(req, EINVAL);
    Filter* f = filterOf(req);
    Inode* parent = inodeOf(f, parentIno);
    Inode* newParent = inodeOf(f, newParentIno);
    fuse_entry_param e;
    if (int error = lookupAt(f, parent, name, &e)) return (void)replyError(req, error);
    Inode* in = inodeOf(f, e.ino);
    auto o = changeOpen(f, req, in, childName(f, parent, name), DELETE);
    if (!o) {
        forgetOne(f, e.ino, 1);
        return (void)replyError(req, ENOMEM);
    }
    const std::u16string leaf = kr::fs::nameFromOs(newName);
    const bool replace = !(flags & RENAME_NOREPLACE);
    std::vector<uint8_t> info(12 + 2 * leaf.size());
    info[0] = replace;
    kr::le::put32(info.data() + 4, 1);  // relative to the folder named below
    kr::le::put32(info.data() + 8, static_cast<uint32_t>(2 * leaf.size()));
    for (size_t i = 0; i < leaf.size(); ++i) kr::le::put16(info.data() + 12 + 2 * i, leaf[i]);
    {
        NodeFd from(f, parent), to(f, newParent);
        std::unique_lock order(in->Order);
        o->operation(
            IRP_MJ_SET_INFORMATION, info, static_cast<uint32_t>(info.size()), kRename, 1, replace, &order,
            [&](KR_JNL_IRP&) {
                if (!from || !to) return from ? to.error() : from.error();
                // The file the new name had, which loses it.
                struct stat replaced{};
                const bool replacing = ::fstatat(to.get(), newName, &replaced, AT_SYMLINK_NOFOLLOW) == 0;
                if (::renameat2(from.get(), name, to.get(), newName, flags) != 0) return errno;
                renamed(f, in, parent, name, newParent, newName, replacing ? &replaced : nullptr);
                return 0;
            },
            nameOf(f, newParent));
    }
    const int error = o->Error;
    o->close();
    forgetOne(f, e.ino, 1);
    replyError(req, error);
}

// Attributes: "user." and "trusted." ones are the file layer's named
// streams (whole-stream writes and deletes), ACLs are the security, the
// rest pass as a set EA.
void changeAttribute(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags,
                     bool remove) {
    Filter* f = filterOf(req);
    Inode* in = inodeOf(f, ino);
    NodeFd fd(f, in);
    if (!fd) return (void)replyError(req, fd.error());
    const std::string path = procPath(fd.get());
    auto backing = [&]() -> int {
        const int r = remove ? ::removexattr(path.c_str(), name) : ::setxattr(path.c_str(), name, value, size, flags);
        return r == 0 ? 0 : errno;
    };
    std::unique_ptr<Open> o;
    int error = 0;
    if (namedStream(name)) {
        const KR_JNL_STREAM_CONTEXT stream = streamOf(in, name);
        const std::u16string streamName = nameOf(f, in) + u":" + kr::fs::nameFromOs(name);
        if (remove) {
            o = changeOpen(f, req, in, streamName, DELETE, &stream);
            if (!o) return (void)replyError(req, ENOMEM);
            uint8_t disposition[1] = {1};
            std::unique_lock order(in->Order);
            o->operation(IRP_MJ_SET_INFORMATION, disposition, 1, kDisposition, 0, 0, &order,
                         [&](KR_JNL_IRP&) { return backing(); });
            error = o->Error;
            o->close(error == 0);
            return (void)replyError(req, error);
        }
        o = std::make_unique<Open>(f, req, requester(req));
        o->prepare(streamName, accessOf(O_WRONLY), FILE_OVERWRITE_IF, false);
        if (o->before() != STATUS_SUCCESS) return (void)replyError(req, ENOMEM);
        struct stat st{};
        st.st_dev = static_cast<dev_t>(stream.Device);
        st.st_ino = static_cast<ino_t>(stream.Inode);
        o->Create.Irp.Information = FILE_OVERWRITTEN;
        {
            std::unique_lock order(in->Order);
            o->after(0, &st, -1, &order);
        }
        std::vector<uint8_t> bytes(value, value + size);
        {
            std::unique_lock order(in->Order);
            o->operation(IRP_MJ_WRITE, bytes, static_cast<uint32_t>(size), 0, 0, 0, &order,
                         [&](KR_JNL_IRP&) { return backing(); });
        }
        error = o->Error;
        std::vector<uint8_t> eof = le64(size);
        if (!error) {
            std::unique_lock order(in->Order);
            o->operation(IRP_MJ_SET_INFORMATION, eof, 8, kEndOfFile, 0, 0, &order, {});
        }
        o->close();
        return (void)replyError(req, error);
    }
    const bool acl = aclAttribute(name);
    o = changeOpen(f, req, in, nameOf(f, in), acl ? WRITE_DAC : FILE_READ_EA);
    if (!o) return (void)replyError(req, ENOMEM);
    std::string blob;
    {
        std::unique_lock order(in->Order);
        o->operation(acl ? IRP_MJ_SET_SECURITY : IRP_MJ_SET_EA, {}, acl ? kAllParts : 0, 0, 0, 0, &order,
                     [&](KR_JNL_IRP& irp) {
                         if (int e = backing()) return e;
                         if (acl && securityRead(f, in, blob) == 0)
                             irp.Data = {reinterpret_cast<uint8_t*>(blob.data()), blob.size()};
                         return 0;
                     });
    }
    error = o->Error;
    o->close();
    replyError(req, error);
}

void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
    changeAttribute(req, ino, name, value, size, flags, false);
}

void opRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
    changeAttribute(req, ino, name, nullptr, 0, 0, true);
}

// An attribute's value or the list of names: its size when asked for 0 bytes.
void replyXattr(fuse_req_t req, ssize_t n, const std::vector<char>& buf, size_t size) {
    if (n < 0) return (void)replyError(req, errno);
    if (size == 0) return (void)fuse_reply_xattr(req, static_cast<size_t>(n));
    fuse_reply_buf(req, buf.data(), static_cast<size_t>(n));
}

void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    NodeFd fd(filterOf(req), inodeOf(filterOf(req), ino));
    if (!fd) return (void)replyError(req, fd.error());
    std::vector<char> buf(size);
    const ssize_t n = ::getxattr(procPath(fd.get()).c_str(), name, size ? buf.data() : nullptr, size);
    replyXattr(req, n, buf, size);
}

void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    NodeFd fd(filterOf(req), inodeOf(filterOf(req), ino));
    if (!fd) return (void)replyError(req, fd.error());
    std::vector<char> buf(size);
    const ssize_t n = ::listxattr(procPath(fd.get()).c_str(), size ? buf.data() : nullptr, size);
    replyXattr(req, n, buf, size);
}

void opFallocate(fuse_req_t req, fuse_ino_t, int mode, off_t off, off_t length, fuse_file_info* fi) {
    Handle* h = handleOf(fi);
    if (mode != 0 && mode != FALLOC_FL_KEEP_SIZE) return (void)replyError(req, EOPNOTSUPP);
    struct stat before{};
    ::fstat(h->Fd, &before);
    const uint64_t end = static_cast<uint64_t>(off) + static_cast<uint64_t>(length);
    // Space kept beyond the end changes nothing a reader sees.
    if (mode == FALLOC_FL_KEEP_SIZE || !h->Tracking || end <= static_cast<uint64_t>(before.st_size))
        return (void)replyError(req, ::fallocate(h->Fd, mode, off, length) == 0 ? 0 : errno);
    std::vector<uint8_t> eof = le64(end);
    std::unique_lock order(h->In->Order);
    h->Tracking->operation(IRP_MJ_SET_INFORMATION, eof, 8, kEndOfFile, 0, 0, &order, [&](KR_JNL_IRP&) {
        return ::fallocate(h->Fd, 0, off, length) == 0 ? 0 : errno;
    });
    replyError(req, h->Tracking->Error);
}

fuse_lowlevel_ops makeOperations() {
    fuse_lowlevel_ops o{};
    o.init = opInit;
    o.lookup = opLookup;
    o.forget = opForget;
    o.forget_multi = opForgetMulti;
    o.getattr = opGetattr;
    o.setattr = opSetattr;
    o.readlink = opReadlink;
    o.mknod = opMknod;
    o.mkdir = opMkdir;
    o.unlink = opUnlink;
    o.rmdir = opRmdir;
    o.symlink = opSymlink;
    o.rename = opRename;
    o.link = opLink;
    o.open = opOpen;
    o.read = opRead;
    o.write = opWrite;
    o.release = opRelease;
    o.fsync = opFsync;
    o.opendir = opOpendir;
    o.readdir = opReaddir;
    o.releasedir = opReleasedir;
    o.fsyncdir = opFsync;
    o.statfs = opStatfs;
    o.setxattr = opSetxattr;
    o.getxattr = opGetxattr;
    o.listxattr = opListxattr;
    o.removexattr = opRemovexattr;
    o.create = opCreate;
    o.fallocate = opFallocate;
    return o;
}

}  // namespace

const fuse_lowlevel_ops krjnl_fuse::kFilterOperations = makeOperations();

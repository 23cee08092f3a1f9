// The FUSE pass-through filter: each request is done on the backing folder
// beneath the descriptor opened before the mount, and is reported to the
// journal writer as the operations its callback table expects (create,
// write, set information, set security, cleanup, close ...). A request
// that was captured is answered only once every journal wrote its entry.
#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include "driver/krjnl_fuse.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "driver/krjnl_fusefs.h"
#include "platform/fs/krfs.h"

using namespace kr::nt;
using namespace krjnl_fuse;

namespace krjnl_fuse {

// A thread that leads its process is the process: a signal 0 to it as a
// thread of its own group reaches it (or is refused for want of the right,
// which also says that it is one) only then. That spares reading the
// process's status file for most requesters, with one call and no
// descriptor.
uint32_t processOf(pid_t thread) {
    if (thread <= 0) return 0;
    if (::syscall(SYS_tgkill, thread, thread, 0) == 0 || errno == EPERM) return static_cast<uint32_t>(thread);
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(thread));
    std::ifstream status(path);
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Tgid:", 0) == 0) return static_cast<uint32_t>(std::strtoul(line.c_str() + 5, nullptr, 10));
    return static_cast<uint32_t>(thread);
}

uint32_t requester(fuse_req_t req) {
    const fuse_ctx* ctx = fuse_req_ctx(req);
    return ctx ? processOf(ctx->pid) : 0;
}

void lost(Filter* f, const std::u16string& name, bool directory) {
    if (!name.empty()) KrJnlCaptureLost(f->Device, name, directory);
}

int errnoOf(NTSTATUS s) {
    switch (static_cast<uint32_t>(s)) {
    case 0xC0000043: return EBUSY;       // sharing violation
    case 0xC0000054:                     // lock conflict
    case 0xC0000055: return EAGAIN;
    case 0xC000009A: return ENOMEM;
    case 0xC0000022: return EACCES;
    default: return EIO;
    }
}

// --- Operations through the callback table -----------------------------------------

NTSTATUS Call::pre(Filter* f) {
    Irp.Completion = [state = Signal](KR_JNL_IRP&) { state->signal(); };
    KrJnlOperationCallback cb = f->Table->Operation[Irp.MajorFunction];
    if (!cb) return STATUS_SUCCESS;
    const NTSTATUS s = cb(f->Device, &Irp);
    if (s == STATUS_PENDING) wait();
    return s;
}

void Call::wait() {
    std::unique_lock lock(Signal->M);
    if (!Signal->Done) {
        lock.unlock();
        serveWaitBegins();
        lock.lock();
    }
    Signal->C.wait(lock, [this] { return Signal->Done; });
}

NTSTATUS Call::post(Filter* f, std::unique_lock<std::mutex>* order) {
    if (!Irp.Completion) Irp.Completion = [state = Signal](KR_JNL_IRP&) { state->signal(); };
    KrJnlOperationCallback cb = f->Table->Operation[KR_JNL_POST_SLOT + Irp.MajorFunction];
    const NTSTATUS s = cb ? cb(f->Device, &Irp) : STATUS_SUCCESS;
    // Queued to its first journal: later changes of the file may go.
    if (order && order->owns_lock()) order->unlock();
    if (s == STATUS_MORE_PROCESSING_REQUIRED) {
        wait();
        return STATUS_SUCCESS;
    }
    return s;
}

uint32_t accessOf(int flags) {
    constexpr uint32_t read = FILE_READ_DATA | FILE_READ_EA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
    constexpr uint32_t write =
        FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
    switch (flags & O_ACCMODE) {
    case O_RDONLY: return read;
    case O_WRONLY: return write;
    default: return read | write;
    }
}

uint32_t dispositionOf(int flags) {
    if ((flags & O_CREAT) && (flags & O_EXCL)) return FILE_CREATE;
    if (flags & O_CREAT) return (flags & O_TRUNC) ? FILE_OVERWRITE_IF : FILE_OPEN_IF;
    return (flags & O_TRUNC) ? FILE_OVERWRITE : FILE_OPEN;
}

uint64_t Filter::fileObject() { return NextFileObject.fetch_add(1); }

Open::Open(Filter* f, fuse_req_t req, uint32_t pid) : F(f), Req(req), Pid(pid) {}

void Open::prepare(std::u16string name, uint32_t access, uint32_t disposition, bool directory) {
    KR_JNL_IRP& irp = Create.Irp;
    FileObject = F->fileObject();
    irp.MajorFunction = IRP_MJ_CREATE;
    irp.FileObject = FileObject;
    irp.RequestorProcessId = Pid;
    irp.Volume = F->Options.Volume;
    irp.FileName = std::move(name);
    irp.DesiredAccess = access;
    irp.Parameters[1] = disposition << 24 | (directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE);
    irp.Parameters[2] = uint32_t{FILE_SHARE_ALL} << 16;
    Directory = directory;
}

NTSTATUS Open::before() {
    const NTSTATUS s = Create.pre(F);
    Tracked = Create.Irp.FileRecord != nullptr;
    return s;
}

NTSTATUS Open::after(int error, const struct stat* st, int fd, std::unique_lock<std::mutex>* order) {
    KR_JNL_IRP& irp = Create.Irp;
    irp.Status = error ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    if (!error && st) irp.StreamContext = {static_cast<uint64_t>(st->st_dev), static_cast<uint64_t>(st->st_ino)};
    if (!Tracked) return STATUS_SUCCESS;
    // Only a journal reads the new file's security.
    if (!error && irp.Information == FILE_CREATED && fd >= 0)
        irp.Fill = [this, fd](KR_JNL_IRP& i) {
            constexpr uint32_t parts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
            if (kr::nt::securityBlobGet(fd, parts, Security) == STATUS_SUCCESS)
                i.SecurityDescriptor = {reinterpret_cast<const uint8_t*>(Security.data()), Security.size()};
        };
    const NTSTATUS s = Create.post(F, order);
    irp.Fill = nullptr;
    Tracked = Create.Irp.FileRecord != nullptr && !error;
    return s;
}

NTSTATUS Open::operation(uint8_t major, std::span<uint8_t> data, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3,
                         std::unique_lock<std::mutex>* order, const std::function<int(KR_JNL_IRP&)>& backing,
                         std::u16string rootName) {
    Call c;
    c.Irp.MajorFunction = major;
    c.Irp.FileObject = FileObject;
    c.Irp.RequestorProcessId = Pid;
    c.Irp.Data = data;
    c.Irp.Parameters[0] = p0;
    c.Irp.Parameters[1] = p1;
    c.Irp.Parameters[2] = p2;
    c.Irp.Parameters[3] = p3;
    c.Irp.RootDirectoryName = std::move(rootName);
    if (Tracked) {
        const NTSTATUS s = c.pre(F);
        if (s != STATUS_SUCCESS) {
            if (order) order->unlock();
            return s;
        }
    }
    const int error = backing ? backing(c.Irp) : 0;
    c.Irp.Status = error ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    if (Tracked) c.post(F, order);
    else if (order)
        order->unlock();
    Error = error;
    return error ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

void Open::close(bool deletePending, int fd) {
    if (!Tracked) return;
    if (deletePending) {
        auto files = KrJnlFileRecordsLock(F->Device);
        if (KR_JNL_FILE_RECORD* r = KrJnlFileRecordLookup(F->Device, FileObject)) r->DeletePending = true;
    }
    {
        Call c;
        c.Irp.MajorFunction = IRP_MJ_CLEANUP;
        c.Irp.FileObject = FileObject;
        c.Irp.RequestorProcessId = Pid;
        uint8_t basic[kr::nt::kBasicInformationSize];
        if (fd >= 0)
            c.Irp.Fill = [fd, &basic](KR_JNL_IRP& i) {
                if (NT_SUCCESS(kr::nt::basicInformationGet(fd, basic))) i.Data = basic;
            };
        // Its entries and the close's reach each journal with one write.
        c.Irp.CloseFollows = true;
        c.pre(F);
        c.post(F, nullptr);
    }
    Call c;
    c.Irp.MajorFunction = IRP_MJ_CLOSE;
    c.Irp.FileObject = FileObject;
    c.Irp.RequestorProcessId = Pid;
    c.pre(F);
    c.post(F, nullptr);
    KrJnlBatchRelease(F->Device, FileObject);
    Tracked = false;
}

}  // namespace krjnl_fuse

// --- Mounting ------------------------------------------------------------------------

int KrJnlFilterMount(KR_JNL_DEVICE_EXTENSION* device, const KR_JNL_CALLBACK_TABLE* table,
                     const KRJNL_FILTER_OPTIONS& options, KRJNL_FILTER** out) {
    *out = nullptr;
    auto f = std::make_unique<Filter>();
    f->Device = device;
    f->Table = table;
    f->Options = options;
    f->Root.Fd = ::open(options.Folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (f->Root.Fd < 0) return errno;
    struct stat st{};
    ::fstat(f->Root.Fd, &st);
    f->Root.Dev = st.st_dev;
    f->Root.Ino = st.st_ino;
    f->Root.Directory = true;
    nodesStart(f.get());
    const char* argv[] = {"kr-jnl", "-o", "allow_other,default_permissions,fsname=kr-jnl,subtype=kr-jnl"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    f->Session = fuse_session_new(&args, &kFilterOperations, sizeof kFilterOperations, f.get());
    fuse_opt_free_args(&args);  // the session may have added to them
    if (!f->Session) {
        nodesFree(f.get());
        ::close(f->Root.Fd);
        return ENOMEM;
    }
    // libfuse reports why a mount is refused only on standard error; the
    // device's rights tell the common cases apart.
    const int refused = ::access("/dev/fuse", R_OK | W_OK) != 0                         ? errno
                        : fuse_session_mount(f->Session, options.Folder.c_str()) != 0 ? EPERM
                                                                                       : 0;
    if (refused) {
        fuse_session_destroy(f->Session);
        nodesFree(f.get());
        ::close(f->Root.Fd);
        return refused;
    }
    f->Stop = ::eventfd(0, EFD_CLOEXEC);
    if (f->Stop < 0) {
        const int e = errno;
        fuse_session_unmount(f->Session);
        fuse_session_destroy(f->Session);
        nodesFree(f.get());
        ::close(f->Root.Fd);
        return e;
    }
    Filter* p = f.get();
    p->Loop = std::thread(serveMount, p);
    *out = reinterpret_cast<KRJNL_FILTER*>(f.release());
    return 0;
}

void KrJnlFilterUnmount(KRJNL_FILTER* filter) {
    auto* f = reinterpret_cast<Filter*>(filter);
    if (!f) return;
    // Unmounted lazily: a copy of the mount in another mount namespace
    // outlives it, and the device would never say the end. The serving
    // threads end on the filter's own stop event.
    fuse_session_exit(f->Session);
    const uint64_t one = 1;
    if (::write(f->Stop, &one, sizeof one) < 0) std::perror("kr-jnl: stop event");
    if (f->Loop.joinable()) f->Loop.join();
    fuse_session_unmount(f->Session);
    fuse_session_destroy(f->Session);
    nodesFree(f);
    ::close(f->Stop);
    ::close(f->Root.Fd);
    delete f;
}

namespace {

// The mount point and file-system type of each mount.
std::vector<std::pair<std::string, std::string>> mounts() {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root point options [optional...] - type source ...
        std::vector<std::string> fields;
        size_t at = 0;
        while (at < line.size()) {
            const size_t end = line.find(' ', at);
            fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (fields.size() < 5 || dash + 1 >= fields.size()) continue;
        // Octal escapes of blanks and the like in the mount point.
        std::string point;
        for (size_t i = 0; i < fields[4].size(); ++i) {
            if (fields[4][i] == '\\' && i + 3 < fields[4].size() + 0) {
                point += static_cast<char>(std::stoi(fields[4].substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                point += fields[4][i];
            }
        }
        out.emplace_back(point, fields[dash + 1]);
    }
    return out;
}

constexpr const char* kOurType = "fuse.kr-jnl";

}  // namespace

int KrJnlFilterStaleDetach(const std::string& folder) {
    for (const auto& [point, type] : mounts()) {
        if (point != folder || type != kOurType) continue;
        // Asked of the daemon itself: the kernel answers a plain stat from
        // the attributes it holds for a while, also for a mount whose
        // daemon is gone, which would keep a new start from mounting.
        struct statx st{};
        if (::statx(AT_FDCWD, folder.c_str(), AT_STATX_FORCE_SYNC, STATX_TYPE, &st) == 0) return EBUSY;
        if (errno != ENOTCONN) return errno;
        if (::umount2(folder.c_str(), MNT_DETACH) != 0) return errno;
    }
    return 0;
}

bool KrJnlFilterCovers(int fd, const std::vector<std::string>& folders) {
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink(procPath(fd).c_str(), buf, PATH_MAX);
    if (n <= 0) return true;
    const std::string path(buf, static_cast<size_t>(n));
    auto beneath = [&](const std::string& folder) {
        return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                                  (folder.back() == '/' || path[folder.size()] == '/'));
    };
    for (const std::string& folder : folders)
        if (beneath(folder)) return true;
    // On one of our mounts (a filtered folder of another daemon).
    std::string best;
    std::string bestType;
    for (const auto& [point, type] : mounts())
        if (beneath(point) && point.size() >= best.size()) {
            best = point;
            bestType = type;
        }
    return bestType == kOurType;
}

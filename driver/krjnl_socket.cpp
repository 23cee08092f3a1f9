// The device socket: frames in, device requests, frames out.
#include "driver/krjnl_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/krjnl_client.h"
#include "platform/fs/krnt.h"

using namespace kr::nt;

namespace {

// One connection: one handle of the device. Completions of pending
// requests may come after the connection ended; they find it closed.
struct Connection {
    int Fd = -1;
    KrJnlHandle Handle = 0;
    // Guards Closed, the sends and the closing of Fd. The serving thread and whichever threads
    // complete pending requests all reply through it, so frames are neither sent on a closed
    // descriptor nor on a number the system has since reused.
    std::mutex SendLock;
    bool Closed = false;
    // Set as the serving thread's last step and read by the acceptor without SendLock, hence
    // atomic. Once it is true, joining the thread takes no noticeable time.
    std::atomic<bool> Done{false};

    // Builds the whole frame before taking the lock: id, status, information and output length as
    // little-endian words at offsets 0, 4, 8 and 12, then the output. The socket is
    // SOCK_SEQPACKET, so one send is one frame. Send errors are dropped; MSG_NOSIGNAL turns a
    // vanished peer into such an error instead of a SIGPIPE that would end the daemon.
    void reply(uint32_t id, NTSTATUS status, uint32_t information, std::span<const uint8_t> output) {
        std::vector<uint8_t> frame(KR_JNL_FRAME_HEAD + output.size());
        kr::le::put32(frame.data(), id);
        kr::le::put32(frame.data() + 4, static_cast<uint32_t>(status));
        kr::le::put32(frame.data() + 8, information);
        kr::le::put32(frame.data() + 12, static_cast<uint32_t>(output.size()));
        if (!output.empty()) std::memcpy(frame.data() + KR_JNL_FRAME_HEAD, output.data(), output.size());
        std::lock_guard lock(SendLock);
        if (Closed) return;
        ssize_t n;
        do n = ::send(Fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
    }
    void reply(uint32_t id, const KR_JNL_IO_RESULT& r) { reply(id, r.Status, r.Information, r.Output); }
};

// The peer runs as the daemon's user: anyone else could make itself the
// primary control process and stop journaling.
bool peerAllowed(int fd, pid_t* pid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // For a Unix socket the kernel recorded these credentials when the peer connected, so the peer
    // cannot supply them itself.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    *pid = cred.pid;
    return cred.uid == ::geteuid();
}

// One frame and the descriptors it carried (at most one is kept).
struct Frame {
    std::vector<uint8_t> Bytes;
    int Fd = -1;
    ssize_t Length = 0;
};

// Blocks for the next frame and returns false when the peer has hung up or the read failed. On
// true the caller owns f.Fd, if it is not -1, and has to close it on every path.
bool receive(int fd, Frame& f) {
    f.Bytes.resize(KR_JNL_FRAME_HEAD + KR_JNL_FRAME_MAXIMUM);
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    iovec iov{f.Bytes.data(), f.Bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    KrJnlSocketWatch(fd, KR_JNL_SERVE_WATCH);
    // The flag sets close-on-exec as the descriptors arrive, leaving no moment in which a child
    // started by another thread could inherit them.
    do f.Length = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    while (f.Length < 0 && errno == EINTR);
    // The same Frame is used for each round, so the previous round's number, already closed by
    // then, must not survive.
    f.Fd = -1;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
        // The message length includes its aligned header. With a 16-byte header, two descriptors
        // give a length of 24, and (24 - 16) / 4 = 2.
        const size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int d;
            std::memcpy(&d, CMSG_DATA(cm) + i * sizeof(int), sizeof d);
            if (f.Fd < 0)
                f.Fd = d;
            else
                ::close(d);
        }
    }
    return f.Length > 0;
}

// Runs one connection from open to close on its own thread. Frames are taken one at a time, but a
// pending request does not hold up the loop: its reply is sent later by its completion, so replies
// can overtake each other and are matched by id.
void serve(KR_JNL_DEVICE_EXTENSION* device, std::shared_ptr<Connection> c, pid_t pid) {
    c->Handle = KrJnlDeviceOpen(device, static_cast<uint32_t>(pid));
    Frame f;
    while (receive(c->Fd, f)) {
        const uint8_t* b = f.Bytes.data();
        if (f.Length < static_cast<ssize_t>(KR_JNL_FRAME_HEAD)) {
            if (f.Fd >= 0) ::close(f.Fd);
            break;  // not our wire
        }
        const uint32_t id = kr::le::get32(b), code = kr::le::get32(b + 4), in = kr::le::get32(b + 8),
                       out = kr::le::get32(b + 12);
        // A view into f.Bytes, which the next receive overwrites.
        const std::span<const uint8_t> input(b + KR_JNL_FRAME_HEAD, f.Length - KR_JNL_FRAME_HEAD);
        // The stated input length must match what arrived, and a descriptor is accepted with one
        // request code only. Here the id is readable, so the peer gets an error and the connection
        // goes on, unlike after a frame too short to hold a head.
        if (in != input.size() || out > KR_JNL_FRAME_MAXIMUM ||
            (f.Fd >= 0 && code != IOCTL_KRJNL_JOURNAL_FILE)) {
            if (f.Fd >= 0) ::close(f.Fd);
            c->reply(id, STATUS_INVALID_PARAMETER, 0, {});
            continue;
        }
        // The input is the id of the request to cancel; the answer goes out under the cancel
        // frame's own id.
        if (code == KR_JNL_CANCEL_CODE) {
            const NTSTATUS s = input.size() == 4 ? KrJnlDeviceCancel(device, c->Handle, kr::le::get32(input.data()))
                                                 : STATUS_INVALID_PARAMETER;
            c->reply(id, s, 0, {});
            continue;
        }
        KR_JNL_DEVICE_REQUEST r;
        r.Code = code;
        r.Input = input;
        r.OutputLength = out;
        r.JournalFile = f.Fd;
        r.RequestId = id;
        // Holds a share of the connection, so a completion that comes after this thread has ended
        // still finds a valid object, sees Closed and sends nothing.
        r.Complete = [c, id](const KR_JNL_IO_RESULT& result) { c->reply(id, result); };
        const KR_JNL_IO_RESULT result = KrJnlDeviceControl(device, c->Handle, std::move(r));
        if (f.Fd >= 0) ::close(f.Fd);  // the device keeps a duplicate of what it takes
        // A pending request is answered through Complete; a reply here as well would give the peer
        // two for one id.
        if (result.Status != STATUS_PENDING) c->reply(id, result);
    }
    {
        // Replies of the cancellations below have nowhere to go.
        std::lock_guard lock(c->SendLock);
        c->Closed = true;
    }
    // Called with SendLock released, because completions run by the close may enter reply, which
    // takes that lock.
    KrJnlDeviceClose(device, c->Handle);
    std::lock_guard lock(c->SendLock);
    ::close(c->Fd);
    c->Fd = -1;
    c->Done = true;
}

}  // namespace

// One acceptor thread plus one thread for each connection. Nothing ever reads the byte written to
// Wake, so the pipe stays readable and each later poll sees the stop too.
struct KRJNL_SOCKET_SERVER {
    KR_JNL_DEVICE_EXTENSION* Device = nullptr;
    std::string Path;
    int Listener = -1;
    int Wake[2] = {-1, -1};
    std::thread Acceptor;
    std::mutex Lock;
    struct Peer {
        std::shared_ptr<Connection> C;
        std::thread T;
    };
    std::list<Peer> Peers;

    void accept() {
        for (;;) {
            pollfd p[2] = {{Listener, POLLIN, 0}, {Wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Tested before the listener, so that waiting connections cannot delay a stop.
            if (p[1].revents) return;
            const int fd = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // Out of descriptors the connection stays queued: tried
                // again a little later rather than at once without end.
                if (errno == EMFILE || errno == ENFILE) ::poll(&p[1], 1, 100);
                continue;
            }
            pid_t pid = 0;
            if (!peerAllowed(fd, &pid)) {
                ::close(fd);
                continue;
            }
            auto c = std::make_shared<Connection>();
            c->Fd = fd;
            std::lock_guard lock(Lock);
            // Finished threads are joined here, when the next peer is accepted; the rest wait for
            // KrJnlSocketStop.
            std::erase_if(Peers, [](Peer& p) {
                if (!p.C->Done) return false;
                p.T.join();
                return true;
            });
            Peers.push_back({c, std::thread(serve, Device, c, pid)});
        }
    }
};

namespace {

// A socket at `path` that nobody answers any more is a dead daemon's.
int staleRemove(const std::string& path, const sockaddr_un& addr) {
    struct stat st{};
    // Looks at the entry itself, so a symbolic link counts as something that is not a socket and
    // is left alone. Nothing at the path is the usual case and returns 0.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return EEXIST;
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0) return errno;
    const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (live) return EADDRINUSE;
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

}  // namespace

int KrJnlSocketStart(KR_JNL_DEVICE_EXTENSION* device, const std::string& path, KRJNL_SOCKET_SERVER** server) {
    *server = nullptr;
    sockaddr_un addr{};
    // Leaves room for the terminating zero: with a 108-byte sun_path the longest path is 107
    // bytes.
    if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (int e = staleRemove(path, addr)) return e;
    auto s = std::make_unique<KRJNL_SOCKET_SERVER>();
    s->Device = device;
    s->Path = path;
    s->Listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s->Listener < 0) return errno;
    const int size = static_cast<int>(2 * (KR_JNL_FRAME_HEAD + KR_JNL_FRAME_MAXIMUM));
    ::setsockopt(s->Listener, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // Creates the socket with mode 0777 & ~0177 = 0600 from the start, with no moment in which
    // others could connect. The mask belongs to the whole process and is put back right after
    // bind.
    const mode_t old = ::umask(0177);
    const int bound = ::bind(s->Listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int bindError = errno;
    ::umask(old);
    if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(s->Listener, 16) != 0 ||
        ::pipe2(s->Wake, O_CLOEXEC) != 0) {
        // Saved before the calls below can change errno. The path is unlinked only if bind made
        // it.
        const int e = bound != 0 ? bindError : errno;
        ::close(s->Listener);
        if (bound == 0) ::unlink(path.c_str());
        return e;
    }
    // Started last, when all the fields it reads are set. The object keeps its address when
    // ownership passes to the caller, who gives it back through KrJnlSocketStop.
    s->Acceptor = std::thread([p = s.get()] { p->accept(); });
    *server = s.release();
    return 0;
}

void KrJnlSocketStop(KRJNL_SOCKET_SERVER* s) {
    if (!s) return;
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(s->Wake[1], &c, 1);
    s->Acceptor.join();
    ::close(s->Listener);
    ::unlink(s->Path.c_str());
    // Needs no Lock: the acceptor has been joined, so the list no longer changes. SendLock keeps
    // the serving thread from closing Fd between the test and the shutdown, which wakes its
    // blocked read.
    for (auto& p : s->Peers) {
        std::lock_guard lock(p.C->SendLock);
        if (p.C->Fd >= 0) ::shutdown(p.C->Fd, SHUT_RDWR);
    }
    // A separate loop, so that all connections wind down together, and without SendLock, which the
    // serving threads need to finish.
    for (auto& p : s->Peers) p.T.join();
    ::close(s->Wake[0]);
    ::close(s->Wake[1]);
    delete s;
}

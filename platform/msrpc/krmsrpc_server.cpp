// The server: endpoints, one poll loop that reads requests and writes
// replies without ever blocking on a peer, and call threads that run the
// procedures. Everything a running call still uses (its connection, the
// procedure table, the state it reports back to) is held by shared
// pointers, so that stopping need not wait for it.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/msrpc/krmsrpc.h"
#include "platform/msrpc/krmsrpc_internal.h"

namespace kr::msrpc {

using detail::Fd;
using Clock = std::chrono::steady_clock;

namespace {

// Datagram calls waiting or running at a time; beyond that the socket is
// not read and the kernel drops what does not fit its buffer.
constexpr std::size_t kUdpBacklog = 64;

// Entries are shared as const once registered, so a call can use its handlers without holding the
// state's mutex.
struct Iface {
    InterfaceId id;
    // A request's procedure number is the index here. An empty handler marks a number that is
    // answered with kStatusBadProcedure.
    std::vector<Handler> procedures;
};

// A stream connection. Only the loop touches it, except that a call holds
// it (and so its descriptor) until the call ends.
struct Conn {
    // Closed when the last holder of the connection lets go, so the kernel can't give this number
    // to a new connection while a call still uses it.
    Fd fd;
    CallContext ctx;
    FrameReader reader{FrameReader::Kind::Request};
    std::vector<uint8_t> out;  // the reply being sent
    std::size_t outAt = 0;
    bool busy = false;    // a call runs for it; not polled meanwhile
    bool closed = false;  // dropped by the loop
    // Covers whichever wait is current: for the first byte of a request, for the rest of it, or
    // for the peer to take the reply.
    Clock::time_point deadline;
};

// Has what a call thread needs, so that it needn't look into the loop's data. A null conn marks a
// datagram call, whose answer goes to peer.
struct Call {
    std::shared_ptr<Conn> conn;  // stream calls
    sockaddr_in peer{};          // datagram calls
    CallContext ctx;
    std::shared_ptr<const Iface> iface;
    uint32_t procedure = 0;
    std::vector<uint8_t> payload;
};

struct Done {
    std::shared_ptr<Conn> conn;
    sockaddr_in peer{};
    std::vector<uint8_t> frame;
};

// Shared by the server, its loop and the call threads, and kept alive by whichever ends last. The
// mutex guards the members from queue to listening, while options and wake are set up before any
// sharing.
struct State {
    explicit State(const ServerOptions& o) : options(o), wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        // With a limit of zero no call thread would be started, and queued calls would wait
        // forever.
        options.maxCalls = std::max(1u, options.maxCalls);
        options.maxConnections = std::max(1u, options.maxConnections);
    }
    // Wakes the loop out of poll(). The eventfd adds up what is written, so several signals before
    // the next read cost one wake-up.
    void signal() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
    }

    ServerOptions options;
    Fd wake;
    std::mutex mutex;
    std::condition_variable work;         // a call queued, or stopping
    std::condition_variable listenEnded;  // listening went false
    std::deque<Call> queue;
    std::vector<Done> done;
    std::vector<std::shared_ptr<const Iface>> interfaces;
    unsigned threads = 0;  // call threads alive
    unsigned running = 0;  // of those, running a call
    // Once set it stays set, which is why a stopped server can't open endpoints or serve again.
    bool stopping = false;
    bool listening = false;
};

// The interface and procedure a request names; null with the status to
// answer when there is none.
std::shared_ptr<const Iface> findProcedure(State& s, const RequestHeader& h, uint32_t& status) {
    // The lock covers just the search; the returned pointer keeps the entry alive afterwards.
    std::lock_guard lock(s.mutex);
    status = kStatusUnknownInterface;
    for (const auto& i : s.interfaces) {
        // The major version must be equal and the requested minor at most the registered one: a
        // registered 1.2 serves requests for 1.0 to 1.2.
        if (i->id.uuid != h.iface.uuid || i->id.major != h.iface.major || h.iface.minor > i->id.minor) continue;
        if (h.procedure >= i->procedures.size() || !i->procedures[h.procedure]) {
            // registerInterface allows one entry for an identity and major version, so no later
            // entry could match and the search ends here.
            status = kStatusBadProcedure;
            return nullptr;
        }
        status = kStatusOk;
        return i;
    }
    return nullptr;
}

// Runs without the state's mutex, so a slow procedure holds up neither the loop nor other calls.
std::vector<uint8_t> runCall(const Call& call) {
    std::vector<uint8_t> reply;
    uint32_t status;
    // The thread's outermost frame: nothing may leave it.
    try {
        status = call.iface->procedures[call.procedure](call.ctx, call.payload, reply);
    } catch (...) {
        status = kStatusCallFailed;
        // The procedure may have filled part of the reply before it threw, and that part mustn't
        // go out with a failure status.
        reply.clear();
    }
    if (reply.size() > kMaxPayload) {
        status = kStatusOutOfResources;
        reply.clear();
    }
    std::vector<uint8_t> frame = encodeReply(status, reply);
    // The datagram limit applies to the whole frame, header included, so it is tested after
    // encoding. The result is an error frame without payload instead of one too large to send.
    if (!call.conn && frame.size() > kMaxDatagram) frame = encodeReply(kStatusOutOfResources, {});
    return frame;
}

// Threads are detached and hold their own reference to the state, so one may outlive the Server
// object while its procedure finishes.
void callThread(std::shared_ptr<State> s) {
    pthread_setname_np(pthread_self(), "msrpc call");
    std::unique_lock lock(s->mutex);
    while (true) {
        s->work.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
        // Stopping comes before queued work: calls not yet begun are abandoned.
        if (s->stopping) break;
        Call call = std::move(s->queue.front());
        s->queue.pop_front();
        ++s->running;
        // The mutex is released for the length of the call and taken again before the counters and
        // the result list are touched.
        lock.unlock();
        std::vector<uint8_t> frame = runCall(call);
        lock.lock();
        --s->running;
        // After a stop the loop no longer collects results, so the frame is dropped and the
        // connection is released along with the call.
        if (!s->stopping) {
            s->done.push_back({std::move(call.conn), call.peer, std::move(frame)});
            s->signal();
        }
    }
    // The loop is left with the mutex held, so the count changes under it.
    --s->threads;
}

std::string addressText(in_addr_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{address};
    return ::inet_ntop(AF_INET, &a, text, sizeof text) ? text : "";
}

// This machine's address for bindings of an endpoint bound to every
// address: the first non-loopback IPv4 address of an interface that is up.
std::string primaryAddress() {
    ifaddrs* list = nullptr;
    // The loopback address stands in when the interfaces can't be listed or none qualifies.
    std::string found = "127.0.0.1";
    if (::getifaddrs(&list) != 0) return found;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface may have no address at all, so the pointer is tested before the family is
        // read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
            (i->ifa_flags & IFF_LOOPBACK))
            continue;
        found = addressText(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        break;
    }
    ::freeifaddrs(list);
    return found;
}

// A socket at `path` that no server answers any more is removed.
int clearStaleSocket(const std::string& path, const sockaddr_un& addr) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    // Anything other than a socket is left in place and reported as an address in use.
    if (!S_ISSOCK(st.st_mode)) return EADDRINUSE;
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe) return errno;
    // A refused connection means the file is there but nobody listens. Success, or another error
    // such as a full backlog, is taken as a server still in use.
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno != ECONNREFUSED)
        return EADDRINUSE;
    // If the file has vanished in the meantime the path is free, which is the aim.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace

// Two mutexes are in use: endpointMutex for the descriptors, paths and bound addresses, and the
// state's for the rest. Code needing both takes endpointMutex first; the reverse order could
// deadlock.
struct Server::Impl {
    explicit Impl(const ServerOptions& options) : state(std::make_shared<State>(options)) {}

    // Endpoints are opened only before listen(): a server serves once.
    int checkIdle() const {
        std::lock_guard lock(state->mutex);
        return state->listening || state->stopping ? EALREADY : 0;
    }
    int openIp(Fd& slot, sockaddr_in& bound, int type, std::string_view port, std::string_view address);
    void closeEndpoints();

    std::shared_ptr<State> state;
    mutable std::mutex endpointMutex;
    Fd local, tcp, udp;
    std::string localEndpoint, localPath;
    // Device and inode identify the socket file this server created, so that closeEndpoints can
    // tell it from a later one at the same path.
    dev_t localDev = 0;
    ino_t localIno = 0;
    sockaddr_in tcpBound{}, udpBound{};
};

int Server::Impl::openIp(Fd& slot, sockaddr_in& bound, int type, std::string_view port, std::string_view address) {
    std::lock_guard lock(endpointMutex);
    // endpointMutex stays held until the end, so listen() can't start while an endpoint is half
    // open.
    if (int e = checkIdle()) return e;
    if (slot) return EEXIST;
    sockaddr_in addr{};
    if (int e = detail::resolve(address, port, type, addr)) return e;
    Fd fd(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return errno;
    int one = 1;
    // This lets a restarted server bind while old TCP connections linger in TIME_WAIT. For UDP on
    // Linux the option would let two sockets share the port, so it isn't set.
    if (type == SOCK_STREAM) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return errno;
    if (type == SOCK_STREAM && ::listen(fd.get(), SOMAXCONN) != 0) return errno;
    // Asking for port 0 makes the kernel choose one, and getsockname fetches the real number for
    // tcpPort, udpPort and bindings.
    socklen_t len = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return errno;
    // The slot is filled as the last step. On an earlier failure fd closes itself and the endpoint
    // can be tried again.
    slot = std::move(fd);
    return 0;
}

// May run twice, at the end of listen() and in the destructor; the second time the descriptors are
// empty and nothing happens.
void Server::Impl::closeEndpoints() {
    std::lock_guard lock(endpointMutex);
    if (local) {
        // Only our own socket goes: a later server may have replaced it.
        struct stat st {};
        if (::lstat(localPath.c_str(), &st) == 0 && st.st_dev == localDev && st.st_ino == localIno)
            ::unlink(localPath.c_str());
        local.reset();
    }
    tcp.reset();
    udp.reset();
}

// ---- The loop ---------------------------------------------------------

namespace {

// Runs wholly in the thread that called listen(), so its own members need no lock. Calls leave
// through the state's queue, and their results come back through its done list.
class Loop {
public:
    Loop(std::shared_ptr<State> state, int local, int tcp, int udp)
        : self_(std::move(state)), s_(*self_), local_(local), tcp_(tcp), udp_(udp),
          datagram_(kRequestHeaderSize + kMaxPayload + 1) {}

    // 0 once stopped, else what poll gave.
    int run();

private:
    void finishCalls();
    void accept(int listener, Transport transport);
    void receiveDatagrams();
    void read(const std::shared_ptr<Conn>& c);
    void request(const std::shared_ptr<Conn>& c);
    void startReply(const std::shared_ptr<Conn>& c, std::vector<uint8_t> frame);
    void write(const std::shared_ptr<Conn>& c);
    void drop(const std::shared_ptr<Conn>& c);
    void dispatch(Call call);
    void sendDatagram(const sockaddr_in& peer, const std::vector<uint8_t>& frame);
    bool stopping() {
        std::lock_guard lock(s_.mutex);
        return s_.stopping;
    }

    std::shared_ptr<State> self_;
    // Refers to the object self_ holds, so self_ has to be declared, and thus initialised, before
    // it.
    State& s_;
    int local_, tcp_, udp_;
    std::map<int, std::shared_ptr<Conn>> conns_;
    // Counts datagram calls from dispatch until finishCalls handles the result, so queued, running
    // and finished ones all use up the backlog.
    std::size_t udpCalls_ = 0;
    Clock::time_point now_ = Clock::now();
    Clock::time_point acceptPausedUntil_{};
    std::vector<uint8_t> datagram_;
};

int Loop::run() {
    int error = 0;
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Conn>> polled;
    while (!stopping()) {
        fds.clear();
        polled.clear();
        // Slots 0 to 3 are fixed: wake, local, TCP, UDP. Connections follow, so polled[i] belongs
        // to fds[4 + i].
        fds.push_back({s_.wake.get(), POLLIN, 0});
        bool acceptNow = conns_.size() < s_.options.maxConnections && now_ >= acceptPausedUntil_;
        // poll() ignores a negative descriptor. That keeps the slots in place while a listener is
        // absent or paused.
        fds.push_back({acceptNow ? local_ : -1, POLLIN, 0});
        fds.push_back({acceptNow ? tcp_ : -1, POLLIN, 0});
        fds.push_back({udpCalls_ < kUdpBacklog ? udp_ : -1, POLLIN, 0});
        auto wakeAt = Clock::time_point::max();
        // A pause needs a time-out to end it. At the connection limit none is needed, since the
        // end of a connection wakes the loop anyway.
        if (!acceptNow && now_ < acceptPausedUntil_) wakeAt = acceptPausedUntil_;
        for (auto& [fd, c] : conns_) {
            // A running call has no deadline here, and further bytes from its peer wait in the
            // kernel until the reply is on its way.
            if (c->busy) continue;
            // While a reply is pending the loop waits just for room to send, so a peer that
            // doesn't read can't pile up further requests.
            fds.push_back({fd, static_cast<short>(c->out.empty() ? POLLIN : POLLOUT), 0});
            polled.push_back(c);
            wakeAt = std::min(wakeAt, c->deadline);
        }
        int timeout = -1;
        if (wakeAt != Clock::time_point::max()) {
            // Rounding up turns 0.4 ms into 1 ms. Rounding down would give 0 and make the loop
            // spin until the deadline. The cap of 60000 keeps the value within int, and a longer
            // wait simply goes round again.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 60000));
        }
        int n = ::poll(fds.data(), fds.size(), timeout);
        // One time is taken for the whole round and used for all new deadlines and the check at
        // its end.
        now_ = Clock::now();
        if (n < 0 && errno != EINTR) {
            error = errno;
            break;
        }
        if (n > 0 && (fds[0].revents & POLLIN)) {
            // Reading resets the counter before the results are collected, so a call that finishes
            // afterwards makes the next poll() return at once.
            uint64_t count;
            [[maybe_unused]] ssize_t r = ::read(s_.wake.get(), &count, sizeof count);
        }
        if (stopping()) break;
        // Finished calls come first because they free datagram places that receiveDatagrams can
        // use in this same round.
        finishCalls();
        if (n > 0) {
            if (fds[1].revents & POLLIN) accept(local_, Transport::Local);
            if (fds[2].revents & POLLIN) accept(tcp_, Transport::Tcp);
            if (fds[3].revents & POLLIN) receiveDatagrams();
            for (std::size_t i = 0; i < polled.size(); ++i) {
                const auto& c = polled[i];
                short ev = fds[4 + i].revents;
                if (c->closed || ev == 0) continue;
                if (!c->out.empty()) {
                    // A peer that hung up can't take the rest of a reply. A connection waiting for
                    // a request goes to read() instead, which still takes the bytes that arrived
                    // before the end.
                    if (ev & (POLLERR | POLLHUP)) drop(c);
                    else write(c);
                } else {
                    read(c);
                }
            }
        }
        // Deadlines are tested after the reading and writing, so progress made in this round
        // counts. The list holds references, so a connection dropped above can still be asked.
        for (const auto& c : polled)
            if (!c->closed && !c->busy && c->deadline <= now_) drop(c);
    }
    // A running call may keep a descriptor open past this point, so shutdown tells the peer now
    // instead of when that call ends.
    for (auto& [fd, c] : conns_) {
        c->closed = true;
        ::shutdown(fd, SHUT_RDWR);
    }
    conns_.clear();
    return error;
}

void Loop::finishCalls() {
    std::vector<Done> done;
    {
        std::lock_guard lock(s_.mutex);
        // Swapping the list out keeps the lock short, and sending happens without it.
        done.swap(s_.done);
    }
    for (auto& d : done) {
        if (!d.conn) {
            --udpCalls_;
            sendDatagram(d.peer, d.frame);
            continue;
        }
        d.conn->busy = false;
        if (!d.conn->closed) startReply(d.conn, std::move(d.frame));
    }
}

void Loop::accept(int listener, Transport transport) {
    // Takes connections until none is waiting or the limit is reached; the rest stay in the
    // listener's backlog.
    while (conns_.size() < s_.options.maxConnections) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // ECONNABORTED means this peer left before being accepted, and others may still be
            // waiting.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors: the listener stays readable, so rest a
            // moment rather than spin.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                acceptPausedUntil_ = now_ + std::chrono::milliseconds(100);
            return;
        }
        auto c = std::make_shared<Conn>();
        c->fd.reset(fd);
        c->ctx.transport = transport;
        c->ctx.socket = fd;
        if (transport == Transport::Local) {
            ucred cred{};
            socklen_t size = sizeof cred;
            // The kernel supplies these identities, not the peer's message. If the query fails,
            // hasCredentials isn't set.
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && size == sizeof cred) {
                c->ctx.hasCredentials = true;
                c->ctx.uid = cred.uid;
                c->ctx.gid = cred.gid;
                c->ctx.pid = cred.pid;
            }
        } else if (peer.ss_family == AF_INET) {
            const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
            // The address keeps network byte order, while the port is converted to host order.
            c->ctx.peerAddress = in.sin_addr.s_addr;
            c->ctx.peerPort = ntohs(in.sin_port);
        }
        c->deadline = now_ + s_.options.idleTimeout;
        conns_[fd] = std::move(c);
    }
}

void Loop::receiveDatagrams() {
    // At most 64 datagrams are tried per round, so a steady stream of them can't starve the
    // connections.
    for (int i = 0; i < 64 && udpCalls_ < kUdpBacklog; ++i) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // MSG_TRUNC makes recvfrom return the datagram's real length even when it doesn't fit, so
        // an oversized one shows as n greater than the buffer and is skipped below.
        ssize_t n = ::recvfrom(udp_, datagram_.data(), datagram_.size(), MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&peer), &len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        RequestHeader h;
        std::span<const uint8_t> payload;
        if (static_cast<std::size_t>(n) > datagram_.size() ||
            !parseRequest({datagram_.data(), static_cast<std::size_t>(n)}, h, payload))
            continue;
        uint32_t status;
        auto iface = findProcedure(s_, h, status);
        if (!iface) {
            // A request without a procedure is answered directly and doesn't count against the
            // backlog.
            sendDatagram(peer, encodeReply(status, {}));
            continue;
        }
        Call call;
        call.peer = peer;
        call.ctx.transport = Transport::Udp;
        call.ctx.peerAddress = peer.sin_addr.s_addr;
        call.ctx.peerPort = ntohs(peer.sin_port);
        call.iface = std::move(iface);
        call.procedure = h.procedure;
        // The payload points into the shared receive buffer, which the next datagram overwrites,
        // so the call gets a copy.
        call.payload.assign(payload.begin(), payload.end());
        // finishCalls takes this back when the result arrives.
        ++udpCalls_;
        dispatch(std::move(call));
    }
}

void Loop::read(const std::shared_ptr<Conn>& c) {
    while (true) {
        auto room = c->reader.room();
        ssize_t n = ::recv(c->fd.get(), room.data(), room.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Zero means the peer closed its end. A request cut off half-way is discarded with the
        // connection.
        if (n <= 0) return drop(c);
        // The whole request must arrive within the time-out from its first byte.
        if (!c->reader.started()) c->deadline = now_ + s_.options.ioTimeout;
        // Later bytes don't move the deadline, so a peer sending one byte at a time can't hold the
        // connection open indefinitely.
        auto state = c->reader.received(static_cast<std::size_t>(n));
        if (state == FrameReader::State::Oversize) return drop(c);
        if (state == FrameReader::State::Complete) return request(c);
    }
}

void Loop::request(const std::shared_ptr<Conn>& c) {
    RequestHeader h = decodeRequestHeader(c->reader.header().first<kRequestHeaderSize>());
    // Header and payload are taken out before reset() readies the reader for the next request.
    std::vector<uint8_t> payload = c->reader.takePayload();
    c->reader.reset();
    uint32_t status;
    auto iface = findProcedure(s_, h, status);
    // An unknown interface or procedure costs the peer an error reply, not its connection.
    if (!iface) return startReply(c, encodeReply(status, {}));
    // Set before the call is handed over; finishCalls clears it. In between the connection is
    // neither polled nor timed out.
    c->busy = true;
    Call call;
    call.conn = c;
    call.ctx = c->ctx;
    call.iface = std::move(iface);
    call.procedure = h.procedure;
    call.payload = std::move(payload);
    dispatch(std::move(call));
}

void Loop::startReply(const std::shared_ptr<Conn>& c, std::vector<uint8_t> frame) {
    c->out = std::move(frame);
    c->outAt = 0;
    c->deadline = now_ + s_.options.ioTimeout;
    // Trying at once means a reply that fits the socket buffer needs no extra poll round.
    write(c);
}

void Loop::write(const std::shared_ptr<Conn>& c) {
    while (c->outAt < c->out.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; otherwise SIGPIPE could end the
        // process.
        ssize_t n = ::send(c->fd.get(), c->out.data() + c->outAt, c->out.size() - c->outAt,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // outAt remembers how far the reply got, and the non-empty buffer makes run() poll for
        // room to send.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0) return drop(c);
        c->outAt += static_cast<std::size_t>(n);
    }
    // An empty buffer switches the connection back to waiting for a request, now under the idle
    // time-out.
    c->out.clear();
    c->outAt = 0;
    c->deadline = now_ + s_.options.idleTimeout;
}

void Loop::drop(const std::shared_ptr<Conn>& c) {
    if (c->closed) return;
    c->closed = true;
    ::shutdown(c->fd.get(), SHUT_RDWR);
    // Callers pass a reference held outside conns_, so erasing the map's entry doesn't destroy the
    // connection while it is still used here.
    conns_.erase(c->fd.get());
}

void Loop::dispatch(Call call) {
    std::lock_guard lock(s_.mutex);
    s_.queue.push_back(std::move(call));
    // A thread is added when the idle ones can't cover the queue: with 3 threads, 2 running and 2
    // calls queued, 1 < 2 starts a fourth if maxCalls allows it.
    if (s_.threads - s_.running < s_.queue.size() && s_.threads < s_.options.maxCalls) {
        try {
            std::thread(callThread, self_).detach();
            // The new thread needs the mutex held here before it can do anything, so it is counted
            // before it could subtract itself.
            ++s_.threads;
        } catch (const std::system_error&) {
            // No thread now: the call waits for one that ends its call.
        }
    }
    s_.work.notify_one();
}

void Loop::sendDatagram(const sockaddr_in& peer, const std::vector<uint8_t>& frame) {
    // A datagram that cannot go now is lost, as datagrams may be; the
    // caller sends its request again.
    ::sendto(udp_, frame.data(), frame.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
}

}  // namespace

// ---- Server -------------------------------------------------------------

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

// The loop uses descriptors the endpoints own, so the destructor asks it to stop and waits for
// listening to end before closing them. It doesn't wait for call threads, and it mustn't run in
// the thread that is inside listen().
Server::~Server() {
    stop();
    {
        std::unique_lock lock(impl_->state->mutex);
        impl_->state->listenEnded.wait(lock, [&] { return !impl_->state->listening; });
    }
    impl_->closeEndpoints();
}

int Server::useLocal(std::string_view endpoint) {
    std::lock_guard lock(impl_->endpointMutex);
    if (int e = impl_->checkIdle()) return e;
    std::string path = localEndpointPath(endpoint);
    if (path.empty()) return EINVAL;
    if (impl_->local) return EEXIST;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating null must both fit in sun_path.
    if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int error = 0;
    if (detail::runFolder(error).empty()) return error;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return errno;
    auto bindIt = [&] { return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr); };
    // Binding is tried first, and an existing file is examined only after EADDRINUSE. After a
    // stale socket is removed there is one more try.
    if (bindIt() != 0) {
        if (errno != EADDRINUSE) return errno;
        if (int e = clearStaleSocket(path, addr)) return e;
        if (bindIt() != 0) return errno;
    }
    struct stat st {};
    // Connecting to a Unix socket needs write permission on its file, and bind() created it
    // subject to the umask. stat then records which file is ours.
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), SOMAXCONN) != 0 || ::stat(path.c_str(), &st) != 0) {
        // errno is saved because unlink may overwrite it.
        int e = errno;
        ::unlink(path.c_str());
        return e;
    }
    impl_->local = std::move(fd);
    impl_->localEndpoint = endpoint;
    impl_->localPath = path;
    impl_->localDev = st.st_dev;
    impl_->localIno = st.st_ino;
    return 0;
}

int Server::useTcp(std::string_view port, std::string_view address) {
    return impl_->openIp(impl_->tcp, impl_->tcpBound, SOCK_STREAM, port, address);
}

int Server::useUdp(std::string_view port, std::string_view address) {
    return impl_->openIp(impl_->udp, impl_->udpBound, SOCK_DGRAM, port, address);
}

bool Server::hasEndpoints() const {
    std::lock_guard lock(impl_->endpointMutex);
    return impl_->local || impl_->tcp || impl_->udp;
}

// Gives the port actually bound, also when 0 was asked for, and 0 when there is no TCP endpoint.
uint16_t Server::tcpPort() const {
    std::lock_guard lock(impl_->endpointMutex);
    return impl_->tcp ? ntohs(impl_->tcpBound.sin_port) : 0;
}

uint16_t Server::udpPort() const {
    std::lock_guard lock(impl_->endpointMutex);
    return impl_->udp ? ntohs(impl_->udpBound.sin_port) : 0;
}

std::vector<Binding> Server::bindings() const {
    std::lock_guard lock(impl_->endpointMutex);
    std::vector<Binding> out;
    if (impl_->local) out.push_back({Transport::Local, hostName(), impl_->localEndpoint});
    auto ip = [&](Transport t, const sockaddr_in& a) {
        // A client can't connect to the any address, so the machine's primary address is published
        // instead.
        std::string address = a.sin_addr.s_addr == htonl(INADDR_ANY) ? primaryAddress() : addressText(a.sin_addr.s_addr);
        out.push_back({t, address, std::to_string(ntohs(a.sin_port))});
    };
    if (impl_->tcp) ip(Transport::Tcp, impl_->tcpBound);
    if (impl_->udp) ip(Transport::Udp, impl_->udpBound);
    return out;
}

// Interfaces may be added while the server listens, since findProcedure searches the list under
// the same mutex.
int Server::registerInterface(const InterfaceId& iface, std::vector<Handler> procedures) {
    if (procedures.empty()) return EINVAL;
    auto entry = std::make_shared<Iface>(Iface{iface, std::move(procedures)});
    std::lock_guard lock(impl_->state->mutex);
    for (const auto& i : impl_->state->interfaces)
        if (i->id.uuid == iface.uuid && i->id.major == iface.major) return EEXIST;
    impl_->state->interfaces.push_back(std::move(entry));
    return 0;
}

int Server::listen() {
    State& s = *impl_->state;
    int local, tcp, udp;
    {
        // The order of the locks is the order of useLocal and openIp.
        std::lock_guard endpoints(impl_->endpointMutex);
        std::lock_guard lock(s.mutex);
        // A stop() that came earlier isn't an error: the loop sees the flag before its first poll
        // and listen() returns 0.
        if (s.listening) return EALREADY;
        if (!impl_->local && !impl_->tcp && !impl_->udp) return EINVAL;
        s.listening = true;
        // The loop gets plain numbers, with -1 for an absent endpoint; ownership stays with Impl.
        local = impl_->local ? impl_->local.get() : -1;
        tcp = impl_->tcp ? impl_->tcp.get() : -1;
        udp = impl_->udp ? impl_->udp.get() : -1;
    }
    // The loop runs in the caller's thread with neither mutex held, so this blocks until stop() or
    // a poll failure.
    int error = Loop(impl_->state, local, tcp, udp).run();
    impl_->closeEndpoints();
    {
        std::lock_guard lock(s.mutex);
        // Needed when the loop ended by an error: without it idle call threads would wait forever.
        s.stopping = true;
        // Abandoned calls and results hold references to their connections, and clearing them lets
        // those descriptors close.
        s.queue.clear();
        s.done.clear();
        s.listening = false;
    }
    s.work.notify_all();
    s.listenEnded.notify_all();
    return error;
}

// Sets the flag and returns without waiting. Idle call threads wake through the condition
// variable, and the loop wakes through the eventfd because it sleeps in poll().
void Server::stop() {
    {
        std::lock_guard lock(impl_->state->mutex);
        impl_->state->stopping = true;
    }
    impl_->state->work.notify_all();
    impl_->state->signal();
}

}  // namespace kr::msrpc

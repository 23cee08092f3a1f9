// The ONC RPC server: transports, the wait loop and the workers.
#include "service/cs/tsserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <rpc/pmap_clnt.h>
#include <rpc/svc_auth.h>
#include <rpc/svc_mt.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/cs/cs_internal.h"
#include "service/cs/tsdispatch.h"

namespace {

// Serves RPC calls over UDP and TCP from one loop thread and a pool of workers. The loop polls the
// sockets, gathers TCP bytes into records and hands each complete record to a worker, which
// decodes it, dispatches it and replies; datagrams are served on the loop thread itself. A
// connection's busy flag says who owns it, and workers give it back through a locked list and an
// eventfd that wakes the loop. The state lives in gServer, and a run goes through tsServerStart,
// tsServerInterrupt and tsServerFinish in that order.
constexpr size_t kMaxWorkers = 64;
// Limits each wait for room in the socket, not the whole reply: a peer that keeps reading slowly
// starts the wait anew.
constexpr int kSendTimeoutMs = 10000;
constexpr size_t kDatagramMax = 65535;
constexpr size_t kReadChunk = 65536;

// ---- Transports ------------------------------------------------------------------------

// One transport: the run time's record, its extension (authentication
// state) and the request being served on it.
struct Transport {
    SVCXPRT xprt{};
    SVCXPRT_EXT ext{};
    sockaddr_in peer{};
    int fd = -1;
    bool datagram = false;
    std::vector<char> request;  // the call's record
    XDR in{};
    uint32_t xid = 0;
    // Set by opReply and never cleared there; dispatchToWorker resets it before a call and closes
    // the connection if it is set afterwards.
    bool replyFailed = false;
};

// A TCP connection: bytes read and not yet parsed, the record being put
// together from its fragments, and whether a worker has it.
struct Connection : Transport {
    std::vector<char> raw;
    // Offset of the first byte in raw that recordTake has not consumed. It may stay above 0
    // between calls, when a record was taken and more bytes follow.
    size_t parsed = 0;
    std::vector<char> record;
    // Written by the loop thread only. While it is set, the worker owns the other fields, and the
    // loop must test this flag before it looks at dead.
    bool busy = false;
    bool dead = false;
};

Transport* of(SVCXPRT* xprt) { return static_cast<Transport*>(xprt->xp_p1); }

// Sends everything or reports failure, carrying on after partial sends. MSG_NOSIGNAL turns a write
// to a closed connection into an error instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, kSendTimeoutMs) <= 0) return false;  // a peer that stops reading is dropped
            continue;
        }
        return false;
    }
    return true;
}

// Output hook of the record stream in opReply: it appends to a vector and reports the full size,
// since a different count would mean a failed write.
int collect(void* handle, void* data, int size) {
    auto* out = static_cast<std::vector<char>*>(handle);
    out->insert(out->end(), static_cast<char*>(data), static_cast<char*>(data) + size);
    return size;
}
int noRead(void*, void*, int) { return -1; }

// The loop receives and serve parses, so the run time's receive and status hooks have nothing to
// deliver.
bool_t opRecv(SVCXPRT*, rpc_msg*) { return FALSE; }
xprt_stat opStat(SVCXPRT*) { return XPRT_IDLE; }
bool_t opGetargs(SVCXPRT* xprt, xdrproc_t proc, void* args) {
    // Goes on reading where xdr_callmsg stopped in the same stream, so serve must keep t.in open
    // until dispatch has returned.
    return tsxdrFromRunTime(proc)(&of(xprt)->in, args, 0);
}
bool_t opFreeargs(SVCXPRT*, xdrproc_t proc, void* args) {
    // Freeing needs no stream, just the operation code: the routine walks the record in memory and
    // releases what decoding allocated.
    XDR x{};
    x.x_op = XDR_FREE;
    return tsxdrFromRunTime(proc)(&x, args, 0);
}
bool_t opReply(SVCXPRT* xprt, rpc_msg* msg) {
    Transport* t = of(xprt);
    // The client matches replies to calls by this number, which serve saved from the call header.
    msg->rm_xid = t->xid;
    bool ok = false;
    if (t->datagram) {
        // A reply that does not fit into one datagram fails to encode, and nothing is sent.
        std::vector<char> buffer(kDatagramMax);
        XDR out;
        xdrmem_create(&out, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
        if (xdr_replymsg(&out, msg)) {
            const u_int size = xdr_getpos(&out);
            ok = ::sendto(t->fd, buffer.data(), size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&t->peer),
                          sizeof t->peer) == static_cast<ssize_t>(size);
        }
        xdr_destroy(&out);
    } else {
        // The reply is built in memory before any of it is sent. If encoding fails, the stream is
        // still at a record boundary, so the system error that ts_dispatch_call answers next can
        // be read by the client; the connection closes after it all the same, because replyFailed
        // stays set.
        std::vector<char> bytes;
        XDR out;
        xdrrec_create(&out, 0, 0, &bytes, noRead, collect);
        out.x_op = XDR_ENCODE;
        if (xdr_replymsg(&out, msg) && xdrrec_endofrecord(&out, TRUE)) ok = sendAll(t->fd, bytes.data(), bytes.size());
        xdr_destroy(&out);
    }
    if (!ok) t->replyFailed = true;
    return ok ? TRUE : FALSE;
}
// Socket and memory belong to gServer's owners, so the run time's destroy hook must leave them
// alone.
void opDestroy(SVCXPRT*) {}
bool_t opControl(SVCXPRT*, const u_int, void*) { return FALSE; }

using XpOps = std::remove_const_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>;
using XpOps2 = std::remove_const_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops2)>>;
// Filled by position, in the order of the run time's struct: opReply stands before opFreeargs.
const XpOps kOps = {opRecv, opStat, opGetargs, opReply, opFreeargs, opDestroy};
const XpOps2 kOps2 = {opControl};

// Stores addresses of the transport's own members, so the object must not be copied or moved
// afterwards. Both callers therefore create it on the heap first.
void transportInit(Transport& t, int fd, bool datagram, uint16_t localPort) {
    t.fd = fd;
    t.datagram = datagram;
    t.xprt.xp_fd = fd;
    t.xprt.xp_port = localPort;
    t.xprt.xp_ops = &kOps;
    t.xprt.xp_ops2 = &kOps2;
    t.xprt.xp_p1 = &t;
    t.xprt.xp_p3 = &t.ext;
    t.xprt.xp_netid = const_cast<char*>(datagram ? "udp" : "tcp");
    t.xprt.xp_rtaddr.buf = &t.peer;
    t.xprt.xp_rtaddr.len = sizeof t.peer;
    t.xprt.xp_rtaddr.maxlen = sizeof t.peer;
}

// Decodes the call in t.request and serves it: authentication, program and
// version, then the program's dispatch. False when the bytes hold no call.
bool serve(Transport& t) {
    xdrmem_create(&t.in, t.request.data(), static_cast<u_int>(t.request.size()), XDR_DECODE);
    // One buffer in three equal parts: the raw credentials, the verifier, and the credentials as
    // _authenticate cooks them. Because oa_base is already set, decoding fills these parts instead
    // of allocating, and they must last until dispatch returns.
    char credentials[3 * MAX_AUTH_BYTES];
    rpc_msg msg{};
    msg.rm_call.cb_cred.oa_base = credentials;
    msg.rm_call.cb_verf.oa_base = credentials + MAX_AUTH_BYTES;
    if (!xdr_callmsg(&t.in, &msg)) {
        xdr_destroy(&t.in);
        return false;
    }
    t.xid = msg.rm_xid;
    svc_req request{};
    request.rq_xprt = &t.xprt;
    request.rq_prog = msg.rm_call.cb_prog;
    request.rq_vers = msg.rm_call.cb_vers;
    request.rq_proc = msg.rm_call.cb_proc;
    request.rq_cred = msg.rm_call.cb_cred;
    request.rq_clntcred = credentials + 2 * MAX_AUTH_BYTES;
    // Checked from the outside in: authentication, program, version, then procedure. A refusal is
    // an ordinary reply, so the function still returns true and a TCP connection stays open.
    const auth_stat why = _authenticate(&request, &msg);
    if (why != AUTH_OK)
        svcerr_auth(&t.xprt, why);
    else if (request.rq_prog != TS_PROGRAM)
        svcerr_noprog(&t.xprt);
    else if (request.rq_vers != TS_SERVER_VERSION)
        svcerr_progvers(&t.xprt, TS_SERVER_VERSION, TS_SERVER_VERSION);
    else
        ts_dispatch(&request, &t.xprt);
    xdr_destroy(&t.in);
    return true;
}

// ---- Workers ---------------------------------------------------------------------------------

class Workers {
public:
    void post(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
        // A thread is added only when none is waiting, up to 64; past that, jobs queue. The new
        // thread blocks on mutex_ until post returns and then finds the job by the wait's
        // predicate, even if the notification came earlier.
        if (idle_ == 0 && threads_.size() < kMaxWorkers) threads_.emplace_back([this] { run(); });
        wake_.notify_one();
    }
    // Ends every worker once the queue is empty.
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        // Joined without the mutex, which the workers need to leave run. Nothing may post by now,
        // so the loop thread must have ended. Resetting stopping_ afterwards lets a later start
        // use the pool again.
        for (auto& t : threads_) t.join();
        threads_.clear();
        stopping_ = false;
    }

private:
    void run() {
        pthread_setname_np(pthread_self(), "CS RPC Worker");
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            // Reached with an empty queue only when stopping, so jobs queued before finish still
            // run.
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

// ---- The server ------------------------------------------------------------------------------

struct Server {
    tsServerOptions options;
    int wakeFd = -1;
    std::atomic<bool> stopRequested{false};
    std::unique_ptr<Transport> udp;
    int listenFd = -1;
    std::atomic<uint16_t> tcpPort{0};
    std::atomic<uint16_t> udpPort{0};
    bool registered = false;
    std::map<int, std::shared_ptr<Connection>> connections;  // the loop's own
    std::mutex returnedMutex;
    std::vector<std::shared_ptr<Connection>> returned;  // handed back by workers
    // Counts requests queued as well as running, since it is raised before the job is posted.
    std::atomic<int32_t> inFlight{0};
    Workers workers;
    // Start and end of the thread.
    std::mutex stateMutex;
    std::condition_variable stateChanged;
    bool startDone = false;
    bool serving = false;
    // True at first, so an interrupt without a start does not wait for a thread that never ran.
    bool threadEnded = true;
};
Server gServer;

// The eventfd adds up its writes, so several wakes before the loop reads collapse into one event
// and none is lost.
void wake() {
    const uint64_t one = 1;
    if (gServer.wakeFd >= 0) (void)!::write(gServer.wakeFd, &one, sizeof one);
}

void startDone(bool serving) {
    std::lock_guard<std::mutex> lock(gServer.stateMutex);
    gServer.startDone = true;
    gServer.serving = serving;
    gServer.stateChanged.notify_all();
}

int boundSocket(int type, uint16_t* port) {
    // The socket must not block, because acceptConnections calls accept until it fails for want of
    // connections. The port stays 0 in the address, so the kernel picks one and getsockname reads
    // it back.
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(gServer.options.loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, SOMAXCONN) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

void closeConnection(const std::shared_ptr<Connection>& c) {
    if (c->fd >= 0) ::close(c->fd);
    // Prevents a second close, which could hit an unrelated descriptor that has been given the
    // same number.
    c->fd = -1;
}

// Takes the next complete record out of the connection's bytes. False when
// none is complete yet; `bad` when the record is over the cap.
bool recordTake(Connection& c, bool& bad) {
    for (;;) {
        if (c.raw.size() - c.parsed < 4) break;
        uint32_t mark;
        std::memcpy(&mark, c.raw.data() + c.parsed, 4);
        mark = ntohl(mark);
        // The top bit marks the last fragment and the other 31 hold its length. A mark of
        // 0x00000004 with 4 bytes, then 0x80000002 with 2 bytes, gives one record of 6 bytes and
        // moves parsed on by 14.
        const uint32_t length = mark & 0x7FFFFFFFu;
        // Judged by the header alone, before the fragment's bytes have arrived, and across all
        // fragments so far. The 64-bit sum cannot wrap.
        if (uint64_t{c.record.size()} + length > tsRecordCap) {
            bad = true;
            return false;
        }
        // The incomplete fragment stays in raw, header included, and is looked at again after the
        // next read; earlier fragments are kept in record.
        if (c.raw.size() - c.parsed - 4 < length) break;
        const char* start = c.raw.data() + c.parsed + 4;
        c.record.insert(c.record.end(), start, start + length);
        c.parsed += 4 + length;
        if (mark & 0x80000000u) {
            c.request.swap(c.record);
            c.record.clear();
            return true;
        }
    }
    // Consumed bytes are cut off only when no further record is ready, so a run of waiting records
    // does not move the rest of the buffer each time.
    if (c.parsed > 0) {
        c.raw.erase(c.raw.begin(), c.raw.begin() + static_cast<ptrdiff_t>(c.parsed));
        c.parsed = 0;
    }
    return false;
}

void dispatchToWorker(const std::shared_ptr<Connection>& c) {
    // From here the loop neither polls nor parses this connection, so its requests are served one
    // at a time and replies keep the order of the calls. The job's own shared_ptr keeps the object
    // alive.
    c->busy = true;
    ++gServer.inFlight;
    gServer.workers.post([c] {
        c->replyFailed = false;
        if (!serve(*c) || c->replyFailed) c->dead = true;
        c->request.clear();
        {
            std::lock_guard<std::mutex> lock(gServer.returnedMutex);
            // Handed back before the wake, so that the loop finds the connection in the list when
            // it gets up. The job must not touch it after this.
            gServer.returned.push_back(c);
        }
        --gServer.inFlight;
        wake();
    });
}

// A connection with a complete record goes to a worker; one over the cap
// is closed.
void connectionAdvance(const std::shared_ptr<Connection>& c) {
    bool bad = false;
    if (recordTake(*c, bad)) {
        dispatchToWorker(c);
        return;
    }
    if (bad) {
        csLog(2, u"server_run: record over %u bytes from %S, connection closed", tsRecordCap,
              inet_ntoa(c->peer.sin_addr));
        c->dead = true;
    }
}

void connectionRead(const std::shared_ptr<Connection>& c) {
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t n = ::recv(c->fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            c->raw.insert(c->raw.end(), chunk, chunk + n);
            // Stop reading once a record is there or the bytes already
            // exceed what a record may be.
            if (c->raw.size() - c->parsed > tsRecordCap + 8) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        c->dead = true;  // closed by the peer, or failed
        return;
    }
    connectionAdvance(c);
}

void acceptConnections() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(gServer.listenFd, reinterpret_cast<sockaddr*>(&peer), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // A client that gave up while queued costs only its own entry; the loop goes on to the
            // next.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        auto c = std::make_shared<Connection>();
        transportInit(*c, fd, false, gServer.tcpPort);
        c->peer = peer;
        // The descriptor can serve as the key because closing it and erasing the entry go
        // together, so a reused number meets no old entry.
        gServer.connections[fd] = c;
    }
}

// Serves one datagram on the loop thread; poll reports again if more wait. There is a single UDP
// transport, so its peer and request buffer hold one call at a time, and a slow procedure delays
// the whole loop.
void datagramServe() {
    Transport& t = *gServer.udp;
    // Back to full size, since the previous datagram shrank it.
    t.request.resize(kDatagramMax);
    socklen_t len = sizeof t.peer;
    const ssize_t n = ::recvfrom(t.fd, t.request.data(), t.request.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&t.peer), &len);
    if (n <= 0) return;
    t.request.resize(static_cast<size_t>(n));
    ++gServer.inFlight;
    // The result is ignored: a datagram that holds no call gets no answer, and there is no
    // connection to close.
    serve(t);
    --gServer.inFlight;
}

void connectionsReturnedTake() {
    std::vector<std::shared_ptr<Connection>> back;
    {
        std::lock_guard<std::mutex> lock(gServer.returnedMutex);
        // The swap keeps the lock short, so workers can hand back connections while these are
        // advanced.
        back.swap(gServer.returned);
    }
    for (auto& c : back) {
        // Cleared first, because connectionAdvance may set it again at once. It has to look at the
        // buffered bytes here, since poll reports only what is still in the socket.
        c->busy = false;
        if (!c->dead) connectionAdvance(c);  // a pipelined record may be waiting already
    }
}

// The loop's one place for closing: elsewhere it just marks a connection dead, so the poll set and
// its parallel list stay valid for the whole turn.
void connectionsReap() {
    for (auto it = gServer.connections.begin(); it != gServer.connections.end();) {
        if (!it->second->busy && it->second->dead) {  // a busy one belongs to its worker
            closeConnection(it->second);
            it = gServer.connections.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

void server_msg(const char16_t* text) { csLog(2, u"server_msg: %s", text); }

// On failure it leaves what it has already made in place; ts_server_main then calls ts_server_stop
// to undo it.
bool ts_svc_handles_create() {
    // An earlier run's registration (a killed service) is cleared first.
    if (gServer.options.registerWithPortmapper) pmap_unset(TS_PROGRAM, TS_SERVER_VERSION);
    uint16_t port = 0;
    const int udpFd = boundSocket(SOCK_DGRAM, &port);
    if (udpFd < 0) {
        server_msg(u"cannot create udp service.");
        return false;
    }
    gServer.udp = std::make_unique<Transport>();
    transportInit(*gServer.udp, udpFd, true, port);
    gServer.udpPort = port;
    if (gServer.options.registerWithPortmapper && !pmap_set(TS_PROGRAM, TS_SERVER_VERSION, IPPROTO_UDP, port)) {
        server_msg(u"unable to register (TS, TS_SERVER_VERSION, udp).");
        return false;
    }
    // Set before the TCP half, so that ts_server_stop removes the UDP registration if a later step
    // fails.
    gServer.registered = gServer.options.registerWithPortmapper;
    gServer.listenFd = boundSocket(SOCK_STREAM, &port);
    if (gServer.listenFd < 0) {
        server_msg(u"cannot create tcp service.");
        return false;
    }
    gServer.tcpPort = port;
    if (gServer.options.registerWithPortmapper && !pmap_set(TS_PROGRAM, TS_SERVER_VERSION, IPPROTO_TCP, port)) {
        server_msg(u"unable to register (TS, TS_SERVER_VERSION, tcp).");
        return false;
    }
    return true;
}

void server_run() {
    gServer.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (gServer.wakeFd < 0) {
        server_msg(kr::u16(std::strerror(errno)).c_str());
        return;
    }
    // Announced only once wakeFd exists, so an interrupt after a successful start can wake the
    // poll. If the eventfd fails, csRPCServerThread releases the starter instead.
    startDone(true);
    std::vector<pollfd> set;
    std::vector<std::shared_ptr<Connection>> polled;
    for (;;) {
        // Taking back comes before reaping, so a connection that a worker marked dead is closed in
        // this turn, and before the poll set is built, so the others are watched again.
        connectionsReturnedTake();
        connectionsReap();
        if (gServer.stopRequested) return;
        set.clear();
        polled.clear();
        set.push_back({gServer.wakeFd, POLLIN, 0});
        set.push_back({gServer.udp->fd, POLLIN, 0});
        set.push_back({gServer.listenFd, POLLIN, 0});
        for (auto& [fd, c] : gServer.connections) {
            // Left out, so polled has its own numbering. With connections 7 (busy), 8 and 9,
            // polled[0] is 8 and belongs to set[3], after the three fixed entries.
            if (c->busy || c->dead) continue;
            set.push_back({fd, POLLIN, 0});
            polled.push_back(c);
        }
        const int ready = ::poll(set.data(), set.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            csLog(1, u"server_run: - select failed");
            return;
        }
        // Reading resets the counter; otherwise every following poll would return at once.
        if (set[0].revents) {
            uint64_t count;
            (void)!::read(gServer.wakeFd, &count, sizeof count);
        }
        if (gServer.stopRequested) return;
        if (set[1].revents & POLLIN) datagramServe();
        if (set[2].revents & POLLIN) acceptConnections();
        for (size_t i = 0; i < polled.size(); ++i) {
            const short ev = set[3 + i].revents;
            // Hang-ups and errors go through the read as well, because it is the failing recv that
            // marks the connection dead.
            if (ev & (POLLIN | POLLHUP | POLLERR)) connectionRead(polled[i]);
        }
    }
}

// Runs on the server thread, after the loop or a failed start. Each step resets what it releases,
// so it can be repeated. wakeFd stays open because busy workers still write to it.
void ts_server_stop(int) {
    if (gServer.registered) pmap_unset(TS_PROGRAM, TS_SERVER_VERSION);
    gServer.registered = false;
    if (gServer.udp && gServer.udp->fd >= 0) ::close(gServer.udp->fd);
    if (gServer.udp) gServer.udp->fd = -1;
    if (gServer.listenFd >= 0) ::close(gServer.listenFd);
    gServer.listenFd = -1;
    gServer.tcpPort = 0;
    gServer.udpPort = 0;
    // Busy connections stay with their workers until tsServerFinish.
    for (auto it = gServer.connections.begin(); it != gServer.connections.end();) {
        if (!it->second->busy) {
            closeConnection(it->second);
            it = gServer.connections.erase(it);
        } else {
            ++it;
        }
    }
}

void ts_server_main() {
    if (!ts_svc_handles_create()) {
        ts_server_stop(0);
        startDone(false);
        return;
    }
    server_msg(u"ts server is running.");
    server_run();
    server_msg(u"server_run returned");
    ts_server_stop(0);
}

void csRPCServerThread(void*) {
    ts_server_main();
    // Releases a starter still waiting if the loop never announced itself, and otherwise only
    // withdraws the serving flag.
    startDone(false);
    std::lock_guard<std::mutex> lock(gServer.stateMutex);
    gServer.threadEnded = true;
    gServer.stateChanged.notify_all();
}

bool tsServerStart(const tsServerOptions& options) {
    {
        std::lock_guard<std::mutex> lock(gServer.stateMutex);
        gServer.options = options;
        // Reset before the thread begins: a startDone left from an earlier run would end the wait
        // below at once with an old answer.
        gServer.startDone = false;
        gServer.serving = false;
        gServer.threadEnded = false;
        gServer.stopRequested = false;
    }
    pitThreadBegin(csRPCServerThread, 0, nullptr, u"CS NobleNet RPC Server Thread");
    std::unique_lock<std::mutex> lock(gServer.stateMutex);
    gServer.stateChanged.wait(lock, [] { return gServer.startDone; });
    return gServer.serving;
}

// Returns only when the server thread has ended. After that no datagram is in service and
// connections has no other user but the workers, which tsServerFinish relies on.
void tsServerInterrupt() {
    gServer.stopRequested = true;
    wake();
    std::unique_lock<std::mutex> lock(gServer.stateMutex);
    gServer.stateChanged.wait(lock, [] { return gServer.threadEnded; });
}

void tsServerFinish(uint32_t ms) {
    // Waits in steps of 100 ms, so the limit is rounded up: 250 allows three delays, about 300 ms.
    for (uint32_t waited = 0; gServer.inFlight > 0 && waited < ms; waited += 100) pitDelay(100);
    {
        std::lock_guard<std::mutex> lock(gServer.returnedMutex);
        for (auto& [fd, c] : gServer.connections)
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    // Waits without a limit for procedures still running; the shutdown above only ends their
    // sends. It must precede the clean-up below, because a job's last steps use the returned list
    // and wakeFd.
    gServer.workers.finish();
    for (auto& [fd, c] : gServer.connections) closeConnection(c);
    gServer.connections.clear();
    gServer.returned.clear();
    gServer.udp.reset();
    if (gServer.wakeFd >= 0) ::close(gServer.wakeFd);
    gServer.wakeFd = -1;
}

// Both ports read 0 until a start has bound them and again after ts_server_stop.
uint16_t tsServerTcpPort() { return gServer.tcpPort; }
uint16_t tsServerUdpPort() { return gServer.udpPort; }
int32_t tsServerInFlight() { return gServer.inFlight; }

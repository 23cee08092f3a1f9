// The client: one call over a connection or a datagram socket of its own,
// every wait bounded by the call's time-out.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/msrpc/krmsrpc.h"
#include "platform/msrpc/krmsrpc_internal.h"

namespace kr::msrpc {

using detail::Fd;
using Clock = std::chrono::steady_clock;

namespace {

// Waits for `events` on fd until the deadline: 0, ETIMEDOUT, or errno.
int waitFor(int fd, short events, Clock::time_point deadline) {
    while (true) {
        // Rounded up so that a remaining 0.4 ms counts as 1 ms; rounding down would give 0 and
        // report the time-out early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ETIMEDOUT;
        pollfd p{fd, events, 0};
        // One poll lasts at most 60 seconds, which keeps the cast to int in range. When it returns
        // 0 or is interrupted, the loop computes the remaining time afresh.
        int n = ::poll(&p, 1, static_cast<int>(std::min<decltype(left)>(left, 60000)));
        // POLLERR and POLLHUP also end the wait with 0; the caller's next socket call then yields
        // the actual error.
        if (n > 0) return 0;
        if (n < 0 && errno != EINTR) return errno;
    }
}

int connectStream(int fd, const sockaddr* addr, socklen_t len, Clock::time_point deadline) {
    if (::connect(fd, addr, len) == 0) return 0;
    // An interrupted connect carries on in the background, so EINTR is waited for like
    // EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    if (int e = waitFor(fd, POLLOUT, deadline)) return e;
    int error = 0;
    socklen_t size = sizeof error;
    // Writable only means that the attempt has ended. SO_ERROR tells how: 0 when connected, else
    // the errno value.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

int streamCall(int fd, const std::vector<uint8_t>& frame, Reply& reply, Clock::time_point deadline) {
    for (std::size_t at = 0; at < frame.size();) {
        // A send may take only part of the frame, so `at` keeps the position. MSG_NOSIGNAL turns a
        // closed peer into EPIPE instead of a SIGPIPE that could end the process.
        ssize_t n = ::send(fd, frame.data() + at, frame.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            at += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (int e = waitFor(fd, POLLOUT, deadline)) return e;
        } else if (errno != EINTR) {
            return errno == EPIPE ? ECONNRESET : errno;
        }
    }
    FrameReader reader(FrameReader::Kind::Reply);
    while (reader.state() == FrameReader::State::Incomplete) {
        // Asked for only while the frame is incomplete: receiving into an empty room would return
        // 0 and pass for a closed connection.
        auto room = reader.room();
        ssize_t n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
        if (n > 0) {
            reader.received(static_cast<std::size_t>(n));
        } else if (n == 0) {
            return ECONNRESET;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (int e = waitFor(fd, POLLIN, deadline)) return e;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    if (reader.state() == FrameReader::State::Oversize) return EPROTO;
    reply.status = decodeReplyHeader(reader.header().first<kReplyHeaderSize>()).status;
    reply.payload = reader.takePayload();
    return 0;
}

// A datagram call, sent again every second: the first reply that parses
// is taken.
int datagramCall(int fd, const std::vector<uint8_t>& frame, Reply& reply, Clock::time_point deadline) {
    // Holds the largest IPv4 datagram uncut, so parseReply judges its true length.
    std::vector<uint8_t> buffer(kMaxDatagram + 1);
    // Already due, so the first pass sends at once. With a time-out of 2500 ms, sends fall at
    // about 0, 1000 and 2000 ms.
    auto resendAt = Clock::now();
    while (true) {
        auto now = Clock::now();
        if (now >= deadline) return ETIMEDOUT;
        if (now >= resendAt) {
            // EAGAIN and EINTR are treated like a lost datagram: the next send is due in a second.
            if (::send(fd, frame.data(), frame.size(), MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EINTR)
                return errno;
            resendAt = now + std::chrono::seconds(1);
        }
        int e = waitFor(fd, POLLIN, std::min(deadline, resendAt));
        // This may only mean that a resend is due; the top of the loop tells that from the
        // deadline.
        if (e == ETIMEDOUT) continue;
        if (e) return e;
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return errno;
        }
        ReplyHeader h;
        std::span<const uint8_t> payload;
        // A malformed datagram is ignored and the wait goes on, whereas a stream ends with EPROTO
        // on an oversized reply.
        if (!parseReply({buffer.data(), static_cast<std::size_t>(n)}, h, payload)) continue;
        reply.status = h.status;
        reply.payload.assign(payload.begin(), payload.end());
        return 0;
    }
}

}  // namespace

int call(const Binding& binding, const InterfaceId& iface, uint32_t procedure, std::span<const uint8_t> request,
         Reply& reply, std::chrono::milliseconds timeout) {
    if (bindingText(binding).empty()) return EINVAL;
    // Must come before encodeRequest, which cuts a longer payload without reporting it.
    if (request.size() > kMaxPayload) return EMSGSIZE;
    std::vector<uint8_t> frame = encodeRequest(iface, procedure, request);
    if (binding.transport == Transport::Local) {
        // The socket path is built from the endpoint alone, so without this check a binding naming
        // another machine would reach the server on this one.
        if (!detail::isLocalHost(binding.address)) return EADDRNOTAVAIL;
        std::string path = localEndpointPath(binding.endpoint);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Equality is refused too, because the terminating zero copied below needs a byte.
        if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        auto deadline = Clock::now() + timeout;
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) return errno;
        // A full backlog answers EAGAIN rather than keeping the connect pending.
        while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            if (errno != EAGAIN && errno != EINTR) return errno;
            // Checked after an attempt, so even a zero time-out tries to connect once.
            if (Clock::now() >= deadline) return ETIMEDOUT;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return streamCall(fd.get(), frame, reply, deadline);
    }
    bool stream = binding.transport == Transport::Tcp;
    // With the 28-byte header, a datagram request carries at most 65479 payload bytes, fewer than
    // kMaxPayload allows on a stream.
    if (!stream && frame.size() > kMaxDatagram) return EMSGSIZE;
    sockaddr_in addr{};
    if (detail::resolve(binding.address, binding.endpoint, stream ? SOCK_STREAM : SOCK_DGRAM, addr) != 0)
        return EINVAL;
    auto deadline = Clock::now() + timeout;
    Fd fd(::socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return errno;
    // For UDP this exchanges nothing: it fixes the peer, so that send needs no address and
    // datagrams from other senders are not delivered.
    if (int e = connectStream(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr, deadline)) return e;
    return stream ? streamCall(fd.get(), frame, reply, deadline) : datagramCall(fd.get(), frame, reply, deadline);
}

int call(std::string_view binding, const InterfaceId& iface, uint32_t procedure, std::span<const uint8_t> request,
         Reply& reply, std::chrono::milliseconds timeout) {
    Binding b;
    if (!bindingParse(binding, b)) return EINVAL;
    return call(b, iface, procedure, request, reply, timeout);
}

}  // namespace kr::msrpc

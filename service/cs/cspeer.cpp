// The peer's owner from the kernel's socket table: one exact lookup of the
// peer's socket (its address and port as source, ours as destination).
#include "service/cs/cspeer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Closes a descriptor at the end of the scope.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// `uid` is written only on the path that returns 0; after an errno value the caller's variable is
// unchanged.
int csSocketPeerUid(int fd, uint32_t* uid) {
    sockaddr_in local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    int type = 0;
    socklen_t typeSize = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0) return errno;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
        return errno;
    // The address family lies at the start of the structure, so an IPv6 address cut off to fit is
    // still recognised and refused here.
    if (type != SOCK_STREAM || local.sin_family != AF_INET || peer.sin_family != AF_INET) return EINVAL;

    Fd diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (diag.fd < 0) return errno;
    // The kernel answers at once; the bound only guards against a kernel
    // that does not.
    const timeval bound{2, 0};
    ::setsockopt(diag.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    inet_diag_req_v2& r = message.request;
    r.sdiag_family = AF_INET;
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0u;
    // Source and destination are seen from the peer's end. For a client at port 40000 connected to
    // our port 5000, sport is 40000 and dport 5000; swapped, the lookup would describe our own
    // socket and give our own uid. The values stay in network byte order throughout.
    r.id.idiag_sport = peer.sin_port;
    r.id.idiag_dport = local.sin_port;
    r.id.idiag_src[0] = peer.sin_addr.s_addr;
    r.id.idiag_dst[0] = local.sin_addr.s_addr;
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return errno;

    alignas(nlmsghdr) uint8_t answer[8192];
    const ssize_t n = ::recv(diag.fd, answer, sizeof answer, 0);
    // An expired receive timeout also ends here, as EAGAIN. The value is copied before the guard
    // closes the descriptor, so close cannot change it.
    if (n < 0) return errno;
    const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
    // The header and the length it states must fit in the n bytes received before any field is
    // used.
    if (!NLMSG_OK(h, static_cast<size_t>(n))) return EPROTO;
    if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
        // The kernel sends errors negated: -2 becomes 2, ENOENT. An error field of 0 becomes
        // EPROTO, because returning 0 would report success with `uid` unset.
        const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        return error > 0 ? error : EPROTO;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return EPROTO;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The answer must be the socket asked for.
    if (m->id.idiag_sport != peer.sin_port || m->id.idiag_dport != local.sin_port ||
        m->id.idiag_src[0] != peer.sin_addr.s_addr || m->id.idiag_dst[0] != local.sin_addr.s_addr)
        return ENOENT;
    *uid = m->idiag_uid;
    return 0;
}

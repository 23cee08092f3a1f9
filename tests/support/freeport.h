// Test support: a TCP port for a test's (or a bench's) own listener that
// nobody else is handed meanwhile. Binding port 0 and closing again only
// says a port was free a moment ago: before its listener binds it, another
// program's lookup, an outgoing connection's local port or a second lookup
// of the same process may take it, and the listener's set-up then fails.
// So the lookup keeps its socket bound (SO_REUSEADDR, never listening):
// the system then picks that port for no other bind or connection, while
// a listener that sets SO_REUSEADDR, as every listener of this system
// does, still binds and listens on it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>

namespace krtest {

// The port of a socket kept bound on every address; 0 when no socket can
// be bound. The newest holds are kept: by the time many later lookups
// were made, the listener of an old one has long bound its port.
inline uint16_t heldFreePort() {
    constexpr size_t kHeld = 64;
    static std::mutex m;
    static std::deque<int> held;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return 0;
    }
    std::lock_guard<std::mutex> g(m);
    held.push_back(fd);
    if (held.size() > kHeld) {
        ::close(held.front());
        held.pop_front();
    }
    return ntohs(a.sin_port);
}

}  // namespace krtest

// Who is at the other end of a TCP connection made on this machine: the
// kernel's socket table (sock_diag) names the user that owns the peer's
// socket. The server uses it to prove, without a password, the identity of
// a console on its own machine.
#pragma once

#include <cstdint>

// The owner (uid) of the socket at the other end of the connected IPv4 TCP
// socket `fd`: 0, or an errno value (ENOENT when the other end is no
// socket of this machine's network namespace, ENOTSOCK/EINVAL for a socket
// that is not a connected IPv4 TCP one).
int csSocketPeerUid(int fd, uint32_t* uid);

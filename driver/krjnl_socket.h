// The device socket of the kr-jnl daemon: the journal writer's device
// requests from processes of the daemon's own user, one connection per
// open handle (the wire is described in krjnl_client.h).
#pragma once

#include <string>

#include "driver/krjnl.h"

struct KRJNL_SOCKET_SERVER;

// Listens at `path` (mode 0600) and serves connections on threads of its
// own. The socket's folder is made (owner only) when it is missing; an
// existing one keeps its mode. A socket left at the path by a daemon that is gone is removed; a
// live one, or anything that is not a socket of ours, stays (EADDRINUSE,
// EEXIST). 0 or an errno.
int KrJnlSocketStart(KR_JNL_DEVICE_EXTENSION* device, const std::string& path, KRJNL_SOCKET_SERVER** server);
// Stops listening, closes every connection (their handles close, their
// pending requests are cancelled) and removes the socket.
void KrJnlSocketStop(KRJNL_SOCKET_SERVER* server);

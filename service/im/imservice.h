// The service's side of systemd: the unit file and the notify socket.
#pragma once

#include <cstdint>
#include <string>

#include "base/krtypes.h"

// Service states as the host reports them.
enum imServiceState : uint32_t {
    imStateStopped = 1,
    imStateStartPending = 2,
    imStateStopPending = 3,
    imStateRunning = 4,
};

// Writes the unit "<service>.service" (Type=notify) into the unit folder
// ($KR_UNIT_DIR, default /etc/systemd/system); when systemd runs, reloads
// it and, with automatic start, enables it. 0 or an errno.
int32_t imServiceInstall(BOOLEAN automaticStart);
// Disables (when systemd runs) and deletes the unit. 0 or an errno;
// ENOENT when it is not installed.
int32_t imServiceRemove();
// The unit file's path.
std::string imUnitPath();

// TRUE when the process was started by systemd with a notify socket: the
// "status handle" of the service.
BOOLEAN imStatusHandleExists();
// Reports a state through the notify socket (nothing in console mode or
// without a socket). Pending states extend systemd's time-out by the 30 s
// wait hint. 0 or an errno.
int32_t __imReportState(imServiceState state);

// The reporter threads: while start-up or shutdown runs, the pending state
// is reported every 20 s (the stop reporter gives up after 300 s).
BOOLEAN imStartPendingBegin();
void imStartPendingEnd();
BOOLEAN imStopPendingBegin();
void imStopPendingEnd();

// The two ways the service runs, and the start-up and shutdown they share.
#pragma once

#include <cstdint>

#include "base/krtypes.h"

// Foreground run (-noservice): 0, or the start-up error code.
uint32_t imConsoleRun();
// Run under systemd: 0, the start-up error code, or an errno when there is
// no notify socket.
uint32_t imServiceRun();

BOOLEAN imServiceInitialize();
void imShutdown();
void imVersionDisplay();

// Set once the service reported that it runs, and once the stop came.
BOOLEAN imInitializedFlagGet();
BOOLEAN imShuttingDownFlagGet();

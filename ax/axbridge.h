// The event bridge: the client object library's callbacks, which arrive
// on its notification, discovery and remote-call threads, never touch a
// widget. Each becomes a queued call on the current system control
// carrying a copy of its data, and its event fires there, on the GUI
// thread, in the order the callbacks came; none is dropped. With no
// current system control a callback does nothing (and a log-on question
// is refused). The signatures are the library's callback types; the
// context word is not used.
#pragma once

#include <cstdint>

class CObPlatformPair;
class CObServer;

// Changed (3) with a new AxServer over the server, valid during the event.
void axBridgeStateChange(uintptr_t context, CObServer* server);
// PPairChanged (5) with a new AxPlatformPair over the pair, valid during
// the event.
void axBridgePairChanged(uintptr_t context, CObPlatformPair* pair);
// AuthRequired (4): called directly on the GUI thread, else the asking
// thread waits until the event has run there. When the event returns and
// the log-on record still waits for its answer, it is answered as
// refused, so that an unanswered question never hangs the asking thread.
void axBridgeCredentials(uintptr_t context, CObServer* server);
// GotFiles (7); a count of 0 fires nothing.
void axBridgeFiles(uintptr_t context, uint32_t count);
// GotVersion (8) once per time, in order: 0xFFFFFFFF is the date -1.0,
// any other time its local calendar date.
void axBridgeVersions(uintptr_t context, uint32_t count, const uint32_t* times);
// GotReport (9).
void axBridgeReport(uintptr_t context, CObServer* server, int done);
// GotSlotScanned (10) with the numbers themselves.
void axBridgeSlotScan(uintptr_t context, CObServer* server, uint32_t scanned, uint32_t total);
// GotRestoreProgress (13).
void axBridgeRestoreProgress(uintptr_t context, CObServer* server, uint16_t tape, uint32_t stage);
// GotRestoreComplete (12).
void axBridgeRestoreComplete(uintptr_t context, CObServer* server, int success);
// GotRecoveryState (11).
void axBridgeRecoveryState(uintptr_t context, CObServer* server, uint32_t state);
// LibrariesArePaused (6) and LibrariesAreResumed (14).
void axBridgeLibrariesPaused(uintptr_t context);
void axBridgeLibrariesResumed(uintptr_t context);

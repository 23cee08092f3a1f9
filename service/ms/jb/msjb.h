// Jukebox operations: so far the pause of every drive of a jukebox after a
// hardware failure, and the checks of the identities that consoles hand
// back. The operator's connection, loads, inventories, pause and resume
// come with the tape queues.
#pragma once

#include <cstdint>

#include "service/ms/ms/ms.h"

// After a hardware error: marks the jukebox paused, takes every drive but
// `skip` from its service thread (an ErrorCondition reservation, given back
// at once), clears Inventoried on every on-line medium and reports status
// 0x90092775. Nothing when the jukebox is paused or in disaster-recovery
// mode. Errors of media services are swallowed.
void _msjbJukeBoxPauseAllDevices(_msJBHandle jukebox, _msDevHandle skip);

// The live jukebox with that ObjectId; 0x90092702 for any other number.
_msJBHandle msjbJukeBoxValidate(uint32_t objectId);
// The live on-line medium with that ObjectId; 0x90092706 for any other.
_msOLMHandle msjbOLMValidate(uint32_t objectId);

// Loads an on-line tape into a drive the caller holds, identifies it (up
// to ten times while an inventoried slot shows another tape), counts the
// load and, with `unload`, writes its record back and unloads it. An
// active tape found changed is reported (0x90092707) and gets a new label.
void __msjbTapeIdentify(_msDevHandle drive, _msOLMHandle olm, BOOLEAN unload);
// Identifies every tape of the library not yet inventoried (one slot, or
// 0xFFFF for all) on a drive the caller holds. `result` is 0x9009275A when
// the drive was wanted elsewhere before the end.
void _msjbMediaInventory(_msJBHandle jukebox, _msDevHandle drive, uint16_t slot, uint32_t* result);

// ---- The operator's connection and requests -------------------------------------------------

inline constexpr uint32_t msjbErrorConOpen = 0x9009277A;    // a connection is open already
inline constexpr uint32_t msjbErrorConHandle = 0x9009277B;  // not the library's open connection

// The library's connection handle (the time it was opened); every request
// below presents it.
int32_t msjbJukeBoxOpen(_msJBHandle jukebox);
void msjbJukeBoxClose(int32_t handle, _msJBHandle jukebox);
// An inventory of every slot: queued on the library's jukebox queue while
// it runs, else (paused, or forced) on the thread "msjb inv all". FALSE.
BOOLEAN msjbJukeBoxInventoryStart(int32_t handle, _msJBHandle jukebox, BOOLEAN force);
// TRUE when the library is paused at once; else the thread "msjb pause"
// takes it from the queue service that holds it and pauses it then.
BOOLEAN msjbJukeBoxPause(int32_t handle, _msJBHandle jukebox);
// On the thread "msjb resume": the slots listed again, the library back in
// service with an internal inventory queued, status 0x90092778.
void msjbJukeBoxResume(int32_t handle, _msJBHandle jukebox);
// Waits until no request thread is left (the stop).
void msjbThreadsWait();
// The msjb\ console commands.
void msjbCommandRegister();

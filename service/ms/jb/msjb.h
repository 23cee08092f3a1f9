// Jukebox operations: the pause of every drive of a jukebox after a
// hardware failure, the checks of the identities that consoles hand back,
// loads with the search for a tape and the cleaning of drives,
// identification and inventories, and the operator's connection, pause
// and resume.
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
// Puts the tape into a drive the caller holds: from the slot its records
// name, or, when another tape is found there (an active tape's move is
// reported, 0x90092707), from wherever the search finds it. 0x90092706
// when the library does not hold it. Cleans the drive first when due.
void _msjbMediaLoad(_msJBHandle jukebox, _msDevHandle drive, uint16_t tape);
// Writes back the record of the tape in the drive (last used now) and
// puts the tape back in its slot.
void _msjbMediaUnload(_msDevHandle drive);
// Identifies the library's tapes not yet inventoried, and those recorded
// as the tape, until the tape is found; TRUE leaves it in the drive.
BOOLEAN __msjbTapeFind(_msJBHandle jukebox, _msDevHandle drive, uint16_t tape);
// Cleans a drive over its library's limit (HeadCleanConstant times its
// rate, halved below CleanMinXferRate) with a cleaning tape not worn out;
// a worn-out tape is reported (0x90092759) and marked for removal. No
// usable cleaning tape: 0x9009277D, once until the drive is cleaned.
void _msjbCleaningTapeLoad(_msJBHandle jukebox, _msDevHandle drive);
// Identifies every tape of the library not yet inventoried (one slot, or
// 0xFFFF for all) on a drive the caller holds. `result` is 0x9009275A when
// the drive was wanted elsewhere before the end.
void _msjbMediaInventory(_msJBHandle jukebox, _msDevHandle drive, uint16_t slot, uint32_t* result);

// ---- The operator's connection and requests -------------------------------------------------

inline constexpr uint32_t msjbErrorConOpen = 0x9009277A;    // a connection is open already
inline constexpr uint32_t msjbErrorConHandle = 0x9009277B;  // not the library's open connection

// The library's connection handle (the time it was opened); every request
// below presents it. Opened for a terminal connection (`console`, as
// piciKeyConnectionGet gives it; 0: none), it ends with that connection:
// nobody else knows the handle to close it.
int32_t msjbJukeBoxOpen(_msJBHandle jukebox, uint32_t console = 0);
void msjbJukeBoxClose(int32_t handle, _msJBHandle jukebox);
// Closes every library connection that the terminal connection `console`
// opened (it has ended). A paused library stays paused: the operator may be
// at it; another console opens it and resumes it.
void msjbJukeBoxConsoleEnded(uint32_t console);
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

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

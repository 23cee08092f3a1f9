// The entry points of the media-services parts that the core starts and
// stops but that are built later: the media database, the tape queues, the
// tape manager's status work and rotation settings, the drives' transfer
// state, the queue screen and the jukebox test commands. Until a part
// lands, its routines are the empty ones of mshooks_empty.cpp; a part that
// lands declares them in its own header and removes them there.
#pragma once

#include "base/krtypes.h"
#include "service/ms/ms/ms.h"
#include "service/ms/q/msq.h"

// The tape-system status work item and the rotation settings.
void _mstmTapeSystemStatusThreadFunc(void* parameter);
void mstmRotationSettingsApply();
// A drive's transfer buffers and queue mutex.
void _msaeDeviceInit(_msDevHandle drive);
void _msaeDeviceDeinit(_msDevHandle drive);
// The queue screen and the "Tape Activity" screen with their thread.
void msQueueScreenControl(BOOLEAN activate, BOOLEAN pauseMode, BOOLEAN fileQueues);

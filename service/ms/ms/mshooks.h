// The entry points of the media-services parts that the core starts and
// stops but that are built later: the media database, the tape queues, the
// tape manager's status work, the drives' transfer
// state and the jukebox test commands. Until a part
// lands, its routines are the empty ones of mshooks_empty.cpp; a part that
// lands declares them in its own header and removes them there.
#pragma once

#include "base/krtypes.h"
#include "service/ms/ms/ms.h"
#include "service/ms/q/msq.h"

// The tape-system status work item.
void _mstmTapeSystemStatusThreadFunc(void* parameter);

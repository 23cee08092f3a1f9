// The tape queues, seam: no tape queue exists; the queue sets and the
// actions added to them are recorded.
#include <string>

#include "service/im/imseam.h"
#include "service/ms/q/msq.h"

namespace {
// A stand-in queue set: the jukebox itself (any non-null value would do).
msqJukeBoxQueueHandle setOf(_msJBHandle jukebox) {
    static char outside;
    return reinterpret_cast<msqJukeBoxQueueHandle>(jukebox ? static_cast<void*>(jukebox) : &outside);
}
}  // namespace

msqTapeQueueHandle msqTapeQueueFind(uint16_t tape, uint32_t, uint32_t) {
    imSeamCall("msqTapeQueueFind " + std::to_string(tape));
    return nullptr;
}

BOOLEAN msqTapeQueueBeingServiced(msqTapeQueueHandle) { return FALSE; }

msqTapeQueueHandle msqTapeQueueCreate(msqJukeBoxQueueHandle, uint16_t tape, uint32_t, uint32_t operation) {
    imSeamCall("msqTapeQueueCreate " + std::to_string(tape) + " " + std::to_string(operation));
    return nullptr;
}

void msqTapeQueueWritesMove(msqTapeQueueHandle, msqTapeQueueHandle) { imSeamCall("msqTapeQueueWritesMove"); }

msqJukeBoxQueueHandle msqJukeBoxQueueFind(_msJBHandle jukebox) { return setOf(jukebox); }

void msqJukeBoxActionAdd(msqJukeBoxQueueHandle, uint32_t type, uint32_t slot, void (*)(void*)) {
    imSeamCall("msqJukeBoxActionAdd " + std::to_string(type) + " " + std::to_string(slot));
}

// The tape queues, seam: no tape queue exists yet; what the media database
// asks of them is recorded.
#include <string>

#include "service/im/imseam.h"
#include "service/ms/q/msq.h"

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

// Calls between a task's two halves: the client calls of the journal
// procedures on the task's partner session, and the transmit side's holds
// on its transfers. A self-replicating task without a partner session has
// both halves here: its calls go straight to the procedure bodies, as if
// its partner spoke version 2 of the journal protocol.
#include "base/pi/pie.h"
#include "service/cs/cs.h"
#include "service/cs/cscall.h"
#include "service/cs/cssession.h"
#include "service/jm/jm_internal.h"
#include "service/tm/tmpeer.h"

namespace jmi {

namespace {

constexpr uint32_t kJournalProtocol = 10;
constexpr uint32_t kJournalsAndObjects = 0x1 | 0x2;

}  // namespace

bool localHalves(__tmpmPolicySpec spec) { return tmpmLocalHalves(spec); }

uint32_t journalProtocolGet(__tmpmPolicySpec spec) {
    return csTaskProtocolVersionGet(partnerOf(spec), localHalves(spec), kJournalProtocol);
}

void noPartner() { THROW(csErrorInvalidSession); }

BOOLEAN sourceFailureIsQuiet(uint32_t code) {
    return csErrorIsCommFailure(code) || code == tmErrorNoTask ? TRUE : FALSE;
}

// Without a transmit side there is nothing queued to hold.
void fileTaskPause(__tmpmPolicySpec spec, const KRtmTaskIDStruct* task) {
    if (transfer().csFileTaskPause) transfer().csFileTaskPause(partnerOf(spec), task, kJournalsAndObjects);
}

void fileTaskResume(__tmpmPolicySpec spec, const KRtmTaskIDStruct* task) {
    if (transfer().csFileTaskResume) transfer().csFileTaskResume(partnerOf(spec), task, kJournalsAndObjects);
}

}  // namespace jmi

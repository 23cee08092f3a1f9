// The journal process threads: each waits on the play list, takes one
// task at a time and serves it (the play of its journals arrives with the
// prescan and play code), and ends on the null element that shutdown
// leaves first in the list for every thread to see.
#include "base/pi/pie.h"
#include "service/jm/jm_internal.h"

using namespace jmi;

namespace {

// A task's service pass. Play is not built yet: the journals stay in their
// lists until the task's release destroys them.
void servicePass(__tmpmPolicySpec) {}

// Takes the next task that no other thread serves (the caller holds the
// play list's mutex); 0x90281D0D when there is none or shutdown's null
// element stands first.
__tmpmPolicySpec taskTake() {
    __gslListHandle list = _jmGlobals.InboundPolicyList;
    for (;;) {
        void* r = gslListGetAbsolute(list, 0, 0);
        if (!r) THROW(jmErrorNothingToDo);
        __tmpmPolicySpec spec = *static_cast<__tmpmPolicySpec*>(r);
        if (!spec) THROW(jmErrorNothingToDo);
        gslListDelete(list, r);
        _jmInboundMemory& m = memoryOf(spec)->In;
        m.ServiceAgain = TRUE;
        if (!m.BeingServiced) return spec;
    }
}

}  // namespace

void jmi::_jmJournalProcessThread(void* startedFlag) {
    _jmGlobalsStruct& g = _jmGlobals;
    at(g.JournalProcessThreadsActive).fetch_add(1);
    if (startedFlag) at(*static_cast<BOOLEAN*>(startedFlag)).store(TRUE);
    trace(2, u"_jmJournalProcessThread: looking for those inbound journals ...\n");
    while (!at(g.ShuttingDown).load()) {
        __tmpmPolicySpec spec = nullptr;
        bool held = false;
        auto lock = [&] {
            pismMutexWait(g.InboundPolicyListMutex);
            held = true;
        };
        auto unlock = [&] {
            held = false;
            pismMutexSignal(g.InboundPolicyListMutex);
        };
        TRY {
            gslListGetAbsolute(g.InboundPolicyList, 0, 1);
            lock();
            spec = taskTake();
            _jmInboundMemory& m = memoryOf(spec)->In;
            m.BeingServiced = TRUE;
            do {
                m.ServiceAgain = FALSE;
                unlock();
                servicePass(spec);
                lock();
            } while (m.ServiceAgain);
            m.BeingServiced = FALSE;
            unlock();
        } CATCH {
            const uint32_t code = CATCH_CODE;
            if (spec) {
                if (!held) lock();
                _jmInboundMemory& m = memoryOf(spec)->In;
                if (m.ServiceAgain) {
                    trace(2, u"_jmJournalProcessThread(CATCH): requeueing task %x\n", addr(spec));
                    jmInboundPlayMe(spec);
                }
                m.BeingServiced = FALSE;
            }
            if (held) unlock();
            if (code != jmErrorNothingToDo) {
                if (spec) {
                    eat(u"_jmJournalProcessThread: caught an error .. calling tmError ...", code);
                    tmError(&spec->TaskParams.TaskID, code, gseaThreadEASInfoGet());
                } else {
                    pitBreakpoint(pitBreakpointNoStackTrace);
                    eat(u"_jmJournalProcessThread: caught an error - no task - should never happen", code);
                }
            }
        } END
    }
    trace(2, u"_jmJournalProcessThread: done\n");
    at(g.JournalProcessThreadsActive).fetch_sub(1);
}

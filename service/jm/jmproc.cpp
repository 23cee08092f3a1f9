// The journal process threads: each waits on the play list, takes one
// task at a time, serves it in passes until nothing more can be played
// (0x90281D0D) and ends on the null element that shutdown leaves first in
// the list for every thread to see. A task's failure never ends a thread:
// it stops the task's play and is reported to its job.
#include <mutex>

#include "base/pi/pie.h"
#include "service/jm/jm_internal.h"

using namespace jmi;

namespace {

std::mutex waitGate;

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

// The transaction-safe report of the failure path, which must not throw.
void safeCheck(__tmpmPolicySpec spec, BOOLEAN force, uint32_t where) {
    TRY {
        __jmTranSafeCheck(spec, force, where);
    } CATCH {
        eat(u"_jmJournalProcessThread", CATCH_CODE);
    } END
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
            {
                // One thread at a time waits for the list, so that a task
                // queued for play wakes one thread and not every one of them.
                std::lock_guard gate(waitGate);
                gslListGetAbsolute(g.InboundPolicyList, 0, 1);
                lock();
                spec = taskTake();
            }
            _jmInboundMemory& m = memoryOf(spec)->In;
            m.BeingServiced = TRUE;
            do {
                m.ServiceAgain = FALSE;
                unlock();
                servicePass(spec);
                lock();
            } while (m.ServiceAgain);
            m.BeingServiced = FALSE;
            held = false;
            __jmTaskCompleteCheck(spec, m, 1, TRUE);
        } CATCH {
            const uint32_t code = CATCH_CODE;
            // What was thrown, kept across the calls below (each TRY they
            // make clears the thread's error information when it ends).
            const __gseaInfo thrown = *gseaThreadEASInfoGet();
            if (spec) {
                _jmInboundMemory& m = memoryOf(spec)->In;
                KRtmTaskIDStruct task = spec->TaskParams.TaskID;
                if (code == jmErrorNothingToDo) {
                    safeCheck(spec, FALSE, 1);
                } else {
                    safeCheck(spec, TRUE, 2);
                    m.PlayError = TRUE;
                    TRY {
                        tmXActionPlayFailed(&task);
                    } CATCH {
                        eat(u"_jmJournalProcessThread", CATCH_CODE);
                    } END
                }
                if (!held) lock();
                // Let go of first: a task being serviced is not queued.
                m.BeingServiced = FALSE;
                if (m.ServiceAgain) {
                    trace(2, u"_jmJournalProcessThread(CATCH): requeueing task %x\n", addr(spec));
                    jmInboundPlayMe(spec);
                }
                if (code == jmErrorNothingToDo) {
                    held = false;
                    __jmTaskCompleteCheck(spec, m, 2, TRUE);
                }
                if (held) unlock();
                if (code != jmErrorNothingToDo) {
                    *gseaThreadEASInfoGet() = thrown;
                    eat(u"_jmJournalProcessThread: caught an error .. calling tmError ...", code);
                    tmError(&task, code, gseaThreadEASInfoGet());
                }
            } else {
                if (held) unlock();
                if (code != jmErrorNothingToDo) {
                    *gseaThreadEASInfoGet() = thrown;
                    pitBreakpoint(pitBreakpointNoStackTrace);
                    eat(u"_jmJournalProcessThread: caught an error - no task - should never happen", code);
                }
            }
        } END
    }
    trace(2, u"_jmJournalProcessThread: done\n");
    at(g.JournalProcessThreadsActive).fetch_sub(1);
}

// Test mode of the restore job types: instead of a task each half runs a
// test execution thread, through which ec\TestJobInject reports what the
// task would (complete, a lost connection, errors).
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/ec/jf/ecjfrest.h"
#include "service/ec/jf/ecjfhalf.h"

using ecjc::print;
using ecjc::shortText;

namespace {

// Runs a thread that sleeps on the test event and turns the flags it finds in ecjfTestExecInfo
// into calls of the job type's own task callbacks, so a test outcome takes the same path as a real
// one. testExecStart hands the thread a TestArg holding the State, the record and the Kind. The
// callbacks run with the record locked. Completion, a lost connection or a fatal error ends the
// thread; a benign error lets it wait for the next event.
constexpr uint32_t kBenign = 0x9024212A;
constexpr uint32_t kFatal = 0x9024212C;
constexpr uint32_t kConnectionLost = 0x9024212D;

struct TestArg {
    ecjcActiveJobDescriptor record;  // referenced by the start for the thread's life
    // Keeps this start's event and flags alive for the thread even after a restart has given the
    // record another State.
    std::shared_ptr<ecjfrest::State> state;
    const ecjfrest::Kind* kind;
};

// One round on the flags set; true when an outcome ends the thread.
bool act(const TestArg& a, const std::u16string& T, const std::u16string& me) {
    ecjfTestExecInfo& info = *a.state->pTestExec;
    KRtmTaskIDStruct task = ecjfrest::taskOf(a.record);
    auto error = [&](uint32_t code) {
        // A copy, because the callback may write to the thread's own error info while it still
        // reads its argument.
        __gseaInfo copy = *gseaThreadEASInfoGet();
        a.kind->callbacks->ecjfTaskError(&task, code, &copy);
    };
    // The first flag set in this order wins: with bComplete and bFatalError both set, only the
    // completion is reported.
    if (info.bComplete) {
        print(u"%s: complete event set - %s \n", T, me);
        a.kind->callbacks->ecjfTaskComplete(&task);
        return true;
    }
    if (info.bConnectionLost) {
        print(u"%s: connection lost error event set - %s \n", T, me);
        error(kConnectionLost);
        return true;
    }
    if (info.bFatalError) {
        print(u"%s: fatal error event set - %s \n", T, me);
        error(kFatal);
        return true;
    }
    if (info.bBenignError) {
        print(u"%s: benign error event - %s \n", T, me);
        // Cleared before the report because the thread goes on; left set, it would be reported
        // again at the next wake-up.
        info.bBenignError = FALSE;
        error(kBenign);
    }
    return false;
}

void testExecThread(void* raw) {
    const TestArg a = *static_cast<TestArg*>(raw);
    delete static_cast<TestArg*>(raw);
    ecjcActiveJobDescriptor r = a.record;
    const std::u16string T = u"__" + kr::u16(a.kind->fn) + u"TestJobExecThread";
    const std::u16string me = shortText(r);
    print(u"%s: starting for job - %s \n", T, me);
    bool locked = false, end = false;
    TRY {
        while (!end) {
            pismEventWait(pismEventWaitForOne, 1, a.state->pTestExec->hEvent);
            // A cancelled thread leaves without touching the lock. The flag is read again below,
            // since a cancel may come while the thread waits for that lock.
            if (a.state->bTestEnd) break;
            ecjcActiveJobDescLock(r, ecjfrest::fn(*a.kind, "TestJobExecThread", "__").c_str(), FALSE);
            locked = true;
            ecjc::eat(T.c_str(), [&] { end = a.state->bTestEnd || act(a, T, me); });
            pismEventClear(a.state->pTestExec->hEvent);
            // Reset before the unlock, so that a throw from it does not make the CATCH unlock a
            // second time.
            locked = false;
            ecjcActiveJobDescUnlock(r, ecjfrest::fn(*a.kind, "TestJobExecThread end of while loop").c_str());
        }
        print(u"%s: out of while loop - %s \n", T, me);
    } CATCH {
        // The half has gone (cancelled, completed or lost).
        if (locked) ecjcActiveJobDescUnlock(r, ecjfrest::fn(*a.kind, "TestJobExecThread catch processing").c_str());
    } END
    print(u"%s: exiting - %s \n", T, me);
    // Gives back the start's reference, so r must not be used after this; the texts printed were
    // made earlier.
    ecjcActiveJobDescDereference(r, ecjfrest::fn(*a.kind, "TestExecThread success", "__").c_str());
    __ecjcWorkerThreadRemove();
}

}  // namespace

namespace ecjfrest {

void testExecStart(const Kind& k, ecjcActiveJobDescriptor r) {
    std::shared_ptr<State> s = shared(r);
    const bool src = r->bSource;
    // The buffers made by fn live until the whole call ends, so their c_str pointers are good
    // throughout it but must not be kept beyond it.
    ecjfTestExecStart(
        r, s->pTestExec, src ? k.sourceTestThread + shortText(r) : std::u16string(k.destTestThread), testExecThread,
        [&](ecjfTestExecInfo*) -> void* { return new TestArg{r, s, &k}; },
        [](void* arg) { delete static_cast<TestArg*>(arg); },
        fn(k, src ? "JobStart - prevent testexec thread from going away"
                  : "JobStart - Dest prevent testexec thread from going away")
            .c_str(),
        fn(k, src ? "JobStart err starting testexec thread" : "JobStart err starting Dest testexec thread").c_str());
}

}  // namespace ecjfrest

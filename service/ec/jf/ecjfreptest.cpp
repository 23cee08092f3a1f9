// Test mode of the replication job type: instead of a task each half runs
// a test execution thread, through which ec\TestJobInject reports what a
// task would (complete, sync complete, errors).
#include "base/pi/pit.h"
#include "service/ec/jf/ecjfrep.h"
#include "service/ec/jf/ecjfhalf.h"

using ecjc::print;
using ecjfrep::say;
using ecjc::shortText;

namespace {

// One code for each error flag of the test execution info. The function act passes them to the job
// type's error callback, so an injected error takes the same path as one reported by a task.
constexpr uint32_t kBenign = 0x9024212A;
constexpr uint32_t kRestart = 0x9024212B;
constexpr uint32_t kFatal = 0x9024212C;
constexpr uint32_t kConnectionLost = 0x9024212D;

// Heap block made by testExecStart and freed by the thread as soon as it has copied it.
struct TestArg {
    ecjcActiveJobDescriptor record;  // referenced by the start for the thread's life
    __ecjfrepTestExecInfo* info;
};

// One pass on the flags set; true when the thread is to end.
bool act(ecjcActiveJobDescriptor r, __ecjfrepTestExecInfo* info, const std::u16string& me) {
    KRtmTaskIDStruct task = ecjfrep::taskOf(r);
    const bool reg = ecjfrep::registry(r);
    const ecjfCallbackTable& callbacks = ecjfrepCallbacksOf(r);
    // The callback gets a local copy of this thread's error information, so calls made while the
    // error is handled do not change what it reads.
    auto error = [&](uint32_t code) {
        __gseaInfo copy = *gseaThreadEASInfoGet();
        callbacks.ecjfTaskError(&task, code, &copy);
    };
    // One flag is served per pass, in the order of this chain. With bComplete and bBenignError
    // both set, this pass reports the completion alone and bBenignError stays set.
    if (info->bComplete) {
        print(say(reg, u"__ecjfrepTestJobExecThread: job complete event set - %s \n"), me);
        callbacks.ecjfTaskComplete(&task);
        ecjfrepPrivateJobState* s = ecjfrep::state(r);
        // The state is read after the callback. A job that does not repeat ends its thread here; a
        // repeating one ends it only when expired, and a missing state counts as not expired.
        if (!ecjfrep::repeats(r) || (s && s->bExpired)) {
            print(say(reg, u"__ecjfrepTestJobExecThread: not an interval job or expired...exiting - %s \n"), me);
            return true;
        }
        print(say(reg, u"__ecjfrepTestJobExecThread: interval job...not exiting - %s \n"), me);
        info->bComplete = FALSE;
    } else if (info->bSyncComplete && !reg) {
        print(u"__ecjfrepTestJobExecThread: sync complete event set - %s \n", me);
        ecjfrepPrivateJobState* s = ecjfrep::state(r);
        // Lowered before the callback, so that a callback that throws does not leave the same
        // report standing for the next pass.
        info->bSyncComplete = FALSE;
        ecjfrepSyncComplete(&task, reinterpret_cast<const uint8_t*>(&s->LastRunData));
    } else if (info->bConnectionLost) {
        print(say(reg, u"__ecjfrepTestJobExecThread: connection lost error event set - %s \n"), me);
        error(kConnectionLost);
        return true;
    } else if (info->bFatalError) {
        print(say(reg, u"__ecjfrepTestJobExecThread: fatal error event set - %s \n"), me);
        error(kFatal);
        return true;
    } else if (info->bBenignError) {
        print(say(reg, u"__ecjfrepTestJobExecThread: benign error event - %s \n"), me);
        info->bBenignError = FALSE;
        error(kBenign);
    } else if (info->bRestartError) {
        print(say(reg, u"__ecjfrepTestJobExecThread: restart error event - %s \n"), me);
        info->bRestartError = FALSE;
        error(kRestart);
    }
    return false;
}

void testExecThread(void* raw) {
    // The block is copied and freed first, so no later exit from the thread has to think of it.
    const TestArg arg = *static_cast<TestArg*>(raw);
    delete static_cast<TestArg*>(raw);
    ecjcActiveJobDescriptor r = arg.record;
    __ecjfrepTestExecInfo* info = arg.info;
    const bool reg = ecjfrep::registry(r);
    const std::u16string me = shortText(r);
    print(say(reg, u"__ecjfrepTestJobExecThread: starting for job - %s \n"), me);
    bool locked = false, end = false;
    TRY {
        while (!end) {
            pismEventWait(pismEventWaitForOne, 1, info->hEvent);
            ecjcActiveJobDescLock(r, say(reg, "__ecjfrepTestJobExecThread"), FALSE);
            locked = true;
            ecjc::eat(say(reg, u"__ecjfrepTestJobExecThread"), [&] { end = act(r, info, me); });
            pismEventClear(info->hEvent);
            // Lowered before the unlock: if the unlock throws, the catch block must not unlock a
            // second time.
            locked = false;
            ecjcActiveJobDescUnlock(r, say(reg, "ecjfrepTestJobExecThread end of while loop"));
        }
        print(say(reg, u"__ecjfrepTestJobExecThread: out of while loop - %s \n"), me);
    } CATCH {
        // The half has gone (cancelled, completed or lost).
        if (locked) ecjcActiveJobDescUnlock(r, say(reg, "ecjfrepTestJobExecThread catch processing"));
    } END
    if (ecjfrepPrivateJobState* s = ecjfrep::state(r)) s->bTestExecEnded = TRUE;
    print(say(reg, u"__ecjfrepTestJobExecThread: exiting - %s \n"), me);
    // The record is not touched after this release. The worker count falls last, so whoever waits
    // for it to reach zero knows that the thread has let go of the record.
    ecjcActiveJobDescDereference(r, say(reg, "__ecjfrepTestExecThread success"));
    __ecjcWorkerThreadRemove();
}

}  // namespace

namespace ecjfrep {

void testExecStart(ecjcActiveJobDescriptor r, const char* refText, const char* failText) {
    ecjfrepPrivateJobState* s = state(r);
    // Reset before the thread exists, because the thread sets it to TRUE on its way out and a
    // later reset could wipe that out.
    s->bTestExecEnded = FALSE;
    ecjfTestExecStart(
        r, s->pTestExec, name(say(registry(r), u"Rep test exec - "), r), testExecThread,
        [r](ecjfTestExecInfo* info) -> void* { return new TestArg{r, info}; },
        [](void* arg) { delete static_cast<TestArg*>(arg); }, refText, failText);
}

}  // namespace ecjfrep

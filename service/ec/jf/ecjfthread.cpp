// The frame of the thread-based job types (service/ec/jf/ecjfthread.h).
#include "service/ec/jf/ecjfthread.h"

#include <utility>

#include "base/pi/pit.h"
#include "service/ec/jf/ecjf.h"
#include "service/ec/sm/ecsm.h"

using ecjc::print;
using ecjc::shortText;

namespace ecjfthread {

namespace {

// The first four report the end of a job from end(); kRestarted reports a start. A cancel for a
// restart has no end status.
constexpr uint32_t kCompleted = ecjcStatusJobComplete;
constexpr uint32_t kCanceled = ecjcStatusJobCanceled;
constexpr uint32_t kExpired = 0x9024211F;
constexpr uint32_t kAborted = 0x90242120;
constexpr uint32_t kRestarted = 0x90242135;

// Atomic because it is set on one thread and read by each worker as it starts.
std::atomic<void (*)(ecjcActiveJobDescriptor)> testHook{nullptr};

// The field is null before the block is destroyed, so block(r) then gives null and a later
// expireSet or cancelSet does nothing.
void cleanup(ecjcActiveJobDescriptor r) { delete static_cast<Block*>(std::exchange(r->pPrivateJobState, nullptr)); }

void status(ecjcActiveJobDescriptor r, uint32_t code, bool alert) {
    ecjc::attachJobName(r);
    ecsmStatusSetNoLookup(r, code, alert ? TRUE : FALSE);
}

// The end of a job by the state the worker left, under the record's lock.
void end(ecjcActiveJobDescriptor r, const Kind& k) {
    const std::u16string me = shortText(r);
    KRecjcJobState final = KRecjcJobStateInvalid;
    switch (r->jobState) {
    case KRecjcJobStateRunning:
        final = KRecjcJobStateCompleted;
        print(k.completed, me);
        status(r, kCompleted, true);
        break;
    case KRecjcJobStateCanceling:
        // A restart cancels the old run first; that end is logged as Restarting, without the
        // canceled status.
        if (r->bRestart) {
            final = KRecjcJobStateRestarting;
            print(k.restarting, me);
        } else {
            final = KRecjcJobStateCanceled;
            print(k.canceled, me);
            status(r, kCanceled, true);
        }
        break;
    case KRecjcJobStateExpiring:
        if (!k.expired) break;
        final = KRecjcJobStateExpired;
        print(k.expired, me);
        status(r, kExpired, false);
        break;
    case KRecjcJobStateAborting:
        final = KRecjcJobStateAborted;
        print(k.aborted, me);
        status(r, kAborted, false);
        break;
    default: break;
    }
    if (final != KRecjcJobStateInvalid) ecjcJobStateSet(r, final);
    if (k.ended) k.ended(r);
    ecjcJobIsGone(r);
}

void worker(ecjcActiveJobDescriptor r) {
    Block& b = *block(r);
    // Bound to the Kind itself, not to the block: threadEnd is read after bThreadDone, when a
    // restart may already have deleted the block. A Kind must therefore outlive its workers.
    const Kind& k = b.kind;
    if (auto hook = testHook.load()) hook(r);
    k.work(r, b);
    bool locked = false;
    TRY {
        ecjcActiveJobDescLock(r, "job worker end", TRUE);
        locked = true;
        end(r, k);
    } CATCH {
        ecjc::printError(u"Job worker end", CATCH_CODE);
    } END
    // The last touch of the block: a restart waiting for it replaces it.
    b.bThreadDone = TRUE;
    // Unlocks only what was locked. The reference is dropped last because it is what keeps the
    // record for this thread.
    if (locked) ecjcActiveJobDescUnlock(r, "job worker end");
    ecjcActiveJobDescDereference(r, k.threadEnd);
}

}  // namespace

Block::Block(const Kind& k, bool expires) : kind(k) {
    cancelEvent = pismEventOpen(nullptr, FALSE, TRUE);
    // The destructor does not run for a constructor that throws, so the first event is closed by
    // hand if the second cannot be opened.
    TRY {
        if (expires) expireEvent = pismEventOpen(nullptr, FALSE, TRUE);
    } CATCH {
        pismEventClose(cancelEvent);
        THROW_LAST;
    } END
}

Block::~Block() {
    if (expireEvent) pismEventClose(expireEvent);
    if (cancelEvent) pismEventClose(cancelEvent);
}

void restartWait(ecjcActiveJobDescriptor r, const Kind& k) {
    Block* previous = block(r);
    if (!r->bRestart || !previous || previous->bThreadDone) return;
    print(k.restartWaiting, shortText(r));
    // The previous worker takes the record's lock to end, and the restart
    // that calls us holds it (nested): let go of it while waiting.
    __pismMutex m = r->mutexActiveJobInfo;
    // Counts how often this thread holds the mutex, and 0 if another thread or none owns it. With
    // a depth of 2 it is released twice, so that the old worker can lock the record, and taken
    // twice again after the wait, which leaves the caller's nesting as it was.
    const int32_t depth = m && m->OwnerThread == pitThreadIdGet() ? m->nLock : 0;
    for (int32_t i = 0; i < depth; ++i) pismMutexSignal(m);
    while (!previous->bThreadDone) pitDelay(100);
    for (int32_t i = 0; i < depth; ++i) __pismMutexWait(__FILE__, __LINE__, m);
    print(k.restartProceeds, shortText(r));
}

void launch(ecjcActiveJobDescriptor r, Block* fresh) {
    const Kind& k = fresh->kind;
    Block* previous = block(r);
    if (previous && !previous->bThreadDone) {
        // A worker still runs on the previous block (a start without a
        // restart): it is not taken from under it.
        delete fresh;
        THROW(ecjcErrorDuplicateJob);
    }
    delete previous;
    fresh->restart = r->bRestart;
    // Must be set before the thread starts, since the worker reads its block from the record first
    // thing. When the start fails the record is left with no block, as the previous one is already
    // deleted.
    r->pPrivateJobState = fresh;
    r->pPrivateJobCleanup = cleanup;
    TRY {
        ecjcActiveJobDescReference(r, k.startRef);
        // A thread that cannot start gives the reference back itself.
        ecjc::threadStart(k.threadName, r, worker, k.startError);
    } CATCH {
        r->pPrivateJobCleanup = nullptr;
        delete static_cast<Block*>(std::exchange(r->pPrivateJobState, nullptr));
        THROW_LAST;
    } END
}

// Does nothing when the record has no block or the type opened no expiry event.
void expireSet(ecjcActiveJobDescriptor r) {
    if (Block* b = block(r); b && b->expireEvent) pismEventSet(b->expireEvent);
}

void cancelSet(ecjcActiveJobDescriptor r) {
    if (Block* b = block(r)) pismEventSet(b->cancelEvent);
}

// A timeout gives None. With `expiry` false, or no expiry event, the result can only be Cancel or
// None. If the expiry is hit while the cancel is set too, the second look with timeout 0 finds the
// cancel and returns it.
Signal wait(Block& b, uint32_t ms, bool expiry) {
    const __pismEvent hit = expiry && b.expireEvent
                                ? pismEventWaitTimeout(pismEventWaitForOne, static_cast<pismTimeOut>(ms), 2,
                                                       b.cancelEvent, b.expireEvent)
                                : pismEventWaitTimeout(pismEventWaitForOne, static_cast<pismTimeOut>(ms), 1,
                                                       b.cancelEvent);
    // A cancel wins over an expiry seen at the same time.
    if (hit == b.cancelEvent || pismEventWaitTimeout(pismEventWaitForOne, 0, 1, b.cancelEvent)) return Signal::Cancel;
    return hit ? Signal::Expire : Signal::None;
}

// Unlocks on the throwing path as well; a lock kept here would block whoever next needs the
// record.
void stateSet(ecjcActiveJobDescriptor r, KRecjcJobState state) {
    ecjcActiveJobDescLock(r, "job worker state", TRUE);
    TRY {
        ecjcJobStateSet(r, state);
    } CATCH {
        ecjcActiveJobDescUnlock(r, "job worker state");
        THROW_LAST;
    } END
    ecjcActiveJobDescUnlock(r, "job worker state");
}

void startedStatus(ecjcActiveJobDescriptor r) {
    // Asks the block's copy, as the record's own flag may be cleared by now.
    if (block(r)->restart)
        status(r, kRestarted, false);
    else
        status(r, ecjcStatusJobStarted, true);
}

// The number is attached before the status is set, so that it belongs to that status.
void runningStatus(ecjcActiveJobDescriptor r, uint32_t code, KRgseaFieldID field, uint64_t value, bool main) {
    gseaAttachNumber(field, value);
    ecsmStatusSetNoLookup(r, code, FALSE);
    if (main) ecsmMainTypeSet(r, code);
}

}  // namespace ecjfthread

// Applies to workers of every kind that start afterwards; null turns it off.
void ecjfthreadTestHookSet(void (*hook)(ecjcActiveJobDescriptor)) { ecjfthread::testHook = hook; }

/*
 * Exercises mutexes, events, semaphores, reader/writer locks and named objects through their
 * calls, the console commands and direct looks at their records. Contending threads run in
 * TestThread, which gives each a thread context and turns a thrown error into a code that join()
 * returns. A test polls with eventually() until another thread has reached the state it needs, and
 * only then takes its next step, so the order of events rests on observed state more than on
 * sleeps. The last tests fork a child process and get its verdict through its exit code.
 */
#include "base/pi/pism.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cp/cp_standin.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "platform/shm/krshm.h"
#include "platform/text/krtext.h"
#include "tests/support/krbase_env.h"

namespace {

// Waits (at most 10 s) until `done` holds.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 10000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more look after the last sleep, so that a change made during it still counts.
    return done();
}

// The error code that `body` throws, 0 when it returns.
uint32_t thrownBy(const std::function<void()>& body) {
    uint32_t code = 0;
    TRY {
        body();
    }
    CATCH {
        code = CATCH_CODE;
    }
    END
    return code;
}

// A thread with its own context; join() gives the code of an error that
// ended its body, 0 when none did.
class TestThread {
public:
    // The body runs inside thrownBy, so an error ends the body but not the thread, and the context
    // is destroyed on that path too. The id is stored before the body starts: once the body has
    // signalled anything, id() is valid.
    explicit TestThread(std::function<void()> body)
        : thread_([this, body = std::move(body)] {
              pitThreadContextCreate();
              id_ = pitThreadIdGet();
              code_ = thrownBy(body);
              pitThreadContextDestroy(nullptr);
          }) {}
    // Joins when a failed ASSERT leaves the test early. The body captures locals by reference, so
    // whatever it uses must be declared before the TestThread and thus be destroyed after it.
    ~TestThread() {
        if (thread_.joinable()) thread_.join();
    }
    uint32_t join() {
        // Allowed once per object, since std::thread refuses a second join. The code is final only
        // after the thread has ended.
        thread_.join();
        return code_;
    }
    __pitThreadId id() const { return id_; }

private:
    // Members are initialised in declaration order, so thread_ must stay last: its body writes
    // code_ and id_ as soon as it starts, and they have to exist by then.
    std::atomic<uint32_t> code_{0};
    std::atomic<__pitThreadId> id_{0};
    std::thread thread_;
};

// Reads a field that another thread may be changing at that moment; a plain read would be a data
// race. Relaxed order gives the value alone and says nothing about other fields.
template <class T>
T peek(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

std::string capture(const std::function<void()>& body) {
    krtest::ScreenCapture capture1;
    body();
    return capture1.text();
}

// ---- mutexes ----

using Mutexes = KrBaseTest;

// Follows nLock through 1, 2, 1, 0 while a second thread is kept out until the last signal.
TEST_F(Mutexes, NestedWaitsNeedAsManySignalsAndBlockOthersMeanwhile) {
    __pismMutex m = pismMutexOpen(nullptr, FALSE);
    const __pitThreadId self = pitThreadIdGet();
    EXPECT_EQ(pismMutexWait(m), self);
    pismMutexWait(m);
    EXPECT_EQ(m->nLock, 2);
    EXPECT_EQ(m->OwnerThread, self);

    std::atomic<bool> got{false};
    TestThread other([&] {
        pismMutexWait(m);
        got = true;
        pismMutexSignal(m);
    });
    // nContention goes up after the failed try and before the blocking lock, so 1 proves that the
    // other thread found the mutex taken.
    ASSERT_TRUE(eventually([&] { return peek(m->nContention) == 1; }));

    // The first of two signals only lowers nLock from 2 to 1; the mutex stays held and the other
    // thread stays blocked.
    pismMutexSignal(m);
    EXPECT_EQ(pismMutexLockedByThread(self), m);
    EXPECT_EQ(peek(m->nLock), 1);
    EXPECT_FALSE(got);

    pismMutexSignal(m);
    EXPECT_EQ(other.join(), 0u);
    EXPECT_TRUE(got);
    EXPECT_EQ(m->nLock, 0);
    // Two acquisitions by this thread and one by the other; nested ones count too.
    EXPECT_EQ(m->nGot, 3u);
    EXPECT_EQ(m->OwnerThread, other.id());  // the owner fields keep the latest acquisition
    EXPECT_EQ(pismMutexLockedByThread(self), nullptr);
    pismMutexClose(m);
}

// The registry inserts at its head and the search starts there, so the order of opening decides.
TEST_F(Mutexes, LockedByThreadReturnsTheNewestOpenedOfThoseHeld) {
    __pismMutex older = pismMutexOpen(nullptr, FALSE);
    __pismMutex newer = pismMutexOpen(nullptr, FALSE);
    const __pitThreadId self = pitThreadIdGet();
    // Taken in the opposite order to the opening: were the latest acquisition to decide, the
    // answer would be older instead of newer.
    pismMutexWait(newer);
    pismMutexWait(older);
    EXPECT_EQ(pismMutexLockedByThread(self), newer);
    pismMutexSignal(newer);
    EXPECT_EQ(pismMutexLockedByThread(self), older);
    pismMutexSignal(older);
    EXPECT_EQ(pismMutexLockedByThread(self), nullptr);
    pismMutexClose(newer);
    pismMutexClose(older);

    // Initial ownership goes through the ordinary wait, so it counts as one level and needs one
    // signal.
    __pismMutex owned = pismMutexOpen(nullptr, TRUE);
    EXPECT_EQ(pismMutexLockedByThread(self), owned);
    EXPECT_EQ(owned->nLock, 1);
    pismMutexSignal(owned);
    pismMutexClose(owned);
}

TEST_F(Mutexes, ReleaseByAThreadThatDoesNotHoldItIsReportedAndChangesNothing) {
    __pismMutex m = pismMutexOpen(nullptr, FALSE);
    pismMutexSignal(m);  // free: nothing to release
    EXPECT_EQ(m->nLock, 0);

    std::atomic<bool> holding{false}, leave{false};
    TestThread holder([&] {
        pismMutexWait(m);
        holding = true;
        // The wait is bounded, so if the test stops early without setting leave, the holder still
        // ends and its destructor can join it.
        eventually([&] { return leave.load(); });
        pismMutexSignal(m);
    });
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    // nLock is 1 here, so the count alone would allow the release; it is the comparison of
    // OwnerThread with the caller that refuses it.
    pismMutexSignal(m);  // not ours
    EXPECT_EQ(peek(m->nLock), 1);
    EXPECT_EQ(pismMutexLockedByThread(holder.id()), m);
    leave = true;
    EXPECT_EQ(holder.join(), 0u);

    pismMutexWait(m);  // still a working lock
    EXPECT_EQ(m->nLock, 1);
    pismMutexSignal(m);
    pismMutexClose(m);

    // The refused signals report through pitBreakpointNT with their own __FILE__, which is why the
    // event log must name the mutex source.
    std::ifstream log(root() + "/log/EventLog.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("pism_mutex.cpp"), std::string::npos) << text.str();
}

TEST_F(Mutexes, DisplaysListContentionAndHolders) {
    // Opened through the underlying function with a chosen file and line, so that the expected
    // display text does not depend on where this test stands.
    __pismMutex quiet = __pismMutexOpen("quiet-file", 5, nullptr, FALSE);
    __pismMutex busy = __pismMutexOpen("busy-file", 7, nullptr, FALSE);
    pismMutexWait(busy);
    TestThread waiter([&] {
        pismMutexWait(busy);
        pismMutexSignal(busy);
    });
    ASSERT_TRUE(eventually([&] { return peek(busy->nContention) == 1; }));
    pismMutexSignal(busy);
    EXPECT_EQ(waiter.join(), 0u);

    std::string all = capture([] { cpStandInRun(u"pi\\MutexDisplay", {}); });
    EXPECT_NE(all.find("quiet-file:5: Got: 0, Contention: 0\n"), std::string::npos) << all;
    // Got is 2 for this thread and the waiter; Contention is 1 because only the waiter found the
    // mutex taken.
    EXPECT_NE(all.find("busy-file:7: Got: 2, Contention: 1\n"), std::string::npos) << all;
    std::string contended =
        capture([] { cpStandInRun(u"pi\\MutexDisplay", {{u"ContentionOnly", uint64_t{1}}}); });
    EXPECT_EQ(contended.find("quiet-file"), std::string::npos) << contended;
    EXPECT_NE(contended.find("busy-file:7:"), std::string::npos) << contended;

    // The place of the wait is recorded apart from the place of the opening: the display must show
    // quiet-file:5 for the mutex and here:42 for its owner.
    __pismMutexWait("here", 42, quiet);
    std::string held = capture([] { cpStandInRun(u"pi\\MutexLockDisplay", {}); });
    EXPECT_NE(held.find("quiet-file:5: Lock: 1, Got: 1 ,Current Owner: here:42 Thrd "), std::string::npos) << held;
    EXPECT_EQ(held.find("busy-file"), std::string::npos) << held;
    pismMutexSignal(quiet);
    pismMutexClose(quiet);
    pismMutexClose(busy);
}

// ---- events ----

using Events = KrBaseTest;

TEST_F(Events, WaitForOneOfTwoReturnsTheEventThatWasSetOrNullAfterTheTimeOut) {
    // The second argument is the initial state, the third asks for manual reset: both events start
    // clear, and only the second stays set after a wait.
    __pismEvent autoEvent = pismEventOpen(nullptr, FALSE, FALSE);
    __pismEvent manual = pismEventOpen(nullptr, FALSE, TRUE);

    // The setter gives the wait a moment to go to sleep first.
    TestThread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pismEventSet(manual);
    });
    EXPECT_EQ(pismEventWaitTimeout(pismEventWaitForOne, 10000, 2, autoEvent, manual), manual);
    EXPECT_EQ(setter.join(), 0u);
    EXPECT_EQ(pismEventWaitTimeout(pismEventWaitForOne, 0, 2, autoEvent, manual), manual);  // stays set
    pismEventClear(manual);
    EXPECT_EQ(pismEventWaitTimeout(pismEventWaitForOne, 1000, 2, autoEvent, manual), nullptr);

    // Both set: the first in list order ends the wait; an auto-reset event
    // is used up by it.
    pismEventSet(autoEvent);
    pismEventSet(manual);
    // This form returns the position in the list. The first wait uses up autoEvent at position 0,
    // so the second one finds only manual, at position 1.
    EXPECT_EQ(pismEventWait(pismEventWaitForOne, 2, autoEvent, manual), 0u);
    EXPECT_EQ(pismEventWait(pismEventWaitForOne, 2, autoEvent, manual), 1u);
    pismEventClose(autoEvent);
    pismEventClose(manual);
}

TEST_F(Events, WaitForAllTakesThemOnlyTogether) {
    __pismEvent autoEvent = pismEventOpen(nullptr, FALSE, FALSE);
    __pismEvent manual = pismEventOpen(nullptr, FALSE, TRUE);
    pismEventSet(autoEvent);
    // Times out because manual is clear. The wait must not use up autoEvent on the way: nobody
    // sets it again, yet the next wait for all needs it.
    EXPECT_EQ(pismEventWaitTimeout(pismEventWaitForAll, 50, 2, autoEvent, manual), nullptr);
    TestThread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pismEventSet(manual);
    });
    // A successful wait for all returns the first event of the list.
    EXPECT_EQ(pismEventWaitTimeout(pismEventWaitForAll, 10000, 2, autoEvent, manual), autoEvent);
    EXPECT_EQ(setter.join(), 0u);
    EXPECT_EQ(pismEventWaitTimeout(pismEventWaitForOne, 0, 1, autoEvent), nullptr);  // used up
    EXPECT_EQ(pismEventWaitTimeout(pismEventWaitForOne, 0, 1, manual), manual);

    // The same event twice in a wait for all is refused with an error, and so is an empty list,
    // even with a time-out of 0.
    EXPECT_EQ(thrownBy([&] { pismEventWaitTimeout(pismEventWaitForAll, 0, 2, manual, manual); }), 0x9000083Cu);
    EXPECT_EQ(thrownBy([&] { pismEventWaitTimeoutArray(pismEventWaitForOne, 0, 0, nullptr); }), 0x9000083Cu);
    pismEventClose(autoEvent);
    pismEventClose(manual);
}

TEST_F(Events, PulseReleasesTheWaitersAndLeavesTheEventClear) {
    for (BOOLEAN manualReset : {TRUE, FALSE}) {
        __pismEvent event = pismEventOpen(nullptr, FALSE, manualReset);
        std::atomic<int> woken{0};
        auto waiter = [&] {
            if (pismEventWaitTimeout(pismEventWaitForOne, 10000, 1, event) == event) ++woken;
        };
        {
            // The inner scope joins both waiters before the checks below, so neither of them can
            // still be using the event when it is closed.
            TestThread first(waiter), second(waiter);
            // A pulse before a waiter has arrived releases nobody; pulse
            // until both went through.
            EXPECT_TRUE(eventually([&] {
                pismEventPulse(event);
                return woken == 2;
            })) << int{manualReset};
        }
        EXPECT_EQ(pismEventWaitTimeout(pismEventWaitForOne, 0, 1, event), nullptr);
        // With nobody waiting, a pulse still clears an event that was set before it; the wait
        // after it must find nothing.
        pismEventSet(event);
        pismEventPulse(event);
        EXPECT_EQ(pismEventWaitTimeout(pismEventWaitForOne, 0, 1, event), nullptr);
        pismEventClose(event);
    }
}

TEST_F(Events, HandleIsReadableExactlyWhileTheEventIsSet) {
    // A poll with a time-out of 0 reports the state at this moment and takes nothing from the
    // event.
    auto readable = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    };
    __pismEvent event = pismEventOpen(nullptr, FALSE, FALSE);
    int fd = pismEventNTHandleGet(event);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readable(fd));
    pismEventSet(event);
    EXPECT_TRUE(readable(fd));
    EXPECT_EQ(pismEventNTHandleGet(event), fd);
    // The wait consumes the set, and the descriptor must stop being readable with it, not only
    // after an explicit clear.
    EXPECT_EQ(pismEventWaitTimeout(pismEventWaitForOne, 0, 1, event), event);  // auto reset
    EXPECT_FALSE(readable(fd));
    pismEventSet(event);
    pismEventClear(event);
    EXPECT_FALSE(readable(fd));
    pismEventClose(event);

    // The handle is asked for after the event was opened as set, so it has to show a state that no
    // later pismEventSet brought about.
    __pismEvent initiallySet = pismEventOpen(nullptr, TRUE, TRUE);
    EXPECT_TRUE(readable(pismEventNTHandleGet(initiallySet)));
    pismEventClose(initiallySet);
}

TEST_F(Events, OperationsOnNoEventThrowTheirCodes) {
    // The wait gets a count of 1 with a null entry, so its code comes from the missing event and
    // not from an empty list, which gives the same code.
    const std::pair<uint32_t, std::function<void()>> cases[] = {
        {0x9000081B, [] { pismEventSet(nullptr); }},
        {0x9000081B, [] { pismEventPulse(nullptr); }},
        {0x9000081A, [] { pismEventClear(nullptr); }},
        {0x9000081C, [] { pismEventClose(nullptr); }},
        {0x9000083C, [] { pismEventWait(pismEventWaitForOne, 1, __pismEvent{}); }},
    };
    for (const auto& [code, call] : cases) EXPECT_EQ(thrownBy(call), code);
}

// ---- semaphores ----

using Semaphores = KrBaseTest;

TEST_F(Semaphores, CountsAndTimesOut) {
    __pismSemaphore s = pismSemaphoreOpen(0);
    // On the same time-out, pismSemaphoreWait throws while pismSemaphoreWaitTimeout returns FALSE.
    EXPECT_EQ(thrownBy([&] { pismSemaphoreWait(s, 0); }), 0x9000080Fu);
    EXPECT_EQ(pismSemaphoreWaitTimeout(s, 0), FALSE);
    EXPECT_EQ(pismSemaphoreWaitTimeout(s, 1000), FALSE);

    // Units are counted, not lost: both signals may come before the first wait, and the count of 2
    // then serves the two waits below.
    TestThread signaller([&] {
        pismSemaphoreSignal(s);
        pismSemaphoreSignal(s);
    });
    EXPECT_EQ(pismSemaphoreWait(s, 10000), 0u);
    EXPECT_EQ(pismSemaphoreWaitTimeout(s, 10000), TRUE);
    EXPECT_EQ(signaller.join(), 0u);
    EXPECT_EQ(pismSemaphoreWaitTimeout(s, 0), FALSE);
    pismSemaphoreClose(s);

    EXPECT_EQ(thrownBy([] { pismSemaphoreOpen(1000001); }), 0x9000080Du);
    // Opened at the limit. The refused signal leaves 1000000; one wait makes it 999999, and then a
    // signal fits again.
    __pismSemaphore full = pismSemaphoreOpen(1000000);
    EXPECT_EQ(thrownBy([&] { pismSemaphoreSignal(full); }), 0x90000814u);
    EXPECT_EQ(pismSemaphoreWaitTimeout(full, 0), TRUE);
    pismSemaphoreSignal(full);
    pismSemaphoreClose(full);
    EXPECT_EQ(thrownBy([] { pismSemaphoreClose(nullptr); }), 0x90000813u);
}

// ---- reader/writer locks ----

struct LockView {
    // A copy of a lock's state: read count, write owner, and the queued groups from first to last
    // as pairs of lock type and thread count. pending tells whether pPendingThreads was non-null.
    uint16_t reads;
    __pitThreadId writer;
    std::vector<std::pair<pismLockType, uint32_t>> waiting;
    bool pending;
};

LockView view(__pismLock lock) {
    // The list mutex is held for the whole walk over the groups. The copy can be used after that
    // but may be out of date, so tests compare it in a polling loop or while the other threads are
    // held still.
    pismMutexGuard held(pismLockGlobalGet()->__pismLockListMutex);
    LockView v{lock->ReadLocks, lock->WriteLockOwner, {}, lock->pPendingThreads != nullptr};
    for (auto* group = lock->pWaitingThreads; group; group = group->pNext)
        v.waiting.emplace_back(group->TypeOfLock, group->nThreads);
    return v;
}

using Groups = std::vector<std::pair<pismLockType, uint32_t>>;

using Locks = KrBaseTest;

TEST_F(Locks, WriterBehindTwoReadersTimesOutInAGroupOfItsOwn) {
    __pismLock lock = pismLockOpen(nullptr);
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    auto reader = [&] {
        pismLockSet(10000, pismLockReadLock, 1, lock);
        ++holding;
        eventually([&] { return release.load(); });
        pismLockRelease(1, lock);
    };
    TestThread first(reader), second(reader);
    ASSERT_TRUE(eventually([&] { return holding == 2; }));

    // Taken before the writer starts, so that the checks compare a difference of one; the global
    // counter need not be zero here.
    const uint32_t timeouts = lock->CountTimeouts;
    const uint32_t totalTimeouts = pismLockGlobalGet()->CountTimeouts;
    TestThread writer([&] { pismLockSet(1000, pismLockWriteLock, 1, lock); });
    // The writer queues for one second, and the group has to be seen within that time; after its
    // time-out the queue is empty again.
    EXPECT_TRUE(eventually([&] { return view(lock).waiting == Groups{{pismLockWriteLock, 1}}; }));
    EXPECT_EQ(writer.join(), 0x90000819u);
    EXPECT_EQ(lock->CountTimeouts, timeouts + 1);
    EXPECT_EQ(pismLockGlobalGet()->CountTimeouts, totalTimeouts + 1);
    EXPECT_TRUE(view(lock).waiting.empty());
    EXPECT_EQ(view(lock).reads, 2);

    release = true;
    EXPECT_EQ(first.join(), 0u);
    EXPECT_EQ(second.join(), 0u);
    EXPECT_EQ(view(lock).reads, 0);
    pismLockClose(lock);
}

TEST_F(Locks, ReleasesWakeTheQueuedGroupsInOrder) {
    __pismLock lock = pismLockOpen(nullptr);
    // This read lock keeps the writer out and so starts the queue.
    pismLockSet(10000, pismLockReadLock, 1, lock);

    std::atomic<bool> writerHolds{false}, writerLeave{false}, readersLeave{false};
    std::atomic<int> readersIn{0};
    TestThread writer([&] {
        pismLockSet(10000, pismLockWriteLock, 1, lock);
        writerHolds = true;
        eventually([&] { return writerLeave.load(); });
        writerHolds = false;
        pismLockRelease(1, lock);
    });
    // Each thread must be seen in the queue before the next one starts; otherwise the order of the
    // groups would be left to the scheduler.
    ASSERT_TRUE(eventually([&] { return view(lock).waiting == Groups{{pismLockWriteLock, 1}}; }));
    auto reader = [&] {
        pismLockSet(10000, pismLockReadLock, 1, lock);
        ++readersIn;
        eventually([&] { return readersLeave.load(); });
        pismLockRelease(1, lock);
    };
    TestThread r1(reader);
    // The reader queues although the lock is only held for reading: it may not pass the writer
    // already waiting.
    ASSERT_TRUE(eventually([&] {
        return view(lock).waiting == Groups{{pismLockWriteLock, 1}, {pismLockReadLock, 1}};
    }));
    TestThread r2(reader);
    // The second reader joins the last group, raising its count to 2, and does not form a third
    // group.
    ASSERT_TRUE(eventually([&] {
        return view(lock).waiting == Groups{{pismLockWriteLock, 1}, {pismLockReadLock, 2}};
    }));

    pismLockRelease(1, lock);  // wakes the writer only
    ASSERT_TRUE(eventually([&] { return writerHolds.load(); }));
    // The writer holds on until writerLeave is set, so this view and the reader count cannot
    // change between the checks.
    LockView v = view(lock);
    EXPECT_EQ(v.writer, writer.id());
    EXPECT_EQ(v.waiting, (Groups{{pismLockReadLock, 2}}));
    EXPECT_EQ(readersIn, 0);

    writerLeave = true;  // its release wakes both readers together
    ASSERT_TRUE(eventually([&] { return readersIn == 2; }));
    v = view(lock);
    EXPECT_EQ(v.reads, 2);
    EXPECT_EQ(v.writer, 0u);
    EXPECT_TRUE(v.waiting.empty());
    EXPECT_FALSE(v.pending);

    readersLeave = true;
    EXPECT_EQ(writer.join(), 0u);
    EXPECT_EQ(r1.join(), 0u);
    EXPECT_EQ(r2.join(), 0u);
    EXPECT_EQ(view(lock).reads, 0);
    pismLockClose(lock);
}

// A holder of a read lock that asks for a second one queues behind a
// waiting writer. When the writer gives up, the group now first is woken
// if the lock as held lets it in (a reader beside readers); a writer
// beside readers keeps waiting.
TEST_F(Locks, AWaiterThatGivesUpWakesTheGroupBehindItWhenTheLockLetsItIn) {
    for (const pismLockType behind : {pismLockReadLock, pismLockWriteLock}) {
        SCOPED_TRACE(behind == pismLockReadLock ? "reader behind" : "writer behind");
        __pismLock lock = pismLockOpen(nullptr);
        // Held by the test's own thread throughout, so the writer below cannot get in and gives up
        // after 300 ms.
        pismLockSet(100, pismLockReadLock, 1, lock);
        TestThread writer([&] { pismLockSet(300, pismLockWriteLock, 1, lock); });
        ASSERT_TRUE(eventually([&] { return view(lock).waiting == Groups{{pismLockWriteLock, 1}}; }));
        if (behind == pismLockReadLock) {
            // The holder's own second read. Its limit is far beyond the
            // writer's: a time-out means nobody woke it when the writer left.
            EXPECT_EQ(thrownBy([&] { pismLockSet(8000, pismLockReadLock, 1, lock); }), 0u);
            EXPECT_EQ(writer.join(), 0x90000819u);
            // Both read locks belong to this thread, the first one and the one it queued for,
            // hence two releases.
            EXPECT_EQ(view(lock).reads, 2);
            EXPECT_TRUE(view(lock).waiting.empty());
            pismLockRelease(1, lock);
            pismLockRelease(1, lock);
        } else {
            std::atomic<bool> holds{false};
            TestThread second([&] {
                pismLockSet(8000, pismLockWriteLock, 1, lock);
                holds = true;
                pismLockRelease(1, lock);
            });
            // Two writers make two groups of one, where two readers would share a group of two.
            ASSERT_TRUE(eventually([&] {
                return view(lock).waiting == Groups{{pismLockWriteLock, 1}, {pismLockWriteLock, 1}};
            }));
            EXPECT_EQ(writer.join(), 0x90000819u);
            EXPECT_EQ(view(lock).waiting, (Groups{{pismLockWriteLock, 1}}));
            // The group is first now, but this thread's read lock still stands, so it must not
            // have been let in.
            EXPECT_FALSE(holds.load());
            pismLockRelease(1, lock);  // the last reader goes: the writer runs
            EXPECT_EQ(second.join(), 0u);
            EXPECT_TRUE(holds.load());
        }
        EXPECT_EQ(view(lock).reads, 0);
        EXPECT_EQ(view(lock).writer, 0u);
        pismLockClose(lock);
    }
}

TEST_F(Locks, WriteOwnerTakesReadLocksAndGivesThemBackFirst) {
    __pismLock lock = pismLockOpen(nullptr);
    const __pitThreadId self = pitThreadIdGet();
    pismLockSet(100, pismLockWriteLock, 1, lock);
    // The write owner gets read locks at once beside its own write lock; they are counted
    // separately in ReadLocks.
    pismLockSet(100, pismLockReadLock, 1, lock);
    pismLockSet(100, pismLockReadLock, 1, lock);
    EXPECT_EQ(view(lock).reads, 2);
    EXPECT_TRUE(pismLockThreadHasWriteLock(lock));
    // With a null lock the question is whether the thread holds the write lock of any lock at all.
    EXPECT_TRUE(pismLockThreadHasWriteLock(nullptr));
    EXPECT_TRUE(pismLockWriteLockPending(lock));
    // Write locks are not recursive.
    EXPECT_EQ(thrownBy([&] { pismLockSet(100, pismLockWriteLock, 1, lock); }), 0x90000819u);

    // Three releases undo the three sets, read locks first: reads go 2, 1, 0 while the writer
    // stays, and the third release clears the writer.
    pismLockRelease(1, lock);
    EXPECT_EQ(view(lock).reads, 1);
    pismLockRelease(1, lock);
    EXPECT_EQ(view(lock).reads, 0);
    EXPECT_EQ(view(lock).writer, self);
    pismLockRelease(1, lock);
    EXPECT_EQ(view(lock).writer, 0u);
    EXPECT_FALSE(pismLockThreadHasWriteLock(lock));
    EXPECT_FALSE(pismLockThreadHasWriteLock(nullptr));
    pismLockClose(lock);
}

TEST_F(Locks, FailedSetGivesBackTheLocksAlreadyTaken) {
    __pismLock free = pismLockOpen(nullptr);
    __pismLock taken = pismLockOpen(nullptr);
    pismLockSet(100, pismLockWriteLock, 1, taken);
    // The locks are taken in list order: free succeeds, then taken times out because this thread's
    // own write lock is not recursive. free must be given back, while the lock held from before
    // stays.
    EXPECT_EQ(thrownBy([&] { pismLockSet(100, pismLockWriteLock, 2, free, taken); }), 0x90000819u);
    EXPECT_EQ(view(free).writer, 0u);
    EXPECT_EQ(view(taken).writer, pitThreadIdGet());
    pismLockRelease(1, taken);
    // A time-out of 0 still succeeds when every lock is available, which also shows that the
    // failed call left nothing behind.
    pismLockSet(0, pismLockWriteLock, 2, free, taken);
    pismLockRelease(2, free, taken);
    pismLockClose(free);
    pismLockClose(taken);
}

TEST_F(Locks, NamedLocksAreSharedByTheirExactName) {
    std::u16string name = u"cache";
    __pismLock first = pismLockOpen(name.c_str());
    // Overwrites the caller's buffer; had the lock kept the pointer, the next open of the old name
    // would not find it.
    name = u"xxxxx";  // the lock keeps its own copy
    __pismLock again = pismLockOpen(u"cache");
    __pismLock other = pismLockOpen(u"Cache");
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_EQ(first->OpenCount, 2);
    pismLockClose(again);
    EXPECT_EQ(first->OpenCount, 1);
    pismLockClose(first);
    pismLockClose(other);
    // After the last close the name starts afresh with a count of 1.
    __pismLock fresh = pismLockOpen(u"cache");
    EXPECT_EQ(fresh->OpenCount, 1);
    pismLockClose(fresh);
}

TEST_F(Locks, ConsoleCommandsWorkOnATableOfLocks) {
    // The command returns the table's address as an integer. The table holds one lock for each of
    // the LockCount entries and ends with a null.
    auto* table = reinterpret_cast<__pismLock*>(cpStandInRun(u"pi/LockOpen", {{u"LockCount", uint64_t{2}}}));
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table[0], nullptr);
    ASSERT_NE(table[1], nullptr);
    EXPECT_EQ(table[2], nullptr);
    const std::map<std::u16string, cpStandInValue> handle{{u"LockHandle", static_cast<void*>(table)}};

    auto args = handle;
    args[u"UseWriteLock"] = uint64_t{1};
    args[u"Timeout"] = uint64_t{100};
    cpStandInRun(u"pi/LockSet", args);
    EXPECT_EQ(view(table[0]).writer, pitThreadIdGet());
    EXPECT_EQ(view(table[1]).writer, pitThreadIdGet());
    std::string active = capture([] { cpStandInRun(u"pi/LockActiveDisplay", {}); });
    EXPECT_NE(active.find(kr::format8("%lx:   W  L:1 T:0\n", reinterpret_cast<uintptr_t>(table[1]))),
              std::string::npos)
        << active;
    // The locks are already write-held by this thread, so the second run times out at table[0],
    // the first one. That is why the display further down shows T:1 for it, where the active
    // display showed T:0 for table[1].
    EXPECT_EQ(thrownBy([&] { cpStandInRun(u"pi/LockSet", args); }), 0x90000819u);

    cpStandInRun(u"pi/LockRelease", handle);
    EXPECT_EQ(view(table[0]).writer, 0u);
    std::string all = capture([] { cpStandInRun(u"pi/LockDisplay", {}); });
    EXPECT_NE(all.find(kr::format8("%lx:  L:1 T:1\n", reinterpret_cast<uintptr_t>(table[0]))), std::string::npos)
        << all;
    cpStandInRun(u"pi/LockClose", handle);

    // A handle that LockOpen did not hand out is refused, not used.
    int notATable = 0;
    std::string refused =
        capture([&] { cpStandInRun(u"pi/LockClose", {{u"LockHandle", static_cast<void*>(&notATable)}}); });
    EXPECT_NE(refused.find("is not a lock table"), std::string::npos) << refused;
    EXPECT_EQ(cpStandInRun(u"pi\\pismLockGlobalGet", {}), reinterpret_cast<uintptr_t>(pismLockGlobalGet()));
}

// ---- named objects shared with another process ----

using NamedObjects = KrBaseTest;

// Waits (at most 10 s) for a child and gives its exit code, -1 when it
// did not end normally in time.
int childExit(pid_t child) {
    int status = 0;
    for (int i = 0; i < 10000; ++i) {
        // WNOHANG makes waitpid return 0 while the child runs. A child ended by a signal gives -1,
        // like one that runs out of time.
        if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(child, SIGKILL);
    // Reaps the killed child, so that it does not remain as a zombie.
    waitpid(child, &status, 0);
    return -1;
}

TEST_F(NamedObjects, MutexAndEventAreSharedWithAChildProcess) {
    // The process id in the names keeps test runs that overlap from meeting in the same shared
    // objects.
    const std::u16string suffix = kr::u16(std::to_string(getpid()));
    const std::u16string mutexName = u"Global\\pism-test-mutex-" + suffix;
    const std::u16string eventName = u"pism-test-event-" + suffix;
    __pismMutex mutex = pismMutexOpen(mutexName.c_str(), TRUE);
    __pismEvent event = pismEventOpen(eventName.c_str(), FALSE, FALSE);
    EXPECT_EQ(mutex->nLock, 1);  // the creator of the name owns it
    // A name holds one kind of object.
    EXPECT_EQ(thrownBy([&] { pismEventOpen(mutexName.c_str(), FALSE, FALSE); }), 0x9000081Du);
    // Two handles of one named event are one event to a wait for all.
    __pismEvent twin = pismEventOpen(eventName.c_str(), FALSE, FALSE);
    EXPECT_EQ(thrownBy([&] { pismEventWaitTimeout(pismEventWaitForAll, 0, 2, event, twin); }), 0x9000083Cu);
    pismEventClose(twin);

    // An anonymous shared mapping stays common to both processes after the fork, whereas an
    // ordinary variable would be copied. It must exist and be zero before the child starts.
    auto* released = static_cast<std::atomic<int>*>(
        mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(released, MAP_FAILED);
    released->store(0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The exit code tells how far the child got: 12 when it owned the mutex right after
        // opening, 13 when it got the mutex before the parent had released it, 14 when an error
        // was thrown, and 0 on success.
        int rc = 10;
        TRY {
            __pismMutex theirs = pismMutexOpen(mutexName.c_str(), TRUE);  // exists: not owned
            __pismEvent signal = pismEventOpen(eventName.c_str(), TRUE, TRUE);
            rc = theirs->nLock == 0 ? 11 : 12;
            if (rc == 11) {
                pismEventSet(signal);  // about to wait
                pismMutexWait(theirs);
                rc = released->load() == 1 ? 0 : 13;
                pismEventSet(signal);  // got it
                pismMutexSignal(theirs);
            }
            pismMutexClose(theirs);
            pismEventClose(signal);
        }
        CATCH {
            rc = 14;
        }
        END
        _exit(rc);
    }
    // The child's first set: it has opened both objects and is about to wait for the mutex.
    EXPECT_EQ(pismEventWaitTimeout(pismEventWaitForOne, 10000, 1, event), event);
    // Stored before the signal. A child that gets the mutex and still reads 0 here has got it
    // while the parent held it.
    released->store(1);
    pismMutexSignal(mutex);
    // A wait for several events notices a set made by another process too.
    __pismEvent local = pismEventOpen(nullptr, FALSE, FALSE);
    // The child's second set, made once it has the mutex. local is never set, so only the shared
    // event can end this wait.
    EXPECT_EQ(pismEventWaitTimeout(pismEventWaitForOne, 10000, 2, local, event), event);
    pismEventClose(local);
    EXPECT_EQ(childExit(child), 0);
    // Auto reset across processes: both sets were used up.
    EXPECT_EQ(pismEventWaitTimeout(pismEventWaitForOne, 0, 1, event), nullptr);
    pismMutexClose(mutex);
    pismEventClose(event);
    munmap(released, sizeof(std::atomic<int>));
}

TEST_F(NamedObjects, MutexWhoseHolderDiedGoesToTheNextWaiter) {
    const std::u16string name = u"pism-test-orphan-" + kr::u16(std::to_string(getpid()));
    __pismMutex mutex = pismMutexOpen(name.c_str(), FALSE);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int rc = 1;
        TRY {
            pismMutexWait(pismMutexOpen(name.c_str(), FALSE));
            rc = 0;
        }
        CATCH {
        }
        END
        _exit(rc);  // still holding it
    }
    // The child must be gone before the waiter starts, so that the mutex is found with a dead
    // owner. The waiter's first try then takes it over and makes it consistent.
    ASSERT_EQ(childExit(child), 0);

    // Shared ownership lets a waiter that is still blocked outlive the test function without
    // touching dead locals.
    struct State {
        __pismMutex mutex;
        std::atomic<bool> got{false};
    };
    auto state = std::make_shared<State>();
    state->mutex = mutex;
    // A plain thread and not a TestThread, whose destructor would join and hang for good if the
    // mutex were never handed on; this one can be detached.
    std::thread waiter([state] {
        pitThreadContextCreate();
        pismMutexWait(state->mutex);
        state->got = true;
        pismMutexSignal(state->mutex);
        pitThreadContextDestroy(nullptr);
    });
    if (!eventually([&] { return state->got.load(); })) {
        waiter.detach();
        FAIL() << "the orphaned mutex was never handed on";
    }
    waiter.join();
    pismMutexClose(mutex);
    kr::shm::unlinkName(kr::toOs(name));  // the dead child's open is never closed
}

}  // namespace

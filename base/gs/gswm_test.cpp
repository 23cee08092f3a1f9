#include "base/gs/gswm.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/gs/gswm_internal.h"
#include "base/pi/pie.h"
#include "tests/support/krbase_env.h"

namespace {

using namespace std::chrono_literals;

constexpr pidtTime kEpoch = 1'000'000'000;
std::atomic<pidtTime> fakeNow{kEpoch};
pidtTime fakeClock() { return fakeNow; }

using krtest::thrownBy;

// Polls a condition of other threads; the limit only prevents a hang.
template <class P>
bool eventually(P p, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Lets `n` more pool checks of the monitor pass.
bool poolChecksPass(uint64_t n) {
    const uint64_t target = _gswmPoolCheckCount() + n;
    return eventually([&] { return _gswmPoolCheckCount() >= target; });
}

// What the work functions saw.
struct Record {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> params;  // first 64 bytes of each run's parameter
    std::set<std::string> threadNames;
    std::atomic<int> runs{0};
    std::atomic<int> running{0};
};
Record* record = nullptr;

void noteRun(void* p, size_t bytes = 64) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard lock(record->lock);
    const auto* b = static_cast<const uint8_t*>(p);
    record->params.emplace_back(b, b + bytes);
    record->threadNames.insert(name);
    ++record->runs;
}

void noteWork(void* p) { noteRun(p); }
void otherWork(void*) {}
void failingWork(void*) { THROW(0x90000810); }

// The first 3000 bytes of a large parameter.
void largeWork(void* p) { noteRun(p, 3000); }

// A gate that work waits at; it opens by itself after a while so that a
// failing test cannot hang.
std::mutex gateLock;
std::condition_variable gateCv;
bool gateOpen = false;
void gatedWork(void*) {
    ++record->running;
    std::unique_lock lock(gateLock);
    gateCv.wait_for(lock, 30s, [] { return gateOpen; });
    lock.unlock();
    --record->running;
    ++record->runs;
}
void gateSet(bool open) {
    {
        std::lock_guard lock(gateLock);
        gateOpen = open;
    }
    gateCv.notify_all();
}

class WorkManager : public KrBaseTest {
protected:
    void SetUp() override {
        fakeNow = kEpoch;
        _gswmClockSet(fakeClock);
        record = new Record;
        gateSet(false);
        KrBaseTest::SetUp();
    }
    void TearDown() override {
        gateSet(true);
        KrBaseTest::TearDown();
        _gswmClockSet(nullptr);
        _gswmStopTimeoutSet(60000);
        delete record;
        record = nullptr;
    }
    std::string settings() override { return ini_; }
    std::string ini_;

    std::shared_ptr<_gswmManager> manager() { return _gswmCurrent(); }
};

std::vector<std::string> threadNamesOfProcess() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(e.path() / "comm");
        std::string n;
        std::getline(in, n);
        names.push_back(n);
    }
    return names;
}

TEST_F(WorkManager, WorkRunsOnThePoolWithItsOwnCopyOfTheData) {
    // Threads of an earlier manager in this process may still be on their way out.
    EXPECT_TRUE(eventually([] {
        auto names = threadNamesOfProcess();
        return std::count(names.begin(), names.end(), "Work Monitor") == 1 &&
               std::count(names.begin(), names.end(), "GSWM WORK") == 1;
    }));

    std::vector<__gswmHandle> handles;
    for (uint8_t i = 0; i < 20; ++i) {
        uint8_t data[64];
        std::memset(data, i, sizeof(data));
        handles.push_back(gswmWorkToDo(noteWork, data, sizeof(data), 0));
        std::memset(data, 0xEE, sizeof(data));  // the queued copy is not the caller's block
    }
    for (__gswmHandle h : handles) gswmWait(h, noteWork);
    ASSERT_EQ(record->runs, 20);
    std::set<uint8_t> seen;
    for (const auto& p : record->params) {
        EXPECT_EQ(p, std::vector<uint8_t>(64, p[0]));
        seen.insert(p[0]);
    }
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_EQ(record->threadNames, std::set<std::string>{"GSWM WORK"});
    EXPECT_EQ(manager()->BufferUsed, 0u);
    for (__gswmHandle h : handles) EXPECT_EQ(h->WorkFunc, nullptr);
}

TEST_F(WorkManager, DelayedWorkStartsOnlyOnceItsTimeHasPassed) {
    gswmWorkToDo(noteWork, nullptr, 0, 10);
    fakeNow = kEpoch + 9;
    ASSERT_TRUE(poolChecksPass(3));
    EXPECT_EQ(record->runs, 0);
    fakeNow = kEpoch + 11;
    EXPECT_TRUE(eventually([] { return record->runs == 1; }));
}

TEST_F(WorkManager, ALongDelayDoesNotOverflowTheStartTime) {
    __gswmHandle h = gswmWorkToDo(noteWork, nullptr, 0, 0xFFFFFFFF);
    EXPECT_EQ(h->StartTime, INT32_MAX);
}

class NoMinimumThreads : public WorkManager {
protected:
    NoMinimumThreads() { ini_ = "[Work Manager]\nMinimumThreads=0\n"; }
};

TEST_F(NoMinimumThreads, AWorkerStartsWhenWorkIsMoreThanTwentySecondsLate) {
    EXPECT_EQ(_gswmThreadCount(), 0u);
    gswmWorkToDo(noteWork, nullptr, 0, 0);
    fakeNow = kEpoch + 20;
    ASSERT_TRUE(poolChecksPass(3));
    EXPECT_EQ(_gswmThreadCount(), 0u);
    EXPECT_EQ(record->runs, 0);
    fakeNow = kEpoch + 21;
    EXPECT_TRUE(eventually([] { return record->runs == 1; }));
}

TEST_F(WorkManager, ThePoolGrowsWhileWorkIsOverdueAndShrinksBackToItsMinimum) {
    gswmWorkToDo(gatedWork, nullptr, 0, 0);
    ASSERT_TRUE(eventually([] { return record->running == 1; }));
    for (int i = 0; i < 10; ++i) gswmWorkToDo(gatedWork, nullptr, 0, 0);
    ASSERT_TRUE(poolChecksPass(3));
    EXPECT_EQ(_gswmThreadCount(), 1u) << "work that is due but not overdue adds no worker";

    // Ten overdue items: a worker per check while six or more wait, up to
    // the maximum of five.
    fakeNow = kEpoch + 1;
    EXPECT_TRUE(eventually([] { return _gswmThreadCount() == 5; }));
    EXPECT_TRUE(eventually([] { return record->running == 5; }));
    fakeNow = kEpoch + 30;
    ASSERT_TRUE(poolChecksPass(3));
    EXPECT_EQ(_gswmThreadCount(), 5u);

    gateSet(true);
    ASSERT_TRUE(eventually([] { return record->runs == 11; }));
    // A surplus worker ends at its second wake-up in a row without work;
    // the last one stays. Not every worker sees every wake-up, hence the
    // rounds.
    int rounds = 0;
    for (; rounds < 1000 && _gswmThreadCount() > 1; ++rounds)
        gswmWait(gswmWorkToDo(noteWork, nullptr, 0, 0), noteWork);
    EXPECT_EQ(_gswmThreadCount(), 1u);
    gswmWait(gswmWorkToDo(noteWork, nullptr, 0, 0), noteWork);
    EXPECT_EQ(_gswmThreadCount(), 1u);
}

TEST_F(WorkManager, ALargeParameterGrowsTheWorkersBufferAndArrivesIntact) {
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    gswmWait(gswmWorkToDo(largeWork, data.data(), 3000, 0), largeWork);
    ASSERT_EQ(record->runs, 1);
    EXPECT_EQ(record->params[0], data);
}

class OneWorker : public WorkManager {
protected:
    OneWorker() { ini_ = "[Work Manager]\nMinimumThreads=1\nMaximumThreads=1\n"; }
};

// The same worker runs every item here, so each item would see what the
// one before left in the worker's buffer.
TEST_F(OneWorker, WorkWithoutAParameterSeesAnEmptyOneNotThePreviousData) {
    const std::vector<uint8_t> full(64, 0xAB);
    const uint8_t four[4] = {1, 2, 3, 4};
    gswmWait(gswmWorkToDo(noteWork, full.data(), 64, 0), noteWork);
    gswmWait(gswmWorkToDo(noteWork, nullptr, 0, 0), noteWork);
    gswmWait(gswmWorkToDo(noteWork, full.data(), 64, 0), noteWork);
    gswmWait(gswmWorkToDo(noteWork, four, 4, 0), noteWork);
    gswmWait(gswmWorkToDo(noteWork, full.data(), 64, 0), noteWork);
    gswmWait(gswmWorkToDo(noteWork, full.data(), 0, 0), noteWork);
    ASSERT_EQ(record->runs, 6);
    std::vector<uint8_t> fourThenZeros(64, 0);
    std::memcpy(fourThenZeros.data(), four, 4);
    EXPECT_EQ(record->params[0], full);
    EXPECT_EQ(record->params[1], std::vector<uint8_t>(64, 0)) << "no parameter";
    EXPECT_EQ(record->params[3], fourThenZeros) << "a short parameter";
    EXPECT_EQ(record->params[5], std::vector<uint8_t>(64, 0)) << "a parameter of 0 bytes";
}

TEST_F(WorkManager, CancelDropsPendingWorkAndRefusesRunningWork) {
    uint8_t data[100] = {};
    __gswmHandle pending = gswmWorkToDo(noteWork, data, sizeof(data), 100);
    auto waiter = std::async(std::launch::async, [&] { gswmWait(pending, noteWork); });
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);

    gswmCancel(pending, otherWork);  // another function's slot: left alone
    EXPECT_EQ(pending->WorkFunc, noteWork);
    gswmCancel(pending, noteWork);
    EXPECT_EQ(pending->WorkFunc, nullptr);
    EXPECT_EQ(manager()->BufferUsed, 0u);
    EXPECT_EQ(waiter.wait_for(20s), std::future_status::ready);
    fakeNow = kEpoch + 200;
    ASSERT_TRUE(poolChecksPass(2));
    EXPECT_EQ(record->runs, 0);

    __gswmHandle running = gswmWorkToDo(gatedWork, nullptr, 0, 0);
    ASSERT_TRUE(eventually([] { return record->running == 1; }));
    uint64_t attached = 0;
    TRY {
        gswmCancel(running, gatedWork);
    } CATCH {
        EXPECT_EQ(CATCH_CODE, gswmErrorRunning);
        if (void* v = gseaInfoFieldIDGet(nullptr, TRUE, KRgseaWorkHandle)) {
            uint32_t value = 0;
            std::memcpy(&value, v, sizeof(value));
            attached = value;
        }
    } END
    EXPECT_EQ(attached, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(running)));
    EXPECT_EQ(running->WorkStatus, gswmRunning);
    gateSet(true);
    gswmWait(running, gatedWork);
    EXPECT_EQ(record->runs, 1);
}

class ThreeSlots : public WorkManager {
protected:
    ThreeSlots() { ini_ = "[Work Manager]\nMaximumWorkItems=3\n"; }
};

TEST_F(ThreeSlots, AFullTableRefusesWorkAndTheLowestFreeSlotIsReused) {
    __gswmHandle h[3];
    for (auto& slot : h) slot = gswmWorkToDo(noteWork, nullptr, 0, 100);
    EXPECT_EQ(h[1], h[0] + 1);
    EXPECT_EQ(h[2], h[0] + 2);
    EXPECT_EQ(thrownBy([] { gswmWorkToDo(noteWork, nullptr, 0, 0); }), gswmErrorTableFull);
    gswmCancel(h[1], noteWork);
    EXPECT_EQ(gswmWorkToDo(otherWork, nullptr, 0, 100), h[1]);
}

TEST_F(WorkManager, AFailingWorkFunctionIsReportedAndThePoolGoesOn) {
    krtest::ScreenCapture screen;
    __gswmHandle h = gswmWorkToDo(failingWork, nullptr, 0, 0);
    gswmWait(h, failingWork);
    EXPECT_EQ(h->WorkFunc, nullptr);
    gswmWait(gswmWorkToDo(noteWork, nullptr, 0, 0), noteWork);
    EXPECT_EQ(record->runs, 1);
    EXPECT_NE(screen.text().find("A time value cannot be converted"), std::string::npos) << screen.text();
}

TEST_F(WorkManager, StopDiscardsPendingWorkAndRefusesNewWork) {
    gswmWorkToDo(noteWork, nullptr, 0, 5);
    gswmDeinit();
    EXPECT_EQ(thrownBy([] { gswmWorkToDo(noteWork, nullptr, 0, 0); }), gswmErrorNotRunning);
    // A thread tells the stop it has ended just before it lets go of its
    // share of the manager, so the manager goes a moment after the stop.
    EXPECT_TRUE(eventually([] { return _gswmManagersAlive() == 0; }));
    EXPECT_EQ(record->runs, 0);
    gswmDeinit();  // a second stop does nothing
}

TEST_F(WorkManager, AStopDoesNotWaitForeverForRunningWork) {
    gswmWorkToDo(gatedWork, nullptr, 0, 0);
    ASSERT_TRUE(eventually([] { return record->running == 1; }));
    _gswmStopTimeoutSet(200);
    gswmDeinit();
    EXPECT_EQ(_gswmManagersAlive(), 1u) << "the running worker still holds the manager";
    gateSet(true);
    EXPECT_TRUE(eventually([] { return _gswmManagersAlive() == 0; }));
    EXPECT_EQ(record->runs, 1);
}

}  // namespace

// The queue types and their arbitration values: the defaults, registry
// values over them, the write side's and the HSM type's elevation, and the
// msq\ commands that read and set them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/pi/pit.h"

#include "service/ms/ms/ms_test_env.h"
#include "service/ms/q/msq.h"
#include "service/ms/q/msq_internal.h"

namespace {

using namespace mstest;

bool same(const __msqArbValueStruct& a, const __msqArbValueStruct& b) {
    return a.RunPref == b.RunPref && a.AIAction == b.AIAction && a.MTBL == b.MTBL && a.MTKL == b.MTKL &&
           a.KeepLoadedTime == b.KeepLoadedTime && a.Delay == b.Delay && a.KeepInDrive == b.KeepInDrive;
}

// How many threads of this process carry the name.
int threadsNamed(const std::string& name) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(e.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        n += comm == name;
    }
    return n;
}

// Polls `done` every 10 ms for at most 10 s.
template <class F>
bool within10s(F done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        pitDelay(10);
    }
    return done();
}

class Msq : public MsTest {
protected:
    void SetUp() override {
        MsTest::SetUp();
        regSet(u"UseAutoloaders", kr::reg::Value::binary({1}));
    }
    __msqArbValueStruct* table() { return msGlobalGet()->ArbTable; }
};

TEST_F(Msq, QueueTypesTheirThreadNamesAndClasses) {
    const struct {
        uint32_t type;
        const char16_t* name;
        bool write, cacheRead;
    } cases[] = {
        {msqQueueTypeUserInventory, u"msq user inventory", false, false},
        {msqQueueTypeHSM, u"msq hsm", false, true},
        {msqQueueTypeUserRestore, u"msq restore", false, true},
        {msqQueueTypeHighActive, u"msq high active", true, false},
        {msqQueueTypeActive, u"msq online", true, false},
        {msqQueueTypeOffsite, u"msq offsite", true, false},
        {msqQueueTypeCompaction, u"msq compaction", false, false},
        {msqQueueTypeMigrateIn, u"msq migrate in", false, true},
        {msqQueueTypeRecommitOffsite, u"msq recommit offsite", true, false},
        {msqQueueTypeNone, nullptr, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const char16_t* name = msqQueueTypeName(c.type);
        if (c.name)
            EXPECT_EQ(std::u16string(name), c.name);
        else
            EXPECT_EQ(name, nullptr);
        EXPECT_EQ(msqQueueTypeIsWrite(c.type), c.write ? TRUE : FALSE);
        EXPECT_EQ(msqQueueTypeIsCacheRead(c.type), c.cacheRead ? TRUE : FALSE);
    }
}

TEST_F(Msq, RegistryValuesOverTheDefaults) {
    start();
    for (uint32_t type = 0; type < msqQueueTypeCount; ++type)
        EXPECT_TRUE(same(table()[type], msqArbitrationDefault(type))) << type;
    EXPECT_EQ(msGlobalGet()->UnusedMax, 5);
    EXPECT_EQ(table()[msqQueueTypeIntInventory].Delay, 7200);
    msDeinitialize();

    regSet(u"msARBVAL12MTBL", kr::reg::Value::dword(70000));
    regSet(u"msARBVAL3KEEPINDRIVE", kr::reg::Value::dword(0x100));
    regSet(u"msARBVAL4AIACTION", kr::reg::Value::dword(0));
    regSet(u"UNUSEDMAX", kr::reg::Value::dword(9));
    start();
    EXPECT_EQ(table()[msqQueueTypeIntInventory].MTBL, 4464);  // the low 16 bits
    EXPECT_EQ(table()[msqQueueTypeHSM].KeepInDrive, 0);        // the low byte
    EXPECT_EQ(table()[msqQueueTypeUserRestore].AIAction, __msqAIActionAbort);
    EXPECT_EQ(msGlobalGet()->UnusedMax, 9);
}

TEST_F(Msq, WriteSideAndHSMElevation) {
    start();
    msqArbitrationValuesLoad(TRUE);
    EXPECT_EQ(table()[msqQueueTypeOffsite].MTBL, 15);
    EXPECT_EQ(table()[msqQueueTypeOffsite].MTKL, 120);
    EXPECT_EQ(table()[msqQueueTypeOffsite].Delay, 10);
    EXPECT_EQ(table()[msqQueueTypeActive].MTKL, 60);
    EXPECT_EQ(table()[msqQueueTypeHighActive].RunPref, __msqRunPrefOldest);
    EXPECT_EQ(table()[msqQueueTypeHighOffsite].AIAction, __msqAIActionNone);
    EXPECT_EQ(table()[msqQueueTypeCompaction].Delay, 65535);
    msqArbitrationValuesLoad(FALSE);
    for (uint32_t type = 5; type <= 9; ++type) EXPECT_TRUE(same(table()[type], msqArbitrationDefault(type))) << type;

    // HSM: elevated once the oldest request waited HSMElevateDelay, back
    // when it is served; an elevated value from the registry counts.
    regSet(u"msARBELEVATEVAL3AIACTION", kr::reg::Value::dword(__msqAIActionAbort));
    _msMigrationHandle g = msGlobalGet();
    g->OldestHSMRequest = int32_t(std::time(nullptr)) - 100;
    msqArbitrationElevationCheck();
    EXPECT_FALSE(g->HSMElevated);
    g->OldestHSMRequest = int32_t(std::time(nullptr)) - 7200;
    msqArbitrationElevationCheck();
    EXPECT_TRUE(g->HSMElevated);
    EXPECT_EQ(table()[msqQueueTypeHSM].RunPref, __msqRunPrefHighest);
    EXPECT_EQ(table()[msqQueueTypeHSM].AIAction, __msqAIActionAbort);
    table()[msqQueueTypeHSM].AIAction = __msqAIActionNone;
    msqArbitrationElevationCheck();  // no change: nothing read again
    EXPECT_EQ(table()[msqQueueTypeHSM].AIAction, __msqAIActionNone);
    g->OldestHSMRequest = 0;
    msqArbitrationElevationCheck();
    EXPECT_FALSE(g->HSMElevated);
    EXPECT_TRUE(same(table()[msqQueueTypeHSM], msqArbitrationDefault(msqQueueTypeHSM)));
}

TEST_F(Msq, TheCommandsKeepToTheTable) {
    start();
    EXPECT_EQ(run(u"msq\\ArbValGet", {{u"QueueType", uint64_t(3)}}), reinterpret_cast<uintptr_t>(&table()[3]));
    EXPECT_EQ(run(u"msq\\ArbValGet", {{u"QueueType", uint64_t(15)}}), 0u);
    const auto set = [](uint64_t type) {
        return run(u"msq\\ArbValSet", {{u"QueueType", type},
                                        {u"RunPref", uint64_t(1)},
                                        {u"AIAction", uint64_t(2)},
                                        {u"MTBL", uint64_t(11)},
                                        {u"MTKL", uint64_t(12)},
                                        {u"KeepLoadedTime", uint64_t(13)},
                                        {u"Delay", uint64_t(14)},
                                        {u"KeepInDrive", uint64_t(1)}});
    };
    __msqArbValueStruct before[msqQueueTypeCount];
    std::memcpy(before, table(), sizeof before);
    set(15);
    for (uint32_t type = 0; type < msqQueueTypeCount; ++type) EXPECT_TRUE(same(table()[type], before[type])) << type;
    set(0);
    const __msqArbValueStruct& v = table()[0];
    EXPECT_EQ(v.RunPref, 1);
    EXPECT_EQ(v.AIAction, 2);
    EXPECT_EQ(v.MTBL, 11);
    EXPECT_EQ(v.MTKL, 12);
    EXPECT_EQ(v.KeepLoadedTime, 13);
    EXPECT_EQ(v.Delay, 14);
    EXPECT_EQ(v.KeepInDrive, 1);
}

// ---- Deferred completions ----------------------------------------------------------------

// What the completions saw: the request id, its status, the argument block
// and the thread they ran on.
struct Completion {
    uint32_t id, status;
    std::string argument;
    __pitThreadId thread;
};
std::mutex completionsMutex;
std::vector<Completion> completions;
std::atomic<bool> holdFirst{false};
std::atomic<bool> firstEntered{false};

void recordCompletion(msAFO* r, uint32_t status) {
    if (r->RequestId == 1 && holdFirst.load()) {
        firstEntered.store(true);
        for (int i = 0; i < 1000 && holdFirst.load(); ++i) pitDelay(10);
    }
    std::lock_guard lock(completionsMutex);
    completions.push_back({r->RequestId, status, std::string(static_cast<const char*>(r->FuncArg), r->FuncArgSize),
                           pitThreadIdGet()});
    if (r->RequestId == 7) THROW(0x90092742);
}

msAFO request(uint32_t id, uint32_t status, std::string& argument) {
    msAFO r{};
    r.RequestId = id;
    r.CompFunc = recordCompletion;
    r.Internal.Status = status;
    r.FuncArgSize = uint32_t(argument.size());
    r.FuncArg = argument.data();
    return r;
}

class MsqDispatch : public Msq {
protected:
    void SetUp() override {
        Msq::SetUp();
        std::lock_guard lock(completionsMutex);
        completions.clear();
        holdFirst.store(false);
        firstEntered.store(false);
    }
    size_t completed() {
        std::lock_guard lock(completionsMutex);
        return completions.size();
    }
};

TEST_F(MsqDispatch, CompletionsRunOnTheDispatchThreadWithTheirOwnArguments) {
    start();
    ASSERT_TRUE(within10s([] { return threadsNamed("ms q dispatch") == 1; }));
    // Blocks of 3000 bytes fill ten elements; the caller's buffer is
    // overwritten at once, so only the copy can be seen.
    std::vector<uint32_t> ids;
    for (uint32_t id = 1; id <= 100; ++id) {
        std::string argument(3000, char('a' + id % 26));
        msqDispatchAdd(request(id, 0x1000 + id, argument));
        argument.assign(argument.size(), '?');
        ids.push_back(id);
    }
    ASSERT_TRUE(within10s([&] { return completed() == 100; }));
    std::lock_guard lock(completionsMutex);
    for (uint32_t i = 0; i < 100; ++i) {
        const Completion& c = completions[i];
        EXPECT_EQ(c.id, ids[i]);
        EXPECT_EQ(c.status, 0x1000 + c.id);
        EXPECT_EQ(c.argument, std::string(3000, char('a' + c.id % 26)));
        EXPECT_NE(c.thread, pitThreadIdGet());
    }
}

TEST_F(MsqDispatch, ACallbackThatThrowsCountsAsRunAndTheNextStillRuns) {
    start();
    std::string none;
    msqDispatchAdd(request(7, 0, none));
    msqDispatchAdd(request(8, 0, none));
    ASSERT_TRUE(within10s([&] { return completed() == 2; }));
    pitDelay(100);
    EXPECT_EQ(completed(), 2u);  // the throwing one is not run again
}

TEST_F(MsqDispatch, ARecordLargerThanAnElementIsRefusedBeforeAnythingIsQueued) {
    start();
    std::string big(msqDispatchArgumentMax() + 1, 'x');
    uint32_t code = 0;
    TRY {
        msqDispatchAdd(request(2, 0, big));
    } CATCH {
        code = CATCH_CODE;
    } END
    EXPECT_EQ(code, msqErrorRequestTooLarge);
    std::string largest(msqDispatchArgumentMax(), 'y');
    msqDispatchAdd(request(3, 0, largest));
    ASSERT_TRUE(within10s([&] { return completed() == 1; }));
    std::lock_guard lock(completionsMutex);
    EXPECT_EQ(completions[0].id, 3u);
    EXPECT_EQ(completions[0].argument, largest);
}

TEST_F(MsqDispatch, TheStopRunsWhatIsPendingAndEndsTheThread) {
    start();
    holdFirst.store(true);
    std::string none;
    msqDispatchAdd(request(1, 0, none));
    ASSERT_TRUE(within10s([] { return firstEntered.load(); }));
    // The thread is inside the first callback: these wait.
    for (uint32_t id = 2; id <= 4; ++id) msqDispatchAdd(request(id, 0, none));
    std::thread stop([] { msDeinitialize(); });
    pitDelay(100);
    holdFirst.store(false);
    stop.join();
    EXPECT_EQ(msGlobalFind(), nullptr);
    EXPECT_EQ(completed(), 4u);
    EXPECT_TRUE(within10s([] { return threadsNamed("ms q dispatch") == 0; }));
}

// ---- Element queues ------------------------------------------------------------------------

TEST_F(Msq, ElementQueuesAndTheirSuspendCounts) {
    msqElementQueueList list = msqElementQueueListCreate();
    msqElementQueueHandle hsm = msqElementQueueCreate(list, msqQueueTypeHSM, _msqEltQueueTypeFileQueue);
    msqElementQueueHandle active = msqElementQueueCreate(list, msqQueueTypeActive, _msqEltQueueTypeFileQueue);
    msqElementQueueHandle actions = msqElementQueueCreate(list, msqQueueTypeCompaction, _msqEltQueueTypeTapeAction);
    EXPECT_EQ(msqElementQueueFind(list, msqQueueTypeActive), active);
    EXPECT_EQ(msqElementQueueFind(list, msqQueueTypeOffsite), nullptr);
    EXPECT_EQ(hsm->OldestElement, INT_MAX);
    EXPECT_TRUE(hsm->VirtEntries);
    EXPECT_EQ(hsm->OpType, __msqRWOpTypeRead);
    EXPECT_EQ(active->OpType, __msqRWOpTypeWrite);
    EXPECT_FALSE(actions->VirtEntries);

    // Two suspends in a row are reported and kept: two resumes are needed.
    const struct {
        uint32_t control;
        int32_t count;
    } steps[] = {
        {_msqElementProcessControlSuspend, 1},
        {_msqElementProcessControlSuspend, 2},
        {_msqElementProcessControlResume, 1},
        {_msqElementProcessControlResume, 0},
        {_msqElementProcessControlResume, -1},
        {_msqElementProcessControlResume, -2},
        {_msqElementProcessControlSuspend, -1},
    };
    for (const auto& s : steps) {
        msqElementQueueSuspendCountAdjust(hsm, s.control);
        EXPECT_EQ(msqElementQueueSuspendCountGet(hsm), s.count);
    }
    msqElementQueuesDestroy(list);
}

}  // namespace

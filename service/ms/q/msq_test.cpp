// The queue types and their arbitration values: the defaults, registry
// values over them, the write side's and the HSM type's elevation, and the
// msq\ commands that read and set them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <shared_mutex>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pif.h"
#include "base/pi/pii.h"
#include "base/pi/pism.h"
#include "base/pi/pit.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"

#include "service/ms/ms/ms_test_env.h"
#include "service/ms/jb/msjb.h"
#include "service/ms/q/msq.h"
#include "service/ms/q/msq_internal.h"
#include "service/ms/s/mss.h"
#include "service/ms/tm/mstm.h"
#include "service/ec/sm/ecsm_test_env.h"

namespace {

using namespace mstest;

// Compares the seven values one by one instead of the raw bytes, so any padding in the struct
// cannot make equal rows differ. A value added to the struct stays unseen by the table tests until
// it is compared here too.
bool same(const __msqArbValueStruct& a, const __msqArbValueStruct& b) {
    return a.RunPref == b.RunPref && a.AIAction == b.AIAction && a.MTBL == b.MTBL && a.MTKL == b.MTKL &&
           a.KeepLoadedTime == b.KeepLoadedTime && a.Delay == b.Delay && a.KeepInDrive == b.KeepInDrive;
}

// How many threads of this process carry the name.
int threadsNamed(const std::string& name) {
    int n = 0;
    // On Linux each thread of the process has a folder under /proc/self/task whose comm file holds
    // its name, cut by the kernel to 15 characters. Longer names must be asked for in their cut
    // form. A thread that ends between the listing and the open leaves `comm` empty and so is not
    // counted.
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
    // 1000 rounds of 10 ms make the 10 s; time spent inside `done` comes on top. The check after
    // the loop catches a condition that came true during the last delay.
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        pitDelay(10);
    }
    return done();
}

// Base of the fixtures here. It leaves the service stopped, because the arbitration values are
// read from the registry at the start: a test sets its own values first and then calls start()
// itself.
class Msq : public MsTest {
protected:
    void SetUp() override {
        MsTest::SetUp();
        regSet(u"UseAutoloaders", kr::reg::Value::binary({1}));
    }
    // Looks the table up anew at each call, since it lies in the service's global record: the
    // pointer is good only between start() and msDeinitialize(), and a test that restarts the
    // service must not keep an old one.
    __msqArbValueStruct* table() { return msGlobalGet()->ArbTable; }
};

TEST_F(Msq, QueueTypesTheirThreadNamesAndClasses) {
    // Each row gives a type, its expected thread name and whether it counts as a write or as a
    // cache read. In these rows no type is both, and the inventory and the compaction are neither.
    // The None row stands for a type without a name.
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
        // The None row expects a null name. It is compared as a pointer, because building a
        // u16string from null is undefined.
        if (c.name)
            EXPECT_EQ(std::u16string(name), c.name);
        else
            EXPECT_EQ(name, nullptr);
        // The results are compared with TRUE and FALSE exactly, so another nonzero value from the
        // function would fail here.
        EXPECT_EQ(msqQueueTypeIsWrite(c.type), c.write ? TRUE : FALSE);
        EXPECT_EQ(msqQueueTypeIsCacheRead(c.type), c.cacheRead ? TRUE : FALSE);
    }
}

TEST_F(Msq, RegistryValuesOverTheDefaults) {
    start();
    // With no arbitration value in the registry every row of the table has to equal the built-in
    // default of its type; the type number is printed when one does not.
    for (uint32_t type = 0; type < msqQueueTypeCount; ++type)
        EXPECT_TRUE(same(table()[type], msqArbitrationDefault(type))) << type;
    EXPECT_EQ(msGlobalGet()->UnusedMax, 5);
    EXPECT_EQ(table()[msqQueueTypeIntInventory].Delay, 7200);
    // The values below are set while the service is stopped, so that the second start() is what
    // reads them into a fresh table.
    msDeinitialize();

    // The value name carries the type's number: 12 is the internal inventory, 3 the HSM type and 4
    // the user restore, as the checks below show. 70000 does not fit in 16 bits: 70000 - 65536
    // leaves 4464 for MTBL. In the same way 0x100 has a low byte of 0, which is what KeepInDrive
    // gets.
    regSet(u"msARBVAL12MTBL", kr::reg::Value::dword(70000));
    regSet(u"msARBVAL3KEEPINDRIVE", kr::reg::Value::dword(0x100));
    regSet(u"msARBVAL4AIACTION", kr::reg::Value::dword(0));
    regSet(u"UNUSEDMAX", kr::reg::Value::dword(9));
    start();
    EXPECT_EQ(table()[msqQueueTypeIntInventory].MTBL, 4464);  // the low 16 bits
    EXPECT_EQ(table()[msqQueueTypeHSM].KeepInDrive, 0);        // the low byte
    // A stored 0 is a value like any other and not taken for "not set": here it selects the abort
    // action.
    EXPECT_EQ(table()[msqQueueTypeUserRestore].AIAction, __msqAIActionAbort);
    EXPECT_EQ(msGlobalGet()->UnusedMax, 9);
}

TEST_F(Msq, WriteSideAndHSMElevation) {
    start();
    // TRUE loads the elevated values of the write side into the live table and FALSE puts the
    // normal ones back. The calls work on the running service, without a restart.
    msqArbitrationValuesLoad(TRUE);
    EXPECT_EQ(table()[msqQueueTypeOffsite].MTBL, 15);
    EXPECT_EQ(table()[msqQueueTypeOffsite].MTKL, 120);
    EXPECT_EQ(table()[msqQueueTypeOffsite].Delay, 10);
    EXPECT_EQ(table()[msqQueueTypeActive].MTKL, 60);
    EXPECT_EQ(table()[msqQueueTypeHighActive].RunPref, __msqRunPrefOldest);
    EXPECT_EQ(table()[msqQueueTypeHighOffsite].AIAction, __msqAIActionNone);
    EXPECT_EQ(table()[msqQueueTypeCompaction].Delay, 65535);
    msqArbitrationValuesLoad(FALSE);
    // Types 5 to 9 are compared whole with their defaults, so a field left elevated by the way
    // back would show even if it was not checked above.
    for (uint32_t type = 5; type <= 9; ++type) EXPECT_TRUE(same(table()[type], msqArbitrationDefault(type))) << type;

    // HSM: elevated once the oldest request waited HSMElevateDelay, back
    // when it is served; an elevated value from the registry counts.
    regSet(u"msARBELEVATEVAL3AIACTION", kr::reg::Value::dword(__msqAIActionAbort));
    _msMigrationHandle g = msGlobalGet();
    // OldestHSMRequest is a time in seconds since the epoch, not an age. A request 100 s old is
    // below the delay and changes nothing; one 7200 s old is past it and elevates the type.
    g->OldestHSMRequest = int32_t(std::time(nullptr)) - 100;
    msqArbitrationElevationCheck();
    EXPECT_FALSE(g->HSMElevated);
    g->OldestHSMRequest = int32_t(std::time(nullptr)) - 7200;
    msqArbitrationElevationCheck();
    EXPECT_TRUE(g->HSMElevated);
    EXPECT_EQ(table()[msqQueueTypeHSM].RunPref, __msqRunPrefHighest);
    EXPECT_EQ(table()[msqQueueTypeHSM].AIAction, __msqAIActionAbort);
    // The row is changed by hand as a marker. Had the next check loaded the elevated values again,
    // AIAction would be back at abort from the registry; finding the marker intact proves that an
    // unchanged state leaves the table alone.
    table()[msqQueueTypeHSM].AIAction = __msqAIActionNone;
    msqArbitrationElevationCheck();  // no change: nothing read again
    EXPECT_EQ(table()[msqQueueTypeHSM].AIAction, __msqAIActionNone);
    // 0 means that no HSM request waits. That ends the elevation, and the normal values are loaded
    // over the whole row, the marker included.
    g->OldestHSMRequest = 0;
    msqArbitrationElevationCheck();
    EXPECT_FALSE(g->HSMElevated);
    EXPECT_TRUE(same(table()[msqQueueTypeHSM], msqArbitrationDefault(msqQueueTypeHSM)));
}

TEST_F(Msq, TheCommandsKeepToTheTable) {
    start();
    // The command answers with the address of the table row as a number, so the test can compare
    // it with the row itself. Type 15 has no row and gives 0.
    EXPECT_EQ(run(u"msq\\ArbValGet", {{u"QueueType", uint64_t(3)}}), reinterpret_cast<uintptr_t>(&table()[3]));
    EXPECT_EQ(run(u"msq\\ArbValGet", {{u"QueueType", uint64_t(15)}}), 0u);
    // Sets the seven values of one row through the command. 11 to 14 are all different, so two of
    // these fields stored in each other's place would be noticed.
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
    // A copy of the table from before the refused call. Type 15 has no row, so afterwards each row
    // must still equal its copy; a write past the end or into a wrong row inside the table would
    // show up as a difference or in a later check.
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
    // The argument's bytes are copied out during the callback, so the test can compare them later
    // without depending on how long the block behind FuncArg lives.
    std::string argument;
    __pitThreadId thread;
};
// Guards `completions`, which the dispatch thread appends to while the test thread counts and
// reads.
std::mutex completionsMutex;
std::vector<Completion> completions;
// The two flags form a handshake with the callback of request 1: the test sets holdFirst before it
// adds the request, waits until firstEntered says the callback is running, and clears holdFirst to
// let it go on.
std::atomic<bool> holdFirst{false};
std::atomic<bool> firstEntered{false};

// The one completion callback of the dispatch tests. Two request ids are special: 1 can be held
// inside the callback by holdFirst, and 7 throws after it has been recorded. Other ids are just
// recorded.
void recordCompletion(msAFO* r, uint32_t status) {
    if (r->RequestId == 1 && holdFirst.load()) {
        firstEntered.store(true);
        // The hold ends by itself after 1000 rounds of 10 ms, so a test that fails before it
        // clears the flag does not hang the dispatch thread. The mutex is not yet taken here,
        // which leaves completed() usable during the hold.
        for (int i = 0; i < 1000 && holdFirst.load(); ++i) pitDelay(10);
    }
    std::lock_guard lock(completionsMutex);
    completions.push_back({r->RequestId, status, std::string(static_cast<const char*>(r->FuncArg), r->FuncArgSize),
                           pitThreadIdGet()});
    // Thrown after the entry was appended, so the call counts as one completion; a second run of
    // the same request would add a second entry. The lock has to be given up on the way out, or
    // request 8 could never record itself.
    if (r->RequestId == 7) THROW(0x90092742);
}

// Builds a request whose FuncArg points into the caller's string, nothing being copied here. The
// string must stay unchanged until msqDispatchAdd has returned. Taking it by non-const reference
// keeps a temporary from being passed. Internal.Status is the status the callback is later called
// with.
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
        // The record and the flags are globals shared by the tests of this process, so they are
        // cleared before the service, and with it the dispatch thread, is started.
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
        // The fill letter follows from the id, 'b' for 1 and 'a' for 26, so that a block delivered
        // with a neighbouring request would be noticed.
        std::string argument(3000, char('a' + id % 26));
        msqDispatchAdd(request(id, 0x1000 + id, argument));
        argument.assign(argument.size(), '?');
        ids.push_back(id);
    }
    ASSERT_TRUE(within10s([&] { return completed() == 100; }));
    std::lock_guard lock(completionsMutex);
    // The index is compared with the id as well: the completions have to run in the order in which
    // the requests were added, also where the list goes on from one element to the next.
    for (uint32_t i = 0; i < 100; ++i) {
        const Completion& c = completions[i];
        EXPECT_EQ(c.id, ids[i]);
        EXPECT_EQ(c.status, 0x1000 + c.id);
        EXPECT_EQ(c.argument, std::string(3000, char('a' + c.id % 26)));
        // The id read here is that of the test's own thread, so a difference means that the
        // callback ran elsewhere and not inside msqDispatchAdd.
        EXPECT_NE(c.thread, pitThreadIdGet());
    }
}

std::atomic<int> settlings{0};
std::atomic<size_t> completedWhenSettled{0};
std::atomic<bool> settledOnCaller{false};
std::atomic<decltype(pitThreadIdGet())> testThread{};

// The hook of the settling test. It stores the number of completions and the thread check first
// and raises `settlings` last: a test that sees the counter at 1 can rely on the other two being
// filled in.
void settlingRecord() {
    {
        std::lock_guard lock(completionsMutex);
        completedWhenSettled.store(completions.size());
    }
    if (pitThreadIdGet() == testThread) settledOnCaller.store(true);
    ++settlings;
}

// What the completions counted as done is made durable by the hook once
// none is pending: after the whole batch, on the dispatch thread.
TEST_F(MsqDispatch, TheSettlingHookRunsOnceTheCompletionsLeaveNonePending) {
    // Stored before the hook is set, because the hook compares its own thread with it.
    testThread.store(pitThreadIdGet());
    start();
    msqDispatchSettledHookSet(settlingRecord);
    // The vector gets its 40 strings at once and does not grow afterwards, so the pointers that
    // the requests of the batch take into them stay good.
    std::vector<std::string> arguments(40, std::string(100, 's'));
    std::vector<msAFO> batch;
    for (uint32_t i = 0; i < arguments.size(); ++i) batch.push_back(request(100 + i, 0, arguments[i]));
    msqDispatchAdd(batch);
    EXPECT_TRUE(within10s([] { return settlings.load() >= 1; }));
    // The hook is taken out before its values are read. Fewer than 40 completions in
    // completedWhenSettled would mean that it ran while a part of the batch was still to come.
    msqDispatchSettledHookSet(nullptr);
    EXPECT_EQ(completedWhenSettled.load(), arguments.size());
    EXPECT_FALSE(settledOnCaller.load());
}

// A batch goes in under one hold of the list: across elements and in its
// order; a refused request stops it there, as adding one at a time would.
TEST_F(MsqDispatch, ABatchIsQueuedInOrderUpToARefusedRequest) {
    start();
    std::vector<std::string> arguments;
    // Thirty blocks for the ids 10 to 39, all in place before the first request points into one of
    // them. The block for id 30 is not used, as that request carries the oversized one instead.
    for (uint32_t id = 10; id < 40; ++id) arguments.emplace_back(3000, char('a' + id % 26));
    // One byte more than an element can take, the smallest argument that has to be refused.
    std::string big(msqDispatchArgumentMax() + 1, 'x');
    std::vector<msAFO> batch;
    // The batch is 20 good requests (ids 10 to 29), the oversized one (id 30) at index 20, and 9
    // more good ones (31 to 39). The refusal must leave the first 20 queued and none of the last
    // 9, which is why the second call goes on at index 21.
    for (uint32_t i = 0; i < 20; ++i) batch.push_back(request(10 + i, 0x2000 + i, arguments[i]));
    batch.push_back(request(30, 0, big));
    for (uint32_t i = 21; i < 30; ++i) batch.push_back(request(10 + i, 0, arguments[i]));
    uint32_t code = 0;
    TRY {
        msqDispatchAdd(batch);
    } CATCH {
        code = CATCH_CODE;
    } END
    EXPECT_EQ(code, msqErrorRequestTooLarge);
    // The rest of a refused batch is the caller's to add again.
    msqDispatchAdd(std::span<const msAFO>(batch).subspan(21));
    // 20 requests from the first call and 9 from the second make 29. The short delay after it
    // gives a request that was queued twice the time to show, and the size is then checked again
    // under the lock.
    ASSERT_TRUE(within10s([&] { return completed() == 29; }));
    pitDelay(50);
    std::lock_guard lock(completionsMutex);
    ASSERT_EQ(completions.size(), 29u);
    for (uint32_t i = 0; i < 29; ++i) {
        // Skips the refused id: index 19 is id 29 and index 20 is id 31. The status tells the two
        // calls apart, 0x2000 + i for the first and 0 for the second.
        const uint32_t id = i < 20 ? 10 + i : 11 + i;
        const Completion& c = completions[i];
        EXPECT_EQ(c.id, id);
        EXPECT_EQ(c.status, i < 20 ? 0x2000 + i : 0u);
        EXPECT_EQ(c.argument, std::string(3000, char('a' + id % 26)));
        EXPECT_NE(c.thread, pitThreadIdGet());
    }
}

TEST_F(MsqDispatch, ACallbackThatThrowsCountsAsRunAndTheNextStillRuns) {
    start();
    // An empty argument that both requests point to; their FuncArgSize is 0. Request 7 is the one
    // whose callback throws.
    std::string none;
    msqDispatchAdd(request(7, 0, none));
    msqDispatchAdd(request(8, 0, none));
    // Request 8 can be recorded only if the dispatch thread outlived the throw of request 7.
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
    // An argument of exactly the maximum is still accepted, which pins the limit from both sides
    // together with the refused one above.
    std::string largest(msqDispatchArgumentMax(), 'y');
    msqDispatchAdd(request(3, 0, largest));
    // One completion and not two: the refused request left nothing behind in the list that could
    // run later.
    ASSERT_TRUE(within10s([&] { return completed() == 1; }));
    std::lock_guard lock(completionsMutex);
    EXPECT_EQ(completions[0].id, 3u);
    EXPECT_EQ(completions[0].argument, largest);
}

TEST_F(MsqDispatch, TheStopRunsWhatIsPendingAndEndsTheThread) {
    start();
    // Set before the request is added, since the dispatch thread may enter the callback at once
    // and would otherwise run straight through it.
    holdFirst.store(true);
    std::string none;
    msqDispatchAdd(request(1, 0, none));
    ASSERT_TRUE(within10s([] { return firstEntered.load(); }));
    // The thread is inside the first callback: these wait.
    for (uint32_t id = 2; id <= 4; ++id) msqDispatchAdd(request(id, 0, none));
    // The stop waits for the callback that is held, and this test is what lets the callback go, so
    // the stop needs a thread of its own; called from here it would sit out the whole hold.
    std::thread stop([] { msDeinitialize(); });
    // Gives the stop time to begin while the dispatch thread is still inside the first callback,
    // with three requests waiting behind it.
    pitDelay(100);
    holdFirst.store(false);
    stop.join();
    EXPECT_EQ(msGlobalFind(), nullptr);
    // The held request and the three behind it: a stop runs pending completions instead of
    // dropping them.
    EXPECT_EQ(completed(), 4u);
    EXPECT_TRUE(within10s([] { return threadsNamed("ms q dispatch") == 0; }));
}

// ---- Element queues ------------------------------------------------------------------------

TEST_F(Msq, ElementQueuesAndTheirSuspendCounts) {
    // Neither the list nor its queues need a started service. The list is made by the test and
    // belongs to no tape queue, so the test also has to destroy it.
    msqElementQueueList list = msqElementQueueListCreate();
    msqElementQueueHandle hsm = msqElementQueueCreate(list, msqQueueTypeHSM, _msqEltQueueTypeFileQueue);
    msqElementQueueHandle active = msqElementQueueCreate(list, msqQueueTypeActive, _msqEltQueueTypeFileQueue);
    msqElementQueueHandle actions = msqElementQueueCreate(list, msqQueueTypeCompaction, _msqEltQueueTypeTapeAction);
    EXPECT_EQ(msqElementQueueFind(list, msqQueueTypeActive), active);
    EXPECT_EQ(msqElementQueueFind(list, msqQueueTypeOffsite), nullptr);
    // INT_MAX stands for "no element yet", so that the entry time of a first element is older than
    // it in a plain comparison.
    EXPECT_EQ(hsm->OldestElement, INT_MAX);
    EXPECT_TRUE(hsm->VirtEntries);
    // The operation follows from the queue's type, reading for HSM and writing for Active.
    // VirtEntries follows from the kind instead: the file queue has them, the tape-action queue
    // does not.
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
    // The count also goes below zero: two resumes too many leave it at -2, and the next suspend
    // only brings it to -1. A resume that arrives before its suspend is therefore remembered and
    // not lost.
    for (const auto& s : steps) {
        msqElementQueueSuspendCountAdjust(hsm, s.control);
        EXPECT_EQ(msqElementQueueSuspendCountGet(hsm), s.count);
    }
    msqElementQueuesDestroy(list);
}

// ---- Preference and criticality -----------------------------------------------------------

// An element queue of a type with one element that entered `waited`
// seconds ago.
struct QueueSpec {
    uint32_t type;
    bool critical;
    int32_t waited;
    bool served = false;
    int32_t servedFor = 0;  // seconds
    int32_t idle = 0;       // seconds; 0: not idle
};

// Sets the counters and times of a queue by hand; no element stands behind the 1 in TotalElements
// and ActiveElements. That is enough for the functions that judge a queue by its fields, but such
// a queue cannot really be served.
msqElementQueueHandle queueOf(msqElementQueueList list, const QueueSpec& s, uint32_t kind) {
    msqElementQueueHandle q = msqElementQueueCreate(list, s.type, kind);
    const int32_t now = int32_t(std::time(nullptr));
    q->TotalElements = q->ActiveElements = 1;
    q->OldestElement = now - s.waited;
    q->Critical = s.critical;
    // servedFor and idle count only for a served queue. StartIdle is a time, with 0 meaning "not
    // idle", so an idle of 0 must stay 0 and not become the present second.
    if (s.served) {
        q->BeingServiced = TRUE;
        q->StartServiceW = now - s.servedFor;
        q->StartIdle = s.idle ? now - s.idle : 0;
    }
    return q;
}

TEST_F(Msq, PreferenceBetweenAContenderAndTheQueueOnTheDrive) {
    start();
    // `a` is the contender and goes in first, `b` is the other queue or the one on the drive. The
    // idle limits are tried from both sides: an Active queue gives way once it has been idle 120 s
    // and keeps its drive at 119, while a restore queue still keeps it at 60 and gives way at 61.
    const struct {
        const char* name;
        QueueSpec a, b;
        bool aWins;
    } cases[] = {
        {"equal queues: the first", {msqQueueTypeActive, false, 60}, {msqQueueTypeActive, false, 60}, true},
        {"equal queues, other order", {msqQueueTypeOffsite, false, 60}, {msqQueueTypeOffsite, false, 60}, true},
        {"the critical one", {msqQueueTypeActive, false, 600}, {msqQueueTypeActive, true, 60}, false},
        {"Highest before Oldest", {msqQueueTypeActive, false, 600}, {msqQueueTypeUserRestore, false, 60}, false},
        {"the older one", {msqQueueTypeActive, false, 60}, {msqQueueTypeOffsite, false, 600}, false},
        // A served Active queue (served 5 minutes, oldest waited 150)
        // keeps its drive against a critical HSM queue until idle 120 s.
        {"HSM against busy Active", {msqQueueTypeHSM, true, 60}, {msqQueueTypeActive, false, 9000, true, 300, 0}, false},
        {"HSM against Active idle 119 s",
         {msqQueueTypeHSM, true, 60},
         {msqQueueTypeActive, false, 9000, true, 300, 119},
         false},
        {"HSM against Active idle 120 s",
         {msqQueueTypeHSM, true, 60},
         {msqQueueTypeActive, false, 9000, true, 300, 120},
         true},
        // The Active queue served past its MTKL gives way at once.
        {"HSM against Active served 20 min",
         {msqQueueTypeHSM, true, 60},
         {msqQueueTypeActive, false, 9000, true, 1200, 0},
         true},
        {"restore against busy Offsite",
         {msqQueueTypeUserRestore, true, 60},
         {msqQueueTypeOffsite, false, 60, true, 10, 0},
         true},
        {"HSM against restore idle 60 s",
         {msqQueueTypeHSM, true, 60},
         {msqQueueTypeUserRestore, false, 60, true, 10, 60},
         false},
        {"HSM against restore idle 61 s",
         {msqQueueTypeHSM, true, 60},
         {msqQueueTypeUserRestore, false, 60, true, 10, 61},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        msqElementQueueList list = msqElementQueueListCreate();
        msqElementQueueHandle a = queueOf(list, c.a, _msqEltQueueTypeFileQueue);
        msqElementQueueHandle b = queueOf(list, c.b, _msqEltQueueTypeFileQueue);
        // The first minute of the "equal" cases is the same second.
        if (std::string(c.name).rfind("equal", 0) == 0) b->OldestElement = a->OldestElement;
        // The answer is one of the two handles passed in, so the winner can be compared by its
        // pointer.
        EXPECT_EQ(msqElementQueuePrefer(a, b), c.aWins ? a : b);
        msqElementQueuesDestroy(list);
    }
    // A jukebox action ties with a tape's queue and, given first, wins.
    msqElementQueueList list = msqElementQueueListCreate();
    msqElementQueueHandle action = queueOf(list, {msqQueueTypeActive, false, 60}, _msqEltQueueTypeJukeBoxAction);
    msqElementQueueHandle file = queueOf(list, {msqQueueTypeActive, false, 60}, _msqEltQueueTypeFileQueue);
    // The clock may move on between the two queueOf calls. With equal times the action cannot win
    // by being older, and what is tested is the rule that the first one wins a tie.
    file->OldestElement = action->OldestElement;
    EXPECT_EQ(msqElementQueuePrefer(action, file), action);
    // A missing queue on either side loses, so a caller can start a search with null as the best
    // queue so far.
    EXPECT_EQ(msqElementQueuePrefer(nullptr, file), file);
    EXPECT_EQ(msqElementQueuePrefer(action, nullptr), action);
    msqElementQueuesDestroy(list);
}

TEST_F(Msq, QueuesBecomeCriticalAfterTheirTypesMinutes) {
    start();
    // The HSM rows show that the waiting time is judged in whole minutes and has to exceed MTBL:
    // 180 s are 3 minutes and not more than 3, 240 s are 4. The internal inventory is still not
    // critical after 200000 s, more than 55 hours.
    const struct {
        uint32_t type;
        int32_t waited;
        bool critical;
    } cases[] = {
        {msqQueueTypeUserInventory, 1, true},  // MTBL 0: at once
        {msqQueueTypeHSM, 180, false},         // MTBL 3: not after 3 minutes
        {msqQueueTypeHSM, 240, true},          // but after 4
        {msqQueueTypeIntInventory, 200000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        msqElementQueueList list = msqElementQueueListCreate();
        msqElementQueueHandle q = queueOf(list, {c.type, false, c.waited}, _msqEltQueueTypeJukeBoxAction);
        EXPECT_EQ(msqElementQueueCriticalCheck(q), c.critical ? TRUE : FALSE);
        // CriticalTime is set together with the criticality and stays 0 for a queue that is not
        // critical.
        EXPECT_EQ(q->CriticalTime != 0, c.critical);
        msqElementQueueServiceStart(q, nullptr);
        EXPECT_FALSE(q->Critical);  // until its service starts
        msqElementQueuesDestroy(list);
    }
}

// ---- Jukebox queues, their arbitrators and the drives' service threads ------------------------

struct ActionDone {
    // The argument block of a library action. The queue keeps just the pointer, so the block has
    // to live until the action's completion has run. `calls` tells a completion that ran twice
    // from one that ran once.
    std::atomic<uint32_t> status{0};
    std::atomic<int> calls{0};
};

void actionDone(_msJBHandle, uint32_t, uint32_t size, void* argument, uint32_t status) {
    // A block of another size is not an ActionDone and is left untouched; the waiting test then
    // sees no call.
    if (size != sizeof(ActionDone)) return;
    auto* done = static_cast<ActionDone*>(argument);
    // The status is stored before the count, so a test that waits for `calls` to become 1 reads
    // the status that belongs to it.
    done->status.store(status);
    done->calls.fetch_add(1);
}

class MsqLibrary : public Msq {
protected:
    // Describes the simulated library first and starts the service on it after that. `tapes`
    // counts the slots from 0 while the service numbers them from 1: {0, 3} fills the slots 1 and
    // 4. An ASSERT in here leaves just this helper, so a caller that goes on with the handles has
    // to check for the failure itself.
    void startWith(uint32_t slots, uint32_t drives, std::vector<uint32_t> tapes) {
        library(changer(slots, drives, std::move(tapes)));
        start();
        jukebox_ = msmsJukeBoxScan(msGlobalGet(), nullptr);
        ASSERT_NE(jukebox_, nullptr);
        queue_ = msqJukeBoxQueueFind(jukebox_);
        ASSERT_NE(queue_, nullptr);
    }
    // A user inventory of every slot, queued a second ago (a queue is
    // ready only once its oldest element has waited).
    void inventoryQueue(ActionDone& done) {
        msqJukeBoxActionAdd(queue_, msqQueueTypeUserInventory, 0xFFFF, actionDone, sizeof done, &done);
        // The arbitrator's thread walks the same list, so the times are changed under its lock.
        // The queue's OldestElement and the EntryTime of its actions are moved together, to keep
        // the queue's oldest time in agreement with its actions.
        std::lock_guard list(queue_->ListMutex);
        for (auto& q : queue_->ListOfActions->Queues) {
            q->OldestElement -= 1;
            for (auto& a : q->Actions) a->EntryTime -= 1;
        }
    }
    // A library of ten slots and one drive whose inventory is served on
    // that drive and cannot end: the first tape's slot is held by a
    // stronger request, so the inventory asks for it once a second. The
    // held tape, to be released by the caller.
    _msOLMHandle inventoryServedAndHeld(ActionDone& done) {
        startWith(10, 1, {0, 1});
        // Returns without a tape when the start failed, as jukebox_ and queue_ may then be null.
        // The callers ask HasFailure() before they use the handle.
        if (HasFatalFailure()) return nullptr;
        _msOLMHandle held = tapes()[0];
        EXPECT_TRUE(_msObjectReserve(held->ResHandle, _msResTypeUserAction, TRUE));
        inventoryQueue(done);
        // Asks for the arbitration pass directly instead of waiting for the arbitrator's next one.
        msqArbitrate(queue_);
        EXPECT_TRUE(within10s([&] {
            _msDevHandle d = msmsDeviceScan(jukebox_, nullptr);
            // The service thread writes ElementQueue on its own time, so it is read under the
            // drive's handle lock. A queue set there is the sign that the inventory is being
            // served on this drive.
            std::lock_guard access(d->HandleAccess);
            return d->ElementQueue != nullptr;
        }));
        return held;
    }
    std::vector<_msOLMHandle> tapes() {
        std::vector<_msOLMHandle> v;
        // The scan works like a cursor: null gives the first slot and each handle leads to the
        // next, until null comes back. Empty slots are left out, so tapes()[0] is the first slot
        // with a tape in it.
        for (_msOLMHandle o = msmsOLMScan(jukebox_, nullptr); o; o = msmsOLMScan(jukebox_, o))
            if (o->Public.Media.DataType != msMediaDataTypeEmpty) v.push_back(o);
        return v;
    }
    _msJBHandle jukebox_ = nullptr;
    msqJukeBoxQueueHandle queue_ = nullptr;
};

TEST_F(MsqLibrary, OneArbitratorPerQueueAndEveryThreadEndsAtTheStop) {
    startWith(10, 2, {0, 1});
    EXPECT_NE(msqJukeBoxQueueFind(nullptr), nullptr);  // the tapes in no library
    // Two arbitrators, one for the library and one for the queue of the tapes in no library. The
    // dispatch thread is there once for the whole service.
    EXPECT_TRUE(within10s([] { return threadsNamed("msq arbitrator") == 2 && threadsNamed("ms q dispatch") == 1; }));
    ActionDone done;
    inventoryQueue(done);
    msqArbitrate(queue_);
    ASSERT_TRUE(within10s([&] { return done.calls.load() == 1; }));
    msDeinitialize();
    // "msq user invent" is the 15-character cut of the service thread's name "msq user inventory";
    // the full name would never be found, and the check would pass for the wrong reason.
    EXPECT_TRUE(within10s([] {
        return threadsNamed("msq arbitrator") == 0 && threadsNamed("ms q dispatch") == 0 &&
               threadsNamed("msq user invent") == 0;
    }));
    EXPECT_EQ(msqServiceThreadsCount(), 0u);
}

TEST_F(MsqLibrary, AUserInventoryIdentifiesEveryTapeOnADriveOfItsOwn) {
    startWith(10, 2, {0, 3, 9});
    ActionDone done;
    inventoryQueue(done);
    // Checked before the arbitration, so that the flags seen later can only come from the
    // inventory.
    for (_msOLMHandle o : tapes()) EXPECT_FALSE(o->Public.Inventoried);
    msqArbitrate(queue_);
    ASSERT_TRUE(within10s([&] { return done.calls.load() == 1; }));
    EXPECT_EQ(done.status.load(), 0u);
    ASSERT_EQ(tapes().size(), 3u);
    for (_msOLMHandle o : tapes()) {
        EXPECT_TRUE(o->Public.Inventoried) << o->Public.HomeSlotNumber;
        EXPECT_EQ(o->Public.Media.DataType, msMediaDataTypeBlank);
    }
    // The completion is called before the service thread has ended, so the drives are looked at
    // only after the count of these threads is back at 0.
    EXPECT_TRUE(within10s([] { return msqServiceThreadsCount() == 0; }));
    // The drive is free again and its queue gone with its last action.
    for (_msDevHandle d = msmsDeviceScan(jukebox_, nullptr); d; d = msmsDeviceScan(jukebox_, d)) {
        EXPECT_EQ(d->Status, _msDevStatusFree);
        EXPECT_EQ(d->ElementQueue, nullptr);
    }
    // The queue emptied by its last action is cleared away by one more pass, and ListOfActions is
    // null again until another action is added.
    msqArbitrate(queue_);
    EXPECT_EQ(queue_->ListOfActions, nullptr);
}

TEST_F(MsqLibrary, NoServiceForAPausedLibraryNorWithoutArbitrationAndTheStopFailsTheWork) {
    startWith(10, 2, {0});
    _msMigrationHandle g = msGlobalGet();
    ActionDone done;
    inventoryQueue(done);
    jukebox_->Public.Paused = TRUE;
    // The pause is tested with work that is ready and a free drive. The 200 ms give a service
    // thread that was started by mistake the time to appear.
    msqArbitrate(queue_);
    pitDelay(200);
    EXPECT_EQ(msqServiceThreadsCount(), 0u);
    jukebox_->Public.Paused = FALSE;
    // With NoArbitrate the arbitrator's passes (every 6 s) do nothing.
    g->NoArbitrate = TRUE;
    // Longer than the 6 s between two passes, so at least one pass of the arbitrator falls into
    // the wait while the inventory is ready to be served.
    pitDelay(6500);
    EXPECT_EQ(done.calls.load(), 0);
    EXPECT_FALSE(tapes()[0]->Public.Inventoried);

    // The stop fails what waits, and says so to the caller.
    msDeinitialize();
    // Checked without waiting: when msDeinitialize returns, the completion of the work that was
    // left has already been called, once.
    EXPECT_EQ(done.calls.load(), 1);
    EXPECT_EQ(done.status.load(), msqErrorRequestRemoved);
}

TEST_F(MsqLibrary, AnAbortForcesAServedQueueOffItsDriveWithoutADeadlock) {
    ActionDone done;
    _msOLMHandle held = inventoryServedAndHeld(done);
    ASSERT_FALSE(HasFailure());
    // The tape stays reserved until the end of the test, so the service thread has to give up its
    // wait for it rather than be let through. The completion must have been called by the time the
    // abort returns, while the thread itself may take a moment longer to end.
    msqQueuesAbortAbove(msqQueueTypeNone);
    EXPECT_EQ(done.calls.load(), 1);
    EXPECT_EQ(done.status.load(), msqErrorRequestRemoved);
    EXPECT_TRUE(within10s([] { return msqServiceThreadsCount() == 0; }));
    _msObjectRelease(held->ResHandle);
}

// ---- The operator's library requests --------------------------------------------------------

bool seamCalled(const std::string& prefix) {
    // Calls into the seam are kept as text, and a match at the start of one is enough. The record
    // goes on growing, so a test clears it before the step it wants to observe; otherwise an
    // earlier notification would satisfy the wait.
    for (const std::string& c : imSeamCallsGet())
        if (c.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST_F(MsqLibrary, TheOperatorsConnectionInventoryPauseAndResume) {
    startWith(10, 2, {0, 3});
    void* j = jukebox_;
    const uintptr_t con = run(u"msjb\\Open", {{u"JukeBoxHandle", j}});
    ASSERT_NE(con, 0u);
    const int32_t handle = int32_t(con);
    // thrownBy gives the code that was thrown, 0 for none. A library has at most one connection,
    // and a request with a handle other than that of the open connection is refused, 0 included.
    EXPECT_EQ(krtest::thrownBy([&] { msjbJukeBoxOpen(jukebox_); }), msjbErrorConOpen);
    EXPECT_EQ(krtest::thrownBy([&] { msjbJukeBoxClose(handle + 1, jukebox_); }), msjbErrorConHandle);
    EXPECT_EQ(krtest::thrownBy([&] { msjbJukeBoxPause(0, jukebox_); }), msjbErrorConHandle);

    // A running library queues the inventory, once.
    const std::map<std::u16string, cpStandInValue> args = {{u"ConHandle", uint64_t(uint32_t(handle))}, {u"JukeBox", j}};
    EXPECT_EQ(run(u"msjb\\InvAll", args), 0u);
    // The second request finds the inventory already queued. The walk below shows it: one action
    // for the whole library, and null after it.
    EXPECT_EQ(run(u"msjb\\InvAll", args), 0u);
    uint32_t type = 0;
    uint16_t slot = 0;
    msqJukeBoxActionHandle queued = msqJukeBoxActionNext(queue_, nullptr, &type, &slot);
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(type, msqQueueTypeUserInventory);
    EXPECT_EQ(slot, 0xFFFF);
    EXPECT_EQ(msqJukeBoxActionNext(queue_, queued, nullptr, nullptr), nullptr);

    // Forced, it runs at once on a thread of its own.
    imSeamCallsClear();
    msjbJukeBoxInventoryStart(handle, jukebox_, TRUE);
    // The forced inventory works on another thread, so its end is seen from the notification and
    // not from the return of the call.
    ASSERT_TRUE(within10s([&] { return seamCalled("tiLibraryStatusNotify 90092776"); }));
    for (_msOLMHandle o : tapes()) EXPECT_TRUE(o->Public.Inventoried) << o->Public.HomeSlotNumber;
    EXPECT_TRUE(within10s([] { return threadsNamed("msjb inv all") == 0; }));

    // An idle library pauses at once; the resume lists it again and queues
    // an internal inventory.
    EXPECT_EQ(run(u"msjb\\Pause", args), 1u);
    EXPECT_TRUE(jukebox_->Public.Paused);
    EXPECT_TRUE(jukebox_->Public.UserActionNeeded);
    // A pause makes the service forget which tapes it knew, as the operator may now exchange them.
    for (_msOLMHandle o : tapes()) EXPECT_FALSE(o->Public.Inventoried);
    // The resume says whether it was taken: a stale connection is refused.
    EXPECT_EQ(run(u"msjb\\Resume", {{u"ConHandle", uint64_t(uint32_t(handle + 1))}, {u"JukeBox", j}}), 0u);
    EXPECT_EQ(run(u"msjb\\Resume", args), 1u);
    ASSERT_TRUE(within10s([&] { return seamCalled("tiLibraryStatusNotify 90092778"); }));
    EXPECT_FALSE(jukebox_->Public.Paused);
    EXPECT_FALSE(jukebox_->Public.UserReqPending);
    bool internal = false;
    // The walk passes the last action back as its cursor and collects with |=, since other actions
    // may be queued before or behind the one looked for.
    for (msqJukeBoxActionHandle a = msqJukeBoxActionNext(queue_, nullptr, &type, &slot); a;
         a = msqJukeBoxActionNext(queue_, a, &type, &slot))
        internal |= type == msqQueueTypeIntInventory && slot == 0xFFFF;
    EXPECT_TRUE(internal);

    run(u"msjb\\Close", {{u"JukeConHandle", uint64_t(uint32_t(handle))}, {u"JukeBoxHandle", j}});
    EXPECT_EQ(jukebox_->ConHandle, 0);
}

// A connection opened for a console lasts as long as that console: its
// end closes it (only its own), and a console gone before the open keeps
// nothing open.
TEST_F(MsqLibrary, AConnectionEndsWithTheConsoleThatOpenedIt) {
    startWith(10, 2, {0});
    const int32_t handle = msjbJukeBoxOpen(jukebox_);
    ASSERT_TRUE(msjbJukeBoxPause(handle, jukebox_));
    jukebox_->ConConsole = 7;  // as if terminal 7 had typed the open
    // Neither a foreign terminal nor the number 0 ends the connection; the handle must be
    // unchanged after both.
    msjbJukeBoxConsoleEnded(8);
    msjbJukeBoxConsoleEnded(0);
    EXPECT_EQ(jukebox_->ConHandle, handle);
    msjbJukeBoxConsoleEnded(7);
    EXPECT_EQ(jukebox_->ConHandle, 0);
    EXPECT_EQ(krtest::thrownBy([&] { msjbJukeBoxClose(handle, jukebox_); }), msjbErrorConHandle);
    // The library stays paused until another connection resumes it.
    EXPECT_TRUE(jukebox_->Public.Paused);
    const int32_t again = msjbJukeBoxOpen(jukebox_);
    imSeamCallsClear();
    msjbJukeBoxResume(again, jukebox_);
    ASSERT_TRUE(within10s([&] { return seamCalled("tiLibraryStatusNotify 90092778"); }));
    // The notification comes from a thread that may still be running. Both helper threads must be
    // gone before the state is checked and the connection closed.
    EXPECT_TRUE(within10s([] { return threadsNamed("mstm check slots") == 0 && threadsNamed("msjb resume") == 0; }));
    EXPECT_FALSE(jukebox_->Public.Paused);
    msjbJukeBoxClose(again, jukebox_);
    // No terminal has this number: the open leaves the library free.
    const int32_t gone = msjbJukeBoxOpen(jukebox_, 0xFFFFFFF0u);
    // The open still returns a handle, but the connection behind it has already ended: the library
    // has none, and the handle is refused like a stale one.
    EXPECT_NE(gone, 0);
    EXPECT_EQ(jukebox_->ConHandle, 0);
    EXPECT_EQ(krtest::thrownBy([&] { msjbJukeBoxPause(gone, jukebox_); }), msjbErrorConHandle);
}

TEST_F(MsqLibrary, APauseWhileAServiceThreadHoldsTheLibraryCompletesWhenItLetsGo) {
    ActionDone done;
    _msOLMHandle held = inventoryServedAndHeld(done);
    ASSERT_FALSE(HasFailure());
    const int32_t handle = msjbJukeBoxOpen(jukebox_);
    imSeamCallsClear();
    // FALSE means that the pause was taken but is not complete, since the inventory still holds
    // the library. The end of it is told by the notification, after the service thread has let go.
    EXPECT_FALSE(msjbJukeBoxPause(handle, jukebox_));
    ASSERT_TRUE(within10s([&] { return seamCalled("tiLibraryStatusNotify 90092775"); }));
    EXPECT_TRUE(jukebox_->Public.Paused);
    EXPECT_TRUE(within10s([] { return msqServiceThreadsCount() == 0 && threadsNamed("msjb pause") == 0; }));
    // The inventory was cut short and waits for the library's return.
    EXPECT_EQ(done.calls.load(), 0);
    _msObjectRelease(held->ResHandle);
}

TEST_F(MsqLibrary, TheResumeVerifiesTheSlotsTheOperatorChanged) {
    // Set before startWith, because the start is to find it.
    regSet(u"Library Clean Const", kr::reg::Value::dword(896));
    startWith(4, 1, {0, 1, 2});
    const int32_t handle = msjbJukeBoxOpen(jukebox_);
    ASSERT_TRUE(msjbJukeBoxPause(handle, jukebox_));
    // The operator took the tape out of slot 3, put one into the empty slot
    // 4, and said slot 2 changed.
    library(changer(4, 1, {0, 1, 3}));
    // Marks the slot as changed by the operator. Its tape is the same as before, so this flag
    // alone gives the resume a reason to inventory the slot again.
    slot(jukebox_, 2)->Changed = TRUE;
    imSeamCallsClear();
    msjbJukeBoxResume(handle, jukebox_);
    ASSERT_TRUE(within10s([&] { return seamCalled("tiLibraryStatusNotify 90092778"); }));
    EXPECT_TRUE(within10s([] { return threadsNamed("mstm check slots") == 0 && threadsNamed("msjb resume") == 0; }));
    EXPECT_FALSE(jukebox_->Public.Paused);
    EXPECT_FALSE(jukebox_->Public.UserReqPending);
    // The event of the resume has to be stored exactly once, although more than one slot differed.
    EXPECT_EQ(ecsmtest::storedCount(nullptr, 0x90092784), 1u);
    EXPECT_EQ(slot(jukebox_, 3)->Public.Media.DataType, msMediaDataTypeEmpty);
    EXPECT_FALSE(slot(jukebox_, 2)->Changed);
    // The new tape in the last slot is the library's cleaning tape.
    EXPECT_EQ(slot(jukebox_, 4)->Public.Media.DataType, msMediaDataTypeCleaning);
    EXPECT_NE(slot(jukebox_, 4)->Public.Media.Id, msTapeIdNone);
    // The changed slot is inventoried again, and the whole library inside.
    bool slotTwo = false, internal = false;
    uint32_t type = 0;
    uint16_t which = 0;
    // The two actions may come in any order: a user inventory for slot 2 alone, and an internal
    // one with 0xFFFF for the whole library.
    for (msqJukeBoxActionHandle a = msqJukeBoxActionNext(queue_, nullptr, &type, &which); a;
         a = msqJukeBoxActionNext(queue_, a, &type, &which)) {
        slotTwo |= type == msqQueueTypeUserInventory && which == 2;
        internal |= type == msqQueueTypeIntInventory && which == 0xFFFF;
    }
    EXPECT_TRUE(slotTwo);
    EXPECT_TRUE(internal);
    // A stale connection starts no resume.
    EXPECT_EQ(krtest::thrownBy([&] { msjbJukeBoxResume(handle + 1, jukebox_); }), msjbErrorConHandle);
}

// ---- Tape queues ------------------------------------------------------------------------------

struct TapeDone {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> status{0};
};
// A global, because the completion of a tape action gets a number and a status but no argument
// block through which it could find the test's own record.
TapeDone tapeDone;
void tapeActionDone(uint16_t, uint32_t status) {
    // As with the library actions the status goes first, so that whoever sees the new count finds
    // the matching status.
    tapeDone.status.store(status);
    tapeDone.calls.fetch_add(1);
}

class MsqTapes : public MsqLibrary {
protected:
    void SetUp() override {
        MsqLibrary::SetUp();
        tapeDone.calls.store(0);
        tapeDone.status.store(0);
    }
    // The arbitrators' own passes stay out of the counts.
    void startQuiet(uint32_t slots, std::vector<uint32_t> tapes) {
        startWith(slots, 1, std::move(tapes));
        // The arbitrator's own passes do nothing from here on, while msqArbitrate called by the
        // test still works. A test can therefore count its passes exactly.
        msGlobalGet()->NoArbitrate = TRUE;
        none_ = msqJukeBoxQueueFind(nullptr);
        ASSERT_NE(none_, nullptr);
    }
    // A tape action that waited two seconds.
    msqTapeActionHandle aged(msqTapeQueueHandle q, uint32_t type) {
        msqTapeActionHandle a = msqTapeActionAdd(q, type, nullptr, nullptr, tapeActionDone, 7);
        // Action and queue are made two seconds older together, under the lock of the tape queue's
        // list, so that the queue has already waited when the next pass looks at it. The 7 above
        // is the request id.
        std::lock_guard list(q->ListMutex);
        a->EntryTime -= 2;
        a->ElementQueue->OldestElement -= 2;
        return a;
    }
    msqJukeBoxQueueHandle none_ = nullptr;
};

TEST_F(MsqTapes, AnIdleTapeQueueGoesOnTheFifthPassAndWorkRestartsTheCount) {
    startQuiet(4, {0});
    const uint16_t tape = 10007;
    msqTapeQueueHandle q = msqTapeQueueCreate(none_, tape, 0, mssMigrationOperationMigrateActive);
    EXPECT_EQ(msqTapeQueueFind(tape, msqAnyMediaSet, msqAnyOperation), q);
    EXPECT_TRUE(q->Suspended);  // no library holds it
    // Three passes without work, which bring the count of unused walks to 3 of the 5 that end a
    // tape queue.
    for (int i = 0; i < 3; ++i) msqArbitrate(none_);
    msqTapeActionHandle a = msqTapeActionAdd(q, msqQueueTypeCompaction, nullptr, nullptr, tapeActionDone, 7);
    uint32_t type = 0;
    EXPECT_EQ(msqTapeActionNext(q, nullptr, &type), a);
    EXPECT_EQ(type, msqQueueTypeCompaction);
    EXPECT_EQ(msqTapeActionNext(q, a, nullptr), nullptr);
    {
        // The walk behind an action that another thread has completed since
        // starts again from the front, and reads nothing of the action gone.
        msqTapeActionHandle first = msqTapeActionAdd(q, msqQueueTypeDSSRecovery, nullptr, nullptr, nullptr, 1);
        // The walk goes by queue type before it goes by entry time: both recovery actions come
        // before `a`, although the compaction was added first.
        msqTapeActionHandle second = msqTapeActionAdd(q, msqQueueTypeDSSRecovery, nullptr, nullptr, nullptr, 2);
        EXPECT_EQ(msqTapeActionNext(q, nullptr, &type), first);
        EXPECT_EQ(type, msqQueueTypeDSSRecovery);
        EXPECT_EQ(msqTapeActionNext(q, first, nullptr), second);
        EXPECT_EQ(msqTapeActionNext(q, second, nullptr), a);
        msqTapeActionComplete(first, 0);
        // `first` is completed and gone; its handle serves merely as a value to look for. As it is
        // not found, the walk begins at the front, where `second` now stands.
        EXPECT_EQ(msqTapeActionNext(q, first, nullptr), second);
        msqTapeActionComplete(second, 0);
    }
    // This pass finds work and sets the count back to 0. If the three early passes still counted,
    // the queue would be gone after the second of the four below; instead it outlives those four
    // and goes with the fifth.
    msqArbitrate(none_);
    msqTapeActionComplete(a, 0);
    EXPECT_EQ(tapeDone.calls.load(), 1);
    EXPECT_EQ(q->TotalElements, 0u);
    for (int i = 0; i < 4; ++i) msqArbitrate(none_);
    EXPECT_EQ(msqTapeQueueFind(tape, msqAnyMediaSet, msqAnyOperation), q);
    msqArbitrate(none_);
    EXPECT_EQ(msqTapeQueueFind(tape, msqAnyMediaSet, msqAnyOperation), nullptr);

    // The stop fails what still waits.
    msqTapeQueueHandle r = msqTapeQueueCreate(none_, tape, 0, mssMigrationOperationMigrateActive);
    msqTapeActionAdd(r, msqQueueTypeCatalogRecovery, nullptr, nullptr, tapeActionDone, 8);
    msDeinitialize();
    // One call from the action completed above and one from the stop.
    EXPECT_EQ(tapeDone.calls.load(), 2);
    EXPECT_EQ(tapeDone.status.load(), msqErrorRequestRemoved);
}

TEST_F(MsqTapes, ACriticalTapeInNoLibraryIsAskedForOnceUntilItArrives) {
    startQuiet(4, {});  // every slot empty: no library has tapes to inventory
    msGlobalGet()->ArbTable[msqQueueTypeCompaction].MTBL = 0;  // critical at once
    msGlobalGet()->NoDelays = TRUE;
    const uint16_t tape = 10007;
    msqTapeQueueHandle q = msqTapeQueueCreate(none_, tape, 0, mssMigrationOperationMigrateActive);
    aged(q, msqQueueTypeCompaction);
    // Four passes over the same critical tape, but each of the two events is stored once: the
    // flags on the tape queue remember that the operator was told.
    for (int i = 0; i < 4; ++i) msqArbitrate(none_);
    EXPECT_EQ(ecsmtest::storedCount(nullptr, 0x90092743), 1u);
    EXPECT_EQ(ecsmtest::storedCount(nullptr, 0x90092744), 1u);
    EXPECT_TRUE(msqTapeQueueLoadAlertGet(q));
    EXPECT_TRUE(msqTapeQueueCriticalAlertGet(q));
    // Clears the flags for a tape by its number. The work still waits, so the next pass raises the
    // alert again and the stored count goes to 2.
    msqTapeQueueAlertsClear(tape);
    EXPECT_FALSE(msqTapeQueueLoadAlertGet(q));
    msqArbitrate(none_);
    EXPECT_EQ(ecsmtest::storedCount(nullptr, 0x90092743), 2u);

    // With the cache at high water a compaction offers nothing: no alert.
    msqTapeQueueHandle other = msqTapeQueueCreate(none_, tape + 1, 0, mssMigrationOperationMigrateActive);
    aged(other, msqQueueTypeCompaction);
    msGlobalGet()->HighWater = TRUE;
    msqArbitrate(none_);
    EXPECT_FALSE(msqTapeQueueLoadAlertGet(other));
    // Removing the tape fails its work and drops its queue.
    msqTapeQueueRemove(tape + 1, 0x90092757);
    // The status given to the removal is the one the completion of the waiting action receives.
    EXPECT_EQ(tapeDone.status.load(), 0x90092757u);
    EXPECT_EQ(msqTapeQueueFind(tape + 1, msqAnyMediaSet, msqAnyOperation), nullptr);
    msGlobalGet()->HighWater = FALSE;
}

TEST_F(MsqTapes, ATapeNotFoundStaysWhileALibraryIsNotInventoriedAndOneIsAskedFor) {
    startQuiet(4, {0});
    const uint16_t tape = 10007;
    msqTapeQueueHandle q = msqTapeQueueCreate(queue_, tape, 0, mssMigrationOperationMigrateActive);
    EXPECT_FALSE(q->Suspended);
    msqTapeActionAdd(q, msqQueueTypeCompaction, nullptr, nullptr, tapeActionDone, 7);
    // The library's one tape is not inventoried yet and might be the tape wanted. The queue
    // therefore stays where it is, and an internal inventory is queued to find out.
    msqArbitrate(queue_);
    EXPECT_EQ(q->JukeBoxQueue, queue_);
    uint32_t type = 0;
    uint16_t slot = 0;
    ASSERT_NE(msqJukeBoxActionNext(queue_, nullptr, &type, &slot), nullptr);
    EXPECT_EQ(type, msqQueueTypeIntInventory);
    // Once every tape is known the queue follows its tape into no library.
    for (_msOLMHandle o : tapes()) o->Public.Inventoried = TRUE;
    // With the tapes known and none of them the one wanted, the same pass now moves the queue to
    // the tapes in no library, where it is suspended.
    msqArbitrate(queue_);
    EXPECT_EQ(q->JukeBoxQueue, none_);
    EXPECT_TRUE(q->Suspended);
    // Suspending a queue that is already suspended is allowed and throws nothing.
    EXPECT_EQ(krtest::thrownBy([&] { msqTapeQueueSuspend(q); }), 0u);
}

TEST_F(MsqTapes, AtHighWaterTheOffsiteWritesBecomeCritical) {
    startQuiet(4, {0});
    _msMigrationHandle g = msGlobalGet();
    msqTapeQueueHandle q = msqTapeQueueCreate(none_, 10007, 0, mssMigrationOperationMigrateOffsite);
    msqTapeActionHandle offsite = msqTapeActionAdd(q, msqQueueTypeOffsite, nullptr, nullptr, tapeActionDone, 7);
    msqTapeActionHandle active = msqTapeActionAdd(q, msqQueueTypeActive, nullptr, nullptr, tapeActionDone, 8);
    EXPECT_FALSE(offsite->ElementQueue->Critical);
    // Reaching high water makes waiting offsite writes critical at once, whatever their age. The
    // Active queue of the same tape is left as it was.
    mstmCacheHighWaterSet(TRUE);
    EXPECT_TRUE(g->HighWater);
    EXPECT_TRUE(offsite->ElementQueue->Critical);
    EXPECT_NE(offsite->ElementQueue->CriticalTime, 0);
    EXPECT_FALSE(active->ElementQueue->Critical);
    // The flag marks that the handler is at work and has to be down again when the call returns.
    EXPECT_FALSE(g->InAlertHandler.load());
    mstmCacheHighWaterSet(FALSE);
    EXPECT_FALSE(g->HighWater);
}

// ---- The queue screen and "Tape Activity" ----------------------------------------------------

std::u16string reportText() {
    // The report is shared with the thread that rewrites it, so the text is copied between lock
    // and unlock, and the copy is searched afterwards. The two calls have to stay a pair.
    std::u16string t = msReportTextLock();
    msReportTextUnlock();
    return t;
}

bool screenExists(const char16_t* name) {
    // piciScreenGet throws for a name it does not know, so "nothing thrown" means that the screen
    // exists.
    return krtest::thrownBy([&] { piciScreenGet(name); }) == 0;
}

TEST_F(MsqLibrary, TheActivityScreenReportsEachLibraryAndItsWorkUntilTheThreadIsStopped) {
    regSet(u"UpdateInterval", kr::reg::Value::dword(100));  // a refresh a second
    startWith(10, 1, {0});
    _msMigrationHandle g = msGlobalGet();
    // The start-up opened both screens and the thread.
    EXPECT_TRUE(g->RunQueueThread.load());
    EXPECT_TRUE(within10s([] { return threadsNamed("ms q screen") == 1; }));
    EXPECT_TRUE(screenExists(u"msQueueScreen"));
    EXPECT_TRUE(screenExists(u"Tape Activity"));
    const KRmsJukeBoxStruct& p = jukebox_->Public;
    const std::u16string label = kr::format(u"%d.%d.%d      ", p.PortNumber, p.BusNumber, p.SCSIID);
    // The expected lines are built from the service's own message texts, so the test checks the
    // layout and the choice of the message and not its wording.
    const std::u16string heading = gseaErrorFormatStringGet(0x90092796) + u"\r\n" +
                                   gseaErrorFormatStringGet(0x90092797) + u"\r\n";
    const std::u16string idle = kr::format(gseaErrorFormatStringGet(0x9009279a), label) + u"\r\n";
    const std::u16string paused = kr::format(gseaErrorFormatStringGet(0x90092799), label) + u"\r\n";
    ASSERT_TRUE(within10s([&] { return reportText().find(idle) != std::u16string::npos; }));
    // rfind from position 0 matches just at the start: the heading has to be the first thing in
    // the report.
    EXPECT_EQ(reportText().rfind(heading, 0), 0u);

    // A paused library's line comes first; its queued inventory is shown
    // paused, and the administrators' list holds it.
    jukebox_->Public.Paused = TRUE;
    ActionDone done;
    msqJukeBoxActionAdd(queue_, msqQueueTypeUserInventory, 0xFFFF, actionDone, sizeof done, &done);
    const std::u16string inventory = gseaErrorFormatStringGet(0x9009279d);
    ASSERT_TRUE(within10s([&] { return reportText().find(inventory) != std::u16string::npos; }));
    const std::u16string t = reportText();
    EXPECT_EQ(t.find(idle), std::u16string::npos);
    ASSERT_NE(t.find(paused), std::u16string::npos);
    EXPECT_LT(t.find(paused), t.find(inventory));
    EXPECT_NE(t.find(label + u"   " + gseaErrorFormatStringGet(0x9009279c)), std::u16string::npos);
    {
        // A refresh builds the list anew on the screen thread, so it is read under the shared
        // lock. The scope ends before the screen is closed below, since closing takes the list
        // away.
        std::shared_lock text(g->ScreenTextLock);
        ASSERT_NE(g->TapeActionsList, nullptr);
        ASSERT_EQ(g->TapeActionsList->List.size(), 1u);
        const msTapeActionStatus& s = g->TapeActionsList->List[0];
        EXPECT_EQ(s.TapeId, 0xFFFF);
        EXPECT_EQ(s.JukeBox, &jukebox_->Public);
        EXPECT_EQ(s.Type, msqQueueTypeUserInventory);
        EXPECT_EQ(s.DriveStatus, msDriveStatusPaused);
        EXPECT_EQ(s.Objects, 1u);
        EXPECT_EQ(s.Status, nullptr);
    }

    // Closing stops the thread before both screens go; a second close does
    // nothing, and opening again starts it again.
    const std::map<std::u16string, cpStandInValue> off = {{u"Activate", uint64_t(0)}, {u"PauseMode", uint64_t(0)}};
    run(u"ms\\QueueScreen", off);
    // The flag is down as soon as the command returns; the thread's name can stay visible a little
    // longer, which is why the next check polls.
    EXPECT_FALSE(g->RunQueueThread.load());  // a detached thread may take a moment to vanish
    EXPECT_TRUE(within10s([] { return threadsNamed("ms q screen") == 0; }));
    EXPECT_FALSE(screenExists(u"msQueueScreen"));
    EXPECT_FALSE(screenExists(u"Tape Activity"));
    EXPECT_EQ(g->TapeActionsList, nullptr);
    run(u"ms\\QueueScreen", off);
    EXPECT_EQ(g->QueueScreen, nullptr);
    run(u"ms\\QueueScreen", {{u"Activate", uint64_t(1)}, {u"PauseMode", uint64_t(0)}});
    EXPECT_TRUE(screenExists(u"Tape Activity"));
    EXPECT_TRUE(within10s([] { return threadsNamed("ms q screen") == 1; }));
    jukebox_->Public.Paused = FALSE;
    msDeinitialize();
    EXPECT_TRUE(within10s([] { return threadsNamed("ms q screen") == 0; }));
}

TEST_F(MsqTapes, TheActivityScreenShowsATapesWorkAndHowLongItWaited) {
    regSet(u"UpdateInterval", kr::reg::Value::dword(100));
    startQuiet(4, {0});
    msqTapeQueueHandle q = msqTapeQueueCreate(queue_, 10007, 0, mssMigrationOperationMigrateActive);
    msqTapeActionHandle a = msqTapeActionAdd(q, msqQueueTypeCompaction, nullptr, nullptr, tapeActionDone, 7);
    {
        std::lock_guard list(q->ListMutex);
        // 90 * 60 is 5400 s, shown as "1 hours, 30 minutes". The time is moved under the list lock
        // because the screen thread reads it during a refresh.
        a->ElementQueue->OldestElement -= 90 * 60;
    }
    const KRmsJukeBoxStruct& p = jukebox_->Public;
    // The columns that do not apply to a waiting tape action are blank but keep their width, and
    // the text of the work is padded to 17 characters.
    const std::u16string line = kr::format(u"%d.%d.%d      ", p.PortNumber, p.BusNumber, p.SCSIID) +
                                u"   " + u"      " + u"  " + u"10007 " +
                                kr::format(u"%-17s", gseaErrorFormatStringGet(0x900927a2)) + u"         " +
                                u"1 hours, 30 minutes\r\n";
    ASSERT_TRUE(within10s([&] { return reportText().find(line) != std::u16string::npos; })) << kr::toOs(reportText());
    std::shared_lock text(msGlobalGet()->ScreenTextLock);
    ASSERT_NE(msGlobalGet()->TapeActionsList, nullptr);
    ASSERT_EQ(msGlobalGet()->TapeActionsList->List.size(), 1u);
    EXPECT_EQ(msGlobalGet()->TapeActionsList->List[0].TapeId, 10007);
    // At least and not exactly 5400 s, as time has gone on since the queue was made older.
    EXPECT_GE(msGlobalGet()->TapeActionsList->List[0].OldestElement, 90 * 60);
}

TEST_F(MsqTapes, TheActivityScreenCountsATapesWaitingObjects) {
    // A file queue keeps its request records in a temporary file, so the folder has to exist and
    // be set before the first object is added.
    std::filesystem::create_directories(root() + "/tmp");
    pifTempNamePathSet(kr::fs::fromOs(root() + "/tmp").c_str());
    regSet(u"UpdateInterval", kr::reg::Value::dword(100));
    startQuiet(4, {0});
    msqTapeQueueHandle q = msqTapeQueueCreate(queue_, 10007, 0, mssMigrationOperationMigrateActive);
    // The 4 is the size of the uint32_t keys added below.
    msqElementQueueHandle fq = msqFileQueueCreate(q, msqQueueTypeHSM, 4, nullptr);
    msAFO r{};
    for (uint32_t key = 0; key < 3; ++key) msqFileObjectAdd(q, msqQueueTypeHSM, &r, &key);
    int32_t oldest;
    {
        std::lock_guard list(q->ListMutex);
        // 2 * 86400 + 3 * 3600 is 183600 s, which the line shows as "2 days, 3 hours". The
        // resulting time is kept in `oldest` under the same lock for the comparison at the end.
        fq->OldestElement -= 2 * 86400 + 3 * 3600;
        oldest = fq->OldestElement;
    }
    const KRmsJukeBoxStruct& p = jukebox_->Public;
    const std::u16string line = kr::format(u"%d.%d.%d      ", p.PortNumber, p.BusNumber, p.SCSIID) +
                                u"   " + u"      " + u"  " + u"10007 " +
                                kr::format(u"%-17s", gseaErrorFormatStringGet(0x900927a4)) + u"      3  " +
                                u"2 days, 3 hours\r\n";
    ASSERT_TRUE(within10s([&] { return reportText().find(line) != std::u16string::npos; })) << kr::toOs(reportText());
    std::shared_lock text(msGlobalGet()->ScreenTextLock);
    ASSERT_EQ(msGlobalGet()->TapeActionsList->List.size(), 1u);
    EXPECT_EQ(msGlobalGet()->TapeActionsList->List[0].Objects, 3u);
    // The oldest HSM request, for the elevation of the HSM queues.
    EXPECT_EQ(msGlobalGet()->OldestHSMRequest, oldest);
}

// A drive working on a queue shows what it does under the queue's line,
// from a copy of its status taken with the list; a status of the other
// kind is not shown.
TEST_F(MsqTapes, TheActivityScreenShowsWhatTheServingDriveIsDoing) {
    std::filesystem::create_directories(root() + "/tmp");
    pifTempNamePathSet(kr::fs::fromOs(root() + "/tmp").c_str());
    regSet(u"UpdateInterval", kr::reg::Value::dword(20));  // five refreshes a second
    startQuiet(4, {0});
    _msDevHandle d = msmsDeviceScan(jukebox_, nullptr);
    ASSERT_NE(d, nullptr);
    msqTapeQueueHandle q = msqTapeQueueCreate(queue_, 10007, 0, mssMigrationOperationMigrateActive);
    msqElementQueueHandle files = msqFileQueueCreate(q, msqQueueTypeActive, 4, nullptr);
    msAFO r{};
    const uint32_t key = 1;
    msqFileObjectAdd(q, msqQueueTypeActive, &r, &key);
    msqElementQueueHandle stream = msqTapeActionAdd(q, msqQueueTypeCompaction, nullptr, nullptr, tapeActionDone, 7)
                                       ->ElementQueue;
    // Builds a drive status by hand from zeroes. Action 0 appears in the expected lines as
    // "Backing up" and 1 as "Restoring"; the 12 KB are the same throughout.
    const auto status = [](uint32_t type, const char16_t* object, uint32_t action) {
        msTapeActionRunningStatus s{};
        s.Type = type;
        kr::u16copy(s.ProcessedObject, std::size(s.ProcessedObject), object);
        s.KBProcessedForObject = 12;
        s.Action = action;
        return s;
    };
    msTapeActionRunningStatus grouped = status(msTapeActionRunningStatusTypeFile, u"\\\\SRV\\C:\\a", 0);
    grouped.Grouped = TRUE;
    kr::u16copy(grouped.PolicyName, std::size(grouped.PolicyName), u"Daily");
    grouped.SubObjectsProcessed = 3;
    grouped.TotalSubObjectsToProcess = 10;
    msTapeActionRunningStatus streaming = status(msTapeActionRunningStatusTypeStream, u"x", 1);
    streaming.KBProcessedForTape = 2048;
    streaming.TotalKBToBeProcessedForTape = 4096;
    struct Case {
        const char* name;
        msqElementQueueHandle serviced;
        msTapeActionRunningStatus status;
        std::u16string lines;  // none: not shown
    } cases[] = {
        {"grouped backup", files, grouped, u"   Policy Daily: 3 of 10 objects\r\n   Backing up \\\\SRV\\C:\\a (12 KB)\r\n"},
        {"stream", stream, streaming, u"   Restoring x (12 KB)\r\n   2048 KB of 4096 KB of the tape\r\n"},
        {"file status on a stream", stream, status(msTapeActionRunningStatusTypeFile, u"y", 0), u""},
        {"stream status on files", files, streaming, u""},
        {"file queue, nothing named", files, status(msTapeActionRunningStatusTypeFile, u"", 0), u""},
    };
    _msMigrationHandle g = msGlobalGet();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // No real drive works here: one of the two queues is marked as served by the library's
            // drive and the other is unmarked, under the media-services mutex. The scope ends
            // before the wait, so the refresh is not held up by the test.
            msMutexGuard lock(g);
            for (msqElementQueueHandle eq : {files, stream}) {
                eq->BeingServiced = eq == c.serviced;
                eq->ServiceDevice = eq == c.serviced ? d : nullptr;
            }
        }
        {
            // The status has a lock of its own, apart from the mutex that guards the marks on the
            // queues.
            std::lock_guard l(d->StatusLock);
            d->UserStatusBuffer = c.status;
        }
        // A refresh that began well over an interval after the last one
        // seen began after the change.
        const uint64_t since = g->ScreenLastUpdate.load();
        ASSERT_TRUE(within10s([&] { return g->ScreenLastUpdate.load() > since + 60; }));
        std::shared_lock text(g->ScreenTextLock);
        const msTapeActionStatus* row = nullptr;
        for (const msTapeActionStatus& s : g->TapeActionsList->List)
            if (s.Type == c.serviced->Type) row = &s;
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->DriveStatus, msDriveStatusRunning);
        const std::u16string report = msReportTextLock();
        msReportTextUnlock();
        if (c.lines.empty()) {
            EXPECT_EQ(row->Status, nullptr);
            // The status lines begin with three blanks after a line end, while the rows of this
            // library begin with its port number. Finding no such place proves that no status line
            // was printed.
            EXPECT_EQ(report.find(u"\r\n   "), std::u16string::npos) << kr::toOs(report);
            continue;
        }
        ASSERT_NE(row->Status, nullptr);
        // The row must point to a copy: the drive goes on writing to its own buffer while the list
        // is being read.
        EXPECT_NE(row->Status, &d->UserStatusBuffer);
        EXPECT_EQ(kr::toOs(row->Status->ProcessedObject), kr::toOs(c.status.ProcessedObject));
        EXPECT_EQ(row->Status->Type, c.status.Type);
        EXPECT_EQ(row->Status->KBProcessedForTape, c.status.KBProcessedForTape);
        // The lines follow the row of the queue the drive serves.
        const std::u16string what = gseaErrorFormatStringGet(c.serviced == files ? 0x900927a7 : 0x900927a2);
        const size_t at = report.find(what);
        ASSERT_NE(at, std::u16string::npos) << kr::toOs(report);
        // The + 2 steps over the CR LF that ends the row, so the status lines have to start
        // directly below the row of the queue being served and not below the other one.
        EXPECT_EQ(report.find(c.lines), report.find(u"\r\n", at) + 2) << kr::toOs(report);
    }
    {
        // No service thread stands behind these marks, so the test has to take them back itself
        // before the service is stopped.
        msMutexGuard lock(g);
        files->BeingServiced = stream->BeingServiced = FALSE;
        files->ServiceDevice = stream->ServiceDevice = nullptr;
    }
}

TEST_F(MsqTapes, OnceTheQueuedFilesAreTakenTheConfiguredEventIsSet) {
    // The process id in the name keeps test processes that run at the same time from setting each
    // other's event.
    const std::u16string name = kr::format(u"KRmsFileGrow%d", int(getpid()));
    piiProfileStringWrite(u"FileGrow", u"EventName", name.c_str());
    __pismEvent taken = pismEventOpen(name.c_str(), FALSE, TRUE);
    regSet(u"UpdateInterval", kr::reg::Value::dword(100));
    startQuiet(4, {0});
    msGlobalGet()->FilesToBeProcessed = TRUE;  // queued and taken since
    // The wait returns the event itself when it was set; after 10000 ms without it the result
    // differs and the check fails.
    EXPECT_EQ(pismEventWaitTimeout(pismEventWaitForOne, 10000, 1, taken), taken);
    EXPECT_TRUE(within10s([] { return !msGlobalGet()->FilesToBeProcessed; }));
    pismEventClose(taken);
}


// A walk of the library's actions may hold one that a service thread has
// completed meanwhile: the walk starts again from the front instead of
// reading it.
TEST_F(MsqTapes, AWalkFromALibraryActionCompletedMeanwhileStartsAgainFromTheFront) {
    startQuiet(4, {0});
    // The three actions share one record, so `calls` counts them together. They are added to the
    // queue without a library and with the arbitrators quiet, so that nothing but this test
    // completes them.
    ActionDone done;
    for (uint16_t slot : {1, 2, 3})
        msqJukeBoxActionAdd(none_, msqQueueTypeUserInventory, slot, actionDone, sizeof done, &done);
    uint32_t type = 0;
    uint16_t slot = 0;
    msqJukeBoxActionHandle first = msqJukeBoxActionNext(none_, nullptr, &type, &slot);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(slot, 1);
    msqJukeBoxActionHandle second = msqJukeBoxActionNext(none_, first, &type, &slot);
    EXPECT_EQ(slot, 2);
    msqJukeBoxActionComplete(second, 0);
    EXPECT_EQ(done.calls.load(), 1);
    // `second` is gone: the walk from it names the first waiting action.
    EXPECT_EQ(msqJukeBoxActionNext(none_, second, &type, &slot), first);
    EXPECT_EQ(slot, 1);
    EXPECT_EQ(type, msqQueueTypeUserInventory);
    msqJukeBoxActionHandle third = msqJukeBoxActionNext(none_, first, &type, &slot);
    EXPECT_EQ(slot, 3);
    // Their callbacks name `done`: they end before it goes.
    msqJukeBoxActionComplete(first, 0);
    msqJukeBoxActionComplete(third, 0);
    EXPECT_EQ(done.calls.load(), 3);
}

TEST_F(MsqTapes, ARequestsActionsAreRemovedOnceTheyAreNoLongerWorkedOn) {
    startQuiet(4, {0});
    msqTapeQueueHandle q = msqTapeQueueCreate(none_, 10007, 0, mssMigrationOperationMigrateActive);
    msqTapeActionHandle mine = msqTapeActionAdd(q, msqQueueTypeCompaction, nullptr, nullptr, tapeActionDone, 7);
    msqTapeActionAdd(q, msqQueueTypeCompaction, nullptr, nullptr, tapeActionDone, 8);
    // Request 7 exists, but as a tape action; a stop of the restore kind does not touch it.
    _msqRequestRemove(7, mssRequestStopTypeRestore);  // no file queue holds it
    EXPECT_EQ(tapeDone.calls.load(), 0);
    // While a drive works on the queue the removal waits for it.
    msqElementQueueHandle eq = mine->ElementQueue;
    {
        msMutexGuard lock(msGlobalGet());
        // Marks the queue as served without a drive, so that the removal finds its action being
        // worked on.
        eq->BeingServiced = TRUE;
    }
    std::thread drive([&] {
        pitDelay(300);
        msMutexGuard lock(msGlobalGet());
        eq->BeingServiced = FALSE;
    });
    // Returns only after the other thread has cleared the mark 300 ms later; the action then fails
    // with the removed status. `mine` must not be used from here on, which is why its queue was
    // noted before.
    _msqRequestRemove(7, mssRequestStopTypeTapeStream);
    drive.join();
    EXPECT_EQ(tapeDone.calls.load(), 1);
    EXPECT_EQ(tapeDone.status.load(), msqErrorRequestRemoved);
    EXPECT_EQ(eq->TotalElements, 1u);  // the other request's action stays
    // Nothing of request 7 is left, so even the widest kind of stop calls no completion again.
    _msqRequestRemove(7, mssRequestStopTypeAny);
    EXPECT_EQ(tapeDone.calls.load(), 1);
}

TEST_F(MsqTapes, TheCurrentActiveTapeInNoLibraryIsGivenUpForAFreeTape) {
    startQuiet(4, {0});
    msGlobalGet()->NoDelays = TRUE;
    for (_msOLMHandle o : tapes()) o->Public.Inventoried = TRUE;  // a blank tape on line
    KRmsMediaStruct m{};
    m.DataType = msMediaDataTypeActive;
    m.CreationDateTime = 1000000000;
    // The create call fills in the Id, which is read from `m` afterwards. This tape is known to
    // the database but lies in no library, and it is made the set's current active tape.
    mssMediaCreate(&m);
    msMediaSetHandle set = mssMediaSetScan(nullptr);
    set->CurActive = m.Id;
    msqTapeQueueHandle q = msqTapeQueueCreate(none_, m.Id, set->MediaSetId, mssMigrationOperationMigrateActive);
    aged(q, msqQueueTypeCompaction);
    msqArbitrate(none_);
    // The set now has no current active tape and remembers the old one as its last. Its work is
    // queued for msTapeIdNone, which stands for the next free tape, and the blank tape marked as
    // known above can serve as that.
    EXPECT_EQ(set->CurActive, msTapeIdNone);
    EXPECT_EQ(set->LastActive, m.Id);
    EXPECT_NE(msqTapeQueueFind(msTapeIdNone, set->MediaSetId, mssMigrationOperationMigrateActive), nullptr);
    EXPECT_EQ(ecsmtest::storedCount(nullptr, 0x90092755), 1u);
    EXPECT_FALSE(msqTapeQueueLoadAlertGet(q));  // it offered nothing
}

}  // namespace

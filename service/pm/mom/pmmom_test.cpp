// The modified-object manager's lists on a test clock: changes, claims
// between tasks, deadlines, marks, safe points, the transition table and
// the tape queue thread's passes, with the version manager and the task
// manager's policy specifications real and tape protection a seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cp/cp_standin.h"
#include "base/pi/pidt_internal.h"
#include "service/im/imseam.h"
#include "service/pm/mom/pmmom_internal.h"
#include "service/tm/tm_test_env.h"
#include "service/vm/vmao_test_env.h"
#include "tests/support/krbase_env.h"

namespace {

std::atomic<uint32_t> ticks{1000000};
uint32_t testTicks() { return ticks.load(); }
// Moves the test clock on by `ms`.
void advance(uint64_t ms) { ticks += uint32_t(ms); }

constexpr uint32_t kActive = 60000, kOffsite = 120000, kCommit = 6000, kCheck = 3000;

uint32_t thrown(const std::function<void()>& f) {
    uint32_t code = 0;
    TRY { f(); }
    CATCH { code = CATCH_CODE; }
    END
    return code;
}

class PmmomLists : public VmObjects {
protected:
    std::string catalogSettings() override {
        return "[ModifiedObjectManager]\nDefMaxActiveTapeInterval=" + std::to_string(kActive) +
               "\nDefMaxOffsiteTapeInterval=" + std::to_string(kOffsite) + "\nDefaultCommitInterval=" +
               std::to_string(kCommit) + "\nModificationCheckInterval=" + std::to_string(kCheck) +
               "\nDefGroupCancelDelay=50000\nDefMaxMOLObjects=100\nInitialSyncHighWaterCount=10\n";
    }
    void SetUp() override {
        VmObjects::SetUp();
        if (HasFatalFailure()) return;
        _pidtTickSourceSet(testTicks);
        __pmmomGlobal = {};
        __pmmomSettingsRead();
        tmpmInitialize();
        tmInitialize();
        imSeamCallsClear();
    }
    void TearDown() override {
        for (__tmpmPolicySpec s : specs_) tmpmPolicyDestroy(s, nullptr, nullptr);
        tmDeinitialize();
        tmpmDeinitialize();
        _pidtTickSourceSet(nullptr);
        VmObjects::TearDown();
    }
    // A Holdfast store task of a dynamic replication policy.
    KRtmTaskID task(uint32_t policy, bool grouped = false, uint32_t hoursBetweenCommit = 0) {
        tmpmCreatePolicyParmsStruct parms{};
        parms.TaskID.TaskType = KRtmTaskTypeDS;
        parms.TaskID.U.Holdfast.PolicyID = policy;
        parms.Parameters.jobtype = KRecjcDynamicReplicationType;
        parms.Parameters.U.dynRep.common.Flags = grouped ? 2 : 0;
        parms.Parameters.U.dynRep.common.hoursBetweenCommit = hoursBetweenCommit;
        kr::u16copy(parms.U.Holdfast.JobNameText, 260, u"Nightly");
        __tmpmPolicySpec s = tmpmPolicyCreate(&parms, sfHXFileStore, nullptr, nullptr, nullptr, FALSE);
        specs_.push_back(s);
        return &s->TaskParams.TaskID;
    }
    static __pmmomTaskMemory* memory(KRtmTaskID t) {
        __pmmomTaskHold hold(t);
        return hold.memory();
    }
    static void change(KRtmTaskID t, uint32_t record, vmObjectNotifyType type = vmObjectNotifyTypeDynamic) {
        __pmmomObjectNotify(nullptr, 1, record, t, type);
    }
    // A copy of the element's state (nothing when it is not in the list).
    static bool element(KRtmTaskID t, uint32_t record, __pmmomMOLElement* out) {
        __pmmomMOLElement* e = _pmmomObjectFind(t, {1, record});
        if (!e) return false;
        *out = *e;
        _pmmomObjectUnlock(e);
        return true;
    }
    static void event(KRtmTaskID t, uint32_t record, _pmmomItemEvent ev) {
        __pmmomMOLElement* e = _pmmomObjectFind(t, {1, record});
        ASSERT_NE(e, nullptr);
        _pmmomObjectStatusUpdate(t, e, ev);
        _pmmomObjectUnlock(e);
    }
    static std::vector<std::string> queued() {
        std::vector<std::string> out;
        for (const std::string& c : imSeamCallsGet())
            if (c.rfind("_pmtp", 0) == 0) out.push_back(c);
        return out;
    }
    std::vector<__tmpmPolicySpec> specs_;
};

TEST(PmmomTransitions, EveryEventInEveryStatusGivesTheDesignedStatusOrIsRefused) {
    constexpr int32_t X = -2;  // refused with 0x90342c02
    const int32_t expected[5][5] = {
        {0, 0, 0, 0, 4},      // ObjectChanged
        {1, X, X, X, X},      // ObjectAged
        {0, 2, 2, 3, 4},      // OnActiveTape
        {0, 1, 3, 3, 4},      // OnOffsiteTape
        {4, 4, 4, 4, 4},      // ObjectCancelled
    };
    for (uint32_t ev = 0; ev < 5; ++ev)
        for (int32_t st = 0; st < 5; ++st) {
            int32_t got = X;
            const uint32_t code = thrown([&] {
                got = __pmmomTransition(_pmmomItemStatus(st), _pmmomItemEvent(ev));
            });
            EXPECT_EQ(got, expected[ev][st]) << "event " << ev << " status " << st;
            EXPECT_EQ(code, expected[ev][st] == X ? pmmomErrorEventNotAllowed : 0u) << "event " << ev;
        }
}

TEST_F(PmmomLists, AChangeInAnotherTaskMovesTheElementOnceTheFirstTaskIsDoneWithIt) {
    KRtmTaskID a = task(1), b = task(2);
    change(a, 10);
    __pmmomMOLElement* held = _pmmomObjectFind(a, {1, 10});
    ASSERT_NE(held, nullptr);
    held->ObjBeingProcessed = TRUE;
    _pmmomObjectUnlock(held);

    std::thread other([&] { change(b, 10); });
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    __pmmomMOLElement e{};
    EXPECT_TRUE(element(a, 10, &e));   // still A's while A works on it
    EXPECT_FALSE(element(b, 10, &e));
    held = _pmmomObjectFind(a, {1, 10});
    ASSERT_NE(held, nullptr);
    held->ObjBeingProcessed = FALSE;
    _pmmomObjectUnlock(held);
    other.join();
    EXPECT_FALSE(element(a, 10, &e));
    EXPECT_TRUE(element(b, 10, &e));
    EXPECT_TRUE(pmmomTaskMOLEmpty(a));
    EXPECT_FALSE(pmmomTaskMOLEmpty(b));
    EXPECT_EQ(memory(a)->U.NonGrouped.PendingQueue->size(), 0u);
    EXPECT_EQ(memory(b)->U.NonGrouped.PendingQueue->size(), 1u);
}

TEST_F(PmmomLists, AChangeInAnotherTaskWaitsWhileTheFirstTaskHoldsTheElementLocked) {
    KRtmTaskID a = task(1), b = task(2);
    change(a, 10);
    __pmmomMOLElement* held = _pmmomObjectFind(a, {1, 10});
    ASSERT_NE(held, nullptr);
    std::thread other([&] { change(b, 10); });
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    __pmmomMOLElement e{};
    EXPECT_TRUE(element(a, 10, &e));  // not freed under its holder
    EXPECT_FALSE(element(b, 10, &e));
    _pmmomObjectUnlock(held);
    other.join();
    EXPECT_FALSE(element(a, 10, &e));
    EXPECT_TRUE(element(b, 10, &e));
}

TEST_F(PmmomLists, AChangePushesTheDeadlineOfTheCopyAlreadyMadeOnly) {
    KRtmTaskID t = task(1);
    struct Case {
        const char* what;
        std::vector<_pmmomItemEvent> before;  // the copies made since the first change
        bool activePushed, offsitePushed;
    } cases[] = {
        {"aging", {}, false, false},
        {"after the active copy", {_pmmomEventObjectAged, _pmmomEventOnActiveTape}, true, false},
        {"after both copies", {_pmmomEventObjectAged, _pmmomEventOnActiveTape, _pmmomEventOnOffsiteTape}, false,
         true},
    };
    uint32_t record = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        change(t, ++record);
        __pmmomMOLElement first{};
        ASSERT_TRUE(element(t, record, &first));
        for (_pmmomItemEvent ev : c.before) event(t, record, ev);
        advance(1000);
        change(t, record);
        __pmmomMOLElement now{};
        ASSERT_TRUE(element(t, record, &now));
        EXPECT_EQ(now.U.NonGrouped.Status, _pmmomStatusObjectAge);
        EXPECT_EQ(now.U.NonGrouped.ActiveCommitTime,
                  c.activePushed ? now.U.NonGrouped.LastModifiedTime + kActive : first.U.NonGrouped.ActiveCommitTime);
        EXPECT_EQ(now.U.NonGrouped.OffsiteCommitTime, c.offsitePushed
                                                          ? now.U.NonGrouped.LastModifiedTime + kOffsite
                                                          : first.U.NonGrouped.OffsiteCommitTime);
        EXPECT_NE(now.U.NonGrouped.InstanceNumber, first.U.NonGrouped.InstanceNumber);
    }
    // The policy's hoursBetweenCommit replaces the default active deadline.
    KRtmTaskID hourly = task(2, false, 2);
    change(hourly, 1);
    __pmmomMOLElement e{};
    ASSERT_TRUE(element(hourly, 1, &e));
    EXPECT_EQ(e.U.NonGrouped.ActiveCommitTime - e.U.NonGrouped.LastModifiedTime, 2u * 360000);
}

TEST_F(PmmomLists, MarksAndQueuesFollowTheKindOfChange) {
    KRtmTaskID t = task(1);
    pmmomTaskEventNotify(t, tmRTaskTaskStarted);  // a first synchronization begins
    struct Case {
        const char* what;
        vmObjectNotifyType type;
        bool renamed, noCache, suspect, accelerated;
    } cases[] = {
        {"rename without cache", vmObjectNotifyTypeRenamedNoCache, true, true, true, false},
        {"rename", vmObjectNotifyTypeRenamed, true, false, true, false},
        {"reported by the synchronization", vmObjectNotifyTypeSync, false, false, false, true},
        {"dynamic during the synchronization", vmObjectNotifyTypeDynamic, false, false, true, false},
    };
    __pmmomTaskMemory* m = memory(t);
    uint32_t record = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        change(t, ++record, c.type);
        __pmmomMOLElement e{};
        ASSERT_TRUE(element(t, record, &e));
        EXPECT_EQ(bool(e.Renamed), c.renamed);
        EXPECT_EQ(bool(e.NoCache), c.noCache);
        EXPECT_EQ(bool(e.U.NonGrouped.Suspect), c.suspect);
        EXPECT_EQ(m->U.NonGrouped.AccelerateQueue->has(e), c.accelerated);
        EXPECT_EQ(m->U.NonGrouped.PendingQueue->has(e), !c.accelerated);
    }
    // A later ordinary change clears the rename marks; a change of the same
    // object moves it between the queues.
    change(t, 21, vmObjectNotifyTypeDynamic);
    __pmmomMOLElement renamed{};
    ASSERT_TRUE(element(t, 21, &renamed));
    EXPECT_FALSE(renamed.Renamed);
    EXPECT_FALSE(renamed.NoCache);
    change(t, 21, vmObjectNotifyTypeSync);
    ASSERT_TRUE(element(t, 21, &renamed));
    EXPECT_TRUE(m->U.NonGrouped.AccelerateQueue->has(renamed));
    EXPECT_FALSE(m->U.NonGrouped.PendingQueue->has(renamed));
    // A change reported by the synchronization stays clean afterwards too.
    change(t, 8, vmObjectNotifyTypeSync);
    change(t, 8, vmObjectNotifyTypeDynamic);
    __pmmomMOLElement e{};
    ASSERT_TRUE(element(t, 8, &e));
    EXPECT_FALSE(e.U.NonGrouped.Suspect);
    // Once the synchronization completed nothing is suspect.
    pmmomTaskEventNotify(t, tmRTaskSyncComplete);
    EXPECT_EQ(imSeamCallsGet().back(), "_pmmomSuspectSyncComplete");
    change(t, 22);
    ASSERT_TRUE(element(t, 22, &e));
    EXPECT_FALSE(e.U.NonGrouped.Suspect);
}

TEST_F(PmmomLists, SafePointsAndReferences) {
    KRtmTaskID t = task(1);
    // A safe point of an object not in the list adds it, with its stamp.
    pmmomObjectXActionSafe(1, 5, t, 0x1234);
    __pmmomMOLElement e{};
    ASSERT_TRUE(element(t, 5, &e));
    EXPECT_EQ(e.U.NonGrouped.InstanceStamp, 0x1234u);
    EXPECT_TRUE(memory(t)->U.NonGrouped.PendingQueue->has(e));
    // ObjectAged on an element that is not aging is refused.
    event(t, 5, _pmmomEventObjectAged);
    __pmmomMOLElement* p = _pmmomObjectFind(t, {1, 5});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(thrown([&] { _pmmomObjectStatusUpdate(t, p, _pmmomEventObjectAged); }), pmmomErrorEventNotAllowed);
    _pmmomObjectUnlock(p);
    // A referenced element leaves the list with its last release once complete.
    uint32_t instance = 0;
    p = _pmmomObjectReference(t, {1, 5}, &instance);
    EXPECT_TRUE(_pmmomObjectInstanceCheck(t, p, instance));
    _pmmomObjectStatusUpdate(t, p, _pmmomEventOnActiveTape);
    _pmmomObjectStatusUpdate(t, p, _pmmomEventOnOffsiteTape);
    _pmmomObjectUnlock(p);
    _pmmomObjectRelease(t, {1, 5});
    EXPECT_TRUE(pmmomTaskMOLEmpty(t));
    EXPECT_EQ(thrown([&] { _pmmomObjectRelease(t, {1, 5}); }), pmmomErrorObjectNotFound);
    EXPECT_EQ(thrown([&] { _pmmomObjectReference(t, {1, 5}, &instance); }), pmmomErrorObjectNotFound);
    // Group operations on a non-grouped task are refused.
    EXPECT_EQ(thrown([&] { _pmmomGroupReference(t); }), pmmomErrorNotGrouped);
    // A cancelled task's elements refuse further changes.
    change(t, 6);
    pmmomTaskMemoryCancel(specs_[0]);
    ASSERT_TRUE(element(t, 6, &e));
    EXPECT_EQ(e.U.NonGrouped.Status, _pmmomStatusObjectCancelled);
    EXPECT_EQ(queued(), std::vector<std::string>{"_pmtpTaskRequestsRemove"});
}

TEST_F(PmmomLists, AGroupCountsOneInstancePerSeriesOfChanges) {
    KRtmTaskID g = task(1, true);
    __pmmomTaskMemory* m = memory(g);
    ASSERT_TRUE(m->Grouped);
    EXPECT_EQ(m->U.Grouped.InstanceStamp, pmmomNoStamp);
    change(g, 1);
    change(g, 2, vmObjectNotifyTypeRenamed);
    EXPECT_EQ(m->U.Grouped.InstanceNumber, 1u);
    EXPECT_EQ(__pmmomMOLCount(m), 2u);
    EXPECT_EQ(_pmmomGroupStatusUpdate(g, _pmmomEventObjectAged), _pmmomStatusPendingActive);
    EXPECT_EQ(_pmmomGroupReference(g), 1u);
    EXPECT_EQ(thrown([&] { _pmmomGroupRelease(g, 2); }), pmmomErrorGroupInstance);
    _pmmomGroupRelease(g, 1);
    EXPECT_TRUE(_pmmomGroupInstanceCheck(g, 1));
    _pmmomTaskMOLReset(g);
    EXPECT_EQ(__pmmomMOLCount(m), 0u);
    EXPECT_EQ(m->U.Grouped.InstanceNumber, 2u);
}

// ---- The tape queue thread's passes ----

TEST_F(PmmomLists, AQuietObjectAgesAfterTheCommitIntervalAndALateOneGoesHigh) {
    KRtmTaskID t = task(1);
    pmmomTaskEventNotify(t, tmRTaskTaskStarted);
    change(t, 1);                        // quiet, with a safe point
    pmmomObjectXActionSafe(1, 1, t, 9);
    change(t, 2);                        // never a safe point: never ages
    change(t, 3, vmObjectNotifyTypeSync);  // reported by the synchronization: at once
    advance(kCheck + 20);
    __pmmomTapeQueuePass(__pmmomNow());
    EXPECT_EQ(queued(), std::vector<std::string>{"_pmtpObjectQueue 1/3"});
    imSeamCallsClear();
    advance(kCommit + 20);
    __pmmomTapeQueuePass(__pmmomNow());
    EXPECT_EQ(queued(), std::vector<std::string>{"_pmtpObjectQueue 1/1"});
    __pmmomMOLElement e{};
    ASSERT_TRUE(element(t, 1, &e));
    EXPECT_EQ(e.U.NonGrouped.Status, _pmmomStatusPendingActive);

    // Changed again and again (as a granted reservation is repeated): the
    // quiet rule never ages it, the active deadline does, as high.
    imSeamCallsClear();
    change(t, 4);
    pmmomObjectXActionSafe(1, 4, t, 10);
    for (uint64_t waited = 0; waited <= kActive; waited += kCheck + 20) {
        advance(kCheck + 20);
        change(t, 4);
        __pmmomTapeQueuePass(__pmmomNow());
    }
    EXPECT_EQ(queued(), std::vector<std::string>{"_pmtpObjectQueue 1/4 high"});
    for (uint32_t r : {1u, 2u, 3u, 4u}) EXPECT_TRUE(element(t, r, &e)) << r;
}

TEST_F(PmmomLists, AnEmptyTaskWhoseReplicationStoppedIsCompletedAndTheHighWaterFollowsTheLists) {
    KRtmTaskID t = task(1);
    pmmomTaskEventNotify(t, tmRTaskTaskStarted);
    for (uint32_t r = 1; r <= 11; ++r) change(t, r);
    advance(1);
    __pmmomTapeQueuePass(__pmmomNow());
    EXPECT_TRUE(__pmmomGlobal.InitialSyncHighWater);  // 11 > 10 during the first synchronization
    for (uint32_t r = 1; r <= 3; ++r) __pmmomMOLElementRemove(memory(t), {1, r});
    __pmmomTapeQueuePass(__pmmomNow());
    EXPECT_TRUE(__pmmomGlobal.InitialSyncHighWater);  // 8 is not below 80 % of 10
    __pmmomMOLElementRemove(memory(t), {1, 4});
    __pmmomTapeQueuePass(__pmmomNow());
    EXPECT_FALSE(__pmmomGlobal.InitialSyncHighWater);

    // Its list empty and its replication not running: completed (the task
    // manager knows no such task here, which only logs).
    for (uint32_t r = 5; r <= 11; ++r) __pmmomMOLElementRemove(memory(t), {1, r});
    pmmomTaskEventNotify(t, tmRTaskTaskStopped);
    EXPECT_FALSE(memory(t)->ReplicationTaskRunning);
    EXPECT_EQ(thrown([] { __pmmomTapeQueuePass(__pmmomNow()); }), 0u);
}

// A grouped task whose first synchronization never ended and whose
// replication is not running is cancelled once DefGroupCancelDelay (50 s
// here) has passed since its last change; one whose replication runs is
// not. What the thread did is read from its screen's log.
TEST_F(PmmomLists, AGroupedTaskWhoseFirstSynchronizationNeverEndedIsCancelledAfterTheDelay) {
    const std::string log = root() + "/log/pmmom.log";
    __pmmomGlobal.DebugScreen = piciScreenCreate(u"pmmomDebugScreen");
    piciLogStart(__pmmomGlobal.DebugScreen, kr::u16(log).c_str(), FALSE);
    const uint32_t level = piciVolumeLevelGet();
    piciVolumeLevelSet(1);
    const auto shown = [&] {
        std::ifstream in(log, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    KRtmTaskID stopped = task(1, true), running = task(2, true);
    memory(running)->ReplicationTaskRunning = TRUE;
    change(stopped, 1);
    change(running, 2);
    const uint64_t changed = __pmmomNow();
    __pmmomTapeQueuePass(changed + 50000);
    EXPECT_EQ(shown().find("canceling group task"), std::string::npos) << shown();
    __pmmomTapeQueuePass(changed + 50001);
    const std::string text = shown();
    EXPECT_NE(text.find("TapeQueueThread canceling group task 0x1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("TapeQueueThread TaskComplete for task 0x1\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("group task 0x2"), std::string::npos) << text;
    piciVolumeLevelSet(level);
    piciLogStop(__pmmomGlobal.DebugScreen);
    piciScreenDestroy(std::exchange(__pmmomGlobal.DebugScreen, nullptr));
}

// A replication job's half on this storage server, made by the task
// manager with its Holdfast store task linked, so that the thread's pauses
// reach the replication task (the journal manager's pause is a seam that
// records its calls).
TEST_F(PmmomLists, AFullListPausesItsReplicationOnceAndResumesItBelowTheLowMark) {
    static const ecjfCallbackTable callbacks{[](KRtmTaskID) {}, [](KRtmTaskID, const uint8_t*) {},
                                             [](KRtmTaskID, uint32_t, __gseaInfo*) {}};
    tmtest::Job job = tmtest::jobMake(KRecjcDynamicReplicationType, FALSE, 3, 0, sfHXFileStore);
    KRtmTaskIDStruct replication = tmtest::idOf(job);
    tmDestinationPrepare(&replication, job.get(), &callbacks);
    KRtmTaskID t = tmAssociatedTaskGet(&replication);
    const auto pauses = [] {
        std::vector<std::string> out;
        for (const std::string& c : imSeamCallsGet())
            if (c.rfind("jmTransactionallySafe", 0) == 0) out.push_back(c);
        return out;
    };
    const auto pass = [] {
        advance(1);
        __pmmomTapeQueuePass(__pmmomNow());
    };
    imSeamCallsClear();
    for (uint32_t r = 1; r <= 99; ++r) change(t, r);
    pass();
    EXPECT_TRUE(pauses().empty());
    // DefMaxMOLObjects is 100: the hundredth object pauses the replication,
    // once, however long the list stays full.
    change(t, 100);
    pass();
    change(t, 101);
    pass();
    EXPECT_EQ(pauses(), std::vector<std::string>{"jmTransactionallySafeDynamicPause"});
    EXPECT_TRUE(memory(t)->U.NonGrouped.TaskPaused);
    // The low mark is 80 % of it: 80 objects left is not below.
    for (uint32_t r = 1; r <= 21; ++r) __pmmomMOLElementRemove(memory(t), {1, r});
    pass();
    EXPECT_EQ(pauses().size(), 1u);
    __pmmomMOLElementRemove(memory(t), {1, 22});
    pass();
    pass();
    EXPECT_EQ(pauses(), (std::vector<std::string>{"jmTransactionallySafeDynamicPause", "jmTransactionallySafeResume"}));
    EXPECT_FALSE(memory(t)->U.NonGrouped.TaskPaused);

    for (uint32_t r = 23; r <= 101; ++r) __pmmomMOLElementRemove(memory(t), {1, r});
    tmCancel(&replication);
}

TEST_F(PmmomLists, AGroupIsQueuedOnceQuietAfterItsSafePoint) {
    KRtmTaskID g = task(1, true);
    __pmmomTaskMemory* m = memory(g);
    m->ReplicationTaskRunning = TRUE;
    change(g, 1);
    change(g, 2);
    advance(kCommit + 20);
    __pmmomTapeQueuePass(__pmmomNow());
    EXPECT_TRUE(queued().empty());  // first synchronization unfinished, no safe point
    m->SyncComplete = TRUE;
    m->U.Grouped.InstanceStamp = 77;
    __pmmomTapeQueuePass(__pmmomNow());
    EXPECT_EQ(queued(), std::vector<std::string>{"_pmtpGroupQueue"});
    EXPECT_EQ(m->U.Grouped.GroupStatus, _pmmomStatusPendingActive);
    EXPECT_EQ(m->U.Grouped.QueuedToActive, 1u);
    __pmmomTapeQueuePass(__pmmomNow());
    EXPECT_EQ(queued().size(), 1u);  // not twice
}

TEST_F(PmmomLists, StartListensToTheVersionManagerAndRunsTheThreadUntilTheEnd) {
    pmmomInitialize();
    EXPECT_TRUE(__pmmomGlobal.TapeQueueThreadRunning);
    EXPECT_EQ(__pmmomGlobal.DefaultCommitInterval, kCommit);
    // The manager is the version manager's listener: a second one is refused.
    EXPECT_EQ(thrown([] { vmaoObjectNotifyRegister(__pmmomObjectNotify, nullptr); }), vmErrorNotifyRegistered);
    pmmomDeinitialize();  // waits for the thread
    EXPECT_FALSE(__pmmomGlobal.TapeQueueThreadRunning);
    EXPECT_EQ(thrown([] { vmaoObjectNotifyRegister(__pmmomObjectNotify, nullptr); }), 0u);
    vmaoObjectNotifyUnregister(__pmmomObjectNotify, nullptr);
}

TEST_F(PmmomLists, TheConsoleShowsTheGlobalsAndEachListsSize) {
    pmmomCommandRegister();
    EXPECT_EQ(cpStandInRun(u"pmmom\\GlobalsGet", {}), reinterpret_cast<uintptr_t>(&__pmmomGlobal));
    const auto dump = [](std::map<std::u16string, cpStandInValue> args = {}) {
        krtest::ScreenCapture capture;
        cpStandInRun(u"pmmom\\DumpMOL", args);
        return capture.text();
    };
    // Only a restore task: nothing listed.
    tmpmCreatePolicyParmsStruct restore{};
    restore.TaskID.TaskType = KRtmTaskTypeDS;
    restore.TaskID.U.Holdfast.PolicyID = 9;
    restore.Parameters.jobtype = KRecjcRestoreType;
    specs_.push_back(tmpmPolicyCreate(&restore, sfHXFileStore, nullptr, nullptr, nullptr, FALSE));
    EXPECT_EQ(dump(), "No policies found\n");

    KRtmTaskID t = task(1);
    change(t, 1);
    change(t, 2);
    char expected[128];
    std::snprintf(expected, sizeof expected, "Found 2 entries in the MOL for TaskID = %lx - Nightly \n",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(t)));
    EXPECT_EQ(dump(), expected);
    EXPECT_EQ(dump({{u"TaskID", static_cast<void*>(t)}}), expected);
    EXPECT_EQ(dump({{u"TaskID", static_cast<void*>(&restore)}}), "No policies found\n");
}

}  // namespace

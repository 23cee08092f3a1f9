// The task manager: identities, the task list and its lookups, policy
// specifications in their designed orders (checked through the seams'
// call record), the operations with their counters, waits and failures,
// Holdfast store tasks, and the tm\ commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/cp/cp_standin.h"
#include "base/pi/pim.h"
#include "base/prf/prf.h"
#include "platform/text/krtext.h"
#include "service/ec/sm/ecsm.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/im/imseam.h"
#include "service/ps/ps_test_env.h"
#include "service/tm/tm.h"
#include "service/tm/tm_test_env.h"
#include "base/prf/prf_test_env.h"
#include "tests/support/krbase_env.h"

using krtest::thrownBy;

namespace {

// Callbacks in the order they arrived, as text such as "complete 3" or "sync 10 42". SetUp clears
// it, so a test can compare the whole vector.
std::vector<std::string> jobCalls;
// Optional hooks run from inside the callbacks, so that a test can call the task manager again
// while it is in the middle of reporting to a job.
std::function<void(KRtmTaskID)> onComplete;
std::function<void(KRtmTaskID, uint32_t)> onError;

// The record is made before the hook runs, so anything the hook triggers appears after it.
void jobComplete(KRtmTaskID task) {
    jobCalls.push_back("complete " + std::to_string(task->U.Replication.JobID));
    if (onComplete) onComplete(task);
}
// The first data byte is enough to show that the job's own synchronization data came back; the job
// records used here carry 42.
void jobSync(KRtmTaskID task, const uint8_t* data) {
    jobCalls.push_back("sync " + std::to_string(task->U.Replication.JobID) + " " + std::to_string(data[0]));
}
// Ignores the error information; the tests check the code and the task.
void jobError(KRtmTaskID task, uint32_t code, __gseaInfo*) {
    jobCalls.push_back("error " + std::to_string(task->U.Replication.JobID) + " " + std::to_string(code));
    if (onError) onError(task, code);
}
// The order follows the callback table: completion, synchronization, error.
const ecjfCallbackTable kCallbacks{jobComplete, jobSync, jobError};

using Job = ecjctest::Record;

// The counters are on, so that each counter is its own.
class TaskManager : public PrfCountersOn {
protected:
    TaskManager() : PrfCountersOn(u"KRtmTest") {}
    // The settings of both fixtures are joined, since the counters and the store modules read
    // theirs from the same text.
    std::string settings() override { return PrfCountersOn::settings() + dsdmtest::settingsText(); }
    uint32_t pairID = 0;
    // Starts the modules from the bottom up: policies and their platform pair, job control, the
    // status log, specifications, then the task manager. TearDown stops them in reverse.
    void SetUp() override {
        PrfCountersOn::SetUp();
        ssscInitialize();
        imSeamReset();
        // The policies the destination halves name, of the pair "SOURCE".
        pstest::start(root());
        // The pair must exist before the policies, which are made with its identifier.
        KRpsPlatformPairStruct pair{};
        psPPCreate(u"SOURCE", &pair);
        pairID = pair.idPP;
        // A destination half looks up its stored policy, so a test that prepares one must use 7,
        // 8, 9 or 14.
        for (uint32_t id : {7u, 8u, 9u, 14u}) pstest::policyMake(id, KRecjcDynamicReplicationType, sfHXFileStore, pairID);
        jobControl_ = std::make_unique<ecjctest::JobControl>(root(), false);
        // The status log of the jobs job control makes.
        ecsmInitialize();
        ecsmHostServicesSet({ecjcActiveJobLookup, nullptr});
        // A second reset, so that calls recorded while the modules started don't show up in a
        // test's first calls().
        imSeamReset();
        tmpmInitialize();
        tmInitialize();
        jobCalls.clear();
        onComplete = nullptr;
        onError = nullptr;
    }
    // The hooks go first: they capture locals of a test that has returned, and shutdown may still
    // call back into jobs. A test that has already shut the task manager down is fine, since
    // tmDeinitialize then returns at once.
    void TearDown() override {
        onComplete = nullptr;
        onError = nullptr;
        tmDeinitialize();
        tmpmDeinitialize();
        ecsmHostServicesSet({});
        ecsmDeinitialize();
        jobControl_.reset();
        pstest::stop();
        ssscDeinitialize();
        imSeamReset();
        PrfCountersOn::TearDown();
    }

    std::unique_ptr<ecjctest::JobControl> jobControl_;

    // An active job record of a job half, made by job control.
    Job job(uint32_t type, BOOLEAN source, uint32_t jobID, uint32_t policy = 7, uint32_t destStore = sfNTFileStore,
            uint32_t flags = 0) {
        // The defaults give policy 7 into the NT file store without flags, so a test names only
        // what it varies.
        return tmtest::jobCreate(type, source, jobID, policy, destStore, flags);
    }
    static KRtmTaskIDStruct idOf(const Job& j) { return tmtest::idOf(j); }
    static KRtmTaskIDStruct holdfastID(uint32_t policy) {
        // Zero-filled, so the unused part of the identity is defined.
        KRtmTaskIDStruct id{};
        id.TaskType = KRtmTaskTypeDS;
        id.U.Holdfast.PolicyID = policy;
        return id;
    }
    static uint32_t counter(uint32_t n) { return *prfGetCtr32(n, 0); }
    // Returns the recorded calls and clears them. A bare calls() therefore throws away what came
    // before the step under test.
    static std::vector<std::string> calls() {
        std::vector<std::string> c = imSeamCallsGet();
        imSeamCallsClear();
        return c;
    }
    // What the task manager's screen shows from now on.
    std::string screen(const std::function<void()>& f) {
        // The log runs only around `f` and is stopped before the file is read, so the text
        // returned is what `f` caused.
        piciLogStart(__tmGlobal.tmScreen, u"tm.log", FALSE);
        f();
        piciLogStop(__tmGlobal.tmScreen);
        std::ifstream in(root() + "/log/tm.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

// Checks which parts of an identity count in a comparison, and the conversion to and from a job
// descriptor.
TEST_F(TaskManager, Identities) {
    KRtmTaskIDStruct a = holdfastID(9), b = holdfastID(9);
    // A difference in the unused bytes must not matter; the policy number below must.
    b.U.Holdfast.Unused[1] = 77;
    EXPECT_TRUE(tmTaskIDCompare(&a, &b));
    b.U.Holdfast.PolicyID = 10;
    EXPECT_FALSE(tmTaskIDCompare(&a, &b));
    KRtmTaskIDStruct odd = a;
    // A type that is neither replication nor Holdfast is not even equal to itself.
    odd.TaskType = 3;
    EXPECT_FALSE(tmTaskIDCompare(&odd, &odd));

    KRecJobDescriptorStruct job{1, 2, 3, 5}, back{};
    KRtmTaskIDStruct id;
    tmTaskIDFromJobDescriptor(&job, 4, &id);
    EXPECT_EQ(id.TaskType, uint32_t{KRtmTaskTypeRS});
    // Role 5 with instance 4 gives 5 + 2 x 4 = 13.
    EXPECT_EQ(id.U.Replication.InstanceInfo, 5u + 8);
    tmTaskIDToJobDescriptor(&id, &back);
    // Going back keeps only bit 0: 13 & 1 = 1, not the 5 that went in.
    EXPECT_EQ(back.jobRole, 1u);
    EXPECT_EQ(back.jobID, 3u);
    // `a` is a Holdfast identity, which has no job descriptor.
    EXPECT_EQ(thrownBy([&] { tmTaskIDToJobDescriptor(&a, &back); }), tmErrorNotReplication);
}

// Follows one source task through start, a refused second start, a cancel, an announced cancel and
// shutdown, and checks at each stage which lookups answer and which throw.
TEST_F(TaskManager, TaskListLookups) {
    Job j = job(KRecjcDynamicReplicationType, TRUE, 1);
    KRtmTaskIDStruct id = idOf(j);
    tmSourceStart(&id, j.get(), &kCallbacks);
    __tmpmPolicySpec spec = tmPolicySpecGet(&id);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->CurrentStatus, uint32_t{tmpmPolicyStatusScanning});
    EXPECT_EQ(spec->TaskParams.U.Replication.SyncData[0], 42);  // the private job state of a dynamic source
    // One reference is the test's own and one belongs to the running task; the second must go when
    // the task does.
    EXPECT_EQ(j->descRefCount, 2);

    // A second start of a listed identity changes nothing.
    calls();
    const uint32_t running = counter(602);
    EXPECT_EQ(thrownBy([&] { tmSourceStart(&id, j.get(), &kCallbacks); }), tmErrorTaskExists);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(counter(602), running);
    EXPECT_EQ(j->descRefCount, 2);

    // While the task is being cancelled.
    std::vector<uint32_t> during;
    // Runs inside the cancel, while the descriptor is still listed but marked as cancelled. The
    // results are collected here and compared after tmCancel returns.
    imSeamActionSet("jmCancel", [&] {
        during.push_back(thrownBy([&] { tmPolicySpecGet(&id); }));
        // Records 0 when the lookup returns the same specification as before the cancel.
        during.push_back(tmPolicySpecGetRegardless(&id) == spec ? 0 : 1);
        during.push_back(thrownBy([&] { tmSourceStart(&id, j.get(), &kCallbacks); }));
        during.push_back(tmIsCanceled(&id));
    });
    tmCancel(&id);
    // In order: the normal lookup refuses, the regardless lookup still finds the specification,
    // the identity can't be started again, and the task reports itself cancelled.
    EXPECT_EQ(during, (std::vector<uint32_t>{tmErrorCanceling, 0, tmErrorTaskExists, TRUE}));
    // The cancel has given back the task's reference on the job record, and the task has left the
    // list.
    EXPECT_EQ(j->descRefCount, 1);
    EXPECT_EQ(thrownBy([&] { tmPolicySpecGet(&id); }), tmErrorNoTask);

    // Announced cancels count as cancels for the normal lookup.
    tmSourceStart(&id, j.get(), &kCallbacks);
    // Only the flag is set here; the task goes on running until the tmCancel below.
    tmWillBeCanceled(&id);
    EXPECT_EQ(thrownBy([&] { tmPolicySpecGet(&id); }), tmErrorCanceling);
    EXPECT_TRUE(tmIsCanceled(&id));
    EXPECT_EQ(tmPolicySpecGetRegardless(&id)->TaskParams.TaskID.U.Replication.JobID, 1u);
    // A dynamic source into the NT file store has no Holdfast store task, so there is nothing to
    // associate.
    EXPECT_EQ(thrownBy([&] { tmAssociatedTaskGet(&id); }), tmErrorNoAssociatedTask);
    tmCancel(&id);

    // After shutdown every lookup fails.
    tmSourceStart(&id, j.get(), &kCallbacks);
    tmCancel(&id);
    // Shut down early on purpose. TearDown calls it again, which does nothing because the list is
    // already null.
    tmDeinitialize();
    // The comparison is included because it throws after shutdown as well, although it never
    // searches the list.
    for (auto lookup : std::vector<std::function<void()>>{
             [&] { tmPolicySpecGet(&id); }, [&] { tmPolicySpecGetRegardless(&id); }, [&] { tmIsCanceled(&id); },
             [&] { tmAssociatedTaskGet(&id); }, [&] { tmSourceStart(&id, j.get(), &kCallbacks); },
             [&] { tmStop(&id); }, [&] { tmCancel(&id); }, [&] { tmTaskIDCompare(&id, &id); }})
        EXPECT_EQ(thrownBy(lookup), tmErrorNoTask);
}

// A destination half into the Holdfast store completes on another thread
// (as on jm's process thread) and is between its looks at the list when
// shutdown begins: shutdown keeps the list and its mutex until the
// completion has ended, and the completion still reaches the job.
TEST_F(TaskManager, ShutdownWaitsForACompletionUnderWay) {
    // Policy 8 goes into the Holdfast store, so completing this half also has to look at a store
    // task, which is where the action below stops it.
    Job dest = job(KRecjcDynamicReplicationType, FALSE, 3, 8, sfHXFileStore);
    KRtmTaskIDStruct id = idOf(dest);
    tmDestinationPrepare(&id, dest.get(), &kCallbacks);
    // Both fields are written by the thread that shuts down, so they are read atomically here. The
    // list handle becomes null at the very end of tmDeinitialize, which makes it the sign that
    // teardown is over.
    auto shuttingDown = [] { return std::atomic_ref<BOOLEAN>(__tmGlobal.Shutdown).load() != FALSE; };
    auto torndown = [] { return std::atomic_ref<__gslListHandle>(__tmGlobal.tmList).load() == nullptr; };
    std::atomic<bool> inside{false}, sawTeardown{false};
    // Holds the completion in place: it waits up to 10 seconds for shutdown to begin, then gives
    // it half a second to tear down. A shutdown that waits as it should is still blocked at that
    // point, so the second loop runs out and the list is still there.
    imSeamActionSet("pmmomTaskMOLEmpty", [&] {
        inside = true;
        for (int i = 0; i < 1000 && !shuttingDown(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A shutdown that does not wait ends well within this.
        for (int i = 0; i < 50 && !torndown(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sawTeardown = torndown();
    });
    // A failure must not escape the thread, which would end the whole test program; a lost
    // completion shows up in jobCalls instead.
    std::thread completing([&] {
        TRY {
            tmDestJobComplete(&id);
        } CATCH {
        } END
    });
    // Shutdown may start only once the completion is inside the action, or it could close
    // admission first and the completion would be refused.
    for (int i = 0; i < 1000 && !inside; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(inside.load());
    tmDeinitialize();
    completing.join();
    // The action captures locals of this test, so it is removed before they go.
    imSeamActionSet("pmmomTaskMOLEmpty", nullptr);
    EXPECT_FALSE(sawTeardown.load());
    // The job heard of its completion although shutdown began in the middle of it.
    EXPECT_EQ(jobCalls, (std::vector<std::string>{"complete 3"}));
}

// Checks which memory and handles a specification gets for each kind of task, by the exact order
// of the component calls.
TEST_F(TaskManager, SpecificationsByKind) {
    // A restore on the source: the Holdfast store task with a qualification
    // handle and no modified-object memory; the replication task with store,
    // message memory (and the registry module's, which records no call)
    // but no journal or pipeline memory.
    Job restore = job(KRecjcRestoreType, TRUE, 2);
    KRtmTaskIDStruct id = idOf(restore);
    // Discards what making the job has recorded.
    calls();
    tmSourceStart(&id, restore.get(), &kCallbacks);
    // The comparison is exact, so a module initialized without need, such as the journal or the
    // pipeline for a restore, fails the test.
    EXPECT_EQ(calls(), (std::vector<std::string>{"rmroTaskMemoryInit",
                                                 "rummPolicyMemInitialize",
                                                 "rmroRestoreProcessingStart"}));
    KRtmTaskIDStruct hx = holdfastID(7);
    // Starting the restore also created a store task, which is found by its policy number alone.
    __tmpmPolicySpec hxSpec = tmPolicySpecGet(&hx);
    EXPECT_NE(hxSpec->QualHandle, nullptr);
    EXPECT_EQ(hxSpec->StoreTag, uint32_t{sfHXFileStore});
    EXPECT_EQ(hxSpec->CurrentStatus, uint32_t{tmpmPolicyStatusRestoring});
    EXPECT_EQ(tmPolicySpecGet(&id)->StoreTag, uint32_t{sfHXFileStore});
    // The link is checked by identity, from the replication task to its store task.
    EXPECT_TRUE(tmTaskIDCompare(tmAssociatedTaskGet(&id), &hx));
    tmCancel(&id);
    // Cancelling the replication task took the store task with it.
    EXPECT_EQ(thrownBy([&] { tmPolicySpecGet(&hx); }), tmErrorNoTask);

    // A replication job into the Holdfast store on the destination: the
    // store task gets modified-object memory and no qualification handle.
    Job dest = job(KRecjcDynamicReplicationType, FALSE, 3, 8, sfHXFileStore);
    id = idOf(dest);
    calls();
    tmDestinationPrepare(&id, dest.get(), &kCallbacks);
    // The store task's memory comes first, then that of the replication task, and the
    // notifications follow once both are set up.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "rmroTaskMemoryInit", "pmTaskMemoryInitialize", "_jmPolicyMemInitialize",
                           "rummPolicyMemInitialize", "smPolicyMemInitialize",
                           "pmmomTaskCreateNotify", "pmmomTaskEventNotify 1", "rmroTaskEventNotify 1"}));
    hx = holdfastID(8);
    EXPECT_EQ(tmPolicySpecGet(&hx)->QualHandle, nullptr);
    // The pair comes from the stored policy 8.
    EXPECT_EQ(tmPolicySpecGet(&id)->TaskParams.PlatformPairID, pairID);
    EXPECT_NE(tmPolicySpecGet(&id)->QualHandle, nullptr);
    EXPECT_EQ(tmPolicySpecGet(&id)->StoreTag, uint32_t{sfHXFileStore});
    tmDestJobComplete(&id);
}

// Makes one initialization step fail and checks that the steps before it are undone in reverse and
// nothing stays listed.
TEST_F(TaskManager, FailedCreationReleasesInReverse) {
    Job j = job(KRecjcDynamicReplicationType, FALSE, 4);
    KRtmTaskIDStruct id = idOf(j);
    // The failure is raised by the third step, so two earlier steps have to be undone.
    imSeamFailSet("smPolicyMemInitialize", 0x90000819);
    calls();
    EXPECT_EQ(thrownBy([&] { tmDestinationPrepare(&id, j.get(), &kCallbacks); }), 0x90000819u);
    // The failing step is recorded as called but has no matching release; the two before it are
    // released last first.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "_jmPolicyMemInitialize",
                           "rummPolicyMemInitialize", "smPolicyMemInitialize", "rummPolicyMemDeinitialize",
                           "_jmPolicyMemDeinitialize"}));
    // The failed attempt holds no reference on the job record.
    EXPECT_EQ(j->descRefCount, 1);
    EXPECT_EQ(thrownBy([&] { tmPolicySpecGet(&id); }), tmErrorNoTask);
    imSeamFailSet("smPolicyMemInitialize", 0);
    // The same identity can be prepared again, which would be refused had the failed attempt left
    // a descriptor behind.
    tmDestinationPrepare(&id, j.get(), &kCallbacks);
    tmDestJobComplete(&id);
    EXPECT_EQ(jobCalls, (std::vector<std::string>{"complete 4"}));

    // A failure after the Holdfast store task was linked unlinks it first.
    Job hx = job(KRecjcDynamicReplicationType, FALSE, 5, 9, sfHXFileStore);
    id = idOf(hx);
    imSeamFailSet("smPolicyMemInitialize", 0x90000819);
    // The store task already exists when the replication half fails, so it outlives the failure.
    EXPECT_EQ(thrownBy([&] { tmDestinationPrepare(&id, hx.get(), &kCallbacks); }), 0x90000819u);
    KRtmTaskIDStruct store = holdfastID(9);
    EXPECT_NE(tmPolicySpecGet(&store), nullptr);
    // The store task must not point at the replication task that was given up. It stays listed
    // without a partner, and shutdown destroys it.
    EXPECT_EQ(thrownBy([&] { tmAssociatedTaskGet(&store); }), tmErrorNoAssociatedTask);
}

// A specification that a find handle stands on can't be destroyed: the stop has to wait until the
// handle moves on.
TEST_F(TaskManager, DestroyWaitsForFindHandles) {
    Job j = job(KRecjcDynamicReplicationType, TRUE, 6);
    KRtmTaskIDStruct id = idOf(j);
    tmSourceStart(&id, j.get(), &kCallbacks);
    __tmpmPolicySpec spec = tmPolicySpecGet(&id);
    __tmpmFindHandle replication = tmpmPolicyFindOpen(KRtmTaskTypeRS), holdfast = tmpmPolicyFindOpen(KRtmTaskTypeDS);
    // A handle sees only tasks of the type it was opened for, and no Holdfast store task is
    // running.
    EXPECT_EQ(tmpmPolicyFindFirst(holdfast), nullptr);
    EXPECT_EQ(tmpmPolicyFindFirst(replication), spec);
    // Returning the specification counts it as in use; this count is what the stop waits for.
    EXPECT_EQ(spec->FindCount, 1u);
    EXPECT_EQ(std::u16string(tmpmPolicyNameGet(spec)), u"Job name");
    std::atomic<bool> stopped{false};
    // On its own thread, because tmStop blocks until this thread moves the find handle.
    std::thread stopper([&] {
        tmStop(&id);
        stopped = true;
    });
    // Gives the stop time to reach its wait; had it ignored the handle, it would have finished by
    // now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(stopped);
    // Moving past the last entry returns null and lets go of the specification, which releases the
    // stopping thread.
    EXPECT_EQ(tmpmPolicyFindNext(replication), nullptr);
    stopper.join();
    EXPECT_TRUE(stopped);
    // Asking again after the end gives null once more and doesn't return to the destroyed
    // specification.
    EXPECT_EQ(tmpmPolicyFindNext(replication), nullptr);
    tmpmPolicyFindClose(replication);
    tmpmPolicyFindClose(holdfast);
    EXPECT_EQ(jobCalls, (std::vector<std::string>{"complete 6"}));
}

// The counters must go up and down once per task, whichever way the task ends. They are compared
// with their values at the start, not with zero.
TEST_F(TaskManager, CountersRiseAndFallOnce) {
    const uint32_t syncs = counter(601), jobs = counter(602), restores = counter(603);
    Job j = job(KRecjcDynamicReplicationType, TRUE, 10);
    KRtmTaskIDStruct id = idOf(j);
    tmSourceStart(&id, j.get(), &kCallbacks);
    EXPECT_EQ(counter(601), syncs + 1);
    EXPECT_EQ(counter(602), jobs + 1);
    tmSyncComplete(&id);
    // A repeated synchronization report still reaches the job, but 601 falls only the first time.
    tmSyncComplete(&id);
    EXPECT_EQ(counter(601), syncs);
    EXPECT_EQ(tmPolicySpecGet(&id)->CurrentStatus, uint32_t{tmpmPolicyStatusDynamic});
    tmStop(&id);
    // Removing the task must not lower 601 again, since the synchronization had already been
    // counted off.
    EXPECT_EQ(counter(601), syncs);
    EXPECT_EQ(counter(602), jobs);
    EXPECT_EQ(jobCalls, (std::vector<std::string>{"sync 10 42", "sync 10 42", "complete 10"}));

    Job r = job(KRecjcRestoreType, TRUE, 11);
    id = idOf(r);
    tmSourceStart(&id, r.get(), &kCallbacks);
    // A restore counts in 603 alone, so 601 stays where it was.
    EXPECT_EQ(counter(603), restores + 1);
    EXPECT_EQ(counter(601), syncs);
    tmTaskComplete(&id);
    EXPECT_EQ(counter(603), restores);
    // A start that fails after listing the task cancels it: the counters
    // still rise and fall once.
    Job bad = job(KRecjcDynamicReplicationType, TRUE, 12);
    id = idOf(bad);
    // This step runs after the task has been listed and counted, so the failure has to go through
    // a cancel to bring the counters back.
    imSeamFailSet("smSyncStart", 0x90000819);
    EXPECT_EQ(thrownBy([&] { tmSourceStart(&id, bad.get(), &kCallbacks); }), 0x90000819u);
    EXPECT_EQ(counter(601), syncs);
    EXPECT_EQ(counter(602), jobs);
    EXPECT_EQ(thrownBy([&] { tmPolicySpecGet(&id); }), tmErrorNoTask);
}

// Covers a stop that fails, a cancel that arrives while a stop is running, and a cancel made from
// inside a completion callback.
TEST_F(TaskManager, StopFailureAndCancelWaits) {
    Job j = job(KRecjcScanReplicationType, TRUE, 20);
    KRtmTaskIDStruct id = idOf(j);
    tmSourceStart(&id, j.get(), &kCallbacks);
    imSeamFailSet("smSyncStop", 0x90000819);
    EXPECT_EQ(thrownBy([&] { tmStop(&id); }), 0x90000819u);
    // A failed stop leaves the task listed with its earlier status, so it can be stopped again.
    EXPECT_EQ(tmPolicySpecGet(&id)->CurrentStatus, uint32_t{tmpmPolicyStatusScanning});
    imSeamFailSet("smSyncStop", 0);
    // The job must not be told of a completion that didn't happen.
    EXPECT_TRUE(jobCalls.empty());

    // A cancel during the stop waits for it and cancels nothing.
    std::thread canceller;
    std::atomic<bool> cancelled{false};
    // The cancel starts while the stop is inside a component. The pause lets it find the task, see
    // that it is stopping and begin to wait.
    imSeamActionSet("smSyncStop", [&] {
        canceller = std::thread([&] {
            tmCancel(&id);
            cancelled = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    // The join is inside the captured part so that the canceller's last message is in the log.
    std::string shown = screen([&] {
        tmStop(&id);
        canceller.join();
    });
    EXPECT_TRUE(cancelled);
    // The screen shows the job number in hexadecimal: 20 is 0x14.
    EXPECT_NE(shown.find("tmCancel Waiting for Job 0x14 to finish completing or stopping"), std::string::npos) << shown;
    EXPECT_NE(shown.find("tmCancel Done waiting for Job 0x14"), std::string::npos) << shown;
    std::vector<std::string> made = calls();
    // The cancel only waited: it called no component, and the job heard of one completion.
    EXPECT_EQ(std::count(made.begin(), made.end(), "smSyncCancel"), 0);
    EXPECT_EQ(jobCalls, (std::vector<std::string>{"complete 20"}));

    // A cancel from within a destination completion finds the task gone.
    Job dest = job(KRecjcScanReplicationType, FALSE, 21);
    id = idOf(dest);
    tmDestinationPrepare(&id, dest.get(), &kCallbacks);
    // The job cancels its own task from the callback. The call must return rather than wait for
    // the completion it is part of.
    onComplete = [&](KRtmTaskID task) { tmCancel(task); };
    calls();
    tmDestJobComplete(&id);
    made = calls();
    EXPECT_EQ(std::count(made.begin(), made.end(), "smSyncCancel"), 0);
    EXPECT_EQ(jobCalls.back(), "complete 21");
}

// Covers reports made while another is running, statuses written to the job's log, errors of a
// store task without a partner, and the nesting of script jobs.
TEST_F(TaskManager, ErrorsStatusesAndScriptJobs) {
    Job j = job(KRecjcDynamicReplicationType, TRUE, 30);
    KRtmTaskIDStruct id = idOf(j);
    tmSourceStart(&id, j.get(), &kCallbacks);
    // The callback reports a second error on the same thread. It must be dropped with a message,
    // or the two would call each other without end.
    onError = [&](KRtmTaskID task, uint32_t) { tmError(task, 0x90000002, nullptr); };
    std::string shown = screen([&] { tmError(&id, 0x90000001, gseaThreadEASInfoGet()); });
    EXPECT_NE(shown.find("tmError: processing an error for this task descriptor already"), std::string::npos) << shown;
    EXPECT_EQ(jobCalls, (std::vector<std::string>{"error 30 " + std::to_string(0x90000001)}));
    onError = nullptr;
    // Shows that the mark left by the first report has been cleared.
    tmError(&id, 0x90000003, nullptr);  // the first report has ended
    EXPECT_EQ(jobCalls.size(), 2u);
    // One of another thread while a report runs (a play's error beside a
    // status) is not lost: it comes after the report running.
    onError = [&](KRtmTaskID task, uint32_t code) {
        // The join is inside the callback, so the other thread's tmError has to queue its report
        // and return; if it waited for the running one, both threads would hang.
        if (code == 0x90000005) std::thread([task] { tmError(task, 0x90000008, nullptr); }).join();
    };
    tmError(&id, 0x90000005, nullptr);
    onError = nullptr;
    // Skips the two reports made above. The queued code 0x90000008 must come after 0x90000005 and
    // arrive before the outer tmError returns.
    EXPECT_EQ(std::vector<std::string>(jobCalls.begin() + 2, jobCalls.end()),
              (std::vector<std::string>{"error 30 " + std::to_string(0x90000005), "error 30 " + std::to_string(0x90000008)}));
    tmCommit(&id);
    tmDestLogReady(&id);
    tmStatusSet(&id, 0x90000004, FALSE);
    // A running status of the job's, and its removal, in the job's log.
    tmStatusSet(&id, ecsmStatusTestRunning, FALSE);
    EXPECT_EQ(ecsmtest::runningCodes(&j->jobHistDescriptor.jobDesc), (std::vector<uint32_t>{ecsmStatusTestRunning}));
    tmRunningDelete(&id, ecsmStatusTestRunning);
    EXPECT_TRUE(ecsmtest::runningCodes(&j->jobHistDescriptor.jobDesc).empty());
    // Collects the calls since the task was started; only the presence of these two is checked,
    // not their order.
    std::vector<std::string> made = calls();
    EXPECT_NE(std::find(made.begin(), made.end(), "_ntdsTransactionMarkerSet"), made.end());
    EXPECT_NE(std::find(made.begin(), made.end(), "jmDestLogReady"), made.end());
    tmCancel(&id);

    // A restore's store task whose replication task has ended: its error
    // becomes the system's status.
    imSeamValueSet("pmmomTaskMOLEmpty", FALSE);
    Job r = job(KRecjcRestoreType, TRUE, 31, 12);
    id = idOf(r);
    tmSourceStart(&id, r.get(), &kCallbacks);
    tmTaskComplete(&id);
    KRtmTaskIDStruct hx = holdfastID(12);
    // The completed replication task has been unlinked, so the error below has no job to go to.
    EXPECT_EQ(thrownBy([&] { tmAssociatedTaskGet(&hx); }), tmErrorNoAssociatedTask);
    tmError(&hx, 0x90000006, nullptr);
    // A null job selects the system's own status log.
    EXPECT_EQ(ecsmtest::newestStored(nullptr).code, 0x90000006u);

    // Script jobs: journal play resumes when the last one ends.
    uint32_t count = 99, previous = 99;
    tmScriptJobPause(&count, &previous, 0, nullptr);
    // `previous` is the number of script jobs before the call: 0 and 1 on the way up, and the
    // number still running, 1 and 0, on the way down.
    EXPECT_EQ(previous, 0u);
    tmScriptJobPause(&count, &previous, 0, nullptr);
    EXPECT_EQ(previous, 1u);
    calls();
    tmScriptJobResume(&count, &previous);
    EXPECT_EQ(previous, 1u);
    // One script job is still running, so the journal must stay paused.
    EXPECT_EQ(calls(), std::vector<std::string>{});
    tmScriptJobResume(&count, &previous);
    EXPECT_EQ(previous, 0u);
    EXPECT_EQ(calls(), std::vector<std::string>{"jmScriptJobResume"});
}

// A self-replicating job: an error of either half reaches the other once,
// marked as the other half's and not sent back; the statuses of a running
// job, an object left out and a lost connection stay with the half that
// has them.
TEST_F(TaskManager, AnErrorOfOneHalfReachesTheOther) {
    // Both halves have job number 40 and run here; their identities differ in the role bit.
    Job source = tmtest::jobCreate(KRecjcDynamicReplicationType, TRUE, 40, 7, sfNTFileStore, 0, u"SOURCE");
    Job dest = tmtest::jobCreate(KRecjcDynamicReplicationType, FALSE, 40, 7, sfNTFileStore, 0, u"SOURCE");
    KRtmTaskIDStruct src = idOf(source), dst = idOf(dest);
    tmDestinationPrepare(&dst, dest.get(), &kCallbacks);
    tmSourceStart(&src, source.get(), &kCallbacks);
    // The other half is told by a separate thread, so the callback can run on two threads.
    std::mutex mutex;
    std::vector<std::string> heard;
    onError = [&](KRtmTaskID task, uint32_t code) {
        std::lock_guard guard(mutex);
        // Notes which half heard the code and whether it was marked as coming from the other one.
        heard.push_back(std::string(tmTaskIDCompare(task, &src) ? "src" : "dst") +
                        (tmErrorReportedByPartner() ? " theirs " : " own ") + std::to_string(code));
    };
    // Runs one report and returns everything heard. It polls for up to 100 x 20 ms until `count`
    // entries have come, then waits another 100 ms so that an entry too many is caught as well.
    auto heardAfter = [&](const std::function<void()>& report, size_t count) {
        {
            std::lock_guard guard(mutex);
            heard.clear();
        }
        // Called without the mutex, because the callback takes it on this same thread.
        report();
        for (int i = 0; i < 100; ++i) {
            {
                std::lock_guard guard(mutex);
                if (heard.size() >= count) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing more comes
        std::lock_guard guard(mutex);
        return heard;
    };
    const std::string play = std::to_string(0x90281D08u), journal = std::to_string(0x9027192Au);
    // The failing half hears first as its own, then the other as theirs. A third entry would mean
    // that the error had been sent back.
    EXPECT_EQ(heardAfter([&] { tmError(&dst, 0x90281D08, nullptr); }, 2),
              (std::vector<std::string>{"dst own " + play, "src theirs " + play}));
    EXPECT_EQ(heardAfter([&] { tmError(&src, 0x9027192A, gseaThreadEASInfoGet()); }, 2),
              (std::vector<std::string>{"src own " + journal, "dst theirs " + journal}));
    // These codes stay with the half that has them, so exactly one entry is expected for each.
    for (uint32_t alone : {0x90281D21u, 0x90281D2Bu, 0x90000835u, uint32_t{tmErrorNoTask}, 0x902E241Au})
        EXPECT_EQ(heardAfter([&] { tmError(&dst, alone, nullptr); }, 1),
                  (std::vector<std::string>{"dst own " + std::to_string(alone)}));
    // The hook refers to locals of this test and must not run during or after the cancels.
    onError = nullptr;
    tmCancel(&src);
    tmCancel(&dst);
}

// A store task that outlived its job is taken over by the next job of the same policy, unless the
// two differ in grouping; then it is made anew.
TEST_F(TaskManager, HoldfastStoreTaskReuse) {
    Job first = job(KRecjcDynamicReplicationType, FALSE, 40, 14, sfHXFileStore);
    Job second = job(KRecjcDynamicReplicationType, FALSE, 41, 14, sfHXFileStore);
    Job grouped = job(KRecjcDynamicReplicationType, FALSE, 42, 14, sfHXFileStore, psFlagGrouped);
    KRtmTaskIDStruct a = idOf(first), b = idOf(second), c = idOf(grouped), hx = holdfastID(14);
    tmDestinationPrepare(&a, first.get(), &kCallbacks);
    __tmpmPolicySpec store = tmPolicySpecGet(&hx);
    // Keeps the store task alive after the first job completes, which is the condition for taking
    // it over.
    imSeamValueSet("pmmomTaskMOLEmpty", FALSE);
    tmDestJobComplete(&a);  // the store task lives on: its objects are not handled yet
    calls();
    tmDestinationPrepare(&b, second.get(), &kCallbacks);
    std::vector<std::string> made = calls();
    // No memory was set up for a store task and the specification is the same, so the old one was
    // reused.
    EXPECT_EQ(std::count(made.begin(), made.end(), "pmTaskMemoryInitialize"), 0);
    EXPECT_EQ(tmPolicySpecGet(&hx), store);
    EXPECT_TRUE(tmTaskIDCompare(tmAssociatedTaskGet(&b), &hx));

    // The existing store task was made without the grouped flag, so it can't serve this job.
    tmDestinationPrepare(&c, grouped.get(), &kCallbacks);
    made = calls();
    // One cancel of the old memory and one new initialization show the replacement.
    EXPECT_EQ(std::count(made.begin(), made.end(), "pmmomTaskMemoryCancel"), 1);
    EXPECT_EQ(std::count(made.begin(), made.end(), "pmTaskMemoryInitialize"), 1);
    // (a new specification may reuse the freed one's address: the counts
    // above are what show that it was made anew)
    EXPECT_TRUE(tmTaskIDCompare(tmAssociatedTaskGet(&c), &hx));
    // The second job goes on running but has lost its store task to the third.
    EXPECT_EQ(thrownBy([&] { tmAssociatedTaskGet(&b); }), tmErrorNoAssociatedTask);
    tmDestJobComplete(&b);
    tmDestJobComplete(&c);
    // The modified-object manager ends the store task once it is unlinked.
    tmTaskComplete(&hx);
    EXPECT_EQ(thrownBy([&] { tmPolicySpecGet(&hx); }), tmErrorNoTask);
}

// Checks the registered commands by their help texts, runs one specification through them from
// creation to destruction, and then passes addresses that must be refused.
TEST_F(TaskManager, Commands) {
    const char16_t* summaries[] = {
        u"PolicyCreate: Create a policy specification\n", u"PolicyDestroy: Destroy a policy specification\n",
        u"PolicyFindOpen: Open a find handle for policy specifications\n",
        u"PolicyFindFirst: Find the first policy specification\n", u"PolicyFindNextind the next policy specification\n",
        u"PolicyFindClose: Close a find handle for policy specifications\n",
        u"taskidget: Return the task id associated with the policy information.\n",
        u"policyspecget: Return the policy information associated with the policy information.\n",
        u"IsTaskSelfReplication: Return whether a self-replication task\n"};
    // In the same order as the summaries, since the loop below uses one index for both.
    const char16_t* names[] = {u"tm\\PolicyCreate",   u"tm\\PolicyDestroy",    u"tm\\PolicyFindOpen",
                               u"tm\\PolicyFindFirst", u"tm\\PolicyFindNext",   u"tm\\PolicyFindClose",
                               u"tm\\taskidget",       u"tm\\policyspecget",    u"tm\\IsTaskSelfReplication"};
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(cpStandInSyntaxGet(names[i])) << kr::toOs(names[i]) << " is not registered";
        // A new capture for each command, so the text compared belongs to that command alone.
        krtest::ScreenCapture capture;
        cpStandInHelp(names[i], HelpShort);
        EXPECT_EQ(capture.text(), kr::toOs(summaries[i]));
    }
    EXPECT_NE(cpStandInSyntaxGet(u"tm\\PolicyCreate")->find(u"<StoreTag:UINT32>"), std::u16string::npos);

    auto* find = reinterpret_cast<void*>(cpStandInRun(u"tm\\PolicyFindOpen", {{u"TaskType", uint64_t{1}}}));
    ASSERT_NE(find, nullptr);
    // No specification exists yet, so the search gives 0, the command's form of null.
    EXPECT_EQ(cpStandInRun(u"tm\\PolicyFindFirst", {{u"Handle", find}}), 0u);

    // The record is built where a script builds it: in command processor memory.
    auto& parms = *new (_cpvdMalloc(sizeof(tmpmCreatePolicyParmsStruct))) tmpmCreatePolicyParmsStruct{};
    parms.TaskID.TaskType = KRtmTaskTypeRS;
    parms.TaskID.U.Replication.JobID = 50;
    parms.Parameters.jobtype = KRecjcRestoreType;
    parms.U.Replication.SelfReplication = TRUE;
    auto* spec = reinterpret_cast<__tmpmPolicySpec>(
        cpStandInRun(u"tm\\PolicyCreate", {{u"Parms", static_cast<void*>(&parms)}, {u"StoreTag", uint64_t{1}},
                                           {u"ErrorFunc", static_cast<void*>(nullptr)},
                                           {u"SyncCompletionFunc", static_cast<void*>(nullptr)},
                                           {u"CompletionFunc", static_cast<void*>(nullptr)},
                                           {u"SourceMachine", uint64_t{1}}}));
    ASSERT_NE(spec, nullptr);
    // The handle was opened before the specification was created and still finds it, since the
    // search looks at the list when it is run.
    EXPECT_EQ(cpStandInRun(u"tm\\PolicyFindFirst", {{u"Handle", find}}), reinterpret_cast<uintptr_t>(spec));
    auto* task = reinterpret_cast<KRtmTaskID>(cpStandInRun(u"tm\\taskidget", {{u"PolicySpec", static_cast<void*>(spec)}}));
    EXPECT_EQ(task->U.Replication.JobID, 50u);
    EXPECT_EQ(cpStandInRun(u"tm\\IsTaskSelfReplication", {{u"PolicySpec", static_cast<void*>(spec)}}), 1u);
    // The command created a specification but no task, so the task manager's list has nothing
    // under this identity.
    EXPECT_EQ(thrownBy([&] { cpStandInRun(u"tm\\policyspecget", {{u"TaskID", static_cast<void*>(task)}}); }),
              tmErrorNoTask);
    // The handle stands on the specification, and destroying it first would wait for the handle to
    // let go.
    cpStandInRun(u"tm\\PolicyFindClose", {{u"Handle", find}});
    cpStandInRun(u"tm\\PolicyDestroy", {{u"Policy", static_cast<void*>(spec)}});
    // The other arguments are missing, so the command gives 0 and creates nothing.
    EXPECT_EQ(cpStandInRun(u"tm\\PolicyCreate", {{u"Parms", static_cast<void*>(&parms)}}), 0u);

    // Addresses that name nothing live (a closed find handle, a destroyed
    // specification, a record outside command processor memory) are refused.
    tmpmCreatePolicyParmsStruct onStack = parms;
    // Pairs each command with the argument that carries a stale or foreign address: the handle has
    // been closed, the specification destroyed, and the record is on the stack.
    for (auto [command, argument, value] :
         {std::tuple{u"tm\\PolicyFindFirst", u"Handle", find}, std::tuple{u"tm\\taskidget", u"PolicySpec", static_cast<void*>(spec)},
          std::tuple{u"tm\\PolicyDestroy", u"Policy", static_cast<void*>(spec)},
          std::tuple{u"tm\\PolicyCreate", u"Parms", static_cast<void*>(&onStack)}}) {
        krtest::ScreenCapture capture;
        // All commands get the full set of creation arguments, so that PolicyCreate can't fail for
        // a missing one and the address alone decides.
        EXPECT_EQ(cpStandInRun(command, {{argument, value}, {u"StoreTag", uint64_t{1}},
                                         {u"ErrorFunc", static_cast<void*>(nullptr)},
                                         {u"SyncCompletionFunc", static_cast<void*>(nullptr)},
                                         {u"CompletionFunc", static_cast<void*>(nullptr)},
                                         {u"SourceMachine", uint64_t{1}}}),
                  0u);
        // The message must name the argument and show its value in hexadecimal, which tells this
        // refusal from other failures that also give 0.
        EXPECT_NE(capture.text().find(kr::toOs(argument) + ": 0x"), std::string::npos) << capture.text();
    }
    // The record belongs to the test: destroying the specification did not free it.
    _cpvdFree(&parms);
}

}  // namespace

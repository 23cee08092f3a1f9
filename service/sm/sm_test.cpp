// The synchronization manager: the scheduling rule, the stage threads,
// lazy start of each side, cancel, completion, error reports, statistics,
// the console commands, and a self-replicating task settled end to end
// through batches of the message manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/gs/gswm.h"
#include "base/pi/pim.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/sm/sm_test_env.h"

using namespace smtest;

namespace {

// Two different partner addresses, so entries queued with kP and kQ count as the work of two
// machines when threads are spread.
constexpr uint32_t kP = 0x0A000001, kQ = 0x0B000001;

// Lets a test play a stage thread by hand: it builds a stage's list, queues entries that carry a
// mark, and takes them as a thread of its choice, so the scheduler's order can be read from the
// marks that come back.
class Sync : public SyncTest {
protected:
    // The job's running percentage status in its log (code 0: none).
    static ecsmtest::Status percentStatus(__tmpmPolicySpec s) {
        // Walks the job's running statuses and takes the first with the percent code; an empty
        // Status, code 0, tells the caller there is none.
        for (const ecsmtest::Status& r : ecsmtest::running(&s->TaskParams.U.Replication.JobDescriptor))
            if (r.code == smStatusPercent) return r;
        return {};
    }
    // A stage's list and bookkeeping without its threads, so that the test
    // takes the entries itself.
    void stageWithoutThreads(uint32_t s, uint32_t threads) {
        // Odd stages (1, 3, 5) belong to the source and even ones (2, 4) to the target, so the
        // parity of s picks the flag to set. With the flag set the side counts as started, which
        // is why tests call this before their first start().
        _smStage& st = _smGlobals.Stages[s];
        st.List = gslListCreate(nullptr, TRUE);
        st.UnlinkMutex = pismMutexOpen(nullptr, FALSE);
        st.ThreadsToStart = threads;
        st.ThreadJobs = static_cast<_smThreadJob*>(pimCalloc(threads, sizeof(_smThreadJob)));
        (s % 2 ? _smGlobals.SourceResourcesCreated : _smGlobals.TargetResourcesCreated) = TRUE;
        if (s % 2) _smGlobals.ContainerListNotFullEvent = pismEventOpen(nullptr, TRUE, TRUE);
    }
    static _smListEntry* queue(uint32_t s, __tmpmPolicySpec spec, uint32_t machine, uint32_t mark,
                               uint32_t type = _smListEntryWork) {
        // The entry goes in without container data, as the tests that use this look only at the
        // list and its threads. The mark travels in EntrySequenceCount. The returned pointer
        // refers to an entry already on the list, so changing it is sound only while no stage
        // thread can take it.
        _smListEntry* e = smListEntryMake(s, type, spec, machine, nullptr, 0);
        e->EntrySequenceCount = mark;
        gslListInsert(_smGlobals.Stages[s].List, gslPositionEnd, e);
        return e;
    }
    // Takes an entry as thread `thread` would; its mark, or the error code.
    static uint32_t take(uint32_t s, uint32_t thread, KRruqmQCacheHandle* q = nullptr) {
        __tmpmPolicySpec task = nullptr;
        _smPolicySpecMemory* memory = nullptr;
        uint32_t mark = 0;
        // thrownBy gives 0 when nothing was thrown. In that case the entry has left the list and
        // belongs to the caller, who reads the mark before freeing the record.
        const uint32_t code = thrownBy([&] {
            _smListEntry* e = _smListEntryGet(s, thread, &task, &memory, q);
            mark = e->EntrySequenceCount;
            gslListRemovedRecordFree(e);
        });
        if (s == _smContainerWalkStage) pismMutexSignal(_smGlobals.Stages[s].UnlinkMutex);
        // A successful take leaves a reference on the task. It has to go back here, because a
        // cancel waits for as long as a reference is held.
        if (task) smTaskDereference(task);
        // The marks are small numbers and the error codes start at 0x90000000, so one return value
        // can carry either without confusion.
        return code ? code : mark;
    }
    static uint32_t jobOf(__tmpmPolicySpec spec) { return spec->TaskParams.TaskID.U.Replication.JobID; }
};

// Thread 0 already works for job a on kP. Thread 1 gets C1, since kQ has no thread yet although C1
// was queued last. For thread 2 only kP entries remain, and job b has no thread while a has one,
// so B1 goes before A1. Thread 3 finds only job a and takes its entries in list order, A1 first.
TEST_F(Sync, ThreadsSpreadOverPartnersFirstThenJobs) {
    stageWithoutThreads(_smObjectToRegionStage, 4);
    __tmpmPolicySpec a = start(1, false), b = start(2, false), c = start(3, false);
    queue(4, a, kP, 0xA1);
    queue(4, a, kP, 0xA2);
    queue(4, b, kP, 0xB1);
    queue(4, c, kQ, 0xC1);
    // Marks thread 0 busy by hand, without an entry behind it; the scheduler judges by these slots
    // and not by the entries that are out.
    _smGlobals.Stages[4].ThreadJobs[0] = {kP, jobOf(a)};
    EXPECT_EQ(take(4, 1), 0xC1u);
    EXPECT_EQ(take(4, 2), 0xB1u);
    EXPECT_EQ(take(4, 3), 0xA1u);
    EXPECT_EQ(_smGlobals.Stages[4].List->CountOfRecords, 1u);
    // Frees thread 0's slot, as a stage thread does between two entries, before the same thread
    // takes the remaining A2.
    _smMarkThreadDone(4, 0);
    EXPECT_EQ(take(4, 0), 0xA2u);
}

TEST_F(Sync, AnEntryOfAnEarlierSynchronizationIsDropped) {
    stageWithoutThreads(_smObjectToRegionStage, 1);
    __tmpmPolicySpec a = start(1, false);
    // One less than the task's current instance makes the entry look like a leftover of the run
    // before. The change is made after queuing, which works because this stage has no threads.
    queue(4, a, kP, 1)->PolicyInstance = smMemoryOf(a)->PolicyInstance - 1;
    EXPECT_EQ(take(4, 0), smErrorCleanup);
    // A dropped entry must not leave a reference behind, or a later cancel of the task would wait
    // for it.
    EXPECT_EQ(smMemoryOf(a)->PolicyReferenceCount, 0u);
    EXPECT_NE(screen("Synchronization Management").find("_smListEntryGet: (benign) policy instance mismatch"),
              std::string::npos);
}

// Limits so tight that a task holding one QCache gets no second one, while another task can still
// get its first.
class SyncStarved : public Sync {
protected:
    std::string qcacheSettings() override { return "MaximumPages=1\nMaxQCachesPerTask=0\n"; }
};

// Task x holds a QCache, so its entry at the head of the list cannot be served. Thread 0 has to go
// on to y's entry and come back with mark 2 and a QCache made for y, instead of blocking the stage
// behind x.
TEST_F(SyncStarved, AQCacheStarvedEntryIsPassedOverForALaterOne) {
    stageWithoutThreads(_smContainerToObjectStage, 2);
    __tmpmPolicySpec x = start(1, false), y = start(2, false);
    KRruqmQCacheHandle held = ruqmQCacheCreate(nullptr, x);
    queue(2, x, kP, 0x1);
    queue(2, y, kQ, 0x2);
    KRruqmQCacheHandle made = nullptr;
    EXPECT_EQ(take(2, 0, &made), 0x2u);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(ruqmQCacheTaskGet(made), y);
    // The entry passed over is still at the head of the list: starving postpones it and does not
    // drop it.
    EXPECT_EQ(static_cast<_smListEntry*>(gslListGetAbsolute(_smGlobals.Stages[2].List, 0, FALSE))->EntrySequenceCount, 0x1u);
    ruqmQCacheDestroy(made);
    ruqmQCacheDestroy(held);
}

// The sleep of 600 s is far longer than the test waits, so an entry served in time can only have
// been woken by the event and not by the sleep running out.
class SyncRescheduled : public Sync {
protected:
    std::string syncSettings() override { return "RescheduleSleepTimeInSeconds=600\n"; }
    std::string qcacheSettings() override { return "MaximumPages=1\nMaxQCachesPerTask=0\n"; }
};

std::atomic<int> filedCount{0};
// Filing the QCache also lets go of the stage's unlink mutex, so work set for stage 1 has to do it
// even when it only counts.
void countAndFile(_smStagePass& pass) {
    ++filedCount;
    smContainerQCacheFile(pass);
}

TEST_F(SyncRescheduled, APageGivenBackWakesAStarvedContainerProcessor) {
    filedCount = 0;
    _smStageWorkSet(_smContainerWalkStage, countAndFile);
    __tmpmPolicySpec s = start(1, true);
    // Taken before the entry is queued; the other way round the processor could get the QCache
    // first and would not starve.
    KRruqmQCacheHandle held = ruqmQCacheCreate(nullptr, s);
    queue(1, s, 0, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(filedCount, 0);  // starved: waiting up to 600 s
    // Destroying the QCache gives its page back, which must wake the waiting processor within the
    // 3 s allowed here.
    ruqmQCacheDestroy(held);
    EXPECT_TRUE(waitFor([] { return filedCount == 1; }, 3000));
}

// The fixture sets the per-processor counts to 0, so the numbers here alone decide how many
// threads a stage starts; a sum of 0 still gives one thread.
class SyncThreads : public Sync {
protected:
    std::string syncSettings() override {
        return "RegionAnalysisThreadsPerSystem=3\nObjectAnalysisThreadsPerSystem=0\nContainerProcessorThreadsPerSystem=0\n";
    }
};

std::atomic<int> worked{0};
// Leaves the entry and the task alone. The stage thread itself must then release both after the
// work, which the reference count of 0 at the end of the test shows.
void countWork(_smStagePass&) { ++worked; }

TEST_F(SyncThreads, EachSideStartsOnceWithItsFirstTaskAndEndsAfterItsWork) {
    EXPECT_EQ(threadsNamed(u"Region Analysis Thread"), 0u);
    EXPECT_EQ(threadsNamed(u"Object Analysis Thread"), 0u);
    __tmpmPolicySpec one = start(1, true);
    // A second source task finds the side already started, so the region analysis count stays at 3
    // and does not become 6.
    start(2, true);
    EXPECT_EQ(threadsNamed(u"Region Analysis Thread"), 3u);
    EXPECT_EQ(threadsNamed(u"Object Analysis Thread"), 1u);  // 0 x processors + 0
    EXPECT_EQ(threadsNamed(u"Container Processor Thread"), 1u);
    // Container analysis is on the target side, and no target task has been started.
    EXPECT_EQ(threadsNamed(u"Container Analysis Thread"), 0u);

    worked = 0;
    _smStageWorkSet(_smRegionAnalysisStage, countWork);
    _smStage& st = _smGlobals.Stages[_smRegionAnalysisStage];
    for (uint32_t n = 0; n < 7; ++n) queue(5, one, kP, n);
    // The shutdown entry goes in behind the seven work entries, so the three threads finish those
    // before they end.
    _smListCannedMessageAdd(st.List, _smListShutdown);
    ASSERT_TRUE(waitFor([&] { return smAt(st.ThreadsRunning).load() == 0; }));
    EXPECT_EQ(worked, 7);
    // Each thread that meets the shutdown entry leaves it on the list for the next one. A single
    // entry therefore ends all three threads and is still there afterwards.
    EXPECT_EQ(st.List->CountOfRecords, 1u);  // the shutdown entry
    EXPECT_EQ(smMemoryOf(one)->PolicyReferenceCount, 0u);
}

std::atomic<int> cancels{0};
void countCancel(KRcsHandleStruct*, const KRtmTaskIDStruct*) { ++cancels; }

// Plays a stage thread that is still busy with the task: the test holds a reference while another
// thread cancels. The cancel must keep waiting until that reference is given back.
TEST_F(Sync, CancelReturnsOnlyWhenNoThreadHoldsTheTask) {
    __tmpmPolicySpec s = start(1, true);
    // Static because the pipeline is handed a pointer to it, and teardown clears the hook only
    // after the test body has returned.
    static const smCommHooksStruct hooks{countCancel};
    smCommHooksSet(&hooks);
    cancels = 0;
    __tmpmPolicySpec held = smTaskReference(&s->TaskParams.TaskID);
    std::atomic<bool> returned{false};
    std::thread cancel([&] {
        smSyncCancel(s);
        returned = true;
    });
    // The hook is called again and again while the cancel waits, so three calls show that it is
    // inside its wait. This is an EXPECT because leaving the test early would destroy a thread
    // that was not joined, which ends the process.
    EXPECT_TRUE(waitFor([] { return cancels >= 3; }));
    EXPECT_FALSE(returned);
    smTaskDereference(held);
    cancel.join();
    EXPECT_TRUE(returned);
}

// Stage 1 as the container processor would leave it: each entry's QCache
// filled and filed.
void fileWithEntries(_smStagePass& pass) {
    // The two entries get the ids 0 and 1. They keep the filed QCache alive until both have been
    // settled.
    entryAdd(pass.QCache, u"a.txt");
    entryAdd(pass.QCache, u"b.txt");
    smContainerQCacheFile(pass);
}

TEST_F(Sync, TheLastQCacheOfTheSourceCompletesTheSynchronizationOnce) {
    _smStageWorkSet(_smContainerWalkStage, fileWithEntries);
    __tmpmPolicySpec s = start(1, true);
    queue(1, s, 0, 1);
    queue(1, s, 0, 2);
    ASSERT_TRUE(waitFor([&] { return filed(s).size() == 2; }));
    // With the earlier QCaches gone the source is still not done, because no "last" entry has been
    // processed yet.
    for (KRruqmQCacheHandle q : filed(s)) ruqmQCacheDestroy(q);
    imSeamCallsClear();
    queue(1, s, 0, 3, _smListEntryLast);
    ASSERT_TRUE(waitFor([&] { return filed(s).size() == 1; }));
    EXPECT_EQ(syncCompleteNotified, 0u);
    KRruqmQCacheHandle last = filed(s)[0];
    // Deleting an entry returns TRUE while the QCache still has others. Entry 0 leaves entry 1, so
    // TRUE; deleting entry 1 empties the QCache, gives FALSE and sets off the completion.
    EXPECT_TRUE(ruqmQCacheEntryDelete(last, 0));
    EXPECT_FALSE(ruqmQCacheEntryDelete(last, 1));
    EXPECT_TRUE(waitFor([] { return reports.syncs() == 1; }));
    // Read without waiting, so the store must have been notified by the time the job hears of the
    // completion.
    EXPECT_EQ(syncCompleteNotified, 1u);
    const std::string lines = screen("Synchronization Management");
    EXPECT_EQ(occurrences(lines, "- source is done!"), 1u);
    // The source's running statuses of time drop out of its status log.
    const std::vector<uint32_t> running = ecsmtest::runningCodes(&s->TaskParams.U.Replication.JobDescriptor);
    for (uint32_t code : {smStatusTimeToCompletion, smStatusElapsed})
        EXPECT_EQ(std::count(running.begin(), running.end(), code), 0) << std::hex << code;
    // The percentage stays in the log after the end, unlike the two time statuses.
    EXPECT_EQ(std::count(running.begin(), running.end(), smStatusPercent), 1);
    // SyncData now holds the run's figures.
    uint32_t first = 0;
    std::memcpy(&first, s->TaskParams.U.Replication.SyncData, 4);
    EXPECT_EQ(first, 1u);
}

TEST_F(Sync, ACancellingSourceIsDoneWithoutCompleting) {
    _smStageWorkSet(_smContainerWalkStage, smContainerQCacheFile);
    __tmpmPolicySpec s = start(1, true);
    queue(1, s, 0, 1, _smListEntryLast);
    ASSERT_TRUE(waitFor([&] { return filed(s).size() == 1; }));
    // Only the status is changed, without a real cancel, and just for the moment in which the last
    // QCache goes. It is put back so that teardown can cancel the task in the normal way.
    const uint32_t status = std::exchange(s->CurrentStatus, uint32_t{tmpmPolicyStatusCanceling});
    ruqmQCacheDestroy(filed(s)[0]);
    s->CurrentStatus = status;
    EXPECT_NE(screen("Synchronization Management").find("_smQCacheFreeFunc - task cancelling, source is done!"),
              std::string::npos);
    // A completion would arrive on another thread, so it gets some time to show up before its
    // absence is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(syncCompleteNotified, 0u);
    EXPECT_EQ(reports.syncs(), 0u);
}

std::atomic<bool> slowErrors{false};

TEST_F(Sync, ErrorsAreReportedWithTheirReportCodeOnAWorkManagerThread) {
    // The benign errors are looked for on the screen below, which needs the higher trace level;
    // teardown sets it back to 1.
    piciVolumeLevelSet(2);
    __tmpmPolicySpec s = start(1, true);
    const KRtmTaskIDStruct* id = &s->TaskParams.TaskID;
    // These five codes are printed as benign and do not reach the task, so the count of three
    // reports below does not include them.
    for (uint32_t code : {0x90261B03u, 0x90261B04u, 0x9027190Du, 0x90271912u, 0x902F250Du})
        _smError(u"test", code, 0x902E2409, id, nullptr, _smGlobals.PiciScreen);
    EXPECT_EQ(occurrences(screen("Synchronization Management"), "_smError: benign error"), 5u);
    // An ordinary code is reported under the report code with itself as the KRError: 0x902E2409
    // carrying 0x90000809. The next two are reported under their own code in place of 0x902E2409.
    _smError(u"test", 0x90000809, 0x902E2409, id, nullptr, _smGlobals.PiciScreen);
    _smError(u"test", 0x90200E0C, 0x902E2409, id, nullptr, _smGlobals.PiciScreen);
    _smError(u"test", smErrorOwnCode, 0x902E2409, id, nullptr, _smGlobals.PiciScreen);
    ASSERT_TRUE(waitFor([] { return reports.Errors.size() >= 3; }));
    EXPECT_EQ(reports.krError(0x902E2409), 0x90000809u);
    EXPECT_EQ(reports.errors(0x90200E0C), 1u);
    EXPECT_EQ(reports.krError(0x90200E0C), 0u);
    EXPECT_EQ(reports.errors(smErrorOwnCode), 1u);
    // Shutdown waits for the reports still queued.
    reports.clear();
    // Five reports are queued and the module is shut down at once. All five must have arrived when
    // smDeinit returns, so the check that follows does not wait.
    for (int n = 0; n < 5; ++n) _smError(u"test", 0x90000809, 0x902E2406, id, nullptr, _smGlobals.PiciScreen);
    smDeinit();
    EXPECT_EQ(reports.errors(0x902E2406), 5u);
    // Teardown shuts the module down again and expects it to be running.
    smInit();
}

// A work manager with few slots, so that a test can take them all.
class SyncFullWorkManager : public Sync {
protected:
    std::string settings() override { return Sync::settings() + "[Work Manager]\nMaximumWorkItems=6\n"; }
    static void neverDue(void*) {}
    // Every free slot taken by work due in an hour; empty when the table
    // did not fill.
    static std::vector<__gswmHandle> fill() {
        // Sixteen attempts are more than the 6 slots set above. Code 0x90010C11 means the table is
        // full and ends the loop with success; another code, or sixteen items accepted, gives an
        // empty vector, which the callers treat as a failed setup.
        std::vector<__gswmHandle> fillers;
        for (int n = 0; n < 16; ++n) {
            __gswmHandle h = nullptr;
            const uint32_t code = thrownBy([&] { h = gswmWorkToDo(neverDue, nullptr, 0, 3600); });
            if (code) return code == 0x90010C11u ? fillers : std::vector<__gswmHandle>{};
            fillers.push_back(h);
        }
        return {};
    }
};

TEST_F(SyncFullWorkManager, AReportTheWorkManagerCannotTakeIsPrintedAndTheCallerGoesOn) {
    __tmpmPolicySpec s = start(1, true);
    const KRtmTaskIDStruct* id = &s->TaskParams.TaskID;
    const std::vector<__gswmHandle> fillers = fill();
    ASSERT_FALSE(fillers.empty());

    // The failure to queue the report must stay inside _smError, since its callers are themselves
    // handling an error.
    EXPECT_EQ(thrownBy([&] { _smError(u"test", 0x90000809, 0x902E2409, id, nullptr, _smGlobals.PiciScreen); }), 0u);
    EXPECT_NE(screen("Synchronization Management").find("_smError: Error 90010c11 calling gswmWorkToDo"),
              std::string::npos)
        << screen("Synchronization Management");
    // The count raised for the report must be taken back when it cannot be queued, or shutdown
    // would wait for a report that will not come.
    EXPECT_EQ(smAt(_smGlobals.WorkToDoTmErrorThreads).load(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(reports.errors(0x902E2409), 0u);

    // With room again the next report reaches the task, and shutdown does
    // not wait for the one that was dropped.
    for (__gswmHandle h : fillers) gswmCancel(h, neverDue);
    _smError(u"test", 0x90000809, 0x902E2409, id, nullptr, _smGlobals.PiciScreen);
    EXPECT_TRUE(waitFor([] { return reports.errors(0x902E2409) == 1; }));
    EXPECT_TRUE(waitFor([] { return smAt(_smGlobals.WorkToDoTmErrorThreads).load() == 0; }));
}

// A report may be dropped when the work manager is full, but a completion may not: the task would
// not learn that its synchronization ended. It runs on a thread of its own instead.
TEST_F(SyncFullWorkManager, ACompletionTheWorkManagerCannotTakeStillReachesTheTask) {
    _smStageWorkSet(_smContainerWalkStage, smContainerQCacheFile);
    __tmpmPolicySpec s = start(1, true);
    queue(1, s, 0, 1, _smListEntryLast);
    ASSERT_TRUE(waitFor([&] { return filed(s).size() == 1; }));
    const std::vector<__gswmHandle> fillers = fill();
    ASSERT_FALSE(fillers.empty());
    ruqmQCacheDestroy(filed(s)[0]);
    EXPECT_TRUE(waitFor([] { return reports.syncs() == 1; }));
    EXPECT_NE(screen("Synchronization Management").find("completing on a thread of its own"), std::string::npos);
    EXPECT_TRUE(waitFor([] { return smAt(_smGlobals.SyncCompleteThreads).load() == 0; }));
    // The slots are freed only now, so the completion above had to manage without a work item.
    for (__gswmHandle h : fillers) gswmCancel(h, neverDue);
}

TEST_F(Sync, StatisticsPercentEstimateAndTheLastRunRecord) {
    // Without a prescan the percentage starts at 0; with one it starts at -1, as the next test
    // shows.
    __tmpmPolicySpec s = start(1, true, u"TARGET", 0x4);  // no prescan
    ecsmtest::Status status = percentStatus(s);
    ASSERT_EQ(status.code, smStatusPercent);
    // Starts at a value the status is not expected to hold, so the check cannot pass on the
    // initial value.
    int32_t percent = -2;
    std::memcpy(&percent, gseaInfoFieldIDGet(&status.info, TRUE, KRgseaPercentComplete), 4);
    EXPECT_EQ(percent, 0);
    _smStatsStruct& st = smMemoryOf(s)->Statistics;
    // Both totals 0: nothing to divide by.
    _smStatUpdate(s, smStatContainerWalkDone, 0, 0);
    EXPECT_EQ(st.SyncPercentComplete, 0);
    EXPECT_EQ(st.SyncEstimatedTimeToCompletion, 0u);
    // Adds 10 objects and 1000 bytes to the work to do. The next call settles 9 objects and 900
    // bytes, which gives 90 percent by either measure.
    _smStatUpdate(s, smStatContainerProcessThread, 10, 1000);
    _smStatUpdate(s, smStatContainerUnchanged, 9, 900);
    EXPECT_EQ(st.SyncPercentComplete, 90);
    // Now 14 of 10 objects and 1400 of 1000 bytes are settled, which would be 140 percent; the
    // figure is held at 99.
    _smStatUpdate(s, smStatContainerUnchanged, 5, 500);
    EXPECT_EQ(st.SyncPercentComplete, 99);  // never 100 before the end
    _smStatUpdate(s, smStatSyncDone, 0, 0);
    uint32_t u32[4];
    uint64_t u64[4];
    // The record begins with four 32-bit values, among them the objects at index 1 and the elapsed
    // time at index 2. Four 64-bit values follow at byte 16, the bytes to process first.
    std::memcpy(u32, s->TaskParams.U.Replication.SyncData, 16);
    std::memcpy(u64, s->TaskParams.U.Replication.SyncData + 16, 32);
    EXPECT_EQ(u32[0], 1u);
    EXPECT_EQ(u32[1], 10u);
    EXPECT_EQ(u32[2], st.SyncElapsedTime);
    EXPECT_EQ(u64[0], 1000u);
    // The next run starts from them.
    u32[2] = 77;
    // Writes back the first 16 bytes only, so the 1000 bytes stay in the record. The 77 stands out
    // as the elapsed time, and must come back as the next run's estimated time to completion.
    std::memcpy(s->TaskParams.U.Replication.SyncData, u32, 16);
    _smStatUpdate(s, smStatPolicyMemInitialize, 0, 0);
    _smStatUpdate(s, smStatGetLastRunInfo, 0, 0);
    EXPECT_EQ(st.FirstEstimatedObjectsToProcess, 10u);
    EXPECT_EQ(st.FirstEstimatedBytesToProcess, 1000u);
    EXPECT_EQ(st.SyncEstimatedTimeToCompletion, 77u);
}

TEST_F(Sync, APrescanStartsThePercentageAtMinusOneAndTheMonitorPrintsEachPeriod) {
    __tmpmPolicySpec s = start(1, true);
    ecsmtest::Status status = percentStatus(s);
    ASSERT_EQ(status.code, smStatusPercent);
    int32_t percent = 0;
    std::memcpy(&percent, gseaInfoFieldIDGet(&status.info, TRUE, KRgseaPercentComplete), 4);
    EXPECT_EQ(percent, -1);

    command(u"sm\\StatsStart", {{u"PolicyName", std::u16string(u"JOB NAME")}, {u"RefreshPeriod", uint64_t{1}}});
    __piciScreenHandle monitor = smAt(smMemoryOf(s)->Statistics.StatScreen).load();
    ASSERT_NE(monitor, nullptr);
    piciLogStart(monitor, u"monitor.log", FALSE);
    // With a period of 1 s the heading must appear at least twice within 4 s, so the monitor
    // repeats and does not print just once.
    EXPECT_TRUE(waitFor([&] { return occurrences(screen("monitor"), "SyncElapsedTime, SyncEstTotal") >= 2; }, 4000));
    // The log is stopped while the handle is still good; the cancel takes the monitor's screen
    // away.
    piciLogStop(monitor);
    smSyncCancel(s);
    EXPECT_EQ(smMemoryOf(s)->Statistics.StatScreen, nullptr);
}

TEST_F(Sync, ConsoleCommands) {
    const std::string list = command(u"sm\\WorkList");
    // One line for each of the five stages; element 0 of the stage array is unused and must not be
    // listed.
    EXPECT_EQ(occurrences(list, "pending, threads (MMJJ): "), 5u);
    EXPECT_EQ(list.rfind("1,   0 pending, threads (MMJJ): ", 0), 0u) << list;
    command(u"sm\\QDump", {{u"Stage", uint64_t{2}}, {u"On", uint64_t{1}}});
    __piciScreenHandle two = screenNamed(u"Stage 2 monitor");
    EXPECT_NE(two, nullptr);
    // Switching a monitor on twice must keep the first screen and not make another.
    command(u"sm\\QDump", {{u"Stage", uint64_t{2}}, {u"On", uint64_t{1}}});
    EXPECT_EQ(screenNamed(u"Stage 2 monitor"), two);
    // 0 and 6 lie just outside the valid stages 1 to 5, so the command must finish without an
    // error and without making a screen.
    for (uint64_t stage : {0u, 6u}) {
        command(u"sm\\QDump", {{u"Stage", stage}, {u"On", uint64_t{1}}});
        EXPECT_EQ(screenNamed(kr::format(u"Stage %d monitor", stage).c_str()), nullptr);
    }
    command(u"sm\\QDump", {{u"Stage", uint64_t{2}}, {u"On", uint64_t{0}}});
    EXPECT_EQ(screenNamed(u"Stage 2 monitor"), nullptr);
    EXPECT_NE(command(u"sm\\ShowDifferences", {{u"Show", uint64_t{1}}}).find("Difference tracing enabled"), std::string::npos);
    EXPECT_NE(command(u"sm\\ShowDifferences", {{u"Show", uint64_t{0}}}).find("Difference tracing disabled"), std::string::npos);
    EXPECT_NE(command(u"sm\\StatsStart", {{u"PolicyName", std::u16string(u"NOSUCH")}}).find("Task not found"), std::string::npos);
    EXPECT_NE(command(u"ruqm\\PageCount", {{u"PolicyName", std::u16string(u"NOSUCH")}}).find("Task not found"), std::string::npos);
    command(u"sm\\LogFiles", {{u"SourceMachine", uint64_t{0}}});
    for (const char* file : {"sm.log", "smcto.log", "smotr.log"})
        EXPECT_TRUE(std::filesystem::exists(root() + "/log/" + file)) << file;
    for (const char16_t* name : {u"Synchronization Management", u"Synch Mgmt Container To Object", u"Synch Mgmt Object To Region"})
        piciLogStop(screenNamed(name));
}

class SyncStageMonitor : public Sync {
protected:
    // The setting's key is also the name of the screen it creates.
    std::string syncSettings() override { return "Stage 3 monitor=1\n"; }
};

TEST_F(SyncStageMonitor, ASettingGivesTheStageMonitorAtStart) {
    EXPECT_NE(screenNamed(u"Stage 3 monitor"), nullptr);
    EXPECT_EQ(screenNamed(u"Stage 2 monitor"), nullptr);
}

// The QCaches of a source task settled by batches of the message manager
// between its two halves in this process.
TEST_F(Sync, ASelfReplicatingTaskIsSettledByBatchesAndCompletesOnce) {
    _smStageWorkSet(_smContainerWalkStage, fileWithEntries);
    // Both halves have job ID 1 and SOURCE at both ends, which makes them the two local halves of
    // one task.
    __tmpmPolicySpec target = start(1, false, u"SOURCE");
    __tmpmPolicySpec source = start(1, true, u"SOURCE");
    ASSERT_TRUE(tmpmLocalHalves(source));
    queue(1, source, 0, 1);
    queue(1, source, 0, 2);
    queue(1, source, 0, 3, _smListEntryLast);
    ASSERT_TRUE(waitFor([&] { return filed(source).size() == 3; }));
    // Stands for the target's QCache, with the same free function as the pipeline's own, and with
    // two entries to be settled by messages.
    KRruqmQCacheHandle mirror = ruqmQCacheCreate(_smQCacheFreeFunc, target);
    entryAdd(mirror, u"a.txt");
    entryAdd(mirror, u"b.txt");
    // Messages sent for one half settle the QCaches of the other. A single message settles a whole
    // source QCache, both its entries included, while the mirror needs one message for each of its
    // entries, 0 and 1.
    for (KRruqmQCacheHandle q : filed(source)) rummMessageSend(target, q->ContainerID, 0, rummMessageContainerUnchanged);
    rummMessageSend(source, mirror->ContainerID, 0, rummMessageObjectUnchanged);
    rummMessageSend(source, mirror->ContainerID, 1, rummMessageObjectUnchanged);
    // The messages travel in batches that may wait to fill up, hence the longer limit.
    EXPECT_TRUE(waitFor([] { return reports.syncs() == 1; }, 8000));
    EXPECT_TRUE(waitFor([&] { return !ruqmQCacheIsLive(mirror); }));
    EXPECT_EQ(syncCompleteNotified, 1u);
    EXPECT_EQ(occurrences(screen("Synchronization Management"), "- source is done!"), 1u);
}

}  // namespace

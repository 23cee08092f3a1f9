// Self-replication in one process: the outbound journals of a task's
// source become the inbound journals of its destination, the same files,
// handed over by the monitor without any transfer; the journal is freed
// once both halves have let go; the cancel of the source.
#include <gtest/gtest.h>

#include "service/cs/csprocs.h"
#include "service/jm/jm_test_env.h"

using namespace jmtest;
using jmi::at;

namespace {

class SelfReplication : public JournalTest {
protected:
    void SetUp() override {
        JournalTest::SetUp();
        piciVolumeLevelSet(2);
        hold();
        source_ = start(1, true, u"SOURCE");
        target_ = start(1, false, u"SOURCE");
        // The road of the files only: the target's play is held.
        at(inbound().PauseCount).store(1);
    }
    _jmInboundMemory& inbound() { return jmi::memoryOf(target_)->In; }
    std::vector<_jmInboundJournal> journals(__gslListHandle list) {
        std::vector<_jmInboundJournal> out;
        for (void* r = gslListGetAbsolute(list, 0, 0); r; r = gslListGetRelative(list, r, gslListRecordNext))
            out.push_back(*static_cast<_jmInboundJournal*>(r));
        return out;
    }
    __tmpmPolicySpec source_ = nullptr;
    __tmpmPolicySpec target_ = nullptr;
};

TEST_F(SelfReplication, TheRoadInOneProcess) {
    ASSERT_TRUE(jmi::selfReplication(source_));
    __jmJournalHandle dynamic = jmJournalFileGet(source_, jmDynamicJournal, nullptr);
    __jmJournalHandle sync = jmJournalFileGet(source_, jmSyncJournal, nullptr);
    ASSERT_TRUE(dynamic && sync);
    EXPECT_EQ(dynamic->UsageCount, 2u);
    std::vector<_jmInboundJournal> d = journals(inbound().DynamicJournalList);
    std::vector<_jmInboundJournal> s = journals(inbound().SyncJournalList);
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(std::u16string(d[0]->FileName), std::u16string(dynamic->FileName));
    EXPECT_EQ(d[0]->OutboundHandle, dynamic);
    EXPECT_EQ(d[0]->JournalID.JournalNumber, 1u);
    EXPECT_EQ(d[0]->JournalID.Task.U.Replication.InstanceInfo, source_->TaskParams.TaskID.U.Replication.InstanceInfo ^ 1);

    Writer(dynamic).fill(100000, 3000);
    const std::string entry(1000, 'y');
    jmJournalEntryWrite(sync, jmEntryTypeNTSync, 1000, 0, entry.data(), nullptr);
    pass(source_);
    EXPECT_EQ(d[0]->FileSize, jmi::writePositionGet(dynamic));
    EXPECT_EQ(s[0]->FileSize, jmi::writePositionGet(sync));
    EXPECT_FALSE(d[0]->CloseReceived);
    // In the target's play list, queued once.
    EXPECT_GE(counter(1201), 2u);

    jmJournalFileRelease(dynamic, TRUE);
    jmJournalFileRelease(sync, TRUE);
    const uint32_t dynamicEnd = jmi::writePositionGet(dynamic), syncEnd = jmi::writePositionGet(sync);
    pass(source_);
    pass(source_);
    EXPECT_EQ(d[0]->FileSize, dynamicEnd);
    EXPECT_EQ(s[0]->FileSize, syncEnd);
    EXPECT_TRUE(d[0]->CloseReceived);
    EXPECT_TRUE(s[0]->CloseReceived);
    EXPECT_EQ(jmOutboundJournalCountGet(source_), 0u);
    EXPECT_EQ(counter(1205), 0u);
    EXPECT_EQ(occurrences(screen(), "__jmJournalFileFree(source): DestID=1 still in use"), 1u) << screen();
    EXPECT_EQ(occurrences(screen(), "__jmJournalFileFree(source): DestID=80000000 still in use"), 1u);
    EXPECT_EQ(occurrences(screen(), "Self-rep: Journal done"), 2u);

    // The target's end lets go of the files: both are free journals now.
    KRtmTaskIDStruct target = target_->TaskParams.TaskID;
    tmStop(&target);
    EXPECT_EQ(counter(1204), 2u);
    EXPECT_EQ(counter(1201), 2u);
    EXPECT_EQ(counter(1202), 0u);
    EXPECT_EQ(_jmGlobals.nFreeJournals, 2u);
    EXPECT_TRUE(std::filesystem::is_empty(folder("Inbound")));
}

TEST_F(SelfReplication, CancellingTheSource) {
    std::vector<__jmJournalHandle> got;
    for (int i = 0; i < 3; ++i) got.push_back(jmJournalFileGet(source_, jmDynamicJournal, nullptr));
    Writer(got[0]).fill(20000, 2000);
    pass(source_);
    jmJournalFileRelease(got[1], FALSE);
    pass(source_);  // the second one ends; the others are still written
    EXPECT_EQ(jmOutboundJournalCountGet(source_), 2u);

    KRtmTaskIDStruct source = source_->TaskParams.TaskID;
    tmCancel(&source);  // returns once nothing is outstanding
    const std::string shown = screen();
    EXPECT_EQ(occurrences(shown, "canceling journal 1\n"), 1u) << shown;
    EXPECT_EQ(occurrences(shown, "canceling journal 3\n"), 1u);
    EXPECT_EQ(occurrences(shown, "canceling journal 2\n"), 0u);
    EXPECT_EQ(counter(1205), 0u);
    EXPECT_EQ(counter(1204), 0u);  // the target still holds all three

    KRtmTaskIDStruct target = target_->TaskParams.TaskID;
    tmCancel(&target);
    EXPECT_EQ(counter(1204), 3u);
    EXPECT_EQ(counter(1201), 3u);
    EXPECT_EQ(counter(1202), 0u);
}

TEST_F(SelfReplication, AJournalBegunForACancellingTarget) {
    // No inbound record takes the file: only the source holds it.
    target_->CurrentStatus = tmpmPolicyStatusCanceling;
    __jmJournalHandle h = jmJournalFileGet(source_, jmDynamicJournal, nullptr);
    EXPECT_EQ(h->UsageCount, 1u);
    EXPECT_EQ(inbound().DynamicJournalList->CountOfRecords, 0u);
    jmJournalFileRelease(h, TRUE);
    pass(source_);  // the target's notices leave the cancelling task alone
    EXPECT_EQ(counter(1204), 1u);  // free at once: nobody else held it
    EXPECT_EQ(counter(1205), 0u);
    target_->CurrentStatus = tmpmPolicyStatusCreated;
}

TEST_F(SelfReplication, ThePausesCallTheBodiesHere) {
    // The target asks its source (this process) to pause and resume.
    at(_jmGlobals.AboveHighWaterMark).store(1);
    jmDiskSpacePause();
    EXPECT_TRUE(jmi::memoryOf(source_)->Out.XmitPaused);
    EXPECT_EQ(reports.countOf(jmStatusSourcePaused), 1u);
    EXPECT_EQ(reports.countOf(jmStatusDiskPaused), 1u);
    at(_jmGlobals.AboveHighWaterMark).store(0);
    jmDiskSpaceResume();
    EXPECT_FALSE(jmi::memoryOf(source_)->Out.XmitPaused);
    EXPECT_EQ(reports.countOf(jmStatusXmitResumed), 1u);
    EXPECT_EQ(reports.countOf(jmStatusDiskResumed), 1u);
    EXPECT_EQ(jmi::journalProtocolGet(target_), 2u);

    // A destination that becomes ready hears of the pauses in force; the
    // script-job pause also tells its source (journal protocol 2).
    reports.clear();
    inbound().DiskSpacePauseReported = FALSE;  // as a task made while the disk was full
    at(_jmGlobals.AboveHighWaterMark).store(1);
    at(_jmGlobals.ScriptJobPauseRequested).store(1);
    KRtmTaskIDStruct target = target_->TaskParams.TaskID;
    tmDestLogReady(&target);
    EXPECT_EQ(reports.countOf(jmStatusSourcePaused), 2u);  // the script job's and the disk's
    EXPECT_EQ(reports.countOf(jmStatusPaused), 1u);
    EXPECT_EQ(reports.countOf(jmJobStateSourcePaused), 1u);  // on the source's job
    inbound().DiskSpacePauseReported = inbound().ScriptJobPauseReported = TRUE;
    reports.clear();
    tmDestLogReady(&target);
    EXPECT_TRUE(reports.Errors.empty());
    at(_jmGlobals.ScriptJobPauseRequested).store(0);
    at(_jmGlobals.AboveHighWaterMark).store(0);
    uint64_t clock = 0;
    jmi::halfCall(target_, _jmRemoteUptimeGet_s, _jmRemoteUptimeGet_c, &clock);
    EXPECT_NE(clock, 0u);
}

}  // namespace

// The transmit pause procedures on a task's source half: what each reports
// to the job and what it asks of the transmit side.
#include <gtest/gtest.h>

#include "service/jm/jm_test_env.h"

using krtest::thrownBy;
using namespace jmtest;

namespace {

// Every test starts with one running task. The procedures flip the job-role bit of the identity
// they get, so caller_ holds the task's own identity flipped once, and the second flip leads back
// to spec_.
class XmitPause : public JournalTest {
protected:
    void SetUp() override {
        JournalTest::SetUp();
        Transfer::install();
        spec_ = start(1, true);
        caller_ = jmi::flipped(spec_->TaskParams.TaskID);  // as the target names the task
    }
    BOOLEAN paused() const { return jmi::memoryOf(spec_)->Out.XmitPaused; }
    __tmpmPolicySpec spec_ = nullptr;
    KRtmTaskIDStruct caller_{};
};

// The second pause finds XmitPaused already set, so it neither reports nor calls the transmit
// side. Two pauses therefore leave one report and one "pause" call, and a single resume undoes
// both.
TEST_F(XmitPause, PausePauseResume) {
    _jmJournalXmitPause_s(nullptr, &caller_);
    _jmJournalXmitPause_s(nullptr, &caller_);
    EXPECT_TRUE(paused());
    _jmJournalXmitResume_s(nullptr, &caller_);
    EXPECT_FALSE(paused());
    EXPECT_EQ(reports.countOf(jmStatusSourcePaused), 1u);
    EXPECT_EQ(reports.countOf(jmStatusXmitResumed), 1u);
    EXPECT_EQ(Transfer::take(), (std::vector<std::string>{"pause 3", "resume 3"}));

    // A resume of a running task still releases one hold.
    _jmJournalXmitResume_s(nullptr, &caller_);
    EXPECT_EQ(reports.countOf(jmStatusXmitResumed), 1u);
    EXPECT_EQ(Transfer::take(), (std::vector<std::string>{"resume 3"}));
}

// The flag counts only when the source was not paused itself. TRUE then reports nothing and FALSE
// reports running; after a local pause the resume reports jmStatusXmitResumed instead, so the
// running count stays at 1.
TEST_F(XmitPause, ResumeWithTheTargetsState) {
    _jmJournalXmitResume1_s(nullptr, &caller_, TRUE);
    EXPECT_TRUE(reports.Errors.empty());
    _jmJournalXmitResume1_s(nullptr, &caller_, FALSE);
    EXPECT_EQ(reports.countOf(jmJobStateRunning), 1u);
    EXPECT_TRUE(jmJournalLocalPause(&spec_->TaskParams.TaskID) == FALSE);
    _jmJournalXmitResume1_s(nullptr, &caller_, FALSE);
    EXPECT_EQ(reports.countOf(jmStatusXmitResumed), 1u);
    EXPECT_EQ(reports.countOf(jmJobStateRunning), 1u);
}

TEST_F(XmitPause, JobStatesAndReasons) {
    // The BAD STATE line is traced at level 2, and the test looks for it on the screen.
    piciVolumeLevelSet(2);
    EXPECT_FALSE(jmJournalLocalPause(&spec_->TaskParams.TaskID));
    EXPECT_TRUE(jmJournalLocalPause(&spec_->TaskParams.TaskID));
    _jmJobStateUpdate_s(nullptr, jmJobStateRunning, &caller_);  // paused: ignored
    EXPECT_TRUE(reports.Errors.empty());
    EXPECT_NE(screen().find("BAD STATE task"), std::string::npos);
    // While the task is paused just the running state is dropped; another state still goes through
    // to the job.
    _jmJobStateUpdate_s(nullptr, jmJobStateSourcePaused, &caller_);
    EXPECT_EQ(reports.countOf(jmJobStateSourcePaused), 1u);

    __gseaInfo reason{};
    _jmJournalXmitPauseReason_s(nullptr, &caller_, jmStatusSourcePaused, &reason);
    _jmJournalXmitPauseReason_s(nullptr, &caller_, jmStatusSourcePaused, nullptr);
    EXPECT_EQ(reports.countOf(jmStatusSourcePaused), 2u);  // reported whatever the pause found
    EXPECT_TRUE(paused());
}

// The error must come before any flag, report or transfer call, so all three are checked to be
// untouched after the five calls.
TEST_F(XmitPause, AHoldfastIdentityChangesNothing) {
    KRtmTaskIDStruct holdfast{KRtmTaskTypeDS, {}};
    for (auto call : std::vector<std::function<void()>>{
             [&] { _jmJournalXmitPause_s(nullptr, &holdfast); },
             [&] { _jmJournalXmitResume_s(nullptr, &holdfast); },
             [&] { _jmJournalXmitResume1_s(nullptr, &holdfast, FALSE); },
             [&] { _jmJournalXmitPauseReason_s(nullptr, &holdfast, jmStatusSourcePaused, nullptr); },
             [&] { _jmJobStateUpdate_s(nullptr, jmJobStateRunning, &holdfast); }})
        EXPECT_EQ(thrownBy(call), uint32_t{tmErrorNotReplication});
    EXPECT_TRUE(reports.Errors.empty());
    EXPECT_TRUE(Transfer::take().empty());
    EXPECT_FALSE(paused());

    // An unknown task: the task manager's error goes back to the caller.
    KRtmTaskIDStruct unknown = caller_;
    // Changing the job number alone keeps the identity a replication one, so it is the lookup that
    // fails and not the check of the type.
    unknown.U.Replication.JobID = 77;
    EXPECT_EQ(thrownBy([&] { _jmJournalXmitPause_s(nullptr, &unknown); }), uint32_t{tmErrorNoTask});
}

}  // namespace

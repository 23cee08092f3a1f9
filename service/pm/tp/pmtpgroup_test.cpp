// Tape protection's group requests: a grouped task's whole list written as
// one pass to the active and then the offsite tape, and end of media under
// a pass.
#include <memory>
#include <vector>

#include "service/pm/tp/pmtpgroup_test_env.h"

namespace {

TEST_F(PmtpGroups, AGroupIsWrittenAsOnePassThenOffsiteAndEndsSafe) {
    KRtmTaskID t = nullptr;
    Queued a = groupQueued(&t);
    EXPECT_EQ(a.r.RequestId, t->U.Holdfast.PolicyID);
    EXPECT_TRUE(a.group.ActivePass);
    EXPECT_EQ(m_->U.Grouped.ReferenceCount, 1u);
    ASSERT_TRUE(a.r.ValidateFunc(a.get(), nullptr));
    EXPECT_EQ(a.r.InstanceStamp, stamp_);
    EXPECT_TRUE(m_->U.Grouped.BeingProcessed);
    EXPECT_EQ(writeGroup(a, kActiveAt, msMediaDataTypeActive), 2u);
    a.r.CompFunc(a.get(), 0);
    for (size_t i = 0; i < ids_.size(); ++i) {
        EXPECT_TRUE(located(ids_[i], vmStorageLocationOnlineTape, kActiveAt)) << i;
        EXPECT_EQ(dcCacheSlotStatusGet(slots_[i], FALSE), dcStatusGroupedPendingOffsite) << i;
    }
    EXPECT_EQ(m_->U.Grouped.GroupStatus, _pmmomStatusPendingOffsite);
    EXPECT_EQ(m_->U.Grouped.QueuedToActive, 0u);
    EXPECT_EQ(__pmmomMOLCount(m_), 2u);
    // The first offsite pass goes high.
    EXPECT_TRUE(queued(mssMigrationOperationMigrateOffsite).empty());
    std::vector<Queued> offsite = queued(mssMigrationOperationMigrateHighOffsite);
    ASSERT_EQ(offsite.size(), 1u);
    Queued& o = offsite[0];
    ASSERT_TRUE(o.r.ValidateFunc(o.get(), nullptr));
    EXPECT_EQ(writeGroup(o, kOffsiteAt, msMediaDataTypeOffsite), 2u);
    o.r.CompFunc(o.get(), 0);
    for (size_t i = 0; i < ids_.size(); ++i) {
        EXPECT_TRUE(located(ids_[i], vmStorageLocationOffSiteTape, kOffsiteAt)) << i;
        EXPECT_EQ(dcCacheSlotStatusGet(slots_[i], FALSE), dcStatusSafe) << i;
    }
    EXPECT_EQ(__pmmomMOLCount(m_), 0u);
    EXPECT_EQ(m_->U.Grouped.GroupStatus, _pmmomStatusObjectComplete);
    EXPECT_EQ(m_->U.Grouped.ReferenceCount, 0u);
    EXPECT_FALSE(m_->U.Grouped.BeingProcessed);
}

// A grouped replication whose journal manager finds no safe point yet (its
// first synchronization still runs): the validate asks for a pause at the
// next one and refuses the request. The safe point, reported after the
// validate returned, queues the group again as a high request, which goes
// on with the replication held paused.
TEST_F(PmtpGroups, AGroupWhoseSafePointComesAfterValidateIsQueuedAgainHigh) {
    std::unique_ptr<ReplicationHalf> half;
    ASSERT_EQ(cmtest::thrownBy([&] { half = std::make_unique<ReplicationHalf>(2); }), 0u);
    KRtmTaskID t = half->storeTask();
    ASSERT_NE(t, nullptr);
    Queued a = groupQueued(&t);
    ASSERT_TRUE(m_->Grouped);
    ASSERT_FALSE(a.r.ValidateFunc(a.get(), nullptr));
    EXPECT_FALSE(m_->U.Grouped.BeingProcessed);
    EXPECT_FALSE(m_->U.Grouped.PolicyPaused);
    a.r.CompFunc(a.get(), 0x90092746);  // media services drop a request its validate refused
    EXPECT_EQ(m_->U.Grouped.QueuedToActive, 0u);
    EXPECT_TRUE(queued(mssMigrationOperationMigrateHighActive).empty());

    half->syncPhaseEnd();
    std::vector<Queued> high;
    const auto requeued = [&] {
        for (Queued& q : queued(mssMigrationOperationMigrateHighActive)) high.push_back(q);
        return !high.empty();
    };
    ASSERT_TRUE(PmtpDriveHeld::waitFor(requeued));
    ASSERT_EQ(high.size(), 1u);
    EXPECT_TRUE(queued(mssMigrationOperationMigrateActive).empty());
    EXPECT_TRUE(m_->U.Grouped.PolicyPaused);
    EXPECT_EQ(m_->U.Grouped.QueuedToActive, 1u);
    Queued& h = high[0];
    EXPECT_TRUE(h.group.ActivePass);
    ASSERT_TRUE(h.r.ValidateFunc(h.get(), nullptr));
    EXPECT_TRUE(m_->U.Grouped.BeingProcessed);
    stamp_ = m_->U.Grouped.InstanceStamp;  // the safe point's, as the store reported it
    EXPECT_EQ(writeGroup(h, kActiveAt, msMediaDataTypeActive), 2u);
    h.r.CompFunc(h.get(), 0);
    for (const __cmCatalogID& id : ids_) EXPECT_TRUE(located(id, vmStorageLocationOnlineTape, kActiveAt));
    EXPECT_EQ(m_->U.Grouped.GroupStatus, _pmmomStatusPendingOffsite);
    EXPECT_EQ(m_->U.Grouped.QueuedToActive, 0u);
    for (const __cmCatalogID& id : ids_) __pmmomMOLElementRemove(m_, id);
}

// An element that leaves the list while the pass writes its object (here
// removed between two windows) is dropped at the object's end; the pass
// goes on with the others, and only they get the tape location.
TEST_F(PmtpGroups, AnElementRemovedDuringTheWriteIsDroppedAndThePassGoesOn) {
    KRtmTaskID t = nullptr;
    Queued a = groupQueued(&t, 3, 9000);
    ASSERT_TRUE(a.r.ValidateFunc(a.get(), nullptr));
    Window w;
    w.d.FileStamp = kActiveAt;
    uint32_t status = 0, action = 0;
    a.r.ProcessFunc(a.get(), &w.d, &status, &action, nullptr);
    ASSERT_EQ(action, uint32_t(msObjActionMoreData));  // 9000 bytes do not fit one window
    ASSERT_EQ(a.group.State, 1u);
    const __cmCatalogID gone = a.group.Element;
    __pmmomMOLElementRemove(m_, gone);
    // The dropped object ends the way a written one does (NewObject), with
    // no error to the writer (whose error frame the calls run in).
    uint32_t objects = 0;
    EXPECT_EQ(cmtest::thrownBy([&] { objects = writeGroup(a, kActiveAt, msMediaDataTypeActive); }), 0u);
    EXPECT_EQ(objects, 3u);
    a.r.CompFunc(a.get(), 0);
    EXPECT_EQ(__pmmomMOLCount(m_), 2u);
    for (const __cmCatalogID& id : ids_) {
        const bool dropped = id.CatalogNumber == gone.CatalogNumber && id.RecordNumber == gone.RecordNumber;
        EXPECT_EQ(located(id, vmStorageLocationOnlineTape, kActiveAt), !dropped) << id.RecordNumber;
    }
    EXPECT_EQ(m_->U.Grouped.GroupStatus, _pmmomStatusPendingOffsite);
}

TEST_F(PmtpGroups, EndOfMediaRewindsThePassAndTheSecondUnderOneObjectGivesUp) {
    KRtmTaskID t = nullptr;
    Queued a = groupQueued(&t);
    ASSERT_TRUE(a.r.ValidateFunc(a.get(), nullptr));
    EXPECT_EQ(writeGroup(a, kActiveAt, msMediaDataTypeActive, 1), 1u);
    // The tape ran out under the second object: the pass goes back to the
    // first, whose write is not known to be on tape.
    a.r.ErrorFunc(a.get(), 0x90092700, nullptr);
    EXPECT_EQ(a.group.State, 1u);
    EXPECT_EQ(a.group.Element.RecordNumber, __pmmomMOLScanFirst(m_)->CatalogID.RecordNumber);
    EXPECT_EQ(__pmmomMOLScanFirst(m_)->U.Grouped.TapeLocation.Tape, 0u);
    EXPECT_EQ(m_->U.Grouped.InteruptedInstance, a.group.Object.InstanceNumber);
    EXPECT_FALSE(m_->U.Grouped.BeingProcessed);
    // On the next tape the pass starts there again, and runs out again.
    EXPECT_EQ(writeGroup(a, kActiveAt, msMediaDataTypeActive, 1), 1u);
    const uint32_t before = m_->U.Grouped.InstanceNumber;
    a.r.ErrorFunc(a.get(), 0x90092700, nullptr);
    EXPECT_EQ(__pmmomMOLCount(m_), 0u);  // the list starts over
    EXPECT_EQ(m_->U.Grouped.InstanceNumber, before + 1);
    for (const __cmCatalogID& id : ids_) EXPECT_FALSE(located(id, vmStorageLocationOnlineTape, kActiveAt));
    a.r.CompFunc(a.get(), 0x90092700);
    EXPECT_EQ(m_->U.Grouped.QueuedToActive, 0u);
}

// An object already on an earlier tape stays there when the next tape runs
// out; the pass resumes at the object that was being written.
TEST_F(PmtpGroups, AnObjectOnAnEarlierTapeIsKeptWhenTheNextTapeRunsOut) {
    KRtmTaskID t = nullptr;
    Queued a = groupQueued(&t);
    ASSERT_TRUE(a.r.ValidateFunc(a.get(), nullptr));
    EXPECT_EQ(writeGroup(a, kActiveAt, msMediaDataTypeActive, 1), 1u);
    // Part of the second object went to the next tape, which ran out.
    msObjectData d{};
    d.DataType = msMediaDataTypeActive;
    std::vector<uint8_t> window(100);
    d.Buffer = window.data();
    d.BytesAvail = uint32_t(window.size());
    uint32_t status = 0, action = 0;
    a.r.ProcessFunc(a.get(), &d, &status, &action, nullptr);
    EXPECT_EQ(action, uint32_t(msObjActionMoreData));
    a.r.FileStamp.Tape = kActiveAt.Tape + 1;
    a.r.ErrorFunc(a.get(), 0x90092700, nullptr);
    const __pmmomMOLElement* first = __pmmomMOLScanFirst(m_);
    const __pmmomMOLElement* second = __pmmomMOLScanNext(const_cast<__pmmomMOLElement*>(first), m_);
    EXPECT_EQ(first->U.Grouped.TapeLocation.Tape, kActiveAt.Tape);
    EXPECT_FALSE(first->U.Grouped.ObjectReachedEOM);
    EXPECT_TRUE(second->U.Grouped.ObjectReachedEOM);
    EXPECT_EQ(a.group.State, 1u);
    EXPECT_EQ(a.group.Element.RecordNumber, second->CatalogID.RecordNumber);
    // The rest of the pass: the second object only.
    EXPECT_EQ(writeGroup(a, kActiveAt, msMediaDataTypeActive), 1u);
    a.r.CompFunc(a.get(), 0);
    for (const __cmCatalogID& id : ids_) EXPECT_TRUE(located(id, vmStorageLocationOnlineTape, kActiveAt));
}

// A group that media services refuse to queue (they are stopping) is left
// as it was before the pass queued it, so that the next pass queues it
// again instead of never.
TEST_F(PmtpGroups, AGroupMediaServicesRefusedIsQueuedByTheNextPass) {
    KRtmTaskID t = nullptr;
    msGlobalGet()->ShutDown = TRUE;
    groupQueued(&t);
    msGlobalGet()->ShutDown = FALSE;
    EXPECT_EQ(m_->U.Grouped.QueuedToActive, 0u);
    EXPECT_EQ(m_->U.Grouped.GroupStatus, _pmmomStatusObjectAge);
    EXPECT_EQ(m_->U.Grouped.ReferenceCount, 0u);
    // What the next pass does, now that media services take it.
    m_->U.Grouped.QueuedToActive = 1;
    _pmmomGroupStatusUpdate(t, _pmmomEventObjectAged);
    _pmtpGroupQueue(t, FALSE);
    std::vector<Queued> active = queued(mssMigrationOperationMigrateActive);
    ASSERT_EQ(active.size(), 1u);
    ASSERT_TRUE(active[0].r.ValidateFunc(active[0].get(), nullptr));
    EXPECT_EQ(writeGroup(active[0], kActiveAt, msMediaDataTypeActive), 2u);
    active[0].r.CompFunc(active[0].get(), 0);
    for (const __cmCatalogID& id : ids_) EXPECT_TRUE(located(id, vmStorageLocationOnlineTape, kActiveAt));
}

// The writer's drive decides which elements of an interrupted pass are on
// tape: one whose finishing buffer the drive has written stays, one whose
// buffer it had only reached (the buffer the tape ended under) is written
// again, and so is every element after it.
struct DriveCase {
    const char* name;
    uint16_t tapeInDrive;  // 0: the tape written
    uint32_t blockReached;
    bool firstKept;
};
constexpr uint32_t kFirstBuffer = 40, kSecondBuffer = 42;
const DriveCase kDriveCases[] = {
    {"FirstObjectsBufferWritten", 0, kSecondBuffer, true},
    {"TapeEndedUnderFirstObjectsBuffer", 0, kFirstBuffer, false},
    {"NothingOfThePassWritten", 0, kFirstBuffer - 2, false},
    {"DriveHoldsAnotherTape", uint16_t(kActiveAt.Tape + 1), 0, true},
};

class PmtpGroupDrive : public PmtpGroups, public ::testing::WithParamInterface<DriveCase> {};

TEST_P(PmtpGroupDrive, TheWritersDriveDecidesWhichElementsStayOnTape) {
    const DriveCase& c = GetParam();
    KRtmTaskID t = nullptr;
    Queued a = groupQueued(&t);
    ASSERT_TRUE(a.r.ValidateFunc(a.get(), nullptr));
    EXPECT_EQ(writeGroup(a, kActiveAt, msMediaDataTypeActive, 1, kFirstBuffer), 1u);
    // The second object's first window goes into the next buffer.
    msObjectData d{};
    d.DataType = msMediaDataTypeActive;
    d.FileStamp = kActiveAt;
    d.ConfirmationNumber = kSecondBuffer;
    std::vector<uint8_t> window(100);
    d.Buffer = window.data();
    d.BytesAvail = uint32_t(window.size());
    uint32_t status = 0, action = 0;
    a.r.ProcessFunc(a.get(), &d, &status, &action, nullptr);
    EXPECT_EQ(action, uint32_t(msObjActionMoreData));

    _msOLMStruct tape;
    tape.Public.Media.Id = c.tapeInDrive ? c.tapeInDrive : kActiveAt.Tape;
    _msaeDeviceStateStruct engine;
    engine.BlockNumber = c.blockReached;
    _msDeviceStruct drive;
    drive.MediaInfo = &tape;
    drive.AE = &engine;
    a.r.FileStamp.Tape = kActiveAt.Tape;
    a.r.ErrorFunc(a.get(), 0x90092700, &drive);

    const __pmmomMOLElement* first = __pmmomMOLScanFirst(m_);
    ASSERT_NE(first, nullptr);
    const __pmmomMOLElement* second = __pmmomMOLScanNext(const_cast<__pmmomMOLElement*>(first), m_);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->U.Grouped.TapeLocation.Tape, c.firstKept ? kActiveAt.Tape : 0u);
    EXPECT_EQ(first->U.Grouped.ObjectReachedEOM, c.firstKept ? FALSE : TRUE);
    EXPECT_EQ(second->U.Grouped.TapeLocation.Tape, 0u);
    EXPECT_EQ(a.group.State, 1u);
    EXPECT_EQ(a.group.Element.RecordNumber, (c.firstKept ? second : first)->CatalogID.RecordNumber);
    EXPECT_FALSE(m_->U.Grouped.BeingProcessed);
    // The next tape gets the rest of the pass, and both end on tape.
    EXPECT_EQ(writeGroup(a, kActiveAt, msMediaDataTypeActive), c.firstKept ? 1u : 2u);
    a.r.CompFunc(a.get(), 0);
    for (const __cmCatalogID& id : ids_) EXPECT_TRUE(located(id, vmStorageLocationOnlineTape, kActiveAt));
}

INSTANTIATE_TEST_SUITE_P(Cases, PmtpGroupDrive, ::testing::ValuesIn(kDriveCases),
                         [](const ::testing::TestParamInfo<DriveCase>& i) { return std::string(i.param.name); });

}  // namespace

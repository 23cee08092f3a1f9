// The server's datasets brought back from tape over the simulated library:
// three dataset sessions written for real, then restored from the tape's
// end, recovered from a recovery point and scanned for, with the drive
// given back and the stages told as the administration notices record them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/im/imseam.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ms/ms_test_env.h"
#include "service/ms/s/mss.h"
#include "service/ms/tm/mstm.h"
#include "service/pm/dr/pmdrdss_test_env.h"

namespace {

using namespace mstest;
using krtest::thrownBy;

std::vector<msTapeLocationObject> seen;
size_t acceptAt = 0;  // the n-th location offered is accepted (0: none)
bool cancelOnFirst = false;

BOOLEAN validate(const msTapeLocationObject* l) {
    seen.push_back(*l);
    if (cancelOnFirst) mssDatasetsRestoreCancelSet();
    return seen.size() == acceptAt ? TRUE : FALSE;
}

class MssDatasets : public MsTest {
protected:
    void SetUp() override {
        MsTest::SetUp();
        seen.clear();
        acceptAt = 0;
        cancelOnFirst = false;
        regSet(u"UseAutoloaders", kr::reg::Value::binary({1}));
    }
    // A changer of four slots (two tapes) whose tape in slot 1 holds three
    // dataset sessions; the drive is free again afterwards.
    void startWithDatasets() {
        library(changer(4, 1, {0, 1}));
        start();
        msGlobalGet()->NoArbitrate = TRUE;
        jukebox_ = firstJukebox();
        ASSERT_NE(jukebox_, nullptr);
        drive_ = msmsDeviceScan(jukebox_, nullptr);
        tape_ = slot(jukebox_, 1);
        _msmsDeviceReserve(drive_);
        uint16_t id = 0;
        __mssDSSITapeCreate(drive_, tape_, 0, mssMigrationOperationMigrateActive, &id);
        ASSERT_EQ(id, 10000);
        drive_->RunMode = _msDevRunModeRunning;
        pmdrtest::datasetsPut(set_);
        for (int i = 0; i < 3; ++i) __msaeISDataSetsBackup(drive_);
        pmdrtest::datasetsRemove(set_);
        pmdrtest::restoreFolderSet(restored());
        _msmsDeviceUnloadMedia(drive_);
        _msmsDeviceRelease(drive_);
        drive_->RunMode = _msDevRunModeIdle;
        imSeamCallsClear();
    }
    // The notices of one kind, in order.
    static std::vector<std::string> calls(const std::string& kind) {
        std::vector<std::string> out;
        for (const std::string& c : imSeamCallsGet())
            if (c.rfind(kind + " ", 0) == 0) out.push_back(c.substr(kind.size() + 1));
        return out;
    }
    void expectDriveGivenBack() {
        EXPECT_EQ(drive_->Status, _msDevStatusFree);
        EXPECT_EQ(drive_->ResHandle->Owned, 0u);
        EXPECT_EQ(drive_->ServiceThread, 0u);
        EXPECT_EQ(drive_->MediaInfo, nullptr);
    }
    void expectRestored() {
        EXPECT_TRUE(pmdrtest::datasetsIn(restored(), set_));
    }
    // Where a restore puts the datasets (the record database keeps its own).
    std::string restored() { return root() + "/restored"; }
    std::vector<pmdrtest::DatasetFile> set_{{"A.DAT", std::vector<uint8_t>(70000, 0x41)}, {"B", {1, 2, 3}}};
    _msJBHandle jukebox_ = nullptr;
    _msDevHandle drive_ = nullptr;
    _msOLMHandle tape_ = nullptr;
};

TEST_F(MssDatasets, ARestoreFromTheTapesEndRecoversItsLastSessionTellsEveryStageAndGivesTheDriveBack) {
    startWithDatasets();
    acceptAt = 1;
    mssDatasetsRestore(jukebox_, &tape_->Public, validate);
    ASSERT_EQ(seen.size(), 1u);  // the quick scan: the last session alone
    expectRestored();
    EXPECT_EQ(calls("tiDRTapeProgressNotify"),
              (std::vector<std::string>{"10000 1", "10000 2", "10000 3", "10000 4", "10000 5"}));
    EXPECT_EQ(msGlobalGet()->Stage, uint32_t(msDatasetsRestoreStageComplete));
    expectDriveGivenBack();
    EXPECT_EQ(tape_->Public.State, uint32_t(msOLMStateInSlot));

    // A medium that is in no library is refused before anything moves.
    KRmsOLMStruct gone = tape_->Public;
    gone.ObjectId = 0xFFFFFF;
    imSeamCallsClear();
    EXPECT_EQ(thrownBy([&] { mssDatasetsRestore(jukebox_, &gone, validate); }), msErrorNoOLM);
    EXPECT_TRUE(calls("tiDRTapeProgressNotify").empty());
}

TEST_F(MssDatasets, ARecoveryPointIsRecoveredOnlyFromItsOwnTape) {
    // This tape's set is its own.
    set_[1].Data = {9, 8, 7, 6};
    startWithDatasets();
    // The points as an exhaustive scan offers them, none taken.
    mssDatasetsScan(validate, 3);
    ASSERT_EQ(seen.size(), 3u);
    const msTapeLocationObject point = seen[1];
    pmdrtest::restoreFolderSet(restored());
    imSeamCallsClear();

    // Same id, another creation time: another tape, nothing loaded.
    msTapeLocationObject other = point;
    other.TapeCreate += 1;
    mssDatasetsRecover(&other);
    EXPECT_EQ(msGlobalGet()->Stage, uint32_t(msDatasetsRestoreStageLoadingTape));
    EXPECT_EQ(calls("tiDRTapeProgressNotify"), (std::vector<std::string>{"10000 1"}));
    expectDriveGivenBack();

    imSeamCallsClear();
    mssDatasetsRecover(&point);
    expectRestored();
    EXPECT_EQ(calls("tiDRTapeProgressNotify"),
              (std::vector<std::string>{"10000 1", "10000 2", "10000 3", "10000 4", "10000 5"}));
    expectDriveGivenBack();
}

TEST_F(MssDatasets, AScanWithoutAFreeDriveFailsBeforeAnyTapeMoves) {
    startWithDatasets();
    _msmsDeviceReserve(drive_);  // someone else's
    EXPECT_EQ(thrownBy([] { mssDatasetsScan(validate, 3); }), msErrorDeviceNotFree);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(calls("tiDRScanProgressNotify").empty());
    for (_msOLMHandle m : media(jukebox_)) EXPECT_EQ(m->Public.State, uint32_t(msOLMStateInSlot));
    EXPECT_EQ(drive_->ResHandle->Owned, 0u);
    _msmsDeviceRelease(drive_);
}

TEST_F(MssDatasets, AScanCountsEverySlotAndACancelStopsItAfterTheTapeBeingRead) {
    startWithDatasets();
    msGlobalGet()->InventoriedSlots = 0;
    mssDatasetsScan(validate, 0);
    // Both tapes scanned (one session found quickly on the datasets tape),
    // the empty slots only counted.
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(calls("tiDRScanProgressNotify"), (std::vector<std::string>{"1 4", "2 4", "3 4", "4 4"}));
    expectDriveGivenBack();

    // Cancelled while the datasets tape is read: that tape is read to its
    // end (all three sessions offered), the slots after it are not
    // reached, the drive is given back.
    seen.clear();
    cancelOnFirst = true;
    imSeamCallsClear();
    msGlobalGet()->InventoriedSlots = 0;
    mssDatasetsScan(validate, 3);
    EXPECT_EQ(seen.size(), 3u);
    const std::vector<std::string> progress = calls("tiDRScanProgressNotify");
    ASSERT_FALSE(progress.empty());
    EXPECT_LT(progress.size(), 4u);
    EXPECT_EQ(progress.back(), std::to_string(progress.size()) + " 4");
    expectDriveGivenBack();
    EXPECT_EQ(tape_->Public.State, uint32_t(msOLMStateInSlot));
}

}  // namespace

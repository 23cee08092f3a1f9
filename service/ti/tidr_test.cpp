// The disaster-recovery entries over a console's UI session on loopback,
// media services on the simulated library, in and out of the recovery
// start mode; the end of a recovery with its events, the normal mode and
// the import job.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "service/im/im.h"
#include "service/im/imhost_test_entry.h"
#include "service/im/imrun.h"
#include "service/im/imseam.h"
#include "service/ms/tm/mstm.h"
#include "service/pm/dr/pmdr.h"
#include "service/ti/ti_media_test_fixture.h"
#include "service/ti/tiwire.h"

namespace {
std::atomic<int> normalModeStarts{0};
}  // namespace

// The module tables of the normal mode are the program's.
void imNormalModeStart() { ++normalModeStarts; }

namespace {

using krtest::thrownBy;

class TiDR : public TiMediaTest {
protected:
    void entriesSet(bool on) override {
        __tiDREntriesSet(on);
        if (!on) imTestRunModeSet(0);
    }
    // The restore-complete events (15) queued for the console, by flag.
    std::vector<uint32_t> completeEvents() {
        std::vector<uint32_t> out;
        __tiClientState* r = TiSessionTest::record(ui_);
        if (!r) return out;
        std::lock_guard lock(r->MutexListEvents);
        for (const __tiEventHeader& e : r->ListEvents)
            if (e.EventBuffer.size() >= 9 && e.EventBuffer[4] == KRtiEventDRRestoreComplete)
                out.push_back(e.EventBuffer[8]);
        return out;
    }
    // The seam calls with these names, in order.
    static std::vector<std::string> callsOf(const std::vector<std::string>& names) {
        std::vector<std::string> out;
        for (const std::string& c : imSeamCallsGet())
            for (const std::string& n : names)
                if (c.substr(0, c.find(' ')) == n) out.push_back(c);
        return out;
    }
    std::vector<std::string> importJobs() {
        std::vector<std::string> out;
        for (const std::string& c : imSeamCallsGet())
            if (c.rfind("jspmDirectJobStart", 0) == 0) out.push_back(c);
        return out;
    }
};

TEST_F(TiDR, OutsideTheStartModeOnlyTheResultAndTheRestoreProgress) {
    uint32_t scanned = 0, total = 0;
    uint8_t done = 0;
    EXPECT_EQ(thrownBy([&] { KRtiDRScanProgressGet_c(ui_.client, &scanned, &total, &done); }), tiErrorNotDRMode);
    EXPECT_EQ(thrownBy([&] { KRtiDRCancel_c(ui_.client); }), tiErrorNotDRMode);
    EXPECT_EQ(thrownBy([&] { KRtiDRStart_c(ui_.client, pmdrDatasetRecoveryTypeFast, 1); }), tiErrorNotDRMode);
    KRpmdrDatasetObjectStruct copy{};
    EXPECT_EQ(thrownBy([&] { KRtiDRRestoreSpecific_c(ui_.client, &copy); }), tiErrorNotDRMode);
    uint32_t returned = 0;
    EXPECT_EQ(thrownBy([&] { KRtiDRDatasetsEnum_c(ui_.client, 0, 1, &returned, &copy); }), tiErrorNotDRMode);
    // Before any run: FALSE and type 0.
    uint32_t type = 7;
    EXPECT_EQ(KRtiDRPrevResults_c(ui_.client, &type), 0);
    EXPECT_EQ(type, 0u);
    uint16_t tape = 1;
    uint32_t stage = 9;
    EXPECT_EQ(thrownBy([&] { KRtiDRRestoreProgressGet_c(ui_.client, &tape, &stage); }), 0u);
    EXPECT_EQ(stage, uint32_t(msDatasetsRestoreStageNotRunning));
}

TEST_F(TiDR, InTheStartModeTheScanProgressAndItsEnd) {
    imTestRunModeSet(imRunModeDisasterRecovery);
    __tiGlobal.bDatasetScanDone = false;
    uint32_t scanned = 7, total = 0;
    uint8_t done = 1;
    KRtiDRScanProgressGet_c(ui_.client, &scanned, &total, &done);
    EXPECT_EQ(total, 10u);
    EXPECT_EQ(scanned, 0u);
    EXPECT_EQ(done, 0);
    // A restore that starts after a scan does not end the scan's wait; a
    // scan that leaves for "not running" does.
    struct Case {
        uint32_t from, to;
        uint8_t done;
    };
    for (const Case& c : {Case{pmdrScanningFast, pmdrRestoring, 0}, Case{pmdrRestoring, pmdrNotRunningRestore, 0},
                          Case{pmdrScanningSlow, pmdrNotRunningRestore, 1},
                          Case{pmdrScanningExhaustive, pmdrNotRunningRestore, 1}}) {
        SCOPED_TRACE(c.from);
        __tiGlobal.bDatasetScanDone = false;
        tiDRStateChangeNotify(c.from);
        tiDRStateChangeNotify(c.to);
        KRtiDRScanProgressGet_c(ui_.client, &scanned, &total, &done);
        EXPECT_EQ(done, c.done);
    }
    imSeamCallsClear();
    EXPECT_EQ(thrownBy([&] { KRtiDRCancel_c(ui_.client); }), 0u);
    const std::vector<std::string> calls = imSeamCallsGet();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "pmdrScanCancel"), calls.end());
}

TEST_F(TiDR, StartTheCopiesFoundAndTheOneChosen) {
    imTestRunModeSet(imRunModeDisasterRecovery);
    __tiGlobal.bDatasetScanDone = true;
    imSeamCallsClear();
    // Types and ways of enabling policies outside their three values.
    for (const auto& [type, enable] : {std::pair{0u, 1u}, std::pair{4u, 1u}, std::pair{1u, 0u}, std::pair{1u, 4u}}) {
        SCOPED_TRACE(type * 10 + enable);
        EXPECT_EQ(thrownBy([&] { KRtiDRStart_c(ui_.client, type, enable); }), tiErrorDRStartArgument);
    }
    EXPECT_TRUE(imSeamCallsGet().empty()) << "nothing asked of the recovery";
    KRtiDRStart_c(ui_.client, pmdrDatasetRecoveryTypeSlow, 3);
    // A running scan is cancelled first; the last run's result is cleared.
    EXPECT_EQ(callsOf({"pmdrScanCancel", "pmdrDatasetsRestoreStart"}),
              (std::vector<std::string>{"pmdrScanCancel", "pmdrDatasetsRestoreStart 2"}));
    EXPECT_FALSE(__tiGlobal.bDatasetScanDone);
    uint32_t type = 0;
    EXPECT_EQ(KRtiDRPrevResults_c(ui_.client, &type), 0);
    EXPECT_EQ(type, 2u);

    // Five copies read two at a time: 2, 2, 1 with the last handle 0.
    imSeamValueSet("pmdrDatasetScanNext", 5);
    std::vector<KRpmdrDatasetObjectStruct> got;
    uint32_t handle = 0;
    std::vector<uint32_t> batches;
    for (int i = 0; i < 10; ++i) {
        KRpmdrDatasetObjectStruct out[2] = {};
        uint32_t returned = 0;
        handle = KRtiDRDatasetsEnum_c(ui_.client, handle, 2, &returned, out);
        batches.push_back(returned);
        got.insert(got.end(), out, out + returned);
        if (handle == 0) break;
    }
    EXPECT_EQ(batches, (std::vector<uint32_t>{2, 2, 1}));
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4].TapeId, 104);
    EXPECT_EQ(got[4].Time, 1004u);
    // A count of 0 on a kept handle closes it.
    KRpmdrDatasetObjectStruct one{};
    uint32_t returned = 0;
    handle = KRtiDRDatasetsEnum_c(ui_.client, 0, 1, &returned, &one);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(KRtiDRDatasetsEnum_c(ui_.client, handle, 0, &returned, &one), 0u);
    EXPECT_EQ(thrownBy([&] { KRtiDRDatasetsEnum_c(ui_.client, handle, 1, &returned, &one); }), 0x90211001u);

    KRtiDRRestoreSpecific_c(ui_.client, &got[3]);
    EXPECT_EQ(callsOf({"pmdrDatasetRestoreSpecific"}),
              std::vector<std::string>{"pmdrDatasetRestoreSpecific 103 1003"});
}

TEST_F(TiDR, TheEndOfARecovery) {
    // The console's session record receives the recovery's events.
    uint16_t tape = 0;
    uint32_t stage = 0;
    KRtiDRRestoreProgressGet_c(ui_.client, &tape, &stage);
    normalModeStarts = 0;
    imSeamCallsClear();

    // A failed one: event 15 FALSE, done, and still the start mode.
    __tiDRCompleteFunc(FALSE, 0);
    EXPECT_EQ(completeEvents(), std::vector<uint32_t>{0});
    uint32_t type = 0;
    EXPECT_EQ(KRtiDRPrevResults_c(ui_.client, &type), 1);
    EXPECT_EQ(normalModeStarts.load(), 0);
    EXPECT_TRUE(importJobs().empty());

    // A successful one: the normal mode, then the import of the catalog.
    __tiDRCompleteFunc(TRUE, 0);
    EXPECT_EQ(completeEvents(), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(normalModeStarts.load(), 1);
    EXPECT_EQ(importJobs(), std::vector<std::string>{"jspmDirectJobStart   Import Recovery 8"});
    __tiGlobal.bDRDone = false;
}

}  // namespace

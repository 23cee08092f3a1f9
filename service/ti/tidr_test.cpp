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
#include "service/im/imrun.h"
#include "service/im/imseam.h"
#include "service/ms/tm/mstm.h"
#include "service/pm/dr/pmdr.h"
#include "service/ti/ti_media_test_fixture.h"
#include "service/ti/tiwire.h"

// The process entry's state, with the run mode the test chooses (the
// program reads RunMode once at its start).
namespace {
bool stopSet = false;
std::atomic<uint32_t> runMode{0};
std::atomic<int> normalModeStarts{0};
}  // namespace

void imStopEventSet() { stopSet = true; }
BOOLEAN imStopEventIsSet() { return stopSet ? TRUE : FALSE; }
BOOLEAN imStandaloneGet() { return TRUE; }
uint32_t imRunModeValueGet() { return runMode; }
const char16_t* imServiceNameGet() { return u"Quillbank"; }
const char16_t* imRootKeyNameGet() { return u"Software\\Korrind Systems\\Quillbank\\2.0"; }
BOOLEAN imInitializedFlagGet() { return FALSE; }
BOOLEAN imShuttingDownFlagGet() { return FALSE; }
void imOSVersionCheck() {}
// The module tables of the normal mode are the program's.
void imNormalModeStart() { ++normalModeStarts; }

namespace {

using krtest::thrownBy;

class TiDR : public TiMediaTest {
protected:
    void entriesSet(bool on) override {
        __tiDREntriesSet(on);
        if (!on) runMode = 0;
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
    runMode = imRunModeDisasterRecovery;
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

TEST_F(TiDR, TheEndOfARecovery) {
    // The console's session record receives the recovery's events.
    uint16_t tape = 0;
    uint32_t stage = 0;
    KRtiDRRestoreProgressGet_c(ui_.client, &tape, &stage);
    normalModeStarts = 0;
    imSeamCallsClear();

    // A failed one: event 15 FALSE, done, and still the start mode.
    __tiDRCompleteFunc(FALSE);
    EXPECT_EQ(completeEvents(), std::vector<uint32_t>{0});
    uint32_t type = 0;
    EXPECT_EQ(KRtiDRPrevResults_c(ui_.client, &type), 1);
    EXPECT_EQ(normalModeStarts.load(), 0);
    EXPECT_TRUE(importJobs().empty());

    // A successful one: the normal mode, then the import of the catalog.
    __tiDRCompleteFunc(TRUE);
    EXPECT_EQ(completeEvents(), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(normalModeStarts.load(), 1);
    EXPECT_EQ(importJobs(), std::vector<std::string>{"jspmDirectJobStart   Import Recovery 8"});
    __tiGlobal.bDRDone = false;
}

}  // namespace

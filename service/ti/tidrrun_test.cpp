// The administrator's road through a disaster recovery over a console's UI
// session on loopback, with the real recovery and media services on the
// simulated library whose tapes hold copies of the server's datasets: a
// Fast restore, a scan with the copy chosen from those listed, and a tape
// without a copy, each ending in the events, the result and (restored) the
// normal mode with the import of the catalog data.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "sdbridge/sdbridge.h"
#include "service/im/im.h"
#include "service/im/imhost_test_entry.h"
#include "service/im/imrun.h"
#include "service/im/imseam.h"
#include "service/pm/dr/pmdr.h"
#include "service/pm/dr/pmdr_test_env.h"
#include "service/ti/ti_test_fixture.h"
#include "service/ti/tiwire.h"
#include "tests/support/medialib.h"

namespace {
std::atomic<int> normalModeStarts{0};
}  // namespace

// The module tables of the normal mode are the program's.
void imNormalModeStart() { ++normalModeStarts; }

namespace {

using pmdrtest::Files;

constexpr uint32_t kActive = mssMigrationOperationMigrateActive;

class TiDRRun : public TiSessionTest {
protected:
    void servicesStart() override {
        // The server runs in the recovery start mode.
        imTestRunModeSet(imRunModeDisasterRecovery);
        sdbLibraryReset();
        ASSERT_EQ(kr::reg::Hive(kr::reg::Root::LocalMachine)
                      .setValue(imRegRootKeyNameGet(), u"UseAutoloaders", kr::reg::Value::binary({1}), true),
                  kr::reg::Status::Ok);
        krtest::MediaLibrary library;
        library.slots = 4;
        library.drives = 1;
        library.tapes = {0};
        krtest::writeFile(kr::rootSub("etc") + "/DUREDER.INI", library.ini());
        msInitialize();
        msInitialize2();
        pmdrtest::tapesWrite({kActive}, {copies()}, {set_});
        folders_.make(root() + "/srv");
        pmdrInit();
        normalModeStarts = 0;
        imSeamCallsClear();
    }
    void servicesStop() override {
        pmdrDeinit();
        if (msGlobalFind()) msDeinitialize();
        sdbLibraryReset();
    }
    void entriesSet(bool on) override { __tiDREntriesSet(on); }
    // The copies written to the tape (0: a labelled tape without any).
    virtual int copies() { return 3; }

    // The last state event and the restore-complete flags queued for the
    // console (state changes not yet fetched are replaced by the newest).
    std::vector<uint32_t> events(uint32_t type) {
        std::vector<uint32_t> out;
        __tiClientState* r = record(ui_);
        if (!r) return out;
        std::lock_guard lock(r->MutexListEvents);
        for (const __tiEventHeader& e : r->ListEvents)
            if (e.EventBuffer.size() >= 9 && e.EventBuffer[4] == type) out.push_back(e.EventBuffer[8]);
        return out;
    }
    // Until the result of the run is there (bounded).
    void waitDone() {
        ASSERT_TRUE(krtest::within(60000, [] { return __tiGlobal.bDRDone.load() && pmdrStateGet(nullptr) <= 2; }));
    }
    static int importJobs() {
        int n = 0;
        for (const std::string& c : imSeamCallsGet()) n += c == "jspmDirectJobStart   Import Recovery 8";
        return n;
    }
    // The console's session record receives the recovery's events.
    void listen() {
        uint16_t tape = 0;
        uint32_t stage = 0;
        KRtiDRRestoreProgressGet_c(ui_.client, &tape, &stage);
    }

    Files set_{{"KRDSETS.DAT", std::vector<uint8_t>(50000, 0x5A)}, {"CAT.DAT", {1, 2, 3, 4}}};
    pmdrtest::RecoveryFolders folders_;
};

TEST_F(TiDRRun, AFastRecoveryRestoresTheDatasetsAndStartsTheNormalModeAndTheImport) {
    listen();
    KRtiDRStart_c(ui_.client, pmdrDatasetRecoveryTypeFast, 1);
    waitDone();
    EXPECT_EQ(events(KRtiEventDRRestoreComplete), std::vector<uint32_t>{1});
    EXPECT_EQ(events(KRtiEventDRStateChange).back(), uint32_t(pmdrNotInDRMode));
    uint32_t type = 0;
    EXPECT_EQ(KRtiDRPrevResults_c(ui_.client, &type), 1);
    EXPECT_EQ(type, uint32_t(pmdrDatasetRecoveryTypeFast));
    EXPECT_TRUE(folders_.restored(set_));
    EXPECT_TRUE(folders_.oldGone());
    EXPECT_EQ(normalModeStarts.load(), 1);
    EXPECT_EQ(importJobs(), 1);
}

TEST_F(TiDRRun, TheCopiesAScanFoundAreListedAndTheChosenOneRestored) {
    listen();
    KRtiDRStart_c(ui_.client, pmdrDatasetRecoveryTypeExhaustive, 1);
    uint32_t scanned = 0, total = 0;
    uint8_t done = 0;
    ASSERT_TRUE(krtest::within(60000, [&] {
        KRtiDRScanProgressGet_c(ui_.client, &scanned, &total, &done);
        return done == 1;
    }));
    EXPECT_EQ(total, 4u);
    EXPECT_GE(scanned, 1u);
    // Listed two at a time, newest first.
    std::vector<KRpmdrDatasetObjectStruct> copies;
    uint32_t handle = 0;
    for (int i = 0; i < 5; ++i) {
        KRpmdrDatasetObjectStruct out[2] = {};
        uint32_t returned = 0;
        handle = KRtiDRDatasetsEnum_c(ui_.client, handle, 2, &returned, out);
        copies.insert(copies.end(), out, out + returned);
        if (handle == 0) break;
    }
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_GT(copies[0].Time, copies[1].Time);
    EXPECT_GT(copies[1].Time, copies[2].Time);
    EXPECT_TRUE(folders_.oldInPlace());
    EXPECT_EQ(normalModeStarts.load(), 0);

    KRpmdrDatasetObjectStruct wrong = copies[2];
    wrong.TapeId += 1;
    EXPECT_EQ(krtest::thrownBy([&] { KRtiDRRestoreSpecific_c(ui_.client, &wrong); }), pmdrErrorDatasetNotFound);
    KRtiDRRestoreSpecific_c(ui_.client, &copies[2]);
    waitDone();
    EXPECT_EQ(events(KRtiEventDRRestoreComplete), std::vector<uint32_t>{1});
    EXPECT_TRUE(folders_.restored(set_));
    EXPECT_EQ(normalModeStarts.load(), 1);
    EXPECT_EQ(importJobs(), 1);
}

TEST_F(TiDRRun, ACancelledScanLeavesTheStartModeAndTheFiles) {
    listen();
    KRtiDRStart_c(ui_.client, pmdrDatasetRecoveryTypeSlow, 1);
    ASSERT_TRUE(krtest::within(60000, [] { return pmdrScanComplete() == TRUE; }));
    KRtiDRCancel_c(ui_.client);
    waitDone();
    EXPECT_EQ(events(KRtiEventDRRestoreComplete), std::vector<uint32_t>{0});
    EXPECT_EQ(events(KRtiEventDRStateChange).back(), uint32_t(pmdrNotRunningRestore));
    EXPECT_TRUE(folders_.oldInPlace());
    EXPECT_EQ(normalModeStarts.load(), 0);
    EXPECT_EQ(importJobs(), 0);
}

class TiDRRunNoCopy : public TiDRRun {
protected:
    int copies() override { return 0; }
};

TEST_F(TiDRRunNoCopy, AFastRecoveryFromATapeWithoutACopyEndsInTheStartModeWithTheOldFiles) {
    listen();
    KRtiDRStart_c(ui_.client, pmdrDatasetRecoveryTypeFast, 1);
    waitDone();
    EXPECT_EQ(events(KRtiEventDRRestoreComplete), std::vector<uint32_t>{0});
    EXPECT_EQ(events(KRtiEventDRStateChange).back(), uint32_t(pmdrNotRunningRestore));
    uint32_t type = 0;
    EXPECT_EQ(KRtiDRPrevResults_c(ui_.client, &type), 1);
    EXPECT_TRUE(folders_.oldInPlace());
    EXPECT_EQ(normalModeStarts.load(), 0);
    EXPECT_EQ(importJobs(), 0);
}

}  // namespace

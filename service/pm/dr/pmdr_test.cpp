// The restore of the server's datasets in disaster-recovery mode over the
// simulated library, media services real: dataset copies written to tapes
// for real, then a Fast restore, a scan with the restore of a chosen copy,
// a cancel, and tapes without a copy, each with its states as the
// administration procedures are told them and the files set aside put back
// or dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/pi/pit.h"
#include "service/im/imhost_test_entry.h"
#include "service/im/imrun.h"
#include "service/im/imseam.h"
#include "service/ms/ms/ms_test_env.h"
#include "service/ms/s/mss.h"
#include "service/pm/dr/pmdr.h"
#include "service/pm/dr/pmdr_internal.h"
#include "service/pm/dr/pmdr_test_env.h"


namespace {

namespace fs = std::filesystem;
using namespace mstest;
using krtest::thrownBy;

// What the completion callback saw.
struct Completion {
    // The callback runs on the restore's thread while the test waits, hence the atomics. Copy is a
    // plain struct, so tests read it only after waitEnd.
    std::atomic<int> Calls{0};
    std::atomic<BOOLEAN> Restored{FALSE};
    std::atomic<uint32_t> State{0};
    KRpmdrDatasetObjectStruct Copy{};
};
// completeFunc is a plain function and can't reach the fixture, so its results go through this one
// object, which SetUp resets before each test.
Completion done;

void completeFunc(BOOLEAN restored, uint32_t) {
    done.Restored = restored;
    KRpmdrDatasetObjectStruct copy{};
    // The state is taken inside the callback because it changes once the restore has ended: a test
    // that asked afterwards would no longer see pmdrRestoring.
    done.State = pmdrStateGet(&copy);
    done.Copy = copy;
    // Counted last, so that whoever sees the new count also sees the values stored before it.
    ++done.Calls;
}

using pmdrtest::Files;
constexpr uint32_t kActive = mssMigrationOperationMigrateActive;
constexpr uint32_t kOffsite = mssMigrationOperationMigrateOffsite;

class PmdrRecovery : public MsTest {
protected:
    // The run mode is set before pmdrInit because the state depends on it: mode 1 gives
    // pmdrNotRunningRestore, mode 0 gives pmdrNotInDRMode.
    void SetUp() override {
        MsTest::SetUp();
        regSet(u"UseAutoloaders", kr::reg::Value::binary({1}));
        done.Calls = 0;
        done.Restored = FALSE;
        done.State = 0;
        done.Copy = {};
        imTestRunModeSet(1);
        pmdrInit();
    }
    // The recovery goes down before the media services beneath it. The run mode is set again
    // because one test leaves it at 0.
    void TearDown() override {
        pmdrDeinit();
        imTestRunModeSet(1);
        MsTest::TearDown();
    }

    // A changer with `ops.size()` tapes written as pmdrtest::tapesWrite
    // does; then the folders a recovery works on are the test's own.
    void tapes(const std::vector<uint32_t>& ops, const std::vector<int>& copies, const std::vector<Files>& sets) {
        // The three lists run in parallel, one entry per tape. Tape k lies in slot index k here,
        // which tapesWrite addresses as k + 1.
        std::vector<uint32_t> slots;
        for (uint32_t k = 0; k < ops.size(); ++k) slots.push_back(k);
        library(changer(uint32_t(ops.size()) + 2, 1, slots));
        start();
        pmdrtest::tapesWrite(ops, copies, sets);
        folders_.make(root() + "/srv");
        // Writing the tapes records calls too; dropping them leaves only those of the recovery
        // under test.
        imSeamCallsClear();
    }
    std::string srv(const std::string& rel) { return folders_.at(rel); }
    bool oldFilesInPlace() { return folders_.oldInPlace(); }
    bool oldFilesGone() { return folders_.oldGone(); }
    // Until the restore has ended (bounded).
    static void waitEnd() {
        // At most 1200 polls, so a restore that hangs fails the test instead of blocking the run.
        for (int i = 0; i < 1200 && __pmdrGlobals.RestoreRunning.load(); ++i) pitDelay(50);
        ASSERT_FALSE(__pmdrGlobals.RestoreRunning.load());
    }
    // RestoreRunning stays set after the scan, since the thread then waits for a choice or a
    // cancel; that is why the scan's end has a flag of its own to wait for.
    static void waitScanComplete() {
        for (int i = 0; i < 1200 && !__pmdrGlobals.ScanComplete.load(); ++i) pitDelay(50);
        ASSERT_TRUE(__pmdrGlobals.ScanComplete.load());
    }
    static std::vector<std::string> states() {
        std::vector<std::string> out;
        // The name with its blank is 22 characters long, so "tiDRStateChangeNotify 6" adds "6".
        // The order of the calls is kept.
        for (const std::string& c : imSeamCallsGet())
            if (c.rfind("tiDRStateChangeNotify ", 0) == 0) out.push_back(c.substr(22));
        return out;
    }
    // The objects are copied out while the scan is open, so the result stays valid after the
    // close.
    static std::vector<KRpmdrDatasetObjectStruct> found() {
        std::vector<KRpmdrDatasetObjectStruct> out;
        pmdrDatasetScanHandle s = pmdrDatasetScanOpen();
        while (KRpmdrDatasetObjectStruct* o = pmdrDatasetScanNext(s)) out.push_back(*o);
        pmdrDatasetScanClose(s);
        return out;
    }

    // Offsite written last (newer) or first (older than the active copy).
    void fastRestore(bool offsiteNewer) {
        // The tapes are written in list order, each copy in a later second, so the last one listed
        // is the newest. The active tape gets a_ and the offsite tape b_ either way; only the
        // order changes.
        if (offsiteNewer)
            tapes({kActive, kOffsite}, {1, 1}, {a_, b_});
        else
            tapes({kOffsite, kActive}, {1, 1}, {b_, a_});
        pmdrDatasetsRestoreStart(pmdrDatasetRecoveryTypeFast, completeFunc, 7);
        waitEnd();
        EXPECT_EQ(done.Calls.load(), 1);
        EXPECT_EQ(done.Restored.load(), TRUE);
        // Told while the state is still Restoring, with no chosen copy.
        EXPECT_EQ(done.State.load(), uint32_t(pmdrRestoring));
        EXPECT_EQ(done.Copy.TapeId, 0xFFFF);
        EXPECT_EQ(done.Copy.Time, 0u);
        // The first number follows the type of restore: 3 for fast, 4 for slow, 5 for exhaustive.
        // 6 is the step that sets the old files aside, and the last is 1 when datasets were
        // restored and 2 when not.
        EXPECT_EQ(states(), (std::vector<std::string>{"3", "6", "7", "1"}));
        // A successful restore leaves recovery mode, although the run mode set in SetUp is still
        // 1; a failed one goes back to pmdrNotRunningRestore.
        EXPECT_EQ(pmdrStateGet(nullptr), uint32_t(pmdrNotInDRMode));
        EXPECT_TRUE(pmdrtest::datasetsIn(srv("restored"), offsiteNewer ? b_ : a_));
        // The offsite copy's own file only when its copy was taken.
        EXPECT_EQ(fs::exists(srv("restored/C")), offsiteNewer);
        EXPECT_TRUE(oldFilesGone());
        // Media services note the time of a recovery only when it restored something;
        // fastWithoutCopy expects 0 here.
        EXPECT_NE(mssMediaSetScan(nullptr)->RecovereryTime, 0u);
        EXPECT_EQ(__pmdrGlobals.RecoveryWasRun.load(), TRUE);
    }
    // No labelled tape at all, or an active tape that holds no copy.
    void fastWithoutCopy(bool labelled) {
        // An operation of 0 leaves the tape blank, so no candidate exists at all. Labelled, the
        // tape is a candidate, but with 0 copies written there is nothing on it to read.
        tapes({labelled ? kActive : 0u}, {0}, {a_});
        pmdrDatasetsRestoreStart(pmdrDatasetRecoveryTypeFast, completeFunc, 0);
        waitEnd();
        EXPECT_EQ(done.Calls.load(), 1);
        EXPECT_EQ(done.Restored.load(), FALSE);
        // State 6 is passed before the missing copy is noticed, so the old files really were set
        // aside, and finding them in place below shows that they were moved back.
        EXPECT_EQ(states(), (std::vector<std::string>{"3", "6", "7", "2"}));
        EXPECT_EQ(pmdrStateGet(nullptr), uint32_t(pmdrNotRunningRestore));
        EXPECT_TRUE(oldFilesInPlace());
        EXPECT_EQ(mssMediaSetScan(nullptr)->RecovereryTime, 0u);
    }
    // The whole recorded text must match, so a call recorded with arguments is not counted under
    // its bare name.
    static int called(const std::string& name) {
        int n = 0;
        for (const std::string& c : imSeamCallsGet()) n += c == name;
        return n;
    }

    pmdrtest::RecoveryFolders folders_;
    // Both sets hold an A.DAT of different length and bytes, so its content tells which copy was
    // written last. B and C each occur in one set only and show whether that set was read.
    Files a_{{"A.DAT", std::vector<uint8_t>(70000, 0x41)}, {"B", {1, 2, 3}}};
    Files b_{{"A.DAT", std::vector<uint8_t>(5000, 0x42)}, {"C", {4}}};
};

TEST(PmdrCandidates, TheHighestActiveAndOffsiteIdsAreChosenAndOtherIdsIgnored) {
    struct Case {
        std::vector<uint16_t> ids;
        uint16_t active, offsite;  // 0: none
    };
    // The second row tries the edges: 10005 after 10012 changes nothing, 19999 and 29999 are the
    // last ids of their ranges, and 30000 is outside both. The fourth offers the same id twice,
    // and the equal one must do no harm. The last offers nothing, so both stay unfound.
    const Case cases[] = {
        {{10005, 10012, 20003, 5}, 10012, 20003},
        {{10012, 10005, 19999, 20003, 29999, 30000}, 19999, 29999},
        {{5, 9999, 30000, 20001}, 0, 20001},
        {{10000, 10000}, 10000, 0},
        {{}, 0, 0},
    };
    for (const Case& c : cases) {
        __pmdrCandidate active, offsite;
        for (uint16_t id : c.ids) {
            KRmsOLMStruct m{};
            m.Media.Id = id;
            m.ObjectId = id;
            __pmdrCandidateOffer(active, offsite, nullptr, m);
        }
        EXPECT_EQ(active.Found ? active.Medium.Media.Id : 0, c.active);
        EXPECT_EQ(offsite.Found ? offsite.Medium.Media.Id : 0, c.offsite);
    }
}

TEST(PmdrValidate, AScanKeepsEveryCopyNewestFirstAndEqualTimesInTheirOrder) {
    // The globals outlive a test and this one has no fixture, so it clears them before and after.
    // No thread is started: the callback is called directly.
    __pmdrGlobalsClear();
    __pmdrGlobals.RecoveryType = pmdrDatasetRecoveryTypeSlow;
    // The tape ids 1 to 5 are the order of arrival, which makes the order among equal times
    // visible in the result.
    const std::pair<int32_t, uint16_t> offered[] = {{100, 1}, {300, 2}, {200, 3}, {200, 4}, {300, 5}};
    for (const auto& [time, tape] : offered) {
        msTapeLocationObject l{};
        l.Time = time;
        l.TapeId = tape;
        EXPECT_EQ(__pmdrDatasetValidate(&l), FALSE);
    }
    std::vector<std::pair<uint32_t, uint16_t>> got;
    pmdrDatasetScanHandle s = pmdrDatasetScanOpen();
    while (KRpmdrDatasetObjectStruct* o = pmdrDatasetScanNext(s)) got.push_back({o->Time, o->TapeId});
    // A scan that has reached its end must go on giving null when asked again.
    EXPECT_EQ(pmdrDatasetScanNext(s), nullptr);
    pmdrDatasetScanClose(s);
    // 300/2 goes before 100/1 and 200/3 between them; 200/4 then lands behind 200/3, and 300/5
    // behind 300/2 but before both 200s.
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint16_t>>{{300, 2}, {300, 5}, {200, 3}, {200, 4}, {100, 1}}));

    // Fast: only a copy newer than every one accepted before.
    __pmdrGlobals.RecoveryType = pmdrDatasetRecoveryTypeFast;
    __pmdrGlobals.BestDataset = 0;
    // 200 beats the starting 0 and becomes the mark; 100 is older and the second 200 only equal,
    // so both are refused; 201 is newer by one and is accepted.
    const std::pair<int32_t, BOOLEAN> fast[] = {{200, TRUE}, {100, FALSE}, {200, FALSE}, {201, TRUE}};
    for (const auto& [time, accepted] : fast) {
        msTapeLocationObject l{};
        l.Time = time;
        EXPECT_EQ(__pmdrDatasetValidate(&l), accepted) << time;
    }
    __pmdrGlobalsClear();
}

TEST_F(PmdrRecovery, TheStateFollowsTheRunModeAndTheGlobalsAreAtTheConsole) {
    EXPECT_EQ(pmdrStateGet(nullptr), uint32_t(pmdrNotRunningRestore));
    // Filled with other values first, so that the check proves they are overwritten: 0xFFFF with
    // time 0 means that no copy is chosen.
    KRpmdrDatasetObjectStruct copy{1, 2};
    pmdrStateGet(&copy);
    EXPECT_EQ(copy.TapeId, 0xFFFF);
    EXPECT_EQ(copy.Time, 0u);
    // The address itself is compared, since the console must reach the live globals and not a copy
    // of them.
    EXPECT_EQ(cpStandInRun(u"pmdr\\GlobalGet", {}), reinterpret_cast<uintptr_t>(&__pmdrGlobals));
    // The recovery is taken down and started again around the change of mode, as in a normal start
    // of the service. TearDown's pmdrDeinit then matches this second pmdrInit.
    pmdrDeinit();
    imTestRunModeSet(0);
    pmdrInit();
    EXPECT_EQ(pmdrStateGet(nullptr), uint32_t(pmdrNotInDRMode));
}

TEST_F(PmdrRecovery, FastRestoresTheActiveCopyAndANewerOffsiteCopyOverIt) { fastRestore(true); }

TEST_F(PmdrRecovery, FastKeepsTheActiveCopyWhenTheOffsiteOneIsOlder) { fastRestore(false); }

TEST_F(PmdrRecovery, FastWithoutAnyLabelledTapeEndsIn2WithEveryFileBack) { fastWithoutCopy(false); }

TEST_F(PmdrRecovery, FastFromATapeWithoutDatasetsEndsIn2WithEveryFileBack) { fastWithoutCopy(true); }

TEST_F(PmdrRecovery, AScanFindsEveryCopyAndTheChosenOneIsRestored) {
    // Three copies on one tape, each written in a later second, so their times differ and the list
    // below must fall strictly.
    tapes({kActive}, {3}, {a_});
    pmdrDatasetsRestoreStart(pmdrDatasetRecoveryTypeExhaustive, completeFunc, 0);
    waitScanComplete();
    // A second start while one runs is refused; the first goes on.
    EXPECT_EQ(thrownBy([] { pmdrDatasetsRestoreStart(pmdrDatasetRecoveryTypeFast, completeFunc, 0); }),
              pmdrErrorRestoreRunning);
    // The scan is complete, yet the state stays at scanning until a copy is chosen or the scan is
    // cancelled.
    EXPECT_EQ(pmdrStateGet(nullptr), uint32_t(pmdrScanningExhaustive));
    const std::vector<KRpmdrDatasetObjectStruct> copies = found();
    ASSERT_EQ(copies.size(), 3u);
    for (size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(copies[i].TapeId, 10000);
    for (size_t i = 1; i < copies.size(); ++i) EXPECT_GT(copies[i - 1].Time, copies[i].Time);
    // The time of a copy with another tape's id is no copy found.
    KRpmdrDatasetObjectStruct other = copies[1];
    other.TapeId = 10001;
    EXPECT_EQ(thrownBy([&] { pmdrDatasetRestoreSpecific(&other); }), pmdrErrorDatasetNotFound);
    // A refused choice ends nothing: the callback has not run, no file has moved, and the next
    // choice is still taken.
    EXPECT_EQ(done.Calls.load(), 0);
    EXPECT_TRUE(oldFilesInPlace());

    // The middle copy is chosen because a restore that simply took the newest or the oldest would
    // then report the wrong time. All three hold the same files, so only done.Copy can tell them
    // apart.
    pmdrDatasetRestoreSpecific(&copies[1]);
    waitEnd();
    EXPECT_EQ(done.Calls.load(), 1);
    EXPECT_EQ(done.Restored.load(), TRUE);
    EXPECT_EQ(done.State.load(), uint32_t(pmdrRestoring));
    EXPECT_EQ(done.Copy.TapeId, copies[1].TapeId);
    EXPECT_EQ(done.Copy.Time, copies[1].Time);
    EXPECT_EQ(states(), (std::vector<std::string>{"5", "6", "7", "1"}));
    EXPECT_TRUE(pmdrtest::datasetsIn(srv("restored"), a_));
    EXPECT_TRUE(oldFilesGone());
}

TEST_F(PmdrRecovery, ACancelWhileTheChoiceIsAwaitedEndsIn2HavingMovedNothing) {
    tapes({kActive}, {1}, {a_});
    pmdrDatasetsRestoreStart(pmdrDatasetRecoveryTypeSlow, completeFunc, 0);
    waitScanComplete();
    EXPECT_EQ(found().size(), 1u);
    pmdrScanCancel();
    // Checked without any wait: pmdrScanCancel must not return before the thread has ended and the
    // callback has run.
    EXPECT_EQ(__pmdrGlobals.ThreadRunning.load(), FALSE);
    EXPECT_EQ(__pmdrGlobals.RestoreRunning.load(), FALSE);
    EXPECT_EQ(done.Calls.load(), 1);
    EXPECT_EQ(done.Restored.load(), FALSE);
    // There is no 6 between the two, so the old files were never set aside.
    EXPECT_EQ(states(), (std::vector<std::string>{"4", "2"}));
    EXPECT_TRUE(oldFilesInPlace());
    EXPECT_FALSE(fs::exists(srv("restored/A.DAT")));

    // Another restore may start afterwards.
    imSeamCallsClear();
    pmdrDatasetsRestoreStart(pmdrDatasetRecoveryTypeFast, completeFunc, 0);
    waitEnd();
    EXPECT_EQ(states(), (std::vector<std::string>{"3", "6", "7", "1"}));
    EXPECT_TRUE(pmdrtest::datasetsIn(srv("restored"), a_));
}

TEST_F(PmdrRecovery, TheSecondRowStartsTheRecoveryImportOnlyForRecoveryTapesLeft) {
    // Without media services (no storage server) there are no recovery
    // tapes, and the start goes on.
    pmdrInit2();
    EXPECT_EQ(called("pmmsMediaCompactRecoveryComplete"), 1);
    EXPECT_EQ(called("tiImportRecoveryJobStart"), 0);

    tapes({kActive}, {0}, {a_});
    pmdrInit2();
    // Still 1 after a second pmdrInit2, because tapes() cleared the calls recorded before it.
    EXPECT_EQ(called("pmmsMediaCompactRecoveryComplete"), 1);
    EXPECT_EQ(called("tiImportRecoveryJobStart"), 0);
    EXPECT_TRUE(__pmdrGlobals.RecoveryList.empty());

    // 10000 is the id the active tape was given when it was labelled; now it counts as a recovery
    // tape left over.
    mssMediaSetRecoveryTapeAdd(10000);
    imSeamCallsClear();
    pmdrInit2();
    EXPECT_EQ(called("pmmsMediaCompactRecoveryComplete"), 0);
    EXPECT_EQ(called("tiImportRecoveryJobStart"), 1);
    EXPECT_EQ(__pmdrGlobals.RecoveryList, (std::vector<uint16_t>{10000}));

    // After a restore in this start the recovery's own end decides.
    __pmdrGlobals.RecoveryWasRun = TRUE;
    imSeamCallsClear();
    pmdrInit2();
    // Neither count can be negative, so a sum of 0 proves that neither call was made.
    EXPECT_EQ(called("pmmsMediaCompactRecoveryComplete") + called("tiImportRecoveryJobStart"), 0);
}

}  // namespace

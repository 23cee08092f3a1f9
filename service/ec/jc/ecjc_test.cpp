// Job control in one process, without sessions: identities, start-up and
// its settings, the job history and its checks, active records and their
// counts, and the jobs of one server (no destination half) through the
// fixture row. The two-server paths run between test hosts
// (tests/service/ecjc_host_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/cp/cp_standin.h"
#include "base/krle.h"
#include "base/pi/pii.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/ec/jc/ecjc_internal.h"
#include "service/ec/jc/ecjc_test_env.h"
#include "service/ec/jc/ecjc_test_row.h"
#include "service/ec/sm/ecsm.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/im/imseam.h"
#include "service/store/sf/sfsp.h"
#include "tests/support/krbase_env.h"

using krtest::thrownBy;

namespace {

// Runs job control on a scratch root and checks each operation by its traces: the code it throws,
// the active job list, the stored JobHist record, the recorded statuses, the fixture row's calls
// and the screen log. SetUp leaves job control running through the JobControl object in jc_, and
// TearDown ends it. Tests that need their own settings go through startWith instead, which first
// stops that object and then initialises the layers one by one, so such a test must take them down
// itself before it calls start again. The module state is one per process, so only one start may
// be in force at a time.
constexpr char16_t kScreen[] = u"Execution Control - Job Control";

class JobControlTest : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        imSeamReset();
        // The behaviour is destroyed and built again in place: the defaults return while the
        // object keeps its address, so references to it stay good. What an earlier test changed
        // cannot reach the next one.
        ecjctest::rowBehaviour().~RowBehaviour();
        new (&ecjctest::rowBehaviour()) ecjctest::RowBehaviour;
        // Taking the calls also empties the record, so a test compares only the calls made since
        // the last take.
        ecjctest::rowCallsTake();
        ecjctest::fixtureRowsSet();
        screen_ = piciScreenCreate(kScreen);
        // The log has to run before job control starts, because the start-up's own lines are among
        // those the tests look for.
        piciLogStart(screen_, u"ecjc.log", FALSE);
        start();
    }
    void TearDown() override {
        // Job control goes first, while the fixture rows and the screen are still there: its
        // shut-down cancels the jobs a test left active and prints a line for each.
        stop();
        ecjctest::fixtureRowsSet(false);
        piciLogStop(screen_);
        piciScreenDestroy(screen_);
        kr::fs::volumesReset();
        imSeamReset();
        KrBaseTest::TearDown();
    }
    // make_unique builds the new object before the assignment destroys the old one, so call stop
    // first; otherwise two starts would overlap on the one module state.
    void start() { jc_ = std::make_unique<ecjctest::JobControl>(root()); }
    // Resetting an empty pointer does nothing, so TearDown may call this after a test has already
    // stopped job control.
    void stop() { jc_.reset(); }
    // A start of job control with these lines in "Execution Control":
    // 0 or the code it fails with; the record database and the status log
    // run either way (databaseStop).
    uint32_t startWith(const std::string& lines) {
        // The running instance must be gone before the settings file is written and the layers
        // start again. Afterwards jc_ is empty, so neither stop nor TearDown ends what this
        // function starts.
        stop();
        krtest::writeFile(root() + "/etc/QBSVC.INI", "[Execution Control]\n" + lines);
        dsdmHostServicesSet({});
        dsdmInitialize();
        ecsmInitialize();
        // The status log is up, with job control's record lookup, before ecjcInitialize runs: a
        // start that fails on a corrupt history still records a status, which
        // CorruptHistoryStopsTheStart counts.
        ecsmHostServicesSet({ecjcActiveJobLookup, nullptr});
        const uint32_t code = thrownBy([] { ecjcInitialize(); });
        return code;
    }
    static void databaseStop() {
        // The reverse of the order in startWith. After a failed ecjcInitialize these two layers
        // are all that is left to stop.
        ecsmDeinitialize();
        dsdmDeinitialize();
    }
    void stopStarted() {
        // The counterpart of a startWith that returned 0: job control ends first, while the
        // database and the status log it writes to are still open.
        ecjcDeinitialize();
        databaseStop();
    }
    // Reads the log from its beginning. The log is started once per test, so the text of several
    // starts within a test adds up here.
    std::string screen() const {
        std::ifstream in(root() + "/log/ecjc.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::string output(const char16_t* command, const std::map<std::u16string, cpStandInValue>& args = {}) {
        krtest::ScreenCapture capture;
        cpStandInRun(command, args);
        return capture.text();
    }
    static KRpsJobParamsStruct params(uint32_t type) {
        KRpsJobParamsStruct p{};
        p.jobtype = type;
        return p;
    }
    // A job of one server (no destination half) through the fixture row.
    static KRecJobDescriptorStruct oneServerJob(uint32_t type = KRecjcTestType, const char16_t* name = u"Local job") {
        char16_t host[128];
        csHostNameGet(host);
        const KRpsJobParamsStruct p = params(type);
        KRecJobDescriptorStruct id{};
        // The host's own name as source and an empty destination name make a job for which
        // hasDestination is false, so no partner service is needed.
        ecjcJobStart(nullptr, host, u"", u"", name, nullptr, nullptr, &p, 0, &id);
        return id;
    }
    static ecjcActiveJobDescriptor find(const KRecJobDescriptorStruct& id) {
        // Takes neither a lock nor a reference, so the pointer is good only while the record stays
        // in the list. It needs job control running, as the list pointer is null after the
        // shut-down.
        for (const auto& r : *__ecjcGlobal.activeJobs)
            if (ecjcJobDescriptorCompare(&r->jobHistDescriptor.jobDesc, &id) == 0) return r.get();
        return nullptr;
    }
    static uint32_t storedState(uint32_t key) {
        __dsdmDatasetHandle h = dsdmDatasetOpen(u"JobHist", FALSE, 512);
        dsdmRecordLocateByKey(h, 0, &key);
        // The state is the little-endian 32-bit value at byte 1056 of the package. It is read from
        // the dataset and not through ecjcJobHistoryLookup, because for an active job the two can
        // differ: Starting is stored while the lookup answers Running.
        const uint32_t state = kr::le::get32(static_cast<uint8_t*>(dsdmPackageDataPtrGet(h)) + 1056);
        dsdmRecordRelease(h);
        dsdmDatasetClose(h);
        return state;
    }

    __piciScreenHandle screen_ = nullptr;
    std::unique_ptr<ecjctest::JobControl> jc_;
};

TEST_F(JobControlTest, IdentitiesKindsAndStates) {
    const KRecJobDescriptorStruct src{0x7F000001, 0x65000000, 5, 1}, dst{0x7F000001, 0x65000000, 5, 0};
    EXPECT_EQ(ecjcJobDescriptorText(src), u"5-Src");
    EXPECT_EQ(ecjcJobDescriptorText(dst), u"5-Dest");
    EXPECT_EQ(ecjcJobDescriptorText(src, TRUE), u"7f000001-65000000-00000005");
    // A local job's halves: the source first.
    EXPECT_EQ(ecjcJobDescriptorCompare(&src, &dst), -1);
    EXPECT_EQ(ecjcJobDescriptorCompare(&dst, &src), 1);
    // The job number is compared before the role: the destination half of job 5 still comes before
    // the source half of job 6. Source before destination holds only between the halves of one
    // job.
    const KRecJobDescriptorStruct later{0x7F000001, 0x65000000, 6, 1};
    EXPECT_EQ(ecjcJobDescriptorCompare(&dst, &later), -1);
    EXPECT_EQ(ecjcJobDescriptorCompare(&src, &src), 0);

    char16_t name[32];
    EXPECT_EQ(std::u16string(ecjcJobTypeNameGet(14, name)), u"?Unknown type 14");
    EXPECT_EQ(std::u16string(ecjcJobTypeNameGet(KRecjcScanWithIntervalType, name)), u"ScanInterval");
    // An unknown type still has a printable name, as type 14 shows above, but asking for its
    // function table throws.
    for (uint32_t type : {0u, 12u, 13u, 14u})
        EXPECT_EQ(thrownBy([&] { ecjfJobFunctionTableGet(type); }), ecjcErrorNoJobType) << type;
    // The final states are collected over 0 to 17 and compared as a whole, so a state that wrongly
    // became final shows up as well as one that is missing.
    std::vector<uint32_t> finals;
    for (uint32_t s = 0; s <= 17; ++s)
        if (ecjcJobStateIsFinal(s)) finals.push_back(s);
    EXPECT_EQ(finals, (std::vector<uint32_t>{4, 6, 8, 12, 13, 14, 15}));

    // A designed row: the media compaction job hands itself to the
    // media-set manager and runs until the manager reports its end.
    ecjctest::fixtureRowsSet(false);
    EXPECT_EQ(thrownBy([] { oneServerJob(KRecjcMediaCompactType); }), 0u);
    // The order counts: the new job is announced, then handed to the manager, and only then
    // reported in state 2. No final state follows, so the record is still in the active list
    // afterwards.
    EXPECT_EQ(imSeamCallsGet(), (std::vector<std::string>{"tiJobNewNotify 1-Src", "pmmsMediaCompactStart",
                                                           "tiJobStateNotify 1-Src 2"}));
    EXPECT_EQ(__ecjcGlobal.activeJobs->size(), 1u);
}

TEST_F(JobControlTest, StartUpScreenHistoryAndCommands) {
    const std::string shown = screen();
    EXPECT_NE(shown.find("ECJC Initialized"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Source excludes to be added to replication jobs: 4"), std::string::npos) << shown;
    EXPECT_TRUE(std::filesystem::exists(root() + "/unprotected/JobHist.DSS"));
    EXPECT_EQ(output(u"ec\\ecjcDumpAJDList"), "AJDList is empty.\n");
    EXPECT_EQ(cpStandInRun(u"ec\\GlobalGet", {}), reinterpret_cast<uintptr_t>(&__ecjcGlobal));
    EXPECT_EQ(output(u"ec\\ShowINIExcludes"), "<There are no INI exclude rules>\n");

    // Before job control runs, and once it stopped, every operation refuses.
    stop();
    // No job has this identity, yet the code expected is ecjcErrorNotInitialized and not
    // ecjcErrorNoActiveJob: the initialised check comes before the search for the record.
    const KRecJobDescriptorStruct id{1, 2, 3, 1};
    EXPECT_EQ(thrownBy([&] { ecjcJobCancel(&id, FALSE); }), ecjcErrorNotInitialized);
    EXPECT_EQ(thrownBy([&] { ecjcJobExpire(&id); }), ecjcErrorNotInitialized);
    start();
}

TEST_F(JobControlTest, RPCTimeoutCommandsArmOneCallEach) {
    const auto arm = [](uint64_t number, uint64_t after) {
        return output(u"ec\\RPCTimeout", {{u"RPCNumber", number}, {u"bAfter", after}});
    };
    const auto value = [](uint64_t seconds) { return output(u"ec\\RPCTimeoutValue", {{u"Seconds", seconds}}); };
    EXPECT_EQ(arm(2, 0), " [KRSVC will wait for 30 seconds at start of __ecjcDestJobStart_s]\n");
    EXPECT_EQ(ecjcTestRPCDelayPeek(ecjcDelayDestJobStart, FALSE), 30u);
    // The numbers just outside the range on both sides: 1 and 12 are accepted in this test, 0 and
    // 13 are not.
    for (uint64_t number : {0u, 13u}) EXPECT_EQ(arm(number, 0), "?? RPCNumber is out of range\n") << number;
    // Zero only asks for the value and does not set it: the next call still reports 30 as the
    // previous one.
    EXPECT_EQ(value(0), " [Previous value = 30 seconds]\n");
    // A new value leaves the slot armed before it as it was.
    EXPECT_EQ(value(1), " [Previous value = 30 seconds]\n [New timeouts will be 1 seconds]\n");
    EXPECT_EQ(arm(10, 1), " [KRSVC will wait for 1 seconds at end of KRecjcDestJobSummaryStatus_s]\n");
    // Each slot keeps the delay that was current when it was armed, 30 seconds for the first and 1
    // for the second, and the two ends of a call are separate slots.
    EXPECT_EQ(output(u"ec\\RPCTimeoutDisplayAll"),
              " [__ecjcDestJobStart_s (before) delay = 30 seconds]\n"
              " [KRecjcDestJobSummaryStatus_s (after) delay = 1 seconds]\n");
    EXPECT_EQ(output(u"ec\\RPCTimeoutClearAll"),
              " [__ecjcDestJobStart_s (before) delay set to 0]\n"
              " [KRecjcDestJobSummaryStatus_s (after) delay set to 0]\n");
    EXPECT_EQ(output(u"ec\\RPCTimeoutDisplayAll"), "");

    // Armed twice, one delay of the last value, taken by the next call only.
    arm(12, 1);
    // Arming again replaces the delay and does not add to it: the slot holds 1 second, not 2.
    arm(12, 1);
    EXPECT_EQ(ecjcTestRPCDelayPeek(ecjcDelayDestJobParameterChange, TRUE), 1u);
    // This call really waits the armed second and empties the slot. The value was lowered to 1
    // beforehand, so the test does not take half a minute here.
    ecjcTestRPCDelay(ecjcDelayDestJobParameterChange, TRUE);
    EXPECT_EQ(ecjcTestRPCDelayPeek(ecjcDelayDestJobParameterChange, TRUE), 0u);
    EXPECT_EQ(output(u"ec\\RPCTimeoutDisplayAll"), "");
    // Back to the 30 seconds that the first lines of this test expect, should it run again in the
    // same process.
    value(30);
}

TEST_F(JobControlTest, ExcludePaths) {
    // The value as written in the settings, the code of the start and the rules shown. Blanks
    // around an entry go, the drive letter becomes a capital, a path without a drive gets C:, and
    // "\*" is added without doubling the backslash of a root. A comma at the end is harmless, but
    // an empty entry between two others fails the start, as does a name that is not a full path.
    struct Case {
        std::string value;
        uint32_t code;
        std::string shown;
    } cases[] = {
        {"c:\\temp ,d:\\x,", 0, "1. C:\\temp\\*\n2. D:\\x\\*\n"},
        {"/srv/scratch", 0, "1. C:\\srv\\scratch\\*\n"},
        {"c:\\ ", 0, "1. C:\\*\n"},
        {"temp", ecjcErrorExcludePaths, ""},
        {"c:\\a, ,d:\\b", ecjcErrorExcludePaths, ""},
        {"", 0, "<There are no INI exclude rules>\n"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(startWith("ExcludePaths=" + c.value + "\n"), c.code) << c.value;
        if (!c.code) {
            EXPECT_EQ(output(u"ec\\ShowINIExcludes"), c.shown) << c.value;
            stopStarted();
        } else {
            // ecjcInitialize threw, so only the layers beneath it are taken down.
            databaseStop();
        }
    }
    // Forty entries: every one is in the system exclude list.
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "C:\\e" + std::to_string(i) + ",";
    ASSERT_EQ(startWith("ExcludePaths=" + forty + "\n"), 0u);
    EXPECT_EQ(__ecjcGlobal.nIniExcludes, 40u);
    // The 40 entries from the settings plus the 4 that the start-up adds without any settings. The
    // configured ones come first, so the last of them, e39, is at index 39.
    ASSERT_GE(__ecjcGlobal.systemExcludes->nRules, 44u);
    EXPECT_EQ(std::u16string(__ecjcGlobal.systemExcludes->RuleArray[39]->StorePath.Name), u"C:\\e39\\*");
    stopStarted();
    start();
}

TEST_F(JobControlTest, RecycleBinsEndTheSystemList) {
    // A second volume, so that the list must show the recycle folders for each volume and not just
    // for C.
    std::filesystem::create_directories(root() + "/volume-d");
    ASSERT_TRUE(kr::fs::volumeSet(u'D', root() + "/volume-d"));
    ASSERT_EQ(startWith("ExcludeRecycleBin=1\n"), 0u);
    const KRoqRuleArrayStruct* list = __ecjcGlobal.systemExcludes;
    // Also guards the loop below: nRules is unsigned, and with fewer than four rules the
    // subtraction would wrap to a huge index.
    ASSERT_GE(list->nRules, 4u);
    std::vector<std::u16string> last;
    // Two folders on each of two volumes make the last four rules. The names are copied into
    // strings, as the list belongs to job control and is gone after stopStarted.
    for (uint32_t i = list->nRules - 4; i < list->nRules; ++i) last.push_back(list->RuleArray[i]->StorePath.Name);
    EXPECT_EQ(last, (std::vector<std::u16string>{u"C:\\Recycler\\*", u"C:\\Recycled\\*", u"D:\\Recycler\\*",
                                                 u"D:\\Recycled\\*"}));
    // The journal root and the registry store are excluded with what lies
    // beneath them, the dataset folders as folders.
    EXPECT_EQ(list->RuleArray[0]->Flags & (oqRuleExclude | oqRuleSubdirectories), oqRuleExclude | oqRuleSubdirectories);
    EXPECT_EQ(std::u16string(list->RuleArray[1]->StorePath.Name), kr::fs::fromOs(root() + "/registry") + u"\\*");
    EXPECT_EQ(list->RuleArray[2]->Flags & oqRuleSubdirectories, 0u);
    stopStarted();
    start();
}

TEST_F(JobControlTest, HistoryEnumerationNewestFirstSkippingMissingKeys) {
    __ecjcJobEnumHandle e = ecjcJobEnumOpen(TRUE);
    KRecjcJobInfoStruct info{};
    EXPECT_FALSE(ecjcJobEnumFirst(e, &info));
    ecjcJobEnumClose(e);

    __dsdmDatasetHandle h = dsdmDatasetOpen(u"JobHist", FALSE, 512);
    for (int i = 1; i <= 10; ++i) {
        __ecjcJobDescriptorStruct hist{};
        // In a new dataset the unique numbers run from 1 to 10. Each serves as both the job number
        // and the record's key, which is why the enumeration below can be compared by job number.
        hist.jobDesc = {1, 2, dsdmUniqueNumberGet(h), 1};
        hist.jobState = KRecjcJobStateCompleted;
        __ecjcJobRecordCreate(h, hist.jobDesc.jobID, &hist);
    }
    for (uint32_t key : {4u, 7u}) {
        // The delete works on the record that was located last, so each key is located first.
        // Removing 4 and 7 leaves two gaps inside the range of keys.
        dsdmRecordLocateByKey(h, 0, &key);
        dsdmRecordDelete(h);
    }
    dsdmDatasetClose(h);
    e = ecjcJobEnumOpen(TRUE);
    std::vector<uint32_t> seen;
    for (BOOLEAN more = ecjcJobEnumFirst(e, &info); more; more = ecjcJobEnumNext(e, &info)) {
        seen.push_back(info.jobID.jobID);
        EXPECT_EQ(info.jobState, uint32_t{KRecjcJobStateCompleted});
    }
    ecjcJobEnumClose(e);
    EXPECT_EQ(seen, (std::vector<uint32_t>{10, 9, 8, 6, 5, 3, 2, 1}));

    KRecJobDescriptorStruct six{1, 2, 6, 1}, seven{1, 2, 7, 1};
    EXPECT_TRUE(ecjcJobHistoryLookup(&six, &info));
    EXPECT_FALSE(ecjcJobHistoryLookup(&seven, &info));
}

TEST_F(JobControlTest, OneServerJobHistoryCommitAndCompletion) {
    const KRecJobDescriptorStruct id = oneServerJob();
    ASSERT_EQ(id.jobRole, 1u);
    EXPECT_EQ(id.serverID, csLocalAddressGet());
    // Written at the end of the start: Starting in the dataset, Running
    // through the lookup.
    EXPECT_EQ(storedState(id.jobID), uint32_t{KRecjcJobStateStarting});
    KRecjcJobInfoStruct info{};
    ASSERT_TRUE(ecjcJobHistoryLookup(&id, &info));
    EXPECT_EQ(info.jobState, uint32_t{KRecjcJobStateRunning});
    EXPECT_EQ(std::u16string(info.jobName), u"Local job");
    EXPECT_EQ(std::u16string(info.destName), u"");

    // The active enumeration, detached between calls.
    __ecjcJobEnumHandle e = ecjcJobEnumOpen(FALSE);
    ASSERT_TRUE(ecjcJobEnumFirst(e, &info));
    // ecjcJobEnumFirst leaves the enumeration attached, so attaching again is refused. Once
    // detached, a second detach and a plain next are refused too, and only ecjcJobEnumNextAttach
    // carries on.
    EXPECT_EQ(thrownBy([&] { ecjcJobEnumNextAttach(e, &info); }), ecjcErrorEnumAttached);
    EXPECT_EQ(info.jobID.jobID, id.jobID);
    ecjcJobEnumDetach(e);
    EXPECT_EQ(thrownBy([&] { ecjcJobEnumDetach(e); }), ecjcErrorEnumNotAttached);
    EXPECT_EQ(thrownBy([&] { ecjcJobEnumNext(e, &info); }), ecjcErrorEnumNotAttached);
    // Started while the enumeration is detached. The list is sorted by start time and then
    // identity, so the new job stands behind the first and the enumeration still comes to it.
    const KRecJobDescriptorStruct second = oneServerJob(KRecjcTestType, u"Second");
    EXPECT_TRUE(ecjcJobEnumNextAttach(e, &info));
    EXPECT_EQ(info.jobID.jobID, second.jobID);
    EXPECT_FALSE(ecjcJobEnumNext(e, &info));
    ecjcJobEnumClose(e);

    // A row without Commit makes the request fail with ecjcErrorNoCommit. The rows are set again
    // after each change, so that the function table follows the behaviour.
    ecjctest::rowBehaviour().Commit = false;
    ecjctest::fixtureRowsSet();
    EXPECT_EQ(thrownBy([&] { ecjcJobCommit(&id); }), ecjcErrorNoCommit);
    ecjctest::rowBehaviour().Commit = true;
    ecjctest::fixtureRowsSet();
    ecjcJobCommit(&id);
    EXPECT_EQ(ecsmtest::storedCount(&id, ecjcStatusCommitted), 1u);

    ecjctest::rowCallsTake();
    ecjcJobComplete(&id);
    EXPECT_EQ(ecjctest::rowCallsTake(), (std::vector<std::string>{"Complete " + kr::toOs(ecjcJobDescriptorText(id))}));
    EXPECT_EQ(find(id), nullptr);
    EXPECT_EQ(storedState(id.jobID), uint32_t{KRecjcJobStateCompleted});
    EXPECT_EQ(thrownBy([&] { ecjcJobComplete(&id); }), ecjcErrorNoActiveJob);
    ecjcJobCancel(&second, FALSE);
    EXPECT_EQ(storedState(second.jobID), uint32_t{KRecjcJobStateCanceled});
    EXPECT_TRUE(__ecjcGlobal.activeJobs->empty());
}

TEST_F(JobControlTest, JanitorDeletesWhatWasNotUpdatedSinceTheCutOff) {
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"JobHist", FALSE, 512);
    const pidtTime now = pidtTimeGet(nullptr);
    for (int i = 1; i <= 5; ++i) {
        __ecjcJobDescriptorStruct hist{};
        hist.jobDesc = {1, 2, dsdmUniqueNumberGet(h), 1};
        hist.jobState = KRecjcJobStateCompleted;
        // Two days back is before yesterday's midnight at any time of day: with days of 24 hours
        // that midnight is less than 48 hours ago. The records dated now lie after both cut-offs
        // used below.
        hist.timeUpdated = i <= 3 ? now - 2 * 86400 : now;  // three from before yesterday
        __ecjcJobRecordCreate(h, hist.jobDesc.jobID, &hist);
    }
    dsdmDatasetClose(h);
    // The janitor runs as a job of its own, which logs what it deleted.
    const ecjctest::Record janitorJob = ecjctest::activeJob(99);
    const KRecJobDescriptorStruct janitor = *ecjctest::idOf(janitorJob);
    ecjcJanitor(&janitor, 1);  // yesterday's midnight: the three older go
    EXPECT_EQ(ecsmtest::storedCount(&janitor, ecjcStatusHistoryDeleted), 1u);
    // Keys 1 to 3 are gone, so the lowest key moves up to 4. The second run deletes nothing and
    // therefore records no status, which keeps the count at 1.
    EXPECT_EQ(__ecjcGlobal.lowestHistKey.load(), 4u);
    ecjcJanitor(&janitor, 0);  // today's midnight: nothing more
    EXPECT_EQ(ecsmtest::storedCount(&janitor, ecjcStatusHistoryDeleted), 1u);
    KRecjcJobInfoStruct info{};
    __ecjcJobEnumHandle e = ecjcJobEnumOpen(TRUE);
    std::vector<uint32_t> seen;
    for (BOOLEAN more = ecjcJobEnumFirst(e, &info); more; more = ecjcJobEnumNext(e, &info))
        seen.push_back(info.jobID.jobID);
    ecjcJobEnumClose(e);
    EXPECT_EQ(seen, (std::vector<uint32_t>{5, 4}));
}

TEST_F(JobControlTest, CorruptHistoryStopsTheStart) {
    enum Damage { NoPackage, WrongType, TwoPackages };
    for (Damage damage : {NoPackage, WrongType, TwoPackages}) {
        stop();
        // Each kind of damage gets a new dataset, or the record of the round before would already
        // fail the start. Job control has to be stopped while the folder is removed.
        std::filesystem::remove_all(root() + "/unprotected");
        start();
        __dsdmDatasetHandle h = dsdmDatasetOpen(u"JobHist", FALSE, 512);
        uint32_t key = dsdmUniqueNumberGet(h);
        dsdmRecordNew(h, &key);
        // NoPackage leaves the record empty, WrongType gives it one package of the right size but
        // another type, and TwoPackages gets a valid one here and a second below.
        if (damage != NoPackage)
            dsdmPackageAdd(h, nullptr, damage == WrongType ? dsdmPackageLogStatus : dsdmPackageHistoricalJob,
                           ecjcHistorySize);
        if (damage == TwoPackages) dsdmPackageAdd(h, nullptr, dsdmPackageHistoricalJob, ecjcHistorySize);
        dsdmRecordRelease(h);
        dsdmDatasetClose(h);
        // The statuses are compared with the count taken before the start, so those of earlier
        // rounds do not matter. The count afterwards is read before databaseStop, while the status
        // log still runs.
        const uint32_t before = ecsmtest::storedCount(nullptr, ecjcErrorHistoryCorrupt);
        EXPECT_EQ(startWith(""), ecjcErrorHistoryCorrupt) << damage;
        EXPECT_EQ(ecsmtest::storedCount(nullptr, ecjcErrorHistoryCorrupt), before + 1) << damage;
        databaseStop();
        EXPECT_NE(screen().find("ecjcInitialize:  JobHistory dataset corrupt!"), std::string::npos);
    }
    // The last round left a damaged dataset behind, with which the start below would fail.
    std::filesystem::remove_all(root() + "/unprotected");
    start();
}

TEST_F(JobControlTest, UnfinishedJobsAreCrashedAtTheNextStart) {
    // What a service that was killed with jobs running leaves behind.
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"JobHist", FALSE, 512);
    std::vector<uint32_t> keys;
    for (uint32_t state : {KRecjcJobStateStarting, KRecjcJobStateRunning, KRecjcJobStateCompleted}) {
        __ecjcJobDescriptorStruct hist{};
        hist.jobDesc = {1, 2, dsdmUniqueNumberGet(h), 1};
        hist.jobState = state;
        __ecjcJobRecordCreate(h, hist.jobDesc.jobID, &hist);
        keys.push_back(hist.jobDesc.jobID);
    }
    dsdmDatasetClose(h);
    const uint32_t before = ecsmtest::storedCount(nullptr, ecjcStatusJobCrashed);
    // These records have no entry in the active list, so the shut-down does not cancel them; it is
    // the next start that finds them unfinished. It marks the Starting and the Running one as
    // crashed, with one status each, and leaves the completed one alone.
    stop();
    start();
    EXPECT_EQ(storedState(keys[0]), uint32_t{KRecjcJobStateCrashed});
    EXPECT_EQ(storedState(keys[1]), uint32_t{KRecjcJobStateCrashed});
    EXPECT_EQ(storedState(keys[2]), uint32_t{KRecjcJobStateCompleted});
    EXPECT_EQ(ecsmtest::storedCount(nullptr, ecjcStatusJobCrashed), before + 2);
    EXPECT_EQ(__ecjcGlobal.lowestHistKey.load(), keys[0]);
}

TEST_F(JobControlTest, LockOnARecordDeletedMeanwhileFailsAndKeepsTheCounts) {
    const KRecJobDescriptorStruct id{1, 2, 3, 1};
    ecjcActiveJobDescriptor r = __ecjcActiveJobCreate(&id, u"Held", nullptr, 0);
    ecjcActiveJobDescReference(r, "holder");  // keeps it for the look afterwards
    uint32_t code = 0;
    std::thread waiter([&] {
        code = thrownBy([&] { ecjcActiveJobDescLock(r, "waiter", FALSE); });
    });
    // Waits until the other thread is counted in ExtraRefs, that is, until it is waiting for the
    // lock that the maker still holds. Only then is the record destroyed under a real waiter.
    ASSERT_TRUE(krtest::within(5000, [&] { return r->ExtraRefs.load() == 1; }));
    __ecjcActiveJobDescriptorDestruct(r);
    // Giving up the lock wakes the waiter, which finds the record destroyed and throws. Its own
    // count is taken back, so only the holder's reference remains, and that alone keeps the record
    // in the list until it is dropped.
    ecjcActiveJobDescUnlock(r, "maker");
    waiter.join();
    EXPECT_EQ(code, ecjcErrorNoActiveJob);
    EXPECT_EQ(r->descRefCount.load(), 1);
    EXPECT_EQ(r->ExtraRefs.load(), 0);
    EXPECT_EQ(find(id), r);
    ecjcActiveJobDescDereference(r, "holder");
    EXPECT_TRUE(__ecjcGlobal.activeJobs->empty());
}

TEST_F(JobControlTest, LastDereferenceOfADisconnectedRecordDestroysIt) {
    const KRecJobDescriptorStruct id{1, 2, 4, 1};
    ecjcActiveJobDescriptor r = __ecjcActiveJobCreate(&id, u"Lost", nullptr, 0);
    r->bSource = TRUE;
    r->pPrivateJobState = pimCalloc(1, 48);
    // Static, because a lambda that becomes a plain function pointer cannot capture a local
    // variable. It is cleared on each run, as a static keeps its value between runs.
    static bool cleaned;
    cleaned = false;
    r->pPrivateJobCleanup = [](ecjcActiveJobDescriptor) { cleaned = true; };
    ecjcActiveJobDescReference(r, "holder");
    ecjcActiveJobDescUnlock(r, "maker");
    // Without this flag a count of zero does not remove a record: an idle job stays in the active
    // list with no references at all.
    r->bDisconnected = TRUE;
    // The source half's running statuses go with it.
    ecsmStatusSetNoLookup(r, 0x982E2402, FALSE);
    EXPECT_EQ(output(u"ecsm\\StatusDump"), "4-Src: maintype='<none>', entries=1\n");
    imSeamCallsClear();
    ecjcActiveJobDescDereference(r, "holder");
    EXPECT_EQ(find(id), nullptr);
    EXPECT_TRUE(cleaned);
    EXPECT_EQ(imSeamCallsGet(), (std::vector<std::string>{"tiJobGoneNotify 4-Src 1"}));
    EXPECT_EQ(output(u"ecsm\\StatusDump"), "");
}

TEST_F(JobControlTest, DottedCallerTextsAreNotLogged) {
    const KRecJobDescriptorStruct id{1, 2, 5, 1};
    ecjcActiveJobDescriptor r = __ecjcActiveJobCreate(&id, u"Quiet", nullptr, 0);
    ecjcActiveJobDescReference(r, ".quiet reference");
    ecjcActiveJobDescDereference(r, ".quiet reference");
    ecjcActiveJobDescReference(r, "loud reference");
    ecjcActiveJobDescDereference(r, "loud reference");
    const std::string shown = screen();
    EXPECT_EQ(shown.find("quiet reference"), std::string::npos) << shown;
    // The maker's lock counts as one, so the reference raises the count to 2 and dropping it
    // brings back 1. The calls whose text begins with a dot change the count in the same way but
    // print nothing.
    EXPECT_NE(shown.find("AJD 5-Src Ref to 2 - loud reference"), std::string::npos) << shown;
    EXPECT_NE(shown.find("AJD 5-Src Unref refCount=1 - loud reference"), std::string::npos) << shown;
    // The maker still holds the record here, so it goes only with the unlock that follows.
    __ecjcActiveJobDescriptorDestruct(r);
    ecjcActiveJobDescUnlock(r, "maker");
}

TEST_F(JobControlTest, MappingTablesThatAreNotPairsAreRefused) {
    const KRpsJobParamsStruct p = params(KRecjcTestType);
    KRpsStorepathMappingTableStruct table{};
    KRsfStorePath path = sfspStorePathCreate(NTSystemRooted, u"\\\\S\\C:\\", nullptr, nullptr);
    // Every slot is filled with the same path, so a refusal comes from the count or from the hole
    // made on purpose, not from a slot that happens to be null.
    for (auto& slot : table.StorePaths) slot = path;
    struct Case {
        uint32_t count;
        bool hole;
    } cases[] = {{53, false}, {54, false}, {3, false}, {4, true}};
    // 53 and 3 are odd and cannot be pairs. 54 is even and has no hole, so it is the number itself
    // that is refused. 4 would be two pairs, but its second slot is null.
    char16_t host[128];
    csHostNameGet(host);
    for (const Case& c : cases) {
        table.NumStorePaths = c.count;
        table.StorePaths[1] = c.hole ? nullptr : path;
        // Filled with nines so that the check below can tell that the failing call cleared the
        // identity and did not just leave it alone.
        KRecJobDescriptorStruct id{9, 9, 9, 9};
        EXPECT_EQ(thrownBy([&] { KRecjcJobStart_s(nullptr, u"", host, u"Mapped", nullptr, &table, &p, 3, &id); }),
                  ecjcErrorMappingTable)
            << c.count;
        EXPECT_EQ(id.jobID, 0u);
    }
    // All slots share this one path, so it is freed once and not slot by slot.
    sfspStorePathFree(path);
    EXPECT_TRUE(__ecjcGlobal.activeJobs->empty());
}

TEST_F(JobControlTest, UserCancelOfJanitorAndMediaCompactionIsRefused) {
    for (uint32_t type : {KRecjcJanitorType, KRecjcMediaCompactType}) {
        const KRecJobDescriptorStruct id = oneServerJob(type);
        EXPECT_EQ(thrownBy([&] { ecjcJobUserCancel(&id); }), ecjcErrorNoUserCancel) << type;
        // The refusal comes before a thread is counted, and the reference count of 0 shows that
        // nothing is left held on the record.
        EXPECT_EQ(__ecjcGlobal.workerThreads.load(), 0);
        EXPECT_EQ(find(id)->descRefCount.load(), 0);
    }
    const KRecJobDescriptorStruct test = oneServerJob();
    ecjcJobUserCancel(&test);
    // The cancel that is allowed is carried on by a thread after the call has returned, so the
    // test waits both for the record to go and for the thread to be counted out.
    EXPECT_TRUE(krtest::within(5000, [&] { return find(test) == nullptr && __ecjcGlobal.workerThreads == 0; }));
}

TEST_F(JobControlTest, ExpireAsksCheckExpireWhenTheRowHasIt) {
    // A checkExpire of -1 stands for a row without the function, and then the job expires unasked;
    // 0 and 1 are the answers of a row that has it. A job that may not expire yet is no error: the
    // call returns normally and the job stays active.
    struct Case {
        int checkExpire;
        bool expires;
    } cases[] = {{-1, true}, {0, false}, {1, true}};
    for (const Case& c : cases) {
        ecjctest::rowBehaviour().CheckExpire = c.checkExpire;
        ecjctest::fixtureRowsSet();
        const KRecJobDescriptorStruct id = oneServerJob();
        ecjctest::rowCallsTake();
        EXPECT_EQ(thrownBy([&] { ecjcJobExpire(&id); }), 0u);
        const std::string job = kr::toOs(ecjcJobDescriptorText(id));
        std::vector<std::string> calls;
        if (c.checkExpire >= 0) calls.push_back("CheckExpire " + job);
        if (c.expires) calls.push_back("Expire " + job);
        EXPECT_EQ(ecjctest::rowCallsTake(), calls) << c.checkExpire;
        EXPECT_EQ(find(id) == nullptr, c.expires);
        if (!c.expires) {
            ecjcJobCancel(&id, FALSE);
        } else {
            EXPECT_EQ(storedState(id.jobID), uint32_t{KRecjcJobStateExpired});
        }
    }
}

TEST_F(JobControlTest, RestartsAfterErrorsAreLimited) {
    startWith("MaximumJobRestartAttempts=2\n");
    ecjctest::fixtureRowsSet();
    const KRecJobDescriptorStruct id = oneServerJob();
    ecjcActiveJobDescriptor r = find(id);
    // With a limit of 2, rounds 1 and 2 restart the job and take its instance from 1 to 3. Round 3
    // is refused: the instance and the error count stay at 3 and 2, the restart flag is cleared
    // and one status is recorded. The record must be set for a restart anew, under its lock,
    // before each round.
    for (int n = 1; n <= 3; ++n) {
        ecjcActiveJobDescLock(r, "test", FALSE);
        ecjcJobRestartSet(r, TRUE, TRUE);
        ecjcActiveJobDescUnlock(r, "test");
        const uint32_t code = thrownBy([&] { ecjcJobRestart(&id); });
        EXPECT_EQ(code, n <= 2 ? 0u : ecjcErrorRestartLimit) << n;
    }
    EXPECT_EQ(r->jobInstance, 3u);
    EXPECT_EQ(r->numErrorRestarts, 2u);
    EXPECT_FALSE(r->bRestart);
    EXPECT_EQ(ecsmtest::storedCount(&id, ecjcStatusRestartFailed), 1u);
    // A restart that the record was not set for is refused.
    EXPECT_EQ(thrownBy([&] { ecjcJobRestart(&id); }), ecjcStatusRestartFailed);
    // A refused restart does not end the job; its record is still active and has to be cancelled.
    ecjcJobCancel(&id, FALSE);
    stopStarted();
    start();
}

TEST_F(JobControlTest, ParameterChangeRestartsWhenTheJobTypeAsks) {
    const KRecJobDescriptorStruct id = oneServerJob();
    KRpsJobParamsStruct changed = params(KRecjcTestType);
    changed.U.test.nSecs = 77;
    ecjcJobParameterChange(&id, &changed);
    ecjcActiveJobDescriptor r = find(id);
    EXPECT_EQ(r->jobHistDescriptor.jobParams.U.test.nSecs, 77u);
    EXPECT_EQ(r->jobInstance, 1u);
    ecjctest::rowBehaviour().ChangeRestarts = true;
    changed.U.test.nSecs = 78;
    ecjctest::rowCallsTake();
    ecjcJobParameterChange(&id, &changed);
    const std::string job = kr::toOs(ecjcJobDescriptorText(id));
    // The restart cancels the running instance before it starts the next, and the job type is
    // asked about the change before either.
    EXPECT_EQ(ecjctest::rowCallsTake(),
              (std::vector<std::string>{"ParameterChange " + job, "Cancel " + job, "Start " + job}));
    EXPECT_EQ(r->jobInstance, 2u);
    EXPECT_EQ(r->jobHistDescriptor.jobParams.U.test.nSecs, 78u);
    // A restart caused by new parameters does not count towards the limit on restarts after
    // errors.
    EXPECT_EQ(r->numErrorRestarts, 0u);
    EXPECT_EQ(ecsmtest::storedCount(&id, ecjcStatusChangeRestarts), 1u);
    // During a restart a change is refused and records nothing.
    ecjcActiveJobDescLock(r, "test", FALSE);
    // Set by hand under the lock to stand for a restart under way, and cleared before the unlock
    // so that the cancel at the end meets an ordinary record.
    r->bRestart = TRUE;
    EXPECT_EQ(thrownBy([&] { ecjcJobParameterChange(&id, &changed); }), ecjcErrorChangeWhileRestarting);
    r->bRestart = FALSE;
    ecjcActiveJobDescUnlock(r, "test");
    EXPECT_EQ(ecsmtest::storedCount(&id, ecjcStatusChangeFailed), 0u);
    ecjcJobCancel(&id, FALSE);
}

TEST_F(JobControlTest, ShutDownCancelsEachJobOnceAndWaitsForItsHolders) {
    const KRecJobDescriptorStruct id = oneServerJob();
    ecjcActiveJobDescriptor r = find(id);
    ecjcActiveJobDescReference(r, "late holder");
    // Drops its reference 400 milliseconds later, so the shut-down has to wait with the job
    // already cancelled. The record pointer is captured by value and is good until this last
    // reference goes.
    std::thread holder([r] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ecjcActiveJobDescDereference(r, "late holder");
    });
    stop();
    holder.join();
    const std::string shown = screen(), line = "ecjcDeInitialize,  Canceling job " + kr::toOs(ecjcJobDescriptorText(id));
    EXPECT_NE(shown.find(line), std::string::npos) << shown;
    // The first and the last occurrence are the same, so the line is there exactly once: waiting
    // for the holder does not cancel the job again.
    EXPECT_EQ(shown.find(line), shown.rfind(line));
    EXPECT_NE(shown.find("is locked; waiting"), std::string::npos) << shown;
    EXPECT_EQ(__ecjcGlobal.workerThreads.load(), 0);
    EXPECT_EQ(__ecjcGlobal.waitThreads.load(), 0);
    EXPECT_EQ(__ecjcGlobal.activeJobs, nullptr);
    start();
}

}  // namespace

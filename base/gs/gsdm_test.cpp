/*
 * Tests the disk monitor by setting a volume's free bytes, moving a manual clock on by one cycle
 * and comparing the callbacks the pass made. Measurements and callbacks run on the scan thread, so
 * the data they share with the test thread is guarded by mutexes. A registration needs two passes
 * before its first call, because a pass measures first and attaches new registrations at its end.
 * Other tests query volume sizes on the real file system, check the attached error fields, and
 * restart the monitor with different cycle settings.
 */
#include "base/gs/gsdm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/cp/cp_standin.h"
#include "base/gs/gsdm_internal.h"
#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "tests/support/krbase_env.h"

namespace {

using krtest::thrownBy;

struct Call {
    uintptr_t user;
    gsdmTransition transition;
    uint64_t threshold;
    uint64_t freeBytes;
    bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Call& c) {
    return out << "{user " << c.user << ", transition " << c.transition << ", threshold " << c.threshold
               << ", free " << c.freeBytes << "}";
}

// What the callbacks saw, and on which thread.
std::mutex recordMutex;
std::vector<Call> recorded;
std::vector<std::u16string> threadNames;

void recorder(gsdmTransition transition, uint64_t threshold, uintptr_t user, uint64_t freeBytes, uint64_t) {
    char16_t name[40] = {};
    pitThreadNameGet(pitThreadIdGet(), name);
    std::lock_guard lock(recordMutex);
    recorded.push_back({user, transition, threshold, freeBytes});
    threadNames.emplace_back(name);
}

constexpr uint64_t kTotal = 1'000'000;

// The monitor on a manual clock, over volumes whose free bytes the test
// sets (one byte per cluster).
class DiskMonitor : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        gsdmDeinitialize();
        _gsdmSpaceSourceSet([this](std::u16string_view root, gsdmSpace& space) {
            std::lock_guard lock(spaceMutex_);
            auto it = free_.find(std::u16string(root));
            // A volume without an entry and one set to nullopt both fail with EIO; the monitor
            // then records its free space as unknown.
            if (it == free_.end() || !it->second) return EIO;
            space = {1, kTotal, *it->second};
            return 0;
        });
        _gsdmClockManualSet(true);
        gsdmInitialize();
        taken();
    }
    void TearDown() override {
        // Stops the scan thread before the source goes: the lambda holds `this` and uses the mutex
        // and map of the fixture.
        gsdmDeinitialize();
        _gsdmSpaceSourceSet({});
        _gsdmClockManualSet(false);
        KrBaseTest::TearDown();
    }

    // Free bytes of a volume; nothing makes its measurement fail.
    void freeSet(const std::u16string& root, std::optional<uint64_t> bytes) {
        std::lock_guard lock(spaceMutex_);
        free_[root] = bytes;
    }

    // One scan cycle: the clock moves on and the pass completes.
    void scan() {
        // Read before the clock moves. Read afterwards, the count could already include this pass,
        // and the wait would be for one that no clock movement starts.
        uint64_t done = _gsdmScanPassCount();
        // Five seconds is the default cycle, so one step reaches one deadline. The next deadline
        // is set before a pass is counted, so calls of scan() can follow each other directly.
        _gsdmClockAdvance(5);
        ASSERT_TRUE(_gsdmScanPassWait(done + 1, 10000)) << "scan pass did not complete";
    }

    // Hands over the calls since the last take and empties the record. The thread names go too, so
    // a test that wants them must look first.
    static std::vector<Call> taken() {
        std::lock_guard lock(recordMutex);
        std::vector<Call> out;
        out.swap(recorded);
        threadNames.clear();
        return out;
    }

    static std::string dump() {
        krtest::ScreenCapture capture;
        cpStandInRun(u"gsdm/ScanStateDump", {});
        return capture.text();
    }

private:
    std::mutex spaceMutex_;
    std::map<std::u16string, std::optional<uint64_t>> free_;
};

// Each row registers afresh, expects one initial call for `before` and then at most one crossing
// for `after`. For 1000 -> 1001 the first value counts as at or below, and the second crosses
// upwards since 1000 <= 1000 < 1001.
TEST_F(DiskMonitor, InitialCallAndOneStepOfFreeSpace) {
    constexpr uint64_t T = 1000;
    struct Row {
        uint64_t before, after;
        gsdmTransition initial;
        std::optional<gsdmTransition> crossing;
    };
    const Row rows[] = {
        {T, T + 1, gsdmInitialAtOrBELOW, gsdmTransitionABOVE},  // exactly at the threshold is "at or below"
        {T + 1, T, gsdmInitialABOVE, gsdmTransitionBELOW},      // and moving back onto it crosses down
        {T, T - 1, gsdmInitialAtOrBELOW, std::nullopt},         // stays at or below
        {T + 1, T + 1, gsdmInitialABOVE, std::nullopt},
        {2 * T, T + 1, gsdmInitialABOVE, std::nullopt},
        {T / 2, 5 * T, gsdmInitialAtOrBELOW, gsdmTransitionABOVE},
        {5 * T, T / 2, gsdmInitialABOVE, gsdmTransitionBELOW},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.before << " -> " << row.after);
        freeSet(u"C:\\", row.before);
        gsdmHandle h = gsdmCallbackRegister(u"C:\\data\\cache", T, 7, recorder);
        ASSERT_NE(h, nullptr);
        scan();  // attaches the registration
        EXPECT_TRUE(taken().empty());
        scan();  // measures and makes the initial call
        EXPECT_EQ(taken(), (std::vector<Call>{{7, row.initial, T, row.before}}));
        freeSet(u"C:\\", row.after);
        scan();
        std::vector<Call> expected;
        if (row.crossing) expected.push_back({7, *row.crossing, T, row.after});
        EXPECT_EQ(taken(), expected);
        // Without registrations the volume is dropped, so the next row starts with an unknown
        // previous value and its first measurement cannot count as a crossing.
        gsdmCallbackUnregister(h);
        scan();  // frees the registration and its volume
    }
}

// The list is kept in ascending threshold order with the latest first among equals: 1 (100), then
// 22, 21, 20 (200 each), then 3 (300). Rises walk it forwards, falls and initial calls backwards.
TEST_F(DiskMonitor, CallsRunOnTheScanThreadInThresholdOrder) {
    freeSet(u"C:\\", 50);
    gsdmCallbackRegister(u"c:\\a", 300, 3, recorder);
    gsdmCallbackRegister(u"C:\\b", 100, 1, recorder);
    gsdmCallbackRegister(u"C:\\c", 200, 20, recorder);
    gsdmCallbackRegister(u"C:\\d", 200, 21, recorder);  // same pass, later: before 20
    scan();
    gsdmCallbackRegister(u"C:\\e", 200, 22, recorder);  // later pass: before 21 and 20
    scan();
    // Initial calls walk from the highest threshold down.
    std::vector<Call> initial = taken();
    // Four, not five: user 22 is attached at the end of this pass, after the initial calls have
    // been made.
    ASSERT_EQ(initial.size(), 4u);
    EXPECT_EQ(initial[0].user, 3u);
    EXPECT_EQ(initial[3].user, 1u);
    scan();  // the registration of the later pass gets its initial call
    EXPECT_EQ(taken(), (std::vector<Call>{{22, gsdmInitialAtOrBELOW, 200, 50}}));

    freeSet(u"C:\\", 1000);
    scan();
    {
        // The names are checked before taken() clears them; they belong to the calls of the rise.
        std::lock_guard lock(recordMutex);
        for (const auto& name : threadNames) EXPECT_EQ(kr::toOs(name), "Disk Monitor Scan");
    }
    std::vector<uintptr_t> rising;
    for (const Call& c : taken()) {
        EXPECT_EQ(c.transition, gsdmTransitionABOVE);
        rising.push_back(c.user);
    }
    EXPECT_EQ(rising, (std::vector<uintptr_t>{1, 22, 21, 20, 3}));

    freeSet(u"C:\\", 0);
    scan();
    std::vector<uintptr_t> falling;
    for (const Call& c : taken()) {
        EXPECT_EQ(c.transition, gsdmTransitionBELOW);
        falling.push_back(c.user);
    }
    EXPECT_EQ(falling, (std::vector<uintptr_t>{3, 20, 21, 22, 1}));
}

// A failed measurement sets the current value to unknown, and the next pass takes that over as the
// previous one. The first success afterwards therefore has nothing to compare with: it makes
// outstanding initial calls but no transitions.
TEST_F(DiskMonitor, AFailedScanLeavesNoPreviousValue) {
    freeSet(u"D:\\", 1000);
    gsdmCallbackRegister(u"D:\\x", 1500, 1, recorder);
    scan();
    scan();
    EXPECT_EQ(taken(), (std::vector<Call>{{1, gsdmInitialAtOrBELOW, 1500, 1000}}));

    freeSet(u"D:\\", std::nullopt);
    gsdmCallbackRegister(u"D:\\y", 1200, 2, recorder);
    scan();
    scan();  // the new registration waits for a successful scan
    EXPECT_TRUE(taken().empty());

    freeSet(u"D:\\", 2000);  // no previous value: no transition for 1
    scan();
    // Registration 1 had its initial call before the failures and gets no second one; 2 gets its
    // first here, with 2000 > 1200.
    EXPECT_EQ(taken(), (std::vector<Call>{{2, gsdmInitialABOVE, 1200, 2000}}));

    // Both cross downwards now; 1 missed its rise during the failed scans.
    freeSet(u"D:\\", 1000);
    scan();
    EXPECT_EQ(taken(), (std::vector<Call>{{1, gsdmTransitionBELOW, 1500, 1000}, {2, gsdmTransitionBELOW, 1200, 1000}}));
}

// The pass after an unregistration skips the call and then frees the registration, so one scan is
// enough for both.
TEST_F(DiskMonitor, UnregisteredCallbacksAreNotCalledAndAreFreed) {
    freeSet(u"C:\\", 100);
    gsdmHandle keep = gsdmCallbackRegister(u"C:\\", 500, 1, recorder);
    gsdmHandle drop = gsdmCallbackRegister(u"C:\\", 600, 2, recorder);
    scan();
    gsdmCallbackUnregister(drop);  // before its initial call
    scan();
    EXPECT_EQ(taken(), (std::vector<Call>{{1, gsdmInitialAtOrBELOW, 500, 100}}));
    EXPECT_NE(dump().find("1 volumes, 1 registrations"), std::string::npos);

    gsdmCallbackUnregister(keep);
    freeSet(u"C:\\", 1000);
    scan();
    EXPECT_TRUE(taken().empty());
    EXPECT_NE(dump().find("0 volumes, 0 registrations"), std::string::npos);
}

// A stopped scan thread could not attach anything, so registering returns null, both after the
// shutdown alone and after the full deinitialization. Unregistering null must pass without an
// error.
TEST_F(DiskMonitor, RegistrationOnlyWhileRunning) {
    gsdmScanShutdown();
    EXPECT_EQ(gsdmCallbackRegister(u"C:\\", 1, 1, recorder), nullptr);
    gsdmDeinitialize();
    EXPECT_EQ(gsdmCallbackRegister(u"C:\\", 1, 1, recorder), nullptr);
    gsdmCallbackUnregister(nullptr);
    EXPECT_EQ(dump(), "\nScanner Stopped and Terminated\n0 volumes, 0 registrations\n");
    // A bad path is an error whether or not the monitor runs.
    EXPECT_EQ(thrownBy([] { gsdmCallbackRegister(u"data\\cache", 1, 1, recorder); }), gsdmErrorPathName);
}

// The first dump shows registrations attached but nothing measured: both sizes hold the unknown
// value, 2^64 - 1, and the cluster figures are 0. User data is printed in hexadecimal, and 500
// stands before 2000 although it was registered later.
TEST_F(DiskMonitor, ScanStateDump) {
    freeSet(u"C:\\", 1000);
    gsdmCallbackRegister(u"C:\\", 2000, 0xb2, recorder);
    gsdmCallbackRegister(u"/var/tmp", 500, 0xa1, recorder);  // Linux form: volume C:
    scan();
    EXPECT_EQ(dump(),
              "\nScanner Running and Alive\n"
              "Scan cycle time is: 5 seconds\n"
              "Volume: C:\\, sc 18446744073709551615 sp 18446744073709551615 BPC 0 TC 0\n"
              "    TH 500 UD a1 Enabled NoInitialCall\n"
              "    TH 2000 UD b2 Enabled NoInitialCall\n"
              "1 volumes, 2 registrations\n");
    scan();
    EXPECT_EQ(dump(),
              "\nScanner Running and Alive\n"
              "Scan cycle time is: 5 seconds\n"
              "Volume: C:\\, sc 1000 sp 18446744073709551615 BPC 1 TC 1000000\n"
              "    TH 500 UD a1 Enabled InitialCall\n"
              "    TH 2000 UD b2 Enabled InitialCall\n"
              "1 volumes, 2 registrations\n");

    EXPECT_EQ(cpStandInSyntaxGet(u"gsdm/ScanStateDump"), std::u16string(u"gsdm/ScanStateDump"));
    krtest::ScreenCapture help;
    cpStandInHelp(u"gsdm/ScanStateDump", HelpShort);
    cpStandInHelp(u"gsdm/ScanStateDump", HelpLong);
    EXPECT_EQ(help.text(),
              "ScanStateDump: List current state of scanner on console.\n"
              "This command lists the current state of the scanner on the console.\n"
              "  The scanner state includes volume information and callback\n"
              "  registrations.\n");
}

// The volume queries on the real file system.
class VolumeSize : public KrBaseTest {};

TEST_F(VolumeSize, MeasuresTheVolumeOfAPath) {
    uint64_t total = gsdmVolumeSizeTotalGet(u"C:\\");
    uint64_t available = gsdmVolumeSizeAvailableGet(u"c:\\no\\such\\file");
    EXPECT_GT(total, 0u);
    EXPECT_LE(available, total);
    // A Linux path lies on the volume that holds it: by default C:.
    EXPECT_EQ(gsdmVolumeSizeTotalGet(kr::u16(root()).c_str()), total);
}

// Checks the code together with the attached error number and path. The path comes back as it was
// passed, not cut to a root, and a null path comes back as an empty text.
TEST_F(VolumeSize, Errors) {
    struct Row {
        const char16_t* path;
        uint32_t code;
        uint32_t ntError;
    };
    const Row rows[] = {
        {u"", gsdmErrorPathName, 0},
        {nullptr, gsdmErrorPathName, 0},
        {u"1:\\x", gsdmErrorPathName, 0},
        {u"relative\\path", gsdmErrorPathName, 0},
        {u"Q:\\", gsdmErrorVolumeQuery, ENOENT},  // no such volume in the table
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path ? kr::toOs(row.path) : "(null)");
        uint32_t ntError = 0;
        std::u16string pathName;
        uint32_t code = 0;
        // Both lookups start from the front of the buffer, so the test does not depend on the
        // order in which the fields were attached. Without an exception `code` stays 0 and the
        // comparison below fails.
        TRY {
            gsdmVolumeSizeAvailableGet(row.path);
        } CATCH {
            code = CATCH_CODE;
            if (void* n = gseaInfoFieldIDGet(nullptr, TRUE, KRgseaNTError)) std::memcpy(&ntError, n, 4);
            if (auto* p = static_cast<char16_t*>(gseaInfoFieldIDGet(nullptr, TRUE, KRgseaPathName))) pathName = p;
        } END
        EXPECT_EQ(code, row.code);
        EXPECT_EQ(ntError, row.ntError);
        EXPECT_EQ(pathName, row.path ? row.path : u"");
    }
}

// "Disk Monitor" ScanCycle: 1 to 600 seconds, anything else is 5 with
// the warning.
class ScanCycle : public KrBaseTest {};

TEST_F(ScanCycle, BoundsAndWarning) {
    struct Row {
        const char* ini;
        int expected;
        bool warned;
    };
    const Row rows[] = {
        {"", 5, false},
        {"ScanCycle=1\n", 1, false},
        {"ScanCycle=600\n", 600, false},
        {"ScanCycle=0\n", 5, true},
        {"ScanCycle=601\n", 5, true},
        {"ScanCycle=-3\n", 5, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ini);
        // The setting is read when the monitor initializes, so the file is written first and the
        // monitor then restarted.
        krtest::writeFile(kr::rootSub("etc") + "/QBSVC.INI", std::string("[Disk Monitor]\n") + row.ini);
        gsdmDeinitialize();
        krtest::ScreenCapture capture;
        gsdmInitialize();
        std::string printed = capture.text();
        std::string warning;
        if (row.warned) {
            // Skips the 10 characters of "ScanCycle=" and stops at the line end: "ScanCycle=-3"
            // gives -3. Done for warned rows alone, as the empty row is too short to cut.
            int given = std::stoi(std::string(row.ini).substr(10));
            warning = "GSDM: Scan cycle " + std::to_string(given) + " not 1 to 600 inclusive. Forced to 5\n";
        }
        EXPECT_EQ(printed, warning);
        krtest::ScreenCapture listing;
        cpStandInRun(u"gsdm/ScanStateDump", {});
        EXPECT_NE(listing.text().find("Scan cycle time is: " + std::to_string(row.expected) + " seconds\n"),
                  std::string::npos);
    }
}

}  // namespace

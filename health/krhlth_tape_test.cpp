// The tape-library test against the real libsdbridge.so on a root with a
// simulated library: whole runs with their phases, prompts and log.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "health/khlib.h"
#include "health/khlib_state.h"
#include "health/krhlth.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "tests/support/medialib.h"
#include "tests/support/scratch.h"

namespace {

// Drives whole library tests on a scratch root and checks what they leave behind. A test describes
// a simulated library in DUREDER.INI, and run() then opens the layer, starts the run and polls its
// status. At each prompt it calls the test's answer function and sends back the choice, until an
// end phase comes. The result, the prompts and the log are collected in this structure, while the
// tape's own state is read back from the INI file. The layer and the message list are shared by
// the whole process, so the fixture closes and empties them around each test.
struct TapeRun {
    int result = -1;  // the final phase: 0 passed, 1 failed, 2 cancelled
    std::vector<int> prompts;
    std::string log;
    std::string tapeInfoAtPrompt;
};

class TapeTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = krtest::freshDir("khlib");
        // The root is given both through the environment and through rootSet, and it must be in
        // place before the library layer reads its configuration.
        setenv("KR_ROOT", root_.c_str(), 1);
        setenv("KR_UNIT_DIR", root_.c_str(), 1);
        kr::rootSet(root_);
        khMessagesFree();
        // The hook takes the place of the layer's waits, so rescans that would pause for seconds
        // finish at once.
        khlibSleepHookSet([](uint32_t) {});
    }
    void TearDown() override {
        khlibDeinit();
        // The hook is shared by the process and would otherwise stay in force for later tests.
        khlibSleepHookSet(nullptr);
        khMessagesFree();
    }
    void library(uint32_t tapes, uint32_t tapeKB) {
        krtest::MediaLibrary lib;
        lib.slots = 4;
        lib.drives = 1;
        // Tape k goes into the slot with index k, which the log and the prompts count from 1: tape
        // 0 is in slot 1.
        for (uint32_t i = 0; i < tapes; ++i) lib.tapes.push_back(i);
        lib.tapeKB = tapeKB;
        lib.blockSize = 4096;
        krtest::writeFile(kr::rootSub("etc") + "/DUREDER.INI", lib.ini());
        kr::rootSub("tapes");
    }
    std::string image(std::size_t k) { return kr::rootSub("tapes") + "/" + krtest::MediaLibrary::image(k); }
    std::string setting(const std::string& key, std::size_t k) {
        std::string ini = krtest::readFile(kr::rootSub("etc") + "/DUREDER.INI");
        std::string section = "[TAPE" + std::to_string(k) + "]";
        auto at = ini.find(section);
        // The line break in front of the key keeps it from matching the end of a longer key. The
        // result starts after that break, the key and the equals sign: 14 characters on for
        // BytesWritten.
        auto v = ini.find("\n" + key + "=", at);
        if (at == std::string::npos || v == std::string::npos) return "";
        v += key.size() + 2;
        return ini.substr(v, ini.find('\n', v) - v);
    }

    // Starts a run and answers each prompt with `answer` (which may act on
    // the tape first); waits, bounded, for the end.
    TapeRun run(khlibTestParams params, const std::function<int(int)>& answer) {
        TapeRun r;
        uint8_t found = 0;
        EXPECT_EQ(khlibInit(0x1B, 0, &found), 0);
        const std::string log = kr::rootSub("log") + "/khlibtest.log";
        EXPECT_EQ(khlibTestRun(&params, kr::fromOs(log).c_str()), 0);
        // Bounds the polling, so a run that hangs ends as a failed comparison: the result is then
        // the last phase seen, which is not an end phase.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        int phase = khlibPhaseLoading, progress = 0;
        uint32_t kb = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            khlibTestStatusGet(&phase, &progress, &kb);
            if (phase == khlibPhaseAskOverwrite || phase == khlibPhaseAskProtect || phase == khlibPhaseAskUnprotect) {
                r.prompts.push_back(phase);
                // Read before the choice is sent, while the run still stands at the tape it asks
                // about.
                if (phase == khlibPhaseAskOverwrite) r.tapeInfoAtPrompt = kr::toOs(khlibTapeInfoGet());
                // A second run while this one waits changes nothing.
                EXPECT_EQ(khlibTestRun(&params, u"/nonexistent/never"), khlibAlreadyRunning);
                // The answer function runs to its end before the choice is sent, so a change of
                // the image's mode is in place when the test goes on.
                khlibUserChoiceSet(answer(phase));
                // Wait until the prompt is left.
                for (int i = 0; i < 100 && phase == r.prompts.back(); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    khlibTestStatusGet(&phase, &progress, &kb);
                }
            }
            // The end phases are the lowest numbers, 0 to 2, so one comparison covers passed,
            // failed and cancelled.
            if (phase <= khlibPhaseCancelled) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        r.result = phase;
        r.log = krtest::readFile(log);
        return r;
    }

    std::string root_;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The default comprehensive run, then a second run that finds the test
// tape of this host on slot 1, is refused it and passes on slot 2.
TEST_F(TapeTest, ComprehensiveRunsAndTheOverwritePrompt) {
    library(3, 200 * 1024);
    // The first parameter chooses the comprehensive test with 0 or the advanced one with 1; the
    // last two are the megabytes and the flags. Zero megabytes means the default size.
    TapeRun first = run({0, 0, 0, 0, 0, 0}, [](int) { return 1; });
    EXPECT_EQ(first.result, khlibPhasePassed) << first.log;
    EXPECT_TRUE(first.prompts.empty());
    EXPECT_TRUE(has(first.log, "Executing comprehensive tests on the tape library\n")) << first.log;
    EXPECT_TRUE(has(first.log, "Slot: 1\n\n")) << first.log;
    EXPECT_TRUE(has(first.log, "The tape library passed all tests.\n")) << first.log;
    // Label, four sessions of 6,400 blocks and their marks.
    EXPECT_EQ(setting("BytesWritten", 0), std::to_string((1 + 4 * 6401) * 4));

    khlibDeinit();
    // The answer 0 refuses the tape. The comprehensive run then looks for another one and uses
    // slot 2, so a refusal does not fail it.
    TapeRun second = run({0, 0, 0, 0, 1, 0}, [](int) { return 0; });
    ASSERT_EQ(second.prompts, std::vector<int>{khlibPhaseAskOverwrite});
    EXPECT_TRUE(has(second.tapeInfoAtPrompt, ";1;Test Tape;")) << second.tapeInfoAtPrompt;
    EXPECT_TRUE(has(second.log, "Overwrite of tape Test Tape created on system ")) << second.log;
    EXPECT_TRUE(has(second.log, "Slot: 2\n\n")) << second.log;
    EXPECT_EQ(second.result, khlibPhasePassed) << second.log;
    EXPECT_EQ(setting("BytesWritten", 0), std::to_string((1 + 4 * 6401) * 4)) << "the refused tape is untouched";
    // One megabyte is split over four sessions of 256 KB, or 64 blocks plus a mark: 1 + 4 * 65 =
    // 261 blocks, which are 1,044 KB.
    EXPECT_EQ(setting("BytesWritten", 1), std::to_string((1 + 4 * 65) * 4));  // 1 MB sessions: 64 blocks
}

// Prompts and their answers; the write-protect tab is the image's mode.
TEST_F(TapeTest, PromptsAnswersAndWriteProtection) {
    // The rows pair a flag and an answer with the end they must lead to. With flag 0x8 the run
    // asks for protection and expects its write to be refused, so the tape left unprotected in the
    // second row must make it fail.
    struct Case {
        const char* name;
        uint32_t flags;
        uint32_t megabytes;
        uint32_t tapeKB;
        bool protect;  // chmod a-w at prompt 10, back at 11
        int cancelAt;  // answer 2 at this prompt
        int result;
        std::vector<int> prompts;
        std::vector<std::string> logged;
    } cases[] = {
        {"protected", 0x8, 1, 8192, true, 0, khlibPhasePassed, {10, 11}, {"The tape library passed all tests."}},
        {"not protected", 0x8, 1, 8192, false, 0, khlibPhaseFailed, {10},
         {"was written to without receiving an error.", "The tape library tests failed."}},
        {"cancelled", 0x8, 1, 8192, false, 10, khlibPhaseCancelled, {10},
         {"The tape library testing has been canceled.\n",
          "The tape library tests were canceled.  See above for details.\n"}},
        {"to the end", 0x1, 8, 16384, false, 0, khlibPhasePassed, {},
         {"The tape library testing reached EOM after writing ", "The tape library passed all tests."}},
        {"erase", 0x2, 1, 8192, false, 0, khlibPhasePassed, {}, {"The tape library passed all tests."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's steps are repeated by hand because they otherwise run once per test, and
        // each row needs a fresh root, a new tape and a closed layer.
        TearDown();
        SetUp();
        library(1, c.tapeKB);
        const std::string tape = image(0);
        TapeRun r = run({1, 0, 0, 0, c.megabytes, c.flags}, [&](int phase) {
            // No prompt has the number 0, so a row with cancelAt 0 never cancels.
            if (phase == c.cancelAt) return 2;
            // Taking away the write permission of the image stands for moving the tab on the tape;
            // prompt 11 gives it back so that the run can go on.
            if (c.protect && phase == khlibPhaseAskProtect) chmod(tape.c_str(), 0444);
            if (c.protect && phase == khlibPhaseAskUnprotect) chmod(tape.c_str(), 0600);
            return 1;
        });
        EXPECT_EQ(r.result, c.result) << r.log;
        EXPECT_EQ(r.prompts, c.prompts);
        EXPECT_TRUE(has(r.log, "Executing advanced tests on the tape library\n"));
        for (const auto& text : c.logged) EXPECT_TRUE(has(r.log, text)) << text << "\n" << r.log;
        if (std::string(c.name) == "erase") {
            // The erase comes last in the run, so nothing written by the sessions may remain
            // counted on the tape.
            EXPECT_EQ(setting("BytesWritten", 0), "0");
        }
    }
}

// A tape with data but no readable label is somebody's data too: the run
// asks before it overwrites it.
TEST_F(TapeTest, DataWithoutALabelIsAskedAbout) {
    library(1, 8192);
    // Fills the tape through a normal run, so that it holds real sessions before its label is
    // destroyed.
    TapeRun first = run({1, 0, 0, 0, 1, 0}, [](int) { return 1; });
    ASSERT_EQ(first.result, khlibPhasePassed) << first.log;
    khlibDeinit();
    {
        // Opening for both reading and writing keeps the contents. Just the first 4,096 bytes are
        // cleared, one block, which is the label; the sessions behind it stay.
        std::fstream image(this->image(0), std::ios::in | std::ios::out | std::ios::binary);
        const std::string zeros(4096, '\0');
        image.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    const std::string written = setting("BytesWritten", 0);
    TapeRun second = run({1, 0, 0, 0, 1, 0}, [](int) { return 0; });
    EXPECT_EQ(second.prompts, std::vector<int>{khlibPhaseAskOverwrite});
    // With no label the host is unknown too, so the log has an empty name between the two spaces.
    EXPECT_TRUE(has(second.log, "Overwrite of tape (no label) created on system  was denied\n")) << second.log;
    // An advanced run is bound to the chosen tape: unlike the comprehensive run, it has no other
    // slot to turn to and fails after the refusal.
    EXPECT_EQ(second.result, khlibPhaseFailed);
    EXPECT_EQ(setting("BytesWritten", 0), written) << "the tape is untouched";
}

// What the scans find: display names cut at their widths, slots counted
// after the drives, at most ten libraries.
TEST_F(TapeTest, ScansNamesSlotsAndLimits) {
    krtest::MediaLibrary lib;
    lib.slots = 6;
    lib.drives = 2;
    lib.tapes = {3};
    lib.libraries = 11;
    lib.name = std::string(60, 'L');
    std::string ini = lib.ini();
    // The header is 10 characters long with its line break and is put back with three settings of
    // -1. Read as unsigned 32-bit numbers they become 4294967295, the longest address a name can
    // start with.
    ini.replace(ini.find("[CHANGER]\n"), 10, "[CHANGER]\nPORT=-1\nBUS=-1\nSCSIID=-1\n");
    krtest::writeFile(kr::rootSub("etc") + "/DUREDER.INI", ini);
    kr::rootSub("tapes");
    uint8_t found = 0;
    ASSERT_EQ(khlibInit(0, 1, &found), 0);
    ASSERT_EQ(found, 1);

    std::vector<khlibLibraryNode*> libraries;
    // Each call gets the node before it and returns the next one. The limit of 20 ends the loop
    // even if the scan did not stop at ten.
    for (khlibLibraryNode* l = khlibLibraryScan(nullptr); l && libraries.size() < 20; l = khlibLibraryScan(l))
        libraries.push_back(l);
    EXPECT_EQ(libraries.size(), 10u) << "a listing of ten";
    const std::u16string first = libraries[0]->displayName;
    EXPECT_EQ(first.size(), 80u);
    // The address with its brackets and the space takes 35 characters, which leaves 45 of the 60
    // letters in a name of 80.
    EXPECT_EQ(kr::toOs(first), "[4294967295.4294967295.4294967295] " + std::string(45, 'L'));
    const std::string names = kr::toOs(khlibLibraryListGet());
    // The list cuts names one character shorter than the node does, at 79. The second library,
    // with 8 + 60 + 2 = 70 characters, fits in whole.
    EXPECT_EQ(names.substr(0, names.find(';')), kr::toOs(first.substr(0, 79)));
    EXPECT_TRUE(has(names, ";[1.0.4] " + std::string(60, 'L') + " 2;")) << names;

    khlibTapeNode* tape = nullptr;
    ASSERT_EQ(khlibTapeFind(0, libraries[0], &tape), 0);
    // The two drives are elements 0 and 1, so the slot with index 3 is element 5. Less the two
    // drives and counted from 1, that is slot 4.
    EXPECT_EQ(tape->slot, 4u) << "element 5 after two drives";
    EXPECT_EQ(tape->slotText, u"4");
    EXPECT_EQ(khlibTapeFind(1, libraries[0], &tape), khlibNotFound);
    khlibDriveNode* drive = nullptr;
    EXPECT_EQ(khlibDriveFind(1, libraries[0], &drive), 0);
    EXPECT_EQ(khlibDriveFind(2, libraries[0], &drive), khlibNotFound);
    // Indexes start at 0, so 9 is the last of the ten libraries and 10 is the first that is not
    // found.
    EXPECT_EQ(khlibLibraryFind(10, nullptr), khlibNotFound);

    // A library without tapes: ten rescans through the sleep seam, then
    // the recommendation.
    static int sleeps = 0;
    sleeps = 0;
    // Adds 1 just for a wait of exactly 10 seconds, so the count checks the length of the pauses
    // as well as their number.
    khlibSleepHookSet([](uint32_t seconds) { sleeps += seconds == 10; });
    // Emptied so that the first message afterwards is the one from this scan.
    khMessagesFree();
    EXPECT_EQ(khlibTapeScan(libraries[1], nullptr), nullptr);
    EXPECT_EQ(sleeps, 10);
    EXPECT_EQ(khlibTapeFind(0, libraries[1], &tape), khlibNotFound);
    EXPECT_TRUE(has(kr::toOs(khMessages().at(0)), "no overwritable tapes"));
}

// The configuration check of a machine without tape libraries: a note,
// or an error when a role needs a library.
TEST_F(TapeTest, VerifyWithoutLibraries) {
    krtest::writeFile(kr::rootSub("etc") + "/DUREDER.INI", "[INIT]\n[IDS]\nID0=LAST ID\n");
    uint8_t found = 0;
    ASSERT_EQ(khlibInit(0, 1, &found), 0);
    ASSERT_EQ(found, 1);
    struct Case {
        uint32_t flags;
        int result;
        const char* first;
    } cases[] = {
        {0, 0, "There are no tape libraries configured on this system.\nA Quillbank Backup Service"},
        {khCheckFlagTapeLibrary, 2, "Error: There are no tape libraries configured on this system.\nThe Quillbank"},
    };
    for (const auto& c : cases) {
        khMessagesFree();
        // The counter runs on across calls, so the row compares the increase: one for the error
        // and none for the note.
        const int serious = khSeriousCount;
        EXPECT_EQ(khlibTestVerify(c.flags, 0), c.result);
        EXPECT_EQ(khSeriousCount - serious, c.result == 2 ? 1 : 0);
        auto messages = khMessages();
        ASSERT_EQ(messages.size(), 2u);
        // rfind with position 0 can match just at the start, so this checks that the message
        // begins with the expected text.
        EXPECT_EQ(kr::toOs(messages[0]).rfind(c.first, 0), 0u) << kr::toOs(messages[0]);
        EXPECT_TRUE(has(kr::toOs(messages[1]), "Recommendation: If there is a tape library connected"));
    }
}

// The sizes of a run's sessions and random reads.
TEST(TapeReadPlan, SessionsAndRandomReads) {
    // A session is a quarter of the total, and 0 megabytes stands for 100. For 8 MB of 4,096-byte
    // blocks that is 2,097,152 bytes or 512 blocks; f and h are a fifth of them, 102, and g is
    // three fifths, 307, rounded down. In the last row the counts 0, 3 and 1 still add up to the
    // session's 4 blocks.
    struct Case {
        uint32_t megabytes, blockSize;
        uint64_t sessionBytes, perSession, f, g, h;
    } cases[] = {
        {0, 4096, 26214400, 6400, 1280, 3840, 1280},
        {8, 4096, 2097152, 512, 102, 307, 102},
        {1, 65536, 262144, 4, 0, 3, 1},  // a fifth smaller than a block
    };
    for (const auto& c : cases) {
        const khlibReadPlan p = khlibReadPlanGet(c.megabytes, c.blockSize);
        EXPECT_EQ(p.sessionBytes, c.sessionBytes) << c.megabytes;
        EXPECT_EQ(p.perSession, c.perSession) << c.megabytes;
        EXPECT_EQ(p.f, c.f) << c.megabytes;
        EXPECT_EQ(p.g, c.g) << c.megabytes;
        EXPECT_EQ(p.h, c.h) << c.megabytes;
    }
}

// The service running on this root (it holds the service lock) keeps the
// test away from the library.
TEST_F(TapeTest, TheRunningServiceKeepsTheLayerAway) {
    library(1, 8192);
    const std::string lock = kr::rootSub("run") + "/krsvc.pid";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Holds the lock as the service would. LOCK_NB makes the test fail at once instead of waiting
    // if somebody else has it.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    // flock conflicts between two open descriptions, also in one process.
    uint8_t found = 1;
    // A running service is no error of the call: it returns 0, clears found and leaves one warning
    // in the list.
    EXPECT_EQ(khlibInit(khCheckFlagTapeLibrary, 0, &found), 0);
    EXPECT_EQ(found, 0);
    auto messages = khMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(kr::toOs(messages[0]), "Warning: The Quillbank Service is currently running\non this system, so tape "
                                     "library testing cannot be performed.\n\n");
    ::close(fd);
    // Closing the descriptor has released the lock. The layer is closed and the list emptied, so
    // the same call can now succeed and its messages stand alone.
    khlibDeinit();
    khMessagesFree();
    EXPECT_EQ(khlibInit(khCheckFlagTapeLibrary, 0, &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(khlibTestVerify(khCheckFlagTapeLibrary, 0), 0);
    EXPECT_TRUE(has(kr::toOs(khMessages().back()), "\t4\t1\t0\t4\t0\tLibrary\n"));
    EXPECT_STREQ(kr::toOs(khlibLibraryListGet()).c_str(), "[1.0.4] Library");
}

}  // namespace

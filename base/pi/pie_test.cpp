/*
 * Exercises the TRY, CATCH, END and THROW macros together with the per-thread state behind them:
 * the chain of error frames, the catch level and the attached error fields. Most tests record what
 * happened in local variables inside the blocks and check them after the outermost END, when the
 * frame pointer must be null again. Errors that no frame takes, and assertions, are observed from
 * outside, by counting 0xC0000404 entries in the event log file and by capturing printed text.
 */
#include "base/pi/pie.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "base/gs/gsea.h"
#include "base/pi/pit.h"
#include "platform/eventlog/kreventlog.h"
#include "tests/support/krbase_env.h"

namespace {

// Reads the whole file afresh on each call, so a caller can poll for new entries. A file that
// cannot be opened gives an empty string, which counts as no entries.
std::string eventLog() {
    std::ifstream in(kr::evl::logFilePath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool hasField(KRgseaFieldID id) { return gseaInfoFieldIDGet(nullptr, TRUE, id) != nullptr; }

using Frames = KrBaseTest;

// Frames number from 1 at the outermost TRY. The catch level is that of the frame whose CATCH is
// running, 3 here, and falls back to 0 once its END has passed.
TEST_F(Frames, NestedLevelsAndTheInnermostCatch) {
    uint16_t levels[3] = {};
    uint32_t caught = 0;
    int where = 0;
    TRY {
        levels[0] = pieThreadErrorFrameGet()->NestedLevel;
        TRY {
            levels[1] = pieThreadErrorFrameGet()->NestedLevel;
            TRY {
                levels[2] = pieThreadErrorFrameGet()->NestedLevel;
                gseaAttachText(KRgseaFileName, u"a.txt");
                THROW(0x90000803);
            } CATCH {
                caught = CATCH_CODE;
                where = 3;
                EXPECT_TRUE(hasField(KRgseaFileName));
                EXPECT_TRUE(hasField(KRgseaModuleName));
                EXPECT_TRUE(hasField(KRgseaLineNumber));
                EXPECT_TRUE(hasField(KRgseaErrorTime));
                EXPECT_EQ(pieCurrentCatchLevelGet(), 3);
            } END
            // Leaving the block cleared the error information.
            EXPECT_FALSE(hasField(KRgseaFileName));
            EXPECT_EQ(pieCurrentCatchLevelGet(), 0);
        } CATCH {
            where = 2;
        } END
    } CATCH {
        where = 1;
    } END
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(levels[1], 2);
    EXPECT_EQ(levels[2], 3);
    EXPECT_EQ(caught, 0x90000803u);
    // Stays 3 only if neither outer CATCH ran: an error handled at level 3 must not travel
    // further.
    EXPECT_EQ(where, 3);
    EXPECT_EQ(pieThreadErrorFrameGet(), nullptr);
}

// An END clears the error fields only when no enclosing CATCH is still handling an error; here the
// outer END does the clearing.
TEST_F(Frames, TryInsideCatchKeepsTheErrorUnderHandling) {
    TRY {
        gseaAttachText(KRgseaFileName, u"first");
        THROW(0x90000803);
    } CATCH {
        TRY {
            // Attached inside the CATCH: appended, not replacing.
            gseaAttachText(KRgseaFileName, u"second");
        } CATCH {
        } END
        // The level-2 END did not clear anything.
        EXPECT_NE(gseaInfoFieldIDGet(nullptr, TRUE, KRgseaFileName), nullptr);
        EXPECT_NE(gseaInfoFieldIDGet(nullptr, FALSE, KRgseaFileName), nullptr);
        EXPECT_EQ(gseaErrorStringGet(0x90000803, nullptr).find(u"first") != std::u16string::npos, true);
    } END
    EXPECT_FALSE(hasField(KRgseaFileName));
}

// Rethrowing must carry both the code and the attached fields outward, so leaving the inner block
// this way may not clear them as a normal END does.
TEST_F(Frames, ThrowLastReachesTheOuterCatchWithTheFields) {
    uint32_t outerCode = 0;
    bool outerHasField = false;
    TRY {
        TRY {
            gseaAttachText(KRgseaServerName, u"alpha");
            THROW(0x90000807);
        } CATCH {
            THROW_LAST;
            ADD_FAILURE() << "THROW_LAST returned";
        } END
    } CATCH {
        outerCode = CATCH_CODE;
        outerHasField = hasField(KRgseaServerName);
    } END
    EXPECT_EQ(outerCode, 0x90000807u);
    EXPECT_TRUE(outerHasField);
}

// With no enclosing frame there is nowhere to go, so THROW_LAST logs the error and execution
// continues on the next line.
TEST_F(Frames, ThrowLastWithoutOuterFrameReportsAndReturns) {
    bool wentOn = false;
    TRY {
        THROW(0x90000807);
    } CATCH {
        THROW_LAST;
        wentOn = true;
    } END
    EXPECT_TRUE(wentOn);
    // An exact count works only when the log holds no such entry as the test starts.
    EXPECT_EQ(countOf(eventLog(), "0xC0000404"), 1u);
}

TEST_F(Frames, ThrowFromACatchBlockGoesToTheOuterFrame) {
    uint32_t outerCode = 0;
    krtest::ScreenCapture capture1;
    TRY {
        TRY {
            THROW(0x90000807);
        } CATCH {
            THROW(0x90000808);
        } END
    } CATCH {
        outerCode = CATCH_CODE;
    } END
    std::string printed = capture1.text();
    // The newer code replaces the one under handling: 0x90000808 arrives, not 0x90000807.
    EXPECT_EQ(outerCode, 0x90000808u);
    EXPECT_NE(printed.find("** ATTEMPTING TO THROW WITHIN A CATCH BLOCK"), std::string::npos);
    EXPECT_EQ(pieThreadErrorFrameGet(), nullptr);
    // The inner CATCH was left without reaching its END, yet its catch level must still be undone.
    EXPECT_EQ(pieCurrentCatchLevelGet(), 0);
}

// A return skips END, so the frame has to be removed on scope exit; otherwise the thread would
// keep a pointer into a finished function. Both the TRY and the CATCH path are checked.
TEST_F(Frames, ReturnFromInsideTryEndsTheFrame) {
    auto f = []() -> int {
        TRY {
            return 7;
        } CATCH {
        } END
        return 0;
    };
    EXPECT_EQ(f(), 7);
    EXPECT_EQ(pieThreadErrorFrameGet(), nullptr);
    auto g = []() -> int {
        TRY {
            THROW(0x90000807);
        } CATCH {
            return 8;
        } END
        return 0;
    };
    EXPECT_EQ(g(), 8);
    EXPECT_EQ(pieThreadErrorFrameGet(), nullptr);
    EXPECT_EQ(pieCurrentCatchLevelGet(), 0);
}

// The destructor must have run before the CATCH body starts; a plain jump out of the block would
// leave the count at 0.
TEST_F(Frames, RaiiObjectsUnwindOnThrow) {
    int released = 0;
    struct Holder {
        int* n;
        ~Holder() { ++*n; }
    };
    TRY {
        Holder h{&released};
        THROW(0x90000807);
    } CATCH {
        EXPECT_EQ(released, 1);
    } END
}

TEST_F(Frames, UncaughtErrorEndsOnlyItsThread) {
    // The thread function is a lambda without captures, so it reports through statics, atomic
    // because two threads use them.
    static std::atomic<bool> after{false};
    static std::atomic<bool> started{false};
    krtest::ScreenCapture capture2;
    pitThreadBegin(
        [](void*) {
            started = true;
            gseaAttachText(KRgseaFileName, u"lost.dat");
            THROW(0x90000803);
            after = true;
        },
        0, nullptr, u"thrower");
    // Waits for the log entry, with at most 5000 delays so that a lost report fails the test
    // instead of hanging it.
    for (int i = 0; i < 5000 && countOf(eventLog(), "0xC0000404") == 0; ++i) pitDelay(1);
    std::string printed = capture2.text();
    EXPECT_TRUE(started);
    EXPECT_FALSE(after);
    EXPECT_EQ(countOf(eventLog(), "0xC0000404"), 1u);
    EXPECT_NE(printed.find("lost.dat"), std::string::npos);
}

TEST_F(Frames, AssertionWritesOneEventLogEntry) {
    pitBreakpointNT("some/file.cpp", 321, pitBreakpointNoStackTrace);
    std::string log = eventLog();
    EXPECT_EQ(countOf(log, "0xC0000404"), 1u);
    EXPECT_NE(log.find("some/file.cpp"), std::string::npos);
    EXPECT_NE(log.find("321"), std::string::npos);
    EXPECT_NE(log.find(" - "), std::string::npos);  // the call chain lines
}

class FramesNoEventLog : public KrBaseTest {
    std::string settings() override { return "[Error Management]\nDoEventLog=0\n"; }
};

// Makes the same call as the test above but under DoEventLog=0, so the setting alone must suppress
// the entry.
TEST_F(FramesNoEventLog, AssertionWritesNothingWhenSwitchedOff) {
    pitBreakpointNT("x.cpp", 1, pitBreakpointStackTrace);
    EXPECT_EQ(countOf(eventLog(), "0xC0000404"), 0u);
}

}  // namespace

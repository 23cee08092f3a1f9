// The jm\ commands with tasks: finding a task by its policy name, the
// status screen and its monitor, the water marks, the disk-space pause and
// the extra threads.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/cp/cp_standin.h"
#include "service/jm/jm_test_env.h"

using namespace jmtest;
using jmi::at;

namespace {

// Gives each test a screen whose output is also logged to a file, so that the tests can search
// what a command printed.
class JournalCommands : public JournalTest {
protected:
    void SetUp() override {
        JournalTest::SetUp();
        screen_ = piciScreenCreate(u"jm command test");
        piciLogStart(screen_, u"command.log", FALSE);
    }
    // Undone in reverse order of SetUp: the log stops while its screen still exists, and the base
    // environment goes last.
    void TearDown() override {
        piciLogStop(screen_);
        piciScreenDestroy(screen_);
        JournalTest::TearDown();
    }
    // Reads the log from its beginning each time. Text found may therefore come from an earlier
    // command of the same test, so a check needs wording that just the command in question prints.
    std::string shown() const {
        std::ifstream in(root() + "/log/command.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    uintptr_t run(std::u16string_view command, const std::map<std::u16string, cpStandInValue>& args = {}) {
        return cpStandInRun(command, args, screen_);
    }
    // Polls up to 200 times, 25 ms apart, so a condition that stays false fails after about 5
    // seconds. The condition is evaluated once more at the end, and that last answer is returned.
    template <class F>
    static bool waitFor(F condition) {
        for (int i = 0; i < 200 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return condition();
    }
    __piciScreenHandle screen_ = nullptr;
};

TEST_F(JournalCommands, TasksByPolicyName) {
    __tmpmPolicySpec target = start(1, false);
    {
        // Holding the list's mutex keeps the queued task in place until both checks on the list
        // are done.
        pismMutexGuard hold(_jmGlobals.InboundPolicyListMutex);
        run(u"jm\\InboundPlayMe", {{u"PolicyName", std::u16string(u"JOB NAME")}});
        EXPECT_EQ(_jmGlobals.InboundPolicyList->CountOfRecords, 1u);
        EXPECT_EQ(*static_cast<__tmpmPolicySpec*>(gslListGetAbsolute(_jmGlobals.InboundPolicyList, 0, 0)), target);
    }
    // Just the target side was started, so asking for the source must fail, and the message must
    // name the side that was searched.
    run(u"jm\\Monitor", {{u"PolicyName", std::u16string(u"job name")}, {u"Source", uint64_t{1}}});
    EXPECT_NE(shown().find("Cannot find source policy: job name"), std::string::npos) << shown();

    // The monitor runs the status screen on its own thread until stopped.
    _jmPolicySpecMemory* memory = jmi::memoryOf(target);
    run(u"jm\\Monitor", {{u"PolicyName", std::u16string(u"Job Name")}, {u"DelayInSeconds", uint64_t{0}}});
    // No wait is needed: the command sets the flag before it starts the thread, so the flag is
    // visible on return.
    EXPECT_TRUE(at(memory->DebugMonitorActive).load());
    EXPECT_NE(shown().find("type \"jm\\MonitorStop <PolicyName:CHARPZ> [<Source:BOOLEAN>]\" to stop"), std::string::npos);
    run(u"jm\\Monitor", {{u"PolicyName", std::u16string(u"Job Name")}});
    EXPECT_NE(shown().find("policy <Job Name> already being monitored"), std::string::npos);
    run(u"jm\\MonitorStop", {{u"PolicyName", std::u16string(u"JOB NAME")}});
    // This can be checked at once too, since MonitorStop returns after the drawing loop has
    // cleared both flags.
    EXPECT_FALSE(at(memory->DebugMonitorActive).load());
    EXPECT_FALSE(at(memory->DebugMonitorShuttingDown).load());
    run(u"jm\\MonitorStop", {{u"PolicyName", std::u16string(u"other")}});
    EXPECT_NE(shown().find("Task not found"), std::string::npos);
}

TEST_F(JournalCommands, TheStatusScreen) {
    __tmpmPolicySpec source = start(2, true, u"SOURCE");
    __tmpmPolicySpec target = start(2, false, u"SOURCE");
    // Gives the source one dynamic journal, which accounts for the 1 dynamic journal, the count of
    // 1 and the next dynamic number 2 expected below.
    jmJournalFileGet(source, jmDynamicJournal, nullptr);
    // Each task is paired with text from near the end of its own kind of screen. Once that text is
    // in the log, the lines checked later have been written as well.
    for (auto [spec, last] : {std::pair{source, "bytes processed in time slot"}, std::pair{target, "sync done"}}) {
        _jmPolicySpecMemory* memory = jmi::memoryOf(spec);
        // ShowTaskStatus does not set this flag itself. The test sets it so that its clearing at
        // the end can be observed.
        at(memory->DebugMonitorActive).store(TRUE);
        // The command blocks while it draws, so it runs on a second thread and this one is free to
        // request the stop.
        std::thread display([&] { run(u"jm\\ShowTaskStatus", {{u"TaskMem", static_cast<void*>(spec)}, {u"DelayInSeconds", uint64_t{0}}}); });
        EXPECT_TRUE(waitFor([&] { return shown().find(last) != std::string::npos; }));
        at(memory->DebugMonitorShuttingDown).store(TRUE);
        display.join();
        EXPECT_FALSE(at(memory->DebugMonitorActive).load());
    }
    const std::string text = shown();
    // These lines come from both screens: the transmit and journal count lines belong to the
    // source, the TranSafe line to the destination.
    for (const char* line : {"Global parameters:", " Not paused for script job(s),  Not paused for low disk cache",
                             " Below journal high water", " Task type = UG, task = ",
                             "    0 sync  journals,    1 dynamic journals",
                             " Journals not being serviced, transmit not paused, error not paused",
                             " Journal count    1, next sync 80000000, next dynamic        2",
                             " TranSafe pause count    =    0, Objects not reserved"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The destination pads its counts on the right, unlike the source, so 0 is followed by three
    // blanks of padding and the format's own blank.
    EXPECT_NE(text.find("0    sync, 1    dynamic journals"), std::string::npos) << text;

    // Stopped before it began: it only clears the flags.
    _jmPolicySpecMemory* memory = jmi::memoryOf(target);
    at(memory->DebugMonitorActive).store(TRUE);
    at(memory->DebugMonitorShuttingDown).store(TRUE);
    run(u"jm\\ShowTaskStatus", {{u"TaskMem", static_cast<void*>(target)}, {u"DelayInSeconds", uint64_t{0}}});
    EXPECT_FALSE(at(memory->DebugMonitorActive).load());
}

TEST_F(JournalCommands, MarksPausesAndThreads) {
    EXPECT_EQ(run(u"jm\\GlobalAddressGet"), reinterpret_cast<uintptr_t>(&_jmGlobals));
    // Larger than 2147483647, so the check would fail if the mark passed through a signed 32-bit
    // number on its way.
    run(u"jm\\HighWaterSet", {{u"WaterMark", uint64_t{4000000000u}}});
    run(u"jm\\LowWaterSet", {{u"WaterMark", uint64_t{3000}}});
    EXPECT_EQ(_jmGlobals.DiskHighWaterBytes, 4000000000u);
    EXPECT_EQ(_jmGlobals.DiskLowWaterBytes, 3000u);
    run(u"jm\\WatermarkOverride", {{u"Override", uint64_t{1}}});
    EXPECT_EQ(_jmGlobals.WatermarkOverride, 1u);
    run(u"jm\\DiskSpacePause");
    EXPECT_EQ(at(_jmGlobals.AboveHighWaterMark).load(), 1);
    // The pause must reach the journal code for the NT file store, and not just raise the flag.
    EXPECT_TRUE(jmJournalPauseActive(sfNTFileStore, nullptr));
    run(u"jm\\DiskSpaceResume");
    EXPECT_EQ(at(_jmGlobals.AboveHighWaterMark).load(), 0);

    // The number of process threads already running is not assumed; the test remembers it and
    // expects one more.
    const uint32_t processes = at(_jmGlobals.JournalProcessThreadsActive).load();
    run(u"jm\\_JournalMonitorThreadStart");
    run(u"jm\\_JournalProcessThreadStart");
    // Two, because the environment already runs one monitor thread and the command adds another.
    // The new threads announce themselves in their own time, hence the polling.
    EXPECT_TRUE(waitFor([&] { return at(_jmGlobals.JournalMonitorThreadsActive).load() == 2; }));
    EXPECT_TRUE(waitFor([&] { return at(_jmGlobals.JournalProcessThreadsActive).load() == processes + 1; }));
}

}  // namespace

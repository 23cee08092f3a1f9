// The scheduler on a test clock: slots, windows, schedule references,
// transitions, daily triggers, the restart-check tick and the thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/cp/cp_standin.h"
#include "service/js/jssm_internal.h"
#include "service/ps/ps_test_fixture.h"

namespace {

// Local time of a day of the week of 14 to 20 December 2026 (Monday to
// Sunday; weekday 0 is Sunday the 20th).
pidtTime at(int weekday, int hour, int minute, int second = 0) {
    pidtTm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    // Monday (1) is 13 + 1 = 14 and Saturday (6) is 19; Sunday is the 20th, so it follows that
    // Saturday.
    t.tm_mday = weekday == 0 ? 20 : 13 + weekday;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return pidtMkTime(&t);
}

// Worked out apart from slotAt, so the two check each other: Monday 9:00 is 48 + 18 = 66.
uint32_t slotOf(int weekday, int hour, int minute) { return uint32_t(weekday * 48 + hour * 2 + (minute >= 30)); }

// An enable-times string with the slots [from, to) on, wrapping past the
// end of the week.
std::string enabled(uint32_t from, uint32_t to) {
    std::string s(jssmSlotsPerWeek, '0');
    // From 332 to 4 this sets 332 to 335 and 0 to 3. Equal bounds set nothing, so an all-on string
    // is built directly.
    for (uint32_t i = from; i != to; i = (i + 1) % jssmSlotsPerWeek) s[i] = '1';
    return s;
}

class Scheduler : public PolicyServicesTest {
protected:
    // The thread is stopped before the lists are cleared, as its passes walk them.
    // jssmDeinitialize returns at once in tests that did not start it.
    void TearDown() override {
        jssmDeinitialize();
        jssmDeinitialize1();
        jssmTestClockSet(0);
        PolicyServicesTest::TearDown();
    }
    uint32_t schedMake(const std::string& times) {
        KRpsSchedStruct s{};
        std::copy(times.begin(), times.end(), s.aEnableTimes);
        psSchedCreate(u"test", &s);
        return s.idSched;
    }
    // Looks the record up first so that only the slots change. The tests count on psSchedModify
    // reaching jssmScheduleChangeNotify.
    void schedSet(uint32_t id, const std::string& times) {
        KRpsSchedStruct s;
        psSchedLookup(id, &s);
        std::copy(times.begin(), times.end(), s.aEnableTimes);
        psSchedModify(u"test", &s);
    }
    // The tests count on each look giving only the calls recorded since the one before, as with
    // 1024 and then 476 transitions.
    static std::vector<std::string> transitions() { return callsOf("jspmNotifyScheduleTransition"); }
    static std::string transition(uint32_t id, bool on) {
        return "jspmNotifyScheduleTransition " + std::to_string(id) + (on ? " 1" : " 0");
    }
};

TEST_F(Scheduler, SlotsAndMinutesOfTheWeek) {
    struct Case {
        pidtTime t;
        uint32_t slot, weekday, minute;
    } cases[] = {
        {at(1, 0, 29), 48, 1, 29},      {at(1, 0, 30), 49, 1, 30},   {at(6, 23, 59), 335, 6, 1439},
        {at(0, 0, 0), 0, 0, 0},         {at(4, 13, 45), 4 * 48 + 27, 4, 825},
    };
    for (const Case& c : cases) {
        jssmTestClockSet(c.t);
        uint32_t weekday = 99, minute = 9999;
        EXPECT_EQ(jssmTimeSlotGet(&weekday, &minute), c.slot) << c.t;
        EXPECT_EQ(weekday, c.weekday) << c.t;
        EXPECT_EQ(minute, c.minute) << c.t;
        EXPECT_EQ(jssmTimeSlotGet(nullptr, nullptr), c.slot);
    }
}

TEST_F(Scheduler, WindowIsTheRunOfOnSlotsAroundNow) {
    const uint32_t mon9 = slotOf(1, 9, 0), mon12 = slotOf(1, 12, 0);
    // Slots 332 and 4: the run wraps past the end of the string. Its expected ends are offsets
    // from the day that holds now, four hours after Saturday 22:00 or two hours before Sunday
    // 0:00.
    const uint32_t sat22 = slotOf(6, 22, 0), sun2 = slotOf(0, 2, 0);
    // In the last case mon12 is 72 and slot 71 is the one left off, so the run is 335 slots,
    // counted from Monday noon into the next week.
    struct Case {
        const char* what;
        std::string times;
        pidtTime now, start, end;
    } cases[] = {
        {"slot off", enabled(mon9, mon12), at(1, 13, 0), 0, 0},
        {"every slot on", std::string(jssmSlotsPerWeek, '1'), at(3, 4, 5), 0, 0x7FFFFFFF},
        {"inside a run", enabled(mon9, mon12), at(1, 10, 10), at(1, 9, 0), at(1, 12, 0)},
        {"first slot of a run", enabled(mon9, mon12), at(1, 9, 0), at(1, 9, 0), at(1, 12, 0)},
        {"last slot of a run", enabled(mon9, mon12), at(1, 11, 59, 59), at(1, 9, 0), at(1, 12, 0)},
        {"Saturday side of a run into Sunday", enabled(sat22, sun2), at(6, 23, 0), at(6, 22, 0), at(6, 22, 0) + 4 * 3600},
        {"Sunday side of a run from Saturday", enabled(sat22, sun2), at(0, 1, 0), at(0, 0, 0) - 2 * 3600, at(0, 2, 0)},
        {"all but one slot", enabled(mon12, mon12 - 1), at(1, 12, 0), at(1, 12, 0), at(1, 12, 0) + 335 * 1800},
    };
    for (const Case& c : cases) {
        jssmTestClockSet(c.now);
        // Values that no case expects, so the zeros of an off slot must really be written.
        pidtTime start = -5, end = -5;
        jssmScheduleWindowGet(reinterpret_cast<const uint8_t*>(c.times.data()), &start, &end);
        EXPECT_EQ(start, c.start) << c.what;
        EXPECT_EQ(end, c.end) << c.what;
    }
}

TEST_F(Scheduler, AddingAScheduleThatIsOnStartsUnlessItsJobRanInThisWindow) {
    const uint32_t mon9 = slotOf(1, 9, 0), mon12 = slotOf(1, 12, 0);
    jssmTestClockSet(at(1, 10, 0));
    const uint32_t office = schedMake(enabled(mon9, mon12));
    const uint32_t always = schedMake(std::string(jssmSlotsPerWeek, '1'));
    const uint32_t off = schedMake(enabled(mon12, mon12 + 2));
    struct Case {
        const char* what;
        uint32_t sched;
        pidtTime lastJob;
        BOOLEAN startNow;
    } cases[] = {
        {"no job known", office, 0, TRUE},
        {"job ran in this window", office, at(1, 9, 15), FALSE},
        {"job ran at the window's start", office, at(1, 9, 0), FALSE},
        {"job ran before this window", office, at(1, 8, 59), TRUE},
        {"always on, any job", always, 12345, FALSE},
        {"always on, no job", always, 0, TRUE},
        {"off now", off, 0, FALSE},
    };
    // The cases share entries: office is added four times, always twice and off once. The result
    // depends on the clock and lastJob, not on the references already held.
    for (const Case& c : cases) {
        EXPECT_EQ(jssmScheduleAdd(c.sched, c.lastJob), c.startNow) << c.what;
        EXPECT_EQ(jssmScheduleIsOn(c.sched), c.sched != off) << c.what;
    }
    // One entry per schedule, a reference per add; taken on at once, so the
    // next pass reports nothing.
    ASSERT_EQ(__jssmGlobal.ListSched.size(), 3u);
    EXPECT_EQ(__jssmGlobal.ListSched.front().nRefs, 4u);
    calls();
    __jssmPassesRun();
    EXPECT_TRUE(transitions().empty());

    // Three of the four references go and the entry stays; the fourth release removes it, and an
    // absent entry reads as off.
    for (int i = 0; i < 3; ++i) jssmScheduleRelease(office);
    EXPECT_TRUE(jssmScheduleIsOn(office));
    jssmScheduleRelease(office);
    EXPECT_FALSE(jssmScheduleIsOn(office));
    jssmScheduleRelease(office);  // unknown now: ignored
    EXPECT_EQ(__jssmGlobal.ListSched.size(), 2u);

    EXPECT_EQ(thrownBy([] { jssmScheduleAdd(4242, 0); }), psErrorSchedNotFound);
    EXPECT_EQ(__jssmGlobal.ListSched.size(), 2u);
    // The id that made the add throw is ignored here: without an entry, the notice returns before
    // the lookup.
    EXPECT_EQ(thrownBy([] { jssmScheduleChangeNotify(4242); }), 0u);
}

TEST_F(Scheduler, APassNoticesAtMost1024TransitionsAndTheNextTheRest) {
    const std::string morning = enabled(slotOf(2, 8, 0), slotOf(2, 9, 0));
    jssmTestClockSet(at(2, 7, 0));
    // Entries go straight into the list, without policy services. bIsRunning starts FALSE and
    // Tuesday 7:00 is outside the run, so the first pass has nothing to report.
    for (uint32_t id = 1; id <= 1500; ++id) {
        __jssmSchedInfoStruct& e = __jssmGlobal.ListSched.emplace_back();
        e.SchedRec.idSched = id;
        std::copy(morning.begin(), morning.end(), e.SchedRec.aEnableTimes);
        e.nRefs = 1;
    }
    calls();
    __jssmPassesRun();
    EXPECT_TRUE(transitions().empty());

    jssmTestClockSet(at(2, 8, 0));
    __jssmPassesRun();
    std::vector<std::string> first = transitions();
    // All 1500 are due to turn on at 8:00. The first pass stops at 1024 and leaves 476 with
    // bIsRunning still FALSE for the second; list order decides which go first.
    ASSERT_EQ(first.size(), 1024u);
    EXPECT_EQ(first.front(), transition(1, true));
    EXPECT_EQ(first.back(), transition(1024, true));
    __jssmPassesRun();
    std::vector<std::string> rest = transitions();
    ASSERT_EQ(rest.size(), 476u);
    EXPECT_EQ(rest.front(), transition(1025, true));
    EXPECT_EQ(rest.back(), transition(1500, true));
    __jssmPassesRun();
    EXPECT_TRUE(transitions().empty());
}

TEST_F(Scheduler, AModifiedScheduleIsReportedByTheNextPassNotByTheModify) {
    jssmTestClockSet(at(3, 12, 0));
    const uint32_t id = schedMake(std::string(jssmSlotsPerWeek, '1'));
    ASSERT_TRUE(jssmScheduleAdd(id, 0));
    calls();
    schedSet(id, std::string(jssmSlotsPerWeek, '0'));
    EXPECT_TRUE(transitions().empty());
    // The notice replaced the record but not bIsRunning, which holds the state last reported until
    // a pass compares them.
    EXPECT_TRUE(jssmScheduleIsOn(id));
    __jssmPassesRun();
    EXPECT_EQ(transitions(), std::vector<std::string>{transition(id, false)});
    EXPECT_FALSE(jssmScheduleIsOn(id));

    schedSet(id, std::string(jssmSlotsPerWeek, '1'));
    __jssmPassesRun();
    EXPECT_EQ(transitions(), std::vector<std::string>{transition(id, true)});
}

// A record read ahead of the add (outside the manager's mutex) and
// overtaken by a change before the add is read again: the change's notice
// found no entry to refresh.
TEST_F(Scheduler, ARecordReadBeforeAChangeIsNotAdded) {
    jssmTestClockSet(at(3, 12, 0));
    const uint32_t id = schedMake(std::string(jssmSlotsPerWeek, '0'));
    const uint32_t other = schedMake(std::string(jssmSlotsPerWeek, '0'));
    jssmScheduleRecord read = jssmScheduleRead(id);
    schedSet(id, std::string(jssmSlotsPerWeek, '1'));
    // schedSet raised ScheduleChanges past read.Changes, and without an entry the record is
    // refused.
    EXPECT_FALSE(jssmScheduleAdd(read, 0).has_value());
    EXPECT_FALSE(jssmScheduleIsOn(id));
    read.Stands = true;  // the last attempt: added as read
    // FALSE comes from the all-off record read before the change, though the schedule itself is
    // now on.
    EXPECT_EQ(jssmScheduleAdd(read, 0), std::optional<BOOLEAN>(FALSE));
    jssmScheduleRelease(id);
    EXPECT_TRUE(jssmScheduleAdd(id, 0));

    // Held already: a reference more, the held record (kept up to date by
    // the notices) is used.
    read = jssmScheduleRead(id);
    schedSet(other, std::string(jssmSlotsPerWeek, '1'));
    // The change to other raises the counter too, but with an entry present the counter is not
    // compared. The held record is on, so the result is TRUE.
    EXPECT_EQ(jssmScheduleAdd(read, 0), std::optional<BOOLEAN>(TRUE));
    schedSet(id, std::string(jssmSlotsPerWeek, '0'));
    // One of two references goes, so the entry remains and the pass has to turn it off.
    jssmScheduleRelease(id);
    __jssmPassesRun();
    EXPECT_FALSE(jssmScheduleIsOn(id));
}

struct Fired {
    int count = 0;
    uint32_t code = 0;  // thrown by the routine when not 0
};

void fire(void* context) {
    auto* f = static_cast<Fired*>(context);
    ++f->count;
    if (f->code) THROW(f->code);
}

TEST_F(Scheduler, ADailyTriggerFiresOnceADayAtOrAfterItsMinute) {
    struct Step {
        pidtTime now;
        int fired;  // times fired so far
    };
    struct Case {
        const char* what;
        pidtTime added;
        std::vector<Step> steps;
    } cases[] = {
        {"added after its minute",
         at(2, 11, 0),
         {{at(2, 11, 0), 0}, {at(2, 23, 59), 0}, {at(3, 9, 59), 0}, {at(3, 10, 0), 1}, {at(3, 18, 0), 1}, {at(4, 10, 2), 2}}},
        {"added before its minute", at(2, 9, 0), {{at(2, 9, 59), 0}, {at(2, 10, 0), 1}, {at(2, 10, 5), 1}}},
        {"added on Sunday before its minute", at(0, 9, 0), {{at(0, 10, 0), 1}, {at(1, 10, 0), 2}}},
    };
    for (const Case& c : cases) {
        Fired fired;
        jssmTestClockSet(c.added);
        // Minute 600 is 10:00. Added on Tuesday at 11:00, it counts as fired that day; Wednesday
        // 10:00 brings the first firing, and on Thursday the pass at 10:02 fires it although its
        // exact minute has gone by.
        __jssmTriggerHandle h = jssmTriggerAdd(600, fire, &fired);
        for (const Step& s : c.steps) {
            jssmTestClockSet(s.now);
            __jssmPassesRun();
            EXPECT_EQ(fired.count, s.fired) << c.what << " at " << s.now;
        }
        // The list holds the address of fired, which ends with this round of the loop, so the
        // trigger must go first.
        jssmTriggerDelete(h);
        jssmTriggerDelete(h);  // unknown now: ignored
        EXPECT_TRUE(__jssmGlobal.ListTriggers.empty());
    }
}

TEST_F(Scheduler, AFailingTriggerIsReportedAndSchedulingGoesOn) {
    jssmTestClockSet(at(5, 7, 0));
    const uint32_t id = schedMake(enabled(slotOf(5, 8, 0), slotOf(5, 9, 0)));
    ASSERT_FALSE(jssmScheduleAdd(id, 0));
    Fired failing{0, 0x90251F0D};
    // Back to 6:00, before minute 420 (7:00), so that the trigger is still to fire today.
    jssmTestClockSet(at(5, 6, 0));
    jssmTriggerAdd(420, fire, &failing);
    jssmTestClockSet(at(5, 7, 0));
    calls();

    krtest::ScreenCapture shown;
    __jssmPassesRun();
    EXPECT_EQ(failing.count, 1);
    EXPECT_NE(shown.text().find("a daily trigger failed"), std::string::npos) << shown.text();

    // 8:00 is past the trigger's minute too, but LastRunDay was set before the failing call.
    jssmTestClockSet(at(5, 8, 0));
    __jssmPassesRun();
    EXPECT_EQ(failing.count, 1);  // counted as fired today
    EXPECT_EQ(transitions(), std::vector<std::string>{transition(id, true)});
}

TEST_F(Scheduler, TheRestartCheckRunsWhenDueAndItsErrorsAreDropped) {
    jssmTestClockSet(at(1, 1, 0));
    // An hour between checks keeps the second pass from being due while the test runs.
    __jssmGlobal.MSBetweenRestartChecks = 3600000;
    calls();
    __jssmRestartCheckDue();
    __jssmPassesRun();
    __jssmPassesRun();
    EXPECT_EQ(callsOf("_jspmNotifyRestartCheck").size(), 1u);

    imSeamFailSet("_jspmNotifyRestartCheck", 0x90251F01);
    __jssmRestartCheckDue();
    EXPECT_EQ(thrownBy([] { __jssmPassesRun(); }), 0u);
    __jssmPassesRun();
    // One call from two passes: the due time moved on although the check threw.
    EXPECT_EQ(callsOf("_jspmNotifyRestartCheck").size(), 1u);
}

TEST_F(Scheduler, TheThreadReportsTransitionsUntilShutDown) {
    // Set before the thread starts, so the schedule is added while off and only the move to 8:00
    // makes a transition.
    jssmTestClockSet(at(4, 7, 0));
    const uint32_t id = schedMake(enabled(slotOf(4, 8, 0), slotOf(4, 9, 0)));
    ASSERT_EQ(thrownBy([] { jssmInitialize(); }), 0u);
    EXPECT_TRUE(__jssmGlobal.bSchedThreadAlive);
    EXPECT_EQ(cpStandInRun(u"jssm\\GlobalGet", {}), reinterpret_cast<uintptr_t>(&__jssmGlobal));
    ASSERT_FALSE(jssmScheduleAdd(id, 0));
    calls();
    jssmTestClockSet(at(4, 8, 0));
    std::vector<std::string> seen;
    // 200 waits of 50 ms are 10 seconds, twice the pause between passes; the loop ends at the
    // first transition.
    for (int i = 0; i < 200 && seen.empty(); ++i) {
        pitDelay(50);
        seen = transitions();
    }
    EXPECT_EQ(seen, std::vector<std::string>{transition(id, true)});

    jssmDeinitialize();
    EXPECT_FALSE(__jssmGlobal.bSchedThreadAlive);
    EXPECT_EQ(__jssmGlobal.EventThreadDie, nullptr);
    // Stopping the thread left the schedule's entry in place; this second step is what empties the
    // list.
    jssmDeinitialize1();
    EXPECT_TRUE(__jssmGlobal.ListSched.empty());
}

}  // namespace

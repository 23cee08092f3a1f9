// Job services, scheduler: schedule references, the current window of a
// schedule, daily triggers and the scheduler thread.
#include <chrono>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pit.h"
#include "service/ec/sm/ecsm.h"
#include "service/js/jspm.h"
#include "service/js/jssm_internal.h"
#include "service/ps/ps.h"

// Decides which weekly schedules are on, and does timed work on one thread. slotAt turns the local
// time into a half-hour slot, and a schedule is on when its enable-times string holds '1' there.
// ListSched holds reference-counted entries; a change notice replaces only an entry's record, and
// schedulePass later compares it with the state last reported. The thread started by
// jssmInitialize runs __jssmPassesRun between waits. Each list has its own mutex, and the schedule
// mutex is released before policy services or the job manager are called. jssmDeinitialize stops
// the thread, and jssmDeinitialize1 then clears the lists.
__jssmGlobalStruct __jssmGlobal;

namespace {

constexpr char16_t kSection[] = u"Job Services";
constexpr uint32_t kPassMilliseconds = 5000;
constexpr pidtTime kHalfHour = 1800;
constexpr pidtTime kForever = 0x7FFFFFFF;

__jssmGlobalStruct& g() { return __jssmGlobal; }

std::atomic<pidtTime> testClock{0};

pidtTime now() {
    const pidtTime t = testClock.load();
    return t ? t : pidtTimeGet(nullptr);
}

uint64_t tickNow() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

struct SlotTime {
    uint32_t slot;
    uint32_t weekday;
    uint32_t minute;  // of the day
};

SlotTime slotAt(pidtTime t) {
    pidtTm local = *pidtLocalTime(&t);
    const uint32_t weekday = uint32_t(local.tm_wday) % 7;
    const uint32_t hour = uint32_t(local.tm_hour) % 24;
    const uint32_t minute = uint32_t(local.tm_min) % 60;
    // Thursday 13:45 gives slot 4 * 48 + 13 * 2 + 1 = 219, weekday 4 and minute 825.
    return {weekday * 48 + hour * 2 + (minute >= 30 ? 1 : 0), weekday, hour * 60 + minute};
}

bool slotOn(const uint8_t* enableTimes, uint32_t slot) { return enableTimes[slot % jssmSlotsPerWeek] == '1'; }

__jssmSchedInfoStruct* schedFind(uint32_t idSched) {
    for (__jssmSchedInfoStruct& s : g().ListSched)
        if (s.SchedRec.idSched == idSched) return &s;
    return nullptr;
}

void windowAt(const uint8_t* enableTimes, pidtTime t, pidtTime* start, pidtTime* end) {
    const uint32_t s = slotAt(t).slot;
    *start = *end = 0;
    if (!slotOn(enableTimes, s)) return;
    uint32_t back = 1;  // on-slots ending at s, s counted
    while (back < jssmSlotsPerWeek && slotOn(enableTimes, (s + jssmSlotsPerWeek - back) % jssmSlotsPerWeek)) ++back;
    // With every slot on, the walk forward below would not end, so that case is answered here;
    // start stays 0, and the window holds every time from 0 to kForever.
    if (back == jssmSlotsPerWeek) {
        *end = kForever;
        return;
    }
    uint32_t forward = 1;  // on-slots from s to the end of the run, s counted
    while (slotOn(enableTimes, s + forward)) ++forward;
    // For a 9:00 to 12:00 run and t at 10:10, t0 is 10:00, back is 3 and forward is 4: the start
    // is 10:00 less two half hours, the end 10:00 plus four.
    const pidtTime t0 = t - t % kHalfHour;
    *start = t0 - pidtTime(back - 1) * kHalfHour;
    *end = t0 + pidtTime(forward) * kHalfHour;
}

// An error that reached the thread: shown, and recorded as a system status
// with its code; scheduling goes on.
void passFailed(const char16_t* what, uint32_t code) {
    gseaErrorStringPrint(what, code, nullptr, nullptr);
    // Callers are already handling an error, so one thrown while recording it is caught here and
    // only printed.
    TRY {
        ecsmStatusSet(nullptr, code, FALSE);
    } CATCH {
        piciPrintf(nullptr, u"jssmSchedulerThread: eating error %x while recording status %x\n", CATCH_CODE, code);
    } END
}

void schedulePass() {
    struct Transition {
        uint32_t idSched;
        BOOLEAN on;
    };
    // Changes are collected under the mutex and sent after it is released, since the lock order
    // puts the job manager's mutex before this one.
    std::vector<Transition> noticed;
    const uint32_t s = slotAt(now()).slot;
    {
        std::lock_guard lock(g().MutexListSched);
        for (__jssmSchedInfoStruct& e : g().ListSched) {
            const BOOLEAN on = slotOn(e.SchedRec.aEnableTimes, s) ? TRUE : FALSE;
            if (e.bIsRunning != on) {
                e.bIsRunning = on;
                noticed.push_back({e.SchedRec.idSched, on});
            }
            if (noticed.size() >= jssmMaxTransitions) break;
        }
    }
    for (const Transition& t : noticed) jspmNotifyScheduleTransition(t.idSched, t.on);
}

void restartCheckTick() {
    // The due time is set again after the call, also when it threw, so the interval runs from the
    // end of one check.
    if (tickNow() <= g().TickTimeToCheckRestarts) return;
    TRY {
        _jspmNotifyRestartCheck();
    } CATCH {
        // The next check comes one interval later.
    } END
    g().TickTimeToCheckRestarts = tickNow() + g().MSBetweenRestartChecks;
}

void triggerPass() {
    const SlotTime t = slotAt(now());
    std::lock_guard lock(g().MutexListTriggers);
    for (__jssmTriggerInfoStruct& trigger : g().ListTriggers) {
        // For minute 600, a pass at 9:59 (599) skips the trigger, the first one at or after 10:00
        // fires it, and LastRunDay then holds it back for the rest of the day.
        if (trigger.LastRunDay == t.weekday || trigger.Minute > t.minute) continue;
        // A routine that fails counts as fired today: it is not called again
        // every 5 seconds.
        trigger.LastRunDay = t.weekday;
        TRY {
            trigger.Routine(trigger.Context);
        } CATCH {
            passFailed(u"jssmSchedulerThread: a daily trigger failed", CATCH_CODE);
        } END
    }
}

void timeNote() {
    static const char16_t letters[] = u"SMTWtFs";
    const pidtTime t = now();
    pidtTm local = *pidtLocalTime(&t);
    const std::u16string text = kr::format(u"%c %d:%02d:%02d", letters[uint32_t(local.tm_wday) % 7], local.tm_hour,
                                           local.tm_min, local.tm_sec);
    const size_t n = std::min(text.size(), std::size(g().szTime) - 1);
    std::copy_n(text.begin(), n, g().szTime);
    g().szTime[n] = 0;
}

void jssmSchedulerThread(void*) {
    for (;;) {
        // The wait doubles as the pause between passes, so shut-down need not sit out the 5
        // seconds.
        const bool die = pismEventWaitTimeout(pismEventWaitForOne, kPassMilliseconds, 1, g().EventThreadDie) != nullptr;
        timeNote();
        if (die) break;
        __jssmPassesRun();
    }
    pismEventClose(g().EventThreadDie);
    g().EventThreadDie = nullptr;
    // Cleared last, because jssmDeinitialize returns once it reads false; the event is closed and
    // its pointer reset by then.
    g().bSchedThreadAlive = false;
}

}  // namespace

void jssmTestClockSet(pidtTime t) { testClock = t; }

uint32_t jssmTimeSlotGet(uint32_t* weekday, uint32_t* minuteOfDay) {
    const SlotTime t = slotAt(now());
    if (weekday) *weekday = t.weekday;
    if (minuteOfDay) *minuteOfDay = t.minute;
    return t.slot;
}

void jssmScheduleWindowGet(const uint8_t* enableTimes, pidtTime* start, pidtTime* end) {
    windowAt(enableTimes, now(), start, end);
}

jssmScheduleRecord jssmScheduleRead(uint32_t idSched) {
    jssmScheduleRecord read;
    {
        std::lock_guard lock(g().MutexListSched);
        // The counter is taken before the lookup, so a change that arrives during the lookup makes
        // jssmScheduleAdd refuse the record.
        read.Changes = g().ScheduleChanges;
    }
    psSchedLookup(idSched, &read.Sched);
    return read;
}

std::optional<BOOLEAN> jssmScheduleAdd(const jssmScheduleRecord& read, pidtTime lastJobTime) {
    std::lock_guard lock(g().MutexListSched);
    __jssmSchedInfoStruct* e = schedFind(read.Sched.idSched);
    if (e) {
        ++e->nRefs;
    } else {
        // A change notified between the read and now found no entry to
        // read again: this record may be the older one.
        if (g().ScheduleChanges != read.Changes && !read.Stands) return std::nullopt;
        __jssmSchedInfoStruct fresh;
        fresh.SchedRec = read.Sched;
        fresh.ReadAt = read.Changes;
        fresh.nRefs = 1;
        // Taking the present state here keeps the next pass from reporting it; the caller learns
        // it from the return value.
        fresh.bIsRunning = slotOn(fresh.SchedRec.aEnableTimes, jssmTimeSlotGet(nullptr, nullptr)) ? TRUE : FALSE;
        e = &g().ListSched.emplace_back(fresh);
    }
    if (!e->bIsRunning || lastJobTime == 0) return e->bIsRunning;
    pidtTime start = 0, end = 0;
    jssmScheduleWindowGet(e->SchedRec.aEnableTimes, &start, &end);
    return start <= lastJobTime && lastJobTime <= end ? FALSE : TRUE;
}

BOOLEAN jssmScheduleAdd(uint32_t idSched, pidtTime lastJobTime) {
    for (uint32_t attempt = 1;; ++attempt) {
        jssmScheduleRecord read = jssmScheduleRead(idSched);
        // On the eighth read Stands makes the add accept the record, which bounds the loop.
        read.Stands = attempt == jssmScheduleReadAttempts;
        if (const std::optional<BOOLEAN> on = jssmScheduleAdd(read, lastJobTime)) return *on;
    }
}

void jssmScheduleRelease(uint32_t idSched) {
    std::lock_guard lock(g().MutexListSched);
    for (auto it = g().ListSched.begin(); it != g().ListSched.end(); ++it) {
        if (it->SchedRec.idSched != idSched) continue;
        if (--it->nRefs == 0) g().ListSched.erase(it);
        return;
    }
}

BOOLEAN jssmScheduleIsOn(uint32_t idSched) {
    std::lock_guard lock(g().MutexListSched);
    const __jssmSchedInfoStruct* e = schedFind(idSched);
    return e ? e->bIsRunning : FALSE;
}

void jssmScheduleChangeNotify(uint32_t idSched) {
    uint64_t change = 0;
    {
        std::lock_guard lock(g().MutexListSched);
        // Counted even when the schedule has no entry here: that is how a pending jssmScheduleAdd
        // learns that its record may be old.
        change = ++g().ScheduleChanges;
        if (!schedFind(idSched)) return;
    }
    KRpsSchedStruct sched{};
    psSchedLookup(idSched, &sched);
    std::lock_guard lock(g().MutexListSched);
    // Two notices of one schedule may read in one order and store in the
    // other: the record read after the later notice stands.
    __jssmSchedInfoStruct* e = schedFind(idSched);
    // The entry may have been released during the lookup. If notice 6 has already stored its
    // record, notice 5 finds ReadAt at 6 and drops its own.
    if (!e || e->ReadAt >= change) return;
    e->SchedRec = sched;
    e->ReadAt = change;
}

__jssmTriggerHandle jssmTriggerAdd(uint32_t minute, jssmTriggerCallback routine, void* context) {
    uint32_t weekday = 0, minuteNow = 0;
    jssmTimeSlotGet(&weekday, &minuteNow);
    std::lock_guard lock(g().MutexListTriggers);
    __jssmTriggerInfoStruct& t = g().ListTriggers.emplace_back();
    t.Routine = routine;
    t.Context = context;
    t.Minute = minute;
    // For minute 600 on a Tuesday (2), adding at 9:00 stores 1, so it fires today; adding at 11:00
    // stores 2, so it waits for Wednesday. Adding 6 before the modulo makes Sunday's yesterday 6.
    t.LastRunDay = minuteNow < minute ? (weekday + 6) % 7 : weekday;
    // List nodes do not move when others are added or removed, so the address serves as the
    // handle.
    return &t;
}

void jssmTriggerDelete(__jssmTriggerHandle handle) {
    std::lock_guard lock(g().MutexListTriggers);
    g().ListTriggers.remove_if([&](const __jssmTriggerInfoStruct& t) { return &t == handle; });
}

void __jssmPassesRun() {
    TRY {
        schedulePass();
    } CATCH {
        passFailed(u"jssmSchedulerThread: the schedule pass failed", CATCH_CODE);
    } END
    TRY {
        triggerPass();
    } CATCH {
        passFailed(u"jssmSchedulerThread: the trigger pass failed", CATCH_CODE);
    } END
    restartCheckTick();
}

void __jssmRestartCheckDue() { g().TickTimeToCheckRestarts = 0; }

void jssmInitialize() {
    g().EventThreadDie = pismEventOpen(nullptr, FALSE, TRUE);
    const int32_t interval = piiProfileIntGet(kSection, u"MSBetweenRestartChecks", 120000);
    // A value of 0 or less falls back to the default; -1 cast to uint32_t would be an interval of
    // about 49 days.
    g().MSBetweenRestartChecks = interval > 0 ? uint32_t(interval) : 120000;
    g().TickTimeToCheckRestarts = tickNow() + g().MSBetweenRestartChecks;
    // Set before the thread starts, so that a jssmDeinitialize right after start-up waits for it.
    g().bSchedThreadAlive = true;
    TRY {
        pitThreadBegin(jssmSchedulerThread, 0, nullptr, u"jssmSchedulerThread");
    } CATCH {
        g().bSchedThreadAlive = false;
        pismEventClose(g().EventThreadDie);
        g().EventThreadDie = nullptr;
        jssmDeinitialize1();
        THROW_LAST;
    } END
    jssmCommandRegister();
}

void jssmDeinitialize() {
    if (!g().bSchedThreadAlive) return;
    pismEventSet(g().EventThreadDie);
    while (g().bSchedThreadAlive) pitDelay(1);
}

void jssmDeinitialize1() {
    {
        std::lock_guard lock(g().MutexListSched);
        g().ListSched.clear();
    }
    std::lock_guard lock(g().MutexListTriggers);
    g().ListTriggers.clear();
}

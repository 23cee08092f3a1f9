// Time values: clocks across a tick wrap, calendar conversions, local time
// under real zone rules, DOS and FILETIME forms.
#include "base/pi/pidt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/pi/pidt_internal.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"

namespace {

constexpr uint32_t kErrorTimeConversion = 0x90000810;

// Takes the month as 1 to 12 but checks no range, so month 13 gives tm_mon 12, which tests use to
// check the carry into the next year. The daylight flag stays 0.
pidtTm makeTm(int year, int month1, int day, int hour = 0, int minute = 0, int second = 0) {
    pidtTm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month1 - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return tm;
}

// Runs f in a TRY frame and gives the code it threw, or 0.
template <typename F>
uint32_t thrownCode(F f) {
    // Stays 0 when f returns normally, so a test that expects an error code also fails if nothing
    // was thrown.
    uint32_t code = 0;
    TRY {
        f();
    }
    CATCH {
        code = CATCH_CODE;
    }
    END
    return code;
}

// Sets the process's zone for one test and puts the old one back.
class Zone {
public:
    explicit Zone(const char* tz) {
        // The old value is copied because setenv may invalidate the text that getenv returned.
        if (const char* old = std::getenv("TZ")) saved_ = old, hadTz_ = true;
        setenv("TZ", tz, 1);
        // localtime_r is not required to reread TZ by itself, so the change is made effective
        // here.
        tzset();
    }
    ~Zone() {
        if (hadTz_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    // Tells an unset TZ from an empty one, since the two are restored differently.
    bool hadTz_ = false;
};

// Without the zone database, a POSIX rule string gives the same results for the dates used here:
// one hour east of UTC, summer time from the last Sunday of March to the last Sunday of October.
const char* berlinZone() {
    return access("/usr/share/zoneinfo/Europe/Berlin", R_OK) == 0 ? "Europe/Berlin" : "CET-1CEST,M3.5.0,M10.5.0/3";
}

class PidtTest : public ::testing::Test {
protected:
    void SetUp() override { pitThreadContextCreate(); }
    void TearDown() override { pitThreadContextDestroy(nullptr); }
};

// ---- clocks ----

std::atomic<uint32_t> fakeTick{0};
// The tick source is a plain function pointer and cannot carry state, so the fake tick lives in a
// global.
uint32_t fakeTickRead() { return fakeTick.load(); }

std::atomic<uint32_t> steppingTick{0};
constexpr uint32_t kStep = 1u << 20;  // 4096 reads per wrap
// Returns the value before the addition, so the first read gives 0; the sum wraps at 32 bits like
// the real tick count.
uint32_t steppingTickRead() { return steppingTick.fetch_add(kStep); }

class PidtClockTest : public ::testing::Test {
protected:
    // Puts the boot clock back and restarts the wrap tracking, even after a failed test, so that
    // no later test reads a fake tick.
    void TearDown() override { _pidtTickSourceSet(nullptr); }
};

// The two 64-bit clocks track wraps separately, so both are read at every step. A wrap is counted
// only when the tick falls: a repeated 0xFFFFFFF0 adds none, while 5 after it makes 4294967301 ms,
// or 429496730 hundredths.
TEST_F(PidtClockTest, SixtyFourBitClocksCarryTheTickWrap) {
    fakeTick = 0x80000000u;
    _pidtTickSourceSet(fakeTickRead);
    struct Step {
        uint32_t tick;
        uint64_t wraps;
    } steps[] = {
        {0x80000000u, 0}, {0xFFFFFFF0u, 0}, {0xFFFFFFF0u, 0}, {5, 1},
        {100, 1},         {0x7FFFFFFFu, 1}, {0xFFFFFFFFu, 1}, {3, 2},
    };
    for (const auto& s : steps) {
        fakeTick = s.tick;
        uint64_t ms64 = 0;
        pidt64BitTimeGet(&ms64);
        EXPECT_EQ(ms64, s.wraps << 32 | s.tick) << s.tick;
        EXPECT_EQ(pidtClock64Get(), (s.wraps << 32 | s.tick) / 10) << s.tick;
        // The 32-bit clock carries no wraps and starts over: tick 5 gives 0.
        EXPECT_EQ(pidtClockGet(), s.tick / 10);
    }
}

TEST_F(PidtClockTest, RepeatedStartUpKeepsTheWrapsSeen) {
    fakeTick = 0xFFFFFFF0u;
    _pidtTickSourceSet(fakeTickRead);
    uint64_t ms64 = 0;
    pidt64BitTimeGet(&ms64);
    // This read lets the second clock see the high tick. Without it, its last value would still be
    // 0, and the fall to 5 would go unnoticed.
    pidtClock64Get();
    fakeTick = 5;
    pidt64BitTimeGet(&ms64);
    EXPECT_EQ(ms64, uint64_t{1} << 32 | 5);
    EXPECT_EQ(pidtClock64Get(), (uint64_t{1} << 32 | 5) / 10);
    // Tracking already runs since the source was set, so this must leave both wrap counts at 1.
    pidtInitialize();
    fakeTick = 6;
    pidt64BitTimeGet(&ms64);
    EXPECT_EQ(ms64, uint64_t{1} << 32 | 6);
    EXPECT_EQ(pidtClock64Get(), (uint64_t{1} << 32 | 6) / 10);
}

// The tick must be read under the same lock that updates the wrap state. Otherwise a thread could
// deliver an older tick after a newer one, and the fall would be counted as an extra wrap. The
// 40001 reads before the final one pass the 32-bit limit nine times.
TEST_F(PidtClockTest, ConcurrentReadersNeverLoseAWrap) {
    steppingTick = 0;
    _pidtTickSourceSet(steppingTickRead);  // consumes one read
    constexpr int kThreads = 4, kReads = 10000;
    std::atomic<bool> ordered{true};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            pidtClock64 last = 0;
            for (int n = 0; n < kReads; ++n) {
                pidtClock64 now = pidtClock64Get();
                // A step is 1048576 ms, so two reads differ even after the division by ten, and a
                // strict increase can be demanded.
                if (now <= last && n > 0) ordered = false;
                last = now;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(ordered);
    // The next read is the (1 + threads x reads)th of the stepping source.
    uint64_t expectedMs = uint64_t{1 + kThreads * kReads} * kStep;
    // An exact value shows both a lost wrap and one counted twice: 40001 steps are 41944088576 ms.
    EXPECT_EQ(pidtClock64Get(), expectedMs / 10);
}

TEST_F(PidtClockTest, BootClockAdvancesWithoutGoingBack) {
    pidtClock64 a = pidtClock64Get();
    uint64_t ms = 0;
    pidt64BitTimeGet(&ms);
    pidtClock64 b = pidtClock64Get();
    EXPECT_LE(a, b);
    // The value a comes from an earlier tick than ms, and both clocks began with no wraps, so they
    // can be compared; the 1 is slack.
    EXPECT_LE(a, ms / 10 + 1);
}

// ---- calendar ----

TEST(PidtMkTimeAbsolute, DesignedCases) {
    // The sum counts seconds from 1900 in 32 bits. For 1970-01-01 it finds 25567 days, or
    // 2208988800 seconds, which is exactly the offset taken off, so the result is 0. One second
    // less returns -1. The 2036 case reaches 4294967295, the largest 32-bit value.
    struct Case {
        pidtTm tm;
        pidtTime expected;
    } cases[] = {
        {makeTm(1970, 1, 1), 0},
        {makeTm(1969, 12, 31, 23, 59, 59), -1},
        {makeTm(1900, 1, 1), -1},
        {makeTm(1999, 13, 1), 946684800},        // month 12 of year 99 is January 2000
        {makeTm(1999, 12, 31, 23, 59, 59), 946684799},
        {makeTm(2000, 3, 1), 951868800},         // after a leap day divisible by 400
        {makeTm(2036, 2, 7, 6, 28, 15), 2085978495},  // the last second the sum holds
    };
    for (const auto& c : cases) EXPECT_EQ(pidtMkTimeAbsolute(&c.tm), c.expected) << c.tm.tm_year;
}

TEST(PidtMkTimeAbsolute, AgreesWithTheCalendarForEveryDayItCovers) {
    // Runs over 24143 whole days and leaves out the last, partial one, where 12:34:56 would lie
    // past the limit. Hour, minute and second differ, so mixed-up fields would show.
    for (time_t day = 0; day < 2085978495 / 86400; ++day) {
        time_t t = day * 86400 + 12 * 3600 + 34 * 60 + 56;
        pidtTm tm{};
        ASSERT_NE(gmtime_r(&t, &tm), nullptr);
        ASSERT_EQ(pidtMkTimeAbsolute(&tm), static_cast<pidtTime>(t)) << day;
    }
}

TEST(PidtTimeGet, StoresThroughThePointer) {
    pidtTime stored = -1;
    pidtTime got = pidtTimeGet(&stored);
    EXPECT_EQ(got, stored);
    // The bound is a moment in September 2020, enough to show that the result counts seconds from
    // 1970.
    EXPECT_GT(got, 1600000000);
    EXPECT_GE(pidtTimeGet(nullptr), got);
}

// ---- local time under the zone rules ----

TEST(PidtLocalTime, DaylightSavingChangeFollowsTheZoneRules) {
    // The two cases in the night of 28 March are two hours apart on the local clock but only 3600
    // seconds apart in UTC, because the hour from 02:00 to 03:00 is skipped.
    Zone zone(berlinZone());
    struct Case {
        pidtTm local;
        pidtTime utc;
        int isDst;
    } cases[] = {
        {makeTm(2021, 1, 15, 12), 1610708400, 0},
        {makeTm(2021, 3, 28, 1, 30), 1616891400, 0},  // before the spring change
        {makeTm(2021, 3, 28, 3, 30), 1616895000, 1},  // after it, same night
        {makeTm(2021, 3, 29, 12), 1617012000, 1},     // March, yet summer time
        {makeTm(2021, 7, 1, 12), 1625133600, 1},
        {makeTm(2021, 10, 30, 12), 1635588000, 1},
        {makeTm(2021, 10, 31, 12), 1635678000, 0},    // after the autumn change
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pidtMkTime(&c.local), c.utc) << c.utc;
        // The record belongs to the thread and is overwritten by the next call, so it is checked
        // before the loop goes on.
        pidtTm* back = pidtLocalTime(&c.utc);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->tm_year, c.local.tm_year);
        EXPECT_EQ(back->tm_mon, c.local.tm_mon);
        EXPECT_EQ(back->tm_mday, c.local.tm_mday);
        EXPECT_EQ(back->tm_hour, c.local.tm_hour);
        EXPECT_EQ(back->tm_min, c.local.tm_min);
        EXPECT_EQ(back->tm_isdst, c.isDst) << c.utc;
    }
}

TEST(PidtMkTime, IgnoresTheCallersDaylightFlag) {
    Zone zone(berlinZone());
    pidtTm tm = makeTm(2021, 7, 1, 12);
    tm.tm_isdst = 0;
    // If the flag were obeyed, noon would be read as standard time and the result would be
    // 1625137200, an hour later.
    EXPECT_EQ(pidtMkTime(&tm), 1625133600);
}

TEST(PidtMkTime, InUtcEqualsTheAbsoluteForm) {
    Zone zone("UTC0");
    pidtTm cases[] = {makeTm(1970, 1, 1), makeTm(1999, 13, 1), makeTm(2021, 7, 1, 12, 5, 9),
                      makeTm(1969, 12, 31, 23, 59, 59)};
    for (const auto& tm : cases) EXPECT_EQ(pidtMkTime(&tm), pidtMkTimeAbsolute(&tm));
}

TEST(PidtMkTime, BeforeNineteenSeventyOrPastTheRangeIsMinusOne) {
    Zone zone(berlinZone());
    // Half past midnight in Berlin on 1 January 1970 is still 1969 in UTC, 1800 seconds before the
    // epoch. The year 2040 lies past the largest 32-bit signed value.
    pidtTm cases[] = {makeTm(1970, 1, 1, 0, 30), makeTm(1960, 5, 1), makeTm(2040, 1, 1)};
    for (const auto& tm : cases) EXPECT_EQ(pidtMkTime(&tm), -1) << tm.tm_year;
}

TEST(PidtCTimeGet, AsctimeFormOrQuestionMarks) {
    const std::u16string noTime = u"??? ??? ?? ??:??:??? ????\n";
    pidtTime zero = 0, invalid = -1, summer = 1625133600;
    {
        // The block ends this zone before the next one is set, so the second saves the original TZ
        // and not UTC0.
        Zone zone("UTC0");
        EXPECT_EQ(std::u16string(pidtCTimeGet(&zero)), u"Thu Jan  1 00:00:00 1970\n");
        EXPECT_EQ(std::u16string(pidtCTimeGet(&invalid)), noTime);
        EXPECT_EQ(std::u16string(pidtCTimeGet(nullptr)), noTime);
        EXPECT_EQ(pidtLocalTime(&invalid), nullptr);
    }
    Zone zone(berlinZone());
    EXPECT_EQ(std::u16string(pidtCTimeGet(&zero)), u"Thu Jan  1 01:00:00 1970\n");
    EXPECT_EQ(std::u16string(pidtCTimeGet(&summer)), u"Thu Jul  1 12:00:00 2021\n");
}

TEST(PidtCTimeGet, EachThreadHasItsOwnText) {
    Zone zone("UTC0");
    pidtTime zero = 0, summer = 1625133600;
    // Only the pointer is kept. If the threads shared one buffer, the call in the other thread
    // would turn this text into the July date.
    const char16_t* mine = pidtCTimeGet(&zero);
    std::u16string theirs;
    // The text is copied inside the thread because its buffer ends with the thread.
    std::thread([&] { theirs = pidtCTimeGet(&summer); }).join();
    EXPECT_EQ(std::u16string(mine), u"Thu Jan  1 00:00:00 1970\n");
    EXPECT_EQ(theirs, u"Thu Jul  1 10:00:00 2021\n");
}

// ---- DOS date and time ----

TEST_F(PidtTest, DosDateZeroIsTheLastDayOf1979Local) {
    for (const char* tz : {"UTC0", berlinZone()}) {
        Zone zone(tz);
        // A zero date has year field 0, meaning 1980, month 0, taken as January, and day 0. The
        // calendar conversion carries day 0 back to 31 December 1979.
        pidtTm eve = makeTm(1979, 12, 31);
        pidtTime t = pidtDOSDateTimeToTime(0, 0);
        EXPECT_EQ(t, pidtMkTime(&eve)) << tz;
        pidtTm* local = pidtLocalTime(&t);
        ASSERT_NE(local, nullptr);
        EXPECT_EQ(local->tm_year, 79);
        EXPECT_EQ(local->tm_mon, 11);
        EXPECT_EQ(local->tm_mday, 31);
        EXPECT_EQ(local->tm_hour, 0);
    }
}

TEST_F(PidtTest, DosFieldsAndRoundTrips) {
    Zone zone(berlinZone());
    // The date packs the year since 1980 from bit 9, the month from bit 5 and the day below; the
    // time packs hour, minute and half the seconds. So 12:03:58 stores 29, and only even seconds
    // survive the round trip.
    struct Case {
        pidtTime time;
        uint16_t date, dosTime;
    } cases[] = {
        {1625133600, (41 << 9) | (7 << 5) | 1, 12 << 11},                         // 2021-07-01 12:00 CEST
        {1610708400 + 3 * 60 + 58, (41 << 9) | (1 << 5) | 15, 12 << 11 | 3 << 5 | 29},
        {1616895000, (41 << 9) | (3 << 5) | 28, 3 << 11 | 30 << 5},              // just after the change
        {315529200, (0 << 9) | (1 << 5) | 1, 0},                                 // 1980-01-01 00:00 local
    };
    for (const auto& c : cases) {
        // Starting from all ones shows that a result of 0 was really written.
        uint16_t date = 0xFFFF, time = 0xFFFF;
        pidtTimeToDOSDateTime(&c.time, &date, &time);
        EXPECT_EQ(date, c.date) << c.time;
        EXPECT_EQ(time, c.dosTime) << c.time;
        EXPECT_EQ(pidtDOSDateTimeToTime(date, time), c.time);
    }
}

TEST_F(PidtTest, DosFormOfTimesItCannotHold) {
    Zone zone("UTC0");
    uint16_t date = 0xFFFF, time = 0xFFFF;
    pidtTime invalid = -1;
    pidtTimeToDOSDateTime(&invalid, &date, &time);
    EXPECT_EQ(date, 0);
    EXPECT_EQ(time, 0);
    pidtTime epoch = 0;  // before 1980: only month and day
    pidtTimeToDOSDateTime(&epoch, &date, &time);
    // The year field stays 0, which reads back as 1980, so 1970 does not survive this form.
    EXPECT_EQ(date, 1 << 5 | 1);
    EXPECT_EQ(time, 0);
    // Year field 127 is 2107, past what a pidtTime holds.
    EXPECT_EQ(thrownCode([] { pidtDOSDateTimeToTime(127 << 9 | 1 << 5 | 1, 0); }), kErrorTimeConversion);
}

// ---- FILETIME ----

pidtFILETIME fileTime(uint64_t units) {
    // The low half comes first, as in the struct.
    return {static_cast<uint32_t>(units), static_cast<uint32_t>(units >> 32)};
}
constexpr uint64_t kEpochUnits = 116444736000000000ull;  // 1970 in 100 ns units since 1601

TEST_F(PidtTest, FileTimeZeroIsNow) {
    pidtFILETIME zero{0, 0};
    pidtTime before = pidtTimeGet(nullptr);
    pidtTime got = pidtFILETIMEToTime(&zero);
    // The second may turn between the calls, so the result is held between two readings of the
    // clock.
    EXPECT_GE(got, before);
    EXPECT_LE(got, pidtTimeGet(nullptr));
}

TEST_F(PidtTest, FileTimeRoundTrips) {
    // The value 2085978495 is the last that the 32-bit calendar sum could hold; INT32_MAX lies
    // beyond it and shows that the conversion does not depend on that sum.
    for (pidtTime t : {0, 1, 946684800, 1625133600, 2085978495, INT32_MAX}) {
        pidtFILETIME ft{};
        EXPECT_NE(pidtTimeToFILETIME(t, &ft), 0);
        EXPECT_EQ(uint64_t{ft.dwHighDateTime} << 32 | ft.dwLowDateTime, kEpochUnits + uint64_t(t) * 10000000);
        EXPECT_EQ(pidtFILETIMEToTime(&ft), t);
    }
    pidtFILETIME fraction = fileTime(kEpochUnits + 9999999);  // the fraction is dropped
    EXPECT_EQ(pidtFILETIMEToTime(&fraction), 0);
}

TEST_F(PidtTest, FileTimeOutsideTheRange) {
    // One unit short of 1970 divides down to second -1, which is reported as no valid time and not
    // as an error.
    pidtFILETIME before1970 = fileTime(kEpochUnits - 1);
    EXPECT_EQ(pidtFILETIMEToTime(&before1970), -1);
    // Exactly 1900 is the earliest time answered with -1; the 1899 case below, one second earlier,
    // throws.
    pidtFILETIME from1900 = fileTime(kEpochUnits - 2208988800ull * 10000000);
    EXPECT_EQ(pidtFILETIMEToTime(&from1900), -1);

    pidtFILETIME rejected[] = {
        fileTime(1),                                                // 1601
        fileTime(kEpochUnits - 2208988801ull * 10000000),          // 1899
        fileTime(kEpochUnits + (uint64_t{INT32_MAX} + 1) * 10000000),  // past 2038
        fileTime(0x8000000000000000ull),                            // not a valid FILETIME
    };
    for (const auto& ft : rejected)
        EXPECT_EQ(thrownCode([&] { pidtFILETIMEToTime(&ft); }), kErrorTimeConversion) << ft.dwHighDateTime;

    pidtFILETIME out{};
    // A negative time has no FILETIME form here, so the -1 that marks an invalid time is refused
    // and not converted to the last second of 1969.
    EXPECT_EQ(thrownCode([&] { pidtTimeToFILETIME(-1, &out); }), kErrorTimeConversion);
}

}  // namespace

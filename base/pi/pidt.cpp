// Time values and their conversions.
//
// The tick count is milliseconds since boot (CLOCK_BOOTTIME, so that time
// spent suspended counts, as it did on the designed platform) taken as 32
// bits; the 64-bit clocks carry the wraps of that count. Local time follows
// the system's zone rules (localtime_r, mktime).
#include "base/pi/pidt.h"

#include <atomic>
#include <climits>
#include <iterator>
#include <mutex>
#include <time.h>

#include "base/pi/pidt_internal.h"
#include "base/pi/pie.h"

namespace {

constexpr uint32_t kErrorTimeConversion = 0x90000810;
constexpr uint32_t kSeconds1900To1970 = 2208988800u;
constexpr int64_t kSeconds1601To1970 = 11644473600;
constexpr int64_t kFileTimeUnitsPerSecond = 10000000;

uint32_t bootTicks() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

std::atomic<__pidtTickSource> tickSource{bootTicks};

uint32_t tickCount() { return tickSource.load(std::memory_order_relaxed)(); }

// The library's time state; one lock guards all three values.
struct {
    std::mutex lock;
    uint32_t lastTick = 0;
    uint32_t wrapCount = 0;
    uint64_t Last64Clock = 0;
    bool tracking = false;
} pidtGlobalData;

// Starts the wrap tracking from the current tick; called under the lock.
void trackingStart() {
    pidtGlobalData.lastTick = tickCount();
    pidtGlobalData.wrapCount = 0;
    pidtGlobalData.Last64Clock = 0;
    pidtGlobalData.tracking = true;
}

// A negative time has no broken-down form in this system: -1 is the "no
// valid time" marker, and nothing before 1970 is ever produced.
bool breakDownLocal(pidtTime time, pidtTm* out) {
    if (time < 0) return false;
    time_t t = time;
    return localtime_r(&t, out) != nullptr;
}

constexpr char16_t kNoTimeText[28] = u"??? ??? ?? ??:??:??? ????\n";

}  // namespace

void _pidtTickSourceSet(__pidtTickSource source) {
    tickSource.store(source ? source : bootTicks);
    std::lock_guard guard(pidtGlobalData.lock);
    trackingStart();
}

// A second start-up of the library in the same process keeps the running
// values: restarting the wrap count would send both 64-bit clocks back by
// 49.7 days for every wrap already seen.
void pidtInitialize() {
    std::lock_guard guard(pidtGlobalData.lock);
    if (!pidtGlobalData.tracking) trackingStart();
}

void pidtDeinitialize() {}

pidtTime pidtTimeGet(pidtTime* out) {
    auto now = static_cast<pidtTime>(::time(nullptr));
    if (out) *out = now;
    return now;
}

pidtClock pidtClockGet() { return tickCount() / 10; }

pidtClock64 pidtClock64Get() {
    std::lock_guard guard(pidtGlobalData.lock);
    uint32_t t = tickCount();
    uint64_t high = pidtGlobalData.Last64Clock >> 32;
    if (t < static_cast<uint32_t>(pidtGlobalData.Last64Clock)) ++high;
    pidtGlobalData.Last64Clock = high << 32 | t;
    return pidtGlobalData.Last64Clock / 10;
}

void pidt64BitTimeGet(uint64_t* out) {
    std::lock_guard guard(pidtGlobalData.lock);
    uint32_t t = tickCount();
    if (t < pidtGlobalData.lastTick) ++pidtGlobalData.wrapCount;
    pidtGlobalData.lastTick = t;
    *out = static_cast<uint64_t>(pidtGlobalData.wrapCount) << 32 | t;
}

pidtTime pidtMkTimeAbsolute(const pidtTm* tm) {
    static constexpr uint32_t common[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    static constexpr uint32_t leap[12] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};
    auto month = static_cast<uint32_t>(tm->tm_mon);
    uint32_t years = static_cast<uint32_t>(tm->tm_year) + month / 12;
    month %= 12;
    uint32_t year = 1900 + years;
    bool isLeap = years % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    uint32_t days = (isLeap ? leap : common)[month] + static_cast<uint32_t>(tm->tm_mday) - 1 + years * 365 +
                    (years + 3) / 4;
    if (years != 0) --days;
    uint32_t s = ((days * 24 + static_cast<uint32_t>(tm->tm_hour)) * 60 + static_cast<uint32_t>(tm->tm_min)) * 60 +
                 static_cast<uint32_t>(tm->tm_sec);
    if (s < kSeconds1900To1970) return -1;
    return static_cast<pidtTime>(s - kSeconds1900To1970);
}

pidtTime pidtMkTime(const pidtTm* tm) {
    pidtTm local = *tm;
    local.tm_isdst = -1;  // the zone rules decide, not the caller's flag
    time_t t = mktime(&local);
    if (t < 0 || t > INT32_MAX) return -1;
    return static_cast<pidtTime>(t);
}

pidtTm* pidtLocalTime(const pidtTime* time) {
    thread_local pidtTm record;
    if (!time || !breakDownLocal(*time, &record)) return nullptr;
    return &record;
}

const char16_t* pidtCTimeGet(const pidtTime* time) {
    thread_local char16_t text[28];
    pidtTm tm{};
    char narrow[32];
    if (!time || !breakDownLocal(*time, &tm) || !asctime_r(&tm, narrow)) return kNoTimeText;
    size_t i = 0;
    for (; narrow[i] && i + 1 < std::size(text); ++i) text[i] = static_cast<unsigned char>(narrow[i]);
    text[i] = 0;
    return text;
}

pidtTime pidtDOSDateTimeToTime(uint16_t dosDate, uint16_t dosTime) {
    pidtTm tm{};
    tm.tm_year = (dosDate >> 9) + 80;
    int month = (dosDate >> 5) & 15;
    tm.tm_mon = month ? month - 1 : 0;
    tm.tm_mday = dosDate & 31;
    tm.tm_hour = dosTime >> 11;
    tm.tm_min = (dosTime >> 5) & 63;
    tm.tm_sec = (dosTime & 31) * 2;
    pidtTime t = pidtMkTime(&tm);
    if (t == -1) THROW(kErrorTimeConversion);
    return t;
}

void pidtTimeToDOSDateTime(const pidtTime* time, uint16_t* dosDate, uint16_t* dosTime) {
    *dosDate = 0;
    *dosTime = 0;
    pidtTm tm{};
    if (!time || !breakDownLocal(*time, &tm)) return;
    uint32_t date = 0;
    if (tm.tm_year >= 80) date = static_cast<uint32_t>(tm.tm_year - 80) << 9;
    date |= static_cast<uint32_t>(tm.tm_mon + 1) << 5 | static_cast<uint32_t>(tm.tm_mday);
    *dosDate = static_cast<uint16_t>(date);
    *dosTime = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec >> 1);
}

// The value is converted in 64-bit arithmetic rather than through the
// 32-bit calendar sum, which silently wraps after February 2036: a time
// that pidtTime cannot hold is an error, not a wrong date.
pidtTime pidtFILETIMEToTime(const pidtFILETIME* fileTime) {
    uint64_t units = static_cast<uint64_t>(fileTime->dwHighDateTime) << 32 | fileTime->dwLowDateTime;
    if (units == 0) return pidtTimeGet(nullptr);
    if (units > static_cast<uint64_t>(INT64_MAX)) THROW(kErrorTimeConversion);
    int64_t seconds = static_cast<int64_t>(units) / kFileTimeUnitsPerSecond - kSeconds1601To1970;
    if (seconds < -static_cast<int64_t>(kSeconds1900To1970)) THROW(kErrorTimeConversion);
    if (seconds < 0) return -1;
    if (seconds > INT32_MAX) THROW(kErrorTimeConversion);
    return static_cast<pidtTime>(seconds);
}

int pidtTimeToFILETIME(pidtTime time, pidtFILETIME* out) {
    if (time < 0) THROW(kErrorTimeConversion);
    uint64_t units = static_cast<uint64_t>(time + kSeconds1601To1970) * kFileTimeUnitsPerSecond;
    out->dwLowDateTime = static_cast<uint32_t>(units);
    out->dwHighDateTime = static_cast<uint32_t>(units >> 32);
    return 1;
}

// The media-set manager's start and end, the clock and calendar it
// computes with, and the get and set of the rotation settings that media
// services and the administration procedures use.
#include <cstring>
#include <ctime>

#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ms/tm/mstm.h"
#include "service/pm/ms/pmms_internal.h"

// Holds the media-set manager's shared state and the functions that start, stop and configure it.
// Both rotation records and the overwrite options are read and written under SettingsMutex; a
// setter changes them there, then saves and applies them after letting the mutex go, and does
// neither when nothing changed. Start brings up the debug screen, media compaction and rotation in
// that order and undoes the finished steps if a later one throws. The date helpers work in UTC and
// can run on a test clock.
__pmmsGlobalStruct __pmmsGlobal;

namespace {

// Zero means no test time is set, and __pmmsNow then reads the system clock.
std::atomic<pidtTime> testClock{0};

static_assert(sizeof(KRpmmsRotationInfoStruct) == 180, "the stored and exchanged record");

// The result points into the live settings, so callers hold SettingsMutex for as long as they use
// it. An unknown type gives null.
KRpmmsRotationInfoStruct* infoOf(uint32_t type) {
    if (type == pmmsRotationLegacy) return &__pmmsGlobal.MR.LegacyInfo;
    if (type == pmmsRotationOffsite) return &__pmmsGlobal.MR.OffsiteInfo;
    return nullptr;
}

// Settings from outside must name a period end that exists: a month 1 to
// 12 and a day 1 to 31 or the month's last, and an expire type we know.
bool endDateValid(const KRpmmsRotationEndDateStruct& d) {
    return d.Month >= 1 && d.Month <= 12 && ((d.Day >= 1 && d.Day <= 31) || d.Day == pmmsLastDayOfMonth);
}
bool infoValid(const KRpmmsRotationInfoStruct& info) {
    // Relies on KRpmmsETRetainNone being the highest accepted expire type.
    if (info.ExpireType > KRpmmsETRetainNone) return false;
    for (const auto& d : info.Month)
        if (!endDateValid(d)) return false;
    for (const auto& d : info.Quarter)
        if (!endDateValid(d)) return false;
    return true;
}

void screenDestroy() {
    if (__pmmsGlobal.DebugScreen) piciScreenDestroy(__pmmsGlobal.DebugScreen);
    __pmmsGlobal.DebugScreen = nullptr;
}

}  // namespace

pidtTime __pmmsNow() {
    // Loaded once, so the value tested is the value returned even if the test clock changes in
    // between.
    const pidtTime t = testClock.load();
    return t ? t : static_cast<pidtTime>(std::time(nullptr));
}

void __pmmsTestClockSet(pidtTime now) { testClock.store(now); }

uint32_t __pmmsMonthLength(int32_t yearsSince1900, int32_t month) {
    static constexpr uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 0 || month > 11) return 0;
    if (month != 1) return kDays[month];
    // Months count from 0, so only February gets here. Year 100 is 2000, divisible by 400, giving
    // 29 days; year 200 is 2100, divisible by 100 but not by 400, giving 28. The wider type keeps
    // adding 1900 from overflowing.
    const int64_t y = int64_t(yearsSince1900) + 1900;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return leap ? 29 : 28;
}

// Returns the year counted from 1900 and the month from 0, the form __pmmsMonthLength takes.
pidtTm __pmmsUtcFields(pidtTime time) {
    const time_t t = time;
    pidtTm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

void pmmsInit() {
    __pmmsRotationGlobals& r = __pmmsGlobal.MR;
    {
        std::lock_guard lock(r.SettingsMutex);
        r.LegacyInfo = {};
        r.OffsiteInfo = {};
        r.OverWriteOps = 0;
    }
    // A previous stop leaves Shutdown set, so it must be cleared before rotation starts again.
    r.Shutdown = false;
    r.RotationRunning = false;
    r.CheckWork = nullptr;
    __pmmsGlobal.DebugScreen = piciScreenCreate(u"pmmsDebugScreen");
    piciScreenAttributeSet(__pmmsGlobal.DebugScreen, 0x12, 0x10);
    __pmmsPrint(u"PM MediaSet Manager globals initialized ! \n");
    // If compaction fails to start, only the screen has to be undone. If rotation fails, it is
    // stopped first, because it may already have queued a check, and then compaction and the
    // screen are taken down.
    TRY {
        pmmsMediaCompactInit();
    } CATCH {
        screenDestroy();
        THROW_LAST;
    } END
    TRY {
        pmmsRotationInit();
    } CATCH {
        pmmsRotationStop();
        pmmsMediaCompactDeinit();
        screenDestroy();
        THROW_LAST;
    } END
}

void pmmsDeinit() {
    pmmsMediaCompactDeinit();
    pmmsRotationStop();
    screenDestroy();
}

void pmmsRotationStop() {
    __pmmsRotationGlobals& r = __pmmsGlobal.MR;
    // Raised before the wait below, which has no time limit and ends only when RotationRunning
    // clears.
    r.Shutdown = true;
    while (r.RotationRunning) pitDelay(100);
    // The check queued for later would otherwise run after a new start
    // beside that start's own.
    if (__gswmHandle work = r.CheckWork) {
        // A failed cancel is swallowed so that the stop still completes, and the handle is cleared
        // either way.
        TRY {
            gswmCancel(work, __pmmsRotationCheck);
        } CATCH {
        } END
        r.CheckWork = nullptr;
    }
}

// Returns a snapshot that can be used without the lock; an unknown type yields a zeroed record.
KRpmmsRotationInfoStruct __pmmsRotationInfoCopy(uint32_t type) {
    std::lock_guard lock(__pmmsGlobal.MR.SettingsMutex);
    const KRpmmsRotationInfoStruct* info = infoOf(type);
    return info ? *info : KRpmmsRotationInfoStruct{};
}

void __pmmsLastRunDaySet(uint32_t type, uint32_t day) {
    std::lock_guard lock(__pmmsGlobal.MR.SettingsMutex);
    if (KRpmmsRotationInfoStruct* info = infoOf(type)) info->LastRunDay = day;
}

void pmmsRotationInfoGet(uint32_t type, KRpmmsRotationInfoStruct* info) {
    std::lock_guard lock(__pmmsGlobal.MR.SettingsMutex);
    // For an unknown type the caller's record is left untouched, so it should be initialized
    // beforehand.
    if (const KRpmmsRotationInfoStruct* present = infoOf(type)) *info = *present;
}

void pmmsRotationInfoSet(uint32_t type, const KRpmmsRotationInfoStruct* info) {
    {
        std::lock_guard lock(__pmmsGlobal.MR.SettingsMutex);
        KRpmmsRotationInfoStruct* present = infoOf(type);
        if (!present) return;
        // Thrown before anything is stored, so rejected settings leave the present ones as they
        // were. An unknown type has already returned without an error.
        if (!infoValid(*info)) THROW(pmmsErrorRotationSettingsRange);
        KRpmmsRotationInfoStruct next = *info;
        // The stored packages are told apart by their Type; the rotation's
        // own day is kept whatever an administrator sends.
        next.Type = type;
        next.LastRunDay = present->LastRunDay;
        std::memset(next.Reserved, 0, sizeof next.Reserved);
        // The comparison is bytewise, which is why Reserved is zeroed first: stray bytes there
        // would otherwise make equal settings look changed and trigger a save.
        if (std::memcmp(&next, present, sizeof next) == 0) return;
        *present = next;
    }
    __pmmsRotationSettingsSave();
    mstmRotationSettingsApply();
}

void pmmsOverwriteOptionsGet(uint32_t* options) {
    std::lock_guard lock(__pmmsGlobal.MR.SettingsMutex);
    *options = __pmmsGlobal.MR.OverWriteOps;
}

void pmmsOverwriteOptionsSet(uint32_t options) {
    {
        std::lock_guard lock(__pmmsGlobal.MR.SettingsMutex);
        if (__pmmsGlobal.MR.OverWriteOps == options) return;
        __pmmsGlobal.MR.OverWriteOps = options;
    }
    __pmmsRotationSettingsSave();
    mstmRotationSettingsApply();
}

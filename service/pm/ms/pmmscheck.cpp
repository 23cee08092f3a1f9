// The daily rotation check: on the day that ends a month or quarter of the
// legacy or offsite rotation media services open that period's bin, and
// after every check the bins of both rotations are trimmed to what their
// settings keep. The check runs on the work manager and queues the next.
#include <cstdint>
#include <vector>

#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "service/ds/dm/dsdm.h"
#include "service/pm/ms/pmms_internal.h"

namespace {

constexpr int64_t kDay = 86400;
constexpr int32_t kSecondsBetweenChecks = 85800;

// One rotation due today.
struct __pmmsTapeRotationExecArgs {
    uint32_t BinType;
    uint32_t TapeType;
    uint32_t LastRunDay;
    KRpmmsRotationEndDateStruct EndDate;
};

uint32_t tapeTypeOf(const KRpmmsRotationInfoStruct& info) {
    return info.Type == pmmsRotationLegacy ? msRotBinTapeTypeHistory : msRotBinTapeTypeOffsite;
}

// Today (m from 0, d, and whether d is the month's last day).
struct Today {
    uint32_t Midnight;
    int32_t Month;
    int32_t Day;
    bool LastDay;
};

bool reached(const KRpmmsRotationEndDateStruct& end, const Today& t) {
    if (end.Month != uint32_t(t.Month + 1)) return false;
    return end.Day == uint32_t(t.Day) || (t.LastDay && end.Day == pmmsLastDayOfMonth);
}

// The rotations that one tape set's end dates make due today: `due` says
// whether any was reached (its LastRunDay then moves on even when nothing
// is to be done for it).
void consider(const KRpmmsRotationInfoStruct& info, const KRpmmsRotationEndDateStruct& end, uint32_t count,
              uint32_t binType, const Today& t, bool& due, std::vector<__pmmsTapeRotationExecArgs>& list) {
    if (info.LastRunDay == t.Midnight || !reached(end, t)) return;
    due = true;
    if (count == 0 || info.ExpireType != KRpmmsETUseGFS) return;
    list.push_back({binType, tapeTypeOf(info), t.Midnight, end});
    __pmmsPrint(u"Rotation Needed - BT=%u TT=%u Date=%u/%u\n", binType, tapeTypeOf(info), uint32_t(end.Month),
                uint32_t(end.Day));
}

// The tape's age in whole days; a tape without a record is older than
// any count.
int64_t ageDays(uint16_t tape, pidtTime now) {
    KRmsMediaStruct m{};
    bool known = true;
    TRY {
        mssMediaGet(tape, &m);
    } CATCH {
        if (CATCH_CODE != dsdmErrorNoRecord) THROW_LAST;
        known = false;
    } END
    return known ? (int64_t(now) - int64_t(int32_t(m.LastWriteDateTime))) / kDay : INT64_MAX;
}

void dailyTrim(const KRpmmsRotationInfoStruct& info, uint32_t tapeType, pidtTime now) {
    msRotBinEltList current;
    const bool haveCurrent = mssRotBinTapesGet(msTapeIdNone, FALSE, tapeType, &current) && !current.empty();
    const uint16_t currentTape = haveCurrent ? current.front().TapeId : msTapeIdNone;
    const bool retainNone = info.ExpireType == KRpmmsETRetainNone;
    const bool whenNeeded = info.ExpireType == KRpmmsETExpireWhenNeeded;
    for (__pmmsBinScan s(tapeType, msRotBinTypeFirst); s.bin(); s.next()) {
        // Nothing leaves a permanent bin; trying would fail every check
        // from then on.
        if (s.bin()->Permanent) continue;
        bool leading = true;
        for (__pmmsEltScan e(s.bin()); e.elt();) {
            const KRmsRotationBinElementStruct elt = *e.elt();
            if (elt.Type == msRotBinEltTypeTape) {
                if (!retainNone && haveCurrent && elt.TapeId == currentTape) break;
                if (retainNone || (!whenNeeded && ageDays(elt.TapeId, now) > int64_t(info.Daily))) {
                    e.remove();
                    continue;
                }
                if (!whenNeeded) leading = false;
            } else if (retainNone || (haveCurrent && leading)) {
                e.remove();
                continue;
            }
            e.next();
        }
    }
}

// Expires every bin that is not permanent beyond the newest `keep`, or
// every one when the rotation does not keep by the counts.
void periodTrim(const KRpmmsRotationInfoStruct& info, uint32_t tapeType, uint32_t binType, uint32_t keep) {
    uint32_t counted = 0;
    for (__pmmsBinScan s(tapeType, binType); s.bin(); s.next()) {
        if (s.bin()->Permanent) continue;
        if (info.ExpireType != KRpmmsETUseGFS || ++counted > keep) mssRotBinExpire(s.bin(), nullptr);
    }
}

void queueNext() {
    const int32_t seconds = piiProfileIntGet(u"Protection Management", u"SecondsBetweenRotationChecks",
                                             kSecondsBetweenChecks);
    __pmmsGlobal.MR.CheckWork = gswmWorkToDo(__pmmsRotationCheck, nullptr, 0, uint32_t(seconds < 0 ? 0 : seconds));
}

}  // namespace

void __pmmsRotationBinsTrim(const KRpmmsRotationInfoStruct& info) {
    const uint32_t tapeType = tapeTypeOf(info);
    dailyTrim(info, tapeType, __pmmsNow());
    periodTrim(info, tapeType, msRotBinTypeSecond, info.Monthly);
    periodTrim(info, tapeType, msRotBinTypeThird, info.Quarterly);
}

void __pmmsRotationCheck(void*) {
    __pmmsRotationGlobals& r = __pmmsGlobal.MR;
    // Running is set before Shutdown is read, the stop does the reverse:
    // either the stop waits for this check or this check sees the stop.
    r.RotationRunning = true;
    if (r.Shutdown) {
        r.RotationRunning = false;
        return;
    }
    TRY {
        const pidtTime now = __pmmsNow();
        const pidtTm f = __pmmsUtcFields(now);
        const Today t{uint32_t(int64_t(now) / kDay * kDay), f.tm_mon, f.tm_mday,
                      uint32_t(f.tm_mday) == __pmmsMonthLength(f.tm_year, f.tm_mon)};
        __pmmsPrint(u"Checking rotation on %u/%u/%u\n", uint32_t(t.Month + 1), uint32_t(t.Day), uint32_t(f.tm_year));
        const KRpmmsRotationInfoStruct legacy = __pmmsRotationInfoCopy(pmmsRotationLegacy);
        const KRpmmsRotationInfoStruct offsite = __pmmsRotationInfoCopy(pmmsRotationOffsite);
        std::vector<__pmmsTapeRotationExecArgs> list;
        bool legacyDue = false, offsiteDue = false;
        for (int i = 0; i < 12; ++i) {
            consider(legacy, legacy.Month[i], legacy.Monthly, msRotBinTypeSecond, t, legacyDue, list);
            consider(offsite, offsite.Month[i], offsite.Monthly, msRotBinTypeSecond, t, offsiteDue, list);
            if (i >= 4) continue;
            consider(legacy, legacy.Quarter[i], legacy.Quarterly, msRotBinTypeThird, t, legacyDue, list);
            consider(offsite, offsite.Quarter[i], offsite.Quarterly, msRotBinTypeThird, t, offsiteDue, list);
        }
        if (legacyDue || offsiteDue) {
            __pmmsPrint(u"Executing rotation on %u/%u/%u\n", uint32_t(t.Month + 1), uint32_t(t.Day),
                        uint32_t(f.tm_year));
            if (legacyDue) __pmmsLastRunDaySet(pmmsRotationLegacy, t.Midnight);
            if (offsiteDue) __pmmsLastRunDaySet(pmmsRotationOffsite, t.Midnight);
            __pmmsRotationSettingsSave();
            for (const __pmmsTapeRotationExecArgs& a : list) mssRotBinFind(a.TapeType, a.BinType, a.LastRunDay);
            __pmmsRotationBinsTrim(legacy);
            __pmmsRotationBinsTrim(offsite);
        } else {
            __pmmsRotationBinsTrim(legacy);
            __pmmsRotationBinsTrim(offsite);
            __pmmsPrint(u"No rotation needed %u/%u/%u\n", uint32_t(t.Month + 1), uint32_t(t.Day), uint32_t(f.tm_year));
        }
        if (!r.Shutdown) queueNext();
    } CATCH {
        __pmmsPrint(u"__pmmsRotationCheck: caught %x\n", CATCH_CODE);
    } END
    r.RotationRunning = false;
}

// When a tape of the legacy or offsite set may be written over: its expiry
// from the daily, monthly and quarterly rotation bins that hold it, and
// the history tape given up when media services find none to write on.
#include <algorithm>
#include <climits>

#include "base/pi/pie.h"
#include "service/pm/ms/pmms_internal.h"

namespace {

constexpr int64_t kDay = 86400;

int32_t clamp32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// The daily expiry: the newest daily bin that holds the tape keeps it
// Daily days from its last write; 0 when no daily bin holds it.
int32_t dailyExpiry(uint32_t tapeType, const KRmsMediaStruct& media, const KRpmmsRotationInfoStruct& info) {
    for (__pmmsBinScan s(tapeType, msRotBinTypeFirst); s.bin(); s.next())
        if (__pmmsRotBinHoldsTape(s.bin(), media.Id))
            return clamp32(int64_t(int32_t(media.LastWriteDateTime)) + int64_t(info.Daily) * kDay);
    return 0;
}

// The end of the period `months` after the bin's creation month (negative
// counts reach into earlier years), on the settings' day of that period or
// the month's last day, at the bin's UTC time of day read as local time.
int32_t periodEnd(const pidtTm& created, int64_t months, bool quarter, const KRpmmsRotationInfoStruct& info) {
    int64_t year = int64_t(created.tm_year) + (months >= 0 ? months / 12 : -((11 - months) / 12));
    const int32_t month = int32_t(months - (year - created.tm_year) * 12);
    // Years a time of 32 bits cannot hold end nowhere we could store.
    if (year < 0 || year > 200) return -1;
    uint32_t day = quarter ? info.Quarter[month / 3].Day : info.Month[month].Day;
    if (day == pmmsLastDayOfMonth) day = __pmmsMonthLength(int32_t(year), month);
    pidtTm t{};
    t.tm_year = int32_t(year);
    t.tm_mon = month;
    t.tm_mday = int32_t(day);
    t.tm_hour = created.tm_hour;
    t.tm_min = created.tm_min;
    t.tm_sec = created.tm_sec;
    return pidtMkTime(&t);
}

// The monthly (Second) or quarterly (Third) expiry: the oldest bin of the
// kind that holds the tape decides, counted back from the newest; a
// permanent bin that holds it keeps it for good (`permanent`).
int32_t periodExpiry(uint32_t tapeType, uint32_t binType, uint16_t tape, const KRpmmsRotationInfoStruct& info,
                     bool& permanent) {
    const bool quarter = binType == msRotBinTypeThird;
    const int64_t step = quarter ? 3 : 1;
    const int64_t kept = quarter ? 3 * int64_t(info.Quarterly) : int64_t(info.Monthly);
    int64_t n = 0;
    int32_t expiry = 0;
    for (__pmmsBinScan s(tapeType, binType); s.bin(); s.next()) {
        const KRmsRotationBinStruct& bin = *s.bin();
        if (__pmmsRotBinHoldsTape(&bin, tape)) {
            if (bin.Permanent) {
                permanent = true;
                return 0;
            }
            const pidtTm created = __pmmsUtcFields(int32_t(bin.CreationDateTime));
            expiry = periodEnd(created, created.tm_mon + kept - n, quarter, info);
        }
        if (!(bin.Permanent && n != 0)) n += step;
    }
    return expiry;
}

}  // namespace

BOOLEAN __pmmsRotBinHoldsTape(const KRmsRotationBinStruct* bin, uint16_t tape) {
    for (__pmmsEltScan e(bin); e.elt(); e.next())
        if (e.elt()->Type == msRotBinEltTypeTape && e.elt()->TapeId == tape) return TRUE;
    return FALSE;
}

void pmmsMediaExpirationSet(KRmsMediaStruct* media) {
    uint32_t type = 0, tapeType = 0;
    if (media->DataType == msMediaDataTypeHistory) {
        type = pmmsRotationLegacy;
        tapeType = msRotBinTapeTypeHistory;
    } else if (media->DataType == msMediaDataTypeOffsite) {
        type = pmmsRotationOffsite;
        tapeType = msRotBinTapeTypeOffsite;
    } else {
        return;
    }
    const KRpmmsRotationInfoStruct info = __pmmsRotationInfoCopy(type);
    if (info.ExpireType == KRpmmsETRetainNone) {
        media->ReUseDateTime = uint32_t(clamp32(int64_t(__pmmsNow()) + kDay));
        return;
    }
    // Kept until media services run out of tapes (pmmsExpireWhenNeededTapeCheck).
    if (type == pmmsRotationLegacy && info.ExpireType == KRpmmsETExpireWhenNeeded) {
        media->ReUseDateTime = 0;
        return;
    }
    bool permanent = false;
    const int32_t daily = dailyExpiry(tapeType, *media, info);
    const int32_t monthly = periodExpiry(tapeType, msRotBinTypeSecond, media->Id, info, permanent);
    const int32_t quarterly = permanent ? 0 : periodExpiry(tapeType, msRotBinTypeThird, media->Id, info, permanent);
    media->ReUseDateTime = permanent ? 0 : uint32_t(std::max({daily, monthly, quarterly}));
}

BOOLEAN pmmsExpireWhenNeededTapeCheck() {
    if (__pmmsRotationInfoCopy(pmmsRotationLegacy).ExpireType != KRpmmsETExpireWhenNeeded) return FALSE;
    __pmmsBinScan newest(msRotBinTapeTypeHistory, msRotBinTypeFirst);
    // Nothing leaves a permanent bin: removing would throw into media
    // services' choice of a new tape.
    if (!newest.bin() || newest.bin()->Permanent) return FALSE;
    for (__pmmsEltScan e(newest.bin()); e.elt();) {
        if (e.elt()->Type == msRotBinEltTypeCompaction) return FALSE;
        if (e.elt()->Type != msRotBinEltTypeTape) {
            e.next();
            continue;
        }
        const uint16_t tape = e.elt()->TapeId;
        e.remove();
        if (mssOLMFind(tape, nullptr, nullptr) != msOLMStateUnmountable) return TRUE;
    }
    return FALSE;
}

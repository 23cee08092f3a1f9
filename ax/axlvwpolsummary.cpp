/*
 * Turns a week of half-hour marks, and a policy's job parameters, into the short texts shown
 * beside a policy. Both functions only read their input.
 */
#include "axlvwpolicies.h"
#include "axtext.h"

namespace {
constexpr int kSummaryMarks = 336;
constexpr uint32_t kSummaryDynamic = 2, kSummaryInterval = 3, kSummaryRegistry = 10;
} // namespace

namespace ax {

QString axScheduleSummary(const uint8_t* marks) {
    unsigned on = 0, runs = 0;
    for (int i = 0; i < kSummaryMarks; ++i) {
        if (marks[i] != '1')
            continue;
        ++on;
        // The week is a ring: mark 0 looks back at mark 335, so marks 335 and 0 alone count as one
        // run.
        if (marks[(i + kSummaryMarks - 1) % kSummaryMarks] != '1')
            ++runs;
    }
    // With every mark on, no run has a start and runs stays 0, so this case needs its own text.
    if (on == kSummaryMarks)
        return axString(196);
    if (on == 0)
        return axString(98);
    return axFormat(197, {QString::number(runs)});
}

QString axScheduleSuffix(const KRpsJobParamsStruct& params) {
    if (params.jobtype == kSummaryDynamic)
        return axString(203);
    if (params.jobtype != kSummaryInterval && params.jobtype != kSummaryRegistry)
        return QString();
    const uint32_t minutes = params.U.scanIntRep.interval;
    if (minutes == 0xFFFFFFFFu)
        return axString(204);
    // The largest whole unit wins: 2880 minutes reads as 2 days, 120 as 2 hours, and 90 stays in
    // minutes.
    if (minutes % 1440 == 0)
        return axFormat(205, {QString::number(minutes / 1440), axString(139)});
    if (minutes % 60 == 0)
        return axFormat(205, {QString::number(minutes / 60), axString(137)});
    return axFormat(205, {QString::number(minutes), axString(206)});
}

} // namespace ax

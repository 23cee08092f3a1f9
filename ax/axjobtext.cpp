// The display texts of jobs and status records.
#include <QLocale>

#include "axcatch.h"
#include "axjob.h"
#include "axtapetext.h"
#include "axtext.h"
#include "platform/text/krfmt.h"

using namespace ax;

namespace {

// Job types and the replication flag of a distribution.
constexpr uint32_t kSyrFdDist = 8;
constexpr uint32_t kNTStore = 1;

// Running-status codes and the fields they carry.
constexpr uint32_t kTransferRate = 0x98281D0F, kSyncProgress = 0x982E2401, kSyncToGo = 0x982E2402,
                   kSyncElapsed = 0x982E2403, kSyncScanned = 0x982E2404, kRestoreToGo = 0x98332B11;
constexpr uint32_t kBytes64 = 0x00400077, kPercentComplete = 0x0080006F, kTimeInSeconds = 0x01000070,
                   kObjectsScanned = 0x0100004A;

// The text goes in as an argument of the string with this id, so the string decides where the
// value stands in the sentence.
QString formatted(int id, const QString& text) {
    return axQ(kr::format(axU(axString(id)), axU(text)));
}

// A number grouped for the user's locale, without its decimals.
QString grouped(uint64_t n) {
    const QLocale locale;
    QString text = locale.toString(qulonglong(n));
    const QString decimal = locale.decimalPoint();
    // An integer's text normally has no decimal mark, so the search finds nothing and "1,234,567"
    // stays whole.
    if (!decimal.isEmpty()) {
        const qsizetype cut = text.indexOf(decimal.at(0));
        if (cut >= 0)
            text.truncate(cut);
    }
    return text.isEmpty() ? QString::number(n) : text;
}

// A time span in the manner of the class library's span formatting: %D
// the whole days, %H, %M and %S two digits within the day.
QString span(int32_t seconds) {
    // A negative span counts as zero, so none of the parts below can come out negative.
    const int64_t s = seconds < 0 ? 0 : seconds;
    // The largest unit needed picks the pattern. For 93784 seconds that is string 254, with 1 for
    // %D, 02 for %H, 03 for %M and 04 for %S.
    const int id = s >= 86400 ? 254 : s >= 3600 ? 255 : 256;
    const QString pattern = axString(id);
    QString out;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        // A percent sign at the very end has no letter after it and is copied as it stands.
        if (pattern[i] != u'%' || i + 1 == pattern.size()) {
            out += pattern[i];
            continue;
        }
        switch (pattern[++i].unicode()) {
        case u'D': out += QString::number(s / 86400); break;
        case u'H': out += QStringLiteral("%1").arg(s / 3600 % 24, 2, 10, QChar(u'0')); break;
        case u'M': out += QStringLiteral("%1").arg(s / 60 % 60, 2, 10, QChar(u'0')); break;
        case u'S': out += QStringLiteral("%1").arg(s % 60, 2, 10, QChar(u'0')); break;
        // An unknown letter loses its percent sign and is kept, so "%%" gives a single "%".
        default: out += pattern[i]; break;
        }
    }
    return out;
}

// The parameter getters may throw CObException; StatusText, which calls this, catches it and falls
// back to the message.
QString progressText(const CObKRStatus& status, bool detail) {
    switch (status.GetStatusCode()) {
    case kTransferRate: {
        if (!detail)
            break;
        const uint64_t rate = status.GetUint64Parameter(kBytes64, 1);
        // 9999 is shown unscaled with string 212, while 12345 is divided to 12 and shown with
        // string 213. The division drops the remainder.
        return rate < 10000 ? formatted(212, grouped(rate)) : formatted(213, grouped(rate / 1000));
    }
    case kSyncProgress: {
        const int32_t percent = status.GetInt32Parameter(kPercentComplete, 1);
        if (percent < 0)
            return axString(81);
        return axQ(kr::format(axU(axString(59)), percent));
    }
    case kSyncToGo: return formatted(60, span(status.GetInt32Parameter(kTimeInSeconds, 1)));
    case kSyncElapsed: return formatted(61, span(status.GetInt32Parameter(kTimeInSeconds, 1)));
    case kRestoreToGo: return formatted(252, span(status.GetInt32Parameter(kTimeInSeconds, 1)));
    case kSyncScanned: return axQ(kr::format(axU(axString(62)), status.GetInt32Parameter(kObjectsScanned, 1)));
    default: break;
    }
    return axQ(status.GetMessageW());
}

} // namespace

QString CAxJob::JobTypeText(const KRpsJobParamsStruct& params) {
    // Binding the reference reads nothing; the block is read only in the cases for types 1, 2, 3
    // and 10, which have it.
    const auto& common = params.U.scanRep.common;
    switch (params.jobtype) {
    case 0: return axString(18);
    case 1:
    case 2:
    case 3:
        // The flag goes before the store: with Flags 8 and DestStore 1 the result is string 262,
        // not 215.
        if (common.Flags & kSyrFdDist)
            return axString(262);
        return axString(common.DestStore == kNTStore ? 215 : 216);
    case 4: return axString(82);
    case 5: return axString(25);
    case 6: return axString(55);
    case 7: return axString(180);
    case 8: return axString(181);
    case 9: return axString(182);
    case 10: return axString(common.DestStore == kNTStore ? 217 : 218);
    case 11: return axString(184);
    default: return QString();
    }
}

QString CAxJob::JobStateText(CAxJob& job) {
    if (job.job_.m_JobParams.jobtype == 0)
        return QString();
    // Indexed by state, and the ids are not consecutive: states 0 to 12 give 27 to 39, then 13
    // gives 56 and 14 gives 77. A new state must be appended in its own position.
    static const int ids[] = {27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 56, 77, 57, 58, 96};
    // Going through uint16_t turns a negative state into a large index, -1 into 65535, which the
    // bound check rejects with an empty text.
    const unsigned state = unsigned(uint16_t(job.State()));
    return state < std::size(ids) ? axString(ids[state]) : QString();
}

QString CAxJob::StatusText(const CObKRStatus& status, bool detail) {
    try {
        return progressText(status, detail);
    } catch (const CObException&) {
        // A progress record without its field shows its message.
    }
    return axQ(status.GetMessageW());
}

QString CAxJob::JobStatusLine(CAxJob& job, bool detail) {
    // Leaves before GetMainStatus, so a historic job's line does not depend on a status read.
    if (job.usage_ == kHistoric)
        return JobStateText(job);
    CObKRStatus status;
    try {
        job.job_.GetMainStatus(status);
    } catch (const CObException& e) {
        // The owner is held in a QPointer, which turns null when the list is destroyed; a job that
        // outlives its list then drops the error code.
        if (job.owner_)
            job.owner_->setProperty("LastError", int(e.GetErrorCode()));
        return QString();
    }
    return JobStateText(job) + QStringLiteral(" - ") + StatusText(status, detail);
}

QString ax::axSpanText(int32_t seconds) { return span(seconds); }

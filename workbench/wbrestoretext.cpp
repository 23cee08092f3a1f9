/*
 * Produces the texts the restore windows show and does the time arithmetic behind them, without
 * touching a widget. View times are 32-bit seconds since 1970, with kLatestTime as a marker for
 * the latest data that has to be tested before a value is formatted as a date. The summary and
 * history texts build on VersionTimeText, so one change there shows in all of them.
 * ParseRestoreTime goes the other way, from typed text to a view time.
 */
#include "workbench/wbrestoretext.h"

#include <algorithm>
#include <functional>

#include "workbench/wbwidgets.h"

namespace wb {

namespace {

// A time text of `format` with its time part replaced by "at midnight"
// when the last `clock` characters read as midnight.
QString timeOrMidnight(uint32_t t, const char* format, const char* midnightFormat, const QString& midnight) {
    // The finished text is compared, not the number, so midnight means local midnight at the
    // precision of the format.
    const QString text = FormatLocal(static_cast<std::time_t>(t), format);
    if (text.endsWith(midnight)) return FormatLocal(static_cast<std::time_t>(t), midnightFormat);
    return text;
}

}  // namespace

// The format has no seconds, so 00:00:30 also reads "at midnight".
QString VersionTimeText(uint32_t t) {
    if (t == kLatestTime) return QStringLiteral("Latest backup copy");
    return timeOrMidnight(t, "%m/%d/%Y  at %H:%M", "%m/%d/%Y  at midnight", QStringLiteral("00:00"));
}

// Here the seconds are shown, so 00:00:30 is written out and only 00:00:00 becomes "at midnight".
QString TreeAsOfText(uint32_t t) {
    if (t == kLatestTime) return QStringLiteral("Latest");
    return timeOrMidnight(t, "%m/%d/%Y  at %H:%M:%S", "%m/%d/%Y  at midnight", QStringLiteral("00:00:00"));
}

// The kind indexes the table, so its order must match the kind values. Kind 1 for SRV gives
// "Restore volume for SRV", and a kind outside 0 to 3 counts as "files". The result is cut to 259
// characters.
QString RestoreJobName(int kind, const QString& system) {
    static const char* const kinds[] = {"all files and directories", "volume", "files", "the registry"};
    const char* what = kind >= 0 && kind < 4 ? kinds[kind] : "files";
    return QStringLiteral("Restore %1 for %2").arg(QString::fromLatin1(what), system).left(259);
}

QString RestoreSummaryText(const QString& job, int kind, const QString& volume, uint32_t viewTime) {
    QString content;
    switch (kind) {
    case kRestoreAll: content = QStringLiteral("all backed up files"); break;
    case kRestoreVolume: content = QStringLiteral("volume %1").arg(volume); break;
    case kRestoreRegistry: content = QStringLiteral("the registry"); break;
    default: content = QStringLiteral("selected files"); break;
    }
    if (viewTime == kLatestTime) return QStringLiteral("The job '%1' will restore the latest version of %2").arg(job, content);
    // All strings go into one arg call, so a "%2" inside a job name is not taken for a place to
    // fill.
    return QStringLiteral("The job '%1' will restore %2 as of %3.").arg(job, content, VersionTimeText(viewTime));
}

// Reduces the flags to a single overwrite choice, the first match in this order, and gives 0 when
// none is set. If kRfRenameExisting and kRfNoOverwrite are both set, renaming wins here, while
// RestoreOptionsText names the other.
uint32_t OverwriteChoice(uint32_t flags) {
    for (uint32_t value : {kRfAlways, kRfIfNewer, kRfRenameExisting, kRfRenameRestored, kRfNoOverwrite})
        if (flags & value) return value;
    return 0;
}

QString RestoreOptionsText(uint32_t flags, const QString& redirection) {
    QString overwrite;
    // The summary names the first of these that is set, in its own order.
    for (auto [value, text] : {std::pair{kRfAlways, "Overwrite existing files"}, std::pair{kRfIfNewer, "Overwrite if newer"},
                               std::pair{kRfNoOverwrite, "Do not overwrite existing files"},
                               std::pair{kRfRenameExisting, "Auto-rename existing files on target"},
                               std::pair{kRfRenameRestored, "Auto-rename restored files if they exist"}})
        if (flags & value) {
            overwrite = QString::fromLatin1(text);
            break;
        }
    const QString dirs = flags & kRfPreserveDirs ? QStringLiteral("Preserve restore directories")
                                                 : QStringLiteral("Restore all files to one directory");
    const QString where = redirection.isEmpty() ? QStringLiteral("Restore files to their original location")
                                                : QStringLiteral("Restore files to '%1'").arg(redirection);
    const QString log = flags & kRfLogAll ? QStringLiteral("Log each transfer") : QStringLiteral("Log only errors");
    return QStringLiteral("Options include:\r\n * %1\r\n * %2\r\n * %3\r\n * %4\r\n").arg(overwrite, dirs, where, log);
}

QString RestartNoticeText(const QString& server) {
    return QStringLiteral("Important! '%1' must be restarted when job completes for the restore to complete.").arg(server);
}

// Choice 1 searches around centre, and any other choice searches everything. The distance applies
// to each side: a centre of 1000000 with 2 times 60 minutes gives 7200 seconds, so 992800 to
// 1007200.
HistorySearch ComputeHistorySearch(int choice, uint32_t centre, uint32_t withinCount, uint32_t withinMinutes, bool every,
                                   uint32_t everyCount, uint32_t everyMinutes, const QString& everyUnit) {
    HistorySearch search;
    if (choice == 1) {
        // Kept inside the times a version can have rather than wrapping.
        const int64_t half = int64_t{withinCount} * withinMinutes * 60;
        search.from = static_cast<uint32_t>(std::max<int64_t>(0, int64_t{centre} - half));
        // Stops one below kLatestTime, or VersionTimeText would describe the end of the range as
        // the latest copy.
        search.to = static_cast<uint32_t>(std::min<int64_t>(kLatestTime - 1, int64_t{centre} + half));
        search.description =
            QStringLiteral("between %1 and %2").arg(VersionTimeText(search.from), VersionTimeText(search.to));
    } else {
        search.from = 0;
        search.to = kLatestTime;
        search.description = QStringLiteral("from every available backup copy");
    }
    // A unit of zero minutes means no limit, even when every is set. A count of 2 with 1440
    // minutes gives a spacing of 2880.
    if (every && everyMinutes) {
        search.minutes = everyCount * everyMinutes;
        search.description += QStringLiteral(", limited to one version every %1 %2").arg(everyCount).arg(everyUnit);
    }
    return search;
}

// Higher values are later times, so the newest version comes first.
void SortVersionsDescending(std::vector<uint32_t>& versions) {
    std::sort(versions.begin(), versions.end(), std::greater<uint32_t>());
}

namespace {

// A decimal number after optional blanks; false when no digit.
bool readNumber(const QString& s, qsizetype& at, long& out) {
    while (at < s.size() && s[at] == u' ') ++at;
    // At most nine digits are taken, which keeps the value within a 32-bit long. Further digits
    // stay unread for the caller's next check to meet.
    const qsizetype start = at;
    long n = 0;
    while (at < s.size() && s[at] >= u'0' && s[at] <= u'9' && at - start < 9) n = n * 10 + (s[at++].unicode() - u'0');
    out = n;
    return at > start;
}

}  // namespace

// Returns an empty string on success and the message to show otherwise; out is written only on
// success. Both parts are optional: "14:30" means today, and "3/5" means midnight on that day of
// the current year.
QString ParseRestoreTime(const QString& text, std::time_t now, uint32_t& out) {
    if (text.trimmed().isEmpty()) return QStringLiteral("Please enter a Date/time, or select 'The latest data protected'");
    struct tm parts {};
    localtime_r(&now, &parts);
    parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
    qsizetype at = 0;
    long n = 0;
    if (text.contains(u'/')) {
        const QString notParsed = QStringLiteral("mm/dd/yy not parsed");
        // The result can be ignored because a missing number leaves n at 0, which the range check
        // refuses. The day below relies on the same.
        readNumber(text, at, n);
        if (at >= text.size() || text[at] != u'/') return QStringLiteral("mm/dd/yy not parsed.");
        if (n < 1 || n > 12) return QStringLiteral("month must be 1 to 12");
        parts.tm_mon = static_cast<int>(n - 1);
        ++at;
        readNumber(text, at, n);
        if (n < 1 || n > 31) return QStringLiteral("day must be 1 to 31");
        parts.tm_mday = static_cast<int>(n);
        if (at < text.size() && text[at] != u'/' && text[at] != u' ') return notParsed;
        if (at < text.size() && text[at] == u'/') {
            ++at;
            if (!readNumber(text, at, n)) return notParsed;
            if (n > 2038) return QStringLiteral("year value too large");
            // A year below 100 falls in the current century: in 2024, 24 becomes 2024.
            if (n < 100) n += (parts.tm_year + 1900) / 100 * 100;
            parts.tm_year = static_cast<int>(n - 1900);
            if (at < text.size() && text[at] != u' ') return notParsed;
        }
    }
    const QString rest = text.mid(at);
    if (rest.contains(u':')) {
        const QString bad = QStringLiteral("hh:mm:ss not parsed");
        long h = 0, m = 0, s = 0;
        // Reading goes on in text from where the date stopped, and leading blanks are skipped;
        // rest only decides whether there is a time at all.
        if (!readNumber(text, at, h) || h > 23) return bad;
        if (at >= text.size() || text[at] != u':') return bad;
        ++at;
        if (!readNumber(text, at, m) || m > 59) return bad;
        if (at < text.size() && text[at] == u':') {
            ++at;
            if (!readNumber(text, at, s) || s > 59) return bad;
        }
        if (!text.mid(at).trimmed().isEmpty()) return bad;
        parts.tm_hour = static_cast<int>(h);
        parts.tm_min = static_cast<int>(m);
        parts.tm_sec = static_cast<int>(s);
    } else if (!rest.trimmed().isEmpty()) {
        return QStringLiteral("Cannot parse time: Extra junk in string after time");
    }
    // Lets mktime work out daylight saving for the date entered. The value left from now could
    // shift a date in the other half of the year by an hour.
    parts.tm_isdst = -1;
    // A failure gives -1, which the test for a negative time below turns into a message.
    const std::time_t t = mktime(&parts);
    if (t > now) return QStringLiteral("Cannot specify a time in the future");
    // A view time is 32 bits of seconds since 1970.
    if (t < 0) return QStringLiteral("mm/dd/yy not parsed");
    out = static_cast<uint32_t>(t);
    return {};
}

QString TreeEntryText(const QString& name, bool deleted, bool file, uint64_t size, uint64_t fileTime) {
    QString text = deleted ? QStringLiteral("#") : QString();
    text += name;
    // Rounds up to whole K: 0 bytes give 0K, 1 byte gives 1K and 1025 bytes give 2K.
    if (file) text += QStringLiteral(" %1K").arg((size + 1023) / 1024);
    if (static_cast<uint32_t>(fileTime) != 0) {
        constexpr uint64_t kEpoch = 116444736000000000ull;  // 1 January 1970 as a file time
        // File times count in units of 100 nanoseconds, hence the factor of ten million. The limit
        // is one hour short of the largest signed 32-bit time, and a value outside the range is
        // marked rather than formatted.
        constexpr uint64_t kLast = kEpoch + (0x7FFFFFFFull - 3600) * 10000000ull;
        if (fileTime >= kEpoch && fileTime <= kLast)
            text += u' ' + FormatLocal(static_cast<std::time_t>((fileTime - kEpoch) / 10000000ull), "%c");
        else
            text += QStringLiteral("<bogus time>");
    }
    return text;
}

}  // namespace wb

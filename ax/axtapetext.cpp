/*
 * Turns raw tape facts (type codes, reason flags, kilobytes, seconds, status codes) into display
 * text. Wording is looked up by number through axString, and the small helpers choose the numbers
 * and prepare the pieces. TapeActionText combines them: it picks a sentence by part, action type
 * and presence of a library name, then lets fill put the pieces into its holes from left to right.
 * The order of pieces in each call must therefore match the order of holes in the table text.
 */
#include "axtapetext.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

#include <initializer_list>

namespace ax {
namespace {

// Fills the "%s", "%u" and "%.2f" holes of a table text in order with
// ready-made pieces; the texts are ours, but a hole without a piece stays
// empty rather than reading past the list.
QString fill(const QString& format, std::initializer_list<QString> pieces) {
    // Pieces are copied straight to the output and not scanned again, so a job name containing
    // "%s" appears as it is. Any other percent sign is copied unchanged, and surplus pieces are
    // ignored.
    QString out;
    auto next = pieces.begin();
    for (qsizetype i = 0; i < format.size(); ++i) {
        if (format[i] == u'%') {
            qsizetype len = 0;
            if (format.mid(i, 2) == u"%s" || format.mid(i, 2) == u"%u")
                len = 2;
            else if (format.mid(i, 4) == u"%.2f")
                len = 4;
            if (len) {
                if (next != pieces.end())
                    out += *next++;
                // The loop's own ++i steps over the last character of the hole.
                i += len - 1;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

QString num(uint32_t n) { return QString::number(n); }

QString typeWord(uint32_t tapeType) {
    static const int ids[] = {143, 144, 145, 146, 147, 148, 149, 150, 202, 151};
    return axString(tapeType < std::size(ids) ? ids[tapeType] : 202);
}

// The blank belongs to the piece, so "Insert %s tape%s" reads "Insert offsite tape 12" with a
// number and "Insert blank tape" without one, leaving no stray space.
QString numberPiece(const AxTapeActionFacts& f) {
    if (f.tapeNumber >= 1 && f.tapeNumber != 65535 && f.tapeType != 6 && f.tapeType != 7)
        return QStringLiteral(" ") + num(f.tapeNumber);
    return {};
}

QString removeReason(const AxTapeActionFacts& f) {
    switch (f.removeReason) {
    case 1: return axString(167);
    case 2: return axString(168);
    case 3: return axString(169);
    case 4: return axString(f.tapeType == 1 ? 259 : 170);
    case 5: return axString(171);
    case 6: return axString(172);
    case 7: return axString(173);
    case 8: return axString(174);
    case 9: return axString(176);
    case 10: return axString(201);
    default: return axString(202);
    }
}

// The first flag set wins, in this order. The "new%s" text takes its word
// with a leading blank, so that it reads "a new onsite tape" and, without
// a word, "a new tape".
QString insertReason(const AxTapeActionFacts& f) {
    const uint32_t r = f.insertReason;
    if (r & 1) return fill(axString(161), {f.jobName});
    // Bit 16 is tested ahead of 2, 4 and 8, so the order is not numeric: flags 18 (16 + 2) give
    // the compaction text, not the one about a new onsite tape.
    if (r & 16) return axString(163);
    if (r & 2) return fill(axString(162), {QStringLiteral(" ") + axString(144)});
    if (r & 4) return fill(axString(162), {QStringLiteral(" ") + axString(146)});
    if (r & 8) return fill(axString(162), {QString()});
    if (r & 32) return axString(164);
    if (r & 64) return axString(163);
    if (r & 128) return axString(165);
    if (r & 256) return axString(193);
    if (r & 512) return axString(194);
    if (r & 1024) return axString(195);
    if (r & 2048) return axString(200);
    return axString(202);
}

// True for the types whose typeWord starts with a vowel, so a change to that array or its words
// must be repeated here.
bool takesAn(uint32_t tapeType) {
    switch (tapeType) {
    case 1: case 2: case 3: case 5: case 6: case 7: case 9: return true;
    default: return false;
    }
}

} // namespace

QString axDateText(int64_t seconds) {
    if (seconds < 0)
        return QStringLiteral("n/a");
    const QDateTime when = QDateTime::fromSecsSinceEpoch(seconds);
    if (!when.isValid())
        return QStringLiteral("n/a");
    const QLocale locale = QLocale::system();
    // Some locales' short time format has seconds (the C locale's does):
    // take them and their separator out.
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    // The separator goes with the seconds: "h:mm:ss AP" becomes "h:mm AP".
    timeFormat.remove(QRegularExpression(QStringLiteral("[:.,]?(s{1,2}|z{1,3})")));
    return locale.toString(when.date(), QLocale::ShortFormat) + u' ' + locale.toString(when.time(), timeFormat);
}

QString axDateSecondsText(int64_t seconds) {
    const QDateTime when = QDateTime::fromSecsSinceEpoch(seconds);
    if (seconds < 0 || !when.isValid())
        return QStringLiteral("n/a");
    const QLocale locale = QLocale::system();
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    if (!timeFormat.contains(u's')) {
        // Seconds go right after the minutes rather than at the end, so that "h:mm AP" becomes
        // "h:mm:ss AP". A format without "mm" gets them appended.
        const qsizetype minutes = timeFormat.lastIndexOf(QStringLiteral("mm"));
        timeFormat.insert(minutes < 0 ? timeFormat.size() : minutes + 2, QStringLiteral(":ss"));
    }
    return locale.toString(when.date(), QLocale::ShortFormat) + u' ' + locale.toString(when.time(), timeFormat);
}

// Units are decimal and the limits exclusive: 1000 stays "1000.00KB", 2500 gives "2.50MB", and
// 1000000 is still "1000.00MB". Numbers are formatted here because fill inserts finished strings
// only.
QString axCapacityText(uint32_t kilobytes) {
    if (kilobytes > 1000000)
        return fill(axString(121), {QString::number(kilobytes * 0.000001, 'f', 2)});
    if (kilobytes > 1000)
        return fill(axString(190), {QString::number(kilobytes * 0.001, 'f', 2)});
    return fill(axString(191), {QString::number(double(kilobytes), 'f', 2)});
}

QString axTapeMediaText(uint32_t mediaType) {
    switch (mediaType) {
    case 1: return axString(187);
    case 2: return axString(188);
    case 7: return axString(189);
    default: return {};
    }
}

QString axSeverityText(uint32_t statusCode) {
    // The mask drops bit 31 and the low 28 bits, so 0xA0000005 is judged as 0x20000000, a warning.
    // Values 5 to 7 in the remaining bits give an empty text.
    switch (statusCode & 0x70000000u) {
    case 0x00000000u: case 0x10000000u: return axString(177);
    case 0x20000000u: return axString(178);
    case 0x30000000u: case 0x40000000u: return axString(214);
    default: return {};
    }
}

QString TapeActionText(AxTapeActionPart part, const AxTapeActionFacts& f) {
    const QString word = typeWord(f.tapeType);
    const QString number = numberPiece(f);
    const bool insert = f.type == 1;
    const bool library = !f.library.isEmpty();
    switch (part) {
    case AxTapeActionPart::Short:
        if (insert)
            return fill(axString(157), {word, number});
        if (library)
            return fill(axString(159), {word, number, f.library, num(f.slot)});
        return fill(axString(158), {word, number, num(f.slot)});
    case AxTapeActionPart::Instruction:
        if (insert && library)
            return fill(axString(142), {word, number, f.library, num(f.slot)});
        if (insert)
            return fill(axString(141), {word, number, num(f.slot)});
        if (library)
            return fill(axString(153), {f.library, num(f.slot)});
        return fill(axString(152), {num(f.slot)});
    case AxTapeActionPart::Details:
        if (!insert)
            return fill(axString(166), {word, number, removeReason(f)});
        // For example, an insert of type 3, number 12 and reason flag 4 reads "An offsite tape 12
        // is needed to create a new offsite tape".
        return fill(axString(takesAn(f.tapeType) ? 208 : 160), {word, number, insertReason(f)});
    }
    return {};
}

QString axOffsiteTapeText(const AxOffsiteFacts& f) {
    // Both divisions round down. 90000 seconds are 25 hours, past the limit of 24, and so count as
    // 1 day; from 7 days on the count is in whole weeks, so 13 days give 1.
    const int64_t hours = f.ageSeconds / 3600, days = f.ageSeconds / 86400;
    int64_t count = days / 7;
    int ageUnit = 138;
    if (hours <= 24)
        count = hours, ageUnit = 137;
    else if (days < 7)
        count = days, ageUnit = 139;
    // Whole units only, with the fraction cut off: 1999 kilobytes give an amount of 1.
    uint32_t amount = f.kilobytes / 1000000;
    int amountUnit = 135;
    if (f.kilobytes < 1000)
        amount = f.kilobytes, amountUnit = 136;
    else if (f.kilobytes < 1000000)
        amount = f.kilobytes / 1000, amountUnit = 134;
    QStringList values{QString::number(f.tapeNumber)};
    if (!f.onlyLibrary)
        values << f.library;
    values << QString::number(f.slot) << QString::number(amount) << axString(amountUnit) << QString::number(count)
           << axString(ageUnit);
    return axFormat(f.onlyLibrary ? 132 : 133, values);
}

} // namespace ax

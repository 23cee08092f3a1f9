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
    return axTapeString(tapeType < std::size(ids) ? ids[tapeType] : 202);
}

QString numberPiece(const AxTapeActionFacts& f) {
    if (f.tapeNumber >= 1 && f.tapeNumber != 65535 && f.tapeType != 6 && f.tapeType != 7)
        return QStringLiteral(" ") + num(f.tapeNumber);
    return {};
}

QString removeReason(const AxTapeActionFacts& f) {
    switch (f.removeReason) {
    case 1: return axTapeString(167);
    case 2: return axTapeString(168);
    case 3: return axTapeString(169);
    case 4: return axTapeString(f.tapeType == 1 ? 259 : 170);
    case 5: return axTapeString(171);
    case 6: return axTapeString(172);
    case 7: return axTapeString(173);
    case 8: return axTapeString(174);
    case 9: return axTapeString(176);
    case 10: return axTapeString(201);
    default: return axTapeString(202);
    }
}

// The first flag set wins, in this order. The "new%s" text takes its word
// with a leading blank, so that it reads "a new onsite tape" and, without
// a word, "a new tape".
QString insertReason(const AxTapeActionFacts& f) {
    const uint32_t r = f.insertReason;
    if (r & 1) return fill(axTapeString(161), {f.jobName});
    if (r & 16) return axTapeString(163);
    if (r & 2) return fill(axTapeString(162), {QStringLiteral(" ") + axTapeString(144)});
    if (r & 4) return fill(axTapeString(162), {QStringLiteral(" ") + axTapeString(146)});
    if (r & 8) return fill(axTapeString(162), {QString()});
    if (r & 32) return axTapeString(164);
    if (r & 64) return axTapeString(163);
    if (r & 128) return axTapeString(165);
    if (r & 256) return axTapeString(193);
    if (r & 512) return axTapeString(194);
    if (r & 1024) return axTapeString(195);
    if (r & 2048) return axTapeString(200);
    return axTapeString(202);
}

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
    timeFormat.remove(QRegularExpression(QStringLiteral("[:.,]?(s{1,2}|z{1,3})")));
    return locale.toString(when.date(), QLocale::ShortFormat) + u' ' + locale.toString(when.time(), timeFormat);
}

QString axCapacityText(uint32_t kilobytes) {
    if (kilobytes > 1000000)
        return fill(axTapeString(121), {QString::number(kilobytes * 0.000001, 'f', 2)});
    if (kilobytes > 1000)
        return fill(axTapeString(190), {QString::number(kilobytes * 0.001, 'f', 2)});
    return fill(axTapeString(191), {QString::number(double(kilobytes), 'f', 2)});
}

QString axTapeMediaText(uint32_t mediaType) {
    switch (mediaType) {
    case 1: return axTapeString(187);
    case 2: return axTapeString(188);
    case 7: return axTapeString(189);
    default: return {};
    }
}

QString axSeverityText(uint32_t statusCode) {
    switch (statusCode & 0x70000000u) {
    case 0x00000000u: case 0x10000000u: return axTapeString(177);
    case 0x20000000u: return axTapeString(178);
    case 0x30000000u: case 0x40000000u: return axTapeString(214);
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
            return fill(axTapeString(157), {word, number});
        if (library)
            return fill(axTapeString(159), {word, number, f.library, num(f.slot)});
        return fill(axTapeString(158), {word, number, num(f.slot)});
    case AxTapeActionPart::Instruction:
        if (insert && library)
            return fill(axTapeString(142), {word, number, f.library, num(f.slot)});
        if (insert)
            return fill(axTapeString(141), {word, number, num(f.slot)});
        if (library)
            return fill(axTapeString(153), {f.library, num(f.slot)});
        return fill(axTapeString(152), {num(f.slot)});
    case AxTapeActionPart::Details:
        if (!insert)
            return fill(axTapeString(166), {word, number, removeReason(f)});
        return fill(axTapeString(takesAn(f.tapeType) ? 208 : 160), {word, number, insertReason(f)});
    }
    return {};
}

} // namespace ax

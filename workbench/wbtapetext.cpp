/*
 * Turns tape records and library requests into display strings, without touching any widget or
 * server. One group of functions formats single values, and the two row functions combine them
 * into the cells of the inventory list. The details page is built as lines of tab-separated
 * columns, each starting with a style character: first the status, then a section for each
 * library, then the requests that belong to no library. Numbers without a known name are mostly
 * shown as such, so an unexpected value stays visible.
 */
#include "workbench/wbtapetext.h"

#include <cstring>

#include "ob/obtape.h"
#include "workbench/wbwidgets.h"

namespace wb {
namespace {

// Copies the bytes rather than casting the pointer, as the buffer gives no promise of alignment.
// The value is read in the machine's own byte order.
uint32_t word(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The detail item's fields (the event's item head).
uint16_t itemTapeId(const CObTapeDetail& d) {
    uint16_t v;
    std::memcpy(&v, d.m_Item + 4, sizeof v);
    return v;
}
// These four read adjacent 32-bit fields at offsets 12 to 24, so m_Item must hold at least 28
// bytes.
uint32_t itemType(const CObTapeDetail& d) { return word(d.m_Item + 12); }
uint32_t itemDriveStatus(const CObTapeDetail& d) { return word(d.m_Item + 16); }
uint32_t itemObjects(const CObTapeDetail& d) { return word(d.m_Item + 20); }
uint32_t itemOldest(const CObTapeDetail& d) { return word(d.m_Item + 24); }

// Stops at the first zero or at the capacity, so a name that fills its field without a terminator
// is still read within bounds.
QString wide(const char16_t* text, size_t capacity) {
    size_t n = 0;
    while (n < capacity && text[n]) ++n;
    return QString::fromUtf16(text, static_cast<qsizetype>(n));
}

QString runAction(uint32_t action) {
    switch (action) {
    case 0: return QStringLiteral("Backup");
    case 1: return QStringLiteral("Restore");
    case 2: return QStringLiteral("Skip");
    default: return QStringLiteral("??Unknown action??");
    }
}

// Picks the details whose library is this very object, or those without one when library is null.
// The heading is written only before the first match, so a library with no requests gets none.
void requestLines(QStringList& page, const CObLibrary* library, const std::vector<CObTapeDetail>& details) {
    bool heading = false;
    uint16_t previous = 0xFFFF;
    for (const CObTapeDetail& d : details) {
        if (d.m_pLibrary.get() != library) continue;
        if (!heading) {
            page << QStringLiteral("H\tTape ID\tAction\tObject(s)\tOldest object");
            heading = true;
        }
        const uint16_t id = itemTapeId(d);
        QString tape;
        // 0xFFFF stands for no tape and is always spelled out. Any other id is printed only when
        // it differs from the line before: 12, 12, 15 gives "12", a blank and "15". Repeats are
        // therefore merged only where they are adjacent.
        if (id == 0xFFFF)
            tape = library ? QStringLiteral("none") : QStringLiteral("new");
        else if (id != previous)
            tape = QString::number(id);
        previous = id;
        const QString action = TapeActionText(itemType(d));
        const QString objects = itemObjects(d) ? QString::number(itemObjects(d)) : QString();
        const QString active = d.m_pRunningStatus || itemDriveStatus(d) == 1 ? QStringLiteral(" Active") : QString();
        // With no objects the line ends after the action, so the age is left out too. The first
        // space is the style character for normal text, not padding.
        if (objects.isEmpty())
            page << QStringLiteral(" %1\t%2\t%3").arg(active, tape, action);
        else
            page << QStringLiteral(" %1\t%2\t%3\t%4\t%5").arg(active, tape, action, objects, TapeAgeText(itemOldest(d)));
        if (!d.m_pRunningStatus) continue;
        // The reads below go up to offset 28, so the running status must hold at least 32 bytes.
        const uint8_t* rs = d.m_pRunningStatus->data();
        // The three strings go into one arg call, which keeps a percent sign in an object name
        // from being taken for a placeholder.
        if (!d.m_ObjectName.empty())
            page << QStringLiteral(" \t\t- %1 '%2' %3")
                        .arg(runAction(word(rs + 8)), QString::fromStdU16String(d.m_ObjectName),
                             QStringLiteral(" (%1 KB processed)").arg(word(rs + 4)));
        if (word(rs + 12) == 0 && word(rs + 20) != 0)
            page << QStringLiteral(" \t\t- for policy '%1' (%2 out of %3 in group)")
                        .arg(QString::fromStdU16String(d.m_PolicyName))
                        .arg(word(rs + 24))
                        .arg(word(rs + 28));
    }
}

}  // namespace

// Takes decimal kilobytes and switches units at 10000. Below that it rounds to whole megabytes:
// 4490 gives "4MB" and 4500 gives "5MB". From there on it cuts to hundredths of a gigabyte: 19999
// gives "0.01GB" and 1234567 gives "1.23GB".
QString TapeCapacityText(uint32_t c) {
    if (c / 10000 == 0) {
        const uint32_t m = c / 10;
        const uint32_t mb = m / 100 + (m % 100 > 49 ? 1 : 0);
        return QStringLiteral("%1MB").arg(mb);
    }
    return QString::asprintf("%u.%02uGB", (c / 10000) / 100, (c / 10000) % 100);
}

// A home slot wins over the state, so a tape with a slot number shows it even when its state is
// offsite. Slot 0 counts as having none.
QString TapeLocationText(const KRmsOLMStruct& tape) {
    if (tape.HomeSlotNumber) return QStringLiteral("Slot %1").arg(tape.HomeSlotNumber);
    return tape.State == kTapeStateOffsite ? QStringLiteral("Offsite") : QStringLiteral("Online");
}

// The order decides which text wins when several flags are set: a permanent tape that is also lost
// still reads "Never expires". A date is shown only if none of the earlier cases applies, with "
// est" added when RotBins is set.
QString TapeExpiresText(const KRmsOLMStruct& tape) {
    const KRmsMediaStruct& m = tape.Media;
    if (m.Permanent) return QStringLiteral("Never expires");
    if (m.SetPermanent) return QStringLiteral("Set never expires");
    if (m.Unavailable) return QStringLiteral("Lost");
    if (tape.State == kTapeStateExpired) return QStringLiteral("Expired");
    if (m.ReUseDateTime == 0) return QStringLiteral("N/A");
    QString text = FormatLocal(m.ReUseDateTime, "%x");
    if (m.RotBins) text += QStringLiteral(" est");
    return text;
}

QString TapeSetTypeText(uint32_t type) {
    switch (type) {
    case 1: return QStringLiteral("Current");
    case 2: return QStringLiteral("Monthly");
    case 3: return QStringLiteral("Quarterly");
    default: return QStringLiteral("??Type %1").arg(type);
    }
}

QString TapeSetTapeTypeText(uint32_t tapeType) {
    switch (tapeType) {
    case 0: return QStringLiteral("Offsite");
    case 1: return QStringLiteral("History");
    default: return QStringLiteral("??Type %1").arg(tapeType);
    }
}

// The order must match the tape headings in CTapeView::Fill. A tape without errors gets an empty
// cell, not "0".
QStringList TapeRowTexts(const KRmsOLMStruct& tape) {
    const KRmsMediaStruct& m = tape.Media;
    return {QString::number(m.Id),
            TapeLocationText(tape),
            TapeCapacityText(m.KBytesWritten),
            FormatLocal(m.LastWriteDateTime, "%c"),
            TapeExpiresText(tape),
            m.ErrorCount ? QString::number(m.ErrorCount) : QString()};
}

// The order must match the set headings in CTapeView::Fill.
QStringList TapeSetRowTexts(const KRtiRotationBinStruct& set) {
    return {QStringLiteral("%1-%2").arg(set.FirstTape).arg(set.LastTape),
            FormatLocal(set.StartDate, "%x"),
            FormatLocal(set.EndDate, "%x"),
            TapeSetTypeText(set.Bin.Type),
            TapeSetTapeTypeText(set.Bin.TapeType),
            set.Bin.Permanent ? QStringLiteral("Yes") : QString()};
}

QString TapeAgeText(uint32_t age) {
    // Hours are those beyond whole days and minutes those beyond whole hours. 90061 seconds gives
    // 1, 1 and 1 and prints "1 day, 1 hour", dropping the minutes; 7380 gives "2 hours, 3
    // minutes". Anything under a minute reads "0 minutes".
    const uint32_t d = age / 86400, h = age / 3600 - d * 24, m = age / 60 - (age / 3600) * 60;
    if (d > 1) return (h == 1 ? QStringLiteral("%1 days, %2 hour") : QStringLiteral("%1 days, %2 hours")).arg(d).arg(h);
    if (d == 1) return (h == 1 ? QStringLiteral("%1 day, %2 hour") : QStringLiteral("%1 day, %2 hours")).arg(d).arg(h);
    if (h > 1)
        return (m == 1 ? QStringLiteral("%1 hours, %2 minute") : QStringLiteral("%1 hours, %2 minutes")).arg(h).arg(m);
    if (h == 1)
        return (m == 1 ? QStringLiteral("%1 hour, %2 minute") : QStringLiteral("%1 hour, %2 minutes")).arg(h).arg(m);
    return (m == 1 ? QStringLiteral("%1 minute") : QStringLiteral("%1 minutes")).arg(m);
}

// The queue type is the index, so 7 is "Write Onsite" and inserting a name would shift all those
// after it. From 15 up the result is an empty string.
QString TapeActionText(uint32_t queueType) {
    static const char* const kNames[] = {"Inventory",
                                         "DSS Recovery (obsolete!)",
                                         "Import",
                                         "Retrieve file",
                                         "Restore",
                                         "Priority Write Onsite",
                                         "Priority Write Offsite",
                                         "Write Onsite",
                                         "Write Offsite",
                                         "Compaction",
                                         "Migrate in (obsolete)",
                                         "EOM Compare (obsolete)",
                                         "Internal inventory",
                                         "Recommit Compacted Onsite",
                                         "Recommit Compacted Offsite"};
    return queueType < std::size(kNames) ? QString::fromLatin1(kNames[queueType]) : QString();
}

QString TapeLibraryStatusText(uint32_t status) {
    switch (status) {
    case 1: return QStringLiteral("No attention required");
    case 2: return QStringLiteral("Attention requested");
    case 3: return QStringLiteral("Attention required immediately");
    default: return QStringLiteral("?? Unknown status %1").arg(status);
    }
}

// The count covers the whole of details, whichever section each entry ends up in. Libraries are
// compared by address, so the list must hold the same objects the details point to.
QStringList TapeDetailsPage(uint32_t status, const std::vector<const CObLibrary*>& libraries,
                            const std::vector<CObTapeDetail>& details, std::time_t now) {
    QStringList page;
    page << QStringLiteral("BTape Library Status: %1").arg(TapeLibraryStatusText(status));
    page << QStringLiteral(" %1 elements, last updated %2").arg(details.size()).arg(FormatLocal(now, "%c"));
    // Even an empty line needs its leading style character.
    page << QStringLiteral("  ");
    for (const CObLibrary* library : libraries) {
        const QString name = wide(library->m_Record.Name, std::size(library->m_Record.Name));
        const QString text = name.isEmpty() ? QStringLiteral("Library") : QStringLiteral("Library %1").arg(name);
        page << QStringLiteral("        ** Requests for %1 **").arg(text);
        requestLines(page, library, details);
    }
    page << QStringLiteral("        ** Requested tapes **");
    requestLines(page, nullptr, details);
    return page;
}

}  // namespace wb

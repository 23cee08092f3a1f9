#include "axtext.h"

#include <QRegularExpression>

#include <map>

namespace ax {

QString axString(int id) {
    static const std::map<int, const char*> table = {
        {18, "system"},
        {25, "Janitor"},
        {27, "invalid"},
        {28, "starting"},
        {29, "running"},
        {30, "canceling"},
        {31, "canceled"},
        {32, "expiring"},
        {33, "expired"},
        {34, "aborting"},
        {35, "aborted"},
        {36, "resuming"},
        {37, "pausing"},
        {38, "paused"},
        {39, "completed"},
        {40, "Type"},
        {44, "Path"},
        {45, "Subdirectories?"},
        {46, "Policy Name"},
        {47, "Schedule"},
        {55, "Test"},
        {56, "completed with errors"},
        {57, "incomplete"},
        {58, "restarting"},
        {59, "sync is %ld%% complete"},
        {60, "estimated time to sync completion: %s"},
        {61, "sync time elapsed %s"},
        {62, "sync has scanned %ld objects"},
        {77, "disconnected"},
        {81, "sync is prescanning"},
        {82, "Script"},
        {84, " (no rules)"},
        {85, "System is not available - can't cancel job."},
        {96, "completing"},
        {97, "yes"},
        {98, " (empty schedule)"},
        {137, "hours"},
        {139, "days"},
        {180, "Restore"},
        {181, "Import"},
        {182, "Tape Compaction"},
        {184, "Restore Registry"},
        {196, "7 x 24"},
        {197, "%u intervals"},
        {203, "(continuous)"},
        {204, "(run once)"},
        {205, "(cyclic, %u %s)"},
        {206, "minutes"},
        {209, "From"},
        {210, "To"},
        {212, "%s B/s transmitted."},
        {213, "%s KB/s transmitted."},
        {215, "Backup Files (Replica Service)"},
        {216, "Backup Files (Backup Service)"},
        {217, "Backup Registry (Replica Service)"},
        {218, "Backup Registry (Backup Service)"},
        {252, "estimated time to restore completion: %s"},
        {253, "(select OPEN for policies on backup service %s)"},
        {254, "%Dd %Hh %Mm %Ss"},
        {255, "%Hh %Mm %Ss"},
        {256, "%Mm %Ss"},
        {261, "(unable to connect to %s)"},
        {262, "Distribute Files"},
    };
    const auto it = table.find(id);
    return it == table.end() ? QString() : QString::fromUtf8(it->second);
}

QString axFormat(int id, const QStringList& values) {
    QString text = axString(id);
    static const QRegularExpression field(QStringLiteral("%[us]"));
    qsizetype from = 0;
    for (const QString& v : values) {
        const qsizetype at = text.indexOf(field, from);
        if (at < 0)
            break;
        text.replace(at, 2, v);
        from = at + v.size();
    }
    return text;
}

} // namespace ax

/*
 * Holds the numbered string table and a simple formatter for it. axString maps a number to its
 * text, and axFormat fetches a text the same way and replaces its "%u" and "%s" fields with
 * strings the caller has already converted. Neither reports an error: an unknown number simply
 * yields an empty string. The table is constant once built, so calls share no changing state.
 */
#include "axtext.h"

#include <QRegularExpression>

#include <map>

namespace ax {

QString axString(int id) {
    // Built on the first call and kept for the life of the program. Callers pass the numbers as
    // plain literals and supply values by position, so renumbering an entry or reordering its
    // fields means changing those callers as well.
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
        {121, "%.2fGB"},
        {131, "registry"},
        {137, "hours"},
        {139, "days"},
        {141, "- Insert %s tape%s into slot %u"},
        {142, "- Insert %s tape%s into library %s - slot %u"},
        {143, "blank"},
        {144, "onsite"},
        {145, "onsite"},
        {146, "offsite"},
        {147, "cleaning"},
        {148, "expired"},
        {149, "other product's"},
        {150, "unknown"},
        {151, "unusable"},
        {152, "- Remove tape from slot %u, and label:"},
        {153, "- Remove tape from library %s - slot %u, and label:"},
        {157, "Insert %s tape%s"},
        {158, "Remove %s tape%s from slot %u"},
        {159, "Remove %s tape%s from library %s - slot %u"},
        {160, "A %s tape%s %s"},
        {161, "is needed by Restore Job %s"},
        {162, "is needed to create a new%s tape"},
        {163, "is needed to compact a tape set"},
        {164, "is needed to repopulate the cache"},
        {165, "is needed to repopulate the library"},
        {166, "Remove %s tape%s %s"},
        {167, "because it is full"},
        {168, "because it is being used by another system"},
        {169, "because blank tapes are needed"},
        {170, "because you requested to remove the offsite tape"},
        {171, "because slots are needed by a restore job"},
        {172, "because the tape is worn out"},
        {173, "because a slot is needed for a cleaning tape"},
        {174, "because a slot is needed for tape compaction"},
        {176, "because a slot is needed for a locked tape"},
        {177, "Information"},
        {178, "Warning"},
        {180, "Restore"},
        {181, "Import"},
        {182, "Tape Compaction"},
        {184, "Restore Registry"},
        {187, "8mm"},
        {188, "DAT"},
        {189, "DLT"},
        {190, "%.2fMB"},
        {191, "%.2fKB"},
        {193, "is needed because it is the current onsite tape"},
        {194, "is needed because it is the current offsite tape"},
        {195, "is needed because it is an onsite tape with the latest versions of backed-up files"},
        {196, "7 x 24"},
        {197, "%u intervals"},
        {200, "is needed because its contents are being imported"},
        {201, "because another tape is being imported"},
        {202, "???"},
        {203, "(continuous)"},
        {204, "(run once)"},
        {205, "(cyclic, %u %s)"},
        {206, "minutes"},
        {208, "An %s tape%s %s"},
        {209, "From"},
        {210, "To"},
        {212, "%s B/s transmitted."},
        {213, "%s KB/s transmitted."},
        {214, "Error"},
        {215, "Backup Files (Replica Service)"},
        {216, "Backup Files (Backup Service)"},
        {217, "Backup Registry (Replica Service)"},
        {218, "Backup Registry (Backup Service)"},
        {252, "estimated time to restore completion: %s"},
        {253, "(select OPEN for policies on backup service %s)"},
        {254, "%Dd %Hh %Mm %Ss"},
        {255, "%Hh %Mm %Ss"},
        {256, "%Mm %Ss"},
        {259, "because you requested to remove the onsite tape"},
        {260, " from %s"},
        {261, "(unable to connect to %s)"},
        {262, "Distribute Files"},
    };
    // The numbers have gaps, so a missing one is an ordinary case and gives a null QString, which
    // also counts as empty.
    const auto it = table.find(id);
    return it == table.end() ? QString() : QString::fromUtf8(it->second);
}

// Values are used in order, whatever the field letter: number 205 with "3" and "minutes" gives
// "(cyclic, 3 minutes)". Surplus values are dropped, while fields left without a value stay
// visible in the result, unlike in the fill helper of the tape texts, which removes them.
QString axFormat(int id, const QStringList& values) {
    QString text = axString(id);
    // Matches just these two forms. Table texts with "%ld", "%.2f" or "%D" fields pass through
    // with those fields untouched, so they need another way of filling.
    static const QRegularExpression field(QStringLiteral("%[us]"));
    qsizetype from = 0;
    for (const QString& v : values) {
        // An unknown number leaves the text empty, so the first search already fails and the empty
        // string is returned.
        const qsizetype at = text.indexOf(field, from);
        if (at < 0)
            break;
        // Two is the length of either field, percent sign and letter.
        text.replace(at, 2, v);
        // Continues behind the inserted value, so that a field inside it is not filled by the next
        // one. With number 260 and the value "A%sB", the field is found at 6 and the next search
        // starts at 10, past the inserted "%s".
        from = at + v.size();
    }
    return text;
}

} // namespace ax

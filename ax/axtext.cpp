#include "axtext.h"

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
        {85, "System is not available - can't cancel job."},
        {96, "completing"},
        {180, "Restore"},
        {181, "Import"},
        {182, "Tape Compaction"},
        {184, "Restore Registry"},
        {212, "%s B/s transmitted."},
        {213, "%s KB/s transmitted."},
        {215, "Backup Files (Replica Service)"},
        {216, "Backup Files (Backup Service)"},
        {217, "Backup Registry (Replica Service)"},
        {218, "Backup Registry (Backup Service)"},
        {252, "estimated time to restore completion: %s"},
        {254, "%Dd %Hh %Mm %Ss"},
        {255, "%Hh %Mm %Ss"},
        {256, "%Mm %Ss"},
        {262, "Distribute Files"},
    };
    const auto it = table.find(id);
    return it == table.end() ? QString() : QString::fromUtf8(it->second);
}

} // namespace ax

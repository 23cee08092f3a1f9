// The control library's string table: the numbers of the tape, tape-action
// and alert texts.
#include "axtapetext.h"

#include <map>

namespace ax {

// Looks a text up by number and returns it with its printf-style placeholders unfilled, so the
// caller must supply arguments of the right type and order. Number 142, for instance, takes three
// strings and then an unsigned number, while 141 takes two strings and the number.
QString axTapeString(int id) {
    // Built on the first call and constant afterwards, so later lookups from several threads need
    // no lock. Numbers may have gaps, and two may share a text, as 144 and 145 do. A number
    // entered twice would keep just one of its texts, without any error.
    static const std::map<int, const char*> table = {
        {121, "%.2fGB"},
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
        {187, "8mm"},
        {188, "DAT"},
        {189, "DLT"},
        {190, "%.2fMB"},
        {191, "%.2fKB"},
        {193, "is needed because it is the current onsite tape"},
        {194, "is needed because it is the current offsite tape"},
        {195, "is needed because it is an onsite tape with the latest versions of backed-up files"},
        {200, "is needed because its contents are being imported"},
        {201, "because another tape is being imported"},
        {202, "???"},
        {208, "An %s tape%s %s"},
        {214, "Error"},
        {259, "because you requested to remove the onsite tape"},
        {260, " from %s"},
    };
    // find, because a const map has no operator[], and a lookup must not add entries.
    const auto it = table.find(id);
    return it == table.end() ? QString() : QString::fromUtf8(it->second);
}

} // namespace ax

// The journal disk's high-water mark in a test's settings.
#pragma once

#include <string>

namespace krtest {

// The journals' disk is the machine's, shared with whatever else runs on
// it: a disk fuller than the default high-water mark (95 %) refuses new
// journals, which is not what a run is about unless its settings name a
// mark of their own (kept as they are). The mark goes into the first
// "[Journal Management]" section, the one that counts, or a new one.
inline std::string journalDiskSettings(std::string ini) {
    if (ini.find("DiskHighWaterPercent=") != std::string::npos) return ini;
    const std::string section = "[Journal Management]\n";
    const std::string mark = "DiskHighWaterPercent=100\n";
    const size_t at = ini.find(section);
    if (at != std::string::npos) return ini.insert(at + section.size(), mark);
    if (!ini.empty() && ini.back() != '\n') ini += '\n';
    return ini + section + mark;
}

}  // namespace krtest

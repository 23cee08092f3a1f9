// The tape operator report's configuration and the file the daily report
// is written to. The file lies beneath the installation's log folder
// whatever an administrator configures: the service writes it as root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/cs/csrecords.h"

// The configured file is outside the log folder, climbs with "..", is a
// folder or a link, or the recipient list is not a multi-string.
inline constexpr uint32_t tiErrorReportConfig = 0x9021102A;
inline constexpr uint32_t tiStatusReportConfig = 0x90211015;

// The configuration values.
inline constexpr char16_t tiReportValueFlags[] = u"Report\\Flags";
inline constexpr char16_t tiReportValueMaxKB[] = u"Report\\MaxKBKeep";
inline constexpr char16_t tiReportValueLogPath[] = u"Report\\LogPath";
inline constexpr char16_t tiReportValueRunMinute[] = u"Report\\RunMinute";
inline constexpr char16_t tiReportValueEmailList[] = u"Report\\EmailList";

// The configuration values with their defaults, and the recipients as a
// multi-string (each name with its terminator, an empty name at the end;
// empty for none).
struct tiReportConfig {
    KRtiReportParametersStruct Params{};
    std::u16string Recipients;
};
tiReportConfig __tiReportConfigGet();

// The log folder and the configured file's place beneath it (a Linux
// relative path). An empty setting is "TapeReport.txt"; a relative name is
// taken beneath the folder, an absolute one only inside it. Throws
// 0x9021102A.
std::string tiReportLogFolder();
// The configured file as a console sent it (up to its field's end).
std::u16string_view tiReportPathText(const KRtiReportParametersStruct& config);
std::string tiReportFileRelative(std::u16string_view configured);
// The same check of a setting before it is stored, also refusing a file
// that is a folder or a link, or lies under a link.
void tiReportPathCheck(std::u16string_view configured);

// Writes a report to the configured file, followed by the end line: the
// text alone, or with Flags 0x1 before the reports the file kept, cut to
// whole reports at MaxKBSave kilobytes (0: no limit). The new file is made
// beside the old one and renamed over it, so a crash leaves one or the
// other whole. Throws the file system's error as a code of the module.
void __tiWriteReportToFile(const KRtiReportParametersStruct& config, std::u16string_view text);
inline constexpr uint32_t tiErrorReportWrite = 0x9021101A;

// The configuration entries (tireportentry.cpp).
void __tiReportConfigEntriesSet(bool on);

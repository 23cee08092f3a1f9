// The tape operator report's configuration and the file the daily report
// is written to. The file lies beneath the installation's log folder
// whatever an administrator configures: the service writes it as root.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/cs/csrecords.h"
#include "service/ti/ti_internal.h"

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

// ---- The report itself (tireportbuild.cpp, tireportrun.cpp) --------------------------------
inline constexpr uint32_t tiErrorNoReport = 0x90211003;        // a report read before any report was made
inline constexpr uint32_t tiStatusReportNotWritten = 0x9021101A;
inline constexpr uint32_t tiStatusReportNotMailed = 0x9021101B;
inline constexpr uint32_t tiStatusSupportMailed = 0x9021101C;
inline constexpr uint32_t tiStatusSupportNotMailed = 0x9021101D;
inline constexpr uint32_t tiStatusReportNotRun = 0x9021101E;

// One generated report, shared by the latest-report slot, open report
// handles and mailing threads (the reference count is the shared_ptr's).
struct __tiReportInstance {
    std::u16string Text;       // the report; its buffer grows in 4096-byte steps
    int32_t TimeGenerated = 0;  // seconds since 1970
    uint32_t TapeStatus = 3;    // KRmsTapeSystemStatus; 3 when the actions could not be read
    // Bytes of the text with its terminator, as readers receive them.
    uint32_t nBytesUsed() const { return uint32_t((Text.size() + 1) * sizeof(char16_t)); }
};

// Appends `text` cut at blanks or tabs into lines of at most 70
// characters (a line without one stays whole), then an empty line.
void __tiReportAppendWrapped(std::u16string& report, std::u16string_view text);
// Builds one report (steps 1 to 9); throws on failure or cancel.
std::shared_ptr<__tiReportInstance> __tiReportBuild(const __tiReportThreadArgs& args);
// Starts the thread "Report" with these arguments, or only replaces the
// arguments of the one that runs; returns the count of finished reports
// before it, for __tiReportWait. Throws when the thread cannot start.
uint64_t __tiReportStart(const __tiReportThreadArgs& args);
// Waits until the report thread running after `started` has ended; the
// latest report then.
std::shared_ptr<__tiReportInstance> __tiReportWait(uint64_t started);
std::shared_ptr<__tiReportInstance> __tiReportLatest();
// The start and stop of the report part (rows of "ti2").
void __tiReportInit();
void __tiReportDeinit();
// Moves the daily trigger to another minute of the day.
void __tiReportTriggerMove(uint32_t minute);
// The daily trigger's routine, and the support report's start (without
// the evaluation check of KRtiReportRun_s); the thread's copy of the text.
void __tiDailyReportTrigger(void* context);
void __tiSupportReportStart(std::u16string text);
void __tiReportEntriesSet(bool on);

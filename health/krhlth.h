// krhlth: the health check. The checking core of kruninst (setup/) plus
// the environment report, the environment checks and the tape-library
// test, built once and linked into libkrhlth.so and libkruninst.so.
//
// The report and the checks write their findings into the message list of
// setup/kruninst.h and print it into the caller's stream: the process's
// standard output is never replaced or closed, so a windowed caller can run
// reports and tests one after another.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "setup/kruninst.h"

// The product name (string 33000) and the product root key under the
// machine registry, "Software\Korrind Systems\<product>\2.0".
inline constexpr const char16_t* khProductName = u"Quillbank";
inline constexpr const char16_t* khRegRootKey = u"Software\\Korrind Systems\\Quillbank\\2.0";
inline constexpr const char16_t* khVersionText = u"V2.2.1 Build 1545-0";

// Registry reads by one path "key\value", split at the last backslash,
// from the machine store of the installation root.
bool khRegStringGet(std::u16string_view keyAndValue, std::u16string& out);
// 0 and the value for a 32-bit number, -1 for another type, 2 (not found)
// when the key or value is missing.
int khRegDwordGet(std::u16string_view keyAndValue, uint32_t& out);

// The folder of the programs: InstallationDirectory, else the folder of
// the library holding this code. Linux form.
std::string khProgramsFolder();

// The environment checks; each returns a check result.
int khSystemCheck(khCheckFlags flags, int level);
int khDriveCheck(khCheckFlags flags, int level);
int khConflictCheck(khCheckFlags flags);
int khCacheCheck(khCheckFlags flags, int level);
int khPathsCheck(int level);
int khNetworkCheck(khCheckFlags flags, int level);
int khNamingCheck(int level);
int khPortCheck(uint32_t installedRoles, int level);
// 0 answered, 1 failed, 2 sockets not available. An empty target pings
// the local node.
int khPing(std::u16string_view target, int level);
void khErrorTextAdd(int error);
// 0 and the status (1 stopped, 4 running), or an error code (1060: no
// such service).
int khServiceStatusGet(std::u16string_view service, uint32_t& status);
int khServiceKeyExists(std::u16string_view name);
inline constexpr uint32_t khServiceStopped = 1;
inline constexpr uint32_t khServiceRunning = 4;
inline constexpr int khErrorServiceDoesNotExist = 1060;

// The tape-library configuration check of the report and ValidateEnvironment.
int khTapeConfigCheck(khCheckFlags flags, int level);

// The report's switches.
struct khReportOptions {
    int level = khReportWarnings;
    bool tape = true;
    bool eventLogs = false;
    uint32_t eventLimit = 0;  // 0: every entry
    std::u16string outFile;   // empty: standard output
    bool help = false;
};
// 0 when the switches are good (help may be set), -1 for a usage error
// (the message and the usage text went to `out`).
int khReportArgsParse(int argc, const char16_t* const* argv, khReportOptions& options, FILE* out);
void khUsagePrint(FILE* out);
// Prints the summary line for the counters and returns the report result.
int khSummaryPrint(FILE* out, int32_t serious, int32_t potential);
// The report into `out`.
int khReportRun(const khReportOptions& options, FILE* out);
void khRegistryDump(std::u16string_view key, FILE* out);
void khEventLogDump(uint32_t limit, FILE* out);
void khFileVersionsList(FILE* out);

extern "C" {
int krHealthLog(const char16_t* file);
int khHealthReport(int argc, const char16_t* const* argv);
int ValidateEnvironment(uint32_t flags, int level, const char16_t* file);
const char16_t* khProductNameGet(void);
const char16_t* khRegRootKeyNameGet(void);
uint8_t khEvalGet(void);
int krPortExists(uint16_t port);
}

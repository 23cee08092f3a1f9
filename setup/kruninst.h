// kruninst: the install-side checking core.
//
// Every check writes its findings to one process-wide message list and
// counts them in two problem counters; the caller decides whether to print
// the list or throw it away. The operating-system check knows the designed
// Windows NT tables (selected when the probe reports Windows NT) and one
// Linux row: the oldest kernel that has every call this system makes.
//
// The service host loads this library by name at start-up:
//   void* lib = dlopen("libkruninst.so", RTLD_NOW);
//   auto* check = reinterpret_cast<khValidateServicePackFn>(
//       dlsym(lib, "__imValidateServicePack"));
//   int result = check();   // khResultOk, khResultWarning or khResultError
// Only khResultError stops the start-up; a warning is reported and the
// service carries on.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/krfmt.h"

// Check results: the largest result of a check's steps.
enum : int { khResultOk = 0, khResultWarning = 1, khResultError = 2 };

// Report levels: which messages a check makes.
enum khReportLevel : int {
    khReportInformation = 0,  // every message
    khReportWarnings = 1,     // warnings and errors (the health report's default)
    khReportErrors = 2,       // error conditions only
};

// The product roles installed or about to be installed (the registry value
// "Type" under the product root key), plus bit 31.
using khCheckFlags = uint32_t;
inline constexpr khCheckFlags khCheckFlagServiceRoles = 0x1B;
inline constexpr khCheckFlags khCheckFlagTapeLibrary = 0x10;
inline constexpr khCheckFlags khCheckFlagExtendedImages = 0x80000000u;

// An image table: rows of "file,major,minor,build,revision", each ended by
// a NUL, the table ended by an empty row.
using khImageTable = const char16_t*;

extern const char16_t khImageTableNt40Sp3Critical[];
extern const char16_t khImageTableNt40Sp3Extended[];
extern const char16_t khImageTableNt40Sp3NonCritical[];
extern const char16_t khImageTableNt40Sp4Critical[];
extern const char16_t khImageTableNt40Sp4Extended[];
extern const char16_t khImageTableNt40Sp4NonCritical[];
extern const char16_t khImageTableNt351Sp5Critical[];
extern const char16_t khImageTableNt351Sp5NonCritical[];

// The oldest Linux kernel with every call the system uses (openat2).
inline constexpr int khLinuxKernelMajor = 5;
inline constexpr int khLinuxKernelMinor = 6;

// Problem counters: 0 at load, never reset by the library.
extern std::atomic<int32_t> khSeriousCount;    // errors
extern std::atomic<int32_t> khPotentialCount;  // warnings

// The message list. A message longer than the designed formatting buffer
// (1024 characters with its NUL) is cut there.
inline constexpr std::size_t khMessageMax = 1023;
int khMessageAppend(std::u16string message);
template <class... A>
int khMessageAdd(std::u16string_view format, const A&... args) {
    return khMessageAppend(kr::format(format, args...));
}
void khMessageDropLast();
void khMessagesPrint();
// The same into the caller's stream (the report's file).
void khMessagesPrint(FILE* out);
void khMessagesFree();
// The list as designed: the messages, each ended by a NUL, and one more
// NUL after the last; nullptr when the list is empty. Valid until the
// list next changes.
const char16_t* khMessageList();
// The same messages as separate strings, in order.
std::vector<std::u16string> khMessages();

// Reads an image's version: 0 on success, -1 when the image or its version
// information is missing, else an errno value.
int khFileVersionGet(std::u16string_view path, std::u16string* versionText, uint16_t* major,
                     uint16_t* minor, uint16_t* build, uint16_t* revision);

int khImageVersionsCheck(khImageTable table, std::u16string_view windowsDirectory,
                         int level, bool critical);
int khOsVersionCheck(khCheckFlags flags, int level);

// The Windows directory the last operating-system check read (empty when
// it read none), kept for the health report's file-version listing.
std::u16string khWindowsDirectory();

extern "C" {
// The strictest operating-system check (service roles, errors only); the
// message list is freed unprinted. Returns khResultOk, khResultWarning or
// khResultError.
int __imValidateServicePack(void);
typedef int (*khValidateServicePackFn)(void);
}

// Whether a check result stops the service's start-up: only an error does.
inline bool khResultStopsStartup(int result) { return result >= khResultError; }

// Time values and their conversions.
#pragma once

#include <ctime>

#include "base/krtypes.h"

typedef int32_t pidtTime;          // seconds since 1970 UTC; -1 = no valid time
typedef uint32_t pidtClock;        // hundredths of a second since boot, wraps
typedef uint64_t pidtClock64;      // hundredths of a second since boot
typedef struct tm pidtTm;

struct pidtFILETIME {              // 100 ns units since 1601, UTC
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
};

pidtTime pidtTimeGet(pidtTime* out);
pidtClock pidtClockGet();
pidtClock64 pidtClock64Get();
void pidt64BitTimeGet(uint64_t* out);
pidtTime pidtMkTimeAbsolute(const pidtTm* tm);
pidtTime pidtMkTime(const pidtTm* tm);
pidtTm* pidtLocalTime(const pidtTime* time);
const char16_t* pidtCTimeGet(const pidtTime* time);
pidtTime pidtDOSDateTimeToTime(uint16_t dosDate, uint16_t dosTime);
void pidtTimeToDOSDateTime(const pidtTime* time, uint16_t* dosDate, uint16_t* dosTime);
pidtTime pidtFILETIMEToTime(const pidtFILETIME* fileTime);
int pidtTimeToFILETIME(pidtTime time, pidtFILETIME* out);
void pidtInitialize();
void pidtDeinitialize();

// Catalog compaction of the Holdfast manager: what its console commands
// share with the pass. Nothing outside service/vm includes this.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "base/pi/pici.h"

namespace vmcu {

inline constexpr char16_t kLastRunValue[] = u"CatalogCompactionLastRun";
inline constexpr char16_t kIntervalValue[] = u"CatalogCompactionInterval";
inline constexpr uint32_t kIntervalDefault = 15;  // days
inline constexpr uint32_t kDay = 86400;

// The catalog-utility start and stop (from the manager's row): the screen
// "Catalog Compaction Monitor" and the vmcu\ commands; the stop asks a
// running pass to end and waits for it.
void start();
void stop();
__piciScreenHandle screen();
bool running();
// TRUE once a cancel was asked for and the pass has not yet ended.
bool cancelRequested();

// The current time in seconds since 1970.
uint32_t now();
// The service's registry key holding both values.
const char16_t* rootKey();
// Reads a 32-bit value: 0 when read, wsErrorValueRead when the value (or
// its key) is not there, any other error code as it came.
uint32_t valueRead(const char16_t* name, uint32_t* value);
// 0 when written, else the error code.
uint32_t valueWrite(const char16_t* name, uint32_t value);
// Reads both values (missing: 0 and 15 days); FALSE after printing the
// error of another failure on `screen`.
bool scheduleRead(__piciScreenHandle screen, uint32_t* lastRun, uint32_t* intervalDays);
// TRUE when the last run lies before `now` and more than the interval has
// passed since it.
bool due(uint32_t lastRun, uint32_t intervalDays, uint32_t now);

// The bodies of vmcuCatalogCompact and vmcuCatalogCompactCancel. Those two
// live in a file of their own that only the janitor's calls pull into a
// program, so that the janitor's tests can stand in for them.
void compact(const void* job);
void cancel();

void commandsRegister();

}  // namespace vmcu

// Job services, scheduler: the clock of job services. It keeps one entry
// per weekly schedule that a scheduled policy uses, looks every 5 seconds
// at the half-hour slot of the week that the local clock is in, and tells
// the policy job manager of every schedule that turned on or off
// (jspmNotifyScheduleTransition). On the same thread it fires daily
// triggers and asks the policy job manager for its restart check every
// `MSBetweenRestartChecks` milliseconds (section "Job Services").
//
// Lock order: policy services' schedule and policy locks, then the policy
// job manager's mutex, then the scheduler's list. Policy services hand a
// pair's policies over with their locks held, so a schedule's record is
// read from them with none of job services' mutexes held
// (jssmScheduleRead); the scheduler calls out with none of its own held.
#pragma once

#include <cstdint>
#include <optional>

#include "base/krtypes.h"
#include "base/pi/pidt.h"
#include "service/cs/csrecords.h"

// Slots of the week: weekday (0 = Sunday) x 48 + hour x 2 + (minute >= 30).
inline constexpr uint32_t jssmSlotsPerWeek = 336;

// The slot of the local time now; the weekday and the minute of the day
// into the outputs that are given.
uint32_t jssmTimeSlotGet(uint32_t* weekday, uint32_t* minuteOfDay);

// Adds a reference on the schedule, reading its record on first use.
// TRUE when the schedule is on now and `lastJobTime` (0 = none known) does
// not lie in the current on-window: the policy's job is to start now.
// Errors (an unknown schedule) are thrown and add nothing. Not to be called
// with the policy job manager's mutex held (see the lock order).
BOOLEAN jssmScheduleAdd(uint32_t idSched, pidtTime lastJobTime);

// A schedule's record read from policy services, and how many schedule
// changes the scheduler had been told of before the read.
struct jssmScheduleRecord {
    KRpsSchedStruct Sched{};
    uint64_t Changes = 0;
    bool Stands = false;  // added even when a change came since the read
};
// Reads of one schedule before its record stands as read: each was overtaken
// by a change, the next change notice reads it again.
inline constexpr uint32_t jssmScheduleReadAttempts = 8;
// Reads the schedule (unknown: thrown) for a jssmScheduleAdd made later
// under the policy job manager's mutex. Called with none of job services'
// mutexes held.
jssmScheduleRecord jssmScheduleRead(uint32_t idSched);
// jssmScheduleAdd with a record read before: nothing is added and no value
// is given when the schedule is new here and a change was notified since
// the read (the record may be older than that change: read it again).
std::optional<BOOLEAN> jssmScheduleAdd(const jssmScheduleRecord& read, pidtTime lastJobTime);
// Drops a reference; the last one removes the entry. Unknown: ignored.
void jssmScheduleRelease(uint32_t idSched);
// The state last reported; FALSE for a schedule without an entry.
BOOLEAN jssmScheduleIsOn(uint32_t idSched);
// The run of on-slots around now in an enable-times string (336 slots,
// '1' = on): 0 and 0 when the slot now is off, 0 and 0x7FFFFFFF when every
// slot is on, else the first second of the run and the first second after.
void jssmScheduleWindowGet(const uint8_t* enableTimes, pidtTime* start, pidtTime* end);
// Reads the schedule again if the scheduler holds it; a slot that changed
// state is reported by the next pass. Errors are thrown.
void jssmScheduleChangeNotify(uint32_t idSched);

// Daily triggers: `routine`(`context`) runs once a day on the scheduler
// thread, at or after `minute` of the day (0 to 1439), with the trigger
// list locked (it must not add or delete triggers). A trigger added after
// its minute first fires the next day.
typedef void (*jssmTriggerCallback)(void* context);
struct __jssmTriggerInfoStruct;
typedef __jssmTriggerInfoStruct* __jssmTriggerHandle;
__jssmTriggerHandle jssmTriggerAdd(uint32_t minute, jssmTriggerCallback routine, void* context);
// An unknown handle is ignored.
void jssmTriggerDelete(__jssmTriggerHandle handle);

// Module rows: "jssm" starts the thread and stops it early in shut-down;
// "jssm1" frees the lists after the policy job manager has gone.
void jssmInitialize();
void jssmDeinitialize();
void jssmDeinitialize1();
void jssmCommandRegister();

// The time the scheduler reads: `now` from here on (0: the system clock
// again). For tests, so that slot, window and trigger cases run without
// waiting.
void jssmTestClockSet(pidtTime now);

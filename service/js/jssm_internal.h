// Job services, scheduler: its records, shared by the module's files and
// its tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>

#include "base/pi/pism.h"
#include "platform/text/krfmt.h"
#include "service/cs/csrecords.h"
#include "service/js/jssm.h"

struct __jssmSchedInfoStruct {
    KRpsSchedStruct SchedRec{};  // its idSched is the entry's key
    uint32_t nRefs = 0;          // one per scheduled policy that uses it
    BOOLEAN bIsRunning = FALSE;  // the state last reported
    uint64_t ReadAt = 0;         // ScheduleChanges before SchedRec was read
};

struct __jssmTriggerInfoStruct {
    jssmTriggerCallback Routine = nullptr;
    void* Context = nullptr;
    uint32_t Minute = 0;      // of the day
    uint32_t LastRunDay = 0;  // weekday it last fired or is taken to have fired
};

struct __jssmGlobalStruct {
    std::list<__jssmSchedInfoStruct> ListSched;  // in order of first use
    std::mutex MutexListSched;
    uint64_t ScheduleChanges = 0;  // change notices so far, under MutexListSched
    std::list<__jssmTriggerInfoStruct> ListTriggers;  // in order of registration
    std::mutex MutexListTriggers;
    __pismEvent EventThreadDie = nullptr;
    std::atomic<bool> bSchedThreadAlive{false};
    uint32_t MSBetweenRestartChecks = 120000;
    std::atomic<uint64_t> TickTimeToCheckRestarts{0};  // milliseconds of the monotonic clock
    char16_t szTime[50] = {};              // the time of the last pass, for diagnostics
};
extern __jssmGlobalStruct __jssmGlobal;

// At most this many transitions are noticed by one pass; the rest wait
// for the next.
inline constexpr uint32_t jssmMaxTransitions = 1024;

// One pass of the scheduler thread: the schedule pass, the trigger pass
// and, when it is due, the restart check. Each is run in a frame of its
// own: an error is printed on "Default Output", recorded as a system
// status, and the thread goes on.
void __jssmPassesRun();
// The restart check is due now (tests).
void __jssmRestartCheckDue();

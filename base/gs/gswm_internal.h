// Internals of the work manager shared by its sources, the console
// commands and the tests. Not part of the library's interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/gs/gsl.h"
#include "base/gs/gswm.h"
#include "base/pi/pism.h"

constexpr uint32_t gswmErrorNotRunning = 0x90010C0F;
constexpr uint32_t gswmErrorBadSignature = 0x90010C10;
constexpr uint32_t gswmErrorTableFull = 0x90010C11;
constexpr uint32_t gswmErrorRunning = 0x90010C14;

// "GSWM" in memory order.
constexpr uint32_t gswmSignature = 0x4D575347;

// The header of one entry of the parameter buffer. The designed header
// holds 32-bit addresses; here they are pointers, and the exact data size
// is kept because entries are padded to keep the next header aligned.
struct __gswmParameterHeader {
    uint32_t Signature;  // "GSWM" while in use, 0 once removed
    uint32_t Size;       // header plus padded data
    __gswmParameterHeader* Next;  // the following entry, null for the last
    __gswmHandle Owner;           // the item whose WorkParameter is this entry's data
    uint32_t DataSize;
    uint32_t Reserved;
};
static_assert(sizeof(__gswmParameterHeader) % alignof(__gswmParameterHeader) == 0);

// One work manager. Shared by its threads and by callers that are inside
// an operation, so that a bounded stop may leave stragglers behind
// safely: the last one to let go frees it.
struct _gswmManager {
    _gswmManager();
    ~_gswmManager();
    _gswmManager(const _gswmManager&) = delete;
    _gswmManager& operator=(const _gswmManager&) = delete;

    // Settings.
    uint32_t GlobalParameterBufferSize = 10240;
    uint32_t ThreadParameterBufferSize = 1024;
    uint32_t MinimumThreads = 1;
    uint32_t MaximumThreads = 5;
    uint32_t MaximumWorkItems = 500;

    // Guards the table, the parameter buffer, Threads and ConsoleItems.
    __pismMutex Mutex = nullptr;
    __pismEvent WorkEvent = nullptr;    // manual reset: work may be due
    __pismEvent StopEvent = nullptr;    // manual reset: set once stopping
    __pismEvent ReleaseEvent = nullptr; // pulsed whenever a slot is released
    __pismEvent EndedEvent = nullptr;   // set whenever a thread ends

    __gswmHandleStruct* Table = nullptr;

    uint8_t* Buffer = nullptr;
    uint32_t BufferUsed = 0;
    uint32_t BufferSize = 0;
    uint32_t BufferIncrement = 0;

    // Items made by gswm\AddParameter to own a parameter; never queued.
    __gslListHandle ConsoleItems = nullptr;

    uint32_t Threads = 0;  // workers
    std::atomic<bool> Running{false};
    std::atomic<bool> MonitorAlive{false};
    std::atomic<uint64_t> PoolChecks{0};

    // The slot `p` names, or null when it is not a slot of the table.
    __gswmHandle slotOf(const void* p) const;
};

// The running (or stopping) manager; null when there is none.
std::shared_ptr<_gswmManager> _gswmCurrent();

// Parameter buffer steps, under the manager mutex.
// Stores `size` bytes (zeros when data is null) for `owner` and returns the
// data address, which the owner's WorkParameter also receives.
void* _gswmParameterStore(_gswmManager& m, __gswmHandle owner, const void* data, uint32_t size);
void _gswmParameterRemove(_gswmManager& m, void* data);
// The entry whose data is at `data`, or null.
__gswmParameterHeader* _gswmParameterFind(_gswmManager& m, const void* data);

// The clock of start times, fetches and pool checks (seconds since
// 1970); null restores the system time.
typedef pidtTime (*_gswmClock)();
void _gswmClockSet(_gswmClock clock);
pidtTime _gswmNow();

// Waits up to `ms` or until the manager stops (for work that sleeps).
void _gswmStopWait(uint32_t ms);

// How long a stop waits for the threads (default 60 seconds).
void _gswmStopTimeoutSet(uint32_t ms);

// For tests.
uint64_t _gswmPoolCheckCount();
uint32_t _gswmThreadCount();
uint32_t _gswmManagersAlive();

void _gswmCommandRegister();
void __gswmTestWorkFunction(void* parameter);

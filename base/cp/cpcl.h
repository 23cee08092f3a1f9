// The command processor's built-in command library (group "clib"): console
// input and output, wide strings, memory and word arrays, a test queue,
// random numbers, a delay, the time and settings-file access.
#pragma once

#include <cstdint>
#include <deque>

#include "base/krtypes.h"
#include "base/pi/pism.h"

// Advances the generator state in `handle` (state <- state x 3115821 + 1
// mod 10^8) and returns a number from 0 to maxValue: the state's upper
// four decimal digits scaled. A maxValue of 0xFFFFFFFF always gives 0.
uint32_t cpclRandom(uint32_t* handle, uint32_t maxValue);

// A test queue. Objects are the pointer-wide values scripts pass as VOIDP
// (pointer-wide, so that strings and blocks can be queued whole).
struct __cpclQueueHandleStruct {
    __pismMutex QueueProtection;          // guards the list and both counters
    std::deque<uintptr_t>* QueueList;     // head first
    int32_t QueueAttachCount;             // threads attached now
    int32_t QueueMaxAttach;               // threads that ever attached
};
typedef __cpclQueueHandleStruct* __cpclQueueHandle;

// Registers the clib group (the first start-up stage calls it).
void _cpclRegister();

// The work manager: short pieces of work run on a small pool of worker
// threads ("GSWM WORK"), optionally after a delay, watched by one monitor
// thread ("Work Monitor") that grows the pool when work waits too long.
//
// A caller hands over a work function, a block of parameter data (copied
// at once, so the caller's block may go away) and a delay in seconds, and
// gets a work handle back: a slot of the fixed work table. The work
// function receives the worker's own copy of the data; an item queued
// without data receives a zero-filled block.
//
// Settings: section "Work Manager" of the settings file, read once at start
// (GlobalParameterBufferSize, ThreadParameterBufferSize, MinimumThreads,
// MaximumThreads, MaximumWorkItems).
#pragma once

#include "base/krtypes.h"
#include "base/pi/pidt.h"

typedef void (*gswmWorkFunction)(void* parameter);

enum __gswmStatus : int32_t {
    gswmPending = 0,
    gswmRunning = 1,
    gswmComplete = 2,
};

// One slot of the work table; a null WorkFunc marks a free slot.
struct __gswmHandleStruct {
    gswmWorkFunction WorkFunc;
    void* WorkParameter;  // data of the item's parameter entry; null when none or handed to a worker
    pidtTime StartTime;   // earliest time to run
    __gswmStatus WorkStatus;
};
typedef __gswmHandleStruct* __gswmHandle;

// Starts the manager: settings, table, monitor and MinimumThreads workers,
// and registers the gswm console commands. Does nothing when it runs.
void gswmInit();
// Stops the manager: pending work is discarded, running work finishes.
// Waits a bounded time for the threads; does nothing when stopped.
void gswmDeinit();

// Queues `function` to run no earlier than `delaySeconds` from now, with a
// copy of `size` bytes at `data` (no parameter when data is null). Fails
// with 0x90010C0F when the manager does not run and 0x90010C11 when every
// slot is in use. A null function queues nothing and returns null.
__gswmHandle gswmWorkToDo(gswmWorkFunction function, const void* data, uint32_t size, uint32_t delaySeconds);

// Returns once the slot no longer holds `function` pending or running (or
// the manager stops). A handle that is not a slot of the table returns at
// once.
void gswmWait(__gswmHandle handle, gswmWorkFunction function);

// Drops pending work whose slot still holds `function`; running work fails
// with 0x90010C14 (WorkHandle attached). Anything else is left alone.
void gswmCancel(__gswmHandle handle, gswmWorkFunction function);

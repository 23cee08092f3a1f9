// Internals shared by the error-frame, thread and crash-report code.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads `size` bytes at `address` without faulting; false when the memory
// is not readable. Safe inside a signal handler.
bool _pieSafeRead(const void* address, void* out, size_t size);

// Walks the frame-pointer chain from `frame` (a frame pointer), storing at
// most `max` non-zero return addresses. Returns how many were stored. The
// walk ends at a null or misaligned frame pointer, a frame that cannot be
// read, or a frame that does not move up the stack.
size_t _pieFrameWalk(const void* frame, uintptr_t* out, size_t max);

// The name of the library thread running on this thread (for the fault
// report of threads); null for other threads.
void _pieThreadFaultNameSet(const char16_t* name);

// Gives the calling thread an alternate signal stack (for the fault hook).
void _pieAltStackSetup();

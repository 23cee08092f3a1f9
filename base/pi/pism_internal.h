// Shared between the files of the pism family only.
#pragma once

#include <atomic>
#include <functional>

#include "base/pi/pism.h"

// Relaxed access to record fields that diagnostics read while their owner
// changes them.
template <class T>
inline T _pismLoad(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
template <class T>
inline void _pismStore(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// Runs `visit` on every open mutex, newest first, under the registry lock.
void _pismMutexForEach(const std::function<void(__pismMutexInfo& mutex)>& visit);

// Registers the console commands of the reader/writer locks.
void _pismLockCommandRegister();

// The lock list of the reader/writer locks, in order of opening. Callers
// hold __pismLockListMutex.
void _pismLockForEach(const std::function<void(__pismLockStruct& lock)>& visit);

// Named mutexes and events that other processes share: a small record in
// POSIX shared memory ("/kr-" + the escaped name, mode 0600) holding a
// process-shared robust mutex and whatever the kind needs beside it.
//
// Internal to the pism family.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

enum class pismNamedKind : uint32_t { Mutex = 1, Event = 2 };

struct __pismNamedObjectStruct;
typedef __pismNamedObjectStruct* __pismNamedObject;

// Opens the named object of `kind`, creating it when missing. `init` runs
// exactly once over the life of the object, on its zeroed payload, before
// any process sees it; `created` tells whether this call made it (a named
// object lives on while any process has it open). `init` returns 0 or an
// errno value, which fails the open. Returns 0 or an errno
// value: EINVAL for an empty name or one that names an object of another
// kind, ENAMETOOLONG for a name that makes no object name.
int _pismNamedOpen(std::u16string_view name, pismNamedKind kind, std::size_t payloadSize,
                   const std::function<int(void* payload)>& init, __pismNamedObject* object, bool* created);

void* _pismNamedPayload(__pismNamedObject object);

// Whether two handles are the same object (each handle maps it anew).
bool _pismNamedSame(__pismNamedObject a, __pismNamedObject b);

// Closes this process's handle; the last close anywhere removes the name.
void _pismNamedClose(__pismNamedObject object);

// Initialises a process-shared robust mutex (recursive when asked).
int _pismSharedMutexInit(pthread_mutex_t* mutex, bool recursive);

// Locks a robust mutex; a mutex whose owner died is taken over and made
// consistent. Returns 0 or an errno value.
int _pismRobustLock(pthread_mutex_t* mutex);
// The same for pthread_mutex_trylock: 0, EBUSY or an errno value.
int _pismRobustTryLock(pthread_mutex_t* mutex);

// Mutexes, events, semaphores and reader/writer locks.
#pragma once


#include <pthread.h>

#include "base/krtypes.h"

// ---- Mutexes (recursive for their owner) ----
struct __pismNamedObjectStruct;  // a named object in shared memory (pism_named.h)

// One open mutex. The owner fields describe the latest acquisition and
// keep their values after the release.
struct __pismMutexInfoStruct {
    uint32_t Signature;  // "MUTX"
    __pismMutexInfoStruct* pPrev;
    __pismMutexInfoStruct* pNext;
    uint32_t nGot;
    __pismNamedObjectStruct* hMutex;  // named mutex, shared with other processes; null when unnamed
    const char* pszFilename;
    int32_t lineno;
    const char* currentOwner;
    int32_t ownerLineNo;
    int32_t nLock;  // nesting count of the current owner, 0 = free
    __pitThreadId OwnerThread;
    pthread_mutex_t cSect;  // recursive in-process lock of an unnamed mutex
    uint32_t nContention;   // acquisitions that found the lock busy
};
typedef __pismMutexInfoStruct __pismMutexInfo;
typedef __pismMutexInfoStruct* __pismMutex;

__pismMutex __pismMutexOpen(const char* file, int line, const char16_t* name, BOOLEAN initiallyOwned);
__pitThreadId __pismMutexWait(const char* file, int line, __pismMutex mutex);
void pismMutexSignal(__pismMutex mutex);
void pismMutexClose(__pismMutex mutex);
__pismMutex pismMutexLockedByThread(__pitThreadId thread);
void pismMutexInitialize();
void pismMutexDeinitialize();
void pismMutexCommandRegister();

#define pismMutexOpen(name, owned) __pismMutexOpen(__FILE__, __LINE__, (name), (owned))
#define pismMutexWait(mutex) __pismMutexWait(__FILE__, __LINE__, (mutex))

// ---- Events ----
struct __pismEventStruct;
typedef __pismEventStruct* __pismEvent;
typedef int32_t pismTimeOut;  // milliseconds
enum pismEventWaitType { pismEventWaitForOne = 0, pismEventWaitForAll = 1 };

__pismEvent __pismEventOpen(const char* file, int line, const char16_t* name, BOOLEAN initialState,
                            BOOLEAN manualReset);
void pismEventClose(__pismEvent event);
void pismEventSet(__pismEvent event);
void pismEventPulse(__pismEvent event);
void pismEventClear(__pismEvent event);
// Waits without limit; returns the index of the signalled event (0 for
// wait-for-all).
uint32_t pismEventWaitArray(pismEventWaitType type, uint32_t count, const __pismEvent* events);
// Returns the signalled event (the first for wait-for-all), null after the
// time-out.
__pismEvent pismEventWaitTimeoutArray(pismEventWaitType type, pismTimeOut ms, uint32_t count,
                                      const __pismEvent* events);
// A descriptor that is readable while the event is set, for waits that
// must join a poll; the poller then takes the event with a wait of 0 ms.
// It follows the sets and clears made in this process (for a named event,
// another process's set shows after this process next touches the event).
int pismEventNTHandleGet(__pismEvent event);

#define pismEventOpen(name, initial, manual) __pismEventOpen(__FILE__, __LINE__, (name), (initial), (manual))

template <class... E>
uint32_t pismEventWait(pismEventWaitType type, uint32_t count, E... events) {
    const __pismEvent list[] = {events...};
    return pismEventWaitArray(type, count < sizeof...(E) ? count : sizeof...(E), list);
}
template <class... E>
__pismEvent pismEventWaitTimeout(pismEventWaitType type, pismTimeOut ms, uint32_t count, E... events) {
    const __pismEvent list[] = {events...};
    return pismEventWaitTimeoutArray(type, ms, count < sizeof...(E) ? count : sizeof...(E), list);
}

// ---- Semaphores ----
struct __pismSemaphoreStruct;
typedef __pismSemaphoreStruct* __pismSemaphore;

__pismSemaphore pismSemaphoreOpen(uint32_t initialCount);
void pismSemaphoreClose(__pismSemaphore semaphore);
void pismSemaphoreSignal(__pismSemaphore semaphore);
uint32_t pismSemaphoreWait(__pismSemaphore semaphore, pismTimeOut ms);
BOOLEAN pismSemaphoreWaitTimeout(__pismSemaphore semaphore, pismTimeOut ms);

// ---- Reader/writer locks ----
enum pismLockType { pismLockReadLock = 0, pismLockWriteLock = 1 };

// One group of threads waiting for the same kind of lock; its event is
// manual-reset and wakes the whole group at once.
struct __pismLockEventEntryStruct {
    __pismLockEventEntryStruct* pNext;
    __pismLockEventEntryStruct* pPrev;
    __pismEvent Event;
    pismLockType TypeOfLock;
    uint32_t nThreads;
    BOOLEAN bSignalled;
};
typedef __pismLockEventEntryStruct __pismLockEventEntry;

struct __pismLockStruct {
    char16_t* Name;
    uint16_t ReadLocks;
    uint16_t OpenCount;
    __pitThreadId WriteLockOwner;
    __pismLockEventEntryStruct* pWaitingThreads;
    __pismLockEventEntryStruct* pPendingThreads;
    const char* FileName;
    int LineNumber;
    uint32_t CountLocked;
    uint32_t CountTimeouts;
};
typedef __pismLockStruct* __pismLock;

__pismLock __pismLockOpen(const char* file, int line, const char16_t* name);
void pismLockClose(__pismLock lock);
void pismLockSetArray(pismTimeOut ms, pismLockType type, uint32_t count, const __pismLock* locks);
void pismLockReleaseArray(uint32_t count, const __pismLock* locks);
BOOLEAN pismLockThreadHasWriteLock(__pismLock lock);
BOOLEAN pismLockWriteLockPending(__pismLock lock);
void pismLockInitialize();
void pismLockDeinitialize();

// The globals of the reader/writer locks. Every field is guarded by
// __pismLockListMutex.
struct __pismLockListStruct;  // the open locks, in order of opening
struct __pismLockGlobalStruct {
    __pismLockListStruct* __pismLockList;
    __pismMutex __pismLockListMutex;
    __pismLockEventEntryStruct* pAvailableLockEvent;  // pool of free group entries (linked by pNext)
    uint32_t LockEventCount;                          // group entries ever created
    uint32_t CountLocks;
    uint32_t CountTimeouts;
};
typedef __pismLockGlobalStruct __pismLockGlobal;
__pismLockGlobal* pismLockGlobalGet();

#define pismLockOpen(name) __pismLockOpen(__FILE__, __LINE__, (name))

template <class... L>
void pismLockSet(pismTimeOut ms, pismLockType type, uint32_t count, L... locks) {
    const __pismLock list[] = {locks...};
    pismLockSetArray(ms, type, count < sizeof...(L) ? count : sizeof...(L), list);
}
template <class... L>
void pismLockRelease(uint32_t count, L... locks) {
    const __pismLock list[] = {locks...};
    pismLockReleaseArray(count < sizeof...(L) ? count : sizeof...(L), list);
}

// RAII holder of one mutex for a scope.
class pismMutexGuard {
public:
    explicit pismMutexGuard(__pismMutex m, const char* file = __builtin_FILE(), int line = __builtin_LINE())
        : m_(m) { __pismMutexWait(file, line, m_); }
    ~pismMutexGuard() { pismMutexSignal(m_); }
    pismMutexGuard(const pismMutexGuard&) = delete;
    pismMutexGuard& operator=(const pismMutexGuard&) = delete;

private:
    __pismMutex m_;
};

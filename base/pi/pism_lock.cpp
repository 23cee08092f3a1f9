// Reader/writer locks with time-outs, fair queueing of waiters in groups,
// statistics and diagnostics.
//
// One mutex over the list of locks serialises every operation; a thread
// leaves it only while it sleeps on its group's event. Waiters queue in
// groups: all readers waiting at a time share one group, each writer has
// its own. A release that frees the lock wakes the first group only, as
// does a first group that leaves unwoken when the lock as held lets the
// next one in; a woken group of readers stays "pending" until its last
// thread has taken its lock, and meanwhile new readers pass straight
// through.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pim.h"
#include "base/pi/pism.h"
#include "base/pi/pism_internal.h"
#include "base/pi/pit.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

struct __pismLockListStruct {
    std::vector<__pismLock> locks;
};

namespace {

__pismLockGlobalStruct globals{};

// Time-outs above this are worth a console line and maybe an assertion.
constexpr pismTimeOut kLongTimeout = 30000;

// Holds the lock-list mutex; the waiting path leaves and takes it again.
class ListMutex {
public:
    ListMutex() { take(); }
    ~ListMutex() {
        if (held_) pismMutexSignal(globals.__pismLockListMutex);
    }
    ListMutex(const ListMutex&) = delete;
    ListMutex& operator=(const ListMutex&) = delete;
    void take() {
        pismMutexWait(globals.__pismLockListMutex);
        held_ = true;
    }
    void leave() {
        held_ = false;
        pismMutexSignal(globals.__pismLockListMutex);
    }

private:
    bool held_ = false;
};

struct PimDeleter {
    void operator()(void* block) const { pimFree(block); }
};

// ---- group entries and their pool ----

__pismLockEventEntry* entryTake() {
    if (__pismLockEventEntry* entry = globals.pAvailableLockEvent) {
        globals.pAvailableLockEvent = entry->pNext;
        entry->pNext = entry->pPrev = nullptr;
        pismEventClear(entry->Event);
        entry->bSignalled = FALSE;
        entry->nThreads = 0;
        return entry;
    }
    std::unique_ptr<__pismLockEventEntry, PimDeleter> entry(
        static_cast<__pismLockEventEntry*>(pimMalloc(sizeof(__pismLockEventEntry))));
    entry->pNext = entry->pPrev = nullptr;
    entry->TypeOfLock = pismLockReadLock;
    entry->nThreads = 0;
    entry->bSignalled = FALSE;
    entry->Event = pismEventOpen(nullptr, FALSE, TRUE);
    ++globals.LockEventCount;
    return entry.release();
}

void entryReturn(__pismLockEventEntry* entry) {
    entry->pPrev = nullptr;
    entry->pNext = globals.pAvailableLockEvent;
    globals.pAvailableLockEvent = entry;
}

// ---- the queue of waiting groups ----

void queueAppend(__pismLock lock, __pismLockEventEntry* entry) {
    entry->pNext = nullptr;
    entry->pPrev = nullptr;
    if (!lock->pWaitingThreads) {
        lock->pWaitingThreads = entry;
        return;
    }
    __pismLockEventEntry* tail = lock->pWaitingThreads;
    while (tail->pNext) tail = tail->pNext;
    tail->pNext = entry;
    entry->pPrev = tail;
}

bool queued(__pismLock lock, const __pismLockEventEntry* entry) {
    for (const __pismLockEventEntry* p = lock->pWaitingThreads; p; p = p->pNext)
        if (p == entry) return true;
    return false;
}

void queueUnlink(__pismLock lock, __pismLockEventEntry* entry) {
    if (entry->pPrev)
        entry->pPrev->pNext = entry->pNext;
    else
        lock->pWaitingThreads = entry->pNext;
    if (entry->pNext) entry->pNext->pPrev = entry->pPrev;
    entry->pNext = entry->pPrev = nullptr;
}

// A thread leaves a group whose event has woken it.
void leaveWokenGroup(__pismLock lock, __pismLockEventEntry* entry) {
    if (--entry->nThreads == 0) {
        if (entry == lock->pWaitingThreads) {
            queueUnlink(lock, entry);
        } else if (entry == lock->pPendingThreads) {
            lock->pPendingThreads = nullptr;
        } else {
            // Neither queued nor pending: the queues are inconsistent, and
            // an entry that may still be linked somewhere is not reused.
            pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
            return;
        }
        entryReturn(entry);
    } else if (entry == lock->pWaitingThreads) {
        if (lock->pPendingThreads) pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        queueUnlink(lock, entry);
        lock->pPendingThreads = entry;
    }
}

// Wakes the first waiting group when the lock as it is held now would be
// granted to it: no group pending, no writer, and readers only beside
// readers.
void wakeFirst(__pismLock lock) {
    __pismLockEventEntry* first = lock->pWaitingThreads;
    if (!first || first->bSignalled || lock->pPendingThreads || lock->WriteLockOwner != 0) return;
    if (first->TypeOfLock != pismLockReadLock && lock->ReadLocks != 0) return;
    first->bSignalled = TRUE;
    pismEventSet(first->Event);
}

// A thread leaves a group that nobody has woken (its wait ended without).
// When that group was first, the one behind it may be able to run now (a
// reader queued behind a writer that gave up while only readers hold the
// lock): nobody else would wake it before the next release.
void leaveWaitingGroup(__pismLock lock, __pismLockEventEntry* entry) {
    const bool inQueue = queued(lock, entry);
    if (!inQueue) pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
    if (--entry->nThreads == 0 && inQueue) {
        queueUnlink(lock, entry);
        entryReturn(entry);
        wakeFirst(lock);
    }
}

[[noreturn]] void timedOut(__pismLock lock, pismTimeOut ms, __pitThreadId self, ListMutex& held) {
    ++lock->CountTimeouts;
    ++globals.CountTimeouts;
    const bool readLocked = lock->ReadLocks != 0;
    const __pitThreadId owner = lock->WriteLockOwner;
    held.leave();
    if (ms > kLongTimeout) {
        if (piciVolumeLevelGet() >= 1)
            piciPrintf(nullptr,
                       u"\n__pismLockOne: Lock %x timed out after %d seconds in thread %x,\n"
                       u"Currently %s locked, owned by thread %x\n",
                       reinterpret_cast<uintptr_t>(lock), ms / 1000, self, readLocked ? u"read" : u"write", owner);
        if (piiProfileIntGet(u"Locking", u"AssertOnTimeout", 0) != 0)
            pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
    }
    THROW(0x90000819);
}

void lockOne(__pismLock lock, pismLockType type, pismTimeOut ms) {
    const __pitThreadId self = pitThreadIdGet();
    const bool read = type == pismLockReadLock;
    ListMutex held;
    const bool grant =
        (read && lock->pPendingThreads && lock->pPendingThreads->TypeOfLock == pismLockReadLock) ||
        (!lock->pWaitingThreads && !lock->pPendingThreads && lock->WriteLockOwner == 0 &&
         (read || lock->ReadLocks == 0)) ||
        (read && lock->WriteLockOwner == self);
    if (!grant) {
        __pismLockEventEntry* entry = nullptr;
        if (read)
            for (__pismLockEventEntry* p = lock->pWaitingThreads; p && !entry; p = p->pNext)
                if (p->TypeOfLock == pismLockReadLock) entry = p;
        if (!entry) {
            entry = entryTake();
            entry->TypeOfLock = type;
            queueAppend(lock, entry);
        }
        // A group already woken whose threads have not all come back yet
        // lets a late reader in without waiting.
        if (!entry->bSignalled) {
            ++entry->nThreads;
            held.leave();
            __pismEvent ended = nullptr;
            try {
                ended = pismEventWaitTimeout(pismEventWaitForOne, ms, 1, entry->Event);
            } catch (...) {
                held.take();
                if (entry->bSignalled)
                    leaveWokenGroup(lock, entry);
                else
                    leaveWaitingGroup(lock, entry);
                throw;
            }
            held.take();
            if (!ended && !entry->bSignalled) {
                leaveWaitingGroup(lock, entry);
                timedOut(lock, ms, self, held);
            }
            leaveWokenGroup(lock, entry);
        }
    }
    if (read)
        ++lock->ReadLocks;
    else
        lock->WriteLockOwner = self;
    ++lock->CountLocked;
    ++globals.CountLocks;
}

// Under the lock-list mutex.
void releaseOne(__pismLock lock) {
    if (lock->ReadLocks > 0)
        --lock->ReadLocks;
    else
        lock->WriteLockOwner = 0;
    if (lock->ReadLocks != 0 || lock->WriteLockOwner != 0) return;
    wakeFirst(lock);
}

void lockFree(__pismLock lock) {
    if (lock->Name) pimFree(lock->Name);
    pimFree(lock);
}

}  // namespace

__pismLock __pismLockOpen(const char* file, int line, const char16_t* name) {
    ListMutex held;
    auto& locks = globals.__pismLockList->locks;
    if (name) {
        const std::u16string_view wanted(name);
        for (__pismLock lock : locks)
            if (lock->Name && wanted == lock->Name) {
                ++lock->OpenCount;
                return lock;
            }
    }
    std::unique_ptr<__pismLockStruct, PimDeleter> lock(
        static_cast<__pismLockStruct*>(pimMalloc(sizeof(__pismLockStruct))));
    *lock = __pismLockStruct{};
    if (name) {
        const std::size_t length = kr::u16len(name);
        lock->Name = static_cast<char16_t*>(pimMalloc((length + 1) * sizeof(char16_t)));
        std::copy_n(name, length + 1, lock->Name);
    }
    lock->OpenCount = 1;
    lock->FileName = file;
    lock->LineNumber = line;
    try {
        locks.push_back(lock.get());
    } catch (const std::bad_alloc&) {
        if (lock->Name) pimFree(lock->Name);
        gseaAttachNumber(KRgseaMemoryRequest, sizeof(__pismLock));
        THROW(0x90000809);
    }
    return lock.release();
}

void pismLockClose(__pismLock lock) {
    if (!lock) return;
    ListMutex held;
    if (--lock->OpenCount != 0) return;
    auto& locks = globals.__pismLockList->locks;
    locks.erase(std::remove(locks.begin(), locks.end(), lock), locks.end());
    lockFree(lock);
}

void pismLockSetArray(pismTimeOut ms, pismLockType type, uint32_t count, const __pismLock* locks) {
    // A single lock has nothing to give back on a failure: no frame.
    if (count == 1) {
        lockOne(locks[0], type, ms);
        return;
    }
    uint32_t taken = 0;
    TRY {
        for (; taken < count; ++taken) lockOne(locks[taken], type, ms);
    }
    CATCH {
        TRY {
            for (uint32_t i = taken; i > 0; --i) {
                TRY {
                    ListMutex held;
                    releaseOne(locks[i - 1]);
                }
                CATCH {
                    kr::debugOutput("pismLock bug #1\n");
                }
                END
            }
        }
        CATCH {
            kr::debugOutput("pismLock bug #2\n");
        }
        END
        THROW_LAST;
    }
    END
}

void pismLockReleaseArray(uint32_t count, const __pismLock* locks) {
    ListMutex held;
    for (uint32_t i = 0; i < count; ++i) releaseOne(locks[i]);
}

BOOLEAN pismLockThreadHasWriteLock(__pismLock lock) {
    const __pitThreadId self = pitThreadIdGet();
    ListMutex held;
    if (lock) return lock->WriteLockOwner == self ? TRUE : FALSE;
    const auto& locks = globals.__pismLockList->locks;
    return std::any_of(locks.begin(), locks.end(), [&](__pismLock l) { return l->WriteLockOwner == self; })
               ? TRUE
               : FALSE;
}

BOOLEAN pismLockWriteLockPending(__pismLock lock) {
    ListMutex held;
    return lock->WriteLockOwner != 0 ? TRUE : FALSE;
}

void pismLockInitialize() {
    if (globals.__pismLockListMutex) return;
    TRY {
        void* block = pimMalloc(sizeof(__pismLockListStruct));
        globals.__pismLockList = new (block) __pismLockListStruct;
        globals.__pismLockListMutex = pismMutexOpen(nullptr, FALSE);
    }
    CATCH {
        if (globals.__pismLockList) {
            globals.__pismLockList->~__pismLockListStruct();
            pimFree(globals.__pismLockList);
            globals.__pismLockList = nullptr;
        }
        THROW_LAST;
    }
    END
    _pismLockCommandRegister();
}

void pismLockDeinitialize() {
    if (!globals.__pismLockListMutex) return;
    {
        ListMutex held;
        for (__pismLock lock : globals.__pismLockList->locks) {
            piciPrintf(nullptr, u"Lock opened in file %s, line number %d not closed\n", lock->FileName,
                       lock->LineNumber);
            lockFree(lock);
        }
        globals.__pismLockList->locks.clear();
    }
    pismMutexClose(globals.__pismLockListMutex);
    globals.__pismLockListMutex = nullptr;
    globals.__pismLockList->~__pismLockListStruct();
    pimFree(globals.__pismLockList);
    globals.__pismLockList = nullptr;
    while (__pismLockEventEntry* entry = globals.pAvailableLockEvent) {
        globals.pAvailableLockEvent = entry->pNext;
        pismEventClose(entry->Event);
        pimFree(entry);
    }
}

__pismLockGlobal* pismLockGlobalGet() { return &globals; }

void _pismLockForEach(const std::function<void(__pismLockStruct&)>& visit) {
    if (!globals.__pismLockList) return;
    for (__pismLock lock : globals.__pismLockList->locks) visit(*lock);
}

// Console commands of the mutexes and the reader/writer locks.
#include <mutex>
#include <set>
#include <string>

#include "base/cp/cp.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pism.h"
#include "base/pi/pism_internal.h"

namespace {

// ---- mutexes ----

CP_COMMAND(mutexDisplay, u"pi\\MutexDisplay:VOID <ContentionOnly:BOOLEAN>", u"MutexDisplay: Displays all mutexes\n",
           u"This test command will display the opened mutexes.\n") {
    // Stays FALSE unless the argument says otherwise, and then every mutex is listed.
    BOOLEAN contentionOnly = FALSE;
    cpArgGetBOOLEAN(shell, u"ContentionOnly", &contentionOnly);
    _pismMutexForEach([&](__pismMutexInfo& m) {
        // Read once into a local, so the filter and the printed figure agree even when another
        // thread meets contention in between.
        const uint32_t contention = _pismLoad(m.nContention);
        if (contentionOnly && contention == 0) return;
        piciPrintf(screen, u"%s:%ld: Got: %ld, Contention: %ld\n", m.pszFilename, m.lineno, _pismLoad(m.nGot),
                   contention);
    });
    return 0;
}

CP_COMMAND(mutexLockDisplay, u"pi\\MutexLockDisplay:VOID", u"MutexLockDisplay: Displays locked mutexes\n",
           u"This test command will display the locked mutexes.\n") {
    _pismMutexForEach([&](__pismMutexInfo& m) {
        // The nesting count decides, not the owner fields: those keep the values of the latest
        // acquisition after the release, so a free mutex still names an owner.
        const int32_t nesting = _pismLoad(m.nLock);
        if (nesting == 0) return;
        piciPrintf(screen, u"%s:%ld: Lock: %ld, Got: %ld ,Current Owner: %s:%ld Thrd %x\n", m.pszFilename,
                   m.lineno, nesting, _pismLoad(m.nGot), _pismLoad(m.currentOwner), _pismLoad(m.ownerLineNo),
                   _pismLoad(m.OwnerThread));
    });
    return 0;
}

// ---- reader/writer locks ----

// The tables that LockOpen handed out: a handle typed at the console is
// used only when it is one of them.
std::mutex tablesMutex;
// The set is built on first use. It has no lock of its own, so callers hold tablesMutex for as
// long as they use the reference.
std::set<const void*>& tables() {
    static std::set<const void*> live;
    return live;
}

// Turns the typed handle into a table. The value is only compared with the known pointers and not
// dereferenced, so a mistyped number gives a message and null; the commands then just return, as
// the user has already been told.
__pismLock* tableGet(__piciScreenHandle screen, __cpHandle shell) {
    void* handle = nullptr;
    cpArgGetVOIDP(shell, u"LockHandle", &handle);
    {
        std::lock_guard lock(tablesMutex);
        if (tables().count(handle)) return static_cast<__pismLock*>(handle);
    }
    piciPrintf(screen, u"%lx is not a lock table of LockOpen\n", reinterpret_cast<uintptr_t>(handle));
    return nullptr;
}

// Holds the mutex that guards the lock list and the fields of its locks for one scope, so a
// display can walk them without a lock being closed or changed underneath it.
class LockListGuard {
public:
    LockListGuard() : mutex_(pismLockGlobalGet()->__pismLockListMutex) { pismMutexWait(mutex_); }
    ~LockListGuard() { pismMutexSignal(mutex_); }
    LockListGuard(const LockListGuard&) = delete;
    LockListGuard& operator=(const LockListGuard&) = delete;

private:
    __pismMutex mutex_;
};

// Shows the open count only when it differs from the usual 1: a lock opened three times gives "
// (3)", one opened once gives nothing.
std::u16string openCountText(const __pismLockStruct& lock) {
    return lock.OpenCount != 1 ? kr::format(u" (%ld)", lock.OpenCount) : std::u16string();
}

// Unnamed locks, such as those LockOpen creates, have a null name, which is printed as empty text.
const char16_t* nameText(const __pismLockStruct& lock) { return lock.Name ? lock.Name : u""; }

const char16_t* groupType(const __pismLockEventEntry* group) {
    return group->TypeOfLock == pismLockWriteLock ? u"W" : u"R";
}

CP_COMMAND(lockGlobalGet, u"pi\\pismLockGlobalGet:__pismLockGlobal *",
           u"pismLockGlobalGet: Return ptr to pismLock Globals (__pismLockGlobals)\n",
           u"This command will return the pointer to the __pismLockGlobal structure. \n") {
    // The address is the command's result, as it is for LockOpen, so it travels as an integer.
    return reinterpret_cast<uintptr_t>(pismLockGlobalGet());
}

CP_COMMAND(lockOpen, u"pi/LockOpen:VOIDP <LockCount:UINT16>", u"LockOpen: Open a series of pism locks\n",
           u"This test command will open (create) any number of pism locks.  It will\n",
           u"return a handle to a table of these locks that can then be passed to\n",
           u"other pism lock test functions.  NOTE: You must close these locks with\n",
           u"the LockClose command, or the server will abend wit the application is\n", u"unloaded.\n") {
    uint16_t count = 0;
    cpArgGetUINT16(shell, u"LockCount", &count);
    // One cell more than the count holds a null that ends the table, since the count itself is not
    // stored. Three locks take four cells, and a count of 0 still gives a valid table with just
    // the terminator.
    auto* table = static_cast<__pismLock*>(pimMalloc((count + 1u) * sizeof(__pismLock)));
    // Declared outside the TRY block so that the error path knows how many cells are filled.
    uint32_t opened = 0;
    TRY {
        for (; opened < count; ++opened) table[opened] = pismLockOpen(nullptr);
        table[count] = nullptr;
        std::lock_guard lock(tablesMutex);
        tables().insert(table);
    }
    // Undoes exactly what was done: if the fourth open fails, `opened` is 3 and cells 0 to 2 are
    // closed. The table was not yet in the set at that point, so no other command can have found
    // it. The error then goes on to the caller.
    CATCH {
        piciPrintf(screen, u"Error at semaphore %d; table at %lx\n", opened, reinterpret_cast<uintptr_t>(table));
        for (uint32_t i = 0; i < opened; ++i) pismLockClose(table[i]);
        pimFree(table);
        THROW_LAST;
    }
    END
    return reinterpret_cast<uintptr_t>(table);
}

CP_COMMAND(lockClose, u"pi/LockClose <LockHandle:VOIDP>", u"LockClose: Close a series of pism locks\n",
           u"This test command will close a table of pism locks that was created with",
           u"the LockOpen test command.  The state of the locks does not matter, but",
           u"no thread may be waiting on the locks.") {
    __pismLock* table = tableGet(screen, shell);
    if (!table) return 0;
    {
        // The handle leaves the set before its locks are closed and its memory is freed, so a
        // later command given the same handle is turned away instead of reading a freed table.
        std::lock_guard lock(tablesMutex);
        tables().erase(table);
    }
    for (__pismLock* entry = table; *entry; ++entry) pismLockClose(*entry);
    pimFree(table);
    return 0;
}

CP_COMMAND(lockSet, u"pi/LockSet <LockHandle:VOIDP> <UseWriteLock:BOOLEAN> <Timeout:UINT32>",
           u"LockSet: Set a read or write lock on a series of locks\n",
           u"This test command will place a read or write lock on all locks\n", u"in the passed lock table.\n") {
    __pismLock* table = tableGet(screen, shell);
    if (!table) return 0;
    BOOLEAN useWrite = FALSE;
    uint32_t timeout = 0;
    cpArgGetBOOLEAN(shell, u"UseWriteLock", &useWrite);
    cpArgGetUINT32(shell, u"Timeout", &timeout);
    const pismLockType type = useWrite ? pismLockWriteLock : pismLockReadLock;
    // The locks are taken one after another, each with the full time-out, so the waits can add up:
    // with 1000 ms and five busy locks, the command may run for about 5000 ms.
    for (__pismLock* entry = table; *entry; ++entry)
        pismLockSet(static_cast<pismTimeOut>(timeout), type, 1, *entry);
    return 0;
}

CP_COMMAND(lockRelease, u"pi/LockRelease <LockHandle:VOIDP>",
           u"LockRelease: Release a read or write lock from a series of locks\n",
           u"This test command will release a read or write lock on all locks\n", u"in the passed lock table.\n") {
    __pismLock* table = tableGet(screen, shell);
    if (!table) return 0;
    // Released one at a time, rather than in a single call, so that an error can name its cell.
    // The rethrow ends the loop there: earlier cells are already released, later ones are not
    // tried.
    for (uint32_t cell = 0; table[cell]; ++cell) {
        TRY {
            pismLockRelease(1, table[cell]);
        }
        CATCH {
            piciPrintf(screen, u"Error attempting to release cell %d\n", cell);
            THROW_LAST;
        }
        END
    }
    return 0;
}

CP_COMMAND(lockDisplay, u"pi/LockDisplay:VOID", u"LockDisplay: Display entire list of locks\n",
           u"This test command will display the entire list of locks\n",
           u"and statistics on them (L=locks, T=timeouts).\n") {
    // Held for the whole walk, so the counters of all locks belong to one moment; threads that
    // need the list mutex wait until the printing is done.
    LockListGuard held;
    _pismLockForEach([&](__pismLockStruct& lock) {
        piciPrintf(screen, u"%lx: %s%s L:%ld T:%ld\n", reinterpret_cast<uintptr_t>(&lock), nameText(lock),
                   openCountText(lock), lock.CountLocked, lock.CountTimeouts);
    });
    return 0;
}

CP_COMMAND(lockActiveDisplay, u"pi/LockActiveDisplay:VOID", u"LockActiveDisplay: Display active locks\n",
           u"This test command will display the active locks.\n") {
    LockListGuard held;
    _pismLockForEach([&](__pismLockStruct& lock) {
        // A lock is left out only when it has no readers, no writer and no group pending or
        // waiting; one that is merely waited for is still shown.
        if (lock.ReadLocks == 0 && lock.WriteLockOwner == 0 && !lock.pPendingThreads && !lock.pWaitingThreads)
            return;
        // The reader count appears only when there are readers: two of them print as " R2".
        const std::u16string reads = lock.ReadLocks != 0 ? kr::format(u" R%ld", lock.ReadLocks) : u"";
        piciPrintf(screen, u"%lx: %s%s %s %s L:%ld T:%ld\n", reinterpret_cast<uintptr_t>(&lock), nameText(lock),
                   openCountText(lock), lock.WriteLockOwner != 0 ? u" W" : u"", reads, lock.CountLocked,
                   lock.CountTimeouts);
        // The field is read as a single group here, whereas the waiting groups below form a list
        // followed through pNext. Each prints its kind and thread count, so three threads waiting
        // to write show as "Waiting W3".
        if (const __pismLockEventEntry* pending = lock.pPendingThreads)
            piciPrintf(screen, u"  Pending %s%ld\n", groupType(pending), pending->nThreads);
        for (const __pismLockEventEntry* group = lock.pWaitingThreads; group; group = group->pNext)
            piciPrintf(screen, u"  Waiting %s%ld\n", groupType(group), group->nThreads);
    });
    return 0;
}

}  // namespace

// Kept apart from the registration of the lock commands below, so the two sets can be registered
// independently. A command defined above is made known to the console by its entry in one of these
// two functions.
void pismMutexCommandRegister() {
    cpCommandRegister(mutexDisplay);
    cpCommandRegister(mutexLockDisplay);
}

void _pismLockCommandRegister() {
    cpCommandRegister(lockGlobalGet);
    cpCommandRegister(lockOpen);
    cpCommandRegister(lockClose);
    cpCommandRegister(lockSet);
    cpCommandRegister(lockRelease);
    cpCommandRegister(lockDisplay);
    cpCommandRegister(lockActiveDisplay);
}

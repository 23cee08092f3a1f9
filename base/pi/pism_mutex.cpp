// Mutexes: recursive for their owner, kept in a registry of open mutexes
// that remembers where each was opened and where and by whom it was last
// taken, so that open and held mutexes can be listed.
//
// An unnamed mutex is a recursive pthread mutex inside its record; a named
// one lives in shared memory (pism_named.h) so that other processes share
// it, and a holder that dies leaves it to the next waiter.
#include <pthread.h>

#include <cerrno>
#include <mutex>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pism.h"
#include "base/pi/pism_internal.h"
#include "base/pi/pism_named.h"
#include "base/pi/pit.h"
#include "platform/text/krfmt.h"

namespace {

constexpr uint32_t kMutexSignature = KR_TAG("MUTX");

struct __pismMutexGlobalStruct {
    std::mutex ListCritSec;
    __pismMutexInfoStruct* pFirstMutex = nullptr;
    uint32_t Count = 0;
};

// Never destroyed: mutexes may be closed by static destructors of other
// modules after this file's statics are gone.
__pismMutexGlobalStruct& registry() {
    static auto* global = new __pismMutexGlobalStruct;
    return *global;
}

void registryInsert(__pismMutexInfoStruct* m) {
    auto& g = registry();
    std::lock_guard lock(g.ListCritSec);
    m->pPrev = nullptr;
    m->pNext = g.pFirstMutex;
    if (g.pFirstMutex) g.pFirstMutex->pPrev = m;
    g.pFirstMutex = m;
    ++g.Count;
}

void registryRemove(__pismMutexInfoStruct* m) {
    auto& g = registry();
    std::lock_guard lock(g.ListCritSec);
    if (m->pPrev)
        m->pPrev->pNext = m->pNext;
    else
        g.pFirstMutex = m->pNext;
    if (m->pNext) m->pNext->pPrev = m->pPrev;
    m->pPrev = m->pNext = nullptr;
    --g.Count;
}

pthread_mutex_t* lockOf(__pismMutex m) {
    return m->hMutex ? static_cast<pthread_mutex_t*>(_pismNamedPayload(m->hMutex)) : &m->cSect;
}

int initRecursive(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err != 0) return err;
    err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (err == 0) err = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return err;
}

[[noreturn]] void openFailed(__pismMutex m, int err) {
    registryRemove(m);
    pimFree(m);
    gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(err));
    THROW(0x90000815);
}

}  // namespace

__pismMutex __pismMutexOpen(const char* file, int line, const char16_t* name, BOOLEAN initiallyOwned) {
    auto* m = static_cast<__pismMutexInfoStruct*>(pimMalloc(sizeof(__pismMutexInfoStruct)));
    m->Signature = kMutexSignature;
    m->nGot = 0;
    m->hMutex = nullptr;
    m->pszFilename = file;
    m->lineno = line;
    m->currentOwner = nullptr;
    m->ownerLineNo = 0;
    m->nLock = 0;
    m->OwnerThread = 0;
    m->nContention = 0;
    registryInsert(m);

    if (name && *name) {
        bool created = false;
        int err = _pismNamedOpen(
            name, pismNamedKind::Mutex, sizeof(pthread_mutex_t),
            [](void* payload) { return _pismSharedMutexInit(static_cast<pthread_mutex_t*>(payload), true); },
            &m->hMutex, &created);
        if (err != 0) openFailed(m, err);
        // As a kernel grants it: only the creator of the name gets the
        // initial ownership.
        if (created && initiallyOwned) __pismMutexWait(file, line, m);
        return m;
    }
    if (int err = initRecursive(&m->cSect); err != 0) openFailed(m, err);
    if (initiallyOwned) __pismMutexWait(file, line, m);
    return m;
}

__pitThreadId __pismMutexWait(const char* file, int line, __pismMutex mutex) {
    pthread_mutex_t* lock = lockOf(mutex);
    int err = _pismRobustTryLock(lock);
    if (err == EBUSY) {
        std::atomic_ref<uint32_t>(mutex->nContention).fetch_add(1, std::memory_order_relaxed);
        err = _pismRobustLock(lock);
    }
    if (err != 0) {
        // Only a recursion count overflow or a broken shared object get
        // here; the caller must not go on as if it held the mutex.
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(err));
        THROW(0x90000817);
    }
    const __pitThreadId self = pitThreadIdGet();
    _pismStore(mutex->OwnerThread, __pitThreadId{0});
    _pismStore(mutex->nLock, _pismLoad(mutex->nLock) + 1);
    _pismStore(mutex->currentOwner, file);
    _pismStore(mutex->ownerLineNo, static_cast<int32_t>(line));
    _pismStore(mutex->nGot, _pismLoad(mutex->nGot) + 1);
    _pismStore(mutex->OwnerThread, self);
    return self;
}

void pismMutexSignal(__pismMutex mutex) {
    // Only the holder may release: another thread would corrupt the
    // holder's nesting count and leave a lock that it does not own.
    if (_pismLoad(mutex->nLock) <= 0 || _pismLoad(mutex->OwnerThread) != pitThreadIdGet()) {
        kr::debugOutput("pismMutexSignal called but mutex is not waiting\n");
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        return;
    }
    _pismStore(mutex->nLock, _pismLoad(mutex->nLock) - 1);
    if (int err = pthread_mutex_unlock(lockOf(mutex)); err != 0) {
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(err));
        THROW(0x90000817);
    }
}

void pismMutexClose(__pismMutex mutex) {
    if (!mutex) return;
    if (_pismLoad(mutex->nLock) != 0) {
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        // A lock must not disappear while its holder's thread still lists
        // it (robust mutexes are chained through their holders), so the
        // closing holder gives up every level first.
        if (_pismLoad(mutex->OwnerThread) == pitThreadIdGet()) {
            for (int32_t n = _pismLoad(mutex->nLock); n > 0; --n) pthread_mutex_unlock(lockOf(mutex));
            _pismStore(mutex->nLock, int32_t{0});
        }
    }
    if (mutex->hMutex)
        _pismNamedClose(mutex->hMutex);
    else
        pthread_mutex_destroy(&mutex->cSect);
    mutex->hMutex = nullptr;
    registryRemove(mutex);
    mutex->Signature = 0;
    pimFree(mutex);
}

__pismMutex pismMutexLockedByThread(__pitThreadId thread) {
    auto& g = registry();
    std::lock_guard lock(g.ListCritSec);
    for (__pismMutexInfoStruct* m = g.pFirstMutex; m; m = m->pNext)
        if (_pismLoad(m->nLock) > 0 && _pismLoad(m->OwnerThread) == thread) return m;
    return nullptr;
}

void pismMutexInitialize() { registry(); }

void pismMutexDeinitialize() {
    auto& g = registry();
    std::lock_guard lock(g.ListCritSec);
    if (g.Count == 0) return;
    kr::debugOutput("Mutex(s) left open:\n");
    int number = 1;
    for (__pismMutexInfoStruct* m = g.pFirstMutex; m; m = m->pNext, ++number)
        kr::debugOutput(kr::format8("%d. File %s, line %d\n", number, m->pszFilename, m->lineno));
}

void _pismMutexForEach(const std::function<void(__pismMutexInfo&)>& visit) {
    auto& g = registry();
    std::lock_guard lock(g.ListCritSec);
    for (__pismMutexInfoStruct* m = g.pFirstMutex; m; m = m->pNext) visit(*m);
}

// Registration control inside: the module record and the registration
// list, shared by the registration procedure (rcreg.cpp) and the list's
// own operations (rc.cpp), which policy services call.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>

#include "base/pi/pici.h"
#include "base/pi/pism.h"
#include "service/rc/rc.h"

struct __rcRegistration {
    uint64_t serial;  // what the session's destroy callback is handed
    uint32_t idPP;
    char16_t name[128];
    KRcsHandle session;
    bool bInvalidating;
};

struct __rcGlobal {
    __piciScreenHandle rcScreen = nullptr;
    __rcStats stats;
    std::list<__rcRegistration> ListRegistrations;
    __pismMutex MutexListRegistrations = nullptr;
    std::atomic<uint32_t> nWorkerThreads{0};
    std::atomic<BOOLEAN> bDontCallPS{FALSE};
    uint64_t nextSerial = 1;  // under the mutex
};
extern __rcGlobal __rcGlobalData;

namespace rci {

inline __rcGlobal& g() { return __rcGlobalData; }

template <class... A>
void print(std::u16string_view format, const A&... args) {
    piciPrintf(g().rcScreen, format, args...);
}

inline uint32_t addressOf(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// Under the mutex: the registration with that serial, or end().
std::list<__rcRegistration>::iterator find(uint64_t serial);
// Takes the registration's memory off its session.
void detach(const __rcRegistration& r);
// The destroy callback of a registration's session memory.
void __rcCSInvalidNotify(void* memory);

}  // namespace rci

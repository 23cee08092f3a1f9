// Registration control: the registrations of source servers, each hung on
// the session over which it was made, and the work that sets a pair Down
// when that session ends.
//
// A session hands its destroy callback a registration's serial number,
// never its address: the callback and the work item find the registration
// in the list under MutexListRegistrations, so a registration removed
// meanwhile (by the janitor, or a failed registration) is simply not
// found. MutexListRegistrations comes before policy services' MutexPP.
#include <algorithm>
#include <cstring>

#include "base/gs/gsea.h"
#include "base/gs/gswm.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/cs/cssession.h"
#include "service/ps/ps.h"
#include "service/rc/rc_internal.h"

__rcGlobal __rcGlobalData;

using namespace rci;

namespace {

// The source's session ended: its pair goes Down (unless policy services
// stop) and the registration goes.
void __rcCSInvalidWork(void* parameter) {
    uint64_t serial = 0;
    std::memcpy(&serial, parameter, sizeof serial);
    {
        pismMutexGuard lock(g().MutexListRegistrations);
        auto it = find(serial);
        if (it != g().ListRegistrations.end()) {
            if (!g().bDontCallPS) {
                TRY {
                    psPPStateSet(it->idPP, KRps_STATE_DOWN, 0);
                } CATCH {
                    gseaErrorStringPrint(u"rc: the pair was not set Down", CATCH_CODE, nullptr, g().rcScreen);
                } END
            }
            g().ListRegistrations.erase(it);
        }
    }
    g().nWorkerThreads.fetch_sub(1);
}

}  // namespace

namespace rci {

std::list<__rcRegistration>::iterator find(uint64_t serial) {
    return std::find_if(g().ListRegistrations.begin(), g().ListRegistrations.end(),
                        [&](const __rcRegistration& r) { return r.serial == serial; });
}

void detach(const __rcRegistration& r) {
    // A session whose callbacks run takes its memory off itself.
    if (!r.session->bInCallbacks) csHandleMemoryUnset(r.session, __csCallerMemoryID_rc);
}

void __rcCSInvalidNotify(void* memory) {
    const uint64_t serial = uint64_t(reinterpret_cast<uintptr_t>(memory));
    {
        pismMutexGuard lock(g().MutexListRegistrations);
        auto it = find(serial);
        if (it == g().ListRegistrations.end()) return;
        print(u"CS invalid notify for %s (ppid=%d), csHandle=%x\n", std::u16string(it->name), it->idPP,
              addressOf(it->session));
        it->bInvalidating = true;
        g().nWorkerThreads.fetch_add(1);
    }
    bool queued = false;
    TRY {
        gswmWorkToDo(__rcCSInvalidWork, &serial, sizeof serial, 0);
        queued = true;
    } CATCH {
    } END
    // Without a worker the registration would stay for ever: the work is
    // done here.
    if (!queued) {
        uint64_t copy = serial;
        __rcCSInvalidWork(&copy);
    }
}

}  // namespace rci

const __rcStats& rcStatsGet() { return g().stats; }

void rcRegistrationRemove(uint32_t idPP) {
    if (!g().MutexListRegistrations) return;
    pismMutexGuard lock(g().MutexListRegistrations);
    auto it = std::find_if(g().ListRegistrations.begin(), g().ListRegistrations.end(),
                           [&](const __rcRegistration& r) { return r.idPP == idPP; });
    if (it == g().ListRegistrations.end() || it->bInvalidating) return;
    detach(*it);
    g().ListRegistrations.erase(it);
}

void rcPolicyServicesStop() {
    g().bDontCallPS = TRUE;
    while (g().nWorkerThreads.load() != 0) pitDelay(1);
}

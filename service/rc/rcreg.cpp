// Registration control: the module row "rc" and procedure 2017, by which
// a source server registers with this target server.
#include <algorithm>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/cs/csprocs.h"
#include "service/cs/cssession.h"
#include "service/ps/ps.h"
#include "service/rc/rc_internal.h"
#include "service/ti/ti.h"

using namespace rci;

namespace {

// The session keeps a pointer for its callback. The serial travels as that pointer's value, is
// never dereferenced, and is turned back into a number by __rcCSInvalidNotify.
void* serialToken(uint64_t serial) { return reinterpret_cast<void*>(uintptr_t(serial)); }

std::u16string nameOf(const KRpsPlatformPairStruct& pp) {
    // The length is bounded by the field, so a name that fills it without a terminator is still
    // read correctly.
    return std::u16string(pp.PSName, kr::u16nlen(pp.PSName, std::size(pp.PSName)));
}

// The pair of the source: found under its full name, or under the name
// before its first full stop when that pair's source is not registered
// (it is renamed to the full name then).
KRpsPlatformPairStruct pairFind(const std::u16string& name) {
    KRpsPlatformPairStruct pp{};
    if (psPPLookupName(name.c_str(), &pp)) {
        print(u"Found existing platform pair record for: '%s'\n", name);
        return pp;
    }
    const size_t dot = name.find(u'.');
    if (dot != std::u16string::npos) {
        // Only the part before the first full stop is tried: "srv.a.b" gives "srv".
        const std::u16string shortName = name.substr(0, dot);
        if (psPPLookupName(shortName.c_str(), &pp) &&
            (pp.State == KRps_STATE_UNREGISTERED || pp.State == KRps_STATE_DOWN)) {
            // If the rename throws, nothing has been registered yet and the caller has nothing to
            // undo.
            psPPRename(pp.idPP, name.c_str());
            print(u"Found platform pair record for '%s'; renamed it to '%s'\n", shortName, name);
            // The local copy still holds the short name from the lookup; the registration takes
            // its name from this copy.
            kr::u16copy(pp.PSName, std::size(pp.PSName), name);
            return pp;
        }
    }
    print(u"No configuration record found for: '%s' - throwing rcErrorNoReplicationConfiguration\n", name);
    // The name is attached before the throw so that whoever handles the error can say which server
    // was refused.
    gseaAttachText(KRgseaServerName, name);
    THROW(rcErrorNoReplicationConfiguration);
    // Tells the compiler that control does not pass the throw, so the function needs no return
    // value here.
    __builtin_unreachable();
}

// Waits while an ended session's registration of the pair is still being
// undone, so that its Down never follows this registration's Up.
void invalidationWait(uint32_t idPP) {
    for (;;) {
        {
            // The lock lives in the inner block and is released before the delay. The worker needs
            // the same mutex to erase the entry, so waiting with it held would never end.
            pismMutexGuard lock(g().MutexListRegistrations);
            auto it = std::find_if(g().ListRegistrations.begin(), g().ListRegistrations.end(),
                                   [&](const __rcRegistration& r) { return r.idPP == idPP; });
            if (it == g().ListRegistrations.end() || !it->bInvalidating) return;
        }
        pitDelay(1);
    }
}

}  // namespace

void rcInitialize() {
    g().rcScreen = piciScreenCreate(u"Registration Control");
    // The mutex must exist before the procedure is published below, since a registration locks it.
    g().MutexListRegistrations = pismMutexOpen(nullptr, FALSE);
    // Undoes an earlier rcPolicyServicesStop, so that ended sessions set their pairs Down again
    // after a restart.
    g().bDontCallPS = FALSE;
    csModuleEntries.KRrcPlatformRegister_s = KRrcPlatformRegister_s;
    print(u"Initialized; waiting for source servers to register\n");
}

// The order matters: first no new calls, then no new callbacks, then the running workers finish,
// and only then do the list, screen and mutex they use go away.
void rcDeinitialize() {
    csModuleEntries.KRrcPlatformRegister_s = nullptr;
    // Without a mutex the module is not initialized, or is already closed, and there is nothing to
    // undo.
    if (!g().MutexListRegistrations) return;
    {
        // An entry already being invalidated is left alone: its callback has run, and its worker
        // is included in the count awaited below.
        pismMutexGuard lock(g().MutexListRegistrations);
        for (const __rcRegistration& r : g().ListRegistrations)
            if (!r.bInvalidating) detach(r);
    }
    // The mutex is not held during this wait, because each worker locks it to remove its
    // registration.
    if (const uint32_t n = g().nWorkerThreads.load()) {
        print(u"Waiting for %d worker threads to exit\n", n);
        while (g().nWorkerThreads.load() != 0) pitDelay(1);
        print(u"All worker threads have exited\n");
    }
    {
        pismMutexGuard lock(g().MutexListRegistrations);
        g().ListRegistrations.clear();
    }
    // The screen outlives the workers, since one that cannot set its pair Down prints the error
    // there.
    if (g().rcScreen) piciScreenDestroy(g().rcScreen);
    g().rcScreen = nullptr;
    pismMutexClose(g().MutexListRegistrations);
    g().MutexListRegistrations = nullptr;
}

// The entry goes into the list before the session gets its serial, so a callback can find it. The
// mutex stays held until Up is set; a session that ends meanwhile makes its callback wait, and
// Down comes after Up.
void KRrcPlatformRegister_s(KRcsHandle session, const char16_t* sourceName) {
    g().stats.totalNoOfRPCs.fetch_add(1);
    // A null name becomes an empty one, and at most 128 characters are read.
    const std::u16string name(sourceName ? sourceName : u"", sourceName ? kr::u16nlen(sourceName, 128) : 0);
    TRY {
        tiServerRoleCheck(tiRoleAny | tiRoleNotDRMode);
        print(u"Registering Source server '%s', csHandle=%x\n", name, addressOf(session));
        const KRpsPlatformPairStruct pp = pairFind(name);
        invalidationWait(pp.idPP);
        pismMutexGuard lock(g().MutexListRegistrations);
        const uint64_t serial = g().nextSerial++;
        __rcRegistration r{serial, pp.idPP, {}, session, false};
        kr::u16copy(r.name, std::size(r.name), nameOf(pp));
        g().ListRegistrations.push_back(r);
        if (!csHandleMemorySet(session, __csCallerMemoryID_rc, __rcCSInvalidNotify, serialToken(serial))) {
            // No callback was set, so nothing else would ever remove this entry.
            g().ListRegistrations.erase(find(serial));
            print(u"csHandle %x invalid, canceled registration\n", addressOf(session));
            return;
        }
        TRY {
            psPPStateSet(pp.idPP, KRps_STATE_UP, csHandleRemoteAddrGet(session));
        } CATCH {
            auto it = find(serial);
            if (it != g().ListRegistrations.end() && !it->bInvalidating) {
                // The pair did not go Up, so the session must not report its end for this entry.
                // One already being invalidated is left to its worker.
                detach(*it);
                g().ListRegistrations.erase(it);
            }
            THROW_LAST;
        } END
        g().stats.registrations.fetch_add(1);
    } CATCH {
        g().stats.registrationsFailed.fetch_add(1);
        gseaErrorStringPrint(u"Registration failed", CATCH_CODE, nullptr, g().rcScreen);
        THROW_LAST;
    } END
}

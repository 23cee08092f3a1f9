// Partner records: creation and destruction, references, lookups, and the
// teardown of a partner that is lost.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/cs/cs_internal.h"
#include "service/cs/csffx.h"
#include "service/cs/csnotify.h"
#include "service/cs/tsclient.h"

namespace {

// Manages the life of partner records: made disconnected, put on the global list, found by name,
// address or id, and destroyed when the last reference goes. csSCMutex guards the list, while a
// record's own SCMutex guards its sessions and its channel sockets. Linked sessions hold
// references, so a record outlives them. When a partner is lost, __csHandleRundown claims the
// record once, invalidates its sessions and drops its own reference. Destruction first ends the
// record's threads through __csThreadCleanup, because they use the channel data freed after it.
uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

void credentialsFree(KRcsCredentialsStruct& c) {
    for (char16_t** text : {&c.loginUserName, &c.loginDomainName, &c.authUserName, &c.authDomainName}) {
        std::free(*text);
        *text = nullptr;
    }
}

// Waits, polling every millisecond, until a subordinate thread has ended.
void threadWait(const std::atomic<uint8_t>& alive) {
    while (alive) pitDelay(1);
}

}  // namespace

// The record comes back unlisted and with no reference taken for the caller, who must link a
// session to it or destroy it. Starting as disconnected keeps __csSCGetByName from returning it
// before the opener has finished. On failure, just the handles already opened are closed.
__csServerComm* __csServerCommCreate() {
    auto* sc = new __csServerComm();
    TRY {
        sc->SCMutex = pismMutexOpen(nullptr, FALSE);
        sc->OutboundRPC = pismMutexOpen(nullptr, FALSE);
        sc->initComplete = pismEventOpen(nullptr, FALSE, TRUE);
        sc->signature = csPartnerSignature;
        sc->bIsDisconnected = 1;
        sc->bMarkedForDeletion = 0;
        csUuidCreate(&sc->id);
    } CATCH {
        csLog(1, u"__csServerCommCreate");
        if (sc->initComplete) pismEventClose(sc->initComplete);
        if (sc->OutboundRPC) pismMutexClose(sc->OutboundRPC);
        if (sc->SCMutex) pismMutexClose(sc->SCMutex);
        delete sc;
        THROW_LAST;
    } END
    return sc;
}

// `inList` tells whether the record may still be on the global list. __csSCDereference passes
// FALSE, having removed it under csSCMutex already.
void __csServerCommDestroy(__csServerComm* sc, BOOLEAN inList) {
    credentialsFree(sc->credentials);
    if (sc->hOutboundBinding) ts_close_transport(sc->hOutboundBinding);
    sc->hOutboundBinding = 0;
    pismMutexClose(sc->OutboundRPC);
    sc->OutboundRPC = nullptr;
    // Set before the thread cleanup, which may wait for long: a record still listed is passed over
    // by name searches meanwhile.
    sc->bIsDisconnected = 1;
    // Has to precede the destruction of the channel data, the events and SCMutex, all of which the
    // cleanup or the ending threads may still use.
    __csThreadCleanup(sc);
    // Sessions hold references, so none should be linked by now; one that is points to a
    // miscounted reference.
    if (!sc->csList.empty()) pitBreakpoint(pitBreakpointStackTrace);
    __csFFXDestroy(sc);
    __csNotificationDescDestroy(sc->notDesc);
    sc->notDesc = nullptr;
    pismEventClose(sc->initComplete);
    pismMutexClose(sc->SCMutex);
    sc->signature = 0;
    if (inList) {
        pismMutexGuard guard(__csGlobal.csSCMutex);
        auto& list = __csGlobal.csSCList;
        list.erase(std::remove(list.begin(), list.end(), sc), list.end());
    }
    delete sc;
}

// The list holds plain pointers and adds no reference, so a record must be taken off it before it
// is deleted.
void __csSCListAdd(__csServerComm* sc) {
    pismMutexGuard guard(__csGlobal.csSCMutex);
    __csGlobal.csSCList.push_back(sc);
}

// The session's place on the partner counts as one reference. The caller must keep the record
// alive until that is taken, as openOnExisting does with its temporary one.
void __csHandleLink(KRcsHandle session, const char16_t* caller) {
    __csServerComm* sc = session->serverComm;
    {
        pismMutexGuard guard(sc->SCMutex);
        sc->csList.push_back(session);
    }
    __csSCReference(sc, caller);
}

void __csSCReference(__csServerComm* sc, const char16_t* caller) {
    const uint32_t count = ++sc->references;
    csLog(3, u"__csSCReference: '%s' 0x%x, RefCnt %d", caller, addr(sc), count);
}

void __csSCDereference(__csServerComm* sc, const char16_t* caller) {
    // An extra release stops here; decrementing would wrap the unsigned count round to its
    // maximum.
    if (sc->references == 0) {
        pitBreakpoint(pitBreakpointStackTrace);
        return;
    }
    {
        // The last decrement and the removal from the list happen under one hold of the mutex, so
        // a search finds the record before both or not at all.
        pismMutexGuard guard(__csGlobal.csSCMutex);
        const uint32_t count = --sc->references;
        if (count != 0) {
            csLog(3, u"__csSCDereference: '%s' 0x%x, RefCnt %d", caller, addr(sc), count);
            return;
        }
        // The same flag __csSCReferenceForRundown claims, so a rundown that starts from here on is
        // turned away.
        sc->bMarkedForDeletion = 1;
        sc->bIsDisconnected = 1;
        csLog(2, u"__csSCDereference: cleanup of SC 0x%x started '%s'", addr(sc), caller);
        auto& list = __csGlobal.csSCList;
        list.erase(std::remove(list.begin(), list.end(), sc), list.end());
    }
    // Runs after the mutex is released, because it may wait for threads to end, and other
    // partners' lookups must not stall behind that.
    __csServerCommDestroy(sc, FALSE);
    // The record is gone by now; addr uses the pointer's value without reading through it.
    csLog(2, u"__csSCDereference: cleanup of SC 0x%x complete", addr(sc));
}

BOOLEAN __csSCReferenceForRundown(__csServerComm* sc, const char16_t* caller) {
    pismMutexGuard guard(__csGlobal.csSCMutex);
    // The exchange lets one caller through: the first sees 0 and gets a reference, later ones see
    // 1 and get FALSE. A record already in its final cleanup answers FALSE as well.
    if (sc->bMarkedForDeletion.exchange(1) != 0) return FALSE;
    const uint32_t count = ++sc->references;
    csLog(3, u"__csSCReference: '%s' 0x%x, RefCnt %d", caller, addr(sc), count);
    return TRUE;
}

// Returns the record without a reference; the caller takes its own. A disconnected match is
// skipped silently, unlike in the search by address.
__csServerComm* __csSCGetByName(const char16_t* name, BOOLEAN engine, BOOLEAN outbound) {
    pismMutexGuard guard(__csGlobal.csSCMutex);
    for (__csServerComm* sc : __csGlobal.csSCList) {
        if (sc->bIsRumbold == engine && sc->bIsOutbound == outbound && !sc->bIsDisconnected &&
            kr::u16iequal(sc->partnerName, name)) {
            csLog(2, u"Obtained serverComm for partner %s", name);
            return sc;
        }
    }
    csLog(2, u"__csSCGetByName: serverComm for partner %s not found (this is ok)", name);
    return nullptr;
}

namespace {

// The first partner at the address with those flags (and that id, when one
// is given); a disconnected one is reported through the out flag.
__csServerComm* scByAddr(const char16_t* name, uint32_t address, const KRcsServerCommID* id, BOOLEAN engine,
                         BOOLEAN outbound, BOOLEAN* disconnected) {
    *disconnected = FALSE;
    pismMutexGuard guard(__csGlobal.csSCMutex);
    for (__csServerComm* sc : __csGlobal.csSCList) {
        if (sc->partnerAddrs != address || sc->bIsRumbold != engine || sc->bIsOutbound != outbound) continue;
        if (id != nullptr && std::memcmp(&sc->id, id, sizeof *id) != 0) continue;
        if (sc->bIsDisconnected) {
            *disconnected = TRUE;
            csLog(2, u"Found disconnected serverComm for partner %s", name);
            // The search ends at the first match even if it is disconnected, so a connected record
            // further on is not considered. The flag lets the caller tell this null from "nothing
            // there".
            return nullptr;
        }
        csLog(2, u"Obtained serverComm for partner %s", name);
        return sc;
    }
    csLog(2, u"__csSCGetByAddr: serverComm not found for partner '%s'", name);
    return nullptr;
}

}  // namespace

__csServerComm* __csSCGetByAddr(const char16_t* name, uint32_t address, BOOLEAN engine, BOOLEAN outbound,
                                BOOLEAN* disconnected) {
    return scByAddr(name, address, nullptr, engine, outbound, disconnected);
}

// The id singles out one record where several partners share an address, flags included;
// __csSCGetByAddr passes null and takes the first.
__csServerComm* __csSCGetByAddrID(const char16_t* name, uint32_t address, const KRcsServerCommID* id,
                                  BOOLEAN engine, BOOLEAN outbound, BOOLEAN* disconnected) {
    return scByAddr(name, address, id, engine, outbound, disconnected);
}

// The argument is seen from the other end, hence the unequal test: TRUE looks for records with
// bIsOutbound 0. Disconnected records are returned too, so the caller has to check the flag
// itself.
__csServerComm* __csSCGetByID(const KRcsServerCommID* id, BOOLEAN otherEndOpened) {
    pismMutexGuard guard(__csGlobal.csSCMutex);
    for (__csServerComm* sc : __csGlobal.csSCList)
        if (sc->bIsOutbound != otherEndOpened && std::memcmp(&sc->id, id, sizeof *id) == 0) return sc;
    return nullptr;
}

// Works on a copy of the session list, so SCMutex is not held while sessions are invalidated and
// released, steps that can change the list itself.
void __csSessionDestroyNotification(__csServerComm* sc) {
    csLog(2, u"__csSessionDestroyNotification: entering for SC: 0x%x", addr(sc));
    TRY {
        std::vector<KRcsHandle> sessions;
        {
            pismMutexGuard guard(sc->SCMutex);
            sessions = sc->csList;
        }
        for (KRcsHandle s : sessions) {
            {
                // Only sessions still on the slot list; the reference keeps
                // the record while it is invalidated.
                pismMutexGuard slots(__csGlobal.csSlotListMutex);
                // A session in the copy may have been freed since. Looking up its pointer reads
                // nothing from it, and the reference is added under the same mutex.
                if (__csGlobal.csSlots.count(s) == 0) continue;
                ++s->references;
            }
            csLog(3, u"csHandleReference: Caller = '__csSessionDestroyNotification' 0x%x, RefCnt %d", addr(s),
                  s->references.load());
            csHandleInvalidate(s, TRUE, u"__csSessionDestroyNotification");
            csHandleDereference(s, u"__csSessionDestroyNotification");
        }
    } CATCH {
        csLog(1, u"__csSessionDestroyNotification: Caught error 0x%x", CATCH_CODE);
        THROW_LAST;
    } END
}

// The reference taken at entry keeps the record through the loop. With two sessions the count goes
// 2, 3, and down to 1 if both let go; the final dereference then destroys it. An error in the
// notification is swallowed so that this reference is still given back.
void __csHandleRundown(__csServerComm* sc) {
    if (!__csSCReferenceForRundown(sc, u"__csHandleRundown")) return;
    TRY {
        __csSessionDestroyNotification(sc);
    } CATCH {
    } END
    __csSCDereference(sc, u"__csHandleRundown");
}

// Ends the threads of a partner: transmit and receive for an engine one, notification for a UI
// one. The waits have no time limit, so the caller must not hold a lock those threads need to
// finish.
void __csThreadCleanup(__csServerComm* sc) {
    csLog(2, u"__csThreadCleanup: Entering for %s:%d", sc->partnerName, sc->bIsRumbold.load());
    // A subordinate thread may itself drop the last reference and arrive here. It must not wait
    // for its own flag, which it can clear only after returning.
    const uint32_t self = pitThreadIdGet();
    if (sc->bIsRumbold) {
        __csFastFile* f = sc->ffx;
        // The sockets are broken, not closed: each thread closes its own
        // connection as it ends.
        if (sc->bIsTransmitThreadAlive && sc->transmitThreadID != self) {
            if (f) {
                {
                    pismMutexGuard guard(sc->SCMutex);
                    if (f->socketOutbound) piscSocketClose(f->socketOutbound);
                }
                // Breaking the socket does not wake a thread that is waiting on this event, so the
                // event is set as well.
                pismEventSet(f->fileTransmitEvent);
            }
            csLog(2, u"__csThreadCleanup: waiting for %s transmit thread to exit...", sc->partnerName);
            threadWait(sc->bIsTransmitThreadAlive);
            csLog(2, u"__csThreadCleanup: %s transmit thread exited", sc->partnerName);
        }
        if (sc->bIsReceiveThreadAlive && sc->receiveThreadID != self) {
            csChannelInboundAbort(sc);
            csLog(2, u"__csThreadCleanup: waiting for %s receive thread to exit...", sc->partnerName);
            threadWait(sc->bIsReceiveThreadAlive);
            csLog(2, u"__csThreadCleanup: %s receive thread exited", sc->partnerName);
        }
    } else if (sc->notificationThreadID != self) {
        // Broken even when no thread is bound yet: one that binds later
        // finds the descriptor shut and ends.
        csNotificationBreak(sc, true);
        if (sc->bIsNotThreadAlive) {
            csLog(2, u"__csThreadCleanup: waiting for %s notification thread to exit...", sc->partnerName);
            threadWait(sc->bIsNotThreadAlive);
            csLog(2, u"__csThreadCleanup: %s notification thread exited", sc->partnerName);
        }
    }
    csLog(2, u"__csThreadCleanup: complete for %s:%d", sc->partnerName, sc->bIsRumbold.load());
}

// Breaks the inbound channel without waiting for its thread. An engine partner that has no channel
// data is left alone and does not fall through to the notification branch. SCMutex is taken here,
// so callers come without it.
void csChannelInboundAbort(__csServerComm* sc) {
    if (sc->bIsRumbold && sc->ffx) {
        pismMutexGuard guard(sc->SCMutex);
        if (sc->ffx->socketInbound) piscSocketClose(sc->ffx->socketInbound);
    } else if (!sc->bIsRumbold) {
        csNotificationBreak(sc, false);
    }
}

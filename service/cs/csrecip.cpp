// The recipient's half of sessions: the handshake (procedure 2000) with the
// partner proof of an engine or the administrator of a console, the records
// of a new partnership, the confirmation (2029) and the end of a session at
// the partner (2002).
#include <arpa/inet.h>
#include <pwd.h>
#include <rpc/rpc.h>

#include <cerrno>
#include <cstring>

#include "base/gs/gswm.h"
#include "base/pi/piauth.h"
#include "base/pi/pie.h"
#include "platform/text/krtext.h"
#include "service/cs/cs_internal.h"
#include "service/cs/csffx.h"
#include "service/cs/csframe.h"
#include "service/cs/csnotify.h"
#include "service/cs/csopen.h"
#include "service/cs/cspartnerkey.h"
#include "service/cs/cspeer.h"
#include "service/cs/csproto.h"
#include "service/cs/csprocs.h"
#include "service/cs/tsclient.h"

namespace {

// Answers the calls by which a partner opens, confirms and ends a session. The handshake
// negotiates versions, then looks up the caller's partnership under one mutex: it either adds a
// session to a resident partnership or authorizes the caller and builds a new one. Confirmation
// starts file transmission for engines, and the end of a session is handed to a worker. Sessions
// are counted by reference, so each path that takes a reference must have one that gives it back.
uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

constexpr uint32_t csErrorStopping = 0x90200E02;
constexpr uint32_t csErrorOutOfSync = 0x90200E30;
// Thrown when the partner's claim of a new or existing partnership disagrees with what is resident
// here, and also while a disconnected record is still found.
constexpr uint32_t csErrorStale = 0x90200E31;
// A caller that cannot be reached back must not hold every handshake.
constexpr uint32_t kCallBackLookupSeconds = 5;

// Gives back the reference that handshakeEntry takes just before it registers the session as its
// own caller memory, so `memory` must be the session handle itself.
void __csDisconnectCallback(void* memory) {
    csHandleDereference(static_cast<KRcsHandle>(memory), u"__csDisconnectCallback");
}

// An engine partnership is opened only by a partner that proves it holds
// the installation's key; without a key, only from this machine.
void partnerProofCheck(const char16_t* name, const KRcsCredentialsStruct* credentials, const _csGUID& id,
                       uint32_t callerAddress) {
    // Once a key is installed the caller's address no longer matters: a local partner needs the
    // proof too. The proof travels in the authPassword field and is checked against the
    // partnership id and the name.
    if (csPartnerKeyPresent()) {
        if (credentials == nullptr || !csPartnerProofCheck(id, name, credentials->authPassword)) {
            csLog(1, u"_csHandshake_s: the partner %s gave no valid partner proof", name);
            THROW(csErrorNotAuthorized);
        }
        return;
    }
    if (!csAddressIsLocal(callerAddress)) {
        // The address goes into in_addr unchanged, so callerAddress must be in network byte order.
        in_addr a{callerAddress};
        csLog(1, u"_csHandshake_s: %s (%S) is not on this machine and no partner key is installed", name, inet_ntoa(a));
        THROW(csErrorNotAuthorized);
    }
}

// The administrator of a new UI partnership. With an authentication user,
// a logon (the logon bypass of a service run as a console program holds
// only for a caller on this machine); without one, the console proved its
// user over the local endpoint, and that user must own the other end of
// this very connection, which must come from this machine.
void consoleAuthorize(const KRcsCredentialsStruct* credentials, uint32_t callerAddress) {
    if (credentials == nullptr) {
        csLog(1, u"__csSessionRecipientGet: an administrator session without credentials");
        THROW(csErrorNotAuthorized);
    }
    const bool local = csAddressIsLocal(callerAddress);
    // Keeps the failure code beyond END, so that the final error is thrown outside the TRY block
    // and is not caught by it.
    uint32_t refusal = 0;
    TRY {
        if (credentials->authUserName != nullptr && credentials->authUserName[0] != 0) {
            piAuthorizeEx(credentials->authUserName, credentials->authDomainName, credentials->authPassword,
                          local ? TRUE : FALSE);
        } else {
            SVCXPRT* transport = csHandshakeTransport();
            uint32_t uid = 0;
            const bool stream = transport != nullptr && std::strcmp(transport->xp_netid, "tcp") == 0;
            // ENOENT only stands for "no peer to ask": a remote caller, a missing transport or one
            // other than tcp then takes the same refusal as a failed lookup.
            const int error = local && stream ? csSocketPeerUid(transport->xp_fd, &uid) : ENOENT;
            if (error != 0) {
                csLog(1, u"__csSessionRecipientGet: an administrator session without a user from a caller not on "
                         u"this machine (%d)", error);
                THROW(csErrorNotAuthorized);
            }
            __piAuthToken token{uid, static_cast<uint32_t>(-1)};
            // A uid without a passwd entry keeps the group id of -1.
            if (passwd* entry = ::getpwuid(uid)) token.gid = entry->pw_gid;
            piAuthToken(&token);
        }
    } CATCH {
        refusal = CATCH_CODE;
    } END
    if (refusal == csErrorNotAuthorized) THROW(csErrorNotAuthorized);
    // Any other failure is reported to the caller as not authorized, with the original code
    // attached to the error.
    if (refusal != 0) {
        gseaAttachNumber(KRgseaKRError, refusal);
        THROW(csErrorNotAuthorized);
    }
}

// Builds a partnership and its first session, with kind 1 for an engine and 0 for a console.
// Everything that can fail in the TRY block happens before the record is linked or listed, so the
// CATCH block can destroy both objects without having to withdraw them.
KRcsHandle __csSessionRecipientGet(const char16_t* name, uint32_t address, const KRcsCredentialsStruct* credentials,
                                   const uint32_t* versions, uint8_t kind) {
    // Runs before anything is created, so a refused console leaves nothing to clean up. Engines
    // were already checked in handshakeEntry.
    if (kind == 0) consoleAuthorize(credentials, address);
    __csServerComm* sc = __csServerCommCreate();
    KRcsHandle session = nullptr;
    TRY {
        std::memcpy(sc->protocolVersions, versions, sizeof sc->protocolVersions);
        session = __csHandleCreate(sc);
        if (kind == 1) {
            in_addr a{address};
            // Opens the way back to the engine at the address it called from. The time limit
            // matters because handshakeEntry holds the creation mutex during this call. A
            // transport number of 0 means failure.
            sc->hOutboundBinding = ts_open_transport(inet_ntoa(a), 0, 0, kCallBackLookupSeconds);
            if (sc->hOutboundBinding == 0) {
                gseaAttachText(KRgseaServerName, name);
                THROW(csErrorCallFailed);
            }
            __csFFXCreate(sc);
        } else {
            sc->notDesc = __csNotificationDescCreate();
            sc->notDesc->bIsInitialized = 1;
        }
        session->hOutboundBinding = sc->hOutboundBinding;
        csUuidCreate(&session->sessionID);
        session->errorCode = 0;
        session->bIsOutbound = 0;
        kr::u16copy(sc->partnerName, 128, name);
        sc->bIsDisconnected = 0;
        sc->bIsRumbold = kind;
        sc->bIsOutbound = 0;
        __csCredentialsCopy(&sc->credentials, credentials);
    } CATCH {
        if (session) {
            // The session has no link or slot yet, so it is deleted directly, and before the
            // partner record it was created on.
            csLog(1, u"__csSessionRecipientGet: Tearing down csHandle 0x%x for %s", addr(session), name);
            delete session;
        }
        csLog(1, u"__csSessionRecipientGet: Tearing down SC for %s", name);
        __csServerCommDestroy(sc, FALSE);
        THROW_LAST;
    } END
    __csHandleLink(session, u"__csSessionRecipientGet");
    // From here on the session and its partner record are published, so their fields must be
    // complete by this point.
    __csHandleSlotAdd(session);
    __csSCListAdd(sc);
    return session;
}

// Closes a leftover session only if it is the partner's sole session and this layer is its sole
// user. With a second session or another caller memory, nothing is closed and the log shows 0.
// Removing the memory and one reference undoes the pair that handshakeEntry takes.
void __csOrphanHandleClose(__csServerComm* sc) {
    KRcsHandle orphan = nullptr;
    {
        // The mutex covers only the inspection of the lists; the handle is released after the
        // guard's scope has ended.
        pismMutexGuard guard(sc->SCMutex);
        if (sc->csList.size() == 1 && sc->csList[0]->callerMemoryList.size() == 1 &&
            sc->csList[0]->callerMemoryList[0].callerMemoryID == __csCallerMemoryID_cs)
            orphan = sc->csList[0];
    }
    if (orphan) {
        csHandleMemoryUnset(orphan, __csCallerMemoryID_cs);
        csHandleDereference(orphan, u"_csHandshake_s: Orphan cleanup");
    }
    csLog(1, u"__csOrphanHandleClose: SC = %0x, Handle deref = %d", addr(sc), orphan != nullptr ? 1 : 0);
}

// Four outcomes are possible. A resident partnership with a claim of "existing" and the same id
// gains a session; with a claim of "new" the old one is closed down and the call refused. With
// none resident, "new" creates one and "existing" is refused as stale.
void handshakeEntry(__csHandleRecord* incoming, const char16_t* name, uint32_t, uint32_t count,
                    const KRcsProtocolInfoStruct* offer, uint32_t* agreed, const KRcsCredentialsStruct* credentials,
                    uint8_t kind, _csGUID* sessionIdOut, KRcsServiceNameStruct* adminPortOut, const _csGUID* partnerId,
                    uint32_t remoteState) {
    if (csShutdownGet()) THROW(csErrorStopping);
    csLog(1, u"Session Indication from %s:%d", name, kind);
    uint32_t versions[KRcsPROT_SIZEOFARRAY];
    // Works on local data only, so a version mismatch is thrown without taking the mutex. The
    // result reaches only a new partnership; a resident one keeps the versions stored when it was
    // created.
    __csProtocolNegotiate(count, offer, agreed, versions);
    // Held across lookup and creation together. Otherwise two handshakes from one partner could
    // both find nothing and create two records.
    pismMutexGuard creation(__csGlobal.inboundCreationMutex);
    TRY {
        const uint32_t caller = csRemoteAddrTake();
        const bool engine = kind == 1;
        if (engine && remoteState == KRcsNEW_SESSION) partnerProofCheck(name, credentials, *partnerId, caller);
        BOOLEAN disconnected = FALSE;
        // Several consoles may share an address (a workstation, a NAT):
        // each console's partnership is its own.
        __csServerComm* sc = engine ? __csSCGetByAddr(name, caller, kind, FALSE, &disconnected)
                                    : __csSCGetByAddrID(name, caller, partnerId, kind, FALSE, &disconnected);
        KRcsHandle session = nullptr;
        if (sc != nullptr) {
            kr::u16copy(sc->partnerName, 128, name);
            if (remoteState == KRcsNEW_SESSION) {
                csLog(1, u"_csHandshake_s: found a connection when there should not have been one. SC: 0x%x", addr(sc));
                bool open;
                {
                    // The inbound socket is read under the partner's mutex, but the abort or close
                    // below runs after it is released.
                    pismMutexGuard guard(sc->SCMutex);
                    open = engine ? sc->ffx && sc->ffx->socketInbound != nullptr
                                  : sc->notDesc && sc->notDesc->socketInbound != nullptr;
                }
                if (open)
                    csChannelInboundAbort(sc);
                else
                    __csOrphanHandleClose(sc);
                // The caller is refused even after the cleanup; this call never replaces the old
                // partnership itself.
                THROW(csErrorStale);
            }
            // The resident id is the one stored at the end of the handshake that created the
            // partnership, so all 16 bytes must match what the partner sends now.
            if (std::memcmp(partnerId, &sc->id, sizeof sc->id) != 0) {
                csLog(1, u"_csHandshake_s: out of sync");
                csLog(1, u"Incoming SC UUID: %s", csUuidText(*partnerId));
                csLog(1, u"Resident SC UUID: %s", csUuidText(sc->id));
                pitBreakpoint(pitBreakpointNoStackTrace);
                THROW(csErrorOutOfSync);
            }
            session = __csHandleCreate(sc);
            // The added session shares the partner's outbound transport but gets a session id of
            // its own.
            session->hOutboundBinding = sc->hOutboundBinding;
            csUuidCreate(&session->sessionID);
            session->errorCode = 0;
            incoming->errorCode = 0;
            __csHandleLink(session, u"_csHandshake_s");
            __csHandleSlotAdd(session);
        } else {
            // The lookup returned no usable record but reported a disconnected one. Refusing here
            // avoids building a second partnership beside it.
            if (disconnected) {
                csLog(1, u"_csHandshake_s: found disconnected SC, waiting...");
                THROW(csErrorStale);
            }
            if (remoteState == KRcsEXISTING_SESSION) {
                csLog(1, u"_csHandshake_s: found NO connection when there should have been one.");
                THROW(csErrorStale);
            }
            session = __csSessionRecipientGet(name, caller, credentials, versions, kind);
            incoming->errorCode = 0;
            // Both branches now leave `sc` and `session` set, which the common steps below rely
            // on.
            sc = session->serverComm;
        }
        csHandleReference(session, u"_csHandshake");
        csHandleMemorySet(session, __csCallerMemoryID_cs, __csDisconnectCallback, session);
        sc->partnerAddrs = caller;
        sc->id = *partnerId;
        *sessionIdOut = session->sessionID;
        kr::u16copy(adminPortOut->text, 16, __csGlobal.settings.AdminPort);
        csLog(1, u"Session Response to %s", name);
        csLog(1, u"\tSession ID: %s", csUuidText(session->sessionID));
        csLog(1, u"\tAdmin Port: %s", __csGlobal.settings.AdminPort);
    } CATCH {
        if (!csShutdownGet())
            gseaErrorStringPrint(u"_csHandshake_s: Caught error", CATCH_CODE, nullptr, __csGlobal.csScreen);
        THROW_LAST;
    } END
}

void sessionConfirmEntry(KRcsHandle session) {
    csLog(2, u"_csSessionConfirm_s: entering");
    __csServerComm* sc = session->serverComm;
    // Console partnerships are created without an ffx part, so confirmation has nothing to start
    // for them.
    if (sc->ffx == nullptr) return;
    csFFXTransmitThreadStart(session);
    pismEventSet(sc->ffx->fileTransmitEvent);
    pismEventSet(sc->ffx->fileReceiveEvent);
}

// Runs on the worker and owns the reference taken by sessionEndEntry. An error from the
// invalidation is swallowed so that this reference is still given back.
void __csSessionEndThread(void* parameter) {
    KRcsHandle session;
    std::memcpy(&session, parameter, sizeof session);
    TRY {
        csHandleInvalidate(session, TRUE, u"__csSessionEndThread");
    } CATCH {
    } END
    csHandleDereference(session, u"__csSessionEndThread");
}

// Takes a reference before queuing, so the session outlives this call until the worker is done
// with it. If none can be had, there is nothing to queue. If queuing throws, the worker will not
// run, so the reference is returned here.
void sessionEndEntry(KRcsHandle session) {
    csLog(2, u"_csSessionEnd_s: 0x%x", addr(session));
    if (!csHandleReference(session, u"_csSessionEnd_s")) return;
    TRY {
        gswmWorkToDo(__csSessionEndThread, &session, sizeof session, 0);
    } CATCH {
        csHandleDereference(session, u"_csSessionEnd_s");
        THROW_LAST;
    } END
}

}  // namespace

void csSessionEntriesRegister() {
    csModuleEntries._csHandshake_s = handshakeEntry;
    csModuleEntries._csSessionConfirm_s = sessionConfirmEntry;
    csModuleEntries._csSessionEnd_s = sessionEndEntry;
}

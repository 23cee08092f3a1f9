// Opening a session to a partner: the name resolved, the partner record
// found or made, the handshake with protocol negotiation, the session
// confirmed and the partner's file-transfer channel started.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pisc.h"
#include "platform/text/krtext.h"
#include "service/cs/cs_internal.h"
#include "service/cs/csffx.h"
#include "service/cs/csmsrpc.h"
#include "service/cs/csnotify.h"
#include "service/cs/csopen.h"
#include "service/cs/cspartnerkey.h"
#include "service/cs/csproto.h"
#include "service/cs/csprocs.h"
#include "service/cs/tsclient.h"

namespace {

// Opens sessions to a partner in one of two forms picked by `build`: engine sessions by default,
// UI sessions once csConsoleBuildSet has run. csHandleOpen holds the creation mutex, looks for a
// connected partner record by name and then by address, and passes on to openOnExisting, which
// reuses the record's transport, or to openNew, which makes record, transport and session. Both go
// through handshake, then put the session on the partner and the slot list and reference it for
// the caller. csHandleOpen finally waits for the partner's subordinate thread. Errors travel by
// THROW, with the CATCH blocks undoing what was built so far.
uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

uint32_t resolve(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return 0;
    // The cast holds because the hints ask for AF_INET alone. The value has to be read before the
    // list is freed.
    const uint32_t a = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(list);
    return a;
}

// The copy comes from malloc because __csCredentialsFree releases it with free. A null text stays
// null, so an absent name remains distinct from an empty one.
char16_t* textDup(const char16_t* text) {
    if (text == nullptr) return nullptr;
    const size_t n = kr::u16len(text);
    auto* out = static_cast<char16_t*>(std::malloc((n + 1) * sizeof(char16_t)));
    if (out == nullptr) {
        gseaAttachNumber(KRgseaMemoryRequest, (n + 1) * sizeof(char16_t));
        THROW(0x90000809);
    }
    std::memcpy(out, text, (n + 1) * sizeof(char16_t));
    return out;
}

// The stale-partnership waits of an opener give up at the 61st.
constexpr int kStaleTries = 61;

}  // namespace

uint32_t __csAddressGet(const char16_t* name) {
    if (name == nullptr || *name == 0) return 0;
    const std::string narrow = kr::toOs(name);
    in_addr dottedAddress{};
    // inet_pton takes just the full four-part form; a short form such as "10.1" fails here and
    // goes on to the resolver.
    if (::inet_pton(AF_INET, narrow.c_str(), &dottedAddress) == 1) return dottedAddress.s_addr;
    if (uint32_t a = resolve(narrow)) return a;
    const size_t dot = narrow.find('.');
    if (dot != std::string::npos) {
        // For "host.example.com" this tries "host", which the resolver may complete with its own
        // search domains.
        if (uint32_t a = resolve(narrow.substr(0, dot))) return a;
    }
    csLog(1, u"__csAddressGet: Unable to translate name %s to address.  WSA Error: %d", name, 0);
    gseaAttachText(KRgseaServerName, name);
    THROW(0x90200E25);
}

void csAddrToString(uint32_t address, char16_t* out, uint32_t* length) {
    in_addr a{address};
    // Converted at once, because inet_ntoa returns a buffer that its next call may overwrite.
    const std::u16string text = kr::u16(inet_ntoa(a));
    if (*length == 0) return;
    kr::u16copy(out, *length, text);
    *length = static_cast<uint32_t>(std::min<size_t>(text.size(), *length - 1));
}

// The record must hold no texts on entry, since the memset would drop their pointers unfreed.
// Clearing first also means that if a textDup throws, __csCredentialsFree finds either an owned
// text or null in each field. The auth fields stay zero for the opener to fill.
void __csCredentialsFill(const char16_t*, KRcsCredentialsStruct* out) {
    std::memset(out, 0, sizeof *out);
    out->loginUserName = textDup(__csGlobal.credentials.loginUserName);
    out->loginDomainName = textDup(__csGlobal.credentials.loginDomainName);
}

// A deep copy, so both records can be freed independently. `in` and `out` must be different
// records: the memset would otherwise wipe the source before it is read. A null source gives an
// empty record.
void __csCredentialsCopy(KRcsCredentialsStruct* out, const KRcsCredentialsStruct* in) {
    std::memset(out, 0, sizeof *out);
    if (in == nullptr) return;
    out->loginUserName = textDup(in->loginUserName);
    out->loginDomainName = textDup(in->loginDomainName);
    out->authUserName = textDup(in->authUserName);
    out->authDomainName = textDup(in->authDomainName);
    std::memcpy(out->authPassword, in->authPassword, sizeof out->authPassword);
}

void __csCredentialsFree(KRcsCredentialsStruct* c) {
    for (char16_t** text : {&c->loginUserName, &c->loginDomainName, &c->authUserName, &c->authDomainName}) {
        std::free(*text);
        *text = nullptr;
    }
    // explicit_bzero rather than memset, which the compiler may drop when the record is not read
    // again.
    explicit_bzero(c->authPassword, sizeof c->authPassword);
}

namespace {

// What the program opens: engine sessions (the service), or UI sessions
// with an offer of its own (the console build).
struct SessionBuild {
    bool console = false;
    csCredentialsCallbackFn credentials = nullptr;
    std::vector<KRcsProtocolInfoStruct> offer;
};
// Process-wide and without a lock, so it has to be settled before sessions are opened.
SessionBuild build;

// The same 1 (engine) or 0 (UI) goes into the handshake and serves as the engine flag of the
// partner lookups in csHandleOpen, so a UI open does not pick up an engine partner.
uint8_t kindOf() { return build.console ? 0 : 1; }

// The span views storage it does not own: assigning build.offer anew while a handshake runs would
// leave it dangling.
std::span<const KRcsProtocolInfoStruct> offerOf() {
    if (build.console) return build.offer;
    return csEngineOffer;
}

// The handshake of a session on a partner record: the offer, the versions
// agreed, the identity and the partner's admin port taken.
void handshake(KRcsHandle session, __csServerComm* sc, const KRcsCredentialsStruct* credentials, uint32_t state) {
    const std::span<const KRcsProtocolInfoStruct> offer = offerOf();
    const uint32_t count = static_cast<uint32_t>(offer.size());
    // One slot for each offered protocol: agreed[i] belongs to offer[i], and the store below
    // relies on that pairing and on the shared count.
    std::vector<uint32_t> agreed(count);
    _csGUID sessionID{};
    KRcsServiceNameStruct adminPort{};
    _csHandshake_c(session, __csGlobal.localHostName, csLocalAddressGet(), count, offer.data(), agreed.data(),
                   credentials, kindOf(), &sessionID, &adminPort, &sc->id, state);
    __csProtocolVersionsStore(sc, count, offer.data(), agreed.data());
    session->sessionID = sessionID;
    // The partner's admin port stays the partner's; this server's own text
    // (its listener's name) never changes.
    kr::u16copy(sc->adminPort, 16, adminPort.text);
}

// The console's administrator, from its credentials callback, for a partner
// that did not authorize the console's own user.
void consoleCredentialsAsk(const char16_t* partnerName, KRcsCredentialsStruct* credentials) {
    char16_t user[csCredentialsUserUnits] = {};
    char16_t domain[csCredentialsDomainUnits] = {};
    uint8_t password[32] = {};
    const BOOLEAN supplied = build.credentials && build.credentials(partnerName, user, domain, password);
    // The callback may fill its buffers to the last unit; forcing a terminator keeps textDup from
    // reading past the end.
    user[csCredentialsUserUnits - 1] = 0;
    domain[csCredentialsDomainUnits - 1] = 0;
    if (supplied) {
        credentials->authUserName = textDup(user);
        credentials->authDomainName = textDup(domain);
        std::memcpy(credentials->authPassword, password, sizeof password);
    }
    // Comes before the throw, so a refusal that left bytes in the buffer has them wiped as well.
    explicit_bzero(password, sizeof password);
    if (!supplied) THROW(csErrorNoCredentials);
}

// Adds a session to a connected partner over the transport it already has, without sending
// credentials. A failed handshake is passed to the caller rather than tried again here.
KRcsHandle openOnExisting(__csServerComm* sc) {
    KRcsHandle session = __csHandleCreate(sc);
    session->hOutboundBinding = sc->hOutboundBinding;
    session->bIsOutbound = 1;
    // Holds the partner during the handshake. It is dropped further down only after __csHandleLink
    // has taken the session's own reference: a count of 1 goes 2, 3, 2. Dropped before the link,
    // the count could reach 0 and destroy the record under the session.
    __csSCReference(sc, u"csHandleOpen (existing session)");
    TRY {
        handshake(session, sc, nullptr, KRcsEXISTING_SESSION);
    } CATCH {
        if (CATCH_CODE == 0x90200E31) {
            csLog(1, u"csHandleOpen: found bad remote state. tearing down local connection");
            // Must come before the dereference, which may free the record. The partner no longer
            // knows this connection, so its inbound channel is broken here too.
            csChannelInboundAbort(sc);
            __csSCDereference(sc, u"csHandleOpen (bad remote state found)");
        } else {
            __csSCDereference(sc, u"csHandleOpen (existing session error)");
        }
        delete session;
        THROW_LAST;
    } END
    __csHandleLink(session, u"csHandleOpen");
    __csSCDereference(sc, u"csHandleOpen (existing session)");
    __csHandleSlotAdd(session);
    // This is the reference the caller of csHandleOpen receives and has to give back.
    csHandleReference(session, u"csHandleOpen");
    return session;
}

KRcsHandle openNew(const char16_t* completed, uint32_t address, __csServerComm*& partner) {
    const bool engine = !build.console;
    __csServerComm* sc = __csServerCommCreate();
    // Handed out at once, so that csHandleOpen can destroy the record if a later step throws
    // before a session is linked to it.
    partner = sc;
    kr::u16copy(sc->partnerName, 128, completed);
    sc->bIsRumbold = engine ? 1 : 0;
    sc->partnerAddrs = address;
    sc->bIsOutbound = 1;
    in_addr a{address};
    const std::string dotted = inet_ntoa(a);
    BOOLEAN authorized = FALSE;
    if (!engine) {
        uint8_t unused = 0;
        // A refusal is not an error yet: it just makes the console ask for an administrator's
        // credentials further down.
        authorized = __csClientAuth(address, kr::u16(dotted).c_str(), &unused);
    }
    sc->hOutboundBinding = ts_open_transport(dotted.c_str(), 0, 0);
    if (sc->hOutboundBinding == 0) {
        gseaAttachText(KRgseaServerName, completed);
        THROW(csErrorCallFailed);
    }
    KRcsHandle session = __csHandleCreate(sc);
    session->bIsOutbound = 1;
    session->hOutboundBinding = sc->hOutboundBinding;
    KRcsCredentialsStruct credentials{};
    TRY {
        if (engine)
            __csFFXCreate(sc);
        else
            sc->notDesc = __csNotificationDescCreate();
        __csCredentialsFill(completed, &credentials);
        if (engine) {
            // The partner proof rides in the password field.
            csPartnerProofMake(sc->id, __csGlobal.localHostName, credentials.authPassword);
        } else if (!authorized) {
            consoleCredentialsAsk(completed, &credentials);
        }
        int stale = 0;
        for (;;) {
            // Reset for each attempt; still 0 after the TRY, it means the handshake went through.
            // Just 0x90200E31 is retried: `stale` runs from 1 to 60 with a wait after each
            // failure, and the 61st failure throws.
            uint32_t code = 0;
            TRY {
                handshake(session, sc, &credentials, KRcsNEW_SESSION);
            } CATCH {
                code = CATCH_CODE;
                // Passed on from here, with the partner's error information.
                if (code != 0x90200E31 || ++stale >= kStaleTries) THROW_LAST;
            } END
            if (code == 0) break;
            if (stale == 1) csLog(1, u"csHandleOpen: found bad remote state SC. retrying (new connection)");
            // The creation mutex stays held here, unlike in csHandleOpen's own wait, so other
            // opens queue behind this one for up to about a minute or more.
            pitDelay(1000);
        }
        __csCredentialsFree(&credentials);
    } CATCH {
        __csCredentialsFree(&credentials);
        delete session;
        sc->bIsDisconnected = 1;
        THROW_LAST;
    } END
    __csHandleLink(session, u"csHandleOpen (new session)");
    __csHandleSlotAdd(session);
    csHandleReference(session, u"csHandleOpen");
    csLog(2, u"Adding SC 0x%x to list for %s", addr(sc), completed);
    // Listed after __csHandleLink has given the record a reference, but still marked disconnected.
    // Until the flag is cleared below, a search by name skips it and one by address reports it as
    // disconnected.
    __csSCListAdd(sc);
    TRY {
        if (engine) {
            csLog(1, u"csHandleOpen: sending session confirmation (new connection). csHandle: 0x%x SC: 0x%x",
                  addr(session), addr(sc));
            _csSessionConfirm_c(session);
            // Cleared once the partner has been sent the confirmation; from here on lookups hand
            // the record out for further sessions.
            sc->bIsDisconnected = 0;
            csFFXTransmitThreadStart(session);
        } else {
            __csNotificationConnect(sc, sc->adminPort);
            sc->bIsDisconnected = 0;
        }
    } CATCH {
        csLog(1, u"csHandleDereference 0x%x for 'csHandleOpen(session confirmation failure)' RefCnt = %d", addr(session),
              session->references.load());
        partner = nullptr;  // the session's teardown takes the partner with it
        // A console tells the server, whose partner would otherwise wait
        // for a channel that never comes.
        csHandleInvalidate(session, engine ? TRUE : FALSE, u"csHandleOpen(session confirmation failure)");
        csHandleDereference(session, u"csHandleOpen(session confirmation failure)");
        THROW_LAST;
    } END
    return session;
}

}  // namespace

// A null offer or a zero count selects csConsoleOffer. The entries are copied, so the caller's
// array need not outlive the call. Nothing in this layer's opening code turns the console form off
// again.
void csConsoleBuildSet(csCredentialsCallbackFn callback, const KRcsProtocolInfoStruct* offer, uint32_t count) {
    build.console = true;
    build.credentials = callback;
    if (offer == nullptr || count == 0) {
        offer = csConsoleOffer;
        count = sizeof csConsoleOffer / sizeof csConsoleOffer[0];
    }
    build.offer.assign(offer, offer + count);
}

BOOLEAN csConsoleBuildGet() { return build.console ? TRUE : FALSE; }

// The creation mutex makes opens take turns, so a second open to the same partner finds the record
// made by the first instead of making another.
KRcsHandle csHandleOpen(const char16_t* partnerName) {
    pismMutexGuard creation(__csGlobal.outboundCreationMutex);
    KRcsHandle session = nullptr;
    __csServerComm* partner = nullptr;
    std::u16string completed;
    const uint8_t kind = kindOf();
    TRY {
        {
            char16_t* fqdn = piscFQDNGet(partnerName);
            completed = fqdn ? fqdn : partnerName;
            pimFree(fqdn);
        }
        __csServerComm* existing = nullptr;
        uint32_t address = 0;
        int disconnectedSeen = 0;
        for (;;) {
            // Tested on each round, so an opener waiting out a stale partner also stops at
            // shutdown.
            if (csShutdownGet()) THROW(csErrorShutdown);
            // A hit by name spares the address lookup. Disconnected records do not count as hits
            // here; they are noticed in the search by address.
            existing = __csSCGetByName(completed.c_str(), kind, TRUE);
            if (existing) {
                address = existing->partnerAddrs;
                break;
            }
            uint32_t code = 0;
            TRY {
                address = __csAddressGet(partnerName);
            } CATCH {
                code = CATCH_CODE;
            } END
            if (code != 0) {
                csLog(1, u"Attempt to get address of simple name %s failed.  Will try full qualified name", partnerName);
                // Outside the inner TRY on purpose: if the completed name fails as well, the error
                // goes to the outer CATCH and ends the open.
                address = __csAddressGet(completed.c_str());
            }
            BOOLEAN disconnected = FALSE;
            // Three outcomes: a record, which is reused; null with the flag clear, which leads to
            // openNew; null with the flag set, where a lost partner is still being torn down and
            // the loop waits for it to leave the list.
            existing = __csSCGetByAddr(completed.c_str(), address, kind, TRUE, &disconnected);
            if (!disconnected) break;
            if (disconnectedSeen == 0) csLog(1, u"csHandleOpen: found local disconnected SC retrying");
            if (++disconnectedSeen >= kStaleTries) THROW(0x90200E31);
            // Released for the wait so that other opens can go ahead, and retaken before the
            // lookups start over, since the list may have changed meanwhile. The guard needs it
            // held again when it goes out of scope.
            pismMutexSignal(__csGlobal.outboundCreationMutex);
            pitDelay(1000);
            pismMutexWait(__csGlobal.outboundCreationMutex);
        }
        in_addr a{address};
        csLog(1, u"Session Request to %s:%d (%S) from %s...", completed, kind, inet_ntoa(a), __csGlobal.localHostName);
        session = existing ? openOnExisting(existing) : openNew(completed.c_str(), address, partner);
        __csServerComm* sc = session->serverComm;
        if (kind == 1) {
            csLog(3, u"CS: setting transmitter and receive events");
            pismEventSet(sc->ffx->fileTransmitEvent);
            pismEventSet(sc->ffx->fileReceiveEvent);
        }
        // The subordinate thread signals once it is up or has failed; the
        // wait is bounded all the same.
        const pismTimeOut bound = static_cast<pismTimeOut>(__csGlobal.settings.rpcNonIdemTimeout) * 1000;
        const bool signalled = pismEventWaitTimeout(pismEventWaitForOne, bound, 1, sc->initComplete) != nullptr;
        const bool alive = kind == 1 ? sc->bIsTransmitThreadAlive != 0 : sc->bIsNotThreadAlive != 0;
        if (!signalled || !alive) {
            // The last reference: the session goes, and with a new
            // partnership its partner (whose teardown waits for the thread).
            const char16_t* caller = kind == 1 ? u"csHandleOpen(engine subordinate thread failure)"
                                               : u"csHandleOpen(UI subordinate thread failure)";
            if (kind == 0) csHandleInvalidate(session, FALSE, caller);
            csHandleDereference(session, caller);
            session = nullptr;
            // The dereference above may have freed the record, so the CATCH below must not look at
            // it.
            partner = nullptr;
            THROW(csErrorThreadStart);
        }
        csLog(1, u"Session Confirmation from %s", completed);
        csLog(1, u"\tSession ID: %s", csUuidText(session->sessionID));
        csLog(1, u"\tSC UUID: %s", csUuidText(sc->id));
    } CATCH {
        csLog(1, u"csHandleOpen: to %s failed", completed);
        if (!csShutdownGet()) gseaErrorStringPrint(u"csHandleOpen: Caught error", CATCH_CODE, nullptr, __csGlobal.csScreen);
        if (partner != nullptr && partner->csList.empty()) {
            // Reached when openNew failed before linking a session; a linked session would take
            // the record down itself. TRUE makes the destroy search the list too, which does no
            // harm for a record not yet on it.
            csLog(2, u"csHandleOpen: Tearing down SC %s (%s)", partner->partnerName, completed);
            __csServerCommDestroy(partner, TRUE);
        }
        THROW_LAST;
    } END
    return session;
}

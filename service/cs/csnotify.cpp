// The administrator notification channel: the descriptor, the batches the
// server sends, the thread that reads the connection on either side, and
// the console's set-up.
//
// Lifetimes: as on the file-transfer channel, the thread's "alive" flag is
// set in the same lock as the lookup that binds the connection to its
// partner and cleared as the thread's last touch of the partner; the
// partner's destruction waits for the flag (__csThreadCleanup). The thread
// owns its connection: the descriptor only lends it to senders, under the
// partner's SCMutex, and the thread takes it back before it closes it.
#include "service/cs/csnotify.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/cs/cs_internal.h"
#include "service/cs/cspartnerkey.h"
#include "service/cs/csproto.h"

namespace {

uint32_t cscmVersion(const __csServerComm* sc) { return sc->protocolVersions[KRcsPROT_CSCM]; }

// The bound of every set-up wait and of every send.
int32_t setupBoundMs() {
    const uint64_t ms = uint64_t{__csGlobal.settings.rpcNonIdemTimeout} * 1000;
    return static_cast<int32_t>(std::clamp<uint64_t>(ms, 1000, 0x7FFFFFFF));
}
// Once the channel is up its reads wait as good as without a limit; a read
// that times out having read nothing just goes on.
constexpr int32_t kIdleReadMs = 0x7FFFFFFF;

void recvExact(__piscHandle socket, void* buffer, uint32_t n) {
    uint32_t length = n;
    piscRecv(socket, buffer, &length, TRUE);
}

// The next batch's length; false when the connection was idle for the
// whole read time-out.
bool batchLengthRead(__piscHandle socket, uint32_t* n) {
    uint8_t b[4];
    uint32_t length = 4;
    bool idle = false;
    TRY {
        piscRecv(socket, b, &length, TRUE);
    } CATCH {
        if (CATCH_CODE != piscErrorTimedOut || length != 0) THROW_LAST;
        idle = true;
    } END
    if (!idle) *n = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    return !idle;
}

std::u16string dotted(uint32_t address) {
    in_addr a{address};
    return kr::u16(inet_ntoa(a));
}

// Binds a connection to the UI partnership its id names: same id, the
// other end's direction, a connection from the partner's own address (any
// address of this machine when the partner is on it), and no connection
// bound yet.
__csServerComm* notificationBind(const KRcsServerCommID& id, BOOLEAN listener, uint32_t peer) {
    pismMutexGuard guard(__csGlobal.csSCMutex);
    for (__csServerComm* sc : __csGlobal.csSCList) {
        if (sc->bIsRumbold || sc->bIsOutbound == listener || sc->bMarkedForDeletion || sc->notDesc == nullptr) continue;
        if (std::memcmp(&sc->id, &id, sizeof id) != 0) continue;
        const bool fromPartner = sc->partnerAddrs == peer ||
                                 (csAddressIsLocal(sc->partnerAddrs) && csAddressIsLocal(peer));
        if (!fromPartner || sc->bIsNotThreadAlive) return nullptr;
        sc->bIsNotThreadAlive = 1;
        sc->notificationThreadID = pitThreadIdGet();
        return sc;
    }
    return nullptr;
}

// A connection that names no partnership of ours: the UI partners at its
// address that are not bound to a connection (a console that lost its
// state before its channel came up) are cleared. Bound ones stay: several
// consoles may share an address, and each is cleared when its own
// connection goes.
void strangerClear(uint32_t peer) {
    const struct {
        BOOLEAN outbound;
        const char16_t* caller;
    } directions[] = {{TRUE, u"__csNotificationThread (bad setup 1)"}, {FALSE, u"__csNotificationThread (bad setup 2)"}};
    for (const auto& d : directions) {
        __csServerComm* sc = nullptr;
        {
            pismMutexGuard guard(__csGlobal.csSCMutex);
            for (__csServerComm* c : __csGlobal.csSCList)
                if (c->partnerAddrs == peer && !c->bIsRumbold && c->bIsOutbound == d.outbound && !c->bIsNotThreadAlive &&
                    !c->bMarkedForDeletion) {
                    sc = c;
                    break;
                }
        }
        if (sc == nullptr || !__csSCReferenceForRundown(sc, d.caller)) continue;
        TRY {
            __csSessionDestroyNotification(sc);
        } CATCH {
        } END
        // An opener waiting for its channel learns that it failed.
        if (sc->notDesc && sc->notDesc->bIsInitiator) pismEventSet(sc->initComplete);
        __csSCDereference(sc, d.caller);
    }
}

// The thread's last touches of its partner: the connection taken back from
// the descriptor, then the flag cleared.
void channelRelease(__csServerComm* sc, __piscHandle socket) {
    {
        pismMutexGuard guard(sc->SCMutex);
        __csNotificationDesc* d = sc->notDesc;
        if (d->socketInbound == socket) d->socketInbound = nullptr;
        if (d->socketOutbound == socket) d->socketOutbound = nullptr;
    }
    sc->bIsNotThreadAlive = 0;
}

// Steps 2 to 6: the partnership found and the connection bound.
__csServerComm* channelSetUp(__piscHandle socket, BOOLEAN listener) {
    piscTimeoutSet(socket, setupBoundMs(), setupBoundMs());
    uint8_t id[16];
    recvExact(socket, id, sizeof id);
    uint32_t peer = 0;
    piscRemoteAddressGet(socket, &peer);
    __csServerComm* sc = notificationBind(csGuidGet(id), listener, peer);
    if (sc == nullptr) {
        csLog(1, u"__csNotificationThread: Unable to obtain an SC structure for this Engine - ");
        piscSocketClose(socket);
        strangerClear(peer);
        return nullptr;
    }
    TRY {
        if (listener && cscmVersion(sc) > 3) piscSend(socket, id, sizeof id);
        __csNotificationDesc* d = sc->notDesc;
        {
            // The id goes out before any batch can: senders find the
            // connection only once it has.
            pismMutexGuard guard(sc->SCMutex);
            if (d->bIsShutdown) THROW(csErrorShutdown);
            if (listener) {
                uint8_t own[16];
                csGuidPut(own, sc->id);
                piscSend(socket, own, sizeof own);
            }
            d->socketInbound = socket;
            d->socketOutbound = socket;
            d->notificationThreadID = sc->notificationThreadID;
        }
        piscTimeoutSet(socket, kIdleReadMs, 0);
        if (!listener) pismEventSet(sc->initComplete);
    } CATCH {
        channelRelease(sc, socket);
        THROW_LAST;
    } END
    return sc;
}

// Step 9: the connection is gone.
void channelLost(__csServerComm* sc, __piscHandle socket, uint32_t code) {
    sc->bIsDisconnected = 1;
    const bool quiet = csShutdownGet() || sc->notDesc->bIsShutdown;
    if (!quiet && __csSCReferenceForRundown(sc, u"__csNotificationThread")) {
        TRY {
            __csSessionDestroyNotification(sc);
        } CATCH {
        } END
        channelRelease(sc, socket);
        __csSCDereference(sc, u"__csNotificationThread");
        gseaErrorStringPrint(u"__csNotificationThread has exited", code, nullptr, __csGlobal.csScreen);
    } else {
        channelRelease(sc, socket);
    }
}

void batchesReceive(__csServerComm* sc, __piscHandle socket, std::vector<uint8_t>& buffer) {
    __csNotificationDesc* d = sc->notDesc;
    uint32_t code = 0;
    while (code == 0) {
        if (d->bIsShutdown) {
            channelRelease(sc, socket);
            return;
        }
        TRY {
            uint32_t n = 0;
            if (batchLengthRead(socket, &n)) {
                if (n > csNotifyBatchMax) {
                    // The stream cannot be followed past a batch we cannot hold.
                    csLog(1, u"__csNotificationThread: a batch of %u bytes from %s is above %u", n, sc->partnerName,
                          csNotifyBatchMax);
                    gseaAttachNumber(KRgseaBytes, n);
                    THROW(csErrorBatchTooLarge);
                }
                recvExact(socket, buffer.data(), n);
                csNotifyHandler handler;
                void* argument;
                {
                    pismMutexGuard guard(sc->SCMutex);
                    handler = d->notifyHandler;
                    argument = d->notifyArg;
                }
                if (handler) handler(argument, n, buffer.data());
            }
        } CATCH {
            code = CATCH_CODE;
        } END
    }
    channelLost(sc, socket, code);
}

}  // namespace

__csNotificationDesc* __csNotificationDescCreate() {
    auto* d = new __csNotificationDesc();
    TRY {
        d->startRcvThread = pismEventOpen(nullptr, FALSE, FALSE);
    } CATCH {
        gseaErrorStringPrint(u"__csNotificationDescCreate failed", CATCH_CODE, nullptr, __csGlobal.csScreen);
        delete d;
        THROW_LAST;
    } END
    return d;
}

void __csNotificationDescDestroy(__csNotificationDesc* d) {
    if (d == nullptr) return;
    // The connection is its thread's, which has ended by now.
    pismEventClose(d->startRcvThread);
    delete d;
}

void csAdminNotify(KRcsHandle session, uint32_t length, const void* batch) {
    __csValidate(session);
    if (length > csNotifyBatchMax || (length > 0 && batch == nullptr)) {
        gseaAttachNumber(KRgseaBytes, length);
        gseaErrorStringPrint(u"csAdminNotify failed ", csErrorBatchTooLarge, nullptr, __csGlobal.csScreen);
        THROW(csErrorBatchTooLarge);
    }
    __csServerComm* sc = session->serverComm;
    pismMutexGuard guard(sc->SCMutex);
    __csNotificationDesc* d = sc->notDesc;
    if (d == nullptr || d->socketOutbound == nullptr) return;
    // One write, so that the length never travels without its events.
    std::vector<uint8_t> bytes(4 + size_t{length});
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(length >> (8 * i));
    if (length > 0) std::memcpy(bytes.data() + 4, batch, length);
    TRY {
        piscSend(d->socketOutbound, bytes.data(), static_cast<uint32_t>(bytes.size()));
    } CATCH {
        gseaErrorStringPrint(u"csAdminNotify failed ", CATCH_CODE, nullptr, __csGlobal.csScreen);
        THROW_LAST;
    } END
}

void csAdminNotifySet(KRcsHandle session, void* argument, csNotifyHandler handler) {
    __csValidate(session);
    __csServerComm* sc = session->serverComm;
    if (sc->bIsRumbold || sc->notDesc == nullptr) {
        gseaErrorStringPrint(u"csAdminNotifySet failed ", csErrorEngineNotify, nullptr, __csGlobal.csScreen);
        THROW(csErrorEngineNotify);
    }
    pismMutexGuard guard(sc->SCMutex);
    sc->notDesc->notifyArg = argument;
    sc->notDesc->notifyHandler = handler;
}

void __csNotificationThread(__piscHandle socket, BOOLEAN listener) {
    csLog(2, u"__csNotificationThread: entering...");
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(csNotifyBatchMax);
    } catch (const std::bad_alloc&) {
        gseaAttachNumber(KRgseaMemoryRequest, csNotifyBatchMax);
        gseaErrorStringPrint(u"__csNotificationThread failed allocating rcv buffer ", 0x90000809, nullptr,
                             __csGlobal.csScreen);
        return;
    }
    __csServerComm* sc = nullptr;
    TRY {
        sc = channelSetUp(socket, listener);
    } CATCH {
        sc = nullptr;
        gseaErrorStringPrint(u"__csNotificationThread failed while obtaining csHandle ", CATCH_CODE, nullptr,
                             __csGlobal.csScreen);
    } END
    if (sc != nullptr) batchesReceive(sc, socket, buffer);
    csLog(2, u"__csNotificationThread: exiting...");
}

void __csNotificationListen(void* connection) {
    auto* socket = static_cast<__piscHandle>(connection);
    __csNotificationThread(socket, TRUE);
    piscClose(socket);
}

void __csNotificationStart(void* connection) {
    auto* socket = static_cast<__piscHandle>(connection);
    __csNotificationThread(socket, FALSE);
    piscClose(socket);
}

void __csNotificationConnect(__csServerComm* sc, const char16_t* adminPort) {
    __csNotificationDesc* d = sc->notDesc;
    d->bIsInitiator = 1;
    const std::u16string address = dotted(sc->partnerAddrs);
    __piscHandle socket = piscConnect(address.c_str(), adminPort);
    TRY {
        piscTimeoutSet(socket, setupBoundMs(), setupBoundMs());
        uint8_t id[16];
        csGuidPut(id, sc->id);
        piscSend(socket, id, sizeof id);
        if (cscmVersion(sc) > 3) {
            uint8_t ack[16];
            recvExact(socket, ack, sizeof ack);
        }
        pitThreadBegin(__csNotificationStart, 0, socket, u"CS Notification Thread");
    } CATCH {
        piscClose(socket);
        THROW_LAST;
    } END
    if (cscmVersion(sc) < 4) {
        const auto bound = setupBoundMs();
        for (int32_t waited = 0; !sc->bIsNotThreadAlive; waited += 250) {
            if (waited >= bound) THROW(csErrorThreadStart);
            pitDelay(250);
        }
    }
    d->bIsInitialized = 1;
}

void csNotificationBreak(__csServerComm* sc, bool quiet) {
    __csNotificationDesc* d = sc->notDesc;
    if (d == nullptr) return;
    pismMutexGuard guard(sc->SCMutex);
    if (quiet) d->bIsShutdown = 1;
    if (d->socketInbound) piscSocketClose(d->socketInbound);
    d->socketInbound = nullptr;
    d->socketOutbound = nullptr;
}

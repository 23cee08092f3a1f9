// The file-transfer channel's two threads: the transmit thread, which
// opens the connection to the partner's FFXPort and serves the queue, and
// the receive routine of every connection the listener accepts.
//
// Lifetimes: a thread's "alive" flag is set before the thread can touch its
// partner (by the starter, or in the same lock as the lookup that binds a
// connection) and cleared as the thread's last touch of it; the partner's
// destruction waits for both flags (__csThreadCleanup), so neither thread
// needs a reference of its own.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/cs/cs_internal.h"
#include "service/cs/cscall.h"
#include "service/cs/csffx.h"
#include "service/cs/csffx_internal.h"
#include "service/cs/csproto.h"
#include "service/cs/cspartnerkey.h"
#include "service/cs/tsclient.h"

namespace {

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

std::u16string dotted(uint32_t address) {
    in_addr a{address};
    return kr::u16(inet_ntoa(a));
}

uint32_t cscmVersion(__csServerComm* sc) { return sc->protocolVersions[KRcsPROT_CSCM]; }

// A partner that answers nothing on its file-transfer connection for as
// long as an idempotent call waits for it, all its attempts together,
// before it counts as not answering: both servers then tear the
// partnership down and tell their jobs, even while a cut link leaves the
// connection quiet and its sends without an error.
void peerTimeoutSet(__piscHandle socket) {
    const csSettings& s = __csGlobal.settings;
    const uint64_t ms = uint64_t{s.rpcIdemTimeout} * std::max<uint32_t>(s.rpcMaxRetries, 1) * 1000;
    piscPeerTimeoutSet(socket, static_cast<int32_t>(std::min<uint64_t>(ms, 0x7FFFFFFF)));
}

// Ends the transmit thread: its connection closed and the flag cleared,
// the last touch of the partner.
void transmitEnd(__csServerComm* sc) {
    __csFastFile* f = sc->ffx;
    __piscHandle socket = nullptr;
    std::unique_ptr<csFFXGetPipe> pipe;
    {
        pismMutexGuard guard(sc->SCMutex);
        socket = f->socketOutbound;
        f->socketOutbound = nullptr;
        pipe = std::move(f->xmtPipe);
        f->xmtRun.data.clear();
        f->xmtRun.data.shrink_to_fit();
        f->xmtPending.clear();
        f->xmtPending.shrink_to_fit();
    }
    pipe.reset();
    if (socket) piscClose(socket);
    sc->bIsTransmitThreadAlive = 0;
}

// The first request that is not held, or that is to be cancelled.
__csFileDescriptor* nextRequest(__csFastFile* f) {
    for (__csFileDescriptor* d : f->fileList)
        if (d->cancelPending || !__csFFXTaskIsPaused(f, d->preamble)) return d;
    return nullptr;
}

// Step 8: a communications failure ends the thread. The request in hand
// hears of it, and the receive side sees its connection lost too.
void transmitFailed(__csServerComm* sc, __csFileDescriptor* d, uint32_t code) {
    const __gseaEAInfoStruct information = *gseaThreadEASInfoGet();
    csLog(1, u"__csFileTransmitThread: %s ", sc->partnerName);
    gseaErrorStringPrint(u"__csFileTransmitThread failed (exiting)", code, nullptr, __csGlobal.csScreen);
    sc->bIsDisconnected = 1;
    TRY {
        if (d) {
            {
                pismMutexGuard guard(sc->SCMutex);
                csFFXDescriptorUnlink(sc->ffx, d);
            }
            d->inProcess = FALSE;
            csFFXBytesReport(d);
            __csFFXSyncComplete(sc, d, code, &information);
        }
        csChannelInboundAbort(sc);
        // Without a receive side nobody else answers the queue.
        if (!sc->bIsReceiveThreadAlive) __csFFXReqEventDrain(sc, code);
    } CATCH {
        csLog(1, u"__csFileTransmitThread error handling failed (exiting) 0x%x", CATCH_CODE);
    } END
}

// Step 6: serves the queue until the partner is disconnected or the
// connection fails.
void transmitServe(__csServerComm* sc) {
    __csFastFile* f = sc->ffx;
    for (;;) {
        if (sc->bIsDisconnected) return;
        __csFileDescriptor* d = nullptr;
        {
            pismMutexGuard guard(sc->SCMutex);
            if (f->fileList.empty()) csLog(3, u"__csFileTransmitThread: waiting for transmit event");
            d = nextRequest(f);
            if (d) {
                csLog(3, u"__csFileTransmitThread: processing file descriptor - %x", addr(d));
                d->inProcess = TRUE;
            }
        }
        if (d == nullptr) {
            // What the last requests wrote leaves before the wait: nothing
            // else would send it.
            uint32_t code = 0;
            TRY {
                pismMutexGuard guard(sc->SCMutex);
                csFFXXmtFlush(sc);
            } CATCH {
                code = CATCH_CODE;
            } END
            if (code != 0) {
                transmitFailed(sc, nullptr, code);
                return;
            }
            pismEventWait(pismEventWaitForOne, 1, f->fileTransmitEvent);
            continue;
        }
        uint32_t code = 0;
        __gseaEAInfoStruct information{};
        TRY {
            pismMutexGuard guard(sc->SCMutex);
            if (!d->cancelPending) csFFXTransmitWork(sc, d);
        } CATCH {
            code = CATCH_CODE;
            information = *gseaThreadEASInfoGet();
        } END
        if (code != 0 && csErrorIsCommFailure(code)) {
            transmitFailed(sc, d, code);
            return;
        }
        if (code != 0 && code != csErrorObjectUnavailable) {
            csLog(1, u"__csFileTransmitThread: %s ", sc->partnerName);
            gseaErrorStringPrint(u"__csFileTransmitThread trapped error (continuing)", code, &information,
                                 __csGlobal.csScreen);
        }
        {
            pismMutexGuard guard(sc->SCMutex);
            csFFXDescriptorUnlink(f, d);
        }
        d->inProcess = FALSE;
        TRY {
            csFFXBytesReport(d);
            __csFFXSyncComplete(sc, d, code, &information);
        } CATCH {
        } END
    }
}

void __csFileTransmitThread(void* argument) {
    auto* sc = static_cast<__csServerComm*>(argument);
    __csFastFile* f = sc->ffx;
    csLog(2, u"__csFileTransmitThread: entering... SC: 0x%x", addr(sc));
    sc->transmitThreadID = f->transmitThreadID = pitThreadIdGet();
    f->syncErrorCode = 0xFFFFFFFF;
    f->xmtRun.data.assign(csFFXXmtBufferSize, 0);
    pismEventWait(pismEventWaitForOne, 1, f->fileTransmitEvent);
    if (sc->bIsDisconnected) {
        csLog(1, u"__csFileTransmitThread: found disconnected SC 0x%x while initializing.  exiting thread", addr(sc));
        pismEventSet(sc->initComplete);
        transmitEnd(sc);
        return;
    }
    bool connected = false;
    TRY {
        csLog(2, u"__csFileTransmitThread: connecting to %s", sc->partnerName);
        const std::u16string address = dotted(sc->partnerAddrs);
        __piscHandle socket = piscConnect(address.c_str(), __csGlobal.settings.FFXPort);
        {
            pismMutexGuard guard(sc->SCMutex);
            f->socketOutbound = socket;
        }
        peerTimeoutSet(socket);
        csLog(3, u"__csFileTransmitThread: sending control packet to %s", sc->partnerName);
        const std::vector<uint8_t> control = csFFXControlPacket(sc->id, sc->bIsOutbound);
        piscSend(socket, control.data(), static_cast<uint32_t>(control.size()));
        if (cscmVersion(sc) > 3) {
            __csFilePreamble ack;
            __csFFXPreambleRead(socket, &ack);
            csFFXPreambleFree(&ack);
            if (ack.type != __csPacketTypeControl) THROW(csErrorProtocol);
        }
        connected = true;
    } CATCH {
        csLog(1, u"__csFileTransmitThread: %s failed (exiting) 0x%x", sc->partnerName, CATCH_CODE);
    } END
    pismEventSet(sc->initComplete);
    if (!connected) {
        sc->bIsDisconnected = 1;
        csChannelInboundAbort(sc);
        if (!sc->bIsReceiveThreadAlive) __csFFXReqEventDrain(sc, csErrorDisconnected);
        transmitEnd(sc);
        return;
    }
    transmitServe(sc);
    transmitEnd(sc);
}

enum class Binding { Bound, Unknown, Second };

// Binds an accepted connection to the partnership its control packet
// names: same id, opposite direction, and a connection from the partner's
// own address (from any address of this machine when the partner is on
// it). The receive flag is set in the same lock as the lookup. A
// partnership has one inbound connection: its partner opens it once, so a
// second one while the first is served is refused (two receivers of one
// partnership would tear it down under each other).
Binding receiverBind(const __csFilePreamble& control, uint32_t peer, __csServerComm** bound) {
    *bound = nullptr;
    pismMutexGuard guard(__csGlobal.csSCMutex);
    for (__csServerComm* sc : __csGlobal.csSCList) {
        if (sc->bIsOutbound == control.bIsOutbound || !sc->bIsRumbold || sc->bMarkedForDeletion || sc->ffx == nullptr)
            continue;
        if (std::memcmp(&sc->id, &control.sessionID, sizeof sc->id) != 0) continue;
        const bool fromPartner = sc->partnerAddrs == peer ||
                                 (csAddressIsLocal(sc->partnerAddrs) && csAddressIsLocal(peer));
        if (!fromPartner) return Binding::Unknown;
        if (sc->bIsReceiveThreadAlive) {
            csLog(1, u"__csFileReceiveThread: %s already has a file-transfer connection; a second one is refused",
                  sc->partnerName);
            return Binding::Second;
        }
        sc->bIsReceiveThreadAlive = 1;
        sc->receiveThreadID = pitThreadIdGet();
        *bound = sc;
        return Binding::Bound;
    }
    return Binding::Unknown;
}

// A connection that names no partnership of ours: every stale engine
// partnership with that host is cleared.
void strangerClear(uint32_t peer) {
    const struct {
        BOOLEAN outbound;
        const char16_t* caller;
    } directions[] = {{TRUE, u"__csFileReceiveThread (bad setup 1)"}, {FALSE, u"__csFileReceiveThread (bad setup 2)"}};
    for (const auto& d : directions) {
        BOOLEAN disconnected = FALSE;
        __csServerComm* sc = nullptr;
        {
            pismMutexGuard guard(__csGlobal.csSCMutex);
            for (__csServerComm* c : __csGlobal.csSCList)
                if (c->partnerAddrs == peer && c->bIsRumbold && c->bIsOutbound == d.outbound) {
                    sc = c;
                    break;
                }
        }
        (void)disconnected;
        if (sc && __csSCReferenceForRundown(sc, d.caller)) {
            TRY {
                __csSessionDestroyNotification(sc);
            } CATCH {
            } END
            __csSCDereference(sc, d.caller);
        }
    }
}

// Step 7: the connection is lost; the first thread to notice tears the
// partner down and tells its tasks.
void receiverLost(__csServerComm* sc, __piscHandle socket, uint32_t code) {
    __csFastFile* f = sc->ffx;
    sc->bIsDisconnected = 1;
    // A call to the partner in progress ends now rather than at its
    // time-out: it would hold every later call, and the session end that
    // tells the partner's jobs, behind it. (A shut-down lets the calls it
    // makes on its way out finish.)
    if (!csShutdownGet()) tsTransportAbort(sc->hOutboundBinding);
    // The transmit thread ends too.
    pismEventSet(f->fileTransmitEvent);
    {
        pismMutexGuard guard(sc->SCMutex);
        if (f->socketOutbound) piscSocketClose(f->socketOutbound);
    }
    gseaAttachText(KRgseaServerName, sc->partnerName);
    gseaErrorStringPrint(u"__csFileReceiveThread: Connection lost", code, nullptr, __csGlobal.csScreen);
    csLog(1, u"__csFileReceiveThread: Lost connection to %s", sc->partnerName);
    TRY {
        __csFFXReqEventDrain(sc, code);
        {
            pismMutexGuard guard(sc->SCMutex);
            f->rcvBuffer.clear();
            f->rcvBuffer.shrink_to_fit();
            f->rcvPipe.reset();
            if (f->socketInbound == socket) f->socketInbound = nullptr;
        }
        if (__csSCReferenceForRundown(sc, u"__csFileReceiveThread")) {
            TRY {
                if (!csShutdownGet() && csHooks.tmErrorAll)
                    csHooks.tmErrorAll(sc->partnerName, code, gseaThreadEASInfoGet());
                __csSessionDestroyNotification(sc);
            } CATCH {
                csLog(1, u"__csFileReceiveThread: Ignoring error marking SC for deletion, SC = %x, error = %x",
                      addr(sc), CATCH_CODE);
            } END
            sc->bIsReceiveThreadAlive = 0;
            __csSCDereference(sc, u"__csFileReceiveThread");
        } else {
            sc->bIsReceiveThreadAlive = 0;
        }
    } CATCH {
        csLog(1, u"__csFileReceiveThread: error handling failed Error: %x", CATCH_CODE);
        csLog(1, u"__csFileReceiveThread error handling failed (exiting)");
        pitBreakpoint(pitBreakpointNoStackTrace);
        sc->bIsReceiveThreadAlive = 0;
    } END
}

}  // namespace

void csFFXTransmitThreadStart(KRcsHandle session) {
    __csServerComm* sc = session->serverComm;
    if (sc->ffx == nullptr || sc->ffx->transmitStarted.exchange(1) != 0) return;
    // Set before the thread can touch the partner: the partner's
    // destruction waits for it to clear.
    sc->bIsTransmitThreadAlive = 1;
    TRY {
        pitThreadBegin(__csFileTransmitThread, 0, sc, u"CS FFX Transmit Thread");
    } CATCH {
        sc->bIsTransmitThreadAlive = 0;
        pismEventSet(sc->initComplete);
        THROW_LAST;
    } END
}

void __csFileReceiveThread(void* connection) {
    auto* socket = static_cast<__piscHandle>(connection);
    ++__csGlobal.nFFXThreads;
    csLog(3, u"__csFileReceiveThread: entering...");
    csLog(2, u"__csFileReceiveThread: waiting for session ID...");
    __csServerComm* sc = nullptr;
    bool bound = false;
    TRY {
        __csFilePreamble first;
        __csFFXPreambleRead(socket, &first);
        csFFXPreambleFree(&first);
        if (first.type != __csPacketTypeControl) {
            pitBreakpoint(pitBreakpointNoStackTrace);
            THROW(csErrorProtocol);
        }
        csLog(2, u"__csFileReceiveThread: received session ID %s", csUuidText(first.sessionID));
        uint32_t peer = 0;
        piscRemoteAddressGet(socket, &peer);
        const Binding binding = receiverBind(first, peer, &sc);
        if (binding == Binding::Unknown) {
            csLog(1, u"__csFileReceiveThread: Unable to obtain an SC structure for this Engine - ");
            piscSocketClose(socket);
            strangerClear(peer);
        } else if (binding == Binding::Second) {
            piscSocketClose(socket);
        } else {
            __csFastFile* f = sc->ffx;
            peerTimeoutSet(socket);
            if (cscmVersion(sc) > 3) {
                csLog(3, u"__csFileReceiveThread: sending ACK control packet to %s", sc->partnerName);
                const std::vector<uint8_t> ack = csFFXControlPacket(sc->id, sc->bIsOutbound);
                piscSend(socket, ack.data(), static_cast<uint32_t>(ack.size()));
            }
            pismMutexGuard guard(sc->SCMutex);
            f->rcvBuffer.assign(0x10000, 0);
            f->socketInbound = socket;
            ++f->fileStats.noOfControl;
            f->receiveThreadID = sc->receiveThreadID;
            bound = true;
        }
    } CATCH {
        csLog(1, u"__csFileReceiveThread failed (exiting) 0x%x", CATCH_CODE);
        if (sc != nullptr) sc->bIsReceiveThreadAlive = 0;
    } END
    if (!bound) {
        piscClose(socket);
        --__csGlobal.nFFXThreads;
        return;
    }
    uint32_t code = 0;
    while (code == 0) code = csFFXPacketReceive(sc, socket);
    receiverLost(sc, socket, code);
    csLog(2, u"__csFileReceiveThread: exiting...");
    piscClose(socket);
    --__csGlobal.nFFXThreads;
}

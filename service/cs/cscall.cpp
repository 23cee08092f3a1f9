// Outgoing calls: entry, error and exit routines of the five call classes.
#include "service/cs/cscall.h"

#include <cstring>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "platform/text/krtext.h"
#include "service/cs/cs_internal.h"
#include "service/cs/tsclient.h"

namespace {

// Gives the log lines a number to print for a record; a null session is logged as 0x0.
uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

enum class Class { Idem, NonIdem, Handshake, SessionEnd };

const char16_t* prefixOf(Class c) {
    switch (c) {
    case Class::Idem: return u"__csIdemStubExitError: ";
    case Class::NonIdem: return u"__csNonIdemStubExitError: ";
    case Class::Handshake: return u"__csHandshakeStubExitError: ";
    case Class::SessionEnd: return u"__csSessionEndStubExitError: ";
    }
    return u"";
}

// The three statuses that become csErrorRetries are the ones __csIdemStubExitError resends after.
// The other classes use the same mapping, so a non-idempotent call that times out once also ends
// in csErrorRetries.
uint32_t errorOf(int status) {
    switch (status) {
    case tsStatusCantSend:
    case tsStatusCantRecv:
    case tsStatusTimedOut: return csErrorRetries;
    case tsStatusCantDecodeArgs: return csErrorDecode;
    default: return csErrorCallFailed;
    }
}

// The partner's name is attached for csErrorCallFailed only, and before the throw, so that the
// handler finds it with the error.
[[noreturn]] void fail(const std::u16string& partner, uint32_t code) {
    if (code == csErrorCallFailed) gseaAttachText(KRgseaServerName, partner);
    THROW(code);
}

// The common end of a failed call of the classes that invalidate: the
// session is invalidated with a session end, the entry's reference dropped
// (which may free the session and its partner: the name is taken first).
[[noreturn]] void failAndInvalidate(KRcsHandle session, uint32_t code, const char16_t* caller) {
    const std::u16string partner = session->serverComm->partnerName;
    // The session end that the invalidation sends takes OutboundRPC itself in bindingTake, so the
    // failed call lets go of the mutex first. It also has to happen while the caller's reference
    // still keeps the partner alive.
    pismMutexSignal(session->serverComm->OutboundRPC);
    csHandleInvalidateEx(session, FALSE, caller);
    // Gives back the reference that __csExitEnter took for this call.
    csHandleDereference(session, nullptr);
    fail(partner, code);
}

// During shutdown the status line is left out, as calls are then expected to fail; the line with
// the thrown code is still written at level 2.
void logStatus(Class c, int status, uint32_t code) {
    if (!csShutdownGet()) csLog(1, std::u16string(prefixOf(c)) + u"RPC Error Code %d", status);
    csLog(2, std::u16string(prefixOf(c)) + u"Throwing error code 0x%x", code);
}

// Holds OutboundRPC and the partner's binding: the common part of the
// entries of the handshake and session-end classes.
bool bindingTake(KRcsHandle session) {
    // On true the caller holds the mutex and one more reference, and the class's error or exit
    // routine must give both back. On false it holds neither.
    __csServerComm* sc = session->serverComm;
    pismMutexWait(sc->OutboundRPC);
    // Tested under the mutex because __csIdemStubExitError, which runs with the mutex held,
    // replaces the binding and stores 0 when it cannot reconnect.
    if (sc->hOutboundBinding == 0) {
        pismMutexSignal(sc->OutboundRPC);
        return false;
    }
    // Raised directly, without csHandleReference, whose refusal __csExitEnter turns into
    // csErrorInvalidSession.
    ++session->references;
    session->hOutboundBinding = sc->hOutboundBinding;
    ts_set_timeout(sc->hOutboundBinding, __csGlobal.settings.rpcNonIdemTimeout, 0);
    return true;
}

}  // namespace

// On return the caller owns a reference and the partner's OutboundRPC, so calls to one partner go
// out one at a time. Both are held across the call, and across resends, until __csStubExitLeave or
// a throwing error routine releases them.
int __csExitEnter(KRcsHandle session, uint32_t timeoutSeconds) {
    if (csShutdownGet()) THROW(csErrorShutdown);
    __csValidateForRPC(session);
    // Taken before the wait for the mutex, so that the session and the partner owning that mutex
    // stay in existence while this thread waits.
    if (!csHandleReference(session, nullptr)) {
        csLog(1, u"__csExitEnter: Unable to obtain csHandle reference count - 0x%x", addr(session));
        THROW(csErrorInvalidSession);
    }
    // The binding is copied only once the mutex is held, because a failing call of another thread
    // may be replacing it. If this block throws, the reference taken above is given back before
    // the error goes on.
    TRY {
        session->rpcRetryCount = 0;
        __csServerComm* sc = session->serverComm;
        pismMutexWait(sc->OutboundRPC);
        session->hOutboundBinding = sc->hOutboundBinding;
        ts_set_timeout(session->hOutboundBinding, timeoutSeconds, 0);
        csCounterAdd(__csGlobal.OutboundRPCCalls, 1);
    } CATCH {
        csLog(1, u"__csExitEnter: Error - 0x%x csHandle: 0x%x", CATCH_CODE, addr(session));
        csHandleDereference(session, nullptr);
        THROW_LAST;
    } END
    csLog(3, u"__csExitEnter: Using binding 0x%x", session->hOutboundBinding);
    return 0;
}

int __csIdemStubExitEnter(KRcsHandle session) { return __csExitEnter(session, __csGlobal.settings.rpcIdemTimeout); }
int __csNonIdemStubExitEnter(KRcsHandle session) {
    return __csExitEnter(session, __csGlobal.settings.rpcNonIdemTimeout);
}

// Looks at the bindings instead of calling __csValidateForRPC. The first look at the partner's
// binding is made without the mutex and spares a wait; bindingTake repeats it under the mutex,
// since the binding can be lost in between. The (1) and (2) in the log tell the two cases apart.
int __csHandshakeStubExitEnter(KRcsHandle session) {
    if (csShutdownGet()) THROW(csErrorShutdown);
    if (session == nullptr || session->hOutboundBinding == 0) {
        csLog(1, u"__csHandshakeStubExitEnter: failed (invalid csHandle) 0x%x", addr(session));
        THROW(csErrorDisconnected);
    }
    session->rpcRetryCount = 0;
    if (session->serverComm->hOutboundBinding == 0) {
        csLog(1, u"__csHandshakeStubExitEnter: failed (invalid SC RPC binding (1)) 0x%x", addr(session));
        THROW(csErrorDisconnected);
    }
    if (!bindingTake(session)) {
        csLog(1, u"__csHandshakeStubExitEnter: failed (invalid SC RPC binding (2)) 0x%x", addr(session));
        THROW(csErrorDisconnected);
    }
    csLog(3, u"__csHandshakeStubExitEnter: Using binding 0x%x", session->hOutboundBinding);
    return 0;
}

int __csSessionEndStubExitEnter(KRcsHandle session) {
    if (csShutdownGet()) THROW(csErrorShutdown);
    __csValidateForReferences(session);
    session->rpcRetryCount = 0;
    // A partner whose connection is known lost is not told: its own side
    // notices the loss, and a session end sent into a cut link would hold
    // this side's teardown (and its jobs' news of the lost partner) for a
    // whole time-out.
    if (session->serverComm->bIsDisconnected) {
        csLog(2, u"__csSessionEndStubExitEnter: disconnected partner, csHandle: 0x%x", addr(session));
        THROW(csErrorDisconnected);
    }
    // A partner without a binding is given up without waiting for the mutex; if the binding
    // vanishes during the wait, bindingTake returns false and the same error is thrown.
    if (session->serverComm->hOutboundBinding != 0 && bindingTake(session)) {
        csLog(3, u"__csSessionEndStubExitEnter: Using binding 0x%x", session->hOutboundBinding);
        return 0;
    }
    THROW(csErrorDisconnected);
}

// Entered with OutboundRPC and the call's reference held. Returning tsStatusFailed keeps both for
// the resend; every throw goes through failAndInvalidate, which releases them.
int __csIdemStubExitError(KRcsHandle session, int status, void*, uint32_t) {
    __csServerComm* sc = session->serverComm;
    uint32_t code = errorOf(status);
    if (status == tsStatusCantSend || status == tsStatusCantRecv || status == tsStatusTimedOut) {
        if (csShutdownGet()) {
            csLog(2, u"__csIdemStubExitError: shutdown in progress");
            // Counts failed sends, not resends: with rpcMaxRetries 3 the first failure makes 1 and
            // the second 2, each followed by a new transport, and the third makes 3 and gives up,
            // so the call is sent three times.
            code = csErrorShutdown;
        } else if (++session->rpcRetryCount >= __csGlobal.settings.rpcMaxRetries) {
            csLog(2, u"__csIdemStubExitError: max number of retries reached");
            code = csErrorRetries;
        } else {
            // Resend on a new transport to the partner.
            ts_close_transport(sc->hOutboundBinding);
            const tsTransport fresh = ts_open_transport(kr::toOs(sc->partnerName).c_str(), 0, 0);
            // Stored even when it is 0: the session end sent by the invalidation below then finds
            // no binding and ends in csErrorDisconnected instead of using the closed transport.
            sc->hOutboundBinding = fresh;
            session->hOutboundBinding = fresh;
            if (fresh != 0) {
                csLog(2, u"__csIdemStubExitError: Obtained new binding 0x%x", fresh);
                // The time-out set at entry belonged to the closed transport, so the new one needs
                // its own.
                ts_set_timeout(fresh, __csGlobal.settings.rpcIdemTimeout, 0);
                csLog(2, u"__csIdemStubExitError: return RPC_FAILED that will trigger a retry");
                return tsStatusFailed;
            }
            csLog(1, u"__csIdemStubExitError: RPC Failure trying to reconnect");
            // With this code fail also attaches the partner's name.
            code = csErrorCallFailed;
        }
    }
    session->rpcRetryCount = 0;
    if (!csShutdownGet()) csLog(1, u"__csIdemStubExitError: RPC Error Code: %d", status);
    failAndInvalidate(session, code, u"__csIdemStubExitError");
}

// Never resends: after a time-out or a lost reply the partner may already have carried out the
// call, and a second send could carry it out twice.
int __csNonIdemStubExitError(KRcsHandle session, int status, void*, uint32_t) {
    const uint32_t code = errorOf(status);
    logStatus(Class::NonIdem, status, code);
    failAndInvalidate(session, code, u"__csNonIdemStubExitError");
}

int __csHandshakeStubExitError(KRcsHandle session, int status, void*, uint32_t) {
    const uint32_t code = errorOf(status);
    logStatus(Class::Handshake, status, code);
    pismMutexSignal(session->serverComm->OutboundRPC);
    csHandleInvalidateEx(session, FALSE, u"__csHandshakeStubExitError");
    // Only the count goes down; the record is not freed here, which is why the partner's name can
    // still be read on the next line.
    --session->references;
    fail(session->serverComm->partnerName, code);
}

// Does not invalidate the session, since invalidation is what sends a session end. The inbound
// abort needs the partner and so comes before the dereference, which may free it.
int __csSessionEndStubExitError(KRcsHandle session, int status, void*, uint32_t) {
    const uint32_t code = errorOf(status);
    logStatus(Class::SessionEnd, status, code);
    const std::u16string partner = session->serverComm->partnerName;
    pismMutexSignal(session->serverComm->OutboundRPC);
    csChannelInboundAbort(session->serverComm);
    csHandleDereference(session, nullptr);
    fail(partner, code);
}

int __csStubReplyBindingSet(__csHandleRecord* reply, KRcsHandle session) {
    if (reply != nullptr) reply->hOutboundBinding = session->hOutboundBinding;
    return 0;
}

void csReplyHandleTake(KRcsHandle session, const __csHandleRecord* reply) {
    if (session == nullptr || reply == nullptr) return;
    session->errorCode = reply->errorCode;
    // Checked and repaired in a local copy, so the session never holds unchecked information from
    // the peer. Malformed information does not cancel the error: its code is kept and still thrown
    // on leaving.
    __gseaEAInfoStruct info = reply->easInfo;
    gseaBufferSanitize(&info);
    if (!gseaBufferWellFormed(&info)) {
        info.AttachedInfoSize = 0;
        info.CurrentPosition = 0;
        info.BufferOverflow = FALSE;
    }
    session->easInfo = info;
}

namespace {
int leave(KRcsHandle session, bool dereference) {
    // Both are copied while the mutex is held: after its release another call may overwrite them,
    // and after the dereference the record may be gone.
    const uint32_t code = session->errorCode;
    const __gseaEAInfoStruct information = session->easInfo;
    // The mutex goes first: the last reference may free the partner.
    pismMutexSignal(session->serverComm->OutboundRPC);
    if (dereference)
        csHandleDereference(session, nullptr);
    else
        --session->references;
    if (code == 0) return 0;
    // The partner's information becomes the thread's just before the throw
    // (the frames on the way out would clear it).
    __gseaInfo* mine = gseaThreadEASInfoGet();
    if (mine->AttachedBufferSize != 0) gseaBufferSet(mine, information.AttachedInfoSize, information.AttachedBuffer);
    THROW(code);
}
}  // namespace

int __csStubExitLeave(KRcsHandle session) { return leave(session, true); }
int __csHandshakeStubExitLeave(KRcsHandle session) { return leave(session, false); }

// Codes outside the list give FALSE, csErrorRetries and csErrorDecode among them, although those
// two also end a call with its session invalidated.
BOOLEAN csErrorIsCommFailure(uint32_t code) {
    switch (code) {
    case 0x90000835:
    case 0x90000838:
    case 0x9000083A:
    case csErrorCallFailed:
    case csErrorDisconnected:
    case csErrorShutdown:
    case csErrorInvalidSession:
    case 0x90200E31: return TRUE;
    default: return FALSE;
    }
}

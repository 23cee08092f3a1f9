// What every outgoing call asks of the session layer: an entry routine
// (checks, reference, the partner's OutboundRPC mutex, the class's
// time-out), an error routine (retry on a new transport, or the error) and
// an exit routine (release, and the reply's error thrown at the caller).
// The call wrappers of the management program (csprocs.h) use them in the
// designed order.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/cs/cssession.h"

// Entry routines; throw on failure.
int __csIdemStubExitEnter(KRcsHandle session);
int __csNonIdemStubExitEnter(KRcsHandle session);
int __csHandshakeStubExitEnter(KRcsHandle session);
int __csSessionEndStubExitEnter(KRcsHandle session);
int __csExitEnter(KRcsHandle session, uint32_t timeoutSeconds);

// Error routines, after a stub returned a non-zero status. The idempotent
// one returns 16 when the call is to be sent again (on a new transport);
// every other way out throws.
int __csIdemStubExitError(KRcsHandle session, int status, void* args, uint32_t size);
int __csNonIdemStubExitError(KRcsHandle session, int status, void* args, uint32_t size);
int __csHandshakeStubExitError(KRcsHandle session, int status, void* args, uint32_t size);
int __csSessionEndStubExitError(KRcsHandle session, int status, void* args, uint32_t size);

// Keeps the session's binding in the reply's handle record.
int __csStubReplyBindingSet(__csHandleRecord* reply, KRcsHandle session);
// Takes the reply's outcome into the session record: its error code and
// error information only (a peer's reply never rewrites which session this
// is, its direction or its binding). Information that is malformed is
// replaced by empty information.
void csReplyHandleTake(KRcsHandle session, const __csHandleRecord* reply);

// Exit routines: 0, or the reply's error thrown with its information.
int __csStubExitLeave(KRcsHandle session);
int __csHandshakeStubExitLeave(KRcsHandle session);

// TRUE for exactly the codes that mean the partner is lost or unusable.
BOOLEAN csErrorIsCommFailure(uint32_t code);

// The client layer of the management program: the run time's start, client
// transports to partners, the call time-out and the release of decoded
// results. A transport is named by a number from a table of this process
// (the value a session keeps as hOutboundBinding); 0 is none, or, where an
// operation takes one, the default transport (the one opened last).
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "base/krtypes.h"
#include "service/cs/tsxdr.h"

typedef uint32_t tsTransport;

// Client status values the session layer tells apart.
enum : int {
    tsStatusCantSend = 3,
    tsStatusCantRecv = 4,
    tsStatusTimedOut = 5,
    tsStatusCantDecodeArgs = 11,
    tsStatusFailed = 16,
};

BOOLEAN ts_rpc_init();

// Opens a TCP transport to the program (0: 300488) and version (0: 2) at
// the named server (a host name or a dotted address), found through the
// server's rpcbind, which must answer within `lookupSeconds`. Also becomes
// the default transport. 0 on failure, which is printed as
// "RPC error: %s:".
tsTransport ts_open_transport(const char* server, uint32_t program, uint32_t version, uint32_t lookupSeconds = 10);
// Opens a TCP transport to the program and version at a known address and
// port, without asking rpcbind (a server of this process that serves
// unregistered, as tests and benchmarks run it). Not the default transport.
tsTransport tsOpenTransportAt(const char* address, uint16_t port, uint32_t program, uint32_t version);
// Stores the call time-out and sets it on the transport (or the default).
int ts_set_timeout(tsTransport transport, uint32_t seconds, uint32_t microseconds);
void ts_close_transport(tsTransport transport);
// Breaks the transport's connection, as a partner that is known lost
// needs: a call in progress on it fails at once instead of waiting out its
// time-out, and so do later ones. The transport stays for its owner to
// close. A transport that is not in the table is left alone.
void tsTransportAbort(tsTransport transport);
// Releases what decoding a reply put into `result`.
int ts_free_results(tsTransport transport, tsxdrproc_t resultRoutine, void* result);

// One call of a procedure on a transport, with the transport's time-out:
// the client status (0 success; 16 without a transport).
int tsCall(tsTransport transport, uint32_t procedure, tsxdrproc_t argsRoutine, void* args, tsxdrproc_t resultRoutine,
           void* result);

// The call time-out record: the values last given to ts_set_timeout.
timeval tsCallTimeoutGet();

// "RPC error: %s:" at level 1, with the run time's creation error for the
// prefix "TS", or with the given text.
void csRPCCreateErrorPrint();
void csRPCErrorPrint(const char16_t* text);
